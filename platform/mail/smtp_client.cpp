/*
 * Runs one SMTP client session through engine_, which sends command lines, reads replies, logs and
 * records state changes. Connect opens the connection (with TLS at once on implicitTlsPort), reads
 * the greeting and says EHLO or HELO. It upgrades with STARTTLS when offered and ends at kReady.
 * Authenticate and SendMessage require kReady and return to it after success or a refusal that
 * leaves the session usable. Disconnect says QUIT unless the session is broken or cancelled. The
 * extensions_ and maxSize_ learned from EHLO steer later steps. Failures go through Fail, which
 * keeps the reason in lastError_. I/O failures also close the connection and mark the state
 * kBroken.
 */
#include "platform/mail/smtp_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/mail/base64.h"

namespace vlm::mail {

namespace {

std::string Upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// This is the EHLO argument. Any character other than a letter, digit, "-" or "." becomes "-", and
// a failed or empty lookup gives "localhost".
std::string LocalName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    return "localhost";
  }
  for (char* c = host; *c; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '.') {
      *c = '-';
    }
  }
  return host;
}

// Computes the CRAM-MD5 digest: HMAC-MD5 keyed with the password over the decoded challenge, as
// lowercase hex. MD5's 16 bytes give 32 digits.
std::string HexHmacMd5(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

}  // namespace

// Gives names for the log lines written by engine_.SetState. "?" is returned only for a value
// outside the enumeration.
const char* SmtpStateName(SmtpState state) {
  switch (state) {
    case SmtpState::kDisconnected:
      return "disconnected";
    case SmtpState::kConnecting:
      return "connecting";
    case SmtpState::kGreeting:
      return "greeting";
    case SmtpState::kEhlo:
      return "EHLO";
    case SmtpState::kHelo:
      return "HELO";
    case SmtpState::kStartTls:
      return "STARTTLS";
    case SmtpState::kReady:
      return "ready";
    case SmtpState::kAuthenticating:
      return "AUTH";
    case SmtpState::kMailFrom:
      return "MAIL FROM";
    case SmtpState::kRecipients:
      return "RCPT TO";
    case SmtpState::kData:
      return "DATA";
    case SmtpState::kSendingBody:
      return "sending message";
    case SmtpState::kAwaitingConfirmation:
      return "awaiting confirmation";
    case SmtpState::kQuitting:
      return "QUIT";
    case SmtpState::kBroken:
      return "broken";
  }
  return "?";
}

// Each reply line after the first names one extension and its parameters. Keywords and mechanisms
// are compared in uppercase. maxSize stays 0 when SIZE has no number, and SendMessage treats 0 as
// no limit.
unsigned ParseEhloExtensions(const std::vector<std::string>& lines, unsigned long long& maxSize) {
  unsigned flags = 0;
  maxSize = 0;
  // The first line is the server's greeting, not an extension.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    std::string keyword;
    words >> keyword;
    keyword = Upper(keyword);
    if (keyword == "STARTTLS") {
      flags |= kSmtpStartTls;
    } else if (keyword == "SIZE") {
      flags |= kSmtpSize;
      unsigned long long limit = 0;
      if (words >> limit) {
        maxSize = limit;
      }
    } else if (keyword == "8BITMIME") {
      flags |= kSmtp8BitMime;
    } else if (keyword == "PIPELINING") {
      flags |= kSmtpPipelining;
    } else if (keyword == "AUTH" || keyword.rfind("AUTH=", 0) == 0) {
      std::string mechanism = keyword.size() > 5 ? keyword.substr(5) : "";
      do {
        mechanism = Upper(mechanism);
        if (mechanism == "PLAIN")
          flags |= kSmtpAuthPlain | kSmtpAuth;
        else if (mechanism == "LOGIN")
          flags |= kSmtpAuthLogin | kSmtpAuth;
        else if (mechanism == "CRAM-MD5")
          flags |= kSmtpAuthCramMd5 | kSmtpAuth;
        else if (!mechanism.empty())
          flags |= kSmtpAuth;
      } while (words >> mechanism);
    }
  }
  return flags;
}

// Doubles a "." that starts a line so the server does not take it for the end of the data.
// atLineStart carries over between calls, so when one chunk ends in "\n" and the next begins ".x",
// the second gives "..x". A line starts only after LF.
void DotStuff(const char* data, std::size_t size, bool& atLineStart, std::string& out) {
  std::size_t start = 0;
  while (start < size) {
    if (atLineStart && data[start] == '.') {
      out += '.';
    }
    const void* newline = std::memchr(data + start, '\n', size - start);
    const std::size_t end =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1 : size;
    out.append(data + start, end - start);
    atLineStart = newline != nullptr;
    start = end;
  }
}

