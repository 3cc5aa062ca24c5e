/*
 * Holds a REGEDIT4-style registry file in memory as a flat list of keys, each with its full path
 * and its values, and writes it back whole. Load or LoadText clears the list, and Parse then walks
 * the text line by line, merging duplicate key headers and applying deletions in order. Lookups
 * compare names case-insensitively in ASCII and accept "HKCU" for "HKEY_CURRENT_USER". Subkeys are
 * not stored as such; they are derived from path prefixes. SetValue only changes memory, while
 * DeleteKey saves at once through ReplaceFileContents.
 */
#include "platform/shell/legacy_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/shell/atomic_file.h"
#include "platform/shell/standard_folders.h"

namespace vlm::shell {
namespace {

// A larger file makes Load return false and leaves the registry empty.
constexpr std::size_t kMaxRegistryFileSize = 64u * 1024 * 1024;

// Only ASCII letters are folded; every other byte, including each byte of a UTF-8 sequence, must
// match exactly.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const std::string& b) {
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

// "HKCU\..." and "HKEY_CURRENT_USER\..." name the same key; trailing separators are dropped.
std::string NormalizeKey(std::string key) {
  // "HKCU" is expanded only when it is the whole first component, so "hkcu\Software\" becomes
  // "HKEY_CURRENT_USER\Software" while "HKCUX\a" keeps its root.
  const std::string shortRoot = "HKCU";
  if (key.size() >= shortRoot.size() && SameName(key.substr(0, shortRoot.size()), shortRoot) &&
      (key.size() == shortRoot.size() || key[shortRoot.size()] == '\\')) {
    key = "HKEY_CURRENT_USER" + key.substr(shortRoot.size());
  }
  while (!key.empty() && key.back() == '\\') {
    key.pop_back();
  }
  return key;
}

// True only for strict descendants. With parent "A\B", "a\b\c" is under it, but "A\BC", "A\B" and
// "A\B\" are not.
bool IsUnder(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() + 1 && path[parent.size()] == '\\' &&
         SameName(path.substr(0, parent.size()), parent);
}

// A quoted string starting at text[pos] == '"'; REGEDIT4 escapes only \\ and \".
std::optional<std::string> ParseQuoted(const std::string& text, std::size_t& pos) {
  std::string out;
  // On success pos ends just past the closing quote. A backslash makes the next character literal,
  // so \n yields 'n'. A missing closing quote gives nullopt.
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\\' && pos + 1 < text.size()) {
      c = text[++pos];
    }
    out.push_back(c);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ParseHexList(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  // Tokens of one or two hex digits are separated by any run of spaces, tabs or commas. Empty text
  // gives an empty list, not a failure.
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ',')) {
      ++pos;
    }
    if (pos >= text.size()) {
      break;
    }
    char* end = nullptr;
    unsigned long byte = std::strtoul(text.c_str() + pos, &end, 16);
    std::size_t used = static_cast<std::size_t>(end - (text.c_str() + pos));
    if (used == 0 || used > 2 || byte > 0xFF) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(byte));
    pos += used;
  }
  return out;
}

// A leading "@" names the default value, whose name stays empty. deleteValue is set only once an
// "=" has been found.
std::optional<RegValue> ParseValueLine(const std::string& line, bool& deleteValue) {
  RegValue value;
  std::size_t pos = 0;
  if (line.empty()) {
    return std::nullopt;
  }
  if (line[0] == '@') {
    pos = 1;
  } else if (line[0] == '"') {
    auto name = ParseQuoted(line, pos);
    if (!name) {
      return std::nullopt;
    }
    value.name = *name;
  } else {
    return std::nullopt;
  }
  if (pos >= line.size() || line[pos] != '=') {
    return std::nullopt;
  }
  std::string data = line.substr(pos + 1);
  // When the data is "-", the returned value carries only the name, and the caller removes that
  // value.
  deleteValue = data == "-";
  if (deleteValue) {
    return value;
  }
  if (!data.empty() && data[0] == '"') {
    std::size_t at = 0;
    auto text = ParseQuoted(data, at);
    if (!text) {
      return std::nullopt;
    }
    value.type = kRegString;
    value.data.assign(text->begin(), text->end());
    return value;
  }
  // Stored as four little-endian bytes, so dword:00000102 becomes 02 01 00 00.
  if (data.compare(0, 6, "dword:") == 0) {
    std::string digits = data.substr(6);
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return std::nullopt;
    }
    auto n = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    value.type = kRegDword;
    value.data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    return value;
  }
  if (data.compare(0, 3, "hex") == 0) {
    std::size_t colon = data.find(':');
    if (colon == std::string::npos) {
      return std::nullopt;
    }
    // "hex:" means binary. "hex(7):" takes the number between the parentheses as hexadecimal and
    // uses it as the type.
    std::string kind = data.substr(3, colon - 3);
    value.type = kRegBinary;
    if (!kind.empty()) {
      if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')') {
        return std::nullopt;
      }
      char* end = nullptr;
      std::string number = kind.substr(1, kind.size() - 2);
      unsigned long type = std::strtoul(number.c_str(), &end, 16);
      if (number.empty() || *end != '\0') {
        return std::nullopt;
      }
      value.type = static_cast<std::uint32_t>(type);
    }
    auto bytes = ParseHexList(data.substr(colon + 1));
    if (!bytes) {
      return std::nullopt;
    }
    value.data = std::move(*bytes);
    // Strings stored as hex(2)/hex(1) carry their terminating NUL; the text does not.
    if ((value.type == kRegString || value.type == kRegExpandString) && !value.data.empty() &&
        value.data.back() == 0) {
      value.data.pop_back();
    }
    return value;
  }
  return std::nullopt;
}

