/*
 * Checks, before Qt starts, whether any Qt platform the environment would select can reach its
 * display. Candidates() lists the platforms in the order Qt tries them. CheckQtPlatform tests each
 * one directly: an xcb connection for X11, or a Unix socket connect for Wayland after looking for
 * Qt's Wayland plugin. It stops at the first usable platform and otherwise joins the failure
 * reasons into problem.
 */
#include "ui/qt_platform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QLibraryInfo>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace vlm::ui {

namespace {

// An unset variable reads as empty, so unset and empty are treated alike.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Keeps empty pieces: "a;;b" gives "a", "", "b", and "" gives one empty string, so the result is
// never empty.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      return parts;
    }
    start = end + 1;
  }
}

// The platforms Qt tries, first to last: the chosen ones, else Wayland (in a Wayland session or
// when a Wayland display is named, as Qt 6 does on Linux) before X11.
std::vector<std::string> Candidates() {
  const std::string chosen = Environment("QT_QPA_PLATFORM");
  if (!chosen.empty()) {
    return Split(chosen, ';');
  }
  if (Environment("XDG_SESSION_TYPE").find("wayland") != std::string::npos ||
      !Environment("WAYLAND_DISPLAY").empty()) {
    return {"wayland", "xcb"};
  }
  return {"xcb"};
}

// Qt's Wayland platform is a package of its own (qt6-wayland), often not installed.
bool HasWaylandPlugin() {
  // QT_QPA_PLATFORM_PLUGIN_PATH folders are searched as given, QT_PLUGIN_PATH folders under
  // "platforms", then Qt's own plugin folder. Any file whose name starts with "libqwayland" counts
  // as the plugin.
  std::vector<std::string> folders;
  for (const char* variable : {"QT_QPA_PLATFORM_PLUGIN_PATH", "QT_PLUGIN_PATH"}) {
    for (const std::string& folder : Split(Environment(variable), ':')) {
      if (!folder.empty()) {
        folders.push_back(std::string(variable) == "QT_PLUGIN_PATH" ? folder + "/platforms"
                                                                    : folder);
      }
    }
  }
  folders.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms");
  std::error_code ignored;
  for (const std::string& folder : folders) {
    // With the error_code overload, a missing or unreadable folder yields no entries instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      if (entry.path().filename().string().rfind("libqwayland", 0) == 0) {
        return true;
      }
    }
  }
  return false;
}

bool OpenX11(std::string& problem) {
  const std::string display = Environment("DISPLAY");
  if (display.empty()) {
    problem = "no X display (DISPLAY is not set)";
    return false;
  }
  // The connection is opened only as a test and closed at once; xcb_connect can hand back a
  // connection in an error state, hence the second check.
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const bool open = connection && xcb_connection_has_error(connection) == 0;
  if (connection) {
    xcb_disconnect(connection);
  }
  if (!open) {
    problem = "cannot open the X display \"" + display + "\"";
  }
  return open;
}

bool ReachWayland(std::string& problem) {
  if (!HasWaylandPlugin()) {
    problem = "Qt's Wayland platform is not installed";
    return false;
  }
  // A socket already handed over in WAYLAND_SOCKET leaves no path to test.
  if (!Environment("WAYLAND_SOCKET").empty()) {
    return true;  // handed over already connected
  }
  std::string name = Environment("WAYLAND_DISPLAY");
  if (name.empty()) {
    name = "wayland-0";
  }
  // An absolute name is the socket path itself; otherwise the socket lies in XDG_RUNTIME_DIR, so
  // "wayland-0" under "/run/user/n" gives "/run/user/n/wayland-0".
  std::string path = name;
  if (name.front() != '/') {
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) {
      problem = "no Wayland display (XDG_RUNTIME_DIR is not set)";
      return false;
    }
    path = runtime + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  bool reached = false;
  // The path plus its terminator must fit in sun_path, and a longer path counts as unreachable.
  // The socket is only connected and closed again.
  if (path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    reached = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
  }
  if (!reached) {
    problem = "cannot reach the Wayland display \"" + path + "\"";
  }
  return reached;
}

}  // namespace

QtPlatformCheck CheckQtPlatform() {
  QtPlatformCheck check;
  // True when any of DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set, whether or not a platform
  // turns out usable.
  check.displayNamed = !Environment("DISPLAY").empty() || !Environment("WAYLAND_DISPLAY").empty() ||
                       !Environment("QT_QPA_PLATFORM").empty();
  std::string problems;
  for (const std::string& candidate : Candidates()) {
    // "xcb:option=value" passes options to the platform.
    const std::string name = candidate.substr(0, candidate.find(':'));
    std::string problem;
    if (name == "xcb") {
      check.usable = OpenX11(problem);
    } else if (name.rfind("wayland", 0) == 0) {
      check.usable = ReachWayland(problem);
    } else {
      // Any other platform name counts as usable without a test; only an empty name, from a piece
      // such as the start of ";xcb", fails.
      check.usable = !name.empty();
      problem = "no Qt platform is named in QT_QPA_PLATFORM";
    }
    if (check.usable) {
      return check;
    }
    // With wayland and xcb both failing, the text reads "Qt's Wayland platform is not installed,
    // and cannot open the X display ...". The loop always runs at least once, so usable here holds
    // the last candidate's false result.
    problems += (problems.empty() ? "" : ", and ") + problem;
  }
  check.problem = problems;
  return check;
}

}  // namespace vlm::ui
