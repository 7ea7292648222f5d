/*
 * Turns JSON text into a JsonValue tree, copies scalars out of it under strict type rules, and
 * writes string literals. parseJson refuses two inputs the library would let through, then runs
 * its event parser over a DomBuilder, which hangs each value on the innermost open container.
 * Callers pick members with matchField and pass them to the decoders, which write their output
 * only on success. jsonQuote is independent of the tree and accepts bytes that are not valid
 * UTF-8.
 */
#include "base/json.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vdl {

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

namespace {

using njson = nlohmann::json;

// Builds a JsonValue tree from the parser's events.
struct DomBuilder {
    JsonValue root;
    // The open containers, outermost first, as pointers into the tree under root. They stay valid
    // because only the innermost container grows: a vector can reallocate only when its own
    // children are already closed and off the stack. Adding to an outer container while an inner
    // one is open would leave dangling pointers.
    std::vector<JsonValue*> stack;
    // The key read last, waiting for its value. place() uses it up before a nested object's own
    // keys arrive, so one slot is enough for any depth.
    std::string pendingKey;
    bool haveRoot = false;
    std::string error;

    // Stores v as the root, an array item or an object member, and returns its final address,
    // which open() needs for the stack.
    JsonValue* place(JsonValue v) {
        if (stack.empty()) {
            root = std::move(v);
            haveRoot = true;
            return &root;
        }
        JsonValue* top = stack.back();
        if (top->kind == JsonValue::Kind::Array) {
            top->items.push_back(std::move(v));
            return &top->items.back();
        }
        top->members.emplace_back(std::move(pendingKey), std::move(v));
        pendingKey.clear();
        return &top->members.back().second;
    }
    bool scalar(JsonValue v) {
        place(std::move(v));
        return true;
    }
    bool open(JsonValue::Kind k) {
        // Checked before the push, so 256 nested containers are accepted and the 257th stops the
        // parse. The limit also bounds recursion when the tree is copied or destroyed.
        if (static_cast<int>(stack.size()) >= kMaxJsonDepth) {
            error = "JSON nesting is deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            return false;
        }
        JsonValue v;
        v.kind = k;
        stack.push_back(place(std::move(v)));
        return true;
    }

