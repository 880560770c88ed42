/*
 * Checks how XNode values move between text and typed numbers, how the node tree behaves, and how
 * enum values map to names. A value holds a text, a kind, a number and a synced flag; typed reads
 * classify the text and EnsureParsed formats it from the number, so the tests look at these fields
 * before and after each call. The tree tests hold references to nodes while siblings are added,
 * cleared or freed on other threads. Tests that expect messages compare what a LogCapture
 * collected, and those using built-in enums call EnsureBuiltinEnums first.
 */
#include "Core/XNode.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include "Render/PreRender/RenderEnums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace {

using ke::XNode;
using Kind = XNode::ValueKind;
using ke::test::LogCapture;

// Gives a value that nobody has read as a number yet: SetString leaves the kind at Text and synced
// false, so the next typed read has to classify it.
XNode::Value TextValue(const std::string& text)
{
  XNode::Value v;
  XNode::SetString(v, text);
  return v;
}

TEST(XNodeValue, TextIsClassifiedOnFirstTypedRead)
{
  // The kind column is what the value holds after the first typed read. Leading white space is
  // accepted but trailing is not, so " 42" becomes Int and "42 " stays Text. One past the int64
  // maximum turns into a Double, and its integer reading is held at the maximum. Reading as bool
  // gives true for "true" and false for "1".
  const struct { const char* text; Kind kind; int64_t asInt; double asDouble; bool asBool; } cases[] = {
      {" 42", Kind::Int, 42, 42.0, false},
      {"42 ", Kind::Text, 0, 0.0, false},
      {"-7", Kind::Int, -7, -7.0, false},
      {"0", Kind::Int, 0, 0.0, false},
      {"-0", Kind::Double, 0, -0.0, false}, // a negative zero float's text keeps its sign
      {"1e3", Kind::Double, 1000, 1000.0, false},
      {"2.9", Kind::Double, 2, 2.9, false},
      {"-2.9", Kind::Double, -2, -2.9, false},
      {"9223372036854775808", Kind::Double, std::numeric_limits<int64_t>::max(), 9223372036854775808.0, false},
      {"1", Kind::Int, 1, 1.0, false},
      {"True", Kind::Text, 0, 0.0, false},
      {"true", Kind::Bool, 0, 0.0, true},
      {"false", Kind::Bool, 0, 0.0, false},
      {"", Kind::Int, 0, 0.0, false},
      {"0x10", Kind::Double, 16, 16.0, false},
      {"abc", Kind::Text, 0, 0.0, false},
      {"1e999", Kind::Text, 0, 0.0, false}, // range error: not a number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    XNode::Value v = TextValue(c.text);
    // This read triggers the classification, so it must come before the checks of kind and synced.
    EXPECT_EQ(XNode::GetInt(v), c.asInt);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_TRUE(v.synced);
    EXPECT_EQ(v.text, c.text) << "classification never changes the text";
    EXPECT_DOUBLE_EQ(XNode::GetDouble(v), c.asDouble);
    // EXPECT_DOUBLE_EQ treats 0.0 and -0.0 as equal, so the sign needs a check of its own for
    // "-0".
    EXPECT_EQ(std::signbit(XNode::GetDouble(v)), std::signbit(c.asDouble));
    EXPECT_EQ(XNode::GetBool(v), c.asBool);
  }
}

