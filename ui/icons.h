// Icons of the main window's buttons and of the program. The desktop theme's icon is used where
// it has one, else a standard icon of the current style, so every button shows an icon.
#pragma once

#include <QIcon>

class QStyle;

namespace vlm::ui {

// The icon of a main-window button, by the button's command id.
QIcon ButtonIcon(int commandId, const QStyle* style);
// The program's icon: a sheet of paper going through a scanner's light bar.
QIcon ProgramIcon();

}  // namespace vlm::ui
