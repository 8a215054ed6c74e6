// The SNDIAG dialog's About box from its menu and the context help of its
// controls.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWhatsThis>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "diag/qt/calibration_prompt_dialog.h"
#include "diag/qt/diagnostic_app.h"
#include "diag/qt/diagnostic_window.h"
#include "diag/qt/status_widgets.h"
#include "tests/gui/dialog_gui_fixture.h"

namespace sn::qt {

namespace fs = std::filesystem;

class HelpGuiTest : public DialogGuiTest {
  Q_OBJECT

 private slots:
  void aboutBoxFromTheDialogsMenu();
  void contextHelpShowsTopicsOfControlsWithContexts_data();
  void contextHelpShowsTopicsOfControlsWithContexts();
};

void HelpGuiTest::aboutBoxFromTheDialogsMenu() {
  QStringList texts;
  answerNextModal<QMenu>([&](QMenu* menu) {
    QAction* about = nullptr;
    for (QAction* action : menu->actions()) {
      if (action->text() == QStringLiteral("&About")) about = action;
    }
    QVERIFY(about != nullptr);
    answerNextModal<TemplateDialog>([&](TemplateDialog* box) {
      texts << box->windowTitle();
      for (QLabel* label : box->findChildren<QLabel*>()) texts << label->text();
      saveScreenshot(box, QStringLiteral("05-about.png"));
      qobject_cast<QAbstractButton*>(box->control(1))->click();
    });
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(about).center());
  });
  // A right click on the dialog's background.
  const QPoint background = dialogUnits(*window_, 150, 20);
  QVERIFY(window_->childAt(background) == nullptr);
  QContextMenuEvent event(QContextMenuEvent::Mouse, background, window_->mapToGlobal(background));
  QApplication::sendEvent(window_.get(), &event);
  QCOMPARE(texts, (QStringList{QStringLiteral("About Talpenic Diagnostic"),
                               QStringLiteral("SNDIAG.exe -- Version 1.0.0.8"),
                               QStringLiteral("Fingerprint sensor service tool")}));
}

void HelpGuiTest::contextHelpShowsTopicsOfControlsWithContexts_data() {
  QTest::addColumn<int>("control");
  QTest::addColumn<QString>("title");  // empty: no pop-up
  QTest::newRow("Close button") << control_id::kClose << QStringLiteral("Close");
  QTest::newRow("Test button") << control_id::kTest << QStringLiteral("Test");
  QTest::newRow("image area") << control_id::kImageArea << QStringLiteral("Fingerprint image");
  QTest::newRow("sensor list") << control_id::kSensorSelection << QStringLiteral("Sensor Selection");
  QTest::newRow("label inside the group") << 1008 << QStringLiteral("Open Sensor");
  QTest::newRow("group box") << 1024 << QStringLiteral("Test status");
  QTest::newRow("message line") << control_id::kMessageLine << QString();
  QTest::newRow("mode text") << control_id::kModeText << QString();
  QTest::newRow("second instruction line") << control_id::kInstructionSecondLine << QString();
}

void HelpGuiTest::contextHelpShowsTopicsOfControlsWithContexts() {
  QFETCH(int, control);
  QFETCH(QString, title);
  auto popupShown = [] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible() && QByteArray(widget->metaObject()->className()) == "QWhatsThat") return true;
    }
    return false;
  };
  const std::optional<QString> text = DiagnosticWindow::helpText(control);
  QCOMPARE(text.has_value(), !title.isEmpty());
  if (text) QVERIFY2(text->startsWith(QStringLiteral("<b>") + title + QStringLiteral("</b>")), qPrintable(*text));

  // The caption's help button, then a click on the control.
  QWidget* widget = window_->control(control);
  QWhatsThis::enterWhatsThisMode();
  QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  QCOMPARE(popupShown(), !title.isEmpty());
  QWhatsThis::hideText();
  if (QWhatsThis::inWhatsThisMode()) QWhatsThis::leaveWhatsThisMode();

  // F1 on the focused control, where it takes the focus.
  if (widget->focusPolicy() != Qt::NoFocus) {
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_F1);
    QCOMPARE(popupShown(), !title.isEmpty());
    QWhatsThis::hideText();
  }
}

}  // namespace sn::qt

SN_DIALOG_GUI_TEST_MAIN(sn::qt::HelpGuiTest)

#include "sndiag_gui_help_test.moc"
