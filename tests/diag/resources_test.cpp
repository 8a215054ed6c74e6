// The resource files as the program finds them beside itself, held to the
// dialog tables, and the loader's refusal of damaged files.
#include "diag/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "diag/dialog.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

using Kind = ControlKind;

class ResourcesTest : public ::testing::Test {
 protected:
  // The program directory is where the test binary runs: build/bin.
  testing::TempMachine machine_;
  // Resolved when each test object is built, using the running test binary's directory; dialog
  // templates, logo, icon and version data are all read from here.
  std::string dir_ = defaultResourceDirectory();

  // Uses EXPECT rather than ASSERT so the loader's error text is reported while an empty template
  // is still returned. Later size checks then fail cleanly instead of dereferencing an empty
  // optional.
  DialogTemplate load(int id) {
    std::string error;
    std::optional<DialogTemplate> dialog = loadDialogTemplate(id, dir_, &error);
    EXPECT_TRUE(dialog.has_value()) << error;
    return dialog.value_or(DialogTemplate{});
  }
};

// One control as the template must list it, with its position and size checked exactly.
struct ExpectedControl {
  int id;
  Kind kind;
  const char* text;  // nullptr: any text but an empty one
  int x, y, width, height;
};

// Asserts the count first, because both vectors are then indexed by the same i. Each failure is
// traced with the template id, the position in template order and the expected id, so a shifted
// entry shows where the order broke.
void expectControls(const DialogTemplate& dialog, const std::vector<ExpectedControl>& expected) {
  ASSERT_EQ(dialog.controls.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const DialogControl& actual = dialog.controls[i];
    const ExpectedControl& want = expected[i];
    SCOPED_TRACE("template " + std::to_string(dialog.id) + ", control #" + std::to_string(i) +
                 " (id " + std::to_string(want.id) + ")");
    EXPECT_EQ(actual.id, want.id);
    EXPECT_EQ(actual.kind, want.kind);
    if (want.text != nullptr) {
      EXPECT_EQ(actual.text, want.text);
    } else {
      EXPECT_FALSE(actual.text.empty());
    }
    EXPECT_EQ(actual.x, want.x);
    EXPECT_EQ(actual.y, want.y);
    EXPECT_EQ(actual.width, want.width);
    EXPECT_EQ(actual.height, want.height);
  }
}

// Buttons, the combo box and the check box take the focus with Tab; the
// rest of the main dialog does not.
bool isTabStopKind(Kind kind) {
  // Used below to tie every control's kTabStop bit to its kind in both directions: these kinds
  // must have it and all others must not.
  return kind == Kind::DefaultPushButton || kind == Kind::PushButton || kind == Kind::ComboBox ||
         kind == Kind::AutoCheckBox;
}

