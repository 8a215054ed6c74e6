// The Image Analysis window, opened from the dialog's menu: the checks of
// the image the dialog shows, each with its figure, limit and verdict, and
// the picture with its defects marked (red) and the finger's area tinted,
// explained by a legend under it; a button takes two blank captures of the
// selected sensor and shows the empty-sensor checks of those instead, or,
// with something on the sensor, asks to lift the finger.
//
// The window can be resized; the picture scales with it, square as the
// sensor's image.
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>
#include <functional>

#include "imaging/analysis.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace sn {
class DiagnosticDialog;
}

namespace sn::qt {

class ImageAnalysisWindow : public QDialog {
 public:
  // REQUIRES: the core outlives the window.
  ImageAnalysisWindow(DiagnosticDialog& core, QWidget* parent);

  // Shows the checks of the image the dialog shows now.
  void analyseShownImage();
  // The button: two blank captures, their empty-sensor checks; with a
  // finger or an object on the sensor only "Nothing on the sensor" and the
  // request to lift it. A failed capture goes to the dialog's error box.
  void takeBlankCaptures();
  // Runs before the blank captures ask the sensor (the dialog frees it).
  void setBeforeCaptures(std::function<void()> before) { beforeCaptures_ = std::move(before); }

  // What the window shows, for tests.
  QTableWidget* checksTable() const { return table_; }
  QLabel* heading() const { return heading_; }
  // What the technician is asked to do; hidden when nothing is asked.
  QLabel* request() const { return request_; }
  QLabel* picture() const { return picture_; }
  QWidget* legend() const { return legend_; }
  QPushButton* blankCapturesButton() const { return blankButton_; }

 private:
  void display(const GreyImage& image, const ImageAnalysis& analysis, const QString& heading,
               const QString& request = QString());

  DiagnosticDialog& core_;
  QLabel* heading_ = nullptr;
  QLabel* request_ = nullptr;
  QLabel* picture_ = nullptr;
  QWidget* legend_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPushButton* blankButton_ = nullptr;
  std::function<void()> beforeCaptures_;
};

}  // namespace sn::qt
