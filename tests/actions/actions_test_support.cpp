/*
 * Builds known test pages and reads back what the actions write. BusyPage and SmoothPage make
 * pixels from their arguments alone. WritePageFile stores them as LZW TIFF page files through the
 * imaging library. The reader helpers run outside programs (a Python script with Pillow, djpeg,
 * pdftoppm, pdfinfo, pdfimages, qpdf, tiffinfo) and parse their output into Pixels or small facts;
 * temporary outputs are removed once read. DocumentTest gives each test its own folder, ini path,
 * logs and TMPDIR in its constructor, before any action runs, and removes the folder in its
 * destructor.
 */
#include "tests/actions/actions_test_support.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "core/config_store.h"
#include "core/logs.h"
#include "imaging/imaging.h"

namespace vlm::testing {

namespace fs = std::filesystem;

// The seed feeds both the stroke pattern and the generator, so the same arguments always give the
// same page. For bits 8 and 24 every sample is a random byte, which is noise a lossy coder cannot
// keep.
Pixels BusyPage(int bits, uint32_t width, uint32_t height, uint32_t seed) {
  Pixels p{width, height, bits, {}};
  std::mt19937 random(seed);
  p.samples.resize(size_t{width} * height * p.channels());
  if (bits == 1) {
    // Strokes on white, like text: runs of both colours of many lengths.
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        // Diagonal bands one in seven wide, shifted by the seed, plus about one pixel in 23 at
        // random; with seed 1, pixel (18, 0) gives 6 + 0 + 1 = 7, so it is ink.
        const bool ink = ((x / 3 + y / 5 + seed) % 7 == 0) || random() % 23 == 0;
        p.samples[size_t{y} * width + x] = ink ? 0 : 255;
      }
    }
    return p;
  }
  for (auto& s : p.samples) {
    // Only the low byte of the 32-bit draw is kept.
    s = static_cast<uint8_t>(random());
  }
  return p;
}

Pixels SmoothPage(int bits, uint32_t width, uint32_t height) {
  Pixels p{width, height, bits, {}};
  p.samples.resize(size_t{width} * height * p.channels());
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* s = &p.samples[(size_t{y} * width + x) * p.channels()];
      // Gradients from 0 to 255 across the page; with width 160, x = 80 gives 255 * 80 / 159 =
      // 128. The max keeps a one-pixel-wide page from dividing by zero.
      const int gx = static_cast<int>(255 * x / std::max(1u, width - 1));
      const int gy = static_cast<int>(255 * y / std::max(1u, height - 1));
      if (bits == 24) {
        s[0] = static_cast<uint8_t>(gx);
        s[1] = static_cast<uint8_t>(gy);
        s[2] = static_cast<uint8_t>((gx + gy) / 2);
      } else if (bits == 8) {
        s[0] = static_cast<uint8_t>((gx + gy) / 2);
      } else {
        // Bilevel pages get a checkerboard of 16-pixel squares, 0 and 255.
        s[0] = (x / 16 + y / 16) % 2 ? 255 : 0;
      }
    }
  }
  return p;
}

