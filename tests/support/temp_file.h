// A private temporary file for a recording, removed with the object.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace varlo::test {

// The object keeps just the path: Text and Write each open the file by name and close it before
// they return, so the code under test can open the same path in between. Copying is deleted
// because two owners of one path would both remove it.
class TempFile {
public:
  TempFile() {
#if defined(_WIN32)
    char name[L_tmpnam];
    std::tmpnam(name);
    m_path = name;
#else
    std::string pattern = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                          "/varlo-recording-XXXXXX";
    // Replaces the six X's in place, so `pattern` is the file's real name only from here on.
    const int fd = ::mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    m_path = pattern;
#endif
  }
  ~TempFile() { std::remove(m_path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return m_path; }

  // Gives an empty string when the file can't be opened.
  std::string Text() const {
    std::ifstream in(m_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const std::string& text) const { std::ofstream(m_path, std::ios::binary | std::ios::trunc) << text; }

private:
  std::string m_path;
};

}  // namespace varlo::test
