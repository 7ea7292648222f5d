#pragma once
// Runs code the way the launcher's background tasks do, on a thread of its
// own, while the test's thread keeps its windows answering.
#include <atomic>
#include <functional>
#include <thread>

#include "tests/support/testutil.h"

namespace vdl::test {

// Runs `fn` on its own thread, as background tasks do, while this thread keeps
// dispatching what its windows are sent (message-box owners, ShowWindow, minimising).
inline void runOnTask(MessageCounter& window, const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    while (!done) {
        window.pump();
        Sleep(5);
    }
    t.join();
    window.pump();
}

}  // namespace vdl::test
