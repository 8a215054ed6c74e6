#include "diag/qt/status_widgets.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

namespace sn::qt {

LightWidget::LightWidget(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::Box | QFrame::Plain);
  setLineWidth(1);
}

void LightWidget::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.setPen(QPen(Qt::black, 0));
  painter.setBrush(colour_);
  // The outline's right and bottom pixels lie inside the client area.
  painter.drawEllipse(contentsRect().adjusted(0, 0, -1, -1));
}

BitmapArea::BitmapArea(QWidget* parent, bool border) : QFrame(parent) {
  if (border) {
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
  }
}

void BitmapArea::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(contentsRect(), Qt::white);
  if (source_) {
    const QImage image = source_();
    if (!image.isNull()) painter.drawImage(contentsRect(), image);
  }
  painter.end();
  QFrame::paintEvent(event);
}

namespace {

// Some fixed-pitch faces do not declare themselves so; their widths tell.
bool drawsFixedPitch(const QFont& font) {
  const QFontMetrics metrics(font);
  return metrics.horizontalAdvance(QLatin1Char('i')) == metrics.horizontalAdvance(QLatin1Char('W'));
}

}  // namespace

QFont panelFont(const QSize& client, const QString& text) {
  QFont font(QStringLiteral("Modern"));
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  font.setWeight(QFont::Normal);
  if (!drawsFixedPitch(font)) {
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setFamilies({fixed.family()});
  }
  const int height = std::max(1, client.height());
  int pixelSize = height;
  font.setPixelSize(pixelSize);
  while (pixelSize > 1 && QFontMetrics(font).height() > height) font.setPixelSize(--pixelSize);

  const int naturalWidth = std::max(1, QFontMetrics(font).averageCharWidth());
  const int wantedWidth = std::max(1, client.width() / 50);
  int stretch = std::clamp(100 * wantedWidth / naturalWidth, 1, 400);
  const int textWidth = QFontMetrics(font).horizontalAdvance(text);
  if (textWidth > 0) {
    // Condense rather than cut the text off at the border.
    const int fitting = 100 * (client.width() - 2) / textWidth;
    stretch = std::clamp(std::min(stretch, fitting), 1, 400);
  }
  font.setStretch(stretch);
  return font;
}

PictureLabel::PictureLabel(QWidget* parent, int minimumSide) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  setMinimumSize(minimumSide, minimumSide);
}

void PictureLabel::setImage(const QImage& image) {
  image_ = image;
  rescale();
}

void PictureLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  rescale();
}

void PictureLabel::rescale() {
  if (image_.isNull()) {
    clear();
    return;
  }
  setPixmap(QPixmap::fromImage(image_.scaled(contentsRect().size(), Qt::KeepAspectRatio, Qt::FastTransformation)));
}

}  // namespace sn::qt
