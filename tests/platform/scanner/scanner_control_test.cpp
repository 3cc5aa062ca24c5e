#include "platform/scanner/scanner_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/recording_user_interface.h"
#include "tests/support/sane_shim.h"

namespace vlm::scanner {
namespace {

namespace fs = std::filesystem;

struct Header {
  uint32_t size;
  int32_t width, height;
  uint16_t planes, bits;
  uint32_t compression, imageSize;
  int32_t xPels, yPels;
  uint32_t used, important;
};

struct SeenPage {
  Header header;
  std::vector<uint8_t> dib;
  int32_t pending;
};

// Records what a frontend sees at each event, the way the transfer handler looks at it.
class Recorder : public ScannerEvents {
 public:
  explicit Recorder(ScannerControl& control) : control_(control) { control.SetEventSink(this); }
  void OnPageReady(int32_t) override {
    eventsAfterEnd += ended;
    std::span<const uint8_t> dib;
    ASSERT_EQ(control_.GetDib(&dib), kOk);
    SeenPage page;
    std::memcpy(&page.header, dib.data(), sizeof(Header));
    page.dib.assign(dib.begin(), dib.end());
    ASSERT_EQ(control_.PendingTransfers(&page.pending), kOk);
    pages.push_back(std::move(page));
    if (cancelAfter > 0 && int(pages.size()) == cancelAfter) {
      control_.CancelAcquire();
    }
  }
  void OnAcquireEnded(int32_t errorNumber) override {
    eventsAfterEnd += ended;
    ++ended;
    endError = errorNumber;
    stillReadingAtEnd = control_.Acquiring();
  }

  std::vector<SeenPage> pages;
  int ended = 0;
  int32_t endError = -1;
  int eventsAfterEnd = 0;
  bool stillReadingAtEnd = false;
  int cancelAfter = 0;

 private:
  ScannerControl& control_;
};

class ScannerControlTest : public ::testing::Test {
 protected:
  ScannerControlTest() : control(Poster(), {}, {.busyRetry = kBusyRetry}) {
    setenv("SANE_DEFAULT_DEVICE", "test:0", 1);  // read when the control first looks for sources
  }

  static constexpr std::chrono::milliseconds kBusyRetry{300};

  UiPoster Poster() {
    return [this](std::function<void()> task) { ui.PostToUiThread(std::move(task)); };
  }

  void Open(const char* device, std::vector<std::pair<std::string, std::string>> options = {}) {
    Open(control, device, std::move(options));
  }
  void Open(ScannerControl& control, const char* device,
            std::vector<std::pair<std::string, std::string>> options = {}) {
    ASSERT_EQ(control.PrepareSources(), kOk);
    int32_t count = 0;
    control.SourceCount(&count);
    bool found = false;
    for (int32_t i = 0; i < count; ++i) {
      if (control.DeviceName(i) == device) {
        ASSERT_EQ(control.SelectSource(i), kOk);
        found = true;
      }
    }
    // Another device in its place would make the test pass against the wrong one.
    ASSERT_TRUE(found) << device << " is not there";
    control.SetDeviceOptions(std::move(options));
    ASSERT_EQ(control.OpenSession(), kOk) << LastError();
  }

  HResult Apply(int32_t id, float value) { return Apply(control, id, value); }
  HResult Apply(ScannerControl& control, int32_t id, float value) {
    control.SelectCapability(id);
    control.SetCapContainerOut(0);
    control.SetCapValueOut(value);
    return control.ApplyCapability();
  }

  float Value(int32_t id) {
    float v = -999;
    control.SelectCapability(id);
    EXPECT_EQ(control.CapValue(&v), kOk) << LastError();
    return v;
  }

  bool Supported(int32_t id) {
    bool supported = false;
    control.SelectCapability(id);
    control.CapSupported(&supported);
    return supported;
  }

  std::string LastError() {
    int32_t number = 0;
    std::string text;
    control.ErrorNumber(&number);
    control.ErrorText(&text);
    return std::to_string(number) + ": " + text;
  }

