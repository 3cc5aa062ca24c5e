/*
 * Wraps one CUPS destination as an imaging print device. Open finds the destination and its
 * default media, falling back to the system paper for a queue that has no media, and its
 * resolution; from these it works out the printable area in device pixels. A print run calls
 * StartDocument to create the job, then StartPage and DrawImage to turn the image into a
 * pdf::PageImage placed in points on the media. EndPage writes that page into memory as a complete
 * PDF, and EndDocument streams it to CUPS and closes the job; AbortDocument cancels instead. page_
 * and document_ carry the work from one call to the next.
 */
#include "platform/printer/printer_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

#include "platform/pdf/image_page.h"
#include "platform/pdf/page_image.h"

namespace vlm::printer {

namespace {

namespace img = vlm::imaging;

// One inch is 25.4 mm, so 2540 hundredths of a millimetre, the unit of cups_size_t.
constexpr double kHundredthsOfMillimetrePerInch = 2540.0;

// The destination's default resolution in dots per inch, or none.
bool DefaultResolution(cups_dest_t* dest, cups_dinfo_t* info, int& dpiX, int& dpiY) {
  // Returns false, leaving dpiX and dpiY untouched, when no default is set or it is not a
  // resolution value.
  ipp_attribute_t* attribute =
      cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "printer-resolution");
  if (attribute == nullptr || ippGetValueTag(attribute) != IPP_TAG_RESOLUTION) {
    return false;
  }
  int y = 0;
  ipp_res_t units = IPP_RES_PER_INCH;
  int x = ippGetResolution(attribute, 0, &y, &units);
  // Dots per centimetre become dots per inch: 118 per cm gives 118 × 2.54 = 299.72, rounded to
  // 300.
  if (units == IPP_RES_PER_CM) {
    x = static_cast<int>(std::lround(x * 2.54));
    y = static_cast<int>(std::lround(y * 2.54));
  }
  if (x <= 0 || y <= 0) {
    return false;
  }
  dpiX = x;
  dpiY = y;
  return true;
}

// The paper libpaper's /etc/papersize names, Letter or else A4.
cups_size_t SystemPaper() {
  // Reads the first word that does not start with '#'; a '#' word has the rest of its line
  // skipped. A missing or unreadable file leaves the name empty, which falls to A4. The margins
  // stay zero.
  cups_size_t size{};
  std::ifstream in("/etc/papersize");
  std::string name;
  while (in >> name && name[0] == '#') {
    std::getline(in, name);
  }
  if (name == "letter" || name == "Letter") {
    std::snprintf(size.media, sizeof size.media, "%s", "na_letter_8.5x11in");
    size.width = 21590;
    size.length = 27940;
  } else {
    std::snprintf(size.media, sizeof size.media, "%s", "iso_a4_210x297mm");
    size.width = 21000;
    size.length = 29700;
  }
  return size;
}

// Hundredths of a millimetre to PDF points, 72 per inch: an A4 width of 21000 gives 21000 × 72 /
// 2540 ≈ 595.28.
double Points(double hundredthsOfMillimetre) {
  return hundredthsOfMillimetre * 72.0 / kHundredthsOfMillimetrePerInch;
}

}  // namespace

std::unique_ptr<PrinterDevice> PrinterDevice::Open(const std::string& printer, std::string* error) {
  const auto fail = [&](std::string why) -> std::unique_ptr<PrinterDevice> {
    if (error != nullptr) {
      *error = std::move(why);
    }
    return nullptr;
  };
  if (printer.empty()) {
    return fail("no printer named");
  }
  // The constructor is private, so make_unique cannot reach it. Once the device is owned here,
  // each early return below frees whatever dest_ and info_ already hold through the destructor.
  std::unique_ptr<PrinterDevice> device(new PrinterDevice());
  device->name_ = printer;
  device->dest_ = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  if (device->dest_ == nullptr) {
    return fail("printer " + printer + " not found: " + cupsLastErrorString());
  }
  device->info_ = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, device->dest_);
  if (device->info_ == nullptr) {
    return fail("printer " + printer +
                " cannot be asked for its capabilities: " + cupsLastErrorString());
  }
  if (!cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, device->dest_, device->info_, 0,
                               &device->media_) ||
      device->media_.width <= 0 || device->media_.length <= 0) {
    // A raw queue knows no media and hands the PDF to the printer as it is: the system's paper
    // size, without margins.
    device->media_ = SystemPaper();
  }
  // A failed lookup keeps kDefaultResolution in both directions.
  DefaultResolution(device->dest_, device->info_, device->dpiX_, device->dpiY_);
  const cups_size_t& m = device->media_;
  // Printable pixels are the media minus its margins at the device resolution: A4 without margins
  // at 300 dpi gives floor(21000 × 300 / 2540) = floor(2480.3) = 2480 across.
  device->printableWidth_ = static_cast<int>(
      std::floor((m.width - m.left - m.right) * device->dpiX_ / kHundredthsOfMillimetrePerInch));
  device->printableHeight_ = static_cast<int>(
      std::floor((m.length - m.top - m.bottom) * device->dpiY_ / kHundredthsOfMillimetrePerInch));
  if (device->printableWidth_ <= 0 || device->printableHeight_ <= 0) {
    return fail("printer " + printer + " has no printable area on its default media");
  }
  return device;
}

