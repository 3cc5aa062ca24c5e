/*
 * Shows one scanned page as a thumbnail beside a column of buttons, so the person can crop, turn,
 * invert, save or discard it. The dialog holds the thumbnail, its offset and the selection.
 * ThumbnailFrame paints them and passes mouse input as frame points to PressAt, DragTo and
 * ReleaseAt. Every change to the page goes through PageChanged, which drops the selection and
 * makes the thumbnail again, and so does each resize of the frame. QtAskSaveFile builds the save
 * prompt that Save as uses, and PreviewPage runs the dialog for one page.
 */
#include "ui/preview_dialog.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "core/logs.h"
#include "ui/qt_user_interface.h"

namespace vlm::ui {

namespace {

struct ButtonSpec {
  int id;
  const char* text;
};

// Buttons are laid out in this order. A gap after Save as separates the page operations from the
// closing choices.
constexpr ButtonSpec kButtons[] = {
    {kPreviewOk, "OK"},
    {kPreviewDiscard, "Dis&card"},
    {kPreviewSaveAs, "&Save as..."},
    {kPreviewCrop, "&Crop"},
    {kPreviewRotateLeft, "Rotate &left"},
    {kPreviewRotateRight, "Rotate &right"},
    {kPreviewUpsideDown, "&Upside down"},
    {kPreviewInvert, "&Invert image"},
};

// A rectangle's one-pixel edges, inverted, so that it shows on any page.
void DrawInvertedRect(QPainter& painter, const QRect& r) {
  painter.save();
  // XOR with white flips each pixel, so the frame shows on light and dark pages alike. Drawing it
  // a second time brings the page back.
  painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  const int w = r.width(), h = r.height();
  // Each edge pixel is drawn exactly once, because XOR-ing a pixel twice would cancel it. For a 1
  // by 1 rectangle only the top row is drawn, and the sides skip the corner rows.
  painter.drawRect(r.left(), r.top(), w, 1);
  if (h > 1) {
    painter.drawRect(r.left(), r.bottom(), w, 1);
  }
  if (h > 2) {
    painter.drawRect(r.left(), r.top() + 1, 1, h - 2);
    if (w > 1) {
      painter.drawRect(r.right(), r.top() + 1, 1, h - 2);
    }
  }
  painter.restore();
}

// Sets the wait cursor for the lifetime of the object and restores it when the scope ends, on
// every path out of that scope.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

class ThumbnailFrame : public QFrame {
 public:
  explicit ThumbnailFrame(CPreviewDlg* dialog) : QFrame(dialog), dialog_(dialog) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setMinimumSize(240, 300);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }

  // A page in portrait that a small screen still holds with the buttons beside it.
  QSize sizeHint() const override { return {380, 480}; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QFrame::paintEvent(event);
    QPainter painter(this);
    // Painting works in contents coordinates, the same ones that Local gives the mouse handlers.
    painter.translate(contentsRect().topLeft());
    const FramePoint at = dialog_->thumbnailOffset_;
    if (!dialog_->thumbnail_.isNull()) {
      painter.drawImage(QPoint(at.x, at.y), dialog_->thumbnail_);
    }
    // During a drag, the rectangle between the two corners is drawn in whatever order they are.
    // Otherwise the stored selection is drawn, if there is one.
    if (dialog_->dragging_) {
      const FramePoint a = dialog_->dragFrom_, b = dialog_->dragTo_;
      DrawInvertedRect(painter, QRect(QPoint(std::min(a.x, b.x), std::min(a.y, b.y)),
                                      QPoint(std::max(a.x, b.x), std::max(a.y, b.y))));
    } else if (const FrameRect& s = dialog_->selection_; !s.empty()) {
      DrawInvertedRect(painter, QRect(QPoint(s.left, s.top), QPoint(s.right, s.bottom)));
    }
  }
  // The first resize also makes the first thumbnail, as the constructor leaves that to the showing
  // of the window.
  void resizeEvent(QResizeEvent* event) override {
    QFrame::resizeEvent(event);
    // The thumbnail follows the window's size; a selection made on the old one means nothing.
    dialog_->ClearSelection();
    dialog_->MakeThumbnail();
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      dialog_->PressAt(Local(event));
    }
  }
  void mouseMoveEvent(QMouseEvent* event) override { dialog_->DragTo(Local(event)); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      dialog_->ReleaseAt(Local(event));
    }
  }

 private:
  FramePoint Local(QMouseEvent* event) const {
    // Subtracting the contents origin gives the same coordinates that the thumbnail offset uses.
    const QPoint p = event->position().toPoint() - contentsRect().topLeft();
    return {p.x(), p.y()};
  }

  CPreviewDlg* dialog_;
};

