// The registry of the older storage, kept as a REGEDIT4-style text file: "[key\path]" headers
// followed by "name"=value lines ("text", dword:0000002a, hex:01,02 or hex(n):...). Key paths
// and value names compare without regard to ASCII case, as in the registry itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlm::shell {

enum RegType : std::uint32_t {
  kRegString = 1,
  kRegExpandString = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiString = 7,
};

struct RegValue {
  std::string name;  // empty for the key's default value ("@")
  std::uint32_t type = kRegString;
  std::vector<std::uint8_t> data;  // strings without their terminating NUL

  std::string Text() const { return std::string(data.begin(), data.end()); }
};

class LegacyRegistry {
 public:
  // $VLM_REGISTRY_FILE, else legacy-registry.reg in the user's Vellomar folder.
  static std::string DefaultPath();

  explicit LegacyRegistry(std::string path);

  // Reads the file. A missing file is an empty registry; unreadable lines are skipped.
  // False only when the file exists but cannot be read.
  bool Load();
  // The same from text already read.
  void LoadText(const std::string& text);

  bool KeyExists(const std::string& key) const;
  std::optional<RegValue> Query(const std::string& key, const std::string& name) const;
  // Values of one key by index from 0, in file order; nothing past the last.
  std::optional<RegValue> EnumValue(const std::string& key, std::size_t index) const;
  // Names (last path part) of the key's direct subkeys by index from 0.
  std::optional<std::string> EnumSubkey(const std::string& key, std::size_t index) const;

  // Deletes a key that has no subkeys and saves the file; false when the key is missing, has
  // subkeys or the file cannot be written (error says which).
  bool DeleteKey(const std::string& key, std::string* error = nullptr);

  // Changes made through code (tests and tools); Save() writes them.
  void SetValue(const std::string& key, const RegValue& value);
  bool Save(std::string* error = nullptr) const;
  std::string Serialize() const;

 private:
  struct Key {
    std::string path;
    std::vector<RegValue> values;
  };
  Key* FindKey(const std::string& key);
  const Key* FindKey(const std::string& key) const;
  void Parse(const std::string& text);

  std::string path_;
  std::vector<Key> keys_;
};

}  // namespace vlm::shell
