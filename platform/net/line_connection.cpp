/*
 * Implements LineConnection over a non-blocking POSIX socket, with an optional TlsSession layered
 * on the same descriptor. Connect, StartTls, Send, ReadLine and FinishSending all fall back on
 * Wait whenever the socket or TLS layer cannot make progress. Wait polls in 100 ms slices and
 * checks `interrupted` between them. Fill appends incoming bytes to input_, and ReadLine cuts
 * lines from it starting at inputStart_. StartTls needs an open descriptor from Connect or Adopt,
 * and it throws away anything buffered in the clear before it ran.
 */
#include "platform/net/line_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vlm::net {

namespace {

// The slice of every wait: how soon a Cancel is noticed.
constexpr int kSliceMs = 100;

using Clock = std::chrono::steady_clock;

}  // namespace

LineConnection::~LineConnection() {
  Close();
}

// The TLS close notification goes out over the descriptor, so it is sent before the descriptor is
// closed; buffered input is dropped so a later connection starts empty.
void LineConnection::Close() {
  if (tls_) {
    tls_->Shutdown();
    tls_.reset();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  input_.clear();
  inputStart_ = 0;
}

// Any earlier connection is closed first. The socket is made non-blocking because Wait, Send and
// Fill rely on EAGAIN rather than on blocking calls, and close-on-exec keeps it out of child
// processes.
void LineConnection::Adopt(int fd) {
  Close();
  fd_ = fd;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

// Each Fill may wait up to timeoutSeconds, so the drain has no overall limit, only a limit on
// silence between chunks.
IoResult LineConnection::FinishSending(int timeoutSeconds, std::string& error) {
  if (fd_ < 0) {
    return IoResult::kClosed;
  }
  if (tls_) {
    tls_->Shutdown();
  }
  ::shutdown(fd_, SHUT_WR);
  // Whatever the peer still sends is discarded. The peer closing (kClosed) is the success this
  // loop waits for, and a timeout, interrupt or error ends it early.
  for (;;) {
    const IoResult filled = Fill(timeoutSeconds, error);
    input_.clear();
    inputStart_ = 0;
    if (filled == IoResult::kClosed) {
      return IoResult::kOk;
    }
    if (filled != IoResult::kOk) {
      return filled;
    }
  }
}

namespace {

// NI_NUMERICHOST gives the address as text without a name lookup; any failure gives an empty
// string, the same as a closed connection.
std::string NumericAddress(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr,
                    0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

}  // namespace

std::string LineConnection::PeerAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  return NumericAddress(address, length);
}

std::string LineConnection::LocalAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  return NumericAddress(address, length);
}

IoResult LineConnection::Wait(bool forWrite, int timeoutSeconds, std::string& error) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    if (interrupted && interrupted()) {
      return IoResult::kInterrupted;
    }
    pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    // The deadline is checked only after an empty slice. A timeout of 0 therefore still polls once
    // for 100 ms, and timeouts are met to within about one slice.
    const int ready = ::poll(&p, 1, kSliceMs);
    if (ready > 0) {
      return IoResult::kOk;  // errors and hang-ups show up in the read or write that follows
    }
    // EINTR counts as an empty slice and is retried.
    if (ready < 0 && errno != EINTR) {
      error = std::strerror(errno);
      return IoResult::kFailed;
    }
    if (Clock::now() >= deadline) {
      return IoResult::kTimedOut;
    }
  }
}

IoResult LineConnection::Connect(const std::string& host, int port, int timeoutSeconds,
                                 std::string& error) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // AF_UNSPEC returns both IPv4 and IPv6 results, which are tried in the order the resolver gives.
  const int lookup = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0) {
    error = "The server " + host + " cannot be found: " + gai_strerror(lookup);
    return IoResult::kFailed;
  }
  // One deadline covers all addresses together, so a slow first address shortens the time left for
  // the next.
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  IoResult result = IoResult::kFailed;
  std::string reason = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Created non-blocking so that connect returns EINPROGRESS and the wait can be sliced and
    // cancelled.
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ < 0) {
      reason = std::strerror(errno);
      continue;
    }
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) {
      result = IoResult::kOk;
      break;
    }
    if (errno == EINPROGRESS) {
      // The remaining time is truncated to whole seconds and clamped at 0. For example, 2.7 s left
      // becomes 2, and an expired deadline still gets one 100 ms slice inside Wait.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
      result = Wait(true, static_cast<int>(std::max<long>(left.count(), 0)), error);
      if (result == IoResult::kOk) {
        // Writability only means the attempt finished. SO_ERROR tells whether it succeeded;
        // ECONNREFUSED, for instance, moves on to the next address.
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError == 0) {
          break;
        }
        reason = std::strerror(soError);
        result = IoResult::kFailed;
      } else if (result != IoResult::kFailed) {
        break;  // timed out or interrupted: no other address gets a try
      } else {
        reason = error;
      }
    } else {
      reason = std::strerror(errno);
    }
    ::close(fd_);
    fd_ = -1;
  }
  ::freeaddrinfo(found);
  if (result == IoResult::kOk) {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return result;
  }
  // A timed-out or interrupted attempt leaves its socket open after the break, so it is closed
  // here.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // kInterrupted gets no text here; error keeps whatever Wait left in it.
  if (result == IoResult::kTimedOut) {
    error = "The server " + host + " did not answer on port " + service + " within " +
            std::to_string(timeoutSeconds) + " seconds";
  } else if (result == IoResult::kFailed) {
    error = "Cannot connect to " + host + " on port " + service + ": " + reason;
  }
  return result;
}

