/*
 * Reads and edits the vlm.ini settings file as a list of lines, keeping every line it does not
 * change. IniDocument::Parse splits the text, and Get, Section, Set and Delete find sections and
 * keys, ignoring case for ASCII letters. Serialize writes the lines back with the first line's
 * ending and any byte order mark. The Read functions parse the file afresh on every call. The
 * Write functions go through UpdateIniFile, which takes a lock file, re-reads, edits and replaces
 * the file only when its text changed, while IniPath picks the file once, in a shared all-users
 * folder or else a private per-user one.
 */
#include "core/config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/shell/standard_folders.h"

namespace vlm {
namespace {

constexpr std::size_t npos = std::string::npos;

// Set by IniPath on first use or by SetIniPath; an empty path set explicitly is kept, and reads
// and writes then treat it as no file.
std::string iniPath;
bool iniPathSet = false;
// The wait for the lock file, changed by SetIniLockTimeout and read each time an IniLock is built.
std::chrono::milliseconds lockTimeout{10000};
// Kept per thread, so LastIniError reports the failure of this thread's last write.
thread_local std::string lastIniError;

// Folds only ASCII letters; other bytes must match exactly.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Only spaces and tabs are trimmed; Parse has already removed CRs at line ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsQuote(char c) {
  return c == '"' || c == '\'';
}

// Values are read trimmed, and one pair of surrounding quotes is dropped, as ini readers on Windows
// do, so a vlm.ini written on Windows reads the same here; a value that would otherwise change on
// the way back is written inside double quotes.
std::string_view Unquote(std::string_view value) {
  // Drops only quotes that match: 'a' gives a, but "a' stays as it is.
  if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// True when reading the value back would change it, because blanks at either end would be trimmed
// or a matching outer pair dropped. For example, 'a' is stored as "'a'", which Unquote turns back
// into 'a'.
bool NeedsQuotes(std::string_view value) {
  if (value.empty()) {
    return false;
  }
  if (IsBlank(value.front()) || IsBlank(value.back())) {
    return true;
  }
  return value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front();
}

// A section header: "[name]" after optional blanks. Returns the name.
std::optional<std::string_view> HeaderName(std::string_view line) {
  // A line holding a NUL is never a header or key line, matching Set's refusal of NULs.
  if (line.find('\0') != npos) {
    return std::nullopt;
  }
  std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') {
    return std::nullopt;
  }
  auto close = t.find(']');
  if (close == npos) {
    return std::nullopt;
  }
  // Takes the text up to the first ']', trimmed, and ignores anything after it, so "[Actions] ; x"
  // names Actions.
  return Trim(t.substr(1, close - 1));
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

std::optional<KeyLine> ParseKeyLine(std::string_view line) {
  if (line.find('\0') != npos) {
    return std::nullopt;
  }
  std::string_view t = Trim(line);
  // Lines starting with ';' are comments; a line starting with '[' is never a key, even when it is
  // not a valid header.
  if (t.empty() || t.front() == ';' || t.front() == '[') {
    return std::nullopt;
  }
  // The first '=' splits the line, so "a=b=c" gives key a and value b=c.
  auto eq = t.find('=');
  if (eq == npos) {
    return std::nullopt;
  }
  std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) {
    return std::nullopt;
  }
  return KeyLine{key, Unquote(Trim(t.substr(eq + 1)))};
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 puts the NUL in the set; a view of the bare literal would stop before
  // it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != npos;
}

bool Refuse(std::string* error, const std::string& why) {
  if (error) {
    *error = why;
  }
  return false;
}

int Fail(const std::string& why) {
  lastIniError = why;
  return 0;
}

}  // namespace

// --- Location -------------------------------------------------------------------------------

int EnsureDirectoryPath(const std::string& path, int exactMode) {
  if (path.empty()) {
    return -1;
  }
  int result = 0;
  std::size_t pos = 0;
  while (pos != npos) {
    // Walks each prefix that ends before a slash, then the whole path: "/a/b" tries "/a", then
    // "/a/b". Empty prefixes, "/" and prefixes ending in a slash (from "//") are skipped.
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part == "/" || part.back() == '/') {
      continue;
    }
    // A negative exactMode gives 0770 before the umask and no chmod.
    if (::mkdir(part.c_str(), exactMode >= 0 ? 0700 : 0770) == 0) {
      // Created closed and then opened to the exact mode, so the umask cannot narrow a shared
      // folder nor the folder stand open for a moment.
      result =
          exactMode >= 0 && ::chmod(part.c_str(), static_cast<mode_t>(exactMode)) != 0 ? -1 : 0;
      continue;
    }
    struct stat st {};
    // An existing directory counts as success; a file in its place or any other mkdir failure
    // gives -1.
    result = (errno == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
  }
  return result;
}

