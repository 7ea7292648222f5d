/*
 * Writes the tool's messages to standard error and returns the matching exit code, so that a
 * command can report an error and leave in one statement.
 */
#include "tools/common.h"

#include "base/text.h"
#include "tools/options.h"
#include "tools/treefs.h"

namespace vdl::tool {

void say(const std::string& text) { writeStderr(std::string(kToolName) + ": " + text + "\n"); }

int usageError(const std::string& text) {
    say(text);
    writeStderr(std::string("Run \"") + kToolName + " --help\" for usage.\n");
    return kExitUsage;
}

int failure(const std::string& text) {
    say(text);
    return kExitFailed;
}

// 1572864 bytes give "1.5 MiB".
std::string mib(int64_t bytes) { return format("%.1f MiB", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace vdl::tool
