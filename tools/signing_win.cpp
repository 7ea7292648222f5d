// The manifest tool's signing on Windows: BCrypt through the platform layer.
#include <windows.h>
#include <sddl.h>

#include <ctime>

#include "crypto/ecdsa.h"
#include "platform/fs.h"
#include "crypto/sigformat.h"
#include "base/text.h"
#include "platform/win.h"
#include "tools/signing.h"

namespace vdl::tool {
namespace {

// CREATE_NEW: fails when the file exists, so nothing is ever overwritten.
Error createNew(const std::string& path, std::string_view data, SECURITY_ATTRIBUTES* sa) {
    HandleOwner h(CreateFileW(winPath(path).c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
            return newError(path + " already exists; it is never overwritten");
        return winError("create " + path, code);
    }
    DWORD wrote = 0;
    if (!WriteFile(h.h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr) || wrote != data.size())
        return winError("write " + path, GetLastError());
    return {};
}

}  // namespace

Result<KeyPair> generateKeyPair() {
    auto [k, err] = generateP256Key();
    if (err) return {{}, err};
    KeyPair out{pemEncode("PRIVATE KEY", encodeP256PrivateKey(k)), base64Encode(encodeP256PublicKey(k.pub))};
    SecureZeroMemory(k.d.data(), k.d.size());
    return {std::move(out), {}};
}

Result<std::string> signData(std::string_view pem, std::string_view data) {
    auto [der, perr] = pemDecode(pem, "PRIVATE KEY");
    if (perr) return {{}, prefixError("not an unencrypted PKCS#8 PEM key: ", perr)};
    auto [k, kerr] = parseP256PrivateKey(der);
    SecureZeroMemory(der.data(), der.size());
    if (kerr) return {{}, kerr};
    auto [raw, serr] = signP256(k, data);
    SecureZeroMemory(k.d.data(), k.d.size());
    if (serr) return {{}, serr};
    return {ecdsaRawToDer(raw), {}};
}

Error verifyData(std::string_view spkiDer, std::string_view data, std::string_view derSignature) {
    auto [key, kerr] = parseP256PublicKey(spkiDer);
    if (kerr) return kerr;
    auto [raw, rerr] = ecdsaDerToRaw(derSignature);
    if (rerr) return rerr;
    return verifyP256(key, data, raw);
}

Error writeNewPrivateFile(const std::string& path, std::string_view data) {
    // A protected list that grants the file's owner, and no one else, full access.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr))
        return winError("owner-only permissions", GetLastError());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    Error e = createNew(path, data, &sa);
    LocalFree(sd);
    return e;
}

Error writeNewFile(const std::string& path, std::string_view data) { return createNew(path, data, nullptr); }

int64_t nowUnixSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace vdl::tool