TEST_F(ResourcesTest, MainDialogHasEveryControlInTemplateOrder) {
  DialogTemplate dialog = load(kMainDialogTemplate);
  // Caption, size, font and window styles are compared exactly. An extra or missing style bit
  // fails the test.
  EXPECT_EQ(dialog.caption, "Talpenic Fingerprint Sensor Diagnostic");
  EXPECT_EQ(dialog.width, 370);
  EXPECT_EQ(dialog.height, 275);
  EXPECT_EQ(dialog.fontFace, "MS Sans Serif");
  EXPECT_EQ(dialog.fontPointSize, 8);
  EXPECT_EQ(dialog.windowStyles,
            kWindowPopup | kWindowCaption | kWindowSystemMenu | kWindowContextHelp);

  // Listed in template order, not id order: 26 controls. 1022 and 1025 carry the two halves of one
  // instruction sentence. The four 12 by 10 empty texts at x 229 are the lights the functional
  // tests colour, each left of its step label.
  const std::vector<ExpectedControl> expected = {
      {1001, Kind::DefaultPushButton, "&Test", 222, 195, 62, 14},
      {1003, Kind::PushButton, "&Driver Files", 222, 213, 62, 14},
      {1002, Kind::PushButton, "&Product ID", 222, 232, 62, 14},
      {1006, Kind::PushButton, "Sensor C&alibration", 301, 195, 62, 14},
      {1004, Kind::PushButton, "&Save Image", 301, 213, 62, 14},
      {1, Kind::PushButton, "&Close", 301, 232, 62, 14},
      {1009, Kind::StaticText, "Get Fingerprint", 245, 138, 111, 8},
      {1005, Kind::ComboBox, "", 222, 56, 140, 59},
      {1010, Kind::WhiteRectangle, "", 7, 61, 207, 185},
      {1014, Kind::StaticText, "", 229, 137, 12, 10},
      {1022, Kind::StaticText, "Place finger on the sensor before clicking the", 7, 38, 205, 12},
      {1023, Kind::StaticText, "Sensor Selection", 222, 44, 54, 8},
      {1015, Kind::StaticText, "USB Sensors", 221, 8, 114, 8},
      {1016, Kind::StaticText, "Parallel Sensors", 221, 18, 113, 8},
      {1018, Kind::WhiteRectangle, "", 7, 6, 109, 25},
      {1024, Kind::GroupBox, "Test", 223, 82, 140, 93},
      {1017, Kind::StaticText, "", 229, 116, 12, 10},
      {1011, Kind::StaticText, "Reset Sensor", 245, 116, 112, 8},
      {1027, Kind::StaticText, "", 7, 253, 356, 15},
      {1020, Kind::StaticText, "(Mode)", 291, 96, 68, 8},
      {1028, Kind::AutoCheckBox, "Use Optimal Parameters To Test", 224, 181, 118, 10},
      {1013, Kind::StaticText, "", 229, 95, 12, 10},
      {1008, Kind::StaticText, "Open Sensor", 245, 96, 42, 8},
      {1019, Kind::StaticText, "", 229, 158, 12, 10},
      {1026, Kind::StaticText, "Close Sensor", 245, 158, 111, 8},
      {1025, Kind::StaticText, "Test button.", 7, 48, 205, 12},
  };
  expectControls(dialog, expected);

  const std::set<int> bordered = {1010, 1014, 1018, 1017, 1027, 1013, 1019};
  for (const DialogControl& control : dialog.controls) {
    SCOPED_TRACE("control " + std::to_string(control.id));
    EXPECT_EQ(control.hasStyle(kTabStop), isTabStopKind(control.kind));
    EXPECT_EQ(control.hasStyle(kBorder), bordered.count(control.id) == 1);
  }
  const DialogControl* combo = dialog.findControl(1005);
  ASSERT_NE(combo, nullptr);
  // The combo box's styles must equal exactly these three bits, not merely include them.
  EXPECT_EQ(combo->styles, kTabStop | kDropDown | kVScroll);
  // No control in the main template may carry id 1007.
  EXPECT_EQ(dialog.findControl(1007), nullptr);
}

// Only ids, kinds and texts are checked here; positions are covered by the containment test.
TEST_F(ResourcesTest, CalibrationPromptHasItsButtonsAndMessageInTabOrder) {
  DialogTemplate dialog = load(kCalibrationPromptTemplate);
  EXPECT_EQ(dialog.caption, "Sensor Calibration");
  EXPECT_EQ(dialog.width, 300);
  EXPECT_EQ(dialog.height, 98);
  EXPECT_EQ(dialog.fontFace, "MS Sans Serif");
  EXPECT_EQ(dialog.fontPointSize, 8);
  EXPECT_EQ(dialog.windowStyles,
            kWindowPopup | kWindowCaption | kWindowSystemMenu | kWindowModalFrame);
  // Asserted before the loop, which indexes entries 0 to 2 directly.
  ASSERT_EQ(dialog.controls.size(), 3u);
  struct Expected {
    int id;
    Kind kind;
    const char* text;
  } expected[] = {{1, Kind::DefaultPushButton, "&Yes"},
                  {2, Kind::PushButton, "&Cancel"},
                  {1032, Kind::Edit, ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dialog.controls[i].id, expected[i].id);
    EXPECT_EQ(dialog.controls[i].kind, expected[i].kind);
    EXPECT_EQ(dialog.controls[i].text, expected[i].text);
  }
  const DialogControl& message = dialog.controls[2];
  // hasStyle checks for each bit only, so the message edit may carry further styles.
  for (ControlStyle style : {kMultiLine, kReadOnly, kBorder, kAutoVScroll}) {
    EXPECT_TRUE(message.hasStyle(style)) << "style bit " << style;
  }
}

