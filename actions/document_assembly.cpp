#include "actions/document_assembly.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "actions/file_bytes.h"
#include "core/logs.h"
#include "core/text_format.h"
#include "imaging/imaging.h"
#include "platform/pdf/image2pdf.h"
#include "platform/pdf/page_image.h"

namespace vlm {

namespace {

namespace img = imaging;

// Paths here are not cut to the 260 bytes of the stored fields: a cut path would name another
// file, or another folder.
constexpr std::size_t kPathBuffer = PATH_MAX;
constexpr int kPdfErrorTextSize = 256;
constexpr int kPdfErrorWithText = 3;

// The size and depth of a page file, with the reader's codes for a file that is missing or
// not a TIFF file.
int ReadPageFacts(const std::string& path, pdf::TiffFacts& facts) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) {
    return img::IMG_E_OPEN_READ;
  }
  std::string ignored;
  return pdf::ReadTiffFacts(bytes, facts, ignored) ? int{img::IMG_OK} : int{img::IMG_E_NOT_TIFF};
}

int PageBits(const pdf::TiffFacts& facts) {
  return facts.bitsPerSample * facts.samplesPerPixel;
}

// Loads the page file into an image of the page's own size and depth: the reader fills only
// the image's working area, so an image left by another page would clip or pad this one.
int LoadPage(const std::string& path, const pdf::TiffFacts& facts, img::ImageDescriptor* image) {
  img::FreeImage(image);
  const int allocated = img::AllocImage(image, facts.width, facts.height, PageBits(facts));
  if (allocated != img::IMG_OK) {
    return allocated;
  }
  return img::LoadTiff(path.c_str(), image);
}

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

// Pages queued for a document that is then given up must not turn up in the next document.
class PdfQueueGuard {
 public:
  ~PdfQueueGuard() {
    if (pdf::DefaultImage2Pdf().queuedPages() > 0) {
      char ignored[kPdfErrorTextSize];
      I2PDF_MakePDF(nullptr, 0, ignored, sizeof ignored);
    }
  }
};

class Assembly {
 public:
  Assembly(ActionContext& context, const AssemblyRequest& request, PathTemplate path)
      : context_(context),
        request_(request),
        template_(std::move(path)),
        pages_(context.pagesScanned),
        quality_(JpegQuality(context.action.CompressionRatio())),
        saving_(request.action == DocumentAction::kSave) {}

  int Pdf();
  int Tiff(bool oneFile);
  int PerPage(int fileType);

 private:
  // A message box titled "Vellomar" with the same text in the debug log.
  void Report(const std::string& text, MessageIcon icon = MessageIcon::Warning,
              bool hideActivity = true) {
    if (hideActivity) {
      context_.ui.ShowActivity(false);
    }
    WriteDebugLog(text + "\n");
    context_.ui.ShowMessage(text, icon);
  }

  // Loads page `page` into the image; with `pixels` false only its headers are read, for a
  // page file that goes into the document as it is.
  bool Load(int page, bool pixels = true) {
    const std::string file = context_.pageFilePath(page);
    WriteDebugLog(FormatText("Loading image %d from %s\n", page, file.c_str()));
    int result = ReadPageFacts(file, facts_);
    if (result == img::IMG_OK && pixels) {
      result = LoadPage(file, facts_, image_.get());
    }
    if (result == img::IMG_OK && pixels && context_.resolution > 0) {
      // The page file records a nominal resolution; the documents carry the scanned one.
      const auto pelsPerMeter = static_cast<int32_t>(std::lround(context_.resolution / 0.0254));
      image_.get()->bitmapInfo->biXPelsPerMeter = pelsPerMeter;
      image_.get()->bitmapInfo->biYPelsPerMeter = pelsPerMeter;
    }
    if (result != img::IMG_OK) {
      Report(FormatText("Error %d while loading image %d from temporary file %s", result, page,
                        file.c_str()));
      return false;
    }
    return true;
  }

  std::string FileForPage(int page) const {
    return pages_ > 1 ? template_.ForPage(page) : template_.path;
  }

  void SetJpegResolution() const {
    if (context_.resolution > 0) {
      img::SetJpegDensity(context_.resolution, context_.resolution, 1);
    }
  }

  bool Delivered(const std::string& path) const {
    return !request_.deliver || request_.deliver(path) != 0;
  }

  void Saved(const std::string& path) const {
    if (saving_) {
      WriteDebugLog(FormatText("Saved document to file %s\n", path.c_str()));
    }
  }

  bool MakePdf(const std::string& path);

  ActionContext& context_;
  const AssemblyRequest& request_;
  const PathTemplate template_;
  const int pages_;
  const int quality_;
  const bool saving_;
  ImageHolder image_;
  pdf::TiffFacts facts_;
};

