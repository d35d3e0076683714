// A hidraw node the user may not open must be told apart from "no device":
// the user is then pointed at the udev rule instead of at the cable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/posix/hidraw_backend.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

// An account with no rights to root's files, as udev leaves a hidraw node
// without the uaccess tag: root-owned, mode 0600.
constexpr uid_t kNobody = 65534;

class ProtectedNode : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("varlo-perm-" + std::to_string(::getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    m_node = (m_dir / "hidraw0").string();
    std::ofstream(m_node) << "";
    // Open fails before the backend looks at the file type, so a plain file
    // serves where making a device node would need more than the tests have.
    fs::permissions(m_node, ::geteuid() == 0 ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path m_dir;
  std::string m_node;
};

TEST_F(ProtectedNode, IsAccessDeniedWithTheSystemsReason) {
  HidrawBackend backend(m_dir.string(), m_dir.string());
  HidHandles handles;
  if (::geteuid() != 0) {
    const HidOpenResult result = backend.Open(m_node, handles);
    EXPECT_EQ(result.status, HidOpenStatus::AccessDenied);
    EXPECT_EQ(result.error, std::errc::permission_denied);
    EXPECT_FALSE(handles.read);
    return;
  }
  // Root opens anything: the open is tried by a child that gave up root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(100);
    const HidOpenResult result = backend.Open(m_node, handles);
    if (result.status != HidOpenStatus::AccessDenied) ::_exit(1);
    ::_exit(result.error == std::errc::permission_denied ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot drop root here (setresuid refused), so no open is refused";
  EXPECT_NE(WEXITSTATUS(status), 1) << "the refused open was not reported as AccessDenied";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the refused open did not carry EACCES";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProtectedNode, AMissingNodeIsNotFound) {
  HidrawBackend backend(m_dir.string(), m_dir.string());
  HidHandles handles;
  const HidOpenResult result = backend.Open((m_dir / "hidraw9").string(), handles);
  EXPECT_EQ(result.status, HidOpenStatus::NotFound);
  EXPECT_EQ(result.error, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace varlo
