/*
 * Feeds XML documents to LoadConfig and checks both the texts it fills and the result it returns.
 * Most cases sit in one table: each gives a document, or none, and a check, and a single test body
 * writes the file, loads it over pre-filled texts and runs the check. The pre-filled texts let a
 * failed load be told from one that cleared everything. Separate tests cover the fallback to
 * built-in English, reads outside the tables, and the shipped Config folder, which is found
 * relative to the working directory.
 */
#include "config/config_loader.h"

#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/utf.h"
#include "support/xml_fixture.h"

namespace varlo {
namespace {

using test::Block;
using test::NumberedChildren;
using test::NumberedRange;
using ::testing::HasSubstr;

// value() throws if the conversion yields nothing, so a bad test literal stops the test instead of
// comparing as some other text.
std::u16string U(std::string_view utf8) { return Utf8ToUtf16(utf8).value(); }

std::string Doc(const std::string& body) { return "<config>" + body + "</config>"; }

// What a load must leave behind when the file yields nothing: the caller's
// texts untouched.
LanguageTexts Sentinel() {
  LanguageTexts texts;
  texts.Resize(1);
  texts.helpUrl = u"sentinel";
  // Rows count from 0 and positions from 1, so this is what Text(1, 0) returns. Resize(1) has to
  // come first, as it makes room for block 0.
  texts.texts[0][0] = u"kept";
  return texts;
}

struct LoaderCase {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  std::string name;
  std::optional<std::string> xml;  // nullopt: no file at all
  // Returns nothing because the ASSERT_ macros return from the function they stand in. A failed
  // one ends just this check, not the test body around it.
  std::function<void(const LanguageTexts&, const ConfigReadResult&)> check;
};

// googletest finds this by argument type and prints the case name on failure; without it the
// struct would be dumped as raw bytes.
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class LoaderTable : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(LoaderTable, Loads) {
  test::XmlFiles files;
  const LoaderCase& c = GetParam();
  // No value and an empty string are different cases: the first names a path where nothing was
  // written, the second writes a file of zero bytes.
  const std::string path = c.xml ? files.Write(*c.xml) : files.PathOf("absent.xml");
  LanguageTexts texts = Sentinel();
  const ConfigReadResult result = LoadConfig(texts, path);
  // Set after the load, since the reason is not known earlier. It is attached to each failure the
  // check reports.
  SCOPED_TRACE(result.failureReason);
  c.check(texts, result);
}

// Repeats the values Sentinel() sets, so the two must be changed together.
void ExpectUntouched(const LanguageTexts& texts) {
  EXPECT_EQ(texts.blockCount, 1U);
  EXPECT_EQ(texts.helpUrl, u"sentinel");
  EXPECT_EQ(texts.Text(1, 0), u"kept");
}

// With upTo 5, positions 1 to 5 must read P1 to P5 and later ones are not looked at.
void ExpectNumbered(const LanguageTexts& texts, std::size_t block, unsigned upTo = 22) {
  for (unsigned p = 1; p <= upTo; ++p) {
    EXPECT_EQ(texts.Text(p, block), U("P" + std::to_string(p))) << "position " << p;
  }
}

// The element takes the place of one child and the others keep their own numbers: for position 9
// the list runs P1 to P8, the element, then P10 to P22.
std::string TwentyTwoWith(unsigned position, const std::string& element) {
  std::string xml;
  for (unsigned p = 1; p <= 22; ++p) {
    xml += p == position ? element : "<t>P" + std::to_string(p) + "</t>";
  }
  return xml;
}

const LoaderCase kLoaderCases[] = {
    {"ChildrenCountByOrderNotName",
     Doc("<help_url>h</help_url>" + Block("English", NumberedChildren(22, "same"))),
     [](const LanguageTexts& texts, const ConfigReadResult& r) {
       EXPECT_TRUE(r.hasBlocks);
       EXPECT_EQ(r.failureReason, "");
       ASSERT_EQ(texts.blockCount, 1U);
       EXPECT_EQ(texts.blockIds[0], u"English");
       ExpectNumbered(texts, 0);
     }},
    {"TwentyFiveChildrenUseTheFirst22",
     Doc(Block("English", NumberedChildren(22) + "<t>X23</t><t>X24</t><t>X25</t>")),
     [](const LanguageTexts& texts, const ConfigReadResult&) {
       ASSERT_EQ(texts.blockCount, 1U);
       // Children 23 to 25 have no position to go to. They must neither shift nor overwrite the
       // first 22.
       ExpectNumbered(texts, 0);
     }},
    {"OtherNodesBetweenBlocksAreSkipped",
     Doc("<!-- a --><help_url>h</help_url>" + Block("A") + "<!-- b --><other><language ID=\"deep\"/></other>" +
         Block("B") + "<Language ID=\"case\">" + NumberedChildren(22) + "</Language>text" + Block("C")),
     [](const LanguageTexts& texts, const ConfigReadResult&) {
       // Five elements look like blocks: A, deep, B, case and C. "deep" is nested inside another
       // element and "case" sits in an element spelled with a capital L, so three remain.
       ASSERT_EQ(texts.blockCount, 3U);
       EXPECT_EQ(texts.blockIds, (std::vector<std::u16string>{u"A", u"B", u"C"}));
       for (std::size_t b = 0; b < 3; ++b) ExpectNumbered(texts, b);
     }},
    {"CommentsAndTextBetweenChildrenAreNoPositions",
     Doc(Block("A", "<t>P1</t><!-- x -->loose text<t>P2</t>\n  " + NumberedRange(3, 22))),
     [](const LanguageTexts& texts, const ConfigReadResult&) {
       ASSERT_EQ(texts.blockCount, 1U);
       // If the comment and the loose text counted as children, P2 would land at position 4
       // instead of 2.
       ExpectNumbered(texts, 0);
     }},
    {"EmptyAndCommentFirstTextsAreEmpty",
     Doc(Block("A", "<t>P1</t><t>P2</t><t/><t><!-- c -->late</t><t><b>inner</b></t><t></t>" +
                        NumberedRange(7, 22))),
     [](const LanguageTexts& texts, const ConfigReadResult&) {
       EXPECT_EQ(texts.Text(2, 0), u"P2");
       // A child's text counts only when it is the first node inside it. Positions 3 and 6 hold no
       // node, position 4 starts with a comment and position 5 with an element.
       for (unsigned p = 3; p <= 6; ++p) EXPECT_EQ(texts.Text(p, 0), u"") << p;
       // The four empty children still use up their positions, so the numbering goes on at 7.
       EXPECT_EQ(texts.Text(7, 0), u"P7");
       EXPECT_EQ(texts.Text(22, 0), u"P22");
     }},
    {"EntitiesExpandAndBlanksStay",
     Doc("<help_url> a&amp;b </help_url>" +
         Block("A", std::string("<t>  Save &amp; run  </t><t>&lt;&#x4E2D;&#25991;&gt;</t><t><![CDATA[a < b]]></t>") +
                        "<t>line\n  two</t>" + NumberedRange(5, 22))),
     [](const LanguageTexts& texts, const ConfigReadResult&) {
       EXPECT_EQ(texts.helpUrl, u" a&b ");
       EXPECT_EQ(texts.Text(1, 0), u"  Save & run  ");
       // One character is written as a hexadecimal reference and the other as a decimal one; both
       // forms must expand.
       EXPECT_EQ(texts.Text(2, 0), u"<中文>");
       EXPECT_EQ(texts.Text(3, 0), u"a < b");
       EXPECT_EQ(texts.Text(4, 0), u"line\n  two");
       EXPECT_EQ(texts.Text(5, 0), u"P5");
     }},
    {"InvalidUtf8EmptiesOnlyThatText",
     Doc(Block("A", TwentyTwoWith(9, "<t>bad \xFF byte</t>")) + "<language ID=\"B\xC3\">" +
         NumberedChildren(22) + "</language>"),
     [](const LanguageTexts& texts, const ConfigReadResult&) {
       ASSERT_EQ(texts.blockCount, 2U);
       // The byte FF cannot occur in UTF-8. Only the text holding it is lost, and its neighbours
       // at 8 and 10 stay.
       EXPECT_EQ(texts.Text(9, 0), u"");
       EXPECT_EQ(texts.Text(8, 0), u"P8");
       EXPECT_EQ(texts.Text(10, 0), u"P10");
       // C3 opens a two-byte sequence that the closing quote cuts off. The ID turns empty, but the
       // block and its texts still load.
       EXPECT_EQ(texts.blockIds[1], u"");
       ExpectNumbered(texts, 1);
     }},
    {"MissingIdLoadsWithEmptyId",
     Doc("<language>" + NumberedChildren(22) + "</language>" + Block("English")),
     [](const LanguageTexts& texts, const ConfigReadResult&) {
       ASSERT_EQ(texts.blockCount, 2U);
       EXPECT_EQ(texts.blockIds[0], u"");
       ExpectNumbered(texts, 0);
     }},
    {"OnlyTheFirstHelpUrlCounts",
     Doc("<help_url>first</help_url>" + Block("A") + "<help_url>second</help_url>"),
     [](const LanguageTexts& texts, const ConfigReadResult&) { EXPECT_EQ(texts.helpUrl, u"first"); }},
    {"MissingHelpUrlIsEmpty", Doc(Block("A")),
     [](const LanguageTexts& texts, const ConfigReadResult& r) {
       EXPECT_TRUE(r.hasBlocks);
       // The sentinel is gone: a load that finds blocks replaces the address even when the file
       // gives none.
       EXPECT_EQ(texts.helpUrl, u"");
     }},
    {"FewerThan22ChildrenLeaveTheRestEmpty", Doc(Block("A", NumberedChildren(5)) + Block("B", "")),
     [](const LanguageTexts& texts, const ConfigReadResult& r) {
       EXPECT_TRUE(r.hasBlocks);
       ASSERT_EQ(texts.blockCount, 2U);
       ExpectNumbered(texts, 0, 5);
       for (unsigned p = 6; p <= 22; ++p) EXPECT_EQ(texts.Text(p, 0), u"") << p;
       // Block B has no children at all, yet it counts as a block and its positions read as empty.
       for (unsigned p = 1; p <= 22; ++p) EXPECT_EQ(texts.Text(p, 1), u"") << p;
     }},
    {"BomAndDeclarationAreAccepted",
     "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + Doc(Block("A")),
     [](const LanguageTexts& texts, const ConfigReadResult& r) {
       EXPECT_TRUE(r.hasBlocks);
       EXPECT_EQ(texts.Text(1, 0), u"P1");
     }},
    {"MissingFileLeavesTextsAlone", std::nullopt,
     [](const LanguageTexts& texts, const ConfigReadResult& r) {
       EXPECT_FALSE(r.hasBlocks);
       EXPECT_EQ(r.failureReason, "the file was not found");
       ExpectUntouched(texts);
     }},
    {"EmptyFile", "",
     [](const LanguageTexts& texts, const ConfigReadResult& r) {
       EXPECT_FALSE(r.hasBlocks);
       EXPECT_EQ(r.failureReason, "the file is empty");
       ExpectUntouched(texts);
     }},
    {"MalformedXmlNamesTheLine", "<config>\n" + Block("A") + "\n<help_url>x</wrong>\n</config>",
     [](const LanguageTexts& texts, const ConfigReadResult& r) {
       EXPECT_FALSE(r.hasBlocks);
       EXPECT_THAT(r.failureReason, HasSubstr("not well-formed at line 3"));
       // The intact block A comes before the error, yet none of it may reach the caller's texts.
       ExpectUntouched(texts);
     }},
    {"NoElementAtAll", "<?xml version=\"1.0\"?>\n<!-- only a comment -->\n",
     [](const LanguageTexts& texts, const ConfigReadResult& r) {
       EXPECT_FALSE(r.hasBlocks);
       EXPECT_FALSE(r.failureReason.empty());
       ExpectUntouched(texts);
     }},
    {"NoLanguageElementKeepsTheHelpUrl", Doc("<help_url>https://x</help_url><lang ID=\"A\"/>"),
     [](const LanguageTexts& texts, const ConfigReadResult& r) {
       EXPECT_FALSE(r.hasBlocks);
       EXPECT_EQ(r.failureReason, "the file holds no \"language\" element");
       // Unlike the other failures, this one does change the texts: the address replaces the
       // sentinel although hasBlocks is false.
       EXPECT_EQ(texts.helpUrl, u"https://x");
     }},
};

INSTANTIATE_TEST_SUITE_P(Config, LoaderTable, ::testing::ValuesIn(kLoaderCases),
                         [](const auto& paramInfo) { return paramInfo.param.name; });

TEST(LoadConfig, ReadsTheFileAtTheFixedPathByDefault) {
  EXPECT_STREQ(kConfigPath, ".//Config//Config.xml");
  EXPECT_EQ(InstalledConfigPath(), std::string(kInstalledDataDir) + "/Config/Config.xml");
}

TEST(LoadWindowTexts, FallsBackToBuiltInEnglishWithTheReason) {
  test::XmlFiles files;
  const WindowTexts missing = LoadWindowTexts(files.PathOf("absent.xml"));
  EXPECT_EQ(missing.failureReason, "the file was not found");
  ASSERT_EQ(missing.texts.blockCount, 1U);
  EXPECT_EQ(missing.texts.blockIds[0], u"English");
  EXPECT_EQ(missing.texts.Text(kTextWindowTitle, 0), u"Varlo_IAP");
  EXPECT_EQ(ConfigFailureLine(missing.failureReason),
            "Config.xml could not be read: the file was not found\r\n");

  const WindowTexts noBlock = LoadWindowTexts(files.Write(Doc("<help_url>u</help_url>")));
  EXPECT_FALSE(noBlock.failureReason.empty());
  EXPECT_EQ(noBlock.texts.blockCount, 1U);
  // The file has no block, so the single one here is the fallback, but the help address read from
  // the file is kept beside it.
  EXPECT_EQ(noBlock.texts.helpUrl, u"u");

  const WindowTexts good = LoadWindowTexts(files.Write(Doc(Block("A") + Block("B"))));
  EXPECT_EQ(good.failureReason, "");
  EXPECT_EQ(good.texts.blockCount, 2U);
}

TEST(LanguageTexts, ReadsOutsideTheTablesAsEmpty) {
  LanguageTexts texts;
  texts.Resize(2);
  // Row 21, column 1 is position 22 of block 1, the last cell of the table.
  texts.texts[21][1] = u"last";
  EXPECT_EQ(texts.Text(22, 1), u"last");
  // Positions 0 and 23 lie just outside 1 to 22, and block 2 just past blocks 0 and 1.
  EXPECT_EQ(texts.Text(0, 0), u"");
  EXPECT_EQ(texts.Text(23, 0), u"");
  EXPECT_EQ(texts.Text(1, 2), u"");
  EXPECT_EQ(ResolveBlock(texts, 1), 1U);
  // An index that names no block, too high or negative, resolves to block 0.
  EXPECT_EQ(ResolveBlock(texts, 2), 0U);
  EXPECT_EQ(ResolveBlock(texts, -1), 0U);
}

// The folder the program ships with; tests run from the source root.
TEST(ShippedConfig, HoldsThirteenCompleteBlocks) {
  LanguageTexts texts;
  const ConfigReadResult result = LoadConfig(texts);
  ASSERT_TRUE(result.hasBlocks) << result.failureReason;
  ASSERT_EQ(texts.blockCount, 13U);
  EXPECT_EQ(texts.blockIds,
            (std::vector<std::u16string>{u"English", u"Chinese", u"Arabic", u"Dutch", u"French", u"German",
                                         u"Hindi", u"Italian", u"Japanese", u"Korean", u"Portuguese",
                                         u"Russian", u"Spanish"}));
  for (std::size_t b = 0; b < texts.blockCount; ++b) {
    for (unsigned p = 1; p <= kTextPositionCount; ++p) {
      EXPECT_FALSE(texts.Text(p, b).empty()) << "block " << b << " position " << p;
    }
    EXPECT_EQ(texts.Text(kTextWindowTitle, b), u"Varlo_IAP") << b;
  }
  EXPECT_EQ(texts.Text(kTextLanguageName, 1), u"中文");
  // TargetName() reads positions 19 to 22 of the first block, so these four are the names of
  // targets 0 to 3.
  EXPECT_EQ(texts.Text(19, 0), u"Control panel");
  EXPECT_EQ(texts.Text(20, 0), u"Master");
  EXPECT_EQ(texts.Text(21, 0), u"Roll");
  EXPECT_EQ(texts.Text(22, 0), u"Yaw");
  EXPECT_FALSE(texts.helpUrl.empty());

  // The built-in block stands in for this file, so it must read the same.
  const LanguageTexts builtIn = BuiltInEnglishTexts();
  for (unsigned p = 1; p <= kTextPositionCount; ++p) {
    EXPECT_EQ(builtIn.Text(p, 0), texts.Text(p, 0)) << "position " << p;
  }
}

}  // namespace
}  // namespace varlo
