// Printing one JPEG page as a program of its own, so that bench_print can set a whole process
// of ours beside `img2pdf | lp`: print_page QUEUE PAGE.jpg. It does what the print action does
// with a colour page and its JPEG copy: the page read into a work image, printed over the
// whole printable area. The CUPS server comes from the environment (CUPS_SERVER).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "imaging/imaging.h"
#include "platform/printer/printer_device.h"

namespace img = vlm::imaging;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s QUEUE PAGE.jpg\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  img::JpegInfo info{};
  img::ImageDescriptor image{};
  if (img::GetJpegInfo(argv[2], &info) != img::IMG_OK ||
      img::AllocImage(&image, info.width, info.height, info.components == 1 ? 8 : 24) !=
          img::IMG_OK ||
      img::LoadJpegFromMemory(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &image) !=
          img::IMG_OK) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  std::string error;
  auto device = vlm::printer::PrinterDevice::Open(argv[1], &error);
  if (device == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const img::ImageRect rect{0, 0, device->PrintableWidth() * 1000 / 300 - 1,
                            device->PrintableHeight() * 1000 / 300 - 1};
  const int result = img::PrintImage("Vellomar", device.get(), 0, &image, rect, 0, nullptr, &jpeg);
  img::FreeImage(&image);
  if (result != img::IMG_OK) {
    std::fprintf(stderr, "%s\n", device->error().c_str());
    return 1;
  }
  return 0;
}
