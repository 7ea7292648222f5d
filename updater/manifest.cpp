/*
 * Fetches an update manifest over HTTP and turns it into a Manifest whose trust flags come from
 * the signature check. The text passes through the URL check, download, signature, normalizing and
 * freshness in that order, and only then is it parsed. When no keys are configured the signature
 * and freshness steps are skipped, and the result counts as unverified.
 */
#include "updater/manifest.h"

#include "config/config.h"
#include "net/http.h"
#include "base/text.h"
#include "updater/failure.h"
#include "updater/freshness.h"
#include "updater/signature.h"
#include "version.h"

namespace vdl {
namespace {

constexpr size_t kPreviewBytes = 120;

}  // namespace

Result<std::string> fetchManifestText(const std::string& raw, std::chrono::milliseconds timeout, size_t cap,
                                      std::string_view what, bool* signatureVerified, bool* builtInSigner) {
    // Both outputs are optional and start false, so an early return leaves them false; they are
    // set only after the last check has passed.
    if (signatureVerified) *signatureVerified = false;
    if (builtInSigner) *builtInSigner = false;
    if (Error e = validateUpdateURL(raw)) return {{}, e};
    const std::vector<std::string> keys = manifestKeys();
    // Once signed, always signed: without a key (settings lost or mistyped, a
    // build without keys) a manifest from an address signed before is refused.
    if (keys.empty() && addressWasSigned(raw))
        return {{}, markedAs(newError(std::string(what) + " signature: this address was signed before; refusing an "
                                                          "unsigned " +
                                      std::string(what)),
                             errRefusedByRules)};
    HttpRequest req;
    req.url = std::string(trimSpace(raw));
    req.headers = {{"User-Agent", kUserAgent}};
    req.timeout = timeout;
    auto [resp, err] = httpGet(req);
    if (err) return {{}, err};
    if (resp.status != 200) {
        Error e = newError(std::string(what) + " server returned " + resp.statusText);
        // A 503 gets the errServerUnavailable mark, a 404 goes back without it.
        return {{}, resp.status >= 500 ? markedAs(e, errServerUnavailable) : e};
    }
    auto [body, rerr] = httpReadCapped(resp, cap);
    // Closed before the read error is looked at, so a failed read releases the response too.
    httpClose(resp);
    if (rerr) return {{}, rerr};
    // Signed manifests: the signature covers the exact bytes served and is
    // checked before any of them is interpreted.
    size_t signer = 0;
    if (!keys.empty()) {
        // A signature that can't be fetched returns its error as it came; one that doesn't verify
        // is marked errRefusedByRules.
        auto [sig, serr] = fetchManifestSignature(req.url, timeout, what);
        if (serr) return {{}, serr};
        auto [k, verr] = verifyManifestSignature(body, sig, keys, what);
        if (verr) return {{}, markedAs(verr, errRefusedByRules)};
        signer = k;
    }
    std::string text = normalizeJSONBytes(body);
    if (text.empty()) return {{}, newError(std::string(what) + " server returned an empty response")};
    if (!keys.empty())
        if (Error e = acceptManifestFreshness(req.url, text, what, keys, signer))
            return {{}, markedAs(e, errRefusedByRules)};
    if (signatureVerified) *signatureVerified = !keys.empty();
    // The signer is an index into the key list, where the built-in keys count as the first ones:
    // with two of them, 0 and 1 give true and 2 gives false. Without keys it stays 0, hence the
    // test for an empty list.
    if (builtInSigner) *builtInSigner = !keys.empty() && signer < builtInManifestKeyCount();
    return {std::move(text), {}};
}

Result<Manifest> fetchManifest(const std::string& raw, std::chrono::milliseconds timeout) {
    bool verified = false, builtIn = false;
    auto [text, terr] = fetchManifestText(raw, timeout, kManifestMaxBytes, "manifest", &verified, &builtIn);
    if (terr) return {{}, terr};
    if (text[0] != '{') {
        std::string preview = text.substr(0, kPreviewBytes);
        // Line breaks become spaces so the quoted preview stays on one line.
        for (char& c : preview)
            if (c == '\r' || c == '\n') c = ' ';
        return {{}, newError("manifest is not JSON (response begins: " + quote(preview) + ")")};
    }
    auto [m, perr] = decodeManifest(text);
    if (perr) return {{}, prefixError("manifest JSON could not be parsed: ", perr)};
    if (trimSpace(m.Version).empty()) return {{}, newError("manifest is missing version")};
    // Set after decoding, so the signature check decides these flags whatever the text holds.
    m.SignatureVerified = verified;
    m.SignedByBuiltInKey = builtIn;
    // An unreadable or absent "manifestUrl" doesn't fail the fetch here; it only leaves
    // SignedForThisAddress as decoded.
    if (verified)
        if (auto [f, ferr] = readManifestFreshness(text, "manifest"); !ferr && f.manifestURL)
            m.SignedForThisAddress = manifestAddressKey(*f.manifestURL) == manifestAddressKey(raw);
    // Only a signed manifest may keep players from the client they have.
    if (!verified) m.RequireUpdate = false;
    // Recorded for true and false alike, so a signed manifest that drops the requirement is passed
    // on too, while an unsigned one changes nothing.
    if (verified) recordUpdateRequired(raw, m.RequireUpdate);
    return {std::move(m), {}};
}

}  // namespace vdl
