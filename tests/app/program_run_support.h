// Runs vlm (or another program of ours) as a shortcut, a cron job or a scanner button daemon
// would: in a process of its own, with the test's folders and none of the display variables of
// the machine the suite runs on.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

#include "core/profile_record.h"

namespace vlm::testing {

// A grey A4 profile on a device of SANE's test backend ("frontend-tester (test:1)" for "test:1";
// an empty device leaves the scanner to SANE_DEFAULT_DEVICE). Without `flatbed` the profile takes
// every sheet of the device's feeder.
inline ProfileRecord GreyTestProfile(const std::string& device, const std::string& resolution,
                                     bool flatbed = false) {
  ProfileRecord profile;
  profile.Scanner = device.empty() ? "" : "frontend-tester (" + device + ")";
  profile.ScanType = 1;
  profile.PageSize = 2;
  profile.Resolution = resolution;
  profile.DisableAdf = flatbed ? 1 : 0;
  return profile;
}

struct ProgramRun {
  int status = -1;  // -1 when the program did not exit by itself (a signal)
  std::string out, err;
};

// The variables that would let a program reach the machine's display.
inline const std::vector<std::string> kDisplayVariables = {
    "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};

// Runs argv (argv[0] a path) with this process's environment less the variables whose entries
// start with one of `dropped`, with each "NAME=value" of `set` in place of any NAME it had.
// Standard output and error go through files in `folder`; a non-zero addressSpaceLimit caps the
// program's address space.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& set,
                      const std::string& folder,
                      const std::vector<std::string>& dropped = kDisplayVariables,
                      rlim_t addressSpaceLimit = 0);

}  // namespace vlm::testing
