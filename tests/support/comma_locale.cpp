/*
 * Compiles the comma locale once into a cache folder and switches the process to it through
 * LOCPATH. PrepareCommaLocale compiles under an exclusive file lock in a per-process scratch
 * folder and renames the result into place. ScopedCommaLocale then sets LOCPATH and the locale,
 * and restores both when destroyed.
 */
#include "tests/support/comma_locale.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "tests/support/command.h"

namespace vlm::testing {

CommaLocaleFolder PrepareCommaLocale(const std::string& cacheFolder) {
  namespace fs = std::filesystem;
  CommaLocaleFolder result;
  const fs::path compiled = fs::path(cacheFolder) / kCommaLocale;
  // A compiled locale counts as ready once its LC_NUMERIC file exists.
  const auto ready = [&] { return fs::exists(compiled / "LC_NUMERIC"); };
  if (ready()) {
    result.path = cacheFolder;
    return result;
  }
  if (Run("command -v localedef").exitCode != 0) {
    result.unavailable = true;
    result.error = "localedef is not installed (Debian: libc-bin and locales)";
    return result;
  }
  std::error_code ignored;
  fs::create_directories(cacheFolder, ignored);
  // One compilation at a time; the others wait and then find it done.
  const int lock = ::open((cacheFolder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    result.error = "cannot lock " + cacheFolder + "/.lock";
    if (lock >= 0) {
      ::close(lock);
    }
    return result;
  }
  // Checked again under the lock, because another program may have compiled it while this one
  // waited.
  if (!ready()) {
    // The pid in the name keeps programs compiling at once out of each other's folders, and the
    // rename puts the finished locale in place in one step.
    const fs::path scratch = fs::path(cacheFolder) / (".build-" + std::to_string(::getpid()));
    fs::remove_all(scratch, ignored);
    fs::create_directories(scratch, ignored);
    const CommandResult made =
        Run("localedef -i de_DE -f UTF-8 " + Quote((scratch / kCommaLocale).string()));
    fs::rename(scratch / kCommaLocale, compiled, ignored);
    fs::remove_all(scratch, ignored);
    if (!ready()) {
      result.error = "localedef -i de_DE -f UTF-8 failed: " + made.output;
    }
  }
  ::close(lock);
  if (result.error.empty()) {
    result.path = cacheFolder;
  }
  return result;
}

ScopedCommaLocale::ScopedCommaLocale(const std::string& locpath) {
  const char* current = std::setlocale(LC_ALL, nullptr);
  previous_ = current ? current : "C";
  ::setenv("LOCPATH", locpath.c_str(), 1);
  // ok only when the locale loads and its decimal point really is a comma.
  ok_ = std::setlocale(LC_ALL, kCommaLocale) != nullptr &&
        std::string(std::localeconv()->decimal_point) == ",";
}

ScopedCommaLocale::~ScopedCommaLocale() {
  std::setlocale(LC_ALL, previous_.c_str());
  ::unsetenv("LOCPATH");
}

}  // namespace vlm::testing
