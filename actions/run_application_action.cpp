#include "actions/run_application_action.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "actions/document_assembly.h"
#include "core/logs.h"
#include "core/placeholders.h"
#include "core/text_format.h"
#include "platform/shell/process.h"
#include "platform/shell/temp_files.h"

namespace vlm {

namespace {

// The longest single argument the kernel passes on.
constexpr std::size_t kArgumentBuffer = 128 * 1024;

// A regular file without execute permission is a document to open, not a program to run.
bool IsDocument(const std::string& path) {
  struct stat st {};
  return path.find('/') != std::string::npos && stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && access(path.c_str(), X_OK) != 0;
}

}  // namespace

std::vector<std::string> ApplicationArguments(const std::string& program,
                                              const std::string& parameters,
                                              const std::string& documentPath) {
  std::vector<std::string> arguments{program};
  for (std::string& argument : shell::SplitCommandLine(parameters)) {
    ReplacePlaceholder(argument, "%fn", documentPath, kArgumentBuffer);
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

int StartApplication(const std::string& program, const std::string& parameters,
                     const std::string& documentPath) {
  std::vector<std::string> arguments = ApplicationArguments(program, parameters, documentPath);
  std::string starter = program;
  if (IsDocument(program)) {
    starter = "xdg-open";
    arguments = {starter, program};
  }
  std::string error;
  const pid_t pid = shell::StartProgram(starter, arguments, &error);
  if (pid < 0) {
    WriteDebugLog(error + "\n");
    return -1;
  }
  // Nobody waits for the program, but its exit must be collected or it lingers as a zombie.
  std::thread([pid] { shell::WaitForProgram(pid); }).detach();
  return pid;
}

int RunApplicationAction(ActionContext& context, int scanType) {
  context.ui.SetActivityStatus("Starting application for scanned document...");
  WriteDebugLog(FormatText("Starting application for type %d\n", context.action.FileType()));
  std::string error;
  std::optional<std::string> folder = shell::PrivateTempFolder(&error);
  if (!folder) {
    const std::string text = "No temporary folder for the scanned document: " + error;
    WriteDebugLog(text + "\n");
    context.ui.ShowMessage(text, MessageIcon::Warning);
    return 0;
  }
  const std::string program = context.action.ApplicationPath();
  const std::string parameters = context.action.ApplicationParameters();
  AssemblyRequest request;
  request.action = DocumentAction::kRunApplication;
  request.folder = *folder;
  request.scanType = scanType;
  request.tiffAlwaysOneFile = true;
  request.replaceExistingTiff = true;
  request.deliver = [&](const std::string& path) {
    StartApplication(program, parameters, path);
    return 1;
  };
  return AssembleDocument(context, request) != 0 ? 1 : 0;
}

}  // namespace vlm
