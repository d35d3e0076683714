// The window's pure parts: template 102 in pixels at known base units, the
// base units from font metrics, and the pictures' alpha.
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/trace.h"
#include "ui/qt/dialog_template.h"
#include "ui/qt/picture.h"
#include "ui/qt/trace_category.h"

using namespace varlo::qt;

// Lets the rectangle travel through the test table's columns and QFETCH.
Q_DECLARE_METATYPE(varlo::qt::PixelRect)

class LayoutTest : public QObject {
  Q_OBJECT

private slots:
  void controlInPixels_data();
  void controlInPixels();
  void dialogInPixels();
  void baseUnits_data();
  void baseUnits();
  void mulDivRoundsHalfAwayFromZero();

  void premultiply_data();
  void premultiply();
  void premultiplyWalksRowsByPitchOnly();
  void premultiplyLeavesOtherDepthsAndEmptyPictures();
  void loadedPictureIsPremultipliedByIntegerDivision();
  void missingPictureIsNull();

  void traceIsOffUnlessTheRulesEnableIt();
};

// Two sets of base units per control, because one alone could hide a rounding error. The common
// width is 50 units: 50·6/4 = 75 exactly, but 50·7/4 = 87.5, which goes up to 88. The common
// height is 14 units: 14·13/8 = 22.75 gives 23, and 14·14/8 = 24.5 gives 25.
void LayoutTest::controlInPixels_data() {
  QTest::addColumn<int>("id");
  QTest::addColumn<PixelRect>("at6x13");
  QTest::addColumn<PixelRect>("at7x14");
  // Worked by hand from the template: x × bx / 4 and y × by / 8, halves up.
  QTest::newRow("1000 file") << 1000 << PixelRect{263, 23, 75, 23} << PixelRect{306, 25, 88, 25};
  QTest::newRow("1001 upgrade") << 1001 << PixelRect{521, 24, 75, 23} << PixelRect{607, 26, 88, 25};
  QTest::newRow("1005 command") << 1005 << PixelRect{402, 278, 75, 23} << PixelRect{469, 299, 88, 25};
  QTest::newRow("1006 exit") << 1006 << PixelRect{518, 278, 75, 23} << PixelRect{604, 299, 88, 25};
  QTest::newRow("1007 progress") << 1007 << PixelRect{173, 245, 422, 23} << PixelRect{201, 264, 492, 25};
  QTest::newRow("1009 log") << 1009 << PixelRect{173, 54, 422, 185} << PixelRect{201, 58, 492, 200};
  QTest::newRow("1011 logo") << 1011 << PixelRect{11, 11, 155, 299} << PixelRect{12, 12, 180, 322};
  // A height of 30 units: 30·13/8 = 48.75 gives 49, and 30·14/8 = 52.5 gives 53.
  QTest::newRow("1013 language") << 1013 << PixelRect{293, 278, 75, 49} << PixelRect{341, 299, 88, 53};
  QTest::newRow("1014 link") << 1014 << PixelRect{173, 275, 78, 23} << PixelRect{201, 296, 91, 25};
  QTest::newRow("1002 probe") << 1002 << PixelRect{350, 23, 75, 23} << PixelRect{408, 25, 88, 25};
  QTest::newRow("1015 target") << 1015 << PixelRect{176, 24, 75, 49} << PixelRect{205, 26, 88, 53};
  QTest::newRow("1003 status") << 1003 << PixelRect{434, 24, 75, 23} << PixelRect{506, 26, 88, 25};
}

void LayoutTest::controlInPixels() {
  QFETCH(int, id);
  QFETCH(PixelRect, at6x13);
  QFETCH(PixelRect, at7x14);
  const auto control = FindTemplateControl(id);
  // The check above leaves the function for an unknown id, so the optional holds a value here.
  QVERIFY(control.has_value());
  QCOMPARE(MapDialogRect(control->rect, {6, 13}), at6x13);
  QCOMPARE(MapDialogRect(control->rect, {7, 14}), at7x14);
}

// The client area is 426 by 199 units: 426·6/4 = 639 and 199·13/8 = 323.375, then 426·7/4 = 745.5,
// up to 746, and 199·14/8 = 348.25.
void LayoutTest::dialogInPixels() {
  QCOMPARE(DialogClientRect({6, 13}), (PixelRect{0, 0, 639, 323}));
  QCOMPARE(DialogClientRect({7, 14}), (PixelRect{0, 0, 746, 348}));
  // Twelve is also the number of rows in the table above, so a control added to the template fails
  // here until it gets a row.
  QCOMPARE(kTemplate102.size(), std::size_t{12});
  QVERIFY(!FindTemplateControl(1004).has_value());
}

