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
    const char* name;
    const char* tooltip;
    bool link;  // opens a web page: the hand cursor
};

inline constexpr ButtonInfo kButtons[kButtonCount] = {
    {btnPlay, "Play", "Start World of Warcraft on the Vendral realm, installing or updating the client first when needed.",
     false},
    {btnRegister, "Register", "Open the account registration page in your browser.", true},
    {btnWebsite, "Website", "Open the Vendral website in your browser.", true},
    {btnDiscord, "Discord", "Open the Vendral Discord invite in your browser.", true},
    {btnRefresh, "Refresh", "Check again whether the realm is online.", false},
    {btnCache, "Clear Cache", "Delete the game's Cache folder, which the game rebuilds when it starts.", false},
    {btnFolder, "Client Folder", "Show the game client's folder in Explorer.", false},
    {btnSettings, "Settings", "Change the realm, the links, the client's location and the updater.", false},
    {btnUpdate, "Check for Updates", "Check for client updates and install them.", false},
    {btnRepair, "Repair Client", "Verify every client file and restore those that are missing or damaged.", false},
    {btnMin, "Minimize", "Minimize the launcher to the taskbar.", false},
    {btnClose, "Close", "Close the launcher.", false},
};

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
std::string spokenCaption(std::string_view caption);

}  // namespace vdl
