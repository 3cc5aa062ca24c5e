// Whether Qt's windowing platform can start here. QApplication ends the whole process when it
// cannot (a stale DISPLAY inherited by a cron job, an ssh session or a scanner-button daemon),
// so vlm asks this first and runs without windows instead.
#pragma once

#include <string>

namespace vlm::ui {

struct QtPlatformCheck {
  bool usable = false;
  // A display or platform was named (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM) but cannot be
  // used: worth a word to the person, unlike a machine that simply has none.
  bool displayNamed = false;
  std::string problem;  // why not, as "cannot open the X display \":4711\""
};

// Tries the platforms Qt would try, in its order: QT_QPA_PLATFORM when set ("a;b" tries a, then
// b), else Wayland (in a Wayland session or with WAYLAND_DISPLAY set) and then X11. X11 is
// usable when its display opens, Wayland when Qt's plugin for it is installed and its socket
// answers; offscreen, minimal and the platforms that need no display server always count.
QtPlatformCheck CheckQtPlatform();

}  // namespace vlm::ui
