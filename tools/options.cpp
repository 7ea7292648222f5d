// The command line: each command's options, checked as far as they can be
// without the file system, and the help texts.
#include "tools/options.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/text.h"
#include "tools/rules.h"
#include "tools/stamps.h"
#include "updater/feed.h"
#include "updater/selfupdate_rules.h"

namespace vdl::tool {
namespace {

// The error text in parseJobs spells this limit out as 64 rather than building it from the
// constant, so a new value has to be entered in both places.
constexpr int kMaxJobs = 64;

// Names just the two commands whose options parseArgs reads itself; its "unknown option" message
// is where the name ends up. The other commands yield an empty string here because they are parsed
// elsewhere: toolCommandName serves five of them, and parseFeed writes its own name into its
// messages.
const char* commandName(Command c) { return c == Command::Client ? "client" : c == Command::Update ? "update" : ""; }

// Guards the std::stoi and std::stoll calls of the parsers below, which throw on text without
// digits or on a number too large for the type, and which would silently accept a sign, leading
// blanks or trailing letters. The length limit keeps the number within the type: 3 or 5 digits fit
// an int, 12 fit a long long. Empty text is refused, since std::all_of is true for an empty range.
bool allDigits(const std::string& s, size_t maxLength) {
    return !s.empty() && s.size() <= maxLength && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text that is not one to three digits becomes 0, which the range check refuses, so malformed and
// out-of-range input share one message. "8" gives 8 and "064" gives 64, while "0064" is too long
// and "65" is over the limit. On an error `out` keeps its former value.
Error parseJobs(const std::string& text, int& out) {
    int n = allDigits(text, 3) ? std::stoi(text) : 0;
    if (n < 1 || n > kMaxJobs) return newError("--jobs must be a whole number from 1 to 64");
    out = n;
    return {};
}

// Stores the exponent, not the size: "64K" is read by parseSize as 65536, which equals 1 << 16, so
// `out` becomes 16. A size between two powers, such as 48K, matches no step of the loop and ends
// at the error.
Error parseChunkAverage(const std::string& text, uint32_t& out) {
    auto [size, err] = parseSize(text);
    // A failed parseSize makes `!err` false before the first step, so bad text skips the loop and
    // gets the same message as a size that is no power of two.
    for (uint32_t bits = kChunkAverageBitsMin; !err && bits <= kChunkAverageBitsMax; ++bits)
        if (size == int64_t(1) << bits) {
            out = bits;
            return {};
        }
    // The bounds in this text are typed by hand, while the loop takes its own from
    // kChunkAverageBitsMin and kChunkAverageBitsMax; they have to be changed together.
    return newError("--chunk-average must be a power of two from 4K to 1M");
}

// Zero days is refused along with malformed text, so an accepted value is at least 1. parseFeed
// and parseArgs rely on that when they test `expiresInDays > 0` to learn that the option was
// given. Five digits are let through so that the range check, not the length, decides on values
// such as 99999.
Error parseExpiresIn(const std::string& text, int& out) {
    int n = allDigits(text, 5) ? std::stoi(text) : 0;
    if (n < 1 || n > 36500) return newError("--expires-in must be a whole number of days from 1 to 36500");
    out = n;
    return {};
}

// The word as typed on the command line, for the "unknown option" message of parseToolCommand. A
// command added to that parser needs a case here, or its message ends with an empty name.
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
    // Works in two passes: the loop collects options and plain arguments in whatever order they
    // come, then the checks after it count the plain arguments and look for what the command
    // cannot do without. No requirement can be judged inside the loop, because a later argument
    // may still meet it.
    Options o;
    o.command = c;
    const std::string cmd = toolCommandName(c);
    // Holds the options already met, to refuse a second one. --help, --deep and the repeatable
    // --key leave the loop body before they reach it, so repeating those is allowed.
    std::set<std::string> seen;
    std::vector<std::string> positional;
    // Starts at 1 because args[0] is the command word that parseArgs has already matched.
    for (size_t i = 1; i < args.size(); ++i) {
        // A copy, not a reference, since the name is cut at its '=' below.
        std::string name = args[i], value;
        // Help does not end the loop: the remaining arguments are still read, and a malformed one
        // is reported instead of the help being shown.
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        // A word with a single dash, other than -h, counts as a plain argument too, so it ends up
        // as a file name or as an "unexpected argument".
        if (!startsWith(name, "--")) {
            positional.push_back(name);
            continue;
        }
        // Tells "--cache=" from "--cache": the first has a value that happens to be empty, the
        // second takes the next argument. Testing whether `value` is empty could not separate the
        // two.
        bool inlineValue = false;
        // The split is at the first '=', so a value may contain more of them: "--key=a=b" gives
        // the name "--key" and the value "a=b".
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        // Has to come before a value is fetched. Otherwise "check --deep URL" would swallow the
        // URL as the value of --deep and then report that the URL is missing.
        if (c == Command::Check && name == "--deep") {
            if (inlineValue) return {{}, newError(name + " takes no value")};
            o.deep = true;
            continue;
        }
        // The next argument is taken as the value whatever it looks like, even when it begins with
        // "--"; "--private --public" makes "--public" the private key's file name.
        if (!inlineValue) {
            if (i + 1 >= args.size()) return {{}, newError(name + " needs a value")};
            value = args[++i];
        }
        // --key may name several public keys, any of which may have signed.
        if (name == "--key" && (c == Command::Verify || c == Command::Check)) {
            if (isBlank(value)) return {{}, newError("--key needs a key file")};
            o.publicKeys.push_back(value);
            continue;
        }
        // For sign, --key reaches this line, as the list branch above serves verify and check
        // alone. A second --key is therefore refused there: a manifest is signed with one key.
        if (!seen.insert(name).second) return {{}, newError(name + " given twice")};
        Error e;
        // Each test names the command as well as the option, so an option that belongs to another
        // command falls through to the "unknown option" error. Only the branches that convert a
        // number set `e`; the others store the text, and blank file names are left to the checks
        // after the loop or to the code that uses them.
        if (c == Command::Keygen && name == "--private") o.privateKey = value;
        else if (c == Command::Keygen && name == "--public") o.publicKey = value;
        else if (c == Command::Sign && name == "--key") o.signKey = value;
        else if (c == Command::Sign && name == "--expires-in") e = parseExpiresIn(value, o.expiresInDays);
        else if (c == Command::Diff && name == "--cache") o.cacheFile = value;
        else if ((c == Command::Diff || c == Command::Check) && name == "--jobs") e = parseJobs(value, o.jobs);
        else return {{}, newError("unknown option " + quote(name) + " for " + cmd)};
        if (e) return {{}, e};
    }
    // Returns before the checks for required arguments, so "sign --help" works without a key or a
    // manifest.
    if (o.help) return {o, {}};
    // How many plain arguments the command takes: none for keygen, two for diff (OLD and NEW), one
    // for verify, sign and check.
    const size_t wanted = c == Command::Keygen ? 0 : c == Command::Diff ? 2 : 1;
    // `wanted` is also the index of the first argument too many: for "diff a b c" it is 2, and the
    // message quotes "c".
    if (positional.size() > wanted) return {{}, newError("unexpected argument " + quote(positional[wanted]))};
    // With too few arguments nothing is stored, so that the switch below can answer in the
    // command's own words: "diff a" leaves both fields empty and yields "diff needs OLD and NEW".
    if (positional.size() == wanted && wanted > 0) o.manifest = positional[0];
    // Two plain arguments can get this far for diff alone; the other commands were stopped by the
    // count check above.
    if (positional.size() == 2) o.newer = positional[1];
    // isBlank covers a missing option and one given with a blank value alike, so neither needs a
    // test of its own. A new command of this parser needs a case here for whatever it requires.
    switch (c) {
        case Command::Keygen:
            if (isBlank(o.privateKey) || isBlank(o.publicKey))
                return {{}, newError("keygen needs --private FILE and --public FILE")};
            break;
        // An empty list is the whole test for the keys, because the loop has already refused blank
        // key names.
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
        // Unlike verify, check makes do without --key; the URL is its one requirement.
        case Command::Check:
            if (isBlank(o.manifest)) return {{}, newError("check needs the manifest's URL")};
            break;
        default: break;
    }
    return {o, {}};
}

// feed: its content, each piece checked by the launcher's own rules when the
// feed is written; here only the form of the command line.
Result<Options> parseFeed(const std::vector<std::string>& args) {
    // Unlike the other parsers this one takes no plain arguments and no "--name=value" form, so an
    // option and its values are consumed as one block of consecutive arguments.
    Options o;
    o.command = Command::Feed;
    std::set<std::string> seen;
    for (size_t i = 1; i < args.size(); ++i) {
        // A reference to the element, not to whatever `i` points at, so it still names the option
        // after `i` has moved past the values below.
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        if (!startsWith(name, "--")) return {{}, newError("unexpected argument " + quote(name))};
        // --maintenance and --news take three values each, so no "--name=value".
        const size_t wanted = name == "--maintenance" || name == "--news" ? 3 : 1;
        // `i + wanted` is the index of the last value and must lie inside `args`. For "feed --news
        // Title Date" that is 1 + 3 = 4 with four arguments, so the third value is missing. An
        // unknown option counts as taking one value, so as the last argument it is reported as
        // lacking a value, not as unknown.
        if (i + wanted >= args.size())
            return {{}, newError(name + (wanted == 3 ? " needs three values" : " needs a value"))};
        // Copies args[i + 1] to args[i + wanted] and must run before `i` moves. The casts to long
        // match the signed offsets that iterators take.
        const std::vector<std::string> v(args.begin() + long(i) + 1, args.begin() + long(i + wanted) + 1);
        // Leaves `i` on the last value; the loop's own ++i then steps to the next option.
        i += wanted;
        // Handled before the check for repeated options, as each --news adds one more link. The
        // links stay in the order given; their number and content are not looked at here.
        if (name == "--news") {
            o.news.push_back({v[0], v[1], v[2]});
            continue;
        }
        // Besides refusing repeats, this set records which options were given, which the checks
        // after the loop need to tell an empty value from an absent option.
        if (!seen.insert(name).second) return {{}, newError(name + " given twice")};
        Error e;
        if (name == "--message") o.feedMessage = v[0];
        else if (name == "--maintenance") o.maintenance = FeedMaintenanceArg{v[0], v[1], v[2]};
        else if (name == "--output") o.output = v[0];
        else if (name == "--manifest-url") o.manifestURL = v[0];
        else if (name == "--sign-key") o.signKey = v[0];
        else if (name == "--expires-in") e = parseExpiresIn(v[0], o.expiresInDays);
        else return {{}, newError("unknown option " + quote(name) + " for feed")};
        if (e) return {{}, e};
    }
    if (o.help) return {o, {}};
    // Asks `seen` because an absent --output is valid and means standard output, while an empty
    // name given by hand is a mistake, not a request for standard output.
    if (seen.count("--output") && o.output.empty()) return {{}, newError("--output needs a file name")};
    if (seen.count("--sign-key") && isBlank(o.signKey)) return {{}, newError("--sign-key needs a key file")};
    // The previous check has refused a blank key name, so a non-empty signKey here means that
    // signing was really asked for. The signature's name is formed from the output file's name,
    // hence the need for one.
    if (!o.signKey.empty() && o.output.empty())
        return {{}, newError("--sign-key needs --output: the signature is written beside the feed")};
    // An expiry time is written only into a signed feed, so the option without a key would have no
    // effect; it is refused rather than ignored. The same reasoning applies to --manifest-url
    // below.
    if (o.expiresInDays > 0 && o.signKey.empty()) return {{}, newError("--expires-in needs --sign-key")};
    if (!o.manifestURL.empty() && o.signKey.empty())
        return {{}, newError("--manifest-url needs --sign-key: only a signed feed names its address")};
    return {o, {}};
}

// update --rollout: a whole percentage.
Error parseRollout(const std::string& text, int& out) {
    // The fallback is -1, not 0 as in parseJobs and parseExpiresIn, because 0 is a valid
    // percentage here. So "0" is accepted as 0, while empty text or "5%" becomes -1 and is
    // refused.
    int n = allDigits(text, 3) ? std::stoi(text) : -1;
    if (n < 0 || n > 100) return newError("--rollout must be a whole percentage from 0 to 100");
    out = n;
    return {};
}

// Shared by the client and update help so that their wording cannot drift apart; feed has its own
// version. The default is built from kDefaultExpiryDays, so the text follows that constant.
// usageText inserts the result between two lines, so it has to begin with the option indent and
// end with a newline.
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

// What both client and update take about the folder and its hashing.
std::string folderOptions() {
    // The folder name comes from kChunkFolder, but the defaults 4M and 64K and the range 4K to 1M
    // are plain text and have to be kept in step by hand. As with signingOptions, the block must
    // begin at an option line and end with a newline, because usageText joins the two directly.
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

// Each command's branch returns its own text; a command without a branch, such as Help, falls
// through to the summary at the end. Nothing ties these texts to the parsers: a new or changed
// option has to be entered in its parser, in the command's text and, where it is listed there, in
// the summary.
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
    // The repeated --key in the first line mirrors parseToolCommand, which collects verify's and
    // check's keys in a list, while sign takes a single one.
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
    // The text states the default expiry from kDefaultExpiryDays. The parser does not fill that
    // default in: without --expires-in it leaves expiresInDays as it was initialised.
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
    // The default number of jobs named here differs from the one in folderOptions.
    // parseToolCommand stores --jobs only when it is given and applies no default itself, so each
    // command can have its own.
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
               "A realm feed (its \"type\" says so) is checked as launchers read it: its size,\n"
               "signature, expiry, address and content rules.\n"
               "\n"
               "  --key PUBLIC        a public key that may have signed; may be repeated\n"
               "  --deep              also download every file from every server and check its\n"
               "                      SHA-256\n"
               "  --jobs N            requests at once (default: 8)\n"
               "\n"
               "Exit codes: 0 no problem found, 1 problems (each is printed), 2 bad usage.\n";
    // The length and count limits are built from the feed constants, so the help shows the current
    // numbers. parseFeed does not enforce them; a message that is too long passes the command line
    // and is refused when the feed is written.
    if (c == Command::Feed)
        return "Usage: " + name +
               " feed [--message TEXT] [--maintenance FROM UNTIL TEXT]\n"
               "       [--news TITLE DATE URL]... [--output FILE] [--manifest-url URL]\n"
               "       [--sign-key FILE [--expires-in DAYS]]\n"
               "\n"
               "Writes the realm feed that launchers show in their window (their setting\n"
               "RealmFeedUrl names it): a message above the Play button, a planned\n"
               "maintenance window and news links. What the launcher would refuse is named\n"
               "and nothing is written.\n"
               "\n"
               "  --message TEXT      replaces the skin's words above Play (at most " + std::to_string(kFeedMessageMaxChars) + "\n"
               "                      characters)\n"
               "  --maintenance FROM UNTIL TEXT\n"
               "                      a maintenance window: FROM and UNTIL as RFC 3339 times\n"
               "                      (2026-12-20T08:00:00Z), UNTIL after FROM; TEXT at most\n"
               "                      " + std::to_string(kFeedMaintenanceTextMaxChars) + " characters\n"
               "  --news TITLE DATE URL\n"
               "                      a news link (at most " + std::to_string(kFeedNewsMaxItems) + ", in this order): TITLE at most\n"
               "                      " + std::to_string(kFeedNewsTitleMaxChars) + " characters, DATE as it is shown (2026-12-18), URL\n"
               "                      http or https\n"
               "  --output FILE       write the feed to FILE instead of standard output\n"
               "  --manifest-url URL  with --sign-key: where the feed will be served;\n"
               "                      launchers refuse it at any other address\n"
               "  --sign-key FILE     sign the feed with the PKCS#8 PEM private key FILE:\n"
               "                      writes \"issuedAt\" and \"expiresAt\" into it and the\n"
               "                      signature to <output>.sig (needs --output)\n"
               "  --expires-in DAYS   with --sign-key: launchers stop showing the feed DAYS\n"
               "                      days from now (default " + std::to_string(kDefaultExpiryDays) + "); write it again before then\n"
               "\n"
               "Exit codes: 0 written, 1 a feed the launcher would refuse or a write error,\n"
               "2 bad usage.\n";
    // The options of client alone are written out here, and those shared with update come from
    // folderOptions and signingOptions. The 16 MiB manifest limit is plain text, not a constant.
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
    // Built like the client text, with the same two shared blocks, but with update's own options:
    // --previous, --allow-mass-delete, --clear-cache, --require-update and the launcher offer.
    // parseArgs accepts these for update alone. The 2 MiB limit is typed by hand here too.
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
               "  --rollout P         offer FILE.exe to P percent of installations only (0 to\n"
               "                      100; default all): raise it step by step\n"
               "  --minimum-version V launchers below the dotted version V take FILE.exe\n"
               "                      whatever the rollout, and start no game until they\n"
               "                      have; FILE.exe must be V or later\n"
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
    // The summary for a bare --help and for a command without a branch above. The synopsis lines
    // repeat in short what the commands' own texts say, so a changed syntax has to be altered in
    // both.
    return "Usage:\n"
           "  " + name + " client --root DIR --base-url URL --version TEXT [--output FILE]\n"
           "                         [--mirror URL]... [--spread] [--no-web-alias]\n"
           "                         [--manifest-url URL] [--exclude GLOB]...\n"
           "                         [--allow-player-data] [--cache FILE] [--jobs N]\n"
           "                         [--sign-key FILE [--expires-in DAYS]]\n"
           "  " + name + " update --root DIR --base-url URL --version TEXT\n"
           "                         [--previous DIR|MANIFEST.json]... [--allow-mass-delete]\n"
           "                         [--clear-cache] [--require-update] [--output FILE] [--manifest-url URL]\n"
           "                         [--launcher FILE.exe [--launcher-url URL] [--rollout P]\n"
           "                                             [--minimum-version V]]\n"
           "                         [--mirror URL]... [--spread] [--exclude GLOB]...\n"
           "                         [--allow-player-data] [--cache FILE] [--jobs N]\n"
           "                         [--sign-key FILE [--expires-in DAYS]]\n"
           "  " + name + " feed [--message TEXT] [--maintenance FROM UNTIL TEXT]\n"
           "                         [--news TITLE DATE URL]... [--output FILE]\n"
           "                         [--manifest-url URL] [--sign-key FILE [--expires-in DAYS]]\n"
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
           "  feed     the realm feed: a message, a maintenance window and news links\n"
           "  keygen   a key for signing manifests (client and update --sign-key FILE)\n"
           "  sign     signs a written manifest again, without its files\n"
           "  verify   checks a signed manifest as the launcher does\n"
           "  diff     what a player on one version downloads to reach another\n"
           "  check    a published manifest or feed checked on the live server\n"
           "\n"
           "Paths are listed sorted, with forward slashes; the output is the same bytes for\n"
           "the same folder on Linux and on Windows.\n";
}

// Expects the command word as args[0], without the program's name. Seven commands are parsed here
// or handed on with the whole vector: client and update share the loop below, feed and the five
// small commands have their own parsers. The loop stores values and checks the form of each one;
// the rules that tie options to each other wait until it has ended, so the order of options does
// not matter.
Result<Options> parseArgs(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) return {{}, newError("no command given")};
    const std::string& cmd = args[0];
    // Help as the first word ends the parsing at once, and what follows it is not looked at. Help
    // after a command, as in "update --help", is handled by that command's loop instead and keeps
    // the command, so that its own text can be shown.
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
    if (cmd == "feed") return parseFeed(args);
    if (cmd == "client") {
        o.command = Command::Client;
    } else if (cmd == "update") {
        o.command = Command::Update;
    } else {
        // The list of commands in this message is typed by hand; a new command has to be added to
        // it as well as to the dispatch above.
        return {{}, newError("unknown command " + quote(cmd) + " (use client, update, feed, keygen, sign, verify, diff or check)")};
    }
    std::set<std::string> seen;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool inlineValue = false;
        // Only words that begin with "--" are split at '='. Client and update take no plain
        // arguments, so a stray word such as "a=b" stays whole, matches no option below and is
        // quoted in full as unknown.
        if (startsWith(name, "--")) {
            if (size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
                inlineValue = true;
            }
        }
        // The loop goes on after --help, so a malformed argument elsewhere on the line is still
        // reported; the required options are waived further down.
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        const bool forClient = o.command == Command::Client, forUpdate = o.command == Command::Update;
        // Options that may be given more than once.
        std::vector<std::string>* list = nullptr;
        // A repeatable option just selects the list its value goes to. --previous given to client
        // selects none, passes on through the single options and ends as "unknown option".
        if (name == "--mirror") list = &o.mirrors;
        if (name == "--exclude") list = &o.excludes;
        if (name == "--previous" && forUpdate) list = &o.previous;
        if (list) {
            // The value is fetched here separately because this branch leaves the loop body before
            // the general code further down that does the same for single options.
            if (!inlineValue) {
                if (i + 1 >= args.size()) return {{}, newError(name + " needs a value")};
                value = args[++i];
            }
            if (name == "--exclude" && isBlank(value)) return {{}, newError("--exclude needs a pattern")};
            if (name == "--previous" && isBlank(value)) return {{}, newError("--previous needs a folder or a file")};
            // Values are added in the order given, and duplicates are kept.
            list->push_back(value);
            continue;
        }
        // Must follow the list options, which may repeat, and precede both flags and single
        // options, which may not. The set is read again after the loop to learn which options were
        // given, whatever their values.
        if (!seen.insert(name).second) return {{}, newError(name + " given twice")};
        // Flags have to be recognised before a value is fetched, or "--spread --root DIR" would
        // lose --root as the value of --spread. A flag tied to the other command gives false here
        // and ends as an unknown option.
        bool isFlag = (forClient && name == "--no-web-alias") || (forUpdate && name == "--clear-cache") ||
                      (forUpdate && name == "--require-update") ||
                      name == "--spread" || name == "--no-chunks" ||
                      name == "--allow-player-data" || (forUpdate && name == "--allow-mass-delete");
        if (isFlag) {
            // "--spread=no" is refused; otherwise the name alone would switch the flag on against
            // what was typed.
            if (inlineValue) return {{}, newError(name + " takes no value")};
            // No test for the command is needed in these lines, as isFlag has already ruled out a
            // flag of the other command. The two --no- flags clear a field that is otherwise on;
            // the rest set one. A new flag needs an entry in isFlag and a line here.
            if (name == "--no-web-alias") o.webAlias = false;
            if (name == "--clear-cache") o.clearCache = true;
            if (name == "--require-update") o.requireUpdate = true;
            if (name == "--allow-player-data") o.allowPlayerData = true;
            if (name == "--allow-mass-delete") o.allowMassDelete = true;
            if (name == "--spread") o.spread = true;
            if (name == "--no-chunks") o.chunks = false;
            continue;
        }
        // Points at the string that receives the value. If it is still null after all the tests,
        // the option does not exist for this command.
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
        else if (name == "--minimum-version" && forUpdate) target = &o.minimumVersion;
        // Raw text of options that are stored as numbers. They pass through `target` like the
        // others, so that one piece of code fetches the value, and are converted right after it.
        // They live for one round of the loop, which is long enough, as `target` does not outlive
        // it either.
        std::string jobs, days, chunkMin, chunkAverage, rollout;
        if (name == "--rollout" && forUpdate) target = &rollout;
        if (name == "--jobs") target = &jobs;
        if (name == "--expires-in") target = &days;
        if (name == "--chunk-min") target = &chunkMin;
        if (name == "--chunk-average") target = &chunkAverage;
        // Comes before the value is fetched, so a mistyped option at the end of the line is called
        // unknown rather than said to lack a value.
        if (!target) return {{}, newError("unknown option " + quote(name) + " for " + commandName(o.command))};
        // As in parseToolCommand, the next argument is the value even if it looks like an option:
        // "--output --root" names the output file "--root".
        if (!inlineValue) {
            if (i + 1 >= args.size()) return {{}, newError(name + " needs a value")};
            value = args[++i];
        }
        *target = value;
        // The conversions run inside the loop, so a bad number is reported before later arguments
        // are read and before a missing --root or --base-url.
        if (name == "--jobs")
            if (Error e = parseJobs(jobs, o.jobs)) return {{}, e};
        if (name == "--expires-in")
            if (Error e = parseExpiresIn(days, o.expiresInDays)) return {{}, e};
        // A size of 0 is well formed for parseSize and is refused here. chunkMin is assigned only
        // after the check, and holds bytes: "4M" stores 4194304.
        if (name == "--chunk-min") {
            auto [size, serr] = parseSize(chunkMin);
            if (serr || size < 1) return {{}, newError("--chunk-min needs a size such as 4M")};
            o.chunkMin = size;
        }
        // What is stored is the exponent found by parseChunkAverage, so "64K" ends up as 16 in
        // chunkAverageBits.
        if (name == "--chunk-average")
            if (Error e = parseChunkAverage(chunkAverage, o.chunkAverageBits)) return {{}, e};
        if (name == "--rollout")
            if (Error e = parseRollout(rollout, o.rollout)) return {{}, e};
        // Only the form is checked. The test looks at the trimmed text, while minimumVersion keeps
        // the value as typed. No test for update is needed, as client's --minimum-version was
        // already refused as unknown.
        if (name == "--minimum-version" && !isDottedVersion(trimSpace(value)))
            return {{}, newError("--minimum-version must be a dotted version such as 2.3.0, as launchers compare them")};
    }
    // From here on the options are judged together. Help returns first, so "client --help" needs
    // no --root, --base-url or --version.
    if (o.help) return {o, {}};
    if (isBlank(o.root)) return {{}, newError("--root is required")};
    if (isBlank(o.baseURL)) return {{}, newError("--base-url is required")};
    // The launcher refuses a manifest whose version is blank.
    if (isBlank(o.version)) return {{}, newError("--version is required and may not be blank")};
    // An absent --output means standard output, so only an empty name that was actually given is
    // refused. The next two checks ask `seen` for the same reason: the key and the cache are
    // optional, but not blank once named.
    if (seen.count("--output") && o.output.empty()) return {{}, newError("--output needs a file name")};
    if (seen.count("--sign-key") && isBlank(o.signKey)) return {{}, newError("--sign-key needs a key file")};
    if (seen.count("--cache") && isBlank(o.cacheFile)) return {{}, newError("--cache needs a file name")};
    // Relies on the check for a blank --sign-key above: a non-empty signKey here is a usable name,
    // so the message about the missing output is the right one.
    if (!o.signKey.empty() && o.output.empty())
        return {{}, newError("--sign-key needs --output: the signature is written beside the manifest")};
    if (o.expiresInDays > 0 && o.signKey.empty()) return {{}, newError("--expires-in needs --sign-key")};
    // Asks which options were given rather than comparing values, because a size equal to the
    // default would otherwise slip through unnoticed beside --no-chunks.
    if (!o.chunks && (seen.count("--chunk-min") || seen.count("--chunk-average")))
        return {{}, newError("--no-chunks cannot be given with --chunk-min or --chunk-average")};
    if (o.spread && o.mirrors.empty()) return {{}, newError("--spread needs --mirror: one server has no one to share with")};
    // Must come before the checks that depend on --launcher. Once a blank name is ruled out, an
    // empty launcherFile below can only mean that the option was not given.
    if (seen.count("--launcher") && isBlank(o.launcherFile)) return {{}, newError("--launcher needs an executable")};
    if (seen.count("--launcher-url") && o.launcherFile.empty()) return {{}, newError("--launcher-url needs --launcher")};
    // The two options are looked up in `seen` because their values cannot tell: a rollout of 0 is
    // a valid choice and must still be tied to a launcher. The loop gives both the same message
    // under their own names.
    for (const char* option : {"--minimum-version", "--rollout"})
        if (seen.count(option) && o.launcherFile.empty())
            return {{}, newError(std::string(option) + " needs --launcher: it belongs to the launcher offer")};
    // Launchers take a new launcher only from a manifest that names the address it is served at.
    if (!o.launcherFile.empty() && isBlank(o.manifestURL))
        return {{}, newError("--launcher needs --manifest-url: launchers take a new launcher only from a manifest "
                             "that names its own address")};
    return {o, {}};
}

