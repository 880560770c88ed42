// The JSON reader against RapidJSON's document built from the same text: the same tree
// (names, kinds, values, order) or the same failure, for corner cases and seeded random
// documents.
#include "Core/XNode.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using ke::XNode;
using Kind = XNode::ValueKind;

// "ok", "parse" (a syntax error) or "deep" (a filled container below the limit).
struct Outcome
{
  // Ours() can also give "other", which Reference() never does, so an unexpected failure cannot
  // pass as a match.
  std::string result;
  // Filled only for "ok"; both sides write the same notation, so the strings compare directly.
  std::string tree;
};

std::string UpToNul(const char* s) { return std::string(s, std::strlen(s)); }

void Describe(const rapidjson::Value& v, std::string& out, uint32_t depth, bool& deep);

// Writes the content of a container at level depth, the root being 1. Emptiness is tested before
// depth, because an empty container just past the limit is still accepted.
void DescribeMembers(const rapidjson::Value& c, std::string& out, uint32_t depth, bool& deep)
{
  const bool empty = c.IsObject() ? c.ObjectEmpty() : c.Empty();
  if (empty) return;
  if (depth > XNode::kMaxDepth) {
    deep = true;
    return;
  }
  if (c.IsObject()) {
    for (auto it = c.MemberBegin(); it != c.MemberEnd(); ++it) {
      out += UpToNul(it->name.GetString()) + ":";
      Describe(it->value, out, depth, deep);
    }
  } else {
    for (const auto& item : c.GetArray()) {
      // The reader names array items "v", so the reference does too.
      out += "v:";
      Describe(item, out, depth, deep);
    }
  }
}

void Describe(const rapidjson::Value& v, std::string& out, uint32_t depth, bool& deep)
{
  switch (v.GetType()) {
    case rapidjson::kNullType: out += "null;"; break;
    case rapidjson::kFalseType: out += "false;"; break;
    case rapidjson::kTrueType: out += "true;"; break;
    case rapidjson::kStringType: out += "s" + UpToNul(v.GetString()) + ";"; break;
    case rapidjson::kNumberType:
      // Signed is tried first because small positive numbers satisfy both tests.
      // 9223372036854775808 is one past the signed range and becomes u, and 18446744073709551616
      // fits neither and becomes d.
      if (v.IsInt64()) out += "i" + std::to_string(v.GetInt64()) + ";";
      else if (v.IsUint64()) out += "u" + std::to_string(v.GetUint64()) + ";";
      else out += "d" + std::to_string(v.GetDouble()) + ";";
      break;
    case rapidjson::kArrayType:
    case rapidjson::kObjectType:
      out += v.IsArray() ? "[" : "{";
      DescribeMembers(v, out, depth + 1, deep);
      out += v.IsArray() ? "]" : "}";
      break;
  }
}

Outcome Reference(const std::string& text)
{
  rapidjson::Document doc;
  // The iterative parser does not recurse, so deep nesting costs no call stack. c_str() ends the
  // text at its first NUL.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
  // Tested before depth, so a text that is both malformed and too deep counts as "parse".
  if (doc.HasParseError()) return {"parse", ""};
  Outcome o{"ok", ""};
  bool deep = false;
  // A lone scalar such as 1 is a success with an empty tree.
  if (doc.IsObject() || doc.IsArray()) DescribeMembers(doc, o.tree, 1, deep);
  if (deep) return {"deep", ""};
  return o;
}

// The counterpart of Describe() for our tree, with names taken from the nodes, so a wrongly named
// array item shows up.
void DescribeNode(XNode& n, std::string& out)
{
  XNode::Value& v = n.value;
  switch (v.kind) {
    case Kind::Null: out += "null;"; break;
    case Kind::Bool: out += XNode::GetBool(v) ? "true;" : "false;"; break;
    case Kind::Text: out += "s" + v.text + ";"; break;
    case Kind::Int: out += "i" + std::to_string(v.number.i) + ";"; break;
    case Kind::UInt: out += "u" + std::to_string(v.number.u) + ";"; break;
    case Kind::Double: out += "d" + std::to_string(v.number.d) + ";"; break;
    case Kind::Array:
    case Kind::Object:
      out += v.kind == Kind::Array ? "[" : "{";
      for (auto& c : n.children) {
        out += c->name + ":";
        DescribeNode(*c, out);
      }
      out += v.kind == Kind::Array ? "]" : "}";
      break;
  }
}

