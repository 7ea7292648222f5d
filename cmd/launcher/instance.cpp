#include "cmd/launcher/instance.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "client/location.h"
#include "platform/sha256.h"

namespace vdl {
namespace {

// The section named after the folder's key holds the main window's handle;
// it lives as long as the launcher that made it.
HANDLE section = nullptr;
volatile uint64_t* sharedWindow = nullptr;
std::string claimedKey;

}  // namespace

std::string launcherKey(const std::string& exePath) {
    std::string key = pathKey(exePath);
    return sha256Hex(key.data(), key.size()).substr(0, 16);
}

std::string currentLauncherKey() { return claimedKey; }

bool claimLauncherFolder(const std::string& exePath) {
    claimedKey = launcherKey(exePath);
    std::wstring name = L"Local\\VendralLauncher-" + std::wstring(claimedKey.begin(), claimedKey.end());
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(uint64_t), name.c_str());
    bool first = GetLastError() != ERROR_ALREADY_EXISTS;
    // Without the section nothing can be shared: this launcher simply runs.
    if (!h) return true;
    void* view = MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(uint64_t));
    if (!view) {
        CloseHandle(h);
        return true;
    }
    if (first) {
        section = h;
        sharedWindow = static_cast<volatile uint64_t*>(view);
        return true;
    }
    // The running launcher may still be starting: its window comes within seconds.
    auto volatile* other = static_cast<volatile uint64_t*>(view);
    HWND hwnd = nullptr;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(*other));
        if (hwnd && IsWindow(hwnd)) break;
        hwnd = nullptr;
    }
    if (hwnd) {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        // This start was the player's own: it may hand the foreground on.
        AllowSetForegroundWindow(pid);
        PostMessageW(hwnd, kComeForwardMessage, 0, 0);
    }
    UnmapViewOfFile(view);
    CloseHandle(h);
    return false;
}

void publishMainWindow(HWND hwnd) {
    if (sharedWindow) *sharedWindow = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd));
}

}  // namespace vdl
