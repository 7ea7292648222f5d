/*
 * Checks how functions of Windows libraries are bound at run time. SystemProc looks its function
 * up at the first get() or call and keeps the pointer in fn, while bindSystemProc does a single
 * lookup and returns the pointer with an error. A good bind has to match what GetProcAddress gives
 * for the loaded module; a failed one has to give null and an error that starts with what could
 * not be loaded or found.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <commdlg.h>

#include <stdexcept>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/syslib.h"
#include "base/text.h"
#include "platform/win.h"

namespace vdl {
namespace {

TEST(SystemProcs, BindsTheSystemLibrarysFunctionOnFirstCall) {
    SystemProc<decltype(GetOpenFileNameW)> open{L"comdlg32.dll", "GetOpenFileNameW"};
    EXPECT_EQ(open.fn.load(), nullptr);
    auto* f = open.get();
    ASSERT_NE(f, nullptr);
    HMODULE loaded = GetModuleHandleW(L"comdlg32.dll");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(reinterpret_cast<FARPROC>(f), GetProcAddress(loaded, "GetOpenFileNameW"));
    EXPECT_EQ(open.get(), f);
}

TEST(SystemProcs, AMissingLibraryOrFunctionIsAnErrorNamingIt) {
    struct Case {
        const wchar_t* dll;
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {L"vdl-no-such-library.dll", "Anything", "cannot load vdl-no-such-library.dll: "},
        {L"shell32.dll", "VdlNoSuchFunction", "cannot find VdlNoSuchFunction in shell32.dll: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto [p, err] = bindSystemProc(c.dll, c.name);
        EXPECT_EQ(p, nullptr);
        ASSERT_TRUE(err);
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the text is free to vary.
        EXPECT_EQ(err.text().rfind(c.text, 0), 0u) << err.text();
        SystemProc<void()> proc{c.dll, c.name};
        try {
            proc();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), err.text());
        }
        // A failed call must leave fn null, not some half-made value.
        EXPECT_EQ(proc.fn.load(), nullptr);
    }
}

// A library that sits only in the program's own folder (which may be a client
// folder filled from manifests) is never bound, though the usual search finds it.
TEST(SystemProcs, TheProgramsOwnFolderIsNotSearched) {
    auto [self, err] = executablePath();
    ASSERT_FALSE(err) << err.text();
    const std::string planted = path::join({path::dir(self), "vdl-own-folder-probe.dll"});
    // A copy of this very program: any loadable image serves.
    ASSERT_TRUE(CopyFileW(toWide(self).c_str(), toWide(planted).c_str(), FALSE));
    // Shows that the ordinary search does find the copy; without this, the null below would prove
    // nothing.
    HMODULE found = LoadLibraryW(L"vdl-own-folder-probe.dll");
    EXPECT_NE(found, nullptr);
    if (found) FreeLibrary(found);
    auto [p, berr] = bindSystemProc(L"vdl-own-folder-probe.dll", "wWinMain");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(berr.text().rfind("cannot load vdl-own-folder-probe.dll: ", 0), 0u) << berr.text();
    EXPECT_EQ(GetModuleHandleW(L"vdl-own-folder-probe.dll"), nullptr);
    DeleteFileW(toWide(planted).c_str());
}

}  // namespace
}  // namespace vdl
