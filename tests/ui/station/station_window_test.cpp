// The station window over emulated devices on virtual clocks: its tiles are
// driven by the same station core the tool uses.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QFile>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

#include "app/config_lookup.h"
#include "app/station_profile.h"
#include "platform/sha256.h"
#include "release/release_file.h"
#include "release/release_signature.h"
#include "support/emulator_hub.h"
#include "ui/station/station_window.h"

using namespace varlo;
using namespace varlo::qt;

namespace {

// Writes `image.size` bytes, taking the length from the image's own field. The name is fixed, so a
// second call with the same folder replaces the first file; the file is closed when the function
// returns.
QString WriteImage(const QTemporaryDir& dir, std::uint32_t pages) {
  const FirmwareImage image = test::PatternImage(pages);
  const QString path = dir.filePath(QStringLiteral("fw.bin"));
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<qint64>(image.size));
  return path;
}

// Tiles are found by object name and counted from 1, while the bench counts devices from 0: tile 3
// is `options[2]`. A missing tile or label gives an empty string, so callers can poll before the
// tile exists.
QString TileWord(StationWindow& window, int id) {
  auto* state = window.findChild<QWidget*>(QStringLiteral("tile%1").arg(id));
  if (!state) return {};
  auto* word = state->findChild<QLabel*>(QStringLiteral("tileState"));
  return word ? word->text() : QString();
}

// The key the window's releases are signed with, trusted through a keys
// folder of the tests' own.
struct TrustedKey {
  // Only the public half is written to the folder; the secret key stays in memory for signing. The
  // stream is a temporary, so the file is complete when the constructor returns.
  TrustedKey() {
    std::string why;
    // The name given here comes back in the window's file label, where the profile test looks for
    // the key's id followed by it.
    key = *GenerateKey("Line 3", why);
    std::ofstream(folder.filePath(QStringLiteral("line3.pub")).toStdString()) << FormatPublicKey(key.pub);
  }
  // Deletes the folder along with the object, so the object has to outlive each window that reads
  // keys from it.
  QTemporaryDir folder;
  SecretKey key;
};
const TrustedKey& Trusted() {
  // Built on the first call and kept until the program ends. Signing and checking thus use one key
  // pair across the tests; a new pair per call would leave releases signed with a key the window
  // does not find.
  static const TrustedKey trusted;
  return trusted;
}

// The window refers to the bench's backend and clocks, so the bench must outlive it. The tests
// ensure this by declaring the bench first: locals are destroyed in reverse order.
std::unique_ptr<StationWindow> MakeWindow(test::EmulatorHub& bench, std::string recordFile = {}, std::string profile = {}) {
  StartupTexts texts = LoadStartupTexts();
  StationWindowSetup setup{*bench.backend, bench.stationClock, std::move(texts.loaded.texts), 0,
                           [&bench](const std::string& path) -> Clock& { return bench.Device(path).clock; }, {},
                           std::move(recordFile)};
  // The list is replaced, not extended, so the tests' own folder is the only entry in it.
  setup.keyFolders = {Trusted().folder.path().toStdString()};
  setup.profile = std::move(profile);
  return std::make_unique<StationWindow>(std::move(setup));
}

// The tests give the emulated master this same version, so it counts as already current, while the
// roll starts with another one and has to be upgraded.
constexpr UnitVersion kReleaseMaster = {1, 2, 3, 4, 5, 6};
constexpr UnitVersion kReleaseRoll = {2, 0, 0, 0, 0, 1};

