/*
 * Builds the raw text of one e-mail. Free functions encode the pieces: address lists folded at
 * commas, the subject as UTF-8 encoded words, the body as quoted-printable, and file names as RFC
 * 2231 parameters. MimeMessage keeps the header values, the body and attachments that are already
 * base64-encoded; Compose joins them in a fixed order. Export calls Compose with the current time
 * and host name and writes the result to a file. Folding and line splitting measure against
 * kLineLimit, counted without the CR LF.
 */
#include "platform/mail/mime_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/mail/base64.h"

namespace vlm::mail {

namespace {

constexpr std::size_t kLineLimit = 76;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Accepts printable ASCII only, so a tab or any byte of a UTF-8 sequence makes a value take the
// encoded form.
bool IsPlainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Length of the UTF-8 sequence that starts with this byte (1 for anything else).
std::size_t SequenceLength(unsigned char lead) {
  // Lead bytes 0xF0-0xF7 start 4-byte sequences, 0xE0-0xEF 3 and 0xC0-0xDF 2. A continuation byte,
  // or 0xF8 and above, counts as 1, so the caller always moves on.
  if (lead >= 0xF0 && lead < 0xF8)
    return 4;
  if (lead >= 0xE0)
    return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0)
    return 2;
  return 1;
}

// Each byte gives two lowercase digits, so 8 bytes make 16 characters. Only the low byte of each
// random_device value is used.
std::string RandomHex(int bytes) {
  std::random_device device;
  std::string out;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < bytes; ++i) {
    const unsigned v = device() & 0xFF;
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// An address list header, folded after a comma when a line would pass the limit.
std::string AddressHeader(std::string_view name, const std::vector<std::string>& addresses) {
  std::string out(name);
  out += ":";
  std::size_t lineLength = out.size();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::string piece = addresses[i] + (i + 1 < addresses.size() ? "," : "");
    // The first address is never folded, because lineLength then equals the length of "Name:"
    // exactly. A later one moves to a new line when its space and piece would pass the limit.
    if (lineLength + 1 + piece.size() > kLineLimit && lineLength > name.size() + 1) {
      out += "\r\n";
      lineLength = 0;
    }
    out += ' ';
    out += piece;
    lineLength += 1 + piece.size();
  }
  out += "\r\n";
  return out;
}

// Lone CR, lone LF and CR LF all become CR LF, so "a\rb\nc\r\n" gives "a\r\nb\r\nc\r\n".
std::string NormaliseLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// The scan runs while start <= size so the piece after the last separator is seen. Empty pieces
// are dropped, so "a@x;; b@y ," gives two addresses.
std::vector<std::string> SplitRecipients(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(",;", start);
    if (end == std::string_view::npos) {
      end = list.size();
    }
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (!item.empty()) {
      out.emplace_back(item);
    }
    start = end + 1;
  }
  return out;
}

// The extension after the last dot is compared in lowercase, so "Scan.PDF" gives application/pdf.
// A name without a dot, or ending in one, gives an empty extension and falls to the default.
std::string ContentTypeFor(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  const std::string extension =
      dot == std::string_view::npos ? "" : Lower(fileName.substr(dot + 1));
  static const struct {
    const char* extension;
    const char* type;
  } kTypes[] = {
      {"pdf", "application/pdf"}, {"tif", "image/tiff"},  {"tiff", "image/tiff"},
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"png", "image/png"},       {"txt", "text/plain"},
  };
  for (const auto& t : kTypes) {
    if (extension == t.extension) {
      return t.type;
    }
  }
  return "application/octet-stream";
}

// Day and month names come from fixed tables, not the locale. tm_gmtoff is seconds east of UTC and
// is turned into minutes: 3600 gives "+0100", and -16200 (-270 minutes) gives "-0430".
std::string FormatMailDate(std::time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  const long offset = local.tm_gmtoff / 60;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                std::labs(offset) / 60, std::labs(offset) % 60);
  return buffer;
}

