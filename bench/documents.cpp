// Document assembly of a 50-page run into one PDF: black-and-white LZW page files (made Group 4)
// and colour page files made JPEG at compression ratio 25, beside the PDF writer given the same
// page files and beside copying them. Prints the ratios after the timings.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "actions/document_assembly.h"
#include "bench/ratio_reporter.h"
#include "bench/support/scan_pages.h"
#include "bench/support/scratch.h"
#include "core/logs.h"
#include "imaging/imaging.h"
#include "platform/pdf/image2pdf.h"

namespace {

namespace fs = std::filesystem;
namespace img = vlm::imaging;

// A 50-page run (5 pages in the short mode).
int Pages() {
  // Called wherever the page count is needed, so the files written, the context's pagesScanned and
  // the loop bounds always agree.
  return vlm::bench::ShortMode() ? 5 : 50;
}

// Answers every question with no and every password prompt with nothing, and drops all messages
// and progress, so assembly never waits on a person; PostToUiThread runs the task at once on the
// calling thread.
class SilentUserInterface : public vlm::UserInterface {
 public:
  void ShowMessage(std::string_view, vlm::MessageIcon) override {}
  void ShowSelfClosingMessage(std::string_view, int) override {}
  bool AskYesNo(std::string_view) override { return false; }
  std::optional<std::string> AskPassword() override { return std::nullopt; }
  void PumpMessages() override {}
  void PostToUiThread(std::function<void()> task) override { task(); }
  void ShowActivity(bool) override {}
  void SetActivityProfile(std::string_view) override {}
  void SetActivityAction(std::string_view) override {}
  void SetActivityStatus(std::string_view) override {}
  void SetActivityProgress(int) override {}
};

// One folder of page files; pages holds their paths in page order, index 0 being page 1.
struct PageRun {
  std::string folder;
  std::vector<std::string> pages;
};

// root is the scratch folder holding both runs' subfolders, the logs and every PDF and copy the
// benchmarks write.
struct Fixture {
  std::string root;
  PageRun bw, colour;
};

// Scanner-like pages, each different, written as the scan writes its page files: line art at
// 300 dpi, colour at 200 dpi.
void WritePages(PageRun& run, int bits) {
  fs::create_directories(run.folder);
  // Pages are numbered from 1, which is why the pageFilePath lambda in Assemble indexes with n -
  // 1.
  for (int n = 1; n <= Pages(); ++n) {
    // bits 1 gives line art at full page size; any other value gives colour at two thirds of the
    // width and height, the 200 dpi page beside the 300 dpi one.
    auto page = bits == 1
                    ? vlm::bench::MakeScanPage(vlm::bench::PageKind::kLineArt,
                                               vlm::bench::Content::kDocument, n)
                    : vlm::bench::MakeScanPage(
                          vlm::bench::PageKind::kColour, vlm::bench::Content::kDocument,
                          vlm::bench::PageWidth() * 2 / 3, vlm::bench::PageHeight() * 2 / 3, n);
    // The path is pushed before saving so back() names the file about to be written: page1.tif,
    // page2.tif and so on.
    run.pages.push_back(run.folder + "/page" + std::to_string(n) + ".tif");
    // Both depths are saved as LZW TIFF; the Group 4 or JPEG output is left to the code under
    // test.
    img::SaveTiff(run.pages.back().c_str(), page.get(), img::kTiffLzw);
  }
}

// Built once on the first call by the static initialiser; the Fixture is never deleted, so the
// reference stays valid for every benchmark and for main.
Fixture& Files() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    f->root = vlm::bench::ScratchFolder();
    f->bw.folder = f->root + "/bw";
    f->colour.folder = f->root + "/colour";
    WritePages(f->bw, 1);
    WritePages(f->colour, 24);
    // Logs go into the scratch folder and debug logging is turned off before any benchmark runs.
    vlm::SetLogPaths(f->root + "/debug.log", f->root + "/audit.log");
    vlm::SetDebugLogEnabled(0);
    return f;
  }();
  return *fixture;
}

