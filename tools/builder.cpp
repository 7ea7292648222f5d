/*
 * Turns command lines into checked Options, and lists of scanned files into the JSON text of
 * client and update manifests. The functions take text and lists and hand back values or errors;
 * they open no files and keep no state between calls, so reading, hashing and printing belong to
 * the caller. A base URL goes through checkBaseURL first, because fileURL joins paths to it on the
 * assumption that it has no trailing slash. Paths travel with forward slashes and are compared
 * through foldPath, so that names differing in ASCII letter case count as one file. A written
 * manifest can later be stamped again as text by restampManifest, which finds members by offset
 * instead of writing the document anew.
 */
#include "tools/builder.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "installer/manifest.h"
#include "delta/chunks.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sigformat.h"
#include "base/text.h"
#include "platform/timefmt.h"
#include "net/url.h"
#include "updater/policy.h"

namespace vdl::tool {
namespace {

// The error text of parseJobs and its three-digit limit repeat this bound, so they have to change
// along with it.
constexpr int kMaxJobs = 64;

// Serves the messages of parseArgs, which handles just these two commands itself; the other
// commands get their names from toolCommandName.
const char* commandName(Command c) { return c == Command::Client ? "client" : c == Command::Update ? "update" : ""; }

// Each member brings its own leading comma and none follows the last, so the result can go
// straight after a finished member: the manifest writers put it behind the version, and
// restampManifest inserts it at the same place. Empty stamps are left out, so an unsigned manifest
// gets an empty string here.
std::string stampsJSON(const Stamps& s) {
    std::string out;
    if (!s.issuedAt.empty()) out += ",\n  \"issuedAt\": " + jsonQuote(s.issuedAt);
    if (!s.expiresAt.empty()) out += ",\n  \"expiresAt\": " + jsonQuote(s.expiresAt);
    if (!s.manifestURL.empty()) out += ",\n  \"manifestUrl\": " + jsonQuote(s.manifestURL);
    return out;
}

// The length limit keeps the number within the range of the conversion that follows: std::stoi and
// std::stoll throw on overflow, and on text without digits. Signs, spaces and decimal points fail
// too, so "+8" and "1.5" are refused.
bool allDigits(const std::string& s, size_t maxLength) {
    return !s.empty() && s.size() <= maxLength && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text that is not a number becomes 0 and so fails the same range check as a real 0, which gives
// one message for both. "8" is stored as 8; "65", "0" and "1000" are refused, the last because it
// has four digits. On failure out keeps its old value.
Error parseJobs(const std::string& text, int& out) {
    int n = allDigits(text, 3) ? std::stoi(text) : 0;
    if (n < 1 || n > kMaxJobs) return newError("--jobs must be a whole number from 1 to 64");
    out = n;
    return {};
}

// Stores the exponent, not the size: "64K" parses to 65536, which equals 1 << 16, so out becomes
// 16. A size between two powers, such as 48K, matches no turn of the loop and ends in the error,
// as does text that parseSize rejects.
Error parseChunkAverage(const std::string& text, uint32_t& out) {
    auto [size, err] = parseSize(text);
    // The parse error is part of the loop condition, so a failed parse skips the loop and falls
    // through to the one message that names the accepted range.
    for (uint32_t bits = kChunkAverageBitsMin; !err && bits <= kChunkAverageBitsMax; ++bits)
        if (size == int64_t(1) << bits) {
            out = bits;
            return {};
        }
    return newError("--chunk-average must be a power of two from 4K to 1M");
}

// Works like parseJobs with five digits, enough for the upper bound of 36500. Because 0 cannot be
// entered, parseArgs may read any value above 0 as proof that the option was given.
Error parseExpiresIn(const std::string& text, int& out) {
    int n = allDigits(text, 5) ? std::stoi(text) : 0;
    if (n < 1 || n > 36500) return newError("--expires-in must be a whole number of days from 1 to 36500");
    out = n;
    return {};
}

// Names the commands that parseToolCommand handles, for its error texts.
const char* toolCommandName(Command c) {
    switch (c) {
        case Command::Keygen: return "keygen";
        case Command::Verify: return "verify";
        case Command::Sign: return "sign";
        case Command::Diff: return "diff";
        case Command::Check: return "check";
        default: return "";
    }
}

// keygen, verify, sign, diff and check: their own small sets of options.
Result<Options> parseToolCommand(Command c, const std::vector<std::string>& args) {
    // Options and positional arguments may come in any order; the positional ones are collected
    // first and given their meaning after the loop, once their number is known. Arguments with a
    // single dash, -h apart, count as positional.
    Options o;
    o.command = c;
    const std::string cmd = toolCommandName(c);
    std::set<std::string> seen;
    std::vector<std::string> positional;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i], value;
        if (name == "--help" || name == "-h") {
            // Parsing goes on after a help request, so a mistake elsewhere on the line is still
            // reported; what help waives is the check for required arguments further down.
            o.help = true;
            continue;
        }
        if (!startsWith(name, "--")) {
            positional.push_back(name);
            continue;
        }
        bool inlineValue = false;
        // Splits at the first equals sign, so a value may itself contain one: "--key=a=b" gives
        // the name "--key" and the value "a=b".
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        // A flag has to be handled before the value is fetched, or it would swallow the argument
        // after it: in "check --deep URL" the URL would become the value of --deep.
        if (c == Command::Check && name == "--deep") {
            if (inlineValue) return {{}, newError(name + " takes no value")};
            o.deep = true;
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) return {{}, newError(name + " needs a value")};
            // Advancing i here consumes the value, so the loop does not read it again as an option
            // or a positional argument. The next argument is taken whatever it looks like, even
            // when it begins with two dashes.
            value = args[++i];
        }
        // --key may name several public keys, any of which may have signed.
        if (name == "--key" && (c == Command::Verify || c == Command::Check)) {
            // Handled ahead of the duplicate check below, which would refuse the second key. For
            // sign, --key names the single private key and does go through that check.
            if (isBlank(value)) return {{}, newError("--key needs a key file")};
            o.publicKeys.push_back(value);
            continue;
        }
        // The name is recorded before it is known to be valid; an unknown name still ends in an
        // error in the chain below.
        if (!seen.insert(name).second) return {{}, newError(name + " given twice")};
        Error e;
        if (c == Command::Keygen && name == "--private") o.privateKey = value;
        else if (c == Command::Keygen && name == "--public") o.publicKey = value;
        else if (c == Command::Sign && name == "--key") o.signKey = value;
        else if (c == Command::Sign && name == "--expires-in") e = parseExpiresIn(value, o.expiresInDays);
        else if (c == Command::Diff && name == "--cache") o.cacheFile = value;
        else if ((c == Command::Diff || c == Command::Check) && name == "--jobs") e = parseJobs(value, o.jobs);
        else return {{}, newError("unknown option " + quote(name) + " for " + cmd)};
        if (e) return {{}, e};
    }
    if (o.help) return {o, {}};
    // How many positional arguments the command takes: none for keygen, two for diff, one for
    // verify, sign and check. Too many is an error here; too few leaves manifest or newer empty,
    // which the switch below reports in the command's own words.
    const size_t wanted = c == Command::Keygen ? 0 : c == Command::Diff ? 2 : 1;
    if (positional.size() > wanted) return {{}, newError("unexpected argument " + quote(positional[wanted]))};
    // The first positional argument always lands in manifest, whatever the command: for diff it is
    // OLD, and for check it is the URL.
    if (positional.size() == wanted && wanted > 0) o.manifest = positional[0];
    if (positional.size() == 2) o.newer = positional[1];
    switch (c) {
        case Command::Keygen:
            if (isBlank(o.privateKey) || isBlank(o.publicKey))
                return {{}, newError("keygen needs --private FILE and --public FILE")};
            break;
        case Command::Verify:
            if (o.publicKeys.empty() || isBlank(o.manifest))
                return {{}, newError("verify needs --key PUBLIC and the manifest file")};
            break;
        case Command::Sign:
            if (isBlank(o.signKey) || isBlank(o.manifest)) return {{}, newError("sign needs --key FILE and the manifest file")};
            break;
        case Command::Diff:
            if (isBlank(o.manifest) || isBlank(o.newer)) return {{}, newError("diff needs OLD and NEW")};
            break;
        case Command::Check:
            if (isBlank(o.manifest)) return {{}, newError("check needs the manifest's URL")};
            break;
        default: break;
    }
    return {o, {}};
}

