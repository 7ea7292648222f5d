#pragma once
// Shared helpers for the test programs: temporary folders with non-ASCII
// names, environment overrides, and a real hidden window that counts messages.
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

namespace vdl::test {

// Accented, Cyrillic and CJK characters: every test folder carries them.
inline constexpr char kNonAsciiName[] = "Vendral-\xC3\xA9t\xC3\xA9-\xD0\x9A\xD0\xB8\xD1\x80-\xE6\xBC\xA2\xE5\xAD\x97";

// A fresh folder below %TEMP%, removed with everything inside when destroyed.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& tag = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& rel) const;
};

// Sets (or with unset=true removes) an environment variable until destroyed.
struct EnvOverride {
    std::string name;
    std::string old;
    bool hadOld = false;
    EnvOverride(const std::string& name, const std::string& value, bool unset = false);
    ~EnvOverride();
};

std::string readAll(const std::string& p);
void writeAll(const std::string& p, const std::string& data);

// A real, hidden top-level window that records the messages it receives.
struct MessageCounter {
    HWND hwnd = nullptr;
    std::vector<UINT> messages;
    MessageCounter();
    ~MessageCounter();
    // Dispatches everything queued for this thread.
    void pump();
    int count(UINT msg) const;
};

// Starts a Unix program (Wine starts those for a Windows process too), each
// argument quoted. Wine gives no handle that waits for its end, so callers poll
// for what it makes.
bool runUnix(const std::vector<std::string>& args);

}  // namespace vdl::test
