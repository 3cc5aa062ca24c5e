/*
 * Drives one FTP control connection through a fixed order of calls. Connect opens the socket,
 * reads the greeting, tries AUTH TLS and, through a proxy, names the real site. Login sends
 * USER/PASS and sets binary mode. Upload streams a file over a separate data connection under a
 * temporary name and then renames it. Each step moves state_ through SetState, and each public
 * call after Connect needs state_ to be kReady; a failed step restores kReady unless it closed the
 * connection and marked it kBroken. Every failure records LastError through Fail, and cancels
 * arrive through the engine's interrupted hook, which CleanUp and Logout mute with ignoreCancel_.
 */
#include "platform/ftp/ftp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace vlm::ftp {

namespace {

// Commands are single CRLF-terminated lines, so a CR or LF inside caller text would split it into
// two commands on the wire; callers refuse such text before sending.
bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// Closes the held descriptor when it leaves scope, so every early return in Upload and Store
// releases the local file and the listener; -1 means nothing to close.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0)
      ::close(fd);
  }
};

}  // namespace

// Names for the state changes the engine logs; the trailing return only serves values outside the
// enum.
const char* FtpStateName(FtpState state) {
  switch (state) {
    case FtpState::kDisconnected:
      return "disconnected";
    case FtpState::kConnecting:
      return "connecting";
    case FtpState::kGreeting:
      return "greeting";
    case FtpState::kAuthTls:
      return "AUTH TLS";
    case FtpState::kProxyLogin:
      return "proxy login";
    case FtpState::kLoggingIn:
      return "login";
    case FtpState::kReady:
      return "ready";
    case FtpState::kChangingDirectory:
      return "CWD";
    case FtpState::kOpeningData:
      return "opening data channel";
    case FtpState::kStoring:
      return "STOR";
    case FtpState::kAwaitingConfirmation:
      return "awaiting confirmation";
    case FtpState::kAborting:
      return "ABOR";
    case FtpState::kRenaming:
      return "RNFR/RNTO";
    case FtpState::kDeleting:
      return "DELE";
    case FtpState::kQuitting:
      return "QUIT";
    case FtpState::kBroken:
      return "broken";
  }
  return "?";
}

void ParseSite(const std::string& site, std::string& host, int& port, bool& requireTls) {
  std::string rest = site;
  requireTls = false;
  port = 0;
  // The scheme is compared case-insensitively; substr on a shorter text just returns all of it, so
  // short input compares unequal instead of throwing.
  auto lower = [](std::string s) {
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (lower(rest.substr(0, 7)) == "ftps://") {
    requireTls = true;
    rest = rest.substr(7);
  } else if (lower(rest.substr(0, 6)) == "ftp://") {
    rest = rest.substr(6);
  }
  // A path after the first slash is ignored; with no slash find gives npos and the whole text
  // stays.
  rest = rest.substr(0, rest.find('/'));
  std::string portText;
  // Bracketed IPv6 literal; without a closing bracket everything after '[' becomes the host and no
  // port is read.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
      portText = rest.substr(close + 2);
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    host = rest.substr(0, rest.find(':'));
    portText = rest.substr(rest.find(':') + 1);
  } else {
    host = rest;
  }
  int value = 0;
  // Only leading digits count, so "21x" gives 21; a value above 65535 is reported as 0, the same
  // as no port named.
  for (char c : portText) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535)
      break;
    value = value * 10 + (c - '0');
  }
  port = value <= 65535 ? value : 0;
}

bool ParsePasvReply(const std::string& text, std::string& address, int& port) {
  // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the numbers after the first digit run.
  const auto start =
      text.find_first_of("0123456789", text.find(' ') == std::string::npos ? 0 : text.find(' '));
  if (start == std::string::npos)
    return false;
  int v[6];
  int n = 0;
  std::size_t i = start;
  // Each of the six numbers must start with a digit and stay within 0..255, and each of the first
  // five must be followed by a comma.
  while (n < 6 && i < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[i])))
      return false;
    int value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + (text[i] - '0');
      if (value > 255)
        return false;
      ++i;
    }
    v[n++] = value;
    if (n < 6) {
      if (i >= text.size() || text[i] != ',')
        return false;
      ++i;
    }
  }
  if (n != 6)
    return false;
  address = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
            std::to_string(v[3]);
  port = v[4] * 256 + v[5];
  return port > 0;
}