// A release of the master and the roll; `damaged` changes a byte of the
// roll's image after its SHA-256 was taken.
QString WriteRelease(const QTemporaryDir& dir, bool damaged = false, bool signedByTrusted = true) {
  Release release;
  release.name = "Spring";
  for (auto [target, version] : {std::pair{std::size_t{1}, kReleaseMaster}, std::pair{std::size_t{2}, kReleaseRoll}}) {
    ReleaseImage image;
    image.target = target;
    image.entry = target == 1 ? "master/fw.bin" : "roll/fw.bin";
    image.version = version;
    // The target number goes into the pattern so that the two images differ. The tests rebuild the
    // roll's image with the same arguments, 3 and {2}, to get its hash.
    const FirmwareImage pattern = test::PatternImage(3, {static_cast<std::uint32_t>(target)});
    image.bytes.assign(pattern.bytes.begin(), pattern.bytes.end());
    image.sha256 = Sha256Hex(image.bytes);
    // Flipping a byte after the hash was taken leaves the recorded SHA-256 describing the
    // undamaged bytes, so the mismatch can be found on reading.
    if (damaged && target == 2) image.bytes[10] ^= 0xFF;
    release.images.push_back(std::move(image));
  }
  const QString path = dir.filePath(damaged ? QStringLiteral("damaged.zip") : QStringLiteral("spring.zip"));
  std::string signature;
  // The manifest is signed last, once all images are listed, so a damaged release still carries a
  // signature made with the trusted key. Without signing, an empty signature is passed on, which
  // is the unsigned case.
  if (signedByTrusted) {
    const std::string manifest = ManifestText(release);
    signature = FormatSignature(SignManifest(
        Trusted().key, std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size())));
  }
  WriteRelease(path.toStdString(), release, signature);
  return path;
}

// Like the state word, a missing tile or label reads as an empty string, which keeps polling
// possible.
QString TilePhase(StationWindow& window, int id) {
  auto* tile = window.findChild<QWidget*>(QStringLiteral("tile%1").arg(id));
  auto* phase = tile ? tile->findChild<QLabel*>(QStringLiteral("tilePhase")) : nullptr;
  return phase ? phase->text() : QString();
}

QString TileUnits(StationWindow& window, int id) {
  auto* tile = window.findChild<QWidget*>(QStringLiteral("tile%1").arg(id));
  auto* units = tile ? tile->findChild<QLabel*>(QStringLiteral("tileUnits")) : nullptr;
  return units ? units->text() : QString();
}

}  // namespace

// Each test builds a bench of emulated devices, opens a window over it and acts through the
// widgets, then compares two sides: what the tiles and labels say, and what the emulators
// recorded.
class StationWindowTest : public QObject {
  Q_OBJECT

private slots:
  void TilesFollowTheRunsAndTheResultsCanBeSaved() {
    auto options = test::EmulatorHub::Plain(4);
    // A silent master on the third device makes exactly one run fail, so the test sees a failure
    // next to successes.
    options[2].faults.silentUnits.insert(kMasterAddress);
    test::EmulatorHub bench(options);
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
    // The failed tile must not hold up the others, which are each waited for until done.
    QTRY_COMPARE(TileWord(*window, 3), QStringLiteral("FAILED"));
    for (int id : {1, 2, 4}) QTRY_COMPARE(TileWord(*window, id), QStringLiteral("DONE"));
    // Indices 0, 1 and 3 are tiles 1, 2 and 4. The flash content is compared by hash with the
    // loaded image, so a tile's word is not taken as proof of the write.
    for (std::size_t i : {0u, 1u, 3u}) QCOMPARE(bench.FlashSha(i), window->Model()->ImageSha256());
    // A done tile says in words whether the unit was then found running.
    QCOMPARE(TilePhase(*window, 1), QStringLiteral("upgraded, restart confirmed"));

    auto* results = window->findChild<QTableWidget*>(QStringLiteral("results"));
    // One row per device, the failed one included. Rows are polled for, as they need not appear
    // together with the tiles' words.
    QTRY_COMPARE(results->rowCount(), 4);
    const QString csv = dir.filePath(QStringLiteral("results.csv"));
    QVERIFY(window->SaveResults(csv));
    QFile saved(csv);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(saved.readAll());
    // Four result rows and one heading line make five line ends.
    QCOMPARE(text.count(u'\n'), 5);
    QVERIFY(text.contains(QStringLiteral("\"failed: Master Not in BOOT state\"")));

    // A device pulled out takes its tile along; its result stays.
    bench[0].backend->Unplug();
    QTRY_VERIFY(!window->findChild<QWidget*>(QStringLiteral("tile1")));
    // The row count is checked after the tile is gone, so it shows that removing the device did
    // not remove its result.
    QCOMPARE(results->rowCount(), 4);
  }

