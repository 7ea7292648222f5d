/*
 * Shows the settings window, fills it from a copy of the configuration and writes the edited
 * values back on Save. showSettings picks a scale for the owner's monitor and creates the window;
 * its messages then pass from settingsWndProc through dispatch to the handlers. Controls are kept
 * by id for reading and, with their 96 DPI rectangles, in `placed` for layout, so a change of
 * settingsScale must be followed by remakeSettingsFont and then layoutSettings. Saving reads the
 * controls, checks the input, applies it under cfgLock and writes the file; only then do language,
 * status and presence follow and the window close.
 */
#include "ui/settings.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "client/location.h"
#include "client/probe.h"
#include "installer/jobs.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "lang/lang.h"
#include "platform/win.h"
#include "base/winerr.h"
#include "frame/app.h"
#include "frame/crashlog.h"
#include "frame/state.h"
#include "ui/display.h"
#include "ui/gdi.h"
#include "ui/healthmenu.h"
#include "ui/presence.h"
#include "platform/pickers.h"
#include "platform/syslib.h"
#include "updater/manifest.h"

namespace vdl {

// Null while no settings window is open. showSettings sets it after creation has returned, so it
// is still null while onCreate runs.
HWND settingsHWND = nullptr;
// Controls by their id: the edits, but also the three drop-down lists and the clear-cache box. The
// update check box is kept in settingsCheck instead.
std::map<int, HWND> settingsEdits;
HWND settingsCheck = nullptr;
double settingsScale = 1.0;

namespace {

// Every control with its place at 96 DPI, laid out again at settingsScale.
struct Placed {
    HWND hwnd;
    RECT at;  // x, y, width, height
};
// Filled by place() while the window is created and emptied when it is destroyed, as the handles
// die with it.
std::vector<Placed> placed;
// Null when the scaled height is 12, as font12 then serves; currentFont() makes that choice.
HFONT settingsFont = nullptr;  // font12 at settingsScale

// Used both to create the window and to compute its frame with frameSize; if the two differed, the
// client area would not have the planned size.
constexpr DWORD kSettingsStyle = WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kSettingsExStyle = WS_EX_APPWINDOW;

// Rounds to the nearest pixel, halves away from zero, since the cast alone cuts towards zero: at
// scale 1.25, 21 gives 26.25 + 0.5, so 26, and 30 gives 37.5 + 0.5, so 38.
int px(int v) { return int(v * settingsScale + (v >= 0 ? 0.5 : -0.5)); }

HFONT currentFont() { return settingsFont ? settingsFont : font12; }

// The client width at 96 DPI: the window was 650 pixels wide with its frame.
int clientWidth96() { return kSettingsW - frameSize(kSettingsStyle, kSettingsExStyle, 96).cx; }

// Smaller fonts for a text that does not fit its box at the window's size, by height.
std::map<int, HFONT> smallerFonts;

// Deletes fonts that open controls may still hold, so layoutSettings must follow at once to give
// each placed control a live one.
void remakeSettingsFont() {
    if (settingsFont) DeleteObject(settingsFont);
    settingsFont = nullptr;
    for (auto& [h, f] : smallerFonts) DeleteObject(f);
    smallerFonts.clear();
    int h = scaledTextHeight(12, settingsScale);
    if (h != 12) settingsFont = createFont(h, FW_SEMIBOLD);
}

// The room a control's text has: a check box's box and a button's edges take their share.
int textRoom(HWND h, int width) {
    // A longer class name is cut to 15 characters, which cannot make it equal to the short names
    // compared here.
    wchar_t cls[16] = {};
    GetClassNameW(h, cls, 16);
    if (lstrcmpiW(cls, L"BUTTON") != 0) return width;
    // The button types are values within the mask, not single bits, so they are compared whole
    // after masking.
    const LONG type = GetWindowLongW(h, GWL_STYLE) & BS_TYPEMASK;
    if (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX) return width - px(20);
    return width - px(10);
}

// Only labels and buttons count: the text of an edit or a list is its content, which may be longer
// than the box.
bool hasCaption(HWND h) {
    wchar_t cls[16] = {};
    GetClassNameW(h, cls, 16);
    return (lstrcmpiW(cls, L"STATIC") == 0 || lstrcmpiW(cls, L"BUTTON") == 0) && GetWindowTextLengthW(h) > 0;
}

// DT_CALCRECT only measures the text and draws nothing, so any compatible DC will do.
bool captionFits(HDC dc, HWND h, HFONT font, int width) {
    const std::wstring text = toWide(childText(h));
    SelectGuard sel(dc, font);
    RECT need{0, 0, 0, 0};
    DrawTextW(dc, text.c_str(), int(text.size()), &need, DT_SINGLELINE | DT_CALCRECT | DT_NOPREFIX);
    return need.right - need.left <= textRoom(h, width);
}

// The window's font, or for a caption too long for its box (a long
// translation) the largest smaller one that fits, down to kMinTextHeight; the
// control clips what still does not fit.
HFONT fontFor(HDC dc, HWND h, int width) {
    // Without a DC nothing can be measured, and the window's font is used as it is.
    if (!dc || !hasCaption(h) || captionFits(dc, h, currentFont(), width)) return currentFont();
    HFONT f = currentFont();
    // Tries one pixel less each time. If not even kMinTextHeight fits, f is left at the last font
    // tried; if the window's font is already that small, the loop does not run and that font
    // stays.
    for (int height = scaledTextHeight(12, settingsScale) - 1; height >= kMinTextHeight; --height) {
        // The first request for a height inserts a null entry, which is filled through the
        // reference; later captions of that height share the font, and remakeSettingsFont deletes
        // it.
        HFONT& made = smallerFonts[height];
        if (!made) made = createFont(height, FW_SEMIBOLD);
        f = made;
        if (captionFits(dc, h, f, width)) break;
    }
    return f;
}

// Works from the 96 DPI rectangles each time, not from the current positions, so repeated scale
// changes add up no rounding errors.
void layoutSettings() {
    HDC dc = CreateCompatibleDC(nullptr);
    for (const Placed& p : placed) {
        // `right` and `bottom` hold a width and a height here, so they are scaled as sizes. For a
        // drop-down list the height includes the opened list.
        MoveWindow(p.hwnd, px(p.at.left), px(p.at.top), px(p.at.right), px(p.at.bottom), TRUE);
        // The control does not take ownership of the font: settingsFont and smallerFonts must keep
        // it alive while the control uses it.
        SendMessageW(p.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fontFor(dc, p.hwnd, px(p.at.right))), TRUE);
    }
    if (dc) DeleteDC(dc);
}

// Returns the handle it was given, so it can wrap a create call. A control that could not be
// created is left out of the layout, and its null is passed on.
HWND place(HWND h, int x, int y, int w, int hgt) {
    if (h) placed.push_back({h, RECT{x, y, w, hgt}});
    return h;
}

struct Field {
    int id;
    const char* label;  // key
};
// Gives the order from top to bottom and, as controls are created in it, the Tab order. Eleven
// rows of 55 from y = 80 end at 685, just above the check boxes at 688: one more row means moving
// everything below and raising kSettingsClientH.
constexpr Field kFields[] = {
    {idRealm, "settings.realm"},
    {idAuthPort, "settings.authPort"},
    {idWorldPort, "settings.worldPort"},
    {idRegistration, "settings.registration"},
    {idWebsite, "settings.website"},
    {idDiscord, "settings.discord"},
    {idWowPath, "settings.wowPath"},
    {idLaunchArgs, "settings.launchArgs"},
    {idUpdateURL, "settings.updateURL"},
    {idClientURL, "settings.clientURL"},
    {idInstallPath, "settings.installPath"},
};

// A new entry in kFields needs its case here, or its box opens empty, and a line in saveClicked to
// be read back.
std::string fieldValue(const Config& c, int id) {
    switch (id) {
        case idRealm: return c.RealmAddress;
        case idAuthPort: return std::to_string(c.AuthPort);
        case idWorldPort: return std::to_string(c.WorldPort);
        case idRegistration: return c.RegistrationURL;
        case idWebsite: return c.WebsiteURL;
        case idDiscord: return c.DiscordURL;
        case idWowPath: return c.WowPath;
        case idLaunchArgs: return c.LaunchArguments;
        case idUpdateURL: return c.UpdateManifestURL;
        case idClientURL: return c.ClientManifestURL;
        case idInstallPath: return c.ClientInstallPath;
    }
    return {};
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Looks up with find, since operator[] would insert a null entry for an unknown id. Colour
// messages can ask for a control before onCreate has stored it; they then get null.
HWND field(int id) {
    auto it = settingsEdits.find(id);
    return it == settingsEdits.end() ? nullptr : it->second;
}

// In the order of AfterLaunchAction.
constexpr const char* kAfterLaunchChoices[] = {"settings.afterMinimize", "settings.afterClose", "settings.afterKeep"};

// The language list's settings, in its order: "auto", each language, and a
// setting the list does not know (kept as it is when saved).
std::vector<std::string> languageChoices;

bool isChecked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// Themed check boxes draw their text in the theme's colour, whatever
// WM_CTLCOLORSTATIC says: dark on the dark window. These two keep the classic
// look, which takes the window's colours; their text stays their own, so a
// screen reader names them.
void keepClassicLook(HWND box) {
    using SetWindowThemeFn = HRESULT WINAPI(HWND, LPCWSTR, LPCWSTR);
    // Looked up once, at the first check box; the result is kept, a failure too, in which case the
    // boxes stay themed.
    static const Result<FARPROC> bound = bindSystemProc(L"uxtheme.dll", "SetWindowTheme");
    if (box && !bound.err) reinterpret_cast<SetWindowThemeFn*>(bound.value)(box, L"", L"");
}

// Creates the controls at their 96 DPI places and lets layoutSettings scale them at the end, which
// is why each place is given twice: to the create call and to place(). settingsScale must be set
// before the window is created.
void onCreate(HWND hwnd) {
    settingsEdits = {};
    placed.clear();
    // A copy: nothing typed in the window reaches cfg before Save.
    Config c = cfgSnapshot();
    place(createChild(L"STATIC", tr("settings.heading"), 0, 28, 20, 300, 20, hwnd, 0), 28, 20, 300, 20);
    place(createChild(L"STATIC", tr("settings.subheading"), 0, 28, 44, 500, 20, hwnd, 0), 28, 44, 500, 20);
    int y = 80;
    for (const Field& f : kFields) {
        place(createChild(L"STATIC", tr(f.label), 0, 28, y, 570, 20, hwnd, 0), 28, y, 570, 20);
        bool browse = f.id == idWowPath || f.id == idInstallPath;
        // A row with a browse button gives up 100 pixels: the edit ends at 28 + 480 = 508, the
        // button runs from 518 to 608, the same right edge as a full edit at 28 + 580.
        int w = browse ? 480 : 580;
        settingsEdits[f.id] = place(createEdit(fieldValue(c, f.id), 28, y + 21, w, hwnd, f.id), 28, y + 21, w, 28);
        if (browse)
            place(createChild(L"BUTTON", tr("settings.browse"), WS_TABSTOP, 518, y + 21, 90, 28, hwnd,
                              f.id == idWowPath ? idBrowseWow : idBrowseInstall),
                  518, y + 21, 90, 28);
        y += 55;
    }
    settingsCheck = place(createChild(L"BUTTON", tr("settings.autoCheck"),
                                      WS_TABSTOP | BS_AUTOCHECKBOX, 28, 688, 310, 24, hwnd, idAutoCheck),
                          28, 688, 310, 24);
    keepClassicLook(settingsCheck);
    if (c.AutoCheckUpdates) SendMessageW(settingsCheck, BM_SETCHECK, BST_CHECKED, 0);
    HWND clear = place(createChild(L"BUTTON", tr("settings.clearCache"), WS_TABSTOP | BS_AUTOCHECKBOX,
                                   335, 688, 280, 24, hwnd, idClearCache),
                       335, 688, 280, 24);
    keepClassicLook(clear);
    if (c.ClearCacheOnLaunch) SendMessageW(clear, BM_SETCHECK, BST_CHECKED, 0);
    settingsEdits[idClearCache] = clear;
    // Each label comes right before its control: it is the control's accessible name.
    place(createChild(L"STATIC", tr("settings.connections"), 0, 28, 734, 160, 20, hwnd, 0), 28, 734, 160, 20);
    HWND connections = place(createChild(L"COMBOBOX", "", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 190, 729, 70,
                                         200, hwnd, idConnections),
                             190, 729, 70, 200);
    for (int64_t n = 1; n <= kMaxDownloadConnections; ++n)
        SendMessageW(connections, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_wstring(n).c_str()));
    // The list starts at 1 and its index at 0, so 4 connections select index 3; saveClicked adds
    // the 1 back.
    SendMessageW(connections, CB_SETCURSEL, static_cast<WPARAM>(c.DownloadConnections - 1), 0);
    settingsEdits[idConnections] = connections;
    place(createChild(L"STATIC", tr("settings.speedLimit"), 0, 290, 734, 210, 20, hwnd, 0), 290, 734, 210, 20);
    settingsEdits[idSpeedLimit] = place(createEdit(std::to_string(c.MaxDownloadKiBps), 500, 729, 108, hwnd, idSpeedLimit),
                                        500, 729, 108, 28);
    place(createChild(L"STATIC", tr("settings.afterLaunch"), 0, 28, 779, 160, 20, hwnd, 0), 28, 779, 160, 20);
    HWND after = place(createChild(L"COMBOBOX", "", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 190, 774, 190, 120,
                                   hwnd, idAfterLaunch),
                       190, 774, 190, 120);
    for (const char* choice : kAfterLaunchChoices)
        SendMessageW(after, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(toWide(tr(choice)).c_str()));
    // The index is the enum's value, which holds only while kAfterLaunchChoices keeps the order of
    // AfterLaunchAction; saveClicked casts it back the same way.
    SendMessageW(after, CB_SETCURSEL, static_cast<WPARAM>(afterLaunchOf(c.AfterLaunch)), 0);
    settingsEdits[idAfterLaunch] = after;
    place(createChild(L"BUTTON", tr("settings.cancel"), WS_TABSTOP, 398, 772, 100, 34, hwnd, idCancel), 398, 772, 100, 34);
    // The default button: Enter in any field saves.
    place(createChild(L"BUTTON", tr("settings.save"), WS_TABSTOP | BS_DEFPUSHBUTTON, 508, 772, 110, 34, hwnd, idSave),
          508, 772, 110, 34);
    // The language: each one by its own name, so a player finds theirs in any language.
    place(createChild(L"STATIC", tr("settings.language"), 0, 28, 824, 160, 20, hwnd, 0), 28, 824, 160, 20);
    HWND language = place(createChild(L"COMBOBOX", "", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 190, 819, 190,
                                      200, hwnd, idLanguage),
                          190, 819, 190, 200);
    // Runs parallel to the list's items: every push_back goes with one CB_ADDSTRING, and the list
    // has no sort style, so an index means the same in both.
    languageChoices = {"auto"};
    SendMessageW(language, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(toWide(tr("settings.languageAuto")).c_str()));
    for (const LanguageInfo& l : languages()) {
        languageChoices.push_back(l.code);
        SendMessageW(language, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(toWide(l.name).c_str()));
    }
    size_t chosen = 0;
    if (!languageIsAuto(c.Language)) {
        const std::string setting = trimmed(c.Language);
        auto at = std::find(languageChoices.begin(), languageChoices.end(), setting);
        if (at == languageChoices.end()) {
            languageChoices.push_back(setting);
            SendMessageW(language, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(toWide(setting).c_str()));
            // Found anew, because push_back may have moved the elements and left `at` pointing
            // nowhere.
            at = languageChoices.end() - 1;
        }
        chosen = size_t(at - languageChoices.begin());
    }
    SendMessageW(language, CB_SETCURSEL, chosen, 0);
    settingsEdits[idLanguage] = language;
    // The controls were created with whatever font currentFont() gave, perhaps one from an earlier
    // opening at another scale. It is remade here and the layout then hands out the new one.
    remakeSettingsFont();
    layoutSettings();
    useDarkTitleBar(hwnd);
    addInterfaceMenu(hwnd);
    SetFocus(field(idRealm));
}

// The settings window's outer size at settingsScale for `dpi`.
SIZE settingsSize(int dpi) {
    // The frame follows the monitor's real DPI, while the client area follows settingsScale, which
    // may have been lowered to fit; the two are therefore added, not scaled together.
    SIZE frame = frameSize(kSettingsStyle, kSettingsExStyle, dpi);
    return SIZE{px(clientWidth96()) + frame.cx, px(kSettingsClientH) + frame.cy};
}

// The scale for a monitor: its DPI over 96, lowered until the window fits its work area.
double settingsScaleFor(int dpi, const RECT& work) {
    // At 144 DPI the scale starts at 1.5, for a client 867 * 1.5 = 1300 pixels high. If the work
    // area leaves 1000 pixels inside the frame, it drops to 1000 / 867, about 1.15.
    double f = dpi / 96.0;
    SIZE frame = frameSize(kSettingsStyle, kSettingsExStyle, dpi);
    f = std::min(f, double(work.right - work.left - frame.cx) / clientWidth96());
    f = std::min(f, double(work.bottom - work.top - frame.cy) / kSettingsClientH);
    // Below half size the scale stops falling, so on a very small work area the window can be
    // larger than it.
    return std::max(f, 0.5);
}

void onDpiChanged(HWND hwnd, WPARAM wParam, LPARAM lParam) {
    // Only the position of the suggested rectangle is used. Its size assumes plain DPI scaling,
    // while settingsScaleFor may choose a smaller scale.
    const RECT suggested = *reinterpret_cast<const RECT*>(lParam);
    int dpi = LOWORD(wParam);
    // The monitor is found from the suggested rectangle, as the window itself has not moved there
    // yet. The scale must be set before the fonts, the layout and settingsSize use it.
    settingsScale = settingsScaleFor(dpi, workArea(MonitorFromRect(&suggested, MONITOR_DEFAULTTONEAREST)));
    remakeSettingsFont();
    layoutSettings();
    SIZE size = settingsSize(dpi);
    SetWindowPos(hwnd, nullptr, suggested.left, suggested.top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The main window is enabled while this one still exists, so that it can take the activation when
// this one goes. The fonts stay, since the child controls are alive until after WM_DESTROY; the
// next remakeSettingsFont frees them.
void onDestroy() {
    settingsHWND = nullptr;
    placed.clear();
    if (HWND main = mainHWND.load()) {
        EnableWindow(main, TRUE);
        ShowWindow(main, SW_RESTORE);
        SetForegroundWindow(main);
    }
}

// An empty result leaves the field as it was. A chosen path changes only the field until Save.
void browseWowClicked(HWND hwnd) {
    std::string p = browseWow(hwnd);
    if (!p.empty()) setChildText(field(idWowPath), p);
}

void browseInstallClicked(HWND hwnd) {
    std::string current = trimmed(childText(field(idInstallPath)));
    std::string start = current;
    std::string cleaned = path::clean(current);
    // When the field already names the client's own folder, the picker opens in the folder above
    // it, where a place for that folder is chosen.
    if (equalFold(path::base(cleaned), "Vendral WOW Client")) start = path::dir(cleaned);
    std::string chosen = browseFolder(hwnd, tr("settings.chooseFolder"), start);
    if (!chosen.empty()) setChildText(field(idInstallPath), installRootFromSelectedFolder(chosen));
}

// A refusal or a failed write returns early and leaves the window open with the typed values, so
// the player can correct them and save again.
void saveClicked(HWND hwnd) {
    SettingsInput in;
    in.realm = childText(field(idRealm));
    in.authPort = childText(field(idAuthPort));
    in.worldPort = childText(field(idWorldPort));
    in.registration = childText(field(idRegistration));
    in.website = childText(field(idWebsite));
    in.discord = childText(field(idDiscord));
    in.wowPath = childText(field(idWowPath));
    in.launchArgs = childText(field(idLaunchArgs));
    in.updateURL = childText(field(idUpdateURL));
    in.clientURL = childText(field(idClientURL));
    in.installPath = childText(field(idInstallPath));
    in.autoCheck = isChecked(settingsCheck);
    in.clearCache = isChecked(field(idClearCache));
    // CB_GETCURSEL gives -1 when nothing is selected. The range checks here and below then leave
    // the SettingsInput default in place, which for the language means unchanged.
    if (LRESULT chosen = SendMessageW(field(idAfterLaunch), CB_GETCURSEL, 0, 0);
        chosen >= 0 && chosen < LRESULT(std::size(kAfterLaunchChoices)))
        in.afterLaunch = afterLaunchName(static_cast<AfterLaunchAction>(chosen));
    if (LRESULT chosen = SendMessageW(field(idLanguage), CB_GETCURSEL, 0, 0);
        chosen >= 0 && size_t(chosen) < languageChoices.size())
        in.language = languageChoices[size_t(chosen)];
    if (LRESULT chosen = SendMessageW(field(idConnections), CB_GETCURSEL, 0, 0);
        chosen >= 0 && chosen < kMaxDownloadConnections)
        in.connections = chosen + 1;
    in.speedLimit = childText(field(idSpeedLimit));
    SettingsCheck ok = checkSettingsInput(in);
    if (!ok.refusal.empty()) {
        msgBox(hwnd, ok.refusal, tr("settings.windowTitle"), MB_ICONWARNING);
        return;
    }
    // Taken before the change, while WowPath and ClientInstallPath hold their old values.
    std::string oldRoot = path::clean(defaultClientRoot());
    {
        // Held only for the copy into cfg: writing the file and showing message boxes happen after
        // the block has released it.
        std::lock_guard lock(cfgLock);
        applySettings(cfg, in, ok, oldRoot);
    }
    if (Error err = saveConfig()) {
        msgBox(hwnd, err.text(), tr("settings.windowTitle"), MB_ICONERROR);
        return;
    }
    // A new language shows at once: the main window is drawn and named in it before this one closes.
    if (useLanguageSetting())
        if (HWND main = mainHWND.load()) SendMessageW(main, kLanguageChangedMessage, 0, 0);
    // Set after the language switch, so that this text comes out in the new language.
    setState(tr("settings.saved"));
    tellSettingsMoved(hwnd);
    startStatusCheck();
    refreshClientPresence();
    // Comes last, because tellSettingsMoved still needs this window as its message box's owner.
    DestroyWindow(hwnd);
}

// Looks only at the control id. The edits, lists and check boxes send their notifications here
// too, but their ids have no case; the check boxes toggle by themselves.
void onCommand(HWND hwnd, WPARAM wParam) {
    switch (LOWORD(wParam)) {
        case idBrowseWow: browseWowClicked(hwnd); break;
        case IDOK:  // Enter, through the dialog manager
        case idSave: saveClicked(hwnd); break;
        case IDCANCEL:  // Esc
        case idCancel: DestroyWindow(hwnd); break;
        case idBrowseInstall: browseInstallClicked(hwnd); break;
    }
}

// The returned brush paints the control's background, and transparent text lets it show between
// the letters. Windows does not delete the brush, so it can be the shared one.
LRESULT colorEdit(WPARAM wParam) {
    HDC dc = reinterpret_cast<HDC>(wParam);
    SetTextColor(dc, RGB(246, 240, 220));
    SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<LRESULT>(brushEdit);
}

// Serves the labels and also the two check boxes, which ask for their colours with
// WM_CTLCOLORSTATIC as well.
LRESULT colorStatic(WPARAM wParam) {
    HDC dc = reinterpret_cast<HDC>(wParam);
    SetTextColor(dc, RGB(201, 184, 120));
    SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<LRESULT>(brushBg);
}

LRESULT dispatch(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CREATE: onCreate(hwnd); return 0;
        case WM_DESTROY: onDestroy(); return 0;
        case WM_CLOSE: DestroyWindow(hwnd); return 0;
        case WM_COMMAND: onCommand(hwnd, wParam); return 0;
        case WM_SYSCOMMAND:
            // Commands it does not take go on to DefWindowProcW, which moves, minimizes and closes
            // the window.
            if (runInterfaceCommand(hwnd, wParam)) return 0;
            break;
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORLISTBOX:
            // The drop-down list keeps the system's colours, as the buttons do: the
            // fields' light text would be lost on the white it paints itself.
            if (reinterpret_cast<HWND>(lParam) == field(idAfterLaunch) ||
                reinterpret_cast<HWND>(lParam) == field(idConnections) ||
                reinterpret_cast<HWND>(lParam) == field(idLanguage) || msg == WM_CTLCOLORLISTBOX)
                break;
            return msg == WM_CTLCOLOREDIT ? colorEdit(wParam) : colorStatic(wParam);
        // A plain window has to answer this question of the dialog manager itself; Enter then
        // arrives as a command with idSave.
        case DM_GETDEFID: return MAKELRESULT(idSave, DC_HASDEFID);
        case WM_DPICHANGED: onDpiChanged(hwnd, wParam, lParam); return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

// Accepts " +8085 " as 8085 and "0080" as 80; refuses "", "+", "80a", "0" and "65536".
std::optional<int64_t> parsePort(std::string_view text) {
    std::string_view t = trimSpace(text);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        v = v * 10 + (t[i] - '0');
        // At most 65535 is carried into the next step, so v never exceeds 655359 before this test.
        if (v > 65535) return std::nullopt;  // also keeps long digit runs from overflowing
    }
    // A minus sign is read but always ends in a refusal: "-5" becomes -5, below 1, and "-0" stays
    // 0.
    if (negative) v = -v;
    if (v < 1 || v > 65535) return std::nullopt;
    return v;
}

// Stops at the first broken rule, so the player sees one warning at a time. After a refusal the
// later members still hold their defaults, and the result must not go to applySettings.
SettingsCheck checkSettingsInput(const SettingsInput& in) {
    SettingsCheck ok;
    ok.realm = trimmed(in.realm);
    // The ends are already trimmed, so this finds white space inside the address, as in "my
    // realm".
    if (ok.realm.empty() || ok.realm.find_first_of(" \t\r\n") != std::string::npos) {
        ok.refusal = tr("settings.badRealm");
        return ok;
    }
    auto auth = parsePort(in.authPort), world = parsePort(in.worldPort);
    if (!auth || !world) {
        ok.refusal = tr("settings.badPorts");
        return ok;
    }
    ok.auth = *auth;
    ok.world = *world;
    ok.updateURL = trimmed(in.updateURL);
    // An empty manifest address is accepted without validation; the client's address below is
    // treated alike.
    if (!ok.updateURL.empty()) {
        if (Error err = validateUpdateURL(ok.updateURL)) {
            ok.refusal = err.text();
            return ok;
        }
    }
    ok.clientURL = trimmed(in.clientURL);
    if (!ok.clientURL.empty()) {
        if (Error err = validateUpdateURL(ok.clientURL)) {
            ok.refusal = err.text();
            return ok;
        }
    }
    // Whole KiB/s: empty is no limit, as 0 is.
    const std::string limit = trimmed(in.speedLimit);
    ok.maxKiBps = 0;
    for (char ch : limit) {
        // -1 marks a refused text. The size is tested before the next digit is added, so a long
        // run of digits stops here instead of overflowing; a value that passes the limit with its
        // last digit is caught after the loop.
        if (ch < '0' || ch > '9' || ok.maxKiBps > kMaxDownloadKiBps) {
            ok.maxKiBps = -1;
            break;
        }
        ok.maxKiBps = ok.maxKiBps * 10 + (ch - '0');
    }
    if (ok.maxKiBps < 0 || ok.maxKiBps > kMaxDownloadKiBps) {
        ok.refusal = tr("settings.badSpeedLimit");
        return ok;
    }
    return ok;
}

// Changes only `c` and reads the disk once at most, for Wow.exe. The caller holds cfgLock when `c`
// is the shared configuration.
void applySettings(Config& c, const SettingsInput& in, const SettingsCheck& ok, const std::string& oldRoot) {
    c.RealmAddress = ok.realm;
    c.AuthPort = ok.auth;
    c.WorldPort = ok.world;
    c.RegistrationURL = in.registration;
    c.WebsiteURL = in.website;
    c.DiscordURL = in.discord;
    c.WowPath = trimmed(in.wowPath);
    c.LaunchArguments = in.launchArgs;
    c.UpdateManifestURL = ok.updateURL;
    c.ClientManifestURL = ok.clientURL;
    std::string root = trimmed(in.installPath);
    if (root.empty()) root = defaultDesktopClientRoot();
    // References are expanded before cleaning, so the configuration stores the resolved folder,
    // and the comparison with oldRoot is between two cleaned paths.
    std::string newRoot = path::clean(expandEnvRefs(root));
    c.ClientInstallPath = newRoot;
    c.ClientInstallPathChosen = true;
    // When the client root moves, WowPath follows. A Wow.exe in the new root wins, even over a
    // path typed in this save; without one, a path to the old root's Wow.exe is cleared, and a
    // path to any other place stays. Case is ignored, as in Windows file names.
    if (!equalFold(oldRoot, newRoot)) {
        std::string newWow = path::join({newRoot, "Wow.exe"});
        if (fileExists(newWow))
            c.WowPath = newWow;
        else if (equalFold(path::clean(c.WowPath), path::join({oldRoot, "Wow.exe"})))
            c.WowPath.clear();
    }
    c.AutoCheckUpdates = in.autoCheck;
    c.ClearCacheOnLaunch = in.clearCache;
    c.AfterLaunch = in.afterLaunch;
    if (!in.language.empty()) c.Language = in.language;
    // A count outside the list's range leaves the stored one unchanged.
    if (in.connections >= 1 && in.connections <= kMaxDownloadConnections) c.DownloadConnections = in.connections;
    c.MaxDownloadKiBps = ok.maxKiBps;
}

void tellSettingsMoved(HWND owner) {
    std::string moved = takeSettingsMovedNotice();
    if (moved.empty()) return;
    msgBox(owner, tr("settings.moved", {moved}), tr("settings.windowTitle"), MB_ICONINFORMATION);
}

// Compares the languages in use, not the settings: going from "auto" to the very language that
// "auto" had chosen returns false, and nothing is redrawn.
bool useLanguageSetting() {
    const std::string before = currentLanguage();
    setLanguage(resolveLanguage(cfgSnapshot().Language, userInterfaceLocale()));
    if (currentLanguage() == before) return false;
    // Gets the former language, the one the texts now on show were made in.
    retranslateState(before);
    return true;
}

// Reads font and width back from the controls instead of computing them again, so it reports what
// the layout really produced.
std::string settingsTextsNotFitting() {
    std::string out;
    HDC dc = CreateCompatibleDC(nullptr);
    for (const Placed& p : placed) {
        if (!hasCaption(p.hwnd)) continue;
        HFONT font = reinterpret_cast<HFONT>(SendMessageW(p.hwnd, WM_GETFONT, 0, 0));
        RECT r{};
        GetWindowRect(p.hwnd, &r);
        if (!font || !captionFits(dc, p.hwnd, font, r.right - r.left)) out += "\"" + childText(p.hwnd) + "\"\n";
        // A negative lfHeight is the character height without its sign, so it is negated for the
        // comparison.
        LOGFONTW lf{};
        if (font && GetObjectW(font, sizeof lf, &lf) && -lf.lfHeight < kMinTextHeight)
            out += "\"" + childText(p.hwnd) + "\" under the smallest size\n";
    }
    DeleteDC(dc);
    return out;
}

// Lays out only the controls; the window's outer size stays as it is.
void setSettingsScale(double scale) {
    settingsScale = scale;
    remakeSettingsFont();
    layoutSettings();
}

void showSettings(HWND owner) {
    if (settingsHWND) {
        SetForegroundWindow(settingsHWND);
        return;
    }
    // Makes the settings window modal. The failure branch below has to undo it, since no onDestroy
    // will run there to enable the main window.
    EnableWindow(owner, FALSE);
    // On the owner's monitor, at its DPI, centred in its work area and inside it.
    HMONITOR monitor = MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST);
    RECT work = workArea(monitor);
    int dpi = monitorDpi(monitor);
    // Must come before CreateWindowExW: WM_CREATE is handled inside that call, and onCreate lays
    // the controls out at this scale.
    settingsScale = settingsScaleFor(dpi, work);
    SIZE size = settingsSize(dpi);
    // A window wider than the work area would get a negative offset; max makes it 0, so the top
    // left corner, and with it the title bar, stays on the monitor.
    int x = work.left + std::max<int>(0, (work.right - work.left - size.cx) / 2);
    int y = work.top + std::max<int>(0, (work.bottom - work.top - size.cy) / 2);
    HWND h = CreateWindowExW(kSettingsExStyle, settingsClassName, toWide(tr("settings.windowTitle")).c_str(),
                             kSettingsStyle, x, y, size.cx,
                             size.cy, owner, nullptr, nullptr, nullptr);
    if (!h) {
        // Read first, because the calls that follow may overwrite the error code.
        DWORD code = GetLastError();
        EnableWindow(owner, TRUE);
        msgBox(owner, tr("settings.notCreated", {systemMessage(code)}), tr("main.title"), MB_ICONERROR);
        return;
    }
    settingsHWND = h;
    ShowWindow(h, SW_SHOW);
    UpdateWindow(h);
}

// No exception may pass through Windows' own frames that called this procedure, so each one ends
// here, is logged and shown, and the message counts as handled.
LRESULT CALLBACK settingsWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    try {
        return dispatch(hwnd, msg, wParam, lParam);
    } catch (...) {
        std::string log = launcherCrashLog(format("settings window message 0x%X", msg), currentFailureText());
        msgBox(hwnd, tr("settings.recovered", {log}), tr("main.title"), MB_ICONERROR);
        return 0;
    }
}

// Takes the place as given, without scaling; onCreate leaves that to layoutSettings. For a child
// window the menu parameter carries the control's id, which comes back in WM_COMMAND.
HWND createChild(const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w, int h, HWND parent,
                 int id) {
    HWND c = CreateWindowExW(0, cls, utf16ptr(text), style | WS_CHILD | WS_VISIBLE, x, y, w, h, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    if (c) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(currentFont()), TRUE);
    return c;
}

// The height is fixed at 28, and the place() calls repeat it. ES_AUTOHSCROLL lets the text grow
// longer than the box, as addresses and paths often do.
HWND createEdit(std::string_view text, int x, int y, int w, HWND parent, int id) {
    HWND c = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", utf16ptr(text), WS_CHILD | WS_VISIBLE | WS_TABSTOP |
                             ES_AUTOHSCROLL, x, y, w, 28, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             nullptr, nullptr);
    if (c) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(currentFont()), TRUE);
    return c;
}

// A null handle gives an empty text. The reported length can be larger than the real one, so the
// buffer takes it plus the terminator and is then cut to what was copied.
std::string childText(HWND h) {
    if (!h) return {};
    int n = GetWindowTextLengthW(h);
    std::wstring buf(size_t(std::max(n, 0)) + 1, L'\0');
    int got = GetWindowTextW(h, buf.data(), n + 1);
    buf.resize(size_t(std::max(got, 0)));
    return toUtf8(buf.c_str());
}

void setChildText(HWND h, std::string_view s) { SetWindowTextW(h, utf16ptr(s)); }

}  // namespace vdl
