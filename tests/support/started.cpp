// Every test program is linked with this: before anything else runs, it creates
// the file that VDL_STARTED_MARKER names, so that scripts/wine-run can tell a
// program that failed from one that Wine never started.
#include <windows.h>

namespace {

const bool markedStarted = [] {
    wchar_t path[4096];
    const DWORD n = GetEnvironmentVariableW(L"VDL_STARTED_MARKER", path, 4096);
    if (n == 0 || n >= 4096) return false;
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}();

}  // namespace
