#include "cmd/launcher/health.h"

#include <atomic>
#include <thread>

#include "client/launch.h"
#include "client/location.h"
#include "frame/app.h"
#include "frame/fatal.h"
#include "frame/state.h"
#include "installer/supportreport.h"
#include "platform/paths.h"
#include "platform/win.h"
#include "ui/healthmenu.h"

namespace vdl {
namespace {

std::atomic<bool> reportUnderWay{false};

// Gathers and writes on a task of its own (it hashes Wow.exe and reads logs),
// then shows the file in Explorer.
void supportReportRequested() {
    if (reportUnderWay.exchange(true)) return;
    // Without a client the report still helps: it then says that none was found.
    auto [wow, werr] = getWowExecutable(false);
    std::thread([wow = werr ? std::string() : wow] {
        struct Done {
            ~Done() { reportUnderWay = false; }
        } done;
        runTask("support report", [&] {
            setState("Creating the support report...");
            auto [p, err] = writeSupportReport(wow);
            if (err) {
                setState("The support report could not be written.");
                msgBox(mainHWND.load(), "The support report could not be written.\n\n" + err.text(),
                       "Vendral Launcher", MB_ICONERROR);
                return;
            }
            setState("Support report saved on the Desktop: " + path::base(p));
            if (Error serr = startProcess(explorerProgram(), {"/select," + p}, ""))
                msgBox(mainHWND.load(), "The support report was saved as\n" + p + "\n\nExplorer could not be opened.\n\n" +
                           serr.text(), "Vendral Launcher", MB_ICONWARNING);
        });
    }).detach();
}

}  // namespace

void addHealthMenu(HWND hwnd) {
    addInterfaceMenu(hwnd);
    if (HMENU menu = GetSystemMenu(hwnd, FALSE))
        AppendMenuW(menu, MF_STRING, kCmdSupportReport, L"Create support report...");
}

bool runHealthCommand(HWND hwnd, WPARAM wParam) {
    if ((wParam & 0xFFF0) == kCmdSupportReport) {
        supportReportRequested();
        return true;
    }
    return runInterfaceCommand(hwnd, wParam);
}

}  // namespace vdl
