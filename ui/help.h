// Where the HTML help is found.
#pragma once

#include <QString>

namespace vlm::ui {

// The help's start page: help/index.html beside the program, else the installed copy in
// ../share/vellomar/help, else the one of the install prefix vlm was built for. Empty when
// none exists.
QString HelpIndexPath(const QString& programFolder);

}  // namespace vlm::ui
