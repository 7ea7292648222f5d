// The manifests' JSON: the same bytes for the same folder on every system.
#include "tools/manifest_json.h"

#include "installer/manifest.h"
#include "base/json.h"
#include "base/text.h"
#include "net/url.h"
#include "updater/feed.h"
#include "updater/policy.h"

namespace vdl::tool {
namespace {

// Keys, their order and the indentation are fixed, and entries follow the order of `files`, so the
// same list always gives the same bytes. The depth of the spaces assumes that the array is a
// member of the top-level object.
std::string fileEntriesJSON(const std::string& base, const std::vector<ScannedFile>& files) {
    if (files.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < files.size(); ++i) {
        const ScannedFile& f = files[i];
        out += "    {\n";
        out += "      \"path\": " + jsonQuote(f.rel) + ",\n";
        out += "      \"url\": " + jsonQuote(fileURL(base, f.rel)) + ",\n";
        out += "      \"sha256\": " + jsonQuote(f.sha256) + ",\n";
        // JSON allows no comma after the last member, so whether one follows the size depends on a
        // "chunks" object coming next. The chunks' own size does the same for "blocks".
        out += "      \"size\": " + std::to_string(f.size) + (f.chunksRel.empty() ? "\n" : ",\n");
        if (!f.chunksRel.empty()) {
            out += "      \"chunks\": {\n";
            out += "        \"url\": " + jsonQuote(fileURL(base, f.chunksRel)) + ",\n";
            out += "        \"sha256\": " + jsonQuote(f.chunksSha256) + ",\n";
            out += "        \"size\": " + std::to_string(f.chunksSize) + (f.blocksRel.empty() ? "\n" : ",\n");
            // Nested in "chunks": a file with blocks but no chunks would be listed without either.
            if (!f.blocksRel.empty()) {
                out += "        \"blocks\": {\n";
                out += "          \"url\": " + jsonQuote(fileURL(base, f.blocksRel)) + ",\n";
                out += "          \"size\": " + std::to_string(f.blocksSize) + "\n";
                out += "        }\n";
            }
            out += "      }\n";
        }
        out += i + 1 < files.size() ? "    },\n" : "    }\n";
    }
    return out + "  ]";
}

// Indented like fileEntriesJSON, for a member of the top-level object; an empty list stays on one
// line as "[]".
std::string stringListJSON(const std::vector<std::string>& list) {
    if (list.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < list.size(); ++i) out += "    " + jsonQuote(list[i]) + (i + 1 < list.size() ? ",\n" : "\n");
    return out + "  ]";
}

// The base URL and the mirrors, only when there are mirrors.
std::string sourcesJSON(const std::string& base, const std::vector<std::string>& mirrors, bool spread) {
    // Without mirrors neither "baseUrl" nor "spread" is written, even if `spread` is set. The
    // piece begins with a comma and ends without one, as stampsJSON's does, so either can be empty
    // and the JSON around it stays valid.
    if (mirrors.empty()) return "";
    std::vector<std::string> bases;
    // The slash is added here and to the base below, so both must come without one or it would be
    // doubled.
    for (const std::string& m : mirrors) bases.push_back(m + "/");
    return ",\n  \"baseUrl\": " + jsonQuote(base + "/") + ",\n  \"mirrors\": " + stringListJSON(bases) +
           (spread ? ",\n  \"spread\": true" : "");
}

// 2844997 -> "2,844,997".
std::string groupedDigits(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits still to come are a multiple of three: for the seven
        // digits of 2844997 at i = 1 (six left) and i = 4 (three left). The test for i > 0 keeps
        // 284499 from becoming ",284,499".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

// Each empty stamp is left out, so a default Stamps gives an empty string; the unsigned feed
// relies on this. The result must follow another member, since it begins with a comma.
std::string stampsJSON(const Stamps& s) {
    std::string out;
    if (!s.issuedAt.empty()) out += ",\n  \"issuedAt\": " + jsonQuote(s.issuedAt);
    if (!s.expiresAt.empty()) out += ",\n  \"expiresAt\": " + jsonQuote(s.expiresAt);
    if (!s.manifestURL.empty()) out += ",\n  \"manifestUrl\": " + jsonQuote(s.manifestURL);
    return out;
}

// The "type" member sets this manifest apart from the update manifest, which is written without
// one.
std::string clientManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& mirrors,
                               const Stamps& stamps, bool spread) {
    const std::string sources = sourcesJSON(base, mirrors, spread);
    return "{\n  \"type\": " + jsonQuote(kClientManifestType) + ",\n  \"version\": " + jsonQuote(version) +
           stampsJSON(stamps) + sources + ",\n  \"files\": " + fileEntriesJSON(base, files) + "\n}\n";
}

// "delete" and "clearCache" are always written, even when empty or false, while "requireUpdate"
// appears only when true and "launcher" only when an entry is passed.
std::string updateManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& deletes,
                               bool clearCache, const Stamps& stamps, const std::vector<std::string>& mirrors,
                               bool spread, const LauncherEntry* launcher, bool requireUpdate) {
    std::string launcherJSON;
    // A null pointer leaves the object out. A negative rollout means that none was given; 0 is a
    // real value and is written.
    if (launcher)
        launcherJSON = ",\n  \"launcher\": {\n    \"version\": " + jsonQuote(launcher->version) +
                       ",\n    \"url\": " + jsonQuote(launcher->url) + ",\n    \"sha256\": " +
                       jsonQuote(launcher->sha256) + ",\n    \"size\": " + std::to_string(launcher->size) +
                       (launcher->minimumVersion.empty() ? ""
                                                         : ",\n    \"minimumVersion\": " + jsonQuote(launcher->minimumVersion)) +
                       (launcher->rollout < 0 ? "" : ",\n    \"rollout\": " + std::to_string(launcher->rollout)) + "\n  }";
    return "{\n  \"version\": " + jsonQuote(version) + stampsJSON(stamps) + sourcesJSON(base, mirrors, spread) +
           ",\n  \"files\": " + fileEntriesJSON(base, files) +
           ",\n  \"delete\": " + stringListJSON(deletes) + ",\n  \"clearCache\": " + (clearCache ? "true" : "false") +
           (requireUpdate ? ",\n  \"requireUpdate\": true" : "") + launcherJSON + "\n}\n";
}

// Uses the URL given or, without one, puts the launcher's file name beside the manifest. The
// outcome passes the same validation in both cases.
Result<std::string> launcherEntryURL(const std::string& launcherURL, const std::string& manifestURL,
                                     const std::string& fileName) {
    std::string url(trimSpace(launcherURL));
    if (url.empty()) {
        if (isBlank(manifestURL))
            return {{}, newError("--launcher needs --launcher-url, or --manifest-url to serve it beside the manifest")};
        std::string m(trimSpace(manifestURL));
        auto [u, err] = parseUrl(m);
        // A slash inside a query or fragment would mislead the search for the last slash below.
        // The raw text is searched for '#' too, because a URL ending in a bare '#' has an empty
        // fragment.
        if (err || !u.rawQuery.empty() || !u.fragment.empty() || m.find('#') != std::string::npos)
            return {{}, newError("--launcher-url is needed: the manifest's URL holds a query or a fragment")};
        // A manifest at /live/update.json is cut back to /live/, slash included. substr(1) drops
        // the leading character that fileURL puts before the name when the base is empty, so the
        // slash is not doubled.
        url = m.substr(0, m.rfind('/') + 1) + fileURL("", fileName).substr(1);
    }
    if (Error e = validateUpdateURL(url)) return {{}, prefixError("--launcher-url: ", e)};
    return {url, {}};
}

// An empty result means that the manifest fits; a size equal to the cap still does.
std::string manifestSizeProblem(size_t bytes, bool client) {
    const size_t cap = client ? kClientManifestMaxBytes : kManifestMaxBytes;
    if (bytes <= cap) return "";
    // Shifting right by 20 divides by 1048576, so a cap of 16777216 bytes reads "16,777,216 bytes
    // (16 MiB)".
    std::string text = format("the %s manifest would be %s bytes, but the launcher reads at most %s (%zu MiB) and "
                              "would fail for every player",
                              client ? "client" : "update", groupedDigits(bytes).c_str(), groupedDigits(cap).c_str(),
                              cap >> 20);
    return text + (client ? "; publish the client in fewer files"
                          : "; list fewer files in the update (the full-client manifest may hold 16 MiB)");
}

// Lays out the feed without judging it; the feed command runs the result through decodeRealmFeed
// before writing it.
std::string realmFeedJSON(const std::optional<std::string>& message, const std::optional<FeedMaintenanceArg>& maintenance,
                          const std::vector<FeedNewsArg>& news, const Stamps& stamps) {
    std::string j = "{\n  \"type\": " + jsonQuote(kRealmFeedType) + stampsJSON(stamps);
    // Tests whether a message was given, not whether it has text: one set to an empty string is
    // written as "".
    if (message) j += ",\n  \"message\": " + jsonQuote(*message);
    if (maintenance)
        j += ",\n  \"maintenance\": {\n    \"from\": " + jsonQuote(maintenance->from) + ",\n    \"until\": " +
             jsonQuote(maintenance->until) + ",\n    \"text\": " + jsonQuote(maintenance->text) + "\n  }";
    if (!news.empty()) {
        j += ",\n  \"news\": [";
        // The comma goes before each item but the first, so the last one needs no special case.
        for (size_t i = 0; i < news.size(); ++i)
            j += std::string(i ? "," : "") + "\n    {\n      \"title\": " + jsonQuote(news[i].title) +
                 ",\n      \"date\": " + jsonQuote(news[i].date) + ",\n      \"url\": " + jsonQuote(news[i].url) +
                 "\n    }";
        j += "\n  ]";
    }
    return j + "\n}\n";
}

}  // namespace vdl::tool
