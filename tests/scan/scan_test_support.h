// Synthetic pages and a debug log of the test's own for the scan tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace vlm::testing {

// A page of the given depth filled with white (1 and 8 bits: the grey ramp's white).
imaging::ImageDescriptor WhitePage(uint32_t width, uint32_t height, int bits);
// Paints the rectangle [left, right) x [top, bottom), rows counted from the top, black.
void PaintBlack(imaging::ImageDescriptor* page, uint32_t left, uint32_t top, uint32_t right,
                uint32_t bottom);

// Writes a binary PGM (channels 1) or PPM (channels 3) whose pixel (x, y) is value(x, y) for
// every channel: what the pnm backend scans.
void WritePnm(const std::filesystem::path& path, uint32_t width, uint32_t height, int channels,
              const std::function<uint8_t(uint32_t x, uint32_t y)>& value);

// Points the debug log into a fresh folder and switches it on; removes the folder at the end.
class ScratchLog {
 public:
  ScratchLog();
  ~ScratchLog();
  std::string Text() const;
  // The texts of the entries, without date, time and line end.
  std::vector<std::string> Entries() const;
  void Clear() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace vlm::testing
