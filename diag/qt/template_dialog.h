// Dialogs built from the program's dialog templates: every control with its
// id, kind, text, styles, position and size, converted from dialog units
// through the dialog font, in template order, which is also the tab order.
#pragma once

#include <QDialog>
#include <QFont>
#include <QMessageBox>
#include <QRect>
#include <functional>
#include <map>
#include <optional>
#include <string>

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
QRect dialogUnitsToPixels(const QRect& dialogUnits, DialogBaseUnits units);

// The template's font; a sans face of the same point size where the named
// face is not installed.
QFont templateFont(const DialogTemplate& dialogTemplate);

// Loads a template from the program's resources directory; on failure shows
// why in a box owned by `owner` and returns nullopt, so a broken install is
// named rather than shown as an empty window.
std::optional<DialogTemplate> loadTemplateOrReport(int templateId, QWidget* owner);

// A modal box with one OK button. The text is shown as plain text, never as
// markup: a library's status text, a product ID or a typed path appears
// exactly as it reads.
void showMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text);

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

 private:
  QWidget* createStandardControl(const DialogControl& control);

  DialogTemplate template_;
  DialogBaseUnits units_;
  std::map<int, QWidget*> controls_;
};

}  // namespace sn::qt
