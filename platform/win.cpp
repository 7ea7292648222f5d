/*
 * Converts text to UTF-16 for Windows calls, shows message boxes in the launcher's current
 * language and reads the user's display language as a locale name.
 */
#include "platform/win.h"

#include "base/text.h"
#include "lang/lang.h"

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
    std::string language = currentLanguage();
    // The pseudo language is replaced by English before the locale lookup.
    if (language == kPseudoLanguage) language = "en";
    const LCID lcid = LocaleNameToLCID(toWide(language).c_str(), 0);
    // A language name Windows does not know gives lcid 0, and language 0 leaves the choice to
    // Windows.
    return MessageBoxExW(owner, t.get(), c.get(), flags, lcid ? LANGIDFROMLCID(lcid) : 0);
}

std::string userInterfaceLocale() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) <= 0)
        return {};
    return toUtf8(name);
}

}  // namespace vdl
