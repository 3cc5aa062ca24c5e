// The stored form of an action: a fixed block of 6332 bytes, kept scrambled in the Actions
// section under "<profile>_____<action>". Texts are NUL-terminated and zero-filled within their
// width; integers are 32-bit little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vlm {

// Values of ActionType.
enum : std::int32_t {
  // ClearUnusedFields treats 2 to 5 as one range and any value outside 1 to 5 as unknown, so the
  // order of these values matters.
  kActionPrint = 1,
  kActionSaveAsFile = 2,
  kActionFtp = 3,
  kActionEmail = 4,
  kActionRunApplication = 5,
};

// The stored text is at most width-1 bytes, so a NUL always fits.
struct ActionTextField {
  std::size_t offset;
  std::size_t width;
};
// An integer always takes the four bytes from offset.
struct ActionIntField {
  std::size_t offset;
};

namespace action_fields {
// Each field starts where the previous one ends: 0 + 256 = 256 is ActionType, 256 + 4 = 260 is
// PrinterName, and ApplicationParameters ends at 5812 + 520 = 6332, which is kSize. Changing one
// width moves every later offset and the spans in ClearUnusedFields.
inline constexpr ActionTextField ProfileName{0, 256};
inline constexpr ActionIntField ActionType{256};
inline constexpr ActionTextField PrinterName{260, 260};
inline constexpr ActionTextField FileNamePattern{520, 260};
inline constexpr ActionTextField SaveFolder{780, 260};
inline constexpr ActionIntField FileType{1040};
// 1040 + 4 = 1044; 1044 + 16 = 1060 is MultiPage, and 1060 + 4 = 1064 starts the FTP block.
inline constexpr ActionTextField CompressionRatio{1044, 16};
inline constexpr ActionIntField MultiPage{1060};
inline constexpr ActionTextField FtpSite{1064, 260};
inline constexpr ActionTextField FtpPort{1324, 16};
// FtpPort ends at 1324 + 16 = 1340, and the three integers that follow end at 1352, where
// FtpUserId starts.
inline constexpr ActionIntField FtpKeepAlive{1340};
inline constexpr ActionIntField FtpPassive{1344};
inline constexpr ActionIntField FtpAnonymous{1348};
inline constexpr ActionTextField FtpUserId{1352, 260};
inline constexpr ActionTextField FtpPassword{1612, 260};
inline constexpr ActionTextField FtpInitDir{1872, 260};
// FtpInitDir ends at 1872 + 260 = 2132; the firewall fields then run to 2936, where the mail block
// starts.
inline constexpr ActionIntField FtpUseFirewall{2132};
inline constexpr ActionTextField FtpFirewallAddress{2136, 260};
inline constexpr ActionTextField FtpFirewallPort{2396, 16};
inline constexpr ActionTextField FtpFirewallUserId{2412, 260};
inline constexpr ActionTextField FtpFirewallPassword{2672, 260};
inline constexpr ActionIntField FtpFirewallType{2932};
inline constexpr ActionTextField MailTo{2936, 260};
inline constexpr ActionTextField SmtpServer{3196, 260};
inline constexpr ActionTextField SmtpPort{3456, 16};
inline constexpr ActionTextField SmtpUserId{3472, 260};
inline constexpr ActionTextField SmtpPassword{3732, 260};
inline constexpr ActionTextField MailFrom{3992, 260};
inline constexpr ActionTextField MailSubject{4252, 260};
// 4512 + 1040 = 5552 ends the mail block where the application fields begin; this field holds up
// to 1039 bytes, the longest text of the record.
inline constexpr ActionTextField MailMessage{4512, 1040};
inline constexpr ActionTextField ApplicationPath{5552, 260};
inline constexpr ActionTextField ApplicationParameters{5812, 520};
}  // namespace action_fields

// Both defaults fit within their fields' 260- and 520-byte widths.
inline constexpr const char* kDefaultFileNamePattern = "%cn-%un-%yr-%mo-%dy-%hr-%mi.PDF";
inline constexpr const char* kDefaultApplicationParameters = "\"%fn\"";

