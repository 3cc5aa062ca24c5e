// The stored form of a profile's scan parameters: a TAB-separated text, kept scrambled in the
// Profiles section under the profile name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vlm {

struct ProfileRecord {
  std::string Scanner;
  int ScanType = 0;    // 0 black and white, 1 grey scales, 2 colour
  int Brightness = 4;  // 1 darkest .. 7 brightest
  int DisableAdf = 0;
  int AutoCrop = 0;
  int Duplex = 0;
  int Invert = 0;
  int PageSize = 0;  // 1 Letter, 2 A4, 3 Legal, 4 A3, 5 custom, 0 not chosen yet
  std::string Resolution = "300";
  int Preview = 0;
  int DropBlankPages = 0;
  int DefaultPageSize = 0;
  std::string CustomWidth;
  std::string CustomHeight;

  bool operator==(const ProfileRecord&) const = default;
};

// The record text in the current form (leading 0x01 byte, fourteen fields). Fails with the reason
// when a field would not read back: a one-digit field outside 0..9, or a TAB or line break
// inside a text field.
struct FormattedProfile {
  std::string text;
  std::string error;  // empty on success
};
FormattedProfile FormatProfileRecord(const ProfileRecord& record);

// Reads the current and the older form. The one-digit fields sit at fixed positions after the
// scanner name; nothing when the text does not have that shape (no TAB after the scanner name, a
// field that is not one digit, a separator missing).
std::optional<ProfileRecord> ParseProfileRecord(std::string_view text);

}  // namespace vlm
