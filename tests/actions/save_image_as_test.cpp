// Saving the previewed page as a graphics file: each format read back by outside readers
// (Pillow, tiffinfo, file), the forced extensions, and the folder and format remembered in
// vlm.ini for the next save.
#include "actions/save_image_as.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/config_store.h"
#include "tests/actions/actions_test_support.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::Pixels;
using testing::Quote;

class SaveImageAsTest : public testing::DocumentTest {
 protected:
  SaveImageAsTest() { fs::create_directories(folder + "/saved"); }
  ~SaveImageAsTest() override { imaging::FreeImage(&image); }

  // The page shown in the preview, 8 or 24 bits, from known pixels.
  void LoadPage(const Pixels& pixels) {
    imaging::FreeImage(&image);
    ASSERT_EQ(imaging::AllocImage(&image, pixels.width, pixels.height, pixels.bits), 0);
    const int channels = pixels.channels();
    for (uint32_t y = 0; y < pixels.height; ++y) {
      uint8_t* row = image.buffer + size_t{pixels.height - 1 - y} * image.bytesPerRow;
      const uint8_t* source = &pixels.samples[size_t{y} * pixels.width * channels];
      for (uint32_t x = 0; x < pixels.width; ++x) {
        for (int c = 0; c < channels; ++c) {
          row[channels * x + c] = source[channels * x + channels - 1 - c];  // blue first
        }
      }
    }
  }

  // Saves with the dialog answering `path` and `filterIndex`; keeps what the dialog was asked.
  int Save(const std::string& path, int filterIndex) {
    return SaveImageAsGraphicsFile(&image, ui, [&](const SaveFileRequest& request) {
      asked.push_back(request);
      return std::optional<SaveFileChoice>(SaveFileChoice{path, filterIndex});
    });
  }

