// Pages from images held in memory as the imaging library holds them, and from TIFF files that
// have to be decoded first: black-and-white pages are coded as Group 4, the others
// Flate-compressed.
#pragma once

#include <string>

#include "imaging/imaging.h"
#include "platform/pdf/page_image.h"
#include "platform/pdf/pdf_writer.h"

namespace vlm::pdf {

// A page of the image's working area at the given resolution (dots per inch). 1-bit images
// whose colour table is black and white become Group 4 pages; other 1-bit, 8-bit and 24-bit
// images Flate pages (DeviceGray for a grey ramp, DeviceRGB, or Indexed).
bool PageFromImage(const imaging::ImageDescriptor& image, double xResolution, double yResolution,
                   PageImage& page, std::string& error);

// Reads the first page of the TIFF file at `path`, which `facts` describe, with the imaging
// library's reader and makes a page of it as PageFromImage does. The resolution is the file's,
// else kDefaultResolution.
bool PageFromDecodedTiff(const std::string& path, const TiffFacts& facts, PageImage& page,
                         std::string& error);

}  // namespace vlm::pdf
