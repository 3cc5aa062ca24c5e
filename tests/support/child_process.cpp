/*
 * Forks and runs the body in the child, writing to a string stream whose text comes back over a
 * pipe; the parent reads it, then reaps the child and checks how it ended.
 */
#include "tests/support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <sstream>

namespace vlm::testing {

std::string InChild(const std::function<void(std::ostream&)>& body) {
  int fds[2];
  if (pipe(fds) != 0) {
    return "no pipe";
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::ostringstream report;
    try {
      body(report);
    } catch (const std::exception& e) {
      // Never let the child go on with the rest of the test program.
      report << "threw " << e.what();
    }
    const std::string text = report.str();
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  // Closing the parent's write end lets read() see end of file once the child exits.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "crashed (status " + std::to_string(status) + ")";
  }
  return text;
}

}  // namespace vlm::testing
