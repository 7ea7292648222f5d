// A stand-in for the game client: records how it was started, then exits.
// Writes to the file named by VDL_FAKEWOW_RECORD (UTF-8, one "key=value" per line):
//   cmdline=<raw command line>, cwd=<working folder>, arg=<each argument after the program>,
//   peek=<content of the file named by VDL_FAKEWOW_PEEK, read at start>.
// Appends one line to the file named by VDL_FAKEWOW_STARTS, when set, for each start.
// With VDL_FAKEWOW_HOLD naming a file, it keeps running, after writing its
// record, for as long as that file exists: a game the player is still playing.
// Leaving, it appends a line to "<that file>.ended".
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/fs.h"
#include "base/text.h"

int wmain() {
    using namespace vdl;
    if (std::string starts = getEnv("VDL_FAKEWOW_STARTS"); !starts.empty()) (void)appendFile(starts, "started\n");
    std::string record = getEnv("VDL_FAKEWOW_RECORD");
    if (record.empty()) return 2;
    std::string out = "cmdline=" + toUtf8(GetCommandLineW()) + "\n";
    wchar_t cwd[4096];
    DWORD n = GetCurrentDirectoryW(4096, cwd);
    out += "cwd=" + toUtf8(std::wstring_view(cwd, n)) + "\n";
    int argc = 0;
    if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 1; i < argc; ++i) out += "arg=" + toUtf8(argv[i]) + "\n";
        LocalFree(argv);
    }
    std::string peek = getEnv("VDL_FAKEWOW_PEEK");
    if (!peek.empty()) {
        auto [data, err] = readFile(peek);
        out += "peek=" + (err ? "<" + err.text() + ">" : data) + "\n";
    }
    // Written beside, then renamed: a reader never sees half a record.
    std::string tmp = record + ".tmp";
    if (writeFile(tmp, out) || renameReplace(tmp, record)) return 1;
    if (std::string hold = getEnv("VDL_FAKEWOW_HOLD"); !hold.empty()) {
        while (fileExists(hold)) Sleep(50);
        (void)appendFile(hold + ".ended", "ended\n");  // the moment it ends, for the test to wait on
    }
    return 0;
}
