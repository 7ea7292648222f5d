// VendralManifestBuilder: turns a realm's client folder into the full-client
// manifest, the update manifest and the web-alias copy that the launcher reads,
// with the launcher's own path rules, SHA-256 and JSON quoting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "installer/manifest.h"
#include "platform/sigformat.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "platform/url.h"
#include "tools/builder.h"
#include "tools/signing.h"
#include "tools/treefs.h"
#include "updater/freshness.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vdl::tool {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

void say(const std::string& text) { writeStderr(std::string(kToolName) + ": " + text + "\n"); }

int usageError(const std::string& text) {
    say(text);
    writeStderr(std::string("Run \"") + kToolName + " --help\" for usage.\n");
    return kExitUsage;
}

std::string mib(int64_t bytes) { return format("%.1f MiB", static_cast<double>(bytes) / (1 << 20)); }

// Hashes every file on `jobs` threads; the results keep the order of `files`.
// The first failure in that order is returned, naming its file.
Error hashAll(const std::string& root, std::vector<ScannedFile>& files, int jobs) {
    const size_t n = files.size();
    std::vector<Error> errors(n);
    std::atomic<size_t> next{0}, finished{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> failed{false};
    std::mutex m;
    std::condition_variable cv;
    auto worker = [&] {
        for (size_t i; !failed && (i = next++) < n;) {
            auto [d, err] = digestFile(joinRel(root, files[i].rel));
            if (err) {
                errors[i] = err;
                failed = true;
            } else {
                files[i].sha256 = std::move(d.sha256);
                files[i].size = d.size;
                bytes += d.size;
            }
            finished++;
            std::lock_guard lock(m);
            cv.notify_one();
        }
    };
    const bool showProgress = stderrIsTerminal();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    size_t threads = std::clamp<size_t>(static_cast<size_t>(jobs), 1, std::max<size_t>(n, 1));
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    {
        std::unique_lock lock(m);
        while (finished < n && !failed) {
            cv.wait_for(lock, kProgressEvery);
            if (showProgress)
                writeStderr(format("\rHashing: %zu of %zu files, %s", finished.load(), n, mib(bytes).c_str()) + "    ");
        }
    }
    for (std::thread& t : pool) t.join();
    if (showProgress) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        writeStderr(format("\rHashed %zu files, %s in %.1f s on %zu threads", finished.load(), mib(bytes).c_str(),
                           seconds, threads) + "    \n");
    }
    for (size_t i = 0; i < n; ++i)
        if (errors[i]) return prefixError(files[i].rel + ": ", errors[i]);
    return {};
}

