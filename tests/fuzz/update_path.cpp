// The update-path policy: whatever it accepts stays inside the client root,
// carries no Windows name pitfall, and is none of the names the update may
// never write (reserved folders, the launcher's own files, programs, scripts).
#include <cstdint>

#include "tests/fuzz/check.h"
#include "updater/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vdl;
    std::string input(fuzz::asText(data, size));
    std::string clean = fuzz::checkPolicy(input, validateRelativeUpdatePath);
    if (clean.empty()) return 0;
    std::string first = toLowerAscii(fuzz::firstName(clean));
    FUZZ_CHECK(first != ".vdl-update" && first != ".vdl-update-backup", input, clean);
    std::string base = toLowerAscii(path::base(clean));
    for (const char* own : {"launcher.config.json", "vendrallauncher.exe", "vendralmanifestbuilder.exe"})
        FUZZ_CHECK(base != own, input, clean);
    std::string ext = toLowerAscii(path::ext(clean));
    for (const char* blocked : {".exe", ".dll", ".sys", ".com", ".scr", ".msi", ".msp", ".cmd", ".bat", ".ps1", ".vbs",
                                ".js", ".jse", ".wsf", ".hta", ".lnk", ".pif", ".cpl", ".msc", ".jar", ".reg", ".vbe",
                                ".wsh", ".url", ".appref-ms", ".scf", ".application", ".gadget", ".ps1xml", ".psc1"})
        FUZZ_CHECK(ext != blocked, input, clean);
    FUZZ_CHECK(ext.rfind(".msh", 0) != 0, input, clean);
    return 0;
}