// Windows compares file names without regard to letter case.
std::string foldPath(std::string_view rel) { return toLowerAscii(rel); }

// Why the launcher would not place a file where the folder holds it: a refusal
// of its rule, or a path that its rule reads differently (white space trimmed,
// elements folded away).
std::string pathProblem(const std::string& rel, const Result<std::string>& checked) {
    // The backslash test comes first because it gives the clearest reason. The last test compares
    // the launcher's reading with the path in native form, since checked.value uses the platform's
    // separators. An empty result means the path is accepted unchanged.
    if (rel.find('\\') != std::string::npos) return "name holding a backslash, which Windows reads as a folder separator";
    if (checked.err) return checked.err.text();
    if (checked.value != path::fromSlash(rel)) return "the launcher would read this path as " + quote(checked.value);
    return "";
}

// Writes the array by hand with fixed indentation and in the order of the list, so equal input
// gives equal bytes. The block entry is nested in the chunk entry: a file without chunksRel gets
// neither, even if blocksRel is set. Each comma depends on whether another member follows, because
// JSON allows none after the last.
std::string fileEntriesJSON(const std::string& base, const std::vector<ScannedFile>& files) {
    if (files.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < files.size(); ++i) {
        const ScannedFile& f = files[i];
        out += "    {\n";
        out += "      \"path\": " + jsonQuote(f.rel) + ",\n";
        out += "      \"url\": " + jsonQuote(fileURL(base, f.rel)) + ",\n";
        out += "      \"sha256\": " + jsonQuote(f.sha256) + ",\n";
        out += "      \"size\": " + std::to_string(f.size) + (f.chunksRel.empty() ? "\n" : ",\n");
        if (!f.chunksRel.empty()) {
            out += "      \"chunks\": {\n";
            out += "        \"url\": " + jsonQuote(fileURL(base, f.chunksRel)) + ",\n";
            out += "        \"sha256\": " + jsonQuote(f.chunksSha256) + ",\n";
            out += "        \"size\": " + std::to_string(f.chunksSize) + (f.blocksRel.empty() ? "\n" : ",\n");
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

// An empty list is written as "[]" on one line. The indentation fits a member of the top-level
// object, which is where the delete list and the mirrors go.
std::string stringListJSON(const std::vector<std::string>& list) {
    if (list.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < list.size(); ++i) out += "    " + jsonQuote(list[i]) + (i + 1 < list.size() ? ",\n" : "\n");
    return out + "  ]";
}

}  // namespace

namespace {
// Shared by the help of client and update so that both pages describe signing alike. The default
// number of days is taken from the constant that signingStamps uses, so the text follows when the
// constant changes.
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

namespace {
// What both client and update take about the folder and its hashing.
std::string folderOptions() {
    return "  --exclude GLOB      leave out what GLOB names below DIR; may be repeated. Case\n"
           "                      is ignored; * and ? stay within a name, ** crosses\n"
           "                      folders; without a /, GLOB names a file or folder at any\n"
           "                      depth (*.bak, WTF), with one a path from DIR (Interface/\n"
           "                      AddOns/Debug); a folder is left out with all it holds\n"
           "  --allow-player-data publish WTF/, Cache/, Screenshots/, Errors/ and Logs/,\n"
           "                      which are refused by default: they hold the settings,\n"
           "                      account names and files of whoever played from DIR\n"
           "  --cache FILE        keep the files' digests in FILE and read again only files\n"
           "                      whose size, modification time or inode changed; it trusts\n"
           "                      these stamps (off by default)\n"
           "  --jobs N            files hashed at once (default: one per processor)\n"
           "  --chunk-min SIZE    files of SIZE and more (default 4M) get a chunk index in\n"
           "                      DIR/" + std::string(kChunkFolder) + "/, so that launchers holding an older or\n"
           "                      damaged copy fetch only the parts that differ\n"
           "  --chunk-average SIZE  the chunks' average size, a power of two from 4K to 1M\n"
           "                      (default 64K); smaller chunks fetch less for scattered\n"
           "                      small changes but make larger indexes\n"
           "  --no-chunks         write no chunk index and leave DIR/" + std::string(kChunkFolder) + "/ as it is\n";
}
}  // namespace

// Commands with a page of their own return early; Help, and any command without a branch here,
// gets the summary at the end. The texts state behaviour that is enforced elsewhere, such as
// limits, defaults and exit codes, so a change there has to be repeated here. Folder names and the
// default expiry are inserted from their constants.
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
               "overwritten, and a run that fails leaves neither file behind.\n"
               "\n"
               "Exit codes: 0 written, 1 a file exists or could not be written, 2 bad usage.\n";
    if (c == Command::Verify)
        return "Usage: " + name +
               " verify --key PUBLIC [--key PUBLIC]... MANIFEST\n"
               "\n"
               "Checks MANIFEST against its signature MANIFEST.sig as the launcher does, with\n"
               "the public keys in the files PUBLIC (the one-line key, or a PEM public key),\n"
               "any of which may have signed, and that the manifest has an expiry time that\n"
               "has not passed. Says which key verified.\n"
               "\n"
               "Exit codes: 0 valid, 1 not valid (the reason is printed), 2 bad usage.\n";
    if (c == Command::Sign)
        return "Usage: " + name +
               " sign --key FILE [--expires-in DAYS] MANIFEST\n"
               "\n"
               "Signs the manifest file MANIFEST again without its files: a new \"issuedAt\"\n"
               "and \"expiresAt\" replace the old, every other byte (its \"manifestUrl\" too)\n"
               "stays, and the signature goes to MANIFEST.sig. Both are written under\n"
               "temporary names and renamed into place, the signature first. Copy the\n"
               "manifest to the machine that keeps the key, sign it there and copy both back:\n"
               "the key never needs to be on the web server.\n"
               "\n"
               "  --key FILE          the PKCS#8 PEM private key\n"
               "  --expires-in DAYS   players' launchers refuse the manifest DAYS days from now\n"
               "                      (default " + std::to_string(kDefaultExpiryDays) + "); sign it again before then\n"
               "\n"
               "Exit codes: 0 signed, 1 not a manifest, an unusable key or a write error,\n"
               "2 bad usage.\n";
    if (c == Command::Diff)
        return "Usage: " + name +
               " diff [--cache FILE] [--jobs N] OLD NEW\n"
               "\n"
               "Lists what changes from OLD to NEW, each a client folder or a manifest file:\n"
               "the files changed, added and deleted, and the bytes a player on OLD downloads\n"
               "to reach NEW. With two folders it also tells what a player holding the\n"
               "changed files downloads when they have chunk indexes (files from 4 MiB): the\n"
               "indexes and the chunks of the new files that the old ones lack.\n"
               "\n"
               "Exit codes: 0 compared, 1 a read error, 2 bad usage.\n";
    if (c == Command::Check)
        return "Usage: " + name +
               " check [--key PUBLIC]... [--deep] [--jobs N] URL\n"
               "\n"
               "Checks a published manifest on the live server as players' launchers meet it:\n"
               "fetches the manifest at URL and its signature URL.sig, verifies them with the\n"
               "keys PUBLIC, and asks every file on the manifest's host, on every mirror and\n"
               "in the " + std::string(kWebAliasFolder) + " copies for its headers and one byte by a range request.\n"
               "Reports missing files, wrong sizes, servers that do not answer ranges with 206,\n"
               "stale or missing signatures and cache headers that would keep a stale .sig.\n"
               "\n"
               "  --key PUBLIC        a public key that may have signed; may be repeated\n"
               "  --deep              also download every file from every server and check its\n"
               "                      SHA-256\n"
               "  --jobs N            requests at once (default: 8)\n"
               "\n"
               "Exit codes: 0 no problem found, 1 problems (each is printed), 2 bad usage.\n";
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
               "                      standard output; FILE must lie outside DIR\n"
               "  --manifest-url URL  where the manifest will be served: its host must be the\n"
               "                      host of --base-url, as the launcher demands. A signed\n"
               "                      manifest names it, and launchers refuse it elsewhere\n"
               "  --mirror URL        another http or https address that serves a copy of\n"
               "                      DIR (with its " + std::string(kWebAliasFolder) + "/ folder); may be repeated. The\n"
               "                      launcher fetches a file from the next mirror when a\n"
               "                      server fails, resuming where it stopped\n"
               "  --spread            launchers start each file at a server of their own\n"
               "                      choosing among URL and the mirrors, so that players\n"
               "                      share the load; without it every file is asked first\n"
               "                      from URL\n"
               "  --no-web-alias      do not create or tidy DIR/" + std::string(kWebAliasFolder) + "/\n"
               + folderOptions() + signingOptions() +
               "  --help              this text\n"
               "\n"
               "Files the launcher ignores (Thumbs.db, desktop.ini, .DS_Store, *.log, the\n"
               "launcher's own files and these tools) are left out. Every path the launcher\n"
               "would refuse and every file of player data is reported, and nothing is\n"
               "written. So is a manifest larger than the launcher reads (16 MiB). The\n"
               "web-alias copy goes to DIR/" + std::string(kWebAliasFolder) + "/ (hard links where the file system\n"
               "allows, copies otherwise); files there that no longer belong to the client are\n"
               "removed. A line on standard error tells what was written.\n"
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
               "  --previous PATH     an earlier version's client folder or manifest file; may\n"
               "                      be repeated. Its files that DIR no longer holds are to\n"
               "                      be deleted, and so is what its \"delete\" list named,\n"
               "                      unless DIR holds it again\n"
               "  --allow-mass-delete publish an update that deletes more than a tenth of an\n"
               "                      earlier version's files, or any *.MPQ archive\n"
               "  --clear-cache       players' Cache folder is cleared after the update\n"
               "  --require-update    players may not start the game on the client they have\n"
               "                      when this update fails (honoured only when signed)\n"
               "  --output FILE       write the manifest to FILE (replaced whole) instead of\n"
               "                      standard output; FILE must lie outside DIR\n"
               "  --manifest-url URL  where the manifest will be served: its host must be the\n"
               "                      host of --base-url, as the launcher demands. A signed\n"
               "                      manifest names it, and launchers refuse it elsewhere\n"
               "  --mirror URL        another http or https address that serves a copy of\n"
               "                      DIR; may be repeated. The launcher fetches a file from\n"
               "                      the next mirror when a server fails. A mirror on another\n"
               "                      host than the manifest's is used only by launchers that\n"
               "                      verified the manifest's signature (--sign-key)\n"
               "  --spread            launchers start each file at a server of their own\n"
               "                      choosing among those they may use, so that players\n"
               "                      share the load\n"
               "  --launcher FILE.exe offer this launcher executable to launchers older than\n"
               "                      the version in its version record (a 64-bit window\n"
               "                      program, at most 64 MiB); launchers take it only from a\n"
               "                      signed manifest\n"
               "  --launcher-url URL  where FILE.exe is served (default: its file name beside\n"
               "                      --manifest-url)\n"
               + folderOptions() + signingOptions() +
               "  --help              this text\n"
               "\n"
               "Files the launcher ignores (Thumbs.db, desktop.ini, .DS_Store, *.log, the\n"
               "launcher's own files and these tools) are left out. The launcher never accepts\n"
               "programs or scripts (.exe, .dll, .bat, .js, ...), its own files or its work\n"
               "folders through an update: every such file and every file of player data is\n"
               "reported, and nothing is written. So is a manifest larger than the launcher\n"
               "reads (2 MiB). A line on standard error tells what was written.\n"
               "\n"
               "Exit codes: 0 written, 1 a refused file or a read or write error, 2 bad usage.\n";
    return "Usage:\n"
           "  " + name + " client --root DIR --base-url URL --version TEXT [--output FILE]\n"
           "                         [--mirror URL]... [--spread] [--no-web-alias]\n"
           "                         [--manifest-url URL] [--exclude GLOB]...\n"
           "                         [--allow-player-data] [--cache FILE] [--jobs N]\n"
           "                         [--sign-key FILE [--expires-in DAYS]]\n"
           "  " + name + " update --root DIR --base-url URL --version TEXT\n"
           "                         [--previous DIR|MANIFEST.json]... [--allow-mass-delete]\n"
           "                         [--clear-cache] [--require-update] [--output FILE] [--manifest-url URL]\n"
           "                         [--launcher FILE.exe [--launcher-url URL]]\n"
           "                         [--mirror URL]... [--spread] [--exclude GLOB]...\n"
           "                         [--allow-player-data] [--cache FILE] [--jobs N]\n"
           "                         [--sign-key FILE [--expires-in DAYS]]\n"
           "  " + name + " keygen --private FILE --public FILE\n"
           "  " + name + " sign --key FILE [--expires-in DAYS] MANIFEST\n"
           "  " + name + " verify --key PUBLIC [--key PUBLIC]... MANIFEST\n"
           "  " + name + " diff [--cache FILE] [--jobs N] OLD NEW\n"
           "  " + name + " check [--key PUBLIC]... [--deep] [--jobs N] URL\n"
           "  " + name + " --help | <command> --help\n"
           "\n"
           "Builds what the Vendral Launcher reads from a realm's web server:\n"
           "  client   the full-client manifest and the web-alias copy of a client folder\n"
           "  update   the update manifest of a client folder\n"
           "  keygen   a key for signing manifests (client and update --sign-key FILE)\n"
           "  sign     signs a written manifest again, without its files\n"
           "  verify   checks a signed manifest as the launcher does\n"
           "  diff     what a player on one version downloads to reach another\n"
           "  check    a published manifest checked on the live server\n"
           "\n"
           "Paths are listed sorted, with forward slashes; the output is the same bytes for\n"
           "the same folder on Linux and on Windows.\n";
}

// Expects the arguments without the program's name, so args[0] is the command. The small commands
// go to parseToolCommand; client and update share the loop below. Checks that concern one option
// sit in the loop, and those that depend on several options wait until after it, so the order in
// which options are given does not matter.
Result<Options> parseArgs(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) return {{}, newError("no command given")};
    const std::string& cmd = args[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        o.command = Command::Help;
        o.help = true;
        return {o, {}};
    }
    if (cmd == "keygen") return parseToolCommand(Command::Keygen, args);
    if (cmd == "verify") return parseToolCommand(Command::Verify, args);
    if (cmd == "sign") return parseToolCommand(Command::Sign, args);
    if (cmd == "diff") return parseToolCommand(Command::Diff, args);
    if (cmd == "check") return parseToolCommand(Command::Check, args);
    if (cmd == "client") {
        o.command = Command::Client;
    } else if (cmd == "update") {
        o.command = Command::Update;
    } else {
        return {{}, newError("unknown command " + quote(cmd) + " (use client, update, keygen, sign, verify, diff or check)")};
    }
    std::set<std::string> seen;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool inlineValue = false;
        // Unlike in parseToolCommand, a word without leading dashes is not collected: client and
        // update take no positional arguments, so it finds no target below and is reported as an
        // unknown option.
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
        // An option of the other command matches none of the tables below, so "client
        // --clear-cache" ends in the "unknown option" error instead of being ignored.
        const bool forClient = o.command == Command::Client, forUpdate = o.command == Command::Update;
        // Options that may be given more than once.
        std::vector<std::string>* list = nullptr;
        if (name == "--mirror") list = &o.mirrors;
        if (name == "--exclude") list = &o.excludes;
        if (name == "--previous" && forUpdate) list = &o.previous;
        if (list) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) return {{}, newError(name + " needs a value")};
                value = args[++i];
            }
            // Mirrors are not tested for blankness here; their addresses are judged as a whole by
            // checkMirrorURL.
            if (name == "--exclude" && isBlank(value)) return {{}, newError("--exclude needs a pattern")};
            if (name == "--previous" && isBlank(value)) return {{}, newError("--previous needs a folder or a file")};
            list->push_back(value);
            continue;
        }
        // Repeatable options have already left the loop body, so a name seen twice here is a real
        // duplicate. The set is used again after the loop to tell an option given with an empty
        // value from one not given at all.
        if (!seen.insert(name).second) return {{}, newError(name + " given twice")};
        // The flags have to be known before a value is fetched, since they take none. A new flag
        // needs an entry here and an assignment in the block below; with the first alone it would
        // be accepted without effect.
        bool isFlag = (forClient && name == "--no-web-alias") || (forUpdate && name == "--clear-cache") ||
                      (forUpdate && name == "--require-update") ||
                      name == "--spread" || name == "--no-chunks" ||
                      name == "--allow-player-data" || (forUpdate && name == "--allow-mass-delete");
        if (isFlag) {
            if (inlineValue) return {{}, newError(name + " takes no value")};
            if (name == "--no-web-alias") o.webAlias = false;
            if (name == "--clear-cache") o.clearCache = true;
            if (name == "--require-update") o.requireUpdate = true;
            if (name == "--allow-player-data") o.allowPlayerData = true;
            if (name == "--allow-mass-delete") o.allowMassDelete = true;
            if (name == "--spread") o.spread = true;
            if (name == "--no-chunks") o.chunks = false;
            continue;
        }
        // Most values are plain text and go directly to their field through this pointer. If it is
        // still null after all the comparisons, the option is unknown.
        std::string* target = nullptr;
        if (name == "--root") target = &o.root;
        else if (name == "--base-url") target = &o.baseURL;
        else if (name == "--version") target = &o.version;
        else if (name == "--output") target = &o.output;
        else if (name == "--manifest-url") target = &o.manifestURL;
        else if (name == "--sign-key") target = &o.signKey;
        else if (name == "--cache") target = &o.cacheFile;
        else if (name == "--launcher" && forUpdate) target = &o.launcherFile;
        else if (name == "--launcher-url" && forUpdate) target = &o.launcherURL;
        // Values that need parsing land in these strings first and are converted after the
        // assignment. They share the fetching of the value with the plain options, and their
        // errors surface in the same turn of the loop.
        std::string jobs, days, chunkMin, chunkAverage;
        if (name == "--jobs") target = &jobs;
        if (name == "--expires-in") target = &days;
        if (name == "--chunk-min") target = &chunkMin;
        if (name == "--chunk-average") target = &chunkAverage;
        if (!target) return {{}, newError("unknown option " + quote(name) + " for " + commandName(o.command))};
        if (!inlineValue) {
            if (i + 1 >= args.size()) return {{}, newError(name + " needs a value")};
            value = args[++i];
        }
        *target = value;
        if (name == "--jobs")
            if (Error e = parseJobs(jobs, o.jobs)) return {{}, e};
        if (name == "--expires-in")
            if (Error e = parseExpiresIn(days, o.expiresInDays)) return {{}, e};
        if (name == "--chunk-min") {
            // "4M" gives 4194304. A size of 0 parses but is refused, so the threshold stored is at
            // least one byte.
            auto [size, serr] = parseSize(chunkMin);
            if (serr || size < 1) return {{}, newError("--chunk-min needs a size such as 4M")};
            o.chunkMin = size;
        }
        if (name == "--chunk-average")
            if (Error e = parseChunkAverage(chunkAverage, o.chunkAverageBits)) return {{}, e};
    }
    // Returned before the required options are checked, so "client --help" works without --root
    // and the others.
    if (o.help) return {o, {}};
    if (isBlank(o.root)) return {{}, newError("--root is required")};
    if (isBlank(o.baseURL)) return {{}, newError("--base-url is required")};
    // The launcher refuses a manifest whose version is blank.
    if (isBlank(o.version)) return {{}, newError("--version is required and may not be blank")};
    // An empty output field is otherwise taken to mean standard output, so an explicit but empty
    // --output, as a script with an unset variable would give, has to be caught through seen.
    if (seen.count("--output") && o.output.empty()) return {{}, newError("--output needs a file name")};
    if (seen.count("--sign-key") && isBlank(o.signKey)) return {{}, newError("--sign-key needs a key file")};
    if (seen.count("--cache") && isBlank(o.cacheFile)) return {{}, newError("--cache needs a file name")};
    if (!o.signKey.empty() && o.output.empty())
        return {{}, newError("--sign-key needs --output: the signature is written beside the manifest")};
    // The number of days would have no effect on an unsigned manifest, because the expiry is
    // written as part of the signing stamps.
    if (o.expiresInDays > 0 && o.signKey.empty()) return {{}, newError("--expires-in needs --sign-key")};
    // The defaults of chunkMin and chunkAverageBits look the same as values typed in, so seen is
    // asked whether the user named them.
    if (!o.chunks && (seen.count("--chunk-min") || seen.count("--chunk-average")))
        return {{}, newError("--no-chunks cannot be given with --chunk-min or --chunk-average")};
    if (o.spread && o.mirrors.empty()) return {{}, newError("--spread needs --mirror: one server has no one to share with")};
    if (seen.count("--launcher") && isBlank(o.launcherFile)) return {{}, newError("--launcher needs an executable")};
    if (seen.count("--launcher-url") && o.launcherFile.empty()) return {{}, newError("--launcher-url needs --launcher")};
    // Launchers take a new launcher only from a manifest that names the address it is served at.
    if (!o.launcherFile.empty() && isBlank(o.manifestURL))
        return {{}, newError("--launcher needs --manifest-url: launchers take a new launcher only from a manifest "
                             "that names its own address")};
    return {o, {}};
}

