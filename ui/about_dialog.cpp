/*
 * Builds the fixed About box. The program icon sits beside a column of labels (the name in bold,
 * the version and two clickable links), above a single OK button that accepts the dialog.
 */
#include "ui/about_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/icons.h"

namespace vlm::ui {

namespace {

QLabel* Link(const QString& target, const QString& text, QWidget* parent) {
  // Only the visible text is HTML-escaped, so characters such as < show literally.
  auto* label =
      new QLabel(QString("<a href=\"%1\">%2</a>").arg(target, text.toHtmlEscaped()), parent);
  label->setTextFormat(Qt::RichText);
  label->setTextInteractionFlags(Qt::TextBrowserInteraction);
  // With external opening on, Qt hands a clicked link to the desktop's mail or web handler instead
  // of only emitting linkActivated.
  label->setOpenExternalLinks(true);
  return label;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Vellomar");
  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramIcon().pixmap(48, 48));
  icon->setAlignment(Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  auto* name = new QLabel("Vellomar", this);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  texts->addWidget(name);
  texts->addWidget(new QLabel("Version 1.11", this));
  texts->addSpacing(8);
  texts->addWidget(new QLabel("Comments?", this));
  texts->addWidget(Link(QString("mailto:") + kMakerMailAddress, "Send me mail!", this));
  texts->addSpacing(8);
  texts->addWidget(new QLabel("For other exciting products:", this));
  texts->addWidget(Link(kMakerWebAddress, kMakerWebAddress, this));

  auto* top = new QHBoxLayout;
  top->addWidget(icon);
  top->addLayout(texts);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(buttons);
}

}  // namespace vlm::ui