std::string EncodeUnstructuredHeader(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ": ";
  if (IsPlainAscii(value) && out.size() + value.size() <= kLineLimit) {
    out += value;
    out += "\r\n";
    return out;
  }
  // Encoded words of whole characters, each on its own line within the limit.
  constexpr std::string_view kOpen = "=?UTF-8?B?";
  constexpr std::string_view kClose = "?=";
  std::size_t at = 0;
  std::size_t room = kLineLimit - out.size();
  bool first = true;
  do {
    // Every 3 bytes become 4 base64 characters, so the bytes that fit are the room left after the
    // delimiters, divided by 4, times 3. After "Subject: " (9 characters) room is 67, and (67 -
    // 12) / 4 * 3 gives 39 bytes. Continuation lines have 75, which gives 45 bytes.
    const std::size_t maxBytes = (room - kOpen.size() - kClose.size()) / 4 * 3;
    std::size_t take = 0;
    // Whole UTF-8 sequences are taken until the next would pass maxBytes, so a character is never
    // split between two encoded words. The min keeps a sequence cut short by the end of the value
    // within bounds.
    while (at + take < value.size()) {
      const std::size_t next = std::min(
          SequenceLength(static_cast<unsigned char>(value[at + take])), value.size() - at - take);
      if (take + next > maxBytes) {
        break;
      }
      take += next;
    }
    if (!first) {
      out += "\r\n ";
    }
    out += kOpen;
    out += Base64Encode(value.substr(at, take));
    out += kClose;
    at += take;
    first = false;
    room = kLineLimit - 1;
  } while (at < value.size());
  out += "\r\n";
  return out;
}

std::string EncodeQuotedPrintable(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  const std::string normal = NormaliseLineEnds(text);
  std::string out;
  std::size_t start = 0;
  // After the last CR LF, the rest of the text (possibly empty) is the final line and gets no CR
  // LF of its own. A text ending in a line break therefore ends in CR LF.
  while (start <= normal.size()) {
    std::size_t end = normal.find("\r\n", start);
    const bool last = end == std::string::npos;
    if (last) {
      end = normal.size();
    }
    std::size_t lineLength = 0;
    for (std::size_t i = start; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(normal[i]);
      // A blank at the end of a line is always encoded, as =20 or =09, so "a \n" gives "a=20\r\n".
      const bool trailingBlank = (c == ' ' || c == '\t') && i + 1 == end;
      std::string piece;
      // Printable ASCII other than "=" passes through. "=" becomes "=3D", and every other byte its
      // "=XX" form in uppercase hex.
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !trailingBlank)) {
        piece = static_cast<char>(c);
      } else {
        piece = {'=', digits[c >> 4], digits[c & 15]};
      }
      // A soft break keeps the line within 76 characters, the "=" included.
      if (lineLength + piece.size() > kLineLimit - 1) {
        out += "=\r\n";
        lineLength = 0;
      }
      out += piece;
      lineLength += piece.size();
    }
    if (last) {
      break;
    }
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

std::string FormatParameter(std::string_view name, std::string_view value) {
  // Quotes and backslashes would need escaping inside the quoted string, so such values also take
  // the RFC 2231 form.
  const bool plain = IsPlainAscii(value) && value.find_first_of("\"\\") == std::string_view::npos;
  if (plain && 1 + name.size() + 3 + value.size() + 1 <= kLineLimit) {
    return ";\r\n " + std::string(name) + "=\"" + std::string(value) + "\"";
  }
  // RFC 2231: percent-encoded UTF-8 in numbered sections, a section never splitting an escape.
  static const char digits[] = "0123456789ABCDEF";
  std::vector<std::string> pieces;
  // Each piece is one attribute character or one %XX escape, so sections break only between
  // pieces. For example "ö", UTF-8 C3 B6, gives "%C3%B6".
  for (unsigned char c : value) {
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      pieces.emplace_back(1, static_cast<char>(c));
    } else {
      pieces.push_back({'%', digits[c >> 4], digits[c & 15]});
    }
  }
  std::string out;
  // Only the first section carries the charset and the empty language prefix. flush clears it,
  // numbers the sections 0, 1, 2 and so on, and marks each with "*" as percent-encoded.
  std::string section = "utf-8''";
  int number = 0;
  auto flush = [&] {
    out += ";\r\n " + std::string(name) + "*" + std::to_string(number++) + "*=" + section;
    section.clear();
  };
  // For "filename" (8 characters), room is 76 - 1 - 8 - 8 = 59 characters of section text.
  const std::size_t room = kLineLimit - 1 - name.size() - 8;  // " name*NN*=" and ";"
  for (const std::string& piece : pieces) {
    if (section.size() + piece.size() > room) {
      flush();
    }
    section += piece;
  }
  // This runs even when no piece was added, so at least one section is written.
  flush();
  return out;
}