// Returns the base trimmed and without trailing slashes, the form that fileURL and sourcesJSON
// build on. An empty manifestURL skips the comparison of hosts, which checkMirrorURL relies on,
// because a mirror may be on another host.
Result<std::string> checkBaseURL(const std::string& raw, const std::string& manifestURL, Command c) {
    std::string base(trimSpace(raw));
    if (Error e = validateUpdateURL(base)) return {{}, prefixError("--base-url: ", e)};
    auto [u, err] = parseUrl(base);
    if (err) return {{}, prefixError("--base-url: ", err)};
    // File paths are appended to the end of the base, so behind a query or a fragment they would
    // no longer be part of the path. The search for '#' catches a bare one at the end, which
    // leaves the parsed fragment empty, as forceQuery does for a bare question mark.
    if (!u.rawQuery.empty() || u.forceQuery || !u.fragment.empty() || base.find('#') != std::string::npos)
        return {{}, newError("--base-url may not hold a query or a fragment")};
    // The launcher leaves a URL that already points into the alias folder alone.
    if (c == Command::Client && toLowerAscii(u.path + "/").find(kWebAliasSegment) != std::string::npos)
        return {{}, newError("--base-url may not point into the web-alias folder")};
    if (!manifestURL.empty()) {
        if (Error e = validateUpdateURL(manifestURL)) return {{}, prefixError("--manifest-url: ", e)};
        auto [m, merr] = parseUrl(trimSpace(manifestURL));
        if (merr) return {{}, prefixError("--manifest-url: ", merr)};
        // Letter case is ignored because host names do not depend on it.
        if (!equalFold(m.host, u.host))
            return {{}, newError("--base-url host " + quote(u.host) + " differs from the manifest's host " +
                                 quote(m.host) + ": the launcher downloads files only from the manifest's host")};
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return {base, {}};
}

// Puts a mirror through the rules of a base URL, with no manifest to compare hosts with and with
// the client's ban on the alias folder, for both commands. Errors therefore speak of --base-url
// and are reworded below.
Result<std::string> checkMirrorURL(const std::string& raw) {
    auto [base, err] = checkBaseURL(raw, "", Command::Client);
    if (err) {
        std::string text = err.text();
        // 10 is the length of "--base-url". The rest begins either with a colon, as in ": reason",
        // or with a space, as in " may not hold a query"; the next line adds a colon just in the
        // second case, so both read as "--mirror ADDRESS: reason".
        if (startsWith(text, "--base-url")) text = text.substr(10);
        return {{}, newError("--mirror " + std::string(trimSpace(raw)) + (startsWith(text, ":") ? "" : ":") + text)};
    }
    return {base, {}};
}

// The name comes from the digest of the file's content, not from its path: files with equal
// content share one index, and changed content gets a new name, so an index never has to be
// rewritten for other content under the same name.
std::string chunkIndexRel(const std::string& sha256) { return std::string(kChunkFolder) + "/" + sha256 + ".chunks"; }
std::string blockFileRel(const std::string& sha256) { return std::string(kChunkFolder) + "/" + sha256 + ".blocks"; }

// Accepts whole numbers with an optional suffix in either letter case, always in powers of 1024:
// "64K" is 64 << 10, or 65536, and "4MiB" is 4 << 20, or 4194304. A suffix needs something before
// it, so a bare "k" stays as it is and fails the digit test. A number without a suffix counts
// bytes.
Result<int64_t> parseSize(const std::string& text) {
    std::string t = toLowerAscii(std::string(trimSpace(text)));
    int shift = 0;
    for (auto [suffix, bits] : {std::pair{"kib", 10}, {"mib", 20}, {"gib", 30}, {"k", 10}, {"m", 20}, {"g", 30}})
        if (t.size() > std::strlen(suffix) && endsWith(t, suffix)) {
            t.resize(t.size() - std::strlen(suffix));
            shift = bits;
            break;
        }
    if (!allDigits(t, 12)) return {0, newError("not a size: " + quote(text))};
    return {std::stoll(t) << shift, {}};
}

// Needs a base without a trailing slash, as checkBaseURL returns it, or the URL would hold two in
// a row. The relative path alone is escaped; the base is already a URL. With an empty base the
// result is the escaped path behind one slash, which launcherEntryURL uses.
std::string fileURL(const std::string& base, const std::string& rel) { return base + "/" + escapePath(rel); }

// Matches the whole text, not a part of it, ignoring ASCII letter case. Ordinary characters and ?
// are consumed one by one in the loop; each star tries every length it may cover and lets a
// recursive call match the rest. Patterns with many stars therefore cost far more than plain ones.
bool globMatch(std::string_view p, std::string_view t) {
    while (!p.empty()) {
        if (startsWith(p, "**")) {
            std::string_view rest = p.substr(2);
            if (startsWith(rest, "/")) {  // no folder, or any number of whole folders
                rest.remove_prefix(1);
                if (globMatch(rest, t)) return true;
                for (size_t i = 0; i < t.size(); ++i)
                    if (t[i] == '/' && globMatch(rest, t.substr(i + 1))) return true;
                return false;
            }
            for (size_t i = 0; i <= t.size(); ++i)
                if (globMatch(rest, t.substr(i))) return true;
            return false;
        }
        if (p[0] == '*') {
            std::string_view rest = p.substr(1);
            for (size_t i = 0; i <= t.size(); ++i) {
                if (globMatch(rest, t.substr(i))) return true;
                if (i < t.size() && t[i] == '/') break;
            }
            return false;
        }
        if (t.empty()) return false;
        if (p[0] == '?' ? t[0] == '/' : lowerAscii(p[0]) != lowerAscii(t[0])) return false;
        p.remove_prefix(1);
        t.remove_prefix(1);
    }
    // The pattern is used up, so the match holds only if the text is too; without this test "WTF"
    // would match "WTF2".
    return t.empty();
}

// A pattern is tried against each folder on the way to rel as well as rel itself, so excluding a
// folder also excludes what it holds, even when the caller passes in just the files. isFolder says
// what the last element is; the elements before it are folders in any case.
bool excludedPath(const std::vector<std::string>& patterns, const std::string& rel, bool isFolder) {
    for (const std::string& raw : patterns) {
        std::string p = path::toSlash(trimSpace(raw));
        const bool foldersOnly = endsWith(p, "/");
        while (endsWith(p, "/")) p.pop_back();
        while (startsWith(p, "./")) p.erase(0, 2);
        while (startsWith(p, "/")) p.erase(0, 1);
        // A pattern of nothing but slashes or "./" is empty by now and excludes nothing.
        if (p.empty()) continue;
        const bool anyDepth = p.find('/') == std::string::npos;
        // Every folder on the way and the path itself.
        for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
            // For "Interface/AddOns/Debug/a.lua" end stops at each slash in turn and is npos in
            // the last turn, which ends the loop after the file name has been tried.
            end = rel.find('/', start);
            const bool folder = end != std::string::npos || isFolder;
            // A pattern written with a trailing slash, such as "Logs/", does not exclude a file
            // named Logs, but does exclude a folder of that name and its contents.
            if (foldersOnly && !folder) continue;
            // A pattern without a slash is compared with the single element, so "Debug" fits the
            // third element of the path above. One with a slash is compared with the path from the
            // start up to this element, so "Interface/AddOns/Debug" fits in the same turn.
            std::string_view subject = anyDepth ? std::string_view(rel).substr(start, end == std::string::npos ? end : end - start)
                                                : std::string_view(rel).substr(0, end);
            if (globMatch(p, subject)) return true;
        }
    }
    return false;
}