void LayoutTest::baseUnits_data() {
  QTest::addColumn<int>("alphabetWidth");
  QTest::addColumn<int>("cellHeight");
  QTest::addColumn<int>("x");
  QTest::addColumn<int>("y");
  // The width is that of the 52 upper and lower case letters together, and x is their rounded
  // average: 312/52 = 6, 337/52 = 6.48 and 338/52 = 6.5. The height passes through unchanged.
  QTest::newRow("exactly 6") << 312 << 13 << 6 << 13;
  QTest::newRow("6.48 rounds down") << 337 << 13 << 6 << 13;
  QTest::newRow("6.5 rounds up") << 338 << 14 << 7 << 14;
  QTest::newRow("7") << 364 << 15 << 7 << 15;
}

void LayoutTest::baseUnits() {
  QFETCH(int, alphabetWidth);
  QFETCH(int, cellHeight);
  QFETCH(int, x);
  QFETCH(int, y);
  const DialogBaseUnits units = BaseUnitsFromMetrics(alphabetWidth, cellHeight);
  QCOMPARE(units.x, x);
  QCOMPARE(units.y, y);
}

void LayoutTest::mulDivRoundsHalfAwayFromZero() {
  QCOMPARE(MulDivRound(7, 6, 4), 11);    // 10.5
  QCOMPARE(MulDivRound(-7, 6, 4), -11);  // -10.5
  QCOMPARE(MulDivRound(5, 13, 8), 8);    // 8.125
  // A zero divisor gives -1 instead of a division fault, the same answer as the Windows function
  // MulDiv.
  QCOMPARE(MulDivRound(1, 1, 0), -1);
  // The product is 2^33, so it needs more than 32 bits before the division brings it back into
  // range.
  QCOMPARE(MulDivRound(1 << 30, 8, 8), 1 << 30);  // no overflow in between
}

using Pixel = std::array<std::uint8_t, 4>;  // blue, green, red, alpha
// The alias is needed here: the comma in the array type would split the macro's argument in two.
Q_DECLARE_METATYPE(Pixel)

void LayoutTest::premultiply_data() {
  QTest::addColumn<Pixel>("before");
  QTest::addColumn<Pixel>("after");
  QTest::newRow("transparent goes black") << Pixel{10, 20, 30, 0} << Pixel{0, 0, 0, 0};
  QTest::newRow("opaque keeps its colour") << Pixel{10, 20, 255, 255} << Pixel{10, 20, 255, 255};
  // Each colour becomes colour·alpha/255 and alpha itself stays: 255·128/255 = 128.
  QTest::newRow("red 255 at alpha 128 is 128") << Pixel{0, 0, 255, 128} << Pixel{0, 0, 128, 128};
  // 254·127/255 = 126.5, 100·127/255 = 49.8 and 3·127/255 = 1.49; rounding to nearest would turn
  // the first two into 127 and 50.
  QTest::newRow("remainders are dropped") << Pixel{254, 100, 3, 127} << Pixel{126, 49, 1, 127};
  QTest::newRow("alpha 1") << Pixel{255, 254, 128, 1} << Pixel{1, 0, 0, 1};
}

void LayoutTest::premultiply() {
  QFETCH(Pixel, before);
  QFETCH(Pixel, after);
  Pixel pixel = before;
  // One pixel in one row: a pitch of 4 bytes at 32 bits per pixel.
  PremultiplyAlpha(pixel.data(), 1, 1, 4, 32);
  QCOMPARE(pixel, after);
}

void LayoutTest::premultiplyWalksRowsByPitchOnly() {
  // Two rows of two pixels, each row padded by four bytes that are no pixel.
  std::vector<std::uint8_t> bits{200, 200, 200, 128, 100, 100, 100, 0,   9, 9, 9, 9,
                                 50,  50,  50,  255, 255, 0,   0,   64, 9, 9, 9, 9};
  // The pitch of 12 is two pixels of 4 bytes plus the padding. The nines must survive, and the
  // second row must start at byte 12, not 8. In the first pixel 200·128/255 = 100.4 gives 100.
  PremultiplyAlpha(bits.data(), 2, 2, 12, 32);
  const std::vector<std::uint8_t> expected{100, 100, 100, 128, 0,  0, 0, 0,  9, 9, 9, 9,
                                           50,  50,  50,  255, 64, 0, 0, 64, 9, 9, 9, 9};
  QCOMPARE(bits, expected);
}