std::string ComputeIniPath() {
  // The first choice is a VLM folder in the all-users data folder; this falls through when that
  // folder is not found or cannot be made.
  if (auto common = shell::CommonAppDataFolder()) {
    std::string folder = shell::JoinPath(*common, "VLM");
    // Every member of the folder's group saves here: group-writable, and setgid so that files
    // made in it keep the group.
    if (EnsureDirectoryPath(folder, kSharedFolderMode) == 0) {
      // Older versions made it 2750 under the usual umask, which shut the group out; its owner
      // opens it again.
      struct stat st {};
      // Only the owner may change the mode, hence the owner check; lstat leaves a symlink in its
      // place alone, and only a mode of exactly 02750 is changed.
      if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
          (st.st_mode & 07777) == 02750) {
        (void)::chmod(folder.c_str(), kSharedFolderMode);
      }
      return shell::JoinPath(folder, "vlm.ini");
    }
  }
  // Never a shared scratch folder: the user's own configuration folder is the fallback. It holds
  // scrambled passwords and run-program actions, so nobody else may look in.
  std::string folder = shell::UserVellomarFolder();
  // The result is not checked; the lstat below tells whether a real directory of ours is there.
  EnsureDirectoryPath(folder, kPrivateFolderMode);
  struct stat st {};
  // Any group or other permission bit puts the folder back to the private mode, but only for the
  // owner's own real directory.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    (void)::chmod(folder.c_str(), kPrivateFolderMode);
  }
  return shell::JoinPath(folder, "vlm.ini");
}

const std::string& IniPath() {
  // Computed on first use and reused after that.
  if (!iniPathSet) {
    SetIniPath(ComputeIniPath());
  }
  return iniPath;
}

void SetIniPath(const std::string& path) {
  iniPath = path;
  iniPathSet = true;
}

// --- IniDocument ----------------------------------------------------------------------------

IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  // An editor's UTF-8 mark would otherwise hide the first section header; it is kept on save.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    doc.byteOrderMark_ = true;
    text.remove_prefix(kByteOrderMark.size());
  }
  bool firstLine = true;
  std::size_t start = 0;
  // A last line without '\n' is kept, and a text ending in '\n' adds no empty last line, so
  // "a\nb\n" and "a\nb" both give two lines.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = end == npos ? text.substr(start) : text.substr(start, end - start);
    bool crlf = !line.empty() && line.back() == '\r';
    // Every CR before the line end goes, so no stored line can end in one and read back
    // differently after a save.
    while (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // The first line ending decides lineEnd_ for the whole file; a text with no '\n' keeps
    // lineEnd_ as constructed.
    if (firstLine && end != npos) {
      doc.lineEnd_ = crlf ? "\r\n" : "\n";
      firstLine = false;
    }
    doc.lines_.emplace_back(line);
    if (end == npos) {
      break;
    }
    start = end + 1;
  }
  return doc;
}

// Returns the lines after the first header with that name, up to the next header or the end, so a
// later section with the same name is never seen. Returns {npos, npos} when the section is absent.
std::pair<std::size_t, std::size_t> IniDocument::SectionRange(std::string_view section) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    auto name = HeaderName(lines_[i]);
    if (!name || !SameName(*name, section)) {
      continue;
    }
    std::size_t last = i + 1;
    while (last < lines_.size() && !HeaderName(lines_[last])) {
      ++last;
    }
    return {i + 1, last};
  }
  return {npos, npos};
}

// The first matching key wins; comments, headers and lines without '=' are skipped.
std::size_t IniDocument::FindKey(std::size_t first, std::size_t last, std::string_view key) const {
  for (std::size_t i = first; i < last; ++i) {
    auto kl = ParseKeyLine(lines_[i]);
    if (kl && SameName(kl->key, key)) {
      return i;
    }
  }
  return npos;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  auto [first, last] = SectionRange(section);
  if (first == npos) {
    return std::nullopt;
  }
  auto i = FindKey(first, last, key);
  if (i == npos) {
    return std::nullopt;
  }
  // The value comes back trimmed and with one pair of outer quotes removed.
  return std::string(ParseKeyLine(lines_[i])->value);
}

IniEntries IniDocument::Section(std::string_view section) const {
  IniEntries entries;
  auto [first, last] = SectionRange(section);
  if (first == npos) {
    return entries;
  }
  for (std::size_t i = first; i < last; ++i) {
    if (auto kl = ParseKeyLine(lines_[i])) {
      entries.emplace_back(std::string(kl->key), std::string(kl->value));
    }
  }
  return entries;
}

