// Fixtures for the document tests: page files written the way a scan writes them, from pixels
// we know, and the independent readers (Pillow, libtiff's tools, djpeg, qpdf, poppler) run over
// what the actions write.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/action_context.h"
#include "core/action_record.h"
#include "tests/support/command.h"
#include "tests/support/recording_user_interface.h"

namespace vlm::testing {

// Pixels, top row first. Bilevel pages (bits 1) hold one byte per pixel, 0 black or 255 white.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  int bits = 8;  // 1, 8 or 24
  std::vector<uint8_t> samples;
  int channels() const { return bits == 24 ? 3 : 1; }
};

// Deterministic page content. Busy pages have fine detail everywhere; smooth pages are gradients
// that a lossy coder keeps close.
Pixels BusyPage(int bits, uint32_t width, uint32_t height, uint32_t seed);
Pixels SmoothPage(int bits, uint32_t width, uint32_t height);

// Writes the pixels as an LZW TIFF page file with the imaging library, as a scan stores a page.
void WritePageFile(const std::string& path, const Pixels& pixels);

// The pixels of one frame as Pillow reads them, converted to grey ("L") or "RGB". `facts` gets
// "FORMAT MODE WIDTH HEIGHT FRAMES".
Pixels ReadWithPillow(const std::string& path, int frame, bool colour,
                      std::string* facts = nullptr);
// A JPEG file decoded by djpeg.
Pixels ReadWithDjpeg(const std::string& path);
// Page `page` of the PDF as pdftoppm draws it at `dpi`, grey or colour.
Pixels Render(const std::string& pdf, int page, double dpi, bool colour);
// The largest difference of one sample; -1 when the sizes differ.
int MaxDifference(const Pixels& a, const Pixels& b);
// As grey or colour samples of 0..255 (bilevel pages become 0 and 255).
Pixels AsChannels(const Pixels& pixels, bool colour);

struct PageSize {
  double width = 0;  // points
  double height = 0;
};
PageSize PdfPageSize(const std::string& pdf, int page);
int PdfPageCount(const std::string& pdf);
// The encodings `pdfimages -list` gives, one per image in page order ("jpeg", "ccitt", "image").
std::vector<std::string> PdfImageEncodings(const std::string& pdf);
// `qpdf --check` output, empty when it passed without warnings.
std::string QpdfProblems(const std::string& pdf);
// Number of directories tiffinfo lists, -1 when tiffinfo refuses the file.
int TiffPageCount(const std::string& path, std::string* output = nullptr);

std::vector<std::string> LogLines(const std::string& file);
std::vector<std::string> FilesIn(const std::string& folder);

// A fresh folder with the ini file, the logs and TMPDIR of one test, page files made from
// pixels, and an ActionContext over them.
class DocumentTest : public ::testing::Test {
 protected:
  DocumentTest();
  ~DocumentTest() override;

  // Adds page n+1 of the run.
  void AddPage(const Pixels& pixels);
  ActionContext Context();
  std::string Out(const std::string& name) const { return folder + "/out/" + name; }
  std::vector<std::string> Debug() const;
  bool DebugHas(const std::string& line) const;
  std::string PageFile(int n) const;
  std::string PageJpeg(int n) const;

  std::string folder;
  std::vector<Pixels> pages;
  ActionRecord action;
  std::string outputFileName = "Scan.pdf";
  int resolution = 300;
  RecordingUserInterface ui;
  std::string profileName = "Daily scan";
  std::string actionName = "Keep";
  std::atomic<int> stopRequested{0};
  int pumps = 0;
};

}  // namespace vlm::testing
