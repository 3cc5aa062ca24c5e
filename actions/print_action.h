// The print action: every page of the run printed on the action's printer, one job per page,
// stretched over the printer's printable area.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/action_context.h"
#include "imaging/imaging.h"

namespace vlm {

// Opens the printer of the given name; null with a reason in `error` when there is none.
using PrintDeviceOpener = std::function<std::unique_ptr<imaging::PrintDevice>(
    const std::string& printer, std::string* error)>;

// Opens a CUPS destination (platform/printer/).
std::unique_ptr<imaging::PrintDevice> OpenCupsPrinter(const std::string& printer,
                                                      std::string* error);

// The job name of every page: the main window's title.
inline constexpr char kPrintJobName[] = "Vellomar";

// `scanType` is the profile's (0 black and white, 1 grey, 2 colour): black-and-white pages are
// read from the page files, the others from their JPEG copies, or from the page files when no
// copies were made. 1 for success, 0 for failure: no such printer, an unreadable page, or a page
// whose job failed (the remaining pages are still printed).
int RunPrintAction(ActionContext& context, int scanType,
                   const PrintDeviceOpener& open = OpenCupsPrinter);

}  // namespace vlm
