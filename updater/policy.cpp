/*
 * Turns the text of an update manifest into records and holds the rules its URLs and paths must
 * pass. decodeManifest walks the members of the JSON object and hands nested values to the smaller
 * decoders, whose first error ends the decoding. Chunk indexes and the launcher entry are
 * exceptions: a bad one is dropped and the rest is kept. Decoding applies neither the URL nor the
 * path policy, so those functions have to be called on the decoded values before use.
 */
#include "updater/policy.h"

#include <algorithm>

#include "delta/blocks.h"
#include "delta/chunks.h"
#include "platform/paths.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/winnames.h"

namespace vdl {
namespace {

// Programs, scripts and what Windows opens as one (shortcuts, control panel
// items, consoles, registry files, ClickOnce and gadget packages). Only the last
// extension counts; a dot in a folder name does not.
constexpr std::string_view kBlockedExtensions[] = {
    ".exe", ".dll", ".sys", ".com", ".scr", ".msi", ".msp",  ".cmd",    ".bat",         ".ps1",
    ".vbs", ".js",  ".jse", ".wsf", ".hta", ".lnk", ".pif",  ".cpl",    ".msc",         ".jar",
    ".reg", ".vbe", ".wsh", ".url", ".scf", ".gadget", ".ps1xml", ".psc1", ".appref-ms", ".application"};
// Every Monad shell type: .msh, .msh1, .msh2, .mshxml, .msh1xml, .msh2xml.
constexpr std::string_view kBlockedExtensionPrefix = ".msh";
constexpr std::string_view kReservedFolders[] = {".vdl-update", ".vdl-update-backup"};
// Compared with the last element of a path, so these names are refused in every folder. inSet
// compares exactly against lower-cased text, so entries must be lower case.
constexpr std::string_view kLauncherFiles[] = {"launcher.config.json", "vendrallauncher.exe",
                                               "vendralmanifestbuilder.exe"};

template <size_t N>
bool inSet(const std::string_view (&set)[N], std::string_view v) {
    for (auto s : set)
        if (s == v) return true;
    return false;
}

}  // namespace

bool isBlockedUpdateExtension(std::string_view ext) {
    const std::string lower = toLowerAscii(ext);
    return inSet(kBlockedExtensions, lower) || startsWith(lower, kBlockedExtensionPrefix);
}

// The list is built aside and moved into `out` once every item has decoded, so an error or a null
// leaves `out` as it was.
Error decodeStringList(const JsonValue& v, std::vector<std::string>& out, std::string_view field) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::Array) return manifestTypeError(v, "a list for \"" + std::string(field) + "\"");
    std::vector<std::string> list;
    list.reserve(v.items.size());
    for (const auto& item : v.items) {
        std::string s;
        if (Error e = decodeString(item, s, field)) return e;
        list.push_back(std::move(s));
    }
    out = std::move(list);
    return {};
}

Error manifestTypeError(const JsonValue& v, std::string_view what) {
    return newError(std::string("cannot use ") + jsonKindName(v.kind) + " as " + std::string(what));
}

// A null item is not an error: decodeManifestFile accepts it, so "[null]" yields one entry with an
// empty path, which validateRelativeUpdatePath refuses.
Error decodeManifestFileList(const JsonValue& v, std::vector<ManifestFile>& out, std::string_view field) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::Array) return manifestTypeError(v, "a list for \"" + std::string(field) + "\"");
    std::vector<ManifestFile> list;
    list.reserve(v.items.size());
    for (const auto& item : v.items) {
        ManifestFile f;
        if (Error e = decodeManifestFile(item, f)) return e;
        list.push_back(std::move(f));
    }
    out = std::move(list);
    return {};
}

