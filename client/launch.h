#pragma once
// Realmlist, cache, links and the game launch.
#include <string>
#include <vector>

#include "platform/error.h"

namespace vdl {

// "no realmlist.wtf location was found"; recognised with errorIs, also when wrapped.
extern const Error errNoRealmlistPath;

Result<std::vector<std::string>> realmlistFiles(const std::string& wow);
Error setRealmlist(const std::string& wow);
// True when a Cache folder (or file) was deleted; false without error when there was none.
Result<bool> clearCache(const std::string& wow);
void openURL(const std::string& s);
void openClientFolder();
// Runs on a background task: realmlist, optional cache clearing, Wow.exe started, launcher minimised.
void launchGameWithWow(const std::string& wow);

}  // namespace vdl
