#include "platform/winnames.h"

#include "platform/paths.h"
#include "base/text.h"

namespace vdl {
namespace {

bool isDeviceName(std::string_view element) {
    // The device is named by the part before the first dot, with trailing spaces ignored.
    std::string stem = toLowerAscii(element.substr(0, element.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    static const char* const fixed[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* d : fixed)
        if (stem == d) return true;
    if (stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0)) {
        char n = stem[3];
        return n >= '0' && n <= '9';
    }
    // COM and LPT also take the superscript digits 1, 2 and 3.
    if (stem.size() == 5 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
        static_cast<unsigned char>(stem[3]) == 0xC2) {
        auto d = static_cast<unsigned char>(stem[4]);
        return d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

// Windows may also reach a file by its generated 8.3 alias ("LAUNCH~1.JSO" for
// "launcher.config.json", "VDL-DO~1" for ".vdl-download"), so a name of that
// shape could land on a file that the rules refuse by its long name.
bool isShortNameAlias(std::string_view element) {
    size_t dot = element.find('.');
    std::string_view stem = element.substr(0, dot);
    if (dot != std::string_view::npos) {
        std::string_view ext = element.substr(dot + 1);
        if (ext.size() > 3 || ext.find('.') != std::string_view::npos) return false;
    }
    size_t tilde = stem.rfind('~');
    if (stem.size() > 8 || tilde == std::string_view::npos || tilde == 0 || tilde + 1 == stem.size()) return false;
    for (char c : stem.substr(tilde + 1))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string windowsNamePitfall(std::string_view relPath) {
    size_t start = 0;
    while (start <= relPath.size()) {
        size_t end = start;
        while (end < relPath.size() && !path::isSlash(relPath[end])) ++end;
        std::string_view e = relPath.substr(start, end - start);
        if (!e.empty() && e != "." && e != "..") {
            std::string shown(e);
            if (e.back() == '.' || e.back() == ' ') return "name ending in a dot or space: " + quote(shown);
            if (e.find(':') != std::string_view::npos) return "name holding a colon: " + quote(shown);
            for (unsigned char c : e)
                if (c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
                    return "name holding a character Windows does not allow: " + quote(shown);
            if (isDeviceName(e)) return "reserved device name: " + quote(shown);
            if (isShortNameAlias(e)) return "name shaped like a short 8.3 alias: " + quote(shown);
        }
        start = end + 1;
    }
    return "";
}

}  // namespace vdl
