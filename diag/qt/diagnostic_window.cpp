#include "diag/qt/diagnostic_window.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHelpEvent>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QStandardPaths>
#include <QTimer>
#include <QWhatsThis>

#include <vector>

#include "diag/diagnosis.h"
#include "diag/startup_notice.h"
#include "diag/qt/calibration_prompt_dialog.h"
#include "diag/qt/image_analysis_window.h"
#include "diag/qt/live_view_window.h"
#include "diag/qt/status_widgets.h"
#include "platform/write_check.h"
#include "report/service_report.h"
#include "tools/sndiag-cli/image_files.h"

namespace sn::qt {

namespace {

bool isLight(int controlId) {
  return controlId == control_id::kOpenLight || controlId == control_id::kResetLight ||
         controlId == control_id::kGetFingerprintLight || controlId == control_id::kCloseLight;
}

QWidget* createOwnControl(const DialogControl& control, QWidget* parent) {
  if (isLight(control.id)) return new LightWidget(parent);
  if (control.id == control_id::kImageArea || control.id == control_id::kLogoArea) {
    return new BitmapArea(parent, control.hasStyle(kBorder));
  }
  return nullptr;
}

// The resources' bitmaps through Qt's own BMP reader alone: left to guess,
// the reader loads every image format plugin (and their libraries) first.
QImage readBitmap(const std::string& path) {
  QImageReader reader(QString::fromStdString(path), QByteArrayLiteral("bmp"));
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

QImage logoBitmap() { return readBitmap(logoBitmapPath(defaultResourceDirectory())); }

// The screen copy as an 8-bit grey image; it shares the copy's bytes, so it
// is drawn at once and not kept.
QImage screenImage(const FingerprintBitmap* image) {
  if (image == nullptr || image->screenPixels() == nullptr) return QImage();
  return QImage(image->screenPixels(), image->width(), image->height(), image->width(),
                QImage::Format_Grayscale8);
}

QString fromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Ctrl+C in any message box of the dialog copies caption and text in the
// layout a technician pastes from message boxes on the original platform.
// One filter on the application sees the key wherever the box's focus is,
// and every box stays a plain message box.
class BoxCopier : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
      return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    auto* box = widget != nullptr ? qobject_cast<QMessageBox*>(widget->window()) : nullptr;
    if (box == nullptr) return false;
    const QString rule = QStringLiteral("---------------------------\n");
    QString copied = rule + box->windowTitle() + QLatin1Char('\n') + rule + box->text() + QLatin1Char('\n');
    if (!box->informativeText().isEmpty()) copied += QLatin1Char('\n') + box->informativeText() + QLatin1Char('\n');
    QApplication::clipboard()->setText(copied + rule + QStringLiteral("OK\n") + rule);
    return true;
  }
};

}  // namespace

DiagnosticWindow::DiagnosticWindow(const DialogTemplate& dialogTemplate, QWidget* parent)
    : TemplateDialog(dialogTemplate, parent, createOwnControl) {
  setModal(true);
  setWindowIcon(QIcon(QPixmap::fromImage(readBitmap(iconPath(defaultResourceDirectory())))));
  core_ = std::make_unique<DiagnosticDialog>(*this);
  QApplication::instance()->installEventFilter(new BoxCopier(this));
  if (auto* logo = dynamic_cast<BitmapArea*>(control(control_id::kLogoArea))) logo->setSource(logoBitmap);
  if (auto* area = dynamic_cast<BitmapArea*>(control(control_id::kImageArea))) {
    area->setSource([this] { return screenImage(core_ != nullptr ? core_->image() : nullptr); });
  }
  connectControls();
}

DiagnosticWindow::~DiagnosticWindow() {
  // No capture may run while the drivers shut down.
  stopLiveView(QString());
  // The core shuts its drivers down while the controls it may name still exist.
  core_.reset();
}

