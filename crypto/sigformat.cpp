/*
 * Converts P-256 keys and ECDSA signatures between fixed 32-byte fields and DER, and DER to and
 * from base64 and PEM text. Parsers peel elements off the front of a string_view: readTlv checks
 * tag and length, readTag adds an expected tag, and a caller tests that the view is empty where
 * nothing may follow. Writers nest tlv calls from the innermost content outwards. Both key parsers
 * go through checkP256Algorithm and readPoint, so they accept the same curve and the same point
 * form. No state is kept between calls.
 */
#include "crypto/sigformat.h"

#include <cstdint>

#include "base/text.h"

namespace vdl {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// DER object identifiers, as their full TLV.
constexpr std::string_view kOidEcPublicKey{"\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01", 9};
constexpr std::string_view kOidP256{"\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10};

// Bytes in one P-256 coordinate; r, s and the private scalar are held at the same width.
constexpr size_t kCoordinate = 32;

// One DER element read from the front of `rest`.
struct Tlv {
    uint8_t tag = 0;
    // Both views point into the parsed input, so they last only as long as its bytes do.
    std::string_view content;
    std::string_view whole;  // tag, length and content
};

// Reads a definite-length element with a minimal length; false on anything malformed.
bool readTlv(std::string_view& rest, Tlv& out) {
    if (rest.size() < 2) return false;
    const uint8_t tag = static_cast<uint8_t>(rest[0]);
    if ((tag & 0x1F) == 0x1F) return false;  // multi-byte tags never occur here
    size_t at = 2, len = static_cast<uint8_t>(rest[1]);
    // A set high bit means the low seven bits count the length bytes that follow: 81 87 stands for
    // 135. A count of zero is BER's indefinite form, and the limit of three caps content at
    // 0xFFFFFF bytes.
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        if (n == 0 || n > 3 || rest.size() < 2 + n) return false;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(rest[2 + i]);
        // 81 7F fails because 127 fits the short form, and 82 00 80 fails because of its leading
        // zero byte.
        if (static_cast<uint8_t>(rest[2]) == 0 || len < 0x80) return false;  // not the shortest form
        at += n;
    }
    // The checks above keep `at` within rest.size(), so this subtraction cannot wrap.
    if (rest.size() - at < len) return false;
    out.tag = tag;
    out.content = rest.substr(at, len);
    out.whole = rest.substr(0, at + len);
    // The view moves only on success; a failed read leaves it where it was.
    rest.remove_prefix(at + len);
    return true;
}

// An element with another tag is still consumed, so a caller cannot retry with a second tag. Where
// several tags are possible, use readTlv and look at the tag afterwards.
bool readTag(std::string_view& rest, uint8_t tag, std::string_view& content) {
    Tlv t;
    if (!readTlv(rest, t) || t.tag != tag) return false;
    content = t.content;
    return true;
}

std::string tlv(uint8_t tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    // Picks the shortest length form, as readTlv demands: 19 bytes give 13, 135 give 81 87 and 300
    // give 82 01 2C.
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += '\x81';
        out += static_cast<char>(n);
    } else {
        out += '\x82';
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    }
    out.append(content);
    return out;
}

// Dotted form of an OID's content, for messages.
std::string oidText(std::string_view c) {
    if (c.empty()) return "?";
    // The first byte packs two numbers as 40 * first + second: 2A is 42, hence 1.2.
    std::string out =
        std::to_string(static_cast<uint8_t>(c[0]) / 40) + "." + std::to_string(static_cast<uint8_t>(c[0]) % 40);
    uint64_t v = 0;
    for (size_t i = 1; i < c.size(); ++i) {
        // Later numbers are base 128, with the high bit set on every byte but the last: 86 48
        // gives 6 * 128 + 72 = 840.
        v = (v << 7) | (static_cast<uint8_t>(c[i]) & 0x7F);
        if (!(static_cast<uint8_t>(c[i]) & 0x80)) {
            out += "." + std::to_string(v);
            v = 0;
        }
    }
    return out;
}

// Labels the keys that checkP256Algorithm refuses; an OID outside the list comes back dotted, so
// the message still identifies it.
std::string oidName(std::string_view content) {
    std::string dotted = oidText(content);
    if (dotted == "1.2.840.113549.1.1.1") return "RSA";
    if (dotted == "1.2.840.10040.4.1") return "DSA";
    if (dotted == "1.3.101.112") return "Ed25519";
    if (dotted == "1.3.101.113") return "Ed448";
    if (dotted == "1.3.132.0.34") return "P-384";
    if (dotted == "1.3.132.0.35") return "P-521";
    if (dotted == "1.3.132.0.10") return "secp256k1";
    return dotted;
}

