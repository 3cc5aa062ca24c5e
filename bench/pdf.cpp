// Building a 10-page PDF from Group 4 page files and from colour JPEG pages: our writer beside
// copying the same files, and a whole process of ours (bench_make_pdf) beside the whole-process
// peers libtiff's tiff2pdf and img2pdf; and one lossless colour page against writing its LZW page
// file. Pages are scanner-like and all different. Prints the ratios and file sizes at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/support/scan_pages.h"
#include "bench/support/scratch.h"
#include "imaging/imaging.h"
#include "platform/pdf/image2pdf.h"
#include "platform/pdf/page_image.h"

namespace {

using vlm::bench::Content;
using vlm::bench::FileSize;
using vlm::bench::PageKind;
using vlm::bench::ScratchPath;

constexpr int kPages = 10;

struct Fixture {
  std::vector<std::string> g4Pages;
  std::vector<std::string> jpegPages;
  std::string g4Multipage;                   // the same pages in one file, for tiff2pdf
  std::vector<std::string> bilevelLzwPages;  // black and white as the scan pipeline writes it
  vlm::bench::ScanPage colour;               // 200 dpi
  std::vector<uint8_t> colourPixels;         // its rows as red, green, blue
  std::string lzwPage;
};

// Writes one page into the current directory of an already open TIFF and leaves closing or
// starting the next directory to the caller. A negative number means a single-page file with no
// page tags; zero or more tags the page as that number out of kPages.
void WriteG4(TIFF* tif, const vlm::bench::ScanPage& page, int number) {
  // With oneIsBlack set, 1-bits are black, which is what PHOTOMETRIC_MINISWHITE declares for the
  // file.
  const std::vector<uint8_t> rows = page.TopDownRows(/*oneIsBlack=*/true);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width());
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height());
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  // One strip holds the whole page, so the single TIFFWriteEncodedStrip call at strip 0 encodes
  // every row at once.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height());
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (number >= 0) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    // PAGENUMBER takes two values: this page's zero-based index and the total page count.
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, number, kPages);
  }
  // libtiff takes a non-const buffer, hence the const_cast on the rows vector.
  TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t*>(rows.data()),
                        static_cast<tmsize_t>(rows.size()));
}

// The page file as the scan pipeline writes it: LZW, strips of at most 16384 bytes.
void WriteLzwPage(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t width,
                  uint32_t height) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  // The pixel buffer is read as tightly packed top-down rows of width * 3 bytes, with no row
  // padding.
  const uint32_t rowBytes = width * 3;
  // For a 1654-pixel row, rowBytes is 4962 and 16384 / 4962 gives 3 rows, or 14886 bytes per
  // strip. The max keeps one row per strip when a row alone is wider than 16384 bytes.
  const uint32_t rowsPerStrip = std::max<uint32_t>(1, 16384 / rowBytes);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // The strip index and the first row of the strip advance together. The last strip takes only the
  // rows left: 2339 rows at 3 per strip make 780 strips, the last of them 2 rows.
  for (uint32_t strip = 0, y = 0; y < height; ++strip, y += rowsPerStrip) {
    const uint32_t rows = std::min(rowsPerStrip, height - y);
    // size_t{y} makes the offset multiplication happen in size_t, not in 32-bit arithmetic.
    TIFFWriteEncodedStrip(tif, strip, const_cast<uint8_t*>(pixels.data()) + size_t{y} * rowBytes,
                          tmsize_t{rows} * rowBytes);
  }
  TIFFClose(tif);
}

// Writes the page as an RGB JPEG at quality 75 with a 200 dpi density, one top-down row per
// jpeg_write_scanlines call.
void WriteJpeg(const std::string& path, const vlm::bench::ScanPage& page) {
  const std::vector<uint8_t> pixels = page.TopDownRows();
  FILE* out = std::fopen(path.c_str(), "wb");
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, out);
  c.image_width = page.width();
  c.image_height = page.height();
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so it must follow the colour-space setting and come
  // before the quality and density overrides, which it would otherwise reset.
  jpeg_set_defaults(&c);
  // TRUE limits the scaled quantisation values to the baseline range.
  jpeg_set_quality(&c, 75, TRUE);
  // Density unit 1 means dots per inch.
  c.density_unit = 1;
  c.X_density = c.Y_density = 200;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // next_scanline advances by the number of rows each call writes, so it indexes the next
    // top-down row of pixels.
    JSAMPROW row = const_cast<uint8_t*>(pixels.data()) + size_t{c.next_scanline} * page.width() * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(out);
}