void DiagnosticWindow::connectControls() {
  // Each button that asks the sensor stops the live stream first (the
  // stream's own name for it in the window); Save Image does not ask it.
  struct Button {
    int id;
    void (DiagnosticDialog::*handler)();
    const char* stopsLiveViewFor;
  };
  const Button buttons[] = {
      {control_id::kTest, &DiagnosticDialog::onTest, "the Test"},
      {control_id::kProductId, &DiagnosticDialog::onProductId, "Product ID"},
      {control_id::kDriverFiles, &DiagnosticDialog::onDriverFiles, "Driver Files"},
      {control_id::kSaveImage, &DiagnosticDialog::onSaveImage, nullptr},
      {control_id::kCalibration, &DiagnosticDialog::onCalibrate, "the calibration"},
  };
  for (const Button& entry : buttons) {
    if (auto* button = qobject_cast<QAbstractButton*>(control(entry.id))) {
      connect(button, &QAbstractButton::clicked, this, [this, entry] {
        if (entry.stopsLiveViewFor != nullptr) {
          stopLiveView(QStringLiteral("Stopped for %1.").arg(QLatin1String(entry.stopsLiveViewFor)));
        }
        ((*core_).*(entry.handler))();
      });
    }
  }
  if (auto* close = qobject_cast<QAbstractButton*>(control(control_id::kClose))) {
    connect(close, &QAbstractButton::clicked, this, &QDialog::accept);
  }
  // Only a choice the user makes reopens a sensor, never a change the core makes.
  if (auto* list = qobject_cast<QComboBox*>(control(control_id::kSensorSelection))) {
    connect(list, &QComboBox::activated, this, [this] {
      stopLiveView(QStringLiteral("Stopped: another sensor was chosen."));
      core_->onSelectionChange();
    });
  }

  for (const DialogControl& entry : dialogTemplate().controls) {
    if (QWidget* widget = control(entry.id)) widget->installEventFilter(this);
  }
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help, &QShortcut::activated, this, [this] {
    QWidget* focused = focusWidget();
    const QPoint at = focused != nullptr ? focused->mapToGlobal(focused->rect().center()) : mapToGlobal(rect().center());
    onHelpInfo(controlId(focused), at);
  });
}

void DiagnosticWindow::onInitDialog() {
  if (initialised_) return;
  initialised_ = true;
  core_->onInitDialog();
}

int DiagnosticWindow::exec() {
  if (!initialised_) {
    // The window appears before the start-up fills it: discovery, the
    // device counts and the sensor's open take longer than the window.
    // Only the window's own events: no input and no timer runs before the
    // start-up has filled it.
    show();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::X11ExcludeTimers);
  }
  onInitDialog();
  // Once the dialog runs, so that the notice lies over it.
  QTimer::singleShot(0, this, &DiagnosticWindow::showStartupNotice);
  return TemplateDialog::exec();
}

void DiagnosticWindow::showStartupNotice() {
  if (noticeConsidered_) return;
  noticeConsidered_ = true;
  if (!startupNoticeEnabled()) return;
  const std::vector<std::string> lines = startupNoticeLines(*core_, checkMachine());
  if (lines.empty()) return;
  QStringList texts;
  for (const std::string& line : lines) texts << QString::fromStdString(line);
  texts << QStringLiteral("Diagnosis... (also in the dialog's right-click menu) says why and what to do.");
  notice_ = new StartupNoticeWindow(texts, this);
  connect(notice_->diagnosisButton(), &QAbstractButton::clicked, this, &DiagnosticWindow::showDiagnosis);
  notice_->show();
}

void DiagnosticWindow::showAboutBox() {
  const std::optional<DialogTemplate> about = loadTemplateOrReport(kAboutDialogTemplate, this);
  if (!about) return;
  TemplateDialog box(*about, this);
  if (auto* ok = qobject_cast<QAbstractButton*>(box.control(1))) {
    connect(ok, &QAbstractButton::clicked, &box, &QDialog::accept);
  }
  box.exec();
}

std::optional<QString> DiagnosticWindow::helpText(int controlId) {
  const int context = helpContextFor(controlId);
  if (context == 0) return std::nullopt;
  // Read at each request, as a help viewer opens its file.
  const std::optional<std::vector<HelpTopic>> topics = loadHelpTopics(defaultHelpFilePath());
  if (!topics) return std::nullopt;
  const HelpTopic* topic = findHelpTopic(*topics, context);
  if (topic == nullptr) return std::nullopt;
  QString paragraphs;
  for (const QString& paragraph : QString::fromStdString(topic->text).split(u'\n')) {
    paragraphs += QStringLiteral("<p>") + paragraph.toHtmlEscaped() + QStringLiteral("</p>");
  }
  return QStringLiteral("<b>") + QString::fromStdString(topic->title).toHtmlEscaped() + QStringLiteral("</b>") +
         paragraphs;
}

