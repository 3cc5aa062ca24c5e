// A printer as PrintImage sees it: a CUPS destination with the resolution and printable area of
// its default media, and jobs of one page each, sent to CUPS as a PDF page of that media with
// the image at its place (JPEG data passed through, 1-bit pages as Group 4).
#pragma once

#include <cups/cups.h>

#include <memory>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "platform/pdf/pdf_writer.h"

namespace vlm::printer {

// The resolution assumed when the destination names none.
inline constexpr int kDefaultResolution = 300;

class PrinterDevice : public imaging::PrintDevice {
 public:
  // The destination named `printer`, or null with a reason in `error` when it does not exist or
  // the server cannot be reached.
  static std::unique_ptr<PrinterDevice> Open(const std::string& printer, std::string* error);
  ~PrinterDevice() override;
  PrinterDevice(const PrinterDevice&) = delete;
  PrinterDevice& operator=(const PrinterDevice&) = delete;

  int HorizontalResolution() const override { return dpiX_; }
  int VerticalResolution() const override { return dpiY_; }
  int PrintableWidth() const override { return printableWidth_; }
  int PrintableHeight() const override { return printableHeight_; }

  // Creates the CUPS job; the document follows at EndDocument.
  bool StartDocument(const std::string& name) override;
  bool StartPage() override;
  bool DrawImage(const imaging::ImageDescriptor& image, const imaging::DeviceRect& rect,
                 imaging::StretchMode mode, const std::vector<uint8_t>* jpeg) override;
  bool EndPage() override;
  // Sends the page to CUPS and closes the job; true once CUPS has accepted it.
  bool EndDocument() override;
  // Cancels the job if one was created.
  void AbortDocument() override;

  const std::string& name() const { return name_; }
  // The media the pages are made for, as CUPS names it ("iso_a4_210x297mm").
  const char* media() const { return media_.media; }
  // The job of the last document, 0 before the first.
  int jobId() const { return jobId_; }
  // Why the last call failed.
  const std::string& error() const { return error_; }

 private:
  PrinterDevice() = default;
  bool Fail(const std::string& what);

  std::string name_;
  cups_dest_t* dest_ = nullptr;
  cups_dinfo_t* info_ = nullptr;
  cups_size_t media_{};
  int dpiX_ = kDefaultResolution;
  int dpiY_ = kDefaultResolution;
  int printableWidth_ = 0;
  int printableHeight_ = 0;

  std::string documentName_;
  int jobId_ = 0;
  bool jobOpen_ = false;
  std::unique_ptr<pdf::PageImage> page_;  // the drawn page between DrawImage and EndPage
  std::vector<uint8_t> document_;         // the finished PDF between EndPage and EndDocument
  std::string error_;
};

}  // namespace vlm::printer
