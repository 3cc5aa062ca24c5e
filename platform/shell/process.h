// Starting another program with an argument vector, never through a shell, so no character of
// a file name or parameter text can turn into a command.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::shell {

// Splits a parameter text into arguments: blanks separate, double quotes group (and "" inside
// quotes is one quote), and backslashes are literal except before a quote, where 2n of them
// give n and a grouping quote and 2n+1 give n and a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view text);

// Starts program (searched in PATH when it has no slash) with the given arguments (argv[0] is
// the program). The child's standard input is /dev/null. -1 with error set on failure.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                   std::string* error = nullptr);

// Waits for a started program: its exit code, 128 + signal when killed, nothing on failure.
std::optional<int> WaitForProgram(pid_t pid);

}  // namespace vlm::shell
