#include "platform/posix/hidraw_backend.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/claimed_handle.h"
#include "platform/posix/fd_handle.h"
#include "platform/posix/folder_watcher.h"
#include "platform/posix/flock_claim.h"

namespace varlo {

namespace fs = std::filesystem;

namespace {

std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ReadHexFile(const fs::path& path, std::uint16_t& value) {
  std::ifstream in(path);
  unsigned parsed = 0;
  if (!(in >> std::hex >> parsed)) return false;
  value = static_cast<std::uint16_t>(parsed);
  return true;
}

// Sorts hidraw2 before hidraw10.
bool NaturalLess(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

std::string UsbLocation(const std::string& portPath) {
  // A port path is "<bus>-<port>[.<port>...]"; anything else is no USB port.
  const auto dash = portPath.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == portPath.size()) return {};
  for (char c : portPath)
    if (!(c >= '0' && c <= '9') && c != '-' && c != '.') return {};
  return "usb:" + portPath;
}

bool ParseHidId(const std::string& uevent, std::uint16_t& vendor, std::uint16_t& product) {
  std::istringstream lines(uevent);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("HID_ID=", 0) != 0) continue;
    unsigned bus = 0, v = 0, p = 0;
    if (std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &v, &p) != 3) return false;
    vendor = static_cast<std::uint16_t>(v);
    product = static_cast<std::uint16_t>(p);
    return true;
  }
  return false;
}

HidrawBackend::HidrawBackend(std::string sysfsClassDir, std::string devDir)
    : m_sysfsClassDir(std::move(sysfsClassDir)), m_devDir(std::move(devDir)) {}

HidrawBackend::~HidrawBackend() = default;

std::vector<HidInterfaceInfo> HidrawBackend::Enumerate() {
  std::vector<std::string> names;
  std::error_code ec;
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
    for (int up = 0; !ec && up < 4 && !dir.empty(); ++up, dir = dir.parent_path()) {
      if (ReadHexFile(dir / "bcdDevice", info.versionNumber)) {
        versionKnown = true;
        // The USB device's folder is named after its port path ("1-1.4"),
        // which stays when the device comes back on another hidraw node.
        info.location = UsbLocation(dir.filename().string());
        break;
      }
    }
    info.attributesKnown = info.attributesKnown && versionKnown;
    found.push_back(std::move(info));
  }
  return found;
}

HidOpenResult HidrawBackend::Open(const std::string& path, HidHandles& handles) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return OpenFailure(errno);
  // Only a character device takes reports: writing a probe into a regular
  // file named by mistake would damage it.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
    ::close(fd);
    return HidOpenResult::Fail(HidOpenStatus::Failed);
  }
  // The claim before anything else: a node another channel holds is not
  // touched further.
  if (const HidOpenResult claimed = ClaimDescriptor(fd); !claimed) {
    ::close(fd);
    return claimed;
  }
  // Asked on the open descriptor, so that the answer is about the device
  // this handle writes to, whatever the node named when it was listed.
  // A character device that cannot say is no hidraw node.
  hidraw_devinfo raw{};
  if (::ioctl(fd, HIDIOCGRAWINFO, &raw) != 0) {
    ::close(fd);
    return HidOpenResult::Fail(HidOpenStatus::Failed);
  }
  const HidDeviceIds ids{static_cast<std::uint16_t>(raw.vendor), static_cast<std::uint16_t>(raw.product)};
  const int lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lockFd < 0) {
    const int error = errno;
    ::close(fd);
    return HidOpenResult::Fail(HidOpenStatus::Failed, ErrnoError(error));
  }
  auto handle = AdoptDescriptor(fd);
  if (!handle) {
    const int error = errno;
    ::close(lockFd);
    return HidOpenResult::Fail(HidOpenStatus::Failed, ErrnoError(error));
  }
  handles.read = handle;
  handles.write = handle;
  handles.ids = ids;
  // The lock belongs to the open description both descriptors share: it is
  // given back through the duplicate the moment the channel closes, even
  // while a write stuck in the kernel still holds the handle's own.
  AttachClaim(handles, [lockFd] {
    ReleaseDescriptorClaim(lockFd);
    ::close(lockFd);
  });
  return HidOpenResult::Ok();
}

HidClaim HidrawBackend::QueryClaim(const std::string& path) { return LockHolderOf(path); }

std::shared_ptr<HidHandle> HidrawBackend::AdoptDescriptor(int fd) {
  return FdHandle::Adopt(fd, FdHandle::Framing::Hidraw);
}

void HidrawBackend::SetRemovalHandler(std::function<void(const std::string& path)> handler) {
  if (!m_watcher) {
    m_watcher = std::make_unique<FolderWatcher>([](const std::string& name) { return name.rfind("hidraw", 0) == 0; });
    m_watcher->Want(m_devDir);
  }
  m_watcher->SetHandler(std::move(handler));
}

}  // namespace varlo
