// Small Config.xml files written by the tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varlo::test {

// "<t>Pfirst</t>…<t>Plast</t>": children whose texts name their position.
inline std::string NumberedRange(int first, int last, const std::string& tag = "t") {
  // Both ends are included: 3 to 4 gives P3 and P4. With `first` above `last` the result is empty.
  std::string xml;
  for (int p = first; p <= last; ++p) {
    xml += "<" + tag + ">P" + std::to_string(p) + "</" + tag + ">";
  }
  return xml;
}

inline std::string NumberedChildren(int count, const std::string& tag = "t") {
  return NumberedRange(1, count, tag);
}

// Both strings go in as they are, so `children` may hold elements, and special characters must
// come already escaped.
inline std::string Block(const std::string& id, const std::string& children) {
  return "<language ID=\"" + id + "\">" + children + "</language>";
}

inline std::string Block(const std::string& id) { return Block(id, NumberedChildren(22)); }

// Writes fixtures into a folder of their own, removed with the fixture.
class XmlFiles {
public:
  XmlFiles() {
    // There is a current test only while one runs, so the fixture must be created inside a test.
    // Suite and test name together keep the folders of different tests apart.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Names of parameterised tests contain slashes, which would otherwise turn into nested
    // folders.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    m_dir = std::filesystem::path(::testing::TempDir()) / ("varlo_config_" + name);
    std::filesystem::create_directories(m_dir);
  }
  ~XmlFiles() {
    // The overload with an error code doesn't throw for a failed removal, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  XmlFiles(const XmlFiles&) = delete;
  XmlFiles& operator=(const XmlFiles&) = delete;

  // A second call with the same name replaces the content. Binary mode keeps line ends exactly as
  // the test wrote them.
  std::string Write(const std::string& content, const std::string& name = "Config.xml") {
    const auto path = m_dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // Touches no file, so it can also name one that doesn't exist.
  std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }

private:
  std::filesystem::path m_dir;
};

}  // namespace varlo::test
