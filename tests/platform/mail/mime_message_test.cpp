/*
 * Tests the mail-composing pieces: Base64 against OpenSSL's encoder, splitting recipient lists,
 * content types from file extensions, refusing line breaks in header values, dot-stuffing across
 * chunk boundaries, and reading EHLO extensions into flags. Random data is seeded, so each run
 * sees the same bytes. The last test writes attachments into a temporary folder, exports the
 * composed message as an .eml file and checks what Python's email package reads back: headers,
 * body and attachment hashes.
 */
#include "platform/mail/mime_message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/mail/base64.h"
#include "platform/mail/smtp_client.h"
#include "tests/platform/mail/mail_servers.h"

namespace vlm::mail {
namespace {

using testing::mail::MakeTempDir;
using testing::mail::ReadWithPython;
using testing::mail::Sha256;

// Each byte is the low 8 bits of one mt19937 output, so zero and high bytes occur. The same seed
// always gives the same bytes.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out)
    c = static_cast<char>(random() & 0xFF);
  return out;
}

TEST(Base64Test, MatchesOpenSslForEveryTailLength) {
  // The lengths cover each tail of 0, 1 or 2 bytes after whole 3-byte groups. 57 bytes encode to
  // exactly 76 characters (19 groups × 4), so 56, 57, 58 and 114 probe the line limit on either
  // side of one or two full lines.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 56, 57, 58, 114, 1000, 4097}) {
    const std::string data = RandomBytes(n, static_cast<unsigned>(n));
    // Room for the encoding plus the NUL that EVP_EncodeBlock writes: for n = 4, (4 + 2) / 3 = 2
    // groups, so 8 characters plus 1. The returned length leaves out the NUL, and the resize drops
    // it.
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n));
    expected.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(Base64Encode(data), expected) << n;
    // In lines: the same characters, 76 to a line, every line ended by CR LF.
    std::string lines;
    Base64EncodeLines(reinterpret_cast<const std::uint8_t*>(data.data()), n, lines);
    std::string joined;
    // A last line without CR LF makes find return npos and stops the test, so the closing CR LF is
    // required as well.
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t end = lines.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - at, 76u);
      joined += lines.substr(at, end - at);
      at = end + 2;
    }
    EXPECT_EQ(joined, expected) << n;
    std::string decoded;
    // The lined form, CR LF included, must decode back to the original bytes.
    EXPECT_TRUE(Base64Decode(lines, decoded));
    EXPECT_EQ(decoded, data);
  }
}

TEST(RecipientsTest, CommaOrSemicolonSeparated) {
  EXPECT_EQ(SplitRecipients("a@x.test"), (std::vector<std::string>{"a@x.test"}));
  // Surrounding spaces and empty pieces between separators are dropped.
  EXPECT_EQ(SplitRecipients(" a@x.test, b@y.test;c@z.test ;; "),
            (std::vector<std::string>{"a@x.test", "b@y.test", "c@z.test"}));
  EXPECT_TRUE(SplitRecipients(" ; , ").empty());
}

TEST(ContentTypeTest, FromTheExtensionWhateverItsCase) {
  EXPECT_EQ(ContentTypeFor("Scan.PDF"), "application/pdf");
  EXPECT_EQ(ContentTypeFor("a-001.jpg"), "image/jpeg");
  EXPECT_EQ(ContentTypeFor("a.tif"), "image/tiff");
  EXPECT_EQ(ContentTypeFor("a.png"), "image/png");
  EXPECT_EQ(ContentTypeFor("a.gif"), "image/gif");
  EXPECT_EQ(ContentTypeFor("noextension"), "application/octet-stream");
}

TEST(MimeMessageTest, LineBreaksInHeaderValuesAreRefused) {
  MimeMessage message;
  std::string error;
  // A bare LF and a bare CR are refused just as CR LF is, for each of the three headers.
  for (const char* value : {"Scan\r\nBcc: victim@x.test", "Scan\nX: y", "Scan\r"}) {
    for (const char* header : {"From", "To", "Subject"}) {
      error.clear();
      EXPECT_FALSE(message.SetHeader(header, value, error)) << header << value;
      EXPECT_NE(error.find("line break"), std::string::npos);
    }
  }
}

