#pragma once
// The client version record ".vdl-client-version.json", written by updates and full installs.
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vdl {

inline constexpr char kClientVersionRecordName[] = ".vdl-client-version.json";

// The record's exact bytes; members are written in alphabetical order of their keys.
std::string encodeClientVersionRecord(std::vector<std::pair<std::string, std::string>> members);
// Replaces <root>\.vdl-client-version.json with the record.
Error writeClientVersionRecord(const std::string& root, std::vector<std::pair<std::string, std::string>> members);

}  // namespace vdl
