// One A4 colour page at 300 dpi printed from the work image and its JPEG copy (as the print
// action prints a grey or colour page): PrintImage from the call to the job accepted by cupsd,
// and a whole process of ours (bench_print_page) against `img2pdf page.jpg | lp` of the same
// JPEG file to the same queue in the same run. The
// queue is disabled (it accepts jobs and holds them), so no filter chain runs beside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/support/scan_pages.h"
#include "bench/support/scratch.h"
#include "imaging/imaging.h"
#include "platform/printer/printer_device.h"
#include "tests/platform/printer/cups_server_support.h"
#include "tests/support/command.h"

namespace {

namespace img = vlm::imaging;

struct Setup {
  std::unique_ptr<vlm::testing::CupsServer> server;
  std::string jpegPath;
  std::vector<uint8_t> jpeg;
  img::ImageDescriptor image{};
};

Setup& Shared() {
  static Setup* setup = [] {
    auto* s = new Setup();
    std::string error;
    s->server = vlm::testing::CupsServer::Start(&error);
    if (s->server == nullptr) {
      std::fprintf(stderr, "bench_print: %s\n", error.c_str());
      std::exit(1);
    }
    if (!s->server->AddQueue("bench", {"media-default=iso_a4_210x297mm", "PageSize=A4"}).empty() ||
        s->server->Client("cupsdisable bench") != 0) {
      std::fprintf(stderr, "bench_print: cannot make the queue\n");
      std::exit(1);
    }
    // A scanner-like colour page.
    vlm::bench::ScanPage page =
        vlm::bench::MakeScanPage(vlm::bench::PageKind::kColour, vlm::bench::Content::kDocument);
    s->image = page.image;
    img::ZeroDescriptor(&page.image);
    s->jpegPath = s->server->folder() + "/page.jpg";
    img::SetJpegDensity(300, 300, 1);
    img::SaveJpeg(s->jpegPath.c_str(), &s->image, 75);
    std::ifstream in(s->jpegPath, std::ios::binary);
    s->jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return s;
  }();
  return *setup;
}

void BM_PrintImage(benchmark::State& state) {
  Setup& s = Shared();
  std::string error;
  auto device = vlm::printer::PrinterDevice::Open("bench", &error);
  if (device == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The whole printable area, as the print action asks for it.
  const img::ImageRect rect{0, 0, device->PrintableWidth() * 1000 / 300 - 1,
                            device->PrintableHeight() * 1000 / 300 - 1};
  for (auto _ : state) {
    if (img::PrintImage("Vellomar", device.get(), 0, &s.image, rect, 0, nullptr, &s.jpeg) !=
        img::IMG_OK) {
      state.SkipWithError(device->error().c_str());
      return;
    }
  }
}

// The same page printed by a process of ours, from the same JPEG file.
void BM_PrintProcess(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    if (!vlm::bench::RunProcess({VLM_PRINT_PAGE, "bench", s.jpegPath})) {
      state.SkipWithError("print_page failed");
      return;
    }
  }
}

void BM_Img2PdfPipedIntoLp(benchmark::State& state) {
  Setup& s = Shared();
  const std::string command = "img2pdf " + vlm::testing::Quote(s.jpegPath) +
                              " | CUPS_SERVER=" + vlm::testing::Quote(s.server->socket()) +
                              " lp -d bench >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("img2pdf | lp failed");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> benches[] = {
      {"BM_PrintImage", BM_PrintImage},
      {"BM_PrintProcess", BM_PrintProcess},
      {"BM_Img2PdfPipedIntoLp", BM_Img2PdfPipedIntoLp}};
  for (const auto& [name, function] : benches) {
    auto* bench =
        benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (!vlm::bench::ShortMode()) {
      bench->MinTime(2.0);
    }
  }
  benchmark::Initialize(&argc, argv);
  Shared();  // cupsd, the queue and the page are made before anything is timed
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatio (time of the first over time of the second):\n");
  reporter.PrintRatio("A4 colour page to cupsd: img2pdf | lp / our process",
                      "BM_Img2PdfPipedIntoLp", "BM_PrintProcess");
  reporter.PrintRatio("A4 colour page to cupsd: our process / PrintImage in process",
                      "BM_PrintProcess", "BM_PrintImage");
  Shared().server.reset();  // stops cupsd and removes its folder
  benchmark::Shutdown();
  return reporter.ExitCode();
}
