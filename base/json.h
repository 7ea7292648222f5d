#pragma once
// JSON reading into a small document that keeps members in document order
// (duplicates included), and the decoding rules the launcher's files follow:
// keys match fields exactly first, then without letter case; the last match
// wins; types are strict (an integer field takes only an integer literal);
// null leaves a field as it is.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vdl {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    // Declared here and defined in json.cpp: `members` holds pairs of this
    // still-incomplete type, which some standard libraries only accept when the
    // special members are not instantiated inside the class.
    JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;         // a string's value, or a number's literal text
    bool isInteger = false;   // number written without fraction or exponent and within int64
    int64_t integer = 0;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;
};

inline constexpr int kMaxJsonDepth = 256;

// Parses exactly one JSON value; text after it is an error. Strings must be UTF-8.
Result<JsonValue> parseJson(std::string_view bytes);

// The index in `fieldKeys` that a document key names, or -1.
int matchField(std::string_view key, std::initializer_list<std::string_view> fieldKeys);

const char* jsonKindName(JsonValue::Kind k);
// Strict scalar decoders; `field` names the field in the error text.
Error decodeString(const JsonValue& v, std::string& out, std::string_view field);
Error decodeInt64(const JsonValue& v, int64_t& out, std::string_view field);
Error decodeBool(const JsonValue& v, bool& out, std::string_view field);

// A JSON string literal with HTML-safe escapes: <, > and & as \u003c, \u003e, \u0026.
std::string jsonQuote(std::string_view s);

}  // namespace vdl
