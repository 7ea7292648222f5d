#pragma once
// The settings window: every setting of launcher.config.json, checked and saved.
#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace vdl {

inline constexpr wchar_t settingsClassName[] = L"VendralSettingsNative";

extern HWND settingsHWND;
extern std::map<int, HWND> settingsEdits;
extern HWND settingsCheck;
// The settings window's scale: its monitor's DPI over 96, lowered until the
// window fits that monitor's work area. Every place and font follows it.
extern double settingsScale;

enum SettingsId : int {
    idRealm = 2001,
    idAuthPort = 2002,
    idWorldPort = 2003,
    idRegistration = 2004,
    idWebsite = 2005,
    idDiscord = 2006,
    idWowPath = 2007,
    idLaunchArgs = 2008,
    idUpdateURL = 2009,
    idAutoCheck = 2010,
    idClearCache = 2011,
    idBrowseWow = 2012,
    idSave = 2013,
    idCancel = 2014,
    idClientURL = 2015,
    idInstallPath = 2016,
    idBrowseInstall = 2017,
    idAfterLaunch = 2018,
    idConnections = 2019,
    idSpeedLimit = 2020,
    idLanguage = 2021,
};
// Sent to the main window when the player's language changed: it draws and names itself anew.
inline constexpr UINT kLanguageChangedMessage = WM_APP + 15;

// Client height of the settings window at 96 DPI: the language list's row ends at 847.
inline constexpr int kSettingsClientH = 867;
inline constexpr int kSettingsW = 650;

// What the window's fields hold when Save is pressed.
struct SettingsInput {
    std::string realm, authPort, worldPort;
    std::string registration, website, discord;
    std::string wowPath, launchArgs;
    std::string updateURL, clientURL, installPath;
    bool autoCheck = false, clearCache = false;
    std::string afterLaunch;  // "minimize", "close" or "keep"
    std::string language;     // "auto" or a language's code; empty: unchanged
    int64_t connections = kDefaultDownloadConnections;  // 1 to 8, from a list
    std::string speedLimit;                             // KiB/s; 0 or empty: no limit
};

// A whole trimmed text of an optional sign and decimal digits, within 1..65535.
std::optional<int64_t> parsePort(std::string_view text);

struct SettingsCheck {
    std::string refusal;  // the warning to show; empty when the input is accepted
    std::string realm;
    int64_t auth = 0, world = 0;
    std::string updateURL, clientURL;
    int64_t maxKiBps = 0;
};
// Save's input rules, in their order; the manifest URLs through validateUpdateURL.
SettingsCheck checkSettingsInput(const SettingsInput& in);
// Copies accepted input into `c`; `oldRoot` is the cleaned client root before the change.
void applySettings(Config& c, const SettingsInput& in, const SettingsCheck& ok, const std::string& oldRoot);

// Chooses the player's language from the setting `Language` ("auto": the Windows
// display language). True when it changed; the realm status and action line
// then show their texts in it too.
bool useLanguageSetting();
// The texts of the open settings window that do not fit their boxes with the
// font each got, as "text" lines; empty when all fit (tests).
std::string settingsTextsNotFitting();
// Lays the open settings window out again at `scale` (as a move to another monitor does).
void setSettingsScale(double scale);

void showSettings(HWND owner);
// Tells the player, once, that a save had to put the settings elsewhere.
void tellSettingsMoved(HWND owner);
LRESULT CALLBACK settingsWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

HWND createChild(const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w, int h, HWND parent,
                 int id);
HWND createEdit(std::string_view text, int x, int y, int w, HWND parent, int id);
std::string childText(HWND h);
void setChildText(HWND h, std::string_view s);

}  // namespace vdl
