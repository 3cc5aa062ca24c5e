// TLS over a connected socket, the one place that speaks to OpenSSL. Certificates are checked
// against the system's store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and must name the
// host that was asked for.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vlm::net {

class TlsSession {
 public:
  TlsSession();
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Sets the session up over fd (non-blocking) for a handshake with host. False with a text
  // when OpenSSL cannot even start.
  bool Begin(int fd, const std::string& host, std::string& error);

  enum class Io { kDone, kWantRead, kWantWrite, kClosed, kFailed };
  // One step of the handshake; kFailed leaves a text naming what failed (the certificate check
  // and its reason, or the protocol error).
  Io Handshake(std::string& error);
  // Reads or writes up to n bytes; `done` gets the count when kDone.
  Io Read(char* buffer, std::size_t n, std::size_t& done, std::string& error);
  Io Write(const char* data, std::size_t n, std::size_t& done, std::string& error);
  // Bytes already decrypted and waiting.
  bool Pending() const;
  // Sends the close notification without waiting for the peer's.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlm::net