namespace {
// The name serves both for matching and for display, and what completes the sentence in
// playerDataReason.
struct PlayerFolder {
    const char* name;
    const char* what;
};
// The help text in folderOptions lists the same folders, so an entry added here belongs there as
// well.
constexpr PlayerFolder kPlayerFolders[] = {
    {"WTF", "settings, account names and saved variables"},
    {"Cache", "cached game data"},
    {"Screenshots", "screenshots"},
    {"Errors", "crash reports"},
    {"Logs", "logs"},
};
}  // namespace

// Looks at the first element alone, so "Interface/Cache/x" is not player data, and a top-level
// file named "Logs" is not either, since it has no slash. The result is the spelling of the table,
// not that of rel: "wtf/Config.wtf" gives "WTF".
std::string playerDataFolder(const std::string& rel) {
    size_t slash = rel.find('/');
    if (slash == std::string::npos) return "";
    for (const PlayerFolder& f : kPlayerFolders)
        if (equalFold(std::string_view(rel).substr(0, slash), f.name)) return f.name;
    return "";
}

// Compares the folder exactly, so it expects the spelling returned by playerDataFolder; any other
// would leave the description empty.
std::string playerDataReason(const std::string& folder) {
    std::string what;
    for (const PlayerFolder& f : kPlayerFolders)
        if (folder == f.name) what = f.what;
    return "player data (" + folder + "/ holds the " + what + " of whoever played from this folder); leave it out " +
           "with --exclude " + folder + " or publish it with --allow-player-data";
}