SmtpClient::SmtpClient(Log log) : engine_("SMTP", std::move(log)) {
  // Checks the caller's interrupted callback for the connection and latches cancelled_, so
  // Disconnect skips QUIT once a wait was cancelled.
  engine_.connection().interrupted = [this] {
    if (interrupted && interrupted()) {
      cancelled_ = true;
      return true;
    }
    return false;
  };
}

// Closes without QUIT; Disconnect is the path that sends it.
SmtpClient::~SmtpClient() {
  engine_.connection().Close();
}

bool SmtpClient::secure() const {
  return engine_.connection().secure();
}

void SmtpClient::SetState(SmtpState next) {
  engine_.SetState(state_, next, SmtpStateName);
}

bool SmtpClient::Fail(const std::string& text) {
  lastError_ = text;
  engine_.Note("SMTP failure: " + text);
  return false;
}

// Any I/O failure leaves the connection closed and the state kBroken. During kAwaitingConfirmation
// the whole message and its end mark were already sent, so outcomeUnknown_ is set and the reason
// says delivery is uncertain, unlike a failure at an earlier step.
bool SmtpClient::IoFailure(net::IoResult result, const std::string& step,
                           const std::string& error) {
  const SmtpState during = state_;
  SetState(SmtpState::kBroken);
  engine_.connection().Close();
  if (during == SmtpState::kAwaitingConfirmation) {
    outcomeUnknown_ = true;
    std::string what;
    switch (result) {
      case net::IoResult::kTimedOut:
        what = "the server did not confirm it within " + std::to_string(replyTimeoutSeconds) +
               " seconds";
        break;
      case net::IoResult::kInterrupted:
        what = "the wait for the server's confirmation was cancelled";
        break;
      case net::IoResult::kClosed:
        what = "the server closed the connection before confirming it";
        break;
      default:
        what = "the connection failed before the server confirmed it (" + error + ")";
    }
    return Fail("The whole message was sent, but " + what +
                "; the outcome is unknown: the message may or may not be delivered");
  }
  switch (result) {
    case net::IoResult::kInterrupted:
      return Fail("Sending was cancelled");
    case net::IoResult::kTimedOut:
      return Fail("The server did not answer within " + std::to_string(replyTimeoutSeconds) +
                  " seconds (" + step + ")");
    case net::IoResult::kClosed:
      return Fail("The server closed the connection (" + step + ")");
    default:
      return Fail(step + ": " + error);
  }
}

bool SmtpClient::Expect(const std::string& command, int wantedKind, const std::string& step,
                        net::Reply& reply, const std::string& shown) {
  std::string error;
  const net::IoResult result = engine_.Exchange(command, reply, error, shown);
  if (result != net::IoResult::kOk) {
    return IoFailure(result, step, error);
  }
  // wantedKind is matched against reply.kind(); DATA passes 3 because its go-ahead is not a
  // completion. A 421 reply also closes the session, while other refusals leave the connection
  // open.
  if (reply.kind() != wantedKind) {
    if (reply.code == 421) {
      // The server is closing the session: nothing more will be heard.
      SetState(SmtpState::kBroken);
      engine_.connection().Close();
    }
    return Fail("The server refused " + step + ": " + reply.Text());
  }
  return true;
}

bool SmtpClient::Hello() {
  net::Reply reply;
  SetState(SmtpState::kEhlo);
  std::string error;
  const std::string name = LocalName();
  net::IoResult result = engine_.Exchange("EHLO " + name, reply, error);
  if (result != net::IoResult::kOk) {
    return IoFailure(result, "EHLO", error);
  }
  // A kind 5 reply leads to HELO. Any other refusal ends here, and a 421 also closes the
  // connection.
  if (reply.kind() == 2) {
    extensions_ = ParseEhloExtensions(reply.lines, maxSize_);
    return true;
  }
  if (reply.kind() != 5) {
    if (reply.code == 421) {
      SetState(SmtpState::kBroken);
      engine_.connection().Close();
    }
    return Fail("The server refused EHLO: " + reply.Text());
  }
  // A server that does not know EHLO offers no extensions.
  SetState(SmtpState::kHelo);
  extensions_ = 0;
  maxSize_ = 0;
  return Expect("HELO " + name, 2, "HELO", reply);
}

