// The preview window over a page of known pixels (selection, crop, turns, inversion, save), and
// runs from the main window of a profile that previews its pages, with SANE's test scanner.
#include "ui/preview_dialog.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QFrame>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/config_store.h"
#include "core/profiles.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/command.h"
#include "tests/support/recording_user_interface.h"
#include "tests/support/sane_shim.h"
#include "tests/ui/ui_test_support.h"
#include "ui/main_dialog.h"

namespace vlm::ui {
namespace {

namespace fs = std::filesystem;
using imaging::ImageDescriptor;
using testing::ModalScript;
using testing::WaitUntil;

uint8_t* RowAt(const ImageDescriptor& page, uint32_t y) {
  return page.buffer + size_t(page.bitmapInfo->biHeight - 1 - int(y)) * page.bytesPerRow;
}

// Every pixel says where it is, with noise in the blue byte.
std::array<uint8_t, 3> PatternAt(uint32_t x, uint32_t y) {
  return {uint8_t((x * 2654435761u ^ y * 40503u) >> 7), uint8_t(x % 253), uint8_t(y % 241)};
}

struct Page {
  Page(uint32_t width, uint32_t height) {
    EXPECT_EQ(imaging::AllocImage(&image, width, height, 24), 0);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        auto v = PatternAt(x, y);
        std::copy(v.begin(), v.end(), RowAt(image, y) + 3 * x);
      }
    }
  }
  ~Page() { imaging::FreeImage(&image); }
  std::array<uint8_t, 3> At(uint32_t x, uint32_t y) const {
    const uint8_t* p = RowAt(image, y) + 3 * x;
    return {p[0], p[1], p[2]};
  }
  std::vector<uint8_t> Rows() const {
    std::vector<uint8_t> rows;
    const uint32_t width = uint32_t(image.bitmapInfo->biWidth);
    for (uint32_t y = 0; y < uint32_t(image.bitmapInfo->biHeight); ++y) {
      rows.insert(rows.end(), RowAt(image, y), RowAt(image, y) + 3 * width);
    }
    return rows;
  }
  ImageDescriptor image{};
};

class PreviewDialogTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    testing::EnsureQtApplication();
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
  }

  // Shows the window with the frame's inside exactly 400 x 500.
  void ShowWithFrame(CPreviewDlg& dialog) {
    auto* frame = qobject_cast<QFrame*>(dialog.frame());
    ASSERT_NE(frame, nullptr);
    const int border = frame->frameWidth();
    frame->setFixedSize(400 + 2 * border, 500 + 2 * border);
    dialog.show();
    ASSERT_TRUE(WaitUntil([&] { return dialog.isVisible(); }));
    ASSERT_EQ(frame->contentsRect().size(), QSize(400, 500));
  }

  // A drag on the frame, in its inside's coordinates.
  void Drag(CPreviewDlg& dialog, QPoint from, QPoint to) {
    const QPoint origin = dialog.frameOrigin();
    QTest::mousePress(dialog.frame(), Qt::LeftButton, {}, origin + from);
    QTest::mouseMove(dialog.frame(), origin + (from + to) / 2);
    QTest::mouseMove(dialog.frame(), origin + to);
    QTest::mouseRelease(dialog.frame(), Qt::LeftButton, {}, origin + to);
  }
};

TEST_F(PreviewDialogTest, ShowsEveryControlWithItsTextAndOkAsDefault) {
  Page page(1240, 1754);
  CPreviewDlg dialog(&page.image);
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "Vellomar - Raw scan result");
  const std::pair<int, const char*> texts[] = {{1, "OK"},
                                               {2, "Dis&card"},
                                               {1017, "&Save as..."},
                                               {3420, "&Crop"},
                                               {3440, "Rotate &left"},
                                               {3430, "Rotate &right"},
                                               {3450, "&Upside down"},
                                               {2300, "&Invert image"}};
  for (const auto& [id, text] : texts) {
    QPushButton* button = dialog.findChild<QPushButton*>(QString("c%1").arg(id));
    ASSERT_NE(button, nullptr) << id;
    EXPECT_EQ(button->text(), text);
    EXPECT_EQ(button->isEnabled(), id != 3420) << id;
  }
  EXPECT_TRUE(dialog.button(kPreviewOk)->isDefault());
  EXPECT_EQ(dialog.focusWidget(), dialog.button(kPreviewOk));
  EXPECT_NE(dialog.findChild<QWidget*>("c3470"), nullptr);
  // The thumbnail follows the window's size.
  const ThumbnailSize before = dialog.thumbnailSize();
  dialog.resize(dialog.width() + 300, dialog.height() + 300);
  ASSERT_TRUE(WaitUntil([&] { return !(dialog.thumbnailSize() == before); }));
  EXPECT_GT(dialog.thumbnailSize().width, before.width);
}

