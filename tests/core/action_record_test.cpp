/*
 * Tests ActionRecord, a block of ActionRecord::kSize bytes whose fields from action_fields are
 * each an offset and width, holding zero-terminated text or 4-byte little-endian integers.
 * AllFields lists every field in layout order with its kind. The tiling test walks that list to
 * prove the fields cover the block end to end, and the text test walks it to check that each text
 * field cuts long input and zero-fills. The other tests cover UTF-8-aware cuts, signed integers,
 * reading text with no terminator, the exact size FromBytes accepts and what ClearUnusedFields
 * keeps for each action type.
 */
#include "core/action_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vlm {
namespace {

namespace f = action_fields;

// One layout entry: name labels failures, offset and width are in bytes, and text is false for
// integer fields, whose width is given here as 4.
struct Field {
  const char* name;
  std::size_t offset, width;
  bool text;
};

// Every field in layout order.
const std::vector<Field>& AllFields() {
  // Built once, on the first call, and shared by every test that walks the layout.
  static const std::vector<Field> fields = {
      {"ProfileName", f::ProfileName.offset, f::ProfileName.width, true},
      {"ActionType", f::ActionType.offset, 4, false},
      {"PrinterName", f::PrinterName.offset, f::PrinterName.width, true},
      {"FileNamePattern", f::FileNamePattern.offset, f::FileNamePattern.width, true},
      {"SaveFolder", f::SaveFolder.offset, f::SaveFolder.width, true},
      {"FileType", f::FileType.offset, 4, false},
      {"CompressionRatio", f::CompressionRatio.offset, f::CompressionRatio.width, true},
      {"MultiPage", f::MultiPage.offset, 4, false},
      {"FtpSite", f::FtpSite.offset, f::FtpSite.width, true},
      {"FtpPort", f::FtpPort.offset, f::FtpPort.width, true},
      {"FtpKeepAlive", f::FtpKeepAlive.offset, 4, false},
      {"FtpPassive", f::FtpPassive.offset, 4, false},
      {"FtpAnonymous", f::FtpAnonymous.offset, 4, false},
      {"FtpUserId", f::FtpUserId.offset, f::FtpUserId.width, true},
      {"FtpPassword", f::FtpPassword.offset, f::FtpPassword.width, true},
      {"FtpInitDir", f::FtpInitDir.offset, f::FtpInitDir.width, true},
      {"FtpUseFirewall", f::FtpUseFirewall.offset, 4, false},
      {"FtpFirewallAddress", f::FtpFirewallAddress.offset, f::FtpFirewallAddress.width, true},
      {"FtpFirewallPort", f::FtpFirewallPort.offset, f::FtpFirewallPort.width, true},
      {"FtpFirewallUserId", f::FtpFirewallUserId.offset, f::FtpFirewallUserId.width, true},
      {"FtpFirewallPassword", f::FtpFirewallPassword.offset, f::FtpFirewallPassword.width, true},
      {"FtpFirewallType", f::FtpFirewallType.offset, 4, false},
      {"MailTo", f::MailTo.offset, f::MailTo.width, true},
      {"SmtpServer", f::SmtpServer.offset, f::SmtpServer.width, true},
      {"SmtpPort", f::SmtpPort.offset, f::SmtpPort.width, true},
      {"SmtpUserId", f::SmtpUserId.offset, f::SmtpUserId.width, true},
      {"SmtpPassword", f::SmtpPassword.offset, f::SmtpPassword.width, true},
      {"MailFrom", f::MailFrom.offset, f::MailFrom.width, true},
      {"MailSubject", f::MailSubject.offset, f::MailSubject.width, true},
      {"MailMessage", f::MailMessage.offset, f::MailMessage.width, true},
      {"ApplicationPath", f::ApplicationPath.offset, f::ApplicationPath.width, true},
      {"ApplicationParameters", f::ApplicationParameters.offset, f::ApplicationParameters.width,
       true},
  };
  return fields;
}

TEST(ActionRecord, FieldsTileTheWholeBlockWithoutGapsOrOverlap) {
  // next is where the following field must begin: a field starting later leaves a gap, and one
  // starting earlier overlaps. After the last field, next must equal kSize, so no bytes are left
  // over at the end.
  std::size_t next = 0;
  for (const Field& field : AllFields()) {
    EXPECT_EQ(field.offset, next) << field.name;
    next = field.offset + field.width;
  }
  EXPECT_EQ(next, ActionRecord::kSize);
  // Spot checks of the stored layout.
  EXPECT_EQ(f::FtpFirewallType.offset, 2932u);
  EXPECT_EQ(f::MailMessage.offset, 4512u);
  EXPECT_EQ(f::MailMessage.width, 1040u);
  EXPECT_EQ(f::ApplicationParameters.offset, 5812u);
}

TEST(ActionRecord, TextsAreCutInsideTheirFieldAndZeroFilled) {
  for (const Field& field : AllFields()) {
    if (!field.text) {
      continue;
    }
    ActionRecord record;
    const ActionTextField text{field.offset, field.width};
    // Fill the whole block around the field so a write past either end would show.
    std::vector<std::uint8_t> full(ActionRecord::kSize, 0xAA);
    record = *ActionRecord::FromBytes(full);

    // Too long to fit: SetText reports false and keeps width - 1 bytes so that the field's last
    // byte is its terminator. For a field 16 wide, 26 'x' go in, 15 come back, and byte 15 of the
    // field is zero.
    EXPECT_FALSE(record.SetText(text, std::string(field.width + 10, 'x'))) << field.name;
    EXPECT_EQ(record.Text(text), std::string(field.width - 1, 'x')) << field.name;
    EXPECT_EQ(record.bytes()[field.offset + field.width - 1], 0) << field.name;
    // The neighbour bytes must still be 0xAA. Fields at either end of the block have a neighbour
    // on one side only, so the check is skipped on the other.
    if (field.offset > 0) {
      EXPECT_EQ(record.bytes()[field.offset - 1], 0xAA) << field.name;
    }
    if (field.offset + field.width < ActionRecord::kSize) {
      EXPECT_EQ(record.bytes()[field.offset + field.width], 0xAA) << field.name;
    }

    // A short text succeeds and zeroes the rest of the field, including the 0xAA left there by the
    // cut above.
    EXPECT_TRUE(record.SetText(text, "ab")) << field.name;
    EXPECT_EQ(record.Text(text), "ab");
    const auto* begin = record.bytes().data() + field.offset;
    EXPECT_TRUE(std::all_of(begin + 2, begin + field.width, [](auto b) { return b == 0; }))
        << field.name << ": bytes after the text must be zero";
  }
}

TEST(ActionRecord, CutNeverSplitsAUtf8Sequence) {
  ActionRecord record;
  // 14 ASCII bytes then a two-byte "ä": only 15 bytes fit, so the "ä" goes whole.
  EXPECT_FALSE(record.SetFtpPort("12345678901234\xC3\xA4"));
  EXPECT_EQ(record.FtpPort(), "12345678901234");
}

TEST(ActionRecord, IntegersAreLittleEndianSigned) {
  ActionRecord record;
  // Byte 1040 onward is FileType and 1060 onward is MultiPage. -2 is stored as FE FF FF FF, lowest
  // byte first, and it must read back as -2, not as a large unsigned value.
  record.SetFileType(0x01020304);
  record.SetMultiPage(-2);
  const auto& b = record.bytes();
  EXPECT_EQ(b[1040], 0x04);
  EXPECT_EQ(b[1041], 0x03);
  EXPECT_EQ(b[1042], 0x02);
  EXPECT_EQ(b[1043], 0x01);
  EXPECT_EQ(b[1060], 0xFE);
  EXPECT_EQ(b[1063], 0xFF);
  EXPECT_EQ(record.FileType(), 0x01020304);
  EXPECT_EQ(record.MultiPage(), -2);
}

TEST(ActionRecord, DamagedTextWithoutNulStopsAtTheFieldEnd) {
  // No zero byte anywhere, so each text getter stops at its own field's end instead of running
  // into the next field: 16 bytes for CompressionRatio and 256 for ProfileName.
  std::vector<std::uint8_t> bytes(ActionRecord::kSize, 'z');
  const auto record = ActionRecord::FromBytes(bytes);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->CompressionRatio(), std::string(16, 'z'));
  EXPECT_EQ(record->ProfileName(), std::string(256, 'z'));
}

