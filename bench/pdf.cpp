// Building a 50-page PDF from Group 4 page files and from colour JPEG pages, beside copying the
// same files, libtiff's tiff2pdf and img2pdf (whole processes); and one lossless colour page
// against writing its LZW page file with libtiff. Prints the ratios after the timings.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "imaging/imaging.h"
#include "platform/pdf/image2pdf.h"
#include "platform/pdf/page_image.h"

extern char** environ;

namespace {

constexpr int kPages = 50;
// An A4 page: black and white at 300 dpi, colour at 200 dpi.
constexpr uint32_t kBilevelWidth = 2480, kBilevelHeight = 3508;
constexpr uint32_t kColourWidth = 1654, kColourHeight = 2339;

namespace fs = std::filesystem;

struct Fixture {
  std::string folder;
  std::vector<std::string> g4Pages;
  std::vector<std::string> jpegPages;
  std::string g4Multipage;            // the same pages in one file, for tiff2pdf
  std::vector<uint8_t> colourPixels;  // RGB, a scanned photo's smooth tones with sensor noise
  std::string lzwPage;
  std::vector<std::string> bilevelLzwPages;  // black and white as the scan pipeline writes it
  vlm::imaging::ImageDescriptor colourImage{};
};

// Text-like marks: short black runs on white, lines of them with blank gaps between.
std::vector<uint8_t> BilevelRows() {
  const size_t rowBytes = (kBilevelWidth + 7) / 8;
  std::vector<uint8_t> rows(rowBytes * kBilevelHeight, 0);  // 0 is white (WhiteIsZero)
  std::mt19937 random(1);
  for (uint32_t y = 0; y < kBilevelHeight; ++y) {
    if ((y / 40) % 2 == 1) {
      continue;
    }
    for (uint32_t x = 150; x + 150 < kBilevelWidth;) {
      const uint32_t run = 2 + random() % 6;
      if (random() % 3 == 0) {
        for (uint32_t k = 0; k < run; ++k) {
          rows[y * rowBytes + (x + k) / 8] |= 0x80 >> ((x + k) % 8);
        }
      }
      x += run;
    }
  }
  return rows;
}

std::vector<uint8_t> ColourPixels() {
  std::vector<uint8_t> p(size_t{kColourWidth} * kColourHeight * 3);
  std::mt19937 random(2);
  for (uint32_t y = 0; y < kColourHeight; ++y) {
    for (uint32_t x = 0; x < kColourWidth; ++x) {
      uint8_t* px = &p[(size_t{y} * kColourWidth + x) * 3];
      const int noise = static_cast<int>(random() % 9) - 4;
      px[0] = static_cast<uint8_t>(std::clamp<int>(x * 255 / kColourWidth + noise, 0, 255));
      px[1] = static_cast<uint8_t>(std::clamp<int>(y * 255 / kColourHeight + noise, 0, 255));
      px[2] = static_cast<uint8_t>(std::clamp<int>(128 + noise * 3, 0, 255));
    }
  }
  return p;
}

void WriteG4(TIFF* tif, const std::vector<uint8_t>& rows, int page) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kBilevelWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kBilevelHeight);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kBilevelHeight);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (page >= 0) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, kPages);
  }
  TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t*>(rows.data()), rows.size());
}

// The page file as the scan pipeline writes it: LZW, strips of at most 16384 bytes.
void WriteLzwPage(const std::string& path, const std::vector<uint8_t>& pixels) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  const uint32_t rowBytes = kColourWidth * 3;
  const uint32_t rowsPerStrip = std::max<uint32_t>(1, 16384 / rowBytes);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kColourWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kColourHeight);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  for (uint32_t strip = 0, y = 0; y < kColourHeight; ++strip, y += rowsPerStrip) {
    const uint32_t rows = std::min(rowsPerStrip, kColourHeight - y);
    TIFFWriteEncodedStrip(tif, strip, const_cast<uint8_t*>(pixels.data()) + size_t{y} * rowBytes,
                          tmsize_t{rows} * rowBytes);
  }
  TIFFClose(tif);
}

