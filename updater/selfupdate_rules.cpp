/*
 * Decides whether a manifest's launcher entry is taken, and checks that a downloaded executable is
 * a launcher and which version it carries. The decision first settles whether the manifest may
 * speak for the launcher at all, then whether the entry is well formed, then the requirement, and
 * last the offer itself. The first failing test supplies the reason. Versions are compared as
 * parsed numbers, so text that does not parse has no order. Nothing here keeps state or touches
 * the disk: results depend on the arguments alone.
 */
#include "updater/selfupdate_rules.h"

#include <vector>

#include "platform/peinfo.h"
#include "base/text.h"

namespace vdl {
namespace {

std::optional<std::vector<uint32_t>> dottedNumbers(std::string_view v) {
    std::vector<uint32_t> out;
    size_t start = 0;
    for (;;) {
        size_t dot = v.find('.', start);
        std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The empty test refuses "", "2..8" and a trailing dot as in "2.2.". Five digits at most
        // keep `n` at 99999 or below, so it cannot overflow before the range check.
        if (part.empty() || part.size() > 5) return std::nullopt;
        uint32_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + uint32_t(c - '0');
        }
        if (n > 65535) return std::nullopt;
        out.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (out.size() < 2 || out.size() > 4) return std::nullopt;
    return out;
}

bool isSha256Hex(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

bool isDottedVersion(std::string_view v) { return dottedNumbers(v).has_value(); }

std::optional<int> compareDottedVersions(std::string_view a, std::string_view b) {
    auto x = dottedNumbers(a), y = dottedNumbers(b);
    if (!x || !y) return std::nullopt;
    for (size_t i = 0; i < 4; ++i) {
        // dottedNumbers returns at most four parts, so four rounds cover both sides. For "2.2"
        // against "2.2.8" the third round compares 0 with 8 and gives -1.
        uint32_t p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

LauncherDecision decideLauncherUpdate(const Manifest& m, std::string_view running, int bucket) {
    LauncherDecision d;
    if (!m.Launcher && m.LauncherProblem.empty()) return d;
    // Unsigned, the entry could come from anyone who can serve the manifest.
    if (!m.SignatureVerified) {
        d.ignored = "the manifest is not signed";
        return d;
    }
    // A realm's client manifest may be signed with a key from a settings file;
    // the launcher's own executable only with a key built into it.
    if (!m.SignedByBuiltInKey) {
        d.ignored = "the manifest is not signed with a key built into the launcher";
        return d;
    }
    // Else a test channel's manifest, signed with the same key, could offer its launcher at the live address.
    if (!m.SignedForThisAddress) {
        d.ignored = "the manifest does not name the address it was fetched from (\"manifestUrl\")";
        return d;
    }
    if (!m.LauncherProblem.empty()) {
        d.ignored = "its entry could not be read: " + m.LauncherProblem;
        return d;
    }
    // Launcher is set by now: the first test returned when there was neither entry nor problem,
    // and the one above when there was a problem.
    const LauncherRelease& r = *m.Launcher;
    const std::string version(trimSpace(r.Version)), minimum(trimSpace(r.MinimumVersion));
    // The operator's tool writes neither wrong: an entry that has one was not meant as written.
    if (!minimum.empty() && !isDottedVersion(minimum)) {
        d.ignored = "its minimumVersion " + quote(r.MinimumVersion) + " is not dotted numbers";
        return d;
    }
    if (r.Rollout < 0 || r.Rollout > 100) {
        d.ignored = format("its rollout %lld is not a percentage from 0 to 100", static_cast<long long>(r.Rollout));
        return d;
    }
    // Set before the offer is judged, so the requirement stands even when the offer is refused.
    // Running 2.0 with minimum 2.2 and version 2.1 gives `required` "2.2" and no `take`.
    if (!minimum.empty())
        if (auto below = compareDottedVersions(running, minimum); below && *below < 0) d.required = minimum;
    // A value here proves that `version` parses. The comparison with `minimum` further down is
    // dereferenced unchecked and relies on that, and on `minimum` having been checked above.
    auto order = compareDottedVersions(version, running);
    if (!order) {
        d.ignored = "its version " + quote(r.Version) + " is not dotted numbers";
    } else if (*order <= 0) {
        d.ignored = "its version " + version + " is not above " + std::string(running);
    } else if (r.Size <= 0) {
        d.ignored = "it gives no size";
    } else if (r.Size > kLauncherMaxBytes) {
        d.ignored = format("its size %lld is above the limit of %lld bytes", static_cast<long long>(r.Size),
                           static_cast<long long>(kLauncherMaxBytes));
    } else if (!isSha256Hex(trimSpace(r.SHA256))) {
        d.ignored = "its SHA-256 is not 64 hexadecimal digits";
    } else if (Error e = validateUpdateURL(r.URL)) {
        d.ignored = "its URL: " + e.text();
    } else if (!d.required.empty() && *compareDottedVersions(version, minimum) < 0) {
        // Taking it would leave the launcher below the requirement all the same.
        d.ignored = "its version " + version + " is below its minimumVersion " + minimum;
    } else if (d.required.empty() && bucket >= r.Rollout) {
        // A rollout of 25 admits buckets 0 to 24; 0 admits none and 100 admits all.
        d.ignored = format("this installation (%d) is outside its rollout of %lld%%", bucket,
                           static_cast<long long>(r.Rollout));
    } else {
        // The caller gets a copy with surrounding spaces removed and the digest in lower case; the
        // manifest's own entry stays as it was read.
        LauncherRelease take = r;
        take.Version = version;
        take.MinimumVersion = minimum;
        take.URL = std::string(trimSpace(r.URL));
        take.SHA256 = toLowerAscii(trimSpace(r.SHA256));
        d.take = std::move(take);
    }
    return d;
}

// The remainder is taken while still unsigned, so it is never negative: 1234567 gives 67, which a
// rollout of 68 or more admits.
int rolloutBucket(uint64_t installValue) { return static_cast<int>(installValue % 100); }

Result<std::string> launcherExecutableVersion(std::string_view bytes) {
    auto [pe, err] = readPeInfo(bytes);
    if (err) return {{}, err};
    if (!pe.is64 || pe.machine != kPeMachineAmd64) return {{}, newError("not a 64-bit (x64) Windows executable")};
    if (pe.subsystem != kPeSubsystemGui)
        return {{}, newError(pe.subsystem == kPeSubsystemConsole ? "a console program, not a window (GUI) program"
                                                                  : "not a window (GUI) program")};
    if (!pe.fileVersion) return {{}, newError("the executable has no version record")};
    return {versionText(*pe.fileVersion), {}};
}

// The suffix goes after the full path, so the download sits in the executable's own folder and can
// be renamed into place without a copy across volumes.
std::string launcherDownloadPath(const std::string& exe) { return exe + ".new"; }
std::string launcherBackupPath(const std::string& exe) { return exe + ".old"; }

}  // namespace vdl
