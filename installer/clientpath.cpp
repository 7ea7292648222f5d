// The client-path policy: which manifest paths are acceptable, which entries
// are clutter, and where dot-leading files are fetched from. Pure, so the
// realm operator's tools can share it.
#include <algorithm>
#include <string>
#include <vector>

#include "installer/manifest.h"
#include "platform/paths.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/winnames.h"

namespace vdl {
namespace {

// Launcher, tool and operating-system clutter that a manifest may list but that
// never belongs to the client; matched on the last path element in any folder.
constexpr std::string_view kSkippedNames[] = {
    ".pkgmeta",           ".ds_store",           "thumbs.db",
    ".gitignore",         "desktop.ini",         ".curseclient",
    ".gitattributes",     "updater-crash.log",   "launcher-crash.log",
    "launcher.config.json", "vdl-update-state.json", "vendrallauncher.exe",
    ".vdl-client-version.json", "vendralmanifestbuilder.exe", "vendralwebaliasbuilder.exe",
    "vendralclientmanifestbuilder.exe", ".vdl-quick-check", ".vdl-quick-check.tmp",
};

std::vector<std::string> splitSlash(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = s.find('/', start);
        out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

std::string_view trimSlashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

Result<std::string> validateClientRelativePath(const std::string& p) {
    std::string shown(trimSpace(p));
    replaceAll(shown, '/', '\\');
    if (shown.empty()) return {{}, newError("empty client path")};
    bool volume = (shown.size() >= 2 && shown[1] == ':') || startsWith(shown, "\\\\") || startsWith(shown, "\\??");
    if (volume || path::isAbs(shown) || path::volumeNameLen(shown) > 0)
        return {{}, newError("absolute client paths are not allowed")};
    std::string clean = path::clean(shown);
    if (clean == "." || clean == ".." || startsWith(clean, "..\\"))
        return {{}, newError("client path traversal rejected")};
    // A leading backslash still lands below the client root, so the first real
    // element is what names the download folder.
    std::string_view rooted = clean;
    while (!rooted.empty() && rooted.front() == '\\') rooted.remove_prefix(1);
    if (rooted.empty()) return {{}, newError("client path traversal rejected")};
    if (equalFold(rooted.substr(0, rooted.find('\\')), kClientDownloadFolder))
        return {{}, newError("reserved client path rejected: " + shown)};
    // Windows gives some names another meaning (a stripped trailing dot, a
    // stream after a colon, a device name), so such a file would not land where
    // the manifest says.
    if (std::string why = windowsNamePitfall(clean); !why.empty())
        return {{}, newError("unsafe Windows file name rejected: " + shown + " (" + why + ")")};
    // Cleaning can bring white space inside the path to its ends ("a/../\u3000b/x");
    // the download URL trims the path again and would then point elsewhere.
    if (trimSpace(clean).size() != clean.size())
        return {{}, newError("unsafe Windows file name rejected: " + shown + " (white space at an end once cleaned)")};
    return {std::move(clean), {}};
}

namespace {

// The last element of `p` (trailing separators ignored) is clutter.
bool skippedName(std::string s) {
    replaceAll(s, '\\', '/');
    while (!s.empty() && s.back() == '/') s.pop_back();
    std::string base = toLowerAscii(s.substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1));
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && base.substr(dot) == ".log") return true;
    return std::find(std::begin(kSkippedNames), std::end(kSkippedNames), base) != std::end(kSkippedNames);
}

}  // namespace

bool skipClientMetadataPath(const std::string& p) {
    const std::string s(trimSpace(p));
    // Also the name the path reaches once cleaned: "launcher.config.json/." is that file.
    return skippedName(s) || skippedName(path::clean(s));
}

std::pair<std::string, bool> webSafeClientRel(const std::string& rel) {
    std::string s(trimSpace(rel));
    replaceAll(s, '\\', '/');
    bool changed = false;
    std::string out;
    for (std::string& seg : splitSlash(s)) {
        if (!seg.empty() && seg[0] == '.' && seg != "." && seg != "..") {
            seg[0] = '_';
            changed = true;
        }
        out += seg;
        out += '/';
    }
    out.pop_back();
    return {out, changed};
}

std::string clientDownloadURL(const std::string& raw, const std::string& manifestPath) {
    auto [safeRel, changed] = webSafeClientRel(manifestPath);
    if (!changed) return raw;
    auto [u, err] = parseUrl(raw);
    // An opaque URL ("x:y") has no path to point into the web-alias copy.
    if (err || u.opaque) return raw;
    if (toLowerAscii(u.path).find(kWebAliasSegment) != std::string::npos) return raw;
    std::string rel(trimSpace(manifestPath));
    replaceAll(rel, '\\', '/');
    std::string suffix = "/" + rel;
    std::string basePath;
    if (endsWith(u.path, suffix)) {
        basePath = u.path.substr(0, u.path.size() - suffix.size());
    } else {
        std::vector<std::string> up = splitSlash(trimSlashes(u.path));
        std::vector<std::string> rp = splitSlash(trimSlashes(rel));
        if (up.size() < rp.size()) return raw;
        basePath = "/";
        for (size_t i = 0; i < up.size() - rp.size(); ++i) basePath += (i ? "/" : "") + up[i];
    }
    while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
    u.path = basePath + kWebAliasSegment + safeRel;
    return urlString(u);
}

}  // namespace vdl
