// The page queue that document assembly fills with image files and turns into one PDF file.
//
// Use per document: for each page I2PDF_AddImage(path) and at once I2PDF_SetDPI(dpi); then
// I2PDF_SetCreator, I2PDF_SetProducer, I2PDF_SetTitle, I2PDF_SetCreationDate; then
// I2PDF_MakePDF(output, 0, errorText, sizeof errorText). MakePDF writes exactly the pages queued
// since the previous MakePDF, in order, and leaves the queue empty whatever happens. The
// metadata stays until set again; empty texts are left out of the file.
//
// Page images: a JPEG file is embedded as it is; a TIFF page file is embedded without
// re-encoding when its strips allow (one Group 4 strip, or LZW strips), otherwise its pixels are
// compressed again. Every page is as large as its pixels at its resolution.
//
// Resolution: SetDPI(0) keeps the resolution the file records (the JFIF density, or the TIFF
// XResolution/YResolution with ResolutionUnit), or 300 dpi where it records none. SetDPI(n)
// with n > 0 gives the page just queued a resolution of n dpi instead: the page files are
// written at a nominal 300 dpi whatever the scanner delivered, so the caller, which knows the
// real scan resolution, passes it here to get pages at the size that was scanned.
//
// Results: every function returns 0 for success. AddImage: 1 when the file cannot be read,
// 2 when it is not a JPEG or TIFF image this writer can embed. SetDPI: 1 when no page is
// queued or the value is negative or above kMaxDpi. MakePDF: 3 with a readable text in the
// caller's buffer (cut to its size) when the document cannot be built; 2 when the output file
// cannot be created, written or put in place (the buffer then says why as well); 1 for a
// missing output path. A failed MakePDF leaves no file at the output path (an earlier file of
// that name stays as it was).
//
// One queue per process through the I2PDF_* functions, called from one thread; the state lives
// in an Image2Pdf object so that tests can build their own.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "platform/pdf/pdf_writer.h"

namespace vlm::pdf {

inline constexpr int kMaxDpi = 100000;

class Image2Pdf {
 public:
  int AddImage(const char* path);
  int SetDPI(int dpi);
  // Like SetDPI, with a resolution of its own for each axis (dots per inch, > 0).
  int SetResolution(double xResolution, double yResolution);
  int SetCreator(const char* text);
  int SetProducer(const char* text);
  int SetTitle(const char* text);
  int SetCreationDate();  // now, in the local time zone
  int SetCreationDate(std::time_t instant, int utcOffsetMinutes);
  int MakePDF(const char* path, int option, char* errorText, int errorTextSize);

  size_t queuedPages() const { return queue_.size(); }
  // The reason for the last failure of any call, for logs.
  const std::string& lastError() const { return lastError_; }

 private:
  struct QueuedPage {
    std::string path;
    double xResolution = 0;  // 0: the file's own
    double yResolution = 0;
  };
  int Build(const std::string& path, std::string& error);

  std::vector<QueuedPage> queue_;
  DocumentInfo info_;
  std::string lastError_;
};

// The process's queue behind the I2PDF_* functions.
Image2Pdf& DefaultImage2Pdf();

// Reads one image file into the page the writer embeds. `xResolution`/`yResolution` > 0
// replace the file's resolution. Returns false with a reason in `error`.
bool LoadPageImage(const std::string& path, double xResolution, double yResolution, PageImage& page,
                   std::string& error);

}  // namespace vlm::pdf

namespace vlm {

int I2PDF_AddImage(const char* path);
int I2PDF_SetDPI(int dpi);
int I2PDF_SetCreator(const char* text);
int I2PDF_SetProducer(const char* text);
int I2PDF_SetTitle(const char* text);
int I2PDF_SetCreationDate();
int I2PDF_MakePDF(const char* path, int option, char* errorText, int errorTextSize);

}  // namespace vlm
