#include "tools/builder.h"

#include <algorithm>
#include <map>
#include <set>

#include "installer/manifest.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/sigformat.h"
#include "platform/text.h"
#include "platform/url.h"
#include "updater/policy.h"

namespace vdl::tool {
namespace {

constexpr int kMaxJobs = 64;

const char* commandName(Command c) { return c == Command::Client ? "client" : c == Command::Update ? "update" : ""; }

std::string stampsJSON(const Stamps& s) {
    std::string out;
    if (!s.issuedAt.empty()) out += ",\n  \"issuedAt\": " + jsonQuote(s.issuedAt);
    if (!s.expiresAt.empty()) out += ",\n  \"expiresAt\": " + jsonQuote(s.expiresAt);
    if (!s.manifestURL.empty()) out += ",\n  \"manifestUrl\": " + jsonQuote(s.manifestURL);
    return out;
}

// keygen and verify: their own small sets of options.
Result<Options> parseKeyCommand(Command c, const std::vector<std::string>& args) {
    Options o;
    o.command = c;
    std::set<std::string> seen;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i], value;
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        if (size_t eq = name.find('='); startsWith(name, "--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (startsWith(name, "--")) {
            if (i + 1 >= args.size()) return {{}, newError(name + " needs a value")};
            value = args[++i];
        } else if (c == Command::Verify && o.manifest.empty()) {
            o.manifest = name;
            continue;
        } else {
            return {{}, newError("unexpected argument " + quote(name))};
        }
        if (!seen.insert(name).second) return {{}, newError(name + " given twice")};
        if (c == Command::Keygen && name == "--private") o.privateKey = value;
        else if (c == Command::Keygen && name == "--public") o.publicKey = value;
        else if (c == Command::Verify && name == "--key") o.publicKey = value;
        else return {{}, newError("unknown option " + quote(name) + " for " + (c == Command::Keygen ? "keygen" : "verify"))};
    }
    if (o.help) return {o, {}};
    if (c == Command::Keygen && (isBlank(o.privateKey) || isBlank(o.publicKey)))
        return {{}, newError("keygen needs --private FILE and --public FILE")};
    if (c == Command::Verify && (isBlank(o.publicKey) || isBlank(o.manifest)))
        return {{}, newError("verify needs --key PUBLIC and the manifest file")};
    return {o, {}};
}

// Windows compares file names without regard to letter case.
std::string foldPath(std::string_view rel) { return toLowerAscii(rel); }

// Why the launcher would not place a file where the folder holds it: a refusal
// of its rule, or a path that its rule reads differently (white space trimmed,
// elements folded away).
std::string pathProblem(const std::string& rel, const Result<std::string>& checked) {
    if (rel.find('\\') != std::string::npos) return "name holding a backslash, which Windows reads as a folder separator";
    if (checked.err) return checked.err.text();
    if (checked.value != path::fromSlash(rel)) return "the launcher would read this path as " + quote(checked.value);
    return "";
}

std::string fileEntriesJSON(const std::string& base, const std::vector<ScannedFile>& files) {
    if (files.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < files.size(); ++i) {
        const ScannedFile& f = files[i];
        out += "    {\n";
        out += "      \"path\": " + jsonQuote(f.rel) + ",\n";
        out += "      \"url\": " + jsonQuote(fileURL(base, f.rel)) + ",\n";
        out += "      \"sha256\": " + jsonQuote(f.sha256) + ",\n";
        out += "      \"size\": " + std::to_string(f.size) + "\n";
        out += i + 1 < files.size() ? "    },\n" : "    }\n";
    }
    return out + "  ]";
}

std::string stringListJSON(const std::vector<std::string>& list) {
    if (list.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < list.size(); ++i) out += "    " + jsonQuote(list[i]) + (i + 1 < list.size() ? ",\n" : "\n");
    return out + "  ]";
}

}  // namespace