bool MimeMessage::SetHeader(std::string_view name, std::string_view value, std::string& error) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    error = "The " + Lower(name) + " of the e-mail holds a line break";
    return false;
  }
  const std::string key = Lower(name);
  if (key == "from") {
    from_ = value;
  } else if (key == "to") {
    to_ = value;
  } else if (key == "subject") {
    subject_ = value;
  } else {
    error = "Unknown header " + std::string(name);
    return false;
  }
  return true;
}

bool MimeMessage::AttachFile(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "Cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string data;
  struct stat st {};
  // The size is only a hint for reserve. Reading goes on until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = "Cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Attachment attachment;
  const std::size_t slash = path.rfind('/');
  // Only the last path component becomes the attachment name used in the name and filename
  // parameters.
  attachment.fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  attachment.contentType = ContentTypeFor(attachment.fileName);
  Base64EncodeLines(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                    attachment.encoded);
  attachments_.push_back(std::move(attachment));
  return true;
}

std::string MimeMessage::Compose(std::time_t when, std::string_view hostName) const {
  std::string out;
  // An estimate for reserve: quoted-printable can triple the body bytes, plus room for headers and
  // the headers of each part.
  std::size_t size = body_.size() * 3 + 4096;
  for (const Attachment& a : attachments_) {
    size += a.encoded.size() + 512;
  }
  out.reserve(size);
  out += "Date: " + FormatMailDate(when) + "\r\n";
  out += AddressHeader("From", SplitRecipients(from_));
  out += AddressHeader("To", SplitRecipients(to_));
  out += EncodeUnstructuredHeader("Subject", subject_);
  const std::string host = hostName.empty() ? std::string("localhost") : std::string(hostName);
  out += "Message-ID: <" + std::to_string(static_cast<long long>(when)) + "." + RandomHex(8) + "@" +
         host + ">\r\n";
  out += "MIME-Version: 1.0\r\n";

  std::string textPart = "Content-Type: text/plain; charset=utf-8\r\n";
  textPart += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  textPart += EncodeQuotedPrintable(body_);
  if (attachments_.empty()) {
    // The line end the sender adds before its final "." is not part of the text.
    out += textPart;
    return out;
  }
  // In the multipart form the CR LF before each delimiter belongs to the delimiter, so the text
  // part needs one more. The attachments already end with CR LF from Base64EncodeLines.
  textPart += "\r\n";
  // Quoted-printable output here writes "=" only before two hex digits or a line end, and base64
  // lines hold neither "-" nor "_". So "--=_vlm_..." cannot occur inside a part body.
  const std::string boundary = "=_vlm_" + RandomHex(12);
  out += "Content-Type: multipart/mixed;\r\n boundary=\"" + boundary + "\"\r\n\r\n";
  out += "This is a message in MIME format.\r\n";
  out += "--" + boundary + "\r\n" + textPart;
  for (const Attachment& a : attachments_) {
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + a.contentType + FormatParameter("name", a.fileName) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment" + FormatParameter("filename", a.fileName) + "\r\n";
    out += "\r\n";
    out += a.encoded;
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

bool MimeMessage::Export(const std::string& path, std::string& error) const {
  // The buffer is zero-filled and given one byte less than its size, so the name stays terminated
  // even when gethostname truncates it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string text = Compose(std::time(nullptr), host);
  // Created with mode 0600 and truncated, so an earlier file at the path is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "Cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    // write may take fewer bytes than offered, so the loop continues from where it stopped. A
    // return of 0 is treated as an error instead of looping forever.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = "Cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // close may report errors of earlier writes, so its result also decides success.
  if (::close(fd) != 0) {
    error = "Cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vlm::mail