void WritePageFile(const std::string& path, const Pixels& pixels) {
  imaging::ImageDescriptor image{};
  // ASSERT_EQ in a void helper returns from this helper only; the calling test goes on unless it
  // checks for fatal failures.
  ASSERT_EQ(imaging::AllocImage(&image, pixels.width, pixels.height, pixels.bits), 0);
  for (uint32_t y = 0; y < pixels.height; ++y) {
    // The image buffer holds the bottom row first, so top row y = 0 goes into the last buffer row.
    uint8_t* row = image.buffer + size_t{pixels.height - 1 - y} * image.bytesPerRow;
    const uint8_t* source = &pixels.samples[size_t{y} * pixels.width * pixels.channels()];
    for (uint32_t x = 0; x < pixels.width; ++x) {
      if (pixels.bits == 1) {
        if (source[x] != 0) {
          // One bit per pixel, most significant first, set for white; x = 10 sets mask 0x20 in
          // byte 1. Black pixels leave the bit as the buffer holds it.
          row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
      } else if (pixels.bits == 8) {
        row[x] = source[x];
      } else {
        row[3 * x] = source[3 * x + 2];  // blue, green, red
        row[3 * x + 1] = source[3 * x + 1];
        row[3 * x + 2] = source[3 * x];
      }
    }
  }
  const int saved = imaging::SaveTiff(path.c_str(), &image, imaging::kTiffLzw);
  // Freed before the assertion, so a failed save does not leave the image allocated when the
  // assertion returns.
  imaging::FreeImage(&image);
  ASSERT_EQ(saved, 0) << path;
}

namespace {

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A binary PGM or PPM file.
Pixels ReadNetpbm(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  Pixels p;
  size_t at = 0;
  // Returns the next token of the header, skipping blanks and "#" comments up to the line end; an
  // empty string once the bytes run out.
  auto field = [&]() {
    while (at < bytes.size()) {
      if (bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') {
          ++at;
        }
      } else if (std::isspace(bytes[at])) {
        ++at;
      } else {
        break;
      }
    }
    std::string text;
    while (at < bytes.size() && !std::isspace(bytes[at])) {
      text.push_back(static_cast<char>(bytes[at++]));
    }
    return text;
  };
  const std::string magic = field();
  if (magic != "P5" && magic != "P6") {
    // Anything but binary grey or colour, including a file the tool never wrote, gives an empty 0
    // x 0 Pixels, which MaxDifference then reports as -1 against any real page.
    return p;
  }
  // std::stoul throws on an empty field, so a truncated header fails the test with an exception.
  p.width = static_cast<uint32_t>(std::stoul(field()));
  p.height = static_cast<uint32_t>(std::stoul(field()));
  field();  // maxval, 255
  // The format puts exactly one blank after the maximum value; skipping more would eat sample
  // bytes that happen to look like blanks.
  ++at;     // the one blank before the samples
  p.bits = magic == "P6" ? 24 : 8;
  // The min keeps the start inside the data when the header ran to the end of the file.
  p.samples.assign(bytes.begin() + static_cast<long>(std::min(at, bytes.size())), bytes.end());
  // Pads a short file with zeros or drops extra bytes, so the sample count always matches width *
  // height * channels.
  p.samples.resize(size_t{p.width} * p.height * p.channels());
  return p;
}

// The counter and the process id keep names apart within and across processes. temp_directory_path
// follows TMPDIR, so inside a DocumentTest these files land in the test's tmp folder.
std::string TempName(const std::string& suffix) {
  static int counter = 0;
  return (fs::temp_directory_path() /
          ("vlm-reader-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + suffix))
      .string();
}

}  // namespace

// The script gets the file, the frame, the mode and the output path; it writes raw samples to
// `out` and prints the facts line, whose first four words are parsed here. When the script fails,
// width and height stay as the stream leaves them and the samples are whatever `out` holds, often
// nothing.
Pixels ReadWithPillow(const std::string& path, int frame, bool colour, std::string* facts) {
  const std::string out = TempName(".raw");
  const CommandResult r = Run(
      "/usr/bin/python3 " + Quote(std::string(VLM_TEST_DATA_DIR) + "/actions/read_pixels.py") +
      " " + Quote(path) + " " + std::to_string(frame) + (colour ? " RGB " : " L ") + Quote(out));
  Pixels p;
  std::istringstream line(r.output);
  std::string format, mode;
  line >> format >> mode >> p.width >> p.height;
  if (facts != nullptr) {
    *facts = r.exitCode == 0 ? r.output.substr(0, r.output.find('\n')) : r.output;
  }
  p.bits = colour ? 24 : 8;
  // Raw samples, top row first, in the mode asked for, so no header parsing is needed.
  p.samples = ReadBytes(out);
  fs::remove(out);
  return p;
}

// The exit code is not looked at; a failed decode leaves no output file and ReadNetpbm returns
// empty Pixels.
Pixels ReadWithDjpeg(const std::string& path) {
  const std::string out = TempName(".pnm");
  Run("djpeg -pnm -outfile " + Quote(out) + " " + Quote(path));
  Pixels p = ReadNetpbm(out);
  fs::remove(out);
  return p;
}

Pixels Render(const std::string& pdf, int page, double dpi, bool colour) {
  const std::string root = TempName("");
  // Poppler draws an image one device pixel wider, interpolated, when its edge falls exactly on
  // a pixel boundary; a hair less than the page's resolution keeps the drawing one to one.
  char resolution[32];
  // At 300 dpi this asks for "299.997000".
  std::snprintf(resolution, sizeof resolution, "%.6f", dpi * (1 - 1e-5));
  Run(std::string("pdftoppm -singlefile -r ") + resolution + " -f " + std::to_string(page) +
      " -l " + std::to_string(page) + (colour ? "" : " -gray") + " " + Quote(pdf) + " " +
      Quote(root));
  // With -singlefile pdftoppm adds no page number to the name, only the extension of the format it
  // wrote.
  const std::string file = root + (colour ? ".ppm" : ".pgm");
  Pixels p = ReadNetpbm(file);
  fs::remove(file);
  return p;
}

// Unchanged when the channel count already fits and the page is not bilevel. Bilevel samples are
// already 0 or 255, so they are copied as grey or repeated three times for colour.
Pixels AsChannels(const Pixels& pixels, bool colour) {
  if (pixels.channels() == (colour ? 3 : 1) && pixels.bits != 1) {
    return pixels;
  }
  Pixels out{pixels.width, pixels.height, colour ? 24 : 8, {}};
  const size_t count = size_t{pixels.width} * pixels.height;
  for (size_t i = 0; i < count; ++i) {
    if (pixels.channels() == 3) {  // to grey as Pillow does: ITU-R 601-2 luma
      const uint8_t* s = &pixels.samples[3 * i];
      // Integer division truncates; pure red (255, 0, 0) gives 76245 / 1000 = 76.
      out.samples.push_back(static_cast<uint8_t>((s[0] * 299 + s[1] * 587 + s[2] * 114) / 1000));
    } else {
      for (int c = 0; c < out.channels(); ++c) {
        out.samples.push_back(pixels.samples[i]);
      }
    }
  }
  return out;
}

// The -1 for a size mismatch lets callers tell "different shape" from "identical" with
// EXPECT_GE(..., 0); comparing sample counts also catches grey against colour of the same
// dimensions.
int MaxDifference(const Pixels& a, const Pixels& b) {
  if (a.width != b.width || a.height != b.height || a.samples.size() != b.samples.size()) {
    return -1;
  }
  int worst = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    worst = std::max(worst, std::abs(int{a.samples[i]} - int{b.samples[i]}));
  }
  return worst;
}

PageSize PdfPageSize(const std::string& pdf, int page) {
  const CommandResult r =
      Run("pdfinfo -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + Quote(pdf));
  PageSize size;
  const std::string key = " size:";
  // pdfinfo right-aligns the page number after "Page", so page 1 is looked up as "Page    1 size:"
  // and page 12 as "Page   12 size:". A page that is not found leaves both sizes 0.
  const size_t at =
      r.output.find(std::string("Page") + std::string(5 - std::to_string(page).size(), ' ') +
                    std::to_string(page) + key);
  if (at != std::string::npos) {
    // Reads "W x H" in points after the key.
    std::sscanf(r.output.c_str() + r.output.find(key, at) + key.size(), " %lf x %lf", &size.width,
                &size.height);
  }
  return size;
}

int PdfPageCount(const std::string& pdf) {
  const CommandResult r = Run("pdfinfo " + Quote(pdf));
  const size_t at = r.output.find("Pages:");
  // +6 steps over "Pages:"; atoi skips the blanks before the number. -1 when pdfinfo failed or
  // printed no page count.
  return r.exitCode == 0 && at != std::string::npos ? std::atoi(r.output.c_str() + at + 6) : -1;
}

std::vector<std::string> PdfImageEncodings(const std::string& pdf) {
  const CommandResult r = Run("pdfimages -list " + Quote(pdf));
  std::vector<std::string> encodings;
  std::istringstream lines(r.output);
  std::string line;
  for (int n = 1; std::getline(lines, line); ++n) {
    if (n <= 2) {
      continue;  // heading and rule
    }
    std::istringstream fields(line);
    std::string page, number, type, width, height, color, comp, bpc, encoding;
    // The encoding is the ninth column of each row.
    fields >> page >> number >> type >> width >> height >> color >> comp >> bpc >> encoding;
    encodings.push_back(encoding);
  }
  return encodings;
}

std::string QpdfProblems(const std::string& pdf) {
  const CommandResult r = Run("qpdf --check " + Quote(pdf));
  // Passing needs both exit code 0 and no warning in the output; otherwise the exit code and the
  // whole output come back, so a failed EXPECT_EQ against "" shows them.
  if (r.exitCode == 0 && r.output.find("WARNING") == std::string::npos) {
    return "";
  }
  return "exit " + std::to_string(r.exitCode) + ": " + r.output;
}

int TiffPageCount(const std::string& path, std::string* output) {
  const CommandResult r = Run("tiffinfo " + Quote(path));
  if (output != nullptr) {
    *output = r.output;
  }
  if (r.exitCode != 0) {
    return -1;
  }
  int count = 0;
  // Counts each directory heading; ++at moves the search past the match just found.
  for (size_t at = 0; (at = r.output.find("TIFF Directory at offset", at)) != std::string::npos;
       ++at) {
    ++count;
  }
  return count;
}

std::vector<std::string> LogLines(const std::string& file) {
  std::vector<std::string> entries;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // "MM/DD/YY HH:MM:SS - text\r"
    const auto dash = line.find(" - ");
    // The date and time hold no " - ", so the first one found is the separator; a line without one
    // is kept whole.
    std::string text = dash == std::string::npos ? line : line.substr(dash + 3);
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    entries.push_back(text);
  }
  return entries;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  // The error code makes a missing folder give an empty list instead of throwing. Only names are
  // listed, not recursively, and subfolders appear among them.
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

DocumentTest::DocumentTest() {
  // The process id and the test name keep concurrent runs and tests apart.
  folder = (fs::temp_directory_path() /
            ("vlm-documents-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
  // Clears what an earlier run with the same name left, for instance one kept with
  // VLM_KEEP_TEST_FILES.
  fs::remove_all(folder);
  fs::create_directories(folder + "/tmp");
  fs::create_directories(folder + "/pages");
  fs::create_directories(folder + "/out");
  // Overwrites TMPDIR, so temporary files of the code under test and of TempName go into this
  // test's folder.
  setenv("TMPDIR", (folder + "/tmp").c_str(), 1);
  SetIniPath(folder + "/vlm.ini");
  SetLogPaths(folder + "/debug.log", folder + "/audit.log");
  SetDebugLogEnabled(1);
  // Defaults each test starts from: one output file per page into out, with compression ratio "0".
  action.SetActionType(2);
  action.SetFileType(1);
  action.SetCompressionRatio("0");
  action.SetSaveFolder(folder + "/out");
}

DocumentTest::~DocumentTest() {
  // TMPDIR is removed, not restored to any earlier value.
  unsetenv("TMPDIR");
  if (std::getenv("VLM_KEEP_TEST_FILES") == nullptr) {
    fs::remove_all(folder);
  }
}

std::string DocumentTest::PageFile(int n) const {
  // Pages are numbered from 1, as the page files a scan leaves.
  return folder + "/pages/page" + std::to_string(n) + ".tif";
}

std::string DocumentTest::PageJpeg(int n) const {
  return folder + "/pages/page" + std::to_string(n) + ".jpg";
}

void DocumentTest::AddPage(const Pixels& pixels) {
  pages.push_back(pixels);
  // The page's number is the count after it is added, so the first page becomes page1.tif.
  WritePageFile(PageFile(static_cast<int>(pages.size())), pixels);
}

ActionContext DocumentTest::Context() {
  // pagesScanned is the page count at this call, so Context() must come after the AddPage calls.
  // The fields are the fixture's own, and the lambdas capture this, so a context must not outlive
  // the fixture.
  return ActionContext{
      .ui = ui,
      .profileName = profileName,
      .actionName = actionName,
      .action = action,
      .outputFileName = outputFileName,
      .pagesScanned = static_cast<int>(pages.size()),
      .pageFilePath = [this](int n) { return PageFile(n); },
      .pageJpegPath = [this](int n) { return PageJpeg(n); },
      .resolution = resolution,
      .stopRequested = stopRequested,
      .pumpMessages = [this] { ++pumps; },
  };
}

std::vector<std::string> DocumentTest::Debug() const {
  return LogLines(folder + "/debug.log");
}

bool DocumentTest::DebugHas(const std::string& line) const {
  const auto entries = Debug();
  // Whole-entry match after LogLines has removed the time stamp; a part of a line does not count.
  return std::find(entries.begin(), entries.end(), line) != entries.end();
}

}  // namespace vlm::testing
