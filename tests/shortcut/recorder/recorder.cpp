// Stands in for vlm: writes its arguments after argv[0], each ended by NUL, to $RECORD_FILE,
// which appears whole (renamed into place) so that a waiting test never reads half of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* path = std::getenv("RECORD_FILE");
  if (path == nullptr) {
    return 2;
  }
  const std::string part = std::string(path) + ".part";
  std::FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr) {
    return 3;
  }
  for (int i = 1; i < argc; ++i) {
    std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
  }
  if (std::fclose(out) != 0) {
    return 4;
  }
  return std::rename(part.c_str(), path) == 0 ? 0 : 5;
}
