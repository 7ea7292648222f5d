// The launcher's entry point: no command line, exit code 0 in every case.
#include <windows.h>

#include "cmd/launcher/startup.h"
#include "cmd/launcher/mainwindow.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // The main thread is the UI thread for the whole run: start-up, the loop,
    // both window procedures and every modal box opened by a button.
    int code = vdl::launcherMain(vdl::mainWndProc);
    // Background tasks are not waited for. Ending here, before static
    // destructors run, keeps a task that is still working from touching
    // settings or state that are being torn down.
    ExitProcess(static_cast<UINT>(code));
}
