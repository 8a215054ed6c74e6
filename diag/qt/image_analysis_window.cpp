#include "diag/qt/image_analysis_window.h"
#include "diag/qt/status_widgets.h"

#include <QBrush>
#include <QColor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "diag/dialog.h"
#include "diag/image_analysis.h"

namespace sn::qt {

namespace {

// The picture is never smaller than the sensor's image, so that every
// pixel, and so every marked one, shows.
constexpr int kPictureMinimum = 300;
// What the window asks for when the screen has room: the picture at twice
// the sensor's size beside a table that shows its columns whole.
constexpr QSize kPreferredSize(1240, 700);
// Left free on the screen for the window's frame and the desktop's panels.
constexpr QSize kScreenMargin(40, 80);

constexpr int kWhereColumn = 4;
// Room for the check, figure, limit and result of the longest check beside
// a column of places.
constexpr int kTableMinimumWidth = 580;

QString fromStd(const std::string& text) { return QString::fromStdString(text); }


// The picture as a square, as large as the panel allows, with the legend
// right under it.
class PicturePanel : public QWidget {
 public:
  PicturePanel(QWidget* parent, QLabel* picture, QWidget* legend) : QWidget(parent), picture_(picture), legend_(legend) {
    picture_->setParent(this);
    legend_->setParent(this);
  }

  QSize minimumSizeHint() const override {
    const QSize legend = legend_->minimumSizeHint();
    return {std::max(kPictureMinimum, legend.width()), kPictureMinimum + kGap + legend.height()};
  }
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    const int legendHeight = legend_->sizeHint().height();
    const int side = std::max(kPictureMinimum, std::min(width(), height() - kGap - legendHeight));
    picture_->setGeometry((width() - side) / 2, 0, side, side);
    legend_->setGeometry(0, side + kGap, width(), legendHeight);
  }

 private:
  static constexpr int kGap = 6;
  QLabel* picture_;
  QWidget* legend_;
};

// The legend's sample of each mark, drawn as the overlay draws it on a
// light grey sensor.
QPixmap legendSample(int kind) {
  constexpr int kWidth = 28, kHeight = 14, kGrey = 200;
  QPixmap sample(kWidth, kHeight);
  sample.fill(QColor(kGrey, kGrey, kGrey));
  QPainter painter(&sample);
  const QColor red(255, 0, 0);
  switch (kind) {
    case 0:  // the covered area: 60 % of the grey under 40 % of a light blue
      sample.fill(QColor(kGrey * 6 / 10 + 16, kGrey * 6 / 10 + 64, kGrey * 6 / 10 + 102));
      break;
    case 1:
      painter.fillRect(0, kHeight / 2 - 1, kWidth, 2, red);
      break;
    default:
      painter.setPen(red);
      painter.drawRect(kWidth / 2 - 4, kHeight / 2 - 4, 8, 8);
      painter.drawPoint(kWidth / 2, kHeight / 2);
      break;
  }
  painter.setPen(QColor(128, 128, 128));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(0, 0, kWidth - 1, kHeight - 1);
  return sample;
}

QWidget* makeLegend(QWidget* parent) {
  auto* legend = new QWidget(parent);
  auto* grid = new QGridLayout(legend);
  grid->setContentsMargins(0, 0, 0, 0);
  const QString entries[] = {QStringLiteral("finger or object on the sensor (covered area)"),
                             QStringLiteral("defect row or column"),
                             QStringLiteral("defect pixel, inside a square")};
  for (int row = 0; row < 3; ++row) {
    auto* sample = new QLabel(legend);
    sample->setPixmap(legendSample(row));
    auto* text = new QLabel(entries[row], legend);
    text->setTextFormat(Qt::PlainText);
    grid->addWidget(sample, row, 0);
    grid->addWidget(text, row, 1);
  }
  grid->setColumnStretch(1, 1);
  return legend;
}

}  // namespace