Outcome Ours(const std::string& text)
{
  ke::test::LogCapture log;
  XNode node;
  // A leftover child: loading must remove it, whether it succeeds or fails.
  node.AddChild("old");
  const bool ok = XNode::LoadJSONFileStr(node, text, "t.json");
  if (!ok) {
    EXPECT_TRUE(node.children.empty());
    const std::vector<std::string> texts = log.Texts();
    // The result is only true or false, so the kind of failure is told by the log, which must hold
    // exactly this one message.
    if (texts == std::vector<std::string>{"Failed to parse JSON file: t.json"}) return {"parse", ""};
    if (texts == std::vector<std::string>{"Failed to load JSON file: t.json - nesting deeper than 512 levels"})
      return {"deep", ""};
    return {"other", ""};
  }
  EXPECT_EQ(node.value.kind, Kind::Object);
  Outcome o{"ok", ""};
  // The root's own brackets are left out, as in Reference(); its kind is Object even for an array
  // document.
  for (auto& c : node.children) {
    o.tree += c->name + ":";
    DescribeNode(*c, o.tree);
  }
  return o;
}

void ExpectSame(const std::string& text)
{
  const Outcome want = Reference(text);
  const Outcome got = Ours(text);
  EXPECT_EQ(got.result, want.result) << text.substr(0, 200);
  EXPECT_EQ(got.tree, want.tree) << text.substr(0, 200);
}

// Nested(2, "1", "x") gives [[1]]x.
std::string Nested(size_t depth, const std::string& inner, const std::string& tail = "")
{
  return std::string(depth, '[') + inner + std::string(depth, ']') + tail;
}

TEST(XNodeJsonReader, CornerCasesMatchTheDocument)
{
  // The nesting cases surround the limit of 512. At 513 levels around a 1 the innermost array is
  // filled and too deep; 513 with nothing inside pass, since level 513 is empty; at 514 level 513
  // holds an array and fails. The tails put a syntax error after the depth is already exceeded,
  // and "parse" must win.
  const std::string cases[] = {
      " ", "1", "\"s\"", "null", "[]", "{}", "[1,2,3]", "{\"a\":1,\"a\":2}",
      R"({"k\u0000x":"v\u0000w","e":"","n":null,"t":true,"f":false})",
      R"({"i":-9223372036854775808,"u":9223372036854775808,"m":18446744073709551615,"b":18446744073709551616})",
      R"({"d":1.5,"e":1e300,"z":-0.0,"x":12})",
      R"([{"a":[{"b":{}}]},[],[[]]])",
      "\xEF\xBB\xBF{}", "{\"a\":1,}", "[1,]", "{\"a\" 1}", "[1] 2", "{\"a\":\"\\uD800\"}", "[\"\\x\"]",
      std::string("{}\0garbage", 10),
      Nested(512, "1"), Nested(513, "1"), Nested(513, ""), Nested(514, ""), Nested(600, ""), Nested(600, "1"),
      Nested(600, "1", "x"), Nested(520, "1", ","),
  };
  for (const std::string& c : cases) ExpectSame(c);
}

// Half the picks are scalars, a quarter arrays and a quarter objects. Past depth 5 only scalars
// are made, which ends the recursion.
std::string RandomJson(std::mt19937& rng, int depth)
{
  std::uniform_int_distribution<int> pick(0, 99);
  static const char* scalars[] = {"0", "-1", "42", "1.25", "1e5", "-3e-7", "true", "false", "null",
                                  "\"\"", "\"text\"", "\"a\\u0000b\"", "\"\\n\\\"\"", "9223372036854775807",
                                  "9223372036854775808", "18446744073709551616"};
  const int r = pick(rng);
  if (depth > 5 || r < 50) return scalars[pick(rng) % 16];
  const bool array = r < 75;
  std::string s(1, array ? '[' : '{');
  const int n = pick(rng) % 5;
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    // Only four names exist, so objects often hold duplicates, whose order and number must match
    // too.
    if (!array) s += "\"" + std::string(1, char('a' + pick(rng) % 4)) + "\":";
    s += RandomJson(rng, depth + 1);
  }
  s += array ? ']' : '}';
  return s;
}

TEST(XNodeJsonReader, RandomDocumentsMatchTheDocument)
{
  // The fixed seed gives the same documents on every run, so a failure can be repeated.
  std::mt19937 rng(17);
  for (int i = 0; i < 2000; ++i) {
    std::string text = RandomJson(rng, 0);
    std::uniform_int_distribution<int> pick(0, 99);
    // About one text in ten gets one character replaced. It may still be valid JSON; the reference
    // decides.
    if (!text.empty() && pick(rng) < 10) text[pick(rng) % text.size()] = ",:[]{}\" 1x"[pick(rng) % 10];
    ExpectSame(text);
    if (HasFailure()) break;
  }
}

} // namespace
