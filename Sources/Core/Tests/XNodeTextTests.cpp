/*
 * Checks XNode's XML and JSON readers and writers against exact texts, round trips through files,
 * and damaged or very deep input. Most tests build a tree or load a text, then compare the
 * resulting nodes, the written bytes and the log lines. Failed parses are expected to empty the
 * target node and name the document in the log. Tests that need files use a TempDir, and the
 * compact JSON writer is compared with rapidjson's own writer on random trees.
 */
#include "Core/XNode.h"
#include "LogCapture.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

using ke::XNode;
using Kind = XNode::ValueKind;
using ke::test::LogCapture;

// Owns a directory for one test and deletes it with its contents on destruction, so paths from
// File are of use only while the object lives.
class TempDir
{
public:
  TempDir()
  {
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // the directories of one process apart, as in ke_core_xnode_812_0 and then
    // ke_core_xnode_812_1.
    mPath = std::filesystem::temp_directory_path() /
            ("ke_core_xnode_" + std::to_string(::getpid()) + "_" + std::to_string(sCounter++));
    std::filesystem::create_directories(mPath);
  }
  ~TempDir() { std::filesystem::remove_all(mPath); }
  // Only joins the path and creates nothing, so a name never written serves as a missing file.
  std::string File(const char* name) const { return (mPath / name).string(); }

private:
  static inline int sCounter = 0;
  std::filesystem::path mPath;
};

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function returning a string. On failure the caller gets whatever was put in the output.
std::string Xml(XNode& node, std::string_view type = "")
{
  std::string out;
  EXPECT_TRUE(XNode::BuildXMLText(node, type, out));
  return out;
}

