#pragma once
// What a Windows executable's headers say about it: its machine, whether it is
// a window (GUI) or a console program, and the numbers of its version record.
// Read from the file's bytes alone, without Windows, so the operator's tool on
// a Linux server reads them the same way.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vdl {

struct PeInfo {
    bool is64 = false;       // PE32+ for x64
    uint16_t machine = 0;    // 0x8664 for x64
    uint16_t subsystem = 0;  // 2: GUI, 3: console
    uint16_t characteristics = 0;  // the file header's flags (IMAGE_FILE_*)
    // The version record's fixed part (VS_FIXEDFILEINFO), when the file has one.
    std::optional<std::array<uint16_t, 4>> fileVersion;
};

inline constexpr uint16_t kPeMachineAmd64 = 0x8664;
inline constexpr uint16_t kPeSubsystemGui = 2;
inline constexpr uint16_t kPeSubsystemConsole = 3;
// IMAGE_FILE_LARGE_ADDRESS_AWARE: a 32-bit program may use more than 2 GB.
inline constexpr uint16_t kPeLargeAddressAware = 0x0020;

// Parses the headers and the version resource of the executable in `bytes`.
// Anything malformed (a cut file, offsets that point outside it) is an error;
// no offset is trusted before it is checked.
Result<PeInfo> readPeInfo(std::string_view bytes);

// "2.2.8" for 2.2.8.0; all four numbers when the last is not 0.
std::string versionText(const std::array<uint16_t, 4>& v);

}  // namespace vdl
