#pragma once
// The main window's client-health commands in its window menu (Alt+Space).
#include <windows.h>

namespace vdl {

// Adds the interface commands and "Create support report..." to the main window's menu.
void addHealthMenu(HWND hwnd);
// Names them again in the player's language, after it changed.
void retranslateHealthMenu(HWND hwnd);
// Runs a WM_SYSCOMMAND that is one of them; false for any other.
bool runHealthCommand(HWND hwnd, WPARAM wParam);

}  // namespace vdl