// The algorithm identifier must name an EC key on P-256.
Error checkP256Algorithm(std::string_view algorithm) {
    Tlv oid;
    if (!readTlv(algorithm, oid) || oid.tag != 0x06) return newError("malformed algorithm identifier");
    if (oid.whole != kOidEcPublicKey) return newError("not an elliptic-curve key (" + oidName(oid.content) + ")");
    Tlv curve;
    // Explicit curve parameters are a SEQUENCE instead of an OID, so they end here too.
    if (!readTlv(algorithm, curve) || curve.tag != 0x06)
        return newError("elliptic-curve key without a named curve; only P-256 is accepted");
    if (curve.whole != kOidP256)
        return newError("elliptic-curve key on the curve " + oidName(curve.content) + "; only P-256 is accepted");
    if (!algorithm.empty()) return newError("malformed algorithm identifier");
    return {};
}

// An uncompressed point: 0x04, X, Y.
Result<P256Point> readPoint(std::string_view bits) {
    // A BIT STRING opens with its count of unused bits, which must be zero for whole bytes. The
    // point after it takes 1 + 32 + 32 = 65 bytes.
    if (bits.empty() || bits[0] != 0) return {{}, newError("malformed public key bits")};
    bits.remove_prefix(1);
    if (bits.size() != 1 + 2 * kCoordinate || bits[0] != 0x04)
        return {{}, newError("the public point is not an uncompressed P-256 point")};
    return {{std::string(bits.substr(1, kCoordinate)), std::string(bits.substr(1 + kCoordinate))}, {}};
}

// A DER INTEGER's content as exactly 32 bytes; false unless positive, minimal and small enough.
bool integerTo32(std::string_view c, std::string& out) {
    if (c.empty() || (static_cast<uint8_t>(c[0]) & 0x80)) return false;
    // A leading zero may only be there to keep the top bit clear: 00 80 passes, 00 7F does not.
    if (c.size() > 1 && c[0] == 0 && !(static_cast<uint8_t>(c[1]) & 0x80)) return false;
    while (c.size() > 1 && c[0] == 0) c.remove_prefix(1);
    // A 33-byte content has lost its sign byte by now and fits; shorter values are padded on the
    // left.
    if (c.size() > kCoordinate) return false;
    out = std::string(kCoordinate - c.size(), '\0') + std::string(c);
    return out != std::string(kCoordinate, '\0');
}

std::string integerFrom32(std::string_view v) {
    while (v.size() > 1 && v[0] == 0) v.remove_prefix(1);
    std::string c(v);
    // Without the extra zero a value with its top bit set would read as negative: 80 becomes 02 02
    // 00 80. The loop above keeps the last byte, so zero is written as 02 01 00.
    if (static_cast<uint8_t>(c[0]) & 0x80) c.insert(c.begin(), '\0');
    return tlv(0x02, c);
}

std::string algorithmP256() { return tlv(0x30, std::string(kOidEcPublicKey) + std::string(kOidP256)); }

}  // namespace

