/*
 * Turns a Windows error code into trimmed UTF-8 text, falling back to the bare number when the
 * system has no message for it.
 */
#include "base/winerr.h"

#include <windows.h>

#include "base/text.h"

namespace vdl {

std::string systemMessage(uint32_t code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n && buffer) text = toUtf8(std::wstring_view(buffer, n));
    // FormatMessageW allocated this buffer, so it is freed here after the copy.
    if (buffer) LocalFree(buffer);
    text = std::string(trimSpace(text));
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

}  // namespace vdl
