// The main dialog's window (template 101): the Qt view of DiagnosticDialog.
// It builds the controls from the template, forwards the buttons, the list
// selection and help requests to the core, and draws what the core shows:
// the status panel at once, the image from its screen copy, the logo from
// bitmap 110. Ending it (Close, Escape, the close box) ends the modal run;
// destroying it destroys the core, which shuts the drivers down.
#pragma once

#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "diag/dialog.h"
#include "diag/dialog_view.h"
#include "diag/qt/diagnosis_window.h"
#include "diag/qt/startup_notice_window.h"
#include "diag/qt/template_dialog.h"

class QMenu;

namespace sn::qt {

class ImageAnalysisWindow;
class LiveViewWindow;

class DiagnosticWindow : public TemplateDialog, public DialogView {
 public:
  // REQUIRES: `dialogTemplate` is template 101.
  explicit DiagnosticWindow(const DialogTemplate& dialogTemplate, QWidget* parent = nullptr);
  ~DiagnosticWindow() override;

  // The dialog initialisation: the core's start-up, once, before the dialog
  // is first shown. exec() runs it when it has not run yet.
  void onInitDialog();
  int exec() override;

  DiagnosticDialog& core() { return *core_; }

  // The About box (template 116), modal over the dialog.
  void showAboutBox();
  // The Diagnosis window over the dialog, with a diagnosis made now (the
  // doctor's, plus what this dialog knows of its own sensor); made again
  // when it is open already.
  void showDiagnosis();
  DiagnosisWindow* diagnosisWindow() const { return diagnosis_; }
  // The start-up notice, once per dialog, when the start-up found something
  // to say and the registry does not turn it off; exec() shows it as soon as
  // the dialog runs. Null when not shown (or closed).
  void showStartupNotice();
  StartupNoticeWindow* startupNotice() const { return notice_; }
  // The dialog's own menu: About, Diagnosis..., Image Analysis...,
  // Live View..., then Save Service Report...
  void fillContextMenu(QMenu& menu);
  // The Image Analysis window beside the dialog, showing the checks of the
  // image shown now; one window, raised again on each request.
  ImageAnalysisWindow* showImageAnalysis();
  // The Live View window beside the dialog, streaming from the selected
  // sensor; one window, raised (and its stream started) on each request.
  LiveViewWindow* showLiveView();
  LiveViewWindow* liveView() const { return liveView_; }
  // Stops the live stream, if one runs, before something else uses the
  // sensor: returns once no capture runs. `why` is shown in the window.
  void stopLiveView(const QString& why);

  // Where the service report goes and whether it holds the fingerprint image.
  struct ServiceReportTarget {
    std::string path;
    bool withFinger = false;
  };
  // "Save Service Report...": asks where (chooseServiceReportTarget), stops
  // the live stream, gathers the report of the selected sensor and writes it
  // whole, then says where it went, or why it could not be written.
  void saveServiceReport();
  // The Save As chooser of the service report, with its "Include fingerprint
  // image" box (off until ticked), proposing `proposedName` in the folder of
  // the last report, else Documents, else the home folder; nullopt when
  // cancelled. Tests answer it without the window.
  virtual std::optional<ServiceReportTarget> chooseServiceReportTarget(const QString& proposedName);
  // The help request of a control: its topic as a pop-up at `globalPos`;
  // nothing for a control without a help context or topic.
  void onHelpInfo(int controlId, const QPoint& globalPos);
  // The topic text shown for a control, read from the help file beside the
  // program; nullopt when the control has no help.
  static std::optional<QString> helpText(int controlId);

  // DialogView.
  void setControlText(int controlId, std::string_view text) override;
  void showControl(int controlId, bool show) override;
  void applyPanelFont(int controlId) override;
  void focusControl(int controlId) override;
  void addSensorEntry(std::string_view text) override;
  void setSensorSelection(int position) override;
  int sensorSelection() override;
  void drawStatusPanel(const StatusPanelDrawing& panel) override;
  void paintImage(const FingerprintBitmap& image) override;
  void messageBox(std::string_view text, std::string_view caption) override;
  // The cause as the box's second paragraph. In every box of the dialog
  // Ctrl+C copies the caption and the whole text.
  void errorBox(std::string_view text, std::string_view caption, std::string_view cause) override;
  int calibrationPrompt(const CalibrationPromptTexts& texts) override;
  std::optional<std::string> chooseImageSavePath() override;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The panel fonts follow their controls' sizes, which follow the window's.
  void controlsPlaced() override;

 private:
  void connectControls();
  // Draws a control now, even while a handler keeps the thread busy.
  void repaintControl(int controlId);
  // Where the Save As chooser starts: the folder of the last image saved,
  // else the user's Pictures folder, else the home folder; never the
  // working directory the program happened to start in.
  QString imageSaveFolder() const;
  QString reportSaveFolder() const;

  std::unique_ptr<DiagnosticDialog> core_;
  std::set<int> panelFontControls_;
  QPointer<DiagnosisWindow> diagnosis_;
  QPointer<StartupNoticeWindow> notice_;
  bool noticeConsidered_ = false;
  bool initialised_ = false;
  ImageAnalysisWindow* imageAnalysis_ = nullptr;  // a child of the dialog
  LiveViewWindow* liveView_ = nullptr;            // a child of the dialog
  QString lastImageSaveFolder_;
  QString lastReportSaveFolder_;
};

}  // namespace sn::qt
