// One device instance's run inside a station: its own device records,
// launcher and port, on its own thread. Only the station makes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "station/station.h"
#include "link/linked_device.h"
#include "upgrade/launch.h"

namespace varlo {

class StationRun final : public RunEvents {
public:
  // `retry`: an attempt on a device that could not be opened before.
  StationRun(Station& station, int id, StationDevice device, Clock& clock, bool retry);
  ~StationRun() override;
  StationRun(const StationRun&) = delete;
  StationRun& operator=(const StationRun&) = delete;

  // Starts the run's thread: link, wait for the start, upgrade.
  void Begin();
  void Join();

  // Asks a linked, waiting run to upgrade; false when it is not waiting.
  bool RequestStart();
  // A waiting run lets go of its device without upgrading.
  void Release();
  // The device went away: the run ends now as failed, its channel closed.
  void Gone();
  // Ends a running run as abandoned, its channel closed.
  void Abandon();

  bool Active() const { return m_active.load(); }
  bool Present() const;
  bool Dropped() const;  // never linked: not a run to show
  bool Retry() const { return m_retry; }
  const std::string& Path() const { return m_device.path; }
  StationRecord Record() const;

  // The run's whole log (timestamped lines) and its debug trace.
  std::vector<std::string> LogLines() const;
  std::vector<std::string> TraceLines() const;
  void AddTrace(std::string_view line);

  // RunEvents: what the launcher and the workers tell this run.
  void Log(const LogEntry& entry) override;
  void Progress(ProgressValue which, std::uint32_t value) override;
  void ResetProgress() override;
  void ClearLog() override {}
  void Phase(UpgradePhase phase) override;
  void Result(const RunResult& result) override;

private:
  void Body();
  bool Link();
  bool WaitForStart();
  void Upgrade();
  void UpgradeRelease(const ReleaseCheck& check);
  // One unit's upgrade through the launcher the window uses; true when its
  // run ended in success. `started`: the launch got as far as the device.
  bool UpgradeUnit(int target, const FirmwareImage& image, bool& started);
  // Puts `row` (by its unit) into the record's release units.
  void UpdateUnit(const UnitRow& row, std::optional<std::size_t> running);
  void AppendToHistory(bool done);
  void WriteHistory(const HistoryRecord& record);
  // Sets the end once: the first of the run itself, a removal and an
  // abandonment wins. True when this call ended it.
  bool EndLocked(StationState state, std::string result, std::string verified = {});
  void AddLine(std::string_view text, LogColor color);
  StationRecord RecordLocked() const;
  void CutOff();
  void Emit(StationEventKind kind, std::string text = {}, LogColor color = LogColor::Black);

  Station& m_station;
  StationDevice m_device;
  Clock& m_clock;
  std::unique_ptr<HidBackend> m_ownBackend;  // this device's own, when the station makes one
  LinkedDevice m_context;
  std::thread m_thread;
  std::atomic<bool> m_active{true};
  std::mutex m_emitMutex;  // one event of this run at a time

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  StationRecord m_record;
  bool m_ended = false;
  bool m_dropped = false;
  const bool m_retry;
  bool m_startRequested = false;
  bool m_released = false;
  // The single image's upgrade succeeded; what it verified. Only the restart
  // question is left, and a removal now ends the run as upgraded.
  std::string m_upgradedVerified;
  std::shared_ptr<const UpgradeRun> m_run;
  int m_unitTarget = 0;  // the unit whose run `m_run` is
  UpgradePhase m_toldPhase = UpgradePhase::CommandMode;  // what that run told last
  std::optional<RunResult> m_result;                     // how it ended, once told
  std::uint32_t m_unitPages = 0;
  std::uint32_t m_range = 100;
  std::uint32_t m_position = 0;
  std::int64_t m_startMs = -1;
  std::int64_t m_endMs = -1;
  std::string m_lastLine;  // the latest line worth quoting in a failure
  std::vector<std::string> m_log;
  std::vector<std::string> m_trace;
};

}  // namespace varlo
