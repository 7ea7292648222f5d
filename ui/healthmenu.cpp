/*
 * Adds the interface commands to a window's system menu, renames them and dispatches them when
 * chosen. The command IDs link the three steps, so renaming leaves dispatch unaffected.
 */
#include "ui/healthmenu.h"

#include "base/text.h"
#include "client/interface.h"
#include "lang/lang.h"

namespace vdl {

void addInterfaceMenu(HWND hwnd) {
    // FALSE asks for the window's own modifiable copy of the menu; TRUE would reset it.
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    if (!menu) return;
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kCmdResetInterface, toWide(tr("menu.resetInterface")).c_str());
    AppendMenuW(menu, MF_STRING, kCmdRestoreInterface, toWide(tr("menu.restoreInterface")).c_str());
}

void retranslateInterfaceMenu(HWND hwnd) {
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    if (!menu) return;
    ModifyMenuW(menu, kCmdResetInterface, MF_BYCOMMAND | MF_STRING, kCmdResetInterface,
                toWide(tr("menu.resetInterface")).c_str());
    ModifyMenuW(menu, kCmdRestoreInterface, MF_BYCOMMAND | MF_STRING, kCmdRestoreInterface,
                toWide(tr("menu.restoreInterface")).c_str());
}

bool runInterfaceCommand(HWND hwnd, WPARAM wParam) {
    // Windows uses the low four bits of a WM_SYSCOMMAND wParam internally, so 0x0112 must still
    // match 0x0110.
    switch (wParam & 0xFFF0) {
        case kCmdResetInterface: resetInterfaceRequested(hwnd); return true;
        case kCmdRestoreInterface: restoreInterfaceRequested(hwnd); return true;
    }
    return false;
}

}  // namespace vdl