// Reports nothing to the caller: each early return leaves `out` empty. Values are collected in `c`
// and reach `out` in the last step, once URL, hash and size have passed.
void decodeManifestChunks(const JsonValue& v, ManifestChunks& out) {
    out = {};
    if (v.kind != JsonValue::Kind::Object) return;
    ManifestChunks c;
    const JsonValue* blocks = nullptr;
    for (const auto& [key, value] : v.members) {
        Error e;
        switch (matchField(key, {"url", "size", "sha256", "blocks"})) {
            case 0: e = decodeString(value, c.URL, key); break;
            case 1: e = decodeInt64(value, c.Size, key); break;
            case 2: e = decodeString(value, c.SHA256, key); break;
            // Only remembered here, because a bad block file must not end the loop as a bad URL,
            // size or hash does.
            case 3: blocks = &value; break;
            default: break;
        }
        if (e) return;
    }
    // A block file that cannot be used leaves the index as it is.
    if (blocks && blocks->kind == JsonValue::Kind::Object) {
        std::string url;
        int64_t size = 0;
        bool ok = true;
        for (const auto& [key, value] : blocks->members) {
            switch (matchField(key, {"url", "size"})) {
                case 0: ok = ok && !decodeString(value, url, key); break;
                case 1: ok = ok && !decodeInt64(value, size, key); break;
                default: break;
            }
        }
        // The size must exceed the header, and testing that first means the unsigned cast never
        // sees a negative number. The upper bound is the block file size for the largest chunk
        // file at the smallest block bits.
        if (ok && !trimSpace(url).empty() && size > static_cast<int64_t>(kBlockFileHeaderSize) &&
            static_cast<uint64_t>(size) <= blockFileBytes(kChunkFileSizeMax, kBlockBitsMin)) {
            c.BlocksURL = url;
            c.BlocksSize = size;
        }
    }
    bool hex = c.SHA256.size() == 64 && std::all_of(c.SHA256.begin(), c.SHA256.end(), [](char ch) {
                   return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
               });
    // An index may be as short as its header, while a block file needs at least a byte more.
    // Returning here also drops the block fields already set in `c`.
    if (trimSpace(c.URL).empty() || !hex || c.Size < static_cast<int64_t>(kChunkIndexHeaderSize) ||
        c.Size > static_cast<int64_t>(kChunkIndexMaxBytes))
        return;
    c.SHA256 = toLowerAscii(c.SHA256);
    out = std::move(c);
}

// Fills `out` as it goes, so after an error the entry may be half filled; decodeManifestFileList
// then discards it.
Error decodeManifestFile(const JsonValue& v, ManifestFile& out) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::Object) return manifestTypeError(v, "a file entry");
    for (const auto& [key, value] : v.members) {
        Error e;
        switch (matchField(key, {"path", "url", "sha256", "size", "chunks"})) {
            case 0: e = decodeString(value, out.Path, key); break;
            case 1: e = decodeString(value, out.URL, key); break;
            case 2: e = decodeString(value, out.SHA256, key); break;
            case 3:
                e = decodeInt64(value, out.Size, key);
                // Taken from the JSON kind because the number alone cannot tell: "size": 0 sets
                // the flag, while a null size clears it.
                out.SizeGiven = value.kind != JsonValue::Kind::Null;
                break;
            case 4: decodeManifestChunks(value, out.Chunks); break;
            default: break;  // unknown keys are ignored
        }
        if (e) return e;
    }
    return {};
}

