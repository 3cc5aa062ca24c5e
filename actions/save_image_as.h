// Saving the image the preview shows as a graphics file of one of eight formats, chosen in a
// save dialog. The dialog itself is the caller's (Qt's file dialog in the windows, a scripted
// answer in tests); the choice of format, the file name's extension, the remembered folder and
// format, and the writer are here.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/config_store.h"
#include "core/user_interface.h"
#include "imaging/imaging.h"

namespace vlm {

struct GraphicsFormat {
  int index;                // the save dialog's filter index, from 1
  const char* filterText;   // "TIFF File (*.tif)"
  const char* initialName;  // "*.tif"
  const char* extension;    // "TIF": forced, upper case
};

// The eight formats in the order of the dialog's filter list.
std::span<const GraphicsFormat> GraphicsFormats();

// What the save dialog is opened with.
struct SaveFileRequest {
  std::string title;        // "Save As Graphics File"
  std::string folder;       // the folder saved in last; empty for the current folder
  std::string initialName;  // "*.gif" after a GIF was saved last
  int filterIndex = 1;      // the filter the dialog starts on, from 1
};

// The person's answer: the path as chosen and the filter index (from 1) it was chosen with.
struct SaveFileChoice {
  std::string path;
  int filterIndex = 0;
};

// Shows the save dialog; nothing when it was cancelled.
using AskSaveFile = std::function<std::optional<SaveFileChoice>(const SaveFileRequest&)>;

// The request for the next save, from LastFileType and CurrentDir of Settings.
SaveFileRequest NextSaveFileRequest(const std::string& iniPath = IniPath());

// The path the writer gets: the chosen one, with the format's extension appended (dot and upper
// case) unless the file name already ends in it, whatever its case. Filter indices outside the
// eight write BMP.
std::string PathWithFormatExtension(const std::string& chosen, int filterIndex);

// Asks for a file, remembers its folder and format, and writes the image with the format's
// writer; a failed write is told in a message ("Error <code> while saving image"). 1 when the
// file was written, 0 when the dialog was cancelled or the write failed.
int SaveImageAsGraphicsFile(imaging::ImageDescriptor* image, UserInterface& ui,
                            const AskSaveFile& ask, const std::string& iniPath = IniPath());

}  // namespace vlm