// Leaves the choice to the launcher's own rule, so the tool does not publish files that the
// launcher would ignore.
bool skippedAsMetadata(const std::string& rel) { return skipClientMetadataPath(rel); }

// This and updatePathProblem differ in the launcher rule they ask: a full client may hold files,
// such as programs, that an update may not. Both return an empty string for an acceptable path.
std::string clientPathProblem(const std::string& rel) { return pathProblem(rel, validateClientRelativePath(rel)); }

std::string updatePathProblem(const std::string& rel) { return pathProblem(rel, validateRelativeUpdatePath(rel)); }

// The first path of each folded name is kept and every later one is refused with a reference to
// it. With sorted input, "Data/A.txt" comes before "Data/a.txt", so the second is reported, and
// the same way on each run.
std::vector<Refusal> caseCollisions(const std::vector<std::string>& sortedRels) {
    std::map<std::string, std::string> first;
    std::vector<Refusal> out;
    for (const std::string& rel : sortedRels) {
        auto [it, fresh] = first.emplace(foldPath(rel), rel);
        if (!fresh) out.push_back({rel, "differs only in letter case from " + it->second + ", the same file on Windows"});
    }
    return out;
}

// An empty result means that the path can be served as it is and needs no alias copy.
std::string webAliasRel(const std::string& rel) {
    auto [safe, changed] = webSafeClientRel(rel);
    return changed ? safe : std::string();
}

