/*
 * Adds a support-report command to the window menu after the interface commands, and passes on to
 * those any command that is not its own. Choosing it starts a detached thread, so the window stays
 * responsive while the report is written.
 */
#include "cmd/launcher/health.h"

#include <atomic>
#include <thread>

#include "client/launch.h"
#include "client/location.h"
#include "frame/app.h"
#include "frame/fatal.h"
#include "frame/state.h"
#include "base/text.h"
#include "lang/lang.h"
#include "installer/supportreport.h"
#include "platform/paths.h"
#include "platform/win.h"
#include "ui/healthmenu.h"

namespace vdl {
namespace {

// Set by the request and cleared on the report's thread, hence atomic.
std::atomic<bool> reportUnderWay{false};

// Gathers and writes on a task of its own (it hashes Wow.exe and reads logs),
// then shows the file in Explorer.
void supportReportRequested() {
    // Tests and sets in one step: a second request meanwhile does nothing.
    if (reportUnderWay.exchange(true)) return;
    // Without a client the report still helps: it then says that none was found.
    auto [wow, werr] = getWowExecutable(false);
    std::thread([wow = werr ? std::string() : wow] {
        struct Done {
            ~Done() { reportUnderWay = false; }
        } done;
        // `done` outlives this task, so the early return on failure also clears the flag.
        runTask("support report", [&] {
            setState(tr("report.creating"));
            auto [p, err] = writeSupportReport(wow);
            if (err) {
                setState(tr("report.failed"));
                msgBox(mainHWND.load(), tr("report.failedBox", {err.text()}), tr("main.title"), MB_ICONERROR);
                return;
            }
            setState(tr("report.saved", {path::base(p)}));
            if (Error serr = startProcess(explorerProgram(), {"/select," + p}, ""))
                msgBox(mainHWND.load(), tr("report.noExplorer", {p, serr.text()}), tr("main.title"), MB_ICONWARNING);
        });
    }).detach();
}

}  // namespace

void addHealthMenu(HWND hwnd) {
    addInterfaceMenu(hwnd);
    if (HMENU menu = GetSystemMenu(hwnd, FALSE))
        AppendMenuW(menu, MF_STRING, kCmdSupportReport, toWide(tr("menu.supportReport")).c_str());
}

void retranslateHealthMenu(HWND hwnd) {
    retranslateInterfaceMenu(hwnd);
    // Found by its id, not its position; the second id keeps it unchanged.
    if (HMENU menu = GetSystemMenu(hwnd, FALSE))
        ModifyMenuW(menu, kCmdSupportReport, MF_BYCOMMAND | MF_STRING, kCmdSupportReport,
                    toWide(tr("menu.supportReport")).c_str());
}

bool runHealthCommand(HWND hwnd, WPARAM wParam) {
    // Windows uses the low four bits itself: 0x1232 counts as 0x1230, so the id must have them
    // zero.
    if ((wParam & 0xFFF0) == kCmdSupportReport) {
        supportReportRequested();
        return true;
    }
    return runInterfaceCommand(hwnd, wParam);
}

}  // namespace vdl
