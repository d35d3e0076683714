// Template 102, the icon and the manifest read back from the linked
// resources, as the dialog manager and the loader see them.
#include <windows.h>
#include <commctrl.h>
#include <richedit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/win32/resource_ids.h"

namespace {

// Walks a DLGTEMPLATEEX: word-aligned strings and ordinals, dword-aligned items.
class TemplateReader {
public:
  // Keeps only a pointer and an offset, with no length: `data` must be a complete template that
  // outlives the reader, and the fields must be read in their stored order, since each read moves
  // the offset for the next.
  explicit TemplateReader(const BYTE* data) : m_data(data) {}

  WORD Word() {
    WORD value;
    std::memcpy(&value, m_data + m_offset, sizeof value);
    m_offset += sizeof value;
    return value;
  }
  DWORD Dword() {
    DWORD value;
    std::memcpy(&value, m_data + m_offset, sizeof value);
    m_offset += sizeof value;
    return value;
  }
  short Short() { return static_cast<short>(Word()); }
  // A first word of 0xFFFF means the next word is an ordinal: 0xFFFF, 0x0080 gives "#128".
  // Otherwise the words are characters up to a zero, which is consumed too; a first word of zero
  // gives an empty string and takes just that one word.
  std::wstring SzOrOrdinal() {
    const WORD first = Word();
    if (first == 0xFFFF) return L"#" + std::to_wstring(Word());
    std::wstring text;
    for (WORD c = first; c != 0; c = Word()) text.push_back(static_cast<wchar_t>(c));
    return text;
  }
  void Skip(std::size_t bytes) { m_offset += bytes; }
  // Rounds the offset up to a multiple of four: 5 becomes 8, while 8 stays 8. It aligns relative
  // to the template's start, not to the address in memory.
  void AlignDword() { m_offset = (m_offset + 3) & ~static_cast<std::size_t>(3); }

private:
  const BYTE* m_data;
  std::size_t m_offset = 0;
};

// One expected control. `windowClass` holds a predefined class as "#" and its ordinal, the form
// ClassOrdinal produces; position and size are in dialog units.
struct ControlRow {
  int id;
  std::wstring windowClass;
  short x, y, cx, cy;
  DWORD style;
  std::wstring caption;
};

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kButton = kChild | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kDropList = kChild | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;

// In template (tab) order.
const std::vector<ControlRow> kExpectedControls = {
    {1000, L"#128", 175, 14, 50, 14, kButton, L"文件选择"},
    {1001, L"#128", 347, 15, 50, 14, kButton, L"升级"},
    {1005, L"#128", 268, 171, 50, 14, kButton, L"帮助"},
    {1006, L"#128", 345, 171, 50, 14, kButton, L"退出"},
    {1007, L"msctls_progress32", 115, 151, 281, 14, kChild | WS_BORDER, L""},
    {1009, L"RichEdit20W", 115, 33, 281, 114,
     kChild | WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, L""},
    {1011, L"#130", 7, 7, 103, 184, kChild | SS_OWNERDRAW, L""},
    {1013, L"#133", 195, 171, 50, 30, kDropList, L""},
    {1014, L"#130", 115, 169, 52, 14, kChild | SS_OWNERDRAW, L""},
    {1002, L"#128", 233, 14, 50, 14, kButton, L""},
    {1015, L"#133", 117, 15, 50, 30, kDropList, L""},
    {1003, L"#128", 289, 15, 50, 14, kButton, L""},
};

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// windres writes the predefined classes by name or by ordinal; both mean the same.
std::wstring ClassOrdinal(const std::wstring& name) {
  // Case is dropped only for the comparison; a class that is not one of these three comes back as
  // it was, which is why the test lowers both sides.
  const std::wstring lower = Lower(name);
  if (lower == L"button") return L"#128";
  if (lower == L"static") return L"#130";
  if (lower == L"combobox") return L"#133";
  return name;
}

// Looks in the running program itself, so the resources must be linked into this test. Returns
// null when the resource is missing and then leaves `size` untouched. The memory belongs to the
// loaded module and is not freed.
const BYTE* ResourceBytes(LPCWSTR name, LPCWSTR type, DWORD* size) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (found == nullptr) return nullptr;
  if (size != nullptr) *size = SizeofResource(nullptr, found);
  return static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
}

