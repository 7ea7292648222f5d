/*
 * Turns a key into the text the player sees. The embedded files are parsed once, on first use,
 * into one table per language that stays unchanged afterwards; the pseudo-language's table is then
 * derived from the first one. A lookup tries the chosen language's table, then the first table,
 * then gives the key itself, and the result gets its placeholders filled. Plural texts take the
 * same path once the number has picked the form added to the key. The chosen language is one
 * atomic index into the tables, so a switch affects later lookups and no text already handed out.
 */
#include "lang/lang.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace vdl {

// The files' texts, generated from lang/*.txt by lang/embed.cmake.
struct EmbeddedLanguage {
    const char* code;
    const char* text;
};
extern const EmbeddedLanguage kEmbeddedLanguages[];
extern const int kEmbeddedLanguageCount;

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// codes[i] names the language whose texts are in tables[i], so both lists must grow together; an
// index from indexOf serves for either.
struct Tables {
    std::vector<std::string> codes;  // "en" first, then the files, then "qps"
    std::vector<Table> tables;
    std::vector<std::string> faults;
};

// Also drops a trailing carriage return, so files with Windows line endings read the same. The
// result is a view into the caller's text and lives no longer than it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// C++ runs a static's initialiser once even when several threads arrive together. Nothing called
// while building may come back to tables(), since re-entering the initialiser is undefined;
// parseLanguageFile and pseudoText keep clear of it.
const Tables& tables() {
    static const Tables t = [] {
        Tables t;
        int english = -1;
        for (int i = 0; i < kEmbeddedLanguageCount; ++i)
            if (std::string_view(kEmbeddedLanguages[i].code) == "en") english = i;
        auto add = [&](int i) {
            t.codes.push_back(kEmbeddedLanguages[i].code);
            std::vector<std::string> faults;
            t.tables.push_back(parseLanguageFile(kEmbeddedLanguages[i].text, &faults));
            for (const std::string& f : faults) t.faults.push_back(std::string(kEmbeddedLanguages[i].code) + ".txt " + f);
        };
        // English must land at index 0, which is both the starting language and the fallback
        // table.
        if (english >= 0) add(english);
        for (int i = 0; i < kEmbeddedLanguageCount; ++i)
            if (i != english) add(i);
        // Copies every key of the first table, plural forms included, so a pseudo lookup finds
        // whatever an English one does.
        Table pseudo;
        if (!t.tables.empty())
            for (const auto& [key, text] : t.tables.front())
                pseudo[key] = key.compare(0, 7, "number.") == 0 ? text : pseudoText(text);  // formats stay
        t.codes.push_back(kPseudoLanguage);
        t.tables.push_back(std::move(pseudo));
        return t;
    }();
    return t;
}

// The match is exact, case included. Callers clamp the -1 for an unknown code to 0 and so get
// English.
int indexOf(std::string_view code) {
    const Tables& t = tables();
    for (size_t i = 0; i < t.codes.size(); ++i)
        if (t.codes[i] == code) return int(i);
    return -1;
}

// Index into Tables::codes and Tables::tables. Only values clamped by setLanguage are stored, so
// currentLanguage can index with it unchecked.
std::atomic<int> current{0};

std::string lookup(int language, std::string_view key) {
    const Tables& t = tables();
    if (language >= 0 && size_t(language) < t.tables.size()) {
        const Table& table = t.tables[size_t(language)];
        if (auto it = table.find(key); it != table.end()) return it->second;
    }
    if (!t.tables.empty())
        if (auto it = t.tables.front().find(key); it != t.tables.front().end()) return it->second;
    return std::string(key);  // a missing key shows itself rather than nothing
}

// With hasFirst, {1} is `first` and `args` start at {2}. Output is never scanned again, so a value
// that itself contains "{1}" is quoted as it is.
std::string fill(std::string_view text, std::initializer_list<std::string_view> args, std::string_view first = {},
                 bool hasFirst = false) {
    std::string out;
    out.reserve(text.size() + 32);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '}') {
            size_t n = size_t(text[i + 1] - '1');
            if (hasFirst) {
                if (n == 0) {
                    out += first;
                    i += 2;
                    continue;
                }
                // {2} has n = 1 here and must become 0, the first of `args`.
                --n;
            }
            if (n < args.size()) {
                out += *(args.begin() + n);
                i += 2;
                continue;
            }
        }
        // A placeholder without an argument ends up here too and stays visible in the text.
        out += text[i];
    }
    return out;
}

std::string pluralKey(std::string_view key, PluralForm f) {
    return std::string(key) + "[" + pluralFormName(f) + "]";
}

// The form follows the rules of the language asked for, and the form is part of the key: 3 in
// Russian looks up "key[few]".
std::string plural(int language, std::string_view key, int64_t n, std::initializer_list<std::string_view> args) {
    const Tables& t = tables();
    std::string_view code = language >= 0 && size_t(language) < t.codes.size() ? t.codes[size_t(language)] : "en";
    std::string text = lookup(language, pluralKey(key, pluralForm(code, n)));
    std::string number = std::to_string(n);
    return fill(text, args, number, true);
}

}  // namespace

