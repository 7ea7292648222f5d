// The executable-header reader: any bytes give an answer or an error, never a
// read outside them; what it accepts as a launcher has a version record.
#include <cstdint>

#include "platform/peinfo.h"
#include "tests/fuzz/check.h"
#include "updater/selfupdate_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vdl;
    std::string_view raw = fuzz::asText(data, size);
    auto [info, err] = readPeInfo(raw);
    auto [version, verr] = launcherExecutableVersion(raw);
    if (!verr) {
        FUZZ_CHECK(!err && info.is64 && info.subsystem == kPeSubsystemGui && info.fileVersion, raw, version);
        FUZZ_CHECK(isDottedVersion(version), raw, version);
    }
    return 0;
}
