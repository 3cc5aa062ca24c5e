// What the preview window does to a page, without the window: the thumbnail's size, place and
// pixels, the page area a selection on the thumbnail stands for, and the crop, turns and
// inversion of the work image. The window in ui/ draws and asks; bench/ measures the same calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/imaging.h"

namespace vlm {

struct ThumbnailSize {
  int width = 0;
  int height = 0;
  bool operator==(const ThumbnailSize&) const = default;
};

struct FramePoint {
  int x = 0;
  int y = 0;
  bool operator==(const FramePoint&) const = default;
};

// A normalised selection in frame coordinates: left < right, top < bottom.
struct FrameRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
};

// The thumbnail of a page's working area in a frame of frameWidth x frameHeight: the area's
// size (endX - startX by endY - startY) when it fits, else scaled down to touch the frame on the
// side that limits it, keeping the proportions. Never smaller than 1 x 1.
ThumbnailSize ThumbnailSizeFor(const imaging::ImageDescriptor& page, int frameWidth,
                               int frameHeight);
// Where the thumbnail sits in the frame: centred, never above or left of the frame.
FramePoint ThumbnailOffset(ThumbnailSize thumbnail, int frameWidth, int frameHeight);

// A drag from one corner to the other, clamped to the thumbnail: the new selection, or none
// when the dragged rectangle covers fewer than 5 square pixels (the old one then stays).
bool SelectionFromDrag(FramePoint from, FramePoint to, FrameRect* selection);
// Clamps a point of the frame to the thumbnail's pixels.
FramePoint ClampToThumbnail(FramePoint point, ThumbnailSize thumbnail, FramePoint offset);

// The page rectangle (inclusive corners, whole-image coordinates) a selection stands for. One
// whole-number percentage, taken from the heights, scales both directions. Kept inside the
// page's working area.
imaging::ImageRect CropRectangle(const imaging::ImageDescriptor& page, ThumbnailSize thumbnail,
                                 FramePoint offset, const FrameRect& selection);

// The page becomes the rectangle, pixel for pixel. 0 or an imaging error code; on failure the
// page keeps its pixels with its working area narrowed to the rectangle.
int CropPage(imaging::ImageDescriptor* page, const imaging::ImageRect& rect);
// Turns the working area by +90 (left), -90 (right) or 180 degrees; 0 or an imaging error code,
// the page unchanged on failure.
int TurnPage(imaging::ImageDescriptor* page, int degrees);
int InvertPage(imaging::ImageDescriptor* page);

// Averages the page's working area down (or samples it up) to width x height pixels of red,
// green and blue bytes, rows top first, `stride` bytes apart. 1, 8 and 24-bit pages; false for
// any other or for an empty page.
bool DrawThumbnailRgb(const imaging::ImageDescriptor& page, int width, int height, uint8_t* rgb,
                      size_t stride);

}  // namespace vlm
