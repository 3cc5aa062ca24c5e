/*
 * Supplies the icons of the main window's buttons and of the program itself. Each button icon
 * comes from a fixed table that pairs a command id with a desktop theme icon name and a fallback
 * icon of the current style. The program icon is painted at run time in four sizes, and a theme
 * icon of the same name takes its place when the theme has one.
 */
#include "ui/icons.h"

#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace vlm::ui {

namespace {

struct ButtonIconEntry {
  int commandId;
  const char* themeName;
  QStyle::StandardPixmap fallback;
};

// The ids match the main window's command ids, so each button is found here by the id it was
// created with. A theme name that the desktop cannot resolve falls back to the style's standard
// pixmap.
constexpr ButtonIconEntry kButtonIcons[] = {
    {1001, "list-add", QStyle::SP_FileDialogNewFolder},
    {1002, "document-properties", QStyle::SP_FileDialogDetailedView},
    {1003, "list-remove", QStyle::SP_TrashIcon},
    {1004, "media-playback-start", QStyle::SP_MediaPlay},
    {1005, "insert-link", QStyle::SP_FileLinkIcon},
    {1306, "help-contents", QStyle::SP_DialogHelpButton},
    {1007, "help-about", QStyle::SP_MessageBoxInformation},
    {1053, "preferences-system", QStyle::SP_FileDialogContentsView},
    {1, "application-exit", QStyle::SP_DialogCloseButton},
};

// Draws on a 32-unit grid scaled to the requested size, so every size has the same shape. For
// example, size 16 gives a unit of 0.5, and the sheet is then 8 by 11 pixels at (4, 1.5).
QPixmap DrawProgramIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal unit = size / 32.0;
  // The sheet.
  painter.setPen(QPen(QColor(60, 60, 60), unit));
  painter.setBrush(Qt::white);
  painter.drawRect(QRectF(8 * unit, 3 * unit, 16 * unit, 22 * unit));
  painter.setPen(QPen(QColor(140, 140, 140), unit));
  for (int line = 0; line < 4; ++line) {
    qreal y = (8 + 4 * line) * unit;
    painter.drawLine(QPointF(11 * unit, y), QPointF(21 * unit, y));
  }
  // The scanner's body and its light bar.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(40, 70, 120));
  // The body overlaps the sheet's lower edge and is drawn after it, so the sheet seems to come out
  // of the scanner.
  painter.drawRoundedRect(QRectF(2 * unit, 22 * unit, 28 * unit, 8 * unit), 2 * unit, 2 * unit);
  painter.setBrush(QColor(120, 220, 255));
  painter.drawRect(QRectF(5 * unit, 24.5 * unit, 22 * unit, 1.5 * unit));
  return pixmap;
}

}  // namespace

QIcon ButtonIcon(int commandId, const QStyle* style) {
  for (const ButtonIconEntry& entry : kButtonIcons) {
    if (entry.commandId == commandId) {
      return QIcon::fromTheme(entry.themeName, style->standardIcon(entry.fallback));
    }
  }
  // An id missing from the table gives a null icon, and its button then shows text only.
  return {};
}

QIcon ProgramIcon() {
  QIcon drawn;
  // One pixmap per common size, so Qt picks a drawn size rather than scaling a single one.
  for (int size : {16, 32, 48, 64}) {
    drawn.addPixmap(DrawProgramIcon(size));
  }
  // The installed icon of the theme, the same drawing, wherever Vellomar is installed.
  return QIcon::fromTheme("vellomar", drawn);
}

}  // namespace vlm::ui