  // Starts and delivers events until the acquisition has ended.
  void Acquire(Recorder& recorder) { Acquire(control, recorder); }
  void Acquire(ScannerControl& control, Recorder& recorder) {
    ASSERT_EQ(control.StartAcquire(), kOk) << LastError();
    for (int i = 0; i < 500 && recorder.ended == 0; ++i) {
      ui.WaitAndRunPosted(100);
    }
    ASSERT_EQ(recorder.ended, 1) << "acquisition did not end";
  }

  testing::RecordingUserInterface ui;
  ScannerControl control;
};

TEST(SourceNames, StayShortReadableAndDistinct) {
  struct Case {
    std::vector<DeviceInfo> devices;
    std::vector<std::string> names;
  };
  const std::string longModel = "Perfection Ultra Document Station 9000 Professional";
  const Case cases[] = {
      {{{"epson2:libusb:001:004", "Epson", "GT-S80", ""}}, {"Epson GT-S80"}},
      {{{"test:0", "Noname", "frontend-tester", ""}, {"test:1", "Noname", "frontend-tester", ""}},
       {"frontend-tester (test:0)", "frontend-tester (test:1)"}},
      {{{"odd:0", "", "", ""}, {"odd:1", "Unknown", "Noname", ""}}, {"odd:0", "odd:1"}},
      {{{"net:host:v:libusb:001:002", "Acme", longModel, ""},
        {"net:host:v:libusb:001:003", "Acme", longModel, ""}},
       {"Acme Perfection Ultra Docume #2", "Acme Perfection Ultra Document"}},
  };
  for (const Case& c : cases) {
    auto names = MakeSourceNames(c.devices);
    ASSERT_EQ(names.size(), c.devices.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_LE(names[i].size(), 31u) << names[i];
      for (size_t j = 0; j < i; ++j) {
        EXPECT_NE(names[i], names[j]);
      }
    }
    if (!c.names.empty()) {
      std::vector<std::string> sorted = names, expected = c.names;
      std::sort(sorted.begin(), sorted.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(sorted, expected);
    }
  }
  // A multi-byte character is never cut in half.
  auto names = MakeSourceNames({{"x:0", "Société", "Numériseur de documents très rapide", ""}});
  EXPECT_LE(names[0].size(), 31u);
  EXPECT_NE(static_cast<unsigned char>(names[0].back()) & 0xC0, 0xC0);
}

TEST_F(ScannerControlTest, ListsTheSaneDevicesAndStartsOnOne) {
  ASSERT_EQ(control.PrepareSources(), kOk);
  int32_t count = 0;
  control.SourceCount(&count);
  ASSERT_EQ(count, 4);  // test:0, test:1, pnm:0, pnm:1
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    ASSERT_EQ(control.SourceName(i, &name), kOk);
    names.push_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "frontend-tester (test:0)"), names.end());
  // Sorted by device name; the current source is the one SANE_DEFAULT_DEVICE names.
  EXPECT_EQ(names,
            (std::vector<std::string>{"PNM file reader (pnm:0)", "PNM file reader (pnm:1)",
                                      "frontend-tester (test:0)", "frontend-tester (test:1)"}));
  int32_t current = -1;
  ASSERT_EQ(control.CurrentSource(&current), kOk);
  EXPECT_EQ(control.DeviceName(current), "test:0");
  std::string name;
  EXPECT_EQ(control.SourceName(count, &name), kControlFailure);