bool Assembly::MakePdf(const std::string& path) {
  const std::string creator = PdfCreator();
  I2PDF_SetCreator(creator.c_str());
  WriteDebugLog("Creator set\n");
  I2PDF_SetProducer(creator.c_str());
  WriteDebugLog("Producer set\n");
  const std::string title = "Produced by " + creator;
  I2PDF_SetTitle(title.c_str());
  WriteDebugLog("Title set\n");
  I2PDF_SetCreationDate();
  WriteDebugLog("Creation date set\n");

  char errorText[kPdfErrorTextSize] = {};
  const int result = I2PDF_MakePDF(path.c_str(), 0, errorText, sizeof errorText);
  const MessageIcon icon = saving_ ? MessageIcon::Warning : MessageIcon::None;
  if (result == kPdfErrorWithText) {
    Report(errorText, icon, false);
    return false;
  }
  if (result != 0) {
    Report(FormatText("Could not create PDF file %s (error %d), possibly because the file is in "
                      "use by another application",
                      path.c_str(), result),
           icon, false);
    return false;
  }
  WriteDebugLog(FormatText("Successfully created PDF file %s\n", path.c_str()));
  return Delivered(path);
}

int Assembly::Pdf() {
  if (saving_) {
    WriteDebugLog("Save as PDF\n");
  }
  const bool fax = request_.action == DocumentAction::kEmail ||
                   request_.action == DocumentAction::kRunApplication;
  const bool oneFile = context_.action.MultiPage() != 0;
  // The page files record a nominal resolution; the pages must come out at the scanned size.
  const int dpi =
      context_.resolution > 0 && context_.resolution <= pdf::kMaxDpi ? context_.resolution : 0;
  PdfQueueGuard queueGuard;
  // Black-and-white pages stay Group 4: JPEG would make them larger and blurred. Pages that go
  // in as they are need no decoding here; the PDF writer takes their data as it stands.
  const bool mayConvert = request_.scanType != 0 && quality_ < 100;
  for (int page = 1; page <= pages_; ++page) {
    if (!Load(page, mayConvert)) {
      return 0;
    }
    std::string pageImage = context_.pageFilePath(page);
    const int bits = PageBits(facts_);
    if (mayConvert && (bits == 8 || bits == 24)) {
      const std::string jpeg = context_.pageJpegPath(page);
      SetJpegResolution();
      const int saved = img::SaveJpeg(jpeg.c_str(), image_.get(), quality_);
      if (saved != img::IMG_OK) {
        Report(
            FormatText("Error %d while saving image %d as JPG file %s", saved, page, jpeg.c_str()));
        return 0;
      }
      pageImage = jpeg;
    }
    if (I2PDF_AddImage(pageImage.c_str()) != 0) {
      WriteDebugLog(fax ? "Could not add fax body to PDF\n" : "Could not add body to PDF\n");
      return 0;
    }
    if (I2PDF_SetDPI(dpi) != 0) {
      WriteDebugLog(fax ? "Could not set dpi for fax body in PDF\n"
                        : "Could not set dpi for PDF\n");
      return 0;
    }
    if (!oneFile && !MakePdf(FileForPage(page))) {
      return 0;
    }
    context_.pumpMessages();
  }
  if (oneFile && !MakePdf(template_.path)) {
    return 0;
  }
  return 1;
}

int Assembly::Tiff(bool oneFile) {
  if (saving_) {
    WriteDebugLog("Save as TIFF\n");
  }
  int pageNumber = 0;  // counted from 0 within the file, after pages already in it
  if (oneFile && pages_ > 0) {
    if (request_.replaceExistingTiff) {
      std::error_code ignored;
      std::filesystem::remove(template_.path, ignored);
    } else {
      pageNumber = std::max(0, img::CountTiffPages(template_.path.c_str()));
    }
  }
  for (int page = 1; page <= pages_; ++page) {
    if (!Load(page)) {
      return 0;
    }
    // Group 4 codes only two-level pages; anything else a black-and-white profile delivers is
    // kept lossless with LZW.
    const int compression =
        request_.scanType == 0 && PageBits(facts_) == 1 ? img::kTiffGroup4 : img::kTiffLzw;
    const std::string file = oneFile ? template_.path : FileForPage(page);
    const int saved = oneFile
                          ? img::SaveTiffPage(file.c_str(), image_.get(), compression, pageNumber++)
                          : img::SaveTiff(file.c_str(), image_.get(), compression);
    if (saved != img::IMG_OK) {
      Report(
          FormatText("Error %d while saving image %d in TIFF file %s", saved, page, file.c_str()));
      return 0;
    }
    Saved(file);
    if (!oneFile && !Delivered(file)) {
      return 0;
    }
    context_.pumpMessages();
  }
  if (oneFile && pages_ > 0 && !Delivered(template_.path)) {
    return 0;
  }
  return 1;
}

