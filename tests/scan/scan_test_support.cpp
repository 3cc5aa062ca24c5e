/*
 * Builds bitmap pages and PNM files as test input, and gives each ScratchLog a debug log folder of
 * its own. WhitePage makes a white page for PaintBlack to mark, and WritePnm writes one value per
 * pixel. A ScratchLog redirects the log when constructed, reads it back through Text and Entries,
 * and removes its folder when destroyed.
 */
#include "tests/scan/scan_test_support.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/logs.h"

namespace vlm::testing {

// If allocation fails the page comes back unfilled; otherwise every byte, row padding included, is
// set to 0xFF.
imaging::ImageDescriptor WhitePage(uint32_t width, uint32_t height, int bits) {
  imaging::ImageDescriptor page{};
  if (imaging::AllocImage(&page, width, height, bits) != 0) {
    return page;
  }
  std::memset(page.buffer, 0xFF, size_t(page.bytesPerRow) * height);
  return page;
}

void PaintBlack(imaging::ImageDescriptor* page, uint32_t left, uint32_t top, uint32_t right,
                uint32_t bottom) {
  const int bits = page->bitmapInfo->biBitCount;
  const uint32_t height = uint32_t(page->bitmapInfo->biHeight);
  for (uint32_t y = top; y < bottom; ++y) {
    // Rows are stored bottom-up: with height 10, y 0 lands on buffer row 9.
    uint8_t* row = page->buffer + size_t(height - 1 - y) * page->bytesPerRow;
    for (uint32_t x = left; x < right; ++x) {
      if (bits == 1) {
        // Bit 7 is the leftmost pixel: x 10 clears mask 0x20 in byte 1.
        row[x / 8] &= uint8_t(~(0x80 >> (x % 8)));
      } else if (bits == 8) {
        row[x] = 0;
      } else {
        std::memset(row + 3 * size_t(x), 0, 3);
      }
    }
  }
}

void WritePnm(const std::filesystem::path& path, uint32_t width, uint32_t height, int channels,
              const std::function<uint8_t(uint32_t x, uint32_t y)>& value) {
  std::ofstream out(path, std::ios::binary);
  out << (channels == 1 ? "P5" : "P6") << "\n" << width << " " << height << "\n255\n";
  std::string row(size_t(width) * channels, '\0');
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Every channel gets the same value, so a PPM comes out grey; width 4 with 3 channels
        // gives a 12-byte row.
        row[size_t(x) * channels + c] = char(value(x, y));
      }
    }
    out.write(row.data(), std::streamsize(row.size()));
  }
}

ScratchLog::ScratchLog() {
  // The process id and the object's address keep concurrent ScratchLogs in separate folders.
  folder_ =
      std::filesystem::temp_directory_path() / ("vlm-scan-test-" + std::to_string(getpid()) + "-" +
                                                std::to_string(reinterpret_cast<uintptr_t>(this)));
  std::filesystem::create_directories(folder_);
  SetLogPaths((folder_ / "debug.log").string(), (folder_ / "audit.log").string());
  SetDebugLogEnabled(1);
}

ScratchLog::~ScratchLog() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(folder_, ignored);
}

std::string ScratchLog::Text() const {
  std::ifstream in(folder_ / "debug.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ScratchLog::Entries() const {
  std::vector<std::string> entries;
  std::string text = Text();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(at, end - at);
    size_t dash = line.find(" - ");
    // Text up to the first " - " is dropped; a line without it is kept whole.
    entries.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
    // This skips the CRLF; a file ending in CRLF stops the loop here, so there is no empty last
    // entry.
    at = end + 2;
  }
  return entries;
}

void ScratchLog::Clear() const {
  std::filesystem::remove(folder_ / "debug.log");
}

}  // namespace vlm::testing
