// A headless run asked to stop by the system (SIGINT from the terminal, SIGTERM from a service
// manager, SIGHUP when the session ends) ends in order: the scan is cancelled or no further
// action starts, and the page files go as at the end of any run. The handler only writes a byte
// to a pipe; a thread of its own hands the signal to the user-interface thread.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

#include "core/user_interface.h"

namespace vlm {

class StopSignals {
 public:
  // From now until the object goes, the three signals call onSignal (with the signal's number)
  // on the user-interface thread instead of ending the process.
  StopSignals(UserInterface& ui, std::function<void(int)> onSignal);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

 private:
  void Watch();

  UserInterface& ui_;
  std::function<void(int)> onSignal_;
  int pipe_[2] = {-1, -1};
  struct sigaction previous_[3] = {};
  std::thread watcher_;
};

}  // namespace vlm
