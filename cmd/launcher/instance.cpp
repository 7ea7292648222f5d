#include "cmd/launcher/instance.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "client/location.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "crypto/sha256.h"

namespace vdl {
namespace {

// The section named after the folder's key holds the main window's handle and,
// during a self-update, the id of the process that takes the folder over; it
// lives as long as a launcher holds it.
constexpr size_t kWindowSlot = 0, kHandoverSlot = 1, kSlots = 2;
HANDLE section = nullptr;
volatile uint64_t* sharedWindow = nullptr;
std::string claimedKey;
bool handedOver = false;

}  // namespace

std::string launcherKey(const std::string& exePath) {
    // The folder's identity, so that a short name, a mapped drive or a link to it
    // meets the same launcher; its spelling only where the volume cannot say.
    auto [id, err] = fileIdentity(path::dir(exePath));
    std::string key = err ? pathKey(exePath) : "id:" + id;
    return sha256Hex(key.data(), key.size()).substr(0, 16);
}

std::string currentLauncherKey() { return claimedKey; }

bool claimLauncherFolder(const std::string& exePath) {
    claimedKey = launcherKey(exePath);
    std::wstring name = L"Local\\VendralLauncher-" + std::wstring(claimedKey.begin(), claimedKey.end());
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSlots * sizeof(uint64_t),
                                  name.c_str());
    bool first = GetLastError() != ERROR_ALREADY_EXISTS;
    // Without the section nothing can be shared: this launcher simply runs.
    if (!h) return true;
    void* view = MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSlots * sizeof(uint64_t));
    if (!view) {
        CloseHandle(h);
        return true;
    }
    auto volatile* slots = static_cast<volatile uint64_t*>(view);
    // The launcher this one replaces named it as its successor: the claim is ours.
    const bool successor = !first && slots[kHandoverSlot] == GetCurrentProcessId();
    if (first || successor) {
        if (successor) slots[kHandoverSlot] = 0;
        handedOver = successor;
        section = h;
        sharedWindow = slots;
        return true;
    }
    // The running launcher may still be starting: its window comes within seconds.
    auto volatile* other = slots;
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
    if (sharedWindow) sharedWindow[kWindowSlot] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd));
}

void beginHandover(DWORD pid) {
    if (!sharedWindow) return;
    sharedWindow[kHandoverSlot] = pid;
    sharedWindow[kWindowSlot] = 0;  // later starts wait for the new launcher's window
}

void endHandover(HWND hwnd) {
    if (!sharedWindow) return;
    sharedWindow[kHandoverSlot] = 0;
    publishMainWindow(hwnd);
}

bool startedByHandover() { return handedOver; }

}  // namespace vdl
