// The About box.
#pragma once

#include <QDialog>

namespace vlm::ui {

// Where the About box's links lead.
inline constexpr const char* kMakerMailAddress = "vellomar@tamberlo.example";
inline constexpr const char* kMakerWebAddress = "https://tamberlo.example/";

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace vlm::ui
