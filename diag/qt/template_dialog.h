// Dialogs built from the program's dialog templates: every control with its
// id, kind, text, styles, position and size, converted from dialog units
// through the template font's base units, in template order, which is also
// the tab order. A template dialog can be resized: the whole dialog scales
// with the window, so every control, the picture among them, keeps the
// proportions the template gives it.
#pragma once

#include <QDialog>
#include <QFont>
#include <QMessageBox>
#include <QRect>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diag/resources.h"

namespace sn::qt {

// A font's dialog base units in pixels: its average character width (over
// "A".."Z" and "a".."z") and its character height. One horizontal dialog
// unit is a quarter of the width, one vertical unit an eighth of the height.
struct DialogBaseUnits {
  int width = 0;
  int height = 0;
};

DialogBaseUnits dialogBaseUnits(const QFont& font);
// `scale` enlarges or shrinks the result as a resized dialog does; 1 is the
// template's own size.
QRect dialogUnitsToPixels(const QRect& dialogUnits, DialogBaseUnits units, double scale = 1.0);

// The base units of a template font on the screens the templates were drawn
// for, at 96 dpi (8 point "MS Sans Serif": 6 x 13 pixels); nullopt for a
// font whose units are not known.
std::optional<DialogBaseUnits> nativeBaseUnits(const std::string& face, int pointSize);

// The template's base units on a screen of `dpiX` x `dpiY` dots per inch:
// its font's own, scaled from 96 dpi to whole pixels, as the font's metrics
// are; for a font whose units are not known, those of the font standing in
// for it. Whatever font stands in, a known template font keeps the
// template's geometry.
DialogBaseUnits templateBaseUnits(const DialogTemplate& dialogTemplate, double dpiX, double dpiY);

// The template's font; a sans face of the same point size where the named
// face is not installed.
QFont templateFont(const DialogTemplate& dialogTemplate);

// The font the dialog shows its texts in: the template's font (above) made
// small enough that its base units do not exceed `units` and that every
// button's and check box's text fits the control the template sized for
// it. A stand-in face wider than the template's own would otherwise run its
// texts past their controls.
QFont standInFont(const DialogTemplate& dialogTemplate, DialogBaseUnits units);

// Loads a template from the program's resources directory; on failure shows
// why in a box owned by `owner` and returns nullopt, so a broken install is
// named rather than shown as an empty window.
std::optional<DialogTemplate> loadTemplateOrReport(int templateId, QWidget* owner);

// A modal box with one OK button. The text is shown as plain text, never as
// markup: a library's status text, a product ID or a typed path appears
// exactly as it reads. The box is wide enough for its caption beside the
// caption's buttons and can be made larger. `informativeText`, when given,
// is its own paragraph below the text (an error's likely cause).
void showMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text,
                    const QString& informativeText = QString());

// Makes the widget of a control that a dialog draws itself (lights, image
// areas); nullptr leaves the control to the standard kinds.
using ControlFactory = std::function<QWidget*(const DialogControl& control, QWidget* parent)>;

class TemplateDialog : public QDialog {
 public:
  TemplateDialog(const DialogTemplate& dialogTemplate, QWidget* parent,
                 const ControlFactory& factory = nullptr);

  // The control's widget; nullptr when the template has no such id.
  QWidget* control(int controlId) const;
  int controlId(const QWidget* widget) const;
  const DialogTemplate& dialogTemplate() const { return template_; }
  DialogBaseUnits baseUnits() const { return units_; }
  // The template's size in pixels, at which the dialog opens.
  QSize templateSize() const;
  // How much the window's size scales the template now: 1 at the template's
  // own size.
  double scale() const { return scale_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // After the controls were placed for a new size: a dialog whose own fonts
  // follow a control's size sets them again.
  virtual void controlsPlaced() {}

 private:
  QWidget* createStandardControl(const DialogControl& control);
  void placeControls();

  DialogTemplate template_;
  DialogBaseUnits units_;
  QFont font_;  // the dialog's font at the template's own size
  double scale_ = 1.0;
  std::map<int, QWidget*> controls_;
  std::vector<QWidget*> widgets_;  // one per template control, in its order
};

}  // namespace sn::qt