  // The source dialog belongs to the user interface; the control only asks it.
  std::vector<std::string> offered;
  control.SetSelectSourceDialog([&](const std::vector<std::string>& list, int) {
    offered = list;
    return std::optional<int>(1);
  });
  ASSERT_EQ(control.ShowSelectSourceDialog(), kOk);
  EXPECT_EQ(offered, names);
  control.CurrentSource(&current);
  EXPECT_EQ(control.DeviceName(current), "pnm:1");
}

TEST_F(ScannerControlTest, PixelTypesGiveLineArtGreyAndColourPages) {
  Open("test:0", {{"test-picture", "Solid white"}});
  control.SelectCapability(kCapPixelType);
  int32_t container = -1, items = 0;
  ASSERT_EQ(control.CapContainer(&container), kOk);
  control.CapItemCount(&items);
  EXPECT_EQ(container, kEnumeration);
  EXPECT_EQ(items, 3);  // grey at one bit stands in for line art
  ASSERT_EQ(Apply(kCapXResolution, 100), kOk);
  // One inch square at 100 dpi.
  ASSERT_EQ(control.SetImageLayout(0, 0, 1.0, 1.0), kOk) << LastError();

  struct Case {
    int type;
    int bits;
    uint8_t firstByte;  // of the top row: white in each format
  };
  for (const Case& c : {Case{0, 1, 0xFF}, Case{1, 8, 255}, Case{2, 24, 255}}) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(Apply(kCapPixelType, float(c.type)), kOk) << LastError();
    EXPECT_EQ(Value(kCapPixelType), c.type);
    Recorder recorder(control);
    Acquire(recorder);
    ASSERT_EQ(recorder.pages.size(), 1u);  // flatbed: one page
    const SeenPage& page = recorder.pages[0];
    EXPECT_EQ(page.pending, 0);
    EXPECT_EQ(page.header.bits, c.bits);
    // The device scans whole millimetres: 25 mm at 100 dpi.
    EXPECT_EQ(page.header.width, 98);
    EXPECT_EQ(page.header.height, 98);
    EXPECT_EQ(page.header.xPels, 3937);
    EXPECT_EQ(page.dib[40 + page.header.used * 4], c.firstByte);
    EXPECT_EQ(recorder.endError, kErrorNone);
  }
  EXPECT_EQ(Apply(kCapPixelType, 5), kControlFailure);
}

TEST_F(ScannerControlTest, LayoutIsInInchesAndTellsTheClampedTruth) {
  Open("test:0");
  ASSERT_EQ(Apply(kCapUnits, 0), kOk);
  EXPECT_EQ(Apply(kCapUnits, 1), kControlFailure);
  // A4 fits the raised limits.
  ASSERT_EQ(control.SetImageLayout(0, 0, 8.268, 11.693), kOk) << LastError();
  float left = -1;
  double top = -1, right = 0, bottom = 0;
  ASSERT_EQ(control.GetImageLayout(&left, &top, &right, &bottom), kOk);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(top, 0);
  EXPECT_NEAR(right, 210 / 25.4, 0.001);  // the device's millimetre steps
  EXPECT_NEAR(bottom, 297 / 25.4, 0.001);
  // The whole glass (432 mm) is a page; wider or longer is refused, never cut to fit.
  ASSERT_EQ(control.SetImageLayout(0, 0, 432 / 25.4, 432 / 25.4), kOk) << LastError();
  for (auto [width, height] : {std::pair{17.1, 11.0}, std::pair{8.5, 17.1}}) {
    EXPECT_EQ(control.SetImageLayout(0, 0, width, height), kControlFailure);
    int32_t number = 0;
    control.ErrorNumber(&number);
    EXPECT_EQ(number, kErrorNotSupported);
  }
  control.GetImageLayout(&left, &top, &right, &bottom);
  EXPECT_NEAR(right, 432 / 25.4, 0.001);
  EXPECT_EQ(control.SetImageLayout(0, 0, 0, 11), kControlFailure);
}

TEST_F(ScannerControlTest, ValuesOutsideTheRangeAreClampedAndBrightnessMapsToTheDevice) {
  Open("test:0");
  EXPECT_FALSE(Supported(kCapBrightness));
  EXPECT_EQ(Apply(kCapBrightness, 10), kControlFailure);
  ASSERT_EQ(Apply(kCapYResolution, 5000), kOk);
  EXPECT_EQ(Value(kCapXResolution), 1200);  // one resolution option serves both
  control.SelectCapability(kCapXResolution);
  float min = 0, max = 0, step = 0, def = 0;
  control.CapMin(&min);
  control.CapMax(&max);
  control.CapStep(&step);
  control.CapDefault(&def);
  EXPECT_EQ(min, 1);
  EXPECT_EQ(max, 1200);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(def, 50);  // as the device opened
  control.CloseSession();

  Open("pnm:0");
  ASSERT_TRUE(Supported(kCapBrightness));
  int32_t container = -1;
  control.CapContainer(&container);
  EXPECT_EQ(container, kRange);
  control.CapMin(&min);
  control.CapMax(&max);
  EXPECT_EQ(min, -100);
  EXPECT_EQ(max, 100);
  ASSERT_EQ(Apply(kCapBrightness, 33), kOk);
  EXPECT_EQ(Value(kCapBrightness), 33);
  ASSERT_EQ(Apply(kCapBrightness, -250), kOk);
  EXPECT_EQ(Value(kCapBrightness), -100);
  // A word list: the nearest listed resolution.
  ASSERT_EQ(Apply(kCapXResolution, 160), kOk);
  EXPECT_EQ(Value(kCapXResolution), 165);
}

