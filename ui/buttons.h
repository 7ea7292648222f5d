#pragma once
// The skin's twelve buttons as one table, in the order Tab visits them: reading
// order, starting at Play. Their names are what a screen reader says; their
// tooltips are one sentence each.
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/skin.h"

namespace vdl {

enum ButtonId : int {
    kButtonPlay,
    kButtonRegister,
    kButtonWebsite,
    kButtonDiscord,
    kButtonRefresh,
    kButtonCache,
    kButtonFolder,
    kButtonSettings,
    kButtonUpdate,
    kButtonRepair,
    kButtonMinimize,
    kButtonClose,
    kButtonCount,
    kNoButton = -1,
};

struct ButtonInfo {
    Rect rect;
    const char* key;  // "button.play": its name; "button.playTip": its tooltip
    bool link;        // opens a web page: the hand cursor
};

inline constexpr ButtonInfo kButtons[kButtonCount] = {
    {btnPlay, "button.play", false},         {btnRegister, "button.register", true},
    {btnWebsite, "button.website", true},    {btnDiscord, "button.discord", true},
    {btnRefresh, "button.refresh", false},   {btnCache, "button.cache", false},
    {btnFolder, "button.folder", false},     {btnSettings, "button.settings", false},
    {btnUpdate, "button.update", false},     {btnRepair, "button.repair", false},
    {btnMin, "button.minimize", false},      {btnClose, "button.close", false},
};
// A button's name and its tooltip (one sentence), in the player's language.
std::string buttonName(int button);
std::string buttonTooltip(int button);

// The realm feed's news links follow the buttons as controls of their own:
// control kFirstNewsLink + i is the i-th link shown. Tab visits them after
// Refresh, the other control of the picture's side.
inline constexpr int kNewsLinkSlots = 5;
inline constexpr int kFirstNewsLink = kButtonCount;
// How many news links are shown now (0 to kNewsLinkSlots); UI thread only.
extern int newsLinkCount;
bool isNewsLink(int control);
// The box of the news links in the picture, for `links` of them (skin coordinates).
Rect newsBoxRect(int links);
// The i-th news link's row in a box of `links`.
Rect newsLinkRect(int i, int links);
// A button's or a shown news link's rectangle; empty for anything else.
Rect controlRect(int control);
// Whether a control opens a web page: the hand cursor.
bool controlIsLink(int control);

// The control under a skin point (a button, or a news link shown), or kNoButton.
int buttonAt(int32_t skinX, int32_t skinY);
// The next control in Tab order (Shift+Tab when `back`), from `current` (kNoButton: Play).
int nextButton(int current, bool back);
// The play caption as a reader says it: "Launch Game Client" for "LAUNCH GAME CLIENT".
std::string spokenCaption(bool clientBusy, std::string_view operation, bool clientFound, bool paused = false);

}  // namespace vdl