Result<std::string> base64Decode(std::string_view text) {
    std::string out;
    uint32_t acc = 0;
    // `bits` counts the bits of `acc` not yet written and never passes 12. Older bits are not
    // cleared: they shift out at the top, and the 0xFF mask hides them until then.
    int bits = 0, pad = 0;
    size_t count = 0;
    for (char ch : text) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v') continue;
        ++count;
        if (ch == '=') {
            if (++pad > 2) return {{}, newError("not base64: too much padding")};
            continue;
        }
        // The limit of 64 keeps the array's closing NUL out of the search. The position found is
        // the character's six-bit value.
        const char* at = ch ? std::char_traits<char>::find(kAlphabet, 64, ch) : nullptr;
        if (!at) return {{}, newError("not base64: unexpected character")};
        if (pad) return {{}, newError("not base64: data after the padding")};
        acc = (acc << 6) | static_cast<uint32_t>(at - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Padding counts, white space does not: "TWE=" decodes to "Ma", while "TWE" fails here.
    if (count % 4 != 0) return {{}, newError("not base64: length is not a multiple of four")};
    return {std::move(out), {}};
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end stay zero in `v`, and '=' replaces the characters that would hold
        // none of the input.
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

Result<P256Point> parseP256PublicKey(std::string_view spki) {
    std::string_view outer, body, algorithm, bits;
    // readTag has moved spki past the outer SEQUENCE, so whatever remains is trailing data.
    if (!readTag(spki, 0x30, outer) || !spki.empty()) return {{}, newError("not a DER public key")};
    body = outer;
    if (!readTag(body, 0x30, algorithm)) return {{}, newError("not a DER public key")};
    if (Error e = checkP256Algorithm(algorithm)) return {{}, e};
    if (!readTag(body, 0x03, bits) || !body.empty()) return {{}, newError("not a DER public key")};
    return readPoint(bits);
}

std::string encodeP256PublicKey(const P256Point& p) {
    // The length 2 is explicit because the literal starts with a zero byte, which would end a C
    // string. x and y must be 32 bytes each for readPoint to take the result back.
    return tlv(0x30, algorithmP256() + tlv(0x03, std::string("\0\x04", 2) + p.x + p.y));
}

Result<std::string> ecdsaDerToRaw(std::string_view der) {
    std::string_view seq, r, s;
    if (!readTag(der, 0x30, seq) || !der.empty() || !readTag(seq, 0x02, r) || !readTag(seq, 0x02, s) || !seq.empty())
        return {{}, newError("not a DER ECDSA signature")};
    std::string rr, ss;
    if (!integerTo32(r, rr) || !integerTo32(s, ss)) return {{}, newError("not a P-256 ECDSA signature")};
    return {rr + ss, {}};
}

// `raw` must be the 64 bytes of r || s; substr throws when it holds fewer than 32.
std::string ecdsaRawToDer(std::string_view raw) {
    return tlv(0x30, integerFrom32(raw.substr(0, kCoordinate)) + integerFrom32(raw.substr(kCoordinate)));
}

std::string encodeP256PrivateKey(const P256PrivateKey& k) {
    std::string point = tlv(0x03, std::string("\0\x04", 2) + k.pub.x + k.pub.y);
    // The curve is left out of the inner structure, since the algorithm identifier outside already
    // names it.
    std::string ecPrivateKey = tlv(0x30, tlv(0x02, "\x01") + tlv(0x04, k.d) + tlv(0xA1, point));
    return tlv(0x30, tlv(0x02, std::string("\0", 1)) + algorithmP256() + tlv(0x04, ecPrivateKey));
}

Result<P256PrivateKey> parseP256PrivateKey(std::string_view pkcs8) {
    const Error malformed = newError("not a DER PKCS#8 private key");
    std::string_view outer, version, algorithm, wrapped;
    if (!readTag(pkcs8, 0x30, outer) || !pkcs8.empty()) return {{}, malformed};
    // The outer version is 0 and the inner one 1. A plain "\0" would compare as an empty string,
    // hence the view with its length.
    if (!readTag(outer, 0x02, version) || version != std::string_view("\0", 1)) return {{}, malformed};
    if (!readTag(outer, 0x30, algorithm)) return {{}, malformed};
    if (Error e = checkP256Algorithm(algorithm)) return {{}, e};
    if (!readTag(outer, 0x04, wrapped)) return {{}, malformed};
    std::string_view inner, innerVersion, d;
    if (!readTag(wrapped, 0x30, inner) || !wrapped.empty()) return {{}, malformed};
    if (!readTag(inner, 0x02, innerVersion) || innerVersion != "\x01") return {{}, malformed};
    if (!readTag(inner, 0x04, d) || d.empty() || d.size() > kCoordinate) return {{}, malformed};
    P256PrivateKey k;
    // A scalar written without its leading zeros is accepted and padded back to 32 bytes.
    k.d = std::string(kCoordinate - d.size(), '\0') + std::string(d);
    bool havePoint = false;
    // The optional fields are told apart by tag, and a tag other than these two is skipped.
    while (!inner.empty()) {
        Tlv t;
        if (!readTlv(inner, t)) return {{}, malformed};
        if (t.tag == 0xA0) {  // curve parameters: must agree with the algorithm
            if (t.content != kOidP256) return {{}, newError("private key parameters name another curve than P-256")};
        } else if (t.tag == 0xA1) {
            std::string_view c = t.content, bits;
            if (!readTag(c, 0x03, bits) || !c.empty()) return {{}, malformed};
            auto [p, perr] = readPoint(bits);
            if (perr) return {{}, perr};
            k.pub = std::move(p);
            havePoint = true;
        }
    }
    if (!havePoint) return {{}, newError("the private key file holds no public point")};
    return {std::move(k), {}};
}

std::string pemEncode(std::string_view label, std::string_view der) {
    std::string b64 = base64Encode(der), out = "-----BEGIN " + std::string(label) + "-----\n";
    // A 138-byte key gives 184 characters, in lines of 64, 64 and 56.
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

Result<std::string> pemDecode(std::string_view text, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    size_t b = text.find(begin);
    if (b == std::string_view::npos) return {{}, newError("no \"" + begin + "\" block")};
    b += begin.size();
    size_t e = text.find(end, b);
    if (e == std::string_view::npos) return {{}, newError("no \"" + end + "\" line")};
    // The decoder skips the line breaks, but a header line such as "Name: value" inside the block
    // fails on its colon.
    auto [der, err] = base64Decode(text.substr(b, e - b));
    if (err) return {{}, err};
    return {std::move(der), {}};
}

}  // namespace vdl
