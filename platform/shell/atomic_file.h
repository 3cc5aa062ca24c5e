// Whole-file replacement that a crash or a full disk cannot tear, and the advisory lock that
// serialises read-modify-write cycles between processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vlm::shell {

// An exclusive flock on a sidecar lock file. The descriptor is close-on-exec so a program we
// start never inherits the lock. Taking the same lock again in the same thread nests instead of
// deadlocking, so a caller may hold it across several store operations that lock by themselves.
class FileLock {
 public:
  FileLock(const std::string& lockPath, std::chrono::milliseconds timeout);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool locked() const { return locked_; }
  // Why the lock was not taken.
  const std::string& error() const { return error_; }

 private:
  std::string key_;
  bool locked_ = false;
  std::string error_;
};

// Replaces the file at path with content: a temporary file in the same folder (O_EXCL), given
// the old file's mode (never world-accessible) and group, flushed, renamed over the old file,
// and the folder flushed. A new file gets newFileMode whatever the umask. A file that is not
// regular, or that its mode makes read-only to us, is refused: the folder's permission would
// allow the rename, but whoever made the file read-only did not want it changed. On failure
// the old file is untouched, the temporary file is removed and error says what went wrong.
bool ReplaceFileContents(const std::string& path, const std::string& content, std::string* error,
                         unsigned newFileMode = 0600);

// Removes temporary files that a writer killed mid-save left beside path. Only safe while
// holding the file's lock, when no other save can be under way.
void RemoveStaleTempFiles(const std::string& path);

enum class ReadStatus { kOk, kMissing, kUnreadable, kNotRegularFile, kTooLarge };

// Reads a whole file of at most maxBytes bytes. A FIFO, device or folder at path is refused at
// once without blocking (kNotRegularFile). An open refused for the moment because another
// program holds a lease on the file (a file server's, say) is asked again for a few seconds.
ReadStatus ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& out);

}  // namespace vlm::shell