TEST(XNodeValue, TypedValuesFormatTheirText)
{
  // The texts carry at most fifteen significant digits: 123456789012345678.0 rounds to
  // 1.23456789012346e+17, so large or repeating values do not come back exactly from their text.
  const struct { double d; const char* text; } doubles[] = {
      {0.1, "0.1"}, {1.0 / 3.0, "0.333333333333333"}, {100.0, "100"}, {1e20, "1e+20"},
      {1e-5, "1e-05"}, {1.0, "1"}, {-0.5, "-0.5"}, {123456789012345678.0, "1.23456789012346e+17"},
  };
  for (const auto& c : doubles) {
    XNode::Value v;
    XNode::SetDouble(v, c.d);
    // Setting a number drops the text and clears synced; the text is formed when EnsureParsed asks
    // for it. Code that reads the text field directly must call EnsureParsed first.
    EXPECT_TRUE(v.text.empty());
    EXPECT_FALSE(v.synced);
    EXPECT_EQ(XNode::EnsureParsed(v).text, c.text);
    EXPECT_TRUE(v.synced);
  }
  XNode::Value i;
  // The lowest int64 has no positive counterpart, so a formatter that negates first would overflow
  // here.
  XNode::SetInt(i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(XNode::EnsureParsed(i).text, "-9223372036854775808");
  XNode::Value b;
  XNode::SetBool(b, true);
  EXPECT_EQ(XNode::EnsureParsed(b).text, "true");
  XNode::Value a = TextValue("x");
  // The name speaks of text, but the call also changes the kind to Array. The Alt2 form below
  // makes it Null.
  XNode::ClearValueText(a);
  EXPECT_EQ(a.kind, Kind::Array);
  EXPECT_TRUE(XNode::EnsureParsed(a).text.empty());
  XNode::ClearValueTextAlt2(a);
  EXPECT_EQ(a.kind, Kind::Null);
  // A plain text is already current: EnsureParsed leaves it unclassified.
  XNode::Value t = TextValue("5");
  XNode::EnsureParsed(t);
  EXPECT_EQ(t.kind, Kind::Text);
  EXPECT_FALSE(t.synced);
}

TEST(XNodeValue, DoubleToIntStaysDefinedOutOfRange)
{
  // A plain C++ cast from double to int64_t is undefined outside the range, so GetInt clamps:
  // 1e300 gives the maximum, -1e300 the minimum and NaN gives 0. The last case is -2^63, which is
  // itself in range and must convert exactly.
  const struct { double d; int64_t expected; } cases[] = {
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {std::nan(""), 0},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    XNode::Value v;
    XNode::SetDouble(v, c.d);
    EXPECT_EQ(XNode::GetInt(v), c.expected) << c.d;
  }
}

TEST(XNodeTree, FindChildResumesAfterTheLastMatch)
{
  XNode node;
  XNode& a1 = node.AddChild("a");
  XNode& b = node.AddChild("b");
  XNode& a2 = node.AddChild("a");
  // The search starts at the node's cursor and wraps round. With "a" at 0 and 2, the calls return
  // 0, then 2, then 0 again. A match leaves the cursor one past itself, so finding "b" at index 1
  // sets it to 2. Reading children in document order therefore needs no rescan, while repeated
  // calls for one name walk through its duplicates.
  EXPECT_EQ(node.FindChild("a"), &a1);
  EXPECT_EQ(node.FindChild("a"), &a2);
  EXPECT_EQ(node.FindChild("a"), &a1);
  EXPECT_EQ(node.FindChild("c"), nullptr);
  EXPECT_EQ(node.FindChild("b"), &b);
  EXPECT_EQ(node.cursor, 2u);
  XNode empty;
  EXPECT_EQ(empty.FindChild("a"), nullptr);
}

TEST(XNodeTree, RootsAttributesAndClear)
{
  XNode writing;
  // On a node being written, the first GetRoot call adds the "kelvane" child and later calls
  // return that same child, so calling it twice does not add a second root.
  XNode& root = writing.GetRoot();
  EXPECT_EQ(root.name, "kelvane");
  EXPECT_EQ(&writing.GetRoot(), &root);
  EXPECT_EQ(writing.children.size(), 1u);

  XNode loaded;
  // Clear(true) marks the node as loading. With no "kelvane" child present, GetRoot then returns
  // the node itself.
  loaded.Clear(true);
  XNode& top = loaded.AddChild("server");
  EXPECT_TRUE(top.loading) << "children copy the direction";
  EXPECT_EQ(&loaded.GetRoot(), &loaded);

  top.SetAttribute("type", "Attr");
  // Both an attribute and a child named "type" exist here, and the attribute wins. The child's
  // text is used when there is no such attribute, and with neither the result is empty.
  top.AddChild("type").SetString("Child");
  EXPECT_EQ(top.GetTypeAttribute(), "Attr");
  XNode onlyChild;
  onlyChild.AddChild("type").SetString("FromJson");
  EXPECT_EQ(onlyChild.GetTypeAttribute(), "FromJson");
  EXPECT_EQ(XNode().GetTypeAttribute(), "");

  top.SetAttribute("n", "1");
  // Setting a name again replaces its value, so the attributes are "type" and "n", two in all, and
  // "n" reads 12.
  top.SetAttribute("n", "12");
  EXPECT_EQ(top.attributes->size(), 2u);
  // An absent attribute still yields a value that can be read, as empty, 0 or false. It is fetched
  // again after the typed reads to show they left its text empty.
  const XNode::Value& missing = top.GetAttribute("nothing");
  EXPECT_EQ(missing.text, "");
  EXPECT_EQ(XNode::GetInt(missing), 0);
  EXPECT_FALSE(XNode::GetBool(missing));
  EXPECT_EQ(top.GetAttribute("nothing").text, "");
  EXPECT_EQ(XNode::GetInt(top.GetAttribute("n")), 12);
  EXPECT_EQ(XNode::GetDouble(top.GetAttribute("n")), 12.0);

  // FindTypedRoot: the root's own "type", else its first child's.
  XNode doc;
  doc.Clear(true);
  XNode& kelvane = doc.AddChild("kelvane");
  kelvane.AddChild("scene").SetAttribute("type", "Scene");
  // The "kelvane" node has no type yet, so the type of its first child decides and that child is
  // returned. Once the root has its own type, below, the child is no longer considered and "Scene"
  // finds nothing.
  EXPECT_EQ(doc.FindTypedRoot("Scene"), kelvane.children[0].get());
  EXPECT_EQ(doc.FindTypedRoot("Other"), nullptr);
  kelvane.SetAttribute("type", "cfg");
  EXPECT_EQ(doc.FindTypedRoot("cfg"), &kelvane);
  EXPECT_EQ(doc.FindTypedRoot("Scene"), nullptr);

  doc.name = "x";
  // Clear drops name, children and attributes together, and its argument becomes the new loading
  // flag. The value ends as a synced Object.
  doc.Clear(false);
  EXPECT_TRUE(doc.name.empty());
  EXPECT_TRUE(doc.children.empty());
  EXPECT_EQ(doc.attributes, nullptr);
  EXPECT_FALSE(doc.loading);
  EXPECT_EQ(doc.value.kind, Kind::Object);
  EXPECT_TRUE(doc.value.synced);
}

TEST(XNodeTree, ChildrenStayPutAndAttributesKeepTheirFirstOrder)
{
  XNode tree;
  XNode& first = tree.AddChild("first");
  first.SetString("kept");
  // The reference to the first child is held across all 5000 additions. The children list owns its
  // nodes through pointers, so growing the list moves the pointers and not the nodes.
  for (int i = 0; i < 5000; ++i) tree.AddChild("n").AddChild("deeper").SetString(std::string(40, 'x'));
  EXPECT_EQ(tree.children.size(), 5001u);
  EXPECT_EQ(tree.children.front().get(), &first) << "a child does not move while siblings are added";
  EXPECT_EQ(first.value.text, "kept");
  EXPECT_EQ(tree.children.back()->children[0]->value.text, std::string(40, 'x'));

  // Enough attributes to pass from scanning to the hash index; repeated names replace.
  XNode& many = tree.AddChild("many");
  for (int i = 0; i < 40; ++i) many.SetAttribute("a" + std::to_string(i), std::to_string(i));
  // Indices 0, 3, 6 up to 39 are set a second time. The count must stay 40 and each name must keep
  // its place, so the loop below expects "again" at multiples of three and the index itself
  // elsewhere.
  for (int i = 0; i < 40; i += 3) many.SetAttribute("a" + std::to_string(i), "again");
  ASSERT_EQ(many.attributes->size(), 40u);
  int index = 0;
  for (auto& [attributeName, attributeValue] : *many.attributes) {
    EXPECT_EQ(attributeName, "a" + std::to_string(index));
    EXPECT_EQ(attributeValue.text, index % 3 ? std::to_string(index) : "again");
    ++index;
  }
  EXPECT_EQ(XNode::GetInt(many.GetAttribute("a38")), 38);
  EXPECT_EQ(many.attributes->count("a40"), 0u);

  // Emptying a node inside a tree leaves the rest of the tree as it was.
  first.AddChild("gone").SetAttribute("k", "v");
  // The cleared node stays a usable member of the tree: it takes a new child afterwards, and its
  // sibling at index 1 keeps its name.
  first.Clear(true);
  EXPECT_TRUE(first.children.empty());
  EXPECT_EQ(first.attributes, nullptr);
  first.AddChild("back").SetString("again");
  EXPECT_EQ(first.children[0]->value.text, "again");
  EXPECT_EQ(tree.children[1]->name, "n");
}

TEST(XNodeTree, AttributesAreWrittenInTheOrderFirstSet)
{
  XNode doc;
  XNode& e = doc.AddChild("e");
  e.SetAttribute("z", "1");
  e.SetAttribute("a", "2");
  e.SetAttribute("m", "3");
  // "z" is set last but was first seen first, so it is written in front with its new value 4.
  e.SetAttribute("z", "4");
  std::string xml;
  ASSERT_TRUE(XNode::BuildXMLText(doc, "", xml));
  EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<e z=\"4\" a=\"2\" m=\"3\"/>\n</kelvane>\n");
  XNode loaded;
  ASSERT_TRUE(XNode::LoadXMLFileStr(loaded, xml, "order.xml"));
  std::string names;
  for (auto& [attributeName, attributeValue] : *loaded.GetRoot().children[0]->attributes) names += attributeName;
  EXPECT_EQ(names, "zam") << "a load keeps the document's order";
}

