#pragma once
// Realmlist, cache, links and the game launch.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vdl {

// "no realmlist.wtf location was found"; recognised with errorIs, also when wrapped.
extern const Error errNoRealmlistPath;

// Two lower-case then two upper-case ASCII letters (enUS, deDE): a locale folder inside Data.
bool isLocaleFolderName(std::string_view name);
// The realmlist file's exact bytes: "set realmlist <address>\r\n".
std::string realmlistContent(const std::string& address);

Result<std::vector<std::string>> realmlistFiles(const std::string& wow);
// Writes every realmlist file, and its VirtualStore copy when one exists (the
// copy the game reads). A real file the launcher may not write (access denied)
// is written to its VirtualStore path instead, when the client lies in a
// folder Windows virtualises; those paths are added to `virtualStoreOnly`.
Error setRealmlist(const std::string& wow, std::vector<std::string>* virtualStoreOnly = nullptr);
// True when a Cache folder (or file) was deleted, the client's own or its
// VirtualStore copy; false without error when there was none. Both are tried.
Result<bool> clearCache(const std::string& wow);
// The scheme a link names, in lower case ("file" for "file:///C:/x"); empty
// when it names none.
std::string linkScheme(std::string_view link);
// Whether a link is a web page the browser may open: http:// or https://.
bool isWebLink(std::string_view link);
// Opens a web link in the browser. Anything else (a program, a file, a share)
// is refused with a warning that names its scheme; a blank link gets a notice.
void openURL(const std::string& s);
// Explorer from the search path, or from the Windows folder when PATH has none.
std::string explorerProgram();
// Opens Explorer on the client folder with Wow.exe selected; a failure to start it is shown.
void openClientFolder();
// Runs on a background task: realmlist, optional cache clearing, Wow.exe
// started, then the launcher minimised, closed or kept as AfterLaunch says.
void launchGameWithWow(const std::string& wow);

// A full path of `name` from the folders of PATH (absolute ones only, never
// the current folder); empty when none holds it.
std::string findOnSearchPath(const std::string& name);
// Starts a program without waiting for it. Handles are not inherited. With
// `process`, the caller receives the new process's handle and closes it.
Error startProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                   void** process = nullptr);

}  // namespace vdl