TEST(XNodeXml, WritesTheExactDocumentForm)
{
  XNode server;
  // A node with a name is written as an element of its own below the "kelvane" root.
  server.name = "server";
  XNode::SetInt(server.AddChild("voxel_port").value, 1234);
  XNode::SetDouble(server.AddChild("scale").value, 1.0);
  server.AddChild("empty");
  server.AddChild("text").SetString("a<b&c\"d'e>");
  XNode& attr = server.AddChild("attr");
  // The value holds double quotes, so the writer delimits it with single quotes: the double quotes
  // stay as they are and the single ones become &apos;. In element text, above, both kinds are
  // escaped.
  attr.SetAttribute("q", "say \"hi\" 'x'");
  XNode& parent = server.AddChild("parent");
  parent.SetString("not written: the element has children");
  parent.AddChild("leaf").SetString("x");

  EXPECT_EQ(Xml(server, "cfg"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<kelvane type=\"cfg\">\n"
            "\t<server>\n"
            "\t\t<voxel_port>1234</voxel_port>\n"
            "\t\t<scale>1</scale>\n"
            "\t\t<empty/>\n"
            "\t\t<text>a&lt;b&amp;c&quot;d&apos;e&gt;</text>\n"
            "\t\t<attr q='say \"hi\" &apos;x&apos;'/>\n"
            "\t\t<parent>\n"
            "\t\t\t<leaf>x</leaf>\n"
            "\t\t</parent>\n"
            "\t</server>\n"
            "</kelvane>\n");

  XNode doc; // a document node: its children go straight under the root
  doc.AddChild("a");
  doc.AddChild("b").SetString("1");
  EXPECT_EQ(Xml(doc), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<a/>\n\t<b>1</b>\n</kelvane>\n");
}

TEST(XNodeXml, FileRoundTripAndIfChanged)
{
  TempDir dir;
  const std::string path = dir.File("server.xml");
  XNode server;
  server.name = "server";
  XNode::SetInt(server.AddChild("voxel_port").value, 40001);
  XNode::SetInt(server.AddChild("ui_port").value, 40002);
  ASSERT_TRUE(XNode::SaveXMLFile(server, path, "cfg"));

  XNode loaded;
  ASSERT_TRUE(XNode::LoadXMLFile(loaded, path));
  ASSERT_EQ(loaded.children.size(), 1u);
  XNode& root = loaded.GetRoot();
  EXPECT_EQ(root.name, "kelvane");
  EXPECT_EQ(root.GetAttribute("type").text, "cfg");
  XNode* s = root.FindChild("server");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->loading);
  EXPECT_EQ(XNode::GetInt(s->FindChild("voxel_port")->value), 40001);
  EXPECT_EQ(XNode::GetInt(s->FindChild("ui_port")->value), 40002);
  EXPECT_EQ(loaded.FindTypedRoot("cfg"), &root);

  const std::string ifChanged = dir.File("ifchanged.xml");
  EXPECT_TRUE(XNode::SaveXMLFileIfChanged(server, ifChanged, "cfg"));
  // False from the second call means the content was already the same, not that saving failed. The
  // unchanged write time shows that the file was not rewritten.
  const auto stamp = std::filesystem::last_write_time(ifChanged);
  EXPECT_FALSE(XNode::SaveXMLFileIfChanged(server, ifChanged, "cfg"));
  EXPECT_EQ(std::filesystem::last_write_time(ifChanged), stamp);

  XNode untouched;
  untouched.AddChild("keep");
  // A file that cannot be read fails before the node is cleared, unlike malformed text, which
  // empties the node.
  EXPECT_FALSE(XNode::LoadXMLFile(untouched, dir.File("missing.xml")));
  EXPECT_FALSE(XNode::LoadXMLFileStr(untouched, "", dir.File("missing.xml")));
  EXPECT_EQ(untouched.children.size(), 1u) << "nothing to parse leaves the node alone";
}

TEST(XNodeXml, ParserBehaviour)
{
  XNode node;
  // The byte order mark, declaration, comment and doctype leave no nodes behind, so the document
  // has "a" as its one child.
  ASSERT_TRUE(XNode::LoadXMLFileStr(node,
                                    "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><!DOCTYPE x [<!ENTITY e \"v\">]>"
                                    "<a k=\"1\" k=\"2\">\n  5  \n<b>&lt;&#65;&#x42;</b>tail</a>",
                                    "mem"));
  ASSERT_EQ(node.children.size(), 1u);
  XNode& a = *node.children[0];
  EXPECT_EQ(a.GetAttribute("k").text, "2") << "the last of a repeated attribute wins";
  // The value is the text before the first child element, with its line breaks kept. The "tail"
  // after the child is not part of it.
  EXPECT_EQ(a.value.text, "\n  5  \n");
  EXPECT_EQ(XNode::GetInt(a.value), 0) << "white space around a number keeps it text";
  EXPECT_EQ(a.children.size(), 1u);
  // The three references decode to '<', 'A' (decimal 65) and 'B' (hexadecimal 42).
  EXPECT_EQ(a.children[0]->value.text, "<AB");

  // xml:space="preserve" keeps white space; character references in it read as elsewhere
  // (the parser's own span for such an element still holds them half expanded).
  const struct { const char* text; const char* value; } preserved[] = {
      {"<a xml:space=\"preserve\">   </a>", "   "},
      {"<a xml:space=\"preserve\">a&amp;b</a>", "a&b"},
      {"<a xml:space=\"preserve\"> x&lt;y&#x41; </a>", " x<yA "},
      {"<a xml:space=\"preserve\"><b/> &quot;q&quot; </a>", " \"q\" "},
  };
  for (const auto& c : preserved) {
    SCOPED_TRACE(c.text);
    XNode pre;
    ASSERT_TRUE(XNode::LoadXMLFileStr(pre, c.text, "mem"));
    // In the last case the text follows a child element and still becomes the value, because no
    // text came before that child.
    EXPECT_EQ(pre.children[0]->value.text, c.value);
  }
}

TEST(XNodeXml, MalformedDocumentsFailCleanly)
{
  const struct { const char* text; const char* parserMessage; } cases[] = {
      {"hello", "expected <"},
      {"<a><b></a", "expected >"},
      {"<a><b>", "unexpected end of data"},
      {"<a b=1/>", "expected ' or \""},
      {"<a", "expected >"},
      {"<>", "expected element name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    XNode node;
    // The old child shows that a failed parse clears the node rather than leaving the previous
    // content or a partial tree.
    node.AddChild("old");
    EXPECT_FALSE(XNode::LoadXMLFileStr(node, c.text, "bad.xml"));
    EXPECT_TRUE(node.children.empty());
    EXPECT_TRUE(node.loading);
    // Two lines are logged in a fixed order: first the parser's reason, then the name given for
    // the document.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{std::string("Failed to parse XML file: ") + c.parserMessage,
                                                     "Failed to parse XML file: bad.xml"}));
  }
}

