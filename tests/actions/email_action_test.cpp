/*
 * Tests the e-mail action against a local SMTP server that each test starts for itself. The cases
 * cover SmtpPortNumber parsing, scanned pages sent as attachments, login only when the server
 * offers it, failures shown in the UI, cancelling mid-send, refusing a line break in a header, and
 * the test and confirmation e-mails. EmailActionTest sets up an action with two recipients, a
 * subject and body full of placeholders, and fixed PlaceholderValues. Each test points the action
 * at its own server through UseServer, then calls Run. Received messages are parsed with Python's
 * mail library through ReadWithPython, and most tests also check that TempFiles finds nothing left
 * behind.
 */
#include "actions/email_action.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "core/config_store.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "tests/actions/actions_test_support.h"
#include "tests/platform/mail/mail_servers.h"

namespace vlm::testing {
namespace {

namespace fs = std::filesystem;
using mail::LocalSmtpServer;
using mail::ReadWithPython;

// Builds server options with only the authentication mode set; the default "none" gives a server
// that offers no login, which its envelope reports as auth=no.
LocalSmtpServer::Options Server(const std::string& auth = "none") {
  LocalSmtpServer::Options o;
  o.auth = auth;
  return o;
}

// Surrounding spaces are trimmed and empty text means 25, while 0 marks refused text: trailing
// letters as in "25x", zero itself, or a value past the port range such as 70000.
TEST(SmtpPortTest, EmptyIsTwentyFiveAndNonsenseIsRefused) {
  EXPECT_EQ(SmtpPortNumber(""), 25);
  EXPECT_EQ(SmtpPortNumber("587"), 587);
  EXPECT_EQ(SmtpPortNumber(" 465 "), 465);
  EXPECT_EQ(SmtpPortNumber("abc"), 0);
  EXPECT_EQ(SmtpPortNumber("0"), 0);
  EXPECT_EQ(SmtpPortNumber("70000"), 0);
  EXPECT_EQ(SmtpPortNumber("25x"), 0);
}

class EmailActionTest : public DocumentTest {
 protected:
  // With hour 5 and minute 7 the body expects "05:07", so the time placeholders are zero-padded to
  // two digits. The mail-to text holds two addresses separated by "; ", and each becomes its own
  // envelope recipient.
  EmailActionTest() {
    action.SetActionType(4);
    action.SetFileType(3);
    action.SetMailTo("a@x.test; b@y.test");
    action.SetMailFrom("scanner@x.test");
    action.SetMailSubject("Scan from %cn on %yr-%mo-%dy");
    action.SetMailMessage("Scanned at %hr:%mi on %cn.");
    action.SetSmtpServer("localhost");
    values.computerName = "desk7";
    values.year = 2026;
    values.month = 12;
    values.day = 13;
    values.hour = 5;
    values.minute = 7;
    // The output name is the base for attachment names; with several pages the names are numbered,
    // giving Scan-001.jpg and so on.
    outputFileName = "Scan.jpg";
  }
  void UseServer(const LocalSmtpServer& server) {
    // Only the port changes; the host stays "localhost" from the constructor, so each test reaches
    // the server it just started.
    action.SetSmtpPort(std::to_string(server.port()));
  }
  // Only folders may stay in the private temporary folder (the test servers keep theirs
  // beside it).
  std::vector<std::string> TempFiles() {
    std::vector<std::string> files;
    // Looks only inside top-level entries whose names carry the private prefix; other entries in
    // tmp belong to the test servers and are skipped.
    for (const auto& top : fs::directory_iterator(folder + "/tmp")) {
      if (top.path().filename().string().rfind("vellomar-", 0) != 0)
        continue;
      // Recurses so that files in nested folders count, while directories themselves may remain.
      for (const auto& e : fs::recursive_directory_iterator(top.path())) {
        if (!e.is_directory())
          files.push_back(e.path().string());
      }
    }
    return files;
  }
  int Run() {
    ActionContext context = Context();
    return RunEmailAction(context, 1, values);
  }
  PlaceholderValues values;
};

TEST_F(EmailActionTest, ThreeJpegPagesGoAsOneMessageWithThreeAttachmentsToEveryRecipient) {
  for (uint32_t i = 0; i < 3; ++i)
    AddPage(SmoothPage(8, 40, 30));
  LocalSmtpServer server(Server());
  UseServer(server);
  // The streamed text shows the first UI message when the run fails, so a failure names its reason
  // rather than only the result.
  ASSERT_EQ(Run(), 1) << (ui.messages.empty() ? "" : ui.messages[0].text);
  EXPECT_TRUE(ui.messages.empty());
  const auto received = server.Messages();
  ASSERT_EQ(received.size(), 1u);
  // The envelope lists the sender, both recipients in their given order, then the server's auth
  // and TLS flags.
  EXPECT_EQ(
      server.Envelope(received[0]),
      (std::vector<std::string>{"scanner@x.test", "a@x.test", "b@y.test", "auth=no", "tls=no"}));
  const auto read = ReadWithPython(received[0]);
  EXPECT_EQ(read.headers.at("Subject"), "Scan from desk7 on 2026-12-13");
  EXPECT_EQ(read.body, "Scanned at 05:07 on desk7.");
  ASSERT_EQ(read.attachments.size(), 3u) << read.raw;
  for (int i = 0; i < 3; ++i) {
    // Attachment names come from the base name plus a three-digit page number: page 1 gives
    // Scan-001.jpg.
    EXPECT_EQ(read.attachments[i].fileName, "Scan-00" + std::to_string(i + 1) + ".jpg");
    EXPECT_EQ(read.attachments[i].contentType, "image/jpeg");
    EXPECT_GT(read.attachments[i].size, 100);
  }
  EXPECT_EQ(read.defects, 0);
  // 76 characters is the MIME limit for encoded lines, so the base64 attachments must be wrapped
  // within it.
  EXPECT_LE(read.longestLine, 76);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  // Every stage of the SMTP exchange must appear in the debug log; the order of the lines is not
  // checked.
  for (const char* line :
       {"Sending document via e-mail as type 3", "Creating email message",
        "SmtpInitialize successful", "Trying to connect to SMTP server", "SmtpConnect successful",
        "Now trying SmtpSendMessage", "SmtpSendMessage successful", "SmtpDisconnect successful"}) {
    EXPECT_TRUE(DebugHas(line)) << line;
  }
  EXPECT_TRUE(DebugHas("SMTP server localhost, port " + std::to_string(server.port())));
  // No user id is set and the server offers no login, so no authentication step may be logged.
  EXPECT_FALSE(DebugHas("SmtpAuthenticateUser successful"));
  EXPECT_EQ(ui.activityStatus, "Sending document via e-mail, please wait...");
}

TEST_F(EmailActionTest, ServerAskingForLoginWithoutUserIdSendsNothing) {
  AddPage(SmoothPage(8, 40, 30));
  LocalSmtpServer server(Server("plain-text"));
  UseServer(server);
  // The action refuses before sending, and shows its message with no icon; the test e-mail below
  // gives the warning icon for the same case.
  EXPECT_EQ(Run(), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text,
            "SMTP server requires authentication, but you did not specify a user-id and "
            "password for this server!");
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::None);
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

TEST_F(EmailActionTest, LoginAsTheServerAsksAndOnlyThen) {
  // Each case pairs a server mode and a password with the expected result; on failure, messagePart
  // is the server's reply text that must appear in the UI message.
  struct Case {
    const char* auth;
    const char* password;
    int result;
    const char* messagePart;
  } cases[] = {
      {"none", "secret", 1, ""},                // not offered: the user id is not used
      {"plain-text", "secret", 1, ""},          // offered: logged in
      {"plain-text", "wrong", 0, "535 5.7.8"},  // the server's own words
  };
  AddPage(SmoothPage(8, 40, 30));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + " " + c.password);
    ui.messages.clear();
    LocalSmtpServer server(Server(c.auth));
    UseServer(server);
    action.SetSmtpUserId("scanner");
    // The password is stored in scrambled form, so it goes through ScrambleText just as a saved
    // setting would.
    action.SetSmtpPassword(ScrambleText(c.password));
    EXPECT_EQ(Run(), c.result);
    if (c.result == 1) {
      ASSERT_EQ(server.Messages().size(), 1u);
      // Envelope index 3 is the server's auth flag: it shows a login happened only where the
      // server offered one.
      EXPECT_EQ(server.Envelope(server.Messages()[0])[3],
                std::string(c.auth) == "none" ? "auth=no" : "auth=yes");
    } else {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_NE(ui.messages[0].text.find(c.messagePart), std::string::npos) << ui.messages[0].text;
      EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
      EXPECT_TRUE(server.Messages().empty());
    }
  }
}