CPreviewDlg::CPreviewDlg(imaging::ImageDescriptor* workImage, QWidget* parent)
    : QDialog(parent), image_(workImage) {
  setWindowTitle("Vellomar - Raw scan result");
  setSizeGripEnabled(true);
  frame_ = new ThumbnailFrame(this);
  frame_->setObjectName(QString("c%1").arg(kPreviewFrame));

  auto* column = new QVBoxLayout;
  for (const ButtonSpec& spec : kButtons) {
    auto* button = new QPushButton(spec.text, this);
    button->setObjectName(QString("c%1").arg(spec.id));
    const int id = spec.id;
    connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
    buttons_[id] = button;
    column->addWidget(button);
    if (id == kPreviewSaveAs) {
      column->addSpacing(12);
    }
  }
  column->addStretch();
  buttons_[kPreviewOk]->setDefault(true);
  // Crop stays disabled until a drag leaves a selection.
  buttons_[kPreviewCrop]->setEnabled(false);

  auto* layout = new QHBoxLayout(this);
  layout->addWidget(frame_, 1);
  layout->addLayout(column);

  askSaveFile = QtAskSaveFile(this);
  buttons_[kPreviewOk]->setFocus();
  // The thumbnail is made when the frame gets its size, as the window is first shown.
}

CPreviewDlg::~CPreviewDlg() = default;

QPushButton* CPreviewDlg::button(int commandId) const {
  auto it = buttons_.find(commandId);
  return it == buttons_.end() ? nullptr : it->second;
}

QWidget* CPreviewDlg::frame() const {
  return frame_;
}

QPoint CPreviewDlg::frameOrigin() const {
  return frame_->contentsRect().topLeft();
}

void CPreviewDlg::OnCommand(int commandId) {
  switch (commandId) {
    case kPreviewOk:
      accept();
      break;
    case kPreviewDiscard:
      reject();
      break;
    case kPreviewSaveAs:
      SaveAs();
      break;
    case kPreviewCrop:
      Crop();
      break;
    case kPreviewRotateLeft:
      Turn(90);
      break;
    case kPreviewRotateRight:
      Turn(-90);
      break;
    case kPreviewUpsideDown:
      Turn(180);
      break;
    case kPreviewInvert:
      Invert();
      break;
    default:
      break;
  }
}

void CPreviewDlg::MakeThumbnail() {
  // With no bitmap or a zero end column there is nothing to draw, and the old thumbnail stays.
  if (!image_->bitmapInfo || image_->endX == 0) {
    return;
  }
  WriteDebugLog("Started making preview thumbnail\n");
  const QSize client = frame_->contentsRect().size();
  thumbnailSize_ = ThumbnailSizeFor(*image_, client.width(), client.height());
  thumbnailOffset_ = ThumbnailOffset(thumbnailSize_, client.width(), client.height());
  // Made in the screen's own pixels, so that a high-density screen shows it sharp.
  const qreal ratio = frame_->devicePixelRatioF();
  // For example, a 190 by 240 thumbnail on a screen with ratio 2 is made 380 by 480 and then
  // tagged with that ratio.
  QImage made(int(std::lround(thumbnailSize_.width * ratio)),
              int(std::lround(thumbnailSize_.height * ratio)), QImage::Format_RGB888);
  if (made.isNull() || !DrawThumbnailRgb(*image_, made.width(), made.height(), made.bits(),
                                         size_t(made.bytesPerLine()))) {
    // When the image could not be made or drawn, a white page is shown instead of whatever the
    // buffer held.
    made.fill(Qt::white);
  }
  made.setDevicePixelRatio(ratio);
  thumbnail_ = std::move(made);
  frame_->update();
}

void CPreviewDlg::ClearSelection() {
  selection_ = {};
  dragging_ = false;
  buttons_[kPreviewCrop]->setEnabled(false);
  frame_->update();
}

// Any change to the page makes the old selection meaningless and the thumbnail stale, so both are
// renewed together.
void CPreviewDlg::PageChanged() {
  ClearSelection();
  MakeThumbnail();
}

// Shows the imaging error text with its numeric code in a message box that belongs to this dialog.
void CPreviewDlg::TellFailure(const char* what, int code) {
  QtUserInterface boxes;
  boxes.SetParentWindow(this);
  boxes.ShowMessage(std::string("The image could not be ") + what + ": " +
                    imaging::ImagingErrorText(code) + " (" + std::to_string(code) + ")");
}

