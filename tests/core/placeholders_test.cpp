#include "core/placeholders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

PlaceholderValues Pc1Anna() {
  PlaceholderValues values;
  values.ipAddress = "192.168.1.20";
  values.computerName = "PC1";
  values.userName = "anna";
  values.year = 2011;
  values.month = 3;
  values.day = 5;
  values.hour = 14;
  values.minute = 7;
  values.second = 9;
  values.epochSeconds = 1299334029;
  return values;
}

TEST(ExpandPlaceholders, ReplacesEachCodeAndLeavesOtherTextsAlone) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"%cn-%un-%yr-%mo-%dy-%hr-%mi.PDF", "PC1-anna-2011-03-05-14-07.PDF"},
      {"scan.pdf", "scan.pdf"},
      {"%un%un", "annaanna"},
      {"%ip/%se/%ep", "192.168.1.20/09/1299334029"},
      {"%xy %UN %Cn 100%", "%xy %UN %Cn 100%"},  // other letters and upper case are not codes
      {"name%c", "name%c"},
      {"%", "%"},
      {"%%un", "%anna"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandPlaceholders(c.text, Pc1Anna(), 260), c.expected) << c.text;
  }
}

TEST(ExpandPlaceholders, LaterCodesInsideValuesAreReplacedEarlierOnesAreNot) {
  PlaceholderValues values = Pc1Anna();
  values.computerName = "PC-%yr";  // %yr comes after %cn
  values.userName = "u%cn";        // %cn comes before %un
  EXPECT_EQ(ExpandPlaceholders("%cn %un", values, 260), "PC-2011 u%cn");
}

TEST(ExpandPlaceholders, EpochIsASigned32BitCount) {
  PlaceholderValues values = Pc1Anna();
  values.epochSeconds = 2147483648LL;  // one second past the 32-bit range
  EXPECT_EQ(ExpandPlaceholders("%ep", values, 260), "-2147483648");
  values.epochSeconds = 0;
  EXPECT_EQ(ExpandPlaceholders("%ep", values, 260), "0");
}

TEST(ExpandPlaceholders, ResultIsCutToTheCallersBuffer) {
  PlaceholderValues values = Pc1Anna();
  values.userName = std::string(300, 'u');
  const std::string out = ExpandPlaceholders("%un.pdf", values, 260);
  EXPECT_EQ(out, std::string(259, 'u'));
  // A name in UTF-8 is cut before a character, never inside one.
  std::string umlauts;
  for (int i = 0; i < 200; ++i) {
    umlauts += "\xC3\xA4";
  }
  values.userName = umlauts;
  EXPECT_EQ(ExpandPlaceholders("%un", values, 260), umlauts.substr(0, 258));
  // A value is cut where the buffer ends.
  EXPECT_EQ(ExpandPlaceholders("ab%yr", Pc1Anna(), 6), "ab201");
  EXPECT_EQ(ExpandPlaceholders(std::string(300, 'x'), Pc1Anna(), 260).size(), 259u);
}

TEST(ExpandPlaceholders, NamesNeverAddOrClimbFolderLevels) {
  PlaceholderValues values = Pc1Anna();
  values.userName = "../../etc/x";
  values.computerName = "..";
  EXPECT_EQ(ExpandPlaceholders("%un.pdf", values, 260), ".._.._etc_x.pdf");
  EXPECT_EQ(ExpandPlaceholders("%cn", values, 260), "__");
  // The text's own separators stay: the folder a user typed keeps its shape.
  EXPECT_EQ(ExpandPlaceholders("/srv/scans/%un/%yr", Pc1Anna(), 260), "/srv/scans/anna/2011");
}

class LocalTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      saved_ = tz;
    }
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeZone, TimeValuesComeFromTheClockInLocalTime) {
  PlaceholderValues values = Pc1Anna();
  SetPlaceholderTime(values, 1299334029);  // 2011-03-05 14:07:09 UTC
  EXPECT_EQ(ExpandPlaceholders("%yr-%mo-%dy %hr:%mi:%se %ep", values, 260),
            "2011-03-05 14:07:09 1299334029");
  setenv("TZ", "CET-1", 1);
  tzset();
  SetPlaceholderTime(values, 1299334029);
  EXPECT_EQ(ExpandPlaceholders("%hr:%mi %ep", values, 260), "15:07 1299334029");
}

// What a child process gets for %cn, %ip and %un while its host name is hostName, in a UTS and
// network namespace of its own; "no namespace" when the machine allows none.
std::string GatheredUnderHostName(const std::string& hostName) {
  return testing::InChild([&](std::ostream& out) {
    if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0 &&
        unshare(CLONE_NEWUSER | CLONE_NEWUTS | CLONE_NEWNET) != 0) {
      out << "no namespace: " << std::strerror(errno);
    } else if (sethostname(hostName.data(), hostName.size()) != 0) {
      out << "no namespace: sethostname: " << std::strerror(errno);
    } else {
      testing::RecordingUserInterface ui;
      const PlaceholderValues values = GatherPlaceholderValues(ui, 1299334029);
      out << values.computerName << "|" << values.ipAddress << "|"
          << ExpandPlaceholders("%cn.pdf", 260, ui) << "|" << ui.messages.size();
    }
  });
}

TEST(GatherPlaceholderValues, ComputerNameIsTheHostNameUpToItsFirstDot) {
  const struct {
    const char* hostName;
    const char* computerName;
  } cases[] = {
      {"scanpc7.office.example.org", "scanpc7"},
      {"EMPFANG-2", "EMPFANG-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostName);
    const std::string report = GatheredUnderHostName(c.hostName);
    if (report.rfind("no namespace", 0) == 0) {
      GTEST_SKIP() << "a host name of the test's own needs a UTS namespace: " << report;
    }
    // computer name | address | "%cn.pdf" expanded | messages shown
    const std::size_t bar = report.find('|');
    ASSERT_NE(bar, std::string::npos) << report;
    const std::size_t bar2 = report.find('|', bar + 1);
    ASSERT_NE(bar2, std::string::npos) << report;
    EXPECT_EQ(report.substr(0, bar), c.computerName);
    EXPECT_EQ(report.substr(bar2 + 1), std::string(c.computerName) + ".pdf|0");
    // Nothing resolves the name in a network of the child's own, unless the name service
    // answers for the machine itself; either way the result is an address or nothing.
    const std::string address = report.substr(bar + 1, bar2 - bar - 1);
    if (!address.empty()) {
      in_addr parsed{};
      EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    }
  }
}

TEST(GatherPlaceholderValues, UserNameAndTimeAreThisProcesssOwn) {
  testing::RecordingUserInterface ui;
  const PlaceholderValues values = GatherPlaceholderValues(ui, 1299334029);

  // The login name as id(1) gives it.
  std::string expected;
  if (FILE* id = popen("id -un", "r")) {
    char line[256] = {};
    if (fgets(line, sizeof line, id)) {
      expected = line;
    }
    pclose(id);
  }
  ASSERT_FALSE(expected.empty());
  expected.erase(expected.find_last_not_of("\n") + 1);
  EXPECT_EQ(values.userName, expected);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(values.epochSeconds, 1299334029);
}

}  // namespace
}  // namespace vlm
