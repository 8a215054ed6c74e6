#include "diag/qt/startup_notice_window.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace sn::qt {
namespace {

// Wide enough for a sentence per line on a 1,024 pixel screen.
constexpr int kTextWidthInCharacters = 70;

}  // namespace

StartupNoticeWindow::StartupNoticeWindow(const QStringList& lines, QWidget* parent)
    : QDialog(parent), text_(new QLabel(this)), diagnosis_(nullptr) {
  setWindowTitle(QStringLiteral("SNDIAG start-up"));
  setModal(false);
  setAttribute(Qt::WA_DeleteOnClose);
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setText(lines.join(QStringLiteral("\n\n")));
  text_->setMinimumWidth(fontMetrics().averageCharWidth() * kTextWidthInCharacters);

  auto* buttons = new QDialogButtonBox(this);
  diagnosis_ = buttons->addButton(QStringLiteral("&Diagnosis..."), QDialogButtonBox::AcceptRole);
  buttons->addButton(QDialogButtonBox::Close);
  diagnosis_->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  layout->addWidget(buttons);
}

QString StartupNoticeWindow::text() const { return text_->text(); }

}  // namespace sn::qt
