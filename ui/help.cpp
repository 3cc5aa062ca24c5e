/*
 * Returns the canonical path of the first help start page that exists as a file, trying three
 * candidate places in order, or an empty string when none of them does.
 */
#include "ui/help.h"

#include <QDir>
#include <QFileInfo>

namespace vlm::ui {

QString HelpIndexPath(const QString& programFolder) {
  const QDir folder(programFolder);
  for (const QString& candidate :
       {folder.filePath("help/index.html"), folder.filePath("../share/vellomar/help/index.html"),
        QStringLiteral(VLM_INSTALLED_HELP_DIR "/index.html")}) {
    if (QFileInfo(candidate).isFile()) {
      return QFileInfo(candidate).canonicalFilePath();
    }
  }
  return {};
}

}  // namespace vlm::ui
