/*
 * Lists the hidraw nodes, opens them and reports their removal. Enumerate takes names from the
 * sysfs class folder and pairs each with a path in the device folder, reading its numbers from
 * sysfs without opening the node. Open turns such a path into one FdHandle that serves both
 * directions. Removal runs apart from both: the first SetRemovalHandler call starts a thread that
 * watches the device folder through inotify, and later calls only swap the handler, which a mutex
 * guards because that thread reads it.
 */
#include "platform/hidraw/hidraw_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/fd_handle.h"

namespace varlo {

namespace fs = std::filesystem;

namespace {

std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Leaves `value` untouched when the file is missing or does not start with a hex number; the text
// "0102" gives 0x0102.
bool ReadHexFile(const fs::path& path, std::uint16_t& value) {
  std::ifstream in(path);
  unsigned parsed = 0;
  if (!(in >> std::hex >> parsed)) return false;
  value = static_cast<std::uint16_t>(parsed);
  return true;
}

// Sorts hidraw2 before hidraw10.
bool NaturalLess(const std::string& a, const std::string& b) {
  // Length decides first: "hidraw2" has 7 characters and "hidraw10" has 8. This works because the
  // names share one prefix and differ only in their number.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

bool ParseHidId(const std::string& uevent, std::uint16_t& vendor, std::uint16_t& product) {
  std::istringstream lines(uevent);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("HID_ID=", 0) != 0) continue;
    unsigned bus = 0, v = 0, p = 0;
    // The offset 7 skips "HID_ID=". From "HID_ID=0003:00001234:0000ABCD" the bus 3 is dropped,
    // vendor becomes 0x1234 and product 0xABCD. A malformed line ends the search with both outputs
    // unchanged.
    if (std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &v, &p) != 3) return false;
    vendor = static_cast<std::uint16_t>(v);
    product = static_cast<std::uint16_t>(p);
    return true;
  }
  return false;
}

struct HidrawBackend::Watcher {
  int inotifyFd = -1;
  int stopFd = -1;
  std::thread thread;
  std::mutex mutex;
  std::function<void(const std::string&)> handler;

  // The order matters: the eventfd wakes the thread from its endless poll, the join waits until it
  // has left, and only then are the descriptors it polls closed.
  ~Watcher() {
    if (stopFd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
  }
};

HidrawBackend::HidrawBackend(std::string sysfsClassDir, std::string devDir)
    : m_sysfsClassDir(std::move(sysfsClassDir)), m_devDir(std::move(devDir)) {}

HidrawBackend::~HidrawBackend() = default;

std::vector<HidInterfaceInfo> HidrawBackend::Enumerate() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a class folder that cannot be opened gives an empty list
  // instead of an exception.
  for (const auto& entry : fs::directory_iterator(m_sysfsClassDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("hidraw", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), NaturalLess);

  std::vector<HidInterfaceInfo> found;
  for (const std::string& name : names) {
    HidInterfaceInfo info;
    info.path = (fs::path(m_devDir) / name).string();
    const fs::path device = fs::path(m_sysfsClassDir) / name / "device";
    info.attributesKnown = ParseHidId(ReadSmallFile(device / "uevent"), info.vendorId, info.productId);
    // The version number (bcdDevice) lives on the USB device, a few levels up.
    bool versionKnown = false;
    fs::path dir = fs::canonical(device, ec);
    // Resolving the link first makes parent_path climb the real device tree. At most four folders
    // are tried, the device's own and three above it; a failed resolve skips the loop.
    for (int up = 0; !ec && up < 4 && !dir.empty(); ++up, dir = dir.parent_path()) {
      if (ReadHexFile(dir / "bcdDevice", info.versionNumber)) {
        versionKnown = true;
        break;
      }
    }
    info.attributesKnown = info.attributesKnown && versionKnown;
    found.push_back(std::move(info));
  }
  return found;
}

bool HidrawBackend::Open(const std::string& path, HidHandles& handles) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  // Only a character device takes reports: writing a probe into a regular
  // file named by mistake would damage it.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
    ::close(fd);
    return false;
  }
  // The descriptor belongs to the handle from here on, and Adopt closes it even when it returns
  // null, so closing it again here would be a double close.
  auto handle = AdoptDescriptor(fd);
  if (!handle) return false;
  handles.read = handle;
  handles.write = handle;
  return true;
}

std::shared_ptr<HidHandle> HidrawBackend::AdoptDescriptor(int fd) {
  return FdHandle::Adopt(fd, FdHandle::Framing::Hidraw);
}

void HidrawBackend::SetRemovalHandler(std::function<void(const std::string& path)> handler) {
  if (!m_watcher) {
    auto watcher = std::make_unique<Watcher>();
    watcher->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watcher->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watcher->inotifyFd < 0 || watcher->stopFd < 0 ||
        ::inotify_add_watch(watcher->inotifyFd, m_devDir.c_str(), IN_DELETE) < 0) {
      watcher->handler = std::move(handler);  // nothing will call it
      m_watcher = std::move(watcher);
      return;
    }
    // The raw pointer stays valid when the unique_ptr is moved into m_watcher, and the destructor
    // joins the thread before the object goes.
    Watcher* w = watcher.get();
    const std::string devDir = m_devDir;
    {
      std::lock_guard guard(w->mutex);
      w->handler = std::move(handler);
    }
    w->thread = std::thread([w, devDir] {
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        pollfd fds[2] = {{w->inotifyFd, POLLIN, 0}, {w->stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        const ssize_t n = ::read(w->inotifyFd, buffer, sizeof buffer);
        // One read can return several events of varying length, so each step adds the header and
        // that event's own name length. A failed read leaves n negative and the loop is skipped.
        for (ssize_t off = 0; n > 0 && off < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
          const std::string name = event->len ? event->name : "";
          if (name.rfind("hidraw", 0) == 0) {
            // Copied under the lock but called outside it, so a handler may itself call
            // SetRemovalHandler without a deadlock. A handler just replaced can therefore still
            // get one last call.
            std::function<void(const std::string&)> call;
            {
              std::lock_guard guard(w->mutex);
              call = w->handler;
            }
            if (call) call((fs::path(devDir) / name).string());
          }
          off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    });
    m_watcher = std::move(watcher);
    return;
  }
  std::lock_guard guard(m_watcher->mutex);
  m_watcher->handler = std::move(handler);
}

}  // namespace varlo
