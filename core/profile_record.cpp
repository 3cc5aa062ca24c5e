/*
 * Turns a profile's scan parameters into one TAB-separated line and back. FormatProfileRecord
 * first checks every one-digit field and text field so that what it writes will read back. It then
 * writes the current form: a 0x01 mark, the scanner name, seven digits, the resolution, three
 * digits, the custom width and the custom height. ParseProfileRecord uses that mark to choose
 * between the current and the older form. It relies on each one-digit field taking exactly two
 * bytes, TAB then digit, so it can find separators at fixed offsets from the TAB that ends the
 * scanner name.
 */
#include "core/profile_record.h"

#include <string>
#include <utility>

namespace vlm {
namespace {

// The older form has no such byte and begins directly with the scanner name.
constexpr char kCurrentFormMark = '\x01';

bool IsDigitField(int value) {
  return value >= 0 && value <= 9;
}

bool IsSafeText(std::string_view text) {
  return text.find_first_of("\t\r\n") == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// Reads the single digits that follow `start`, each preceded by a TAB, into `fields`.
bool ReadDigits(std::string_view text, std::size_t start, std::initializer_list<int*> fields) {
  std::size_t position = start;
  for (int* field : fields) {
    // Each field needs a TAB followed by a digit; a text that ends early, a missing TAB or a
    // non-digit fails the whole read.
    if (position + 1 >= text.size() || text[position] != '\t') {
      return false;
    }
    char digit = text[position + 1];
    if (digit < '0' || digit > '9') {
      return false;
    }
    *field = digit - '0';
    position += 2;
  }
  return true;
}

}  // namespace

FormattedProfile FormatProfileRecord(const ProfileRecord& r) {
  const std::pair<const char*, int> digits[] = {
      {"ScanType", r.ScanType},
      {"Brightness", r.Brightness},
      {"DisableAdf", r.DisableAdf},
      {"AutoCrop", r.AutoCrop},
      {"Duplex", r.Duplex},
      {"Invert", r.Invert},
      {"PageSize", r.PageSize},
      {"Preview", r.Preview},
      {"DropBlankPages", r.DropBlankPages},
      {"DefaultPageSize", r.DefaultPageSize},
  };
  for (const auto& [name, value] : digits) {
    if (!IsDigitField(value)) {
      return {{},
              std::string("The profile setting ") + name + " must be one digit, not " +
                  std::to_string(value)};
    }
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"Scanner", &r.Scanner},
      {"Resolution", &r.Resolution},
      {"CustomWidth", &r.CustomWidth},
      {"CustomHeight", &r.CustomHeight},
  };
  for (const auto& [name, text] : texts) {
    // A TAB in a text field would shift every later separator, and on reading the scanner name
    // ends at its first TAB.
    if (!IsSafeText(*text)) {
      return {
          {},
          std::string("The profile setting ") + name + " cannot hold a TAB, a line break or a NUL"};
    }
  }
  std::string out(1, kCurrentFormMark);
  out += r.Scanner;
  for (int value :
       {r.ScanType, r.Brightness, r.DisableAdf, r.AutoCrop, r.Duplex, r.Invert, r.PageSize}) {
    out += '\t';
    // The check above keeps value in 0..9, so this is exactly one ASCII digit.
    out += static_cast<char>('0' + value);
  }
  out += '\t';
  out += r.Resolution;
  for (int value : {r.Preview, r.DropBlankPages, r.DefaultPageSize}) {
    out += '\t';
    out += static_cast<char>('0' + value);
  }
  out += '\t';
  out += r.CustomWidth;
  out += '\t';
  out += r.CustomHeight;
  return {out, {}};
}

std::optional<ProfileRecord> ParseProfileRecord(std::string_view text) {
  ProfileRecord r;
  const bool current = !text.empty() && text.front() == kCurrentFormMark;
  if (current) {
    text.remove_prefix(1);
  }
  const std::size_t scannerEnd = text.find('\t');
  if (scannerEnd == std::string_view::npos) {
    return std::nullopt;
  }
  r.Scanner = text.substr(0, scannerEnd);

  if (!current) {
    // Older form: no duplex, preview, blank-page or default-size fields; resolution runs to the
    // end.
    if (!ReadDigits(
            text, scannerEnd,
            {&r.ScanType, &r.Brightness, &r.DisableAdf, &r.AutoCrop, &r.Invert, &r.PageSize}) ||
        scannerEnd + 12 >= text.size() || text[scannerEnd + 12] != '\t') {
      return std::nullopt;
    }
    // The resolution runs to the end; Duplex, Preview, DropBlankPages, DefaultPageSize and the
    // custom sizes keep their defaults.
    r.Resolution = text.substr(scannerEnd + 13);
    return r;
  }

  if (!ReadDigits(text, scannerEnd,
                  {&r.ScanType, &r.Brightness, &r.DisableAdf, &r.AutoCrop, &r.Duplex, &r.Invert,
                   &r.PageSize}) ||
      scannerEnd + 14 >= text.size() || text[scannerEnd + 14] != '\t') {
    return std::nullopt;
  }
  const std::size_t resolutionStart = scannerEnd + 15;
  const std::size_t resolutionEnd = text.find('\t', resolutionStart);
  if (resolutionEnd == std::string_view::npos) {
    return std::nullopt;
  }
  r.Resolution = text.substr(resolutionStart, resolutionEnd - resolutionStart);
  if (!ReadDigits(text, resolutionEnd, {&r.Preview, &r.DropBlankPages, &r.DefaultPageSize}) ||
      resolutionEnd + 6 >= text.size() || text[resolutionEnd + 6] != '\t') {
    return std::nullopt;
  }
  const std::size_t widthStart = resolutionEnd + 7;
  const std::size_t widthEnd = text.find('\t', widthStart);
  if (widthEnd == std::string_view::npos) {
    return std::nullopt;
  }
  r.CustomWidth = text.substr(widthStart, widthEnd - widthStart);
  // The height, as the last field, runs to the end of the text.
  r.CustomHeight = text.substr(widthEnd + 1);
  return r;
}

}  // namespace vlm