TEST_F(ResourcesTest, AboutBoxHasVersionLineNoticeAndOk) {
  DialogTemplate dialog = load(kAboutDialogTemplate);
  EXPECT_EQ(dialog.caption, "About Talpenic Diagnostic");
  EXPECT_EQ(dialog.width, 186);
  EXPECT_EQ(dialog.height, 75);
  EXPECT_EQ(dialog.fontFace, "MS Sans Serif");
  EXPECT_EQ(dialog.fontPointSize, 8);
  EXPECT_EQ(dialog.windowStyles,
            kWindowPopup | kWindowCaption | kWindowSystemMenu | kWindowModalFrame);
  expectControls(dialog,
                 {{1, Kind::DefaultPushButton, "OK", 68, 54, 50, 14},
                  {kNoControlId, Kind::StaticText, "SNDIAG.exe -- Version 1.0.0.8", 34, 12, 106, 8},
                  {kNoControlId, Kind::StaticText, nullptr, 34, 26, 107, 8}});
}

// Each control's right and bottom edges must not pass the dialog's size. For example, the message
// line: 7 + 356 = 363 ≤ 370 and 253 + 15 = 268 ≤ 275.
TEST_F(ResourcesTest, EveryControlLiesInsideItsDialog) {
  for (int id : {kMainDialogTemplate, kCalibrationPromptTemplate, kAboutDialogTemplate}) {
    DialogTemplate dialog = load(id);
    for (const DialogControl& control : dialog.controls) {
      SCOPED_TRACE("template " + std::to_string(id) + " control " + std::to_string(control.id));
      EXPECT_GE(control.x, 0);
      EXPECT_GE(control.y, 0);
      EXPECT_LE(control.x + control.width, dialog.width);
      EXPECT_LE(control.y + control.height, dialog.height);
    }
  }
}

// Only an extension on the last path part is replaced by .HLP. A name without one, or one whose
// only dot is leading, just gets .HLP appended, and a bare name stays relative.
TEST(HelpFilePath, BesideTheProgramWithItsBaseName) {
  const struct {
    const char* program;
    const char* help;
  } cases[] = {
      {"/opt/sn/SNDIAG", "/opt/sn/SNDIAG.HLP"},
      {"/opt/sn/SNDIAG.exe", "/opt/sn/SNDIAG.HLP"},
      {"/opt/sn/service-tool", "/opt/sn/service-tool.HLP"},
      {"/opt/sn.d/sndiag", "/opt/sn.d/sndiag.HLP"},  // a dot in the directory is no extension
      {"/opt/sn/.sndiag", "/opt/sn/.sndiag.HLP"},
      {"SNDIAG", "SNDIAG.HLP"},
  };
  for (const auto& c : cases) EXPECT_EQ(helpFilePathFor(c.program), c.help) << c.program;
}

// canonical needs an existing path, so it is applied to the directory, which exists, and both
// sides are resolved so differing spellings of the bin directory still compare equal.
TEST_F(ResourcesTest, TheRunningProgramsHelpFileBearsItsName) {
  // This test program is the running one.
  const std::filesystem::path help = defaultHelpFilePath();
  EXPECT_EQ(help.filename(), "resources_test.HLP");
  EXPECT_EQ(std::filesystem::canonical(help.parent_path()),
            std::filesystem::canonical(testing::TempMachine::binDir()));
}

// The path is built for a program named SNDIAG in the bin directory, because the running program's
// own name would give resources_test.HLP. The topic is found through the logo area's help context.
TEST_F(ResourcesTest, LogoTopicNamesTheMenuThatHoldsAbout) {
  std::string error;
  std::optional<std::vector<HelpTopic>> topics =
      loadHelpTopics(helpFilePathFor(testing::TempMachine::binDir() + "/SNDIAG"), &error);
  ASSERT_TRUE(topics.has_value()) << error;
  const HelpTopic* logo = findHelpTopic(*topics, helpContextFor(control_id::kLogoArea));
  ASSERT_NE(logo, nullptr);
  // The dialog offers About from its context menu, where the system menu cannot take it.
  EXPECT_NE(logo->text.find("About"), std::string::npos) << logo->text;
  EXPECT_NE(logo->text.find("context menu"), std::string::npos) << logo->text;
  EXPECT_EQ(logo->text.find("system menu"), std::string::npos) << logo->text;
}