// Example: "(|||6446|)" takes '|' as the delimiter, requires it three times, reads 6446 and then
// requires a closing '|'; any delimiter character is accepted.
bool ParseEpsvReply(const std::string& text, int& port) {
  // "229 Entering Extended Passive Mode (|||6446|)"
  const auto open = text.find('(');
  // open + 4 must lie inside the text, so the three delimiter reads below stay in range.
  if (open == std::string::npos || open + 4 >= text.size())
    return false;
  const char d = text[open + 1];
  if (text[open + 2] != d || text[open + 3] != d)
    return false;
  std::size_t i = open + 4;
  long value = 0;
  // The loop stops once value exceeds 65535, so a long digit run cannot overflow; the range check
  // below then rejects it.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value <= 65535)
    value = value * 10 + (text[i++] - '0');
  if (i >= text.size() || text[i] != d || value < 1 || value > 65535)
    return false;
  port = static_cast<int>(value);
  return true;
}

FtpClient::FtpClient(Log log) : engine_("FTP", std::move(log)) {
  // cancelled_ latches the first cancel so every later wait in the session aborts at once;
  // ignoreCancel_ lets CleanUp and Logout finish their exchanges despite it.
  engine_.connection().interrupted = [this] {
    if (ignoreCancel_)
      return false;
    if (cancelled_ || (interrupted && interrupted())) {
      cancelled_ = true;
      return true;
    }
    return false;
  };
}

// Closes the control connection without QUIT; Logout is the call that sends QUIT.
FtpClient::~FtpClient() {
  engine_.connection().Close();
}

bool FtpClient::secure() const {
  return engine_.connection().secure();
}

void FtpClient::SetState(FtpState next) {
  engine_.SetState(state_, next, FtpStateName);
}

// Always returns false so callers can write return Fail(...); the text also goes to the engine's
// log.
bool FtpClient::Fail(const std::string& text) {
  lastError_ = text;
  engine_.Note("FTP failure: " + text);
  return false;
}

// After a transport failure the position in the reply stream is unknown, so the connection is
// closed and marked kBroken before the error is worded.
bool FtpClient::IoFailure(net::IoResult result, const std::string& step, const std::string& error) {
  SetState(FtpState::kBroken);
  engine_.connection().Close();
  switch (result) {
    case net::IoResult::kInterrupted:
      return Fail("The FTP transfer was cancelled");
    case net::IoResult::kTimedOut:
      return Fail("The FTP server did not answer within " + std::to_string(replyTimeoutSeconds) +
                  " seconds (" + step + ")");
    case net::IoResult::kClosed:
      return Fail("The FTP server closed the connection (" + step + ")");
    default:
      return Fail(step + ": " + error);
  }
}

// Sends one command and compares the first digit of the reply (its kind) with wantedKind; shown is
// handed to Exchange in place of the command text, as UserPass does for PASS.
bool FtpClient::Expect(const std::string& command, int wantedKind, const std::string& step,
                       net::Reply& reply, const std::string& shown) {
  if (HasLineBreak(command)) {
    return Fail("Refused to send " + step + ": the text holds a line break");
  }
  std::string error;
  const net::IoResult result = engine_.Exchange(command, reply, error, shown);
  if (result != net::IoResult::kOk) {
    return IoFailure(result, step, error);
  }
  if (reply.kind() != wantedKind) {
    // 421 means the server is closing the control connection, so nothing more can be sent; other
    // refusals leave it usable.
    if (reply.code == 421) {
      SetState(FtpState::kBroken);
      engine_.connection().Close();
    }
    return Fail("The FTP server refused " + step + ": " + reply.Text());
  }
  return true;
}

bool FtpClient::Greeting() {
  SetState(FtpState::kGreeting);
  net::Reply reply;
  std::string error;
  net::IoResult result = engine_.ReadReply(reply, error);
  // 120: wait for the real greeting.
  while (result == net::IoResult::kOk && reply.kind() == 1)
    result = engine_.ReadReply(reply, error);
  if (result != net::IoResult::kOk) {
    return IoFailure(result, "waiting for the greeting", error);
  }
  // A greeting that is not 2xx ends the session: the connection is closed and marked kBroken.
  if (reply.kind() != 2) {
    SetState(FtpState::kBroken);
    engine_.connection().Close();
    return Fail("The FTP server refused the connection: " + reply.Text());
  }
  return true;
}

