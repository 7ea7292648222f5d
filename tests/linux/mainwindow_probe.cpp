// Confirms that a launcher started by something other than the tests (the
// Linux installer script) shows its main window: finds the window in any
// process of this Wine prefix, waits for its first paint, checks which file
// the process runs from, then closes it as the player would.
// Usage: mainwindow_probe EXPECTED-EXE-PATH   (exit 0 when all holds)
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "base/text.h"
#include "tests/gui/driver.h"

using namespace vdl;
using namespace std::chrono_literals;

namespace {

int failed(const std::string& why) {
    std::printf("mainwindow_probe: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 2) return failed("usage: mainwindow_probe EXPECTED-EXE-PATH");
    std::wstring expected = argv[1];
    LocalFree(argv);

    // The first start in a new prefix takes longer than the driver's own starts.
    HWND hwnd = gui::findAnyWindow(L"VendralLauncherNative", 90s);
    if (!hwnd) return failed("no main window appeared");
    if (!gui::firstPaintShown(hwnd, 30s)) return failed("the main window was never painted");

    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (!process) return failed("cannot open the launcher's process");
    wchar_t image[MAX_PATH * 4] = {};
    DWORD size = DWORD(std::size(image));
    QueryFullProcessImageNameW(process, 0, image, &size);
    if (_wcsicmp(image, expected.c_str()) != 0) {
        CloseHandle(process);
        return failed("the main window belongs to " + toUtf8(image) + ", not " + toUtf8(expected));
    }

    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    DWORD waited = WaitForSingleObject(process, 20000);
    CloseHandle(process);
    if (waited != WAIT_OBJECT_0) return failed("the launcher did not close");
    std::printf("mainwindow_probe: main window of %s shown and closed\n", toUtf8(image).c_str());
    return 0;
}
