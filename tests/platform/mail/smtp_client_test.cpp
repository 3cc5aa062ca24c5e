/*
 * Exercises SmtpClient end to end against two kinds of peer: LocalSmtpServer, which really accepts
 * mail and reports each stored message's envelope and body, and ScriptedSmtpServer, which replays
 * fixed replies so that faults can be produced on demand. The fixture creates certificates once
 * per suite and points SSL_CERT_FILE at their authority before every test, so certificate checks
 * pass unless a test overrides the variable. Each test writes message.eml, whose body starts with
 * a dot, and collects the client's log lines in log. Tests drive the client as Connect, optionally
 * Authenticate, SendMessage, Disconnect, then inspect LastError, outcomeUnknown, the log and what
 * the server received.
 */
#include "platform/mail/smtp_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/mail/mime_message.h"
#include "tests/platform/mail/mail_servers.h"

namespace vlm::mail {
namespace {

using testing::mail::LocalSmtpServer;
using testing::mail::MakeTempDir;
using testing::mail::ReadWithPython;
using testing::mail::ScriptedSmtpServer;
using testing::mail::TestCertificates;

// Builds the server settings in one call; with only tls given, the server offers no
// authentication, does not require it, has no certificates and excludes no mechanism.
LocalSmtpServer::Options Server(const std::string& tls, const std::string& auth = "none",
                                bool required = false,
                                const TestCertificates* certificates = nullptr,
                                std::vector<std::string> exclude = {}) {
  LocalSmtpServer::Options o;
  o.tls = tls;
  o.auth = auth;
  o.authRequired = required;
  o.certificates = certificates;
  o.excludeMechanisms = std::move(exclude);
  return o;
}

// Substring test for logs and error texts, where only a fragment such as a reply code is fixed.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The certificates and their folder are static: they are created in SetUpTestSuite and removed in
// TearDownTestSuite. Each test gets its own message folder and log.
class SmtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certFolder = new std::string(MakeTempDir("certs"));
    certificates = new TestCertificates(*certFolder);
  }
  // The folder is removed before the string naming it is deleted, because remove_all reads through
  // certFolder.
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*certFolder);
    delete certificates;
    delete certFolder;
  }
  // Runs before every test body, so message.eml exists and SSL_CERT_FILE names the suite's
  // authority by the time a test connects. The destructor unsets the variable again.
  SmtpClientTest() {
    folder = MakeTempDir("smtp");
    // Trust the throw-away authority, as a machine trusts its own store.
    ::setenv("SSL_CERT_FILE", certificates->caFile.c_str(), 1);
    message = folder + "/message.eml";
    MimeMessage m;
    std::string error;
    m.SetHeader("From", "scanner@x.test", error);
    m.SetHeader("To", "a@x.test", error);
    m.SetHeader("Subject", "Scan", error);
    // The leading dot forces the client to dot-stuff the first body line; the first test checks
    // that the server gets it back unchanged.
    m.SetBody(".dot line\nsecond");
    m.Export(message, error);
  }
  ~SmtpClientTest() override {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(folder);
  }
  // Every logger returned here appends to the one log string, so tests that need a fresh log for
  // each client clear it themselves.
  SmtpClient::Log Logger() {
    return [this](const std::string& line) { log += line + "\n"; };
  }

  static std::string* certFolder;
  static TestCertificates* certificates;
  std::string folder, message, log;
};
std::string* SmtpClientTest::certFolder = nullptr;
TestCertificates* SmtpClientTest::certificates = nullptr;

