#pragma once
// Errors are values: a text, an optional wrapped cause, and an identity that
// survives wrapping, so fixed errors can be recognised after context is added.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vdl {

struct ErrorNode {
    std::string text;
    std::shared_ptr<const ErrorNode> cause;
    uint32_t winCode = 0;  // Windows error code when the error came from the system
};

struct [[nodiscard]] Error {
    std::shared_ptr<const ErrorNode> node;  // null: no error

    explicit operator bool() const noexcept { return node != nullptr; }
    // The error's text; empty when there is no error.
    const std::string& text() const noexcept;
    // The wrapped error, or no error.
    Error cause() const;
};

inline const Error noError{};

// A new error with its own identity.
Error newError(std::string text);
// An error whose text the caller composed and which keeps `cause` (the %w convention).
Error wrapError(std::string text, const Error& cause);
// "<prefix><cause text>", keeping the cause: prefixError("x: ", err) is "x: %w".
Error prefixError(std::string_view prefix, const Error& cause);
// An error from a Windows error code: "<context>: <system message>".
Error winError(std::string_view context, uint32_t code);
// True when `err` or any error it wraps is `target` itself.
bool errorIs(const Error& err, const Error& target);
// The Windows error code carried anywhere in the chain, or 0.
uint32_t errorCode(const Error& err);
// True for "file not found" / "path not found" errors.
bool isNotExist(const Error& err);

template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error err;
};

}  // namespace vdl
