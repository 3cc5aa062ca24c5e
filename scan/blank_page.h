// Two judgements on a freshly scanned page, both made on a small two-level copy about 100 pixels
// across: is there anything on the page, and where does its content start and end.
#pragma once

#include "imaging/imaging.h"

namespace vlm {

// 1 blank, 0 not blank, or a negative imaging error code.
int IsBlankPage(imaging::ImageDescriptor* page);

// The small two-level image both judgements look at, made from the page's working area; the
// caller frees it. For checks of the probe against the steps it stands for.
int MakeProbeImage(imaging::ImageDescriptor* page, imaging::ImageDescriptor* probe);

// Narrows the page's working area to its content: 0, or a negative imaging error code with the
// page unchanged. The pixels are never touched.
int AutoCropPage(imaging::ImageDescriptor* page);

}  // namespace vlm
