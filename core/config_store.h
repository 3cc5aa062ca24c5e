// vlm.ini: where it lives, and typed reads and writes of its sections and keys. Nothing is
// cached: every read reads the file, so a write is seen by the next read anywhere. Every write
// is a read-modify-write under the file's lock that replaces the file atomically.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/atomic_file.h"

namespace vlm {

// String reads return at most this many characters.
inline constexpr std::size_t kIniStringLength = 255;
// A larger file is not ours to parse: reads give defaults and writes are refused, so it is
// never truncated by a save.
inline constexpr std::size_t kMaxIniFileSize = 64u * 1024 * 1024;
// A longer value could not be read back whole by a section read.
inline constexpr std::size_t kMaxIniValueLength = 16u * 1024 * 1024 - 1024;

using IniEntries = std::vector<std::pair<std::string, std::string>>;

// --- Location -------------------------------------------------------------------------------

// <all-users folder>/VLM/vlm.ini (the folder is created), else vlm.ini in the user's own
// configuration folder.
std::string ComputeIniPath();
// The path fixed at start-up; computed on first use when nobody set it.
const std::string& IniPath();
void SetIniPath(const std::string& path);
// Creates every folder along path. -1 when the deepest one could not be made, else 0. Folders
// it creates get exactMode whatever the umask (-1: 0770 less the umask); folders that exist
// are left as they are.
int EnsureDirectoryPath(const std::string& path, int exactMode = -1);
inline constexpr int kSharedFolderMode = 02770;
inline constexpr int kPrivateFolderMode = 0700;

// --- The file as text -----------------------------------------------------------------------

// One parsed vlm.ini. Lines that are neither a section header nor key=value are kept as they
// are and otherwise ignored. Sections and keys compare without regard to ASCII case; the first
// of duplicate sections or keys wins. CRLF and LF files read alike and keep their line ends.
class IniDocument {
 public:
  static IniDocument Parse(std::string_view text);

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  IniEntries Section(std::string_view section) const;
  bool HasSection(std::string_view section) const;
  // Every section header's name, in file order.
  std::vector<std::string> SectionNames() const;

  // Refuses (false, with the reason) a name or value that would not read back as written:
  // line breaks, NUL, "=" or a leading "[" in a key, "]" in a section name, and so on.
  bool Set(std::string_view section, std::string_view key, std::string_view value,
           std::string* error = nullptr);
  // True when the key was there.
  bool Delete(std::string_view section, std::string_view key);

  std::string Serialize() const;

 private:
  // [first, last) line indexes of a section's body; npos when absent.
  std::pair<std::size_t, std::size_t> SectionRange(std::string_view section) const;
  std::size_t FindKey(std::size_t first, std::size_t last, std::string_view key) const;

  std::vector<std::string> lines_;
  std::string lineEnd_ = "\n";
  bool byteOrderMark_ = false;
};

// --- Reads (never fail: missing file, section or key gives the default) ---------------------

int ReadIniInt(std::string_view section, std::string_view key, int defaultValue,
               const std::string& path = IniPath());
std::string ReadIniString(std::string_view section, std::string_view key,
                          std::string_view defaultValue = "", const std::string& path = IniPath());
// The section as "key=value" strings, each ended by NUL, the whole ended by one more NUL, in
// at most bufferSize bytes. Entries that do not fit are left out whole, never cut.
std::string ReadIniSection(std::string_view section, std::size_t bufferSize,
                           const std::string& path = IniPath());
IniEntries ReadIniSectionEntries(std::string_view section, const std::string& path = IniPath());
IniDocument ReadIniDocument(const std::string& path = IniPath());

// --- Writes (non-zero for success; on failure LastIniError() says why) ---------------------

int WriteIniInt(std::string_view section, std::string_view key, int value,
                const std::string& path = IniPath());
int WriteIniString(std::string_view section, std::string_view key, std::string_view text,
                   const std::string& path = IniPath());
int DeleteIniKey(std::string_view section, std::string_view key,
                 const std::string& path = IniPath());
// Several changes in one save: edit gets the current document under the lock; returning false
// abandons the save.
int UpdateIniFile(const std::function<bool(IniDocument&)>& edit,
                  const std::string& path = IniPath());

// Why the last write of this thread failed.
const std::string& LastIniError();

// The lock every writer of vlm.ini takes, in vlm and Vlmlink alike: an exclusive flock() on
// the file "vlm.ini.lock" beside it (mode 0660, opened close-on-exec), held from the re-read of
// the file until its replacement is renamed into place. Readers take no lock: a replacement is
// atomic, so they see the old file or the new one. A writer that cannot get the lock within the
// timeout gives up with an error. Hold an IniLock across a read-modify-write of your own; the
// store's writes inside it nest.
class IniLock {
 public:
  explicit IniLock(const std::string& path = IniPath());
  bool locked() const { return lock_.locked(); }
  const std::string& error() const { return lock_.error(); }

 private:
  shell::FileLock lock_;
};

// How long a writer waits for the lock before it gives up with an error.
void SetIniLockTimeout(std::chrono::milliseconds timeout);

}  // namespace vlm
