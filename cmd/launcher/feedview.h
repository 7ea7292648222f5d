#pragma once
// The realm's feed in the main window: fetched once the first paint is done and
// every ten minutes while the launcher is open; its maintenance notices follow
// the clock. Without a feed address nothing here asks anything of the network.
#include <windows.h>

#include <string>

namespace vdl {

inline constexpr UINT kFeedArrivedMessage = WM_APP + 14;
inline constexpr UINT_PTR kFeedRefreshTimer = 2;
inline constexpr UINT_PTR kFeedClockTimer = 3;

// UI thread: the first fetch, and the timers that fetch again and keep the notices current.
void startRealmFeed(HWND hwnd);
// UI thread: a fetch ended (kFeedArrivedMessage), or a timer fired.
void onFeedArrived(HWND hwnd);
void onFeedTimer(HWND hwnd, UINT_PTR timer);
// Opens the i-th news link shown, as the other links open (http and https only).
void openNewsLink(int i);

}  // namespace vdl
