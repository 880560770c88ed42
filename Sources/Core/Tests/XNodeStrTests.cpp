// The texts of a node tree: where they live (the tree's arena, or the heap outside one),
// what assignment and copies do across that line, and the bytes they may hold.
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

using ke::XNode;
using ke::XNodeStr;
using namespace std::string_literals;

TEST(XNodeStr, AssignmentsFromTheSameTreeAndFromItself)
{
  XNode tree;
  XNode& a = tree.AddChild("alpha");
  XNode& b = tree.AddChild("a much longer name than alpha, past any small buffer");
  a.name = b.name; // grows: new storage, the source read before anything is let go
  EXPECT_EQ(a.name, b.name);
  b.name = a.name.view().substr(2, 4); // shrinks in place
  EXPECT_EQ(b.name, "much");
  a.name = a.name.view().substr(7); // overlaps itself
  EXPECT_EQ(a.name, "longer name than alpha, past any small buffer");
  a.name = a.name;
  EXPECT_EQ(a.name, "longer name than alpha, past any small buffer");
  b.name.append(b.name.view()); // appends itself, growing
  b.name.append(b.name.view());
  EXPECT_EQ(b.name, "muchmuchmuchmuch");
  b.name += '!';
  EXPECT_EQ(b.name, "muchmuchmuchmuch!");
  a.value = b.value; // a Value across nodes keeps its node's storage
  XNode::SetString(b.value, b.name);
  a.value.text = b.value.text;
  XNode::SetString(b.value, "other");
  EXPECT_EQ(a.value.text, "muchmuchmuchmuch!");
  EXPECT_EQ(tree.FindChild("muchmuchmuchmuch!"), &b);
}

TEST(XNodeStr, LongTextsInTheTreeAndOnTheHeap)
{
  const std::string big(3 << 20, 'q'); // past the arena's largest block
  XNode tree;
  tree.name = big; // the top node's own text lives on the heap
  XNode& child = tree.AddChild(big);
  child.SetString(big);
  child.SetAttribute("k", big);
  for (int i = 0; i < 1000; ++i) child.value.text.append("0123456789");
  EXPECT_EQ(tree.name.size(), big.size());
  EXPECT_EQ(child.name, big);
  EXPECT_EQ(child.value.text.size(), big.size() + 10000);
  EXPECT_EQ(child.value.text.view().substr(big.size(), 10), "0123456789");
  EXPECT_EQ(child.GetAttribute("k").text, big);
  EXPECT_EQ(child.value.text.c_str()[child.value.text.size()], '\0');
  XNodeStr heap;
  heap.assign(big);
  heap.assign(2, 'x');
  EXPECT_EQ(heap, "xx");
  tree.name.clear();
  EXPECT_TRUE(tree.name.empty());
  EXPECT_STREQ(tree.name.c_str(), "");
}

TEST(XNodeStr, EmbeddedNulsAreKeptAndKnown)
{
  XNode tree;
  XNode& n = tree.AddChild("k"s + '\0' + "ey");
  EXPECT_EQ(n.name.size(), 4u);
  EXPECT_TRUE(n.name.HasNul());
  n.SetString("va"s + '\0' + "lue");
  EXPECT_EQ(n.value.text.view(), "va"s + '\0' + "lue");
  // JSON takes names and strings up to their first NUL, as the reader does.
  EXPECT_EQ(XNode::ToJSONString(tree, false), R"({"k":"va"})");
  n.SetString("plain");
  EXPECT_FALSE(n.value.text.HasNul());
  n.value.text.append(1, '\0');
  EXPECT_TRUE(n.value.text.HasNul());
  n.value.text.assign(3, 'z');
  EXPECT_FALSE(n.value.text.HasNul());
  n.name = "key";
  EXPECT_EQ(XNode::ToJSONString(tree, false), R"({"key":"zzz"})");
}

TEST(XNodeStr, CopiesOutOfATreeOutliveIt)
{
  XNode::Value copied;
  XNode::Value moved;
  XNodeStr name;
  std::string converted;
  {
    XNode tree;
    ASSERT_TRUE(XNode::LoadJSONFileStr(tree, R"({"first":"one","second":"two","third":"three"})", ""));
    copied = tree.children[0]->value;            // into a standalone value: copied
    moved = std::move(tree.children[1]->value);  // moving out copies too: the tree goes first
    XNode::Value constructed(tree.children[2]->value);
    name = tree.children[2]->name;
    converted = tree.children[2]->value.text;
    EXPECT_EQ(constructed.text, "three");
    // Values moved between two trees copy their bytes.
    XNode other;
    XNode& target = other.AddChild("t");
    target.value = std::move(tree.children[2]->value);
    tree.Clear(true);
    EXPECT_EQ(target.value.text, "three");
  }
  EXPECT_EQ(copied.text, "one");
  EXPECT_EQ(moved.text, "two");
  EXPECT_EQ(name, "third");
  EXPECT_EQ(converted, "three");
  XNodeStr heapMoved = std::move(name); // on the heap: the bytes change hands
  EXPECT_EQ(heapMoved, "third");
  EXPECT_TRUE(name.empty());
}