ImageAnalysisWindow::ImageAnalysisWindow(DiagnosticDialog& core, QWidget* parent) : QDialog(parent), core_(core) {
  setWindowTitle(QStringLiteral("Image Analysis"));
  heading_ = new QLabel(this);
  heading_->setTextFormat(Qt::PlainText);
  heading_->setWordWrap(true);
  QFont bold = heading_->font();
  bold.setBold(true);
  heading_->setFont(bold);
  request_ = new QLabel(this);
  request_->setTextFormat(Qt::PlainText);
  request_->setWordWrap(true);
  request_->setFont(bold);
  QPalette warning = request_->palette();
  warning.setColor(QPalette::WindowText, QColor(170, 0, 0));
  request_->setPalette(warning);
  request_->hide();
  picture_ = new PictureLabel(this, kPictureMinimum);
  legend_ = makeLegend(this);

  table_ = new QTableWidget(0, 5, this);
  table_->setHorizontalHeaderLabels(
      {QStringLiteral("Check"), QStringLiteral("Figure"), QStringLiteral("Limit"), QStringLiteral("Result"),
       QStringLiteral("Where")});
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  // The figures whole; the places, which can be long, wrapped in the room left.
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(kWhereColumn, QHeaderView::Stretch);
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->setWordWrap(true);
  table_->setMinimumWidth(kTableMinimumWidth);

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
  auto* left = new PicturePanel(this, picture_, legend_);
  auto* right = new QVBoxLayout;
  right->addWidget(heading_);
  right->addWidget(request_);
  right->addWidget(table_, 1);
  right->addLayout(buttons);
  auto* layout = new QHBoxLayout(this);
  // The table takes the larger share: its figures must read whole.
  layout->addWidget(left, 2);
  layout->addLayout(right, 3);

  QSize size = kPreferredSize;
  if (const QScreen* shownOn = screen()) size = size.boundedTo(shownOn->availableGeometry().size() - kScreenMargin);
  resize(size.expandedTo(minimumSizeHint()));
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
  if (beforeCaptures_) beforeCaptures_();
  const BlankCaptures captures = sn::takeBlankCaptures(core_);
  if (captures.code != 0) {
    core_.showError(captures.code);
    return;
  }
  const ImageAnalysis analysis = analyseBlankCaptures(captures);
  const GreyImage first{captures.first.data(), captures.width, captures.height};
  if (somethingOnSensor(analysis)) {
    // The captures show what lies on the sensor, not the sensor: no
    // defect figures, only the request to clear it.
    display(first, analysis, QStringLiteral("Two blank captures: something lies on the sensor"),
            QStringLiteral("Lift the finger from the sensor (or remove what lies on it), then press Take Blank "
                           "Captures again."));
    return;
  }
  display(first, analysis, QStringLiteral("Two blank captures: empty sensor"));
}

void ImageAnalysisWindow::display(const GreyImage& image, const ImageAnalysis& analysis, const QString& heading,
                                  const QString& request) {
  const QString verdict = analysis.allPassed() ? QStringLiteral("every check passed")
                                               : QStringLiteral("a check failed");
  heading_->setText(heading + QStringLiteral(" - ") + verdict);
  request_->setText(request);
  request_->setVisible(!request.isEmpty());

  const std::vector<std::uint8_t> rgb = renderOverlay(image, analysis);
  // A deep copy: the overlay's bytes end with this call, the picture stays.
  static_cast<PictureLabel*>(picture_)->setImage(
      QImage(rgb.data(), image.width, image.height, image.width * 3, QImage::Format_RGB888).copy());

  table_->setRowCount(static_cast<int>(analysis.checks.size()));
  for (int row = 0; row < static_cast<int>(analysis.checks.size()); ++row) {
    const AnalysisCheck& check = analysis.checks[static_cast<std::size_t>(row)];
    const QStringList cells = {fromStd(check.title), fromStd(formatFigure(check)), fromStd(formatLimit(check)),
                               check.passed ? QStringLiteral("pass") : QStringLiteral("FAIL"), fromStd(check.detail)};
    for (int column = 0; column < cells.size(); ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      if (column == 3) item->setForeground(QBrush(check.passed ? QColor(0, 128, 0) : QColor(200, 0, 0)));
      // A long list of places reads whole in the cell's tip.
      if (column == kWhereColumn) item->setToolTip(cells[column]);
      table_->setItem(row, column, item);
    }
  }
}

}  // namespace sn::qt