TEST_F(EmailActionTest, EmptyPortMeansTwentyFive) {
  AddPage(SmoothPage(8, 40, 30));
  action.SetSmtpServer("127.0.0.1");
  action.SetSmtpPort("");
  EXPECT_EQ(Run(), 0);  // nothing listens on port 25 here
  // The empty port still reaches the log as 25, and the failure text names port 25 as well.
  EXPECT_TRUE(DebugHas("SMTP server 127.0.0.1, port 25"));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(ui.messages[0].text.find("port 25"), std::string::npos) << ui.messages[0].text;
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

TEST_F(EmailActionTest, CancelDuringTheSendFailsTheActionAndSendsNothing) {
  // Pages large enough that the send takes many slices.
  for (uint32_t i = 0; i < 3; ++i)
    AddPage(BusyPage(24, 1500, 1500, i));
  LocalSmtpServer server(Server());
  UseServer(server);
  ActionContext context = Context();
  // pumpMessages runs during the send; setting stopRequested only once progress passes zero
  // cancels mid-transfer rather than before the first slice.
  context.pumpMessages = [&] {
    if (ui.activityProgress > 0)
      stopRequested = 1;  // Cancel once the bar moves
  };
  EXPECT_EQ(RunEmailAction(context, 2, values), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text,
            "Unable to deliver message to a@x.test; b@y.test: Sending was cancelled");
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  // The activity bar must be hidden again even after a cancel.
  EXPECT_FALSE(ui.activityVisible);
}

TEST_F(EmailActionTest, LineBreakInTheSubjectIsRefusedNotSent) {
  AddPage(SmoothPage(8, 40, 30));
  LocalSmtpServer server(Server());
  UseServer(server);
  // The computer name fills %cn in the subject, and its CR LF would start a new header line, so
  // the whole message must be refused.
  values.computerName = "desk\r\nBcc: victim@x.test";
  EXPECT_EQ(Run(), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(ui.messages[0].text.find("line break"), std::string::npos);
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

TEST_F(EmailActionTest, TestEmailGoesFromAndToTheAddressAndSucceedsSilently) {
  LocalSmtpServer server(Server("plain-text"));
  // One TestEmailValues gives server, port, login and address; the address serves as both sender
  // and recipient.
  TestEmailValues page{"localhost", std::to_string(server.port()), "scanner", "secret",
                       "me@x.test"};
  int pumped = 0;
  EXPECT_EQ(SendTestEmail(
                page, ui, [&] { ++pumped; }, stopRequested),
            1);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_FALSE(ui.activityVisible);
  // The pump callback must have been called at least once during the send.
  EXPECT_GT(pumped, 0);
  ASSERT_EQ(server.Messages().size(), 1u);
  const auto read = ReadWithPython(server.Messages()[0]);
  EXPECT_EQ(read.headers.at("Subject"), "Test e-mail");
  EXPECT_EQ(read.headers.at("From"), "me@x.test");
  EXPECT_EQ(read.headers.at("To"), "me@x.test");
  EXPECT_EQ(read.body.rfind("Test e-mail sent by Vellomar (", 0), 0u) << read.body;
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});

  // Without a user id the login message comes with the warning icon here.
  page.userId.clear();
  // No pump callback is given, and the user id is cleared while the server still requires a login.
  EXPECT_EQ(SendTestEmail(page, ui, {}, stopRequested), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
}

TEST_F(EmailActionTest, ConfirmationEmailUsesTheSmtpSettings) {
  LocalSmtpServer server(Server("plain-text"));
  // The confirmation e-mail takes its server, port, login and recipient from these settings
  // entries, not from any action.
  WriteIniString(kSettingsSection, "SMTP Server", "localhost");
  WriteIniString(kSettingsSection, "SMTP Port", std::to_string(server.port()));
  WriteIniString(kSettingsSection, "SMTP User-id", "scanner");
  WriteIniString(kSettingsSection, "SMTP Password", ScrambleText("secret"));
  WriteIniString(kSettingsSection, "SMTP Email address", "office@x.test");
  EXPECT_EQ(SendConfirmationEmail("Profile 'Daily scan' run successfully", ui, {}, stopRequested),
            1);
  ASSERT_EQ(server.Messages().size(), 1u);
  const auto read = ReadWithPython(server.Messages()[0]);
  // The subject is the given text plus a date and time in two-digit fields, so only its shape is
  // matched.
  EXPECT_TRUE(std::regex_match(
      read.headers.at("Subject"),
      std::regex("Profile 'Daily scan' run successfully on \\d\\d/\\d\\d/\\d\\d at "
                 "\\d\\d:\\d\\d:\\d\\d")))
      << read.headers.at("Subject");
  EXPECT_EQ(read.headers.at("To"), "office@x.test");
  EXPECT_EQ(read.body.rfind("E-mail sent by Brisfeld (", 0), 0u) << read.body;
  EXPECT_TRUE(DebugHas("Creating confirmation email message"));
}

}  // namespace
}  // namespace vlm::testing
