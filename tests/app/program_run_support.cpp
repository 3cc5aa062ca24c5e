/*
 * Starts a program in a forked child with an environment made from this process's own, less the
 * dropped entries and those that set replaces, plus set's entries. The child's stdout and stderr
 * go to files in folder; the parent waits, then reads both files back into the ProgramRun.
 */
#include "tests/app/program_run_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

extern char** environ;

namespace vlm::testing {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool StartsWithAny(const std::string& entry, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (entry.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& set,
                      const std::string& folder, const std::vector<std::string>& dropped,
                      rlim_t addressSpaceLimit) {
  std::vector<std::string> replaced;
  // Each set entry gives its "NAME=" prefix; an entry without '=' gives an empty prefix, which
  // matches and drops every inherited variable.
  for (const std::string& entry : set) {
    replaced.push_back(entry.substr(0, entry.find('=') + 1));
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!StartsWithAny(entry, dropped) && !StartsWithAny(entry, replaced)) {
      env.push_back(entry);
    }
  }
  env.insert(env.end(), set.begin(), set.end());
  // Copies give mutable char* for execve; args and env must not grow after the pointers are taken.
  std::vector<std::string> args = argv;
  std::vector<char*> argp, envp;
  for (auto& a : args) {
    argp.push_back(a.data());
  }
  argp.push_back(nullptr);
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  const std::string outPath = folder + "/stdout", errPath = folder + "/stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) {
      _exit(127);
    }
    if (addressSpaceLimit != 0) {
      // Set in the child before execve, so the cap holds for the started program only.
      const rlimit limit{addressSpaceLimit, addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    execve(argp[0], argp.data(), envp.data());
    // execve returns only on failure; 127 then marks that the program never started.
    _exit(127);
  }
  ProgramRun result;
  int status = 0;
  // status stays -1 when fork or waitpid fails or a signal ended the child.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  // A missing file reads as an empty string.
  result.out = Slurp(outPath);
  result.err = Slurp(errPath);
  return result;
}

}  // namespace vlm::testing
