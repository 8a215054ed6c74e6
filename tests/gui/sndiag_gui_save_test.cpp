// The SNDIAG dialog's Save Image: the file it writes and its chooser (the
// proposed name, the file types, the folder it starts in).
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

class SaveImageGuiTest : public DialogGuiTest {
  Q_OBJECT

 private slots:
  void saveImageWritesTheShownImageAsTiff();
  void saveImageChooserProposesFingerTifAndKeepsTypedNames();
  void saveImageChooserAllFilesListsNamesWithoutADot();
  void saveImageChooserStartsInTheLastFolderElsePicturesElseHome();
};

void SaveImageGuiTest::saveImageWritesTheShownImageAsTiff() {
  runTest();
  const QString path = QString::fromStdString(machine_->path("saved.tif"));
  answerNextModal<QFileDialog>([&](QFileDialog* chooser) {
    QCOMPARE(chooser->acceptMode(), QFileDialog::AcceptSave);
    QCOMPARE(fileTypes(chooser),
             (QStringList{QStringLiteral("TIFF Files (*.tif)"), QStringLiteral("All Files (*.*)")}));
    QCOMPARE(chooser->selectedNameFilter(), QStringLiteral("TIFF Files (*.tif)"));
    QCOMPARE(chooser->defaultSuffix(), QString());
    QVERIFY(!chooser->testOption(QFileDialog::DontConfirmOverwrite));
    QVERIFY(chooser->isModal());
    QCOMPARE(chooser->parentWidget(), window_.get());
    chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
    pressSave(chooser);
  });
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  QVERIFY(fs::exists(path.toStdString()));

  // libtiff reads a 300 x 300 8-bit grey image with the dialog's pixels.
  const TiffImage saved = readTiff(path.toStdString());
  QCOMPARE(saved.width, 300u);
  QCOMPARE(saved.height, 300u);
  QCOMPARE(saved.bitsPerSample, std::uint16_t{8});
  QCOMPARE(saved.samplesPerPixel, std::uint16_t{1});
  const FingerprintBitmap& image = *window_->core().image();
  QCOMPARE(saved.pixels.size(), image.pixelBytes());
  QVERIFY(std::equal(saved.pixels.begin(), saved.pixels.end(), image.pixels()));
}

void SaveImageGuiTest::saveImageChooserProposesFingerTifAndKeepsTypedNames() {
  const QString directory = QString::fromStdString(machine_->path(""));
  QStringList proposed;
  auto choose = [&](const QString& typed) {
    answerNextModal<QFileDialog>([&, typed](QFileDialog* chooser) {
      auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      proposed << name->text();
      chooser->setDirectory(directory);
      name->setText(typed);
      pressSave(chooser);
    });
  };
  // A name typed without an extension is written as typed.
  choose(QStringLiteral("finger"));
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  QVERIFY(fs::exists(machine_->path("finger")));
  QVERIFY(!fs::exists(machine_->path("finger.tif")));

  // An existing file is overwritten only after the chooser's question.
  const auto before = fs::last_write_time(machine_->path("finger"));
  bool asked = false;
  answerNextModal<QFileDialog>([&](QFileDialog* chooser) {
    auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    proposed << name->text();
    chooser->setDirectory(directory);
    name->setText(QStringLiteral("finger"));
    answerNextModal<QMessageBox>([&](QMessageBox* question) {
      asked = true;
      question->button(QMessageBox::Yes)->click();
    });
    pressSave(chooser);
  });
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  QVERIFY(asked);
  QVERIFY(fs::last_write_time(machine_->path("finger")) >= before);
  QCOMPARE(proposed, (QStringList{QStringLiteral("Finger.tif"), QStringLiteral("Finger.tif")}));

  // Cancelling writes nothing and shows nothing.
  answerNextModal<QFileDialog>([](QFileDialog* chooser) { chooser->reject(); });
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  QVERIFY(!fs::exists(machine_->path("Finger.tif")));
}

void SaveImageGuiTest::saveImageChooserAllFilesListsNamesWithoutADot() {
  const std::string folder = machine_->path("images");
  const QStringList all{QStringLiteral("Finger.tif"), QStringLiteral("finger"), QStringLiteral("notes.txt")};
  for (const QString& name : all) machine_->writeFile("images/" + name.toStdString(), "x");
  QStringList types, tiffListed, allListed;
  QString nameAfterChoosingAll;
  answerNextModal<QFileDialog>([&](QFileDialog* chooser) {
    chooser->setDirectory(QString::fromStdString(folder));
    types = fileTypes(chooser);
    // The folder is read in the background; each wait ends once it is listed
    // (the bound only against a listing that never comes).
    (void)QTest::qWaitFor([&] { return listedNames(chooser).size() == 1; }, 60000);
    tiffListed = listedNames(chooser);
    auto* typeList = chooser->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    if (typeList != nullptr) {
      typeList->setCurrentIndex(1);
      emit typeList->activated(1);
    }
    (void)QTest::qWaitFor([&] { return listedNames(chooser) == all; }, 60000);
    allListed = listedNames(chooser);
    nameAfterChoosingAll = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
    chooser->reject();
  });
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  QCOMPARE(types, (QStringList{QStringLiteral("TIFF Files (*.tif)"), QStringLiteral("All Files (*.*)")}));
  QCOMPARE(tiffListed, QStringList{QStringLiteral("Finger.tif")});
  QCOMPARE(allListed, all);
  QCOMPARE(nameAfterChoosingAll, QStringLiteral("Finger.tif"));
}

void SaveImageGuiTest::saveImageChooserStartsInTheLastFolderElsePicturesElseHome() {
  const QString home = QString::fromStdString(machine_->path("home"));
  const QString elsewhere = QString::fromStdString(machine_->path("elsewhere"));
  QVERIFY(QDir().mkpath(home));
  QVERIFY(QDir().mkpath(elsewhere));
  ScopedEnvironment homeVariable("HOME", QFile::encodeName(home));
  ScopedEnvironment configVariable("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
  QStringList started;
  // Notes where the chooser starts; saves into `folder` when one is given.
  auto save = [&](const QString& folder) {
    answerNextModal<QFileDialog>([&, folder](QFileDialog* chooser) {
      started << chooser->directory().absolutePath();
      if (folder.isEmpty()) {
        chooser->reject();
        return;
      }
      chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(folder + QStringLiteral("/saved.tif"));
      pressSave(chooser);
    });
    QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  };
  save(QString());  // no Pictures folder yet: home
  QVERIFY(QDir(home).mkdir(QStringLiteral("Pictures")));
  save(QString());  // Pictures
  save(elsewhere);  // Pictures, and the save goes elsewhere
  save(QString());  // the folder of that save
  QVERIFY(fs::exists(elsewhere.toStdString() + "/saved.tif"));
  const QString pictures = home + QStringLiteral("/Pictures");
  QCOMPARE(started, (QStringList{home, pictures, pictures, elsewhere}));
  QVERIFY(!started.contains(QDir::currentPath()));
}

}  // namespace sn::qt

SN_DIALOG_GUI_TEST_MAIN(sn::qt::SaveImageGuiTest)

#include "sndiag_gui_save_test.moc"