IoResult LineConnection::StartTls(const std::string& host, int timeoutSeconds, std::string& error) {
  auto tls = std::make_unique<TlsSession>();
  // The session is built aside and installed in tls_ only once the handshake completes, so a
  // failed handshake leaves the connection plain.
  if (!tls->Begin(fd_, host, error)) {
    return IoResult::kFailed;
  }
  for (;;) {
    const TlsSession::Io io = tls->Handshake(error);
    if (io == TlsSession::Io::kDone) {
      break;
    }
    if (io == TlsSession::Io::kFailed || io == TlsSession::Io::kClosed) {
      return IoResult::kFailed;
    }
    // The handshake says which direction it needs. Each wait gets the full timeout, so the limit
    // applies per step, not to the handshake as a whole.
    const IoResult waited = Wait(io == TlsSession::Io::kWantWrite, timeoutSeconds, error);
    if (waited == IoResult::kTimedOut) {
      error = "TLS handshake failed: the server did not answer within " +
              std::to_string(timeoutSeconds) + " seconds";
    }
    if (waited != IoResult::kOk) {
      return waited;
    }
  }
  tls_ = std::move(tls);
  // Nothing read in the clear may pass for protected data.
  input_.clear();
  inputStart_ = 0;
  return IoResult::kOk;
}

IoResult LineConnection::Send(std::string_view data, int timeoutSeconds, std::string& error,
                              const std::function<bool(std::size_t)>& progress) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // progress is asked before each slice with the bytes written so far, and once more with the
    // total after the last slice.
    if (progress && !progress(sent)) {
      return IoResult::kInterrupted;
    }
    // Writes in slices, so that progress and Cancel are looked at between them.
    const std::size_t slice = std::min<std::size_t>(data.size() - sent, 256 * 1024);
    std::size_t done = 0;
    bool wantRead = false;
    if (tls_) {
      const TlsSession::Io io = tls_->Write(data.data() + sent, slice, done, error);
      if (io == TlsSession::Io::kFailed || io == TlsSession::Io::kClosed) {
        if (error.empty()) {
          error = "the server closed the connection";
        }
        return IoResult::kFailed;
      }
      wantRead = io == TlsSession::Io::kWantRead;
      // A TLS write that asks to retry wrote nothing, so done is forced to 0 and the same slice is
      // retried after the wait.
      if (io != TlsSession::Io::kDone) {
        done = 0;
      }
    } else {
      const ssize_t n = ::send(fd_, data.data() + sent, slice, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          error = errno == EPIPE || errno == ECONNRESET ? "the server closed the connection"
                                                        : std::strerror(errno);
          return IoResult::kFailed;
        }
      } else {
        done = static_cast<std::size_t>(n);
      }
    }
    if (done > 0) {
      sent += done;
      continue;
    }
    // A TLS write that needs incoming data (kWantRead) waits for readability; every other stall
    // waits for writability.
    const IoResult waited = Wait(!wantRead, timeoutSeconds, error);
    if (waited != IoResult::kOk) {
      return waited;
    }
  }
  if (progress && !progress(sent)) {
    return IoResult::kInterrupted;
  }
  return IoResult::kOk;
}

// Appends at most one read's worth (16 KiB) and returns as soon as any bytes arrive; a would-block
// result waits and retries.
IoResult LineConnection::Fill(int timeoutSeconds, std::string& error) {
  char buffer[16384];
  for (;;) {
    std::size_t got = 0;
    bool wantWrite = false;
    if (tls_) {
      const TlsSession::Io io = tls_->Read(buffer, sizeof buffer, got, error);
      if (io == TlsSession::Io::kClosed) {
        return IoResult::kClosed;
      }
      if (io == TlsSession::Io::kFailed) {
        return IoResult::kFailed;
      }
      // TLS may have to write before it can read further; in that case the wait is for
      // writability.
      wantWrite = io == TlsSession::Io::kWantWrite;
    } else {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) {
        return IoResult::kClosed;
      }
      if (n < 0) {
        // A reset is reported as the peer closing, not as an error.
        if (errno == ECONNRESET) {
          return IoResult::kClosed;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          error = std::strerror(errno);
          return IoResult::kFailed;
        }
      } else {
        got = static_cast<std::size_t>(n);
      }
    }
    if (got > 0) {
      input_.append(buffer, got);
      return IoResult::kOk;
    }
    const IoResult waited = Wait(wantWrite, timeoutSeconds, error);
    if (waited != IoResult::kOk) {
      return waited;
    }
  }
}

IoResult LineConnection::ReadLine(std::string& line, int timeoutSeconds, std::string& error) {
  for (;;) {
    const std::size_t end = input_.find('\n', inputStart_);
    if (end != std::string::npos) {
      std::size_t stop = end;
      // A CR is removed only directly before the LF. "250 OK\r\n" and "250 OK\n" both give "250
      // OK", and a CR elsewhere stays in the line.
      if (stop > inputStart_ && input_[stop - 1] == '\r') {
        --stop;
      }
      line.assign(input_, inputStart_, stop - inputStart_);
      inputStart_ = end + 1;
      // The buffer is reset only once fully consumed; until then, consumed bytes stay in front of
      // inputStart_.
      if (inputStart_ == input_.size()) {
        input_.clear();
        inputStart_ = 0;
      }
      return IoResult::kOk;
    }
    // With no LF buffered, all unconsumed bytes belong to one unfinished line. With the default
    // limit, 4097 such bytes refuse the line.
    if (input_.size() - inputStart_ > maxLineLength) {
      error = "the server sent a line longer than " + std::to_string(maxLineLength) + " bytes";
      return IoResult::kFailed;
    }
    if (fd_ < 0) {
      error = "not connected";
      return IoResult::kFailed;
    }
    const IoResult filled = Fill(timeoutSeconds, error);
    if (filled != IoResult::kOk) {
      return filled;
    }
  }
}

}  // namespace vlm::net