// Large trees hand their full-size blocks to the thread that frees them, and the next
// large tree on that thread builds in them: trees made and freed on different threads,
// and trees made in reused blocks, read as they were written (the sanitiser builds see
// the blocks of ended threads freed).
TEST(XNodeTree, LargeTreesReuseBlocksAcrossThreads)
{
  // The seed makes the text of every node differ between trees: seed 1 gives 100000 to 129999 and
  // seed 2 gives 200000 to 229999. Data left in a reused block from an earlier tree would
  // therefore fail the check.
  auto build = [](XNode& tree, int seed) {
    for (int i = 0; i < 30000; ++i) {
      XNode& n = tree.AddChild("n" + std::to_string(i % 7));
      n.SetString(std::to_string(seed * 100000 + i));
      if (i % 5 == 0) n.SetAttribute("a", std::string(20, char('a' + i % 26)));
    }
  };
  // Returns at the first difference, so a damaged tree reports one failure instead of thousands.
  auto check = [](XNode& tree, int seed) {
    if (tree.children.size() != 30000u) return false;
    for (int i = 0; i < 30000; ++i) {
      XNode& n = *tree.children[i];
      if (n.name != "n" + std::to_string(i % 7) || n.value.text != std::to_string(seed * 100000 + i)) return false;
      if (i % 5 == 0 && n.GetAttribute("a").text != std::string(20, char('a' + i % 26))) return false;
    }
    return true;
  };
  auto made = std::make_unique<XNode>();
  // The join finishes the building thread before this one reads the tree, so the two never touch
  // it at once.
  std::thread([&] { build(*made, 1); }).join();
  EXPECT_TRUE(check(*made, 1));
  made.reset(); // freed here: its blocks join this thread's spares
  for (int round = 2; round < 5; ++round) {
    // Each round's tree is destroyed at the end of the loop body, before the next round builds.
    XNode tree;
    build(tree, round);
    EXPECT_TRUE(check(tree, round)) << round;
  }
  // A thread that keeps spares when it ends.
  std::thread([&] {
    auto first = std::make_unique<XNode>();
    build(*first, 5);
    // Freeing the first tree before building the second lets the second use its blocks. The second
    // is freed as the lambda returns, just before the thread ends.
    first.reset();
    XNode second;
    build(second, 6);
    EXPECT_TRUE(check(second, 6));
  }).join();
}

