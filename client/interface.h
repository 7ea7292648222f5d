#pragma once
// Reset interface and Restore interface backup: the client's Interface, WTF and
// Cache folders renamed aside to <name>.backup-YYYYMMDD-HHMMSS and back. Only
// renames: nothing is ever deleted, and WTF\Account stays inside its backup.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vdl {

// The folders a reset renames, in this order.
inline constexpr const char* kInterfaceFolders[] = {"Interface", "WTF", "Cache"};

// "There is no Interface, WTF or Cache folder to reset."
extern const Error errNothingToReset;
// "No interface backup was found in the client folder."
extern const Error errNoInterfaceBackup;

// "YYYYMMDD-HHMMSS".
std::string backupStamp(int year, int month, int day, int hour, int minute, int second);
// "<name>.backup-<stamp>".
std::string backupFolderName(std::string_view name, std::string_view stamp);
// The stamp of a backup folder name of one of kInterfaceFolders (any letter
// case), with that folder's name in `name`; empty for any other name.
std::string backupStampOf(std::string_view folderName, std::string* name = nullptr);
// The local time of `unixSeconds` as a backup stamp.
std::string localBackupStamp(int64_t unixSeconds);

struct InterfaceBackup {
    std::string stamp;
    std::vector<std::string> folders;  // names in the client root
};
// Every backup set in `root`, oldest first.
Result<std::vector<InterfaceBackup>> interfaceBackups(const std::string& root);

// Renames the folders that exist to one new backup set (the stamp of `now`, or
// the next free second) and returns its names. Refused while the game runs;
// a rename that fails puts back the ones made before it.
Result<std::vector<std::string>> resetInterface(const std::string& root, int64_t nowUnixSeconds);

struct InterfaceRestore {
    std::vector<std::string> restored;   // the backup names put back
    std::vector<std::string> keptAside;  // the current folders' new backup names
};
// Puts back the newest backup set; the current folders of those names go
// aside first under a backup set of their own. Refused while the game runs.
Result<InterfaceRestore> restoreInterfaceBackup(const std::string& root, int64_t nowUnixSeconds);

// The window menu's and Settings' commands: ask, refuse while the game runs,
// do it and name the folders in the closing box.
void resetInterfaceRequested(HWND owner);
void restoreInterfaceRequested(HWND owner);

}  // namespace vdl
