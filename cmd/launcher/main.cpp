// The launcher's entry point.
#include <windows.h>

#include "config/config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "shell/app.h"

namespace vdl {
namespace {

Error run() {
    auto [exe, err] = executablePath();
    if (err) return err;
    launcherDir = path::dir(exe);
    configPath = path::join({launcherDir, "launcher.config.json"});
    loadConfig();
    return {};
}

}  // namespace
}  // namespace vdl

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    (void)vdl::run();
    return 0;
}
