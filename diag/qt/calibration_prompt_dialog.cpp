#include "diag/qt/calibration_prompt_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>

namespace sn::qt {

namespace {
constexpr int kAcceptButton = 1;
constexpr int kDeclineButton = 2;
constexpr int kMessageControl = 1032;
}  // namespace

CalibrationPromptDialog::CalibrationPromptDialog(const DialogTemplate& dialogTemplate, QWidget* owner)
    : TemplateDialog(dialogTemplate, owner) {
  setModal(true);
  if (auto* accept = qobject_cast<QAbstractButton*>(control(kAcceptButton))) {
    connect(accept, &QAbstractButton::clicked, this, [this] { done(kPromptAccepted); });
  }
  if (auto* decline = qobject_cast<QAbstractButton*>(control(kDeclineButton))) {
    connect(decline, &QAbstractButton::clicked, this, [this] { done(kPromptDeclined); });
  }
}

void CalibrationPromptDialog::setTexts(const CalibrationPromptTexts& texts) { texts_ = texts; }

int CalibrationPromptDialog::run() {
  auto* message = qobject_cast<QPlainTextEdit*>(control(kMessageControl));
  if (message == nullptr) {
    // Without its message the prompt keeps the template's own texts.
    showMessageBox(this, QMessageBox::NoIcon, QApplication::applicationName(),
                   QStringLiteral("Error: Calibration cannot be carried out!"));
  } else {
    message->setPlainText(QString::fromStdString(texts_.message));
    if (auto* accept = qobject_cast<QAbstractButton*>(control(kAcceptButton))) {
      accept->setText(QString::fromStdString(texts_.acceptCaption));
    }
    if (auto* decline = qobject_cast<QAbstractButton*>(control(kDeclineButton))) {
      decline->setText(QString::fromStdString(texts_.declineCaption));
    }
  }
  // The focus starts on the first control, button 1.
  if (QWidget* first = control(kAcceptButton)) first->setFocus();
  const int result = exec();
  return result == kPromptAccepted ? kPromptAccepted : kPromptDeclined;
}

}  // namespace sn::qt
