#pragma once
// Public keys from --key files, and the one among them that signed a manifest.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vdl::tool {

// A public key from a --key file.
struct PublicKey {
    std::string file, spki;
};
// Reads the key files; an unreadable or unusable key is an error naming it.
Result<std::vector<PublicKey>> readPublicKeys(const std::vector<std::string>& files);
// The key among `keys` whose signature `sigText` (base64 DER) is over `data`;
// an error says why none is.
Result<const PublicKey*> findSigner(const std::vector<PublicKey>& keys, std::string_view data, std::string_view sigText);

// The one-line public key inside a key file: the line itself, or the body of a
// "PUBLIC KEY" PEM block; returned as DER.
Result<std::string> readPublicKeyText(std::string_view text);

}  // namespace vdl::tool