// The inverse of ParseQuoted: only backslash and double quote are escaped.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string LegacyRegistry::DefaultPath() {
  // A non-empty environment setting overrides the per-user default file.
  if (const char* file = std::getenv("VLM_REGISTRY_FILE"); file != nullptr && *file != '\0') {
    return file;
  }
  return JoinPath(UserVellomarFolder(), "legacy-registry.reg");
}

LegacyRegistry::LegacyRegistry(std::string path) : path_(std::move(path)) {}

// Because the list is cleared first, an unreadable, oversized or non-regular file leaves an empty
// registry and returns false. A missing file counts as an empty registry and returns true.
bool LegacyRegistry::Load() {
  keys_.clear();
  std::string text;
  switch (ReadWholeFile(path_, kMaxRegistryFileSize, text)) {
    case ReadStatus::kOk:
      Parse(text);
      return true;
    case ReadStatus::kMissing:
      return true;
    default:
      return false;
  }
}

void LegacyRegistry::LoadText(const std::string& text) {
  keys_.clear();
  Parse(text);
}

void LegacyRegistry::Parse(const std::string& text) {
  Key* current = nullptr;
  std::string logical;
  std::size_t start = 0;
  // The loop runs while start <= size, so a last line without a newline is still handled; setting
  // start to size + 1 ends it.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Continuation lines lose their leading indent before being joined to the line they continue.
    if (!logical.empty()) {
      std::size_t first = line.find_first_not_of(" \t");
      line = first == std::string::npos ? "" : line.substr(first);
    }
    logical += line;
    // A value's hex list may go on over several lines, each but the last ending with "\".
    if (!logical.empty() && logical.back() == '\\' && logical.find("=hex") != std::string::npos) {
      logical.pop_back();
      if (start <= text.size()) {
        continue;
      }
    }
    std::string l;
    l.swap(logical);
    // Blank and comment lines leave the current key unchanged.
    if (l.empty() || l[0] == ';') {
      continue;
    }
    if (l[0] == '[') {
      auto close = l.rfind(']');
      // A header that is broken or empty, such as "[]", makes the following value lines be ignored
      // until the next valid header.
      if (close == std::string::npos || close < 2) {
        current = nullptr;
        continue;
      }
      std::string name = l.substr(1, close - 1);
      // "[-key]" removes the key and all its descendants, and the value lines after it are
      // ignored.
      if (name[0] == '-') {
        std::string gone = NormalizeKey(name.substr(1));
        std::erase_if(
            keys_, [&](const Key& k) { return SameName(k.path, gone) || IsUnder(k.path, gone); });
        current = nullptr;
        continue;
      }
      name = NormalizeKey(name);
      if (name.empty()) {
        current = nullptr;
        continue;
      }
      // A repeated header reopens the existing key, so later lines override earlier ones. current
      // stays valid because keys_ only grows or shrinks at headers, and each header resets
      // current.
      current = FindKey(name);
      if (current == nullptr) {
        keys_.push_back(Key{name, {}});
        current = &keys_.back();
      }
      continue;
    }
    if (current == nullptr) {
      continue;
    }
    bool deleteValue = false;
    auto value = ParseValueLine(l, deleteValue);
    if (!value) {
      continue;
    }
    auto& values = current->values;
    // Names match case-insensitively, so a later line replaces an earlier value in place and keeps
    // its position.
    auto existing = std::find_if(values.begin(), values.end(),
                                 [&](const RegValue& v) { return SameName(v.name, value->name); });
    if (deleteValue) {
      if (existing != values.end()) {
        values.erase(existing);
      }
    } else if (existing != values.end()) {
      *existing = *value;
    } else {
      values.push_back(*value);
    }
  }
}

LegacyRegistry::Key* LegacyRegistry::FindKey(const std::string& key) {
  std::string k = NormalizeKey(key);
  for (auto& entry : keys_) {
    if (SameName(entry.path, k)) {
      return &entry;
    }
  }
  return nullptr;
}

const LegacyRegistry::Key* LegacyRegistry::FindKey(const std::string& key) const {
  // Reuses the non-const lookup, which changes nothing.
  return const_cast<LegacyRegistry*>(this)->FindKey(key);
}

