/*
 * Checks the XNode calls that serialize a value together with its default. The same call works
 * both ways, by the node's loading flag: when saving it adds a child only if the value differs
 * from the default, and when loading it reads the child or falls back to the default. Each round
 * trip therefore saves, flips the flag and reads from the same tree.
 */
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using ke::XNode;

TEST(XNodeDefaults, WrittenOnlyWhenDifferentAndReadBack)
{
  XNode out;
  std::string same = "left", other = "right";
  float equal = 1.0f, half = 0.5f, nan = std::numeric_limits<float>::quiet_NaN();
  out.XSerStringDefault(same, "align", "left");
  out.XSerStringDefault(other, "side", "left");
  out.XSerFloatDefault(equal, "scale", 1.0f);
  out.XSerFloatDefault(half, "alpha", 1.0f);
  out.XSerFloatDefault(nan, "speed", 0.0f); // NaN never equals its default
  // same and equal match their defaults and leave no child, so side, alpha and speed take indexes
  // 0 to 2.
  ASSERT_EQ(out.children.size(), 3u);
  EXPECT_EQ(out.children[0]->name, "side");
  EXPECT_EQ(out.children[0]->value.kind, XNode::ValueKind::Text);
  EXPECT_EQ(out.children[0]->value.text, "right");
  EXPECT_EQ(out.children[1]->value.kind, XNode::ValueKind::Double);
  EXPECT_EQ(out.children[1]->value.number.d, 0.5);
  EXPECT_TRUE(out.children[1]->value.text.empty());
  EXPECT_EQ(out.children[2]->name, "speed");

  // The flag is held per node, so the children are switched along with their parent.
  out.loading = true;
  for (auto& c : out.children) c->loading = true;
  // The start values differ from the expected ones, so a read that left its variable alone would
  // fail.
  std::string align = "x", side;
  float scale = 7.0f, alpha = 0.0f;
  out.XSerStringDefault(align, "align", "left");
  out.XSerStringDefault(side, "side", "left");
  out.XSerFloatDefault(scale, "scale", 1.0f);
  out.XSerFloatDefault(alpha, "alpha", 1.0f);
  EXPECT_EQ(align, "left"); // missing child: the default
  EXPECT_EQ(side, "right");
  EXPECT_EQ(scale, 1.0f);
  EXPECT_EQ(alpha, 0.5f);
}

TEST(XNodeDefaults, BoolsFollowTheSameRule)
{
  XNode out;
  bool off = false, on = true;
  out.XSerBoolDefault(off, "hidden", false);
  out.XSerBoolDefault(on, "loop", false);
  ASSERT_EQ(out.children.size(), 1u);
  EXPECT_EQ(out.children[0]->name, "loop");
  EXPECT_EQ(out.children[0]->value.kind, XNode::ValueKind::Bool);

  out.loading = true;
  for (auto& c : out.children) c->loading = true;
  // Each bool starts as the opposite of what it must become.
  bool hidden = true, loop = false, keep = false;
  out.XSerBoolDefault(hidden, "hidden", false);
  out.XSerBoolDefault(loop, "loop", false);
  out.XSerBoolDefault(keep, "keep", true);
  EXPECT_FALSE(hidden); // missing child: the default
  EXPECT_TRUE(loop);
  EXPECT_TRUE(keep);
}

// The children are built by hand with kinds other than those the reading calls would write.
TEST(XNodeDefaults, ReadingConvertsTheChildsValue)
{
  XNode in;
  in.loading = true;
  XNode::SetString(in.AddChild("word").value, "abc");
  XNode::SetString(in.AddChild("number").value, "2.25");
  XNode::SetInt(in.AddChild("count").value, 3);
  float word = 9.0f, number = 0.0f;
  std::string count;
  in.XSerFloatDefault(word, "word", 1.0f);
  in.XSerFloatDefault(number, "number", 1.0f);
  in.XSerStringDefault(count, "count", "");
  EXPECT_EQ(word, 0.0f); // a text that is no number reads as 0
  EXPECT_EQ(number, 2.25f);
  EXPECT_EQ(count, "3"); // the text made from the typed value
}

} // namespace
