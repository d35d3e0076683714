// The real window wired to the dialog model and the in-process emulator: what
// a technician sees from opening to a finished upgrade, and how it ends.
#include <QComboBox>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "platform/utf.h"
#include "ui/qt/picture.h"
#include "support/window_rig.h"

using namespace varlo;
using namespace varlo::qt;
using varlo::test::AnswerFileChooser;
using varlo::test::kConfigDir;
using varlo::test::WindowRig;

namespace {

// Expected strings are read from the model's own texts, so the checks hold whatever the configured
// wording is. `block` selects the language and `position` the text within it; the explicit size
// means the conversion needs no terminator.
QString Text(const WindowRig& rig, unsigned position, int block) {
  const std::u16string& text = rig.dialog->Model().Texts().Text(position, static_cast<std::size_t>(block));
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Ask only for controls that are push buttons: the cast gives null for any other class, and the
// reference is formed from its result directly.
QPushButton& Button(const WindowRig& rig, DialogControl control) {
  return *qobject_cast<QPushButton*>(rig.dialog->Control(control));
}
QComboBox& Combo(const WindowRig& rig, DialogControl control) {
  return *qobject_cast<QComboBox*>(rig.dialog->Control(control));
}

// Paints what the area should look like, the picture unscaled at the top left over the area's
// background colour, and compares that with a grab of the real widget pixel by pixel.
bool ShowsPicture(QWidget& area, const QString& file) {
  // The buffer is sized in device pixels: a 100x40 area at ratio 2 needs 200x80. With the ratio
  // set on the image as well, the painter still works in the widget's own coordinates.
  QImage expected(area.size() * area.devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
  expected.setDevicePixelRatio(area.devicePixelRatio());
  expected.fill(area.palette().color(area.backgroundRole()));
  // The painter is a temporary, so painting has ended by the time the image is compared.
  QPainter(&expected).drawImage(QPoint(0, 0), LoadPicture(kConfigDir + file));
  return area.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied) == expected;
}

// The bytes come from a generator with a fixed seed, so each run writes the same content for a
// given size. The stream is a temporary too: the file is flushed and closed before its path is
// returned.
QString WriteImage(const QTemporaryDir& dir, const QString& name, std::size_t bytes) {
  std::vector<char> data(bytes);
  std::mt19937 random(7);
  for (char& byte : data) byte = static_cast<char>(random() & 0xFF);
  const QString path = dir.filePath(name);
  std::ofstream(path.toStdString(), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

// QVERIFY returns from the function it stands in, so a failure here is recorded but the calling
// test goes on with its next line.
void Show(WindowRig& rig) {
  rig.dialog->show();
  QVERIFY(QTest::qWaitForWindowExposed(rig.dialog.get()));
}

// Ticks by hand instead of waiting for the timer's interval, then polls with the event loop
// running. This only promises that the model is linked; a test that needs the connect line in the
// log waits for that separately.
void Link(WindowRig& rig) {
  rig.TickLinkTimer();
  QTRY_VERIFY(rig.dialog->Model().LinkUp());
}

// The answer is arranged before the click because an open chooser holds the click until it closes.
// Callers that need the image still wait for the loaded flag or the log line afterwards.
void LoadFirmware(WindowRig& rig, const QString& path) {
  AnswerFileChooser(path);
  Button(rig, DialogControl::LoadFirmware).click();
}

}  // namespace

// Qt Test runs each private slot as a test of its own, except the `_data` slots, which supply the
// rows for the test they are named after. Each test builds its own rig, so no log line, link or
// loaded image carries over to the next.
class WindowTest : public QObject {
  Q_OBJECT

private slots:
  void openingState_data();
  void openingState();
  void linkShowsOnAndTheConnectLineAndRemovalTurnsItOff();
  void deviceTextIsShownLiterally();
  void masterUpgradeRunsToTheEndWithAFullBar();
  void languageSwitchRelabelsWhileListsAndOldLinesStay();
  void targetChangeLogsAndAsksForTheFileAgain();
  void cancelledChooserLoadsNothing();
  void fileButtonWhileBusyOpensNoChooser();
  void endingTheDialogClosesTheModel_data();
  void endingTheDialogClosesTheModel();
  void escapeDuringAnUpgradeEndsAtOnce();
};

// Each row pairs the UI language given to the rig with the text block that must be chosen for it:
// 0x0409 leads to block 0, 0x0804 to block 1.
void WindowTest::openingState_data() {
  QTest::addColumn<int>("uiLanguage");
  QTest::addColumn<int>("block");
  QTest::newRow("English UI") << 0x0409 << 0;
  QTest::newRow("Chinese UI") << 0x0804 << 1;
}

void WindowTest::openingState() {
  QFETCH(int, uiLanguage);
  QFETCH(int, block);
  WindowRig rig({}, static_cast<std::uint16_t>(uiLanguage));
  Show(rig);
  MainDialog& dialog = *rig.dialog;

  QCOMPARE(dialog.windowTitle(), Text(rig, kTextWindowTitle, block));
  for (const ButtonText& caption : kButtonTexts) {
    QCOMPARE(Button(rig, ControlOf(caption.button)).text(), Text(rig, caption.position, block));
    QCOMPARE(Button(rig, ControlOf(caption.button)).accessibleName(), Text(rig, caption.position, block));
  }
  QComboBox& languages = Combo(rig, DialogControl::Language);
  QCOMPARE(languages.count(), int(dialog.Model().Texts().blockCount));
  QCOMPARE(languages.currentIndex(), block);
  // Entry 1 carries the name from block 1 in both rows: a language is listed under its own name,
  // not under a translation into the current one.
  QCOMPARE(languages.itemText(1), Text(rig, kTextLanguageName, 1));

  // Target names come from the first block whatever the language.
  QComboBox& targets = Combo(rig, DialogControl::Target);
  QCOMPARE(targets.count(), 2);
  QCOMPARE(targets.itemText(0), Text(rig, kTextFirstTargetName, 0));
  QCOMPARE(targets.itemText(1), Text(rig, kTextFirstTargetName + 1, 0));
  // The second target is preselected, and the list and the model must agree on it from the start,
  // before any choice by the user.
  QCOMPARE(targets.currentIndex(), 1);
  QCOMPARE(dialog.Model().TargetIndex(), 1);

  QVERIFY(ShowsPicture(*dialog.Control(DialogControl::LinkPicture), QStringLiteral("OFF.png")));
  QVERIFY(ShowsPicture(*dialog.Control(DialogControl::Logo), QStringLiteral("Logo.png")));
  QVERIFY(dialog.windowIcon().availableSizes().contains(QSize(32, 32)));
  // The timer has to run as soon as the window is open. The other tests tick by hand, so this is
  // the place that pins the real interval.
  QVERIFY(dialog.LinkTimer().isActive());
  QCOMPARE(dialog.LinkTimer().interval(), 500);
  QCOMPARE(rig.LogText(), QString());
  QCOMPARE(QApplication::focusWidget(), dialog.Control(DialogControl::LoadFirmware));
}

void WindowTest::linkShowsOnAndTheConnectLineAndRemovalTurnsItOff() {
  WindowRig rig;
  Show(rig);
  Link(rig);
  // The link can be up in the model before its line is in the view, so the line is waited for as
  // well.
  QTRY_VERIFY(rig.LogText().contains(Text(rig, 13, 0)));
  QVERIFY(ShowsPicture(*rig.dialog->Control(DialogControl::LinkPicture), QStringLiteral("ON.png")));
  const QTextBlock connected = rig.Log().document()->firstBlock();
  // Comparing the end only leaves the bracketed prefix of the line open, while the text after it
  // must match exactly.
  QVERIFY(connected.text().endsWith(QStringLiteral("] ") + Text(rig, 13, 0)));
  QCOMPARE(connected.begin().fragment().charFormat().foreground().color(), QColor(0, 0, 0));

  rig.backend.Unplug();  // the notice comes from the backend's side
  // Waiting for the removal line comes first; once it is shown, the link state and the picture
  // must already have changed, so they are checked without polling.
  QTRY_VERIFY(rig.LogText().contains(Text(rig, 14, 0)));
  QVERIFY(!rig.dialog->Model().LinkUp());
  QVERIFY(ShowsPicture(*rig.dialog->Control(DialogControl::LinkPicture), QStringLiteral("OFF.png")));
}

// The identity holds tags, an entity, an image and a link. Finding the raw string in the log shows
// that no character was consumed as markup, and the walk over the fragments shows that none of it
// turned into formatting.
void WindowTest::deviceTextIsShownLiterally() {
  EmulatorOptions options;
  options.identity = "<b>Varlo</b> &amp; <img src=\"x\"> <a href=\"y\">z</a>";
  WindowRig rig(options);
  Show(rig);
  Link(rig);
  QTRY_VERIFY(rig.LogText().contains(QString::fromStdString(options.identity)));
  for (QTextBlock block = rig.Log().document()->begin(); block.isValid(); block = block.next())
    for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
      QVERIFY(!fragment.fragment().charFormat().isImageFormat());
      QVERIFY(!fragment.fragment().charFormat().isAnchor());
      QVERIFY(fragment.fragment().charFormat().fontWeight() == QFont::Normal);
    }
}

void WindowTest::masterUpgradeRunsToTheEndWithAFullBar() {
  WindowRig rig;
  Show(rig);
  Link(rig);
  QTemporaryDir dir;
  // 6144 - 10 = 6134 bytes, that is five full pages of 1024 and a last one of 1014. The 6 pages
  // expected below therefore include the short one.
  const QString path = WriteImage(dir, QStringLiteral("master.bin"), 6 * 1024 - 10);
  LoadFirmware(rig, path);
  QTRY_VERIFY(rig.LogText().contains(Text(rig, 12, 0) + QStringLiteral(" master.bin")));

  Button(rig, DialogControl::Upgrade).click();
  // The upgrade gets 30 seconds instead of the default wait, since it runs through to its closing
  // line.
  QTRY_VERIFY_WITH_TIMEOUT(rig.LogText().contains(Text(rig, 18, 0)), 30000);
  QVERIFY(!rig.LogText().contains(Text(rig, 17, 0)));
  // Without this, a bar with an empty range would pass the next comparison as 0 == 0.
  QVERIFY(rig.Progress().maximum() > 0);
  QCOMPARE(rig.Progress().value(), rig.Progress().maximum());
  // The snapshot is taken only after the workers have ended, so its counts can no longer change.
  rig.dialog->Model().WaitUntilWorkersEnd();
  const EmulatorRecord record = rig.emulator.Snapshot();
  QVERIFY(record.violations.empty());
  QCOMPARE(record.Unit(0xE4)->pagesWritten, std::uint64_t{6});
  QCOMPARE(record.Unit(0xE4)->upgradesCompleted, std::uint64_t{1});
}

void WindowTest::languageSwitchRelabelsWhileListsAndOldLinesStay() {
  WindowRig rig;
  Show(rig);
  Link(rig);
  QTRY_VERIFY(rig.LogText().contains(Text(rig, 13, 0)));
  const QString before = rig.LogText();
  QStringList targetsBefore;
  for (int i = 0; i < Combo(rig, DialogControl::Target).count(); ++i) targetsBefore << Combo(rig, DialogControl::Target).itemText(i);

  QComboBox& languages = Combo(rig, DialogControl::Language);
  languages.setFocus();
  QTest::keyClick(&languages, Qt::Key_Down);  // the user's choice: entry 1
  QCOMPARE(rig.dialog->Model().CurrentLanguage(), 1);
  QCOMPARE(rig.dialog->windowTitle(), Text(rig, kTextWindowTitle, 1));
  for (const ButtonText& caption : kButtonTexts)
    QCOMPARE(Button(rig, ControlOf(caption.button)).text(), Text(rig, caption.position, 1));
  // Entry 0 still shows block 0's name although block 1 is now current.
  QCOMPARE(languages.itemText(0), Text(rig, kTextLanguageName, 0));
  QStringList targetsAfter;
  for (int i = 0; i < Combo(rig, DialogControl::Target).count(); ++i) targetsAfter << Combo(rig, DialogControl::Target).itemText(i);
  QCOMPARE(targetsAfter, targetsBefore);

  Button(rig, DialogControl::Upgrade).click();  // linked, no file: the refusal in the new language
  // Only the part added since `before` is searched, so an earlier line cannot satisfy the check.
  // The next check then shows that the old lines were left as they were, not translated.
  QTRY_VERIFY(rig.LogText().mid(before.size()).contains(Text(rig, 16, 1)));
  QVERIFY(rig.LogText().startsWith(before));
}

void WindowTest::targetChangeLogsAndAsksForTheFileAgain() {
  WindowRig rig;
  Show(rig);
  Link(rig);
  QTemporaryDir dir;
  LoadFirmware(rig, WriteImage(dir, QStringLiteral("any.bin"), 1024));
  QTRY_VERIFY(rig.dialog->Model().Image().loaded);

  QComboBox& targets = Combo(rig, DialogControl::Target);
  targets.setFocus();
  QTest::keyClick(&targets, Qt::Key_Up);  // entry 0, the control panel
  QCOMPARE(rig.dialog->Model().TargetIndex(), 0);
  // The log ends in an empty block after its last line break, so the newest line is the block
  // before the last.
  const QTextBlock selected = rig.Log().document()->lastBlock().previous();
  // The word and the target's name are joined without a space, and unlike the connect line this
  // one has no bracketed prefix.
  QCOMPARE(selected.text(), QStringLiteral("Selected") + Text(rig, kTextFirstTargetName, 0));
  QCOMPARE(selected.begin().fragment().charFormat().foreground().color(), QColor(0, 0, 0));
  // Changing the target drops the loaded image, which is why the upgrade below is refused with the
  // same text as when no file was ever chosen, this time checked for its red colour.
  QVERIFY(!rig.dialog->Model().Image().loaded);

  Button(rig, DialogControl::Upgrade).click();
  QTRY_VERIFY(rig.Log().document()->lastBlock().previous().text().endsWith(Text(rig, 16, 0)));
  QCOMPARE(rig.Log().document()->lastBlock().previous().begin().fragment().charFormat().foreground().color(),
           QColor(0xFF, 0, 0));
}

// A null path plays the user closing the chooser without a choice. The dialog itself must stay
// open.
void WindowTest::cancelledChooserLoadsNothing() {
  WindowRig rig;
  Show(rig);
  LoadFirmware(rig, QString());
  QVERIFY(!rig.dialog->Model().Image().loaded);
  QVERIFY(rig.dialog->isVisible());
}

void WindowTest::fileButtonWhileBusyOpensNoChooser() {
  WindowRig rig;
  Show(rig);
  // Holds the device's claim as a running job would, without needing a real upgrade to be caught
  // at the right moment.
  rig.dialog->Model().Device().Claim().Take();
  bool chooserOpened = false;
  // Should a chooser open, it is closed again so the click returns.
  QTimer::singleShot(0, [&] {
    if (auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      chooserOpened = true;
      chooser->reject();
    }
  });
  Button(rig, DialogControl::LoadFirmware).click();
  // With no chooser open, the timer's check runs here at the latest, finds no file dialog and
  // leaves the flag false. It must run inside this test, as it refers to the local flag.
  QCoreApplication::processEvents();
  QVERIFY(!chooserOpened);
  // Gives the claim back before the rig is torn down.
  rig.dialog->Model().Device().Claim().EndRun();
}

void WindowTest::endingTheDialogClosesTheModel_data() {
  QTest::addColumn<int>("way");
  QTest::newRow("exit button") << 0;
  QTest::newRow("escape") << 1;
  QTest::newRow("enter off a button") << 2;
  QTest::newRow("close box") << 3;
}

void WindowTest::endingTheDialogClosesTheModel() {
  QFETCH(int, way);
  WindowRig rig;
  Show(rig);
  switch (way) {
    case 0: Button(rig, DialogControl::Exit).click(); break;
    case 1: QTest::keyClick(rig.dialog.get(), Qt::Key_Escape); break;
    case 2:
      // At opening the focus is on the load button, so it is moved to the target list first; the
      // row is about Enter pressed away from a button.
      rig.dialog->Control(DialogControl::Target)->setFocus();
      QTest::keyClick(rig.dialog->Control(DialogControl::Target), Qt::Key_Return);
      break;
    default: QVERIFY(rig.dialog->close()); break;
  }
  QVERIFY(!rig.dialog->isVisible());
  QVERIFY(!rig.dialog->LinkTimer().isActive());
  // A worker's late line does not reach the window any more.
  rig.dialog->Model().Events().Log(LOG_UPGRADE_DONE);
  // Gives a queued line time to arrive. The log was empty at opening and nothing was linked, so it
  // must still be empty.
  QTest::qWait(20);
  QCOMPARE(rig.LogText(), QString());
}

void WindowTest::escapeDuringAnUpgradeEndsAtOnce() {
  WindowRig rig;
  Show(rig);
  Link(rig);
  QTemporaryDir dir;
  // 64 pages make the run long enough to be still going when the bar reaches 2.
  LoadFirmware(rig, WriteImage(dir, QStringLiteral("master.bin"), 64 * 1024));
  QTRY_VERIFY(rig.dialog->Model().Image().loaded);
  Button(rig, DialogControl::Upgrade).click();
  QTRY_VERIFY(rig.Progress().value() >= 2);
  QVERIFY(rig.dialog->Model().WorkerRunning());

  QTest::keyClick(rig.dialog.get(), Qt::Key_Escape);
  QVERIFY(!rig.dialog->isVisible());
  // Log and bar are captured right after the window closes, while the worker may still be writing.
  // They are compared again once it has ended and its queued events have been delivered.
  const QString atEnd = rig.LogText();
  const int positionAtEnd = rig.Progress().value();
  // The worker goes on without the window; nothing of it is shown.
  rig.dialog->Model().WaitUntilWorkersEnd();
  QCoreApplication::processEvents();
  QCOMPARE(rig.LogText(), atEnd);
  QCOMPARE(rig.Progress().value(), positionAtEnd);
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