// A file whose spelling changed in letter case alone counts as kept: listing it would make Windows
// players delete the file they have just received. The result is sorted, free of exact repeats and
// spelled as in the previous version.
std::vector<std::string> deletedPaths(const std::vector<std::string>& previous, const std::vector<std::string>& current) {
    std::set<std::string> kept;
    for (const std::string& rel : current) kept.insert(foldPath(rel));
    std::set<std::string> gone;
    for (const std::string& rel : previous)
        if (!kept.count(foldPath(rel))) gone.insert(rel);
    return {gone.begin(), gone.end()};
}

namespace {
// A manifest's path in the tool's form: forward slashes, cleaned, relative.
std::string slashPath(std::string_view p) {
    std::string rel = path::toSlash(path::clean(trimSpace(p)));
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    // A path that names the top folder itself becomes empty, and the callers skip empty paths, so
    // such an entry never turns into a file or a deletion.
    return rel == "." ? "" : rel;
}
}  // namespace

// Takes the paths alone and leaves the version's name unset; the caller has to fill it in, because
// planDeletes quotes it in its messages. Metadata is dropped from the files, as these are not
// published and would otherwise look deleted, while the delete list is carried over without that
// filter.
Result<PreviousVersion> previousManifest(std::string_view text) {
    // The launcher's own reading: surrounding white space and a byte-order mark ignored.
    text = trimSpace(text);
    if (startsWith(text, "\xEF\xBB\xBF")) text = trimSpace(text.substr(3));
    auto [m, err] = decodeManifest(text);
    if (err) return {{}, err};
    PreviousVersion out;
    for (const ManifestFile& f : m.Files)
        if (std::string rel = slashPath(f.Path); !rel.empty() && !skippedAsMetadata(rel)) out.files.push_back(std::move(rel));
    for (const std::string& d : m.Delete)
        if (std::string rel = slashPath(d); !rel.empty()) out.deletes.push_back(std::move(rel));
    return {std::move(out), {}};
}

// Combines two sources: deletions that earlier manifests already asked for, and files that an
// earlier version held and the current one lacks. Sharp losses and deleted archives are described
// in massDelete but stay in the plan, so the caller decides whether to stop. An empty massDelete
// means there was nothing remarkable.
DeletePlan planDeletes(const std::vector<PreviousVersion>& previous, const std::vector<std::string>& current) {
    std::set<std::string> present;
    for (const std::string& rel : current) present.insert(foldPath(rel));
    // Earlier deletions stand, unless the file is back.
    std::map<std::string, std::string> carried;  // folded -> path
    for (const PreviousVersion& p : previous)
        for (const std::string& rel : p.deletes)
            if (!present.count(foldPath(rel))) carried.emplace(foldPath(rel), rel);
    // Maps the folded path to the spelling met first. Since emplace does not overwrite, a file
    // missing from several earlier versions, or spelled differently in them, yields one deletion.
    std::map<std::string, std::string> all = carried;
    DeletePlan plan;
    std::set<std::string> archives;
    for (const PreviousVersion& p : previous) {
        // Counted for each earlier version separately, so one with heavy losses is not hidden
        // behind others that lost little. Deletions carried over are left out of the count, or
        // each later release would be reported for them again.
        size_t fresh = 0;
        for (const std::string& rel : deletedPaths(p.files, current)) {
            if (carried.count(foldPath(rel))) continue;  // already deleted before
            all.emplace(foldPath(rel), rel);
            ++fresh;
            if (equalFold(path::ext(rel), ".mpq")) archives.insert(rel);
        }
        // Multiplying avoids rounding: of 100 files, 10 deletions give 100 > 100, which is false,
        // and 11 give 110 > 100, which is reported. In a small client of 5 files a single deletion
        // is enough. A version without files gives 0 > 0 and stays silent.
        if (fresh * 10 > p.files.size())
            plan.massDelete.push_back(format("this update deletes %zu of the %zu files of %s (more than a tenth)", fresh,
                                             p.files.size(), p.name.c_str()));
    }
    for (const std::string& rel : archives) plan.massDelete.push_back("this update deletes the archive " + rel);
    for (auto& [folded, rel] : all) {
        // The launcher would refuse the whole update for one such entry.
        if (std::string why = updatePathProblem(rel); !why.empty()) {
            // The entry is left out but kept with its reason, so that the caller can tell the user
            // which files will stay on players' disks.
            plan.dropped.push_back({rel, why});
            continue;
        }
        plan.deletes.push_back(rel);
    }
    // The map is ordered by folded path, while the output is to follow the real spelling: "B.txt"
    // sorts before "a.txt" here, but after it in the map.
    std::sort(plan.deletes.begin(), plan.deletes.end());
    return plan;
}

