/*
 * Table tests for the line protocol. ParseReplyLine splits one server line into code, continuation
 * flag and text. EnhancedCode extracts a status code from the text only when it agrees with the
 * reply. Reply::Text joins a multi-line reply, and LineConnection::Connect names host, port and
 * cause when it fails.
 */
#include "platform/net/line_protocol.h"

#include <gtest/gtest.h>

namespace vlm::net {
namespace {

TEST(ReplyLineTest, CodesContinuationAndTextAsRfc5321Writes_Them) {
  // A line parses only when it starts with three digits from 2xx to 5xx followed by a space, a
  // hyphen (more lines follow) or nothing. "354" alone gives empty text, while "250OK" and "650"
  // are refused.
  struct Case {
    const char* line;
    bool parses;
    int code;
    bool more;
    const char* text;
  } cases[] = {
      {"250 OK", true, 250, false, "OK"},
      {"250-SIZE 1000", true, 250, true, "SIZE 1000"},
      {"354", true, 354, false, ""},
      {"550 5.1.1 No such user", true, 550, false, "5.1.1 No such user"},
      {"25 OK", false, 0, false, ""},
      {"abc OK", false, 0, false, ""},
      {"250OK", false, 0, false, ""},
      {"650 out of range", false, 0, false, ""},
      {"", false, 0, false, ""},
  };
  for (const Case& c : cases) {
    int code = 0;
    bool more = false;
    std::string text;
    ASSERT_EQ(ParseReplyLine(c.line, code, more, text), c.parses) << c.line;
    if (c.parses) {
      EXPECT_EQ(code, c.code) << c.line;
      EXPECT_EQ(more, c.more) << c.line;
      EXPECT_EQ(text, c.text) << c.line;
    }
  }
}

// An enhanced code is returned only if its class digit equals the reply's first digit and its
// parts have valid lengths. 4.1.1 under 550 and 5.1234.1 both give an empty string, and class 3 is
// refused even under 354.
TEST(ReplyLineTest, EnhancedCodesOfRfc3463) {
  struct Case {
    const char* text;
    int code;
    const char* enhanced;
  } cases[] = {
      {"5.1.1 No such user", 550, "5.1.1"},
      {"2.0.0 OK", 250, "2.0.0"},
      {"4.7.0 Try again", 421, "4.7.0"},
      {"5.7.8", 535, "5.7.8"},
      {"4.1.1 class differs from the reply", 550, ""},
      {"5.1234.1 too long", 550, ""},
      {"No code here", 550, ""},
      {"3.0.0 no such class", 354, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnhancedCode(c.text, c.code), c.enhanced) << c.text;
  }
}

TEST(ReplyTest, TextKeepsEveryLineOfTheServer) {
  // The enhanced field is not printed separately: Text is the code followed by every line,
  // separated by spaces.
  Reply reply{550, "5.7.1", {"5.7.1 first reason", "5.7.1 second reason"}};
  EXPECT_EQ(reply.Text(), "550 5.7.1 first reason 5.7.1 second reason");
}

TEST(LineConnectionTest, RefusedConnectionNamesServerPortAndReason) {
  // A port nobody listens on: bind one, learn it, close it.
  LineConnection probe;
  std::string error;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused.
  EXPECT_EQ(probe.Connect("127.0.0.1", 1, 5, error), IoResult::kFailed);
  EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
  EXPECT_NE(error.find("port 1"), std::string::npos) << error;
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

TEST(LineConnectionTest, UnknownHostIsNamed) {
  LineConnection connection;
  std::string error;
  // The .invalid top-level name is reserved and never resolves, so the lookup is certain to fail.
  EXPECT_EQ(connection.Connect("no-such-host.invalid", 25, 5, error), IoResult::kFailed);
  EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos) << error;
}

}  // namespace
}  // namespace vlm::net
