#pragma once
// What the tool's commands share at run time: messages, exit codes and the
// hashing of many files at once.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vdl::tool {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// "VendralManifestBuilder: <text>" on standard error.
void say(const std::string& text);
// Says `text` and how to get help; returns kExitUsage.
int usageError(const std::string& text);
// Says `text`; returns kExitFailed.
int failure(const std::string& text);
std::string mib(int64_t bytes);

}  // namespace vdl::tool