// All 17 context ids from 4097 to 4113 must have a titled topic with at least 40 characters of
// text. Context 0 must match none.
TEST_F(ResourcesTest, SndiagsHelpFileHasATopicForEveryContextId) {
  std::string error;
  std::optional<std::vector<HelpTopic>> topics =
      loadHelpTopics(helpFilePathFor(testing::TempMachine::binDir() + "/SNDIAG"), &error);
  ASSERT_TRUE(topics.has_value()) << error;
  for (int contextId = 4097; contextId <= 4113; ++contextId) {
    const HelpTopic* topic = findHelpTopic(*topics, contextId);
    ASSERT_NE(topic, nullptr) << contextId;
    EXPECT_FALSE(topic->title.empty()) << contextId;
    EXPECT_GE(topic->text.size(), 40u) << contextId;
  }
  EXPECT_EQ(findHelpTopic(*topics, 0), nullptr);
}

// Width, height and bits per pixel from a BMP file's headers.
struct BitmapShape {
  // Zero until read from the headers.
  std::int32_t width = 0, height = 0;
  std::uint16_t bitsPerPixel = 0;
};

// A missing or unreadable file gives no bytes and so nullopt. 54 bytes is the 14-byte file header
// plus the 40-byte info header, which hold width at offset 18, height at 22 and bits per pixel at
// 28, all little-endian.
std::optional<BitmapShape> readBitmapShape(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return std::nullopt;
  // The top byte is widened before its 24-bit shift, so a byte of 128 or more does not shift into
  // the sign bit of an int.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                      static_cast<std::uint32_t>(bytes[at + 3]) << 24);
  };
  BitmapShape shape;
  shape.width = static_cast<std::int32_t>(u32(18));
  // Kept signed, since a BMP height can be negative.
  shape.height = static_cast<std::int32_t>(u32(22));
  shape.bitsPerPixel = static_cast<std::uint16_t>(bytes[28] | bytes[29] << 8);
  return shape;
}

// Both files must parse as BMP with the given size and 8 bits per pixel, which is 256 palette
// colours.
TEST_F(ResourcesTest, LogoAndIconHaveTheirSizesIn256Colours) {
  struct Case {
    std::string path;
    std::int32_t width, height;
  } cases[] = {{logoBitmapPath(dir_), 220, 90}, {iconPath(dir_), 32, 32}};
  for (const Case& c : cases) {
    std::optional<BitmapShape> shape = readBitmapShape(c.path);
    ASSERT_TRUE(shape.has_value()) << c.path;
    EXPECT_EQ(shape->width, c.width) << c.path;
    EXPECT_EQ(shape->height, c.height) << c.path;
    EXPECT_EQ(shape->bitsPerPixel, 8) << c.path;
  }
}

TEST_F(ResourcesTest, VersionInformationIs1_0_0_8) {
  std::string error;
  std::optional<VersionInfo> info = loadVersionInfo(dir_, &error);
  ASSERT_TRUE(info.has_value()) << error;
  const std::uint16_t expected[4] = {1, 0, 0, 8};
  EXPECT_TRUE(std::equal(expected, expected + 4, info->fileVersion));
  EXPECT_TRUE(std::equal(expected, expected + 4, info->productVersion));
  EXPECT_FALSE(info->productName.empty());
  EXPECT_FALSE(info->fileDescription.empty());
}

// Template files are named from their id, so id 999 looks for dialog999.dlg and the error must
// name it.
TEST_F(ResourcesTest, MissingTemplateNamesTheFile) {
  std::string error;
  EXPECT_FALSE(loadDialogTemplate(999, dir_, &error).has_value());
  EXPECT_NE(error.find("dialog999.dlg"), std::string::npos) << error;
}

constexpr const char* kGoodHeader =
    "dialog 5\ncaption \"A \\\"quoted\\\" caption\"\nsize 100 50\n"
    "font \"MS Sans Serif\" 8\nstyle popup caption\n";

