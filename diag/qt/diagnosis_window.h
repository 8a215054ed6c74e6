// The Diagnosis window: the same report `sndiag-cli doctor` prints, made at
// the moment the window opens and again at each Refresh, in a read-only text
// a technician can copy into a ticket or a mail.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QLabel;
class QPlainTextEdit;

namespace sn::qt {

class DiagnosisWindow : public QDialog {
 public:
  // `makeReport` makes the report now; Refresh calls it again.
  explicit DiagnosisWindow(std::function<QString()> makeReport, QWidget* parent = nullptr);

  // Makes the report now and shows it with the time it was made.
  void refresh();
  QString report() const;
  // Puts the whole report on the clipboard.
  void copyReport();

 private:
  std::function<QString()> makeReport_;
  QLabel* madeAt_;
  QPlainTextEdit* text_;
};

}  // namespace sn::qt
