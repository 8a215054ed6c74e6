// The narrow toolkit side of the main dialog. DiagnosticDialog runs every
// handler in plain C++ and reaches the screen only through this interface:
// the Qt view builds windows from the templates and draws; a console view
// prints; tests record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sn {

class FingerprintBitmap;

// Control ids of the main dialog template (101) that the core names.
namespace control_id {
constexpr int kClose = 1;
constexpr int kTest = 1001;
constexpr int kProductId = 1002;
constexpr int kDriverFiles = 1003;
constexpr int kSaveImage = 1004;
constexpr int kSensorSelection = 1005;
constexpr int kCalibration = 1006;
constexpr int kGetFingerprintLabel = 1009;
constexpr int kImageArea = 1010;
constexpr int kResetSensorLabel = 1011;
constexpr int kOpenLight = 1013;
constexpr int kGetFingerprintLight = 1014;
constexpr int kUsbCount = 1015;
constexpr int kParallelCount = 1016;
constexpr int kResetLight = 1017;
constexpr int kLogoArea = 1018;
constexpr int kCloseLight = 1019;
constexpr int kModeText = 1020;
constexpr int kInstructionFirstLine = 1022;
constexpr int kInstructionSecondLine = 1025;
constexpr int kMessageLine = 1027;
constexpr int kUseOptimalCheckBox = 1028;
}  // namespace control_id

// A light's colour, 8-bit red, green, blue.
struct LightColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const LightColour&, const LightColour&) = default;
};

struct StatusLight {
  int controlId = 0;
  LightColour colour;
  friend bool operator==(const StatusLight&, const StatusLight&) = default;
};

// One refresh of the status panel, in drawing order: the message line
// (1027), the lights Open (1013), Reset (1017), Get Fingerprint (1014) and
// Close (1019), then the port-mode text (1020).
struct StatusPanelDrawing {
  std::string message;
  std::array<StatusLight, 4> lights;
  std::string modeText;
  friend bool operator==(const StatusPanelDrawing&, const StatusPanelDrawing&) = default;
};

// The calibration prompt's texts: the message and the captions of buttons
// 1 (go on) and 2 (stop).
struct CalibrationPromptTexts {
  std::string message;
  std::string acceptCaption;
  std::string declineCaption;
  friend bool operator==(const CalibrationPromptTexts&, const CalibrationPromptTexts&) = default;
};

// Results of the calibration prompt.
constexpr int kPromptAccepted = 1;
constexpr int kPromptDeclined = 2;

class DialogView {
 public:
  virtual ~DialogView() = default;

  // Control texts and visibility; a control the view does not have is
  // ignored.
  virtual void setControlText(int controlId, std::string_view text) = 0;
  virtual void showControl(int controlId, bool show) = 0;
  // Gives the control the panel font sized from its own client area.
  virtual void applyPanelFont(int controlId) = 0;
  virtual void focusControl(int controlId) = 0;

  // The sensor selection list (combo box 1005): entries stay in the order
  // they are added, so position n is sensor-table row n.
  virtual void addSensorEntry(std::string_view text) = 0;
  virtual void setSensorSelection(int position) = 0;
  // The current position; -1 when nothing is selected.
  virtual int sensorSelection() = 0;

  // Draws the status panel now, not at a later paint: the handlers keep the
  // thread busy while the panel must show their progress.
  virtual void drawStatusPanel(const StatusPanelDrawing& panel) = 0;
  // Draws the image's screen copy (FingerprintBitmap::screenPixels) into
  // the image area, stretched over it.
  virtual void paintImage(const FingerprintBitmap& image) = 0;

  // A modal message box with one OK button.
  virtual void messageBox(std::string_view text, std::string_view caption) = 0;
  // An error box: `text` and `caption` exactly as messageBox shows them,
  // with `cause` (the likely cause and what to do; may be empty) set apart
  // below the text. A view without room for it shows messageBox.
  virtual void errorBox(std::string_view text, std::string_view caption, std::string_view cause) {
    static_cast<void>(cause);
    messageBox(text, caption);
  }
  // The modal calibration prompt; kPromptAccepted or kPromptDeclined (also
  // for the close box or Escape).
  virtual int calibrationPrompt(const CalibrationPromptTexts& texts) = 0;
  // The Save As chooser of the image export (its file types, proposed name
  // and overwrite question are the view's); nullopt when cancelled.
  virtual std::optional<std::string> chooseImageSavePath() = 0;
};

}  // namespace sn