int Assembly::PerPage(int fileType) {
  if (saving_) {
    WriteDebugLog(fileType == kOutputJpeg  ? "Save as JPG\n"
                  : fileType == kOutputGif ? "Save as GIF\n"
                                           : "Save as PNG\n");
  }
  for (int page = 1; page <= pages_; ++page) {
    if (!Load(page)) {
      return 0;
    }
    const std::string file = FileForPage(page);
    const char* path = file.c_str();
    int saved = img::IMG_OK;
    std::string failure;
    if (fileType == kOutputJpeg) {
      SetJpegResolution();
      saved = img::SaveJpeg(path, image_.get(), quality_);
      failure =
          saved == img::IMG_E_BPP
              ? "Error when saving: You can't save a black and white scan as a JPEG file"
              : FormatText("Error %d while saving image %d as JPG file %s", saved, page, path);
    } else if (fileType == kOutputGif) {
      saved = img::SaveGif(path, image_.get());
      failure =
          saved == img::IMG_E_BPP
              ? "Error when saving: You can't save a 24 bit color scan as a GIF file, "
                "because the GIF format only supports 1 and 8 bit images"
              : FormatText("Error %d while saving image %d as GIF file %s", saved, page, path);
    } else {
      saved = img::SavePng(path, image_.get(), 0);
      failure = FormatText("Error %d while saving image %d as PNG file %s", saved, page, path);
    }
    if (saved != img::IMG_OK) {
      Report(failure);
      return 0;
    }
    Saved(file);
    if (!Delivered(file)) {
      return 0;
    }
    context_.pumpMessages();
  }
  return 1;
}

}  // namespace

std::string PathTemplate::ForPage(int page) const {
  if (at == std::string::npos) {
    return path;
  }
  return path.substr(0, at) + FormatText("-%03d", page) + path.substr(at);
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) {
    return name;
  }
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

PathTemplate BuildPathTemplate(const std::string& joinedPath, bool severalFiles) {
  PathTemplate result{joinedPath, std::string::npos};
  if (!severalFiles) {
    return result;
  }
  // Only a "." of the file name marks the extension: one in a folder name must not move the
  // page number into the folder. A name without extension gets the number at its end.
  const auto slash = joinedPath.rfind('/');
  const auto nameStart = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = joinedPath.rfind('.');
  result.at = dot != std::string::npos && dot >= nameStart ? dot : joinedPath.size();
  return result;
}

bool LeavesFolder(const std::string& name) {
  if (name.empty() || name.front() == '/') {
    return !name.empty();
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    if (name.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") ==
        0) {
      return true;
    }
    if (slash == std::string::npos) {
      return false;
    }
    start = slash + 1;
  }
}

int JpegQuality(const std::string& compressionRatio) {
  const long ratio = std::strtol(compressionRatio.c_str(), nullptr, 10);
  const long quality = 100 - ratio;
  return static_cast<int>(quality < 1 ? 1 : quality > 100 ? 100 : quality);
}

std::string PdfCreator() {
  return std::string(kProductName) + " - " + kMakerWebAddress;
}

int AssembleDocument(ActionContext& context, const AssemblyRequest& request) {
  const int fileType = context.action.FileType();
  if (fileType < kOutputPdf || fileType > kOutputPng) {
    return 1;
  }
  const bool multiPage = context.action.MultiPage() != 0;
  const bool tiffOneFile = multiPage || request.tiffAlwaysOneFile;
  const bool oneFile =
      (fileType == kOutputPdf && multiPage) || (fileType == kOutputTiff && tiffOneFile);

  std::string folder = request.folder;
  std::string name = context.outputFileName;
  if (request.expandWholePath) {
    folder = ExpandPlaceholders(folder, request.placeholders, kPathBuffer);
    name = ExpandPlaceholders(name, request.placeholders, kPathBuffer);
  }
  if (LeavesFolder(name)) {
    // A pattern such as "../x.pdf", or a placeholder value holding "../", would write where
    // the user never chose, or out of the private temporary folder.
    const std::string text =
        FormatText("The file name %s leads outside the folder %s; nothing was written",
                   name.c_str(), folder.c_str());
    context.ui.ShowActivity(false);
    WriteDebugLog(text + "\n");
    context.ui.ShowMessage(text, MessageIcon::Warning);
    return 0;
  }
  const std::string joined = JoinFolder(folder, name);
  Assembly assembly(context, request,
                    BuildPathTemplate(joined, context.pagesScanned > 1 && !oneFile));
  switch (fileType) {
    case kOutputPdf:
      return assembly.Pdf();
    case kOutputTiff:
      return assembly.Tiff(tiffOneFile);
    default:
      return assembly.PerPage(fileType);
  }
}

}  // namespace vlm
