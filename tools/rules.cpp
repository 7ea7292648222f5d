// The launcher's path and URL rules applied to a published folder, and what an
// update deletes.
#include "tools/rules.h"

#include <algorithm>
#include <map>
#include <set>

#include "installer/manifest.h"
#include "platform/paths.h"
#include "base/text.h"
#include "net/url.h"
#include "updater/policy.h"

namespace vdl::tool {
namespace {

// Why the launcher would not place a file where the folder holds it: a refusal
// of its rule, or a path that its rule reads differently (white space trimmed,
// elements folded away).
std::string pathProblem(const std::string& rel, const Result<std::string>& checked) {
    // Tested before the rule's own verdict, so this reason wins when both apply.
    if (rel.find('\\') != std::string::npos) return "name holding a backslash, which Windows reads as a folder separator";
    if (checked.err) return checked.err.text();
    // Acceptance is not enough: the rule may return an altered path, and the file would then land
    // somewhere other than where the folder holds it.
    if (checked.value != path::fromSlash(rel)) return "the launcher would read this path as " + quote(checked.value);
    return "";
}

}  // namespace

// The comparison key for collisions and deletions. It folds ASCII letters alone, so names
// differing in the case of an accented letter stay distinct.
std::string foldPath(std::string_view rel) { return toLowerAscii(rel); }

// "/Data/x" becomes "Data/x". The empty result for the root lets previousManifest skip such
// entries.
std::string slashPath(std::string_view p) {
    std::string rel = path::toSlash(path::clean(trimSpace(p)));
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    return rel == "." ? "" : rel;
}

// Each failure names the option at fault. An empty manifestURL skips the host comparison, which
// checkMirrorURL relies on since a mirror may sit on another host.
Result<std::string> checkBaseURL(const std::string& raw, const std::string& manifestURL, Command c) {
    std::string base(trimSpace(raw));
    if (Error e = validateUpdateURL(base)) return {{}, prefixError("--base-url: ", e)};
    auto [u, err] = parseUrl(base);
    if (err) return {{}, prefixError("--base-url: ", err)};
    // The parsed parts alone miss empty ones: forceQuery covers a bare trailing "?", and the
    // search of the text covers a bare "#".
    if (!u.rawQuery.empty() || u.forceQuery || !u.fragment.empty() || base.find('#') != std::string::npos)
        return {{}, newError("--base-url may not hold a query or a fragment")};
    // The launcher leaves a URL that already points into the alias folder alone.
    if (c == Command::Client && toLowerAscii(u.path + "/").find(kWebAliasSegment) != std::string::npos)
        return {{}, newError("--base-url may not point into the web-alias folder")};
    if (!manifestURL.empty()) {
        if (Error e = validateUpdateURL(manifestURL)) return {{}, prefixError("--manifest-url: ", e)};
        auto [m, merr] = parseUrl(trimSpace(manifestURL));
        if (merr) return {{}, prefixError("--manifest-url: ", merr)};
        if (!equalFold(m.host, u.host))
            return {{}, newError("--base-url host " + quote(u.host) + " differs from the manifest's host " +
                                 quote(m.host) + ": the launcher downloads files only from the manifest's host")};
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Without its trailing slashes the base can go straight to fileURL, which adds the separator
    // itself.
    return {base, {}};
}

// Runs the base URL check with the client's alias rule, then rewords its error for the --mirror
// option.
Result<std::string> checkMirrorURL(const std::string& raw) {
    auto [base, err] = checkBaseURL(raw, "", Command::Client);
    if (err) {
        std::string text = err.text();
        // Cuts the 10 characters of "--base-url". What is left starts with ":" after a prefixed
        // error, or with a space as in " may not hold a query or a fragment"; the next line adds
        // the colon in the second case.
        if (startsWith(text, "--base-url")) text = text.substr(10);
        return {{}, newError("--mirror " + std::string(trimSpace(raw)) + (startsWith(text, ":") ? "" : ":") + text)};
    }
    return {base, {}};
}

std::string chunkIndexRel(const std::string& sha256) { return std::string(kChunkFolder) + "/" + sha256 + ".chunks"; }
std::string blockFileRel(const std::string& sha256) { return std::string(kChunkFolder) + "/" + sha256 + ".blocks"; }

// Expects a base without a trailing slash, as checkBaseURL returns it.
std::string fileURL(const std::string& base, const std::string& rel) { return base + "/" + escapePath(rel); }

// The pattern must cover the whole text, not a part of it. Plain characters and '?' are consumed
// in the loop; each wildcard tries its possible lengths by recursion on the remaining pattern.
// "**" must be tested before '*', or it would be read as two single stars that stop at a slash.
bool globMatch(std::string_view p, std::string_view t) {
    while (!p.empty()) {
        if (startsWith(p, "**")) {
            std::string_view rest = p.substr(2);
            if (startsWith(rest, "/")) {  // no folder, or any number of whole folders
                rest.remove_prefix(1);
                if (globMatch(rest, t)) return true;
                for (size_t i = 0; i < t.size(); ++i)
                    if (t[i] == '/' && globMatch(rest, t.substr(i + 1))) return true;
                return false;
            }
            for (size_t i = 0; i <= t.size(); ++i)
                if (globMatch(rest, t.substr(i))) return true;
            return false;
        }
        if (p[0] == '*') {
            std::string_view rest = p.substr(1);
            for (size_t i = 0; i <= t.size(); ++i) {
                if (globMatch(rest, t.substr(i))) return true;
                if (i < t.size() && t[i] == '/') break;
            }
            return false;
        }
        // Trailing stars were handled above and may match nothing, but a plain character or '?'
        // needs one to consume.
        if (t.empty()) return false;
        if (p[0] == '?' ? t[0] == '/' : lowerAscii(p[0]) != lowerAscii(t[0])) return false;
        p.remove_prefix(1);
        t.remove_prefix(1);
    }
    return t.empty();
}

// A match on a folder along the way is enough, so excluding a folder excludes all below it.
bool excludedPath(const std::vector<std::string>& patterns, const std::string& rel, bool isFolder) {
    for (const std::string& raw : patterns) {
        std::string p = path::toSlash(trimSpace(raw));
        // Must be noted before the slashes are stripped; afterwards "Cache/" and "Cache" look the
        // same.
        const bool foldersOnly = endsWith(p, "/");
        while (endsWith(p, "/")) p.pop_back();
        while (startsWith(p, "./")) p.erase(0, 2);
        while (startsWith(p, "/")) p.erase(0, 1);
        // A blank pattern or a lone "/" names nothing and is passed over.
        if (p.empty()) continue;
        const bool anyDepth = p.find('/') == std::string::npos;
        // Every folder on the way and the path itself.
        for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
            // For "a/b/c.txt", a pattern without a slash is tried on "a", "b" and "c.txt"; one
            // with a slash on "a", "a/b" and "a/b/c.txt".
            end = rel.find('/', start);
            // An element followed by a slash is a folder whatever isFolder says; that flag matters
            // for the last element alone. "Cache/" therefore skips a file named Cache but matches
            // "Cache/x".
            const bool folder = end != std::string::npos || isFolder;
            if (foldersOnly && !folder) continue;
            std::string_view subject = anyDepth ? std::string_view(rel).substr(start, end == std::string::npos ? end : end - start)
                                                : std::string_view(rel).substr(0, end);
            if (globMatch(p, subject)) return true;
        }
    }
    return false;
}

namespace {
// The name serves as both the matching key and the spelling shown to the user; what completes the
// sentence in playerDataReason.
struct PlayerFolder {
    const char* name;
    const char* what;
};
constexpr PlayerFolder kPlayerFolders[] = {
    {"WTF", "settings, account names and saved variables"},
    {"Cache", "cached game data"},
    {"Screenshots", "screenshots"},
    {"Errors", "crash reports"},
    {"Logs", "logs"},
};
}  // namespace

// Looks at the first element alone: "wtf/Config.wtf" gives "WTF", while "x/WTF/y" and a top-level
// file named "Logs" give nothing.
std::string playerDataFolder(const std::string& rel) {
    size_t slash = rel.find('/');
    if (slash == std::string::npos) return "";
    for (const PlayerFolder& f : kPlayerFolders)
        if (equalFold(std::string_view(rel).substr(0, slash), f.name)) return f.name;
    return "";
}

// Expects the table's own spelling, as playerDataFolder returns it, because the comparison here is
// exact.
std::string playerDataReason(const std::string& folder) {
    std::string what;
    for (const PlayerFolder& f : kPlayerFolders)
        if (folder == f.name) what = f.what;
    return "player data (" + folder + "/ holds the " + what + " of whoever played from this folder); leave it out " +
           "with --exclude " + folder + " or publish it with --allow-player-data";
}

bool skippedAsMetadata(const std::string& rel) { return skipClientMetadataPath(rel); }

std::string clientPathProblem(const std::string& rel) { return pathProblem(rel, validateClientRelativePath(rel)); }

std::string updatePathProblem(const std::string& rel) { return pathProblem(rel, validateRelativeUpdatePath(rel)); }

// The input order decides which spelling counts as the original. With three spellings of one path,
// the second and third are refused, both naming the first.
std::vector<Refusal> caseCollisions(const std::vector<std::string>& sortedRels) {
    std::map<std::string, std::string> first;
    std::vector<Refusal> out;
    for (const std::string& rel : sortedRels) {
        // emplace leaves an existing entry untouched, so it->second stays the first spelling seen.
        auto [it, fresh] = first.emplace(foldPath(rel), rel);
        if (!fresh) out.push_back({rel, "differs only in letter case from " + it->second + ", the same file on Windows"});
    }
    return out;
}

std::string webAliasRel(const std::string& rel) {
    auto [safe, changed] = webSafeClientRel(rel);
    return changed ? safe : std::string();
}

// Compares folded paths but returns the previous version's spelling. The set supplies the order
// and removes exact repeats.
std::vector<std::string> deletedPaths(const std::vector<std::string>& previous, const std::vector<std::string>& current) {
    std::set<std::string> kept;
    for (const std::string& rel : current) kept.insert(foldPath(rel));
    std::set<std::string> gone;
    for (const std::string& rel : previous)
        if (!kept.count(foldPath(rel))) gone.insert(rel);
    return {gone.begin(), gone.end()};
}

Result<PreviousVersion> previousManifest(std::string_view text) {
    // The launcher's own reading: surrounding white space and a byte-order mark ignored.
    text = trimSpace(text);
    // Trimmed again because white space may also follow the three-byte mark.
    if (startsWith(text, "\xEF\xBB\xBF")) text = trimSpace(text.substr(3));
    auto [m, err] = decodeManifest(text);
    if (err) return {{}, err};
    // The name is left empty here; planDeletes prints it in its mass-delete message, so the caller
    // has to fill it in.
    PreviousVersion out;
    for (const ManifestFile& f : m.Files)
        if (std::string rel = slashPath(f.Path); !rel.empty() && !skippedAsMetadata(rel)) out.files.push_back(std::move(rel));
    for (const std::string& d : m.Delete)
        if (std::string rel = slashPath(d); !rel.empty()) out.deletes.push_back(std::move(rel));
    return {std::move(out), {}};
}

// Collects earlier deletions first, then the files each earlier version held and the current one
// lacks. Mass-delete reasons are worked out before refused paths are dropped, so a dropped path
// still counts towards them.
DeletePlan planDeletes(const std::vector<PreviousVersion>& previous, const std::vector<std::string>& current) {
    std::set<std::string> present;
    for (const std::string& rel : current) present.insert(foldPath(rel));
    // Earlier deletions stand, unless the file is back.
    std::map<std::string, std::string> carried;  // folded -> path
    // The folded key merges spellings that differ in case; the first one met is kept.
    for (const PreviousVersion& p : previous)
        for (const std::string& rel : p.deletes)
            if (!present.count(foldPath(rel))) carried.emplace(foldPath(rel), rel);
    std::map<std::string, std::string> all = carried;
    DeletePlan plan;
    std::set<std::string> archives;
    for (const PreviousVersion& p : previous) {
        // Counted per version, so a file missing from two earlier versions counts in both, each
        // measured against its own size.
        size_t fresh = 0;
        for (const std::string& rel : deletedPaths(p.files, current)) {
            if (carried.count(foldPath(rel))) continue;  // already deleted before
            all.emplace(foldPath(rel), rel);
            ++fresh;
            if (equalFold(path::ext(rel), ".mpq")) archives.insert(rel);
        }
        // Whole-number form of "more than a tenth": of 100 files, 10 deletions give 100 > 100 and
        // pass, 11 give 110 > 100 and are reported. A version without files reports nothing.
        if (fresh * 10 > p.files.size())
            plan.massDelete.push_back(format("this update deletes %zu of the %zu files of %s (more than a tenth)", fresh,
                                             p.files.size(), p.name.c_str()));
    }
    for (const std::string& rel : archives) plan.massDelete.push_back("this update deletes the archive " + rel);
    for (auto& [folded, rel] : all) {
        // The launcher would refuse the whole update for one such entry.
        if (std::string why = updatePathProblem(rel); !why.empty()) {
            plan.dropped.push_back({rel, why});
            continue;
        }
        plan.deletes.push_back(rel);
    }
    // The map was ordered by folded path; this sorts by the real spelling, where "B" comes before
    // "a".
    std::sort(plan.deletes.begin(), plan.deletes.end());
    return plan;
}

}  // namespace vdl::tool