namespace {

// The base URL and the mirrors, only when there are mirrors.
std::string sourcesJSON(const std::string& base, const std::vector<std::string>& mirrors, bool spread) {
    // Without mirrors the per-file URLs say everything, so the members are left out, and spread
    // with them. With mirrors each address gets a closing slash, which the checked base URLs lack.
    if (mirrors.empty()) return "";
    std::vector<std::string> bases;
    for (const std::string& m : mirrors) bases.push_back(m + "/");
    return ",\n  \"baseUrl\": " + jsonQuote(base + "/") + ",\n  \"mirrors\": " + stringListJSON(bases) +
           (spread ? ",\n  \"spread\": true" : "");
}

}  // namespace

// The text is put together in a fixed order: type, version, stamps, sources, files. Nothing in it
// depends on the time or the machine except what the caller passes in, so equal input gives equal
// bytes. The type is what isClientManifest later recognises.
std::string clientManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& mirrors,
                               const Stamps& stamps, bool spread) {
    const std::string sources = sourcesJSON(base, mirrors, spread);
    return "{\n  \"type\": " + jsonQuote(kClientManifestType) + ",\n  \"version\": " + jsonQuote(version) +
           stampsJSON(stamps) + sources + ",\n  \"files\": " + fileEntriesJSON(base, files) + "\n}\n";
}

// The delete list and clearCache are written even when empty or false; requireUpdate appears just
// when true, and launcher just when the pointer is not null. Unlike the client's manifest it
// carries no type. The launcher entry is read during the call and not kept.
std::string updateManifestJSON(const std::string& version, const std::string& base,
                               const std::vector<ScannedFile>& files, const std::vector<std::string>& deletes,
                               bool clearCache, const Stamps& stamps, const std::vector<std::string>& mirrors,
                               bool spread, const LauncherEntry* launcher, bool requireUpdate) {
    std::string launcherJSON;
    if (launcher)
        launcherJSON = ",\n  \"launcher\": {\n    \"version\": " + jsonQuote(launcher->version) +
                       ",\n    \"url\": " + jsonQuote(launcher->url) + ",\n    \"sha256\": " +
                       jsonQuote(launcher->sha256) + ",\n    \"size\": " + std::to_string(launcher->size) + "\n  }";
    return "{\n  \"version\": " + jsonQuote(version) + stampsJSON(stamps) + sourcesJSON(base, mirrors, spread) +
           ",\n  \"files\": " + fileEntriesJSON(base, files) +
           ",\n  \"delete\": " + stringListJSON(deletes) + ",\n  \"clearCache\": " + (clearCache ? "true" : "false") +
           (requireUpdate ? ",\n  \"requireUpdate\": true" : "") + launcherJSON + "\n}\n";
}

// An explicit address wins; otherwise the launcher is expected in the manifest's folder. Either
// way the result passes validateUpdateURL, so a derived address is held to the same rule as one
// typed in.
Result<std::string> launcherEntryURL(const std::string& launcherURL, const std::string& manifestURL,
                                     const std::string& fileName) {
    std::string url(trimSpace(launcherURL));
    if (url.empty()) {
        if (isBlank(manifestURL))
            return {{}, newError("--launcher needs --launcher-url, or --manifest-url to serve it beside the manifest")};
        std::string m(trimSpace(manifestURL));
        auto [u, err] = parseUrl(m);
        // The folder is found by the last slash, which in a query or a fragment need not belong to
        // the path, so such addresses have to be completed by hand.
        if (err || !u.rawQuery.empty() || !u.fragment.empty() || m.find('#') != std::string::npos)
            return {{}, newError("--launcher-url is needed: the manifest's URL holds a query or a fragment")};
        // Keeps the manifest's address up to and including its last slash and replaces the name:
        // "/realm/update.json" with "Launcher.exe" gives "/realm/Launcher.exe". fileURL is used
        // for its escaping, and substr(1) drops the slash it puts in front of the name.
        url = m.substr(0, m.rfind('/') + 1) + fileURL("", fileName).substr(1);
    }
    if (Error e = validateUpdateURL(url)) return {{}, prefixError("--launcher-url: ", e)};
    return {url, {}};
}

