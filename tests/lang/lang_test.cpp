// The language tables: every language has exactly English's keys, the same
// placeholders, the plural forms its grammar needs and no empty text; and the
// lookup fills, falls back and chooses plural forms as each language counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "lang/lang.h"

namespace vdl {
namespace {

// "key[form]" to "key"; a plain key to itself.
std::string baseKey(const std::string& key) { return key.substr(0, key.find('[')); }
// The bracket alone decides: "repair.complete[other]" is a plural key, "action.ready" is not.
bool isPlural(const std::string& key) { return key.find('[') != std::string::npos; }

// The set folds all forms of a plural key into one entry, so languages with different numbers of
// forms can still be compared key by key.
std::set<std::string> baseKeys(const std::string& language) {
    std::set<std::string> keys;
    for (const auto& [key, text] : languageTable(language)) keys.insert(baseKey(key));
    return keys;
}

class LanguageTable : public ::testing::TestWithParam<std::string> {};

// Two passes, one in each direction, instead of one comparison of the sets, so that a failure
// names the key that is missing or left over.
TEST_P(LanguageTable, HasEveryKeyOfEnglishAndNoOther) {
    const std::string language = GetParam();
    const std::set<std::string> english = baseKeys("en"), own = baseKeys(language);
    for (const std::string& key : english) EXPECT_TRUE(own.count(key)) << language << " lacks \"" << key << "\"";
    for (const std::string& key : own) EXPECT_TRUE(english.count(key)) << language << " has \"" << key << "\" too many";
    // Two empty sets would agree with each other, so a floor on English's size keeps tables that
    // came out empty from passing.
    ASSERT_GT(english.size(), 50u);
}

// English decides which keys are plural, the language's own grammar decides which forms those keys
// need; the wanted keys are the product of the two.
TEST_P(LanguageTable, HasThePluralFormsItsGrammarNeedsAndNoOthers) {
    const std::string language = GetParam();
    const auto& table = languageTable(language);
    std::set<std::string> plurals;
    for (const auto& [key, text] : languageTable("en"))
        if (isPlural(key)) plurals.insert(baseKey(key));
    // Without a plural key in English the wanted set would be empty and the loop over it would
    // check nothing.
    ASSERT_FALSE(plurals.empty());
    std::set<std::string> wanted;
    for (const std::string& key : plurals)
        for (PluralForm f : pluralForms(language)) wanted.insert(key + "[" + pluralFormName(f) + "]");
    for (const std::string& key : wanted) EXPECT_TRUE(table.count(key)) << language << " lacks \"" << key << "\"";
    for (const auto& [key, text] : table) {
        // A key has to be plural in both languages or in neither. A table with a plain "x" where
        // English has "x[other]" passes the key test, since both shorten to "x", and is caught
        // here.
        EXPECT_EQ(isPlural(key), plurals.count(baseKey(key)) == 1) << language << " \"" << key << "\"";
        if (isPlural(key)) {
            EXPECT_TRUE(wanted.count(key)) << language << " has a form it never uses: \"" << key << "\"";
        }
    }
}

// The check runs over the language's own table, so each plural form is looked at by itself,
// including those that English does not have.
TEST_P(LanguageTable, KeepsEveryPlaceholderOfEnglishAndAddsNone) {
    const std::string language = GetParam();
    const auto& english = languageTable("en");
    for (const auto& [key, text] : languageTable(language)) {
        EXPECT_FALSE(text.empty()) << language << " \"" << key << "\" is empty";
        // English's text of the key, or of its plural's "other" (English has one and other).
        auto it = english.find(key);
        // Russian's form for PluralForm::Few has no English key of its own, so its placeholders
        // are measured against English's "[other]" text.
        if (it == english.end()) it = english.find(baseKey(key) + "[other]");
        if (it == english.end()) continue;  // reported by the key test
        // Both collections are reduced to sets before they are compared, so a translation may use
        // {1} twice where English has it once, but may not drop it.
        std::multiset<int> want, have;
        for (int p : placeholdersOf(it->second)) want.insert(p);
        for (int p : placeholdersOf(text)) have.insert(p);
        // Each of English's values appears; none that English does not fill.
        EXPECT_EQ(std::set<int>(have.begin(), have.end()), std::set<int>(want.begin(), want.end()))
            << language << " \"" << key << "\": " << text;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLanguage, LanguageTable, ::testing::ValuesIn(textLanguages()),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest accepts only ASCII letters, digits and underscores in
                             // the name of a parameter, so "pt-BR" has to become "pt_BR".
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST(Languages, AreTheFilesPlusThePseudoLanguage) {
    EXPECT_EQ(languageFileFaults(), std::vector<std::string>{});
    const std::vector<std::string> codes = textLanguages();
    ASSERT_EQ(codes.front(), "en");
    EXPECT_EQ(codes.back(), kPseudoLanguage);
    for (const LanguageInfo& l : languages())
        EXPECT_EQ(std::count(codes.begin(), codes.end(), l.code), 1) << l.code << " has no table";
    // With each listed language found exactly once above, the total leaves room for one further
    // code, the pseudo-language at the end.
    EXPECT_EQ(codes.size(), languages().size() + 1);
}

TEST(Languages, PluralFormsFollowEachLanguagesRules) {
    // The Russian rows probe the last two digits: 21 and 101 end in 1 and take One, but 11 and 111
    // end in 11 and take Many; likewise 22 is Few and 12 is Many. French counts 0 as One, and the
    // round millions take Many in French, Spanish and Portuguese.
    struct Case {
        const char* language;
        int64_t n;
        PluralForm form;
    } cases[] = {
        {"en", 0, PluralForm::Other},       {"en", 1, PluralForm::One},        {"en", 2, PluralForm::Other},
        {"de", 1, PluralForm::One},         {"de", 21, PluralForm::Other},     {"fr", 0, PluralForm::One},
        {"fr", 1, PluralForm::One},         {"fr", 2, PluralForm::Other},      {"fr", 1000000, PluralForm::Many},
        {"es", 0, PluralForm::Other},       {"es", 1, PluralForm::One},        {"es", 2000000, PluralForm::Many},
        {"pt-BR", 0, PluralForm::One},      {"pt-BR", 2, PluralForm::Other},   {"pt-BR", 3000000, PluralForm::Many},
        {"ru", 1, PluralForm::One},         {"ru", 21, PluralForm::One},       {"ru", 101, PluralForm::One},
        {"ru", 11, PluralForm::Many},       {"ru", 2, PluralForm::Few},        {"ru", 4, PluralForm::Few},
        {"ru", 22, PluralForm::Few},        {"ru", 12, PluralForm::Many},      {"ru", 14, PluralForm::Many},
        {"ru", 5, PluralForm::Many},        {"ru", 0, PluralForm::Many},       {"ru", 111, PluralForm::Many},
        {"ru", 1000000, PluralForm::Many},
    };
    // The forms are compared by name so that a failure prints a word and not the number of an
    // enumerator.
    for (const Case& c : cases)
        EXPECT_EQ(pluralFormName(pluralForm(c.language, c.n)), std::string(pluralFormName(c.form)))
            << c.language << " " << c.n;
}

TEST(Languages, LookupFillsPlaceholdersInTheTranslationsOrder) {
    EXPECT_EQ(trIn("en", "status.contacting", {"logon.vendral.net"}), "Contacting logon.vendral.net...");
    EXPECT_EQ(trIn("de", "status.contacting", {"logon.vendral.net"}), "Verbinde mit logon.vendral.net...");
    // The count does two jobs: it picks the form and fills the placeholder. 3 selects Few
    // ("файла"), 25 ends in 5 and selects Many ("файлов").
    EXPECT_EQ(trnIn("ru", "repair.complete", 3), "Клиент восстановлен: заменено 3 файла из манифеста.");
    EXPECT_EQ(trnIn("ru", "repair.complete", 25), "Клиент восстановлен: заменено 25 файлов из манифеста.");
    EXPECT_EQ(trnIn("en", "repair.complete", 1), "Client repair complete - 1 manifest file(s) restored.");
    // A value is quoted as it is, braces and all; a missing key shows itself.
    EXPECT_EQ(trIn("fr", "settings.notCreated", {"{2} 404 Not Found"}),
              "La fenêtre des paramètres n'a pas pu être créée.\n\n{2} 404 Not Found");
    EXPECT_EQ(trIn("de", "no.such.key"), "no.such.key");
    // An unknown language reads English.
    EXPECT_EQ(trIn("xx", "action.ready"), "Ready to launch.");
}

TEST(Languages, CurrentLanguageIsChosenByCode) {
    // tr() takes no language and reads the one setLanguage stored, which outlives this test.
    setLanguage("ru");
    EXPECT_EQ(currentLanguage(), "ru");
    EXPECT_EQ(tr("action.ready"), "Всё готово к игре.");
    // An unknown code does not keep the Russian chosen before but goes back to English, which is
    // also the state later tests inherit.
    setLanguage("klingon");
    EXPECT_EQ(currentLanguage(), "en");
    EXPECT_EQ(tr("action.ready"), "Ready to launch.");
}

TEST(Languages, AutoTakesTheSystemsLocaleAndFallsBackToEnglish) {
    // The locale counts only when the setting is "auto" or empty. Its region may differ from the
    // table's (es-MX gives es, pt-PT gives pt-BR), and both "-" and "_" separate it. A setting
    // that is no known code, such as "Deutsch", gives English even though the locale is Russian.
    struct Case {
        const char* setting;
        const char* locale;
        const char* language;
    } cases[] = {
        {"auto", "de-DE", "de"},        {"auto", "ru_RU.UTF-8", "ru"}, {"", "fr-CA", "fr"},
        {"auto", "es-MX", "es"},        {"auto", "pt-PT", "pt-BR"},    {"auto", "pt_BR", "pt-BR"},
        {"auto", "ja-JP", "en"},        {"auto", "", "en"},            {"auto", "C", "en"},
        {"de", "ru-RU", "de"},          {"pt-BR", "", "pt-BR"},        {"qps", "", "qps"},
        {"Deutsch", "ru-RU", "en"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveLanguage(c.setting, c.locale), c.language) << c.setting << " " << c.locale;
}

TEST(Languages, PseudoTextIsLongerAccentedAndBracketed) {
    for (const auto& [key, english] : languageTable("en")) {
        // at() throws on a missing key, so a gap in the pseudo-language fails the test instead of
        // comparing an empty text.
        const std::string pseudo = languageTable(kPseudoLanguage).at(key);
        if (key == "number.decimal") {  // a format, not a text
            EXPECT_EQ(pseudo, english);
            continue;
        }
        // Looking at single bytes works in UTF-8 here because both brackets are ASCII and cannot
        // be part of a longer character.
        EXPECT_EQ(pseudo.front(), '[') << key;
        EXPECT_EQ(pseudo.back(), ']') << key;
        EXPECT_EQ(placeholdersOf(pseudo), placeholdersOf(english)) << key;
    }
    // The 13 letters of the sentence turn into accented look-alikes and earn a padding word of
    // five more; spaces and the full stop stay as they are.
    EXPECT_EQ(pseudoText("Ready to launch."), "[Ŕéåðý ţö ļåûñçĥ. ŀöŕéɱ]");
    // Values are not counted: 4 letters make room for brackets only.
    EXPECT_EQ(pseudoText("{1} / {2} files 100.0%"), "[{1} / {2} ƒîļéš 100.0%]");
}

TEST(Languages, FileFaultsAreNamed) {
    std::vector<std::string> faults;
    // A doubled backslash in this literal is one backslash in the file, while a plain \n ends a
    // line. The parser thus sees five lines: a note, "a", a bare "b", "a" again and "c".
    auto table = parseLanguageFile("# a note\na = one\\ntwo\nb\na = again\nc=\\stight\\\\\n", &faults);
    // The first value of a repeated key stays; "again" is reported and dropped. Blanks around "="
    // are not part of the value.
    EXPECT_EQ(table.at("a"), "one\ntwo");
    // Since blanks at the edge are trimmed, a leading space has to be written as \s; the doubled
    // backslash at the end yields one.
    EXPECT_EQ(table.at("c"), " tight\\");
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0], "line 3: no \"=\"");
    EXPECT_EQ(faults[1], "line 4: \"a\" again");
}

}  // namespace
}  // namespace vdl
