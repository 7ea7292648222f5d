// check URL: a published manifest checked on the live server as players'
// launchers meet it: the manifest and its signature, then every file on every
// server that may serve it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "installer/manifest.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "net/url.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/keys.h"
#include "tools/manifest_json.h"
#include "tools/remote.h"
#include "tools/rules.h"
#include "tools/signing.h"
#include "tools/stamps.h"
#include "tools/treefs.h"
#include "base/json.h"
#include "updater/feed.h"
#include "updater/freshness.h"
#include "updater/policy.h"

namespace vdl::tool {
namespace {

// Used when the options give no positive job count. The threads mostly wait on the network, so the
// number does not depend on the machine's processors.
constexpr int kDefaultJobs = 8;
// A request that takes longer than this (a deep download: plus a second per
// MiB) ends as a problem instead of holding the check.
constexpr std::chrono::seconds kRequestLimit{60};

// Whole MiB only are counted, since the shift drops the remainder: 150 MiB gives 60 + 150 = 210
// seconds, and a file under 1 MiB gets the plain 60. A negative size counts as zero, so the limit
// never falls below kRequestLimit.
std::chrono::milliseconds downloadLimit(int64_t size) {
    return kRequestLimit + std::chrono::seconds(std::max<int64_t>(size, 0) >> 20);
}

// Why a cache between the server and the players could keep an old copy of
// `what`, or empty: only a response that must be revalidated is safe.
std::string staleCacheProblem(const RemoteAnswer& a, const std::string& what) {
    // Lowered once so that "No-Cache" matches as "no-cache" does; the message further down quotes
    // the header as the server spelled it.
    const std::string cc = toLowerAscii(a.header("Cache-Control"));
    if (cc.find("no-cache") != std::string::npos || cc.find("no-store") != std::string::npos ||
        cc.find("max-age=0") != std::string::npos)
        return "";
    // A missing header is a problem too, because a cache may then choose for itself how long to
    // keep the answer.
    if (cc.empty())
        return "sends no Cache-Control: a cache or CDN may keep a stale " + what +
               " (send \"Cache-Control: no-cache\")";
    return "sends \"Cache-Control: " + a.header("Cache-Control") + "\": a cache or CDN may keep a stale " + what +
           " (send \"Cache-Control: no-cache\")";
}

// One file on one server.
struct Probe {
    // The address to ask, which differs per server for the same path: a file on the manifest's
    // server and one mirror makes two probes.
    std::string path, url;
    int64_t size = 0;
    // Compared only by a deep check, which is the one that downloads the content.
    std::string sha256;
    // Written by the one thread that took this probe and read after all threads are joined, so it
    // needs no lock.
    std::vector<std::string> problems;
    int requests = 0;
};

// Asks up to three questions of one address: HEAD for status and size, the last byte by range, and
// with `deep` the whole content. A failed HEAD ends the probe, since the later requests would only
// repeat the same trouble; a wrong size or encoding does not, so one file can collect several
// problems.
void probe(Probe& p, bool deep) {
    auto fail = [&](const std::string& what) { p.problems.push_back(p.url + ": " + what); };
    RemoteRequest head;
    head.method = "HEAD";
    head.url = p.url;
    head.timeout = kRequestLimit;
    // Counted before the request is sent, so a request that fails is still in the total.
    ++p.requests;
    auto [h, herr] = remoteRequest(head);
    if (herr) return fail(herr.text());
    if (h.status == 404 || h.status == 410) return fail("missing (" + h.statusText + ")");
    if (h.status != 200) return fail("answers " + h.statusText + " instead of 200 OK");
    // A negative length is one the answer did not give; it is no problem here, and the size is
    // then tested by the range request below.
    if (h.contentLength >= 0 && h.contentLength != p.size)
        fail(format("wrong size: the server has %lld bytes, the manifest says %lld", static_cast<long long>(h.contentLength),
                    static_cast<long long>(p.size)));
    // "identity" means the bytes are sent as they are, so it passes like an absent header.
    if (!h.header("Content-Encoding").empty() && !equalFold(h.header("Content-Encoding"), "identity"))
        fail("sent with Content-Encoding " + h.header("Content-Encoding") + ": range offsets would not be byte offsets");
    // The last byte by a range request, as a resumed download asks for it.
    if (p.size > 0) {
        // An empty file has no last byte to ask for, so it skips this step.
        RemoteRequest range;
        range.url = p.url;
        // Both ends of a byte range are inclusive: for 1000 bytes this is "bytes=999-999", and a
        // right answer is one byte with Content-Range "bytes 999-999/1000".
        range.range = format("bytes=%lld-%lld", static_cast<long long>(p.size - 1), static_cast<long long>(p.size - 1));
        range.keep = 16;
        // A server that ignores the range answers with the whole file; this limit keeps such an
        // answer from being downloaded just to learn that.
        range.readLimit = 16;
        range.timeout = kRequestLimit;
        ++p.requests;
        auto [r, rerr] = remoteRequest(range);
        if (rerr) {
            fail("range request: " + rerr.text());
        } else if (r.status == 200) {
            fail("answers a range request with 200 OK instead of 206 Partial Content: downloads cannot resume");
        } else if (r.status == 416) {
            fail("answers the range of its last byte with " + r.statusText + ": the file is shorter than the manifest says");
        } else if (r.status != 206) {
            fail("answers a range request with " + r.statusText + " instead of 206 Partial Content");
        } else if (r.bodyBytes != 1) {
            fail(format("answers a range request of one byte with %lld bytes", static_cast<long long>(r.bodyBytes)));
        } else if (std::string cr = r.header("Content-Range"); !endsWith(cr, format("/%lld", static_cast<long long>(p.size)))) {
            fail("answers a range request with Content-Range \"" + cr + "\", not of the manifest's size");
        }
    }
    if (deep) {
        Sha256 s;
        sha256Init(s);
        RemoteRequest get;
        get.url = p.url;
        // The content is hashed as it arrives, so the digest does not depend on how much of the
        // body is kept.
        get.sink = [&](const uint8_t* data, size_t n) { sha256Update(s, data, n); };
        // One byte past the manifest's size tells a longer file; the rest is never read.
        get.readLimit = p.size + 1;
        get.timeout = downloadLimit(p.size);
        ++p.requests;
        auto [g, gerr] = remoteRequest(get);
        if (gerr) return fail("download: " + gerr.text());
        if (g.status != 200) return fail("download answers " + g.statusText);
        // Tested before the digest: reading stopped one byte past the size, so the hash would
        // cover a cut file and add a second, misleading problem.
        if (g.bodyBytes > p.size)
            return fail(format("download sends more than the manifest's %lld bytes", static_cast<long long>(p.size)));
        uint8_t digest[32];
        sha256Final(s, digest);
        // A download that is too short has no message of its own; its digest differs, so it is
        // reported here.
        if (!equalFold(hexDigest(digest), p.sha256)) fail("wrong content: its SHA-256 is not the manifest's");
    }
}

// Whether a fetched document is a realm feed: its "type" says so.
bool isRealmFeed(std::string_view doc) {
    // Text that does not parse, or is not an object, is no feed; the caller then treats it as a
    // manifest and reports the decoding error there.
    auto [v, err] = parseJson(doc);
    if (err || v.kind != JsonValue::Kind::Object) return false;
    for (const auto& [key, value] : v.members)
        if (key == "type") return value.kind == JsonValue::Kind::String && value.text == kRealmFeedType;
    return false;
}

// A realm feed as launchers read it: its size, signature, expiry, address and
// content rules. Its links are never fetched: they are the players' to open.
int checkFeed(const std::string& url, const RemoteAnswer& got, const std::string& doc,
              const std::vector<PublicKey>& keys) {
    // Problems decide the exit code; notes are only printed.
    std::vector<std::string> problems, notes;
    // The caller stopped reading at its own limit, so the count may be smaller than the real
    // document; hence "or more" in the message.
    if (got.bodyBytes > static_cast<int64_t>(kRealmFeedMaxBytes))
        problems.push_back(format("%s: %lld bytes or more; launchers read at most %zu", url.c_str(),
                                  static_cast<long long>(got.bodyBytes), kRealmFeedMaxBytes));
    if (std::string why = staleCacheProblem(got, "feed"); !why.empty()) problems.push_back(url + ": " + why);
    bool timed = false;  // its times were checked with its signature
    const std::string sigURL = signatureURL(url);
    RemoteRequest sigGet;
    sigGet.url = sigURL;
    sigGet.keep = 4096;
    sigGet.readLimit = 4096;
    sigGet.timeout = kRequestLimit;
    auto [sig, serr] = remoteRequest(sigGet);
    if (serr) {
        problems.push_back(sigURL + ": " + serr.text());
    } else if (sig.status == 200) {
        if (std::string why = staleCacheProblem(sig, ".sig"); !why.empty()) problems.push_back(sigURL + ": " + why);
        if (keys.empty()) {
            notes.push_back(sigURL + " is served; give --key to verify it");
        } else if (auto [signer, verr] = findSigner(keys, got.body, sig.body); verr) {
            problems.push_back(sigURL + ": stale or foreign signature: " + verr.text() +
                               "; launchers with a key refuse this feed");
        } else {
            auto [fresh, ferr] = readManifestFreshness(doc, "realm feed");
            // Each test runs only if the one before it passed, so at most one of them is reported:
            // first reading the fields, then the times, then the address.
            if (!ferr) ferr = checkManifestFreshness(fresh, nowUnixSeconds(), std::nullopt, "realm feed");
            if (!ferr) ferr = checkManifestAddress(fresh, url, "realm feed");
            if (ferr) problems.push_back(url + ": " + ferr.text());
            else notes.push_back(url + " is signed by the key in " + signer->file);
            // Set even when a test above failed, so that an expired feed is not reported a second
            // time after decoding.
            timed = true;
        }
    } else if (!keys.empty()) {
        // Without keys a missing signature passes in silence, since only launchers with a key
        // insist on one.
        problems.push_back(sigURL + ": answers " + sig.statusText + ": launchers with a key refuse the feed");
    }
    auto [feed, derr] = decodeRealmFeed(doc);
    if (derr) {
        // Reached for a feed whose times were not tested above, such as an unsigned one. Expiry
        // counts only after the allowed clock skew has passed as well, and a feed without an
        // expiry never fails here.
        problems.push_back(url + ": " + derr.text() + "; launchers refuse the whole feed");
    } else if (!timed && feed.expiresAt && nowUnixSeconds() > *feed.expiresAt + kManifestClockSkewSeconds) {
        problems.push_back(url + ": the feed has expired; launchers no longer show it");
    }
    std::string out;
    for (const std::string& n : notes) out += "note: " + n + "\n";
    for (const std::string& p : problems) out += "problem: " + p + "\n";
    (void)writeStdout(out);
    // The findings go to standard output and this summary to standard error, so the list can be
    // redirected on its own.
    writeStderr(format("Checked the realm feed %s: %zu problem%s\n", url.c_str(), problems.size(),
                       problems.size() == 1 ? "" : "s"));
    return problems.empty() ? 0 : kExitFailed;
}

}  // namespace

// Works in stages: fetch the manifest, hand a realm feed to checkFeed, check the signature, build
// the list of probes, run them on threads, then report. The signature must come before the list,
// because `verified` decides which mirrors are probed. Only trouble that leaves nothing further to
// check ends the run early; the rest is gathered in `problems`.
int check(const Options& o) {
    const std::string url(trimSpace(o.manifest));
    if (Error e = validateUpdateURL(url)) return usageError("check: " + e.text());
    // Read before any request, so a bad key file ends the command without touching the server.
    auto [keys, kerr] = readPublicKeys(o.publicKeys);
    if (kerr) return failure(kerr.text());
    std::vector<std::string> problems, notes;
    // Captures by reference and prints whatever has been gathered when it is called. Every return
    // after the first problem is recorded must call it, or the findings are lost; checkFeed prints
    // its own.
    auto report = [&]() {
        std::string out;
        for (const std::string& n : notes) out += "note: " + n + "\n";
        for (const std::string& p : problems) out += "problem: " + p + "\n";
        (void)writeStdout(out);
    };

    // The manifest, read as far as the larger of the launcher's two limits and one byte more.
    RemoteRequest get;
    get.url = url;
    get.keep = kClientManifestMaxBytes + 1;
    get.readLimit = kClientManifestMaxBytes + 1;
    get.timeout = kRequestLimit;
    auto [m, merr] = remoteRequest(get);
    if (merr) return failure(merr.text());
    if (m.status != 200) {
        problems.push_back(url + ": answers " + m.statusText + " instead of 200 OK");
        report();
        return kExitFailed;
    }
    // For parsing only; the signature check further down uses `m.body`, the bytes as they were
    // served.
    const std::string doc = normalisedManifest(m.body);
    // Must come before decodeManifest, or a feed would be judged by the manifest's rules.
    if (isRealmFeed(doc)) return checkFeed(url, m, doc, keys);
    const bool client = isClientManifest(doc);
    const size_t cap = client ? kClientManifestMaxBytes : kManifestMaxBytes;
    // Measures the body as received, against the limit for this kind of manifest; the fetch
    // allowed the larger limit for both.
    if (std::string why = manifestSizeProblem(static_cast<size_t>(m.bodyBytes), client); !why.empty())
        problems.push_back(url + ": " + why);
    // Decodes no more than `cap` bytes, as far as the launcher reads. A shorter document is passed
    // whole, since substr stops at the end.
    auto [manifest, derr] = decodeManifest(std::string_view(doc).substr(0, cap));
    // Without a readable manifest there is no list of files to probe, so the check ends here.
    if (derr || !startsWith(doc, "{") || isBlank(manifest.Version)) {
        problems.push_back(url + ": not a manifest the launcher reads: " +
                           (derr ? derr.text() : std::string("no version, or not a JSON object")));
        report();
        return kExitFailed;
    }
    if (std::string why = staleCacheProblem(m, "manifest"); !why.empty()) problems.push_back(url + ": " + why);

    // The signature, as a launcher with keys asks for it.
    bool verified = false;
    const std::string sigURL = signatureURL(url);
    RemoteRequest sigGet;
    sigGet.url = sigURL;
    sigGet.keep = 4096;
    sigGet.readLimit = 4096;
    sigGet.timeout = kRequestLimit;
    auto [sig, serr] = remoteRequest(sigGet);
    if (serr) {
        problems.push_back(sigURL + ": " + serr.text());
    } else if (sig.status == 200) {
        if (std::string why = staleCacheProblem(sig, ".sig"); !why.empty()) problems.push_back(sigURL + ": " + why);
        if (keys.empty()) {
            notes.push_back(sigURL + " is served; give --key to verify it");
        } else if (auto [signer, verr] = findSigner(keys, m.body, sig.body); verr) {
            problems.push_back(sigURL + ": stale or foreign signature: " + verr.text() +
                               "; launchers with a key refuse this manifest");
        } else {
            auto [fresh, ferr] = readManifestFreshness(doc, "manifest");
            if (!ferr) ferr = checkManifestFreshness(fresh, nowUnixSeconds(), std::nullopt, "manifest");
            if (ferr) problems.push_back(url + ": " + ferr.text());
            else notes.push_back(url + " is signed by the key in " + signer->file);
            // A good signature is not enough: the manifest must pass the freshness test too.
            // Without keys this stays false, and an update's mirrors on other hosts are left out
            // below.
            verified = !ferr;
        }
    } else if (!keys.empty()) {
        problems.push_back(sigURL + ": answers " + sig.statusText + ": launchers with a key refuse the manifest");
    }

    // Every file on every server the launcher may fetch it from.
    auto [mirrors, mirr] = checkMirrorList(manifest.BaseURL, manifest.Mirrors, client ? "client" : "update");
    if (mirr) problems.push_back(url + ": " + mirr.text());
    // Every file URL is held against this host; `url` already passed validateUpdateURL.
    const std::string host = parseUrl(url).value.host;
    std::vector<Probe> probes;
    size_t files = 0;
    for (const ManifestFile& f : manifest.Files) {
        if (skipClientMetadataPath(f.Path)) continue;
        // Counted before the entry is judged, so the summary includes refused entries but not
        // skipped metadata.
        ++files;
        // `clean` is the validated path, from which a client's download address is built below.
        auto [clean, perr] = client ? validateClientRelativePath(f.Path) : validateRelativeUpdatePath(f.Path);
        if (perr) {
            problems.push_back(url + ": the launcher refuses the entry " + f.Path + ": " + perr.text());
            continue;
        }
        // An entry the launcher would not fetch is named and never asked for:
        // a hostile manifest must not turn this machine into its messenger.
        auto [u, uerr] = parseUrl(f.URL);
        if (Error e = validateUpdateURL(f.URL)) {
            problems.push_back(url + ": the launcher refuses the URL of " + f.Path + " (" + e.text() +
                               "), not probed: " + f.URL);
            continue;
        }
        if (uerr || !equalFold(u.host, host)) {
            problems.push_back(url + ": " + f.Path + " is served from another host than the manifest's, which the "
                                       "launcher refuses, not probed: " + f.URL);
            continue;
        }
        // Queues one probe and sends nothing yet. An empty URL is ignored, which lets the mirror
        // loop pass on its result untested.
        auto add = [&](const std::string& fileURL) {
            if (fileURL.empty()) return;
            probes.push_back({f.Path, client ? clientDownloadURL(fileURL, clean) : fileURL, f.Size, f.SHA256, {}, 0});
        };
        // The manifest's own server first, then each mirror, so the problems of one file are
        // reported next to each other.
        add(f.URL);
        for (const std::string& mirror : mirrors) {
            // An update's mirror on another host serves only launchers that verified its signature.
            if (!client && !verified && !equalFold(parseUrl(mirror).value.host, host)) continue;
            add(mirrorFileURL(f.URL, manifest.BaseURL, mirror));
        }
    }
    // Done outside the file loop, so that each mirror left out is noted once and not once per
    // file.
    if (!client && !verified)
        for (const std::string& mirror : mirrors)
            if (!equalFold(parseUrl(mirror).value.host, host))
                notes.push_back(url + ": the mirror " + mirror +
                                " is on another host, which launchers use only for a verified signed manifest; not probed");
    // The index of the next probe to take, shared by all threads.
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    const int jobs = o.jobs > 0 ? o.jobs : kDefaultJobs;
    // No more threads than probes: 3 probes with 8 jobs start 3 threads. With no probes one thread
    // starts, finds nothing and ends.
    for (int t = 0; t < std::min<int>(jobs, static_cast<int>(std::max<size_t>(probes.size(), 1))); ++t)
        pool.emplace_back([&] {
            // The atomic increment gives each index to one thread only. Threads write to different
            // elements and `probes` no longer grows, so no lock is needed.
            for (size_t i; (i = next++) < probes.size();) probe(probes[i], o.deep);
        });
    // All results must be in before the loop below reads them.
    for (std::thread& t : pool) t.join();
    // The manifest and its signature. With 10 non-empty files on 2 servers, all answering, the
    // total is 2 + 10 * 2 * 2 = 42, or 62 for a deep check.
    int requests = 2;
    // Goes through the probes in list order, so the report does not depend on which thread
    // finished first.
    for (const Probe& p : probes) {
        requests += p.requests;
        for (const std::string& why : p.problems) problems.push_back(why);
    }
    report();
    const size_t servers = 1 + mirrors.size();
    writeStderr(format("Checked %s: %zu file%s on %zu server%s, %d requests: %zu problem%s\n", url.c_str(), files,
                       files == 1 ? "" : "s", servers, servers == 1 ? "" : "s", requests, problems.size(),
                       problems.size() == 1 ? "" : "s"));
    return problems.empty() ? 0 : kExitFailed;
}

}  // namespace vdl::tool
