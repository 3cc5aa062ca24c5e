// The PDF writer as a program of its own, so that benchmarks can set a whole process of ours
// beside whole-process peers (tiff2pdf, img2pdf): make_pdf OUTPUT.pdf PAGE...
// It does what document assembly does with the page files: queue them at their own resolution,
// title and date the document, write it.
#include <cstdio>

#include "platform/pdf/image2pdf.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.pdf PAGE...\n", argv[0]);
    return 2;
  }
  vlm::pdf::Image2Pdf pdf;
  for (int i = 2; i < argc; ++i) {
    if (pdf.AddImage(argv[i]) != 0 || pdf.SetDPI(0) != 0) {
      std::fprintf(stderr, "%s\n", pdf.lastError().c_str());
      return 1;
    }
  }
  pdf.SetTitle("Produced by Vellomar");
  pdf.SetCreationDate();
  char error[512];
  if (pdf.MakePDF(argv[1], 0, error, sizeof error) != 0) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  return 0;
}
