/*
 * Keeps state.clientPresent in step with whether the client executable is found, and posts a
 * repaint only when that changes. Background requests share one detached thread: those arriving
 * during a lookup set one flag, so three of them cost a single further pass.
 */
#include "ui/presence.h"

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "client/location.h"
#include "frame/fatal.h"
#include "frame/state.h"

namespace vdl {
namespace {

std::mutex lookupLock;
bool lookupRunning = false;
bool lookupAgain = false;

}  // namespace

bool refreshClientPresenceNow() {
    // Looked up before the write lock is taken, so readers of the state need not wait for it.
    bool present = !getWowExecutable(false).err;
    bool changed;
    {
        std::unique_lock lock(state.RWMutex);
        changed = state.clientPresent != present;
        state.clientPresent = present;
    }
    if (changed) postRepaint();
    return present;
}

void refreshClientPresence() {
    {
        std::lock_guard lock(lookupLock);
        if (lookupRunning) {
            lookupAgain = true;
            return;
        }
        lookupRunning = true;
    }
    std::thread([] {
        // Whichever way the lookup ends, the next request starts a new one.
        struct Done {
            ~Done() {
                std::lock_guard lock(lookupLock);
                lookupRunning = lookupAgain = false;
            }
        } done;
        runTask("client lookup", [] {
            for (;;) {
                refreshClientPresenceNow();
                // Released at the end of each pass, so requests can still be noted during the next
                // lookup.
                std::lock_guard lock(lookupLock);
                if (!lookupAgain) return;
                lookupAgain = false;
            }
        });
    }).detach();
}

}  // namespace vdl