// All openings come first and then all closings: "<a>" and "</a>" at depth 2 give
// "<a><a></a></a>".
std::string Nested(const char* open, const char* close, size_t depth)
{
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(XNodeXml, DeepDocumentsAreRefused)
{
  XNode node;
  ASSERT_TRUE(XNode::LoadXMLFileStr(node, Nested("<a>", "</a>", XNode::kMaxDepth), "deep"));
  // Comments, CDATA and self-closing tags do not count as levels.
  ASSERT_TRUE(XNode::LoadXMLFileStr(
      node, Nested("<a x='>'><!-- <b> --><![CDATA[<c>]]><d/>", "</a>", XNode::kMaxDepth - 1), "deep"));

  // Hostile documents: each is refused before the parser recurses. Markup the parser
  // skips must be skipped by the pre-scan by the same rules, or a flood behind it passes
  // unseen: only "<!DOCTYPE " groups brackets, every other "<!" form ends at its first '>'.
  std::string flood;
  for (int i = 0; i < 1000000; ++i) flood += "<a>";
  // In "<!x [>" the form ends at its first '>', so the flood behind it has to be counted. A scan
  // that treated the '[' as a group would look for a closing ']' and run past the whole flood.
  // With "<!DOCTYPE " the brackets do group, and counting resumes after "]>".
  const struct { const char* name; std::string text; } hostile[] = {
      {"one level too deep", Nested("<a>", "</a>", XNode::kMaxDepth + 1)},
      {"deep and closed", Nested("<a>", "</a>", 200000)},
      {"an unclosed flood", flood},
      {"brackets after another <!", "<!x [>" + flood},
      {"brackets after <!DOCTYPE without a space", "<!DOCTYPEx [>" + flood},
      {"brackets after a lower-case doctype", "<!doctype x [>" + flood},
      {"brackets after <!-", "<!-x [>" + flood},
      {"brackets after <![ that is not CDATA", "<![CDAT [>" + flood},
      {"a doctype subset holding tags", "<!DOCTYPE x [<a><a>]>" + flood},
      {"a doctype subset holding '>'", "<!DOCTYPE x [<!ENTITY e \">\">]>" + flood},
      {"inside an element after a doctype-like form", "<r><!x [>" + flood},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    node.AddChild("old");
    // The unclosed flood would also fail as a plain syntax error. Getting the nesting message
    // instead shows that the depth scan came first.
    EXPECT_FALSE(XNode::LoadXMLFileStr(node, c.text, "deep.xml"));
    EXPECT_TRUE(node.children.empty());
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Failed to parse XML file: nesting deeper than 512 levels",
                                                     "Failed to parse XML file: deep.xml"}));
  }
  // The markup forms themselves still load, and a doctype subset's tags are no levels.
  for (const char* prefix : {"<!x [>", "<!DOCTYPE x [<a><a>]>", "<!-x>", "<?pi <a> ?>"}) {
    SCOPED_TRACE(prefix);
    // The nesting is already at the limit, so a single tag counted from one of the prefixes would
    // make the load fail.
    EXPECT_TRUE(XNode::LoadXMLFileStr(node, prefix + Nested("<a>", "</a>", XNode::kMaxDepth), "deep"));
  }

  // The writer keeps what it writes loadable: the root element counts as a level.
  XNode deep;
  XNode* n = &deep;
  // Adds one level fewer than the limit, 511, and the "kelvane" root written around them makes
  // 512. The pointer stays on the deepest node, so the one child added below takes the tree over
  // the limit.
  for (uint32_t i = 0; i + 1 < XNode::kMaxDepth; ++i) n = &n->AddChild("a");
  std::string text;
  ASSERT_TRUE(XNode::BuildXMLText(deep, "", text));
  EXPECT_TRUE(XNode::LoadXMLFileStr(node, text, "written"));
  n->AddChild("a");
  LogCapture log;
  EXPECT_FALSE(XNode::BuildXMLText(deep, "", text));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"XNode::BuildXMLText: tree deeper than 512 levels, not written"});
}