    // nlohmann SAX interface
    bool null() { return scalar(JsonValue{}); }
    bool boolean(bool b) {
        JsonValue v;
        v.kind = JsonValue::Kind::Bool;
        v.boolean = b;
        return scalar(std::move(v));
    }
    bool number_integer(njson::number_integer_t n) {
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.isInteger = true;
        v.integer = n;
        v.text = std::to_string(n);
        return scalar(std::move(v));
    }
    // The parser reports integers without a minus sign here and negative ones to number_integer.
    // 9223372036854775807 still becomes an integer; 9223372036854775808 keeps its text only, so
    // decodeInt64 refuses it instead of wrapping it to a negative number.
    bool number_unsigned(njson::number_unsigned_t n) {
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.text = std::to_string(n);
        if (n <= static_cast<uint64_t>(INT64_MAX)) {
            v.isInteger = true;
            v.integer = static_cast<int64_t>(n);
        }
        return scalar(std::move(v));
    }
    // Fractions, exponents and integers too large for 64 bits arrive here. The raw text is kept
    // and isInteger stays false, so even 1.0 or 1e3 is no integer to decodeInt64.
    bool number_float(njson::number_float_t, const njson::string_t& raw) {
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.text = raw;
        return scalar(std::move(v));
    }
    bool string(njson::string_t& s) {
        JsonValue v;
        v.kind = JsonValue::Kind::String;
        v.text = std::move(s);
        return scalar(std::move(v));
    }
    bool binary(njson::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
    bool key(njson::string_t& k) {
        pendingKey = std::move(k);
        return true;
    }
    bool end_object() {
        stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
    bool end_array() {
        stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (size_t close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
            what = what.substr(close + 2);
        error = what;
        return false;
    }
};

}  // namespace

Result<JsonValue> parseJson(std::string_view bytes) {
    // The parser reads a NUL byte as the end of the input, which would let
    // "{...}\0<anything>" pass as one document; JSON text never holds one.
    if (size_t nul = bytes.find('\0'); nul != std::string_view::npos)
        return {{}, newError("invalid NUL byte in JSON text at offset " + std::to_string(nul))};
    // The parser would skip a byte-order mark; JSON text does not start with one
    // (a settings file's one mark is dropped before parsing, a second is an error).
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return {{}, newError("invalid byte-order mark at the start of JSON text")};
    DomBuilder b;
    bool ok = false;
    try {
        // The last two arguments make text after the value an error and refuse comments. Any
        // handler that returns false ends the parse, and sax_parse then returns false.
        ok = njson::sax_parse(bytes.begin(), bytes.end(), &b, njson::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        b.error = e.what();
        ok = false;
    }
    // The builder's own message, such as the depth error, comes before the generic one.
    if (!ok || !b.haveRoot) return {{}, newError(b.error.empty() ? "invalid JSON" : b.error)};
    return {std::move(b.root), {}};
}

// The exact pass covers all the fields before case is ignored, so the order of fieldKeys cannot
// hide an exact match: with fields "Name" and "name", the key "name" gives 1, not 0.
int matchField(std::string_view key, std::initializer_list<std::string_view> fieldKeys) {
    int i = 0;
    for (auto k : fieldKeys) {
        if (k == key) return i;
        ++i;
    }
    i = 0;
    for (auto k : fieldKeys) {
        if (equalFold(k, key)) return i;
        ++i;
    }
    return -1;
}

const char* jsonKindName(JsonValue::Kind k) {
    switch (k) {
        case JsonValue::Kind::Null: return "null";
        case JsonValue::Kind::Bool: return "bool";
        case JsonValue::Kind::Number: return "number";
        case JsonValue::Kind::String: return "string";
        case JsonValue::Kind::Array: return "array";
        case JsonValue::Kind::Object: return "object";
    }
    return "value";
}

namespace {
Error typeError(const JsonValue& v, std::string_view field, const char* want) {
    // A number is shown with its text, so a refused 1.5 reads "cannot use number 1.5 as an
    // integer"; other kinds show only their name.
    std::string shown = v.kind == JsonValue::Kind::Number ? "number " + v.text : jsonKindName(v.kind);
    return newError("cannot use " + shown + " as " + want + " for \"" + std::string(field) + "\"");
}
}  // namespace

Error decodeString(const JsonValue& v, std::string& out, std::string_view field) {
    // Success without a write: a default the caller put in out beforehand survives.
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::String) return typeError(v, field, "a string");
    out = v.text;
    return {};
}

Error decodeInt64(const JsonValue& v, int64_t& out, std::string_view field) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::Number || !v.isInteger) return typeError(v, field, "an integer");
    out = v.integer;
    return {};
}

Error decodeBool(const JsonValue& v, bool& out, std::string_view field) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::Bool) return typeError(v, field, "true or false");
    out = v.boolean;
    return {};
}

std::string jsonQuote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Multi-byte: copy a valid sequence, replace an invalid byte with U+FFFD.
        size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // The length check comes first, so the loop below never reads past the end of s.
        bool valid = len > 0 && i + len <= s.size();
        uint32_t cp = 0;
        if (valid) {
            cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
            for (size_t k = 1; k < len; ++k) {
                auto b = static_cast<unsigned char>(s[i + k]);
                if ((b & 0xC0) != 0x80) { valid = false; break; }
                cp = (cp << 6) | (b & 0x3F);
            }
            // The smallest code point that needs each length, indexed by len. It catches overlong
            // forms: C0 80 decodes to 0, below 0x80, and is refused. Surrogates and values above
            // 0x10FFFF are refused too.
            static const uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
            if (valid && (cp < minFor[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        }
        if (!valid) {
            out += "\\ufffd";
            // Only one byte is skipped, so the bytes after it are examined afresh and a valid
            // character right behind a broken sequence is kept.
            ++i;
            continue;
        }
        // Valid in JSON, but older JavaScript takes these two as line ends inside a string
        // literal.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace vdl
