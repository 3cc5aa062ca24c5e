/*
 * Splits parameter text into an argument list, starts a program from such a list through
 * posix_spawnp with no shell in between, and waits for it to end. SplitCommandLine's result is
 * meant as the arguments of StartProgram, whose process id WaitForProgram then takes.
 */
#include "platform/shell/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace vlm::shell {

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  std::size_t i = 0;
  // Each branch advances i itself, so a run of backslashes or a doubled quote is consumed in one
  // pass; for example a"b c"d e gives the two arguments ab cd and e.
  while (i < text.size()) {
    char c = text[i];
    if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (inArgument) {
        args.push_back(current);
        current.clear();
        inArgument = false;
      }
      ++i;
      continue;
    }
    // Any character that is not a blank opens an argument, quotes included, so "" alone yields one
    // empty argument.
    inArgument = true;
    if (c == '\\') {
      std::size_t count = 0;
      while (i < text.size() && text[i] == '\\') {
        ++count;
        ++i;
      }
      // Three backslashes before a quote give one backslash and a literal quote; two give one
      // backslash, and the quote is left for the next pass to toggle grouping.
      if (i < text.size() && text[i] == '"') {
        current.append(count / 2, '\\');
        if (count % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(count, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (inArgument) {
    args.push_back(current);
  }
  return args;
}

pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                   std::string* error) {
  std::vector<char*> argv;
  for (const auto& a : arguments) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  // With no arguments the program name stands in as argv[0].
  if (argv.empty()) {
    argv.push_back(const_cast<char*>(program.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptor 0 is opened on /dev/null, so it never reads this process's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A headless run blocks its stop signals and may have set others aside; the started program
  // gets them back as a program started from a shell has them, or it could not be stopped.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, stops;
  sigemptyset(&none);
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaddset(&stops, signal);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &stops);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below; the
  // argv pointers borrow from program and arguments, which outlive the call, and the child
  // inherits this environment.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) {
      *error = "Cannot start " + program + ": " + std::strerror(rc);
    }
    return -1;
  }
  return pid;
}

std::optional<int> WaitForProgram(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) {
      break;
    }
    // A wait cut short by a signal is retried; any other failure gives nothing.
    if (r < 0 && errno == EINTR) {
      continue;
    }
    return std::nullopt;
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    // A child ended by SIGTERM (15), for example, reports 143.
    return 128 + WTERMSIG(status);
  }
  return std::nullopt;
}

}  // namespace vlm::shell
