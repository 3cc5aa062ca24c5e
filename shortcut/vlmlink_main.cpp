// Vlmlink: makes the shortcut that vlm asked for in vlm.ini and tells the user how it went.
// Exit code 0 when the shortcut was made, 1 when the user was told why not.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

#include "core/config_store.h"
#include "shortcut/shortcut_maker.h"

int main(int argc, char** argv) {
  vlm::shortcut::Result result = vlm::shortcut::MakeRequestedShortcut(vlm::IniPath());
  std::fprintf(result.ok ? stdout : stderr, "%s%s%s\n", result.message.c_str(),
               result.path.empty() ? "" : ": ", result.path.c_str());
  // Without a display nobody could answer the box; the line above is then all there is.
  const bool display =
      std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  if (display && std::getenv("VLMLINK_NO_MESSAGE") == nullptr) {
    QApplication app(argc, argv);
    if (result.ok) {
      QMessageBox::information(nullptr, "Vellomar", QString::fromStdString(result.message));
    } else {
      QMessageBox::warning(nullptr, "Vellomar - Create shortcut",
                           QString::fromStdString(result.message));
    }
  }
  return result.ok ? 0 : 1;
}