namespace {
std::string signingOptions() {
    return "  --sign-key FILE     sign the manifest with the PKCS#8 PEM private key FILE:\n"
           "                      writes \"issuedAt\", \"expiresAt\" and, with\n"
           "                      --manifest-url, \"manifestUrl\" into it and the\n"
           "                      signature to <output>.sig (needs --output)\n"
           "  --expires-in DAYS   with --sign-key: players' launchers refuse the manifest\n"
           "                      DAYS days after it was made (\"expiresAt\"; default " +
           std::to_string(kDefaultExpiryDays) + ").\n"
           "                      Sign it again before then, even when nothing changed\n";
}
}  // namespace

std::string usageText(Command c) {
    std::string name = kToolName;
    if (c == Command::Keygen)
        return "Usage: " + name +
               " keygen --private FILE --public FILE\n"
               "\n"
               "Makes a new ECDSA P-256 signing key. The private key goes to FILE as PKCS#8\n"
               "PEM that only its owner may read; keep it offline. The public key goes to the\n"
               "other FILE as one line of base64, the form the launcher's ManifestPublicKeys\n"
               "setting and the VDL_MANIFEST_KEYS build setting take. Existing files are never\n"
               "overwritten.\n"
               "\n"
               "Exit codes: 0 written, 1 a file exists or could not be written, 2 bad usage.\n";
    if (c == Command::Verify)
        return "Usage: " + name +
               " verify --key PUBLIC MANIFEST\n"
               "\n"
               "Checks MANIFEST against its signature MANIFEST.sig as the launcher does, with\n"
               "the public key in the file PUBLIC (the one-line key, or a PEM public key), and\n"
               "that the manifest has an expiry time that has not passed.\n"
               "\n"
               "Exit codes: 0 valid, 1 not valid (the reason is printed), 2 bad usage.\n";
    if (c == Command::Client)
        return "Usage: " + name +
               " client --root DIR --base-url URL --version TEXT [options]\n"
               "\n"
               "Writes the full-client manifest of the client folder DIR, as the launcher's\n"
               "\"Install Game Client\" and \"Repair\" read it, and the web-alias copy of every\n"
               "file whose path has a folder or name that begins with a dot.\n"
               "\n"
               "  --root DIR          the client folder, published on the web server at URL\n"
               "  --base-url URL      http or https address at which DIR is served; each\n"
               "                      file's URL is URL/<path>\n"
               "  --version TEXT      the client version shown to players (not blank)\n"
               "  --output FILE       write the manifest to FILE (replaced whole) instead of\n"
               "                      standard output; FILE itself is never listed\n"
               "  --manifest-url URL  where the manifest will be served: its host must be the\n"
               "                      host of --base-url, as the launcher demands. A signed\n"
               "                      manifest names it, and launchers refuse it elsewhere\n"
               "  --mirror URL        another http or https address that serves a copy of\n"
               "                      DIR (with its " + std::string(kWebAliasFolder) + "/ folder); may be repeated. The\n"
               "                      launcher fetches a file from the next mirror when a\n"
               "                      server fails, resuming where it stopped\n"
               "  --no-web-alias      do not create or tidy DIR/" + std::string(kWebAliasFolder) + "/\n"
               "  --jobs N            files hashed at once (default: one per processor)\n"
               + signingOptions() +
               "  --help              this text\n"
               "\n"
               "Files the launcher ignores (Thumbs.db, desktop.ini, .DS_Store, *.log, the\n"
               "launcher's own files and these tools) are left out. A path the launcher would\n"
               "refuse is reported and nothing is written. The web-alias copy goes to\n"
               "DIR/" + std::string(kWebAliasFolder) + "/ (hard links where the file system allows, copies\n"
               "otherwise); files there that no longer belong to the client are removed.\n"
               "\n"
               "Exit codes: 0 written, 1 a refused file or a read or write error, 2 bad usage.\n";
    if (c == Command::Update)
        return "Usage: " + name +
               " update --root DIR --base-url URL --version TEXT [options]\n"
               "\n"
               "Writes the update manifest of the client folder DIR, as the launcher's update\n"
               "check reads it: every file with its URL, SHA-256 and size, the files to delete\n"
               "and whether the client's cache is to be cleared.\n"
               "\n"
               "  --root DIR          the client folder, published on the web server at URL\n"
               "  --base-url URL      http or https address at which DIR is served, on the\n"
               "                      host that serves the manifest itself\n"
               "  --version TEXT      the client version shown to players (not blank)\n"
               "  --previous PATH     the previous version's client folder or manifest file:\n"
               "                      its files that DIR no longer holds are to be deleted\n"
               "  --clear-cache       players' Cache folder is cleared after the update\n"
               "  --output FILE       write the manifest to FILE (replaced whole) instead of\n"
               "                      standard output; FILE itself is never listed\n"
               "  --manifest-url URL  where the manifest will be served: its host must be the\n"
               "                      host of --base-url, as the launcher demands. A signed\n"
               "                      manifest names it, and launchers refuse it elsewhere\n"
               "  --mirror URL        another http or https address that serves a copy of\n"
               "                      DIR; may be repeated. The launcher fetches a file from\n"
               "                      the next mirror when a server fails. A mirror on another\n"
               "                      host than the manifest's is used only by launchers that\n"
               "                      verified the manifest's signature (--sign-key)\n"
               "  --jobs N            files hashed at once (default: one per processor)\n"
               + signingOptions() +
               "  --help              this text\n"
               "\n"
               "Files the launcher ignores (Thumbs.db, desktop.ini, .DS_Store, *.log, the\n"
               "launcher's own files and these tools) are left out. The launcher never accepts\n"
               "programs or scripts (.exe, .dll, .bat, .js, ...), its own files or its work\n"
               "folders through an update: such a file is reported and nothing is written.\n"
               "\n"
               "Exit codes: 0 written, 1 a refused file or a read or write error, 2 bad usage.\n";
    return "Usage:\n"
           "  " + name + " client --root DIR --base-url URL --version TEXT [--output FILE]\n"
           "                         [--mirror URL]... [--no-web-alias] [--manifest-url URL]\n"
           "                         [--jobs N]\n"
           "  " + name + " update --root DIR --base-url URL --version TEXT\n"
           "                         [--previous DIR|MANIFEST.json] [--clear-cache]\n"
           "                         [--output FILE] [--manifest-url URL] [--mirror URL]...\n"
           "                         [--jobs N]\n"
           "  " + name + " keygen --private FILE --public FILE\n"
           "  " + name + " verify --key PUBLIC MANIFEST\n"
           "  " + name + " --help | <command> --help\n"
           "\n"
           "Builds what the Vendral Launcher reads from a realm's web server:\n"
           "  client   the full-client manifest and the web-alias copy of a client folder\n"
           "  update   the update manifest of a client folder\n"
           "  keygen   a key for signing manifests (client and update --sign-key FILE)\n"
           "  verify   checks a signed manifest as the launcher does\n"
           "\n"
           "Paths are listed sorted, with forward slashes; the output is the same bytes for\n"
           "the same folder on Linux and on Windows.\n";
}