const std::vector<LanguageInfo>& languages() {
    static const std::vector<LanguageInfo> list = {
        {"en", "English"},  {"de", "Deutsch"}, {"fr", "Français"},
        {"es", "Español"},  {"ru", "Русский"}, {"pt-BR", "Português (Brasil)"},
    };
    return list;
}

// Finding the index builds the tables if this is the first use, so later lookups need not parse.
void setLanguage(std::string_view code) { current.store(std::max(0, indexOf(code))); }

std::string currentLanguage() { return tables().codes[size_t(current.load())]; }

// "pt_BR.UTF-8" is cut at the dot and becomes "pt-br", whose primary part is "pt". Only that part
// is compared, so "de-AT" reads German.
std::string languageForLocale(std::string_view locale) {
    std::string lower;
    for (char c : locale) {
        if (c == '.' || c == '@') break;  // "de_DE.UTF-8", "sr_RS@latin"
        lower += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c == '_' ? '-' : c;
    }
    std::string_view primary = std::string_view(lower).substr(0, lower.find('-'));
    // Needs its own case because the listed code "pt-BR" can never equal a primary part.
    if (primary == "pt") return "pt-BR";
    for (const LanguageInfo& l : languages())
        if (primary == l.code) return l.code;
    return "en";
}

// Codes must match exactly after trimming: "de" is taken, "DE" gives English.
std::string resolveLanguage(std::string_view setting, std::string_view systemLocale) {
    std::string_view s = trim(setting);
    if (s.empty() || s == "auto") return languageForLocale(systemLocale);
    if (s == kPseudoLanguage) return kPseudoLanguage;
    for (const LanguageInfo& l : languages())
        if (s == l.code) return l.code;
    return "en";
}

const char* pluralFormName(PluralForm f) {
    switch (f) {
        case PluralForm::One: return "one";
        case PluralForm::Few: return "few";
        case PluralForm::Many: return "many";
        case PluralForm::Other: break;
    }
    return "other";
}

// The CLDR rules for whole numbers.
PluralForm pluralForm(std::string_view language, int64_t n) {
    const int64_t i = n < 0 ? -n : n;
    if (language == "ru") {
        // 1, 21 and 101 are One but 11 is Many; 2 to 4 and 22 are Few but 12 to 14 are Many, as
        // are 0 and 5.
        if (i % 10 == 1 && i % 100 != 11) return PluralForm::One;
        if (i % 10 >= 2 && i % 10 <= 4 && (i % 100 < 12 || i % 100 > 14)) return PluralForm::Few;
        return PluralForm::Many;
    }
    // 1000000 and 3000000 count, 1500000 does not. Zero is left out because it divides evenly too.
    const bool millions = i != 0 && i % 1000000 == 0;  // "un million de fichiers"
    if (language == "fr" || language == "pt-BR") {
        if (i == 0 || i == 1) return PluralForm::One;
        return millions ? PluralForm::Many : PluralForm::Other;
    }
    if (language == "es") {
        if (i == 1) return PluralForm::One;
        return millions ? PluralForm::Many : PluralForm::Other;
    }
    return i == 1 ? PluralForm::One : PluralForm::Other;  // en, de, qps
}

// Must list every form pluralForm can return for the language; a change to one needs the same
// change in the other.
std::vector<PluralForm> pluralForms(std::string_view language) {
    if (language == "ru") return {PluralForm::One, PluralForm::Few, PluralForm::Many};
    if (language == "fr" || language == "es" || language == "pt-BR")
        return {PluralForm::One, PluralForm::Many, PluralForm::Other};
    return {PluralForm::One, PluralForm::Other};
}

std::string tr(std::string_view key, std::initializer_list<std::string_view> args) {
    return fill(lookup(current.load(), key), args);
}

std::string trn(std::string_view key, int64_t n, std::initializer_list<std::string_view> args) {
    return plural(current.load(), key, n, args);
}

// Leaves the current language alone, so other threads' lookups are not disturbed.
std::string trIn(std::string_view language, std::string_view key, std::initializer_list<std::string_view> args) {
    return fill(lookup(std::max(0, indexOf(language)), key), args);
}

std::string trnIn(std::string_view language, std::string_view key, int64_t n,
                  std::initializer_list<std::string_view> args) {
    return plural(std::max(0, indexOf(language)), key, n, args);
}

// Replaces every dot, so it suits a single number but not a version such as "1.2.3".
std::string decimalText(std::string_view number) {
    const std::string separator = tr("number.decimal");
    std::string out;
    for (char c : number) {
        if (c == '.') out += separator;
        else out += c;
    }
    return out;
}

const std::vector<std::string>& languageFileFaults() { return tables().faults; }

std::vector<std::string> textLanguages() { return tables().codes; }