// Resets the per-session results first, so lastError_, outcomeUnknown_ and cancelled_ describe
// only this attempt.
bool SmtpClient::Connect(const std::string& server, int port) {
  lastError_.clear();
  outcomeUnknown_ = false;
  cancelled_ = false;
  extensions_ = 0;
  server_ = server;
  net::LineConnection& connection = engine_.connection();
  engine_.replyTimeoutSeconds = replyTimeoutSeconds;
  SetState(SmtpState::kConnecting);
  std::string error;
  net::IoResult result = connection.Connect(server, port, connectTimeoutSeconds, error);
  if (result != net::IoResult::kOk) {
    SetState(SmtpState::kDisconnected);
    return Fail(result == net::IoResult::kInterrupted ? "Connecting was cancelled" : error);
  }
  // On the implicit TLS port the handshake comes before the greeting. The STARTTLS step below runs
  // only while the connection is not secure.
  if (port == implicitTlsPort) {
    SetState(SmtpState::kStartTls);
    result = connection.StartTls(server, replyTimeoutSeconds, error);
    if (result != net::IoResult::kOk) {
      SetState(SmtpState::kBroken);
      connection.Close();
      return Fail(result == net::IoResult::kInterrupted
                      ? "Connecting was cancelled"
                      : "TLS could not be started with " + server + ": " + error);
    }
    engine_.Note("SMTP connection secured with TLS from the start (port " + std::to_string(port) +
                 ")");
  }
  SetState(SmtpState::kGreeting);
  net::Reply reply;
  result = engine_.ReadReply(reply, error);
  if (result != net::IoResult::kOk) {
    return IoFailure(result, "waiting for the greeting", error);
  }
  if (reply.kind() != 2) {
    SetState(SmtpState::kBroken);
    connection.Close();
    return Fail("The server refused the connection: " + reply.Text());
  }
  if (!Hello()) {
    return false;
  }
  // STARTTLS is used only when offered. A server that does not offer it is talked to in plain
  // text, which Authenticate notes in the log.
  if (!connection.secure() && (extensions_ & kSmtpStartTls)) {
    SetState(SmtpState::kStartTls);
    if (!Expect("STARTTLS", 2, "STARTTLS", reply)) {
      // Offered and then refused: we do not carry on in plain text.
      SetState(SmtpState::kBroken);
      connection.Close();
      // Expect has already set lastError_ through Fail, so this note is appended to its reason.
      lastError_ += "; nothing was sent unencrypted";
      return false;
    }
    result = connection.StartTls(server, replyTimeoutSeconds, error);
    if (result != net::IoResult::kOk) {
      SetState(SmtpState::kBroken);
      connection.Close();
      return Fail(result == net::IoResult::kInterrupted
                      ? "Connecting was cancelled"
                      : "TLS could not be started with " + server + ": " + error +
                            "; nothing was sent unencrypted");
    }
    engine_.Note("SMTP connection secured with STARTTLS");
    // What the server offered in the clear may have been tampered with: ask again.
    if (!Hello()) {
      return false;
    }
  }
  SetState(SmtpState::kReady);
  return true;
}

