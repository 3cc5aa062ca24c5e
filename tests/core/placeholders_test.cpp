#include "core/placeholders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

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

TEST(GatherPlaceholderValues, ReadsThisMachine) {
  testing::RecordingUserInterface ui;
  const PlaceholderValues values = GatherPlaceholderValues(ui, 1299334029);

  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(values.userName, user->pw_name);
  EXPECT_TRUE(ui.messages.empty());

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string hostName = host;
  EXPECT_EQ(values.computerName, hostName.substr(0, hostName.find('.')));

  if (!values.ipAddress.empty()) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, values.ipAddress.c_str(), &parsed), 1) << values.ipAddress;
  }
  EXPECT_EQ(values.epochSeconds, 1299334029);

  // Expanding with the machine's own values gathers the same ones.
  EXPECT_EQ(ExpandPlaceholders("%un@%cn", 260, ui), values.userName + "@" + values.computerName);
  const std::string year = ExpandPlaceholders("%yr", 260, ui);
  EXPECT_EQ(year.size(), 4u);
  EXPECT_GE(std::stoi(year), 2024);
}

}  // namespace
}  // namespace vlm
