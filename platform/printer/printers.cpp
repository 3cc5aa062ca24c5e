#include "platform/printer/printers.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vlm::printer {

namespace {

// The destinations of the server, freed when it goes.
class Destinations {
 public:
  Destinations() { count_ = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests_); }
  ~Destinations() { cupsFreeDests(count_, dests_); }
  Destinations(const Destinations&) = delete;
  Destinations& operator=(const Destinations&) = delete;

  int count() const { return count_; }
  cups_dest_t* begin() const { return dests_; }
  cups_dest_t* end() const { return dests_ + count_; }
  cups_dest_t* Find(const std::string& name) const {
    return cupsGetDest(name.c_str(), nullptr, count_, dests_);
  }

 private:
  int count_ = 0;
  cups_dest_t* dests_ = nullptr;
};

// Sizes in hundredths of a millimetre; a millimetre either way still counts as the size.
bool Near(int value, int expected) {
  return std::abs(value - expected) <= 100;
}

}  // namespace

std::vector<std::string> ListPrinters() {
  Destinations dests;
  std::vector<std::string> names;
  for (const cups_dest_t& dest : dests) {
    // Instances ("office/duplex") are the user's option sets, not printers of their own.
    if (dest.instance == nullptr) {
      names.emplace_back(dest.name);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<std::string> DefaultPrinter() {
  Destinations dests;
  const char* chosen = std::getenv("CUPS_DEFAULT");
  if (chosen != nullptr && *chosen != '\0' && dests.Find(chosen) != nullptr) {
    return std::string(chosen);
  }
  // libcups marks the user's lpoptions default (or LPDEST, PRINTER) first, else the server's.
  for (const cups_dest_t& dest : dests) {
    if (dest.is_default) {
      return std::string(dest.name);
    }
  }
  return std::nullopt;
}

int PaperSizeOf(const std::string& printer) {
  if (printer.empty()) {
    return 0;
  }
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  if (dest == nullptr) {
    return 0;
  }
  int paper = 0;
  cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
  cups_size_t size{};
  if (info != nullptr && cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest, info, 0, &size)) {
    struct Paper {
      int width;
      int length;
      int code;
    };
    static constexpr Paper kPapers[] = {
        {21590, 27940, 1},  // Letter
        {21590, 35560, 5},  // Legal
        {29700, 42000, 8},  // A3
        {21000, 29700, 9},  // A4
    };
    for (const Paper& p : kPapers) {
      if (Near(size.width, p.width) && Near(size.length, p.length)) {
        paper = p.code;
      }
    }
  }
  if (info != nullptr) {
    cupsFreeDestInfo(info);
  }
  cupsFreeDests(1, dest);
  return paper;
}

}  // namespace vlm::printer
