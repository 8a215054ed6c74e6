#include "diag/qt/template_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cmath>

namespace sn::qt {

namespace {

constexpr const char* kControlIdProperty = "snControlId";

Qt::WindowFlags windowFlagsFor(const DialogTemplate& dialogTemplate) {
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
  if (dialogTemplate.hasWindowStyle(kWindowCaption)) flags |= Qt::WindowTitleHint;
  if (dialogTemplate.hasWindowStyle(kWindowSystemMenu)) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (dialogTemplate.hasWindowStyle(kWindowContextHelp)) flags |= Qt::WindowContextHelpButtonHint;
  return flags;
}

void giveThinBorder(QFrame* frame) {
  frame->setFrameStyle(QFrame::Box | QFrame::Plain);
  frame->setLineWidth(1);
}

}  // namespace

DialogBaseUnits dialogBaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {(letters + 26) / 52, metrics.height()};
}

QRect dialogUnitsToPixels(const QRect& dialogUnits, DialogBaseUnits units) {
  auto x = [&](int value) { return static_cast<int>(std::lround(value * units.width / 4.0)); };
  auto y = [&](int value) { return static_cast<int>(std::lround(value * units.height / 8.0)); };
  return QRect(x(dialogUnits.x()), y(dialogUnits.y()), x(dialogUnits.width()), y(dialogUnits.height()));
}

QFont templateFont(const DialogTemplate& dialogTemplate) {
  QFont font(QString::fromStdString(dialogTemplate.fontFace), dialogTemplate.fontPointSize);
  if (QFontInfo(font).family().compare(font.family(), Qt::CaseInsensitive) != 0) {
    font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(dialogTemplate.fontPointSize);
  }
  return font;
}

std::optional<DialogTemplate> loadTemplateOrReport(int templateId, QWidget* owner) {
  std::string error;
  std::optional<DialogTemplate> loaded = loadDialogTemplate(templateId, defaultResourceDirectory(), &error);
  if (!loaded) {
    showMessageBox(owner, QMessageBox::Critical, QStringLiteral("SNDIAG"),
                   QStringLiteral("The dialog template %1 cannot be loaded: %2")
                       .arg(templateId)
                       .arg(QString::fromStdString(error)));
  }
  return loaded;
}

void showMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text) {
  QMessageBox box(icon, caption, QString(), QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.exec();
}

TemplateDialog::TemplateDialog(const DialogTemplate& dialogTemplate, QWidget* parent,
                               const ControlFactory& factory)
    : QDialog(parent, windowFlagsFor(dialogTemplate)), template_(dialogTemplate) {
  setWindowTitle(QString::fromStdString(template_.caption));
  setFont(templateFont(template_));
  units_ = dialogBaseUnits(font());

  QWidget* previousTabStop = nullptr;
  std::vector<QWidget*> groupBoxes;
  for (const DialogControl& control : template_.controls) {
    QWidget* widget = factory ? factory(control, this) : nullptr;
    if (widget == nullptr) widget = createStandardControl(control);
    widget->setProperty(kControlIdProperty, control.id);
    const QRect area = dialogUnitsToPixels(QRect(control.x, control.y, control.width, control.height), units_);
    if (control.kind == ControlKind::ComboBox) {
      // The template's height includes the drop-down list; the closed box
      // is as tall as its edit field.
      widget->setGeometry(area.x(), area.y(), area.width(), widget->sizeHint().height());
    } else {
      widget->setGeometry(area);
    }
    if (control.hasStyle(kTabStop)) {
      widget->setFocusPolicy(Qt::StrongFocus);
      if (previousTabStop != nullptr) setTabOrder(previousTabStop, widget);
      previousTabStop = widget;
    } else {
      widget->setFocusPolicy(Qt::NoFocus);
    }
    if (control.kind == ControlKind::GroupBox) groupBoxes.push_back(widget);
    if (control.id != kNoControlId) controls_[control.id] = widget;
  }
  // A group box only frames the controls inside it; it must not hide them
  // or take their clicks.
  for (QWidget* box : groupBoxes) box->lower();

  setFixedSize(dialogUnitsToPixels(QRect(0, 0, template_.width, template_.height), units_).size());
}

QWidget* TemplateDialog::createStandardControl(const DialogControl& control) {
  const QString text = QString::fromStdString(control.text);
  switch (control.kind) {
    case ControlKind::DefaultPushButton:
    case ControlKind::PushButton: {
      auto* button = new QPushButton(text, this);
      button->setDefault(control.kind == ControlKind::DefaultPushButton);
      return button;
    }
    case ControlKind::ComboBox: {
      auto* combo = new QComboBox(this);
      combo->setEditable(control.hasStyle(kDropDown));
      // Position n of the list stays row n of whatever filled it.
      combo->setInsertPolicy(QComboBox::NoInsert);
      combo->setDuplicatesEnabled(true);
      return combo;
    }
    case ControlKind::GroupBox: {
      // The template's rectangle is the frame's outer edge with the title
      // set into its top line, so the controls placed inside keep clear of it.
      auto* box = new QGroupBox(text, this);
      box->setStyleSheet(QStringLiteral(
          "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }"
          "QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 2px; }"));
      return box;
    }
    case ControlKind::AutoCheckBox:
      return new QCheckBox(text, this);
    case ControlKind::Edit: {
      auto* edit = new QPlainTextEdit(text, this);
      edit->setReadOnly(control.hasStyle(kReadOnly));
      if (!control.hasStyle(kMultiLine)) edit->setLineWrapMode(QPlainTextEdit::NoWrap);
      edit->setVerticalScrollBarPolicy(control.hasStyle(kVScroll) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
      if (control.hasStyle(kBorder)) giveThinBorder(edit);
      else edit->setFrameStyle(QFrame::NoFrame);
      return edit;
    }
    case ControlKind::WhiteRectangle: {
      auto* area = new QFrame(this);
      area->setAutoFillBackground(true);
      QPalette palette = area->palette();
      palette.setColor(QPalette::Window, Qt::white);
      area->setPalette(palette);
      if (control.hasStyle(kBorder)) giveThinBorder(area);
      return area;
    }
    case ControlKind::StaticText:
      break;
  }
  auto* label = new QLabel(this);
  // Static texts show library and file texts too; none of them is markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setWordWrap(true);
  label->setMargin(0);
  if (control.hasStyle(kBorder)) giveThinBorder(label);
  return label;
}

QWidget* TemplateDialog::control(int controlId) const {
  auto found = controls_.find(controlId);
  return found != controls_.end() ? found->second : nullptr;
}

int TemplateDialog::controlId(const QWidget* widget) const {
  for (; widget != nullptr && widget != this; widget = widget->parentWidget()) {
    const QVariant id = widget->property(kControlIdProperty);
    if (id.isValid()) return id.toInt();
  }
  return kNoControlId;
}

}  // namespace sn::qt
