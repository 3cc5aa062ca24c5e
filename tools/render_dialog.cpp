// Draws a dialog of vlm as it looks on a new vlm.ini, without a display, into a PNG file for
// the help pages:
//   vlm-render-dialog settings help/settings.png
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/settings.h"
#include "ui/password_dialog.h"
#include "ui/settings_dialog.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s settings|password <picture.png>\n", argv[0]);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  application.setStyle("Fusion");  // the same look wherever the picture is made

  std::unique_ptr<QDialog> dialog;
  if (std::strcmp(argv[1], "settings") == 0) {
    // The schema's defaults, as a new vlm.ini holds them.
    dialog = std::make_unique<vlm::ui::CSettingsDialog>(vlm::SettingsValues{});
  } else if (std::strcmp(argv[1], "password") == 0) {
    dialog = std::make_unique<vlm::ui::CPasswordDialog>();
  } else {
    std::fprintf(stderr, "%s: no dialog called %s\n", argv[0], argv[1]);
    return 2;
  }
  dialog->adjustSize();
  dialog->show();
  QApplication::processEvents();
  if (!dialog->grab().save(argv[2], "PNG")) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
