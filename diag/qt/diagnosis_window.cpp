#include "diag/qt/diagnosis_window.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

namespace sn::qt {
namespace {

// Room for the report's lines without wrapping most of them.
constexpr int kReportColumns = 110;
constexpr int kReportRows = 36;

}  // namespace

DiagnosisWindow::DiagnosisWindow(std::function<QString()> makeReport, QWidget* parent)
    : QDialog(parent), makeReport_(std::move(makeReport)), madeAt_(new QLabel(this)), text_(new QPlainTextEdit(this)) {
  setWindowTitle(QStringLiteral("Diagnosis"));
  setAttribute(Qt::WA_DeleteOnClose);
  text_->setReadOnly(true);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  const QFontMetrics metrics(text_->font());
  text_->setMinimumSize(metrics.horizontalAdvance(QLatin1Char('M')) * kReportColumns / 2,
                        metrics.lineSpacing() * kReportRows / 2);
  resize(metrics.horizontalAdvance(QLatin1Char('M')) * kReportColumns, metrics.lineSpacing() * kReportRows);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* refreshButton = buttons->addButton(QStringLiteral("&Refresh"), QDialogButtonBox::ActionRole);
  QPushButton* copy = buttons->addButton(QStringLiteral("&Copy"), QDialogButtonBox::ActionRole);
  buttons->addButton(QDialogButtonBox::Close);
  connect(refreshButton, &QPushButton::clicked, this, &DiagnosisWindow::refresh);
  connect(copy, &QPushButton::clicked, this, &DiagnosisWindow::copyReport);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(madeAt_);
  layout->addWidget(text_);
  layout->addWidget(buttons);
  refresh();
}

void DiagnosisWindow::refresh() {
  // The checks count devices and probe the port driver: they take a moment.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  text_->setPlainText(makeReport_ ? makeReport_() : QString());
  QApplication::restoreOverrideCursor();
  madeAt_->setText(QStringLiteral("Checked at %1; Refresh checks again.")
                       .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
}

QString DiagnosisWindow::report() const { return text_->toPlainText(); }

void DiagnosisWindow::copyReport() { QApplication::clipboard()->setText(report()); }

}  // namespace sn::qt