void DiagnosticWindow::onHelpInfo(int controlId, const QPoint& globalPos) {
  if (const std::optional<QString> text = helpText(controlId)) QWhatsThis::showText(globalPos, *text, this);
}

bool DiagnosticWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::WhatsThis || event->type() == QEvent::QueryWhatsThis) {
    const int id = controlId(qobject_cast<QWidget*>(watched));
    if (event->type() == QEvent::QueryWhatsThis) {
      // Only a control with a help context offers help; the others show nothing.
      event->setAccepted(helpContextFor(id) != 0);
      return true;
    }
    onHelpInfo(id, static_cast<QHelpEvent*>(event)->globalPos());
    event->accept();
    return true;
  }
  return TemplateDialog::eventFilter(watched, event);
}

void DiagnosticWindow::contextMenuEvent(QContextMenuEvent* event) {
  // Where the system menu cannot take an item, the dialog's own menu does.
  QMenu menu(this);
  fillContextMenu(menu);
  menu.exec(event->globalPos());
}

void DiagnosticWindow::fillContextMenu(QMenu& menu) {
  connect(menu.addAction(QStringLiteral("&About")), &QAction::triggered, this, &DiagnosticWindow::showAboutBox);
  connect(menu.addAction(QStringLiteral("&Diagnosis...")), &QAction::triggered, this,
          &DiagnosticWindow::showDiagnosis);
  connect(menu.addAction(QStringLiteral("Image Analysis...")), &QAction::triggered, this,
          &DiagnosticWindow::showImageAnalysis);
  connect(menu.addAction(QStringLiteral("Live View...")), &QAction::triggered, this, &DiagnosticWindow::showLiveView);
  connect(menu.addAction(QStringLiteral("Save Service Report...")), &QAction::triggered, this,
          &DiagnosticWindow::saveServiceReport);
}

void DiagnosticWindow::showDiagnosis() {
  if (diagnosis_ == nullptr) {
    // The diagnosis asks the drivers for their sensors too.
    diagnosis_ = new DiagnosisWindow(
        [this] {
          stopLiveView(QStringLiteral("Stopped for the diagnosis."));
          return QString::fromStdString(diagnosisText(diagnoseBesideDialog(*core_)));
        },
        this);
  } else {
    diagnosis_->refresh();
  }
  diagnosis_->show();
  diagnosis_->raise();
  diagnosis_->activateWindow();
}

ImageAnalysisWindow* DiagnosticWindow::showImageAnalysis() {
  if (imageAnalysis_ == nullptr) {
    imageAnalysis_ = new ImageAnalysisWindow(*core_, this);
    imageAnalysis_->setBeforeCaptures([this] { stopLiveView(QStringLiteral("Stopped for the blank captures.")); });
  }
  imageAnalysis_->analyseShownImage();
  imageAnalysis_->show();
  imageAnalysis_->raise();
  imageAnalysis_->activateWindow();
  return imageAnalysis_;
}

LiveViewWindow* DiagnosticWindow::showLiveView() {
  if (liveView_ == nullptr) liveView_ = new LiveViewWindow(*core_, this);
  liveView_->show();
  liveView_->raise();
  liveView_->activateWindow();
  liveView_->start();
  return liveView_;
}

void DiagnosticWindow::stopLiveView(const QString& why) {
  if (liveView_ != nullptr) liveView_->stop(why);
}

