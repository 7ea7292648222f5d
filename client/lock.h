#pragma once
// A lock on one client folder shared by every launcher process of the session,
// so that two launchers never write into the same client at the same time.
#include <string>

#include "base/error.h"
#include "platform/win.h"

namespace vdl {

// Held while it owns its mutexes; released on destruction by the thread that took it.
struct ClientFolderLock {
    HandleOwner mutex;   // by the folder's identity (or its name, before it exists)
    HandleOwner byName;  // by the folder's cleaned name, when that is another name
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
// The name-based lock that is held beside it: Wine may report another volume
// serial number for one disk while drive letters change, and two launchers that
// spell the folder alike must meet whatever the identity says.
std::string clientFolderPathLockName(const std::string& root);

// Takes both locks without waiting. The result holds neither when another
// process holds either; a lock left by a process that ended counts as free.
Result<ClientFolderLock> lockClientFolder(const std::string& root);

}  // namespace vdl
