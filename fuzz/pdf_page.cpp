// Page images for the PDF writer: JPEG headers, TIFF directories and LZW strips from outside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pdf/page_image.h"
#include "platform/pdf/pdf_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlm::pdf::PageImage page;
  std::string error;
  if (!vlm::pdf::PageFromBytes(std::vector<uint8_t>(data, data + size), page, error)) {
    return 0;
  }
  vlm::pdf::PdfWriter writer([](const void*, size_t) { return true; });
  if (writer.AddPage(page)) {
    writer.Finish(vlm::pdf::DocumentInfo{});
  }
  return 0;
}
