#include "run/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vlm {
namespace {

// The write end of the pipe of the one StopSignals alive; read by the handler only.
volatile sig_atomic_t signalPipe = -1;

void OnStopSignal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  if (signalPipe >= 0) {
    // A full pipe already holds a stop that is still to be seen: losing this one is harmless.
    [[maybe_unused]] ssize_t written = ::write(signalPipe, &byte, 1);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(UserInterface& ui, std::function<void(int)> onSignal)
    : ui_(ui), onSignal_(std::move(onSignal)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  signalPipe = pipe_[1];
  watcher_ = std::thread([this] { Watch(); });
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) {
    ::sigaction(kSignals[i], &action, &previous_[i]);
  }
}

StopSignals::~StopSignals() {
  if (pipe_[0] < 0) {
    return;
  }
  for (int i = 0; i < 3; ++i) {
    ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  signalPipe = -1;
  // Byte 0 is no signal: it ends the watcher.
  unsigned char stop = 0;
  while (::write(pipe_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void StopSignals::Watch() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || byte == 0) {
      return;
    }
    int signal = byte;
    ui_.PostToUiThread([callback = onSignal_, signal] { callback(signal); });
  }
}

}  // namespace vlm
