#pragma once
// Start-up, the message loop and shutdown of the launcher.
#include <windows.h>

#include <string_view>

#include "base/error.h"
#include "cmd/launcher/mainwindow.h"
#include "cmd/launcher/placement.h"
#include "ui/settings.h"

namespace vdl {

Error registerWindowClass(const wchar_t* name, WNDPROC proc, HBRUSH bg);
// The main window at its chosen place, at windowW by windowH.
Error createMainWindow(const Placement& place);
// The whole run: settings, client lookup, skin, GDI resources, classes, window, loop.
Error run(WNDPROC mainProc);
// The entry point's body with its recovery boundary; always returns 0.
int launcherMain(WNDPROC mainProc);

}  // namespace vdl
