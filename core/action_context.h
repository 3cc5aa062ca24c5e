// What an action executor gets to work with: the action being run, the scanned document and the
// user interface. The run pipeline fills it; executors live in actions/ and never reach back
// into the pipeline.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "core/action_record.h"
#include "core/user_interface.h"

namespace vlm {

struct ActionContext {
  UserInterface& ui;
  const std::string& profileName;
  const std::string& actionName;
  const ActionRecord& action;
  // FileNamePattern after placeholder expansion (types 2 to 5), at most 259 bytes.
  const std::string& outputFileName;
  // Pages scanned in this run; page files are numbered 1..pagesScanned.
  int pagesScanned = 0;
  // The page file of page n ("<prefix><n>.tif") and its JPEG companion ("<prefix><n>.jpg").
  std::function<std::string(int n)> pageFilePath;
  std::function<std::string(int n)> pageJpegPath;
  // The resolution the pages were scanned at, in dots per inch.
  int resolution = 0;
  // Set by the activity window's Cancel; long transfers check it and give up.
  const std::atomic<int>& stopRequested;
  // Keeps the windows alive during long steps.
  std::function<void()> pumpMessages;
};

// Runs one action; non-zero for success.
using ActionExecutor = std::function<int(ActionContext&)>;

}  // namespace vlm
