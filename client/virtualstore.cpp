/*
 * Works out where Windows redirects a 32-bit program's writes to protected folders. The
 * environment supplies the folder lists, addFromEnv drops unusable or repeated entries, and
 * virtualStoreTwin maps a path inside one of those folders to its per-user copy. An empty result
 * means there is no such place, so callers must test for it before using the path.
 */
#include "client/virtualstore.h"

#include "base/text.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace vdl {
namespace {

// True when `p` is `folder` or inside it; both cleaned, compared element by element.
bool within(const std::string& p, const std::string& folder) {
    // An empty folder would otherwise be a prefix of every path, and a shorter `p` cannot lie
    // inside.
    if (folder.empty() || p.size() < folder.size()) return false;
    if (!equalFold(std::string_view(p).substr(0, folder.size()), folder)) return false;
    // The prefix must end at a separator: "C:\Program Files2" starts with "C:\Program Files", but
    // the next character is "2", so it is outside. A folder such as "C:\" already ends in its
    // separator.
    return p.size() == folder.size() || path::isSlash(p[folder.size()]) || path::isSlash(folder.back());
}

void addFromEnv(std::vector<std::string>& out, const char* name) {
    std::string v(trimSpace(getEnv(name)));
    if (v.empty() || !path::isAbs(v)) return;
    std::string clean = path::clean(v);
    // Two variables can name one folder, as ProgramFiles and ProgramFiles(x86) do in a 32-bit
    // process; the first spelling stays.
    for (const auto& have : out)
        if (equalFold(have, clean)) return;
    out.push_back(clean);
}

}  // namespace

std::string virtualStoreTwin(std::string_view p, const std::vector<std::string>& virtualised,
                             std::string_view localAppData) {
    if (!path::isAbs(p) || !path::isAbs(localAppData)) return "";
    const std::string clean = path::clean(p);
    for (const auto& folder : virtualised) {
        if (!path::isAbs(folder)) continue;
        if (!within(clean, path::clean(folder))) continue;
        // Drops the volume but keeps the rest: "C:\Program Files\Game\a.txt" gives "\Program
        // Files\Game\a.txt", joined below VirtualStore.
        std::string_view rest = std::string_view(clean).substr(path::volumeNameLen(clean));
        return path::join({localAppData, "VirtualStore", rest});
    }
    return "";
}

std::vector<std::string> programFilesFolders() {
    std::vector<std::string> out;
    // ProgramFiles names the x86 folder inside a 32-bit process; ProgramW6432 the 64-bit one always.
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) addFromEnv(out, name);
    return out;
}

std::vector<std::string> virtualisedFolders() {
    std::vector<std::string> out = programFilesFolders();
    for (const char* name : {"SystemRoot", "ProgramData"}) addFromEnv(out, name);
    return out;
}

bool underProgramFiles(std::string_view p) {
    if (!path::isAbs(p)) return false;
    const std::string clean = path::clean(p);
    for (const auto& folder : programFilesFolders())
        if (within(clean, folder)) return true;
    return false;
}

std::string virtualStorePath(std::string_view p) {
    std::string local(trimSpace(getEnv("LOCALAPPDATA")));
    if (local.empty()) return "";
    return virtualStoreTwin(p, virtualisedFolders(), local);
}

}  // namespace vdl