void WriteJpeg(const std::string& path, const std::vector<uint8_t>& pixels) {
  FILE* out = std::fopen(path.c_str(), "wb");
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, out);
  c.image_width = kColourWidth;
  c.image_height = kColourHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  c.density_unit = 1;
  c.X_density = c.Y_density = 200;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(pixels.data()) + size_t{c.next_scanline} * kColourWidth * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(out);
}

Fixture& Files() {
  static Fixture f = [] {
    Fixture f;
    f.folder = std::string(VLM_BINARY_DIR) + "/bench-pdf";
    fs::remove_all(f.folder);
    fs::create_directories(f.folder);
    const std::vector<uint8_t> rows = BilevelRows();
    f.colourPixels = ColourPixels();
    f.g4Multipage = f.folder + "/all-g4.tif";
    TIFF* multi = TIFFOpen(f.g4Multipage.c_str(), "w");
    for (int i = 0; i < kPages; ++i) {
      const std::string g4 = f.folder + "/page" + std::to_string(i + 1) + ".tif";
      TIFF* tif = TIFFOpen(g4.c_str(), "w");
      WriteG4(tif, rows, -1);
      TIFFClose(tif);
      WriteG4(multi, rows, i);
      TIFFWriteDirectory(multi);
      f.g4Pages.push_back(g4);
      const std::string jpeg = f.folder + "/page" + std::to_string(i + 1) + ".jpg";
      if (i == 0) {
        WriteJpeg(jpeg, f.colourPixels);
      } else {
        fs::copy_file(f.jpegPages[0], jpeg);
      }
      f.jpegPages.push_back(jpeg);
    }
    TIFFClose(multi);
    f.lzwPage = f.folder + "/colour-lzw.tif";
    WriteLzwPage(f.lzwPage, f.colourPixels);

    // The pipeline's own page files: LZW from the imaging library's writer.
    vlm::imaging::ImageDescriptor bilevel{};
    vlm::imaging::AllocImage(&bilevel, kBilevelWidth, kBilevelHeight, 1);
    const size_t rowBytes = (kBilevelWidth + 7) / 8;
    for (uint32_t y = 0; y < kBilevelHeight; ++y) {
      uint8_t* row = bilevel.buffer + size_t{kBilevelHeight - 1 - y} * bilevel.bytesPerRow;
      for (size_t x = 0; x < rowBytes; ++x) {
        row[x] = static_cast<uint8_t>(~rows[y * rowBytes + x]);  // 0 is black in the table
      }
    }
    for (int i = 0; i < kPages; ++i) {
      const std::string page = f.folder + "/bw" + std::to_string(i + 1) + ".tif";
      if (i == 0) {
        vlm::imaging::SaveTiff(page.c_str(), &bilevel, vlm::imaging::kTiffLzw);
      } else {
        fs::copy_file(f.bilevelLzwPages[0], page);
      }
      f.bilevelLzwPages.push_back(page);
    }
    vlm::imaging::FreeImage(&bilevel);
    vlm::imaging::AllocImage(&f.colourImage, kColourWidth, kColourHeight, 24);
    for (uint32_t y = 0; y < kColourHeight; ++y) {
      uint8_t* row =
          f.colourImage.buffer + size_t{kColourHeight - 1 - y} * f.colourImage.bytesPerRow;
      const uint8_t* in = f.colourPixels.data() + size_t{y} * kColourWidth * 3;
      for (uint32_t x = 0; x < kColourWidth; ++x) {
        row[x * 3] = in[x * 3 + 2];
        row[x * 3 + 1] = in[x * 3 + 1];
        row[x * 3 + 2] = in[x * 3];
      }
    }
    return f;
  }();
  return f;
}