// An unknown code gives an empty table, not English as in trIn. The reference stays good for the
// whole run because both tables are static.
const std::map<std::string, std::string, std::less<>>& languageTable(std::string_view language) {
    static const Table none;
    int i = indexOf(language);
    return i < 0 ? none : tables().tables[size_t(i)];
}

// Uses the same pattern as fill, so it reports just what fill could replace. Repeats are kept:
// "{2} of {1}, {2}" gives 2, 1, 2.
std::vector<int> placeholdersOf(std::string_view text) {
    std::vector<int> out;
    for (size_t i = 0; i + 2 < text.size(); ++i)
        if (text[i] == '{' && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '}')
            out.push_back(text[i + 1] - '0');
    return out;
}

// Swaps ASCII letters for accented ones and copies other bytes unchanged. Only the letters count
// towards the added length, so placeholders and digits do not make a text longer.
std::string pseudoText(std::string_view english) {
    static const char* const lower[26] = {"å", "ƀ", "ç", "ð", "é", "ƒ", "ĝ", "ĥ", "î", "ĵ", "ķ", "ļ", "ɱ",
                                          "ñ", "ö", "þ", "ǫ", "ŕ", "š", "ţ", "û", "ṽ", "ŵ", "ẋ", "ý", "ž"};
    static const char* const upper[26] = {"Å", "Ɓ", "Ç", "Ð", "É", "Ƒ", "Ĝ", "Ĥ", "Î", "Ĵ", "Ķ", "Ļ", "Ṁ",
                                          "Ñ", "Ö", "Þ", "Ǫ", "Ŕ", "Š", "Ţ", "Û", "Ṽ", "Ŵ", "Ẋ", "Ý", "Ž"};
    std::string out = "[";
    size_t alphabetic = 0;
    for (size_t i = 0; i < english.size(); ++i) {
        char c = english[i];
        if (c == '{' && i + 2 < english.size() && english[i + 2] == '}') {  // a placeholder stays as it is
            out.append(english.substr(i, 3));
            i += 2;
            continue;
        }
        if (c >= 'a' && c <= 'z') out += lower[c - 'a'];
        else if (c >= 'A' && c <= 'Z') out += upper[c - 'A'];
        else out += c;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++alphabetic;
    }
    // About 40 % longer than its words, brackets included, as words a line can
    // break between; the values in it (numbers, versions) are not texts to translate.
    static const char* const filler[] = {"ŀöŕéɱ", "îþšûɱ", "ðöļöŕ", "šîţ", "åɱéţ", "çöñš"};
    // Lengths in characters, since size() would count the UTF-8 bytes. They must match `filler`
    // entry by entry.
    static const size_t fillerLength[] = {5, 5, 5, 3, 4, 4};
    const size_t extra = size_t(std::ceil(double(alphabetic) * 0.4));
    // `added` starts at 2 for the brackets. With 18 letters the goal is 8: the first word makes 2
    // + 6 = 8, within 8 + 3, and the second would make 14, so one word is added. With 6 letters
    // the goal is 3 and none fits.
    size_t added = 2, word = 0;
    // A word is added while it overshoots the goal by at most half its length.
    while (added + 1 + fillerLength[word % 6] <= extra + (1 + fillerLength[word % 6]) / 2) {
        out += ' ';
        out += filler[word % 6];
        added += 1 + fillerLength[word % 6];
        ++word;
    }
    out += ']';
    return out;
}

// A faulty line is skipped and reading goes on, so one mistake costs one text.
std::map<std::string, std::string, std::less<>> parseLanguageFile(std::string_view text,
                                                                  std::vector<std::string>* faults) {
    Table table;
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNo;
        // Some editors put a UTF-8 byte order mark first; left in, it would become part of the
        // first key.
        if (lineNo == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        std::string_view t = trim(line);
        if (t.empty() || t.front() == '#') continue;
        // Splits at the first "=", so the text itself may contain more of them.
        size_t eq = t.find('=');
        if (eq == std::string_view::npos) {
            if (faults) faults->push_back("line " + std::to_string(lineNo) + ": no \"=\"");
            continue;
        }
        std::string key(trim(t.substr(0, eq)));
        std::string_view raw = t.substr(eq + 1);
        // Only the one space of "key = text" goes; further spaces before the text are kept.
        if (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
        // \n is a line break and \\ a backslash; \s keeps a space at either end.
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                char e = raw[i + 1];
                // Any other escape keeps its backslash: "\t" stays two characters.
                if (e == 'n' || e == '\\' || e == 's') {
                    value += e == 'n' ? '\n' : e == 's' ? ' ' : '\\';
                    ++i;
                    continue;
                }
            }
            value += raw[i];
        }
        // emplace does not overwrite, so the first of two equal keys wins.
        if (!table.emplace(key, std::move(value)).second && faults)
            faults->push_back("line " + std::to_string(lineNo) + ": \"" + key + "\" again");
    }
    return table;
}

}  // namespace vdl