TEST_F(ScannerControlTest, FeederDeliversEveryPageWithPendingKnownAtEachEvent) {
  Open("test:0", {{"test-picture", "Grid"}});
  ASSERT_TRUE(Supported(kCapFeederEnabled));
  EXPECT_FALSE(Supported(kCapDuplex));
  EXPECT_FALSE(Supported(kCapDuplexEnabled));
  EXPECT_EQ(Value(kCapFeederEnabled), 0);
  ASSERT_EQ(Apply(kCapAutoFeed, 1), kOk);
  ASSERT_EQ(Apply(kCapFeederEnabled, 1), kOk);
  EXPECT_EQ(Value(kCapFeederEnabled), 1);
  ASSERT_EQ(Apply(kCapTransferCount, -1), kOk);
  EXPECT_EQ(Apply(kCapTransferCount, 0), kControlFailure);

  Recorder recorder(control);
  Acquire(recorder);
  // The test backend's feeder holds ten sheets; the empty feeder after them is the normal end.
  ASSERT_EQ(recorder.pages.size(), 10u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_NE(recorder.pages[i].pending, 0) << i;
  }
  EXPECT_EQ(recorder.pages[9].pending, 0);
  EXPECT_EQ(recorder.endError, kErrorNone);

  // Asked for three, three come, the last one saying so.
  control.CloseSession();
  Open("test:0");
  ASSERT_EQ(Apply(kCapFeederEnabled, 1), kOk);
  ASSERT_EQ(Apply(kCapTransferCount, 3), kOk);
  Recorder three(control);
  Acquire(three);
  ASSERT_EQ(three.pages.size(), 3u);
  EXPECT_EQ(three.pages[0].pending, 2);
  EXPECT_EQ(three.pages[2].pending, 0);

  // Flatbed with "all pages" is one page.
  ASSERT_EQ(Apply(kCapFeederEnabled, 0), kOk);
  ASSERT_EQ(Apply(kCapTransferCount, -1), kOk);
  Recorder flatbed(control);
  Acquire(flatbed);
  EXPECT_EQ(flatbed.pages.size(), 1u);
}

