// Synthetic pages and a debug log of the test's own for the scan tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace vlm::testing {

// A page of the given depth filled with white (1 and 8 bits: the grey ramp's white).
imaging::ImageDescriptor WhitePage(uint32_t width, uint32_t height, int bits);
// Paints the rectangle [left, right) x [top, bottom), rows counted from the top, black.
void PaintBlack(imaging::ImageDescriptor* page, uint32_t left, uint32_t top, uint32_t right,
                uint32_t bottom);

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