// A log sink that reads and writes documents while the reader or writer of another one on
// the same thread is logging: the per-thread text buffers are not shared between the two.
class NestingSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
  // Gets two entries for each message handled, the XML result and then the JSON result, and is
  // read back in pairs.
  std::vector<std::string> results;

protected:
  // Runs inside the logging call with the mutex of base_sink held. That mutex is not recursive, so
  // the documents handled here must be well formed and log nothing themselves.
  void sink_it_(const spdlog::details::log_msg&) override
  {
    if (mBusy) return;
    mBusy = true;
    XNode tree;
    results.push_back(XNode::LoadXMLFileStr(tree, "<kelvane><inner>text</inner></kelvane>", "inner.xml")
                          ? tree.GetRoot().children[0]->value.text
                          : "failed");
    XNode json;
    json.AddChild("k").SetString(std::string(300, 'y'));
    results.push_back(XNode::ToJSONString(json, false));
    mBusy = false;
  }
  void flush_() override {}

private:
  bool mBusy = false;
};

TEST(XNodeText, LogSinksMayReadAndWriteDocumentsWhileALoadLogs)
{
  LogCapture capture; // makes sure the logger exists
  auto sink = std::make_shared<NestingSink>();
  // The logger is shared by the whole program, so the sink must be taken out again before this
  // test ends.
  ke::GetLogger()->sinks().push_back(sink);

  XNode bad;
  EXPECT_FALSE(XNode::LoadXMLFileStr(bad, "<kelvane><a></kelvane " + std::string(200, ' '), "bad.xml"));
  EXPECT_FALSE(XNode::LoadJSONFileStr(bad, "{\"a\": [1, 2,, 3]}", "bad.json"));

  // Makes two trees that differ in the last value, NaN or null. Since NaN is written as null, both
  // must give the same JSON, and a nested write that disturbed the outer text would show as a
  // difference.
  auto build = [](XNode& tree, bool nan) {
    XNode& items = tree.AddChild("items");
    for (int i = 0; i < 50; ++i) XNode::SetDouble(items.AddChild("d" + std::to_string(i)).value, i * 0.5);
    XNode& last = tree.AddChild("nan");
    if (nan) XNode::SetDouble(last.value, std::nan(""));
    else XNode::ClearValueTextAlt2(last.value);
  };
  XNode withNan, withNull;
  build(withNan, true);
  build(withNull, false);
  const std::string json = XNode::ToJSONString(withNan, false); // warns about the NaN
  EXPECT_EQ(json, XNode::ToJSONString(withNull, false));

  // Removed before the assertion below, which returns from the test on failure and would otherwise
  // leave the sink attached for later tests.
  std::erase(ke::GetLogger()->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink));
  // Three calls above log at least once each, and each message adds two results, hence at least
  // six.
  ASSERT_GE(sink->results.size(), 6u);
  for (size_t i = 0; i < sink->results.size(); i += 2) {
    EXPECT_EQ(sink->results[i], "text");
    EXPECT_EQ(sink->results[i + 1], "{\"k\":\"" + std::string(300, 'y') + "\"}");
  }
}

