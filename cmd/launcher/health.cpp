#include "cmd/launcher/health.h"

#include "ui/healthmenu.h"

namespace vdl {

void addHealthMenu(HWND hwnd) { addInterfaceMenu(hwnd); }

bool runHealthCommand(HWND hwnd, WPARAM wParam) { return runInterfaceCommand(hwnd, wParam); }

}  // namespace vdl
