/*
 * Reads a 64-bit number back from a small text file, and draws and stores a new one when that file
 * is missing or malformed.
 */
#include "updater/spread.h"

#include <windows.h>
#include <bcrypt.h>

#include <optional>

#include "frame/crashlog.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/syslib.h"
#include "base/text.h"

namespace vdl {
namespace {

std::optional<uint64_t> parseHex16(std::string_view s) {
    s = trimSpace(s);
    // The written line is 16 zero-padded lower-case digits and a newline, so a truncated file is
    // refused and the shifts below cannot overflow.
    if (s.size() != 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    return v;
}

}  // namespace

uint64_t installSpreadValue() {
    const std::string file = path::join({updaterWorkBase(), kSpreadValueFileName});
    if (auto [text, err] = readFile(file); !err)
        if (auto v = parseHex16(text)) return *v;
    uint64_t v = 0;
    // Bound here, not imported: bcrypt.dll costs an idle launcher memory under Wine.
    static SystemProc<decltype(BCryptGenRandom)> genRandom{L"bcrypt.dll", "BCryptGenRandom"};
    // If the system source fails, the process id still sets apart launchers started at the same
    // tick.
    if (!BCRYPT_SUCCESS(genRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        v = static_cast<uint64_t>(GetTickCount64()) * 0x9e3779b97f4a7c15ull ^ GetCurrentProcessId();
    // An empty Error means the folder exists.
    if (!makeDirs(updaterWorkBase())) (void)writeFileDurable(file, format("%016llx\n", static_cast<unsigned long long>(v)));
    return v;
}

}  // namespace vdl
