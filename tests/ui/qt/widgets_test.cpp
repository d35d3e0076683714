// The window's widgets as the model sees them: fonts, geometry, the log's
// literal text and scrolling, the progress bar's clamping, the logo, the tab
// order and Enter on a button. Also run at a device pixel
// ratio of 2.
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include <memory>

#include "ui/qt/dialog_fonts.h"
#include "ui/qt/main_dialog.h"
#include "ui/qt/picture.h"
#include "support/window_rig.h"

using namespace varlo;
using namespace varlo::qt;
using varlo::test::kConfigDir;

namespace {

// The path is relative, so the program must run in the directory that holds the Config folder.
const QString& kConfig = kConfigDir;

// What an area shows when `picture` is drawn on its background.
QImage Composed(const QWidget& area, const QImage& picture) {
  // Sized in device pixels and then given the widget's ratio, so the painter works in logical
  // coordinates and the result can match a grab pixel by pixel.
  QImage expected(area.size() * area.devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
  expected.setDevicePixelRatio(area.devicePixelRatio());
  expected.fill(area.palette().color(area.backgroundRole()));
  QPainter painter(&expected);
  painter.drawImage(QPoint(0, 0), picture);
  return expected;
}

// Converted to the format `Composed` uses, since images in different formats don't compare as
// equal.
QImage Grabbed(QWidget& widget) {
  return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

class WidgetsTest : public QObject {
  Q_OBJECT

private slots:
  void init();
  void cleanup();

  void geometryFollowsTheTemplateAtTheFontsBaseUnits();
  void buttonsAndListsCarryTheControlFontButNotTheLog();
  void tabOrderIsTheTemplatesAndEveryControlIsNamed();
  void logShowsMarkupLiterallyInItsColour();
  void logFollowsNewLines();
  void progressBarKeepsThePositionWithinItsRange();
  void logoIsDrawnAtItsOwnSizeAtTheTopLeft();
  void enterOnAFocusedButtonPressesIt();

private:
  // The rig owns the dialog; `m_dialog` is borrowed from it and valid from `init` to `cleanup`.
  std::unique_ptr<test::WindowRig> m_rig;
  MainDialog* m_dialog = nullptr;
};

// Runs before each test function, so a test starts with a new window, an empty log and a progress
// bar at rest. It waits for the window to be exposed because focus, scrolling and grabbing depend
// on it.
void WidgetsTest::init() {
  m_rig = std::make_unique<test::WindowRig>();
  m_dialog = m_rig->dialog.get();
  m_dialog->show();
  QVERIFY(QTest::qWaitForWindowExposed(m_dialog));
}

// The borrowed pointer goes first; the rig's destructor then ends the workers before it destroys
// the dialog.
void WidgetsTest::cleanup() {
  m_dialog = nullptr;
  m_rig.reset();
}

void WidgetsTest::geometryFollowsTheTemplateAtTheFontsBaseUnits() {
  // The expected units come from the font on this machine and not from fixed numbers, so the test
  // holds for other font metrics too.
  const DialogBaseUnits units = BaseUnitsOf(TemplateFont());
  QCOMPARE(m_dialog->BaseUnits().x, units.x);
  QCOMPARE(m_dialog->BaseUnits().y, units.y);
  const PixelRect client = DialogClientRect(units);
  QCOMPARE(m_dialog->size(), QSize(client.width, client.height));
  // Equal limits are what keep the user from resizing the window.
  QCOMPARE(m_dialog->minimumSize(), m_dialog->maximumSize());
  QVERIFY(!(m_dialog->windowFlags() & Qt::WindowMaximizeButtonHint));
  QVERIFY(m_dialog->windowFlags() & Qt::WindowMinimizeButtonHint);

  for (const TemplateControl& entry : kTemplate102) {
    const PixelRect rect = MapDialogRect(entry.rect, units);
    const QRect actual = m_dialog->Control(entry.id)->geometry();
    QCOMPARE(actual.topLeft(), QPoint(rect.x, rect.y));
    QCOMPARE(actual.width(), rect.width);
    // In a dialog template the height of a drop-down list includes its opened part, so the widget
    // may be lower than that but not higher.
    if (entry.kind == ControlKind::DropDownList)
      QVERIFY(actual.height() <= rect.height);  // the closed field only
    else
      QCOMPARE(actual.height(), rect.height);
  }
}

void WidgetsTest::buttonsAndListsCarryTheControlFontButNotTheLog() {
  for (DialogControl control : kControlFontOrder) {
    const QFont font = m_dialog->Control(control)->font();
    // Arial where it is installed, otherwise its metric twin.
    const QString family = QFontInfo(font).family();
    QVERIFY2(family == QStringLiteral("Arial") || family == QStringLiteral("Liberation Sans"), qPrintable(family));
    QCOMPARE(QFontMetrics(font).height(), kControlFontCellHeight);
    QCOMPARE(font.weight(), QFont::Normal);
    QVERIFY(!font.italic() && !font.underline() && !font.strikeOut());
  }
  auto* log = qobject_cast<QTextEdit*>(m_dialog->Control(DialogControl::Log));
  QVERIFY(log->font() != m_dialog->Control(DialogControl::LoadFirmware)->font());
  // The widget keeps the template's font; the look of the log text comes from the character format
  // of the inserted text, which is checked next.
  QCOMPARE(log->font(), TemplateFont());

  m_dialog->AppendLogText("line\r\n", LogColor::Black);
  QTextCursor cursor(log->document());
  // A cursor reports the format of the character before it, so position 1 reads the first one.
  cursor.setPosition(1);
  const QTextCharFormat format = cursor.charFormat();
  QCOMPARE(format.fontPointSize(), 12.5);
  QCOMPARE(format.fontFamilies().toStringList().value(0), QStringLiteral("Arial"));
  QCOMPARE(format.fontWeight(), int(QFont::Normal));
  QVERIFY(!format.fontUnderline());
}

void WidgetsTest::tabOrderIsTheTemplatesAndEveryControlIsNamed() {
  // In template order, which isn't ascending. The progress bar 1007, the logo 1011 and the link
  // picture 1014 take no tab focus and must not appear.
  const QList<int> expected{1000, 1001, 1005, 1006, 1009, 1013, 1002, 1015, 1003};
  QList<int> chain;
  QWidget* widget = m_dialog->Control(DialogControl::LoadFirmware);
  // The focus chain is a ring, so the walk ends when it is back at its first button; the limit of
  // 20 entries stops it if the named controls repeat without that button coming up. Dropping the 7
  // letters of "control" turns "control1000" into 1000. Inner widgets without such a name are
  // passed over.
  do {
    if (widget->focusPolicy() & Qt::TabFocus) {
      const QString name = widget->objectName();
      if (name.startsWith(QStringLiteral("control"))) chain << name.mid(7).toInt();
    }
    widget = widget->nextInFocusChain();
  } while (widget != m_dialog->Control(DialogControl::LoadFirmware) && chain.size() < 20);
  QCOMPARE(chain, expected);

  // The ampersand marks the shortcut key in the caption and must not reach a screen reader.
  m_dialog->SetButtonCaption(kButtonUpgrade, u"&Upgrade");
  QCOMPARE(m_dialog->Control(DialogControl::Upgrade)->accessibleName(), QStringLiteral("Upgrade"));
  // Buttons are left out because they are named by their caption, as just shown for Upgrade; the
  // other controls have none and need a name of their own.
  for (const TemplateControl& entry : kTemplate102)
    if (entry.kind != ControlKind::PushButton) QVERIFY(!m_dialog->Control(entry.id)->accessibleName().isEmpty());
}

void WidgetsTest::logShowsMarkupLiterallyInItsColour() {
  auto* log = qobject_cast<QTextEdit*>(m_dialog->Control(DialogControl::Log));
  m_dialog->AppendLogText("[09:05:07] ok\r\n", LogColor::Black);
  // An element, an entity, an image and a link: read as HTML, each would change the plain text or
  // the format checked below.
  const std::string hostile = "<b>id</b> &amp; <img src=\"x.png\"> <a href=\"http://x\">y</a>\r\n";
  m_dialog->AppendLogText(hostile, LogColor::Red);

  QCOMPARE(log->toPlainText(),
           QStringLiteral("[09:05:07] ok\n<b>id</b> &amp; <img src=\"x.png\"> <a href=\"http://x\">y</a>\n"));
  // Each log line is a block of its own, and its first fragment carries the line's colour. The
  // "\r\n" at its end has become one block break.
  const QTextBlock first = log->document()->firstBlock();
  const QTextBlock second = first.next();
  QCOMPARE(first.begin().fragment().charFormat().foreground().color(), QColor(0, 0, 0));
  QCOMPARE(second.begin().fragment().charFormat().foreground().color(), QColor(0xFF, 0, 0));
  QVERIFY(!second.begin().fragment().charFormat().isImageFormat());
  QVERIFY(!second.begin().fragment().charFormat().isAnchor());

  // Replaces the whole log. The single space ends no line, so the next text continues behind it: "
  // after".
  m_dialog->SetLogText(" ");
  QCOMPARE(log->toPlainText(), QStringLiteral(" "));
  m_dialog->AppendLogText("after\r\n", LogColor::Black);
  QCOMPARE(log->toPlainText(), QStringLiteral(" after\n"));
}

void WidgetsTest::logFollowsNewLines() {
  auto* log = qobject_cast<QTextEdit*>(m_dialog->Control(DialogControl::Log));
  // Sixty lines are meant to overflow the field; without a scroll range the checks below would
  // prove nothing.
  for (int i = 0; i < 60; ++i) m_dialog->AppendLogText("a line of the log\r\n", LogColor::Black);
  QScrollBar* bar = log->verticalScrollBar();
  // Layout and scrolling may settle only in the event loop, so these checks retry instead of
  // looking once.
  QTRY_VERIFY(bar->maximum() > 0);
  QTRY_COMPARE(bar->value(), bar->maximum());
  // Scrolled back to the top, as a reader would do; the next line must still bring the end into
  // view.
  bar->setValue(0);
  m_dialog->AppendLogText("one more\r\n", LogColor::Red);
  QTRY_COMPARE(bar->value(), bar->maximum());
}

void WidgetsTest::progressBarKeepsThePositionWithinItsRange() {
  auto* bar = qobject_cast<QProgressBar*>(m_dialog->Control(DialogControl::Progress));
  QCOMPARE(bar->minimum(), 0);
  QCOMPARE(bar->maximum(), 100);
  QCOMPARE(bar->value(), 0);
  m_dialog->SetProgressRange(5);
  QCOMPARE(bar->maximum(), 5);
  m_dialog->SetProgressPosition(3);
  QCOMPARE(bar->value(), 3);
  // As a signed int this value is -1, which QProgressBar ignores as out of range and would leave
  // the bar at 3. The limit must therefore be applied while the number is still unsigned.
  m_dialog->SetProgressPosition(0xFFFFFFFFu);  // above the range: a full bar
  QCOMPARE(bar->value(), 5);
  m_dialog->SetProgressPosition(0);
  QCOMPARE(bar->value(), 0);
  // The range can grow again, and the old maximum of 5 must no longer hold the position back.
  m_dialog->SetProgressRange(65535);
  m_dialog->SetProgressPosition(65535);
  QCOMPARE(bar->value(), 65535);
}

void WidgetsTest::logoIsDrawnAtItsOwnSizeAtTheTopLeft() {
  QWidget& area = *m_dialog->Control(DialogControl::Logo);
  const QImage logo = LoadPicture(kConfig + "Logo.png");
  QCOMPARE(logo.size(), QSize(103, 184));
  // The area must be larger than the picture, or a stretched or centred logo could pass the
  // comparison below.
  QVERIFY(area.width() > logo.width() && area.height() > logo.height());
  QCOMPARE(Grabbed(area), Composed(area, logo));
  // The ratio-2 run: twice the device pixels, the same logical picture.
  const double ratio = qEnvironmentVariableIntValue("QT_SCALE_FACTOR") == 2 ? 2.0 : 1.0;
  QCOMPARE(area.devicePixelRatio(), ratio);
  QCOMPARE(area.grab().size(), area.size() * ratio);
}

void WidgetsTest::enterOnAFocusedButtonPressesIt() {
  auto* button = qobject_cast<QPushButton*>(m_dialog->Control(DialogControl::ReplyProbe));
  int clicks = 0;
  // Counts clicks instead of noting one, so that a key press handled twice fails as well.
  connect(button, &QPushButton::clicked, this, [&clicks] { ++clicks; });
  for (DialogControl control : {DialogControl::LoadFirmware, DialogControl::Upgrade, DialogControl::ReplyProbe,
                                DialogControl::StatusRestart, DialogControl::CommandMode, DialogControl::Exit}) {
    auto* each = qobject_cast<QPushButton*>(m_dialog->Control(control));
    // With no default button in the dialog, Enter can't press some button other than the focused
    // one.
    QVERIFY(!each->isDefault());
    QVERIFY(!each->autoDefault());
  }
  button->setFocus();
  // Key_Enter with the keypad modifier is the numeric pad's key; the main one is Key_Return in Qt.
  QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
  QCOMPARE(clicks, 1);
  // Enter must not also accept the dialog, which would close it.
  QVERIFY(m_dialog->isVisible());
}

// Unlike the layout test this one shows real widgets, so it needs a full QApplication.
QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