TEST(DialogTemplateParser, ReadsEscapesCommentsAndCrlf) {
  std::string error;
  std::optional<DialogTemplate> dialog = parseDialogTemplate(
      std::string(kGoodHeader) +
          "# a comment\r\n\r\ncontrol -1 text \"two\\nlines \\\\ here\" 1 2 3 4\r\n",
      &error);
  ASSERT_TRUE(dialog.has_value()) << error;
  EXPECT_EQ(dialog->caption, "A \"quoted\" caption");
  ASSERT_EQ(dialog->controls.size(), 1u);
  EXPECT_EQ(dialog->controls[0].text, "two\nlines \\ here");
  EXPECT_EQ(dialog->controls[0].styles, 0u);
}

TEST(DialogTemplateParser, RefusesDamagedTemplatesNamingTheLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* mentions;
  } cases[] = {
      {"unknown kind", std::string(kGoodHeader) + "control 7 slider \"\" 1 2 3 4\n", "line 6"},
      {"unknown style", std::string(kGoodHeader) + "control 7 text \"\" 1 2 3 4 blink\n", "line 6"},
      {"text not quoted", std::string(kGoodHeader) + "control 7 text x 1 2 3 4\n", "line 6"},
      {"missing size field", std::string(kGoodHeader) + "control 7 text \"\" 1 2 3\n", "line 6"},
      {"zero width", std::string(kGoodHeader) + "control 7 text \"\" 1 2 0 4\n", "line 6"},
      {"number with junk", std::string(kGoodHeader) + "control 7 text \"\" 1 2 3 4x\n", "line 6"},
      {"duplicate id",
       std::string(kGoodHeader) + "control 7 text \"\" 1 2 3 4\ncontrol 7 text \"\" 1 2 3 4\n",
       "line 7"},
      {"unterminated text", std::string(kGoodHeader) + "control 7 text \"abc 1 2 3 4\n", "line 6"},
      {"unknown keyword", std::string(kGoodHeader) + "colour red\n", "line 6"},
      {"caption twice", std::string(kGoodHeader) + "caption \"again\"\n", "line 6"},
      {"no size line", "dialog 5\ncaption \"x\"\nfont \"f\" 8\nstyle popup\n", "size"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parseDialogTemplate(c.text, &error).has_value()) << c.name;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.name << ": " << error;
  }
}

// Lines of one paragraph are trimmed and joined by single spaces. Any run of blank lines becomes
// one newline between paragraphs, and trailing blank lines are dropped. Lines before the first
// topic that are comments or blank are ignored.
TEST(HelpTopicParser, FlowsLinesIntoParagraphs) {
  std::optional<std::vector<HelpTopic>> topics = parseHelpTopics(
      "# comment\n\ntopic 1 \"One\"\nfirst line\n  second line  \n\n\nnext paragraph\n\n"
      "topic 2 \"Two\"\nonly\n");
  ASSERT_TRUE(topics.has_value());
  ASSERT_EQ(topics->size(), 2u);
  EXPECT_EQ((*topics)[0].title, "One");
  EXPECT_EQ((*topics)[0].text, "first line second line\nnext paragraph");
  EXPECT_EQ((*topics)[1].text, "only");
}

// Every refusal must report a line number.
TEST(HelpTopicParser, RefusesDamagedHelpFiles) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"text before a topic", "stray\ntopic 1 \"One\"\ntext\n"},
      {"topic twice", "topic 1 \"One\"\ntext\ntopic 1 \"Again\"\ntext\n"},
      {"topic without text", "topic 1 \"One\"\ntopic 2 \"Two\"\ntext\n"},
      {"last topic without text", "topic 1 \"One\"\ntext\ntopic 2 \"Two\"\n"},
      {"title not quoted", "topic 1 One\ntext\n"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parseHelpTopics(c.text, &error).has_value()) << c.name;
    EXPECT_NE(error.find("line "), std::string::npos) << c.name << ": " << error;
  }
}

TEST(VersionInfoParser, RefusesBadVersions) {
  // A version needs four non-empty parts, each fitting 16 bits, which 70000 does not. A text
  // holding only a product name, or an unknown key, is refused as well.
  for (const char* text : {"FileVersion = 1.0.0\n", "FileVersion = 1.0.0.70000\n",
                           "FileVersion = 1..0.8\n", "ProductName = x\n", "Colour = red\n"}) {
    EXPECT_FALSE(parseVersionInfo(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace sn