// A job that is still open is cancelled before the destination it was created on is freed.
PrinterDevice::~PrinterDevice() {
  if (jobOpen_) {
    AbortDocument();
  }
  if (info_ != nullptr) {
    cupsFreeDestInfo(info_);
  }
  if (dest_ != nullptr) {
    cupsFreeDests(1, dest_);
  }
}

// Appends the libcups reason for the last failed call, so it belongs right after a libcups call.
bool PrinterDevice::Fail(const std::string& what) {
  error_ = what + ": " + cupsLastErrorString();
  return false;
}

// Clears what an earlier run left, so the new document starts with no page and no finished bytes.
bool PrinterDevice::StartDocument(const std::string& name) {
  if (jobOpen_) {
    error_ = "a job is already open";
    return false;
  }
  documentName_ = name;
  page_.reset();
  document_.clear();
  // The page is made for the default media; naming it keeps the filters from scaling it.
  cups_option_t* options = nullptr;
  // cupsAddOption builds a new option array from null and returns its count, which cupsFreeOptions
  // needs once the job is created.
  int count = cupsAddOption("media", media_.media, 0, &options);
  int job = 0;
  const ipp_status_t status =
      cupsCreateDestJob(CUPS_HTTP_DEFAULT, dest_, info_, &job, name.c_str(), count, options);
  cupsFreeOptions(count, options);
  // IPP statuses up to successful-ok-conflicting-attributes count as success; a job id that is not
  // positive counts as failure even then.
  if (status > IPP_STATUS_OK_CONFLICTING || job <= 0) {
    return Fail("cannot create a job on " + name_);
  }
  jobId_ = job;
  jobOpen_ = true;
  return true;
}

bool PrinterDevice::StartPage() {
  if (!jobOpen_) {
    error_ = "no job open";
    return false;
  }
  page_.reset();
  return true;
}

// The stretch mode is ignored: the image always fills rect. JPEG data is passed through only when
// its header reads and its size equals the described pixel range; otherwise the pixels are encoded
// afresh. A later DrawImage on the same page replaces the earlier one.
bool PrinterDevice::DrawImage(const img::ImageDescriptor& image, const img::DeviceRect& rect,
                              img::StretchMode, const std::vector<uint8_t>* jpeg) {
  if (!jobOpen_) {
    error_ = "no job open";
    return false;
  }
  auto page = std::make_unique<pdf::PageImage>();
  std::string why;
  // The descriptor's end coordinates are inclusive: startX 0 and endX 99 make 100 pixels.
  const uint32_t width = image.endX - image.startX + 1;
  const uint32_t height = image.endY - image.startY + 1;
  bool made = false;
  if (jpeg != nullptr) {
    pdf::JpegFacts facts;
    made = pdf::ReadJpegFacts(*jpeg, facts, why) && facts.width == width &&
           facts.height == height && pdf::PageFromJpeg(*jpeg, *page, why);
  }
  if (!made) {
    // The resolution only sizes a page of its own; the placement below decides the size here.
    made = pdf::PageFromImage(image, dpiX_, dpiY_, *page, why);
  }
  if (!made) {
    error_ = "cannot make the page: " + why;
    return false;
  }
  // Device coordinates start at the top-left of the printable area; PDF's at the bottom-left of
  // the page.
  const double left = Points(media_.left) + rect.x * 72.0 / dpiX_;
  const double top = Points(media_.top) + rect.y * 72.0 / dpiY_;
  page->placement.pageWidth = Points(media_.width);
  page->placement.pageHeight = Points(media_.length);
  page->placement.width = rect.width * 72.0 / dpiX_;
  page->placement.height = rect.height * 72.0 / dpiY_;
  page->placement.x = left;
  // Flips the top edge to PDF's bottom-left origin: on an A4 page 841.89 points high, with top 72
  // and height 144, the lower edge is at 841.89 − 72 − 144 = 625.89.
  page->placement.y = page->placement.pageHeight - top - page->placement.height;
  page_ = std::move(page);
  return true;
}

