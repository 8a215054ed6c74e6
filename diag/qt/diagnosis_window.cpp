#include "diag/qt/diagnosis_window.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace sn::qt {
namespace {

// Room for the report's lines without wrapping most of them.
constexpr int kReportColumns = 110;
constexpr int kReportRows = 36;

}  // namespace

DiagnosisWindow::DiagnosisWindow(QWidget* parent) : QDialog(parent), text_(new QPlainTextEdit(this)) {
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
  QPushButton* copy = buttons->addButton(QStringLiteral("&Copy"), QDialogButtonBox::ActionRole);
  buttons->addButton(QDialogButtonBox::Close);
  connect(copy, &QPushButton::clicked, this, &DiagnosisWindow::copyReport);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  layout->addWidget(buttons);
}

void DiagnosisWindow::setReport(const QString& text) { text_->setPlainText(text); }

QString DiagnosisWindow::report() const { return text_->toPlainText(); }

void DiagnosisWindow::copyReport() { QApplication::clipboard()->setText(report()); }

}  // namespace sn::qt
