#pragma once
// Functions of Windows system libraries bound on first use instead of at load
// time, so that start-up does not pay for libraries that only a button needs.
// A library is loaded from the system folder only, never from the launcher's
// own folder, which may be a game client folder filled from manifests.
#include <windows.h>

#include <atomic>
#include <utility>

#include "base/error.h"

namespace vdl {

// The address of `name` in the system library `dll` (which then stays loaded),
// or an error naming both.
Result<FARPROC> bindSystemProc(const wchar_t* dll, const char* name);
// The same, throwing std::runtime_error with that error's text: a library or
// function that cannot be bound is an unexpected failure for the caller's
// recovery boundary.
FARPROC requireSystemProc(const wchar_t* dll, const char* name);

// One binding: bound on its first call, from any thread, then reused.
template <class Fn>
struct SystemProc {
    const wchar_t* dll;
    const char* name;
    std::atomic<Fn*> fn{nullptr};

    constexpr SystemProc(const wchar_t* library, const char* function) : dll(library), name(function) {}
    SystemProc(const SystemProc&) = delete;
    SystemProc& operator=(const SystemProc&) = delete;

    // The function, bound now if it is not yet; throws when it cannot be bound.
    Fn* get() {
        Fn* f = fn.load(std::memory_order_acquire);
        if (!f) {
            f = reinterpret_cast<Fn*>(requireSystemProc(dll, name));
            fn.store(f, std::memory_order_release);
        }
        return f;
    }
    template <class... Args>
    auto operator()(Args&&... args) {
        return get()(std::forward<Args>(args)...);
    }
};

}  // namespace vdl
