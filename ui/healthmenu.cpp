#include "ui/healthmenu.h"

#include "client/interface.h"

namespace vdl {

void addInterfaceMenu(HWND hwnd) {
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    if (!menu) return;
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kCmdResetInterface, L"Reset interface...");
    AppendMenuW(menu, MF_STRING, kCmdRestoreInterface, L"Restore interface backup...");
}

bool runInterfaceCommand(HWND hwnd, WPARAM wParam) {
    switch (wParam & 0xFFF0) {
        case kCmdResetInterface: resetInterfaceRequested(hwnd); return true;
        case kCmdRestoreInterface: restoreInterfaceRequested(hwnd); return true;
    }
    return false;
}

}  // namespace vdl
