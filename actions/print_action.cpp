/*
 * Prints each scanned page on the action's printer. RunPrintAction opens the device through the
 * given opener (CUPS by default) and turns its printable area from device pixels into thousandths
 * of an inch. It then loads pages 1 to pagesScanned, from the page file or its JPEG copy, into one
 * reused ImageHolder. Each page goes to PrintImage over that whole area. A page that cannot be
 * loaded ends the action at once; a print failure is remembered for the first failing page only
 * and is reported after every page has been tried.
 */
#include "actions/print_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "actions/file_bytes.h"
#include "core/logs.h"
#include "core/text_format.h"
#include "platform/pdf/page_image.h"
#include "platform/printer/printer_device.h"

namespace vlm {

namespace {

namespace img = vlm::imaging;

// True for anything stat can see, folders included.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Owns one image descriptor: zeroed when built and freed when destroyed. Copying is deleted so the
// image is freed only once. One holder serves every page in turn.
class ImageHolder {
 public:
  ImageHolder() { img::ZeroDescriptor(&image_); }
  ~ImageHolder() { img::FreeImage(&image_); }
  ImageHolder(const ImageHolder&) = delete;
  ImageHolder& operator=(const ImageHolder&) = delete;
  img::ImageDescriptor* get() { return &image_; }

 private:
  img::ImageDescriptor image_;
};

// Loads a page file into an image of the file's own size and depth (the readers fill only the
// working area, so the image left by another page would clip or pad this one).
int LoadTiffPage(const std::string& path, img::ImageDescriptor* image) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) {
    return img::IMG_E_OPEN_READ;
  }
  pdf::TiffFacts facts;
  std::string ignored;
  if (!pdf::ReadTiffFacts(bytes, facts, ignored)) {
    return img::IMG_E_NOT_TIFF;
  }
  // The previous page's image is freed, then a new one is allocated with this file's width, height
  // and bits per pixel (bits per sample times samples, so 8 × 3 gives 24).
  img::FreeImage(image);
  const int allocated = img::AllocImage(image, facts.width, facts.height,
                                        facts.bitsPerSample * facts.samplesPerPixel);
  if (allocated != img::IMG_OK) {
    return allocated;
  }
  return img::LoadTiff(path.c_str(), image);
}

// As LoadTiffPage for a JPEG copy; its bytes stay in `jpeg` for the printer to take as they are.
int LoadJpegPage(const std::string& path, img::ImageDescriptor* image, std::vector<uint8_t>& jpeg) {
  // The header facts come first; one component means an 8-bit image, any other count a 24-bit one.
  img::JpegInfo info{};
  const int facts = img::GetJpegInfo(path.c_str(), &info);
  if (facts != img::IMG_OK) {
    return facts;
  }
  if (!ReadWholeFile(path, jpeg)) {
    return img::IMG_E_OPEN_READ;
  }
  img::FreeImage(image);
  const int allocated =
      img::AllocImage(image, info.width, info.height, info.components == 1 ? 8 : 24);
  if (allocated != img::IMG_OK) {
    return allocated;
  }
  // The image is decoded from the same bytes that are later passed to PrintImage.
  return img::LoadJpegFromMemory(jpeg.data(), static_cast<uint32_t>(jpeg.size()), image);
}

}  // namespace

std::unique_ptr<imaging::PrintDevice> OpenCupsPrinter(const std::string& printer,
                                                      std::string* error) {
  return printer::PrinterDevice::Open(printer, error);
}

