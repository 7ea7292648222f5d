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

// n bytes that look like an archive's packed blocks (xorshift), the same for a seed.
std::string pseudoRandomBytes(size_t n, uint64_t seed);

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

// True when a plain TCP connection to 127.0.0.1 at `port` is accepted: a raw
// socket, so that the code under test never decides whether a test runs.
bool portAnswers(int port);

// CI provides every service and file system the tests need, and sets
// VDL_NO_SKIPS: a test that would skip for want of one then fails instead.
bool skipsAreFailures();

}  // namespace vdl::test

// Ends the test as skipped because this machine lacks what it needs (stream the
// reason into it), or as failed where skips are failures.
#define VDL_SKIP_FOR_ENVIRONMENT()                                                                           \
    return GTEST_MESSAGE_(::vdl::test::skipsAreFailures() ? "a skip here is a failure (VDL_NO_SKIPS is set)" \
                                                          : "",                                               \
                          ::vdl::test::skipsAreFailures() ? ::testing::TestPartResult::kFatalFailure          \
                                                          : ::testing::TestPartResult::kSkip)

namespace vdl::test {

}  // namespace vdl::test