// A4 at 200 dpi.
uint32_t ColourWidth() {
  // Two thirds of the bilevel page size, which WriteG4 labels 300 dpi, matches the 200 dpi written
  // for the colour pages. Multiplying before dividing truncates only once.
  return vlm::bench::PageWidth() * 2 / 3;
}
uint32_t ColourHeight() {
  return vlm::bench::PageHeight() * 2 / 3;
}

// Built on the first call, and only then, through a function-local static. Each of the kPages loop
// passes makes page i and writes its single G4 file, its page in the multipage file, its LZW
// bilevel file and its JPEG. The lossless colour page and its pixels are made after the loop.
Fixture& Files() {
  static Fixture f = [] {
    Fixture f;
    f.g4Multipage = ScratchPath("all-g4.tif");
    // The multipage file stays open across the loop and is closed only after the last page.
    TIFF* multi = TIFFOpen(f.g4Multipage.c_str(), "w");
    for (int i = 0; i < kPages; ++i) {
      // The page index is passed to MakeScanPage for each page.
      const auto bilevel = vlm::bench::MakeScanPage(PageKind::kLineArt, Content::kDocument, i);
      const std::string g4 = ScratchPath("page" + std::to_string(i + 1) + ".tif");
      TIFF* tif = TIFFOpen(g4.c_str(), "w");
      // -1 leaves out the page tags for the one-page file, whose directory TIFFClose then writes.
      WriteG4(tif, bilevel, -1);
      TIFFClose(tif);
      WriteG4(multi, bilevel, i);
      // Finishing the directory here makes the next WriteG4 call start a new page in the same
      // file.
      TIFFWriteDirectory(multi);
      f.g4Pages.push_back(g4);
      // The pipeline's own black-and-white page files: LZW from the imaging library's writer.
      const std::string bw = ScratchPath("bw" + std::to_string(i + 1) + ".tif");
      // SaveTiff takes a non-const descriptor pointer, hence the const_cast.
      vlm::imaging::SaveTiff(bw.c_str(), const_cast<vlm::imaging::ImageDescriptor*>(&bilevel.image),
                             vlm::imaging::kTiffLzw);
      f.bilevelLzwPages.push_back(bw);
      const auto colour = vlm::bench::MakeScanPage(PageKind::kColour, Content::kDocument,
                                                   ColourWidth(), ColourHeight(), i);
      const std::string jpeg = ScratchPath("page" + std::to_string(i + 1) + ".jpg");
      WriteJpeg(jpeg, colour);
      f.jpegPages.push_back(jpeg);
    }
    TIFFClose(multi);
    f.colour = vlm::bench::MakeScanPage(PageKind::kColour, Content::kDocument, ColourWidth(),
                                        ColourHeight());
    // The pixels are kept so the LZW and Flate benchmarks reuse them without converting the page
    // on each run.
    f.colourPixels = f.colour.TopDownRows();
    f.lzwPage = ScratchPath("colour-lzw.tif");
    // Written once here as the input of BM_Lossless_Image2PdfFromLzwPageFile;
    // BM_Lossless_LibtiffWritesLzwPageFile writes the same pixels again to another path.
    WriteLzwPage(f.lzwPage, f.colourPixels, ColourWidth(), ColourHeight());
    return f;
  }();
  return f;
}

// Appends the page files in order to out through a 1 MiB buffer, as a lower bound for moving the
// same bytes. O_TRUNC empties out on every call. A short write stops copying that page only, and
// copying goes on with the next page.
void CopyFiles(const std::vector<std::string>& pages, const std::string& out) {
  const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buffer(1 << 20);
  for (const std::string& page : pages) {
    const int from = open(page.c_str(), O_RDONLY);
    ssize_t n;
    // read returns 0 at end of file and a negative value on error, and either one ends the loop.
    while ((n = read(from, buffer.data(), buffer.size())) > 0) {
      if (write(to, buffer.data(), n) != n) {
        break;
      }
    }
    close(from);
  }
  close(to);
}

// Adds the pages in the given order, sets title and creation date, then writes the PDF. A non-zero
// result marks the benchmark as failed with the writer's message.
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

