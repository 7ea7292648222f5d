// client and update: a realm's client folder turned into the full-client or the
// update manifest, with the launcher's own path rules, SHA-256 and JSON quoting,
// and the web-alias copy and chunk indexes that the manifest relies on.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "installer/manifest.h"
#include "delta/blocks.h"
#include "delta/chunks.h"
#include "crypto/sha256.h"
#include "crypto/sigformat.h"
#include "platform/peinfo.h"
#include "base/text.h"
#include "net/url.h"
#include "tools/authenticode.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/hashing.h"
#include "tools/manifest_json.h"
#include "tools/options.h"
#include "tools/rules.h"
#include "tools/signing.h"
#include "tools/stamps.h"
#include "tools/treefs.h"
#include "updater/policy.h"
#include "updater/selfupdate_rules.h"

namespace vdl::tool {
namespace {

// The metadata filter applied to a sorted listing.
std::vector<std::string> publishable(const std::vector<ListedFile>& listed) {
    std::vector<std::string> rels;
    for (const ListedFile& f : listed)
        if (!skippedAsMetadata(f.rel)) rels.push_back(f.rel);
    std::sort(rels.begin(), rels.end());
    return rels;
}

// Reports every refusal; true when there was any.
bool reportRefusals(const std::vector<Refusal>& refused) {
    for (const Refusal& r : refused) say("refused " + r.rel + ": " + r.reason);
    if (!refused.empty()) say(format("%zu file(s) refused; nothing was written", refused.size()));
    return !refused.empty();
}

// Places the web-alias copy of every path with a dot-leading segment and
// removes what no longer belongs there.
Error buildWebAlias(const std::string& root, const std::vector<ScannedFile>& files) {
    std::string aliasRoot = joinRel(root, kWebAliasFolder);
    std::set<std::string> keep;
    int links = 0, copies = 0;
    for (const ScannedFile& f : files) {
        std::string alias = webAliasRel(f.rel);
        if (alias.empty()) continue;
        auto [linked, err] = placeAlias(joinRel(root, f.rel), joinRel(aliasRoot, alias));
        if (err) return prefixError(std::string(kWebAliasFolder) + "/" + alias + ": ", err);
        (linked ? links : copies)++;
        keep.insert(alias);
    }
    if (Error e = pruneFolder(aliasRoot, keep)) return e;
    if (stderrIsTerminal() && links + copies > 0)
        writeStderr(format("Web alias in %s: %d hard links, %d copies\n", aliasRoot.c_str(), links, copies));
    return {};
}

// Writes a file of the chunk folder under a temporary name, then renames it.
Error placeChunkFile(const std::string& root, const std::string& rel, const std::string& bytes) {
    auto [pending, perr] = reserveFile(joinRel(root, rel));
    if (perr) return prefixError(rel + ": ", perr);
    if (Error w = fillPending(pending, bytes)) return prefixError(rel + ": ", w);
    if (Error w = commitPending(pending)) return prefixError(rel + ": ", w);
    return {};
}

// The chunk index and block file of one file: kept when the folder holds current
// ones for its content, made in one read of the file otherwise.
Error indexFile(const std::string& root, ScannedFile& f, uint32_t averageBits) {
    const std::string rel = chunkIndexRel(f.sha256), blocksRel = blockFileRel(f.sha256);
    const uint64_t size = static_cast<uint64_t>(f.size);
    std::string bytes;
    if (auto [held, rerr] = readWholeFile(joinRel(root, rel)); !rerr) {
        auto [index, derr] = decodeChunkIndex(held);
        if (!derr && index.fileSize == size && index.averageBits == averageBits) bytes = std::move(held);
    }
    int64_t blocksSize = 0;
    if (auto [held, rerr] = readWholeFile(joinRel(root, blocksRel)); !rerr) {
        auto [header, derr] = decodeBlockFileHeader(held, held.size());
        if (!derr && header.fileSize == size && header.fileSha256 == toLowerAscii(f.sha256) &&
            header.blockBits == kBlockBitsDefault)
            blocksSize = static_cast<int64_t>(held.size());
    }
    if (bytes.empty() || blocksSize == 0) {
        // The block sums on a thread of their own, reading the file a second time
        // (from the cache): the chunks' digests and the blocks' are two passes of SHA-256.
        BlockSummer summer{kBlockBitsDefault};
        Error blockErr;
        std::thread blockPass([&] {
            blockErr = readChunks(joinRel(root, f.rel), size_t(1) << 20,
                                  [&](const uint8_t* data, size_t n) { blockFeed(summer, data, n); });
        });
        ChunkFeeder feeder{chunkSizes(averageBits)};
        Error e = readChunks(joinRel(root, f.rel), size_t(1) << 20,
                             [&](const uint8_t* data, size_t n) { chunkFeed(feeder, data, n); });
        blockPass.join();
        if (!e) e = blockErr;
        if (e) return prefixError(f.rel + ": ", e);
        ChunkIndex index{averageBits, size, chunkFinish(feeder)};
        uint64_t read = index.chunks.empty() ? 0 : index.chunks.back().offset + index.chunks.back().length;
        std::vector<BlockSum> sums = blockFinish(summer);
        if (read != index.fileSize || sums.size() != blockCount(size, kBlockBitsDefault))
            return newError(f.rel + ": the file changed while it was indexed; run again");
        bytes = encodeChunkIndex(index);
        if (Error w = placeChunkFile(root, rel, bytes)) return w;
        const std::string blocks = encodeBlockFile({kBlockBitsDefault, size, toLowerAscii(f.sha256)}, sums);
        if (Error w = placeChunkFile(root, blocksRel, blocks)) return w;
        blocksSize = static_cast<int64_t>(blocks.size());
    }
    f.chunksRel = rel;
    f.chunksSize = static_cast<int64_t>(bytes.size());
    f.chunksSha256 = sha256Hex(bytes.data(), bytes.size());
    f.blocksRel = blocksRel;
    f.blocksSize = blocksSize;
    return {};
}

// Gives every file from --chunk-min a chunk index below the chunk folder, on
// `jobs` threads, and removes the indexes that no file names any more.
Error buildChunkIndexes(const Options& o, const std::string& root, std::vector<ScannedFile>& files, int jobs) {
    std::vector<ScannedFile*> large;
    for (ScannedFile& f : files)
        if (f.size >= o.chunkMin) large.push_back(&f);
    const std::string folder = joinRel(root, kChunkFolder);
    if (!large.empty())
        if (Error e = makeFolders(folder)) return prefixError(std::string(kChunkFolder) + ": ", e);
    std::vector<Error> errors(large.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < large.size();) errors[i] = indexFile(root, *large[i], o.chunkAverageBits);
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < std::min<int>(jobs, static_cast<int>(large.size())); ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    for (const Error& e : errors)
        if (e) return prefixError("chunk index of ", e);
    std::set<std::string> keep;
    for (const ScannedFile* f : large)
        for (const std::string& rel : {f->chunksRel, f->blocksRel}) keep.insert(rel.substr(std::strlen(kChunkFolder) + 1));
    return pruneFolder(folder, keep);
}

// What the options leave out of a folder, as a listing's filter.
std::function<bool(const std::string&, bool)> exclusionsOf(const Options& o) {
    if (o.excludes.empty()) return nullptr;
    return [&o](const std::string& rel, bool folder) { return excludedPath(o.excludes, rel, folder); };
}

// Whether a path counts as published by this run's options: not left out, and
// not player data unless that is allowed.
bool withinScope(const Options& o, const std::string& rel) {
    return !excludedPath(o.excludes, rel, false) && (o.allowPlayerData || playerDataFolder(rel).empty());
}

// An earlier version: a folder's files, or a manifest's entries and deletions,
// as far as this run publishes them (a file it leaves out is never deleted from
// players).
Result<PreviousVersion> previousVersion(const Options& o, const std::string& previous) {
    auto [abs, aerr] = absolutePath(previous);
    if (aerr) return {{}, aerr};
    PreviousVersion p;
    if (isDirectory(abs)) {
        auto [listed, err] = listFiles(abs, exclusionsOf(o));
        if (err) return {{}, prefixError("--previous: ", err)};
        if (!listed.problems.empty())
            return {{}, newError("--previous: " + listed.problems[0].rel + ": " + listed.problems[0].reason)};
        p.files = publishable(listed.files);
    } else {
        auto [text, rerr] = readWholeFile(abs);
        if (rerr) return {{}, prefixError("--previous: ", rerr)};
        auto [read, perr] = previousManifest(text);
        if (perr) return {{}, prefixError("--previous: " + previous + " is not a manifest: ", perr)};
        p = std::move(read);
    }
    p.name = previous;
    auto outOfScope = [&](const std::string& rel) { return !withinScope(o, rel); };
    p.files.erase(std::remove_if(p.files.begin(), p.files.end(), outOfScope), p.files.end());
    p.deletes.erase(std::remove_if(p.deletes.begin(), p.deletes.end(), outOfScope), p.deletes.end());
    return {std::move(p), {}};
}

// Every path of the folder that the launcher would refuse or misplace.
std::vector<Refusal> refusals(const std::vector<std::string>& rels, bool client) {
    std::vector<Refusal> refused;
    std::map<std::string, std::string> aliasOwner;
    for (const std::string& rel : rels) {
        std::string why = client ? clientPathProblem(rel) : updatePathProblem(rel);
        if (!why.empty()) refused.push_back({rel, why});
        // Two files fetched from one alias URL: one of them would fail its digest.
        if (std::string alias = client ? webAliasRel(rel) : ""; !alias.empty()) {
            auto [it, fresh] = aliasOwner.emplace(toLowerAscii(alias), rel);
            if (!fresh) refused.push_back({rel, "its web-alias copy " + alias + " is also that of " + it->second});
        }
    }
    for (Refusal& r : caseCollisions(rels)) refused.push_back(std::move(r));
    return refused;
}

// Why `target` (absolute) may not be written: it lies in the published folder,
// as written or through a link, where it would be listed or replace a client file.
std::string insideRootProblem(const std::string& option, const std::string& target, const std::string& root,
                              const Listing& listing, const std::vector<std::string>& rels) {
    std::string rel;
    bool below = pathBelow(root, target, rel);
    if (!below) {
        auto [id, err] = pathIdentity(parentFolder(target));
        below = !err && listing.folderIds.count(id);
    }
    if (!below) return "";
    for (const std::string& listed : rels)
        if (!rel.empty() && equalFold(listed, rel))
            return option + " " + target + " would replace the client file " + listed;
    return option + " " + target + " lies inside --root " + root +
           ": it would be published as a client file; write it outside the published folder";
}

// The manifest and its signature, written under temporary names once the
// places are known to be writable, and renamed into place signature first: a
// signature that cannot be written never leaves an unsigned manifest behind.
struct Outputs {
    PendingFile manifest, signature;
};

Result<Outputs> reserveOutputs(const std::string& output, bool signing) {
    Outputs o;
    auto [m, merr] = reserveFile(output);
    if (merr) return {{}, prefixError("cannot write the manifest: ", merr)};
    o.manifest = std::move(m);
    if (signing) {
        auto [s, serr] = reserveFile(output + ".sig");
        if (serr) return {{}, prefixError("cannot write the signature: ", serr)};
        o.signature = std::move(s);
    }
    return {std::move(o), {}};
}

std::string manifestJSON(const Options& o, const std::string& base, const std::vector<ScannedFile>& files,
                         const std::vector<std::string>& mirrors, const std::vector<std::string>& deletes,
                         const Stamps& stamps, const std::optional<LauncherEntry>& launcher) {
    if (o.command == Command::Client) return clientManifestJSON(o.version, base, files, mirrors, stamps, o.spread);
    return updateManifestJSON(o.version, base, files, deletes, o.clearCache, stamps, mirrors, o.spread,
                              launcher ? &*launcher : nullptr, o.requireUpdate);
}

// The "launcher" entry for --launcher: the executable must be one the launcher
// would run (a 64-bit window program with a version record, within the size
// limit); its version comes from that record.
Result<LauncherEntry> launcherEntry(const Options& o) {
    auto [abs, aerr] = absolutePath(o.launcherFile);
    if (aerr) return {{}, prefixError("--launcher: ", aerr)};
    auto [bytes, rerr] = readWholeFile(abs);
    if (rerr) return {{}, prefixError("--launcher " + o.launcherFile + ": ", rerr)};
    if (bytes.empty() || static_cast<int64_t>(bytes.size()) > kLauncherMaxBytes)
        return {{}, newError(format("--launcher %s: %zu bytes; launchers take 1 byte to 64 MiB", o.launcherFile.c_str(),
                                    bytes.size()))};
    auto [version, verr] = launcherExecutableVersion(bytes);
    if (verr) return {{}, newError("--launcher " + o.launcherFile + " is not a launcher executable: " + verr.text())};
    warnIfUnsigned("--launcher " + o.launcherFile, bytes);
    std::string name = abs.substr(abs.find_last_of("/\\") + 1);
    auto [url, uerr] = launcherEntryURL(o.launcherURL, o.manifestURL, name);
    if (uerr) return {{}, uerr};
    LauncherEntry entry{version, url, sha256Hex(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size())};
    entry.minimumVersion = std::string(trimSpace(o.minimumVersion));
    entry.rollout = o.rollout;
    // Launchers below the minimum refuse an offer that would leave them below it:
    // every one of them would be kept from the game.
    if (!entry.minimumVersion.empty() && *compareDottedVersions(version, entry.minimumVersion) < 0)
        return {{}, newError("--minimum-version " + entry.minimumVersion + " is above the version of --launcher " +
                             o.launcherFile + " (" + version + "): launchers below it could reach no launcher that meets it")};
    return {std::move(entry), {}};
}

// The warning for a published Wow.exe that may use only 2 GB; empty when it
// may use more, or is no executable the headers can be read from.
std::string largeAddressWarning(const std::string& root, const std::vector<ScannedFile>& files) {
    for (const ScannedFile& f : files) {
        if (!equalFold(f.rel, "Wow.exe")) continue;
        auto [bytes, rerr] = readWholeFile(joinRel(root, f.rel));
        if (rerr) return "";
        auto [pe, perr] = readPeInfo(bytes);
        if (perr || (pe.characteristics & kPeLargeAddressAware)) return "";
        return "warning: " + f.rel + " is not large-address aware (IMAGE_FILE_LARGE_ADDRESS_AWARE, 0x0020, is not "
               "set): the game may use only 2 GB and can run out of memory; most realms ship one with the flag set. "
               "Published as it is.";
    }
    return "";
}

int jobsFor(const Options& o) {
    return o.jobs > 0 ? o.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

int publish(const Options& o) {
    auto [base, berr] = checkBaseURL(o.baseURL, o.manifestURL, o.command);
    if (berr) return usageError(berr.text());
    std::vector<std::string> mirrors;
    for (const std::string& raw : o.mirrors) {
        auto [mirror, merr] = checkMirrorURL(raw);
        if (merr) return usageError(merr.text());
        if (mirror == base || std::find(mirrors.begin(), mirrors.end(), mirror) != mirrors.end())
            return usageError("--mirror " + mirror + " given twice (or equal to --base-url)");
        mirrors.push_back(mirror);
    }
    if (mirrors.size() > kMaxMirrors)
        return usageError(format("at most %zu mirrors: the launcher refuses a longer list", kMaxMirrors));
    // The launcher sends an unsigned update's downloads to the manifest's host alone.
    if (o.command == Command::Update && o.signKey.empty())
        for (const std::string& mirror : mirrors)
            if (!equalFold(parseUrl(mirror).value.host, parseUrl(base).value.host))
                say("warning: launchers use the mirror " + mirror +
                    ", on another host, only for a signed manifest (--sign-key)");
    std::optional<LauncherEntry> launcher;
    if (!o.launcherFile.empty()) {
        auto [entry, lerr] = launcherEntry(o);
        if (lerr) return failure(lerr.text());
        if (o.signKey.empty())
            say("warning: launchers take --launcher only from a signed manifest (--sign-key, or sign it later)");
        launcher = std::move(entry);
    }
    auto [root, rerr] = absolutePath(o.root);
    if (rerr || !isDirectory(root)) return usageError("--root is not a folder: " + o.root);
    std::string output;
    if (!o.output.empty()) {
        auto [abs, aerr] = absolutePath(o.output);
        if (aerr) return usageError("--output: " + aerr.text());
        output = abs;
        // Found out now rather than after hashing a whole client.
        if (!isDirectory(parentFolder(output))) return usageError("--output: no folder to hold " + o.output);
    }

    if (std::string warning = longExpiryWarning(o.expiresInDays); !warning.empty()) say(warning);
    // A key that cannot sign is found out before a whole client is hashed.
    std::string signingKey;
    if (!o.signKey.empty()) {
        auto [pem, kerr] = readWholeFile(o.signKey);
        if (!kerr) kerr = signData(pem, "").err;
        if (kerr) return failure("--sign-key " + o.signKey + ": " + kerr.text());
        signingKey = std::move(pem);
    }

    // The folder is checked whole before anything is hashed or written.
    auto [listing, lerr] = listFiles(root, exclusionsOf(o));
    if (lerr) return failure(lerr.text());
    std::vector<std::string> rels = publishable(listing.files);
    if (!output.empty()) {
        for (const std::string& target : {output, output + ".sig"})
            if (std::string why = insideRootProblem("--output", target, root, listing, rels); !why.empty())
                return usageError(why);
    }
    std::string cacheFile;
    if (!o.cacheFile.empty()) {
        auto [abs, aerr] = absolutePath(o.cacheFile);
        if (aerr || !isDirectory(parentFolder(abs))) return usageError("--cache: no folder to hold " + o.cacheFile);
        if (std::string why = insideRootProblem("--cache", abs, root, listing, rels); !why.empty()) return usageError(why);
        cacheFile = abs;
    }
    const bool client = o.command == Command::Client;
    // Every problem of the folder is named in one run.
    std::vector<Refusal> refused = listing.problems;
    for (Refusal& r : refusals(rels, client)) refused.push_back(std::move(r));
    if (!o.allowPlayerData)
        for (const std::string& rel : rels)
            if (std::string folder = playerDataFolder(rel); !folder.empty())
                refused.push_back({rel, playerDataReason(folder)});
    std::stable_sort(refused.begin(), refused.end(), [](const Refusal& a, const Refusal& b) { return a.rel < b.rel; });
    if (reportRefusals(refused)) return kExitFailed;
    if (client && rels.empty()) return failure("no client files found in " + root);
    std::vector<std::string> deletes;
    if (!o.previous.empty()) {
        std::vector<PreviousVersion> earlier;
        for (const std::string& previous : o.previous) {
            auto [p, perr] = previousVersion(o, previous);
            if (perr) return failure(perr.text());
            earlier.push_back(std::move(p));
        }
        DeletePlan plan = planDeletes(earlier, rels);
        for (const Refusal& r : plan.dropped)
            say("warning: not listed for deletion, the launcher refuses it: " + r.rel + ": " + r.reason);
        // An update folder that lacks what it should hold would empty players' clients.
        if (!plan.massDelete.empty() && !o.allowMassDelete) {
            for (const std::string& why : plan.massDelete) say("refused: " + why);
            return failure("an update lists every file of its version, so check --root and --previous; "
                           "--allow-mass-delete publishes these deletions; nothing was written");
        }
        deletes = std::move(plan.deletes);
    }

    std::vector<ScannedFile> files;
    files.reserve(rels.size());
    {
        std::map<std::string, int64_t> sizes;
        for (const ListedFile& f : listing.files) sizes[f.rel] = f.size;
        for (std::string& rel : rels) files.push_back({rel, std::string(64, '0'), sizes[rel]});
    }
    Stamps stamps;
    if (!signingKey.empty()) stamps = signingStamps(o.expiresInDays, nowUnixSeconds(), o.manifestURL);
    // A launcher offer always names the manifest's address, signed now or later by `sign`.
    if (launcher) stamps.manifestURL = std::string(trimSpace(o.manifestURL));
    // Digests have one length, so the manifest's size is known before hashing.
    if (std::string why = manifestSizeProblem(manifestJSON(o, base, files, mirrors, deletes, stamps, launcher).size(), client);
        !why.empty())
        return failure(why);
    Outputs out;
    if (!output.empty()) {
        auto [reserved, werr] = reserveOutputs(output, !signingKey.empty());
        if (werr) return failure(werr.text());
        out = std::move(reserved);
    }
    DigestCache cache;
    PendingFile cacheOut;
    if (!cacheFile.empty()) {
        if (Error e = loadDigestCache(cache, cacheFile)) say("warning: " + e.text());
        auto [reserved, cerr] = reserveFile(cacheFile);
        if (cerr) return failure("cannot write the digest cache: " + cerr.text());
        cacheOut = std::move(reserved);
    }

    HashStats hashed;
    if (Error e = hashAll(root, files, jobsFor(o), cacheFile.empty() ? nullptr : &cache, &hashed)) return failure(e.text());
    if (!cacheFile.empty()) {
        Error e = fillPending(cacheOut, digestCacheText(cache, {root}));
        if (!e) e = commitPending(cacheOut);
        if (e) say("warning: the digest cache was not saved: " + e.text());
    }

    // The indexes exist before a manifest that names them is published.
    if (o.chunks)
        if (Error e = buildChunkIndexes(o, root, files, jobsFor(o))) return failure(e.text());

    if (client) {
        int64_t total = 0;
        bool hasWow = false;
        for (const ScannedFile& f : files) {
            total += f.size;
            hasWow = hasWow || equalFold(f.rel, "Wow.exe");
        }
        if (total < 1) return failure("every client file in " + root + " is empty; the launcher refuses a client without data");
        if (!hasWow) say("warning: no Wow.exe at the top of " + root + "; an install from this manifest ends in an error");
    }
    if (std::string warning = largeAddressWarning(root, files); !warning.empty()) say(warning);
    // Stamped when the manifest is complete, not when the hashing began.
    if (!signingKey.empty()) stamps = signingStamps(o.expiresInDays, nowUnixSeconds(), o.manifestURL);
    // A launcher offer always names the manifest's address, signed now or later by `sign`.
    if (launcher) stamps.manifestURL = std::string(trimSpace(o.manifestURL));
    const std::string json = manifestJSON(o, base, files, mirrors, deletes, stamps, launcher);
    if (std::string why = manifestSizeProblem(json.size(), client); !why.empty()) return failure(why);
    std::string signature;
    if (!signingKey.empty()) {
        auto [der, serr] = signData(signingKey, json);
        if (serr) return failure("could not sign the manifest: " + serr.text());
        signature = base64Encode(der) + "\n";
    }
    if (!output.empty()) {
        if (Error e = fillPending(out.manifest, json)) return failure("could not write the manifest: " + e.text());
        if (!signature.empty())
            if (Error e = fillPending(out.signature, signature)) return failure("could not write the signature: " + e.text());
    }
    // The aliases exist before a manifest that relies on them is published.
    if (client && o.webAlias)
        if (Error e = buildWebAlias(root, files)) return failure(e.text());
    // One line on every success, for a person or a log: what was published.
    std::string summary = format(": %zu file%s, %s", files.size(), files.size() == 1 ? "" : "s", humanBytes(hashed.bytes).c_str());
    if (!client) summary += format(", %zu to delete", deletes.size());
    if (output.empty()) {
        if (Error e = writeStdout(json)) return failure("could not write the manifest: " + e.text());
        writeStderr(std::string("Wrote the ") + (client ? "client" : "update") + " manifest to standard output" + summary +
                    ", unsigned\n");
        return 0;
    }
    if (!signature.empty())
        if (Error e = commitPending(out.signature)) return failure("could not write the signature: " + e.text());
    if (Error e = commitPending(out.manifest)) {
        if (!signature.empty())
            return failure("could not write the manifest: " + e.text() + "; the new signature is in place and " +
                           "does not match the old manifest: run again");
        return failure("could not write the manifest: " + e.text());
    }
    writeStderr(std::string("Wrote the ") + (client ? "client" : "update") + " manifest " + output + summary +
                (signature.empty() ? ", unsigned\n" : ", signed (" + output + ".sig)\n"));
    return 0;
}

}  // namespace vdl::tool
