/*
 * Tests the report tree, in which cNode, cFolder and cLeaf each write one XML element carrying
 * descriptions, status and a typed value. load_tree parses such XML back into nodes, WriteToFile
 * writes a whole tree as an indented UTF-16 XML file, and render_tree_text turns it into plain
 * text. xml_of shows a single node in pugixml's raw form for exact string comparisons, and load
 * expects the parse to succeed. The tests cover writing and reading each value type, rendering
 * into fixed buffers, characters XML cannot hold, depth limits, cloning and text search.
 */
#include "support/report_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <iterator>
#include <string>

#include "sys/text/utf.h"
#include "common/test_support.h"

namespace qmo::support {
namespace {

// The element a node writes, rendered as UTF-8 XML without declaration (pugixml's raw form).
std::string xml_of(const cNode& node) {
  pugi::xml_document doc;
  // AppendToXml adds the node's element to the document, so first_child is that element.
  node.AppendToXml(doc);
  std::ostringstream out;
  doc.first_child().print(out, "", pugi::format_raw);
  return out.str();
}

std::unique_ptr<cNode> load(const std::string& xml) {
  auto node = load_tree(xml);
  EXPECT_TRUE(node) << xml;
  return node;
}

cLeaf* leaf_of(cNode& n) { return dynamic_cast<cLeaf*>(&n); }

// A new cNode has status -1, which is written. Status 0 is omitted, and a missing STATUS reads
// back as 0.
TEST(ReportTreeTest, StatusIsWrittenOnlyWhenNotZeroAndAbsentReadsAsZero) {
  cNode fresh;
  EXPECT_EQ(xml_of(fresh), "<GeneralNode STATUS=\"-1\"/>");
  EXPECT_EQ(load(xml_of(fresh))->Status(), -1);

  cFolder quiet;
  quiet.SetStatus(0);
  EXPECT_EQ(xml_of(quiet), "<FolderNode/>");
  auto read = load("<GeneralNode SHORTDESC=\"x\"/>");
  EXPECT_EQ(read->Status(), 0);
  EXPECT_EQ(*read->ShortDesc(), u"x");
}

TEST(ReportTreeTest, LeafValuesAreWrittenByType) {
  struct Case {
    const char* name;
    std::function<void(cLeaf&)> set;
    const char* xml;
  } cases[] = {
      {"true", [](cLeaf& l) { l.SetBool(true); }, "<LeafNode DATA=\"1\" VALUETYPE=\"8\" VALUESIZE=\"4\"/>"},
      {"false", [](cLeaf& l) { l.SetBool(false); }, "<LeafNode DATA=\"0\" VALUETYPE=\"8\" VALUESIZE=\"4\"/>"},
      {"3 bytes", [](cLeaf& l) { l.SetBinary(std::vector<uint8_t>{1, 2, 3}); },
       "<LeafNode DATA=\"AQID\" VALUETYPE=\"6\" VALUESIZE=\"3\"/>"},
      {"4 bytes", [](cLeaf& l) { l.SetBinary(std::vector<uint8_t>{1, 2, 3, 4}); },
       "<LeafNode DATA=\"AQIDBA==\" VALUETYPE=\"6\" VALUESIZE=\"4\"/>"},
      {"string", [](cLeaf& l) { l.SetString(u"a<b"); }, "<LeafNode DATA=\"a&lt;b\" VALUETYPE=\"2\" VALUESIZE=\"8\"/>"},
      {"type 3", [](cLeaf& l) { l.SetString(u"abc", kValueStringNoData); }, "<LeafNode VALUETYPE=\"3\" VALUESIZE=\"8\"/>"},
      {"int", [](cLeaf& l) { l.SetInt32(-7); }, "<LeafNode DATA=\"-7\" VALUETYPE=\"4\" VALUESIZE=\"4\"/>"},
      {"int 2 bytes", [](cLeaf& l) { l.SetInt16(3); }, "<LeafNode DATA=\"3\" VALUETYPE=\"4\" VALUESIZE=\"2\"/>"},
      {"int 8 bytes", [](cLeaf& l) { l.SetInt64AsInt(4000000000u); },
       "<LeafNode DATA=\"4000000000\" VALUETYPE=\"4\" VALUESIZE=\"8\"/>"},
      {"int64", [](cLeaf& l) { l.SetInt64(-5); }, "<LeafNode DATA=\"-5\" VALUETYPE=\"5\" VALUESIZE=\"8\"/>"},
      {"error", [](cLeaf& l) { l.SetError(0x80070005u); }, "<LeafNode DATA=\"2147942405\" VALUETYPE=\"7\" VALUESIZE=\"4\"/>"},
      {"u16", [](cLeaf& l) { l.SetUInt16(65535); }, "<LeafNode DATA=\"65535\" VALUETYPE=\"1\" VALUESIZE=\"2\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cLeaf leaf;
    leaf.SetStatus(0);
    c.set(leaf);
    EXPECT_EQ(xml_of(leaf), c.xml);
  }
}

TEST(ReportTreeTest, LeafValuesAreReadBackByType) {
  struct Case {
    const char* xml;
    bool has_value;
    uint32_t type;
    uint64_t size;
    std::u16string text;
  } cases[] = {
      {"<LeafNode DATA=\"1x\" VALUETYPE=\"8\"/>", true, 8, 4, u"Yes"},
      {"<LeafNode DATA=\"yes\" VALUETYPE=\"8\"/>", true, 8, 4, u"No"},
      {"<LeafNode DATA=\"AQIDBA==\" VALUETYPE=\"6\"/>", true, 6, 4, u"01 02 03 04 "},
      {"<LeafNode DATA=\"AQID\" VALUETYPE=\"6\"/>", true, 6, 3, u"01 02 03 "},
      {"<LeafNode DATA=\"AQI*\" VALUETYPE=\"6\"/>", false, 0, 0, u""},
      {"<LeafNode DATA=\"AQIDB\" VALUETYPE=\"6\"/>", false, 0, 0, u""},
      {"<LeafNode DATA=\"abc\" VALUETYPE=\"2\"/>", true, 2, 8, u"abc"},
      {"<LeafNode DATA=\"abc\" VALUETYPE=\"3\"/>", true, 3, 8, u"abc"},
      {"<LeafNode VALUETYPE=\"3\" VALUESIZE=\"8\"/>", false, 0, 0, u""},
      {"<LeafNode DATA=\"-1\" VALUETYPE=\"4\" VALUESIZE=\"8\"/>", true, 4, 4, u"4294967295"},
      {"<LeafNode DATA=\"-1\" VALUETYPE=\"5\"/>", true, 5, 8, u"18446744073709551615"},
      {"<LeafNode DATA=\"7\" VALUETYPE=\"1\"/>", false, 0, 0, u""},
      {"<leafnode data=\"12\" valuetype=\"4\"/>", true, 4, 4, u"12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto node = load(c.xml);
    ASSERT_EQ(node->GetKind(), kKindLeaf);
    cLeaf* leaf = leaf_of(*node);
    EXPECT_EQ(leaf->HasValue(), c.has_value);
    if (c.has_value) {
      EXPECT_EQ(leaf->ValueType(), c.type);
      EXPECT_EQ(leaf->ValueSize(), c.size);
    }
    EXPECT_EQ(leaf->RenderValueText(), c.text);
  }
}

TEST(ReportTreeTest, RenderingFollowsTheValueType) {
  cLeaf leaf;
  char16_t buffer[kRenderChars];
  leaf.SetError(5);
  // Returns 1 when the value was rendered into the kRenderChars buffer and 0 when it was not. An
  // error renders as "(code) " followed by the system's message.
  EXPECT_EQ(leaf.RenderValueText(buffer), 1);
  const std::u16string text(buffer);
  EXPECT_EQ(text.substr(0, 4), u"(5) ");
  EXPECT_GT(text.size(), 4u);  // followed by the system's message for the code

  leaf.SetInt16(0xFFFF);
  EXPECT_EQ(leaf.RenderValueText(), u"65535");
  // Each byte renders as "xx ", so 87 bytes still fit and 88 do not.
  leaf.SetBinary(std::vector<uint8_t>(87, 0xAB));
  EXPECT_EQ(leaf.RenderValueText(buffer), 1);
  leaf.SetBinary(std::vector<uint8_t>(88, 0xAB));
  EXPECT_EQ(leaf.RenderValueText(buffer), 0);
  // A UInt16 value is not rendered into the buffer. A long string is cut to kRenderChars - 1
  // characters, and an empty string renders as an empty buffer.
  leaf.SetUInt16(1);
  EXPECT_EQ(leaf.RenderValueText(buffer), 0);
  leaf.SetString(std::u16string(400, u'x'));
  EXPECT_EQ(leaf.RenderValueText(buffer), 1);
  EXPECT_EQ(std::u16string(buffer).size(), kRenderChars - 1);
  leaf.SetString(u"");
  EXPECT_EQ(leaf.RenderValueText(buffer), 1);
  EXPECT_EQ(buffer[0], 0);
}

// The root keeps the default status -1 and the folder has status 0. The string leaf holds every
// character that XML must escape, and the trailing "ls -l" leaf has status 0 and no value.
std::unique_ptr<cNode> sample_tree() {
  auto root = std::make_unique<cNode>(u"HOST");
  auto* folder = root->Append(std::make_unique<cFolder>(u"OS information"));
  folder->SetStatus(0);
  folder->Append(std::make_unique<cLeaf>(u"Product name", u"Deb \"12\" & <more>\n'line'\ttab"));
  auto number = std::make_unique<cLeaf>(u"Build number");
  number->SetInt32(42);
  folder->Append(std::move(number));
  auto pending = std::make_unique<cLeaf>(u"ls -l");
  pending->SetStatus(0);
  root->Append(std::move(pending));
  return root;
}

TEST(ReportTreeTest, FileIsUtf16WithDeclarationTabsAndEntities) {
  test::TempRoot root;
  const std::string path = root.path() + "/tree.xml";
  auto tree = sample_tree();
  tree->SetFullDesc(u"ü");
  char16_t error[kErrorTextChars];
  ASSERT_EQ(tree->WriteToFile(path, error), 1);
  EXPECT_EQ(std::u16string(error), u"No error");

  const std::string bytes = test::read_file(path);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
  ASSERT_EQ(bytes.size() % 2, 0u);
  std::u16string text;
  // Skips the two-byte mark and joins each following byte pair low byte first into one UTF-16
  // unit.
  for (size_t i = 2; i < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  // The folder has no STATUS because it is 0, and the valueless leaf writes only its description.
  // Newline and tab become character references. The product name has 28 characters, so its
  // VALUESIZE is (28 + 1) × 2 = 58.
  const std::u16string expected =
      u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n"
      u"<Root>\n"
      u"\t<GeneralNode SHORTDESC=\"HOST\" FULLDESC=\"ü\" STATUS=\"-1\">\n"
      u"\t\t<FolderNode SHORTDESC=\"OS information\">\n"
      u"\t\t\t<LeafNode SHORTDESC=\"Product name\" STATUS=\"-1\" DATA=\"Deb &quot;12&quot; &amp; &lt;more&gt;&#10;&apos;line&apos;&#9;tab\" VALUETYPE=\"2\" VALUESIZE=\"58\" />\n"
      u"\t\t\t<LeafNode SHORTDESC=\"Build number\" STATUS=\"-1\" DATA=\"42\" VALUETYPE=\"4\" VALUESIZE=\"4\" />\n"
      u"\t\t</FolderNode>\n"
      u"\t\t<LeafNode SHORTDESC=\"ls -l\" />\n"
      u"\t</GeneralNode>\n"
      u"</Root>\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.find(u'\n'), 39u);  // the 40-character declaration line
}

TEST(ReportTreeTest, WrittenTreeLoadsBackAndClonesWithoutTheLeafValue) {
  test::TempRoot root;
  const std::string path = root.path() + "/tree.xml";
  auto tree = sample_tree();
  ASSERT_EQ(tree->WriteToFile(path), 1);
  auto back = load_tree(test::read_file(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetKind(), kKindNode);
  EXPECT_EQ(*back->ShortDesc(), u"HOST");
  ASSERT_EQ(back->GetChildCount(), 2u);
  cNode* folder = back->Child(0);
  EXPECT_EQ(folder->GetKind(), kKindFolder);
  EXPECT_EQ(folder->Status(), 0);
  cLeaf* name = leaf_of(*folder->Child(0));
  EXPECT_EQ(name->StringValue(), u"Deb \"12\" & <more>\n'line'\ttab");
  EXPECT_EQ(leaf_of(*folder->Child(1))->IntegerValue(), 42);
  EXPECT_EQ(*back->Child(1)->ShortDesc(), u"ls -l");
  EXPECT_FALSE(leaf_of(*back->Child(1))->HasValue());

  // A leaf's Clone comes back as a plain node that keeps the description but not the value. The
  // whole tree's clone renders the same XML as the original.
  auto copy = folder->Child(0)->Clone();
  EXPECT_EQ(copy->GetKind(), kKindNode);
  EXPECT_EQ(*copy->ShortDesc(), u"Product name");
  auto whole = tree->Clone();
  EXPECT_EQ(xml_of(*whole), xml_of(*tree));
}

TEST(ReportTreeTest, LoadingSkipsUnknownElementsAndStopsAtTheDepthLimit) {
  // Element names match regardless of case, while an unknown element and a comment are skipped.
  // Unclosed XML, or a root holding only unknown elements, loads nothing.
  auto node = load("<Root><generalnode ShortDesc=\"a\"><Other/><FOLDERNODE/><!-- c --><LeafNode/></generalnode></Root>");
  ASSERT_EQ(node->GetChildCount(), 2u);
  EXPECT_EQ(node->Child(0)->GetKind(), kKindFolder);
  EXPECT_EQ(node->Child(1)->GetKind(), kKindLeaf);
  EXPECT_FALSE(load_tree("<Root><GeneralNode></Root>"));
  EXPECT_FALSE(load_tree("<Root><Other/></Root>"));

  std::string deep;
  // 5000 nested folders load cut to kMaxTreeDepth levels.
  for (int i = 0; i < 5000; ++i) deep += "<FolderNode>";
  for (int i = 0; i < 5000; ++i) deep += "</FolderNode>";
  auto top = load(deep);
  int depth = 0;
  for (cNode* n = top.get(); n->GetChildCount() > 0; n = n->Child(0)) ++depth;
  EXPECT_EQ(depth, kMaxTreeDepth);
}

// Any local user names a program: a name with a character XML 1.0 forbids (even as a reference)
// must not make the report unreadable to other readers.
TEST(ReportTreeTest, CharactersXmlForbidsAreWrittenAsTheReplacementCharacter) {
  // Skipped when either external checker is missing.
  if (access("/usr/bin/xmllint", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "xmllint and python3 are needed (scripts/deps.sh installs them)";
  test::TempRoot root;
  const std::string path = root.path() + "/tree.xml";
  // Control characters other than tab, newline and CR, U+FFFE, U+FFFF and a lone surrogate must
  // each become U+FFFD. Allowed whitespace and a character outside the BMP stay as they are.
  const std::u16string hostile[] = {u"a\x01" "b", u"c\x1f" "d\x0b\x0c", u"e\xFFFE" "f\xFFFF", std::u16string(u"g") + char16_t(0xD800) + u"h",
                                    u"kept \t\n\r and \U0001F600"};
  cNode tree(u"HOST");
  for (const auto& name : hostile) {
    cFolder* folder = tree.Append(std::make_unique<cFolder>(name));
    folder->Append(std::make_unique<cLeaf>(u"value", name));
  }
  ASSERT_EQ(tree.WriteToFile(path), 1);
  std::string out;
  // Both xmllint and Python's parser must accept the file, and the script prints each folder name
  // escaped so the replacements can be compared.
  EXPECT_EQ(test::run_program({"/usr/bin/xmllint", "--noout", path}, &out), 0) << out;
  const std::string script = root.path() + "/parse.py";
  root.write_file("/parse.py",
                  "import sys, xml.etree.ElementTree as E\n"
                  "for e in E.parse(sys.argv[1]).getroot().iter('FolderNode'):\n"
                  "    print(e.get('SHORTDESC').encode('unicode_escape').decode())\n");
  ASSERT_EQ(test::run_program({"/usr/bin/python3", script, path}, &out), 0) << out;
  EXPECT_EQ(out, "a\\ufffdb\nc\\ufffdd\\ufffd\\ufffd\ne\\ufffdf\\ufffd\ng\\ufffdh\nkept \\t\\n\\r and \\U0001f600\n");
  // The tree still loads back.
  auto back = load_tree(test::read_file(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetChildCount(), std::size(hostile));
}

TEST(ReportTreeTest, TextRenderingShowsControlCharactersEscaped) {
  cNode tree(u"HOST");
  cFolder* folder = tree.Append(std::make_unique<cFolder>(u"evil\n  forged: line\x1b[31m\u009b"));
  folder->Append(std::make_unique<cLeaf>(u"output", u"one\r\ntwo\x07"));
  EXPECT_EQ(render_tree_text(tree),
            "HOST\n"
            "  evil\\x0a  forged: line\\x1b[31m\\u009b\n"
            "    output: one\n"
            "        two\\x07\n");
}

TEST(ReportTreeTest, WriteToFileReportsAMissingFolder) {
  test::TempRoot root;
  cNode node;
  char16_t error[kErrorTextChars];
  EXPECT_EQ(node.WriteToFile(root.path() + "/missing/tree.xml", error), 0);
  EXPECT_EQ(std::u16string(error), u"Error: unable to open file for writing");
}

TEST(ReportTreeTest, FindByTextSearchesDepthFirstNodeBeforeChildren) {
  auto tree = sample_tree();
  // The search matches substrings case-sensitively and checks each node before its children. A
  // null pattern finds nothing.
  EXPECT_EQ(tree->FindByText(u"HO"), tree.get());
  EXPECT_EQ(tree->FindByText(u"number"), tree->Child(0)->Child(1));
  EXPECT_EQ(tree->FindByText(u"-l"), tree->Child(1));
  EXPECT_EQ(tree->FindByText(u"NUMBER"), nullptr);
  EXPECT_EQ(tree->FindByText(static_cast<const char16_t*>(nullptr)), nullptr);
}

}  // namespace
}  // namespace qmo::support
