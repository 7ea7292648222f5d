/*
 * Loads Windows libraries from the system folder and looks up functions in them by name. Both
 * entry points go through one locked table of loaded modules; one returns the failure as an error,
 * the other throws its text.
 */
#include "platform/syslib.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/text.h"

namespace vdl {
namespace {

// One load per library for the whole run: the handles are never freed.
std::mutex librariesLock;
std::map<std::wstring, HMODULE> libraries;

Result<HMODULE> systemLibrary(const wchar_t* dll) {
    // Held through the load, so threads asking for the same library at once load it once.
    std::lock_guard lock(librariesLock);
    auto it = libraries.find(dll);
    if (it != libraries.end()) return {it->second, {}};
    HMODULE m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return {nullptr, winError("cannot load " + toUtf8(dll), GetLastError())};
    // Only successes are stored, so a failed load is tried again next time.
    libraries.emplace(dll, m);
    return {m, {}};
}

}  // namespace

Result<FARPROC> bindSystemProc(const wchar_t* dll, const char* name) {
    auto [module, err] = systemLibrary(dll);
    if (err) return {nullptr, err};
    FARPROC p = GetProcAddress(module, name);
    if (!p) return {nullptr, winError("cannot find " + std::string(name) + " in " + toUtf8(dll), GetLastError())};
    return {p, {}};
}

FARPROC requireSystemProc(const wchar_t* dll, const char* name) {
    auto [p, err] = bindSystemProc(dll, name);
    if (err) throw std::runtime_error(err.text());
    return p;
}

}  // namespace vdl
