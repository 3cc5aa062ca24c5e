/*
 * Implements the writer-test helpers: a private temporary folder deleted with its contents on
 * destruction, seeded pixel and palette filling, the expected RGB of the working area, and a
 * Pillow decoder that checks many files in one python3 run. DecodeWithPillow writes its script
 * beside the first path and runs it through RunCommand. It pairs each output line with the path in
 * the same position and reads the converted pixels from the '<path>.rgb' file the script leaves.
 * The byte readers decode big- and little-endian integers from raw file bytes.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/imaging/imaging_test_support.h"
#include "tests/imaging/writer_check.h"

namespace vlm::imaging::testing::writers {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "vlm-writers-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created folder's
  // path; on failure it throws, so no test runs without a folder.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("no scratch folder");
  }
  folder_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // Errors are swallowed so the destructor never throws.
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::vector<std::string> ScratchFolder::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a missing file gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void FillRandom(ImageDescriptor& image, uint32_t seed, bool runs) {
  std::mt19937 random(seed);
  const uint32_t width = image.bitmapInfo->biWidth;
  const uint32_t height = image.bitmapInfo->biHeight;
  const int bits = image.bitmapInfo->biBitCount;
  uint32_t value = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // With runs, about one pixel in four draws a new value and the rest repeat the previous one;
      // value starts at 0, so leading pixels can be 0.
      if (!runs || random() % 4 == 0) {
        value = random();
      }
      // A 24-bit pixel keeps the low 24 bits; other depths reduce modulo 2^bits, so 4 bits give
      // 0..15.
      SetPixel(image, x, y, bits == 24 ? value & 0xFFFFFF : value % (1u << bits));
    }
  }
}

void SetRainbowPalette(ImageDescriptor& image) {
  for (int i = 0; i < image.colorCount; ++i) {
    // The uint8_t casts wrap; for example, i = 3 gives red 111, green 252 and blue 280 mod 256 =
    // 24.
    SetPaletteEntry(image, i, static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i),
                    static_cast<uint8_t>(i * 91 + 7));
  }
  image.imageFlags &= ~1u;
}

std::vector<uint8_t> ExpectedRgb(const ImageDescriptor& image) {
  std::vector<uint8_t> rgb;
  // The bounds are inclusive on both axes.
  for (uint32_t y = image.startY; y <= image.endY; ++y) {
    for (uint32_t x = image.startX; x <= image.endX; ++x) {
      const uint32_t v = Pixel(image, x, y);
      // A 24-bit pixel is read as 0xRRGGBB; palette entries are 4 bytes in blue, green, red order
      // and are reversed here.
      if (image.bitmapInfo->biBitCount == 24) {
        rgb.insert(rgb.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                               static_cast<uint8_t>(v)});
      } else {
        const uint8_t* e = image.palette + 4 * v;
        rgb.insert(rgb.end(), {e[2], e[1], e[0]});
      }
    }
  }
  return rgb;
}

int RunCommand(const std::string& command, std::string* output) {
  // stderr is merged into the pipe, so output holds both streams.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    text.append(chunk, n);
  }
  const int status = pclose(pipe);
  if (output != nullptr) {
    *output = text;
  }
  // Returns -1 when popen fails or the command did not exit normally, for example when a signal
  // killed it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<Decoded> DecodeWithPillow(const std::vector<std::string>& paths) {
  static const char* kScript =
      "import sys\n"
      "from PIL import Image\n"
      "for p in sys.argv[1:]:\n"
      "    try:\n"
      "        im = Image.open(p)\n"
      "        im.load()\n"
      "        open(p + '.rgb', 'wb').write(im.convert('RGB').tobytes())\n"
      "        print('OK', im.mode, im.format, im.size[0], im.size[1])\n"
      "    except Exception as e:\n"
      "        print('ERR', repr(e).replace('\\n', ' '))\n";
  std::vector<Decoded> results(paths.size());
  // No interpreter run for an empty list.
  if (paths.empty()) {
    return results;
  }
  // The script sits beside the first file, inside the caller's folder.
  const std::string script = paths[0] + ".check.py";
  std::ofstream(script) << kScript;
  std::string command = "/usr/bin/python3 '" + script + "'";
  for (const auto& p : paths)
    command += " '" + p + "'";
  std::string output;
  RunCommand(command, &output);
  std::istringstream lines(output);
  std::string line;
  for (size_t i = 0; i < paths.size(); ++i) {
    // When output has fewer lines than paths, for example because the import failed, every
    // unanswered path carries the whole output.
    if (!std::getline(lines, line)) {
      results[i].error = "no answer from Pillow: " + output;
      continue;
    }
    std::istringstream words(line);
    std::string status;
    words >> status;
    if (status != "OK") {
      results[i].error = line;
      continue;
    }
    Decoded& d = results[i];
    // An OK line is 'OK mode format width height', read word by word.
    words >> d.mode >> d.format >> d.width >> d.height;
    d.rgb = ReadFileBytes(paths[i] + ".rgb");
    d.ok = true;
  }
  return results;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t Le16(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8);
}
uint32_t Le32(const uint8_t* p) {
  // Built from two little-endian halves, low half first.
  return Le16(p) | (Le16(p + 2) << 16);
}

}  // namespace vlm::imaging::testing::writers
