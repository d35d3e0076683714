// The device a window, the tool or one of a station's runs works with: its
// main channel, whether the link is up, which device instance it is and where
// it sits, which device it may take, and a run's claim on it. A window or the
// tool makes one, a station one per device instance.
//
// Threads: the thread that owns the link (the window's, the tool's main
// thread, a station run's own) is the only one to call the verbs and to read
// the path, identity, location, watched path and choice. LinkUp is atomic and
// the claim locks itself, so a run's workers may ask both; they use the
// channel, whose contract allows one reader and one writer beside a Close.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "link/channel.h"
#include "link/run_claim.h"

namespace varlo {

// Which device instance the link may take; an empty field accepts any. The
// window takes the first free matching device; the command-line tool names
// one.
struct DeviceChoice {
  std::string path;
  std::string location;                 // "usb:1-1.4", "vdev:emu"
  std::optional<std::string> identity;  // the text the device answers the probe with

  bool AcceptsInterface(const HidInterfaceInfo& info) const {
    return (path.empty() || info.path == path) && (location.empty() || info.location == location);
  }
};

// A matching interface the device choice accepts, as a walk of the
// interfaces met it: what the probe and the main channel's open work on.
struct Candidate {
  std::string path;
  std::string location;  // see HidInterfaceInfo
};

class LinkedDevice {
public:
  LinkedDevice(HidBackend& backend, Clock& clock) : m_backend(backend), m_clock(clock), m_channel(backend, clock) {}
  LinkedDevice(const LinkedDevice&) = delete;
  LinkedDevice& operator=(const LinkedDevice&) = delete;

  HidBackend& Backend() const { return m_backend; }
  // Every wait on this device goes through it.
  Clock& Waits() const { return m_clock; }
  HidDevice& Channel() { return m_channel; }
  const HidDevice& Channel() const { return m_channel; }

  // Any thread.
  bool LinkUp() const { return m_linkUp.load(); }
  RunClaim& Claim() const { return *m_claim; }
  // For a run's workers, which give the claim back after they have let go of
  // everything else (this object included).
  std::shared_ptr<RunClaim> SharedClaim() const { return m_claim; }

  // The linked device, kept once it has gone, for the records of its run.
  const std::string& Path() const { return m_path; }
  // Untrusted text from the device: data, never markup.
  const std::string& IdText() const { return m_idText; }
  const std::string& Location() const { return m_location; }
  // The interface whose removal concerns the link: the linked one, or while
  // the link is down the matching interface the last walk ended on.
  const std::string& WatchedPath() const { return m_watchedPath; }
  const DeviceChoice& Choice() const { return m_choice; }

  void Choose(DeviceChoice choice) { m_choice = std::move(choice); }
  // While the link is down: the matching interface a walk ended on.
  void Watch(std::string path) { m_watchedPath = std::move(path); }
  // A link to `candidate`, whose main channel is open now: its path,
  // location and identity, and the link up.
  void RecordLink(const Candidate& candidate, std::string identity);
  // The link down and the channel closed; the run's claim stays as it is.
  // Close is safe against a worker inside a read or write: it fails, and
  // every later exchange on the channel fails at once.
  void Unlink();
  // The device has gone: unlinked, and its run over for the user.
  void Forget();

private:
  HidBackend& m_backend;
  Clock& m_clock;
  HidDevice m_channel;
  std::atomic<bool> m_linkUp{false};
  const std::shared_ptr<RunClaim> m_claim = std::make_shared<RunClaim>();
  std::string m_path;
  std::string m_idText;
  std::string m_location;
  std::string m_watchedPath;
  DeviceChoice m_choice;
};

}  // namespace varlo
