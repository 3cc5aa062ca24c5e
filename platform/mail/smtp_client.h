// An SMTP client (RFC 5321) on the line-protocol engine: EHLO with a HELO fallback, STARTTLS
// whenever the server offers it and implicit TLS on port 465, AUTH PLAIN, LOGIN or CRAM-MD5,
// SIZE, dot-stuffing, progress and Cancel. Each call returns false with LastError() holding a
// readable text, the server's own words included when it refused a step.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/line_protocol.h"

namespace vlm::mail {

enum class SmtpState {
  kDisconnected,
  kConnecting,
  kGreeting,
  kEhlo,
  kHelo,
  kStartTls,
  kReady,
  kAuthenticating,
  kMailFrom,
  kRecipients,
  kData,
  kSendingBody,
  kAwaitingConfirmation,
  kQuitting,
  kBroken,  // the connection is unusable; only Disconnect remains
};
const char* SmtpStateName(SmtpState state);

// What the server's EHLO reply offered.
enum SmtpExtension : unsigned {
  kSmtpStartTls = 0x01,
  kSmtpSize = 0x02,
  kSmtp8BitMime = 0x04,
  kSmtpPipelining = 0x08,
  kSmtpAuthPlain = 0x10,
  kSmtpAuthLogin = 0x20,
  kSmtpAuth = 0x40,  // any AUTH mechanism at all
  kSmtpAuthCramMd5 = 0x80,
};
// Reads the extension flags and the SIZE limit (0 when none) of an EHLO reply's lines.
unsigned ParseEhloExtensions(const std::vector<std::string>& lines, unsigned long long& maxSize);

// Copies the message to out with every line that starts with "." given a second one, keeping
// `atLineStart` across calls; the caller adds the final ".".
void DotStuff(const char* data, std::size_t size, bool& atLineStart, std::string& out);

class SmtpClient {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit SmtpClient(Log log = {});
  ~SmtpClient();

  int connectTimeoutSeconds = 60;
  // The port on which TLS starts right away instead of through STARTTLS.
  int implicitTlsPort = 465;
  // For each reply, and for each write to make headway.
  int replyTimeoutSeconds = 60;
  // Asked while waiting on the server; true abandons the connection (LastError says so).
  std::function<bool()> interrupted;

  // Connects, reads the greeting, says EHLO (HELO when refused) and, when the server offers
  // STARTTLS or the port is 465, secures the connection; a failed TLS start never falls back
  // to plain text.
  bool Connect(const std::string& server, int port);
  unsigned extensions() const { return extensions_; }
  bool secure() const;
  // With the strongest mechanism the server offers (PLAIN, then LOGIN, then CRAM-MD5).
  bool Authenticate(const std::string& user, const std::string& password);
  // Sends the file at messagePath (CR LF lines) to every recipient. `progress` is told the
  // bytes of the file sent so far and the total, and may stop the send by returning false.
  bool SendMessage(const std::string& from, const std::vector<std::string>& recipients,
                   const std::string& messagePath,
                   const std::function<bool(std::size_t, std::size_t)>& progress = {});
  // QUIT when the connection is still usable, then closes it.
  void Disconnect();

  const std::string& LastError() const { return lastError_; }
  // The server may or may not have taken the message: the connection broke or the server went
  // quiet after the whole message had been sent.
  bool outcomeUnknown() const { return outcomeUnknown_; }
  SmtpState state() const { return state_; }

 private:
  void SetState(SmtpState next);
  bool Fail(const std::string& text);
  // A failed send or read: the text for the step, the connection marked broken.
  bool IoFailure(net::IoResult result, const std::string& step, const std::string& error);
  bool Expect(const std::string& command, int wantedKind, const std::string& step,
              net::Reply& reply, const std::string& shown = {});
  bool Hello();
  bool CheckAddress(const std::string& address, const char* what);

  net::LineProtocolEngine engine_;
  SmtpState state_ = SmtpState::kDisconnected;
  std::string server_;
  unsigned extensions_ = 0;
  unsigned long long maxSize_ = 0;
  std::string lastError_;
  bool outcomeUnknown_ = false;
  bool cancelled_ = false;
};

}  // namespace vlm::mail