TEST(XNodeXml, CharacterReferencesToNulAreRefused)
{
  // A zero byte in a value would be written back as it is, and the saved document would
  // no longer load.
  const char* cases[] = {
      "<a>&#0;</a>",       "<a>&#;</a>",         "<a>x&#x0;y</a>",    "<a>&#x;</a>",          "<a>&#0000;</a>",
      "<a k=\"&#0;\"/>", "<a k='v&#;'>t</a>", "<a><b/>&#0;</a>",   "<a>t<b/>&#0;</a>",     "<r><a>&#0;<b/>x</a></r>",
  };
  // References with no digits, such as "&#;" and "&#x;", count as zero too. The zero is refused
  // wherever it stands: in an attribute, after a child, or in later text that would not become the
  // value.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    LogCapture log;
    XNode node;
    node.AddChild("old");
    EXPECT_FALSE(XNode::LoadXMLFileStr(node, text, "nul.xml"));
    EXPECT_TRUE(node.children.empty());
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"Failed to parse XML file: character reference to U+0000, which XML cannot hold",
                                        "Failed to parse XML file: nul.xml"}));
  }
  XNode node;
  // Other control characters pass: &#1; is kept as the byte 0x01. Zeros among the digits do no
  // harm, since hexadecimal 30 and decimal 48 are both the character '0'.
  ASSERT_TRUE(XNode::LoadXMLFileStr(node, "<a k=\"&#1;\">&#x30;&#48;</a>", "mem"));
  EXPECT_EQ(node.children[0]->value.text, "00");
  EXPECT_EQ(node.children[0]->GetAttribute("k").text, "\x01");
}

TEST(XNodeXml, NamesFromDataMustBeXmlNames)
{
  TempDir dir;
  // The overlong forms decode to name characters ('A', U+00C0): only a strict decoder
  // refuses them.
  for (const char* bad : {"a b", "1abc", "x><y", "", "-a", "a\"b", "\xC3", "a/b", "\xC0\xBC", "\xC1\x81",
                          "a\xE0\x83\x80", "\xF0\x80\x83\x80", "a\xED\xA0\x80"}) {
    SCOPED_TRACE(bad);
    LogCapture log;
    XNode node;
    // The bad name sits below a valid element, so the check has to reach nested nodes and not just
    // the top one.
    node.AddChild("ok").AddChild(bad);
    const std::string path = dir.File("names.xml");
    EXPECT_FALSE(XNode::SaveXMLFile(node, path, ""));
    // Every case uses the same path, so the file must never appear: names are checked before the
    // file is created.
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written";
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].text, "XNode::BuildXMLText: '" + std::string(bad) + "' is not a valid XML element name, not written");

    XNode attr;
    // Attribute names are held to the same rule as element names.
    attr.AddChild("ok").SetAttribute(bad, "v");
    std::string out;
    EXPECT_FALSE(XNode::BuildXMLText(attr, "", out));
  }
  XNode good;
  // The literal is split because a hex escape takes every hex digit that follows. Joined, the 'e'
  // would become part of \x9F.
  good.AddChild("gr\xC3\xB6\xC3\x9F" "e_1.x-y").SetAttribute("xml:lang", "de");
  good.AddChild("_\xE6\x97\xA5\xE6\x9C\xAC");
  std::string out;
  EXPECT_TRUE(XNode::BuildXMLText(good, "", out));
  XNode back;
  ASSERT_TRUE(XNode::LoadXMLFileStr(back, out, "mem"));
  EXPECT_EQ(back.GetRoot().children[0]->name, "gr\xC3\xB6\xC3\x9F" "e_1.x-y");
}

