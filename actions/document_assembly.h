// Turning the page files of a run into the output files of an action: one procedure for every
// action that produces a document, each handing in its destination folder and its delivery
// step.
#pragma once

#include <functional>
#include <string>

#include "core/action_context.h"
#include "core/placeholders.h"

namespace vlm {

// What FileType stores.
enum OutputFileType : int {
  kOutputPdf = 1,
  kOutputTiff = 2,
  kOutputJpeg = 3,
  kOutputGif = 4,
  kOutputPng = 5,
};

// The action that assembles; it decides the wording of the PDF failures, the icon of the PDF
// messages and which progress lines the debug log gets.
enum class DocumentAction { kSave, kFtp, kEmail, kRunApplication };

inline constexpr char kProductName[] = "Vellomar";
inline constexpr char kMakerWebAddress[] = "https://vellomar.example";

// Called with the path of every output file as soon as it is complete; non-zero for success.
using DeliveryStep = std::function<int(const std::string& path)>;

struct AssemblyRequest {
  DocumentAction action = DocumentAction::kSave;
  std::string folder;
  // Expands placeholders over the joined folder and name (the save action's folder may hold
  // some), with these values.
  bool expandWholePath = false;
  PlaceholderValues placeholders;
  // ScanType of the profile: 0 black and white, 1 grey, 2 colour.
  int scanType = 0;
  // All pages into one TIFF file whatever MultiPage says.
  bool tiffAlwaysOneFile = false;
  // A multi-page TIFF file of this name is started afresh instead of being appended to: the
  // temporary folder must not hand a program the pages of an earlier run.
  bool replaceExistingTiff = false;
  DeliveryStep deliver;  // empty: none
};

// Where the page number goes into the names of a document that has one file per page. The
// marker sits in front of the extension of the file name, or at its end when the name has none.
struct PathTemplate {
  std::string path;           // the template without a marker: the name for a single file
  std::string::size_type at;  // where "-NNN" goes; npos: no marker
  // The file of page `page` (from 1): "-%03d" inserted at the marker.
  std::string ForPage(int page) const;
};

// Joins folder and name (one "/" between them) and places the page marker when the document
// has several files.
PathTemplate BuildPathTemplate(const std::string& joinedPath, bool severalFiles);
std::string JoinFolder(const std::string& folder, const std::string& name);

// True when a file name, joined to a folder, would name a file outside it: an absolute name or
// one with a ".." step. Such names are refused, never repaired: a stripped name could overwrite
// another document inside the folder.
bool LeavesFolder(const std::string& name);

// The JPEG quality of a CompressionRatio text: 100 minus its leading number, kept in 1..100.
int JpegQuality(const std::string& compressionRatio);

// "Vellomar - <web address>", the Creator and Producer of every PDF file.
std::string PdfCreator();

// Builds the output files of the current action from the run's page files. Non-zero for
// success; on the first failure it reports, stops and returns 0 (files written stay).
int AssembleDocument(ActionContext& context, const AssemblyRequest& request);

}  // namespace vlm
