// LoadTiff over arbitrary bytes, into images of every depth the reader fills, through an
// in-memory file so that no disk is touched.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "imaging/imaging.h"

namespace {
struct Images {
  vlm::imaging::ImageDescriptor image[4]{};
  Images() {
    const int bits[4] = {1, 8, 16, 24};
    for (int i = 0; i < 4; ++i) {
      vlm::imaging::AllocImage(&image[i], 300, 200, bits[i]);
    }
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Images images;
  static const int fd = memfd_create("tiff_reader", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) {
    return 0;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) {
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (auto& image : images.image) {
    const int result = vlm::imaging::LoadTiff(path.c_str(), &image);
    if (result > 0) {
      __builtin_trap();  // only 0 or a negative code may come back
    }
  }
  vlm::imaging::LoadTiffPage(path.c_str(), &images.image[0], 1);
  return 0;
}