void CopyFiles(const std::vector<std::string>& pages, const std::string& out) {
  const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buffer(1 << 20);
  for (const std::string& page : pages) {
    const int from = open(page.c_str(), O_RDONLY);
    ssize_t n;
    while ((n = read(from, buffer.data(), buffer.size())) > 0) {
      if (write(to, buffer.data(), n) != n) {
        break;
      }
    }
    close(from);
  }
  close(to);
}

void MakePdf(const std::vector<std::string>& pages, const std::string& out,
             benchmark::State& state) {
  vlm::pdf::Image2Pdf pdf;
  for (const std::string& page : pages) {
    pdf.AddImage(page.c_str());
    pdf.SetDPI(0);
  }
  pdf.SetTitle("Produced by Vellomar");
  pdf.SetCreationDate();
  char error[256];
  if (pdf.MakePDF(out.c_str(), 0, error, sizeof error) != 0) {
    state.SkipWithError(error);
  }
}

void RunProcess(std::vector<std::string> args, benchmark::State& state) {
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError(("failed: " + args[0]).c_str());
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_G4_CopyPageFiles(benchmark::State& state) {
  for (auto _ : state) {
    CopyFiles(Files().g4Pages, Files().folder + "/copy-g4.bin");
  }
}
void BM_G4_Image2Pdf(benchmark::State& state) {
  for (auto _ : state) {
    MakePdf(Files().g4Pages, Files().folder + "/ours-g4.pdf", state);
  }
}
void BM_G4_tiff2pdf(benchmark::State& state) {
  for (auto _ : state) {
    RunProcess({"tiff2pdf", "-o", Files().folder + "/tiff2pdf-g4.pdf", Files().g4Multipage}, state);
  }
}
void BM_G4_img2pdf(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> args = {"img2pdf", "-o", Files().folder + "/img2pdf-g4.pdf"};
    args.insert(args.end(), Files().g4Pages.begin(), Files().g4Pages.end());
    RunProcess(args, state);
  }
}
void BM_BwLzw_CopyPageFiles(benchmark::State& state) {
  for (auto _ : state) {
    CopyFiles(Files().bilevelLzwPages, Files().folder + "/copy-bw.bin");
  }
}
void BM_BwLzw_Image2Pdf(benchmark::State& state) {
  for (auto _ : state) {
    MakePdf(Files().bilevelLzwPages, Files().folder + "/ours-bw.pdf", state);
  }
}
void BM_Jpeg_CopyPageFiles(benchmark::State& state) {
  for (auto _ : state) {
    CopyFiles(Files().jpegPages, Files().folder + "/copy-jpeg.bin");
  }
}
void BM_Jpeg_Image2Pdf(benchmark::State& state) {
  for (auto _ : state) {
    MakePdf(Files().jpegPages, Files().folder + "/ours-jpeg.pdf", state);
  }
}
void BM_Jpeg_img2pdf(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> args = {"img2pdf", "-o", Files().folder + "/img2pdf-jpeg.pdf"};
    args.insert(args.end(), Files().jpegPages.begin(), Files().jpegPages.end());
    RunProcess(args, state);
  }
}
void BM_Lossless_LibtiffWritesLzwPageFile(benchmark::State& state) {
  for (auto _ : state) {
    WriteLzwPage(Files().folder + "/again-lzw.tif", Files().colourPixels);
  }
}
void BM_Lossless_SaveTiffWritesLzwPageFile(benchmark::State& state) {
  const std::string path = Files().folder + "/ours-lzw.tif";
  for (auto _ : state) {
    vlm::imaging::SaveTiff(path.c_str(), &Files().colourImage, vlm::imaging::kTiffLzw);
  }
}
void BM_Lossless_Image2PdfFromSaveTiffPageFile(benchmark::State& state) {
  const std::string path = Files().folder + "/ours-lzw-page.tif";
  vlm::imaging::SaveTiff(path.c_str(), &Files().colourImage, vlm::imaging::kTiffLzw);
  for (auto _ : state) {
    MakePdf({path}, Files().folder + "/ours-lzw-page.pdf", state);
  }
}
void BM_Lossless_Image2PdfFromLzwPageFile(benchmark::State& state) {
  for (auto _ : state) {
    MakePdf({Files().lzwPage}, Files().folder + "/ours-lzw.pdf", state);
  }
}
// Compressing the same pixels again instead, at the level we use and at zlib's default.
void BM_Lossless_FlatePixels(benchmark::State& state) {
  const std::vector<uint8_t>& pixels = Files().colourPixels;
  vlm::pdf::PixelRows rows;
  rows.width = kColourWidth;
  rows.height = kColourHeight;
  rows.bitsPerPixel = 24;
  rows.row = [&](uint32_t y, uint8_t* out) {
    std::memcpy(out, pixels.data() + size_t{y} * kColourWidth * 3, kColourWidth * 3);
  };
  for (auto _ : state) {
    vlm::pdf::PageImage page;
    std::string error;
    vlm::pdf::PageFromPixels(rows, static_cast<int>(state.range(0)), page, error);
    benchmark::DoNotOptimize(page.data.data());
  }
}