// Sets up a multi-page PDF action and runs AssembleDocument once per iteration over the same page
// files, writing assembled.pdf under the scratch root, then records that file's size.
void Assemble(const PageRun& run, int scanType, const char* ratio, benchmark::State& state) {
  SilentUserInterface ui;
  vlm::ActionRecord action;
  action.SetActionType(2);
  action.SetFileType(vlm::kOutputPdf);
  action.SetMultiPage(1);
  // The ratio is passed as text: "0" for black-and-white and lossless colour, "25" for JPEG
  // colour.
  action.SetCompressionRatio(ratio);
  const std::string profile = "Bench", name = "Save", output = "assembled.pdf";
  // Nothing sets stop, so assembly is never asked to stop early.
  std::atomic<int> stop{0};
  // The context refers to ui, profile, name, action, output, stop and run, all of which outlive
  // the timed loop because they belong to this call or its caller; resolution is 300 for scanType
  // 0 and 200 otherwise, matching the dpi the pages were made at.
  vlm::ActionContext context{
      .ui = ui,
      .profileName = profile,
      .actionName = name,
      .action = action,
      .outputFileName = output,
      .pagesScanned = Pages(),
      .pageFilePath = [&](int n) { return run.pages[static_cast<size_t>(n - 1)]; },
      .pageJpegPath = [&](int n) { return run.folder + "/page" + std::to_string(n) + ".jpg"; },
      .resolution = scanType == 0 ? 300 : 200,
      .stopRequested = stop,
      .pumpMessages = [] {},
  };
  vlm::AssemblyRequest request;
  request.folder = Files().root;
  request.scanType = scanType;
  for (auto _ : state) {
    // A return of 0 means failure; the benchmark is marked as failed and stops without recording a
    // size.
    if (vlm::AssembleDocument(context, request) == 0) {
      state.SkipWithError("assembly failed");
      return;
    }
  }
  // The size is that of the PDF left by the last iteration.
  state.counters["bytes"] = static_cast<double>(vlm::bench::FileSize(Files().root + "/" + output));
}

// Queues every page of the run with I2PDF_AddImage, calling I2PDF_SetDPI(0) after each, then asks
// I2PDF_MakePDF for writer.pdf; a nonzero result is a failure whose text fills error.
void WriterAlone(const PageRun& run, benchmark::State& state) {
  const std::string out = Files().root + "/writer.pdf";
  for (auto _ : state) {
    for (const std::string& page : run.pages) {
      vlm::I2PDF_AddImage(page.c_str());
      vlm::I2PDF_SetDPI(0);
    }
    char error[256];
    if (vlm::I2PDF_MakePDF(out.c_str(), 0, error, sizeof error) != 0) {
      state.SkipWithError(error);
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(vlm::bench::FileSize(out));
}

// The target folder is removed and remade each iteration, because copy_file by default fails when
// the destination file already exists.
void Copy(const PageRun& run, benchmark::State& state) {
  const std::string target = Files().root + "/copy";
  for (auto _ : state) {
    fs::remove_all(target);
    fs::create_directories(target);
    for (const std::string& page : run.pages) {
      fs::copy_file(page, target + "/" + fs::path(page).filename().string());
    }
  }
}

void BM_Bw_Assemble(benchmark::State& state) {
  Assemble(Files().bw, 0, "0", state);
}
void BM_Bw_WriterAlone(benchmark::State& state) {
  WriterAlone(Files().bw, state);
}
void BM_Bw_Copy(benchmark::State& state) {
  Copy(Files().bw, state);
}
// Same colour pages and scanType as the lossless case; only the ratio differs, so the two results
// show what JPEG costs or saves.
void BM_Colour_AssembleJpeg(benchmark::State& state) {
  Assemble(Files().colour, 2, "25", state);
}
void BM_Colour_AssembleLossless(benchmark::State& state) {
  Assemble(Files().colour, 2, "0", state);
}
void BM_Colour_WriterAlone(benchmark::State& state) {
  WriterAlone(Files().colour, state);
}
void BM_Colour_Copy(benchmark::State& state) {
  Copy(Files().colour, state);
}

// Real time is measured because the work is mostly file reading and writing rather than CPU time
// of this thread.
BENCHMARK(BM_Bw_Assemble)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bw_WriterAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bw_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();
// The colour runs are held to two iterations, one in the short mode.
BENCHMARK(BM_Colour_AssembleJpeg)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(vlm::bench::ShortMode() ? 1 : 2);
BENCHMARK(BM_Colour_AssembleLossless)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(vlm::bench::ShortMode() ? 1 : 2);
BENCHMARK(BM_Colour_WriterAlone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(vlm::bench::ShortMode() ? 1 : 2);
BENCHMARK(BM_Colour_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Files();  // the page files are made before anything is timed
  // The reporter keeps each benchmark's time under its name so PrintRatio can look pairs up after
  // the run.
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
    reporter.PrintRatio(label, a, b);
  };
  std::printf("\nRatios (time of the first over time of the second):\n");
  // Each call divides the time of the first named benchmark by that of the second.
  ratio("B/W, 50 pages: assembly / PDF writer alone", "BM_Bw_Assemble", "BM_Bw_WriterAlone");
  ratio("B/W, 50 pages: assembly / copying the page files", "BM_Bw_Assemble", "BM_Bw_Copy");
  ratio("Colour, 50 pages, JPEG: assembly / copying the page files", "BM_Colour_AssembleJpeg",
        "BM_Colour_Copy");
  ratio("Colour, 50 pages, lossless: assembly / PDF writer alone", "BM_Colour_AssembleLossless",
        "BM_Colour_WriterAlone");
  benchmark::Shutdown();
  return reporter.ExitCode();
}
