// A failed open is told in the system's own words, in the window and the
// tool alike: the Windows error code is not read as an errno value.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "app/link_watcher.h"
#include "platform/win32/hidclass_backend.h"
#include "platform/win32/wide_text.h"

namespace varlo::test {
namespace {

// A file of its own in the temporary folder: the backend opens a path as it
// would a device interface, so a file's refusals are the system's refusals.
class RefusingFile {
public:
  RefusingFile() {
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, folder);
    ::GetTempFileNameW(folder, L"vop", 0, name);
    m_path = name;
  }
  ~RefusingFile() {
    if (m_held != INVALID_HANDLE_VALUE) ::CloseHandle(m_held);
    if (m_folder)
      ::RemoveDirectoryW(m_path.c_str());
    else
      ::DeleteFileW(m_path.c_str());
  }
  RefusingFile(const RefusingFile&) = delete;
  RefusingFile& operator=(const RefusingFile&) = delete;

  // A folder in its place: opening a folder as a file is refused with
  // ERROR_ACCESS_DENIED, also for an administrator (or root under wine), who
  // may write to a read-only file.
  void BecomeFolder() {
    ASSERT_TRUE(::DeleteFileW(m_path.c_str()));
    ASSERT_TRUE(::CreateDirectoryW(m_path.c_str(), nullptr));
    m_folder = true;
  }
  // Held open without sharing: every other open fails with ERROR_SHARING_VIOLATION.
  void HoldUnshared() {
    m_held = ::CreateFileW(m_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(m_held, INVALID_HANDLE_VALUE);
  }
  std::string Path() const { return FromWide(m_path); }

private:
  std::wstring m_path;
  HANDLE m_held = INVALID_HANDLE_VALUE;
  bool m_folder = false;
};

struct RefusalCase {
  const char* name;
  std::function<void(RefusingFile&)> prepare;
  HidOpenStatus status;
  DWORD code;
  // The text wine gives, and the one an English Windows gives.
  std::vector<std::string> texts;
  // What reading the code as an errno value used to show.
  std::string errnoText;
};

TEST(OpenErrorText, RefusedOpensAreToldInTheSystemsOwnWords) {
  const std::vector<RefusalCase> cases = {
      {"access denied", [](RefusingFile& file) { file.BecomeFolder(); }, HidOpenStatus::AccessDenied,
       ERROR_ACCESS_DENIED, {"Access denied", "Access is denied"}, "Input/output error"},
      {"sharing violation", [](RefusingFile& file) { file.HoldUnshared(); }, HidOpenStatus::Failed,
       ERROR_SHARING_VIOLATION,
       {"Sharing violation", "The process cannot access the file because it is being used by another process"},
       "Broken pipe"},
  };
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    RefusingFile file;
    refusal.prepare(file);
    Win32HidBackend backend;
    HidHandles handles;
    LinkTick tick;
    tick.kind = LinkTick::MainOpenFailed;
    tick.path = file.Path();
    tick.open = backend.Open(tick.path, handles);
    EXPECT_FALSE(handles.read);
    EXPECT_EQ(tick.open.status, refusal.status);
    EXPECT_EQ(tick.open.error, std::error_code(static_cast<int>(refusal.code), std::system_category()));

    const std::string line = LinkProblemLine(tick);
    bool told = false;
    for (const std::string& text : refusal.texts) told = told || line.find("(" + text + ")") != std::string::npos;
    EXPECT_TRUE(told) << line;
    EXPECT_EQ(line.find(refusal.errnoText), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace varlo::test
