#include "tools/sndiag-cli/console_view.h"

#include <cstdio>
#include <istream>
#include <ostream>

#include "platform/termination.h"

namespace sn::cli {

std::string lightColourName(const LightColour& colour) {
  if (colour == LightColour{127, 127, 127}) return "grey";
  if (colour == LightColour{0, 255, 0}) return "green";
  if (colour == LightColour{255, 0, 0}) return "red";
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return hex;
}

const char* lightName(int controlId) {
  switch (controlId) {
    case control_id::kOpenLight: return "Open";
    case control_id::kResetLight: return "Reset";
    case control_id::kGetFingerprintLight: return "Get Fingerprint";
    case control_id::kCloseLight: return "Close";
    default: return "Light";
  }
}

std::string boxLine(const ShownBox& box, const std::string& indent) {
  std::string line = box.caption + ": ";
  for (char c : box.text) {
    line += c;
    if (c == '\n') line += indent + "  ";
  }
  // A text ending in a line feed leaves no dangling indent.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string buttonText(const std::string& caption) {
  std::string text;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&' && i + 1 < caption.size()) ++i;
    text += caption[i];
  }
  return text;
}

std::string panelLine(const StatusPanelDrawing& panel) {
  std::string line = panel.message + "  [";
  for (std::size_t i = 0; i < panel.lights.size(); ++i) {
    if (i != 0) line += ", ";
    line += lightName(panel.lights[i].controlId);
    line += ": ";
    line += lightColourName(panel.lights[i].colour);
  }
  line += "]";
  if (!panel.modeText.empty()) line += " " + panel.modeText;
  return line;
}

void ConsoleView::setControlText(int controlId, std::string_view text) {
  controlTexts[controlId] = std::string(text);
}

void ConsoleView::addSensorEntry(std::string_view text) { sensorEntries.emplace_back(text); }

// Once the program is ending by a signal, what the dialog still shows on its
// way out is not printed: the console says "Cancelled." instead.
void ConsoleView::drawStatusPanel(const StatusPanelDrawing& panel) {
  if (recordPanels) panels.push_back(panel);
  if (printPanels && platform::terminationSignal() == 0) out_ << panelLine(panel) << std::endl;
}

void ConsoleView::messageBox(std::string_view text, std::string_view caption) {
  ShownBox box{std::string(caption), std::string(text)};
  if (reportCaptions.count(box.caption) == 0 && platform::terminationSignal() == 0) err_ << boxLine(box) << std::endl;
  boxes.push_back(std::move(box));
}

void ConsoleView::errorBox(std::string_view text, std::string_view caption, std::string_view cause) {
  messageBox(text, caption);
  lastCause = cause;
}

int ConsoleView::calibrationPrompt(const CalibrationPromptTexts& texts) {
  const std::string accept = buttonText(texts.acceptCaption);
  const std::string decline = buttonText(texts.declineCaption);
  bool accepted = assumeYes;
  if (assumeYes) {
    if (printAnswers) out_ << texts.message << "\n  -> " << accept << " (--yes)" << std::endl;
  } else {
    // Asks until the answer is clear; end of input declines, as the close box does.
    err_ << texts.message << "\n";
    for (;;) {
      err_ << accept << " (y) or " << decline << " (n)? " << std::flush;
      std::string answer;
      if (!std::getline(in_, answer)) {
        err_ << std::endl;
        accepted = false;
        break;
      }
      if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes") { accepted = true; break; }
      if (answer == "n" || answer == "N" || answer == "no" || answer == "No") { accepted = false; break; }
    }
  }
  prompts.push_back({texts, accepted});
  return accepted ? kPromptAccepted : kPromptDeclined;
}

}  // namespace sn::cli