TEST_F(ScannerControlTest, DeviceStatusesEndTheAcquisitionWithTheirOwnOutcome) {
  struct Case {
    const char* status;
    int32_t error;
  };
  const Case cases[] = {
      {"SANE_STATUS_NO_DOCS", kErrorFeederEmpty},  {"SANE_STATUS_JAMMED", kErrorJammed},
      {"SANE_STATUS_COVER_OPEN", kErrorCoverOpen}, {"SANE_STATUS_IO_ERROR", kErrorIo},
      {"SANE_STATUS_CANCELLED", kErrorCancelled},  {"SANE_STATUS_DEVICE_BUSY", kErrorBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Open("test:0", {{"read-return-value", c.status}});
    ASSERT_EQ(Apply(kCapFeederEnabled, 1), kOk);
    Recorder recorder(control);
    Acquire(recorder);
    EXPECT_TRUE(recorder.pages.empty());
    EXPECT_EQ(recorder.endError, c.error);
    if (c.error != kErrorNone) {
      int32_t number = 0;
      std::string text;
      control.ErrorNumber(&number);
      control.ErrorText(&text);
      EXPECT_EQ(number, c.error);
      EXPECT_FALSE(text.empty());
    }
    int32_t pending = -1;
    control.PendingTransfers(&pending);
    EXPECT_EQ(pending, 0);
    control.CloseSession();
  }
}

TEST_F(ScannerControlTest, CancelEndsAFeederRunAndKeepsThePagesAlreadyAnnounced) {
  // Slow pages: five blocks of 64 KiB, each a fifth of a second late. The second page is under
  // way when the first is announced and the cancel comes; it is dropped, not finished.
  Open("test:0", {{"resolution", "150"},
                  {"read-limit", "yes"},
                  {"read-limit-size", "4096"},
                  {"read-delay", "yes"},
                  {"read-delay-duration", "200000"}});
  ASSERT_EQ(Apply(kCapFeederEnabled, 1), kOk);
  Recorder recorder(control);
  recorder.cancelAfter = 1;
  Acquire(recorder);
  EXPECT_EQ(recorder.pages.size(), 1u);
  EXPECT_EQ(recorder.endError, kErrorNone);
  // The session stays usable.
  ASSERT_EQ(Apply(kCapFeederEnabled, 0), kOk);
  Recorder again(control);
  Acquire(again);
  EXPECT_EQ(again.pages.size(), 1u);
}

TEST_F(ScannerControlTest, CancelIsReportedInTimeEvenWhileTheDeviceHoldsOnToARead) {
  // Each page waits a fifth of a second before its data; the cancel gives the device a
  // millisecond. The end is reported while the reading thread still waits inside the device,
  // nothing follows it, and closing waits for the thread.
  ScannerControl hasty(Poster(), {}, {.cancelGrace = std::chrono::milliseconds(1)});
  Open(hasty, "test:0", {{"read-delay", "yes"}, {"read-delay-duration", "200000"}});
  ASSERT_EQ(Apply(hasty, kCapFeederEnabled, 1), kOk);
  Recorder recorder(hasty);
  recorder.cancelAfter = 1;
  Acquire(hasty, recorder);
  EXPECT_EQ(recorder.pages.size(), 1u);
  EXPECT_EQ(recorder.endError, kErrorNone);
  EXPECT_TRUE(recorder.stillReadingAtEnd);
  EXPECT_EQ(hasty.CloseSession(), kOk);
  EXPECT_FALSE(hasty.Acquiring());
  ui.RunPosted();
  EXPECT_EQ(recorder.ended, 1);
  EXPECT_EQ(recorder.eventsAfterEnd, 0);
  // The device was let go: a new session scans again.
  Open(hasty, "test:0", {{"read-delay", "no"}});
  ASSERT_EQ(Apply(hasty, kCapFeederEnabled, 0), kOk);
  Recorder again(hasty);
  Acquire(hasty, again);
  EXPECT_EQ(again.pages.size(), 1u);
}

TEST_F(ScannerControlTest, FaultsAfterSomePagesEndTheRunAndKeepThePagesBefore) {
  struct Case {
    const char* status;
    int32_t error;
  };
  const Case cases[] = {
      {"SANE_STATUS_JAMMED", kErrorJammed},
      {"SANE_STATUS_COVER_OPEN", kErrorCoverOpen},
      {"SANE_STATUS_IO_ERROR", kErrorIo},
      {"SANE_STATUS_DEVICE_BUSY", kErrorBusy},  // once asked again long enough
      {"SANE_STATUS_NO_DOCS", kErrorNone},      // the feeder ran empty: an ordinary end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The device keeps its settings from one session to the next while SANE runs.
    Open("test:0", {{"test-picture", "Grid"}, {"read-return-value", "Default"}});
    ASSERT_EQ(Apply(kCapFeederEnabled, 1), kOk);
    // Two pages come through, the third fails as it is read.
    control.SetDeviceOptionsBeforePage(3, {{"read-return-value", c.status}});
    Recorder recorder(control);
    Acquire(recorder);
    ASSERT_EQ(recorder.pages.size(), 2u) << LastError();
    EXPECT_EQ(recorder.pages[0].header.height, recorder.pages[1].header.height);
    EXPECT_EQ(recorder.endError, c.error);
    int32_t number = -1;
    control.ErrorNumber(&number);
    if (c.error != kErrorNone) {
      EXPECT_EQ(number, c.error);
    }
    control.CloseSession();
  }
  // A device busy for a moment is asked again, not given up on: three busy answers as the third
  // sheet starts, then it goes on to the end of the feeder.
  {
    testing::SaneShim shim;
    shim.Fail("SANE_STATUS_DEVICE_BUSY", 3, testing::SaneShim::When::kStart, 3);
    ScannerControl patient(
        Poster(), {},
        {.busyRetry = std::chrono::minutes(5), .busyRetryStep = std::chrono::milliseconds(5)});
    Open(patient, "test:0", {{"read-return-value", "Default"}});
    ASSERT_EQ(Apply(patient, kCapFeederEnabled, 1), kOk);
    Recorder recorder(patient);
    Acquire(patient, recorder);
    EXPECT_EQ(recorder.pages.size(), 10u);
    EXPECT_EQ(recorder.endError, kErrorNone);
  }
  // An option the device does not have is refused when the acquisition starts.
  Open("test:0");
  control.SetDeviceOptionsBeforePage(2, {{"no-such-option", "1"}});
  EXPECT_EQ(control.StartAcquire(), kControlFailure);
  EXPECT_FALSE(control.Acquiring());
}

TEST_F(ScannerControlTest, BusyDevicesAreReportedAndCancelStopsTheWaitForThem) {
  // Another program holding the scanner: opening says it is busy, and works once it is free.
  Open("test:0");
  ScannerControl other(Poster());
  ASSERT_EQ(other.PrepareSources(), kOk);
  EXPECT_EQ(other.OpenSession(), kControlFailure);
  int32_t number = 0;
  other.ErrorNumber(&number);
  EXPECT_EQ(number, kErrorBusy);
  control.CloseSession();
  EXPECT_EQ(other.OpenSession(), kOk);
  other.CloseSession();

  // A device busy for longer than anyone waits: the cancel ends the wait at once, with the
  // page read before it. (Without that the acquisition would outlast the test's patience.)
  ScannerControl patient(Poster(), {}, {.busyRetry = std::chrono::minutes(5)});
  Open(patient, "test:0");
  ASSERT_EQ(Apply(patient, kCapFeederEnabled, 1), kOk);
  patient.SetDeviceOptionsBeforePage(2, {{"read-return-value", "SANE_STATUS_DEVICE_BUSY"}});
  Recorder recorder(patient);
  recorder.cancelAfter = 1;
  Acquire(patient, recorder);
  EXPECT_EQ(recorder.pages.size(), 1u);
  EXPECT_EQ(recorder.endError, kErrorNone);
}

TEST_F(ScannerControlTest, HandScannerAndThreePassPagesArrive) {
  Open("test:0", {{"hand-scanner", "yes"}});
  Recorder hand(control);
  Acquire(hand);
  ASSERT_EQ(hand.pages.size(), 1u);
  EXPECT_GT(hand.pages[0].header.height, 0);
  EXPECT_GT(hand.pages[0].header.width, 0);
  control.CloseSession();

  Open("test:0", {{"mode", "Color"}, {"three-pass", "yes"}, {"test-picture", "Solid white"}});
  Recorder three(control);
  Acquire(three);
  ASSERT_EQ(three.pages.size(), 1u);
  EXPECT_EQ(three.pages[0].header.bits, 24);
  const SeenPage& page = three.pages[0];
  EXPECT_EQ(page.dib[40], 255);
  EXPECT_EQ(page.dib[41], 255);
  EXPECT_EQ(page.dib[42], 255);
}

TEST_F(ScannerControlTest, PnmPageArrivesPixelForPixel) {
  fs::path dir = fs::path(VLM_BINARY_DIR) / "scanner-test-pnm";
  fs::create_directories(dir);
  fs::path file = dir / "page.pgm";
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n3 2\n255\n";
    const char pixels[] = {0, 64, (char)128, (char)192, (char)255, 7};
    out.write(pixels, 6);
  }
  // The pnm backend keeps its settings for the whole process: start from neutral ones.
  Open("pnm:0", {{"filename", file.string()}, {"brightness", "0"}, {"contrast", "0"}});
  EXPECT_EQ(Value(kCapPixelType), 1);  // no mode option: what the device delivers
  EXPECT_EQ(Apply(kCapPixelType, 2), kControlFailure);
  EXPECT_EQ(Apply(kCapPixelType, 1), kOk);
  EXPECT_EQ(control.SetImageLayout(0, 0, 8.5, 11), kControlFailure);  // no scan area
  Recorder recorder(control);
  Acquire(recorder);
  ASSERT_EQ(recorder.pages.size(), 1u);
  const SeenPage& page = recorder.pages[0];
  ASSERT_EQ(page.header.bits, 8);
  ASSERT_EQ(page.header.height, 2);
  const uint8_t* bits = page.dib.data() + 40 + 1024;
  // Bottom-up, rows of four bytes.
  EXPECT_EQ((std::vector<uint8_t>(bits, bits + 3)), (std::vector<uint8_t>{192, 255, 7}));
  EXPECT_EQ((std::vector<uint8_t>(bits + 4, bits + 7)), (std::vector<uint8_t>{0, 64, 128}));
  fs::remove_all(dir);
}

