// Template 102, the icon and the manifest read back from the linked
// resources, as the dialog manager and the loader see them.
#include <windows.h>
#include <commctrl.h>
#include <richedit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/dialog_controls.h"
#include "platform/win32/wide_text.h"
#include "ui/win32/resource_ids.h"

namespace {

// Walks a DLGTEMPLATEEX: word-aligned strings and ordinals, dword-aligned items.
class TemplateReader {
public:
  explicit TemplateReader(const BYTE* data) : m_data(data) {}

  // Copies the bytes instead of casting the pointer, since a field may lie at an address not
  // aligned for its type. Each read moves the offset on, so the calls must follow the template's
  // field order.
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
  // A first word of 0xFFFF means that an ordinal follows, so 0xFFFF and 128 become "#128". A first
  // word of 0 is an empty string and takes up nothing more.
  std::wstring SzOrOrdinal() {
    const WORD first = Word();
    if (first == 0xFFFF) return L"#" + std::to_wstring(Word());
    std::wstring text;
    for (WORD c = first; c != 0; c = Word()) text.push_back(static_cast<wchar_t>(c));
    return text;
  }
  void Skip(std::size_t bytes) { m_offset += bytes; }
  // Rounds up to the next multiple of four: 26 becomes 28, and 28 stays.
  void AlignDword() { m_offset = (m_offset + 3) & ~static_cast<std::size_t>(3); }

private:
  const BYTE* m_data;
  std::size_t m_offset = 0;
};

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// windres writes the predefined classes by name or by ordinal; both mean the same.
std::wstring ClassOrdinal(const std::wstring& name) {
  // Compared without regard to case, as window class names are. Other names and ready-made
  // ordinals pass through unchanged, so either spelling ends up equal.
  const std::wstring lower = Lower(name);
  if (lower == L"button") return L"#128";
  if (lower == L"static") return L"#130";
  if (lower == L"combobox") return L"#133";
  return name;
}

// Searches the test program itself, where the resources are linked in. The bytes belong to the
// loaded module, so the caller frees nothing. When nothing is found, size is left as it was.
const BYTE* ResourceBytes(LPCWSTR name, LPCWSTR type, DWORD* size) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (found == nullptr) return nullptr;
  if (size != nullptr) *size = SizeofResource(nullptr, found);
  return static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
}

TEST(DialogTemplate, MatchesTheControlTable) {
  // Type 5 is the dialog resource type.
  const BYTE* data = ResourceBytes(MAKEINTRESOURCEW(IDD_VARLO_IAP_DIALOG), MAKEINTRESOURCEW(5), nullptr);
  ASSERT_NE(data, nullptr);
  TemplateReader reader(data);
  // These two words mark the extended layout. The plain one orders its fields differently, so the
  // test stops here rather than misread everything after them.
  ASSERT_EQ(reader.Word(), 1);       // dlgVer
  ASSERT_EQ(reader.Word(), 0xFFFF);  // extended template
  reader.Dword();                    // help id
  EXPECT_EQ(reader.Dword(), static_cast<DWORD>(WS_EX_APPWINDOW));
  const DWORD style = reader.Dword();
  EXPECT_EQ(style, static_cast<DWORD>(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
                                      WS_MINIMIZEBOX));
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0u);
  // Kept for later, because the count comes before the size, names and font that must be read
  // first.
  const WORD count = reader.Word();
  EXPECT_EQ(reader.Short(), 0);
  EXPECT_EQ(reader.Short(), 0);
  EXPECT_EQ(reader.Short(), varlo::kDialogWidth);
  EXPECT_EQ(reader.Short(), varlo::kDialogHeight);
  EXPECT_EQ(reader.SzOrOrdinal(), L"");  // no menu
  EXPECT_EQ(reader.SzOrOrdinal(), L"");  // the standard dialog class
  EXPECT_EQ(reader.SzOrOrdinal(), varlo::ToWide(varlo::kDialogCaption));
  EXPECT_EQ(reader.Word(), varlo::kDialogFontPoints);
  reader.Word();   // weight
  reader.Skip(2);  // italic, charset
  EXPECT_EQ(reader.SzOrOrdinal(), varlo::ToWide(varlo::kDialogFontFace));

  // The loop below reads as many items as the table has, so a different count must stop the test
  // before it reads past the last item.
  ASSERT_EQ(count, varlo::kDialogControls.size());
  // In template (tab) order, as the control table has them.
  for (const varlo::DialogControlSpec& expected : varlo::kDialogControls) {
    SCOPED_TRACE(varlo::ControlId(expected.id));
    // Items start on a four-byte boundary, but the strings and creation data before them may end
    // anywhere.
    reader.AlignDword();
    reader.Dword();  // help id
    EXPECT_EQ(reader.Dword(), 0u);  // extended style
    const DWORD controlStyle = reader.Dword();
    // Separate declarators are evaluated from left to right, which keeps the four reads in the
    // template's order. Function arguments would give no such guarantee.
    const short x = reader.Short(), y = reader.Short(), cx = reader.Short(), cy = reader.Short();
    const DWORD id = reader.Dword();
    const std::wstring windowClass = ClassOrdinal(reader.SzOrOrdinal());
    const std::wstring caption = reader.SzOrOrdinal();
    // The word holds the number of data bytes after it. It is read first, moving the offset past
    // itself, and then the data is skipped.
    reader.Skip(reader.Word());  // creation data

    EXPECT_EQ(id, static_cast<DWORD>(varlo::ControlId(expected.id)));
    EXPECT_EQ(Lower(windowClass), Lower(ClassOrdinal(varlo::ToWide(expected.windowClass))));
    EXPECT_EQ(controlStyle, expected.style);
    EXPECT_EQ((std::vector<int>{x, y, cx, cy}),
              (std::vector<int>{expected.rect.x, expected.rect.y, expected.rect.cx, expected.rect.cy}));
    EXPECT_EQ(caption, varlo::ToWide(expected.caption));
    EXPECT_EQ((controlStyle & WS_TABSTOP) != 0, expected.tabStop);
    // No button is a default push button: Enter gives the OK command.
    if (expected.kind == varlo::ControlKind::PushButton) {
      // BS_PUSHBUTTON is zero and cannot be tested as a bit, so the whole type field is masked out
      // and compared.
      EXPECT_EQ(controlStyle & BS_TYPEMASK, static_cast<DWORD>(BS_PUSHBUTTON));
    }
  }
}

TEST(DialogTemplate, CarriesTheApplicationIconAsResource128) {
  // LoadIconW returns a shared icon, which must not be destroyed.
  HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
  EXPECT_NE(icon, nullptr);
}

TEST(DialogTemplate, ManifestAsksForCommonControls6PerMonitorDpiAndTheInvokersRights) {
  DWORD size = 0;
  // Type 24 is the manifest resource type, and 1 is the id under which a program's own manifest is
  // found.
  const BYTE* data = ResourceBytes(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24), &size);
  ASSERT_NE(data, nullptr);
  // Resource data carries no terminator, so the string is built from the reported size.
  const std::string manifest(reinterpret_cast<const char*>(data), size);
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
  EXPECT_NE(manifest.find("PerMonitorV2"), std::string::npos);
  EXPECT_NE(manifest.find("true/pm"), std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
}

}  // namespace