int RunPrintAction(ActionContext& context, int scanType, const PrintDeviceOpener& open) {
  const std::string printerName = context.action.PrinterName();
  context.ui.SetActivityStatus("Printing document");
  WriteDebugLog(FormatText("Printing document to %s\n", printerName.c_str()));

  std::string why;
  // The opener gives null with a reason in why when the printer cannot be opened.
  std::unique_ptr<img::PrintDevice> device = open(printerName, &why);
  if (device == nullptr) {
    const char* text = "Couldn't create printer device context";
    WriteDebugLog(std::string(text) + "!\n");
    if (!why.empty()) {
      WriteDebugLog(why + "\n");
    }
    context.ui.ShowMessage(text, MessageIcon::Warning);
    return 0;
  }

  const int dpiX = device->HorizontalResolution();
  const int dpiY = device->VerticalResolution();
  // Pixels over dots per inch, times 1000: 4800 pixels at 600 dpi gives 8000, or 8 inches. A
  // resolution of 0 or less gives 0.
  const auto thousandths = [](int pixels, int dpi) {
    return dpi > 0 ? static_cast<int32_t>(static_cast<double>(pixels) / dpi * 1000) : 0;
  };
  const int width = thousandths(device->PrintableWidth(), dpiX);
  const int height = thousandths(device->PrintableHeight(), dpiY);
  WriteDebugLog(FormatText("X resolution = %d, Y resolution = %d, width = %d, height = %d\n", dpiX,
                           dpiY, width, height));
  // The target starts at the origin and covers the whole printable area, so each page is stretched
  // to fill it.
  const img::ImageRect target{0, 0, width, height};

  ImageHolder image;
  std::vector<uint8_t> jpeg;
  int failedPage = 0;
  int failedResult = 0;
  for (int page = 1; page <= context.pagesScanned; ++page) {
    std::string path = scanType == 0 ? context.pageFilePath(page) : context.pageJpegPath(page);
    bool fromJpeg = scanType != 0;
    // Falls back only when the JPEG copy is missing and the page file exists. When both are
    // missing, the JPEG path is kept and the load below fails.
    if (fromJpeg && !Exists(path) && Exists(context.pageFilePath(page))) {
      // Only a PDF action makes JPEG copies; without one the page file itself is printed.
      WriteDebugLog(FormatText("No JPEG copy of image %d, printing the page file\n", page));
      path = context.pageFilePath(page);
      fromJpeg = false;
    }
    WriteDebugLog(FormatText("Loading image %d from %s\n", page, path.c_str()));
    jpeg.clear();
    const int loaded =
        fromJpeg ? LoadJpegPage(path, image.get(), jpeg) : LoadTiffPage(path, image.get());
    // A load failure ends the action here, so the remaining pages are not printed.
    if (loaded != img::IMG_OK) {
      const std::string text = FormatText("Error %d while loading image %d from temporary file %s",
                                          loaded, page, path.c_str());
      context.ui.ShowActivity(false);
      WriteDebugLog(text + "\n");
      context.ui.ShowMessage(text, MessageIcon::Warning);
      return 0;
    }
    const int printed = img::PrintImage(kPrintJobName, device.get(), 0, image.get(), target, 0,
                                        nullptr, fromJpeg ? &jpeg : nullptr);
    WriteDebugLog(FormatText("Printimage returned %d\n", printed));
    // Only the first failure is kept: if pages 2 and 4 fail, the message names page 2.
    if (printed != img::IMG_OK && failedPage == 0) {
      failedPage = page;
      failedResult = printed;
    }
    // Windows are kept alive between pages.
    if (context.pumpMessages) {
      context.pumpMessages();
    }
  }
  if (failedPage != 0) {
    // The other pages are printed all the same; the action still must not count as done.
    std::string text = FormatText("Error %d while printing image %d on printer %s", failedResult,
                                  failedPage, printerName.c_str());
    // When the device is a CUPS printer with error text, that text is added in brackets.
    if (auto* cups = dynamic_cast<printer::PrinterDevice*>(device.get());
        cups != nullptr && !cups->error().empty()) {
      text += " (" + cups->error() + ")";
    }
    context.ui.ShowActivity(false);
    WriteDebugLog(text + "\n");
    context.ui.ShowMessage(text, MessageIcon::Warning);
    return 0;
  }
  return 1;
}

}  // namespace vlm