void DiagnosticWindow::saveServiceReport() {
  const std::optional<ServiceReportTarget> target =
      chooseServiceReportTarget(QString::fromStdString(serviceReportFileName(*core_, utcTimeNow())));
  if (!target) return;
  constexpr const char* kCaption = "Save Service Report";
  const auto refuse = [this, &target](const std::string& reason) {
    messageBox("The service report could not be written to " + target->path + ".\n" +
                   (reason.empty() ? "The file could not be written whole." : reason),
               kCaption);
  };
  // Checked before the sensor is asked: nothing is gathered for a file that cannot be.
  if (const std::string problem = platform::writeTargetProblem(target->path); !problem.empty()) {
    refuse(problem);
    return;
  }
  stopLiveView(QStringLiteral("Stopped for the service report."));

  ServiceReportOptions options;
  options.withFinger = target->withFinger;
  options.program = kDialogProgramName;
  // The program sets its own version on the application (QCoreApplication).
  options.programVersion = QCoreApplication::applicationVersion().toStdString();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const ServiceReport report = gatherServiceReport(*core_, options);
  const std::string page = serviceReportHtml(report);
  const bool written = cli::writeFileWhole(target->path, std::vector<std::uint8_t>(page.begin(), page.end()));
  QApplication::restoreOverrideCursor();
  if (!written) {
    refuse(platform::writeTargetProblem(target->path));
    return;
  }
  const char* finger = !report.withFinger        ? "The fingerprint image is not included."
                       : !report.test.image       ? "No image could be captured, so none is included."
                       : report.test.fingerPresent ? "The fingerprint image is included: the file holds personal data."
                                                   : "Nothing lay on the sensor, so the file holds no fingerprint.";
  messageBox("The service report was written to " + target->path + ".\n" + finger, kCaption);
}

QString DiagnosticWindow::reportSaveFolder() const {
  if (!lastReportSaveFolder_.isEmpty() && QDir(lastReportSaveFolder_).exists()) return lastReportSaveFolder_;
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QDir(documents).exists()) return documents;
  return QDir::homePath();
}

std::optional<DiagnosticWindow::ServiceReportTarget> DiagnosticWindow::chooseServiceReportTarget(
    const QString& proposedName) {
  QFileDialog chooser(this, QStringLiteral("Save Service Report"));
  chooser.setOption(QFileDialog::DontUseNativeDialog);
  chooser.setAcceptMode(QFileDialog::AcceptSave);
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setDirectory(reportSaveFolder());
  chooser.setNameFilter(QStringLiteral("HTML Files (*.html)"));
  // A name typed without an extension becomes a page a browser opens.
  chooser.setDefaultSuffix(QStringLiteral("html"));
  chooser.selectFile(proposedName);
  // Off by default: a fingerprint is personal data, and the report travels.
  auto* withFinger = new QCheckBox(QStringLiteral("Include fingerprint image"), &chooser);
  withFinger->setObjectName(QStringLiteral("includeFingerprint"));
  withFinger->setToolTip(QStringLiteral(
      "Off: the report shows the image's figures and the blank captures, not the finger itself."));
  if (auto* grid = qobject_cast<QGridLayout*>(chooser.layout())) {
    grid->addWidget(withFinger, grid->rowCount(), 0, 1, grid->columnCount());
  }
  chooser.setModal(true);
  if (chooser.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = chooser.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  lastReportSaveFolder_ = QFileInfo(chosen.front()).absolutePath();
  return ServiceReportTarget{chosen.front().toStdString(), withFinger->isChecked()};
}

void DiagnosticWindow::setControlText(int controlId, std::string_view text) {
  QWidget* widget = control(controlId);
  const QString value = fromView(text);
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    if (panelFontControls_.count(controlId) != 0) label->setFont(panelFont(label->contentsRect().size(), value));
    label->setText(value);
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setText(value);
  } else if (auto* list = qobject_cast<QComboBox*>(widget)) {
    list->setEditText(value);
  }
}

void DiagnosticWindow::showControl(int controlId, bool show) {
  if (QWidget* widget = control(controlId)) widget->setVisible(show);
}

void DiagnosticWindow::applyPanelFont(int controlId) {
  QWidget* widget = control(controlId);
  if (widget == nullptr) return;
  panelFontControls_.insert(controlId);
  QString text;
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setWordWrap(false);
    text = label->text();
  }
  widget->setFont(panelFont(widget->contentsRect().size(), text));
  widget->update();
}

void DiagnosticWindow::controlsPlaced() {
  for (int id : panelFontControls_) {
    if (QWidget* widget = control(id)) {
      const auto* label = qobject_cast<QLabel*>(widget);
      widget->setFont(panelFont(widget->contentsRect().size(), label != nullptr ? label->text() : QString()));
    }
  }
}