namespace {
// 2844997 -> "2,844,997".
std::string groupedDigits(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the number of digits still to come is a multiple of three: of the
        // seven digits in the example, that is before the second (six left) and before the fifth
        // (three left). The test for i > 0 prevents a leading comma in "100".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}
}  // namespace

// Compares the finished text, so it has to be called after the stamps are in. A manifest of
// exactly the limit passes. The two limits differ, hence the flag.
std::string manifestSizeProblem(size_t bytes, bool client) {
    const size_t cap = client ? kClientManifestMaxBytes : kManifestMaxBytes;
    if (bytes <= cap) return "";
    std::string text = format("the %s manifest would be %s bytes, but the launcher reads at most %s (%zu MiB) and "
                              "would fail for every player",
                              client ? "client" : "update", groupedDigits(bytes).c_str(), groupedDigits(cap).c_str(),
                              cap >> 20);
    return text + (client ? "; publish the client in fewer files"
                          : "; list fewer files in the update (the full-client manifest may hold 16 MiB)");
}

// The white space is trimmed twice because some may stand behind the byte-order mark, where the
// first pass cannot reach it. previousManifest and manifestFiles prepare their input in the same
// way.
std::string normalisedManifest(std::string_view text) {
    text = trimSpace(text);
    if (startsWith(text, "\xEF\xBB\xBF")) text = trimSpace(text.substr(3));
    return std::string(text);
}

// Text that does not parse leaves the type empty and so is not taken for a client manifest. A type
// that is not a string is passed over, and if several match, the last one counts.
bool isClientManifest(std::string_view text) {
    auto [doc, err] = parseJson(text);
    std::string type;
    if (!err)
        for (const auto& [key, v] : doc.members)
            if (matchField(key, {"type"}) == 0 && v.kind == JsonValue::Kind::String) type = v.text;
    return type == kClientManifestType;
}

// Takes the time as seconds from the caller rather than reading a clock, so both stamps come from
// the same instant. A blank manifestURL gives an empty stamp, which stampsJSON omits and
// restampManifest takes as the order to keep the old address.
Stamps signingStamps(int expiresInDays, int64_t now, std::string_view manifestURL) {
    Stamps s;
    s.issuedAt = formatRFC3339UTC(now);
    // Launchers refuse a signed manifest that never expires.
    const int days = expiresInDays > 0 ? expiresInDays : kDefaultExpiryDays;
    // The days are widened before the multiplication because the product can exceed 32 bits: 36500
    // * 86400 is 3153600000, above the 2147483647 that a 32-bit int holds.
    s.expiresAt = formatRFC3339UTC(now + int64_t(days) * 86400);
    // Launchers refuse it at any other address: a test channel's manifest cannot stand in for live.
    s.manifestURL = std::string(trimSpace(manifestURL));
    return s;
}

// Returns the warning instead of printing it, and an empty string up to and including the limit. A
// value of 0, which stands for the default, passes without one.
std::string longExpiryWarning(int expiresInDays) {
    if (expiresInDays <= kLongExpiryDays) return "";
    return format("warning: --expires-in %d: a manifest taken from your server stays valid for players that long; "
                  "re-sign often with a shorter expiry instead",
                  expiresInDays);
}

namespace {

// One member of the top-level object: where its key begins and its value ends.
struct Member {
    // The key is stored decoded, while the two offsets point into the raw text: keyStart at the
    // opening quote, valueEnd one past the last character of the value. Any edit before them makes
    // them stale.
    std::string key;
    size_t keyStart = 0, valueEnd = 0;
};

// These four are the white space that JSON permits between tokens; std::isspace would accept more
// and depends on the locale.
bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal that begins at `i`.
size_t stringEnd(std::string_view t, size_t i) {
    for (++i; i < t.size(); ++i) {
        // Skips the character after a backslash, so an escaped quote does not end the string: in
        // "a\"b" the scan goes on to the last quote. The result is one past the closing quote, or
        // the end of the text if there is none.
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return t.size();
}

// The end of the JSON value that begins at `i`.
size_t valueEnd(std::string_view t, size_t i) {
    if (i >= t.size()) return i;
    if (t[i] == '"') return stringEnd(t, i);
    if (t[i] == '{' || t[i] == '[') {
        // One counter serves braces and brackets together, which is enough because the text is
        // known to be valid JSON and they therefore pair up.
        int depth = 0;
        for (; i < t.size(); ++i) {
            if (t[i] == '"') {
                // Strings are jumped over so that a brace inside one is not counted. The 1 is
                // subtracted because the loop's own increment follows and would otherwise skip the
                // character after the closing quote.
                i = stringEnd(t, i) - 1;
            } else if (t[i] == '{' || t[i] == '[') {
                ++depth;
            } else if ((t[i] == '}' || t[i] == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return t.size();
    }
    while (i < t.size() && !jsonSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    // Numbers, true, false and null end at white space, a comma or a closing bracket, and that
    // character is not part of the value: in "5}" the end is 1.
    return i;
}

// The members of a document already known to be one valid JSON object.
std::vector<Member> topLevelMembers(std::string_view t) {
    std::vector<Member> out;
    size_t i = t.find('{');
    if (i == std::string_view::npos) return out;
    for (++i;;) {
        while (i < t.size() && (jsonSpace(t[i]) || t[i] == ',')) ++i;
        // After the separators comes either the quote of the next key or the closing brace, so
        // anything but a quote ends the object.
        if (i >= t.size() || t[i] != '"') return out;
        Member m;
        m.keyStart = i;
        size_t keyEnd = stringEnd(t, i);
        auto [key, err] = parseJson(t.substr(i, keyEnd - i));
        m.key = key.text;
        i = keyEnd;
        while (i < t.size() && (jsonSpace(t[i]) || t[i] == ':')) ++i;
        // The scan continues behind the value, so members of nested objects are never listed: the
        // "url" inside a file's entry cannot be mistaken for a top-level one.
        m.valueEnd = i = valueEnd(t, i);
        out.push_back(std::move(m));
    }
}

}  // namespace

// Edits the text in place rather than writing the parsed document anew, so that unknown members,
// spacing and number formats survive byte for byte. The full parse comes first because
// topLevelMembers and its helpers depend on valid input.
Result<std::string> restampManifest(std::string_view text, const Stamps& stamps) {
    auto [doc, err] = parseJson(text);
    if (err) return {{}, err};
    if (doc.kind != JsonValue::Kind::Object) return {{}, newError("not a JSON object")};
    std::string out(text);
    // The old stamps go, last first so the earlier offsets stay right.
    std::vector<Member> members = topLevelMembers(out);
    for (size_t k = members.size(); k-- > 0;) {
        // Old stamps are removed even when a new one is empty, except for manifestUrl: without a
        // new address the old one stays, so signing again does not cut the manifest loose from the
        // place it is served at.
        const bool replaced = matchField(members[k].key, {"issuedAt", "expiresAt"}) >= 0 ||
                              (!stamps.manifestURL.empty() && matchField(members[k].key, {"manifestUrl"}) >= 0);
        if (!replaced) continue;
        // Cutting from the end of the member before to the end of this one removes the comma and
        // white space between them too. In the manifests written above, the stamps stand behind
        // the version and so take this path.
        if (k > 0) out.erase(members[k - 1].valueEnd, members[k].valueEnd - members[k - 1].valueEnd);
        else if (members.size() > 1) out.erase(members[0].keyStart, members[1].keyStart - members[0].keyStart);
        else out.erase(members[0].keyStart, members[0].valueEnd - members[0].keyStart);
    }
    // The launcher reads the last "version" that matches exactly, else without case.
    members = topLevelMembers(out);
    // Points into members, so the vector must not change until the insertion below is done. The
    // members were listed again just before because the erasures had moved the offsets.
    const Member* version = nullptr;
    for (const Member& m : members)
        if (m.key == "version") version = &m;
    if (!version)
        for (const Member& m : members)
            if (equalFold(m.key, "version")) version = &m;
    if (!version) return {{}, newError("it has no \"version\"")};
    // The stamps begin with a comma, so they follow the version's value directly, the same place
    // the manifest writers give them. A version has to exist for this, hence the error above.
    out.insert(version->valueEnd, stampsJSON(stamps));
    return {std::move(out), {}};
}

// Compares by digest and size, with files paired by folded path, so a change of letter case alone
// is no difference. Of several entries with the same folded path the last counts. A changed file
// is reported under its new spelling, with the old size before the new one.
std::vector<Difference> diffVersions(const std::vector<ScannedFile>& older, const std::vector<ScannedFile>& newer) {
    // The pointers refer to the elements of the two arguments, which outlive the maps; nothing is
    // copied until a difference is recorded.
    std::map<std::string, const ScannedFile*> before, after;
    for (const ScannedFile& f : older) before[foldPath(f.rel)] = &f;
    for (const ScannedFile& f : newer) after[foldPath(f.rel)] = &f;
    std::vector<Difference> out;
    for (const auto& [key, f] : after) {
        auto it = before.find(key);
        if (it == before.end())
            out.push_back({Difference::Kind::Added, f->rel, 0, f->size});
        else if (!equalFold(it->second->sha256, f->sha256) || it->second->size != f->size)
            out.push_back({Difference::Kind::Changed, f->rel, it->second->size, f->size});
    }
    for (const auto& [key, f] : before)
        if (!after.count(key)) out.push_back({Difference::Kind::Deleted, f->rel, f->size, 0});
    // Added and changed files were gathered in folded order and the deleted ones appended behind
    // them, so the sort is what mixes the three kinds into one list by path.
    std::sort(out.begin(), out.end(), [](const Difference& a, const Difference& b) { return a.path < b.path; });
    return out;
}

// Gives a manifest the same form as a scanned folder, so that diffVersions can compare either with
// the other. Path, digest and size alone are filled in: the names of chunk indexes stay empty, and
// the delete list is not consulted.
Result<std::vector<ScannedFile>> manifestFiles(std::string_view text) {
    text = trimSpace(text);
    if (startsWith(text, "\xEF\xBB\xBF")) text = trimSpace(text.substr(3));
    auto [m, err] = decodeManifest(text);
    if (err) return {{}, err};
    std::vector<ScannedFile> out;
    for (const ManifestFile& f : m.Files)
        if (std::string rel = slashPath(f.Path); !rel.empty() && !skippedAsMetadata(rel))
            out.push_back({rel, toLowerAscii(f.SHA256), f.Size});
    return {std::move(out), {}};
}

// Accepts both forms a public key file may have and returns the decoded bytes; whether they make a
// usable key is not tested here. The PEM marker may stand anywhere in the text, and a text without
// it is read as one line of base64.
Result<std::string> readPublicKeyText(std::string_view text) {
    if (text.find("-----BEGIN PUBLIC KEY-----") != std::string_view::npos) return pemDecode(text, "PUBLIC KEY");
    text = trimSpace(text);
    if (text.empty()) return {{}, newError("the key file is empty")};
    return base64Decode(text);
}

}  // namespace vdl::tool