// ---------------------------------------------------------------------------------------
// JSON

TEST(XNodeJson, ReadsValuesByKind)
{
  XNode node;
  // Covers each JSON kind, a string with a NUL inside, and integers on both sides of the signed
  // and unsigned 64-bit limits.
  ASSERT_TRUE(XNode::LoadJSONFileStr(
      node,
      R"({"s":"12","i":12,"d":0.5,"t":true,"n":null,"a":[1,"x"],"o":{"k":-3},"z":"a\u0000b","big":9223372036854775807,)"
      R"("u63":9223372036854775808,"u64":18446744073709551615,"over":18446744073709551616})",
      ""));
  EXPECT_EQ(node.value.kind, Kind::Object);
  XNode* s = node.FindChild("s");
  // Checked before GetInt, because a typed read would turn the text "12" into an Int.
  EXPECT_EQ(s->value.kind, Kind::Text);
  EXPECT_EQ(XNode::GetInt(s->value), 12);
  EXPECT_EQ(node.FindChild("i")->value.kind, Kind::Int);
  EXPECT_EQ(XNode::GetDouble(node.FindChild("d")->value), 0.5);
  EXPECT_TRUE(XNode::GetBool(node.FindChild("t")->value));
  EXPECT_EQ(node.FindChild("n")->value.kind, Kind::Null);
  XNode* a = node.FindChild("a");
  EXPECT_EQ(a->value.kind, Kind::Array);
  ASSERT_EQ(a->children.size(), 2u);
  // Array items have no name in JSON, so the reader calls them "v".
  EXPECT_EQ(a->children[1]->name, "v");
  EXPECT_EQ(XNode::GetInt(node.FindChild("o")->FindChild("k")->value), -3);
  EXPECT_EQ(node.FindChild("z")->value.text, "a");
  EXPECT_EQ(XNode::GetInt(node.FindChild("big")->value), std::numeric_limits<int64_t>::max());

  // Unsigned integers beyond the signed range are kept, not dropped.
  XNode* u63 = node.FindChild("u63");
  EXPECT_EQ(u63->value.kind, Kind::UInt);
  // 2^63 does not fit in int64_t. GetInt hands back the same 64 bits, which read as a negative
  // number until cast to uint64_t.
  EXPECT_EQ(static_cast<uint64_t>(XNode::GetInt(u63->value)), 9223372036854775808ull);
  XNode* u64 = node.FindChild("u64");
  EXPECT_EQ(XNode::EnsureParsed(u64->value).text, "18446744073709551615");
  EXPECT_EQ(XNode::GetDouble(u64->value), 18446744073709551615.0);
  // 2^64 is one past the largest uint64_t, so it is kept as a Double and may lose digits.
  EXPECT_EQ(node.FindChild("over")->value.kind, Kind::Double);
  EXPECT_EQ(XNode::ToJSONString(*u64, false), "{}") << "a scalar node writes as an empty object";

  XNode numbers;
  ASSERT_TRUE(XNode::LoadJSONFileStr(numbers, "[1,2,3]", ""));
  // The document node stays an Object even for an array at the top. Writing it back gives an
  // object with repeated "v" members, so a top-level array does not survive a round trip.
  EXPECT_EQ(numbers.value.kind, Kind::Object);
  EXPECT_EQ(numbers.children.size(), 3u);
  EXPECT_EQ(XNode::ToJSONString(numbers, false), R"({"v":1,"v":2,"v":3})");

  XNode scalar;
  // A lone scalar is valid JSON and loads with success, but adds no child.
  EXPECT_TRUE(XNode::LoadJSONFileStr(scalar, "42", ""));
  EXPECT_TRUE(scalar.children.empty());
}

