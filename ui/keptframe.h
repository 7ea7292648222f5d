#pragma once
// The skin as the last start scaled it for this window size, kept in the work
// folder (ui/framefile.h): a later start at the same size reads it instead of
// decoding the skin and scaling it, which is most of what a start waits for.
#include <string_view>
#include <vector>

#include "ui/skin.h"

namespace vdl {

// Reads the kept frame made from this skin at the current window size and
// scale; false when there is none that fits. Called once the scale is known.
bool loadKeptFrame();
// The kept pixels, when they fit the window now and a display of `bitsPerPixel`; else empty.
std::string_view keptFramePixels(int bitsPerPixel);
// Gives the kept pixels back (the shape's rectangles stay).
void dropKeptFramePixels();
// The shape's rectangles kept for the current window size and scale, or null.
const std::vector<WinRect>* keptRegion();
// Writes the frame for the next start: `pixels`, the skin scaled for the window
// now (32-bit, rows top-down), and the shape's rectangles.
void keepFrame(std::string_view pixels, int bitsPerPixel, const std::vector<WinRect>& region);

}  // namespace vdl
