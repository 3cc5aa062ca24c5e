// Test helpers for the image file writers: fresh folders, random pictures, the colours a
// reader should see, and independent readers (Pillow, Ghostscript) run as separate programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace vlm::imaging::testing::writers {

// A new empty folder below the system's temporary folder, removed with its files at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::string folder_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);

// Fills every pixel (whole image) from a seeded generator; `runs` makes neighbouring pixels
// repeat so run-length coders see runs as well as literals.
void FillRandom(ImageDescriptor& image, uint32_t seed, bool runs);
// A colour table that is not a grey ramp.
void SetRainbowPalette(ImageDescriptor& image);

// The working area as a reader should show it: red, green, blue per pixel, top row first.
std::vector<uint8_t> ExpectedRgb(const ImageDescriptor& image);

struct Decoded {
  bool ok = false;
  std::string mode;    // Pillow's mode: "1", "L", "P", "RGB"
  std::string format;  // Pillow's format name
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // converted to RGB, top row first
  std::string error;
};
// Opens every file with Pillow in one interpreter run.
std::vector<Decoded> DecodeWithPillow(const std::vector<std::string>& paths);

// Runs a command through the shell; returns its exit status and its stdout and stderr.
int RunCommand(const std::string& command, std::string* output);

uint32_t Be32(const uint8_t* p);
uint32_t Le16(const uint8_t* p);
uint32_t Le32(const uint8_t* p);

}  // namespace vlm::imaging::testing::writers
