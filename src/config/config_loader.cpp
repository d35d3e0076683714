#include "config/config_loader.h"

#include <tinyxml2.h>

#include <filesystem>
#include <system_error>

#include "platform/utf.h"
#include "platform/utf8_file.h"

namespace varlo {

namespace {

// All or nothing: a text with any malformed byte sequence is dropped whole
// rather than shown half or with replacement characters.
std::u16string Convert(const char* utf8) {
  if (utf8 == nullptr) return {};
  return Utf8ToUtf16(utf8).value_or(std::u16string());
}

// The element's first child node when it is text (CDATA included); an
// element that is empty or opens with a comment or an element has none.
// Read by hand: the library's own GetText steps over leading comments.
std::u16string ElementText(const tinyxml2::XMLElement* element) {
  if (element == nullptr) return {};
  const tinyxml2::XMLNode* first = element->FirstChild();
  const tinyxml2::XMLText* text = first == nullptr ? nullptr : first->ToText();
  return text == nullptr ? std::u16string() : Convert(text->Value());
}

std::string DescribeLoadError(const tinyxml2::XMLDocument& doc) {
  switch (doc.ErrorID()) {
    case tinyxml2::XML_ERROR_FILE_NOT_FOUND:
      return "the file was not found";
    case tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED:
      return "the file could not be opened";
    case tinyxml2::XML_ERROR_FILE_READ_ERROR:
      return "the file could not be read";
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT:
      return "the file is empty";
    default:
      break;
  }
  std::string reason = "the XML is not well-formed";
  if (doc.ErrorLineNum() > 0) reason += " at line " + std::to_string(doc.ErrorLineNum());
  reason += " (";
  reason += doc.ErrorName();
  reason += ")";
  return reason;
}

}  // namespace

ConfigReadResult LoadConfig(LanguageTexts& texts, const std::string& path) {
  // Default construction: entities processed, whitespace preserved.
  tinyxml2::XMLDocument doc;
  // The path is UTF-8, which the library's own opening does not read as
  // such on Windows; and the library would open a FIFO and wait on it.
  std::string why;
  std::FILE* file = OpenRegularFileUtf8(path, why);
  if (!file) {
    std::error_code ignored;
    const std::filesystem::path name(std::u8string(path.begin(), path.end()));
    if (why != kNotRegularFile && !std::filesystem::exists(name, ignored)) return {false, "the file was not found"};
    return {false, "the file could not be opened (" + why + ")"};
  }
  // The whole file is parsed in memory: its size is checked before a byte
  // is read, so that a huge or endless file cannot exhaust the memory.
  const long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  if (size < 0 || static_cast<unsigned long>(size) > kMaxConfigFileSize) {
    std::fclose(file);
    return {false, size < 0 ? "its size could not be read" : "the file is larger than 4 MiB"};
  }
  std::rewind(file);
  doc.LoadFile(file);
  std::fclose(file);
  if (doc.ErrorID() != tinyxml2::XML_SUCCESS) return {false, DescribeLoadError(doc)};

  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr) return {false, "the file holds no element"};

  texts.helpUrl = ElementText(root->FirstChildElement("help_url"));

  std::uint32_t count = 0;
  for (auto* block = root->FirstChildElement("language"); block != nullptr;
       block = block->NextSiblingElement("language")) {
    ++count;
  }
  if (count == 0) return {false, "the file holds no \"language\" element"};

  texts.Resize(count);
  std::uint32_t index = 0;
  for (auto* block = root->FirstChildElement("language"); block != nullptr;
       block = block->NextSiblingElement("language"), ++index) {
    texts.blockIds[index] = Convert(block->Attribute("ID"));
    // Children count by position whatever their names; a block that runs
    // short leaves its remaining positions empty.
    const tinyxml2::XMLElement* child = block->FirstChildElement();
    for (unsigned position = 1; position <= kTextPositionCount && child != nullptr;
         ++position, child = child->NextSiblingElement()) {
      texts.texts[position - 1][index] = ElementText(child);
    }
  }
  return {true, {}};
}

WindowTexts LoadWindowTexts(const std::string& path) {
  WindowTexts result;
  const ConfigReadResult read = LoadConfig(result.texts, path);
  if (!read.hasBlocks) {
    std::u16string helpUrl = std::move(result.texts.helpUrl);
    result.texts = BuiltInEnglishTexts();
    result.texts.helpUrl = std::move(helpUrl);
    result.failureReason = read.failureReason;
  }
  return result;
}

std::string InstalledConfigPath() { return std::string(kInstalledDataDir) + "/Config/Config.xml"; }

std::string ConfigFailureLine(std::string_view reason) {
  std::string line = "Config.xml could not be read: ";
  line += reason;
  line += "\r\n";
  return line;
}

}  // namespace varlo
