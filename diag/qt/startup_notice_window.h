// The start-up notice: a small window beside the dialog, not modal, that
// says once after the start what keeps the dialog from working as expected
// and opens Diagnosis... with one button.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QLabel;
class QPushButton;

namespace sn::qt {

class StartupNoticeWindow : public QDialog {
 public:
  StartupNoticeWindow(const QStringList& lines, QWidget* parent);

  QString text() const;
  QPushButton* diagnosisButton() const { return diagnosis_; }

 private:
  QLabel* text_;
  QPushButton* diagnosis_;
};

}  // namespace sn::qt