bool FtpClient::StartTls() {
  SetState(FtpState::kAuthTls);
  net::Reply reply;
  std::string error;
  net::IoResult result = engine_.Exchange("AUTH TLS", reply, error);
  if (result != net::IoResult::kOk) {
    return IoFailure(result, "AUTH TLS", error);
  }
  if (reply.code != 234) {
    if (requireTls_) {
      SetState(FtpState::kBroken);
      engine_.connection().Close();
      return Fail("The site is written ftps:// but the FTP server " + tlsHost_ +
                  " does not offer TLS (" + reply.Text() + "); nothing was sent unencrypted");
    }
    engine_.Note("The FTP server offers no TLS: the session goes unencrypted");
    return true;
  }
  // The handshake is given tlsHost_, the host actually dialled, which is the proxy when one is
  // used.
  result = engine_.connection().StartTls(tlsHost_, replyTimeoutSeconds, error);
  // A half-done handshake leaves the stream unusable for plain FTP, so the connection is closed.
  if (result != net::IoResult::kOk) {
    SetState(FtpState::kBroken);
    engine_.connection().Close();
    return Fail(result == net::IoResult::kInterrupted
                    ? "The FTP transfer was cancelled"
                    : "TLS could not be started with " + tlsHost_ + ": " + error +
                          "; nothing was sent unencrypted");
  }
  engine_.Note("FTP control connection secured with TLS");
  return true;
}

// A 3xx to USER asks for PASS; a 2xx means no password is needed and PASS is not sent. USER goes
// through Exchange directly, so the check below is the only one on the user name.
bool FtpClient::UserPass(const std::string& user, const std::string& password,
                         const std::string& step) {
  net::Reply reply;
  std::string error;
  if (HasLineBreak(user) || HasLineBreak(password)) {
    return Fail("Refused to send " + step + ": the text holds a line break");
  }
  const net::IoResult result = engine_.Exchange("USER " + user, reply, error);
  if (result != net::IoResult::kOk) {
    return IoFailure(result, step, error);
  }
  if (reply.kind() == 3) {
    return Expect("PASS " + password, 2, step, reply, "PASS <password>");
  }
  if (reply.kind() != 2) {
    return Fail("The FTP server refused " + step + ": " + reply.Text());
  }
  return true;
}

// Resets the per-session flags, then splits the site text; a port named in the site wins over the
// port argument. Through a proxy the socket goes to proxy.host:proxy.port, and the site is named
// later by the proxy login.
bool FtpClient::Connect(const std::string& site, int port, const Proxy& proxy) {
  lastError_.clear();
  cancelled_ = false;
  protectData_ = false;
  int sitePort = 0;
  ParseSite(site, host_, sitePort, requireTls_);
  if (sitePort == 0)
    sitePort = port;
  if (host_.empty()) {
    return Fail("No FTP site is given");
  }
  if (HasLineBreak(host_)) {
    return Fail("The FTP site \"" + site + "\" holds a line break");
  }
  // The engine holds its own timeout; CleanUp, Logout and Store shorten it and later restore it
  // from replyTimeoutSeconds.
  engine_.replyTimeoutSeconds = replyTimeoutSeconds;
  const bool viaProxy = proxy.login != ProxyLogin::kNone;
  const std::string connectHost = viaProxy ? proxy.host : host_;
  const int connectPort = viaProxy ? proxy.port : sitePort;
  if (connectHost.empty()) {
    return Fail("No FTP proxy address is given");
  }
  if (connectPort <= 0 || connectPort > 65535) {
    return Fail("No usable port is given for " + connectHost);
  }
  tlsHost_ = connectHost;
  SetState(FtpState::kConnecting);
  std::string error;
  const net::IoResult result =
      engine_.connection().Connect(connectHost, connectPort, connectTimeoutSeconds, error);
  if (result != net::IoResult::kOk) {
    SetState(FtpState::kDisconnected);
    return Fail(result == net::IoResult::kInterrupted ? "The FTP transfer was cancelled" : error);
  }
  // Greeting and StartTls set their own state and error when they fail.
  if (!Greeting() || !StartTls()) {
    return false;
  }
  proxyLogin_ = ProxyLogin::kNone;
  if (viaProxy) {
    SetState(FtpState::kProxyLogin);
    net::Reply reply;
    // The site as the proxy is to reach it: with a port only when the site text names one.
    std::string named = host_;
    int namedPort = 0;
    bool ftps = false;
    std::string ignored;
    // The site is parsed again only for the port it names itself, because sitePort may hold the
    // port argument, which the proxy is not to be told.
    ParseSite(site, ignored, namedPort, ftps);
    if (namedPort != 0)
      named += ":" + std::to_string(namedPort);
    proxyTarget_ = named;
    proxyLogin_ = proxy.login;
    // kUserAtSite needs no exchange here, since Login sends user@site; kUserWithLogon logs in to
    // the proxy now and also sends user@site at Login.
    switch (proxy.login) {
      case ProxyLogin::kSiteCommand:
        if (!UserPass(proxy.user, proxy.password, "the proxy login of " + proxy.user) ||
            !Expect("SITE " + named, 2, "SITE " + named, reply))
          return false;
        break;
      case ProxyLogin::kOpenCommand:
        if (!Expect("OPEN " + named, 2, "OPEN " + named, reply))
          return false;
        break;
      case ProxyLogin::kUserWithLogon:
        if (!UserPass(proxy.user, proxy.password, "the proxy login of " + proxy.user))
          return false;
        break;
      default:
        break;  // USER user@site names the site at the login
    }
  }
  SetState(FtpState::kReady);
  return true;
}