TEST(DotStuffTest, LinesStartingWithADotGetASecondAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      {{".start\r\nmid.dle\r\n.\r\n"}, "..start\r\nmid.dle\r\n..\r\n"},
      {{"a\r\n", ".b\r\n"}, "a\r\n..b\r\n"},
      {{"a\r", "\n.b"}, "a\r\n..b"},
      {{"a", ".b\r\n"}, "a.b\r\n"},
  };
  // atLineStart carries across calls. In {"a\r", "\n.b"} the line break is split between chunks
  // and the dot is still doubled. In {"a", ".b\r\n"} the dot sits mid-line and stays single.
  // Because it starts true, a dot at the very start is doubled.
  for (const Case& c : cases) {
    bool atLineStart = true;
    std::string out;
    for (const std::string& chunk : c.chunks)
      DotStuff(chunk.data(), chunk.size(), atLineStart, out);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(EhloTest, ExtensionsAsFlags) {
  unsigned long long size = 0;
  unsigned flags = ParseEhloExtensions(
      {"mail.test greets you", "SIZE 10240000", "STARTTLS", "AUTH LOGIN PLAIN", "8BITMIME"}, size);
  EXPECT_EQ(flags, kSmtpSize | kSmtpStartTls | kSmtpAuth | kSmtpAuthLogin | kSmtpAuthPlain |
                       kSmtp8BitMime);
  EXPECT_EQ(size, 10240000u);
  // The "AUTH=" form still sets the auth flags, and a bare SIZE sets its flag while leaving size
  // at 0.
  flags = ParseEhloExtensions({"x", "AUTH=CRAM-MD5", "SIZE"}, size);
  EXPECT_EQ(flags, kSmtpAuth | kSmtpAuthCramMd5 | kSmtpSize);
  EXPECT_EQ(size, 0u);
  // The greeting line is no extension, whatever it says.
  EXPECT_EQ(ParseEhloExtensions({"STARTTLS"}, size), 0u);
}

// The composed message as Python's email package reads it: headers decoded, body and
// attachments intact, nothing longer than 76 characters, no defects.
TEST(MimeMessageTest, PythonReadsBackEveryPartOfAComposedMessage) {
  const std::string folder = MakeTempDir("mime");
  struct File {
    std::string name;
    std::string content;
  } files[] = {
      {"Scan-001.jpg", RandomBytes(100000, 1)},
      {"Überweisung März 2026 – Rechnung für Kunden mit einem sehr langen Namen.pdf",
       RandomBytes(3000, 2)},
      {"empty.tif", ""},
  };
  MimeMessage message;
  std::string error;
  const std::string subject =
      "Scan vom Büro – Grüße aus Zürich, ein langer Betreff der gefaltet werden muss 😀";
  ASSERT_TRUE(message.SetHeader("From", "scanner@x.test", error));
  ASSERT_TRUE(message.SetHeader("To", "a@x.test; b@y.test", error));
  ASSERT_TRUE(message.SetHeader("Subject", subject, error));
  // The lines here must survive the 76-character limit unchanged: a line with a leading dot, a
  // 200-character line, '=' signs and a trailing blank.
  std::string body = "Grüße,\nhier ist der Scan.\n.a line with a leading dot\n";
  body += std::string(200, 'x') + " =equals= trailing blank \n";
  message.SetBody(body);
  std::vector<std::string> hashes;
  for (const File& f : files) {
    const std::string path = folder + "/" + f.name;
    // The hash comes from the file on disk and is compared with the reader's hash of the decoded
    // attachment. empty.tif checks that a zero-length attachment works.
    std::ofstream(path, std::ios::binary) << f.content;
    hashes.push_back(Sha256(path));
    ASSERT_TRUE(message.AttachFile(path, error)) << error;
  }
  const std::string eml = folder + "/message.eml";
  ASSERT_TRUE(message.Export(eml, error)) << error;
  const auto read = ReadWithPython(eml);
  EXPECT_EQ(read.defects, 0) << read.raw;
  EXPECT_LE(read.longestLine, 76) << read.raw;
  EXPECT_EQ(read.headers.at("Subject"), subject);
  EXPECT_EQ(read.headers.at("From"), "scanner@x.test");
  // Recipients given with a semicolon are read back separated by a comma.
  EXPECT_EQ(read.headers.at("To"), "a@x.test, b@y.test");
  EXPECT_EQ(read.headers.at("MIME-Version"), "1.0");
  EXPECT_FALSE(read.headers.at("Date").empty());
  EXPECT_EQ(read.headers.at("Message-ID").front(), '<');
  // The reader prints the body on one line with each newline written as backslash-n, so the
  // expected body is escaped the same way.
  std::string expectedBody;
  for (char c : body)
    expectedBody += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_EQ(read.body, expectedBody);
  ASSERT_EQ(read.attachments.size(), 3u) << read.raw;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.attachments[i].fileName, files[i].name);
    EXPECT_EQ(read.attachments[i].sha256, hashes[i]);
    EXPECT_EQ(read.attachments[i].contentType, ContentTypeFor(files[i].name));
  }
  // This is reached only when every ASSERT passed. An earlier failure returns first and leaves the
  // folder behind.
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vlm::mail
