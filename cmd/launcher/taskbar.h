#pragma once
// The taskbar button mirrors long work: progress while an install, repair or
// update runs, the error state while its failure is being reported, and a
// flash when its outcome is reported while the launcher is in the background.
// Where the taskbar cannot do this (Wine may not), nothing happens.
#include <windows.h>

#include <cstdint>

namespace vdl {

// What the taskbar button shows. `done` is in thousandths of the work.
struct TaskbarView {
    enum Mode { None, Indeterminate, Normal, Error, Paused } mode = None;
    int done = 0;
    bool operator==(const TaskbarView&) const = default;
};
// `paused`: an install or repair the player paused (yellow, at its progress).
TaskbarView taskbarViewOf(bool clientBusy, bool updateBusy, int64_t done, int64_t total, bool failed,
                          bool paused = false);

// The message Windows sends once the window's taskbar button exists (again, after Explorer restarted).
UINT taskbarButtonCreatedMessage();
void onTaskbarButtonCreated(HWND hwnd);
// Brings the button in line with the shared state; called for every repaint message.
void syncTaskbar(HWND hwnd);
// Minimised, or another program's window in front (a box of the launcher's own counts as the launcher).
bool inBackground(HWND hwnd);
// Flashes the taskbar button until the player comes back, when the launcher is in the background.
bool flashIfInBackground(HWND hwnd);
// What the button was last told, or false where the taskbar cannot be reached.
bool taskbarShown(TaskbarView& view);

}  // namespace vdl
