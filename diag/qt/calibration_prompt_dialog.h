// The calibration prompt (template 114): a message and two buttons, run
// modally; button 1 gives kPromptAccepted, button 2, Escape and the close
// box kPromptDeclined. One prompt can be run more than once.
#pragma once

#include "diag/dialog_view.h"
#include "diag/qt/template_dialog.h"

namespace sn::qt {

class CalibrationPromptDialog : public TemplateDialog {
 public:
  // REQUIRES: `dialogTemplate` is template 114.
  CalibrationPromptDialog(const DialogTemplate& dialogTemplate, QWidget* owner);

  // The message of control 1032 and the captions of buttons 1 and 2 for the
  // next run.
  void setTexts(const CalibrationPromptTexts& texts);
  // Runs the prompt modally: kPromptAccepted or kPromptDeclined.
  int run();

  void reject() override { done(kPromptDeclined); }

 private:
  CalibrationPromptTexts texts_;
};

}  // namespace sn::qt
