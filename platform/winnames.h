#pragma once
// Windows gives some names another meaning than their letters: trailing dots
// and spaces are stripped ("patch.exe." opens "patch.exe"), a colon names an
// alternate data stream, device names (CON, NUL, COM1, ...) open devices in
// any folder and with any extension, and a name like "LAUNCH~1.JSO" may be the
// 8.3 alias of another file. Pure.
#include <string>
#include <string_view>

namespace vdl {

// Empty when every element of the relative path is an ordinary file name;
// otherwise a short reason naming the offending element.
std::string windowsNamePitfall(std::string_view relPath);

}  // namespace vdl
