// The preview of an A4 colour page at 300 dpi: making its thumbnail and drawing it, beside
// QImage::scaled with Qt::SmoothTransformation of the same page in the same run (goal: the Qt
// time is at least the thumbnail's, ratio >= 1.0); and crop, turns and inversion of the page
// beside a plain copy of it (goal: within 2x).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "bench/support/scan_pages.h"
#include "imaging/imaging.h"
#include "scan/page_preview.h"

using namespace vlm;
using imaging::ImageDescriptor;

namespace {

// The preview's frame as it first opens.
constexpr int kFrameWidth = 380;
constexpr int kFrameHeight = 480;

struct Page {
  ImageDescriptor d{};
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  Page() {
    if (imaging::AllocImage(&d, bench::PageWidth(), bench::PageHeight(), 24) != imaging::IMG_OK) {
      std::abort();
    }
  }
  ~Page() { imaging::FreeImage(&d); }
  size_t bytes() const { return size_t{d.bytesPerRow} * uint32_t(d.bitmapInfo->biHeight); }
};

// A scanned colour letter with a photo: nothing is flat, so no code path can skip runs of equal
// bytes.
const Page& SharedPage() {
  static const Page* page = [] {
    auto* made = new Page;
    const bench::ScanPage scan =
        bench::MakeScanPage(bench::PageKind::kColour, bench::Content::kDocument);
    std::memcpy(made->d.buffer, scan.image.buffer, made->bytes());
    return made;
  }();
  return *page;
}

// The same pixels as a QImage, red first.
QImage PageAsQImage(QImage::Format format) {
  const Page& page = SharedPage();
  const uint32_t width = bench::PageWidth();
  const uint32_t height = bench::PageHeight();
  QImage image(int(width), int(height), QImage::Format_RGB888);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* from = page.d.buffer + size_t(height - 1 - y) * page.d.bytesPerRow;
    uint8_t* to = image.scanLine(int(y));
    for (uint32_t x = 0; x < width; ++x) {
      to[3 * x] = from[3 * x + 2];
      to[3 * x + 1] = from[3 * x + 1];
      to[3 * x + 2] = from[3 * x];
    }
  }
  return format == QImage::Format_RGB888 ? image : image.convertToFormat(format);
}

ThumbnailSize Size() {
  return ThumbnailSizeFor(SharedPage().d, kFrameWidth, kFrameHeight);
}

// What the preview does on every change: size, thumbnail pixels, and drawing it in the frame.
void Thumbnail(benchmark::State& state) {
  const double ratio = double(state.range(0));
  const ImageDescriptor& page = SharedPage().d;
  QImage frame(int(kFrameWidth * ratio), int(kFrameHeight * ratio), QImage::Format_RGB32);
  for (auto _ : state) {
    const ThumbnailSize size = ThumbnailSizeFor(page, kFrameWidth, kFrameHeight);
    const FramePoint at = ThumbnailOffset(size, kFrameWidth, kFrameHeight);
    QImage thumbnail(int(size.width * ratio), int(size.height * ratio), QImage::Format_RGB888);
    if (!DrawThumbnailRgb(page, thumbnail.width(), thumbnail.height(), thumbnail.bits(),
                          size_t(thumbnail.bytesPerLine()))) {
      state.SkipWithError("no thumbnail");
      break;
    }
    thumbnail.setDevicePixelRatio(ratio);
    QPainter painter(&frame);
    painter.scale(ratio, ratio);
    painter.drawImage(QPoint(at.x, at.y), thumbnail);
    painter.end();
    benchmark::DoNotOptimize(frame.bits());
  }
}

void QtScaled(benchmark::State& state, QImage::Format format) {
  const double ratio = double(state.range(0));
  const QImage image = PageAsQImage(format);
  const ThumbnailSize size = Size();
  for (auto _ : state) {
    QImage scaled = image.scaled(int(size.width * ratio), int(size.height * ratio),
                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    benchmark::DoNotOptimize(scaled.constBits());
  }
}
void QtScaledRgb888(benchmark::State& state) {
  QtScaled(state, QImage::Format_RGB888);
}
void QtScaledRgb32(benchmark::State& state) {
  QtScaled(state, QImage::Format_RGB32);
}

void CopyPage(benchmark::State& state) {
  const Page& source = SharedPage();
  Page destination;
  for (auto _ : state) {
    std::memcpy(destination.d.buffer, source.d.buffer, source.bytes());
    benchmark::ClobberMemory();
  }
}

// A page to change in place, fresh for every run of the benchmark.
struct WorkPage : Page {
  WorkPage() { std::memcpy(d.buffer, SharedPage().d.buffer, bytes()); }
};

// The selection of a thumbnail that leaves the margins: about 80% of the page each way.
void Crop(benchmark::State& state) {
  const ThumbnailSize size = Size();
  const FramePoint at = ThumbnailOffset(size, kFrameWidth, kFrameHeight);
  const FrameRect selection{at.x + size.width / 10, at.y + size.height / 10,
                            at.x + size.width * 9 / 10, at.y + size.height * 9 / 10};
  for (auto _ : state) {
    state.PauseTiming();
    auto page = std::make_unique<WorkPage>();
    state.ResumeTiming();
    const imaging::ImageRect rect = CropRectangle(page->d, size, at, selection);
    if (CropPage(&page->d, rect) != imaging::IMG_OK) {
      state.SkipWithError("crop failed");
      break;
    }
    benchmark::ClobberMemory();
    state.PauseTiming();
    page.reset();
    state.ResumeTiming();
  }
}

void Turn(benchmark::State& state) {
  WorkPage page;
  const int degrees = int(state.range(0));
  for (auto _ : state) {
    if (TurnPage(&page.d, degrees) != imaging::IMG_OK) {
      state.SkipWithError("turn failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}

void Invert(benchmark::State& state) {
  WorkPage page;
  for (auto _ : state) {
    if (InvertPage(&page.d) != imaging::IMG_OK) {
      state.SkipWithError("invert failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(Thumbnail)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(QtScaledRgb888)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(QtScaledRgb32)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CopyPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Crop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Turn)->Arg(90)->Arg(-90)->Arg(180)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Invert)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // Painting needs the GUI library's set-up; no window is opened, and the runtime folder Qt
  // asks for lies in the scratch folder, removed at exit.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    const std::string runtime = bench::ScratchFolder() + "/runtime";
    mkdir(runtime.c_str(), 0700);
    qputenv("XDG_RUNTIME_DIR", runtime.c_str());
  }
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  SharedPage();
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nQImage::scaled (smooth) time / thumbnail made and drawn (goal >= 1.0):\n");
  reporter.PrintRatio("  RGB888 page, screen at 1x", "QtScaledRgb888/1", "Thumbnail/1");
  reporter.PrintRatio("  RGB888 page, screen at 2x", "QtScaledRgb888/2", "Thumbnail/2");
  reporter.PrintRatio("  RGB32 page, screen at 1x", "QtScaledRgb32/1", "Thumbnail/1");
  reporter.PrintRatio("  RGB32 page, screen at 2x", "QtScaledRgb32/2", "Thumbnail/2");
  std::printf("\nPage change time / memcpy of the page (goal <= 2.0):\n");
  reporter.PrintRatio("  Crop to 80% each way", "Crop", "CopyPage");
  reporter.PrintRatio("  Rotate left", "Turn/90", "CopyPage");
  reporter.PrintRatio("  Rotate right", "Turn/-90", "CopyPage");
  reporter.PrintRatio("  Upside down", "Turn/180", "CopyPage");
  reporter.PrintRatio("  Invert", "Invert", "CopyPage");
  return reporter.ExitCode();
}
