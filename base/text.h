#pragma once
// Pure text helpers: UTF-8/UTF-16 conversion, trimming, case folding, quoting.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vdl {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring toWide(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view utf16);
// The same bytes with every byte that starts no valid UTF-8 sequence replaced
// by U+FFFD, one each (how a JSON decoder reads a string with bad bytes).
std::string toValidUtf8(std::string_view s);

// Removes white space as Unicode defines it from both ends.
std::string_view trimSpace(std::string_view s);
bool isBlank(std::string_view s);

char lowerAscii(char c);
std::string toLowerAscii(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII letters compared without case
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
void replaceAll(std::string& s, char from, char to);

// Splits at runs of white space; no empty fields.
std::vector<std::string> splitFields(std::string_view s);

// A double-quoted string with backslash escapes for quotes, backslashes,
// control characters and invalid UTF-8 bytes (the %q convention).
std::string quote(std::string_view s);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // namespace vdl