TEST_F(ScannerControlTest, OperationsWithoutSessionFailWithAReason) {
  ASSERT_EQ(control.PrepareSources(), kOk);
  EXPECT_EQ(control.StartAcquire(), kControlFailure);
  int32_t number = 0;
  control.ErrorNumber(&number);
  EXPECT_EQ(number, kErrorNoSession);
  EXPECT_EQ(Apply(kCapPixelType, 1), kControlFailure);
  std::span<const uint8_t> dib;
  EXPECT_EQ(control.GetDib(&dib), kControlFailure);
  EXPECT_EQ(control.SetShowDriverUI(0), kOk);
  EXPECT_EQ(control.CloseSession(), kOk);
}

TEST_F(ScannerControlTest, ClosingMidScanStopsAndNothingArrivesAfterwards) {
  Open("test:0", {{"read-delay", "yes"}, {"read-delay-duration", "20000"}});
  ASSERT_EQ(Apply(kCapFeederEnabled, 1), kOk);
  Recorder recorder(control);
  ASSERT_EQ(control.StartAcquire(), kOk);
  ui.WaitAndRunPosted(300);
  ASSERT_EQ(control.CloseSession(), kOk);
  size_t seen = recorder.pages.size();
  ui.RunPosted();
  EXPECT_EQ(recorder.pages.size(), seen);
  EXPECT_EQ(recorder.ended, 0);
  EXPECT_FALSE(control.Acquiring());
}