  // A release upgrades each device's units that differ, the tile lists how
  // each came out, and every device is recorded in a file of its own.
  void AReleaseUpgradesEveryUnitThatDiffersAndEachDeviceIsRecorded() {
    auto options = test::EmulatorHub::Plain(2);
    for (auto& o : options) {
      o.master.version = kReleaseMaster;
      // The emulator reports the release's version once the roll runs its image.
      o.imageVersions[Sha256Hex(test::PatternImage(3, {2}).bytes)] = kReleaseRoll;
    }
    test::EmulatorHub bench(options);
    QTemporaryDir dir;
    const std::string record = dir.filePath(QStringLiteral("rec.txt")).toStdString();
    auto window = MakeWindow(bench, record);
    auto* onPlug = window->findChild<QCheckBox*>(QStringLiteral("upgradeOnPlug"));
    // Ticked before the file is loaded: nobody presses start in this test, so the box alone lets
    // the runs begin.
    onPlug->setChecked(true);
    QVERIFY(window->LoadFirmwareFile(WriteRelease(dir)));
    for (int id : {1, 2}) {
      QTRY_COMPARE(TileWord(*window, id), QStringLiteral("DONE"));
      QCOMPARE(TileUnits(*window, id), QStringLiteral("master already current (confirmed), roll upgraded (confirmed)"));
    }
    for (std::size_t i : {0u, 1u}) {
      // No page written to the master backs the tile's "already current"; the roll must have been
      // upgraded exactly once.
      QCOMPARE(bench[i].emulator->Snapshot().Unit(kMasterAddress)->pagesWritten, 0u);
      QCOMPARE(bench[i].emulator->Snapshot().Unit(kRollAddress)->upgradesCompleted, 1u);
    }
    // The given name serves as a pattern: rec.txt becomes rec-1.txt and rec-2.txt, one per tile
    // number.
    for (const char* name : {"rec-1.txt", "rec-2.txt"}) QVERIFY(QFile::exists(dir.filePath(QString::fromLatin1(name))));
  }

  void ADamagedReleaseIsRefusedBeforeAnyDeviceIsTaken() {
    test::EmulatorHub bench(test::EmulatorHub::Plain(1));
    QTemporaryDir dir;
    auto window = MakeWindow(bench);
    QVERIFY(!window->LoadFirmwareFile(WriteRelease(dir, true)));
    QCOMPARE(window->Model(), nullptr);
    // No report from the host at all means the device was not even queried, not merely left
    // unwritten.
    QCOMPARE(bench[0].emulator->Snapshot().hostReports, 0u);
  }

  void AnUnsignedReleaseIsRefusedBeforeAnyDeviceIsTaken() {
    test::EmulatorHub bench(test::EmulatorHub::Plain(1));
    QTemporaryDir dir;
    auto window = MakeWindow(bench);
    // The images are intact here and only the signature is left out, so the refusal rests on that
    // alone, as the status text confirms.
    QVERIFY(!window->LoadFirmwareFile(WriteRelease(dir, false, false)));
    QCOMPARE(window->Model(), nullptr);
    auto* status = window->findChild<QLabel*>(QStringLiteral("status"));
    QVERIFY(status && status->text().contains(QStringLiteral("the release is refused: unsigned")));
    QCOMPARE(bench[0].emulator->Snapshot().hostReports, 0u);
  }

