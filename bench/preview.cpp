// The preview of an A4 colour page at 300 dpi: making its thumbnail and drawing it, beside
// QImage::scaled with Qt::SmoothTransformation of the same page in the same run (goal: the Qt
// time is at least the thumbnail's, ratio >= 1.0); and crop, turns and inversion of the page
// beside a plain copy of it (goal: within 2x).
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bench/ratio_reporter.h"
#include "imaging/imaging.h"
#include "scan/page_preview.h"

using namespace vlm;
using imaging::ImageDescriptor;

namespace {

constexpr uint32_t kWidth = 2480;
constexpr uint32_t kHeight = 3508;
// The preview's frame as it first opens.
constexpr int kFrameWidth = 380;
constexpr int kFrameHeight = 480;

struct Page {
  ImageDescriptor d{};
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  Page(uint32_t width = kWidth, uint32_t height = kHeight) {
    if (imaging::AllocImage(&d, width, height, 24) != imaging::IMG_OK) {
      std::abort();
    }
  }
  ~Page() { imaging::FreeImage(&d); }
  size_t bytes() const { return size_t{d.bytesPerRow} * uint32_t(d.bitmapInfo->biHeight); }
};

// A scanned letter: paper with grain and sensor noise in every pixel, lines of dark text, a
// coloured heading. Nothing is flat, so no code path can skip runs of equal bytes.
void FillPage(Page& page) {
  uint32_t seed = 2463534242u;
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = page.d.buffer + size_t(kHeight - 1 - y) * page.d.bytesPerRow;
    const bool textRow = y > 600 && y < 3200 && (y - 600) % 90 < 36;
    const bool heading = y > 300 && y < 460;
    for (uint32_t x = 0; x < kWidth; ++x) {
      seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
      const int noise = int(seed & 15);
      int b = 236 + noise, g = 238 + noise, r = 240 + noise / 2;
      if (heading && x > 300 && x < 1500) {
        b = 150 + noise, g = 70 + noise, r = 30 + noise;
      } else if (textRow && x > 300 && x < 2180 && ((x / 70 + y / 90) % 6) != 0 &&
                 (seed >> 8) % 5 != 0) {
        b = g = r = 30 + int((seed >> 12) & 63);
      }
      row[3 * x] = uint8_t(std::min(b, 255));
      row[3 * x + 1] = uint8_t(std::min(g, 255));
      row[3 * x + 2] = uint8_t(std::min(r, 255));
    }
  }
}

const Page& SharedPage() {
  static Page page;
  static const bool filled = (FillPage(page), true);
  (void)filled;
  return page;
}

// The same pixels as a QImage, red first.
QImage PageAsQImage(QImage::Format format) {
  const Page& page = SharedPage();
  QImage image(int(kWidth), int(kHeight), QImage::Format_RGB888);
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint8_t* from = page.d.buffer + size_t(kHeight - 1 - y) * page.d.bytesPerRow;
    uint8_t* to = image.scanLine(int(y));
    for (uint32_t x = 0; x < kWidth; ++x) {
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
  // Painting needs the GUI library's set-up; no window is opened.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  SharedPage();
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nQImage::scaled (smooth) time / thumbnail made and drawn (goal >= 1.0):\n");
  reporter.PrintRatio("  RGB888 page, screen at 1x", "QtScaledRgb888/1/real_time",
                      "Thumbnail/1/real_time");
  reporter.PrintRatio("  RGB888 page, screen at 2x", "QtScaledRgb888/2/real_time",
                      "Thumbnail/2/real_time");
  reporter.PrintRatio("  RGB32 page, screen at 1x", "QtScaledRgb32/1/real_time",
                      "Thumbnail/1/real_time");
  reporter.PrintRatio("  RGB32 page, screen at 2x", "QtScaledRgb32/2/real_time",
                      "Thumbnail/2/real_time");
  std::printf("\nPage change time / memcpy of the page (goal <= 2.0):\n");
  reporter.PrintRatio("  Crop to 80% each way", "Crop/real_time", "CopyPage/real_time");
  reporter.PrintRatio("  Rotate left", "Turn/90/real_time", "CopyPage/real_time");
  reporter.PrintRatio("  Rotate right", "Turn/-90/real_time", "CopyPage/real_time");
  reporter.PrintRatio("  Upside down", "Turn/180/real_time", "CopyPage/real_time");
  reporter.PrintRatio("  Invert", "Invert/real_time", "CopyPage/real_time");
  return 0;
}
