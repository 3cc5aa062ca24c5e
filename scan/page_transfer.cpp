#include "scan/page_transfer.h"

#include <cmath>

#include "core/logs.h"
#include "scan/blank_page.h"

namespace vlm {
PageVerdict PreparePage(scanner::PackedDib dib, const ProfileRecord& profile,
                        imaging::ImageDescriptor* workImage) {
  imaging::FreeImage(workImage);
  size_t size = dib.size();
  int r = imaging::AdoptPackedDib(dib.release(), size, workImage);
  WriteDebugLogFormat("Dimensions of scanned image: %d, %d, %d, %d\n", int(workImage->startX),
                      int(workImage->startY), int(workImage->endX), int(workImage->endY));

  // A page that did not convert is not looked at: there is nothing to correct or judge.
  if (r == 0) {
    if (workImage->bitmapInfo->biBitCount == 1 && workImage->palette &&
        workImage->palette[0] == 255) {
      WriteDebugLog("Correcting unexpected palette\n");
      uint8_t* table = workImage->palette;
      table[0] = table[1] = table[2] = 0;
      table[4] = table[5] = table[6] = 255;
    }
    if (profile.Invert) {
      imaging::InvertImage(workImage, workImage);
      WriteDebugLog("Inverted scan result\n");
    }
    if (profile.Duplex && profile.DropBlankPages) {
      int blank = IsBlankPage(workImage);
      // Only a page found blank is dropped; one that could not be judged is kept.
      if (blank < 0) {
        WriteDebugLogFormat("Blank page test failed (%d), page kept\n", blank);
      }
      if (blank == 1) {
        WriteDebugLog("Blank image, discarded\n");
        return PageVerdict::kBlank;
      }
    }
  }
  WriteDebugLog("Convert to image done\r\n");
  if (r != 0) {
    WriteDebugLog("Error in copying image");
    return PageVerdict::kNotConverted;
  }
  if (profile.AutoCrop) {
    AutoCropPage(workImage);
  }
  return PageVerdict::kKeep;
}

int ReportedResolution(const scanner::PackedDib& dib) {
  // biXPelsPerMeter of the 40-byte header, little-endian.
  constexpr size_t kPelsAt = 24;
  if (dib.size() < kPelsAt + 4) {
    return 0;
  }
  const uint32_t pels = uint32_t(dib[kPelsAt]) | uint32_t(dib[kPelsAt + 1]) << 8 |
                        uint32_t(dib[kPelsAt + 2]) << 16 | uint32_t(dib[kPelsAt + 3]) << 24;
  if (pels == 0 || pels > 0x7FFFFFFFu) {
    return 0;
  }
  return int(std::lround(double(pels) * 0.0254));
}

int StorePage(const std::string& path, imaging::ImageDescriptor* workImage, int resolution) {
  WriteDebugLogFormat("Saving image to %s\n", path.c_str());
  int saved = imaging::SaveTiff(path.c_str(), workImage, imaging::kTiffLzw);
  if (saved != 0) {
    // The counter still moves on: the document assembly names the missing page.
    WriteDebugLogFormat("Error %d saving %s\n", saved, path.c_str());
  }
  imaging::SetJpegDensity(resolution, resolution, 1);
  return saved;
}

}  // namespace vlm