TEST_F(ScannerControlTest, NamedScannerThatIsNotThereIsNotReplacedByAnother) {
  setenv("SANE_DEFAULT_DEVICE", "test:7", 1);
  ScannerControl named(Poster());
  ASSERT_EQ(named.PrepareSources(), kOk);
  int32_t current = -1, number = 0;
  EXPECT_EQ(named.CurrentSource(&current), kControlFailure);
  EXPECT_EQ(named.OpenSession(), kControlFailure);
  named.ErrorNumber(&number);
  EXPECT_EQ(number, kErrorNoDevice);
  std::string text;
  named.ErrorText(&text);
  EXPECT_EQ(text, "The scanner test:7 named by SANE_DEFAULT_DEVICE is not there");
  // Chosen from the list, a scanner that is there opens.
  ASSERT_EQ(named.SelectSource(2), kOk);
  EXPECT_EQ(named.OpenSession(), kOk);
  named.CurrentSource(&current);
  EXPECT_EQ(named.DeviceName(current), "test:0");
}

// Backends offer both sides in several ways; each is found, says which it is, and is switched
// the way that backend expects, with the single-sided feeder entry (never the back only) for
// simplex scans.
TEST_F(ScannerControlTest, DuplexIsFoundInEachFormBackendsOfferIt) {
  struct Case {
    const char* sources;  // nullptr: the device's own list (Flatbed, Automatic Document Feeder)
    const char* option;   // nullptr: no extra option
    std::string method;
    std::vector<std::string> duplexOn, duplexOff;  // what the device was set to
  };
  const Case cases[] = {
      {"Flatbed|ADF Front|ADF Back|ADF Duplex",
       nullptr,
       "source ADF Duplex",
       {"source=ADF Front", "source=ADF Duplex"},
       {"source=ADF Front"}},
      {"Flatbed|ADF Back|ADF|ADF Front+Back",
       nullptr,
       "source ADF Front+Back",
       {"source=ADF", "source=ADF Front+Back"},
       {"source=ADF"}},
      {"Flatbed|Automatic Document Feeder(left aligned,Duplex)|Automatic Document Feeder",
       nullptr,
       "source Automatic Document Feeder(left aligned,Duplex)",
       {"source=Automatic Document Feeder",
        "source=Automatic Document Feeder(left aligned,Duplex)"},
       {"source=Automatic Document Feeder"}},
      {nullptr, "bool", "option duplex", {"duplex=0", "duplex=1"}, {"duplex=0"}},
      {nullptr,
       "adf-mode",
       "option adf-mode Duplex",
       {"adf-mode=Simplex", "adf-mode=Duplex"},
       {"adf-mode=Simplex"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    fs::path record = fs::path(VLM_BINARY_DIR) / "scanner-test-duplex.txt";
    fs::remove(record);
    testing::SaneShim shim;
    shim.Record(record.string());
    if (c.sources) {
      shim.Sources(c.sources);
    }
    if (c.option) {
      shim.DuplexOption(c.option);
    }
    Open("test:0");
    ASSERT_TRUE(Supported(kCapDuplex));
    ASSERT_TRUE(Supported(kCapDuplexEnabled));
    EXPECT_EQ(control.DuplexMethod(), c.method);
    ASSERT_EQ(Apply(kCapFeederEnabled, 1), kOk) << LastError();
    ASSERT_EQ(Apply(kCapDuplexEnabled, 1), kOk) << LastError();
    EXPECT_EQ(Value(kCapDuplexEnabled), 1);
    auto lines = [&] {
      std::vector<std::string> out;
      std::ifstream in(record);
      for (std::string line; std::getline(in, line);) {
        out.push_back(line);
      }
      fs::remove(record);
      return out;
    };
    EXPECT_EQ(lines(), c.duplexOn);
    // Both sides come from the feeder: every sheet arrives.
    Recorder recorder(control);
    Acquire(recorder);
    EXPECT_EQ(recorder.pages.size(), 10u);
    lines();
    ASSERT_EQ(Apply(kCapDuplexEnabled, 0), kOk) << LastError();
    EXPECT_EQ(lines(), c.duplexOff);
    control.CloseSession();
  }
  // The plain test device has no second side in any form.
  Open("test:0");
  EXPECT_FALSE(Supported(kCapDuplex));
  EXPECT_EQ(control.DuplexMethod(), "");
}

// Without any SANE device the control fails with its own reason instead of crashing. SANE reads
// its configuration folder once per process, so this runs in a fresh one.
void ExpectNoScanner() {
  testing::RecordingUserInterface ui;
  ScannerControl control([&](std::function<void()> task) { ui.PostToUiThread(std::move(task)); });
  int32_t count = -1, index = -1, number = 0;
  bool ok = control.PrepareSources() == kOk && control.SourceCount(&count) == kOk && count == 0 &&
            control.CurrentSource(&index) == kControlFailure &&
            control.ErrorNumber(&number) == kOk && number == kErrorNoDevice &&
            control.OpenSession() == kControlFailure &&
            control.ShowSelectSourceDialog() == kControlFailure;
  std::exit(ok ? 0 : 1);
}

TEST(ScannerControlWithoutDevices, ReportsThatNoScannerIsThere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path dir = fs::path(VLM_BINARY_DIR) / "scanner-test-empty-config";
  fs::create_directories(dir);
  std::ofstream(dir / "dll.conf") << "";
  std::string saved = getenv("SANE_CONFIG_DIR") ? getenv("SANE_CONFIG_DIR") : "";
  setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
  EXPECT_EXIT(ExpectNoScanner(), ::testing::ExitedWithCode(0), "");
  setenv("SANE_CONFIG_DIR", saved.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vlm::scanner
