#include "diag/qt/image_analysis_window.h"

#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "diag/dialog.h"
#include "diag/image_analysis.h"

namespace sn::qt {

namespace {

// The picture is drawn at twice the sensor's size so that a marked pixel shows.
constexpr int kPictureScale = 2;

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

ImageAnalysisWindow::ImageAnalysisWindow(DiagnosticDialog& core, QWidget* parent) : QDialog(parent), core_(core) {
  setWindowTitle(QStringLiteral("Image Analysis"));
  heading_ = new QLabel(this);
  heading_->setTextFormat(Qt::PlainText);
  QFont bold = heading_->font();
  bold.setBold(true);
  heading_->setFont(bold);
  picture_ = new QLabel(this);
  picture_->setFixedSize(300 * kPictureScale, 300 * kPictureScale);
  picture_->setAlignment(Qt::AlignCenter);
  picture_->setFrameShape(QFrame::Box);

  table_ = new QTableWidget(0, 5, this);
  table_->setHorizontalHeaderLabels(
      {QStringLiteral("Check"), QStringLiteral("Figure"), QStringLiteral("Limit"), QStringLiteral("Result"),
       QStringLiteral("Where")});
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setMinimumWidth(820);

  blankButton_ = new QPushButton(QStringLiteral("Take &Blank Captures"), this);
  blankButton_->setToolTip(QStringLiteral("Lift the finger first: two captures of the empty sensor are analysed."));
  auto* shown = new QPushButton(QStringLiteral("Analyse &Shown Image"), this);
  auto* close = new QPushButton(QStringLiteral("&Close"), this);
  connect(blankButton_, &QPushButton::clicked, this, &ImageAnalysisWindow::takeBlankCaptures);
  connect(shown, &QPushButton::clicked, this, &ImageAnalysisWindow::analyseShownImage);
  connect(close, &QPushButton::clicked, this, &QDialog::close);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(blankButton_);
  buttons->addWidget(shown);
  buttons->addStretch();
  buttons->addWidget(close);
  auto* right = new QVBoxLayout;
  right->addWidget(heading_);
  right->addWidget(table_, 1);
  right->addLayout(buttons);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(picture_, 0, Qt::AlignTop);
  layout->addLayout(right, 1);
}

void ImageAnalysisWindow::analyseShownImage() {
  const FingerprintBitmap* image = core_.image();
  if (image == nullptr || image->screenPixels() == nullptr) return;
  const ImageAnalysis analysis = sn::analyseShownImage(core_);
  const QString kind = analysis.fingerPresent ? QStringLiteral("finger image") : QStringLiteral("empty sensor");
  display({image->screenPixels(), image->width(), image->height()}, analysis,
          QStringLiteral("The shown image: ") + kind);
}

void ImageAnalysisWindow::takeBlankCaptures() {
  const BlankCaptures captures = sn::takeBlankCaptures(core_);
  if (captures.code != 0) {
    core_.showError(captures.code);
    return;
  }
  display({captures.first.data(), captures.width, captures.height}, analyseBlankCaptures(captures),
          QStringLiteral("Two blank captures: empty sensor"));
}

void ImageAnalysisWindow::display(const GreyImage& image, const ImageAnalysis& analysis, const QString& heading) {
  const QString verdict = analysis.allPassed() ? QStringLiteral("every check passed")
                                               : QStringLiteral("a check failed");
  heading_->setText(heading + QStringLiteral(" - ") + verdict);

  const std::vector<std::uint8_t> rgb = renderOverlay(image, analysis);
  const QImage marked(rgb.data(), image.width, image.height, image.width * 3, QImage::Format_RGB888);
  // Nearest neighbour: a marked pixel stays one sharp square.
  picture_->setPixmap(QPixmap::fromImage(marked.scaled(image.width * kPictureScale, image.height * kPictureScale)));

  table_->setRowCount(static_cast<int>(analysis.checks.size()));
  for (int row = 0; row < static_cast<int>(analysis.checks.size()); ++row) {
    const AnalysisCheck& check = analysis.checks[static_cast<std::size_t>(row)];
    const QStringList cells = {fromStd(check.title), fromStd(formatFigure(check)), fromStd(formatLimit(check)),
                               check.passed ? QStringLiteral("pass") : QStringLiteral("FAIL"), fromStd(check.detail)};
    for (int column = 0; column < cells.size(); ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      if (column == 3) item->setForeground(QBrush(check.passed ? QColor(0, 128, 0) : QColor(200, 0, 0)));
      // A long list of places reads whole in the cell's tip.
      if (column == 4) item->setToolTip(cells[column]);
      table_->setItem(row, column, item);
    }
  }
  table_->resizeColumnsToContents();
}

}  // namespace sn::qt
