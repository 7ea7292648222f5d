#include "updater/signature.h"

#include <windows.h>

#include <map>
#include <mutex>

#include "config/config.h"
#include "frame/crashlog.h"
#include "crypto/ecdsa.h"
#include "platform/fs.h"
#include "net/http.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "crypto/sigformat.h"
#include "base/text.h"
#include "platform/timefmt.h"
#include "updater/failure.h"
#include "version.h"

namespace vdl {
namespace {

// One process reads and rewrites the freshness file at a time.
std::mutex freshnessMu;
// Recorded for an address whose signed manifest carried no issue time: it says
// the address is signed, and holds no later manifest back.
constexpr int64_t kNoIssueTime = 0;

// manifest address (manifestAddressKey) -> key id -> newest issue time accepted with that key.
using FreshnessState = std::map<std::string, std::map<std::string, int64_t>>;

// The state on disk. Records of earlier launchers, keyed by the URL as it was
// spelt ("http://..."), are read under their address and moved there on the
// next write (`migrated`); of two spellings the newer time counts.
FreshnessState readFreshnessState(bool* migrated = nullptr) {
    FreshnessState out;
    if (migrated) *migrated = false;
    auto [bytes, err] = readFile(freshnessStatePath());
    if (err) return out;
    auto [doc, perr] = parseJson(normalizeJSONBytes(bytes));
    if (perr || doc.kind != JsonValue::Kind::Object) return out;
    for (const auto& [url, byKey] : doc.members) {
        if (byKey.kind != JsonValue::Kind::Object) continue;
        const bool old = url.find("://") != std::string::npos;
        if (old && migrated) *migrated = true;
        auto& record = out[old ? manifestAddressKey(url) : url];
        for (const auto& [id, v] : byKey.members) {
            if (v.kind != JsonValue::Kind::String) continue;
            if (auto [t, terr] = parseRFC3339(v.text); !terr) {
                auto [at, fresh] = record.try_emplace(id, t);
                if (!fresh && t > at->second) at->second = t;
            }
        }
    }
    return out;
}

// Written beside the file, flushed to the disk, then renamed over it: a crash
// leaves either the old file or the new one, never half of one.
Error writeFreshnessState(const FreshnessState& state) {
    std::string json = "{";
    bool firstUrl = true;
    for (const auto& [url, byKey] : state) {
        json += std::string(firstUrl ? "\n" : ",\n") + "    " + jsonQuote(url) + ": {";
        firstUrl = false;
        bool firstKey = true;
        for (const auto& [id, t] : byKey) {
            json += std::string(firstKey ? "\n" : ",\n") + "        " + jsonQuote(id) + ": " +
                    jsonQuote(formatRFC3339UTC(t));
            firstKey = false;
        }
        json += "\n    }";
    }
    json += "\n}\r\n";
    const std::string target = freshnessStatePath();
    if (Error e = makeDirs(path::dir(target))) return e;
    const std::string temp = target + format(".%u.tmp", processId());
    {
        auto [f, err] = openFile(temp, OpenMode::WriteTruncate);
        if (err) return err;
        if (Error e = f.writeAll(json.data(), json.size())) return e;
        if (!FlushFileBuffers(static_cast<HANDLE>(f.handle))) return winError("flush " + temp, GetLastError());
        if (Error e = f.close()) return e;
    }
    if (!MoveFileExW(winPath(temp).c_str(), winPath(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Error e = winError("rename " + temp, GetLastError());
        (void)removePath(temp);
        return e;
    }
    return {};
}

// A configured key's name in the freshness file: SHA-256 of its DER (of its text when that is not base64).
std::string keyId(const std::string& key) {
    auto [der, err] = base64Decode(key);
    const std::string& bytes = err ? key : der;
    return sha256Hex(bytes.data(), bytes.size());
}

// A recorded time ahead of the clock (kept by an earlier launcher) counts as
// none, so it cannot lock out the genuine manifests after it.
bool futureIssue(int64_t issuedAt, int64_t now) { return issuedAt > now + kManifestClockSkewSeconds; }

std::optional<int64_t> newestFor(const FreshnessState& state, const std::string& url,
                                 const std::vector<std::string>& keys, int64_t now) {
    std::optional<int64_t> newest;
    auto it = state.find(url);
    if (it == state.end()) return newest;
    for (const std::string& k : keys)
        if (auto at = it->second.find(keyId(k));
            at != it->second.end() && at->second != kNoIssueTime && !futureIssue(at->second, now) &&
            (!newest || at->second > *newest))
            newest = at->second;
    return newest;
}

std::string requiredUpdatesPath() { return path::join({updaterWorkBase(), kRequiredUpdatesFileName}); }

// The addresses listed as requiring the update; unreadable or damaged, none.
std::map<std::string, bool> readRequiredUpdates() {
    std::map<std::string, bool> out;
    auto [bytes, err] = readFile(requiredUpdatesPath());
    if (err) return out;
    auto [doc, perr] = parseJson(normalizeJSONBytes(bytes));
    if (perr || doc.kind != JsonValue::Kind::Object) return out;
    for (const auto& [address, v] : doc.members)
        if (v.kind == JsonValue::Kind::Bool && v.boolean) out[address] = true;
    return out;
}

}  // namespace

void recordUpdateRequired(const std::string& manifestURL, bool required) {
    const std::string address = manifestAddressKey(manifestURL);
    std::lock_guard lock(freshnessMu);
    auto listed = readRequiredUpdates();
    if (listed.count(address) == size_t(required)) return;
    if (required)
        listed[address] = true;
    else
        listed.erase(address);
    std::string json = "{";
    for (const auto& [a, on] : listed) json += std::string(json.size() > 1 ? ",\n" : "\n") + "    " + jsonQuote(a) + ": true";
    json += "\n}\r\n";
    // Not keeping it only makes the next failure offer to play on the client at hand.
    const std::string target = requiredUpdatesPath();
    const std::string temp = target + format(".%u.tmp", processId());
    if (makeDirs(path::dir(target)) || writeFile(temp, json) || renameDurably(temp, target)) (void)removePath(temp);
}

bool updateRequiredAt(const std::string& manifestURL) {
    std::lock_guard lock(freshnessMu);
    return readRequiredUpdates().count(manifestAddressKey(manifestURL)) > 0;
}

std::vector<std::string> manifestKeys() {
    return mergeManifestKeys(kBuiltInManifestKeys, cfgSnapshot().ManifestPublicKeys);
}

size_t builtInManifestKeyCount() { return mergeManifestKeys(kBuiltInManifestKeys, {}).size(); }

std::vector<std::string> mergeManifestKeys(std::string_view builtIn, const std::vector<std::string>& configured) {
    std::vector<std::string> keys;
    auto add = [&](std::string_view k) {
        std::string key(trimSpace(k));
        if (key.empty()) return;
        for (const std::string& have : keys)
            if (have == key) return;
        keys.push_back(std::move(key));
    };
    for (size_t at = 0; at <= builtIn.size();) {
        size_t end = builtIn.find(';', at);
        if (end == std::string_view::npos) end = builtIn.size();
        add(builtIn.substr(at, end - at));
        at = end + 1;
    }
    for (const std::string& k : configured) add(k);
    return keys;
}

Result<size_t> verifyManifestSignature(std::string_view body, std::string_view sigText,
                                       const std::vector<std::string>& keys, std::string_view what) {
    const std::string sig = std::string(what) + " signature";
    std::string_view trimmed = trimSpace(sigText);
    if (trimmed.empty()) return {0, newError(sig + " is empty")};
    auto [der, berr] = base64Decode(trimmed);
    if (berr) return {0, prefixError(sig + " is malformed: ", berr)};
    auto [raw, derr] = ecdsaDerToRaw(der);
    if (derr) return {0, prefixError(sig + " is malformed: ", derr)};
    std::string unusable;
    size_t usable = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        auto [spki, kerr] = base64Decode(keys[i]);
        P256Point point;
        if (!kerr) {
            auto [p, perr] = parseP256PublicKey(spki);
            kerr = perr;
            point = std::move(p);
        }
        if (kerr) {
            unusable += format("%skey %zu: %s", unusable.empty() ? "" : "; ", i + 1, kerr.text().c_str());
            continue;
        }
        ++usable;
        Error verr = verifyP256(point, body, raw);
        if (!verr) return {i, {}};
        if (!errorIs(verr, errSignatureMismatch)) return {0, prefixError(sig + " could not be checked: ", verr)};
    }
    if (usable == 0) return {0, newError(sig + " cannot be checked: no configured key is usable (" + unusable + ")")};
    std::string text = sig + (keys.size() == 1 ? " does not match the configured key"
                                               : format(" does not match any of the %zu configured keys", keys.size()));
    if (!unusable.empty()) text += " (unusable: " + unusable + ")";
    return {0, newError(text)};
}

Result<std::string> fetchManifestSignature(const std::string& manifestURL, std::chrono::milliseconds timeout,
                                           std::string_view what) {
    const std::string sig = std::string(what) + " signature";
    HttpRequest req;
    req.url = signatureURL(manifestURL);
    req.headers = {{"User-Agent", kUserAgent}};
    req.timeout = timeout;
    auto [resp, err] = httpGet(req);
    if (err) return {{}, prefixError(sig + " could not be fetched: ", err)};
    if (resp.status != 200)
        return {{}, markedAs(newError(sig + " is missing: " + req.url + " returned " + resp.statusText),
                             resp.status >= 500 ? errServerUnavailable : errRefusedByRules)};
    auto [body, rerr] = httpReadCapped(resp, kSignatureMaxBytes + 1);
    httpClose(resp);
    if (rerr) return {{}, prefixError(sig + " could not be fetched: ", rerr)};
    if (body.size() > kSignatureMaxBytes)
        return {{}, markedAs(newError(format("%s is larger than %zu bytes", sig.c_str(), kSignatureMaxBytes)),
                             errRefusedByRules)};
    return {std::move(body), {}};
}

std::string freshnessStatePath() { return path::join({updaterWorkBase(), kFreshnessFileName}); }

std::optional<int64_t> newestAcceptedIssue(const std::string& manifestURL, const std::vector<std::string>& keys) {
    std::lock_guard lock(freshnessMu);
    return newestFor(readFreshnessState(), manifestAddressKey(manifestURL), keys, unixNanos() / 1000000000);
}

bool addressWasSigned(const std::string& manifestURL) {
    std::lock_guard lock(freshnessMu);
    const FreshnessState state = readFreshnessState();
    auto it = state.find(manifestAddressKey(manifestURL));
    return it != state.end() && !it->second.empty();
}

Error acceptManifestFreshness(const std::string& manifestURL, std::string_view text, std::string_view what,
                              const std::vector<std::string>& keys, size_t signer) {
    auto [f, err] = readManifestFreshness(text, what);
    if (err) return err;
    // Signed for another address (a test channel's manifest served at the live one).
    if (Error e = checkManifestAddress(f, manifestURL, what)) return e;
    const std::string address = manifestAddressKey(manifestURL);
    std::lock_guard lock(freshnessMu);
    bool migrated = false;
    auto state = readFreshnessState(&migrated);
    // Records of an earlier launcher move to their addresses whatever this manifest turns out to be.
    if (migrated) (void)writeFreshnessState(state);
    const int64_t now = unixNanos() / 1000000000;
    if (Error e = checkManifestFreshness(f, now, newestFor(state, address, keys, now), what)) return e;
    bool changed = false;
    if (signer < keys.size()) {
        // The record also says that this address is signed, with or without an issue time.
        auto& record = state[address];
        const std::string id = keyId(keys[signer]);
        if (f.issuedAt) {
            auto [at, fresh] = record.try_emplace(id, *f.issuedAt);
            if (fresh || *f.issuedAt > at->second || futureIssue(at->second, now)) {
                at->second = *f.issuedAt;
                changed = true;
            }
        } else if (record.empty()) {
            record.emplace(id, kNoIssueTime);
            changed = true;
        }
    }
    // Not recording only weakens the checks of later runs; this manifest is genuine.
    if (changed) (void)writeFreshnessState(state);
    return {};
}

}  // namespace vdl
