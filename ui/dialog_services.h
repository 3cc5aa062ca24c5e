// What the profile editor and the action wizard need from outside the windows: printers, the
// test e-mail, the scanners and the help viewer. The main window holds one and hands it on; an
// empty member means the service is not there (no printer, no e-mail yet), and tests put
// recording fakes in its place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vlm::ui {

// The values of the e-mail page that a test e-mail is sent with; the password as typed.
struct TestEmailValues {
  std::string server, port, userId, password, address;
};

// A scanner as the device list shows it.
struct ScannerDevice {
  std::string device;      // SANE device name
  std::string sourceName;  // the name a profile stores as its scanner
  std::string vendor, model, type;
};

// Paper size codes of paperSizeOf.
enum PaperSizeCode {
  kPaperOther = 0,
  kPaperLetter = 1,
  kPaperLegal = 5,
  kPaperA3 = 8,
  kPaperA4 = 9
};

struct DialogServices {
  // Printer names, sorted.
  std::function<std::vector<std::string>()> listPrinters;
  std::function<std::optional<std::string>()> defaultPrinter;
  std::function<int(const std::string& printer)> paperSizeOf;
  // Sends the test e-mail and shows its outcome.
  std::function<void(const TestEmailValues&)> sendTestEmail;
  // Looks for scanners again (this takes seconds) and lists them.
  std::function<std::vector<ScannerDevice>()> listScanners;
  // Makes the device the current scanner; its source name, nothing when it cannot be used.
  std::function<std::optional<std::string>(const std::string& device)> useScanner;
  // Opens a help page (a file URL with the topic as its fragment); false when it cannot.
  std::function<bool(const std::string& url)> openHelp;
  // Where help/ is looked for; the program's own folder when empty.
  std::string programFolder;
};

}  // namespace vlm::ui
