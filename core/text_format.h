// printf-style formatting into a std::string, for the log lines and messages whose exact
// wording is fixed as format strings; decimal numbers that do not follow the process locale;
// and the two encodings that names in vlm.ini come in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vlm {

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The leading decimal number of text as atof reads it in the "C" locale (blanks, a sign, digits,
// a point and digits, an exponent), whatever locale the process runs in: stored values such as
// a custom page width always use a point. 0 when the text does not start with a finite number.
double ReadDecimal(std::string_view text);

// Names in vlm.ini are bytes. Those written here are UTF-8; those written on Windows are
// Windows-1252. A name that is not valid UTF-8 is shown as Windows-1252, and every operation
// keeps addressing its stored bytes.
bool IsUtf8(std::string_view text);
std::string Windows1252ToUtf8(std::string_view bytes);
// The Windows-1252 bytes of UTF-8 text; nothing when the text is not UTF-8 or holds a
// character that code page lacks.
std::optional<std::string> Utf8ToWindows1252(std::string_view text);
// A stored name as people read it: UTF-8 as it stands, anything else as Windows-1252.
std::string NameForDisplay(std::string_view stored);
// A text for a UTF-8 terminal or window that may carry such a name among UTF-8 words: valid
// UTF-8 sequences stay, every other byte is read as Windows-1252.
std::string TextForDisplay(std::string_view text);

}  // namespace vlm