TEST(DialogTemplate, MatchesTheTableOfTemplate102) {
  const BYTE* data = ResourceBytes(MAKEINTRESOURCEW(IDD_VARLO_IAP_DIALOG), MAKEINTRESOURCEW(5), nullptr);
  ASSERT_NE(data, nullptr);
  TemplateReader reader(data);
  // These two are assertions because every later offset depends on the extended layout; reading on
  // in another layout would give only misleading failures.
  ASSERT_EQ(reader.Word(), 1);       // dlgVer
  ASSERT_EQ(reader.Word(), 0xFFFF);  // extended template
  reader.Dword();                    // help id
  EXPECT_EQ(reader.Dword(), static_cast<DWORD>(WS_EX_APPWINDOW));
  const DWORD style = reader.Dword();
  EXPECT_EQ(style, static_cast<DWORD>(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
                                      WS_MINIMIZEBOX));
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0u);
  // The count is stored ahead of the rectangle, so it is taken here and compared once the header
  // has been read.
  const WORD count = reader.Word();
  EXPECT_EQ(reader.Short(), 0);
  EXPECT_EQ(reader.Short(), 0);
  EXPECT_EQ(reader.Short(), 426);
  EXPECT_EQ(reader.Short(), 199);
  EXPECT_EQ(reader.SzOrOrdinal(), L"");  // no menu
  EXPECT_EQ(reader.SzOrOrdinal(), L"");  // the standard dialog class
  EXPECT_EQ(reader.SzOrOrdinal(), L"Varlo_IAP");
  // The font fields from here to the face name are present only because the style holds
  // DS_SETFONT.
  EXPECT_EQ(reader.Word(), 9);  // points
  reader.Word();                // weight
  reader.Skip(2);               // italic, charset
  EXPECT_EQ(reader.SzOrOrdinal(), L"MS Shell Dlg");

  // Must stop the test on a mismatch: the loop reads one item for each expected row and would run
  // past the template's items if there were fewer.
  ASSERT_EQ(count, kExpectedControls.size());
  for (const ControlRow& expected : kExpectedControls) {
    SCOPED_TRACE(expected.id);
    // The strings and creation data before an item can end on any word, so the padding is skipped
    // before its first field.
    reader.AlignDword();
    reader.Dword();  // help id
    EXPECT_EQ(reader.Dword(), 0u);  // extended style
    const DWORD controlStyle = reader.Dword();
    // Each declarator is initialised before the next, so the four reads happen in stored order. As
    // arguments of one function call their order would not be guaranteed.
    const short x = reader.Short(), y = reader.Short(), cx = reader.Short(), cy = reader.Short();
    const DWORD id = reader.Dword();
    const std::wstring windowClass = ClassOrdinal(reader.SzOrOrdinal());
    const std::wstring caption = reader.SzOrOrdinal();
    // The size word is read before Skip adds to the offset, so the skip starts just after that
    // word; a size of zero moves nothing further.
    reader.Skip(reader.Word());  // creation data

    EXPECT_EQ(id, static_cast<DWORD>(expected.id));
    EXPECT_EQ(Lower(windowClass), Lower(expected.windowClass));
    EXPECT_EQ(controlStyle, expected.style);
    EXPECT_EQ((std::vector<short>{x, y, cx, cy}),
              (std::vector<short>{expected.x, expected.y, expected.cx, expected.cy}));
    EXPECT_EQ(caption, expected.caption);
    // No button is a default push button: Enter gives the OK command.
    if (expected.windowClass == L"#128") {
      // The mask leaves only the button type, where a default push button would show 1 instead of
      // 0.
      EXPECT_EQ(controlStyle & BS_TYPEMASK, static_cast<DWORD>(BS_PUSHBUTTON));
    }
  }
}

TEST(DialogTemplate, CarriesTheApplicationIconAsResource128) {
  HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
  EXPECT_NE(icon, nullptr);
}

TEST(DialogTemplate, ManifestAsksForCommonControls6PerMonitorDpiAndTheInvokersRights) {
  DWORD size = 0;
  const BYTE* data = ResourceBytes(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24), &size);
  ASSERT_NE(data, nullptr);
  // The length comes from the resource size, as resource data need not end in a zero.
  const std::string manifest(reinterpret_cast<const char*>(data), size);
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
  EXPECT_NE(manifest.find("PerMonitorV2"), std::string::npos);
  EXPECT_NE(manifest.find("true/pm"), std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
}

}  // namespace