// args is taken by value and becomes the command line: program and options, then the output, then
// the inputs. For example, {"img2pdf", "-o"} becomes img2pdf -o out page1.tif … page10.tif.
void Process(std::vector<std::string> args, const std::vector<std::string>& pages,
             const std::string& out, benchmark::State& state) {
  args.push_back(out);
  args.insert(args.end(), pages.begin(), pages.end());
  for (auto _ : state) {
    // Each run makes a new document, as a scan does, rather than replacing the last one.
    state.PauseTiming();
    unlink(out.c_str());
    state.ResumeTiming();
    if (!vlm::bench::RunProcess(args)) {
      // The message names the program from args[0], and the loop stops at the first failure.
      state.SkipWithError(("failed: " + args[0]).c_str());
      break;
    }
  }
  // The size is that of the file left by the last run.
  state.counters["bytes"] = static_cast<double>(FileSize(out));
}

void InProcess(const std::vector<std::string>& pages, const std::string& out,
               benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    unlink(out.c_str());
    state.ResumeTiming();
    MakePdf(pages, out, state);
  }
  state.counters["bytes"] = static_cast<double>(FileSize(out));
}

// No unlink is needed here, because CopyFiles truncates the output itself.
void Copy(const std::vector<std::string>& pages, const std::string& out, benchmark::State& state) {
  for (auto _ : state) {
    CopyFiles(pages, out);
  }
  state.counters["bytes"] = static_cast<double>(FileSize(out));
}

