#include "platform/shell/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace vlm::shell {
namespace {

struct HeldLock {
  int fd = -1;
  int depth = 0;
};

// Locks this thread holds, by lock-file path. flock() conflicts between two descriptors of
// one process, so nesting must reuse the descriptor already holding the lock.
thread_local std::map<std::string, HeldLock> heldLocks;

std::string SystemError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

// The write bit of the class we fall in (owner, group, others), as the mode states it: root
// too respects a file marked read-only.
bool WritableByMode(const struct stat& st) {
  if (st.st_uid == ::geteuid()) {
    return (st.st_mode & S_IWUSR) != 0;
  }
  bool member = st.st_gid == ::getegid();
  if (!member) {
    int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    count = count > 0 ? ::getgroups(count, groups.data()) : 0;
    for (int i = 0; i < count && !member; ++i) {
      member = groups[static_cast<std::size_t>(i)] == st.st_gid;
    }
  }
  return (st.st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
}

// How long an open refused because of another program's lease is asked again.
constexpr std::chrono::milliseconds kBusyOpenRetry{5000};

}  // namespace

FileLock::FileLock(const std::string& lockPath, std::chrono::milliseconds timeout)
    : key_(lockPath) {
  auto held = heldLocks.find(key_);
  if (held != heldLocks.end()) {
    ++held->second.depth;
    locked_ = true;
    return;
  }
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd >= 0) {
    // Every user who shares the file must be able to open its lock, whatever our umask.
    (void)::fchmod(fd, 0660);
  } else if (errno == EEXIST) {
    fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0 && errno == EACCES) {
    // Another user's lock file in a shared folder may only be readable to us; flock needs no
    // write access.
    fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    error_ = SystemError("Cannot open the lock file", lockPath, errno);
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      break;
    }
    int err = errno;
    if (err == EINTR) {
      continue;
    }
    if (err != EWOULDBLOCK) {
      ::close(fd);
      error_ = SystemError("Cannot lock", lockPath, err);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      error_ = "The configuration is locked by another program (" + lockPath +
               "); the change was not saved";
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  heldLocks[key_] = HeldLock{fd, 1};
  locked_ = true;
}

FileLock::~FileLock() {
  if (!locked_) {
    return;
  }
  auto held = heldLocks.find(key_);
  if (held == heldLocks.end()) {
    return;
  }
  if (--held->second.depth == 0) {
    // Closing the only descriptor of the lock file releases the lock.
    ::close(held->second.fd);
    heldLocks.erase(held);
  }
}

bool ReplaceFileContents(const std::string& path, const std::string& content, std::string* error,
                         unsigned newFileMode) {
  std::string target = path;
  // Replace what a symbolic link points at rather than the link itself, so an administrator's
  // link to a shared file keeps working.
  char resolved[PATH_MAX];
  struct stat linkStat {};
  if (::lstat(path.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode) &&
      ::realpath(path.c_str(), resolved) != nullptr) {
    target = resolved;
  }

  struct stat old {};
  bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    if (error) {
      *error = target + " is not a regular file";
    }
    return false;
  }
  if (exists && !WritableByMode(old)) {
    if (error) {
      *error = target + " is read-only";
    }
    return false;
  }

  std::string folder = FolderOf(target);
  std::string name =
      target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  std::vector<char> temp(folder.size() + name.size() + 16);
  std::snprintf(temp.data(), temp.size(), "%s/.%s.XXXXXX", folder.c_str(), name.c_str());
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (error) {
      *error = SystemError("Cannot create a temporary file in", folder, errno);
    }
    return false;
  }
  std::string tempPath = temp.data();
  auto fail = [&](const std::string& what, const std::string& subject, int err) {
    ::close(fd);
    ::unlink(tempPath.c_str());
    if (error) {
      *error = SystemError(what, subject, err);
    }
    return false;
  };

  mode_t mode = exists ? (old.st_mode & 07770) : static_cast<mode_t>(newFileMode & 07770);
  if (::fchmod(fd, mode) != 0) {
    return fail("Cannot set the mode of", tempPath, errno);
  }
  if (exists) {
    struct stat fresh {};
    if (::fstat(fd, &fresh) == 0 && fresh.st_gid != old.st_gid) {
      if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Keeping the group keeps the file shared; when we may not, the save still goes ahead.
      }
    }
  }
  if (!WriteAll(fd, content.data(), content.size())) {
    return fail("Cannot write", tempPath, errno);
  }
  if (::fsync(fd) != 0) {
    return fail("Cannot flush", tempPath, errno);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tempPath.c_str());
    if (error) {
      *error = SystemError("Cannot write", tempPath, err);
    }
    return false;
  }
  if (::rename(tempPath.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tempPath.c_str());
    if (error) {
      *error = SystemError("Cannot replace", target, err);
    }
    return false;
  }
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    // The new content is in place either way; a failed folder flush only weakens durability
    // across a power cut, which the caller cannot repair.
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

void RemoveStaleTempFiles(const std::string& path) {
  std::string folder = FolderOf(path);
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string prefix = "." + name + ".";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    std::string entryName = entry->d_name;
    if (entryName.size() == prefix.size() + 6 && entryName.compare(0, prefix.size(), prefix) == 0) {
      ::unlinkat(::dirfd(dir), entryName.c_str(), 0);
    }
  }
  ::closedir(dir);
}

ReadStatus ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& out) {
  out.clear();
  // Non-blocking, so that a FIFO without a writer cannot hold the open; checked to be a regular
  // file before the first read.
  const auto deadline = std::chrono::steady_clock::now() + kBusyOpenRetry;
  auto pause = std::chrono::milliseconds(10);
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 || (errno != EWOULDBLOCK && errno != EINTR)) {
      break;
    }
    // A lease holder was told to let go when our open was refused; give it the time.
    if (errno == EWOULDBLOCK) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return ReadStatus::kUnreadable;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
  }
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? ReadStatus::kMissing : ReadStatus::kUnreadable;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return ReadStatus::kUnreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadStatus::kNotRegularFile;
  }
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ::close(fd);
    return ReadStatus::kTooLarge;
  }
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      ::close(fd);
      out.clear();
      return ReadStatus::kUnreadable;
    }
    if (n == 0) {
      break;
    }
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      out.clear();
      return ReadStatus::kTooLarge;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadStatus::kOk;
}

}  // namespace vlm::shell