// Each page is written as a whole PDF by its own writer, replacing whatever document_ held; the
// sink only appends to the vector and never refuses bytes.
bool PrinterDevice::EndPage() {
  if (!jobOpen_) {
    error_ = "no job open";
    return false;
  }
  document_.clear();
  pdf::PdfWriter writer([this](const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    document_.insert(document_.end(), bytes, bytes + size);
    return true;
  });
  if (page_ == nullptr) {
    // Nothing drawn: an empty page of the media, as a printer would feed out a blank sheet.
    pdf::PageImage blank;
    std::string why;
    pdf::PixelRows rows;
    rows.width = rows.height = 1;
    rows.bitsPerPixel = 8;
    // A single white grey pixel, which is stretched over the whole page below.
    rows.row = [](uint32_t, uint8_t* out) { out[0] = 0xFF; };
    if (!pdf::PageFromPixels(rows, pdf::kFlateLevel, blank, why)) {
      error_ = "cannot make a blank page: " + why;
      return false;
    }
    blank.placement.pageWidth = Points(media_.width);
    blank.placement.pageHeight = Points(media_.length);
    blank.placement.width = blank.placement.pageWidth;
    blank.placement.height = blank.placement.pageHeight;
    page_ = std::make_unique<pdf::PageImage>(std::move(blank));
  }
  pdf::DocumentInfo info;
  info.title = documentName_;
  info.creator = "Vellomar";
  info.producer = "Vellomar";
  // Finish runs only when AddPage succeeded; page_ is dropped either way, so the next page starts
  // empty.
  const bool written = writer.AddPage(*page_) && writer.Finish(info);
  page_.reset();
  if (!written) {
    error_ = "cannot write the page: " + writer.error();
    return false;
  }
  return true;
}

// Needs a page ended with EndPage; a job without one is cancelled.
bool PrinterDevice::EndDocument() {
  if (!jobOpen_) {
    error_ = "no job open";
    return false;
  }
  if (document_.empty()) {
    error_ = "no page to send";
    AbortDocument();
    return false;
  }
  if (cupsStartDestDocument(CUPS_HTTP_DEFAULT, dest_, info_, jobId_, documentName_.c_str(),
                            CUPS_FORMAT_PDF, 0, nullptr, 1) != HTTP_STATUS_CONTINUE) {
    Fail("cannot send the page to " + name_);
    AbortDocument();
    return false;
  }
  const char* data = reinterpret_cast<const char*>(document_.data());
  size_t done = 0;
  bool sent = true;
  while (done < document_.size()) {
    // The PDF goes out in pieces of at most 64 KiB; the first piece CUPS does not take stops the
    // loop.
    const size_t chunk = std::min<size_t>(document_.size() - done, 1 << 16);
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, data + done, chunk) != HTTP_STATUS_CONTINUE) {
      sent = false;
      break;
    }
    done += chunk;
  }
  // The document is finished whether or not every piece went through, and the job counts as closed
  // from here on; a failure then also cancels the job by its id.
  const ipp_status_t status = cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest_, info_);
  jobOpen_ = false;
  document_.clear();
  if (!sent || status > IPP_STATUS_OK_CONFLICTING) {
    Fail("cannot send the page to " + name_);
    cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest_, jobId_);
    return false;
  }
  return true;
}

// Cancels only a job that was created; the page and document buffers are dropped in any case, so
// the call is also harmless between jobs.
void PrinterDevice::AbortDocument() {
  if (jobOpen_) {
    cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest_, jobId_);
    jobOpen_ = false;
  }
  page_.reset();
  document_.clear();
}

}  // namespace vlm::printer