bool IniDocument::HasSection(std::string_view section) const {
  return SectionRange(section).first != npos;
}

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& line : lines_) {
    if (auto name = HeaderName(line)) {
      names.emplace_back(*name);
    }
  }
  return names;
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value,
                      std::string* error) {
  if (section.empty() || key.empty()) {
    return Refuse(error, "A section and a key are needed");
  }
  // Refuses names the parser would read back differently: a ']' would end the header early, an '='
  // would move the split, a leading '[' or ';' would make a header or comment line, and outer
  // blanks would be trimmed.
  if (HasLineBreakOrNul(section) || section.find(']') != npos || Trim(section) != section) {
    return Refuse(error, "The section name \"" + std::string(section) + "\" cannot be stored");
  }
  if (HasLineBreakOrNul(key) || key.find('=') != npos || key.front() == '[' || key.front() == ';' ||
      Trim(key) != key) {
    return Refuse(error, "The key \"" + std::string(key) + "\" cannot be stored");
  }
  if (HasLineBreakOrNul(value)) {
    return Refuse(
        error, "A value holding a line break cannot be stored under \"" + std::string(key) + "\"");
  }
  // The length is checked before any quotes are added.
  if (value.size() > kMaxIniValueLength) {
    return Refuse(error, "The value of \"" + std::string(key) + "\" is too long to store");
  }
  std::string stored = NeedsQuotes(value) ? "\"" + std::string(value) + "\"" : std::string(value);

  auto [first, last] = SectionRange(section);
  // A missing section is appended at the end with its one key, with no blank line before it.
  if (first == npos) {
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(std::string(key) + "=" + stored);
    return true;
  }
  auto i = FindKey(first, last, key);
  if (i != npos) {
    // The stored spelling of the key stays, as other programs may look it up by it.
    lines_[i] = std::string(ParseKeyLine(lines_[i])->key) + "=" + stored;
    return true;
  }
  std::size_t insertAt = last;
  // A new key goes after the section's last non-blank line, so blank lines before the next header
  // stay after it.
  while (insertAt > first && Trim(lines_[insertAt - 1]).empty()) {
    --insertAt;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt),
                std::string(key) + "=" + stored);
  return true;
}