// Reads a whole number with an optional binary suffix, in either case: "4M", "4m" and "4MiB" all
// give 4 << 20 = 4194304, and "4096" stays 4096 bytes. Fractions, signs and suffixes such as "MB"
// are refused, because what remains after the suffix is cut must be digits alone.
Result<int64_t> parseSize(const std::string& text) {
    // Blanks are trimmed at the ends only. In "4 M" the blank stays behind once the suffix is cut,
    // and the digit check refuses it.
    std::string t = toLowerAscii(std::string(trimSpace(text)));
    // Stays 0 without a suffix, so a plain number counts bytes.
    int shift = 0;
    // The first element names std::pair so that the type of the list can be deduced; the bare
    // braces after it are converted to the same type. The length test demands at least one
    // character before the suffix, so a lone "k" is not cut down to empty text but fails the digit
    // check as it stands.
    for (auto [suffix, bits] : {std::pair{"kib", 10}, {"mib", 20}, {"gib", 30}, {"k", 10}, {"m", 20}, {"g", 30}})
        if (t.size() > std::strlen(suffix) && endsWith(t, suffix)) {
            t.resize(t.size() - std::strlen(suffix));
            shift = bits;
            // One suffix at most is removed: "4kk" becomes "4k", which is then refused as not
            // being digits.
            break;
        }
    // The message quotes the text as it was passed in, not the trimmed and shortened copy, so
    // users recognise what they typed.
    if (!allDigits(t, 12)) return {0, newError("not a size: " + quote(text))};
    return {std::stoll(t) << shift, {}};
}

}  // namespace vdl::tool
