// printf-style formatting into a std::string, for the log lines and messages whose exact
// wording is fixed as format strings.
#pragma once

#include <string>

namespace vlm {

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vlm
