// A small writer of vlm.ini driven from the command line, so that tests can run saves in other
// processes: concurrently, under fault injection, or killed midway.
//   ini_writer_tool increment <ini> <count>        read-modify-write Counter/n count times
//   ini_writer_tool write <ini> <section> <key> <value> [lock wait in ms]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config_store.h"

int main(int argc, char** argv) {
  using namespace vlm;
  if (argc >= 4 && std::string(argv[1]) == "increment") {
    std::string ini = argv[2];
    long count = std::strtol(argv[3], nullptr, 10);
    SetIniLockTimeout(std::chrono::milliseconds(60000));
    for (long i = 0; i < count; ++i) {
      IniLock lock(ini);
      if (!lock.locked()) {
        std::fprintf(stderr, "%s\n", lock.error().c_str());
        return 1;
      }
      int n = ReadIniInt("Counter", "n", 0, ini);
      if (WriteIniInt("Counter", "n", n + 1, ini) == 0) {
        std::fprintf(stderr, "%s\n", LastIniError().c_str());
        return 1;
      }
    }
    return 0;
  }
  if ((argc == 6 || argc == 7) && std::string(argv[1]) == "write") {
    if (argc == 7) {
      SetIniLockTimeout(std::chrono::milliseconds(std::strtol(argv[6], nullptr, 10)));
    }
    if (WriteIniString(argv[3], argv[4], argv[5], argv[2]) == 0) {
      std::fprintf(stderr, "%s\n", LastIniError().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: ini_writer_tool increment <ini> <count> | write <ini> <s> <k> <v>\n");
  return 2;
}