// ---------------------------------------------------------------------------------------
// Enum values as text

TEST(XNodeEnum, ValuesToNamesAndBack)
{
  ke::test::EnsureBuiltinEnums();
  LogCapture log;
  EXPECT_EQ(XNode::EnumToStringKEType(1002, 2), "Multiply");
  EXPECT_EQ(XNode::EnumToStringKEType(1002, -5), "");
  // The two flags combine to 6, which has no name of its own: flag sets are not split into names,
  // and the result is empty.
  EXPECT_EQ(XNode::EnumToStringKEType(1029, 2 | 4), "");
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                             "KETypeEnumToString: Enum value not found. Enum: BlendMode, Value: -5",
                             "KETypeEnumToString: Enum value not found. Enum: GfxResourceState, Value: 6"}));
  log.Reset();

  EXPECT_EQ(XNode::EnumToStringKEType(0, 1), "");
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"EnumToStringKEType: Invalid type"});
  log.Reset();
  // Type 0 is rejected at once with one message, while 1300 reaches the type lookup, which logs
  // its own line first.
  EXPECT_EQ(XNode::EnumToStringKEType(1300, 1), "");
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"KETypeGetInfo - Invalid Type", "EnumToStringKEType: Invalid type"}));
  log.Reset();

  // The value 77 is a marker. The first call overwrites it with 2; after the reset, five failing
  // calls must leave it as it is. Names match by exact case, so "multiply" fails.
  int64_t out = 77;
  EXPECT_TRUE(XNode::StringToEnumKEType(1002, "Multiply", out));
  EXPECT_EQ(out, 2);
  out = 77;
  EXPECT_FALSE(XNode::StringToEnumKEType(1002, "multiply", out));
  EXPECT_FALSE(XNode::StringToEnumKEType(1002, "", out));
  EXPECT_FALSE(XNode::StringToEnumKEType(1002, nullptr, out));
  EXPECT_FALSE(XNode::StringToEnumKEType(0, "Multiply", out));
  EXPECT_FALSE(XNode::StringToEnumKEType(1300, "Multiply", out));
  EXPECT_EQ(out, 77);
  // Five failing calls give six lines because the unregistered type 1300 logs twice, once in the
  // lookup and once in the caller.
  ASSERT_EQ(log.Lines().size(), 6u);
  EXPECT_EQ(log.Lines()[0].text, "KETypeStringToEnum: Enum value not found. Enum: BlendMode, Value: multiply");
  EXPECT_EQ(log.Lines()[1].text, "StringToEnumKEType: empty enum value, keeping default");
  EXPECT_EQ(log.Lines()[1].level, spdlog::level::warn);
  EXPECT_EQ(log.Lines()[2].level, spdlog::level::warn);
  EXPECT_EQ(log.Lines()[3].text, "StringToEnumKEType: Unknown type, value: Multiply");
  EXPECT_EQ(log.Lines()[3].func, "ke::XNode::StringToEnumKEType");
  EXPECT_EQ(log.Lines()[4].text, "KETypeGetInfo - Invalid Type");
  EXPECT_EQ(log.Lines()[5].text, "StringToEnumKEType: Unregistered type 1300, value: Multiply");
  log.Reset();

  // A registered type that is no enum fails by name in both directions.
  KETypeRegRecord(1217, nullptr, 1);
  EXPECT_EQ(XNode::EnumToStringKEType(1217, 0), "");
  EXPECT_FALSE(XNode::StringToEnumKEType(1217, "A", out));
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                             "KETypeEnumToString: Enum value not found. Enum: VoxProjectionDirSetType, Value: 0",
                             "KETypeStringToEnum: Enum value not found. Enum: VoxProjectionDirSetType, Value: A"}));
}

// Must stay out of every type registration, because the test below relies on the lookup of this
// type failing.
enum class NeverRegistered : uint8_t { A };

TEST(XNodeEnum, TypedFieldChangesOnlyOnSuccess)
{
  ke::test::EnsureBuiltinEnums();
  LogCapture log;
  auto factor = ke::render::BlendFactor::One;
  XNode::StringToEnum(factor, "OneMinusSrcAlpha");
  EXPECT_EQ(factor, ke::render::BlendFactor::OneMinusSrcAlpha);
  // An unknown name leaves the field at its last good value and logs one message.
  XNode::StringToEnum(factor, "Nope");
  EXPECT_EQ(factor, ke::render::BlendFactor::OneMinusSrcAlpha);
  EXPECT_EQ(log.Lines().size(), 1u);
  log.Reset();

  NeverRegistered field = NeverRegistered::A;
  XNode::StringToEnum(field, "B");
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string text = log.Lines()[0].text;
  // The start, the type's name and the end of the message are checked; what else stands between
  // them is left open.
  EXPECT_EQ(text.rfind("StringToEnum: enum type not registered, in: ", 0), 0u) << text;
  EXPECT_NE(text.find("NeverRegistered"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(", value: 'B'")) << text;
}

} // namespace
