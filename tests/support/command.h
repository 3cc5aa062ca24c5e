// Runs the independent readers and tools that check what we write (qpdf, pdfinfo, tiffinfo,
// djpeg, python3 with Pillow) as shell command lines.
#pragma once

#include <string>

namespace vlm::testing {

struct CommandResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs a shell command line built from already-quoted parts.
CommandResult Run(const std::string& commandLine);
// The text as one shell word.
std::string Quote(const std::string& text);

}  // namespace vlm::testing