TEST(XNodeJson, WritesCompactPrettyAndUnsigned)
{
  XNode doc;
  XNode& c = doc.AddChild("c");
  c.SetAttribute("type", "A");
  XNode::SetInt(c.AddChild("x").value, 1);
  // Attributes become string members placed before the children, so "type" comes ahead of "x".
  EXPECT_EQ(XNode::ToJSONString(doc, false), R"({"c":{"type":"A","x":1}})");
  EXPECT_EQ(XNode::ToJSONString(doc, true), "{\n    \"c\": {\n        \"type\": \"A\",\n        \"x\": 1\n    }\n}");

  XNode values;
  XNode::SetDouble(values.AddChild("one").value, 1.0);
  XNode::SetDouble(values.AddChild("tenth").value, 0.1);
  XNode::SetDouble(values.AddChild("e21").value, 1e21);
  XNode::SetBool(values.AddChild("b").value, false);
  XNode& list = values.AddChild("list");
  // This call gives the node the Array kind, so its items are written in brackets and the
  // attribute set next is left out.
  XNode::ClearValueText(list.value);
  list.SetAttribute("dropped", "arrays have no members");
  XNode::SetInt(list.AddArrayItem().value, 7);
  XNode::ClearValueTextAlt2(values.AddChild("nothing").value);
  values.AddChild("esc").SetString("q\"\\\n\x01");
  EXPECT_EQ(XNode::ToJSONString(values, false),
            R"({"one":1.0,"tenth":0.1,"e21":1e21,"b":false,"list":[7],"nothing":null,"esc":"q\"\\\n\u0001"})");

  XNode big;
  // The largest unsigned and the lowest signed 64-bit integers must come back digit for digit,
  // which a detour through double would not give.
  ASSERT_TRUE(XNode::LoadJSONFileStr(big, R"({"u":18446744073709551615,"m":-9223372036854775808})", ""));
  EXPECT_EQ(XNode::ToJSONString(big, false), R"({"u":18446744073709551615,"m":-9223372036854775808})");
}

// The compact form is written without the library's writer: it must stay byte for byte
// what that writer makes of the same tree (escapes, integers, shortest doubles, names and
// strings up to their first NUL, attributes before children).
std::string_view UpToNul(std::string_view s) { return s.substr(0, s.find('\0')); }

// Builds the expected text by walking the tree with rapidjson's writer, calling itself for
// children. It goes by the kind alone: scalars ignore any children, arrays ignore attributes and
// names, and objects write attributes and then children. A change to the compact writer's rules
// must be made here too.
void ReferenceJson(XNode& node, rapidjson::Writer<rapidjson::StringBuffer>& w)
{
  XNode::Value& v = node.value;
  switch (v.kind) {
    case Kind::Text: {
      const std::string_view s = UpToNul(v.text);
      w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
      break;
    }
    case Kind::Int: w.Int64(v.number.i); break;
    case Kind::UInt: w.Uint64(v.number.u); break;
    case Kind::Double: w.Double(v.number.d); break;
    case Kind::Bool: w.Bool(v.number.b); break;
    case Kind::Null: w.Null(); break;
    case Kind::Array:
      w.StartArray();
      for (auto& child : node.children) ReferenceJson(*child, w);
      w.EndArray();
      break;
    case Kind::Object:
      w.StartObject();
      if (node.attributes) {
        for (auto& [attributeName, attributeValue] : *node.attributes) {
          const std::string_view k = UpToNul(attributeName);
          w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
          // Attributes are written as strings whatever their kind, so EnsureParsed has to bring
          // the text up to date before it is read.
          const std::string_view s = UpToNul(XNode::EnsureParsed(attributeValue).text);
          w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        }
      }
      for (auto& child : node.children) {
        const std::string_view k = UpToNul(child->name);
        w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
        ReferenceJson(*child, w);
      }
      w.EndObject();
      break;
  }
}