void CPreviewDlg::Crop() {
  if (selection_.empty()) {
    return;
  }
  const imaging::ImageRect rect =
      CropRectangle(*image_, thumbnailSize_, thumbnailOffset_, selection_);
  WriteDebugLogFormat("Cropping image to %d, %d, %d, %d\n", rect.left, rect.top, rect.right,
                      rect.bottom);
  if (const int result = CropPage(image_, rect); result != imaging::IMG_OK) {
    TellFailure("cropped", result);
  }
  // The thumbnail is remade even after a failure, so it always shows the page as it now is.
  PageChanged();
}

void CPreviewDlg::Turn(int degrees) {
  int result;
  {
    // The braces end the wait cursor before any failure message appears.
    WaitCursor wait;
    result = TurnPage(image_, degrees);
  }
  if (result != imaging::IMG_OK) {
    TellFailure("turned", result);
  }
  PageChanged();
}

void CPreviewDlg::Invert() {
  int result;
  {
    WaitCursor wait;
    result = InvertPage(image_);
  }
  if (result != imaging::IMG_OK) {
    TellFailure("inverted", result);
  }
  PageChanged();
}

void CPreviewDlg::SaveAs() {
  QtUserInterface boxes;
  boxes.SetParentWindow(this);
  SaveImageAsGraphicsFile(image_, boxes, askSaveFile);
}

// A press starts a drag only on the thumbnail itself, with the bounds inclusive. For example,
// offset 10 and width 200 accept x from 10 to 209.
void CPreviewDlg::PressAt(FramePoint point) {
  const FramePoint at = thumbnailOffset_;
  if (thumbnail_.isNull() || point.x < at.x || point.x > at.x + thumbnailSize_.width - 1 ||
      point.y < at.y || point.y > at.y + thumbnailSize_.height - 1) {
    return;
  }
  dragging_ = true;
  dragFrom_ = dragTo_ = point;
  frame_->update();
}

void CPreviewDlg::DragTo(FramePoint point) {
  if (!dragging_) {
    return;
  }
  // Moves outside the thumbnail are clamped to its edge, so the rectangle never leaves the page.
  dragTo_ = ClampToThumbnail(point, thumbnailSize_, thumbnailOffset_);
  frame_->update();
}

void CPreviewDlg::ReleaseAt(FramePoint point) {
  if (!dragging_) {
    return;
  }
  dragging_ = false;
  dragTo_ = ClampToThumbnail(point, thumbnailSize_, thumbnailOffset_);
  // Crop is enabled only when the drag makes a selection. The selection is otherwise left to
  // SelectionFromDrag.
  if (SelectionFromDrag(dragFrom_, dragTo_, &selection_)) {
    buttons_[kPreviewCrop]->setEnabled(true);
  }
  frame_->update();
}

// The prompt lists every graphics format as a filter. The filter index is 1-based both ways, so
// request index 2 selects the second filter, and a filter that cannot be found comes back as 0.
AskSaveFile QtAskSaveFile(QWidget* parent) {
  return [parent](const SaveFileRequest& request) -> std::optional<SaveFileChoice> {
    QFileDialog dialog(parent, QString::fromStdString(request.title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    QStringList filters;
    for (const GraphicsFormat& format : GraphicsFormats()) {
      filters << format.filterText;
    }
    dialog.setNameFilters(filters);
    if (request.filterIndex >= 1 && request.filterIndex <= filters.size()) {
      dialog.selectNameFilter(filters[request.filterIndex - 1]);
    }
    // The folder arrives in the local 8-bit file name encoding and the chosen path leaves in it.
    // It is used only when it names an existing directory.
    const QString folder = QFile::decodeName(request.folder.c_str());
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
      dialog.setDirectory(folder);
    }
    // A wildcard name only says which files to list, which the chosen filter already does.
    if (!QString::fromStdString(request.initialName).contains('*')) {
      dialog.selectFile(QString::fromStdString(request.initialName));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
      return std::nullopt;
    }
    return SaveFileChoice{QFile::encodeName(dialog.selectedFiles().first()).toStdString(),
                          int(filters.indexOf(dialog.selectedNameFilter())) + 1};
  };
}

// The whole application is blocked while the page is shown. OK gives true, while Discard or
// closing the window gives false.
bool PreviewPage(imaging::ImageDescriptor* page) {
  CPreviewDlg dialog(page);
  dialog.setWindowModality(Qt::ApplicationModal);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace vlm::ui
