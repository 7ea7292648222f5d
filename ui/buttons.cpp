#include "ui/buttons.h"

namespace vdl {

int buttonAt(int32_t skinX, int32_t skinY) {
    for (int i = 0; i < kButtonCount; ++i)
        if (kButtons[i].rect.contains(skinX, skinY)) return i;
    return kNoButton;
}

int nextButton(int current, bool back) {
    if (current < 0 || current >= kButtonCount) return kButtonPlay;
    return back ? (current + kButtonCount - 1) % kButtonCount : (current + 1) % kButtonCount;
}

std::string spokenCaption(std::string_view caption) {
    std::string out(caption);
    bool wordStart = true;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z' && !wordStart) c = char(c - 'A' + 'a');
        wordStart = c == ' ';
    }
    return out;
}

}  // namespace vdl
