// Fixtures for the PDF writer's tests: page images made by independent tools (cjpeg, tiffcp)
// from pixels we know, and the real readers (qpdf, poppler) run over what we write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/command.h"

namespace vlm::pdf::testing {

using vlm::testing::CommandResult;
using vlm::testing::Quote;
using vlm::testing::Run;

// A fresh folder under the build tree, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

// Pixels, top row first: grey (1 byte), RGB (3 bytes) or bilevel (1 byte per pixel, 0 black,
// 1 white).
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 1;
  std::vector<uint8_t> samples;
};

// Noisy pixels, the hard case for every coder; bilevel pixels drawn as blocks of text-like marks.
Pixels NoisyPixels(uint32_t width, uint32_t height, int channels, uint32_t seed);
Pixels BilevelPixels(uint32_t width, uint32_t height, uint32_t seed);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A JPEG from cjpeg, with the JFIF density set to (units, x, y) afterwards.
std::string MakeJpeg(const TempFolder& folder, const std::string& name, const Pixels& pixels,
                     int units, int xDensity, int yDensity, const std::string& options = "");

// An uncompressed TIFF written here, then recoded by tiffcp with `tiffcpOptions` (for example
// "-c lzw -r 7"). Bilevel pixels are written with the given photometric (0 or 1); 8-bit pixels
// with a colour map when `palette` (red, green, blue per entry) is not empty. Resolution in dpi,
// none when 0.
std::string MakeTiff(const TempFolder& folder, const std::string& name, const Pixels& pixels,
                     const std::string& tiffcpOptions, int photometric = 1, double dpi = 300,
                     const std::vector<uint8_t>& palette = {});

// Pixels as pdftoppm draws page `page` of `pdf` at `dpi` (grey, colour or mono).
Pixels Render(const std::string& pdf, int page, double dpi, int channels, bool mono = false);

// Page size in points as pdfinfo reports it.
struct PageSize {
  double width = 0;
  double height = 0;
};
PageSize PdfPageSize(const std::string& pdf, int page);

// The rows of `pdfimages -list`: encoding ("jpeg", "ccitt", "image"...), colour, bpc.
struct ListedImage {
  int page = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string color;
  int bitsPerComponent = 0;
  std::string encoding;
  int object = 0;  // the image object's number: pages showing the same image share it
};
std::vector<ListedImage> ListImages(const std::string& pdf);

// `qpdf --check` output, empty when it passed without warnings.
std::string QpdfProblems(const std::string& pdf);

// `pdfinfo -isodates` fields ("Title", "Creator", ...) as UTF-8.
std::string PdfInfoField(const std::string& pdf, const std::string& field);

}  // namespace vlm::pdf::testing
