/*
 * Finds the user's home, configuration and documents folders and the machine-wide data folder,
 * each from an environment variable first and then from fixed fallbacks. HOME, XDG_CONFIG_HOME and
 * XDG_DOCUMENTS_DIR count only when non-empty, the last two only when absolute, while an empty
 * VLM_ALLUSERS_DIR means no folder at all. UserVellomarFolder and DocumentsFromUserDirs build on
 * UserConfigFolder, which builds on HomeFolder.
 */
#include "platform/shell/standard_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace vlm::shell {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

bool IsDirectory(const std::string& path) {
  // stat follows links, so a link to a folder counts as a folder.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from user-dirs.dirs; only the forms that file is
// documented to hold (an absolute path or one relative to $HOME) are accepted.
std::optional<std::string> DocumentsFromUserDirs() {
  std::ifstream in(JoinPath(UserConfigFolder(), "user-dirs.dirs"));
  std::string line;
  const std::string prefix = "XDG_DOCUMENTS_DIR=";
  // Only the first XDG_DOCUMENTS_DIR= line decides, whatever it holds; other lines, comments
  // included, are passed over.
  while (in && std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string value = line.substr(prefix.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
      return std::nullopt;
    }
    value = value.substr(1, value.size() - 2);
    const std::string home = "$HOME";
    if (value.compare(0, home.size(), home) == 0) {
      // With home /home/a, "$HOME/Docs" gives /home/a/Docs.
      std::string rest = value.substr(home.size());
      // "$HOME/" alone means the folder is switched off; the home folder stands in for it.
      if (rest.empty() || rest == "/") {
        return HomeFolder();
      }
      return HomeFolder() + rest;
    }
    if (!value.empty() && value.front() == '/') {
      return value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
  // JoinPath("/a/", "b") and JoinPath("/a", "b") both give /a/b; an empty folder leaves the name
  // alone.
  if (folder.empty()) {
    return name;
  }
  if (folder.back() == '/') {
    return folder + name;
  }
  return folder + "/" + name;
}

std::optional<std::string> CommonAppDataFolder() {
  if (auto value = Env("VLM_ALLUSERS_DIR")) {
    // Set but empty disables the folder outright instead of falling through to /var/lib/vellomar.
    if (value->empty()) {
      return std::nullopt;
    }
    return value;
  }
  const std::string installed = "/var/lib/vellomar";
  if (IsDirectory(installed)) {
    return installed;
  }
  return std::nullopt;
}

std::string HomeFolder() {
  if (auto home = Env("HOME"); home && !home->empty()) {
    return *home;
  }
  // Reached when HOME is unset or empty; if the password database has no entry either, the root
  // folder is the last resort.
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/";
}

std::string UserConfigFolder() {
  if (auto config = Env("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    return *config;
  }
  return JoinPath(HomeFolder(), ".config");
}

std::string UserVellomarFolder() {
  return JoinPath(UserConfigFolder(), "vellomar");
}

std::optional<std::string> DocumentsFolder() {
  if (auto docs = Env("XDG_DOCUMENTS_DIR"); docs && !docs->empty() && docs->front() == '/') {
    return docs;
  }
  if (auto docs = DocumentsFromUserDirs()) {
    return docs;
  }
  std::string fallback = JoinPath(HomeFolder(), "Documents");
  if (IsDirectory(fallback)) {
    return fallback;
  }
  return std::nullopt;
}

}  // namespace vlm::shell
