// Placeholders in file names, folders and mail texts that stand for the machine, the user and
// the moment of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vlm {

class UserInterface;

struct PlaceholderValues {
  std::string ipAddress;                                                  // %ip
  std::string computerName;                                               // %cn
  std::string userName;                                                   // %un
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;  // local time
  std::int64_t epochSeconds = 0;                                          // %ep
};

// Sets the date and time values from a moment, in local time.
void SetPlaceholderTime(PlaceholderValues& values, std::time_t now);

// Reads this machine's values once: the user name ("Unknown", after showing the system's error,
// when it cannot be read), the short host name as computer name, and the first IPv4 address that
// the name service gives for the host name (empty when there is none).
PlaceholderValues GatherPlaceholderValues(UserInterface& ui, std::time_t now = std::time(nullptr));

// Replaces %ip %cn %un %yr %mo %dy %hr %mi %se %ep in that order, each occurrence in turn,
// searching on after the inserted value. The result fits a buffer of bufferSize bytes (NUL
// included). A "/" inside the computer or user name becomes "_" and a name of dots alone becomes
// underscores, so a name never adds a folder level to a path built from the text.
std::string ExpandPlaceholders(std::string_view text, const PlaceholderValues& values,
                               std::size_t bufferSize);

// The same with this machine's values and the current time, gathered once for the call.
std::string ExpandPlaceholders(std::string_view text, std::size_t bufferSize, UserInterface& ui);

// Cuts text to at most maxBytes bytes without splitting a UTF-8 sequence.
void CutToFit(std::string& text, std::size_t maxBytes);

// Replaces every occurrence of one placeholder by value, searching on after each inserted value,
// and keeps the text within bufferSize bytes (NUL included). Also used for %fn.
void ReplacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value,
                        std::size_t bufferSize);

}  // namespace vlm