// Holds one action as its raw stored bytes; every accessor reads or writes at a fixed offset, so a
// record is always exactly kSize bytes and copies as a plain array. Equality compares all bytes,
// including zero-fill after a text's NUL and the fields of other types, which is why
// ClearUnusedFields matters.
class ActionRecord {
 public:
  static constexpr std::size_t kSize = 6332;
  using Bytes = std::array<std::uint8_t, kSize>;

  // A new record is all zeros: every text is empty and every integer 0, ActionType included, which
  // lies outside 1 to 5.
  ActionRecord() { bytes_.fill(0); }
  // Nothing unless the block is exactly one record long.
  static std::optional<ActionRecord> FromBytes(std::span<const std::uint8_t> block);

  // The raw block for storing; FromBytes(bytes()) gives an equal record.
  const Bytes& bytes() const { return bytes_; }

  // The text up to its NUL, or the whole width when a damaged record has none.
  std::string Text(ActionTextField field) const;
  // Stores at most width-1 bytes (cut at a character boundary) and zero-fills the rest of the
  // field; false when the text had to be cut.
  bool SetText(ActionTextField field, std::string_view text);
  // Reads a signed value from four little-endian bytes; negative values round-trip through SetInt.
  std::int32_t Int(ActionIntField field) const;
  void SetInt(ActionIntField field, std::int32_t value);

  // Zeroes every field that the record's ActionType does not use, so a record never carries
  // leftovers of another type.
  void ClearUnusedFields();

