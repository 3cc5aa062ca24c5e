/*
 * Wraps an OpenSSL client session over a non-blocking socket that the caller keeps owning. Begin
 * must come first. It builds a context that requires TLS 1.2 or later and verifies the peer
 * against the system store and the requested host. It also attaches a custom BIO that reads and
 * writes the descriptor directly. Handshake, Read and Write never block; they return kWantRead or
 * kWantWrite so the caller can poll and repeat them. Impl::Classify turns OpenSSL's error codes
 * into Io values and readable texts.
 */
#include "platform/net/tls_adapter.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vlm::net {

namespace {

// A socket BIO whose writes never raise SIGPIPE: a peer that has gone away must end the
// transfer with an error, not the program.
int SocketWrite(BIO* bio, const char* data, int n) {
  // Begin stores the descriptor in the BIO's data pointer as an integer.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t sent = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  // On would-block, the retry flag makes OpenSSL report WANT_WRITE instead of a failure;
  // SocketRead does the same for reads.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(sent);
}

int SocketRead(BIO* bio, char* data, int n) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t got = ::recv(fd, data, static_cast<size_t>(n), 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(got);
}

long SocketControl(BIO*, int command, long, void*) {
  // Only flush succeeds, since this BIO buffers nothing; every other control request answers 0.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* bio) {
  // Marks the BIO initialised so OpenSSL will read and write through it.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* NoSignalSocketMethod() {
  // Built once, with thread-safe static initialisation, and never freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vlm socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketControl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

std::string OpenSslErrors() {
  std::string text;
  // Drains this thread's OpenSSL error queue, oldest first, joining entries with "; "; empty when
  // the queue is empty.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) {
      text += "; ";
    }
    text += buffer;
  }
  return text;
}

}  // namespace

struct TlsSession::Impl {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  std::string host;
  // ssl is freed before the context it was made from; freeing ssl also frees the BIO it took over
  // in Begin.
  ~Impl() {
    if (ssl) {
      SSL_free(ssl);
    }
    if (context) {
      SSL_CTX_free(context);
    }
  }

  Io Classify(int result, const char* what, std::string& error) {
    const int code = SSL_get_error(ssl, result);
    switch (code) {
      case SSL_ERROR_WANT_READ:
        return Io::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return Io::kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return Io::kClosed;
      case SSL_ERROR_SYSCALL: {
        // errno is saved before further calls can change it. The callers zero errno beforehand, so
        // 0 here means no socket error.
        const int saved = errno;
        std::string queued = OpenSslErrors();
        if (!queued.empty()) {
          error = std::string(what) + ": " + queued;
        } else if (saved != 0) {
          error = std::string(what) + ": " + std::strerror(saved);
        } else {
          return Io::kClosed;  // the peer closed without a close notification
        }
        return Io::kFailed;
      }
      default: {
        std::string queued = OpenSslErrors();
        error = std::string(what) + ": " + (queued.empty() ? "TLS error" : queued);
        return Io::kFailed;
      }
    }
  }
};

TlsSession::TlsSession() : impl_(std::make_unique<Impl>()) {}
TlsSession::~TlsSession() = default;

bool TlsSession::Begin(int fd, const std::string& host, std::string& error) {
  // Clears stale errors so the texts below name only this setup's failures.
  ERR_clear_error();
  impl_->host = host;
  impl_->context = SSL_CTX_new(TLS_client_method());
  if (!impl_->context) {
    error = "TLS cannot be set up: " + OpenSslErrors();
    return false;
  }
  SSL_CTX_set_min_proto_version(impl_->context, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER, a certificate that does not verify aborts the handshake.
  SSL_CTX_set_verify(impl_->context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(impl_->context) != 1) {
    error = "The system's certificate store cannot be read: " + OpenSslErrors();
    return false;
  }
  impl_->ssl = SSL_new(impl_->context);
  if (!impl_->ssl) {
    error = "TLS cannot be set up: " + OpenSslErrors();
    return false;
  }
  // The certificate must name the host we asked for: an address literal as an IP entry, a
  // name as a DNS entry. Names also go out as SNI.
  unsigned char address[16];
  // The 16-byte buffer fits an IPv6 address; only whether parsing succeeds is used.
  const bool literal = inet_pton(AF_INET, host.c_str(), address) == 1 ||
                       inet_pton(AF_INET6, host.c_str(), address) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(impl_->ssl);
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A wildcard must stand for a whole label: "*.host.test" can match "a.host.test", but
    // "a*.host.test" matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(impl_->ssl, host.c_str());
    SSL_set_tlsext_host_name(impl_->ssl, host.c_str());
  }
  BIO* bio = BIO_new(NoSignalSocketMethod());
  if (!bio) {
    error = "TLS cannot be set up: " + OpenSslErrors();
    return false;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // The same BIO serves both directions, and the SSL object takes ownership of it.
  SSL_set_bio(impl_->ssl, bio, bio);
  // Marks the session as the client side, so the first Handshake sends the client hello.
  SSL_set_connect_state(impl_->ssl);
  return true;
}

TlsSession::Io TlsSession::Handshake(std::string& error) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(impl_->ssl);
  if (result == 1) {
    return Io::kDone;
  }
  // Read before classifying, so a rejected certificate gets its own message in place of the
  // generic handshake text.
  const long verify = SSL_get_verify_result(impl_->ssl);
  Io io = impl_->Classify(result, "TLS handshake failed", error);
  if (io == Io::kFailed || io == Io::kClosed) {
    if (verify != X509_V_OK) {
      error = "The certificate of " + impl_->host +
              " was not accepted: " + X509_verify_cert_error_string(verify);
    } else if (io == Io::kClosed) {
      error = "TLS handshake failed: the server closed the connection";
    }
    // A close during the handshake is reported as kFailed, so callers see one failure value.
    return Io::kFailed;
  }
  return io;
}

TlsSession::Io TlsSession::Read(char* buffer, std::size_t n, std::size_t& done,
                                std::string& error) {
  ERR_clear_error();
  errno = 0;
  done = 0;
  const int result = SSL_read_ex(impl_->ssl, buffer, n, &done);
  if (result == 1) {
    return Io::kDone;
  }
  // A clean close by the peer returns kClosed, which Fill reports as the end of the connection.
  return impl_->Classify(result, "TLS read failed", error);
}

TlsSession::Io TlsSession::Write(const char* data, std::size_t n, std::size_t& done,
                                 std::string& error) {
  ERR_clear_error();
  errno = 0;
  done = 0;
  const int result = SSL_write_ex(impl_->ssl, data, n, &done);
  if (result == 1) {
    return Io::kDone;
  }
  Io io = impl_->Classify(result, "TLS write failed", error);
  // A close while writing becomes an error with text, since the data could not go out.
  if (io == Io::kClosed) {
    error = "the server closed the connection";
    return Io::kFailed;
  }
  return io;
}

bool TlsSession::Pending() const {
  // True when decrypted bytes already sit inside OpenSSL, where polling the socket cannot see
  // them.
  return impl_->ssl && SSL_pending(impl_->ssl) > 0;
}

void TlsSession::Shutdown() {
  if (impl_->ssl) {
    ERR_clear_error();
    // A single call sends the close notification without waiting for the peer's. The queue is
    // cleared again so this call's errors cannot show up in a later message.
    SSL_shutdown(impl_->ssl);
    ERR_clear_error();
  }
}

}  // namespace vlm::net
