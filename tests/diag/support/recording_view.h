// A DialogView that records what the dialog core shows and answers its modal
// questions from queues the test fills first.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diag/dialog_view.h"

namespace sn::testing {

struct MessageBoxShown {
  std::string text;
  std::string caption;
  friend bool operator==(const MessageBoxShown&, const MessageBoxShown&) = default;
};

class RecordingView : public DialogView {
 public:
  void setControlText(int controlId, std::string_view text) override;
  void showControl(int controlId, bool show) override;
  void applyPanelFont(int controlId) override;
  void focusControl(int controlId) override;
  void addSensorEntry(std::string_view text) override;
  void setSensorSelection(int position) override;
  int sensorSelection() override { return selection; }
  void drawStatusPanel(const StatusPanelDrawing& panel) override;
  void paintImage(const FingerprintBitmap& image) override;
  void messageBox(std::string_view text, std::string_view caption) override;
  int calibrationPrompt(const CalibrationPromptTexts& texts) override;
  std::optional<std::string> chooseImageSavePath() override;

  // Forgets what was shown so far (the queued answers stay).
  void clearRecords();

  // Shown state.
  std::map<int, std::string> controlTexts;
  std::map<int, bool> visible;
  std::vector<int> panelFonts;
  std::vector<std::string> sensorEntries;
  int selection = -1;
  int focus = 0;

  // In the order shown.
  std::vector<StatusPanelDrawing> panels;
  std::vector<MessageBoxShown> boxes;
  std::vector<CalibrationPromptTexts> prompts;
  // The first pixel of the screen copy at each paint of the image.
  std::vector<int> paintedFirstPixels;
  int savePathRequests = 0;

  // Answers, queued before the handler runs; a prompt without one fails the test.
  std::deque<int> promptAnswers;
  std::deque<std::optional<std::string>> savePaths;
};

}  // namespace sn::testing
