#pragma once
// The commands beside client and update, one function each; the exit code is returned.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/builder.h"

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

int keygen(const Options& o);
int verify(const Options& o);
int sign(const Options& o);
int diff(const Options& o);
int check(const Options& o);

}  // namespace vdl::tool