void LayoutTest::premultiplyLeavesOtherDepthsAndEmptyPictures() {
  std::vector<std::uint8_t> bits{200, 200, 200, 128, 10, 10};
  const auto original = bits;
  // At 24 bits two pixels fill the 6 bytes and there is no alpha to multiply by, so nothing may
  // change.
  PremultiplyAlpha(bits.data(), 2, 1, 6, 24);
  QCOMPARE(bits, original);
  // The depth fits this time, but a width of 0 leaves no pixel to touch.
  PremultiplyAlpha(bits.data(), 0, 1, 6, 32);
  QCOMPARE(bits, original);
  // Nothing is compared here: reading through the null pointer would crash the test.
  PremultiplyAlpha(nullptr, 2, 1, 6, 32);  // a picture that failed to load
}

void LayoutTest::loadedPictureIsPremultipliedByIntegerDivision() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // Straight, not premultiplied, colours: PNG stores them that way, so the loader gets exactly the
  // values set here.
  QImage source(2, 1, QImage::Format_ARGB32);
  source.setPixel(0, 0, qRgba(255, 127, 1, 128));
  source.setPixel(1, 0, qRgba(255, 255, 255, 0));
  const QString path = dir.filePath(QStringLiteral("p.png"));
  QVERIFY(source.save(path, "PNG"));

  const QImage picture = LoadPicture(path);
  QCOMPARE(picture.size(), QSize(2, 1));
  QVERIFY(picture.hasAlphaChannel());
  const std::uint8_t* row = picture.constScanLine(0);
  // Memory order red, green, blue, alpha: 255·128/255 = 128, 127·128/255 = 63
  // (the toolkit's own rounding would give 64), 1·128/255 = 0.
  QCOMPARE((std::array<int, 4>{row[0], row[1], row[2], row[3]}), (std::array<int, 4>{128, 63, 0, 128}));
  // The transparent pixel was white in the file; its colour must be gone as well.
  QCOMPARE((std::array<int, 4>{row[4], row[5], row[6], row[7]}), (std::array<int, 4>{0, 0, 0, 0}));
  QCOMPARE(picture.devicePixelRatio(), 1.0);
}

void LayoutTest::missingPictureIsNull() {
  QVERIFY(LoadPicture(QStringLiteral(".//Config//no-such.png")).isNull());
  QTemporaryDir dir;
  // The second case is a file that exists but can't be decoded. It is closed before loading so
  // that its bytes are on disk by then.
  QFile garbage(dir.filePath(QStringLiteral("g.png")));
  QVERIFY(garbage.open(QIODevice::WriteOnly));
  garbage.write("not a picture");
  garbage.close();
  QVERIFY(LoadPicture(garbage.fileName()).isNull());
}

namespace {

// Global because Qt takes the message handler as a plain function pointer, which can't carry any
// state of its own.
QStringList g_traced;

void CaptureTrace(QtMsgType, const QMessageLogContext& context, const QString& message) {
  // Other categories also arrive at this handler and must not count as trace lines.
  if (QLatin1String(context.category) == QLatin1String("varlo.trace")) g_traced << message;
}

}  // namespace

// The capturing handler goes in first, so that a line wrongly let through would be recorded. The
// sink is installed once under the default rules and again after the rule is set; the final
// comparison expects the second line alone, which also shows that "unseen" was dropped.
void LayoutTest::traceIsOffUnlessTheRulesEnableIt() {
  const QtMessageHandler previous = qInstallMessageHandler(CaptureTrace);
  InstallTraceSink();
  QVERIFY(!varlo::TraceEnabled());
  varlo::Trace("unseen");

  QLoggingCategory::setFilterRules(QStringLiteral("varlo.trace.debug=true"));
  InstallTraceSink();
  QVERIFY(varlo::TraceEnabled());
  varlo::Trace("ORDER_VER_REQ 68 02 E6 04");

  // Rules, sink and handler are put back before the comparison, because a failing QCOMPARE leaves
  // the function at once.
  QLoggingCategory::setFilterRules(QString());
  varlo::SetTraceSink({});
  qInstallMessageHandler(previous);
  QCOMPARE(g_traced, QStringList{QStringLiteral("ORDER_VER_REQ 68 02 E6 04")});
}

// Runs without a GUI application: the tests here need no window, as QImage works without one.
QTEST_GUILESS_MAIN(LayoutTest)
#include "layout_test.moc"
