// The run-application action: the scanned document is built in the temporary folder and handed
// to another program on its command line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/action_context.h"

namespace vlm {

// The argument vector for the program: `parameters` split into arguments (blanks separate,
// double quotes group) and then "%fn" replaced by the document's path inside each argument, so
// the path arrives as it is, whatever blanks or quotes it holds. argv[0] is `program`.
std::vector<std::string> ApplicationArguments(const std::string& program,
                                              const std::string& parameters,
                                              const std::string& documentPath);

// Starts the action's program for one document and does not wait for it. The process id, or -1
// with error naming the program and the reason (missing, not executable, a folder, ...). A file
// that is not executable is not handed to the desktop's opener: that would open the program's
// file instead of the scanned document.
int StartApplication(const std::string& program, const std::string& parameters,
                     const std::string& documentPath, std::string* error = nullptr);

// Waits until every program started here has ended; false when some still run at the timeout.
bool WaitForStartedApplications(std::chrono::milliseconds timeout);

// `scanType` is the profile's (0 black and white, 1 grey, 2 colour). 1 for success, 0 for
// failure: a failed assembly, or a program that could not be started (with a message naming
// the program and why).
int RunApplicationAction(ActionContext& context, int scanType);

}  // namespace vlm
