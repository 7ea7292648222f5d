#pragma once
// The skin as the last start scaled it for this window size, kept in the work
// folder (ui/framefile.h): a later start at the same size reads it instead of
// decoding the skin and scaling it, which is most of what a start waits for.
#include <string_view>
#include <vector>

#include "ui/skin.h"

namespace vdl {

// Reads the kept frame made from this skin at the current window size and
// scale, once the scale is known, in two steps so that the pixels can be read
// on another thread: the head (the size, scale and skin it was made for; false
// when there is none that fits), then the pixels, checked whole by the file's
// digest. Nothing of it is used (keptRegion, takeKeptFrameBitmap) until the
// second step succeeds.
bool loadKeptFrameHead();
bool keptFramePending();
bool loadKeptFramePixels();
// Start-up reads the newest kept frame of this skin on a second thread before
// the window's size is known (the UI thread is then waiting for the display):
// expectKeptFramePreload before that thread starts, preloadKeptFrame on it (or
// abandonKeptFramePreload when it cannot start). loadKeptFrameHead waits for it
// and takes that frame, whole and checked, when it fits the window.
void expectKeptFramePreload();
void preloadKeptFrame();
void abandonKeptFramePreload();
// The kept pixels as a 32-bit top-down DIB section, handed to the caller, when
// they fit the window now and a display of `bitsPerPixel`; else null.
HBITMAP takeKeptFrameBitmap(int bitsPerPixel);
// Gives the kept pixels back when nobody took them (the shape's rectangles stay).
void dropKeptFramePixels();
// The shape's rectangles kept for the current window size and scale, or null.
const std::vector<WinRect>* keptRegion();
// Writes the frame for the next start: `pixels`, the skin scaled for the window
// now (32-bit, rows top-down), and the shape's rectangles.
void keepFrame(std::string_view pixels, int bitsPerPixel, const std::vector<WinRect>& region);

}  // namespace vdl
