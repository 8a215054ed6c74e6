// The Diagnosis window: the same report `sndiag-cli doctor` prints, for the
// sensors this dialog built its table from, in a read-only text a
// technician can copy into a ticket or a mail.
#pragma once

#include <QDialog>
#include <QString>

class QPlainTextEdit;

namespace sn::qt {

class DiagnosisWindow : public QDialog {
 public:
  explicit DiagnosisWindow(QWidget* parent = nullptr);

  void setReport(const QString& text);
  QString report() const;
  // Puts the whole report on the clipboard.
  void copyReport();

 private:
  QPlainTextEdit* text_;
};

}  // namespace sn::qt
