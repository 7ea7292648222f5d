#pragma once
// The small Windows helpers every subsystem shares.
#include <windows.h>

#include <string>
#include <string_view>

namespace vdl {

// A NUL-terminated UTF-16 copy of a text; get() is null when the text held a NUL.
struct Utf16Ptr {
    std::wstring text;
    bool null = false;
    const wchar_t* get() const { return null ? nullptr : text.c_str(); }
    operator const wchar_t*() const { return get(); }
};
Utf16Ptr utf16ptr(std::string_view s);

// A message box and nothing else; returns its result. Its buttons are asked for
// in the player's language (Windows has them where that language is installed).
int msgBox(HWND owner, std::string_view text, std::string_view title, unsigned flags);
// The Windows display language as a locale name ("ru-RU"); under Wine, the one
// it takes from LANG. Empty when Windows does not say.
std::string userInterfaceLocale();

// Closes a kernel handle when it goes out of scope.
struct HandleOwner {
    HANDLE h = nullptr;
    HandleOwner() = default;
    explicit HandleOwner(HANDLE handle) : h(handle) {}
    HandleOwner(const HandleOwner&) = delete;
    HandleOwner& operator=(const HandleOwner&) = delete;
    HandleOwner(HandleOwner&& o) noexcept : h(o.h) { o.h = nullptr; }
    HandleOwner& operator=(HandleOwner&& o) noexcept {
        if (this != &o) { reset(); h = o.h; o.h = nullptr; }
        return *this;
    }
    ~HandleOwner() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
    explicit operator bool() const { return h && h != INVALID_HANDLE_VALUE; }
};

}  // namespace vdl