namespace {

// Null is a wrong type here, since decodeManifest handles it before calling. After an error `out`
// may be partly filled and must be thrown away.
Error decodeLauncherRelease(const JsonValue& v, LauncherRelease& out) {
    if (v.kind != JsonValue::Kind::Object) return manifestTypeError(v, "the \"launcher\" object");
    for (const auto& [key, value] : v.members) {
        Error e;
        switch (matchField(key, {"version", "url", "sha256", "size", "minimumVersion", "rollout"})) {
            case 0: e = decodeString(value, out.Version, key); break;
            case 1: e = decodeString(value, out.URL, key); break;
            case 2: e = decodeString(value, out.SHA256, key); break;
            case 3: e = decodeInt64(value, out.Size, key); break;
            case 4: e = decodeString(value, out.MinimumVersion, key); break;
            case 5: e = decodeInt64(value, out.Rollout, key); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view text) {
    auto [doc, err] = parseJson(text);
    if (err) return {{}, err};
    Manifest m;
    if (doc.kind == JsonValue::Kind::Null) return {m, {}};
    if (doc.kind != JsonValue::Kind::Object) return {{}, manifestTypeError(doc, "the manifest object")};
    for (const auto& [key, v] : doc.members) {
        Error e;
        switch (matchField(key, {"version", "clearCache", "files", "delete", "baseUrl", "mirrors", "spread", "launcher",
                                 "requireUpdate"})) {
            case 0: e = decodeString(v, m.Version, key); break;
            case 1: e = decodeBool(v, m.ClearCache, key); break;
            case 2: e = decodeManifestFileList(v, m.Files, key); break;
            case 3: e = decodeStringList(v, m.Delete, key); break;
            case 4: e = decodeString(v, m.BaseURL, key); break;
            case 5: e = decodeStringList(v, m.Mirrors, key); break;
            case 6: e = decodeBool(v, m.Spread, key); break;
            case 7:
                // The client's update does not depend on it: a bad entry only goes unused.
                m.Launcher.reset();
                // Clearing both first lets the last of repeated "launcher" keys decide: a null
                // after a bad entry leaves neither an offer nor a problem.
                m.LauncherProblem.clear();
                if (v.kind == JsonValue::Kind::Null) break;
                // The decoder fills the optional in place, so a failure half way needs the reset
                // below. The error goes to `le` and not to `e`, or the check after the switch
                // would refuse the whole manifest.
                if (Error le = decodeLauncherRelease(v, m.Launcher.emplace())) {
                    m.Launcher.reset();
                    m.LauncherProblem = le.text();
                }
                break;
            case 8: e = decodeBool(v, m.RequireUpdate, key); break;
            default: break;
        }
        if (e) return {{}, e};
    }
    return {std::move(m), {}};
}

// Returns an index into `urls`, not into the candidates: for {"", "a", "b"} the candidates are {1,
// 2}, and a remainder of 1 gives source 2.
size_t spreadSource(std::string_view path, uint64_t installValue, const std::vector<std::string>& urls) {
    std::vector<size_t> candidates;
    for (size_t s = 0; s < urls.size(); ++s)
        if (!urls[s].empty()) candidates.push_back(s);
    // Prevents a modulo by zero. Source 0 has no usable URL then, so the caller must still test
    // it, as SourceOrder::pick does.
    if (candidates.empty()) return 0;
    // FNV-1a over the value and the path, then a finaliser that mixes every bit
    // into the low ones the modulo keeps.
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(installValue >> (8 * i)));
    // "Data/Map.dat" and "data\map.dat" name one file on Windows and must give the same source.
    // The path is not cleaned here.
    for (char c : path) mix(static_cast<unsigned char>(c == '/' ? '\\' : lowerAscii(c)));
    // The products wrap modulo 2^64, as unsigned arithmetic does. Changing a shift or constant
    // would move files to other sources.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return candidates[h % candidates.size()];
}

Error validateUpdateURL(const std::string& raw) {
    auto [u, err] = parseUrl(trimSpace(raw));
    if (err) return err;
    if (u.scheme != "http" && u.scheme != "https") return newError("updater URLs must begin with http:// or https://");
    if (trimSpace(u.hostname()).empty()) return newError("updater URL is missing a host name");
    if (u.hasUserInfo) return newError("updater URLs may not contain embedded credentials");
    // WinHTTP takes everything up to the first "/" after "//" as the authority,
    // so "http://good.example#@evil.example/" would connect to evil.example with
    // the user "good.example#", past the host this check and the host rule saw.
    std::string_view text = trimSpace(raw);
    size_t start = text.find("//") + 2;
    if (text.substr(start, text.find('/', start) - start).find('@') != std::string_view::npos)
        return newError("updater URLs may not contain embedded credentials");
    return {};
}

Result<std::vector<std::string>> checkMirrorList(const std::string& baseURL, const std::vector<std::string>& mirrors,
                                                 std::string_view what) {
    std::vector<std::string> out;
    const std::string base(trimSpace(baseURL));
    // Without a base there is no prefix to replace, so the mirrors are dropped unchecked,
    // malformed ones included.
    if (base.empty() || mirrors.empty()) return {out, {}};
    const std::string kind(what);
    if (Error e = validateUpdateURL(base))
        return {{}, wrapError("invalid " + kind + " base URL " + baseURL + ": " + e.text(), e)};
    // Counted before repeats are dropped, so 17 copies of one mirror are refused.
    if (mirrors.size() > kMaxMirrors)
        return {{}, newError(format("%s manifest lists more than %zu mirrors", kind.c_str(), kMaxMirrors))};
    for (const std::string& raw : mirrors) {
        std::string mirror(trimSpace(raw));
        if (Error e = validateUpdateURL(mirror))
            return {{}, wrapError("invalid " + kind + " mirror " + raw + ": " + e.text(), e)};
        if (mirror == base || std::find(out.begin(), out.end(), mirror) != out.end()) continue;
        out.push_back(std::move(mirror));
    }
    return {std::move(out), {}};
}

std::string mirrorFileURL(const std::string& fileURL, const std::string& baseURL, const std::string& mirror) {
    std::string_view file = trimSpace(fileURL), base = trimSpace(baseURL), other = trimSpace(mirror);
    if (base.empty() || other.empty() || !startsWith(file, base)) return "";
    std::string_view rest = file.substr(base.size());
    const bool baseSlash = base.back() == '/';
    // A base without its slash covers only what lies below it: "http://h/c" is no prefix of "http://h/cx/a".
    if (!baseSlash && !rest.empty() && rest.front() != '/') return "";
    while (!other.empty() && other.back() == '/') other.remove_suffix(1);
    // "http://m/c" for the base "http://h/client/" gives "http://m/c/" + rest.
    return std::string(other) + (baseSlash ? "/" : "") + std::string(rest);
}

// The rules judge the cleaned form, so "data/../.vdl-update/x" is seen as ".vdl-update\x". Callers
// must go on with the returned path and not with `p`.
Result<std::string> validateRelativeUpdatePath(const std::string& p) {
    std::string shown(trimSpace(p));
    replaceAll(shown, '/', '\\');
    if (shown.empty()) return {{}, newError("empty update path")};
    // "C:data\a.txt" is not absolute, yet its drive would lead out of the client root, so the
    // volume is tested too.
    if (path::isAbs(shown) || path::volumeNameLen(shown) > 0)
        return {{}, newError("absolute update paths are not allowed")};
    std::string clean = path::clean(shown);
    // The separator in the prefix matters: "..\a" climbs out of the root, while a file named "..a"
    // does not match.
    if (clean == "." || clean == ".." || startsWith(clean, "..\\"))
        return {{}, newError("update path traversal rejected")};
    // A leading backslash still lands below the client root, so the first real
    // element is what counts.
    std::string_view rooted = clean;
    while (!rooted.empty() && rooted.front() == '\\') rooted.remove_prefix(1);
    // "\" and "/." name the client root itself.
    if (rooted.empty()) return {{}, newError("update path traversal rejected")};
    // "\.VDL-Update\x" gives ".vdl-update"; a path without a backslash is taken whole. The same
    // folder name deeper down is not matched.
    std::string first = toLowerAscii(rooted.substr(0, rooted.find('\\')));
    if (inSet(kReservedFolders, first)) return {{}, newError("reserved updater path rejected: " + shown)};
    if (inSet(kLauncherFiles, toLowerAscii(path::base(clean))))
        return {{}, newError("launcher-owned file may not be replaced by a client update: " + shown)};
    if (isBlockedUpdateExtension(path::ext(clean)))
        return {{}, newError("executable/script update rejected: " + shown)};
    // Windows gives some names another meaning (a stripped trailing dot turns
    // "patch.exe." into "patch.exe"; "x:y" is a stream; NUL is a device), so
    // such a path could reach a file the rules above refuse.
    if (std::string why = windowsNamePitfall(clean); !why.empty())
        return {{}, newError("unsafe Windows file name rejected: " + shown + " (" + why + ")")};
    // `rooted` served the checks alone. A leading backslash stays in the result, which therefore
    // has to be joined to the client root before it is opened.
    return {std::move(clean), {}};
}

}  // namespace vdl
