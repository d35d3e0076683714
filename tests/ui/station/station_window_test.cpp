// The station window over emulated devices on virtual clocks: its tiles are
// driven by the same station core the tool uses.
#include <QCheckBox>
#include <QLabel>
#include <QFile>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "app/config_lookup.h"
#include "support/station_bench.h"
#include "ui/station/station_window.h"

using namespace varlo;
using namespace varlo::qt;

namespace {

QString WriteImage(const QTemporaryDir& dir, std::uint32_t pages) {
  const FirmwareImage image = test::PatternImage(pages);
  const QString path = dir.filePath(QStringLiteral("fw.bin"));
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<qint64>(image.size));
  return path;
}

QString TileWord(StationWindow& window, int id) {
  auto* state = window.findChild<QWidget*>(QStringLiteral("tile%1").arg(id));
  if (!state) return {};
  auto* word = state->findChild<QLabel*>(QStringLiteral("tileState"));
  return word ? word->text() : QString();
}

std::unique_ptr<StationWindow> MakeWindow(test::Bench& bench) {
  StartupTexts texts = LoadStartupTexts();
  return std::make_unique<StationWindow>(StationWindowSetup{
      *bench.backend, bench.stationClock, std::move(texts.loaded.texts), 0,
      [&bench](const std::string& path) -> Clock& { return bench.Device(path).clock; }});
}

}  // namespace

class StationWindowTest : public QObject {
  Q_OBJECT

private slots:
  void TilesFollowTheRunsAndTheResultsCanBeSaved() {
    auto options = test::Bench::Plain(4);
    options[2].faults.silentUnits.insert(kMasterAddress);
    test::Bench bench(options);
    QTemporaryDir dir;
    auto window = MakeWindow(bench);
    window->show();

    QVERIFY(window->LoadFirmwareFile(WriteImage(dir, 4)));
    // Linked and waiting: nothing is written before the start.
    for (int id = 1; id <= 4; ++id) QTRY_COMPARE(TileWord(*window, id), QStringLiteral("WAITING"));
    QCOMPARE(bench.Completed(0), 0u);

    auto* start = window->findChild<QPushButton*>(QStringLiteral("start"));
    QVERIFY(start && start->isEnabled() && !start->accessibleName().isEmpty());
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_COMPARE(TileWord(*window, 3), QStringLiteral("FAILED"));
    for (int id : {1, 2, 4}) QTRY_COMPARE(TileWord(*window, id), QStringLiteral("DONE"));
    for (std::size_t i : {0u, 1u, 3u}) QCOMPARE(bench.FlashSha(i), window->Model()->ImageSha256());

    auto* results = window->findChild<QTableWidget*>(QStringLiteral("results"));
    QTRY_COMPARE(results->rowCount(), 4);
    const QString csv = dir.filePath(QStringLiteral("results.csv"));
    QVERIFY(window->SaveResults(csv));
    QFile saved(csv);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(saved.readAll());
    QCOMPARE(text.count(u'\n'), 5);
    QVERIFY(text.contains(QStringLiteral("\"failed: Master Not in BOOT state\"")));

    // A device pulled out takes its tile along; its result stays.
    bench[0].backend->Unplug();
    QTRY_VERIFY(!window->findChild<QWidget*>(QStringLiteral("tile1")));
    QCOMPARE(results->rowCount(), 4);
  }

  void UpgradeOnPlugTakesArrivals() {
    test::Bench bench(test::Bench::Plain(2));
    bench[1].backend->Unplug();
    QTemporaryDir dir;
    auto window = MakeWindow(bench);
    auto* onPlug = window->findChild<QCheckBox*>(QStringLiteral("upgradeOnPlug"));
    onPlug->setChecked(true);
    QVERIFY(window->LoadFirmwareFile(WriteImage(dir, 3)));
    QTRY_COMPARE(TileWord(*window, 1), QStringLiteral("DONE"));
    bench[1].backend->Replug();
    QTRY_COMPARE(TileWord(*window, 2), QStringLiteral("DONE"));
    QCOMPARE(bench.Completed(1), 1u);
  }
};

QTEST_MAIN(StationWindowTest)
#include "station_window_test.moc"
