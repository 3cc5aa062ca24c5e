// An FTP client (RFC 959, 2228, 2428, 4217) on the line-protocol engine: AUTH TLS whenever the
// server takes it (PBSZ 0, PROT P), passive EPSV then PASV with the data channel always to the
// control connection's peer, active EPRT then PORT, TYPE I, the four usual proxy logins, and
// uploads under a temporary name renamed into place when complete. Each call returns false
// with LastError() holding a readable text, the server's own words included.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/net/line_protocol.h"

namespace vlm::ftp {

enum class FtpState {
  kDisconnected,
  kConnecting,
  kGreeting,
  kAuthTls,
  kProxyLogin,
  kLoggingIn,
  kReady,
  kChangingDirectory,
  kOpeningData,
  kStoring,
  kAwaitingConfirmation,
  kAborting,
  kRenaming,
  kDeleting,
  kQuitting,
  kBroken,  // the connection is unusable; only Disconnect remains
};
const char* FtpStateName(FtpState state);

// How a proxy is told the real site (FtpFirewallType).
enum class ProxyLogin {
  kNone = 0,
  kSiteCommand = 1,    // USER/PASS to the proxy, then SITE host
  kOpenCommand = 2,    // OPEN host
  kUserWithLogon = 3,  // USER/PASS to the proxy, then USER user@host
  kUserAtSite = 4,     // USER user@host[:port] and PASS, no proxy login
};

struct Proxy {
  ProxyLogin login = ProxyLogin::kNone;
  std::string host;
  int port = 21;
  std::string user, password;
};

// The host and port of a site text ("host", "host:2121", "[::1]:21", "ftp://host",
// "ftps://host"); `requireTls` is set for ftps://. Port 0 when the text names none.
void ParseSite(const std::string& site, std::string& host, int& port, bool& requireTls);

// The address and port of a PASV (227) and of an EPSV (229) reply text; false when unreadable.
bool ParsePasvReply(const std::string& text, std::string& address, int& port);
bool ParseEpsvReply(const std::string& text, int& port);

class FtpClient {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit FtpClient(Log log = {});
  ~FtpClient();

  int connectTimeoutSeconds = 60;
  // For each reply, and for each write to make headway.
  int replyTimeoutSeconds = 60;
  bool passive = true;
  // Asked while waiting on the server; true abandons the operation (LastError says so).
  std::function<bool()> interrupted;

  // Connects to the site (directly, or through the proxy when proxy.login is not kNone), reads
  // the greeting and secures the control connection with AUTH TLS when the server takes it. A
  // site written ftps://host fails when the server does not.
  bool Connect(const std::string& site, int port, const Proxy& proxy = {});
  bool Login(const std::string& user, const std::string& password);
  bool ChangeDirectory(const std::string& folder);
  // Uploads the local file as remoteName in the current folder: stored under a temporary name,
  // renamed into place when complete, the temporary file deleted on failure or cancel.
  // `progress` gets the bytes sent and the total; false from it cancels (ABOR).
  bool Upload(const std::string& localPath, const std::string& remoteName,
              const std::function<bool(std::size_t, std::size_t)>& progress = {});
  // QUIT when the connection is still usable.
  void Logout();
  void Disconnect();

  bool secure() const;
  const std::string& LastError() const { return lastError_; }
  FtpState state() const { return state_; }
  // The name the last upload was stored under before its rename.
  const std::string& temporaryName() const { return temporaryName_; }

 private:
  void SetState(FtpState next);
  bool Fail(const std::string& text);
  bool IoFailure(net::IoResult result, const std::string& step, const std::string& error);
  // A send/response pair whose reply must be of kind wantedKind (2 or 3).
  bool Expect(const std::string& command, int wantedKind, const std::string& step,
              net::Reply& reply, const std::string& shown = {});
  bool Greeting();
  bool StartTls();
  bool UserPass(const std::string& user, const std::string& password, const std::string& step);
  bool Store(int fd, std::size_t total, const std::string& name,
             const std::function<bool(std::size_t, std::size_t)>& progress);
  // After a cancel or a failed transfer: ABOR, and the temporary file removed.
  void CleanUp(bool abort);

  net::LineProtocolEngine engine_;
  FtpState state_ = FtpState::kDisconnected;
  std::string host_;     // the site's host, as the certificate must name it
  std::string tlsHost_;  // the host of the control connection's peer, for its certificate
  bool requireTls_ = false;
  ProxyLogin proxyLogin_ = ProxyLogin::kNone;
  std::string proxyTarget_;  // "host" or "host:port" as the proxy is told
  bool protectData_ = false;
  std::string lastError_;
  std::string temporaryName_;
  bool cancelled_ = false;
  bool ignoreCancel_ = false;
};

}  // namespace vlm::ftp