bool FtpClient::Login(const std::string& user, const std::string& password) {
  // When not ready, the last recorded error is repeated so the caller sees why the session ended.
  if (state_ != FtpState::kReady) {
    return Fail(lastError_.empty() ? "Not connected to the FTP server" : lastError_);
  }
  SetState(FtpState::kLoggingIn);
  const bool atSite =
      proxyLogin_ == ProxyLogin::kUserWithLogon || proxyLogin_ == ProxyLogin::kUserAtSite;
  // Example: user u with proxyTarget_ "host:2121" sends USER u@host:2121.
  const std::string login = atSite ? user + "@" + proxyTarget_ : user;
  // A refused login leaves the session in kReady so another login can be tried, unless the failure
  // closed the connection.
  if (!UserPass(login, password, "the login of " + user)) {
    if (state_ != FtpState::kBroken)
      SetState(FtpState::kReady);
    return false;
  }
  net::Reply reply;
  // On a TLS control connection the data channel is protected too: PBSZ 0 must come before PROT P,
  // and protectData_ makes Store start TLS on every data connection.
  if (engine_.connection().secure()) {
    if (!Expect("PBSZ 0", 2, "PBSZ 0", reply) ||
        !Expect("PROT P", 2, "the protection of the data channel (PROT P)", reply)) {
      return false;
    }
    protectData_ = true;
  }
  // Binary mode, so the file arrives byte for byte without line-ending conversion.
  if (!Expect("TYPE I", 2, "binary transfers (TYPE I)", reply)) {
    return false;
  }
  SetState(FtpState::kReady);
  return true;
}

bool FtpClient::ChangeDirectory(const std::string& folder) {
  if (state_ != FtpState::kReady) {
    return Fail(lastError_.empty() ? "Not connected to the FTP server" : lastError_);
  }
  SetState(FtpState::kChangingDirectory);
  net::Reply reply;
  if (!Expect("CWD " + folder, 2, "the change to the folder " + folder, reply)) {
    if (state_ != FtpState::kBroken)
      SetState(FtpState::kReady);
    return false;
  }
  SetState(FtpState::kReady);
  return true;
}