TEST(XNodeJson, CompactFormMatchesTheLibraryWriter)
{
  // The seed is fixed, so the trees repeat from run to run and a failing round can be replayed.
  std::mt19937_64 random(20261227);
  auto text = [&] {
    std::string s(random() % 12, ' ');
    // Three characters in four are printable ASCII, 32 to 126. The rest are any byte, which brings
    // in NULs, control characters and broken UTF-8.
    for (char& c : s) c = static_cast<char>(random() % 4 ? ' ' + random() % 95 : random() % 256);
    return s;
  };
  // A lambda cannot name itself, so it is passed in as its own first argument. Each call adds zero
  // to five children and fills containers further.
  auto fill = [&](auto& self, XNode& node, int depth) -> void {
    const int n = static_cast<int>(random() % 6);
    for (int i = 0; i < n; ++i) {
      // The parent's kind decides how a child is added, so a container's kind must be set before
      // recursing into it.
      XNode& child = node.value.kind == Kind::Array ? node.AddArrayItem() : node.AddChild(text());
      switch (random() % 9) {
        case 0: child.SetString(text()); break;
        // The random shift of 0 to 63 bits spreads the numbers over all lengths, from full 64-bit
        // values down to 0 and -1.
        case 1: XNode::SetInt(child.value, static_cast<int64_t>(random()) >> (random() % 64)); break;
        // Setting the top bit keeps the value at 2^63 or above, outside the signed range.
        case 2: child.value.kind = Kind::UInt; child.value.number.u = random() | (uint64_t(1) << 63); break;
        case 3: {
          uint64_t bits = random();
          double d = 0;
          std::memcpy(&d, &bits, sizeof d);
          // Random bits can form NaN or infinity, which rapidjson's writer refuses by default.
          // They are replaced by a finite fraction here and have a test of their own.
          if (!std::isfinite(d)) d = static_cast<double>(bits % 1000) / 7.0;
          XNode::SetDouble(child.value, random() % 2 ? d : static_cast<double>(static_cast<int32_t>(bits)) / 64);
          break;
        }
        case 4: XNode::SetBool(child.value, random() % 2); break;
        case 5: XNode::ClearValueTextAlt2(child.value); break;
        case 6:
          XNode::ClearValueText(child.value);
          // The depth limit bounds the recursion, so the random trees stay small and far from the
          // nesting limit.
          if (depth < 5) self(self, child, depth + 1);
          break;
        default:
          if (random() % 2) XNode::SetInt(child.value, 0), child.SetAttribute(text(), text());
          XNode::ClearValueTextAlt(child.value);
          // Leaves the number 5 behind in a value marked as Object. The writer must go by the kind
          // and not print the leftover.
          if (random() % 3 == 0) XNode::SetInt(child.value, 5), child.value.kind = Kind::Object;
          if (depth < 5) self(self, child, depth + 1);
          break;
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    XNode tree;
    // Every seventh round starts from an array, and every fifth puts an attribute on the document
    // node, which must not appear in the output.
    if (round % 7 == 0) XNode::ClearValueText(tree.value);
    fill(fill, tree, 0);
    if (round % 5 == 0) tree.SetAttribute("root", "not written");
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The document node stands for the root container, without its attributes.
    const bool asArray = tree.value.kind == Kind::Array;
    if (asArray) writer.StartArray();
    else writer.StartObject();
    for (auto& child : tree.children) {
      if (!asArray) writer.Key(UpToNul(child->name).data(), static_cast<rapidjson::SizeType>(UpToNul(child->name).size()));
      ReferenceJson(*child, writer);
    }
    if (asArray) writer.EndArray();
    else writer.EndObject();
    // Stops at the first mismatch and prints its round. The buffer's size is passed along so the
    // comparison covers every byte.
    ASSERT_EQ(XNode::ToJSONString(tree, false), std::string(buffer.GetString(), buffer.GetSize())) << round;
  }
}

TEST(XNodeJson, NonFiniteNumbersBecomeNull)
{
  LogCapture log;
  XNode doc;
  XNode::SetDouble(doc.AddChild("nan").value, std::nan(""));
  XNode::SetDouble(doc.AddChild("inf").value, -std::numeric_limits<double>::infinity());
  XNode::SetInt(doc.AddChild("after").value, 5);
  const std::string text = XNode::ToJSONString(doc, false);
  EXPECT_EQ(text, R"({"nan":null,"inf":null,"after":5})");
  // Two numbers are not finite, yet one message is expected for the whole document.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"XNode::ToJSONString: NaN or infinite number written as null"});
  XNode back;
  EXPECT_TRUE(XNode::LoadJSONFileStr(back, text, ""));
}

TEST(XNodeJson, TreeFromXmlWritesStrings)
{
  XNode node;
  ASSERT_TRUE(XNode::LoadXMLFileStr(node, "<r><n>5</n><p><c>1</c></p></r>", "mem"));
  // XML values stay text, so numbers are written as strings. A node of kind Text writes its own
  // text and not its children, which makes "r" an empty string. Passing "r" itself, below, makes
  // it the document node, and its children become the members.
  EXPECT_EQ(XNode::ToJSONString(node, false), R"({"r":""})");
  EXPECT_EQ(XNode::ToJSONString(*node.children[0], false), R"({"n":"5","p":""})");
}

TEST(XNodeJson, MalformedAndHostileDocuments)
{
  TempDir dir;
  // Unlike the XML reader, the JSON reader refuses a byte order mark. The 300000 open brackets are
  // never closed and get the general message, while closed nesting gets the depth message. Each
  // opening in the last case is five characters, so position 500000 is the innermost spot, where
  // "1" is inserted to make the text valid apart from its depth.
  const struct { std::string text; std::string message; } cases[] = {
      {"\xEF\xBB\xBF{}", "Failed to parse JSON file: msg.json"},
      {"{\"a\":1,}", "Failed to parse JSON file: msg.json"},
      {"{\"a\":NaN}", "Failed to parse JSON file: msg.json"},
      {"{} {}", "Failed to parse JSON file: msg.json"},
      {"// c\n{}", "Failed to parse JSON file: msg.json"},
      {"{\"a\":\"\\ud800\"}", "Failed to parse JSON file: msg.json"},
      {std::string(300000, '['), "Failed to parse JSON file: msg.json"},
      {Nested("[", "]", XNode::kMaxDepth + 2),
       "Failed to load JSON file: msg.json - nesting deeper than 512 levels"},
      {Nested("{\"a\":", "}", 100000).replace(100000 * 5, 0, "1"),
       "Failed to load JSON file: msg.json - nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    LogCapture log;
    XNode node;
    node.AddChild("old");
    EXPECT_FALSE(XNode::LoadJSONFileStr(node, c.text, "msg.json"));
    EXPECT_TRUE(node.children.empty());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.message});
  }
  // The deepest accepted document: the root container plus 512 levels of nodes.
  XNode node;
  // 513 brackets pass because the outermost is the document node itself. The case above with 514
  // is one level too many.
  EXPECT_TRUE(XNode::LoadJSONFileStr(node, Nested("[", "]", XNode::kMaxDepth + 1), ""));

  LogCapture log;
  EXPECT_FALSE(XNode::LoadJSONFileStr(node, "", dir.File("missing.json")));
  ASSERT_EQ(log.Lines().size(), 1u);
  // Just the file name is looked for, so the rest of the wording may vary.
  EXPECT_NE(log.Lines()[0].text.find("missing.json"), std::string::npos);

  const std::string path = dir.File("ok.json");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before it is loaded.
  std::ofstream(path) << R"({"k":[true]})";
  EXPECT_TRUE(XNode::LoadJSONFileStr(node, "", path));
  EXPECT_TRUE(XNode::GetBool(node.FindChild("k")->children[0]->value));
}

} // namespace
