// vlm: the main window, or, with a profile name on the command line, a run of that profile that
// ends by itself; without a display that run needs no window at all.
#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "actions/email_action.h"
#include "app/executors.h"
#include "core/profiles.h"
#include "core/text_format.h"
#include "platform/printer/printers.h"
#include "run/console_user_interface.h"
#include "run/startup.h"
#include "run/stop_signals.h"
#include "ui/main_dialog.h"
#include "ui/preview_dialog.h"
#include "ui/qt_platform.h"
#include "ui/qt_user_interface.h"

namespace {

// Exit statuses, as vlm --help documents them.
constexpr int kExitSucceeded = 0;
constexpr int kExitActionFailed = 1;
constexpr int kExitNotRun = 2;
constexpr int kExitUsage = 3;

constexpr const char* kUsage =
    R"(Usage: vlm [--headless] [--] [PROFILE NAME...]

Scans paper with the scan settings of a profile and hands the scanned document to each of the
profile's actions (print, save as a file, e-mail, FTP upload, run a program).

Without a profile name, vlm opens its main window. With one, vlm runs that profile and ends by
itself. The words after the program name, joined by single blanks, are the name, so
    vlm Daily scan        and        vlm "Daily scan"
both run the profile "Daily scan".

Where no display can be opened (DISPLAY and WAYLAND_DISPLAY unset, or naming a display that
does not answer) or with --headless, the run shows no window: messages go to standard error and
to the debug log, questions are answered no and nothing waits for a person, and the confirmation
of a successful run is printed on standard output. A display that is named but does not answer
is mentioned in one line on standard error first.

Options:
  --headless   run the profile without windows even when a display is available
  --help, -h   show this text and exit
  --version    show the version and exit
  --           end of options: every word after it belongs to the profile name

Exit status:
  0  the profile ran and every one of its actions succeeded (or the main window was closed)
  1  the profile ran and at least one of its actions failed
  2  the profile did not get as far as its actions: it has none (a profile that does not
     exist has none), its stored record cannot be read, the scanner could not be used, a
     scanner fault ended the scan, or the scan was cancelled (without windows: SIGINT,
     SIGTERM or SIGHUP); no page of such a scan is kept or handed on
  3  wrong usage: an unknown option, or no display that can be opened and no profile name

Files:
  vlm.ini       $VLM_ALLUSERS_DIR/VLM/vlm.ini, else /var/lib/vellomar/VLM/vlm.ini when that
                folder exists, else vlm.ini in $XDG_CONFIG_HOME/vellomar (~/.config/vellomar)
  logs          VLM_Audit.log and, when switched on in the settings, VLM_log.mdm, in the
                documents folder ($XDG_DOCUMENTS_DIR or the desktop's own), else in
                $XDG_CONFIG_HOME/vellomar
  page files    a private folder in $TMPDIR (else /tmp), removed after each run
Scanners are SANE devices; SANE_CONFIG_DIR and SANE_DEFAULT_DEVICE work as for any SANE program.
)";

struct Options {
  bool help = false;
  bool version = false;
  bool headless = false;
  std::string unknown;
  std::vector<std::string> words;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  int i = 1;
  // Options come first; the first other word starts the profile name, which is then taken
  // as it stands, whatever it looks like.
  for (; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word == "--help" || word == "-h") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (word == "--headless") {
      options.headless = true;
    } else if (word.rfind("--", 0) == 0) {
      options.unknown = word;
    } else {
      break;
    }
  }
  for (; i < argc; ++i) {
    options.words.emplace_back(argv[i]);
  }
  return options;
}

int ExitStatus(vlm::RunOutcome outcome) {
  switch (outcome) {
    case vlm::RunOutcome::kSucceeded:
      return kExitSucceeded;
    case vlm::RunOutcome::kActionFailed:
      return kExitActionFailed;
    case vlm::RunOutcome::kNone:
    case vlm::RunOutcome::kNotRun:
      break;
  }
  return kExitNotRun;
}

int RunHeadless(const std::string& profileName) {
  vlm::ConsoleUserInterface ui;
  vlm::Application app(ui, profileName);
  // A stop asked by the system ends the run in order, leaving no page files behind; set up
  // before any thread starts.
  vlm::StopSignals stop(ui, [&app](int signal) { app.StopOnSignal(signal); });
  bool ended = false;
  vlm::MainWindowHooks console;
  console.close = [&ended] { ended = true; };
  console.explain = [&ui](const std::string& line) { ui.ShowDetail(line); };
  app.SetMainWindow(std::move(console));
  vlm::RegisterExecutors(app.pipeline(), ui);
  // Nobody can look at a page here: a profile that asks for a preview keeps every page, and
  // says so once.
  app.session().previewPage = [&ui, told = false](vlm::imaging::ImageDescriptor*) mutable {
    if (!told) {
      told = true;
      ui.ShowDetail(
          "The profile asks to preview each page, but a run without windows cannot show them; "
          "every page is kept as scanned");
    }
    return true;
  };
  app.StartUp();
  app.StartupStep();
  ui.RunUntil([&ended] { return ended; });
  app.ShutDown(std::nullopt);
  return ExitStatus(app.pipeline().lastOutcome());
}