void BM_G4_CopyPageFiles(benchmark::State& state) {
  Copy(Files().g4Pages, ScratchPath("copy-g4.bin"), state);
}
void BM_G4_Image2Pdf(benchmark::State& state) {
  InProcess(Files().g4Pages, ScratchPath("ours-g4.pdf"), state);
}
void BM_G4_OurProcess(benchmark::State& state) {
  Process({VLM_MAKE_PDF}, Files().g4Pages, ScratchPath("process-g4.pdf"), state);
}
void BM_G4_tiff2pdf(benchmark::State& state) {
  // tiff2pdf converts a single TIFF, so it gets the one file holding all ten pages, not the ten
  // page files.
  Process({"tiff2pdf", "-o"}, {Files().g4Multipage}, ScratchPath("tiff2pdf-g4.pdf"), state);
}
void BM_G4_img2pdf(benchmark::State& state) {
  Process({"img2pdf", "-o"}, Files().g4Pages, ScratchPath("img2pdf-g4.pdf"), state);
}
void BM_BwLzw_CopyPageFiles(benchmark::State& state) {
  Copy(Files().bilevelLzwPages, ScratchPath("copy-bw.bin"), state);
}
// The inputs are the LZW bilevel files written by SaveTiff, so the writer must turn them into
// Group 4 itself, unlike the BM_G4 runs.
void BM_BwLzw_Image2Pdf(benchmark::State& state) {
  InProcess(Files().bilevelLzwPages, ScratchPath("ours-bw.pdf"), state);
}
void BM_Jpeg_CopyPageFiles(benchmark::State& state) {
  Copy(Files().jpegPages, ScratchPath("copy-jpeg.bin"), state);
}
void BM_Jpeg_Image2Pdf(benchmark::State& state) {
  InProcess(Files().jpegPages, ScratchPath("ours-jpeg.pdf"), state);
}
void BM_Jpeg_OurProcess(benchmark::State& state) {
  Process({VLM_MAKE_PDF}, Files().jpegPages, ScratchPath("process-jpeg.pdf"), state);
}
void BM_Jpeg_img2pdf(benchmark::State& state) {
  Process({"img2pdf", "-o"}, Files().jpegPages, ScratchPath("img2pdf-jpeg.pdf"), state);
}
void BM_Lossless_LibtiffWritesLzwPageFile(benchmark::State& state) {
  const std::string path = ScratchPath("again-lzw.tif");
  for (auto _ : state) {
    WriteLzwPage(path, Files().colourPixels, ColourWidth(), ColourHeight());
  }
  state.counters["bytes"] = static_cast<double>(FileSize(path));
}
void BM_Lossless_SaveTiffWritesLzwPageFile(benchmark::State& state) {
  const std::string path = ScratchPath("ours-lzw.tif");
  for (auto _ : state) {
    vlm::imaging::SaveTiff(path.c_str(), Files().colour.get(), vlm::imaging::kTiffLzw);
  }
  state.counters["bytes"] = static_cast<double>(FileSize(path));
}
void BM_Lossless_Image2PdfFromSaveTiffPageFile(benchmark::State& state) {
  const std::string path = ScratchPath("ours-lzw-page.tif");
  // The page file is written once, before the loop, so only the PDF from it is timed.
  vlm::imaging::SaveTiff(path.c_str(), Files().colour.get(), vlm::imaging::kTiffLzw);
  InProcess({path}, ScratchPath("ours-lzw-page.pdf"), state);
}
void BM_Lossless_Image2PdfFromLzwPageFile(benchmark::State& state) {
  InProcess({Files().lzwPage}, ScratchPath("ours-lzw.pdf"), state);
}
// Compressing the same pixels again instead, at the level we use and at zlib's default.
void BM_Lossless_FlatePixels(benchmark::State& state) {
  const std::vector<uint8_t>& pixels = Files().colourPixels;
  vlm::pdf::PixelRows rows;
  rows.width = ColourWidth();
  rows.height = ColourHeight();
  rows.bitsPerPixel = 24;
  // Copies row y of the cached top-down RGB pixels. rows is captured by reference, so width is
  // read when the callback runs.
  rows.row = [&](uint32_t y, uint8_t* out) {
    std::memcpy(out, pixels.data() + size_t{y} * rows.width * 3, rows.width * 3);
  };
  size_t size = 0;
  for (auto _ : state) {
    vlm::pdf::PageImage page;
    std::string error;
    // state.range(0) is the Flate level passed as the benchmark argument.
    vlm::pdf::PageFromPixels(rows, static_cast<int>(state.range(0)), page, error);
    // The size kept is that of the last run's compressed data.
    size = page.data.size();
    benchmark::DoNotOptimize(page.data.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

// Real time is used because the process benchmarks' work happens in child processes, whose CPU
// time is not counted for this process.
BENCHMARK(BM_G4_CopyPageFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_G4_Image2Pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_G4_OurProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_G4_tiff2pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_G4_img2pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BwLzw_CopyPageFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BwLzw_Image2Pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jpeg_CopyPageFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jpeg_Image2Pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jpeg_OurProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jpeg_img2pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lossless_LibtiffWritesLzwPageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lossless_SaveTiffWritesLzwPageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lossless_Image2PdfFromSaveTiffPageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lossless_Image2PdfFromLzwPageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
// main looks the results up as BM_Lossless_FlatePixels/1 and /6, so changing kFlateLevel from 1
// also means changing those names and labels.
BENCHMARK(BM_Lossless_FlatePixels)
    ->Arg(vlm::pdf::kFlateLevel)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Files();  // the page files are made before anything is timed
  // The reporter keeps each result so PrintRatio can find it by its registered name.
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
    reporter.PrintRatio(label, a, b);
  };
  std::printf("\nRatios (time of the first over time of the second), bytes of each:\n");
  // Each pair of names must match the benchmark names exactly as registered, including any
  // /argument suffix.
  ratio("G4, 10 pages: tiff2pdf / our process", "BM_G4_tiff2pdf", "BM_G4_OurProcess");
  ratio("G4, 10 pages: img2pdf / our process", "BM_G4_img2pdf", "BM_G4_OurProcess");
  ratio("G4, 10 pages: our writer / copying the page files", "BM_G4_Image2Pdf",
        "BM_G4_CopyPageFiles");
  ratio("B/W LZW page files to Group 4, 10 pages: ours / copying", "BM_BwLzw_Image2Pdf",
        "BM_BwLzw_CopyPageFiles");
  ratio("JPEG, 10 pages: img2pdf / our process", "BM_Jpeg_img2pdf", "BM_Jpeg_OurProcess");
  ratio("JPEG, 10 pages: our writer / copying the page files", "BM_Jpeg_Image2Pdf",
        "BM_Jpeg_CopyPageFiles");
  ratio("Lossless colour page: ours / libtiff writing its LZW file",
        "BM_Lossless_Image2PdfFromLzwPageFile", "BM_Lossless_LibtiffWritesLzwPageFile");
  ratio("Lossless colour page: ours / SaveTiff writing its LZW file",
        "BM_Lossless_Image2PdfFromSaveTiffPageFile", "BM_Lossless_SaveTiffWritesLzwPageFile");
  ratio("Flate of the same pixels, level 1 / libtiff LZW file", "BM_Lossless_FlatePixels/1",
        "BM_Lossless_LibtiffWritesLzwPageFile");
  ratio("Flate of the same pixels, level 6 / libtiff LZW file", "BM_Lossless_FlatePixels/6",
        "BM_Lossless_LibtiffWritesLzwPageFile");
  benchmark::Shutdown();
  return reporter.ExitCode();
}
