// SNDIAG's resources as data files: the dialog templates 101 (main dialog),
// 114 (calibration prompt) and 116 (About box), the logo bitmap 110, the
// icon 112, the version information and the context-help topics.
//
// The files lie in a resources directory beside the program
// (<program directory>/resources); the help file lies beside the program
// itself. An installed program (in bin/) finds both in share/snservice
// beside its bin/ when they are not beside it. Every loader takes the
// directory or file as a host path, so a view, a tool or a test can point it
// anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sn {

constexpr int kMainDialogTemplate = 101;
constexpr int kCalibrationPromptTemplate = 114;
constexpr int kAboutDialogTemplate = 116;

// The id of a control that has none (a label no code refers to).
constexpr int kNoControlId = -1;

enum class ControlKind {
  DefaultPushButton,  // the button that Enter presses
  PushButton,
  StaticText,      // left-aligned text; also the lights, which have none
  WhiteRectangle,  // static white rectangle (logo and image areas)
  GroupBox,
  ComboBox,
  AutoCheckBox,
  Edit,
};

// Control styles, combined in DialogControl::styles.
enum ControlStyle : std::uint32_t {
  kTabStop = 1u << 0,
  kBorder = 1u << 1,
  kDropDown = 1u << 2,  // combo box with an edit field and a drop-down list
  kVScroll = 1u << 3,
  kMultiLine = 1u << 4,
  kReadOnly = 1u << 5,
  kAutoVScroll = 1u << 6,
};

// Window styles of a dialog, combined in DialogTemplate::windowStyles.
enum WindowStyle : std::uint32_t {
  kWindowPopup = 1u << 0,
  kWindowCaption = 1u << 1,
  kWindowSystemMenu = 1u << 2,
  kWindowContextHelp = 1u << 3,  // the help button in the caption
  kWindowModalFrame = 1u << 4,
};

// Positions and sizes in dialog units of the template's font.
struct DialogControl {
  int id = kNoControlId;
  ControlKind kind = ControlKind::StaticText;
  std::string text;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::uint32_t styles = 0;

  bool hasStyle(ControlStyle style) const { return (styles & style) != 0; }
};

struct DialogTemplate {
  int id = 0;
  std::string caption;
  int width = 0;
  int height = 0;
  std::string fontFace;
  int fontPointSize = 0;
  std::uint32_t windowStyles = 0;
  // In template order, which is also the tab order.
  std::vector<DialogControl> controls;

  bool hasWindowStyle(WindowStyle style) const { return (windowStyles & style) != 0; }
  // The control with that id, or nullptr; kNoControlId finds nothing.
  const DialogControl* findControl(int controlId) const;
};

struct HelpTopic {
  int contextId = 0;
  std::string title;
  // Paragraphs separated by a line feed; a view wraps each to its width.
  std::string text;
};

struct VersionInfo {
  std::uint16_t fileVersion[4] = {0, 0, 0, 0};
  std::uint16_t productVersion[4] = {0, 0, 0, 0};
  std::string productName;
  std::string fileDescription;
  std::string internalName;
  std::string originalFilename;
};

// Host path of <program directory>/resources, or of the installed
// share/snservice/resources; empty when the program directory cannot be
// found.
std::string defaultResourceDirectory();
// The help file of a program: beside it, with the program's base name and
// the extension ".HLP" (SNDIAG or SNDIAG.exe: SNDIAG.HLP).
std::string helpFilePathFor(std::string_view programPath);
// The running program's help file as a host path: beside the program, or in
// the installed share/snservice; empty when the platform cannot tell where
// the program lies.
std::string defaultHelpFilePath();

// File names inside a resources directory.
std::string dialogTemplatePath(const std::string& resourceDirectory, int templateId);
std::string logoBitmapPath(const std::string& resourceDirectory);  // bitmap 110
std::string iconPath(const std::string& resourceDirectory);        // icon 112
std::string versionInfoPath(const std::string& resourceDirectory);

// Each loader returns nullopt when the file is missing or malformed and
// then, if `error` is given, stores why there (path, line number, what was
// wrong), so a broken install is named rather than shown as a blank window.
std::optional<DialogTemplate> loadDialogTemplate(int templateId,
                                                 const std::string& resourceDirectory,
                                                 std::string* error = nullptr);
std::optional<DialogTemplate> parseDialogTemplate(std::string_view text,
                                                  std::string* error = nullptr);

// All topics in file order; every context id appears once.
std::optional<std::vector<HelpTopic>> loadHelpTopics(const std::string& helpFilePath,
                                                     std::string* error = nullptr);
std::optional<std::vector<HelpTopic>> parseHelpTopics(std::string_view text,
                                                      std::string* error = nullptr);
// The topic for a context id, or nullptr.
const HelpTopic* findHelpTopic(const std::vector<HelpTopic>& topics, int contextId);

std::optional<VersionInfo> loadVersionInfo(const std::string& resourceDirectory,
                                           std::string* error = nullptr);
std::optional<VersionInfo> parseVersionInfo(std::string_view text, std::string* error = nullptr);

}  // namespace sn