  std::string IniLine(const std::string& key) {
    std::ifstream in(folder + "/vlm.ini");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line.rfind(key + "=", 0) == 0) {
        return line;
      }
    }
    return "";
  }

  std::string IniText() const {
    std::ifstream in(folder + "/vlm.ini", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string Saved(const std::string& name) const { return folder + "/saved/" + name; }

  imaging::ImageDescriptor image{};
  std::vector<SaveFileRequest> asked;
};

TEST_F(SaveImageAsTest, EveryFormatIsWrittenAsItsReadersKnowItAndRemembered) {
  const Pixels colour = testing::BusyPage(24, 120, 80, 7);
  const Pixels grey = testing::BusyPage(8, 120, 80, 7);
  struct Case {
    int index;
    int bits;  // a depth the format holds
    const char* pillowFormat;
    const char* fileSays;  // in file(1)'s description
    bool lossless;
  } cases[] = {
      {1, 24, "TIFF", "TIFF image data", true},  {2, 24, "BMP", "PC bitmap", true},
      {3, 24, "JPEG", "JPEG image data", false}, {4, 8, "PCX", "PCX", true},
      {5, 8, "GIF", "GIF image data", true},     {6, 24, "PNG", "PNG image data", true},
      {7, 24, "EPS", "PostScript", false},       {8, 24, "TGA", "Targa", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pillowFormat);
    const Pixels& page = c.bits == 24 ? colour : grey;
    LoadPage(page);
    const std::string chosen = Saved(std::string("page") + std::to_string(c.index));
    ASSERT_EQ(Save(chosen, c.index), 1) << (ui.messages.empty() ? "" : ui.messages.back().text);
    const std::string written = chosen + "." + GraphicsFormats()[size_t(c.index - 1)].extension;
    ASSERT_TRUE(fs::exists(written)) << written;

    std::string facts;
    Pixels back = testing::ReadWithPillow(written, 0, true, &facts);
    std::istringstream words(facts);
    std::string format;
    words >> format;
    EXPECT_EQ(format, c.pillowFormat) << facts;
    EXPECT_EQ(back.width, 120u) << facts;
    EXPECT_EQ(back.height, 80u) << facts;
    if (c.lossless) {
      EXPECT_EQ(testing::MaxDifference(back, testing::AsChannels(page, true)), 0);
    }
    const CommandResult file = testing::Run("file -b " + Quote(written));
    EXPECT_NE(file.output.find(c.fileSays), std::string::npos) << file.output;

    EXPECT_EQ(IniLine("LastFileType"), "LastFileType=" + std::to_string(c.index));
    EXPECT_EQ(IniLine("CurrentDir"), "CurrentDir=" + folder + "/saved/");
    EXPECT_TRUE(DebugHas("Image saved as " + written));
  }
  EXPECT_TRUE(DebugHas("Start save image"));
  EXPECT_TRUE(ui.messages.empty());

  // TIFF is LZW; JPEG at quality 75 has the standard luminance table halved: 16 -> 8.
  const CommandResult tiff = testing::Run("tiffinfo " + Quote(Saved("page1.TIF")));
  EXPECT_NE(tiff.output.find("Compression Scheme: LZW"), std::string::npos) << tiff.output;
  const CommandResult quant = testing::Run(
      "/usr/bin/python3 -c 'import sys; from PIL import Image; "
      "print(Image.open(sys.argv[1]).quantization[0][0])' " +
      Quote(Saved("page3.JPG")));
  EXPECT_EQ(quant.output, "8\n");
}

TEST_F(SaveImageAsTest, ExtensionIsAddedUnlessTheNameHasTheFormatsOwnInAnyCase) {
  struct Case {
    std::string chosen;
    int index;
    std::string written;
  } cases[] = {
      {"/d/scan", 3, "/d/scan.JPG"},
      {"/d/scan.jpg", 3, "/d/scan.jpg"},
      {"/d/scan.Jpg", 3, "/d/scan.Jpg"},
      {"/d/scan.jpeg", 3, "/d/scan.jpeg.JPG"},
      {"/d/scan.tif", 6, "/d/scan.tif.PNG"},
      {"/d/scan.", 1, "/d/scan..TIF"},
      // A dot in a folder's name is not the file's extension.
      {"/d/v1.tif/scan", 1, "/d/v1.tif/scan.TIF"},
      // A filter index the list does not have writes BMP.
      {"/d/scan", 0, "/d/scan.BMP"},
      {"/d/scan.bmp", 9, "/d/scan.bmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathWithFormatExtension(c.chosen, c.index), c.written) << c.chosen << " " << c.index;
  }

  // Written, and with the writer the filter says.
  LoadPage(testing::BusyPage(24, 40, 30, 3));
  ASSERT_EQ(Save(Saved("scan.tif"), 6), 1);
  std::string facts;
  testing::ReadWithPillow(Saved("scan.tif.PNG"), 0, true, &facts);
  EXPECT_EQ(facts.substr(0, 4), "PNG ");
  EXPECT_FALSE(fs::exists(Saved("scan.tif")));
  ASSERT_EQ(Save(Saved("other"), 0), 1);
  testing::ReadWithPillow(Saved("other.BMP"), 0, true, &facts);
  EXPECT_EQ(facts.substr(0, 4), "BMP ");
}

TEST_F(SaveImageAsTest, NextSaveProposesTheLastFormatInTheLastFolder) {
  LoadPage(testing::BusyPage(8, 40, 30, 3));
  // A fresh vlm.ini: TIFF, no folder.
  ASSERT_EQ(Save(Saved("first"), 5), 1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Save As Graphics File");
  EXPECT_EQ(asked[0].initialName, "*.tif");
  EXPECT_EQ(asked[0].filterIndex, 1);
  EXPECT_EQ(asked[0].folder, "");
  // After a GIF: *.gif, the GIF filter, the folder of that file.
  ASSERT_EQ(Save(Saved("second"), 2), 1);
  EXPECT_EQ(asked[1].initialName, "*.gif");
  EXPECT_EQ(asked[1].filterIndex, 5);
  EXPECT_EQ(asked[1].folder, folder + "/saved/");
  // A stored type the list does not have proposes TIFF.
  WriteIniString("Settings", "LastFileType", "12", IniPath());
  EXPECT_EQ(NextSaveFileRequest().initialName, "*.tif");
  EXPECT_EQ(NextSaveFileRequest().filterIndex, 1);

  // Cancelled: nothing written, nothing remembered.
  const std::string before = IniText();
  EXPECT_EQ(SaveImageAsGraphicsFile(
                &image, ui, [](const SaveFileRequest&) { return std::optional<SaveFileChoice>(); }),
            0);
  EXPECT_EQ(IniText(), before);
}

TEST_F(SaveImageAsTest, FailedWriteIsToldWithItsCodeAndLeavesNoFile) {
  // Black and white pages have no TGA form.
  ASSERT_EQ(imaging::AllocImage(&image, 64, 16, 1), 0);
  EXPECT_EQ(Save(Saved("bw"), 8), 0);
  EXPECT_FALSE(fs::exists(Saved("bw.TGA")));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Error " + std::to_string(imaging::IMG_E_BPP) +
                                     " while saving image\nTGA files cannot hold a black and "
                                     "white page; choose another format");
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::None);

  // A folder that is not there (removed while the dialog was open).
  ui.messages.clear();
  EXPECT_EQ(Save(folder + "/locked/bw", 1), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text.rfind("Error -", 0), 0u) << ui.messages[0].text;
  EXPECT_NE(ui.messages[0].text.find(" while saving image\n"), std::string::npos);
  EXPECT_NE(ui.messages[0].text.find(folder + "/locked/bw.TIF"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder + "/locked/bw.TIF"));
}

// A path longer than a Windows path buffer is written whole; a folder too long for vlm.ini is
// not remembered, but the file is still written.
TEST_F(SaveImageAsTest, LongPathsAreWrittenWhole) {
  LoadPage(testing::BusyPage(24, 20, 20, 1));
  std::string deep = folder + "/saved";
  while (deep.size() < 300) {
    deep += "/" + std::string(40, 'd');
  }
  fs::create_directories(deep);
  const std::string chosen = deep + "/" + std::string(20, 'n');
  ASSERT_EQ(Save(chosen, 6), 1);
  EXPECT_TRUE(fs::exists(chosen + ".PNG"));
  EXPECT_EQ(IniLine("CurrentDir"), "");
  EXPECT_TRUE(
      DebugHas("The folder and file type of this save could not be remembered: The value "
               "of \"CurrentDir\" is longer than 255 bytes"));
}

}  // namespace
}  // namespace vlm