// The metadata filter applied to a sorted listing.
std::vector<std::string> publishable(std::vector<std::string> rels) {
    std::sort(rels.begin(), rels.end());
    rels.erase(std::remove_if(rels.begin(), rels.end(), skippedAsMetadata), rels.end());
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

// The file paths of the previous version: a folder's files or a manifest's entries.
Result<std::vector<std::string>> previousPaths(const std::string& previous) {
    auto [abs, aerr] = absolutePath(previous);
    if (aerr) return {{}, aerr};
    if (isDirectory(abs)) {
        auto [listed, err] = listFiles(abs, "");
        if (err) return {{}, prefixError("--previous: ", err)};
        return {publishable(std::move(listed)), {}};
    }
    auto [text, rerr] = readWholeFile(abs);
    if (rerr) return {{}, prefixError("--previous: ", rerr)};
    auto [paths, perr] = previousManifestPaths(text);
    if (perr) return {{}, prefixError("--previous: " + previous + " is not a manifest: ", perr)};
    return {std::move(paths), {}};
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

// The "delete" list: what the previous version held and this one does not.
Result<std::vector<std::string>> deletions(const std::string& previous, const std::vector<std::string>& rels) {
    auto [before, err] = previousPaths(previous);
    if (err) return {{}, err};
    std::vector<std::string> out;
    for (std::string& rel : deletedPaths(before, rels)) {
        // The launcher would refuse the whole update for one such entry.
        if (std::string why = updatePathProblem(rel); !why.empty()) {
            say("warning: not listed for deletion, the launcher refuses it: " + rel + ": " + why);
            continue;
        }
        out.push_back(std::move(rel));
    }
    return {std::move(out), {}};
}

int keygen(const Options& o) {
    auto [priv, perr] = absolutePath(o.privateKey);
    auto [pub, uerr] = absolutePath(o.publicKey);
    if (perr || uerr) return usageError("keygen: bad file name");
    if (priv == pub) return usageError("keygen: --private and --public name the same file");
    // Neither file is touched unless both can be made.
    for (const std::string& f : {priv, pub}) {
        if (!readWholeFile(f).err || isDirectory(f)) {
            say(f + " already exists; it is never overwritten");
            return kExitFailed;
        }
    }
    auto [keys, kerr] = generateKeyPair();
    if (kerr) {
        say(kerr.text());
        return kExitFailed;
    }
    if (Error e = writeNewPrivateFile(priv, keys.privatePem)) {
        say(e.text());
        return kExitFailed;
    }
    if (Error e = writeNewFile(pub, keys.publicLine + "\n")) {
        say(e.text());
        return kExitFailed;
    }
    writeStderr("Private key (keep it offline): " + priv + "\nPublic key: " + pub + "\n");
    return 0;
}

int verify(const Options& o) {
    auto [keyText, kerr] = readWholeFile(o.publicKey);
    if (kerr) {
        say("--key: " + kerr.text());
        return kExitFailed;
    }
    auto [spki, serr] = readPublicKeyText(keyText);
    if (!serr) serr = parseP256PublicKey(spki).err;
    if (serr) {
        say("not valid: the key in " + o.publicKey + " is unusable: " + serr.text());
        return kExitFailed;
    }
    auto [manifest, merr] = readWholeFile(o.manifest);
    if (merr) {
        say(merr.text());
        return kExitFailed;
    }
    const std::string sigPath = o.manifest + ".sig";
    auto [sigText, rerr] = readWholeFile(sigPath);
    if (rerr) {
        say("not valid: no signature: " + rerr.text());
        return kExitFailed;
    }
    auto [der, berr] = base64Decode(trimSpace(sigText));
    if (!berr && trimSpace(sigText).empty()) berr = newError("the signature file is empty");
    if (!berr) berr = ecdsaDerToRaw(der).err;
    if (berr) {
        say("not valid: the signature in " + sigPath + " is malformed: " + berr.text());
        return kExitFailed;
    }
    if (Error e = verifyData(spki, manifest, der)) {
        say("not valid: " + e.text() + " with this manifest and key");
        return kExitFailed;
    }
    std::string text(trimSpace(manifest));
    if (startsWith(text, "\xEF\xBB\xBF")) text = std::string(trimSpace(text.substr(3)));
    auto [fresh, ferr] = readManifestFreshness(text, "manifest");
    if (!ferr) ferr = checkManifestFreshness(fresh, nowUnixSeconds(), std::nullopt, "manifest");
    if (ferr) {
        say("not valid: the signature matches, but " + ferr.text());
        return kExitFailed;
    }
    std::string info = "valid: " + o.manifest + " is signed by this key";
    if (fresh.issuedAt) info += "; issued at " + formatRFC3339UTC(*fresh.issuedAt);
    if (fresh.expiresAt) info += "; expires at " + formatRFC3339UTC(*fresh.expiresAt);
    if (fresh.manifestURL) info += "; for " + *fresh.manifestURL;
    if (Error e = writeStdout(info + "\n")) {
        say(e.text());
        return kExitFailed;
    }
    return 0;
}

int run(const std::vector<std::string>& args) {
    auto [o, err] = parseArgs(args);
    if (err) return usageError(err.text());
    if (o.help) {
        if (Error e = writeStdout(usageText(o.command))) {
            say(e.text());
            return kExitFailed;
        }
        return 0;
    }
    if (o.command == Command::Keygen) return keygen(o);
    if (o.command == Command::Verify) return verify(o);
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

    if (o.expiresInDays > kLongExpiryDays)
        say(format("warning: --expires-in %d: a manifest taken from your server stays valid for players that long; "
                   "re-sign often with a shorter expiry instead",
                   o.expiresInDays));
    // A key that cannot sign is found out before a whole client is hashed.
    std::string signingKey;
    if (!o.signKey.empty()) {
        auto [pem, kerr] = readWholeFile(o.signKey);
        if (!kerr) kerr = signData(pem, "").err;
        if (kerr) {
            say("--sign-key " + o.signKey + ": " + kerr.text());
            return kExitFailed;
        }
        signingKey = std::move(pem);
    }

    // The folder is checked whole before anything is hashed or written.
    auto [listed, lerr] = listFiles(root, output);
    if (lerr) {
        say(lerr.text());
        return kExitFailed;
    }
    std::vector<std::string> rels = publishable(std::move(listed));
    const bool client = o.command == Command::Client;
    if (reportRefusals(refusals(rels, client))) return kExitFailed;
    if (client && rels.empty()) {
        say("no client files found in " + root);
        return kExitFailed;
    }
    std::vector<std::string> deletes;
    if (!o.previous.empty()) {
        auto [gone, perr] = deletions(o.previous, rels);
        if (perr) {
            say(perr.text());
            return kExitFailed;
        }
        deletes = std::move(gone);
    }

    std::vector<ScannedFile> files;
    files.reserve(rels.size());
    for (std::string& rel : rels) files.push_back({std::move(rel), "", 0});
    int jobs = o.jobs > 0 ? o.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (Error e = hashAll(root, files, jobs)) {
        say(e.text());
        return kExitFailed;
    }

    Stamps stamps;
    if (!signingKey.empty()) {
        const int64_t now = nowUnixSeconds();
        const int days = o.expiresInDays > 0 ? o.expiresInDays : kDefaultExpiryDays;
        stamps.issuedAt = formatRFC3339UTC(now);
        stamps.expiresAt = formatRFC3339UTC(now + int64_t(days) * 86400);
        // Launchers refuse it at any other address: a test channel's manifest cannot stand in for live.
        stamps.manifestURL = std::string(trimSpace(o.manifestURL));
    }
    std::string json;
    if (client) {
        int64_t total = 0;
        bool hasWow = false;
        for (const ScannedFile& f : files) {
            total += f.size;
            hasWow = hasWow || equalFold(f.rel, "Wow.exe");
        }
        if (total < 1) {
            say("every client file in " + root + " is empty; the launcher refuses a client without data");
            return kExitFailed;
        }
        if (!hasWow) say("warning: no Wow.exe at the top of " + root + "; an install from this manifest ends in an error");
        // The aliases exist before a manifest that relies on them is published.
        if (o.webAlias) {
            if (Error e = buildWebAlias(root, files)) {
                say(e.text());
                return kExitFailed;
            }
        }
        json = clientManifestJSON(o.version, base, files, mirrors, stamps);
    } else {
        json = updateManifestJSON(o.version, base, files, deletes, o.clearCache, stamps, mirrors);
    }
    std::string signature;
    if (!signingKey.empty()) {
        auto [der, serr] = signData(signingKey, json);
        if (serr) {
            say("could not sign the manifest: " + serr.text());
            return kExitFailed;
        }
        signature = base64Encode(der) + "\n";
    }
    if (Error e = output.empty() ? writeStdout(json) : writeWholeFile(output, json)) {
        say("could not write the manifest: " + e.text());
        return kExitFailed;
    }
    if (!signature.empty()) {
        if (Error e = writeWholeFile(output + ".sig", signature)) {
            say("could not write the signature: " + e.text());
            return kExitFailed;
        }
    }
    return 0;
}

}  // namespace
}  // namespace vdl::tool

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(vdl::toUtf8(argv[i]));
    return vdl::tool::run(args);
}
#else
int main(int argc, char** argv) { return vdl::tool::run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