// The file is stored under a hidden temporary name and then moved with RNFR/RNTO, so remoteName
// never holds a partial file. Example: process 4242 uploading report.pdf stores
// .vlm-4242-report.pdf.part.
bool FtpClient::Upload(const std::string& localPath, const std::string& remoteName,
                       const std::function<bool(std::size_t, std::size_t)>& progress) {
  if (state_ != FtpState::kReady) {
    return Fail(lastError_.empty() ? "Not connected to the FTP server" : lastError_);
  }
  // The name is echoed in the error with CR and LF replaced by '?', so the message stays on one
  // line.
  if (remoteName.empty() || HasLineBreak(remoteName)) {
    std::string shown = remoteName;
    std::replace_if(
        shown.begin(), shown.end(), [](char c) { return c == '\r' || c == '\n'; }, '?');
    return Fail("The file name \"" + shown +
                "\" cannot be sent to an FTP server: it is empty or holds a line break");
  }
  FdCloser file{::open(localPath.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    return Fail("Cannot read " + localPath + ": " + std::strerror(errno));
  }
  struct stat st {};
  ::fstat(file.fd, &st);
  // total only feeds the progress callback; reading goes on until end of file.
  const std::size_t total = static_cast<std::size_t>(st.st_size);
  // temporaryName_ stays set after Upload, so CleanUp can delete it and callers can read it
  // through temporaryName().
  temporaryName_ = ".vlm-" + std::to_string(::getpid()) + "-" + remoteName + ".part";
  if (!Store(file.fd, total, temporaryName_, progress)) {
    if (state_ != FtpState::kBroken)
      SetState(FtpState::kReady);
    return false;
  }
  SetState(FtpState::kRenaming);
  net::Reply reply;
  // RNFR must answer 3xx (waiting for RNTO) before RNTO is sent; a failed rename deletes the
  // temporary file without ABOR, as no transfer is running.
  if (!Expect("RNFR " + temporaryName_, 3, "the rename of " + temporaryName_, reply) ||
      !Expect("RNTO " + remoteName, 2, "the rename to " + remoteName, reply)) {
    CleanUp(false);
    return false;
  }
  SetState(FtpState::kReady);
  return true;
}

// Opens a data connection, announces STOR, streams the file and waits for the final reply.
// Failures after STOR call CleanUp, which aborts the transfer and removes the partial file;
// failures before STOR just return, and Upload resets the state.
bool FtpClient::Store(int fd, std::size_t total, const std::string& name,
                      const std::function<bool(std::size_t, std::size_t)>& progress) {
  net::LineConnection& control = engine_.connection();
  net::LineConnection data;
  // The data connection shares the control connection's cancel hook, so a cancel also stops waits
  // on it.
  data.interrupted = control.interrupted;
  net::Reply reply;
  std::string error;
  SetState(FtpState::kOpeningData);
  FdCloser listener;
  const std::string peer = control.PeerAddress();
  // A colon in the peer's address marks IPv6, which PASV and PORT cannot express, so only EPSV and
  // EPRT are tried there.
  const bool v6 = peer.find(':') != std::string::npos;
  if (passive) {
    int port = 0;
    // EPSV first; any reply other than a readable 229 makes IPv4 fall back to PASV.
    net::IoResult result = engine_.Exchange("EPSV", reply, error);
    if (result != net::IoResult::kOk)
      return IoFailure(result, "EPSV", error);
    if (reply.code != 229 || !ParseEpsvReply(reply.Text(), port)) {
      if (v6) {
        return Fail("The FTP server refused passive mode (EPSV): " + reply.Text());
      }
      if (!Expect("PASV", 2, "passive mode (PASV)", reply))
        return false;
      std::string named;
      if (!ParsePasvReply(reply.Text(), named, port)) {
        return Fail("The FTP server's passive mode reply cannot be read: " + reply.Text());
      }
      if (named != peer) {
        // Only the host we logged in to gets our data: a reply naming another is not followed.
        engine_.Note("PASV names " + named + "; the data channel goes to " + peer);
      }
    }
    // In both passive forms the data connection goes to the control connection's peer; only the
    // port comes from the reply.
    result = data.Connect(peer, port, connectTimeoutSeconds, error);
    if (result != net::IoResult::kOk) {
      return Fail(result == net::IoResult::kInterrupted ? "The FTP transfer was cancelled"
                                                        : "The data channel: " + error);
    }
  } else {
    // Active mode: a listener on the control connection's local address with port 0, so the kernel
    // picks a free port, which the second getsockname reads back.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(control.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = 0;
    else
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = 0;
    listener.fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.fd < 0 ||
        ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.fd, 1) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return Fail(std::string("Cannot open a port for the data channel: ") + std::strerror(errno));
    }
    const int port =
        ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    const std::string local = control.LocalAddress();
    const std::string eprt =
        std::string("EPRT |") + (v6 ? "2" : "1") + "|" + local + "|" + std::to_string(port) + "|";
    net::IoResult result = engine_.Exchange(eprt, reply, error);
    if (result != net::IoResult::kOk)
      return IoFailure(result, "EPRT", error);
    if (reply.kind() != 2) {
      if (v6)
        return Fail("The FTP server refused active mode (EPRT): " + reply.Text());
      std::string port4 =
          "PORT " + local + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
      std::replace(port4.begin() + 5, port4.end(), '.', ',');
      if (!Expect(port4, 2, "active mode (PORT)", reply))
        return false;
    }
  }
  SetState(FtpState::kStoring);
  net::IoResult result = engine_.Exchange("STOR " + name, reply, error);
  if (result != net::IoResult::kOk)
    return IoFailure(result, "STOR " + name, error);
  // Only a preliminary 1xx reply means the server is ready to take data; anything else counts as a
  // refusal.
  if (reply.kind() != 1) {
    return Fail("The FTP server refused the upload of " + name + ": " + reply.Text());
  }
  if (!passive) {
    // The server connects to us now.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(connectTimeoutSeconds);
    // The listener is polled in 100 ms slices, so a cancel is noticed within that time, until
    // connectTimeoutSeconds pass.
    for (;;) {
      if (control.interrupted && control.interrupted()) {
        CleanUp(true);
        return Fail("The FTP transfer was cancelled");
      }
      pollfd p{listener.fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0)
        break;
      if (std::chrono::steady_clock::now() >= deadline) {
        CleanUp(true);
        return Fail("The FTP server did not open the data channel within " +
                    std::to_string(connectTimeoutSeconds) + " seconds");
      }
    }
    const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      CleanUp(true);
      return Fail(std::string("The data channel: ") + std::strerror(errno));
    }
    data.Adopt(accepted);
  }
  // TLS on the data channel starts only after STOR was answered and the socket is connected, in
  // both modes.
  if (protectData_) {
    result = data.StartTls(tlsHost_, replyTimeoutSeconds, error);
    if (result != net::IoResult::kOk) {
      data.Close();
      CleanUp(true);
      return Fail(result == net::IoResult::kInterrupted
                      ? "The FTP transfer was cancelled"
                      : "TLS could not be started on the data channel: " + error);
    }
  }
  // Reads go in chunks of 1 MiB. Progress is asked once with 0 before any data, so the caller can
  // cancel before anything is sent.
  std::vector<char> chunk(1 << 20);
  std::size_t done = 0;
  if (progress && !progress(0, total)) {
    data.Close();
    CleanUp(true);
    return Fail("The FTP transfer was cancelled");
  }
  // EINTR retries the read; a read of 0 bytes is end of file.
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const std::string reason = std::strerror(errno);
      data.Close();
      CleanUp(true);
      return Fail("Cannot read the local file: " + reason);
    }
    if (n == 0)
      break;
    // The send callback counts bytes within this chunk, and base turns that into a file offset: in
    // the third chunk base is 2 MiB, so 300 KiB sent reports 2 MiB + 300 KiB. False from the
    // callback cancels the send.
    const std::size_t base = done;
    const std::size_t length = static_cast<std::size_t>(n);
    result = data.Send(std::string_view(chunk.data(), length), replyTimeoutSeconds, error,
                       [&](std::size_t sent) {
                         if (cancelled_ || (interrupted && interrupted())) {
                           cancelled_ = true;
                           return false;
                         }
                         return !progress || progress(base + std::min(sent, length), total);
                       });
    if (result != net::IoResult::kOk) {
      data.Close();
      // The server's own words on why it stopped taking the data, when it said any.
      std::string reason;
      if (result != net::IoResult::kInterrupted) {
        // A short read of 2 seconds with cancels muted, to catch a 4xx or 5xx the server may have
        // sent before dropping the data connection.
        ignoreCancel_ = true;
        engine_.replyTimeoutSeconds = 2;
        std::string ignored;
        if (engine_.ReadReply(reply, ignored) == net::IoResult::kOk && reply.kind() >= 4)
          reason = reply.Text();
        engine_.replyTimeoutSeconds = replyTimeoutSeconds;
        ignoreCancel_ = false;
      }
      CleanUp(true);
      if (result == net::IoResult::kInterrupted)
        return Fail("The FTP transfer was cancelled");
      if (result == net::IoResult::kTimedOut)
        return Fail("The FTP server took no data for " + std::to_string(replyTimeoutSeconds) +
                    " seconds");
      return Fail("The upload of " + name + " failed: " + (reason.empty() ? error : reason));
    }
    done += length;
  }
  // Closing the data connection is what tells the server the file is complete; the final reply is
  // read only afterwards.
  result = data.FinishSending(replyTimeoutSeconds, error);
  data.Close();
  if (result == net::IoResult::kInterrupted) {
    CleanUp(true);
    return Fail("The FTP transfer was cancelled");
  }
  SetState(FtpState::kAwaitingConfirmation);
  result = engine_.ReadReply(reply, error);
  // A failed read of the final reply leaves the server's state unknown, so the connection is
  // broken; only a cancel still tries CleanUp.
  if (result != net::IoResult::kOk) {
    if (result == net::IoResult::kInterrupted) {
      CleanUp(true);
      return Fail("The FTP transfer was cancelled");
    }
    return IoFailure(result, "the upload of " + name, error);
  }
  // A 4xx or 5xx final reply already ended the transfer, so CleanUp sends only DELE, without ABOR.
  if (reply.kind() != 2) {
    CleanUp(false);
    return Fail("The FTP server refused the upload of " + name + ": " + reply.Text());
  }
  return true;
}