  // With a profile the window runs the profile's release and the operator
  // has start and stop, nothing else.
  void AProfileFixesTheReleaseAndLeavesTheOperatorStartAndStop() {
    auto options = test::EmulatorHub::Plain(1);
    options[0].master.version = kReleaseMaster;
    options[0].imageVersions[Sha256Hex(test::PatternImage(3, {2}).bytes)] = kReleaseRoll;
    test::EmulatorHub bench(options);
    QTemporaryDir dir;
    const QString release = WriteRelease(dir);
    StationProfile profile;
    profile.release = release.toStdString();
    QFile releaseFile(release);
    QVERIFY(releaseFile.open(QIODevice::ReadOnly));
    const QByteArray bytes = releaseFile.readAll();
    // The profile pins the whole release file byte for byte, not the separate images in it, so the
    // hash is taken over the archive as it lies on disk.
    profile.releaseSha256 =
        Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
    profile.keyIds = {Trusted().key.pub.id};
    const QString path = dir.filePath(QStringLiteral("line3.profile"));
    std::ofstream(path.toStdString()) << FormatStationProfile(profile);
    auto window = MakeWindow(bench, {}, path.toStdString());
    // The model exists as soon as the window is built, with no call to load a file.
    QVERIFY(window->Model());
    for (const char* locked : {"upgradeOnPlug"})
      QVERIFY(!window->findChild<QWidget*>(QString::fromLatin1(locked))->isEnabled());
    QVERIFY(!window->findChild<QComboBox*>()->isEnabled());
    auto* start = window->findChild<QPushButton*>(QStringLiteral("start"));
    auto* stop = window->findChild<QPushButton*>(QStringLiteral("stop"));
    // The window is never shown in this test, so plain visibility would be false; `isVisibleTo`
    // asks whether the button would appear once the window does.
    QVERIFY(start->isEnabled() && stop->isVisibleTo(window.get()) && stop->isEnabled());
    // The operator sees what runs and who signed it.
    auto* file = window->findChild<QLabel*>(QStringLiteral("file"));
    QVERIFY(file->text().contains(QString::fromStdString(Trusted().key.pub.id + " (Line 3)")));
    QVERIFY(file->text().contains(QStringLiteral("roll 02.00.00.00.00.01")));
    // And cannot pick another file.
    QVERIFY(!window->LoadFirmwareFile(WriteImage(dir, 2)));
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_COMPARE(TileWord(*window, 1), QStringLiteral("DONE"));
    QCOMPARE(bench[0].emulator->Snapshot().Unit(kRollAddress)->upgradesCompleted, 1u);
    QTest::mouseClick(stop, Qt::LeftButton);
    // After stop there is no starting again from this window.
    QVERIFY(!start->isEnabled());

    // The release file changed after the profile was written: refused, nothing to start.
    std::ofstream(release.toStdString(), std::ios::app) << "x";
    // The second window gets a hub of its own because the first is still alive on `bench`. A fresh
    // hub also starts at zero host reports, which the last check relies on.
    test::EmulatorHub other(test::EmulatorHub::Plain(1));
    auto refused = MakeWindow(other, {}, path.toStdString());
    QCOMPARE(refused->Model(), nullptr);
    QVERIFY(!refused->findChild<QPushButton*>(QStringLiteral("start"))->isEnabled());
    QVERIFY(refused->findChild<QLabel*>(QStringLiteral("status"))->text().contains(
        QStringLiteral("no longer matches the profile")));
    QCOMPARE(other[0].emulator->Snapshot().hostReports, 0u);
  }

  void UpgradeOnPlugTakesArrivals() {
    test::EmulatorHub bench(test::EmulatorHub::Plain(2));
    // Pulled before the window exists, so at first only the other device is there to be upgraded.
    bench[1].backend->Unplug();
    QTemporaryDir dir;
    auto window = MakeWindow(bench);
    auto* onPlug = window->findChild<QCheckBox*>(QStringLiteral("upgradeOnPlug"));
    onPlug->setChecked(true);
    QVERIFY(window->LoadFirmwareFile(WriteImage(dir, 3)));
    QTRY_COMPARE(TileWord(*window, 1), QStringLiteral("DONE"));
    // The device returns after the file was loaded and the first run has ended, and its run must
    // begin without a press of start. The count of 1 below shows that the arrival was upgraded
    // once and not repeated.
    bench[1].backend->Replug();
    QTRY_COMPARE(TileWord(*window, 2), QStringLiteral("DONE"));
    QCOMPARE(bench.Completed(1), 1u);
  }
};

QTEST_MAIN(StationWindowTest)
#include "station_window_test.moc"
