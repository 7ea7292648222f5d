#pragma once
// Painting of the main window: the skin, the realm status, the action text,
// the version line, the play caption, the buttons' hover, pressed and focus
// marks and, while a client job runs, the download panel. The skin is scaled
// to the window once per scale and kept; everything else is drawn over it at
// the window's own resolution, on any DC.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/state.h"

namespace vdl {

// The marks drawn over the skin's buttons (ButtonId values, or -1). The main
// window sets them on the UI thread.
struct ButtonFeedback {
    int hover = -1, pressed = -1, focus = -1;
    bool focusShown = false;  // the focus ring: hidden until the keyboard is used
    bool operator==(const ButtonFeedback&) const = default;
};
extern ButtonFeedback buttonFeedback;

// The fields of the shared state a paint shows, copied under the read lock.
struct PaintSnapshot {
    std::string statusHeadline;
    std::string statusDetail;
    COLORREF statusColor = 0;
    std::string actionText;
    bool clientBusy = false;
    std::string clientOperation;
    std::string clientPaused;
    std::string downloadFile;
    int64_t downloadDone = 0, downloadTotal = 0;
    int64_t downloadCount = 0, downloadFiles = 0;
    int64_t downloadNet = 0;
    Clock::time_point downloadStart{};
    RateWindow downloadRate;
    bool clientPresent = false;
    FeedView feed;
    ButtonFeedback buttons;
};

// The realm status as shown: the probe's, or "MAINTENANCE" while the feed's
// window is on and the realm does not answer as online.
struct ShownStatus {
    std::string headline, detail;
    COLORREF color = 0;
};
ShownStatus shownStatus(const std::string& headline, const std::string& detail, COLORREF color, const FeedView& feed);

// The main window's font roles: font10, font11, font14 and font18CTA.
enum class MainFont { Small, Text, Heading, Caption };
// True when every text drawn with `role` fits its place at windowScale, at
// each of its longest values, drawn with `font`.
bool mainTextsFit(HDC dc, MainFont role, HFONT font);
// The texts of `role` that do not fit with `font`, as "text" lines (for tests).
std::string mainTextsNotFitting(HDC dc, MainFont role, HFONT font);

// "Native launcher v2.2.8  |  Client 3.3.5a required"
std::string versionLine();

PaintSnapshot takeSnapshot();

// Pure helpers of the download panel and the caption.
// The file line: texts over 70 bytes become "..." and their last 67 bytes.
std::string fileLine(std::string_view file);
// done / total clamped to 0..1; 0 when the total is not positive.
double progressPercent(int64_t done, int64_t total);
// Width of the bar's fill inside the 510-pixel track.
int32_t barInnerWidth(double percent);
// Bytes per second since the job started; 0 when no time has passed.
double downloadSpeed(int64_t net, Clock::time_point start, Clock::time_point now);
// The time left (timeLeftText) stands after the speed, where there is one.
// Without `withFiles` the file count is left out: the form the panel shows
// when the whole line does not fit its place.
std::string progressLine(double percent, std::string_view done, std::string_view total, std::string_view speed,
                         std::string_view timeLeft, int64_t count, int64_t files, bool withFiles = true);
std::string downloadHeading(std::string_view operation);
// "PAUSE" while an install or repair runs, "RESUME" while one is paused.
std::string playCaption(bool clientBusy, std::string_view operation, bool clientFound, bool paused = false);
// The small line under the caption: the percentage while the button pauses or resumes.
std::string playSubline(bool clientBusy, bool paused, double percent);
// The play caption's key ("caption.launch"); its spoken form is "spoken." and the rest.
const char* playCaptionKey(bool clientBusy, std::string_view operation, bool clientFound, bool paused = false);

// Draws the panels, texts, status dot, button marks and download panel onto `dc`,
// which holds the skin at windowScale, in window pixels.
void paintOver(HDC dc, const PaintSnapshot& s, bool clientFound, Clock::time_point now);
// WM_PAINT of the main window: the kept frame copied to the window.
void paintMain(HWND hwnd);
// The frame at window size in a kept surface: the skin scaled once per scale and
// kept, the areas drawn over restored from it, then drawn over again. False when
// the kept surfaces cannot be made (`like` gives their format), which drops them;
// paintMain then draws the whole picture without them.
bool paintFrame(HDC like, const PaintSnapshot& s, bool clientFound, Clock::time_point now);
// Start-up, UI thread: a second thread opens a screen DC at once, which readies
// the display while the skin is decoded, then makes the kept surfaces for the
// first paint once skinDecoded() is called. paintFrame and releasePaintCache wait for it.
void startFramePreparation();
// Run once by that thread after its frame work, instead of ending (the first
// start-up to reach it takes it): a thread start-up already paid for.
extern std::atomic<void (*)()> afterFramePreparation;
// Tells that thread the skin globals are final (decoded or not).
void skinDecoded();
// Waits for that thread's frame work, if it was started (telling it the skin is final).
void waitForFramePreparation();
// Start-up, UI thread, after skinDecoded(): waits until the pixels of a kept
// frame whose head was read (loadKeptFrameHead) are read and checked on that
// thread, or reads them here without it. keptRegion() then tells whether they held.
void settleKeptFrame();
// The memory DC holding the last frame of paintFrame.
HDC paintFrameDC();
// True while the kept frame fits the current skin and scale.
bool paintFrameKept();
// Once the frame this start scaled is shown and the window shaped: writes it
// for the next start at this size (ui/keptframe.h). Does nothing otherwise.
void keepFrameForNextStart();
// Releases the kept surfaces; the next paint makes them again.
void releasePaintCache();

}  // namespace vdl