bool SmtpClient::Authenticate(const std::string& user, const std::string& password) {
  if (state_ != SmtpState::kReady) {
    return Fail("Not connected to the SMTP server");
  }
  if (!engine_.connection().secure()) {
    engine_.Note("Authenticating over an unencrypted connection: the server offers no STARTTLS");
  }
  SetState(SmtpState::kAuthenticating);
  net::Reply reply;
  std::string error;
  const std::string step = "the login of " + user;
  // A 235 reply is the only success. A 421 closes the session; any other code returns to kReady so
  // the caller may try again or disconnect.
  auto finish = [&](const net::Reply& r) {
    if (r.code != 235) {
      if (r.code == 421) {
        SetState(SmtpState::kBroken);
        engine_.connection().Close();
      } else {
        SetState(SmtpState::kReady);
      }
      return Fail("The server refused " + step + ": " + r.Text());
    }
    SetState(SmtpState::kReady);
    return true;
  };
  // Sends one step, with a shown text that keeps the credentials out of the log. IoFailure has
  // already recorded any I/O failure, so the caller just returns false.
  auto exchange = [&](const std::string& command, const std::string& shown) {
    const net::IoResult result = engine_.Exchange(command, reply, error, shown);
    if (result != net::IoResult::kOk) {
      IoFailure(result, step, error);
      return false;
    }
    return true;
  };
  // Only the first mechanism the server offered is used, checked in this order: PLAIN, then LOGIN,
  // then CRAM-MD5.
  if (extensions_ & kSmtpAuthPlain) {
    std::string credentials;
    // PLAIN credentials are NUL, user, NUL, password, with an empty authorisation identity.
    credentials += '\0';
    credentials += user;
    credentials += '\0';
    credentials += password;
    if (!exchange("AUTH PLAIN " + Base64Encode(credentials), "AUTH PLAIN <credentials>")) {
      return false;
    }
    if (reply.code == 334 &&
        !exchange(Base64Encode(credentials), "<credentials>")) {  // no initial response taken
      return false;
    }
    return finish(reply);
  }
  if (extensions_ & kSmtpAuthLogin) {
    if (!exchange("AUTH LOGIN", "AUTH LOGIN")) {
      return false;
    }
    // Each LOGIN step is sent only while the server keeps asking with 334. Any other reply goes
    // straight to finish, which judges it.
    if (reply.code == 334 && !exchange(Base64Encode(user), "<user>")) {
      return false;
    }
    if (reply.code == 334 && !exchange(Base64Encode(password), "<password>")) {
      return false;
    }
    return finish(reply);
  }
  if (extensions_ & kSmtpAuthCramMd5) {
    if (!exchange("AUTH CRAM-MD5", "AUTH CRAM-MD5")) {
      return false;
    }
    if (reply.code == 334) {
      std::string challenge;
      // The challenge is the base64 text of the first reply line. It is decoded before hashing,
      // and the response "user digest" is base64-encoded.
      if (reply.lines.empty() || !Base64Decode(reply.lines.front(), challenge)) {
        SetState(SmtpState::kReady);
        return Fail("The server's CRAM-MD5 challenge is not base64: " + reply.Text());
      }
      if (!exchange(Base64Encode(user + " " + HexHmacMd5(password, challenge)), "<response>")) {
        return false;
      }
    }
    return finish(reply);
  }
  SetState(SmtpState::kReady);
  return Fail("The server offers no login method that Vellomar knows (PLAIN, LOGIN, CRAM-MD5)");
}

bool SmtpClient::CheckAddress(const std::string& address, const char* what) {
  const bool bad =
      address.empty() || std::any_of(address.begin(), address.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x21 || c == 0x7F || c == '<' || c == '>';
      });
  if (bad) {
    return Fail(std::string("The ") + what + " address \"" + address +
                "\" is not a usable e-mail address");
  }
  return true;
}

