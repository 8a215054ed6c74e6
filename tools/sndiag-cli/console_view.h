// The console's DialogView: it keeps what the dialog core shows (control
// texts, list entries, the selection), prints each status-panel drawing as it
// happens when asked to, sends the dialog's boxes to the error stream with
// their caption, and answers the calibration prompt from the terminal or
// with yes.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diag/dialog_view.h"

namespace sn::cli {

struct ShownBox {
  std::string caption;
  std::string text;
};

struct AnsweredPrompt {
  CalibrationPromptTexts texts;
  bool accepted = false;
};

// A light's colour by name: "grey", "green", "red", or "#rrggbb".
std::string lightColourName(const LightColour& colour);
// The name of a status light's control: "Open", "Reset", ...
const char* lightName(int controlId);
// "Caption: text", with every further line of the text indented by
// `indent` and two more spaces.
std::string boxLine(const ShownBox& box, const std::string& indent = "");
// A button caption without its accelerator mark: "&Start" -> "Start".
std::string buttonText(const std::string& caption);

class ConsoleView : public DialogView {
 public:
  // `out` gets the panel lines and answered prompts, `err` the boxes and the
  // terminal questions, `in` the answers.
  ConsoleView(std::ostream& out, std::ostream& err, std::istream& in) : out_(out), err_(err), in_(in) {}

  void setControlText(int controlId, std::string_view text) override;
  void showControl(int, bool) override {}
  void applyPanelFont(int) override {}
  void focusControl(int) override {}
  void addSensorEntry(std::string_view text) override;
  void setSensorSelection(int position) override { selection = position; }
  int sensorSelection() override { return selection; }
  void drawStatusPanel(const StatusPanelDrawing& panel) override;
  void paintImage(const FingerprintBitmap&) override { ++imagePaints; }
  void messageBox(std::string_view text, std::string_view caption) override;
  // The box as messageBox prints it; the cause is kept for the command's
  // own "Likely cause" line.
  void errorBox(std::string_view text, std::string_view caption, std::string_view cause) override;
  int calibrationPrompt(const CalibrationPromptTexts& texts) override;
  std::optional<std::string> chooseImageSavePath() override { return savePath; }

  // Settings of the command being run.
  bool printPanels = false;       // prints each drawing on `out`
  bool recordPanels = false;      // keeps each drawing in `panels`
  bool printAnswers = true;       // shows prompts answered by assumeYes on `out`
  bool assumeYes = false;         // answers every prompt with its first button
  // Boxes with these captions are the command's result: kept, not printed.
  std::set<std::string> reportCaptions;
  std::optional<std::string> savePath;

  // What the core showed.
  std::map<int, std::string> controlTexts;
  std::vector<std::string> sensorEntries;
  int selection = -1;
  std::vector<StatusPanelDrawing> panels;
  std::vector<ShownBox> boxes;
  std::string lastCause;  // of the last error box; empty when it had none
  std::vector<AnsweredPrompt> prompts;
  int imagePaints = 0;

 private:
  std::ostream& out_;
  std::ostream& err_;
  std::istream& in_;
};

// One line for a panel drawing: the message, the lights, the mode text.
std::string panelLine(const StatusPanelDrawing& panel);

}  // namespace sn::cli
