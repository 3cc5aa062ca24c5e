/*
 * Formats printf-style text into a std::string, reads decimals without regard to the locale, and
 * converts between UTF-8 and Windows-1252. The conversions share kWindows1252High for bytes
 * 0x80..0x9F and keep every other byte equal to its code point. Utf8Sequence checks one sequence
 * at a time: IsUtf8 judges a whole string with it, while TextForDisplay decides byte by byte.
 */
#include "core/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace vlm {

namespace {

// Windows-1252 at 0x80..0x9F; the five bytes that code page leaves free stand for the C1
// controls of the same number, as Windows reads them.
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t FromWindows1252(unsigned char byte) {
  // Bytes outside 0x80..0x9F equal their code point, so 0xE9 gives U+00E9.
  return byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : char32_t(byte);
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC takes this branch and comes out as E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at text[at] (no overlong forms, no surrogates,
// nothing above U+10FFFF) and its character; 0 when there is none.
std::size_t Utf8Sequence(std::string_view text, std::size_t at, char32_t& c) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  std::size_t length;
  char32_t minimum;
  // 0xC0 and 0xC1 are left out because they could only start an overlong two-byte form, and F5 and
  // up would start code points above U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, c = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected rather than read past it.
  if (text.size() - at < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    // For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // The minimum catches overlong three- and four-byte forms such as E0 80 80, which the lead
  // ranges alone let through.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf consumes args, so the second call needs its own copy.
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    // The extra byte holds the NUL that vsnprintf writes, and the second resize drops it. A zero
    // or negative length leaves the text empty.
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}

double ReadDecimal(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string_view::npos) {
    return 0;
  }
  bool negative = false;
  // The sign is taken here because from_chars accepts no leading '+'. For "  -2.5mm", 2.5 is
  // parsed up to the 'm' and -2.5 is returned.
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  // from_chars alone would also take "inf", "nan" and a second sign.
  if (i >= text.size() || !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) {
    return 0;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value,
                                            std::chars_format::general);
  // Input out of range, such as "1e999", reports an error and reads as 0.
  if (error != std::errc() || !std::isfinite(value)) {
    return 0;
  }
  return negative ? -value : value;
}

bool IsUtf8(std::string_view text) {
  char32_t c;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8Sequence(text, at, c);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) {
    AppendUtf8(out, FromWindows1252(static_cast<unsigned char>(b)));
  }
  return out;
}

std::optional<std::string> Utf8ToWindows1252(std::string_view text) {
  std::string out;
  char32_t c;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8Sequence(text, at, c);
    if (length == 0) {
      return std::nullopt;
    }
    at += length;
    // ASCII and U+00A0..U+00FF keep their value as a single byte.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    int found = -1;
    // The loop ends at the first match, so U+20AC gives index 0 and byte 0x80. A C1 control not in
    // the table, such as U+0080, finds nothing.
    for (int i = 0; i < 32 && found < 0; ++i) {
      found = kWindows1252High[i] == c ? i : -1;
    }
    if (found < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(0x80 + found);
  }
  return out;
}

std::string NameForDisplay(std::string_view stored) {
  return IsUtf8(stored) ? std::string(stored) : Windows1252ToUtf8(stored);
}

std::string TextForDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t c;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8Sequence(text, at, c);
    if (length == 0) {
      // A byte that starts no valid sequence is shown alone as Windows-1252 and the scan resumes
      // at the next byte, so a trailing E9 becomes C3 A9.
      AppendUtf8(out, FromWindows1252(static_cast<unsigned char>(text[at])));
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace vlm
