// VendralManifestBuilder: turns a realm's client folder into the full-client
// manifest, the update manifest and the web-alias copy that the launcher reads,
// signs them and checks them where they are published. The entry points and the
// dispatch to each command.
#include <string>
#include <vector>

#include "base/text.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/options.h"
#include "tools/treefs.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vdl::tool {
namespace {

int run(const std::vector<std::string>& args) {
    auto [o, err] = parseArgs(args);
    if (err) return usageError(err.text());
    if (o.help) {
        if (Error e = writeStdout(usageText(o.command))) return failure(e.text());
        return 0;
    }
    if (o.command == Command::Keygen) return keygen(o);
    if (o.command == Command::Verify) return verify(o);
    if (o.command == Command::Sign) return sign(o);
    if (o.command == Command::Diff) return diff(o);
    if (o.command == Command::Check) return check(o);
    if (o.command == Command::Feed) return feed(o);
    return publish(o);
}

}  // namespace
}  // namespace vdl::tool

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(vdl::toUtf8(argv[i]));
    return vdl::tool::run(args);
}
#else
int main(int argc, char** argv) { return vdl::tool::run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