// A key also exists when only its descendants are stored: with only "A\B\C" present, "A\B" exists
// though it has no entry of its own.
bool LegacyRegistry::KeyExists(const std::string& key) const {
  std::string k = NormalizeKey(key);
  for (const auto& entry : keys_) {
    if (SameName(entry.path, k) || IsUnder(entry.path, k)) {
      return true;
    }
  }
  return false;
}

std::optional<RegValue> LegacyRegistry::Query(const std::string& key,
                                              const std::string& name) const {
  const Key* k = FindKey(key);
  if (k == nullptr) {
    return std::nullopt;
  }
  for (const auto& v : k->values) {
    if (SameName(v.name, name)) {
      return v;
    }
  }
  return std::nullopt;
}

std::optional<RegValue> LegacyRegistry::EnumValue(const std::string& key, std::size_t index) const {
  const Key* k = FindKey(key);
  if (k == nullptr || index >= k->values.size()) {
    return std::nullopt;
  }
  return k->values[index];
}

// Direct child names are gathered in first-seen order and de-duplicated case-insensitively. With
// stored keys "P\x\y", "P\X" and "P\z", index 0 is "x", index 1 is "z", and index 2 is nullopt.
std::optional<std::string> LegacyRegistry::EnumSubkey(const std::string& key,
                                                      std::size_t index) const {
  std::string parent = NormalizeKey(key);
  std::vector<std::string> children;
  for (const auto& entry : keys_) {
    if (!IsUnder(entry.path, parent)) {
      continue;
    }
    std::string rest = entry.path.substr(parent.size() + 1);
    std::string child = rest.substr(0, rest.find('\\'));
    bool seen = std::any_of(children.begin(), children.end(),
                            [&](const std::string& c) { return SameName(c, child); });
    if (!seen) {
      children.push_back(child);
    }
  }
  if (index >= children.size()) {
    return std::nullopt;
  }
  return children[index];
}

bool LegacyRegistry::DeleteKey(const std::string& key, std::string* error) {
  std::string k = NormalizeKey(key);
  if (!KeyExists(k)) {
    if (error) {
      *error = "No key " + k;
    }
    return false;
  }
  // A key that exists only through its descendants always has subkeys, so it is refused here.
  if (EnumSubkey(k, 0)) {
    if (error) {
      *error = "The key " + k + " has subkeys";
    }
    return false;
  }
  // The key is removed from memory before saving, so after a failed save the memory and the file
  // differ.
  std::erase_if(keys_, [&](const Key& entry) { return SameName(entry.path, k); });
  return Save(error);
}

// A missing key is created under its normalized path. Nothing reaches the file until Save is
// called.
void LegacyRegistry::SetValue(const std::string& key, const RegValue& value) {
  Key* k = FindKey(key);
  if (k == nullptr) {
    keys_.push_back(Key{NormalizeKey(key), {}});
    k = &keys_.back();
  }
  for (auto& v : k->values) {
    if (SameName(v.name, value.name)) {
      v = value;
      return;
    }
  }
  k->values.push_back(value);
}

std::string LegacyRegistry::Serialize() const {
  std::string out = "REGEDIT4\r\n";
  for (const auto& key : keys_) {
    out += "\r\n[" + key.path + "]\r\n";
    for (const auto& v : key.values) {
      out += v.name.empty() ? "@" : Quote(v.name);
      out += "=";
      // Text containing NUL, CR or LF cannot be written as a quoted string, so it falls through to
      // a hex list with its type number. A dword whose size is not four bytes goes the same way.
      bool printable = std::none_of(v.data.begin(), v.data.end(), [](std::uint8_t b) {
        return b == 0 || b == '\r' || b == '\n';
      });
      if (v.type == kRegString && printable) {
        out += Quote(v.Text());
      } else if (v.type == kRegDword && v.data.size() == 4) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "dword:%08x",
                      v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                          (static_cast<std::uint32_t>(v.data[3]) << 24));
        out += digits;
      } else {
        char prefix[24];
        if (v.type == kRegBinary) {
          std::snprintf(prefix, sizeof prefix, "hex:");
        } else {
          std::snprintf(prefix, sizeof prefix, "hex(%x):", v.type);
        }
        out += prefix;
        std::vector<std::uint8_t> data = v.data;
        if (v.type == kRegString || v.type == kRegExpandString) {
          // Adds back the terminating NUL that ParseValueLine strips from string types, so text
          // survives a round trip through the file.
          data.push_back(0);
        }
        for (std::size_t i = 0; i < data.size(); ++i) {
          char byte[4];
          std::snprintf(byte, sizeof byte, "%02x", data[i]);
          if (i > 0) {
            // Every 24 bytes the line ends with ",\" and the next starts with two spaces, the
            // continuation that Parse joins back. Thirty bytes give lines of 24 and 6.
            out += (i % 24 == 0) ? ",\\\r\n  " : ",";
          }
          out += byte;
        }
      }
      out += "\r\n";
    }
  }
  return out;
}

// Writes the whole serialized registry in one replacement. This method takes no FileLock itself.
bool LegacyRegistry::Save(std::string* error) const {
  return ReplaceFileContents(path_, Serialize(), error);
}

}  // namespace vlm::shell
