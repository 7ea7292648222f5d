#pragma once
// The player's language: every text the launcher shows is looked up here by key.
// The texts are one file per language (lang/<code>.txt), compiled into the
// executable; English is the first column and the fallback for anything missing.
// "qps" is a pseudo-language made from English (longer, accented, bracketed) so
// that clipped and untranslated texts show at once.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vdl {

struct LanguageInfo {
    const char* code;  // the file's name and the setting's value: "de", "pt-BR"
    const char* name;  // the language's own name, as Settings lists it
};
// The languages a player can choose, English first.
const std::vector<LanguageInfo>& languages();
inline constexpr char kPseudoLanguage[] = "qps";

// Chooses the language of every lookup from now on: a code of languages() or
// "qps"; anything else chooses English. Safe from any thread.
void setLanguage(std::string_view code);
std::string currentLanguage();
// The language for a Windows or POSIX locale name ("ru-RU", "pt_BR.UTF-8",
// "de"); "en" when none of ours fits. Portuguese of any region reads pt-BR.
std::string languageForLocale(std::string_view locale);
// The setting `Language` resolved: "auto" (or empty) takes `systemLocale`, a
// known code is itself, anything else is English.
std::string resolveLanguage(std::string_view setting, std::string_view systemLocale);

// Plural forms by each language's rules, for whole numbers.
enum class PluralForm { One, Few, Many, Other };
const char* pluralFormName(PluralForm f);  // "one", "few", "many", "other"
PluralForm pluralForm(std::string_view language, int64_t n);
// The forms a language's plural texts must have.
std::vector<PluralForm> pluralForms(std::string_view language);

// The text of `key` in the current language with {1}, {2}... replaced by `args`.
// Values (error texts of lower layers, paths, numbers) are quoted unchanged.
std::string tr(std::string_view key, std::initializer_list<std::string_view> args = {});
// A plural text: `key` has a form for each of pluralForms(); `n` chooses it and
// is {1}; `args` are {2}, {3}...
std::string trn(std::string_view key, int64_t n, std::initializer_list<std::string_view> args = {});
// The same in a given language (tests, and the fit check over every language).
std::string trIn(std::string_view language, std::string_view key, std::initializer_list<std::string_view> args = {});
std::string trnIn(std::string_view language, std::string_view key, int64_t n,
                  std::initializer_list<std::string_view> args = {});

// A number as written by the C locale ("1023.99") with the current language's
// decimal separator ("1023,99").
std::string decimalText(std::string_view number);

// Every language with texts, English first, then "qps".
std::vector<std::string> textLanguages();
// One language's table as read: "key" or "key[form]" to text (tests).
const std::map<std::string, std::string, std::less<>>& languageTable(std::string_view language);
// The placeholders a text holds, in order of appearance ({1} gives 1).
std::vector<int> placeholdersOf(std::string_view text);
// The pseudo-language's text for an English one.
std::string pseudoText(std::string_view english);

// What was wrong in the files as they were read ("de.txt line 7: no \"=\""); empty when nothing.
const std::vector<std::string>& languageFileFaults();

// A table file's lines ("key = text", "key[one] = text", "# note"); faults
// (a line without "=", a key twice) are listed in `faults` as "line N: ...".
std::map<std::string, std::string, std::less<>> parseLanguageFile(std::string_view text,
                                                                  std::vector<std::string>* faults = nullptr);

}  // namespace vdl
