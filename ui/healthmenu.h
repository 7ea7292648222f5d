#pragma once
// The client-health commands in a window menu (Alt+Space): Reset interface...
// and Restore interface backup..., in the main window and in Settings.
#include <windows.h>

namespace vdl {

// Window-menu command IDs: below 0xF000 and with the low four bits clear, as
// Windows keeps those for itself.
inline constexpr UINT kCmdResetInterface = 0x0100;
inline constexpr UINT kCmdRestoreInterface = 0x0110;
inline constexpr UINT kCmdSupportReport = 0x0120;

// Appends a separator and the interface commands to the window's menu.
void addInterfaceMenu(HWND hwnd);
// Names the interface commands again in the player's language, after it changed.
void retranslateInterfaceMenu(HWND hwnd);
// Runs a WM_SYSCOMMAND that is one of the interface commands; false for any other.
bool runInterfaceCommand(HWND hwnd, WPARAM wParam);

}  // namespace vdl
