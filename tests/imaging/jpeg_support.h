// Helpers for the JPEG tests: the reference tools (cjpeg, djpeg) run in a private temporary
// folder, PNM files, PSNR, and a walk over the segments of a JPEG file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace vlm::imaging::testing {

// A fresh folder, removed with its files when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;
  std::string errors;  // what the program wrote to stderr
};
// Runs a shell command line built by the test from fixed words and temporary paths.
CommandResult Run(const std::string& command);

// 8-bit samples, 1 (grey) or 3 (red, green, blue) channels, top row first.
struct Raster {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> samples;
};
bool ReadPnm(const std::string& path, Raster& raster);
void WritePnm(const std::string& path, const Raster& raster);
// Peak signal-to-noise ratio in dB over all samples (both rasters the same shape).
double Psnr(const Raster& a, const Raster& b);
int MaxDifference(const Raster& a, const Raster& b);

// A page-like test picture: smooth gradients, text-like strokes and flat areas.
Raster MakePicture(int width, int height, int channels);
// Copies a raster into the working area of an 8-bit (grey ramp) or 24-bit image.
void PutRaster(const Raster& raster, ImageDescriptor& image);
// The working area of an image as red-green-blue (24-bit and colour tables) or grey.
Raster GetRaster(const ImageDescriptor& image, int channels);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);

// Marker segments of a JPEG file up to and including the first SOS.
struct Segment {
  int marker = 0;
  std::vector<uint8_t> payload;
};
std::vector<Segment> Segments(const std::vector<uint8_t>& file);
// Quantisation tables of the DQT segments, natural order, with their precision (0 or 1).
struct QuantTable {
  int id = 0;
  int precision = 0;
  std::vector<int> values;
};
std::vector<QuantTable> QuantTables(const std::vector<Segment>& segments);
// Huffman tables of the DHT segments as (class << 4 | id) followed by counts and symbols.
std::vector<std::vector<uint8_t>> HuffmanTables(const std::vector<Segment>& segments);

}  // namespace vlm::imaging::testing
