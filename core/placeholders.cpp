/*
 * Expands %-placeholders in a text into this machine's IPv4 address, its short host name, the user
 * name, and the local date and time, and keeps the result within a caller's buffer size. The
 * values are either passed in or gathered once per call by GatherPlaceholderValues. Gathering
 * means a user lookup, the host name, a name-service lookup and the clock. ExpandPlaceholders then
 * runs ReplacePlaceholder for each placeholder in a fixed order over the same string. CutToFit
 * does all the shortening and trims back to a UTF-8 character boundary after every replacement.
 */
#include "core/placeholders.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/logs.h"
#include "core/user_interface.h"

namespace vlm {
namespace {

// Byte bound for the host name buffer and for the user name.
constexpr std::size_t kNameLimit = 255;

// A name taken into a file name must not add or climb a folder level.
std::string SafeNameValue(std::string value) {
  for (char& c : value) {
    if (c == '/') {
      c = '_';
    }
  }
  // A name made only of dots, such as "..", becomes "__" so it cannot name the current or parent
  // folder, while a name like "a.b" keeps its dots.
  if (!value.empty() && value.find_first_not_of('.') == std::string::npos) {
    value.assign(value.size(), '_');
  }
  return value;
}

std::string HostName() {
  char name[kNameLimit + 1] = {};
  // The buffer starts zeroed and one byte is held back from gethostname, so the name stays
  // NUL-terminated even when it is cut at the limit.
  if (gethostname(name, sizeof name - 1) != 0) {
    return {};
  }
  return name;
}

std::string FirstIpv4Address(const std::string& host) {
  if (host.empty()) {
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only IPv4 stream results are requested, and only the first one returned is used; a failed
  // lookup yields an empty address rather than an error.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  return ok ? text : std::string();
}

std::optional<std::string> LoggedOnUserName(int& error) {
  // sysconf may report no limit (-1), and 16384 bytes is then used as the buffer size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // The lookup uses the effective user ID. A missing or empty entry that comes with no error code
  // is reported as ENOENT, so the caller always has a code to show.
  error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
  if (result == nullptr || entry.pw_name == nullptr || entry.pw_name[0] == '\0') {
    if (error == 0) {
      error = ENOENT;
    }
    return std::nullopt;
  }
  std::string name = entry.pw_name;
  CutToFit(name, kNameLimit);
  return name;
}

std::string Format(const char* format, long long value) {
  char text[32];
  // 32 bytes hold any long long in these formats, sign included.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

void CutToFit(std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) {
    return;
  }
  std::size_t length = maxBytes;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) at the cut point, so the partial character
  // is dropped whole: "aé" is 61 C3 A9, and with maxBytes 2, text[2] is A9, so length becomes 1,
  // C3 is a lead byte, and the result is "a".
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
    --length;
  }
  text.resize(length);
}

void SetPlaceholderTime(PlaceholderValues& values, std::time_t now) {
  values.epochSeconds = now;
  std::tm local{};
  localtime_r(&now, &local);
  values.year = local.tm_year + 1900;
  values.month = local.tm_mon + 1;
  values.day = local.tm_mday;
  values.hour = local.tm_hour;
  values.minute = local.tm_min;
  values.second = local.tm_sec;
}

PlaceholderValues GatherPlaceholderValues(UserInterface& ui, std::time_t now) {
  PlaceholderValues values;
  int error = 0;
  if (auto name = LoggedOnUserName(error)) {
    values.userName = *name;
  } else {
    // ShowLastSystemError reports errno, so the lookup's error code is placed there first.
    errno = error;
    ShowLastSystemError(ui);
    values.userName = "Unknown";
  }
  const std::string host = HostName();
  // When there is no dot, find gives npos and substr keeps the whole name; the address lookup
  // below uses the full name.
  values.computerName = host.substr(0, host.find('.'));
  values.ipAddress = FirstIpv4Address(host);
  SetPlaceholderTime(values, now);
  return values;
}

void ReplacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value,
                        std::size_t bufferSize) {
  const std::size_t limit = bufferSize > 0 ? bufferSize - 1 : 0;
  std::size_t position = text.find(placeholder);
  while (position != std::string::npos) {
    text.replace(position, placeholder.size(), value);
    CutToFit(text, limit);
    // Searching on after the inserted value means a value that contains the placeholder is not
    // expanded again. For "%un%un" with "bob", the second match is found at 3. If the cut left the
    // text shorter than that position, find returns npos and the loop ends.
    position = text.find(placeholder, position + value.size());
  }
}

std::string ExpandPlaceholders(std::string_view text, const PlaceholderValues& values,
                               std::size_t bufferSize) {
  std::string out(text);
  // Cut before any replacement, so an over-long text fits even when it holds no placeholder.
  CutToFit(out, bufferSize > 0 ? bufferSize - 1 : 0);
  if (out.find('%') == std::string::npos) {
    return out;
  }
  const std::pair<std::string_view, std::string> replacements[] = {
      {"%ip", values.ipAddress},
      {"%cn", SafeNameValue(values.computerName)},
      {"%un", SafeNameValue(values.userName)},
      {"%yr", Format("%04lld", values.year)},
      {"%mo", Format("%02lld", values.month)},
      {"%dy", Format("%02lld", values.day)},
      {"%hr", Format("%02lld", values.hour)},
      {"%mi", Format("%02lld", values.minute)},
      {"%se", Format("%02lld", values.second)},
      // Kept as the signed 32-bit count that stored names and peers expect.
      {"%ep", Format("%lld", static_cast<std::int32_t>(static_cast<std::uint32_t>(
                                 static_cast<std::uint64_t>(values.epochSeconds))))},
  };
  for (const auto& [placeholder, value] : replacements) {
    ReplacePlaceholder(out, placeholder, value, bufferSize);
  }
  return out;
}

std::string ExpandPlaceholders(std::string_view text, std::size_t bufferSize, UserInterface& ui) {
  // Without a % there is nothing to expand, so defaults are used and the user and name-service
  // lookups are skipped, along with any error message the user lookup would show.
  if (text.find('%') == std::string_view::npos) {
    return ExpandPlaceholders(text, PlaceholderValues{}, bufferSize);
  }
  return ExpandPlaceholders(text, GatherPlaceholderValues(ui), bufferSize);
}

}  // namespace vlm
