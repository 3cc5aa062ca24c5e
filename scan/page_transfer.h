// The transfer handler's work on one page, from the control's bitmap to the page file, without
// the events, windows and page counting around it. The scan session runs it for every page;
// bench/ measures the same calls.
#pragma once

#include <string>

#include "core/profile_record.h"
#include "imaging/imaging.h"
#include "platform/scanner/page_builder.h"

namespace vlm {

enum class PageVerdict {
  kKeep,          // ready to be previewed and stored
  kBlank,         // a blank page of a duplex run that drops them
  kNotConverted,  // the bitmap did not become an image
};

// Takes the page into the work image (its block becomes the image's memory), corrects a
// reversed black-and-white table, inverts, judges blank pages and crops, as the profile asks.
// The work image's previous page is freed first.
PageVerdict PreparePage(scanner::PackedDib dib, const ProfileRecord& profile,
                        imaging::ImageDescriptor* workImage);

// The resolution the scanner applied to this page, from the bitmap's header, in dots per inch;
// 0 when the header holds none. A device rounds or clamps what it was asked for.
int ReportedResolution(const scanner::PackedDib& dib);

// Writes the work image as the LZW TIFF page file and sets the JPEG density to the scan's
// resolution. Returns the TIFF writer's result, which only the debug log hears of.
int StorePage(const std::string& path, imaging::ImageDescriptor* workImage, int resolution);

}  // namespace vlm
