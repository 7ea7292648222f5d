#pragma once
// Whether a Windows executable carries an Authenticode signature, read from its
// bytes alone (the Linux build of the tool reads it the same way).
#include <string>
#include <string_view>

namespace vdl::tool {

// True when the PE's certificate table (the security entry of the optional
// header's data directories) is non-empty and lies inside the file. Whether the
// signature is valid is Windows' question, not the tool's.
bool hasAuthenticodeSignature(std::string_view exe);

// Says a warning when `exe` (the bytes of the file named `name`) is unsigned:
// Windows shows players "Unknown publisher" for it.
void warnIfUnsigned(const std::string& name, std::string_view exe);

}  // namespace vdl::tool
