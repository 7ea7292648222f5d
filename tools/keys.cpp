// The signing commands: keygen, verify and sign, and the reading of public keys.
#include "tools/keys.h"

#include "installer/manifest.h"
#include "crypto/sigformat.h"
#include "base/text.h"
#include "platform/timefmt.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/manifest_json.h"
#include "tools/signing.h"
#include "tools/stamps.h"
#include "tools/treefs.h"
#include "updater/freshness.h"

namespace vdl::tool {

// Makes a key pair and writes each half to a file of its own. All checks on the names come before
// the keys are generated, so a refused name leaves nothing behind.
int keygen(const Options& o) {
    auto [priv, perr] = absolutePath(o.privateKey);
    auto [pub, uerr] = absolutePath(o.publicKey);
    if (perr || uerr) return usageError("keygen: bad file name");
    // Compared as absolute paths, so a relative and a full spelling of one file can be recognised
    // as the same.
    if (priv == pub) return usageError("keygen: --private and --public name the same file");
    // Neither file is touched unless both can be made.
    for (const std::string& f : {priv, pub}) {
        // A successful read is what shows that the file exists; a folder of that name is refused
        // as well.
        if (!readWholeFile(f).err || isDirectory(f)) return failure(f + " already exists; it is never overwritten");
        if (!isDirectory(parentFolder(f))) return failure("no folder to hold " + f);
    }
    auto [keys, kerr] = generateKeyPair();
    if (kerr) return failure(kerr.text());
    // The private half goes first: if it cannot be written, no public key is left without its
    // partner.
    if (Error e = writeNewPrivateFile(priv, keys.privatePem)) return failure(e.text());
    if (Error e = writeNewFile(pub, keys.publicLine + "\n")) {
        // A private key without its public half is of no use, and would make a retry fail.
        (void)removeFile(priv);
        return failure(e.text() + "; the private key was not kept");
    }
    writeStderr("Private key (keep it offline): " + priv + "\nPublic key: " + pub + "\n");
    return 0;
}

// Undoes the text form only, PEM or bare base64. Whether the bytes are a usable P-256 key is
// checked by readPublicKeys.
Result<std::string> readPublicKeyText(std::string_view text) {
    if (text.find("-----BEGIN PUBLIC KEY-----") != std::string_view::npos) return pemDecode(text, "PUBLIC KEY");
    text = trimSpace(text);
    if (text.empty()) return {{}, newError("the key file is empty")};
    return base64Decode(text);
}

// One bad file fails the whole list, so a mistyped key is reported even when another key would
// have matched.
Result<std::vector<PublicKey>> readPublicKeys(const std::vector<std::string>& files) {
    std::vector<PublicKey> keys;
    for (const std::string& file : files) {
        auto [keyText, kerr] = readWholeFile(file);
        // verify tests for this "--key" beginning to tell an unreadable file from an unusable key,
        // so the two texts must change together.
        if (kerr) return {{}, prefixError("--key: ", kerr)};
        auto [spki, serr] = readPublicKeyText(keyText);
        if (!serr) serr = parseP256PublicKey(spki).err;
        if (serr) return {{}, prefixError("the key in " + file + " is unusable: ", serr)};
        keys.push_back({file, spki});
    }
    return {std::move(keys), {}};
}

// The pointer returned points into `keys`, which must outlive it and not be changed while it is in
// use.
Result<const PublicKey*> findSigner(const std::vector<PublicKey>& keys, std::string_view data, std::string_view sigText) {
    auto [der, berr] = base64Decode(trimSpace(sigText));
    if (!berr && trimSpace(sigText).empty()) berr = newError("the signature file is empty");
    // Only the error is wanted here. Checking the form first lets a garbled signature be reported
    // as malformed instead of as a mismatch with every key.
    if (!berr) berr = ecdsaDerToRaw(der).err;
    if (berr) return {nullptr, prefixError("the signature is malformed: ", berr)};
    // Any of the keys may have signed (a current and a next key, for example).
    Error last;
    // Keys are tried in the order given and the first match wins. If none matches, the message is
    // built from the last key's error, ending for two keys in "any of the 2 keys".
    for (const PublicKey& k : keys) {
        if (Error e = verifyData(k.spki, data, der)) {
            last = e;
            continue;
        }
        return {&k, {}};
    }
    return {nullptr, newError(last.text() + " with this manifest and " +
                              (keys.size() == 1 ? std::string("key") : format("any of the %zu keys", keys.size())))};
}

// Checks the signature before the dates, so the times and URL it prints come from a manifest that
// one of the given keys has signed.
int verify(const Options& o) {
    auto [keys, kerr] = readPublicKeys(o.publicKeys);
    if (kerr) return failure(startsWith(kerr.text(), "--key") ? kerr.text() : "not valid: " + kerr.text());
    auto [manifest, merr] = readWholeFile(o.manifest);
    if (merr) return failure(merr.text());
    const std::string sigPath = o.manifest + ".sig";
    auto [sigText, rerr] = readWholeFile(sigPath);
    if (rerr) return failure("not valid: no signature: " + rerr.text());
    // The signature covers the file's bytes exactly as read; the normalised text serves only for
    // reading the dates.
    auto [signer, serr] = findSigner(keys, manifest, sigText);
    if (serr) return failure("not valid: " + serr.text());
    auto [fresh, ferr] = readManifestFreshness(normalisedManifest(manifest), "manifest");
    // The nullopt stands where an earlier issue time could go: this command keeps no record of
    // manifests seen before.
    if (!ferr) ferr = checkManifestFreshness(fresh, nowUnixSeconds(), std::nullopt, "manifest");
    if (ferr) return failure("not valid: the signature matches, but " + ferr.text());
    std::string info = "valid: " + o.manifest + " is signed by the key in " + signer->file;
    if (fresh.issuedAt) info += "; issued at " + formatRFC3339UTC(*fresh.issuedAt);
    if (fresh.expiresAt) info += "; expires at " + formatRFC3339UTC(*fresh.expiresAt);
    if (fresh.manifestURL) info += "; for " + *fresh.manifestURL;
    if (Error e = writeStdout(info + "\n")) return failure(e.text());
    return 0;
}

// Gives an existing manifest new dates and a new signature, in place. Everything that can be
// refused is checked before the first temporary file is reserved.
int sign(const Options& o) {
    auto [pem, kerr] = readWholeFile(o.signKey);
    // Signing empty data is a trial of the key, so a bad key is reported before the manifest is
    // even read.
    if (!kerr) kerr = signData(pem, "").err;
    if (kerr) return failure("--key " + o.signKey + ": " + kerr.text());
    auto [file, aerr] = absolutePath(o.manifest);
    if (aerr) return usageError(aerr.text());
    auto [text, rerr] = readWholeFile(file);
    if (rerr) return failure(rerr.text());
    // Only what the launcher would read as a manifest is signed.
    const std::string doc = normalisedManifest(text);
    auto [m, derr] = decodeManifest(doc);
    // The decoder's own error takes precedence; this test catches text that it accepted but that
    // does not start as an object.
    if (!derr && !startsWith(doc, "{")) derr = newError("not a JSON object");
    if (!derr && isBlank(m.Version)) derr = newError("it has no version");
    if (derr) return failure(o.manifest + " is not a manifest: " + derr.text());
    const bool client = isClientManifest(doc);
    if (std::string warning = longExpiryWarning(o.expiresInDays); !warning.empty()) say(warning);
    // Launchers that took the earlier date refuse this one as a replay until their clocks pass it.
    const int64_t now = nowUnixSeconds();
    // Dates that cannot be read bring no warning and do not stop the signing, as new ones are
    // about to be written.
    if (auto [before, berr] = readManifestFreshness(doc, "manifest"); !berr && before.issuedAt && *before.issuedAt > now)
        say("warning: the manifest was issued at " + formatRFC3339UTC(*before.issuedAt) +
            ", later than this computer's clock (" + formatRFC3339UTC(now) +
            "): check the clocks of both signing machines; launchers that accepted it refuse this one until then");
    // Its "manifestUrl", if any, stays as it is.
    const Stamps stamps = signingStamps(o.expiresInDays, now);
    auto [json, serr] = restampManifest(text, stamps);
    if (serr) return failure(o.manifest + " is not a manifest: " + serr.text());
    // Measured after the stamps are in, because they change the length and this is the text
    // launchers download.
    if (std::string why = manifestSizeProblem(json.size(), client); !why.empty()) return failure(why);
    // Signs the very string that is written below. Any change to `json` after this point would
    // make the signature fail.
    auto [der, gerr] = signData(pem, json);
    if (gerr) return failure("could not sign the manifest: " + gerr.text());
    // Both under temporary names first; the signature goes into place first, so a
    // signature that cannot be written leaves the published pair as it was.
    auto [manifestOut, werr] = reserveFile(file);
    if (werr) return failure("cannot write the manifest: " + werr.text());
    // Reserved before either file is filled, so a signature that has no place to go stops the
    // command while the old pair still stands.
    auto [signatureOut, swerr] = reserveFile(file + ".sig");
    if (swerr) return failure("cannot write the signature: " + swerr.text());
    if (Error e = fillPending(manifestOut, json)) return failure("could not write the manifest: " + e.text());
    if (Error e = fillPending(signatureOut, base64Encode(der) + "\n")) return failure("could not write the signature: " + e.text());
    if (Error e = commitPending(signatureOut)) return failure("could not write the signature: " + e.text());
    if (Error e = commitPending(manifestOut))
        return failure("could not write the manifest: " + e.text() +
                       "; the new signature is in place and does not match the old manifest: run again");
    std::string info = "Signed the " + std::string(client ? "client" : "update") + " manifest " + file + ": issued at " +
                       stamps.issuedAt + ", expires at " + stamps.expiresAt;
    writeStderr(info + "; signature in " + file + ".sig\n");
    return 0;
}

}  // namespace vdl::tool
