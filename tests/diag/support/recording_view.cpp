#include "tests/diag/support/recording_view.h"

#include <gtest/gtest.h>

#include "diag/fingerprint_bitmap.h"

namespace sn::testing {

void RecordingView::setControlText(int controlId, std::string_view text) {
  controlTexts[controlId] = std::string(text);
}

void RecordingView::showControl(int controlId, bool show) { visible[controlId] = show; }

void RecordingView::applyPanelFont(int controlId) { panelFonts.push_back(controlId); }

void RecordingView::focusControl(int controlId) { focus = controlId; }

void RecordingView::addSensorEntry(std::string_view text) { sensorEntries.emplace_back(text); }

void RecordingView::setSensorSelection(int position) { selection = position; }

void RecordingView::drawStatusPanel(const StatusPanelDrawing& panel) { panels.push_back(panel); }

void RecordingView::paintImage(const FingerprintBitmap& image) {
  const std::uint8_t* screen = image.screenPixels();
  paintedFirstPixels.push_back(screen != nullptr ? screen[0] : -1);
}

void RecordingView::messageBox(std::string_view text, std::string_view caption) {
  boxes.push_back({std::string(text), std::string(caption)});
}

int RecordingView::calibrationPrompt(const CalibrationPromptTexts& texts) {
  prompts.push_back(texts);
  if (promptAnswers.empty()) {
    ADD_FAILURE() << "calibration prompt without a queued answer: " << texts.message;
    return kPromptDeclined;
  }
  const int answer = promptAnswers.front();
  promptAnswers.pop_front();
  return answer;
}

std::optional<std::string> RecordingView::chooseImageSavePath() {
  ++savePathRequests;
  if (savePaths.empty()) {
    ADD_FAILURE() << "Save As chooser without a queued answer";
    return std::nullopt;
  }
  std::optional<std::string> path = savePaths.front();
  savePaths.pop_front();
  return path;
}

void RecordingView::clearRecords() {
  panels.clear();
  boxes.clear();
  prompts.clear();
  paintedFirstPixels.clear();
  savePathRequests = 0;
}

}  // namespace sn::testing