TEST(ActionRecord, FromBytesWantsExactlyOneRecord) {
  EXPECT_FALSE(ActionRecord::FromBytes(std::vector<std::uint8_t>(ActionRecord::kSize - 1)));
  EXPECT_FALSE(ActionRecord::FromBytes(std::vector<std::uint8_t>(ActionRecord::kSize + 1)));
  EXPECT_FALSE(ActionRecord::FromBytes({}));
  EXPECT_TRUE(ActionRecord::FromBytes(std::vector<std::uint8_t>(ActionRecord::kSize)));
}

TEST(ActionRecord, ClearUnusedFieldsKeepsOnlyWhatTheTypeUses) {
  // Each field starts at all-1 bytes, so after the clear a non-empty field was kept and an empty
  // or 0 field was cleared. The profile name and type are set before the clear and must survive
  // it.
  auto filled = [](std::int32_t type) {
    ActionRecord record =
        *ActionRecord::FromBytes(std::vector<std::uint8_t>(ActionRecord::kSize, 1));
    record.SetProfileName("P");
    record.SetActionType(type);
    record.ClearUnusedFields();
    return record;
  };
  const ActionRecord print = filled(kActionPrint);
  EXPECT_EQ(print.ProfileName(), "P");
  EXPECT_EQ(print.ActionType(), kActionPrint);
  EXPECT_NE(print.PrinterName(), "");
  EXPECT_EQ(print.FileNamePattern(), "");
  EXPECT_EQ(print.FileType(), 0);
  EXPECT_EQ(print.ApplicationParameters(), "");

  // An e-mail action keeps its file and mail fields but loses the printer, save-folder, firewall
  // and application fields.
  const ActionRecord mail = filled(kActionEmail);
  EXPECT_EQ(mail.PrinterName(), "");
  EXPECT_NE(mail.FileNamePattern(), "");
  EXPECT_NE(mail.MultiPage(), 0);
  EXPECT_EQ(mail.SaveFolder(), "");
  EXPECT_EQ(mail.FtpFirewallType(), 0);
  EXPECT_NE(mail.MailTo(), "");
  EXPECT_NE(mail.MailMessage(), "");
  EXPECT_EQ(mail.ApplicationPath(), "");

  const ActionRecord save = filled(kActionSaveAsFile);
  EXPECT_NE(save.SaveFolder(), "");
  EXPECT_EQ(save.FtpSite(), "");
  EXPECT_EQ(save.MailTo(), "");

  // A type this program does not know keeps its data.
  const ActionRecord unknown = filled(9);
  EXPECT_NE(unknown.PrinterName(), "");
  EXPECT_NE(unknown.ApplicationPath(), "");
}

}  // namespace
}  // namespace vlm
