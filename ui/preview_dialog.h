// The preview of a scanned page before it is stored: a thumbnail of the work image, on which a
// rectangle can be dragged to crop the page, and buttons that turn, invert and save a copy of
// it. OK stores the page, Discard drops it. Every change is made to the work image itself, so
// what is stored is what was last shown.
#pragma once

#include <QDialog>
#include <QImage>
#include <map>

#include "actions/save_image_as.h"
#include "imaging/imaging.h"
#include "scan/page_preview.h"

class QPushButton;

namespace vlm::ui {

// Control ids of the preview window.
enum PreviewControl {
  kPreviewOk = 1,
  kPreviewDiscard = 2,
  kPreviewSaveAs = 1017,
  kPreviewInvert = 2300,
  kPreviewCrop = 3420,
  kPreviewRotateRight = 3430,
  kPreviewRotateLeft = 3440,
  kPreviewUpsideDown = 3450,
  kPreviewFrame = 3470,
};

class ThumbnailFrame;

class CPreviewDlg : public QDialog {
 public:
  // The work image must hold the page for as long as the window is open.
  explicit CPreviewDlg(imaging::ImageDescriptor* workImage, QWidget* parent = nullptr);
  ~CPreviewDlg() override;

  // Asks for the file of "Save as..."; Qt's file dialog unless replaced.
  AskSaveFile askSaveFile;

  void OnCommand(int commandId);

  QPushButton* button(int commandId) const;
  // The frame the thumbnail is drawn in; its contents start at frameOrigin().
  QWidget* frame() const;
  QPoint frameOrigin() const;
  ThumbnailSize thumbnailSize() const { return thumbnailSize_; }
  FramePoint thumbnailOffset() const { return thumbnailOffset_; }
  const FrameRect& selection() const { return selection_; }
  // The thumbnail as drawn, in device pixels.
  const QImage& thumbnail() const { return thumbnail_; }

 private:
  friend class ThumbnailFrame;
  void MakeThumbnail();
  // After a change of the page: no selection, Crop off, a new thumbnail.
  void PageChanged();
  void ClearSelection();
  void Crop();
  void Turn(int degrees);
  void Invert();
  void SaveAs();
  void TellFailure(const char* what, int code);

  // The frame's mouse: a drag inside the thumbnail selects.
  void PressAt(FramePoint point);
  void DragTo(FramePoint point);
  void ReleaseAt(FramePoint point);

  imaging::ImageDescriptor* image_;
  ThumbnailFrame* frame_;
  std::map<int, QPushButton*> buttons_;
  QImage thumbnail_;
  ThumbnailSize thumbnailSize_;
  FramePoint thumbnailOffset_;
  FrameRect selection_;
  bool dragging_ = false;
  FramePoint dragFrom_, dragTo_;
};

// The file dialog of "Save as..." over the given window.
AskSaveFile QtAskSaveFile(QWidget* parent);

// Shows the page in the preview window and waits; true when it is to be stored. The window
// belongs to no other: the main window is disabled while pages come in.
bool PreviewPage(imaging::ImageDescriptor* page);

}  // namespace vlm::ui