// Returns false when the section or key is absent; only the first matching line is removed.
bool IniDocument::Delete(std::string_view section, std::string_view key) {
  auto [first, last] = SectionRange(section);
  if (first == npos) {
    return false;
  }
  auto i = FindKey(first, last, key);
  if (i == npos) {
    return false;
  }
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

std::string IniDocument::Serialize() const {
  std::string out;
  std::size_t size = 0;
  for (const auto& line : lines_) {
    size += line.size() + lineEnd_.size();
  }
  // Three extra bytes leave room for the byte order mark; every line, the last included, gets
  // lineEnd_, so a file without a final line break gains one on save.
  out.reserve(size + 3);
  if (byteOrderMark_) {
    out = "\xEF\xBB\xBF";
  }
  for (const auto& line : lines_) {
    out += line;
    out += lineEnd_;
  }
  return out;
}

// --- Reads ----------------------------------------------------------------------------------

IniDocument ReadIniDocument(const std::string& path) {
  std::string text;
  // A missing, unreadable, oversized or non-regular file reads as an empty document, so every read
  // falls back to its default.
  if (path.empty() || shell::ReadWholeFile(path, kMaxIniFileSize, text) != shell::ReadStatus::kOk) {
    return IniDocument{};
  }
  return IniDocument::Parse(text);
}

int ReadIniInt(std::string_view section, std::string_view key, int defaultValue,
               const std::string& path) {
  auto value = ReadIniDocument(path).Get(section, key);
  if (!value) {
    return defaultValue;
  }
  // A leading decimal number, as ini readers on Windows take it; anything else counts as 0.
  const char* text = value->c_str();
  errno = 0;
  char* end = nullptr;
  // strtoll skips leading whitespace and takes a sign: "12abc" gives 12, "abc" gives 0, and an
  // empty value gives defaultValue. Values beyond int are clamped to INT_MAX or INT_MIN below.
  long long n = std::strtoll(text, &end, 10);
  if (end == text) {
    return value->empty() ? defaultValue : 0;
  }
  if (n > INT_MAX) {
    return INT_MAX;
  }
  if (n < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(n);
}

std::string ReadIniString(std::string_view section, std::string_view key,
                          std::string_view defaultValue, const std::string& path) {
  auto value = ReadIniDocument(path).Get(section, key);
  std::string result = value ? *value : std::string(defaultValue);
  // Stored values and defaults alike are cut to kIniStringLength bytes.
  if (result.size() > kIniStringLength) {
    result.resize(kIniStringLength);
  }
  return result;
}

IniEntries ReadIniSectionEntries(std::string_view section, const std::string& path) {
  return ReadIniDocument(path).Section(section);
}

std::string ReadIniSection(std::string_view section, std::size_t bufferSize,
                           const std::string& path) {
  std::string out;
  // Builds a list in which each "key=value" ends in a NUL and one more NUL ends the list;
  // bufferSize counts all of them, and below 2 the result is empty.
  if (bufferSize < 2) {
    return out;
  }
  for (const auto& [key, value] : ReadIniSectionEntries(section, path)) {
    std::size_t need = key.size() + 1 + value.size() + 1;
    // Entries go in whole or not at all, and the +1 keeps room for the final NUL. For example,
    // bufferSize 8 takes "a=bc" plus its NUL (5 bytes) and the final NUL (6), but not a further
    // "d=e" plus its NUL (5 + 4 + 1 = 10).
    if (out.size() + need + 1 > bufferSize) {
      break;
    }
    out += key;
    out += '=';
    out += value;
    out += '\0';
  }
  out += '\0';
  return out;
}

// --- Writes ---------------------------------------------------------------------------------

const std::string& LastIniError() {
  return lastIniError;
}

void SetIniLockTimeout(std::chrono::milliseconds timeout) {
  lockTimeout = timeout;
}

// The lock file is the ini path plus ".lock"; the timeout is read here, so SetIniLockTimeout
// affects only locks made after it.
IniLock::IniLock(const std::string& path) : lock_(path + ".lock", lockTimeout) {}

int UpdateIniFile(const std::function<bool(IniDocument&)>& edit, const std::string& path) {
  if (path.empty()) {
    return Fail("No configuration file is set");
  }
  // Held until the function returns, which covers the read, the edit and the replace.
  IniLock lock(path);
  if (!lock.locked()) {
    return Fail(lock.error());
  }
  // Re-read under the lock so a change saved by another program since our last read stays.
  std::string text;
  switch (shell::ReadWholeFile(path, kMaxIniFileSize, text)) {
    case shell::ReadStatus::kOk:
    // A missing file is edited as an empty document, so the first write creates it.
    case shell::ReadStatus::kMissing:
      break;
    case shell::ReadStatus::kUnreadable:
      return Fail("Cannot read " + path + "; the change was not saved");
    case shell::ReadStatus::kNotRegularFile:
      return Fail(path + " is not a regular file; the change was not saved");
    case shell::ReadStatus::kTooLarge:
      return Fail(path + " is too large; the change was not saved");
  }
  IniDocument doc = IniDocument::Parse(text);
  // A refusing edit leaves the file untouched; the edit itself leaves its reason in lastIniError.
  if (!edit(doc)) {
    return 0;
  }
  std::string updated = doc.Serialize();
  // Unchanged text means no write at all.
  if (updated == text) {
    return 1;
  }
  shell::RemoveStaleTempFiles(path);
  std::string error;
  // A new file is shared when its folder is (the all-users folder), else private to the user.
  struct stat folder {};
  const std::string::size_type slash = path.rfind('/');
  // Takes the folder of the path: "vlm.ini" gives ".", "/vlm.ini" gives "/", and "/a/b/vlm.ini"
  // gives "/a/b".
  const std::string folderPath = slash == std::string::npos ? "."
                                 : slash == 0               ? "/"
                                                            : path.substr(0, slash);
  // A group-writable folder marks the shared one, so its files get 0660.
  const bool shared = ::stat(folderPath.c_str(), &folder) == 0 && (folder.st_mode & S_IWGRP) != 0;
  if (!shell::ReplaceFileContents(path, updated, &error, shared ? 0660 : 0600)) {
    return Fail(error);
  }
  return 1;
}

int WriteIniString(std::string_view section, std::string_view key, std::string_view text,
                   const std::string& path) {
  if (path.empty() || section.empty() || key.empty()) {
    return Fail("A path, a section and a key are needed");
  }
  return UpdateIniFile(
      [&](IniDocument& doc) {
        std::string error;
        if (!doc.Set(section, key, text, &error)) {
          // Set's reason is kept here, and UpdateIniFile then returns 0 without calling Fail.
          lastIniError = error;
          return false;
        }
        return true;
      },
      path);
}

int WriteIniInt(std::string_view section, std::string_view key, int value,
                const std::string& path) {
  // std::to_string writes plain decimal, which ReadIniInt reads back exactly.
  return WriteIniString(section, key, std::to_string(value), path);
}

int DeleteIniKey(std::string_view section, std::string_view key, const std::string& path) {
  if (path.empty() || section.empty() || key.empty()) {
    return Fail("A path, a section and a key are needed");
  }
  return UpdateIniFile(
      [&](IniDocument& doc) {
        // A key that is absent still lets the edit succeed; the text is then unchanged, nothing is
        // written, and the result is 1.
        doc.Delete(section, key);
        return true;
      },
      path);
}

}  // namespace vlm