// A4 at 150 dpi in a 400 x 500 frame: 1239 x 1753 steps, thumbnail 1239 * 500 / 1753 = 353.4
// -> 353 x 500 at ((400 - 352) / 2, 0) = (24, 0); one percentage s = 1753 * 100 / 499 = 351.
TEST_F(PreviewDialogTest, CropTakesTheSelectedAreaAndSmallDragsKeepTheSelection) {
  Page page(1240, 1754);
  CPreviewDlg dialog(&page.image);
  ShowWithFrame(dialog);
  EXPECT_EQ(dialog.thumbnailSize(), (ThumbnailSize{353, 500}));
  EXPECT_EQ(dialog.thumbnailOffset(), (FramePoint{24, 0}));
  // Drawn in the screen's pixels.
  EXPECT_EQ(dialog.thumbnail().deviceIndependentSize().toSize(), QSize(353, 500));

  // A press beside the thumbnail selects nothing.
  Drag(dialog, {5, 100}, {200, 300});
  EXPECT_TRUE(dialog.selection().empty());
  EXPECT_FALSE(dialog.button(kPreviewCrop)->isEnabled());

  // Dragged from bottom right to top left.
  Drag(dialog, {224, 300}, {124, 100});
  EXPECT_EQ(dialog.selection().left, 124);
  EXPECT_EQ(dialog.selection().top, 100);
  EXPECT_EQ(dialog.selection().right, 224);
  EXPECT_EQ(dialog.selection().bottom, 300);
  EXPECT_TRUE(dialog.button(kPreviewCrop)->isEnabled());

  // 2 x 2 = 4 square pixels: the selection stays as it was.
  Drag(dialog, {150, 150}, {152, 152});
  EXPECT_EQ(dialog.selection().left, 124);
  EXPECT_EQ(dialog.selection().bottom, 300);
  EXPECT_TRUE(dialog.button(kPreviewCrop)->isEnabled());

  // left = 351 * (124 - 24) / 100 = 351, right = 351 + 351 * 100 / 100 = 702,
  // top = 351 * 100 / 100 = 351, bottom = 351 + 351 * 200 / 100 = 1053.
  const Page original(1240, 1754);
  dialog.button(kPreviewCrop)->click();
  ASSERT_EQ(page.image.bitmapInfo->biWidth, 702 - 351 + 1);
  ASSERT_EQ(page.image.bitmapInfo->biHeight, 1053 - 351 + 1);
  for (uint32_t y : {0u, 1u, 351u, 702u}) {
    for (uint32_t x : {0u, 1u, 200u, 351u}) {
      EXPECT_EQ(page.At(x, y), original.At(351 + x, 351 + y)) << x << "," << y;
    }
  }
  EXPECT_TRUE(dialog.selection().empty());
  EXPECT_FALSE(dialog.button(kPreviewCrop)->isEnabled());
  // The thumbnail is the cropped page now: 351 x 702 steps, limited by the height.
  EXPECT_EQ(dialog.thumbnailSize().height, 500);
  EXPECT_LE(dialog.thumbnailSize().width, 250);
}

