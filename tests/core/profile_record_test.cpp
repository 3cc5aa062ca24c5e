/*
 * Checks the text form of a scanner profile record. ParseProfileRecord reads two forms: the
 * current one, which starts with a 0x01 byte, and an older one with no marker. FormatProfileRecord
 * writes only the current form, or returns an error that names the field it cannot write. The
 * tests fix the field positions and the defaults an older record leaves. They also cover the round
 * trip from writing to reading and the shapes that must be refused.
 */
#include "core/profile_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vlm {
namespace {

// In the current form, 0x01 comes first, then the scanner name and thirteen more fields, each
// after a TAB. The custom width and height may be empty, so a record without them ends in two
// TABs.
TEST(ProfileRecord, ReadsCurrentFormByFixedPositions) {
  const auto record = ParseProfileRecord(
      "\x01"
      "Canon DR\t2\t4\t0\t1\t0\t0\t2\t300\t0\t1\t0\t\t");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Scanner, "Canon DR");
  EXPECT_EQ(record->ScanType, 2);  // colour
  EXPECT_EQ(record->Brightness, 4);
  EXPECT_EQ(record->DisableAdf, 0);
  EXPECT_EQ(record->AutoCrop, 1);
  EXPECT_EQ(record->Duplex, 0);
  EXPECT_EQ(record->Invert, 0);
  EXPECT_EQ(record->PageSize, 2);  // A4
  EXPECT_EQ(record->Resolution, "300");
  EXPECT_EQ(record->Preview, 0);
  EXPECT_EQ(record->DropBlankPages, 1);
  EXPECT_EQ(record->DefaultPageSize, 0);
  EXPECT_EQ(record->CustomWidth, "");
  EXPECT_EQ(record->CustomHeight, "");
}

// The older form has no 0x01 and has no Duplex field. After the name come six one-digit values:
// ScanType, Brightness, DisableAdf, AutoCrop, Invert and PageSize. Everything after the seventh
// TAB becomes the resolution, TABs included. Every field the older form lacks takes its default.
TEST(ProfileRecord, ReadsOlderFormWithoutTheNewerFields) {
  const auto record = ParseProfileRecord("HP ScanJet\t1\t6\t1\t1\t1\t3\t150 dpi\twith tab");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Scanner, "HP ScanJet");
  EXPECT_EQ(record->ScanType, 1);
  EXPECT_EQ(record->Brightness, 6);
  EXPECT_EQ(record->DisableAdf, 1);
  EXPECT_EQ(record->AutoCrop, 1);
  EXPECT_EQ(record->Invert, 1);
  EXPECT_EQ(record->PageSize, 3);
  EXPECT_EQ(record->Resolution, "150 dpi\twith tab");  // the rest of the text
  EXPECT_EQ(record->Duplex, 0);
  EXPECT_EQ(record->Preview, 0);
  EXPECT_EQ(record->DropBlankPages, 0);
  EXPECT_EQ(record->DefaultPageSize, 0);
  EXPECT_EQ(record->CustomWidth, "");
  EXPECT_EQ(record->CustomHeight, "");
}

TEST(ProfileRecord, WritesTheCurrentFormatStringAndReadsItBack) {
  ProfileRecord record;
  record.Scanner = "test:0";
  record.ScanType = 1;
  record.Brightness = 7;
  record.DisableAdf = 1;
  record.AutoCrop = 0;
  record.Duplex = 1;
  record.Invert = 1;
  record.PageSize = 5;
  record.Resolution = "1200";
  record.Preview = 1;
  record.DropBlankPages = 0;
  record.DefaultPageSize = 1;
  record.CustomWidth = "8.5";
  record.CustomHeight = "13.25";

  // The expected text is built with snprintf so that the format string spells out each field's
  // position in the current form.
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "\x01%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%s\t%d\t%d\t%d\t%s\t%s", "test:0", 1, 7, 1, 0,
                1, 1, 5, "1200", 1, 0, 1, "8.5", "13.25");
  const FormattedProfile formatted = FormatProfileRecord(record);
  ASSERT_EQ(formatted.error, "");
  EXPECT_EQ(formatted.text, expected);
  // Parsing the written text must give back an equal record, field for field.
  EXPECT_EQ(ParseProfileRecord(formatted.text), record);

  // An older record saved again comes out in the current form.
  const auto older = ParseProfileRecord("S\t0\t4\t0\t0\t0\t1\t300");
  ASSERT_TRUE(older);
  EXPECT_EQ(FormatProfileRecord(*older).text, "\x01S\t0\t4\t0\t0\t0\t0\t1\t300\t0\t0\t0\t\t");
}

// Each one-digit field must be exactly one digit followed by a TAB, and both the resolution and
// the width must end in a TAB. A cut-off text, a non-digit or a two-digit value is therefore
// refused instead of being read with its fields shifted.
TEST(ProfileRecord, RefusesTextsThatDoNotHaveTheFixedShape) {
  const char* const cases[] = {
      "",
      "\x01",
      "\x01no tab at all",
      "\x01S\t2\t4\t0\t1\t0\t0",                        // cut inside the one-digit fields
      "\x01S\t2\t4\t0\t1\t0\t0\t2",                     // cut before the resolution
      "\x01S\t2\t4\t0\t1\t0\t0\t2\t300",                // no TAB after the resolution
      "\x01S\t2\t4\t0\t1\t0\t0\t2\t300\t0\t1",          // cut inside the later digits
      "\x01S\t2\t4\t0\t1\t0\t0\t2\t300\t0\t1\t0\t8.5",  // no TAB after the width
      "\x01S\t2\t4\t0\t1\t0\tx\t2\t300\t0\t1\t0\t\t",   // not a digit
      "\x01S\t2\t4\t0\t1\t0\t10\t2\t300\t0\t1\t0\t\t",  // two digits shift every later field
      "S\t2\t4\t0\t1\t0",                               // older form cut short
      "S\t2\t4\t0\t1\t0\t2",                            // older form without the resolution TAB
  };
  for (const char* text : cases) {
    EXPECT_FALSE(ParseProfileRecord(text)) << '"' << text << '"';
  }
}

// Formatting checks each value against what parsing will accept: digit fields must lie in 0 to 9,
// and text fields may hold no TAB or line break. On failure the error names the field and the text
// stays empty.
TEST(ProfileRecord, FormatRefusesValuesThatWouldNotReadBack) {
  ProfileRecord tooBig;
  tooBig.Brightness = 10;
  ProfileRecord negative;
  negative.PageSize = -1;
  ProfileRecord tabInName;
  tabInName.Scanner = "a\tb";
  ProfileRecord lineBreak;
  lineBreak.CustomHeight = "11\n";
  const std::pair<ProfileRecord, const char*> cases[] = {
      {tooBig, "Brightness"},
      {negative, "PageSize"},
      {tabInName, "Scanner"},
      {lineBreak, "CustomHeight"},
  };
  for (const auto& [record, field] : cases) {
    const FormattedProfile formatted = FormatProfileRecord(record);
    EXPECT_NE(formatted.error.find(field), std::string::npos) << formatted.error;
    EXPECT_EQ(formatted.text, "");
  }
}

}  // namespace
}  // namespace vlm
