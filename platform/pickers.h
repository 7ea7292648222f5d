#pragma once
// The Wow.exe file picker and the folder browser (UI thread only).
#include <windows.h>

#include <string>

namespace vdl {

// Full path of the chosen file, or empty when cancelled.
std::string browseWow(HWND owner);
// The chosen folder cleaned (a drive root keeps its separator), or empty when cancelled.
std::string browseFolder(HWND owner, const std::string& title, const std::string& initialDir);
// False: the old browser only (tests that answer it as a box; the launcher keeps true).
extern bool folderPickerItemDialog;
// The folder browser's callback: selects the initial folder passed as `data` once the browser is up.
int CALLBACK browseFolderCallback(HWND hwnd, UINT msg, LPARAM lParam, LPARAM data);

// The open-file dialog's filter: two pairs, each part NUL-terminated, ending with an extra NUL.
std::wstring wowFileFilter();
// The folder the browser opens at: empty (none) when `initialDir` is blank, else `initialDir` cleaned.
std::string browseInitialFolder(const std::string& initialDir);

}  // namespace vdl
