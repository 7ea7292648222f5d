#include "platform/lock.h"

#include <windows.h>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace vdl {

ClientFolderLock::~ClientFolderLock() {
    if (mutex) ReleaseMutex(mutex.h);
}

std::string clientFolderLockName(const std::string& root) {
    // The folder's identity, so that every way of reaching it meets: another drive
    // letter mapped to it, a short 8.3 name, a link or junction on the way.
    if (auto [id, err] = fileIdentity(root); !err) {
        const std::string key = "id:" + id;
        return "Local\\VendralLauncher-client-" + sha256Hex(key.data(), key.size());
    }
    // A folder that cannot be opened (not made yet) by its cleaned, absolute name.
    std::string p = root;
    if (auto [abs, err] = absPath(root); !err) p = abs;
    p = path::clean(p);
    // "\\?\C:\x" names the same folder as "C:\x".
    if (startsWith(p, "\\\\?\\") && !startsWith(p, "\\\\?\\UNC\\")) p = path::clean(p.substr(4));
    while (p.size() > path::volumeNameLen(p) + 1 && path::isSlash(p.back())) p.pop_back();
    // Windows compares file names without case, beyond ASCII too.
    std::wstring w = toWide(p);
    if (!w.empty()) CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
    std::string key = toUtf8(w);
    return "Local\\VendralLauncher-client-" + sha256Hex(key.data(), key.size());
}

Result<ClientFolderLock> lockClientFolder(const std::string& root) {
    const std::string name = clientFolderLockName(root);
    ClientFolderLock lock;
    HandleOwner mutex(CreateMutexW(nullptr, FALSE, toWide(name).c_str()));
    if (!mutex) return {{}, winError("could not lock the client folder " + root, GetLastError())};
    switch (WaitForSingleObject(mutex.h, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // its owner ended without releasing it; the folder is ours now
            lock.mutex = std::move(mutex);
            return {std::move(lock), {}};
        case WAIT_TIMEOUT:
            return {std::move(lock), {}};
        default:
            return {{}, winError("could not lock the client folder " + root, GetLastError())};
    }
}

}  // namespace vdl