BENCHMARK(BM_G4_CopyPageFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_G4_Image2Pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_G4_tiff2pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_G4_img2pdf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BwLzw_CopyPageFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BwLzw_Image2Pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jpeg_CopyPageFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jpeg_Image2Pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jpeg_img2pdf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Lossless_LibtiffWritesLzwPageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lossless_SaveTiffWritesLzwPageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lossless_Image2PdfFromSaveTiffPageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lossless_Image2PdfFromLzwPageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lossless_FlatePixels)
    ->Arg(vlm::pdf::kFlateLevel)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Files();  // the page files are made before anything is timed
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
    reporter.PrintRatio(label, a, b);
  };
  std::printf("\nRatios (time of the first over time of the second):\n");
  ratio("G4, 50 pages: ours / copying the page files", "BM_G4_Image2Pdf/real_time",
        "BM_G4_CopyPageFiles/real_time");
  ratio("G4, 50 pages: ours / tiff2pdf", "BM_G4_Image2Pdf/real_time", "BM_G4_tiff2pdf/real_time");
  ratio("G4, 50 pages: img2pdf / ours", "BM_G4_img2pdf/iterations:3/real_time",
        "BM_G4_Image2Pdf/real_time");
  ratio("B/W LZW page files to Group 4, 50 pages: ours / copying", "BM_BwLzw_Image2Pdf/real_time",
        "BM_BwLzw_CopyPageFiles/real_time");
  ratio("JPEG, 50 pages: ours / copying the page files", "BM_Jpeg_Image2Pdf/real_time",
        "BM_Jpeg_CopyPageFiles/real_time");
  ratio("JPEG, 50 pages: img2pdf / ours", "BM_Jpeg_img2pdf/iterations:3/real_time",
        "BM_Jpeg_Image2Pdf/real_time");
  ratio("Lossless colour page: ours / libtiff writing its LZW file",
        "BM_Lossless_Image2PdfFromLzwPageFile/real_time",
        "BM_Lossless_LibtiffWritesLzwPageFile/real_time");
  ratio("Lossless colour page: ours / SaveTiff writing its LZW file",
        "BM_Lossless_Image2PdfFromSaveTiffPageFile/real_time",
        "BM_Lossless_SaveTiffWritesLzwPageFile/real_time");
  ratio("Flate of the same pixels, level 1 / libtiff LZW file",
        "BM_Lossless_FlatePixels/1/real_time", "BM_Lossless_LibtiffWritesLzwPageFile/real_time");
  ratio("Flate of the same pixels, level 6 / libtiff LZW file",
        "BM_Lossless_FlatePixels/6/real_time", "BM_Lossless_LibtiffWritesLzwPageFile/real_time");
  benchmark::Shutdown();
  return 0;
}