// Does nothing on a closed or broken connection, and waits at most 1 second per reply. A failed
// send or read marks the connection broken and closes it; otherwise the session returns to kReady.
void FtpClient::CleanUp(bool abort) {
  net::LineConnection& control = engine_.connection();
  if (!control.open() || state_ == FtpState::kBroken) {
    return;
  }
  // A cancel must not stop the clean-up, but it may not take long either.
  ignoreCancel_ = true;
  engine_.replyTimeoutSeconds = 1;
  std::string error;
  net::Reply reply;
  bool usable = true;
  if (abort) {
    SetState(FtpState::kAborting);
    usable = engine_.Send("ABOR", error) == net::IoResult::kOk;
    // 426 for the broken transfer, then 226 for the ABOR; some servers send only one.
    while (usable && engine_.ReadReply(reply, error) == net::IoResult::kOk) {
      // Any 2xx ends the wait, while a 4xx such as 426 keeps it reading. A read timeout also ends
      // the loop without clearing usable, which depends only on the ABOR being sent.
      if (reply.kind() == 2 && reply.code != 226 && reply.code != 225)
        break;
      if (reply.code == 226 || reply.code == 225)
        break;
    }
  }
  // The temporary file is deleted whether or not the ABOR was answered, as long as the ABOR could
  // be sent.
  if (usable && !temporaryName_.empty()) {
    SetState(FtpState::kDeleting);
    usable = engine_.Exchange("DELE " + temporaryName_, reply, error) == net::IoResult::kOk;
    // A late 226 from the ABOR comes before the DELE's answer.
    if (usable && (reply.code == 226 || reply.code == 225))
      usable = engine_.ReadReply(reply, error) == net::IoResult::kOk;
  }
  engine_.replyTimeoutSeconds = replyTimeoutSeconds;
  ignoreCancel_ = false;
  if (usable) {
    SetState(FtpState::kReady);
  } else {
    SetState(FtpState::kBroken);
    control.Close();
  }
}

// Sends QUIT with a short wait: at most 10 seconds, 1 after a cancel, and never more than
// replyTimeoutSeconds. The reply is ignored, and the socket stays open until Disconnect.
void FtpClient::Logout() {
  net::LineConnection& control = engine_.connection();
  if (control.open() && state_ != FtpState::kBroken) {
    SetState(FtpState::kQuitting);
    ignoreCancel_ = true;
    engine_.replyTimeoutSeconds = std::min(replyTimeoutSeconds, cancelled_ ? 1 : 10);
    net::Reply reply;
    std::string error;
    engine_.Exchange("QUIT", reply, error);
    engine_.replyTimeoutSeconds = replyTimeoutSeconds;
    ignoreCancel_ = false;
  }
}

// Closes without QUIT and resets the state to kDisconnected, from any state including kBroken.
void FtpClient::Disconnect() {
  engine_.connection().Close();
  SetState(FtpState::kDisconnected);
}

}  // namespace vlm::ftp
