// The run-application action: the scanned document is built in the temporary folder and handed
// to another program on its command line.
#pragma once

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

// Starts the action's program for one document and does not wait for it. A program that
// cannot be started is only logged. A file that is not a program is opened with the desktop's
// opener. The process id, or -1.
int StartApplication(const std::string& program, const std::string& parameters,
                     const std::string& documentPath);

// `scanType` is the profile's (0 black and white, 1 grey, 2 colour). 1 for success, 0 for
// failure; only a failed assembly fails.
int RunApplicationAction(ActionContext& context, int scanType);

}  // namespace vlm
