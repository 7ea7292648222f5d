#pragma once
// A lock on one client folder shared by every launcher process of the session,
// so that two launchers never write into the same client at the same time.
#include <string>

#include "platform/error.h"
#include "platform/win.h"

namespace vdl {

// Held while it owns a mutex; released on destruction by the thread that took it.
struct ClientFolderLock {
    HandleOwner mutex;
    ClientFolderLock() = default;
    ClientFolderLock(const ClientFolderLock&) = delete;
    ClientFolderLock& operator=(const ClientFolderLock&) = delete;
    ClientFolderLock(ClientFolderLock&&) noexcept = default;
    ClientFolderLock& operator=(ClientFolderLock&&) noexcept = default;
    ~ClientFolderLock();
    bool held() const { return static_cast<bool>(mutex); }
};

// "Local\VendralLauncher-client-<sha256>", the digest taken over the folder's
// identity (volume serial number and file ID), so that every way of reaching one
// folder meets; for a folder that does not exist yet, over its absolute, cleaned
// and upper-cased path. Callers make the folder before they lock it.
std::string clientFolderLockName(const std::string& root);

// Takes the lock without waiting. The result does not hold it when another
// process does; a lock left by a process that ended counts as free.
Result<ClientFolderLock> lockClientFolder(const std::string& root);

}  // namespace vdl
