/*
 * Blocks SIGINT, SIGTERM and SIGHUP in the constructing thread and reads them from a signalfd on a
 * watcher thread that polls it beside an eventfd. Each signal read is posted to the user-interface
 * thread as a call of onSignal; the destructor writes to the eventfd, joins the watcher and then
 * restores the earlier mask.
 */
#include "run/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vlm {

StopSignals::StopSignals(UserInterface& ui, std::function<void(int)> onSignal)
    : ui_(ui), onSignal_(std::move(onSignal)) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&stops, signal);
  }
  signalFd_ = ::signalfd(-1, &stops, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Both descriptors exist before the mask changes, so a failure leaves the signals unblocked and
  // no watcher running.
  if (signalFd_ < 0 || wakeFd_ < 0) {
    return;  // the signals keep their ordinary effect
  }
  pthread_sigmask(SIG_BLOCK, &stops, &previousMask_);
  watcher_ = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  }
  for (int fd : {signalFd_, wakeFd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void StopSignals::Watch() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // The wake descriptor is checked first, so destruction ends the loop even with a signal
    // pending.
    if (fds[1].revents) {
      return;
    }
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) == ssize_t(sizeof info)) {
      int signal = int(info.ssi_signo);
      ui_.PostToUiThread([callback = onSignal_, signal] { callback(signal); });
    }
  }
}

}  // namespace vlm