Result<Options> parseArgs(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) return {{}, newError("no command given")};
    const std::string& cmd = args[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        o.command = Command::Help;
        o.help = true;
        return {o, {}};
    }
    if (cmd == "keygen") return parseKeyCommand(Command::Keygen, args);
    if (cmd == "verify") return parseKeyCommand(Command::Verify, args);
    if (cmd == "client") {
        o.command = Command::Client;
    } else if (cmd == "update") {
        o.command = Command::Update;
    } else {
        return {{}, newError("unknown command " + quote(cmd) + " (use client, update, keygen or verify)")};
    }
    std::set<std::string> seen;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool inlineValue = false;
        if (startsWith(name, "--")) {
            if (size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
                inlineValue = true;
            }
        }
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        bool forClient = o.command == Command::Client, forUpdate = o.command == Command::Update;
        if (name == "--mirror" && (forClient || forUpdate)) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) return {{}, newError(name + " needs a value")};
                value = args[++i];
            }
            o.mirrors.push_back(value);
            continue;
        }
        if (!seen.insert(name).second) return {{}, newError(name + " given twice")};
        bool isFlag = (forClient && name == "--no-web-alias") || (forUpdate && name == "--clear-cache");
        if (isFlag) {
            if (inlineValue) return {{}, newError(name + " takes no value")};
            if (name == "--no-web-alias") o.webAlias = false;
            if (name == "--clear-cache") o.clearCache = true;
            continue;
        }
        std::string* target = nullptr;
        if (name == "--root") target = &o.root;
        else if (name == "--base-url") target = &o.baseURL;
        else if (name == "--version") target = &o.version;
        else if (name == "--output") target = &o.output;
        else if (name == "--manifest-url") target = &o.manifestURL;
        else if (name == "--previous" && forUpdate) target = &o.previous;
        else if (name == "--sign-key") target = &o.signKey;
        std::string jobs, days;
        if (name == "--jobs") target = &jobs;
        if (name == "--expires-in") target = &days;
        if (!target) return {{}, newError("unknown option " + quote(name) + " for " + commandName(o.command))};
        if (!inlineValue) {
            if (i + 1 >= args.size()) return {{}, newError(name + " needs a value")};
            value = args[++i];
        }
        *target = value;
        if (name == "--jobs") {
            int n = 0;
            bool digits = !jobs.empty() && jobs.size() <= 3 &&
                          std::all_of(jobs.begin(), jobs.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits) n = std::stoi(jobs);
            if (n < 1 || n > kMaxJobs) return {{}, newError("--jobs must be a whole number from 1 to 64")};
            o.jobs = n;
        }
        if (name == "--expires-in") {
            bool digits = !days.empty() && days.size() <= 5 &&
                          std::all_of(days.begin(), days.end(), [](char c) { return c >= '0' && c <= '9'; });
            int n = digits ? std::stoi(days) : 0;
            if (n < 1 || n > 36500) return {{}, newError("--expires-in must be a whole number of days from 1 to 36500")};
            o.expiresInDays = n;
        }
    }
    if (o.help) return {o, {}};
    if (isBlank(o.root)) return {{}, newError("--root is required")};
    if (isBlank(o.baseURL)) return {{}, newError("--base-url is required")};
    // The launcher refuses a manifest whose version is blank.
    if (isBlank(o.version)) return {{}, newError("--version is required and may not be blank")};
    if (seen.count("--output") && o.output.empty()) return {{}, newError("--output needs a file name")};
    if (seen.count("--previous") && isBlank(o.previous)) return {{}, newError("--previous needs a folder or a file")};
    if (seen.count("--sign-key") && isBlank(o.signKey)) return {{}, newError("--sign-key needs a key file")};
    if (!o.signKey.empty() && o.output.empty())
        return {{}, newError("--sign-key needs --output: the signature is written beside the manifest")};
    if (o.expiresInDays > 0 && o.signKey.empty()) return {{}, newError("--expires-in needs --sign-key")};
    return {o, {}};
}

