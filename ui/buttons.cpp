/*
 * Turns control numbers into rectangles, texts and Tab neighbours, and skin points back into
 * control numbers. Numbers below kButtonCount index the fixed table; the next newsLinkCount
 * numbers are news links. Link rows are not stored but worked out from the count at each call, so
 * a change of newsLinkCount moves the rows, the hit test and the Tab order together.
 */
#include "ui/buttons.h"

#include <algorithm>
#include <vector>

#include "lang/lang.h"
#include "ui/paint.h"

namespace vdl {

int newsLinkCount = 0;

namespace {
// The box sits at the foot of the picture, over its caption line, as high as its links need.
constexpr int32_t kNewsBoxLeft = 80, kNewsBoxWidth = 658, kNewsBoxBottom = 690;
constexpr int32_t kNewsHeadingHeight = 34, kNewsRowHeight = 29, kNewsBoxPadding = 8;

// Tab order: the buttons' table order, with the news links after Refresh.
std::vector<int> tabOrder() {
    std::vector<int> order;
    for (int i = 0; i < kButtonCount; ++i) {
        order.push_back(i);
        if (i == kButtonRefresh)
            for (int n = 0; n < newsLinkCount; ++n) order.push_back(kFirstNewsLink + n);
    }
    return order;
}
}  // namespace

bool isNewsLink(int control) { return control >= kFirstNewsLink && control < kFirstNewsLink + newsLinkCount; }

// Grows upwards from a fixed foot: 5 links need 16 + 34 + 145 = 195, so the top is at 690 - 195 =
// 495.
Rect newsBoxRect(int links) {
    const int32_t h = kNewsBoxPadding * 2 + kNewsHeadingHeight + kNewsRowHeight * links;
    return {kNewsBoxLeft, kNewsBoxBottom - h, kNewsBoxWidth, h};
}

// Row 0 of 5 starts at 495 + 8 + 34 = 537, and each further row is 29 lower.
Rect newsLinkRect(int i, int links) {
    const Rect box = newsBoxRect(links);
    return {box.X + 12, box.Y + kNewsBoxPadding + kNewsHeadingHeight + kNewsRowHeight * i, box.W - 24, kNewsRowHeight};
}

Rect controlRect(int control) {
    if (control >= 0 && control < kButtonCount) return kButtons[control].rect;
    if (isNewsLink(control)) return newsLinkRect(control - kFirstNewsLink, newsLinkCount);
    return {};
}

bool controlIsLink(int control) {
    if (control >= 0 && control < kButtonCount) return kButtons[control].link;
    return isNewsLink(control);
}

int buttonAt(int32_t skinX, int32_t skinY) {
    for (int i = 0; i < kButtonCount; ++i)
        if (kButtons[i].rect.contains(skinX, skinY)) return i;
    for (int n = 0; n < newsLinkCount; ++n)
        if (newsLinkRect(n, newsLinkCount).contains(skinX, skinY)) return kFirstNewsLink + n;
    return kNoButton;
}

// A `current` missing from the order, be it kNoButton or a link no longer shown, leads to Play.
// Adding n before subtracting 1 keeps the unsigned index from wrapping: going back from 0 gives n
// - 1, the last control.
int nextButton(int current, bool back) {
    const std::vector<int> order = tabOrder();
    auto at = std::find(order.begin(), order.end(), current);
    if (at == order.end()) return kButtonPlay;
    const size_t i = size_t(at - order.begin()), n = order.size();
    return order[back ? (i + n - 1) % n : (i + 1) % n];
}

std::string spokenCaption(bool clientBusy, std::string_view operation, bool clientFound, bool paused) {
    // "caption.launch" is read as "spoken.launch".
    const std::string_view key = playCaptionKey(clientBusy, operation, clientFound, paused);
    // The key must contain a dot, which is kept as the start of the suffix; without one, substr
    // would throw.
    return tr("spoken" + std::string(key.substr(key.find('.'))));
}

std::string buttonName(int button) {
    return button >= 0 && button < kButtonCount ? tr(kButtons[button].key) : std::string();
}

std::string buttonTooltip(int button) {
    return button >= 0 && button < kButtonCount ? tr(std::string(kButtons[button].key) + "Tip") : std::string();
}

}  // namespace vdl