TEST_F(SmtpClientTest, RealServerReceivesEveryRecipientOverEachTransport) {
  // One row per transport: implicit makes the client use TLS from the first byte, user is empty
  // when no AUTH is attempted, and tls is what both secure() and the server's envelope must
  // report.
  struct Case {
    const char* name;
    LocalSmtpServer::Options options;
    bool implicit;
    const char* user;
    bool tls;
  } cases[] = {
      {"plain, no AUTH", Server("none"), false, "", false},
      {"STARTTLS with AUTH PLAIN", Server("starttls", "tls", true, certificates), false, "scanner",
       true},
      {"STARTTLS with AUTH LOGIN only", Server("starttls", "tls", true, certificates, {"PLAIN"}),
       false, "scanner", true},
      {"implicit TLS", Server("implicit", "plain-text", false, certificates), true, "scanner",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSmtpServer server(c.options);
    SmtpClient client(Logger());
    client.replyTimeoutSeconds = 5;
    // Naming the dialled port as implicitTlsPort makes the client speak TLS at once; the other
    // rows leave it unset and get TLS only through STARTTLS.
    if (c.implicit)
      client.implicitTlsPort = server.port();
    ASSERT_TRUE(client.Connect("localhost", server.port())) << client.LastError() << log;
    EXPECT_EQ(client.secure(), c.tls);
    // *c.user is false only for the empty string, so the plain row skips both the AUTH check and
    // Authenticate.
    if (*c.user) {
      ASSERT_TRUE(client.extensions() & kSmtpAuth);
      ASSERT_TRUE(client.Authenticate(c.user, "secret")) << client.LastError();
    }
    ASSERT_TRUE(client.SendMessage("scanner@x.test", {"a@x.test", "b@y.test"}, message))
        << client.LastError() << log;
    client.Disconnect();
    const auto received = server.Messages();
    ASSERT_EQ(received.size(), 1u);
    // The envelope lists the sender, each recipient in the order given, then whether the session
    // authenticated and whether it was encrypted. Both recipients must arrive with the single
    // stored message.
    EXPECT_EQ(
        server.Envelope(received[0]),
        (std::vector<std::string>{"scanner@x.test", "a@x.test", "b@y.test",
                                  *c.user ? "auth=yes" : "auth=no", c.tls ? "tls=yes" : "tls=no"}));
    // Dot-stuffing undone by the server: the body is as written, ended by the line end that
    // the final "." needs.
    EXPECT_EQ(ReadWithPython(received[0]).body, ".dot line\\nsecond\\n");
    // The password given to Authenticate must never reach the log, whatever mechanism the row
    // used.
    EXPECT_FALSE(Has(log, "secret"));
  }
}

// The server requires AUTH, so the send fails after the refused login as well: 535 answers the bad
// password and 530 refuses MAIL without authentication. Both codes are carried into LastError.
TEST_F(SmtpClientTest, WrongPasswordIsRefusedWithTheServersWords) {
  LocalSmtpServer server(Server("starttls", "tls", true, certificates));
  SmtpClient client(Logger());
  client.replyTimeoutSeconds = 5;
  ASSERT_TRUE(client.Connect("localhost", server.port())) << client.LastError();
  EXPECT_FALSE(client.Authenticate("scanner", "wrong"));
  EXPECT_TRUE(Has(client.LastError(), "535")) << client.LastError();
  EXPECT_FALSE(client.SendMessage("scanner@x.test", {"a@x.test"}, message));
  EXPECT_TRUE(Has(client.LastError(), "530")) << client.LastError();
  client.Disconnect();
  EXPECT_TRUE(server.Messages().empty());
}

// The server offers plain-text login but no STARTTLS; the client still logs in, and it must warn
// in the log that the password travels unencrypted.
TEST_F(SmtpClientTest, PlainTextLoginOnlyWhenNoStartTlsIsOfferedAndSaidSo) {
  LocalSmtpServer server(Server("none", "plain-text"));
  SmtpClient client(Logger());
  client.replyTimeoutSeconds = 5;
  ASSERT_TRUE(client.Connect("localhost", server.port()));
  EXPECT_FALSE(client.secure());
  ASSERT_TRUE(client.Authenticate("scanner", "secret")) << client.LastError();
  EXPECT_TRUE(Has(log, "Authenticating over an unencrypted connection")) << log;
}

// STARTTLS offered and failing never goes on in plain text, and the text names the failure.
TEST_F(SmtpClientTest, FailedTlsNamesTheReasonAndSendsNothing) {
  // With trusted false, SSL_CERT_FILE names a path that does not exist, so the client trusts no
  // authority. host is the name the client dials.
  struct Case {
    const char* name;
    const char* host;
    bool trusted;
    const char* reason;
  } cases[] = {
      {"certificate of an unknown authority", "localhost", false, "certificate"},
      {"certificate for another name", "127.0.0.1", true, "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.trusted)
      ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
    LocalSmtpServer server(Server("starttls", "none", false, certificates));
    SmtpClient client(Logger());
    client.replyTimeoutSeconds = 5;
    // Connect itself must fail once the handshake fails. The later SendMessage must fail too, and
    // no MAIL FROM may reach the log, so nothing falls back to plain text.
    EXPECT_FALSE(client.Connect(c.host, server.port()));
    EXPECT_TRUE(Has(client.LastError(), "TLS could not be started")) << client.LastError();
    EXPECT_TRUE(Has(client.LastError(), c.reason)) << client.LastError();
    EXPECT_FALSE(client.SendMessage("scanner@x.test", {"a@x.test"}, message));
    EXPECT_FALSE(Has(log, "MAIL FROM")) << log;
    ::setenv("SSL_CERT_FILE", certificates->caFile.c_str(), 1);
  }
}

// The shared opening of most transcripts: a greeting, then an EHLO answer whose only extension is
// PIPELINING, so STARTTLS, AUTH and SIZE are not offered.
const std::string kGreeting = "220 scripted ESMTP";
const std::string kEhlo = "250-scripted\n250 PIPELINING";

// A scripted session and the result it must give. errorPart is a fragment LastError must contain.
// outcomeUnknown says whether the client must report that delivery is uncertain. lastClientLine is
// the exact final line the server must have received.
struct Transcript {
  const char* name;
  std::vector<ScriptedSmtpServer::Step> steps;
  const char* errorPart;  // empty: the send succeeds
  bool outcomeUnknown;
  const char* lastClientLine;  // what the client must (not) have said, "" for no check
};

// Faults a real server cannot produce on demand, replayed from transcripts.
TEST_F(SmtpClientTest, ScriptedFaultsAreReportedWithTheServersText) {
  // Each step pairs what the client sends with the server's reply. The rows cover a drop and a
  // stall after the final dot, refusals at each stage, the HELO fallback, a refused STARTTLS, and
  // SIZE both announced in MAIL FROM and enforced before MAIL is sent.
  const Transcript cases[] = {
      {"drop after the final dot",
       {{"", kGreeting},
        {"EHLO", kEhlo},
        {"MAIL FROM:<scanner@x.test>", "250 ok"},
        {"RCPT TO:<a@x.test>", "250 ok"},
        {"DATA", "354 go"},
        {"<data>", "<drop>"}},
       "outcome is unknown",
       true,
       ""},
      {"stall after the final dot",
       {{"", kGreeting},
        {"EHLO", kEhlo},
        {"MAIL", "250 ok"},
        {"RCPT", "250 ok"},
        {"DATA", "354 go"},
        {"<data>", "<stall>"}},
       "outcome is unknown",
       true,
       ""},
      {"421 in the middle of the session",
       {{"", kGreeting},
        {"EHLO", kEhlo},
        {"MAIL", "250 ok"},
        {"RCPT", "421 4.7.0 scripted shutting down"}},
       "421 4.7.0 scripted shutting down",
       false,
       ""},
      {"multi-line 5xx",
       {{"", kGreeting},
        {"EHLO", kEhlo},
        {"MAIL", "550-5.7.1 first reason\n550 5.7.1 second reason"}},
       "550 5.7.1 first reason 5.7.1 second reason",
       false,
       ""},
      {"message refused after the dot",
       {{"", kGreeting},
        {"EHLO", kEhlo},
        {"MAIL", "250 ok"},
        {"RCPT", "250 ok"},
        {"DATA", "354 go"},
        {"<data>", "554 5.6.0 scripted content rejected"}},
       "554 5.6.0 scripted content rejected",
       false,
       ""},
      {"EHLO unknown, HELO taken",
       {{"", kGreeting},
        {"EHLO", "502 5.5.2 what?"},
        {"HELO", "250 hello"},
        {"MAIL FROM:<scanner@x.test>", "250 ok"},
        {"RCPT", "250 ok"},
        {"DATA", "354 go"},
        {"<data>", "250 queued"},
        {"QUIT", "221 bye"}},
       "",
       false,
       "QUIT"},
      {"STARTTLS offered and refused: no plain text",
       {{"", kGreeting},
        {"EHLO", "250-scripted\n250 STARTTLS"},
        {"STARTTLS", "454 4.7.0 TLS not available"}},
       "454 4.7.0 TLS not available",
       false,
       "STARTTLS"},
      {"SIZE offered and announced",
       {{"", kGreeting},
        {"EHLO", "250-scripted\n250 SIZE 100000"},
        {"MAIL FROM:<scanner@x.test> SIZE=", "250 ok"},
        {"RCPT", "250 ok"},
        {"DATA", "354 go"},
        {"<data>", "250 queued"},
        {"QUIT", "221 bye"}},
       "",
       false,
       "QUIT"},
      {"larger than SIZE allows",
       {{"", kGreeting}, {"EHLO", "250-scripted\n250 SIZE 10"}, {"QUIT", "221 bye"}},
       "larger than the 10 bytes",
       false,
       "QUIT"},
      {"greeting refused",
       {{"", "554 5.3.2 scripted no service"}},
       "554 5.3.2 scripted no service",
       false,
       ""},
  };
  for (const Transcript& c : cases) {
    SCOPED_TRACE(c.name);
    // log belongs to the fixture, so it is cleared for each row; otherwise the STARTTLS check
    // below would see MAIL lines from earlier rows.
    log.clear();
    std::string lastLine;
    {
      // Server and client live in this inner block, so both are gone before the log check below,
      // and each row starts on a new server.
      ScriptedSmtpServer server(c.steps);
      SmtpClient client(Logger());
      client.replyTimeoutSeconds = 5;
      client.replyTimeoutSeconds = 1;
      // A failed Connect short-circuits the send, so rows that break at the greeting or at
      // STARTTLS still end here with sent false and their error in LastError.
      bool sent = client.Connect("127.0.0.1", server.port()) &&
                  client.SendMessage("scanner@x.test", {"a@x.test"}, message);
      client.Disconnect();
      // Success is expected exactly when errorPart is empty, as in the HELO fallback and the
      // SIZE-announced rows.
      EXPECT_EQ(sent, *c.errorPart == '\0') << client.LastError() << "\n" << log;
      if (*c.errorPart) {
        EXPECT_TRUE(Has(client.LastError(), c.errorPart)) << client.LastError();
      }
      // Only the two rows that lose the server after the final dot expect true. A 554 after the
      // dot is a definite refusal, not an unknown outcome.
      EXPECT_EQ(client.outcomeUnknown(), c.outcomeUnknown);
      const auto lines = server.received();
      if (!lines.empty())
        lastLine = lines.back();
      // A refused STARTTLS must leave STARTTLS as the last line, with not even QUIT after it. The
      // SIZE 10 row must end on QUIT without ever sending MAIL.
      if (*c.lastClientLine) {
        EXPECT_EQ(lastLine, c.lastClientLine) << log;
      }
    }
    // Nothing but QUIT after a refused STARTTLS, and no message data at all.
    EXPECT_FALSE(std::string(c.name).find("STARTTLS") == 0 && Has(log, "MAIL")) << log;
  }
}

// EHLO offers CRAM-MD5 alone, so the client must choose it. The script accepts only the one
// response line it lists, so Authenticate succeeds only if the client's digest of that challenge
// matches it exactly.
TEST_F(SmtpClientTest, CramMd5WhenItIsTheOnlyMechanism) {
  // The exchange of RFC 2195's example.
  ScriptedSmtpServer server(
      {{"", kGreeting},
       {"EHLO", "250-scripted\n250 AUTH CRAM-MD5"},
       {"AUTH CRAM-MD5", "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"},
       {"dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", "235 ok"}});
  SmtpClient client(Logger());
  client.replyTimeoutSeconds = 5;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  EXPECT_TRUE(client.Authenticate("tim", "tanstaaftanstaaf")) << client.LastError() << log;
}

// A server gone while a large message is still being written: an error, not SIGPIPE's death.
TEST_F(SmtpClientTest, ServerGoneDuringTheBodyIsAnErrorNotADeadProgram) {
  // 8 << 20 is 8,388,608 bytes of 'x' on one line, so the body is still being written when the
  // server drops, and the write itself meets the closed socket.
  std::ofstream(message, std::ios::binary) << std::string(8 << 20, 'x') << "\r\n";
  // The final step waits for no client line, so the drop comes right after the 354 and never after
  // a final dot.
  ScriptedSmtpServer server({{"", kGreeting},
                             {"EHLO", kEhlo},
                             {"MAIL", "250 ok"},
                             {"RCPT", "250 ok"},
                             {"DATA", "354 go"},
                             {"", "<drop>"}});
  SmtpClient client(Logger());
  client.replyTimeoutSeconds = 5;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  EXPECT_FALSE(client.SendMessage("scanner@x.test", {"a@x.test"}, message));
  // Unlike a drop after the final dot, losing the server in the middle of the body leaves the
  // message incomplete, so the result is a plain failure, not an unknown outcome.
  EXPECT_FALSE(client.outcomeUnknown());
  EXPECT_FALSE(client.LastError().empty());
}

// The same over TLS: OpenSSL's writes must not raise SIGPIPE either.
TEST_F(SmtpClientTest, ServerGoneDuringATlsBodyIsAnErrorNotADeadProgram) {
  std::ofstream(message, std::ios::binary) << std::string(8 << 20, 'x') << "\r\n";
  const std::string portFile = folder + "/tls-port";
  // The child runs a Python TLS server that writes its port to portFile. If execl fails,
  // _exit(127) ends the child without running the test process's cleanup.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string script = testing::mail::kMailTestDir + "/tls_drop_server.py";
    ::execl("/usr/bin/python3", "python3", script.c_str(), "--cert", certificates->certFile.c_str(),
            "--key", certificates->keyFile.c_str(), "--port-file", portFile.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls every 10 ms for at most 2000 tries, about 20 seconds; port stays 0 until the file holds
  // a number.
  int port = 0;
  for (int i = 0; i < 2000 && port == 0; ++i) {
    port = std::atoi(testing::mail::Slurp(portFile).c_str());
    if (port == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(port, 0);
  {
    // The client is destroyed at the end of this block, before the server process gets SIGTERM and
    // is waited for.
    SmtpClient client(Logger());
    client.replyTimeoutSeconds = 5;
    client.implicitTlsPort = port;
    ASSERT_TRUE(client.Connect("localhost", port)) << client.LastError() << log;
    EXPECT_TRUE(client.secure());
    EXPECT_FALSE(client.SendMessage("scanner@x.test", {"a@x.test"}, message));
    EXPECT_FALSE(client.outcomeUnknown());
    EXPECT_FALSE(client.LastError().empty());
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(SmtpClientTest, CancelDuringTheBodyAbandonsTheTransfer) {
  // 16 << 20 is 16,777,216 bytes, so the transfer is still running when cancel becomes true.
  std::ofstream(message, std::ios::binary) << std::string(16 << 20, 'x') << "\r\n";
  LocalSmtpServer server(Server("none"));
  SmtpClient client(Logger());
  client.replyTimeoutSeconds = 5;
  ASSERT_TRUE(client.Connect("localhost", server.port()));
  bool cancel = false;
  // The client polls interrupted, which reads cancel by reference, so setting cancel from the
  // progress callback takes effect within the same SendMessage.
  client.interrupted = [&] { return cancel; };
  std::size_t seen = 0;
  EXPECT_FALSE(client.SendMessage("scanner@x.test", {"a@x.test"}, message,
                                  [&](std::size_t sent, std::size_t) {
                                    seen = sent;
                                    cancel = sent > 0;  // the Cancel button, once data flows
                                    return true;
                                  }));
  // seen above zero shows that body data was already flowing when the cancel came; the empty
  // mailbox shows the server stored no partial message.
  EXPECT_GT(seen, 0u);
  EXPECT_TRUE(Has(client.LastError(), "cancelled")) << client.LastError();
  client.Disconnect();
  EXPECT_TRUE(server.Messages().empty());
}

TEST_F(SmtpClientTest, HeaderInjectionThroughAddressesIsRefused) {
  ScriptedSmtpServer server({{"", kGreeting}, {"EHLO", kEhlo}, {"QUIT", "221 bye"}});
  SmtpClient client(Logger());
  client.replyTimeoutSeconds = 5;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  // A recipient carrying CRLF and a second RCPT command must be refused before anything is
  // written, and so must a sender containing a space.
  EXPECT_FALSE(client.SendMessage("scanner@x.test", {"a@x.test>\r\nRCPT TO:<b@x.test"}, message));
  EXPECT_FALSE(client.SendMessage("a b@x.test", {"a@x.test"}, message));
  client.Disconnect();
  // No line the server received may contain RCPT, neither the injected command nor a real one.
  for (const std::string& line : server.received())
    EXPECT_FALSE(Has(line, "RCPT")) << line;
}

}  // namespace
}  // namespace vlm::mail