TEST(XNodeStr, ParsedTextsChangeWithoutTouchingTheirNeighbours)
{
  XNode tree;
  ASSERT_TRUE(XNode::LoadJSONFileStr(tree, R"({"a":"xyz","b":"uvw","list":["p","q"]})", ""));
  XNode& a = *tree.children[0];
  XNode& b = *tree.children[1];
  a.SetString("0123456789"); // longer than its place in the parsed text
  EXPECT_EQ(b.value.text, "uvw");
  b.SetString("u"); // shorter: in place
  a.name = "alpha";
  tree.children[2]->children[0]->name = "w";
  EXPECT_EQ(XNode::ToJSONString(tree, false), R"({"alpha":"0123456789","b":"u","list":["p","q"]})");
  EXPECT_EQ(tree.children[2]->children[1]->name, "v");
}

// The same for a loaded XML document, whose names, values and attributes sit side by
// side in the tree's copy of it.
TEST(XNodeStr, ParsedXmlTextsChangeWithoutTouchingTheirNeighbours)
{
  XNode tree;
  ASSERT_TRUE(XNode::LoadXMLFileStr(tree, "<root><alpha k=\"xyz\" m='uvw'>text</alpha><beta>t&amp;u</beta><gamma/></root>", "t"));
  XNode& root = *tree.children[0];
  XNode& alpha = *root.children[0];
  alpha.name = "al"; // shorter: in place
  alpha.SetAttribute("k", "x");
  alpha.SetString("t");
  root.children[1]->SetString("0123456789"); // longer than its place
  root.children[2]->name = "g";
  std::string out;
  ASSERT_TRUE(XNode::BuildXMLText(tree, "", out));
  EXPECT_EQ(out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<root>\n\t\t<al k=\"x\" m=\"uvw\">t</al>\n"
                 "\t\t<beta>0123456789</beta>\n\t\t<g/>\n\t</root>\n</kelvane>\n");
}

// A document can be loaded from a text of the very tree it replaces (a document kept as
// a value of its own tree): the text is read before the tree lets its blocks go.
TEST(XNodeStr, LoadingATreeFromItsOwnText)
{
  XNode tree;
  tree.AddChild("doc").SetString("<a k=\"v\">x</a>");
  ASSERT_TRUE(XNode::LoadXMLFileStr(tree, tree.children[0]->value.text, "self"));
  ASSERT_EQ(tree.children.size(), 1u);
  EXPECT_EQ(tree.children[0]->name, "a");
  EXPECT_EQ(tree.children[0]->value.text, "x");
  EXPECT_EQ(tree.children[0]->GetAttribute("k").text, "v");

  tree.AddChild("doc").SetString(R"({"b":"y"})");
  ASSERT_TRUE(XNode::LoadJSONFileStr(tree, tree.children[1]->value.text, ""));
  ASSERT_EQ(tree.children.size(), 1u);
  EXPECT_EQ(tree.children[0]->name, "b");
  EXPECT_EQ(tree.children[0]->value.text, "y");
}

TEST(XNodeStr, ReadsLikeAStringView)
{
  XNode tree;
  XNode& n = tree.AddChild("Mass");
  EXPECT_TRUE(n.name == "Mass" && "Mass" == n.name && n.name == std::string("Mass") && n.name != "mass");
  EXPECT_TRUE(n.name < "Masz" && n.name > std::string_view("Mas"));
  EXPECT_EQ(n.name + "Value", "MassValue");
  EXPECT_EQ("Total" + n.name, "TotalMass");
  EXPECT_EQ(fmt::format("[{}]", n.name), "[Mass]");
  EXPECT_EQ(std::hash<XNodeStr>()(n.name), std::hash<std::string_view>()("Mass"));
  std::ostringstream os;
  os << n.name;
  EXPECT_EQ(os.str(), "Mass");
  const std::string s = n.name;
  EXPECT_EQ(s, "Mass");
  EXPECT_EQ(n.name.find("ss"), 2u);
  EXPECT_EQ(n.name.substr(1, 2), "as");
  EXPECT_TRUE(n.name.starts_with("Ma"));
}

// A JSON tree parsed on one thread (its names and strings in its own copy of the text) and
// freed on another; the next parse there builds in the blocks it left.
TEST(XNodeStr, ParsedTreesFreedOnAnotherThread)
{
  std::string json = "{\"items\":[";
  for (int i = 0; i < 40000; ++i) json += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  json += "]}";
  auto tree = std::make_unique<XNode>();
  std::thread([&] { ASSERT_TRUE(XNode::LoadJSONFileStr(*tree, json, "")); }).join();
  ASSERT_EQ(tree->children[0]->children.size(), 40000u);
  EXPECT_EQ(tree->children[0]->children[39999]->value.text, "39999");
  tree.reset();
  XNode again;
  ASSERT_TRUE(XNode::LoadJSONFileStr(again, json, ""));
  EXPECT_EQ(XNode::ToJSONString(again, false), json);
}

} // namespace