TEST_F(PreviewDialogTest, TurnsAreThoseOfRotateImageAndInvertIsTheNegative) {
  struct Case {
    int button;
    double angle;
  } cases[] = {{kPreviewRotateLeft, 90}, {kPreviewRotateRight, -90}, {kPreviewUpsideDown, 180}};
  for (const Case& c : cases) {
    Page page(300, 200);
    Page expected(300, 200);
    Page turned(c.angle == 180 ? 300 : 200, c.angle == 180 ? 200 : 300);
    ASSERT_EQ(imaging::RotateImage(c.angle, &expected.image, &turned.image), 0);
    CPreviewDlg dialog(&page.image);
    dialog.show();
    dialog.button(c.button)->click();
    EXPECT_EQ(page.image.bitmapInfo->biWidth, turned.image.bitmapInfo->biWidth) << c.angle;
    EXPECT_EQ(page.Rows(), turned.Rows()) << c.angle;
    // Turning left puts the top-right corner at the top left.
    if (c.angle == 90) {
      EXPECT_EQ(page.At(0, 0), expected.At(299, 0));
    }
  }
  Page page(300, 200);
  CPreviewDlg dialog(&page.image);
  dialog.show();
  dialog.button(kPreviewInvert)->click();
  const Page original(300, 200);
  for (uint32_t y : {0u, 99u, 199u}) {
    for (uint32_t x : {0u, 150u, 299u}) {
      auto o = original.At(x, y);
      EXPECT_EQ(page.At(x, y), (std::array<uint8_t, 3>{uint8_t(255 - o[0]), uint8_t(255 - o[1]),
                                                       uint8_t(255 - o[2])}));
    }
  }
}

TEST_F(PreviewDialogTest, SaveAsWritesThePageAsShownInTheFormatChosen) {
  Page page(300, 200);
  CPreviewDlg dialog(&page.image);
  dialog.show();
  dialog.button(kPreviewRotateLeft)->click();
  std::vector<SaveFileRequest> asked;
  const std::string chosen = Path("docs") + "/turned";
  dialog.askSaveFile = [&](const SaveFileRequest& request) {
    asked.push_back(request);
    return std::optional<SaveFileChoice>(SaveFileChoice{chosen, 6});
  };
  dialog.button(kPreviewSaveAs)->click();
  ASSERT_EQ(asked.size(), 1u);
  const testing::CommandResult file = testing::Run("file -b " + testing::Quote(chosen + ".PNG"));
  EXPECT_NE(file.output.find("PNG image data, 200 x 300"), std::string::npos) << file.output;

  // Qt's file dialog starts in the folder and on the format of the last save, and gives back
  // the name typed and the filter chosen.
  ModalScript script({[&](QWidget* w) {
    auto* files = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->windowTitle(), "Save As Graphics File");
    EXPECT_EQ(files->selectedNameFilter(), "PNG File (*.png)");
    EXPECT_EQ(files->directory().absolutePath().toStdString(), Path("docs"));
    files->selectNameFilter("GIF File (*.gif)");
    files->findChild<QLineEdit*>("fileNameEdit")->setText("next");
    static_cast<QDialog*>(files)->accept();  // as the Save button does
  }});
  std::optional<SaveFileChoice> choice = QtAskSaveFile(&dialog)(NextSaveFileRequest());
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->path, Path("docs") + "/next");
  EXPECT_EQ(choice->filterIndex, 5);
  EXPECT_EQ(script.unexpected, 0);
}

// Runs from the main window: the main window is disabled while pages come in, the preview is
// not; pages that arrive while one is shown wait their turn.
class PreviewRunTest : public PreviewDialogTest {
 protected:
  void TearDown() override {
    dialog.reset();
    app.reset();
    TempEnvTest::TearDown();
  }

  void Open(const std::string& profileName, int disableAdf) {
    ProfileRecord p;
    p.Scanner = "frontend-tester (test:1)";
    p.ScanType = 1;
    p.PageSize = 2;
    p.Resolution = "25";
    p.Preview = 1;
    p.DisableAdf = disableAdf;
    ASSERT_EQ(SaveProfile(setup, profileName, p, ProfileSave::kAdd), Outcome::kDone);
    ActionRecord action;
    action.SetActionType(5);
    ASSERT_EQ(AddAction(setup, profileName, "Hand over", action), Outcome::kDone);
    app = std::make_unique<Application>(ui, "");
    dialog = std::make_unique<CBrfDlg>(*app, ui);
    app->session().previewPage = PreviewPage;  // as the program wires it
    ASSERT_TRUE(WaitUntil([this] { return dialog->isVisible(); }));
  }

  // A step for the preview of one page: checks it can be used, then does `act`.
  ModalScript::Step Preview(std::function<void(CPreviewDlg*)> act) {
    return [this, act](QWidget* w) {
      auto* preview = dynamic_cast<CPreviewDlg*>(w);
      ASSERT_NE(preview, nullptr) << w->windowTitle().toStdString();
      ++previews;
      EXPECT_FALSE(dialog->isEnabled());
      EXPECT_TRUE(preview->isEnabled());
      EXPECT_FALSE(dialog->activity()->isVisible());
      act(preview);
    };
  }