Result<std::string> checkBaseURL(const std::string& raw, const std::string& manifestURL, Command c) {
    std::string base(trimSpace(raw));
    if (Error e = validateUpdateURL(base)) return {{}, prefixError("--base-url: ", e)};
    auto [u, err] = parseUrl(base);
    if (err) return {{}, prefixError("--base-url: ", err)};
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
    return {base, {}};
}

Result<std::string> checkMirrorURL(const std::string& raw) {
    auto [base, err] = checkBaseURL(raw, "", Command::Client);
    if (err) {
        std::string text = err.text();
        if (startsWith(text, "--base-url")) text = text.substr(10);
        return {{}, newError("--mirror " + std::string(trimSpace(raw)) + (startsWith(text, ":") ? "" : ":") + text)};
    }
    return {base, {}};
}

std::string fileURL(const std::string& base, const std::string& rel) { return base + "/" + escapePath(rel); }

bool skippedAsMetadata(const std::string& rel) { return skipClientMetadataPath(rel); }

std::string clientPathProblem(const std::string& rel) { return pathProblem(rel, validateClientRelativePath(rel)); }

std::string updatePathProblem(const std::string& rel) { return pathProblem(rel, validateRelativeUpdatePath(rel)); }

std::vector<Refusal> caseCollisions(const std::vector<std::string>& sortedRels) {
    std::map<std::string, std::string> first;
    std::vector<Refusal> out;
    for (const std::string& rel : sortedRels) {
        auto [it, fresh] = first.emplace(foldPath(rel), rel);
        if (!fresh) out.push_back({rel, "differs only in letter case from " + it->second + ", the same file on Windows"});
    }
    return out;
}

