/*
 * Saves the preview's image as a graphics file. SaveImageAsGraphicsFile builds the dialog request
 * from the last format and folder in the settings and asks the caller's dialog. It stores the
 * chosen folder and filter index before writing, adds the format's extension when the name lacks
 * it, and picks the writer by filter index. Indices outside 1 to 8 fall back to BMP for both the
 * extension and the writer.
 */
#include "actions/save_image_as.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/logs.h"
#include "core/settings.h"
#include "core/text_format.h"

namespace vlm {

namespace {

// Position in the table is filter index minus one, which FormatOf relies on; each index field
// repeats that.
constexpr std::array<GraphicsFormat, 8> kFormats{{
    {1, "TIFF File (*.tif)", "*.tif", "TIF"},
    {2, "BMP File (*.bmp)", "*.bmp", "BMP"},
    {3, "JPEG File (*.jpg)", "*.jpg", "JPG"},
    {4, "PCX File (*.pcx)", "*.pcx", "PCX"},
    {5, "GIF File (*.gif)", "*.gif", "GIF"},
    {6, "PNG File (*.png)", "*.png", "PNG"},
    {7, "EPS File (*.eps)", "*.eps", "EPS"},
    {8, "TGA File (*.tga)", "*.tga", "TGA"},
}};

constexpr int kBmpIndex = 2;

// Filter index 3 gives kFormats[2] (JPEG); 0 or 9 give null.
const GraphicsFormat* FormatOf(int index) {
  return index >= 1 && index <= int(kFormats.size()) ? &kFormats[size_t(index - 1)] : nullptr;
}

// Index 2 and any index outside 1 to 8 reach the BMP writer through default.
int WriteFormat(int index, const std::string& path, imaging::ImageDescriptor* image) {
  const char* file = path.c_str();
  switch (index) {
    case 1:
      return imaging::SaveTiff(file, image, imaging::kTiffLzw);
    case 3:
      return imaging::SaveJpeg(file, image, 75);
    case 4:
      return imaging::SavePcx(file, image);
    case 5:
      return imaging::SaveGif(file, image);
    case 6:
      return imaging::SavePng(file, image, 0);
    case 7:
      return imaging::SaveEps(file, image);
    case 8:
      return imaging::SaveTga(file, image, 1);
    default:
      return imaging::SaveBmp(file, image, 0);
  }
}

// Each char is taken as unsigned char because toupper is undefined for negative values other than
// EOF.
std::string UpperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  return text;
}

}  // namespace

std::span<const GraphicsFormat> GraphicsFormats() {
  return kFormats;
}

SaveFileRequest NextSaveFileRequest(const std::string& iniPath) {
  const int last = ReadSettingInt("LastFileType", iniPath);
  SaveFileRequest request;
  request.title = "Save As Graphics File";
  request.folder = ReadSettingString("CurrentDir", iniPath);
  // The format saved last is proposed by its name and is also the filter the dialog starts on,
  // so that a name typed without an extension gets the format that was proposed.
  const GraphicsFormat* format = FormatOf(last);
  // A missing or out-of-range LastFileType proposes "*.tif" on filter 1.
  request.initialName = format ? format->initialName : "*.tif";
  request.filterIndex = format ? format->index : 1;
  return request;
}

std::string PathWithFormatExtension(const std::string& chosen, int filterIndex) {
  const GraphicsFormat* format = FormatOf(filterIndex);
  const std::string wanted = (format ? format : FormatOf(kBmpIndex))->extension;
  // The extension of the file name; a dot in a folder's name is not one.
  const size_t nameStart = chosen.rfind('/') == std::string::npos ? 0 : chosen.rfind('/') + 1;
  const size_t dot = chosen.rfind('.');
  const std::string extension =
      dot != std::string::npos && dot >= nameStart ? UpperCase(chosen.substr(dot + 1)) : "";
  return extension == wanted ? chosen : chosen + "." + wanted;
}

int SaveImageAsGraphicsFile(imaging::ImageDescriptor* image, UserInterface& ui,
                            const AskSaveFile& ask, const std::string& iniPath) {
  WriteDebugLog("Start save image\n");
  const std::optional<SaveFileChoice> choice = ask(NextSaveFileRequest(iniPath));
  // A cancel or an empty path leaves the settings untouched.
  if (!choice || choice->path.empty()) {
    return 0;
  }
  const size_t slash = choice->path.rfind('/');
  SettingsValues remembered;
  // The folder keeps its trailing slash; a bare name stores an empty folder.
  remembered.Set("CurrentDir", slash == std::string::npos ? "" : choice->path.substr(0, slash + 1));
  // The raw filter index is stored even when it is outside 1 to 8; the next request then falls
  // back to TIFF.
  remembered.SetInt("LastFileType", choice->filterIndex);
  // The file still gets written; only the next dialog's proposal is lost.
  if (std::string why; WriteSettings(remembered, &why, iniPath) == 0) {
    WriteDebugLog("The folder and file type of this save could not be remembered: " + why + "\n");
  }
  const std::string path = PathWithFormatExtension(choice->path, choice->filterIndex);
  const int result = WriteFormat(choice->filterIndex, path, image);
  // Any nonzero writer result is a failure.
  if (result != 0) {
    // The code alone does not say what to do about it; a second line does.
    const GraphicsFormat* format = FormatOf(choice->filterIndex);
    // A missing bitmap header gives 0 bits, which falls through to the "colour" wording.
    const int bits = image && image->bitmapInfo ? image->bitmapInfo->biBitCount : 0;
    const std::string why =
        result == imaging::IMG_E_BPP
            ? FormatText("%s files cannot hold a %s page; choose another format",
                         (format ? format : FormatOf(kBmpIndex))->extension,
                         bits == 1   ? "black and white"
                         : bits == 8 ? "grey or 256-colour"
                                     : "colour")
            : std::string(imaging::ImagingErrorText(result)) + ": " + path;
    ui.ShowMessage(FormatText("Error %d while saving image", result) + "\n" + why,
                   MessageIcon::None);
    return 0;
  }
  WriteDebugLogFormat("Image saved as %s\n", path.c_str());
  return 1;
}

}  // namespace vlm
