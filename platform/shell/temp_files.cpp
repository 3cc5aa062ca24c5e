/*
 * Provides a per-user temporary folder and unique files in it. PrivateTempFolder tries a folder
 * named by the effective user id under TMPDIR or /tmp, then one inside the user's Vellomar folder,
 * accepting each only after MakePrivateFolder has checked it; the file functions work in whatever
 * folder they are given.
 */
#include "platform/shell/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/shell/standard_folders.h"

namespace vlm::shell {
namespace {

// Creates the folder when missing, then checks what is there without following a link: a
// folder another user planted in a shared place must never receive our files.
bool MakePrivateFolder(const std::string& folder, std::string* error) {
  // An existing entry is not an error here; the lstat checks below decide whether it is usable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) {
      *error = "Cannot create " + folder + ": " + std::strerror(errno);
    }
    return false;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (error) {
      *error = "Cannot examine " + folder + ": " + std::strerror(errno);
    }
    return false;
  }
  // A link to a folder fails S_ISDIR under lstat, so it is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    if (error) {
      *error = folder + " is not a folder of ours";
    }
    return false;
  }
  // Group and other permission bits are removed, not refused; only a failed chmod rejects the
  // folder.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    if (error) {
      *error = folder + " is open to other users";
    }
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PrivateTempFolder(std::string* error) {
  std::string base = "/tmp";
  // A relative TMPDIR is ignored.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
    base = tmp;
  }
  // Effective user 1000 with no TMPDIR gives /tmp/vellomar-1000.
  std::string folder = JoinPath(base, "vellomar-" + std::to_string(::geteuid()));
  std::string firstError;
  if (MakePrivateFolder(folder, &firstError)) {
    return folder;
  }
  std::string own = UserVellomarFolder();
  std::string fallback = JoinPath(own, "tmp");
  std::string config = UserConfigFolder();
  ::mkdir(config.c_str(), 0700);
  ::mkdir(own.c_str(), 0700);
  std::string secondError;
  if (MakePrivateFolder(fallback, &secondError)) {
    return fallback;
  }
  // Both reasons are kept, so the message shows why each place was rejected.
  if (error) {
    *error = firstError + "; " + secondError;
  }
  return std::nullopt;
}

int CreateUniqueFile(const std::string& folder, const std::string& prefix,
                     const std::string& suffix, std::string& path) {
  std::string pattern = JoinPath(folder, prefix + "XXXXXX" + suffix);
  // mkostemps rewrites the six X in place, so it needs a writable NUL-terminated copy; its second
  // argument counts the suffix characters after them, 4 for ".pdf".
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkostemps opens with O_CREAT | O_EXCL and mode 0600, retrying on a name collision.
  int fd = ::mkostemps(buffer.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd >= 0) {
    path = buffer.data();
  }
  return fd;
}

std::optional<std::string> MakeTempFileName(const std::string& folder, const std::string& prefix,
                                            const std::string& suffix) {
  std::string path;
  int fd = CreateUniqueFile(folder, prefix, suffix, path);
  if (fd < 0) {
    return std::nullopt;
  }
  ::close(fd);
  return path;
}

}  // namespace vlm::shell
