#include "client/lock.h"

#include <windows.h>

#include "platform/fs.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"

namespace vdl {

ClientFolderLock::~ClientFolderLock() {
    if (mutex) ReleaseMutex(mutex.h);
    if (byName) ReleaseMutex(byName.h);
}

std::string clientFolderPathLockName(const std::string& root) {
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

std::string clientFolderLockName(const std::string& root) {
    // The folder's identity, so that every way of reaching it meets: another drive
    // letter mapped to it, a short 8.3 name, a link or junction on the way.
    if (auto [id, err] = fileIdentity(root); !err) {
        const std::string key = "id:" + id;
        return "Local\\VendralLauncher-client-" + sha256Hex(key.data(), key.size());
    }
    // A folder that cannot be opened (not made yet) by its cleaned, absolute name.
    return clientFolderPathLockName(root);
}

namespace {

// Takes one named mutex without waiting: held, not held (another process has it), or an error.
Error takeMutex(const std::string& name, const std::string& root, HandleOwner& out) {
    HandleOwner mutex(CreateMutexW(nullptr, FALSE, toWide(name).c_str()));
    if (!mutex) return winError("could not lock the client folder " + root, GetLastError());
    switch (WaitForSingleObject(mutex.h, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // its owner ended without releasing it; the folder is ours now
            out = std::move(mutex);
            return {};
        case WAIT_TIMEOUT:
            return {};
        default:
            return winError("could not lock the client folder " + root, GetLastError());
    }
}

}  // namespace

Result<ClientFolderLock> lockClientFolder(const std::string& root) {
    ClientFolderLock lock;
    const std::string byIdentity = clientFolderLockName(root);
    if (Error e = takeMutex(byIdentity, root, lock.mutex)) return {{}, e};
    if (!lock.mutex) return {std::move(lock), {}};
    if (const std::string byName = clientFolderPathLockName(root); byName != byIdentity) {
        if (Error e = takeMutex(byName, root, lock.byName)) return {{}, e};
        if (!lock.byName) return {ClientFolderLock{}, {}};  // the identity lock is released here
    }
    return {std::move(lock), {}};
}

}  // namespace vdl
