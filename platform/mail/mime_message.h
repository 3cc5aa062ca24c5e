// Composes one e-mail message (RFC 5322 and MIME, RFC 2045-2047, 2231): a text body and one
// base64 attachment per file, every line at most 76 characters and ended by CR LF, anything
// beyond ASCII encoded. Header values are refused when they hold a line break: a break would
// let a value (a subject from placeholders, an address) add headers of its own.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::mail {

// The addresses of a recipient list, separated by "," or ";", blanks around them dropped.
std::vector<std::string> SplitRecipients(std::string_view list);
// The content type of a file from its extension ("application/octet-stream" when unknown).
std::string ContentTypeFor(std::string_view fileName);
// "Sun, 13 Dec 2026 05:01:53 +0100" whatever the locale.
std::string FormatMailDate(std::time_t when);
// A header line ("Subject: ..." and its folded continuation lines, CR LF after each), with the
// value as encoded words when it is not short plain ASCII.
std::string EncodeUnstructuredHeader(std::string_view name, std::string_view value);
// The text as quoted-printable lines of at most 76 characters, CR LF line ends.
std::string EncodeQuotedPrintable(std::string_view text);
// "; name=value" as one or more header lines: quoted when plain ASCII fits, otherwise the
// RFC 2231 form in UTF-8, split into numbered sections.
std::string FormatParameter(std::string_view name, std::string_view value);

class MimeMessage {
 public:
  // "From", "To" or "Subject"; false with a reason when the value holds CR or LF.
  bool SetHeader(std::string_view name, std::string_view value, std::string& error);
  void SetBody(std::string_view text) { body_ = text; }
  // Reads and encodes the file at once, so it may be deleted right after; false with a reason
  // when it cannot be read.
  bool AttachFile(const std::string& path, std::string& error);
  // The whole message. `hostName` goes into the Message-ID.
  std::string Compose(std::time_t when, std::string_view hostName) const;
  bool Export(const std::string& path, std::string& error) const;

  std::size_t attachmentCount() const { return attachments_.size(); }

 private:
  struct Attachment {
    std::string fileName;
    std::string contentType;
    std::string encoded;  // base64 lines
  };
  std::string from_, to_, subject_, body_;
  std::vector<Attachment> attachments_;
};

}  // namespace vlm::mail
