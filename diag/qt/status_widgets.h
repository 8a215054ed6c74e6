// The main dialog's self-drawn controls: the status lights, the picture
// areas that show a bitmap stretched over them, and the panel font.
#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <functional>

namespace sn::qt {

// A status light: a filled ellipse with a one-pixel black outline over the
// whole client area, inside the control's border. It keeps its colour, so
// any paint, including one forced while the thread is busy, shows it.
class LightWidget : public QFrame {
 public:
  explicit LightWidget(QWidget* parent);
  void setColour(const QColor& colour) { colour_ = colour; }
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_{127, 127, 127};
};

// A white area with a border over which an image is drawn stretched across
// the whole client area, the aspect not kept. The image comes from `source`
// at every paint; a null image leaves the area white.
class BitmapArea : public QFrame {
 public:
  using Source = std::function<QImage()>;
  BitmapArea(QWidget* parent, bool border);
  void setSource(Source source) { source_ = std::move(source); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Source source_;
};

// A picture drawn as large as the label allows, its aspect kept, never
// smaller than `minimumSide` square. Nearest neighbour, so that a marked or
// a half-resolution pixel stays one sharp square. The label follows its
// window; the pixmap follows the label, never the other way round.
class PictureLabel : public QLabel {
 public:
  PictureLabel(QWidget* parent, int minimumSide);
  void setImage(const QImage& image);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rescale();

  QImage image_;
};

// The status panel's font for a control of `client` size: its character
// cell as tall as the client area, a fixed-pitch face ("Modern" where
// installed), characters averaging a fiftieth of the client width, and
// narrower still where `text` would not fit on one line.
QFont panelFont(const QSize& client, const QString& text);

}  // namespace sn::qt
