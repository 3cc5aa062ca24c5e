// Where the HTML help is found.
#pragma once

#include <QString>

namespace vlm::ui {

// The help's start page: help/index.html beside the program, else the installed copy in
// ../share/vellomar/help. Empty when neither exists.
QString HelpIndexPath(const QString& programFolder);

}  // namespace vlm::ui
