#include <gtest/gtest.h>

#include "net/url.h"

namespace vdl {
namespace {

TEST(Url, Parse) {
    struct Case {
        const char* raw;
        const char* error;  // part of the error text; null when parsing succeeds
        const char* scheme = "";
        bool hasUserInfo = false;
        const char* userInfo = "";
        const char* host = "";
        const char* hostname = "";
        const char* port = "";
        const char* path = "";
        const char* query = "";
        const char* fragment = "";
    };
    const Case cases[] = {
        {"HTTPS://Example.COM:8443/a%20b/c%3F?x=1&y=%zz#frag%20", nullptr, "https", false, "",
         "Example.COM:8443", "Example.COM", "8443", "/a b/c?", "x=1&y=%zz", "frag%20"},
        {"http://@host/", nullptr, "http", true, "", "host", "host", "", "/"},
        {"http://user:pa%20ss@host", nullptr, "http", true, "user:pa%20ss", "host", "host", "", ""},
        {"hTTp://[::1]:8080/x", nullptr, "http", false, "", "[::1]:8080", "::1", "8080", "/x"},
        {"http://[fe80::1%25eth0]/", nullptr, "http", false, "", "[fe80::1%25eth0]", "fe80::1%25eth0", "", "/"},
        {"http://host:/p", nullptr, "http", false, "", "host:", "host", "", "/p"},
        {"http:///only/path", nullptr, "http", false, "", "", "", "", "/only/path"},
        {"http://h/caf%C3%A9/%2e", nullptr, "http", false, "", "h", "h", "", "/caf\xC3\xA9/."},
        {"//cdn.example/x", nullptr, "", false, "", "cdn.example", "cdn.example", "", "/x"},
        {"/rel/a b?q#f", nullptr, "", false, "", "", "", "", "/rel/a b", "q", "f"},
        {"", nullptr},
        {"http://host/\x01", "invalid control character"},
        {"http://host/\x7f", "invalid control character"},
        {"http://host:80a/", "invalid port \":80a\" after host"},
        {"http://host:-1/", "invalid port"},
        {"http://[::1/", "missing ']' in host"},
        {"http://[::1]x/", "invalid port \"x\" after host"},
        {"http://[zz]/", "invalid IP literal"},
        {"http://a b/", "invalid character \" \" in host name"},
        {"http://us er@host/", "invalid user information"},
        {":foo", "missing protocol scheme"},
        {"1http://x", "first path segment in URL cannot contain colon"},
        {"a:b@c/d", nullptr, "a"},  // a scheme "a" with opaque text
        {"http://h%C3%A9.example/", nullptr, "http", false, "", "h%C3%A9.example", "h%C3%A9.example", "", "/"},
        {"http://h%41/", "invalid escape \"%41\""},
        {"http://host/%zz", "invalid escape \"%zz\""},
        {"http://host/a%4", "invalid escape \"%4\""},
        {"http://host/#%x", "invalid escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto [u, err] = parseUrl(c.raw);
        if (c.error) {
            ASSERT_TRUE(err);
            EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
            continue;
        }
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(u.scheme, c.scheme);
        if (u.opaque) continue;
        EXPECT_EQ(u.hasUserInfo, c.hasUserInfo);
        EXPECT_EQ(u.userInfo, c.userInfo);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.hostname(), c.hostname);
        EXPECT_EQ(u.port(), c.port);
        EXPECT_EQ(u.path, c.path);
        EXPECT_EQ(u.rawQuery, c.query);
        EXPECT_EQ(u.fragment, c.fragment);
    }

    auto [opaque, err] = parseUrl("mailto:someone@example.org");
    ASSERT_FALSE(err);
    EXPECT_TRUE(opaque.opaque);
    EXPECT_EQ(opaque.opaqueText, "someone@example.org");
    auto [forced, ferr] = parseUrl("http://h/p?");
    ASSERT_FALSE(ferr);
    EXPECT_TRUE(forced.forceQuery);
    EXPECT_EQ(forced.rawQuery, "");
}

TEST(Url, WriteAndEscape) {
    struct RoundTrip {
        const char* raw;
        const char* written;
    };
    const RoundTrip trips[] = {
        {"http://example.com/a%20b?q=1%2B#f%20", "http://example.com/a%20b?q=1%2B#f%20"},
        {"HTTP://Host:8080/x", "http://Host:8080/x"},
        {"http://h/what%3F/100%25", "http://h/what%3F/100%25"},
        {"http://h/caf%c3%a9", "http://h/caf%C3%A9"},
        {"http://h/a%2fb", "http://h/a/b"},
        {"http://@h/", "http://@h/"},
        {"https://u:p@[::1]:443/", "https://u:p@[::1]:443/"},
        {"http://h?", "http://h?"},
        {"http://?q", "http://?q"},  // not the opaque "http:?q"
        {"http://", "http://"},
        {"http:/%2F/x", "http:/%2F/x"},  // a path, not the host "x"
        {"%2F/x", "/%2Fx"},
        {"http:/p", "http:/p"},
        {"http:///p", "http:///p"},
        {"mailto:a@b", "mailto:a@b"},
        {"rel/a%20b", "rel/a%20b"},
        {"./a:b", "./a:b"},
        {"a%3Ab/c:d", "a%3Ab/c:d"},  // a path, not the scheme "a"
    };
    for (const auto& t : trips) {
        SCOPED_TRACE(t.raw);
        auto [u, err] = parseUrl(t.raw);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(urlString(u), t.written);
    }

    struct Escape {
        const char* decoded;
        const char* escaped;
    };
    const Escape escapes[] = {
        {"/a b?c#d%e", "/a%20b%3Fc%23d%25e"},
        {"AZaz09-_.~$&+,/:;=@", "AZaz09-_.~$&+,/:;=@"},
        {"!*'()[]\"<>\\^`{|}", "%21%2A%27%28%29%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"\xC3\xA9\x7f\x01", "%C3%A9%7F%01"},
    };
    for (const auto& e : escapes) EXPECT_EQ(escapePath(e.decoded), e.escaped);

    // A rewritten path keeps scheme, user information, host, query and fragment.
    auto [u, err] = parseUrl("https://@h.example:8080/client/x.mpq?v=2#top");
    ASSERT_FALSE(err);
    u.path = "/client/_vdlweb/A b/why?.txt";
    EXPECT_EQ(urlString(u), "https://@h.example:8080/client/_vdlweb/A%20b/why%3F.txt?v=2#top");
}

}  // namespace
}  // namespace vdl
