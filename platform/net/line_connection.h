// One TCP connection that a line protocol talks over: a connect with a time limit, TLS from the
// start or switched on later, whole lines in, whole buffers out. Every wait polls in short
// slices and asks `interrupted` between them, so a Cancel ends any wait within a fraction of a
// second; writes never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/tls_adapter.h"

namespace vlm::net {

enum class IoResult {
  kOk,
  kClosed,       // the peer closed the connection
  kTimedOut,     // nothing came (or could go) within the time allowed
  kInterrupted,  // `interrupted` said so
  kFailed,       // a socket or TLS error; the text says which
};

class LineConnection {
 public:
  LineConnection() = default;
  ~LineConnection();
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  // Asked between the slices of every wait; true abandons the wait.
  std::function<bool()> interrupted;
  // The longest line accepted from the peer.
  std::size_t maxLineLength = 4096;

  IoResult Connect(const std::string& host, int port, int timeoutSeconds, std::string& error);
  // The TLS handshake over the open connection; the certificate must name host.
  IoResult StartTls(const std::string& host, int timeoutSeconds, std::string& error);
  // Writes all of data. `progress`, when given, is told the bytes written so far and may
  // abandon the write by returning false (reported as kInterrupted).
  IoResult Send(std::string_view data, int timeoutSeconds, std::string& error,
                const std::function<bool(std::size_t)>& progress = {});
  // One line without its line end (CR LF or a bare LF).
  IoResult ReadLine(std::string& line, int timeoutSeconds, std::string& error);
  void Close();
  // Ends the sending side (TLS close notification, then FIN) and reads until the peer closes,
  // so that nothing unread makes the close a reset that could cost the peer data in flight.
  IoResult FinishSending(int timeoutSeconds, std::string& error);
  // Takes over a connected socket (an accepted data connection, say).
  void Adopt(int fd);
  // The numeric address of the peer and of this end ("127.0.0.1", "::1"); empty when closed.
  std::string PeerAddress() const;
  std::string LocalAddress() const;
  int fd() const { return fd_; }

  bool open() const { return fd_ >= 0; }
  bool secure() const { return tls_ != nullptr; }

 private:
  // Waits until the socket can be read (forWrite false) or written; kOk when it can.
  IoResult Wait(bool forWrite, int timeoutSeconds, std::string& error);
  IoResult Fill(int timeoutSeconds, std::string& error);

  int fd_ = -1;
  std::unique_ptr<TlsSession> tls_;
  std::string input_;
  std::size_t inputStart_ = 0;
};

}  // namespace vlm::net