  testing::RecordingUserInterface setup;
  QtUserInterface ui;
  std::unique_ptr<Application> app;
  std::unique_ptr<CBrfDlg> dialog;
  int previews = 0;
};

std::pair<int, int> TiffSize(const std::string& path) {
  const testing::CommandResult r = testing::Run("tiffinfo " + testing::Quote(path));
  int width = 0, height = 0;
  const size_t at = r.output.find("Image Width: ");
  if (at != std::string::npos) {
    std::sscanf(r.output.c_str() + at, "Image Width: %d Image Length: %d", &width, &height);
  }
  return {width, height};
}

TEST_F(PreviewRunTest, DiscardedPageLeavesNoGapAndPagesKeepTheirOrder) {
  testing::SaneShim shim;
  shim.Fail("SANE_STATUS_NO_DOCS", 4, testing::SaneShim::When::kStart);  // three sheets
  Open("Three sheets", 0);
  std::vector<int> storedAtActions;
  std::pair<int, int> first, second;
  app->pipeline().SetExecutor(5, [&](ActionContext&) {
    for (int i = 1; i <= 4; ++i) {
      if (fs::exists(app->session().PageFilePath(i))) {
        storedAtActions.push_back(i);
      }
    }
    first = TiffSize(app->session().PageFilePath(1));
    second = TiffSize(app->session().PageFilePath(2));
    return 1;
  });
  ModalScript script({
      // Page 1 is looked at until the scanner has delivered every page.
      Preview([&](CPreviewDlg* p) {
        EXPECT_TRUE(WaitUntil([&] { return !app->control().Acquiring(); }, 30000));
        QTest::qWait(50);
        p->button(kPreviewOk)->click();
      }),
      Preview([](CPreviewDlg* p) { p->button(kPreviewDiscard)->click(); }),
      Preview([](CPreviewDlg* p) {
        p->button(kPreviewRotateLeft)->click();
        p->button(kPreviewOk)->click();
      }),
      ModalScript::Press(QMessageBox::Ok),  // the run's confirmation
  });
  dialog->OnCommand(kRunProfileCommand);
  ASSERT_TRUE(WaitUntil([&] { return previews >= 3 && !app->pipeline().running(); }, 60000));
  EXPECT_EQ(script.unexpected, 0);
  ASSERT_EQ(script.seen.size(), 4u);
  EXPECT_EQ(script.seen[3], "Vellomar|All actions for profile 'Three sheets' run successfully|0");
  EXPECT_EQ(previews, 3);
  EXPECT_EQ(app->pipeline().lastOutcome(), RunOutcome::kSucceeded);
  EXPECT_EQ(storedAtActions, (std::vector<int>{1, 2}));
  // Page 3, turned, is the second page.
  ASSERT_GT(first.first, 0);
  EXPECT_EQ(second, std::make_pair(first.second, first.first));
  EXPECT_TRUE(dialog->isEnabled());
}

// After a page is accepted while the scanner goes on, Cancel is there again and ends the run.
TEST_F(PreviewRunTest, CancelStillWorksBetweenPreviews) {
  Open("Slow sheets", 0);
  int runs = 0;
  app->pipeline().SetExecutor(5, [&](ActionContext&) { return ++runs, 1; });
  app->control().SetDeviceOptions({{"read-delay", "yes"}, {"read-delay-duration", "20000"}});
  ModalScript script({Preview([](CPreviewDlg* p) { p->button(kPreviewOk)->click(); })});
  dialog->OnCommand(kRunProfileCommand);
  ASSERT_TRUE(WaitUntil([&] { return previews == 1 && app->session().pageCounter() == 2; }, 30000));
  CActivityDialog* activity = dialog->activity();
  ASSERT_TRUE(WaitUntil([&] { return activity->isVisible(); }));
  activity->cancelButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return !app->pipeline().running(); }, 30000));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(app->pipeline().lastOutcome(), RunOutcome::kNotRun);
  EXPECT_EQ(previews, 1);
}

}  // namespace
}  // namespace vlm::ui
