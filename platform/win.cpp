#include "platform/win.h"

#include "base/text.h"

namespace vdl {

Utf16Ptr utf16ptr(std::string_view s) {
    Utf16Ptr out;
    if (s.find('\0') != std::string_view::npos) {
        out.null = true;
        return out;
    }
    out.text = toWide(s);
    return out;
}

int msgBox(HWND owner, std::string_view text, std::string_view title, unsigned flags) {
    Utf16Ptr t = utf16ptr(text), c = utf16ptr(title);
    return MessageBoxW(owner, t.get(), c.get(), flags);
}

}  // namespace vdl
