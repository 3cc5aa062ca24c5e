#include "actions/run_application_action.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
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

// Programs started and not yet collected.
std::mutex runningMutex;
std::condition_variable runningChanged;
int running = 0;

// Why a path cannot be run, checked before the start so the reason is the file's own and not
// whatever the spawn makes of it; empty when it may be run.
std::string WhyNotRunnable(const std::string& program) {
  if (program.empty()) {
    return "no program is set";
  }
  if (program.find('/') == std::string::npos) {
    return {};  // searched in PATH by the start itself
  }
  struct stat st {};
  if (stat(program.c_str(), &st) != 0) {
    return std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return "it is a folder";
  }
  if (!S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
    return "it is not an executable program";
  }
  return {};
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
                     const std::string& documentPath, std::string* error) {
  std::string reason = WhyNotRunnable(program);
  pid_t pid = -1;
  if (reason.empty()) {
    std::string spawnError;
    pid = shell::StartProgram(program, ApplicationArguments(program, parameters, documentPath),
                              &spawnError);
    if (pid < 0) {
      // The spawn's text already names the program.
      if (error) {
        *error = spawnError;
      }
      return -1;
    }
  } else {
    if (error) {
      *error = "Cannot start " + program + ": " + reason;
    }
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(runningMutex);
    ++running;
  }
  // Nobody waits for the program, but its exit must be collected or it lingers as a zombie.
  std::thread([pid] {
    shell::WaitForProgram(pid);
    std::lock_guard<std::mutex> lock(runningMutex);
    --running;
    runningChanged.notify_all();
  }).detach();
  return pid;
}

bool WaitForStartedApplications(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(runningMutex);
  return runningChanged.wait_for(lock, timeout, [] { return running == 0; });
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
    std::string error;
    if (StartApplication(program, parameters, path, &error) < 0) {
      // The document stays in the temporary folder; the user learns why nothing opened it.
      WriteDebugLog(error + "\n");
      context.ui.ShowActivity(false);
      context.ui.ShowMessage(error, MessageIcon::Warning);
      return 0;
    }
    return 1;
  };
  return AssembleDocument(context, request) != 0 ? 1 : 0;
}

}  // namespace vlm