int RunWithWindows(const char* programName, const std::string& profileName) {
  // Qt's own options stay off the command line: the words there are a profile name.
  static int qtArgc = 1;
  static char* qtArgv[] = {const_cast<char*>(programName), nullptr};
  QApplication qapp(qtArgc, qtArgv);
  // Desktops match the windows with the installed vellomar.desktop: its name and icon.
  QGuiApplication::setDesktopFileName("vellomar");
  // Qt has set the C locale from the environment; numbers that the libraries below us print or
  // parse (SANE backends, CUPS) must keep their point whatever the person's language.
  std::setlocale(LC_NUMERIC, "C");
  // A hidden main window during an automatic run must not end the program when a message box
  // closes; the main window's end does.
  qapp.setQuitOnLastWindowClosed(false);
  vlm::ui::QtUserInterface ui;
  vlm::Application app(ui, profileName);
  vlm::RegisterExecutors(app.pipeline(), ui);
  vlm::ui::CBrfDlg dialog(app, ui);
  app.session().previewPage = vlm::ui::PreviewPage;
  dialog.services.listPrinters = vlm::printer::ListPrinters;
  dialog.services.defaultPrinter = vlm::printer::DefaultPrinter;
  dialog.services.paperSizeOf = vlm::printer::PaperSizeOf;
  dialog.services.sendTestEmail = [&app, &ui](const vlm::ui::TestEmailValues& typed) {
    vlm::RunPipeline& pipeline = app.pipeline();
    pipeline.state().stopRequested = 0;
    vlm::SendTestEmail(
        {typed.server, typed.port, typed.userId, typed.password, typed.address}, ui,
        [&pipeline] { pipeline.PumpMessages(); }, pipeline.state().stopRequested);
  };
  QObject::connect(&dialog, &QDialog::finished, &qapp, [](int) { QCoreApplication::exit(0); });
  QApplication::exec();
  return app.autoRunMode() ? ExitStatus(app.pipeline().lastOutcome()) : kExitSucceeded;
}

int RunProgram(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  if (options.help) {
    std::fputs(kUsage, stdout);
    return kExitSucceeded;
  }
  if (options.version) {
    std::puts("Vellomar 1.11");
    return kExitSucceeded;
  }
  if (!options.unknown.empty()) {
    std::fprintf(stderr,
                 "vlm: unknown option %s (vlm --help lists them; put -- before a profile name "
                 "that begins with --)\n",
                 options.unknown.c_str());
    return kExitUsage;
  }
  std::string profileName = vlm::JoinCommandLine(options.words);
  if (options.headless) {
    if (profileName.empty()) {
      std::fprintf(stderr,
                   "vlm: no display to show the main window on; name a profile to run it "
                   "without windows (vlm --help)\n");
      return kExitUsage;
    }
    return RunHeadless(profileName);
  }
  // Qt aborts the process when its platform cannot start; find out before it tries.
  const vlm::ui::QtPlatformCheck platform = vlm::ui::CheckQtPlatform();
  if (!platform.usable) {
    if (profileName.empty()) {
      if (platform.displayNamed) {
        std::fprintf(stderr,
                     "vlm: %s, so the main window cannot be shown; name a profile to run it "
                     "without windows (vlm --help)\n",
                     platform.problem.c_str());
      } else {
        std::fprintf(stderr,
                     "vlm: no display to show the main window on; name a profile to run it "
                     "without windows (vlm --help)\n");
      }
      return kExitUsage;
    }
    if (platform.displayNamed) {
      std::fprintf(stderr, "vlm: %s; running profile '%s' without windows\n",
                   platform.problem.c_str(), vlm::TextForDisplay(profileName).c_str());
    }
    return RunHeadless(profileName);
  }
  return RunWithWindows(argv[0], profileName);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return RunProgram(argc, argv);
  } catch (const std::bad_alloc&) {
    // A vlm.ini larger than the memory this process may have is read whole at start-up as well
    // as by a run; say so rather than abort.
    std::fprintf(stderr, "Vellomar: %s\n", std::string(vlm::kErrorAllocatingMemory).c_str());
    return kExitNotRun;
  }
}
