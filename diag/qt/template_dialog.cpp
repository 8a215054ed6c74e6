#include "diag/qt/template_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSpacerItem>
#include <algorithm>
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

QRect dialogUnitsToPixels(const QRect& dialogUnits, DialogBaseUnits units, double scale) {
  auto x = [&](int value) { return static_cast<int>(std::lround(value * units.width * scale / 4.0)); };
  auto y = [&](int value) { return static_cast<int>(std::lround(value * units.height * scale / 8.0)); };
  // Edges, not sizes, are rounded, so neighbouring controls stay as close
  // as the template puts them at every scale.
  const int left = x(dialogUnits.x());
  const int top = y(dialogUnits.y());
  return QRect(left, top, x(dialogUnits.x() + dialogUnits.width()) - left,
               y(dialogUnits.y() + dialogUnits.height()) - top);
}

std::optional<DialogBaseUnits> nativeBaseUnits(const std::string& face, int pointSize) {
  struct KnownFont {
    const char* face;
    int pointSize;
    DialogBaseUnits units;
  };
  static const KnownFont kKnownFonts[] = {
      {"MS Sans Serif", 8, {6, 13}},
  };
  for (const KnownFont& known : kKnownFonts) {
    if (pointSize == known.pointSize && QString::fromStdString(face).compare(QLatin1String(known.face),
                                                                             Qt::CaseInsensitive) == 0) {
      return known.units;
    }
  }
  return std::nullopt;
}

DialogBaseUnits templateBaseUnits(const DialogTemplate& dialogTemplate, double dpiX, double dpiY) {
  constexpr double kTemplateDpi = 96.0;
  if (const std::optional<DialogBaseUnits> native = nativeBaseUnits(dialogTemplate.fontFace,
                                                                    dialogTemplate.fontPointSize)) {
    return {std::max(1, static_cast<int>(std::lround(native->width * dpiX / kTemplateDpi))),
            std::max(1, static_cast<int>(std::lround(native->height * dpiY / kTemplateDpi)))};
  }
  return dialogBaseUnits(templateFont(dialogTemplate));
}

QFont templateFont(const DialogTemplate& dialogTemplate) {
  QFont font(QString::fromStdString(dialogTemplate.fontFace), dialogTemplate.fontPointSize);
  if (QFontInfo(font).family().compare(font.family(), Qt::CaseInsensitive) != 0) {
    font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(dialogTemplate.fontPointSize);
  }
  return font;
}

namespace {

// Room a one-line control keeps beside its text, in pixels at 96 dpi: a
// button's edges, a check box's box and the gap after it.
constexpr int kButtonTextRoom = 8;
constexpr int kCheckBoxTextRoom = 20;

bool textsFit(const QFont& font, const DialogTemplate& dialogTemplate, DialogBaseUnits units) {
  const QFontMetrics metrics(font);
  for (const DialogControl& control : dialogTemplate.controls) {
    int room = 0;
    switch (control.kind) {
      case ControlKind::DefaultPushButton:
      case ControlKind::PushButton: room = kButtonTextRoom; break;
      case ControlKind::AutoCheckBox: room = kCheckBoxTextRoom; break;
      default: continue;
    }
    const int width = dialogUnitsToPixels(QRect(0, 0, control.width, control.height), units).width();
    const QString text = QString::fromStdString(control.text).remove(QLatin1Char('&'));
    if (metrics.horizontalAdvance(text) + room * units.width / 6 > width) return false;
  }
  return true;
}

}  // namespace

QFont standInFont(const DialogTemplate& dialogTemplate, DialogBaseUnits units) {
  QFont font = templateFont(dialogTemplate);
  const auto fits = [&] {
    const DialogBaseUnits natural = dialogBaseUnits(font);
    return natural.width <= units.width && natural.height <= units.height && textsFit(font, dialogTemplate, units);
  };
  if (fits()) return font;
  int pixelSize = std::max(1, QFontInfo(font).pixelSize());
  font.setPixelSize(pixelSize);
  while (pixelSize > 1 && !fits()) font.setPixelSize(--pixelSize);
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

namespace {

// Room beside a caption for the caption's icon and buttons, which the
// window manager draws in a font and size of its own.
constexpr int kCaptionButtonsRoom = 160;
// About the width of a line that reads comfortably, in average characters.
constexpr int kReadableLineChars = 60;

// A message box fixes its size to its contents whenever it is shown or laid
// out again; this filter, a child of the box, keeps that size as the box's
// smallest once it is shown and lets the technician enlarge it. The box
// stays a plain message box, as every caller and test knows it.
class ResizableBox : public QObject {
 public:
  explicit ResizableBox(QMessageBox* box) : QObject(box), box_(box) { box->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != box_) return false;
    if (event->type() == QEvent::Show) {
      // After the box has handled its showing and fixed its size.
      QMetaObject::invokeMethod(this, [this] { freeSize(); }, Qt::QueuedConnection);
    } else if (event->type() == QEvent::LayoutRequest && freed_) {
      // The layout has already been redone; the box would only fix its
      // size again.
      return true;
    }
    return false;
  }

 private:
  void freeSize() {
    if (!box_->isVisible()) return;
    box_->setMinimumSize(box_->size());
    box_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    freed_ = true;
  }

  QMessageBox* box_;
  bool freed_ = false;
};

}  // namespace

void showMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text,
                    const QString& informativeText) {
  QMessageBox box(icon, caption, QString(), QMessageBox::Ok, owner);
  new ResizableBox(&box);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  if (!informativeText.isEmpty()) box.setInformativeText(informativeText);
  // A short text makes a narrow box, and a narrow box has its caption cut.
  QFont captionFont = box.font();
  captionFont.setBold(true);
  int captionWidth = QFontMetrics(captionFont).horizontalAdvance(caption) + kCaptionButtonsRoom;
  // A paragraph below a short text would wrap to the short text's width:
  // give it the width of a readable line.
  if (!informativeText.isEmpty()) {
    captionWidth = std::max(captionWidth, QFontMetrics(box.font()).averageCharWidth() * kReadableLineChars);
  }
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0,
                  1, grid->columnCount());
  }
  box.exec();
}

TemplateDialog::TemplateDialog(const DialogTemplate& dialogTemplate, QWidget* parent,
                               const ControlFactory& factory)
    : QDialog(parent, windowFlagsFor(dialogTemplate)), template_(dialogTemplate) {
  setWindowTitle(QString::fromStdString(template_.caption));
  units_ = templateBaseUnits(template_, logicalDpiX(), logicalDpiY());
  font_ = standInFont(template_, units_);
  setFont(font_);

  QWidget* previousTabStop = nullptr;
  std::vector<QWidget*> groupBoxes;
  for (const DialogControl& control : template_.controls) {
    QWidget* widget = factory ? factory(control, this) : nullptr;
    if (widget == nullptr) widget = createStandardControl(control);
    widget->setProperty(kControlIdProperty, control.id);
    if (control.hasStyle(kTabStop)) {
      widget->setFocusPolicy(Qt::StrongFocus);
      if (previousTabStop != nullptr) setTabOrder(previousTabStop, widget);
      previousTabStop = widget;
    } else {
      widget->setFocusPolicy(Qt::NoFocus);
    }
    if (control.kind == ControlKind::GroupBox) groupBoxes.push_back(widget);
    if (control.id != kNoControlId) controls_[control.id] = widget;
    widgets_.push_back(widget);
  }
  // A group box only frames the controls inside it; it must not hide them
  // or take their clicks.
  for (QWidget* box : groupBoxes) box->lower();

  // The template's size, or as much of it as the screen holds.
  QSize smallest = templateSize();
  if (const QScreen* shown = screen()) {
    // Room for the frame and caption the window manager adds.
    const QSize room = shown->availableGeometry().size() - QSize(16, 48);
    const double fits = std::min({1.0, double(room.width()) / smallest.width(), double(room.height()) / smallest.height()});
    if (fits < 1.0) smallest = (QSizeF(smallest) * std::max(fits, 0.25)).toSize();
  }
  setMinimumSize(smallest);
  resize(smallest);
  placeControls();
}

QSize TemplateDialog::templateSize() const {
  return dialogUnitsToPixels(QRect(0, 0, template_.width, template_.height), units_).size();
}

void TemplateDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  placeControls();
}

void TemplateDialog::placeControls() {
  const QSize natural = templateSize();
  if (natural.isEmpty()) return;
  // One scale for both directions keeps the template's proportions; the
  // room left over on one side is shared equally around the controls.
  scale_ = std::min(double(width()) / natural.width(), double(height()) / natural.height());
  const QPoint offset((width() - static_cast<int>(std::lround(natural.width() * scale_))) / 2,
                      (height() - static_cast<int>(std::lround(natural.height() * scale_))) / 2);
  QFont scaled = font_;
  // Rounded down: a text that fits its control at the template's size
  // still fits at any other.
  if (scale_ != 1.0) scaled.setPixelSize(std::max(1, static_cast<int>(QFontInfo(font_).pixelSize() * scale_)));
  if (scaled != font()) setFont(scaled);

  for (std::size_t i = 0; i < widgets_.size(); ++i) {
    const DialogControl& control = template_.controls[i];
    QWidget* widget = widgets_[i];
    const QRect area =
        dialogUnitsToPixels(QRect(control.x, control.y, control.width, control.height), units_, scale_)
            .translated(offset);
    if (control.kind == ControlKind::GroupBox) {
      // A widget with a style sheet of its own does not follow its
      // parent's font.
      widget->setFont(scaled);
    }
    if (control.kind == ControlKind::ComboBox) {
      // The template's height includes the drop-down list; the closed box
      // is as tall as its edit field.
      widget->setGeometry(area.x(), area.y(), area.width(), widget->sizeHint().height());
    } else {
      widget->setGeometry(area);
    }
  }
  controlsPlaced();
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
