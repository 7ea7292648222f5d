#pragma once
// Answers the real message boxes this process shows, from a watcher thread,
// and records their titles, texts and owners for the test to check.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vdl::test {

struct SeenBox {
    std::string title;
    std::string text;
    HWND owner = nullptr;
    bool hasYesNo = false;  // the box offered Yes and No
};

struct BoxWatcher {
    // `answer` is the button pressed: IDOK, IDYES, IDNO or IDCANCEL.
    explicit BoxWatcher(int answer = IDOK);
    ~BoxWatcher();
    BoxWatcher(const BoxWatcher&) = delete;
    BoxWatcher& operator=(const BoxWatcher&) = delete;

    void setAnswer(int answer);
    std::vector<SeenBox> boxes() const;
    // Waits until at least n boxes were answered; false on time-out.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    std::atomic<int> answer_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SeenBox> seen_;
    std::vector<HWND> handled_;
    std::thread thread_;
};

}  // namespace vdl::test
