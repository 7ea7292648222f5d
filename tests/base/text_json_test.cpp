#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/win.h"

namespace vdl {
namespace {

TEST(Text, Utf8RoundTripAndInvalidBytes) {
    std::string s = "a\xC3\xA9\xD0\x9A\xE6\xBC\xA2\xF0\x9F\x98\x80";
    EXPECT_EQ(toUtf8(toWide(s)), s);
    EXPECT_EQ(toWide("\xFF"), std::wstring(1, L'\xFFFD'));
    EXPECT_EQ(toWide(s).size(), 6u);  // the emoji takes a surrogate pair
}

TEST(Text, TrimSpaceIsUnicodeAware) {
    EXPECT_EQ(trimSpace(" \t\r\n x y \xC2\xA0\xE3\x80\x80"), "x y");
    EXPECT_EQ(trimSpace("   "), "");
    EXPECT_EQ(trimSpace("\xEF\xBB\xBF{"), "\xEF\xBB\xBF{");  // the byte-order mark is not white space
}

TEST(Text, QuoteEscapesLikePercentQ) {
    EXPECT_EQ(quote("<html> \"x\" \\"), "\"<html> \\\"x\\\" \\\\\"");
    EXPECT_EQ(quote("a\tb\x01"), "\"a\\tb\\x01\"");
    EXPECT_EQ(quote("\xFF\xC3\xA9"), "\"\\xff\xC3\xA9\"");
}

TEST(Text, SplitFields) {
    auto f = splitFields("  -console \t\t -opengl   x ");
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], "-console");
    EXPECT_EQ(f[2], "x");
    EXPECT_TRUE(splitFields(" \t ").empty());
}

TEST(Errors, IdentitySurvivesWrapping) {
    static const Error fixed = newError("no realmlist.wtf location was found");
    Error wrapped = prefixError("launch: ", prefixError("step: ", fixed));
    EXPECT_EQ(wrapped.text(), "launch: step: no realmlist.wtf location was found");
    EXPECT_TRUE(errorIs(wrapped, fixed));
    EXPECT_FALSE(errorIs(newError(fixed.text()), fixed));
    EXPECT_FALSE(errorIs(Error{}, fixed));
    Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.text(), "");
}

TEST(Errors, WindowsCodesAreRecognised) {
    Error e = prefixError("hash: ", winError("open C:\\x", 2));
    EXPECT_TRUE(isNotExist(e));
    EXPECT_EQ(errorCode(e), 2u);
    EXPECT_NE(e.text().find("open C:\\x: "), std::string::npos);
}

TEST(Win, Utf16PtrIsNullForTextWithNul) {
    EXPECT_EQ(utf16ptr(std::string("a\0b", 3)).get(), nullptr);
    EXPECT_STREQ(utf16ptr("\xC3\xA9").get(), L"\u00e9");
    EXPECT_STREQ(utf16ptr("").get(), L"");
}

TEST(Json, KeepsDocumentOrderAndDuplicates) {
    auto [v, err] = parseJson(R"({"a":1,"A":2,"a":3})");
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(v.members.size(), 3u);
    EXPECT_EQ(v.members[2].second.integer, 3);
}

TEST(Json, StrictNumbersAndErrors) {
    struct C {
        const char* doc;
        bool integer;
    };
    for (auto c : {C{"12", true}, C{"-3", true}, C{"1.0", false}, C{"1e3", false},
                   C{"9223372036854775807", true}, C{"9223372036854775808", false}}) {
        SCOPED_TRACE(c.doc);
        auto [v, err] = parseJson(c.doc);
        ASSERT_FALSE(err);
        EXPECT_EQ(v.isInteger, c.integer);
    }
    for (const char* bad : {"{", "{} x", "", "{\"a\":}", "[1,]", "\"\xFF\""}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(parseJson(bad).err);
    }
    std::string deep(kMaxJsonDepth + 1, '[');
    deep += std::string(kMaxJsonDepth + 1, ']');
    EXPECT_TRUE(parseJson(deep).err);
}

TEST(Json, QuoteIsHtmlSafe) {
    EXPECT_EQ(jsonQuote("a&b<c>\"\\\n\x01"), "\"a\\u0026b\\u003cc\\u003e\\\"\\\\\\n\\u0001\"");
    EXPECT_EQ(jsonQuote("\xC3\xA9\xFF"), "\"\xC3\xA9\\ufffd\"");
}

TEST(Json, MatchFieldPrefersExactKey) {
    EXPECT_EQ(matchField("AuthPort", {"authport", "AuthPort"}), 1);
    EXPECT_EQ(matchField("AUTHPORT", {"x", "AuthPort"}), 1);
    EXPECT_EQ(matchField("nope", {"x", "AuthPort"}), -1);
}

}  // namespace
}  // namespace vdl