std::string webAliasRel(const std::string& rel) {
    auto [safe, changed] = webSafeClientRel(rel);
    return changed ? safe : std::string();
}

std::vector<std::string> deletedPaths(const std::vector<std::string>& previous, const std::vector<std::string>& current) {
    std::set<std::string> kept;
    for (const std::string& rel : current) kept.insert(foldPath(rel));
    std::set<std::string> gone;
    for (const std::string& rel : previous)
        if (!kept.count(foldPath(rel))) gone.insert(rel);
    return {gone.begin(), gone.end()};
}

Result<std::vector<std::string>> previousManifestPaths(std::string_view text) {
    // The launcher's own reading: surrounding white space and a byte-order mark ignored.
    text = trimSpace(text);
    if (startsWith(text, "\xEF\xBB\xBF")) text = trimSpace(text.substr(3));
    auto [m, err] = decodeManifest(text);
    if (err) return {{}, err};
    std::vector<std::string> out;
    for (const ManifestFile& f : m.Files) {
        std::string rel = path::toSlash(path::clean(trimSpace(f.Path)));
        while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        if (rel.empty() || rel == "." || skippedAsMetadata(rel)) continue;
        out.push_back(std::move(rel));
    }
    return {std::move(out), {}};
}

namespace {

// The base URL and the mirrors, only when there are mirrors.
std::string sourcesJSON(const std::string& base, const std::vector<std::string>& mirrors) {
    if (mirrors.empty()) return "";
    std::vector<std::string> bases;
    for (const std::string& m : mirrors) bases.push_back(m + "/");
    return ",\n  \"baseUrl\": " + jsonQuote(base + "/") + ",\n  \"mirrors\": " + stringListJSON(bases);
}

}  // namespace

std::string clientManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& mirrors,
                               const Stamps& stamps) {
    const std::string sources = sourcesJSON(base, mirrors);
    return "{\n  \"type\": " + jsonQuote(kClientManifestType) + ",\n  \"version\": " + jsonQuote(version) +
           stampsJSON(stamps) + sources + ",\n  \"files\": " + fileEntriesJSON(base, files) + "\n}\n";
}

std::string updateManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& deletes,
                               bool clearCache, const Stamps& stamps, const std::vector<std::string>& mirrors) {
    return "{\n  \"version\": " + jsonQuote(version) + stampsJSON(stamps) + sourcesJSON(base, mirrors) +
           ",\n  \"files\": " + fileEntriesJSON(base, files) +
           ",\n  \"delete\": " + stringListJSON(deletes) + ",\n  \"clearCache\": " + (clearCache ? "true" : "false") +
           "\n}\n";
}

Result<std::string> readPublicKeyText(std::string_view text) {
    if (text.find("-----BEGIN PUBLIC KEY-----") != std::string_view::npos) return pemDecode(text, "PUBLIC KEY");
    text = trimSpace(text);
    if (text.empty()) return {{}, newError("the key file is empty")};
    return base64Decode(text);
}

}  // namespace vdl::tool