  // Each getter and setter below names one action_fields entry; text setters pass on SetText's
  // false when a value was cut to width-1 bytes.
  std::string ProfileName() const { return Text(action_fields::ProfileName); }
  bool SetProfileName(std::string_view v) { return SetText(action_fields::ProfileName, v); }
  std::int32_t ActionType() const { return Int(action_fields::ActionType); }
  void SetActionType(std::int32_t v) { SetInt(action_fields::ActionType, v); }
  std::string PrinterName() const { return Text(action_fields::PrinterName); }
  bool SetPrinterName(std::string_view v) { return SetText(action_fields::PrinterName, v); }
  std::string FileNamePattern() const { return Text(action_fields::FileNamePattern); }
  bool SetFileNamePattern(std::string_view v) { return SetText(action_fields::FileNamePattern, v); }
  std::string SaveFolder() const { return Text(action_fields::SaveFolder); }
  bool SetSaveFolder(std::string_view v) { return SetText(action_fields::SaveFolder, v); }
  std::int32_t FileType() const { return Int(action_fields::FileType); }
  void SetFileType(std::int32_t v) { SetInt(action_fields::FileType, v); }
  std::string CompressionRatio() const { return Text(action_fields::CompressionRatio); }
  bool SetCompressionRatio(std::string_view v) {
    return SetText(action_fields::CompressionRatio, v);
  }
  std::int32_t MultiPage() const { return Int(action_fields::MultiPage); }
  void SetMultiPage(std::int32_t v) { SetInt(action_fields::MultiPage, v); }
  std::string FtpSite() const { return Text(action_fields::FtpSite); }
  bool SetFtpSite(std::string_view v) { return SetText(action_fields::FtpSite, v); }
  std::string FtpPort() const { return Text(action_fields::FtpPort); }
  bool SetFtpPort(std::string_view v) { return SetText(action_fields::FtpPort, v); }
  std::int32_t FtpKeepAlive() const { return Int(action_fields::FtpKeepAlive); }
  void SetFtpKeepAlive(std::int32_t v) { SetInt(action_fields::FtpKeepAlive, v); }
  std::int32_t FtpPassive() const { return Int(action_fields::FtpPassive); }
  void SetFtpPassive(std::int32_t v) { SetInt(action_fields::FtpPassive, v); }
  std::int32_t FtpAnonymous() const { return Int(action_fields::FtpAnonymous); }
  void SetFtpAnonymous(std::int32_t v) { SetInt(action_fields::FtpAnonymous, v); }
  std::string FtpUserId() const { return Text(action_fields::FtpUserId); }
  bool SetFtpUserId(std::string_view v) { return SetText(action_fields::FtpUserId, v); }
  // Scrambled, as stored.
  std::string FtpPassword() const { return Text(action_fields::FtpPassword); }
  bool SetFtpPassword(std::string_view v) { return SetText(action_fields::FtpPassword, v); }
  std::string FtpInitDir() const { return Text(action_fields::FtpInitDir); }
  bool SetFtpInitDir(std::string_view v) { return SetText(action_fields::FtpInitDir, v); }
  std::int32_t FtpUseFirewall() const { return Int(action_fields::FtpUseFirewall); }
  void SetFtpUseFirewall(std::int32_t v) { SetInt(action_fields::FtpUseFirewall, v); }
  std::string FtpFirewallAddress() const { return Text(action_fields::FtpFirewallAddress); }
  bool SetFtpFirewallAddress(std::string_view v) {
    return SetText(action_fields::FtpFirewallAddress, v);
  }
  std::string FtpFirewallPort() const { return Text(action_fields::FtpFirewallPort); }
  bool SetFtpFirewallPort(std::string_view v) { return SetText(action_fields::FtpFirewallPort, v); }
  std::string FtpFirewallUserId() const { return Text(action_fields::FtpFirewallUserId); }
  bool SetFtpFirewallUserId(std::string_view v) {
    return SetText(action_fields::FtpFirewallUserId, v);
  }
  // Scrambled, as stored.
  std::string FtpFirewallPassword() const { return Text(action_fields::FtpFirewallPassword); }
  bool SetFtpFirewallPassword(std::string_view v) {
    return SetText(action_fields::FtpFirewallPassword, v);
  }
  std::int32_t FtpFirewallType() const { return Int(action_fields::FtpFirewallType); }
  void SetFtpFirewallType(std::int32_t v) { SetInt(action_fields::FtpFirewallType, v); }
  std::string MailTo() const { return Text(action_fields::MailTo); }
  bool SetMailTo(std::string_view v) { return SetText(action_fields::MailTo, v); }
  std::string SmtpServer() const { return Text(action_fields::SmtpServer); }
  bool SetSmtpServer(std::string_view v) { return SetText(action_fields::SmtpServer, v); }
  std::string SmtpPort() const { return Text(action_fields::SmtpPort); }
  bool SetSmtpPort(std::string_view v) { return SetText(action_fields::SmtpPort, v); }
  std::string SmtpUserId() const { return Text(action_fields::SmtpUserId); }
  bool SetSmtpUserId(std::string_view v) { return SetText(action_fields::SmtpUserId, v); }
  // Scrambled, as stored.
  std::string SmtpPassword() const { return Text(action_fields::SmtpPassword); }
  bool SetSmtpPassword(std::string_view v) { return SetText(action_fields::SmtpPassword, v); }
  std::string MailFrom() const { return Text(action_fields::MailFrom); }
  bool SetMailFrom(std::string_view v) { return SetText(action_fields::MailFrom, v); }
  std::string MailSubject() const { return Text(action_fields::MailSubject); }
  bool SetMailSubject(std::string_view v) { return SetText(action_fields::MailSubject, v); }
  std::string MailMessage() const { return Text(action_fields::MailMessage); }
  bool SetMailMessage(std::string_view v) { return SetText(action_fields::MailMessage, v); }
  std::string ApplicationPath() const { return Text(action_fields::ApplicationPath); }
  bool SetApplicationPath(std::string_view v) { return SetText(action_fields::ApplicationPath, v); }
  std::string ApplicationParameters() const { return Text(action_fields::ApplicationParameters); }
  bool SetApplicationParameters(std::string_view v) {
    return SetText(action_fields::ApplicationParameters, v);
  }

  // Compares bytes_ in full, so two records with the same visible texts differ when their leftover
  // bytes differ.
  bool operator==(const ActionRecord&) const = default;

 private:
  Bytes bytes_;
};

// The Actions key of an action: profile name, five underscores, action name.
std::string ActionKey(std::string_view profileName, std::string_view actionName);
// ActionKey("A", "Scan") gives "A_____Scan".
inline constexpr std::string_view kActionKeySeparator = "_____";

}  // namespace vlm
