// A headless run asked to stop by the system (SIGINT from the terminal, SIGTERM from a service
// manager, SIGHUP when the session ends) ends in order: the scan is cancelled or no further
// action starts, and the page files go as at the end of any run.
//
// No handler is installed: SANE backends that read on threads of their own set SIGTERM back to
// its default from those threads, which would end the process mid-scan. The signals are blocked
// instead, in every thread started afterwards too, and a thread of this object takes them from
// a signalfd and hands them to the user-interface thread.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

#include "core/user_interface.h"

namespace vlm {

class StopSignals {
 public:
  // Must be made before any other thread is started. From now until the object goes, the three
  // signals call onSignal (with the signal's number) on the user-interface thread instead of
  // ending the process.
  StopSignals(UserInterface& ui, std::function<void(int)> onSignal);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void Watch();

  UserInterface& ui_;
  std::function<void(int)> onSignal_;
  sigset_t previousMask_{};
  int signalFd_ = -1;
  int wakeFd_ = -1;  // an eventfd that ends the watcher
  std::thread watcher_;
};

}  // namespace vlm