bool SmtpClient::SendMessage(const std::string& from, const std::vector<std::string>& recipients,
                             const std::string& messagePath,
                             const std::function<bool(std::size_t, std::size_t)>& progress) {
  outcomeUnknown_ = false;
  if (state_ != SmtpState::kReady) {
    // When the session broke earlier, its reason is repeated instead of a generic one.
    return Fail(lastError_.empty() ? "Not connected to the SMTP server" : lastError_);
  }
  if (recipients.empty()) {
    return Fail("No recipient address is given");
  }
  if (!CheckAddress(from, "sender")) {
    return false;
  }
  for (const std::string& to : recipients) {
    if (!CheckAddress(to, "recipient")) {
      return false;
    }
  }
  const int fd = ::open(messagePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail("Cannot read the message file " + messagePath + ": " + std::strerror(errno));
  }
  // Closes the message file on every return below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  ::fstat(fd, &st);
  const std::size_t total = static_cast<std::size_t>(st.st_size);
  // With a SIZE limit from EHLO, an oversized message is refused before any transaction starts. A
  // limit of 0 means none was given.
  if ((extensions_ & kSmtpSize) && maxSize_ > 0 && total > maxSize_) {
    return Fail("The message of " + std::to_string(total) + " bytes is larger than the " +
                std::to_string(maxSize_) + " bytes the server accepts");
  }

  net::Reply reply;
  SetState(SmtpState::kMailFrom);
  std::string mail = "MAIL FROM:<" + from + ">";
  if (extensions_ & kSmtpSize) {
    // Declaring the size lets the server refuse an oversized message before the body is sent.
    mail += " SIZE=" + std::to_string(total);
  }
  if (!Expect(mail, 2, "the sender " + from, reply)) {
    if (state_ != SmtpState::kBroken)
      SetState(SmtpState::kReady);
    return false;
  }
  SetState(SmtpState::kRecipients);
  for (const std::string& to : recipients) {
    // A refused recipient aborts the whole send. RSET drops the transaction already begun, its
    // reply is ignored, and the session goes back to kReady.
    if (!Expect("RCPT TO:<" + to + ">", 2, "the recipient " + to, reply)) {
      if (state_ != SmtpState::kBroken) {
        net::Reply ignored;
        std::string error;
        engine_.Exchange("RSET", ignored, error);
        SetState(SmtpState::kReady);
      }
      return false;
    }
  }
  SetState(SmtpState::kData);
  if (!Expect("DATA", 3, "the message (DATA)", reply)) {
    if (state_ != SmtpState::kBroken)
      SetState(SmtpState::kReady);
    return false;
  }

  SetState(SmtpState::kSendingBody);
  net::LineConnection& connection = engine_.connection();
  std::vector<char> chunk(1 << 20);
  std::string stuffed;
  stuffed.reserve(chunk.size() + chunk.size() / 16);
  bool atLineStart = true;
  bool endsWithNewline = true;
  std::size_t done = 0;
  std::string error;
  // A false first progress call counts as a cancellation before any body byte. It is reported like
  // an interrupted transfer, and the connection is closed.
  if (progress && !progress(0, total)) {
    return IoFailure(net::IoResult::kInterrupted, "sending the message", "");
  }
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const std::string reason = std::strerror(errno);
      SetState(SmtpState::kBroken);
      connection.Close();
      return Fail("Cannot read the message file " + messagePath + ": " + reason);
    }
    if (n == 0) {
      break;
    }
    stuffed.clear();
    // Apart from dot-stuffing, the file is sent byte for byte; Compose's output already has CR LF
    // line ends.
    DotStuff(chunk.data(), static_cast<std::size_t>(n), atLineStart, stuffed);
    endsWithNewline = chunk[static_cast<std::size_t>(n) - 1] == '\n';
    const std::size_t base = done;
    const std::size_t length = static_cast<std::size_t>(n);
    const net::IoResult result =
        connection.Send(stuffed, replyTimeoutSeconds, error, [&](std::size_t sent) {
          if (cancelled_ || (interrupted && interrupted())) {
            cancelled_ = true;
            return false;
          }
          // Progress counts file bytes, not stuffed ones. sent is clamped to this chunk's raw
          // length because stuffing can make the sent text longer.
          return !progress || progress(base + std::min(sent, length), total);
        });
    if (result != net::IoResult::kOk) {
      return IoFailure(result, "sending the message", error);
    }
    done += length;
  }
  // The end mark must stand on its own line, so a message not ending in LF gets CR LF first. An
  // empty file sends only ".\r\n".
  const std::string end = endsWithNewline ? ".\r\n" : "\r\n.\r\n";
  const net::IoResult ended = connection.Send(end, replyTimeoutSeconds, error);
  if (ended != net::IoResult::kOk) {
    return IoFailure(ended, "sending the message", error);
  }
  engine_.Note("SMTP > <" + std::to_string(total) + " bytes of message> .");
  // From here on a failure means the server may already hold the message, and IoFailure reports it
  // as an unknown outcome.
  SetState(SmtpState::kAwaitingConfirmation);
  const net::IoResult confirmed = engine_.ReadReply(reply, error);
  if (confirmed != net::IoResult::kOk) {
    return IoFailure(confirmed, "the message", error);
  }
  if (reply.kind() != 2) {
    // A 421 leaves the session broken; any other refusal keeps it usable for another message.
    SetState(reply.code == 421 ? SmtpState::kBroken : SmtpState::kReady);
    return Fail("The server refused the message: " + reply.Text());
  }
  SetState(SmtpState::kReady);
  return true;
}

void SmtpClient::Disconnect() {
  net::LineConnection& connection = engine_.connection();
  // QUIT is sent only on an open, unbroken and uncancelled session, with the reply timeout capped
  // at 10 seconds and restored afterwards. Its reply is ignored, and the connection is closed in
  // every case.
  if (connection.open() && state_ != SmtpState::kBroken && !cancelled_) {
    SetState(SmtpState::kQuitting);
    const int saved = engine_.replyTimeoutSeconds;
    engine_.replyTimeoutSeconds = std::min(saved, 10);
    net::Reply reply;
    std::string error;
    engine_.Exchange("QUIT", reply, error);
    engine_.replyTimeoutSeconds = saved;
  }
  connection.Close();
  SetState(SmtpState::kDisconnected);
}

}  // namespace vlm::mail
