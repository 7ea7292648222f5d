#include "cmd/launcher/taskbar.h"

#include <objbase.h>
#include <shobjidl.h>

#include <mutex>
#include <shared_mutex>

#include "frame/state.h"
#include "platform/syslib.h"

namespace vdl {
namespace {

// Spelt out here so that nothing links the uuid library for two values.
constexpr CLSID kTaskbarListClass = {0x56FDF344, 0xFD6D, 0x11d0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};
constexpr IID kTaskbarList3Interface = {0xea1afb91, 0x9e28, 0x4b86, {0x90, 0xe9, 0x9e, 0x9f, 0x8a, 0x5e, 0xef, 0xaf}};

// The UI thread's view of the button; only the UI thread touches it.
struct Button {
    ITaskbarList3* list = nullptr;
    bool tried = false;  // a failed attempt is not repeated on every repaint
    TaskbarView shown;
    uint32_t outcomesSeen = 0;
} button;

// ole32 is bound when long work first shows, so that start-up does not load it.
ITaskbarList3* createList() {
    auto [init, ierr] = bindSystemProc(L"ole32.dll", "CoInitializeEx");
    auto [create, cerr] = bindSystemProc(L"ole32.dll", "CoCreateInstance");
    if (ierr || cerr) return nullptr;
    // The UI thread stays in its apartment for the rest of the run; a picker's own
    // initialisation then only balances itself.
    reinterpret_cast<decltype(&CoInitializeEx)>(init)(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    void* p = nullptr;
    if (FAILED(reinterpret_cast<decltype(&CoCreateInstance)>(create)(kTaskbarListClass, nullptr, CLSCTX_INPROC_SERVER,
                                                                     kTaskbarList3Interface, &p)) ||
        !p)
        return nullptr;
    auto* list = static_cast<ITaskbarList3*>(p);
    if (FAILED(list->HrInit())) {
        list->Release();
        return nullptr;
    }
    return list;
}

}  // namespace

bool inBackground(HWND hwnd) {
    if (IsIconic(hwnd)) return true;
    HWND fg = GetForegroundWindow();
    // A box the launcher owns counts as the launcher.
    return !fg || GetAncestor(fg, GA_ROOTOWNER) != hwnd;
}

bool flashIfInBackground(HWND hwnd) {
    if (!inBackground(hwnd)) return false;
    // Until the player brings the launcher back.
    FLASHWINFO fi{sizeof fi, hwnd, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&fi);
    return true;
}

TaskbarView taskbarViewOf(bool clientBusy, bool updateBusy, int64_t done, int64_t total, bool failed,
                          bool paused) {
    const bool stillPaused = paused && !clientBusy && !updateBusy;
    if ((clientBusy || stillPaused) && total > 0) {
        int64_t d = done <= 0 ? 0 : done >= total ? 1000 : static_cast<int64_t>(static_cast<double>(done) / total * 1000);
        return {stillPaused ? TaskbarView::Paused : TaskbarView::Normal, static_cast<int>(d)};
    }
    if (clientBusy || updateBusy) return {TaskbarView::Indeterminate, 0};
    if (failed) return {TaskbarView::Error, 1000};
    return {};
}

UINT taskbarButtonCreatedMessage() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarButtonCreated");
    return message;
}

void onTaskbarButtonCreated(HWND hwnd) {
    // A new button shows nothing yet; a list that failed before may work now.
    button.shown = {};
    if (!button.list) button.tried = false;
    syncTaskbar(hwnd);
}

void syncTaskbar(HWND hwnd) {
    bool clientBusy, updateBusy, failed, paused;
    int64_t done, total;
    uint32_t outcomes;
    {
        std::shared_lock lock(state.RWMutex);
        clientBusy = state.clientBusy;
        updateBusy = state.updateBusy;
        failed = state.workFailed;
        paused = !state.clientPaused.empty();
        done = state.downloadDone;
        total = state.downloadTotal;
        outcomes = state.workOutcomes;
    }
    if (outcomes != button.outcomesSeen) {
        button.outcomesSeen = outcomes;
        flashIfInBackground(hwnd);
    }
    const TaskbarView view = taskbarViewOf(clientBusy, updateBusy, done, total, failed, paused);
    if (view == button.shown) return;
    if (!button.list && !button.tried) {
        button.tried = true;
        button.list = createList();
    }
    if (!button.list) return;
    static constexpr TBPFLAG kFlags[] = {TBPF_NOPROGRESS, TBPF_INDETERMINATE, TBPF_NORMAL, TBPF_ERROR, TBPF_PAUSED};
    // Results are not looked at: the button is a courtesy, never a reason to fail.
    (void)button.list->SetProgressState(hwnd, kFlags[view.mode]);
    if (view.mode == TaskbarView::Normal || view.mode == TaskbarView::Error || view.mode == TaskbarView::Paused)
        (void)button.list->SetProgressValue(hwnd, static_cast<ULONGLONG>(view.done), 1000);
    button.shown = view;
}

bool taskbarShown(TaskbarView& view) {
    view = button.shown;
    return button.list != nullptr;
}

}  // namespace vdl
