// feed: the realm feed that launchers show in their window (a message, a
// maintenance window, news links), held to the launcher's own rules before
// anything is written, and signed as the manifests are.
#include <string>

#include "base/text.h"
#include "crypto/sigformat.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/manifest_json.h"
#include "tools/options.h"
#include "tools/signing.h"
#include "tools/stamps.h"
#include "tools/treefs.h"
#include "updater/feed.h"

namespace vdl::tool {

int feed(const Options& o) {
    std::string key;
    if (!o.signKey.empty()) {
        auto [pem, kerr] = readWholeFile(o.signKey);
        if (!kerr) kerr = signData(pem, "").err;
        if (kerr) return failure("--sign-key " + o.signKey + ": " + kerr.text());
        key = std::move(pem);
        if (std::string warning = longExpiryWarning(o.expiresInDays); !warning.empty()) say(warning);
    }
    const Stamps stamps = key.empty() ? Stamps{} : signingStamps(o.expiresInDays, nowUnixSeconds(), o.manifestURL);
    const std::string json = realmFeedJSON(o.feedMessage, o.maintenance, o.news, stamps);
    // What launchers would refuse is never written: the whole feed would go unshown.
    if (json.size() > kRealmFeedMaxBytes)
        return failure(format("the feed would be %zu bytes; launchers read at most %zu", json.size(), kRealmFeedMaxBytes));
    if (Error e = decodeRealmFeed(json).err) return failure(e.text() + "; launchers would refuse the whole feed");
    if (o.output.empty()) {
        if (Error e = writeStdout(json)) return failure("could not write the feed: " + e.text());
        writeStderr("Wrote the realm feed to standard output, unsigned\n");
        return 0;
    }
    std::string signature;
    if (!key.empty()) {
        auto [der, serr] = signData(key, json);
        if (serr) return failure("could not sign the feed: " + serr.text());
        signature = base64Encode(der) + "\n";
    }
    // Both under temporary names first; the signature goes into place first, so a
    // signature that cannot be written leaves the published pair as it was.
    auto [feedOut, werr] = reserveFile(o.output);
    if (werr) return failure("cannot write the feed: " + werr.text());
    PendingFile signatureOut;
    if (!signature.empty()) {
        auto [reserved, serr] = reserveFile(o.output + ".sig");
        if (serr) return failure("cannot write the signature: " + serr.text());
        signatureOut = std::move(reserved);
    }
    if (Error e = fillPending(feedOut, json)) return failure("could not write the feed: " + e.text());
    if (!signature.empty()) {
        if (Error e = fillPending(signatureOut, signature)) return failure("could not write the signature: " + e.text());
        if (Error e = commitPending(signatureOut)) return failure("could not write the signature: " + e.text());
    }
    if (Error e = commitPending(feedOut)) {
        if (!signature.empty())
            return failure("could not write the feed: " + e.text() + "; the new signature is in place and does not " +
                           "match the old feed: run again");
        return failure("could not write the feed: " + e.text());
    }
    writeStderr("Wrote the realm feed " + o.output +
                (signature.empty() ? ", unsigned\n"
                                   : ", signed (" + o.output + ".sig), expires at " + stamps.expiresAt + "\n"));
    return 0;
}

}  // namespace vdl::tool