void DiagnosticWindow::focusControl(int controlId) {
  if (QWidget* widget = control(controlId)) widget->setFocus(Qt::OtherFocusReason);
}

void DiagnosticWindow::addSensorEntry(std::string_view text) {
  if (auto* list = qobject_cast<QComboBox*>(control(control_id::kSensorSelection))) {
    list->addItem(fromView(text));
  }
}

void DiagnosticWindow::setSensorSelection(int position) {
  if (auto* list = qobject_cast<QComboBox*>(control(control_id::kSensorSelection))) {
    list->setCurrentIndex(position);
  }
}

int DiagnosticWindow::sensorSelection() {
  auto* list = qobject_cast<QComboBox*>(control(control_id::kSensorSelection));
  return list != nullptr ? list->currentIndex() : -1;
}

void DiagnosticWindow::repaintControl(int controlId) {
  if (QWidget* widget = control(controlId)) widget->repaint();
}

void DiagnosticWindow::drawStatusPanel(const StatusPanelDrawing& panel) {
  setControlText(control_id::kMessageLine, panel.message);
  repaintControl(control_id::kMessageLine);
  for (const StatusLight& light : panel.lights) {
    if (auto* widget = dynamic_cast<LightWidget*>(control(light.controlId))) {
      widget->setColour(QColor(light.colour.red, light.colour.green, light.colour.blue));
      widget->repaint();
    }
  }
  setControlText(control_id::kModeText, panel.modeText);
  repaintControl(control_id::kModeText);
}

void DiagnosticWindow::paintImage(const FingerprintBitmap&) {
  // The area draws the core's screen copy, which is what `image` holds.
  repaintControl(control_id::kImageArea);
}

void DiagnosticWindow::messageBox(std::string_view text, std::string_view caption) {
  showMessageBox(this, QMessageBox::NoIcon, fromView(caption), fromView(text));
}

void DiagnosticWindow::errorBox(std::string_view text, std::string_view caption, std::string_view cause) {
  // The driver's text as given, the likely cause as its own paragraph below.
  showMessageBox(this, QMessageBox::NoIcon, fromView(caption), fromView(text), fromView(cause));
}

int DiagnosticWindow::calibrationPrompt(const CalibrationPromptTexts& texts) {
  const std::optional<DialogTemplate> prompt = loadTemplateOrReport(kCalibrationPromptTemplate, this);
  if (!prompt) return kPromptDeclined;
  CalibrationPromptDialog dialog(*prompt, this);
  dialog.setTexts(texts);
  return dialog.run();
}

QString DiagnosticWindow::imageSaveFolder() const {
  if (!lastImageSaveFolder_.isEmpty() && QDir(lastImageSaveFolder_).exists()) return lastImageSaveFolder_;
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (!pictures.isEmpty() && QDir(pictures).exists()) return pictures;
  return QDir::homePath();
}

std::optional<std::string> DiagnosticWindow::chooseImageSavePath() {
  QFileDialog chooser(this);
  chooser.setOption(QFileDialog::DontUseNativeDialog);
  chooser.setAcceptMode(QFileDialog::AcceptSave);
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setDirectory(imageSaveFolder());
  const QString tiffFiles = QStringLiteral("TIFF Files (*.tif)");
  // "*.*" lists every file, names without a dot too, and keeps the typed
  // name's extension; Qt's pattern for that is "*". The entry still reads
  // "All Files (*.*)".
  chooser.setNameFilters({tiffFiles, QStringLiteral("All Files (*)")});
  if (auto* fileTypes = chooser.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
    fileTypes->setItemText(1, QStringLiteral("All Files (*.*)"));
  }
  chooser.selectNameFilter(tiffFiles);
  // A name typed without an extension is used as typed.
  chooser.setDefaultSuffix(QString());
  chooser.selectFile(QStringLiteral("Finger.tif"));
  chooser.setModal(true);
  if (chooser.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = chooser.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  lastImageSaveFolder_ = QFileInfo(chosen.front()).absolutePath();
  return chosen.front().toStdString();
}

}  // namespace sn::qt
