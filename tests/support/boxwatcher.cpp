/*
 * A background thread lists the visible dialogs of this process, records what each new one shows
 * and posts a button click to it, so a test can run code that blocks in a message box. One mutex
 * covers the handled and seen lists once the thread runs. The test reads copies of the records or
 * polls for a count, and the destructor stops and joins the thread.
 */
#include "tests/support/boxwatcher.h"

#include <algorithm>

#include "base/text.h"

namespace vdl::test {
namespace {

std::string windowText(HWND h) {
    int n = GetWindowTextLengthW(h);
    std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
    n = GetWindowTextW(h, buf.data(), n + 1);
    buf.resize(static_cast<size_t>(std::max(n, 0)));
    return toUtf8(buf);
}

std::string className(HWND h) {
    wchar_t buf[64] = {};
    GetClassNameW(h, buf, 64);
    return toUtf8(buf);
}

struct Found {
    std::vector<HWND> dialogs;
};

BOOL CALLBACK collectDialogs(HWND h, LPARAM lp) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == GetCurrentProcessId() && IsWindowVisible(h) && className(h) == "#32770")
        reinterpret_cast<Found*>(lp)->dialogs.push_back(h);
    return TRUE;
}

// Keeps the first Static with text; one without text, such as an icon, is passed over.
BOOL CALLBACK findText(HWND child, LPARAM lp) {
    auto* out = reinterpret_cast<std::string*>(lp);
    if (equalFold(className(child), "Static")) {
        std::string t = windowText(child);
        if (!t.empty() && out->empty()) *out = t;
    }
    return TRUE;
}

}  // namespace

BoxWatcher::BoxWatcher(int answer) : answer_(answer) {
    // Boxes already open belong to an earlier watcher (possibly closing right now).
    Found before;
    EnumWindows(collectDialogs, reinterpret_cast<LPARAM>(&before));
    handled_ = before.dialogs;
    thread_ = std::thread([this] {
        while (!stop_) {
            Found found;
            EnumWindows(collectDialogs, reinterpret_cast<LPARAM>(&found));
            for (HWND h : found.dialogs) {
                {
                    std::lock_guard lock(mutex_);
                    // An answered box can stay visible for some rounds while it closes; it must
                    // not be recorded or clicked again.
                    if (std::find(handled_.begin(), handled_.end(), h) != handled_.end()) continue;
                }
                // Let the box finish laying out its text (a box with no text at all is
                // recorded after a second).
                SeenBox box;
                for (int tries = 0; tries < 20 && box.text.empty() && IsWindow(h); ++tries) {
                    Sleep(50);
                    EnumChildWindows(h, findText, reinterpret_cast<LPARAM>(&box.text));
                }
                box.title = windowText(h);
                box.owner = GetWindow(h, GW_OWNER);
                box.hasYesNo = GetDlgItem(h, IDYES) && GetDlgItem(h, IDNO);
                int id = answer_;
                // A box without the wanted button still has to close: IDYES on a box that has only
                // OK becomes IDOK.
                if (!GetDlgItem(h, id)) id = GetDlgItem(h, IDOK) ? IDOK : IDCANCEL;
                {
                    // Recorded before the click, so a test that resumes when the box closes
                    // already finds it in boxes().
                    std::lock_guard lock(mutex_);
                    handled_.push_back(h);
                    seen_.push_back(box);
                }
                // Posted rather than sent, so this thread doesn't wait while the box handles the
                // click.
                PostMessageW(h, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(h, id)));
            }
            Sleep(20);
        }
    });
}

BoxWatcher::~BoxWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void BoxWatcher::setAnswer(int answer) { answer_ = answer; }

std::vector<SeenBox> BoxWatcher::boxes() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

// Counts from the watcher's construction, not from this call. A zero timeout gives false without
// looking.
bool BoxWatcher::waitFor(size_t n, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(mutex_);
            if (seen_.size() >= n) return true;
        }
        Sleep(20);
    }
    return false;
}

}  // namespace vdl::test
