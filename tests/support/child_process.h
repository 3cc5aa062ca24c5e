// Runs a piece of a test in a forked child: for what must not touch the test program itself (a
// memory limit, a namespace of its own) or may crash.
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace vlm::testing {

// Runs body in a child process and gives back what it wrote to its stream; "crashed (status
// N)" when the child did not end normally. An exception in body is reported as "threw <what>".
std::string InChild(const std::function<void(std::ostream&)>& body);

}  // namespace vlm::testing
