// Glyph records: both stored forms, the versions, bounded reads of hostile records, the
// padding and parameter word, and the font's code-point lookup.
#include "PUI/UIGlyph.h"

#include "Core/Tests/HexBytes.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// "A": size (3, 4), texCoords (0.5, 0.25, 1, 0.75), bearing (1, -2), advance 5,
// descendY -1, code point 65, then (version 3) mode 1 and pxRange 4.
const std::string kV3Head = "3b 01 03 00";
// Two bytes of type, then two of version, low byte first. The cases below change one pair at a
// time to get the type error or the version error.
const std::string kV2Head = "3b 01 02 00";
const std::string kBody = "01 41 03 00 00 00 04 00 00 00 00 00 00 3f 00 00 80 3e 00 00 80 3f 00 00 40 3f "
                          "00 00 80 3f 00 00 00 c0 00 00 a0 40 00 00 80 bf 41 00 00 00";
// Present from version 3 on, which is why the older records in the cases end after the body.
const std::string kV3Tail = "01 00 00 80 40";

// Steps three characters at a time, two digits and one space, so the text needs exactly one space
// between bytes. The last pair needs no space after it, because the loop only asks for two
// characters.
std::string Bytes(const std::string& hex)
{
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Must stay in step with the byte strings above: the first test compares its saved form with them
// byte for byte.
UIGlyph GlyphA()
{
  UIGlyph g;
  g.name = "A";
  g.size = {3, 4};
  g.texCoords = Rectf(0.5f, 0.25f, 1.0f, 0.75f);
  g.bearing = {1.0f, -2.0f};
  g.advance = 5.0f;
  g.descendY = -1.0f;
  g.codePoint = 65;
  g.mode = 1;
  g.pxRange = 4.0f;
  return g;
}

// The load's exception text, or "" when it loaded.
std::string LoadError(const std::string& bytes, UIGlyph& out)
{
  XFile file(bytes.data(), bytes.size());
  try {
    // A load that throws may leave the glyph partly filled, so callers look at the fields only
    // after an empty result. Exceptions of other kinds pass through and fail the test.
    out.Load(file);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

TEST(UIGlyph, BinaryRecordsOfEveryVersion)
{
  XFile saved;
  GlyphA().Save(saved);
  EXPECT_EQ(test::Hex(saved.data), kV3Head + " " + kBody + " " + kV3Tail);

  // An empty error means the record loads; mode and pxRange are compared in that case only.
  struct Case { const char* name; std::string bytes; std::string error; uint8_t mode; float pxRange; };
  const Case cases[] = {
      {"version 3", Bytes(kV3Head + " " + kBody + " " + kV3Tail), "", 1, 4.0f},
      {"version 2 has no mode or range", Bytes(kV2Head + " " + kBody), "", 0, 0.0f},
      {"version 0 likewise", Bytes("3b 01 00 00 " + kBody), "", 0, 0.0f},
      {"version 4", Bytes("3b 01 04 00 " + kBody + " " + kV3Tail), "XFile: LoadTypeVer: Serializable version mismatch.", 0, 0},
      {"another type", Bytes("3c 01 03 00 " + kBody + " " + kV3Tail), "XFile: LoadTypeVer: Serializable type mismatch.", 0, 0},
      {"a name longer than the record", Bytes("3b 01 03 00 ff ff ff ff 7f 41"), "XFile: File data load failed.", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UIGlyph g;
    // A value no record holds, so that the older versions have to set the mode to 0 instead of
    // just leaving a fresh glyph's default.
    g.mode = 7;
    EXPECT_EQ(LoadError(c.bytes, g), c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(g.name, "A");
    EXPECT_EQ(g.size, Vec2i(3, 4));
    EXPECT_EQ(g.texCoords, Rectf(0.5f, 0.25f, 1.0f, 0.75f));
    EXPECT_EQ(g.bearing, Vec2f(1.0f, -2.0f));
    EXPECT_EQ(g.advance, 5.0f);
    EXPECT_EQ(g.descendY, -1.0f);
    EXPECT_EQ(g.codePoint, 65u);
    EXPECT_EQ(g.mode, c.mode);
    EXPECT_EQ(g.pxRange, c.pxRange);
    // Saved again, any version comes back as version 3.
    XFile again;
    g.Save(again);
    // Four bytes printed as hex take 4 × 2 digits and 3 spaces, 11 characters: the type and
    // version alone.
    EXPECT_EQ(test::Hex(again.data).substr(0, 11), kV3Head);
  }
  // A record cut anywhere fails and never reads past its end.
  const std::string whole = Bytes(kV3Head + " " + kBody + " " + kV3Tail);
  // The whole record is 4 + 46 + 5 = 55 bytes, so this tries the lengths 0 to 54, the empty record
  // and cuts inside the header, the name and the numbers included.
  for (size_t n = 0; n < whole.size(); ++n) {
    UIGlyph g;
    EXPECT_EQ(LoadError(whole.substr(0, n), g), "XFile: File data load failed.") << n;
  }
}

TEST(UIGlyph, NamesAreStoredAsGivenAndNegativeSizesLoadAsZero)
{
  UIGlyph g = GlyphA();
  // The explicit length 2 keeps the zero byte, where a plain C string would end. With 302 bytes
  // the name's length also no longer fits in a single byte.
  g.name = std::string(300, 'x') + std::string("\0\xff", 2);
  XFile file;
  g.Save(file);
  UIGlyph back;
  ASSERT_EQ(LoadError(file.data, back), "");
  EXPECT_EQ(back.name, g.name);

  test::LogCapture log;
  UIGlyph hostile = GlyphA();
  hostile.size = {-5, 7};
  XFile bad;
  // Save writes the negative width as it is; the limit is applied on loading. Only the bad
  // component changes, so (-5, 7) becomes (0, 7), and the log line gives the stored values.
  hostile.Save(bad);
  ASSERT_EQ(LoadError(bad.data, back), "");
  EXPECT_EQ(back.size, Vec2i(0, 7));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"UIGlyph::Load: negative glyph size set to 0 (-5, 7)"});
}

// Turns a tree just written in memory into one to read from. Serialize works in both directions
// and follows the loading flag, and the cursor has to go back to the start at each level, hence
// the recursion.
void MarkLoading(XNode& node)
{
  node.loading = true;
  node.cursor = 0;
  for (auto& child : node.children) MarkLoading(*child);
}

// Lists the direct children in stored order, so the comparisons check the order of the keys as
// well as their presence.
std::vector<std::string> Keys(XNode& node)
{
  std::vector<std::string> keys;
  for (auto& child : node.children) keys.emplace_back(std::string_view(child->name));
  return keys;
}

TEST(UIGlyph, TheKeyValueFormWritesOnlyNonZeroKeysInOrder)
{
  {
    UIGlyph g = GlyphA();
    XNode node;
    g.Serialize(node);
    EXPECT_EQ(Keys(node), (std::vector<std::string>{"name", "size", "texCoords", "bearing", "advance", "descendY",
                                                     "codePoint", "mode", "pxRange"}));
    MarkLoading(node);
    UIGlyph back;
    back.Serialize(node);
    EXPECT_EQ(back.name, g.name);
    EXPECT_EQ(back.size, g.size);
    EXPECT_EQ(back.texCoords, g.texCoords);
    EXPECT_EQ(back.bearing, g.bearing);
    EXPECT_EQ(back.advance, g.advance);
    EXPECT_EQ(back.descendY, g.descendY);
    EXPECT_EQ(back.codePoint, g.codePoint);
    EXPECT_EQ(back.mode, g.mode);
    EXPECT_EQ(back.pxRange, g.pxRange);
  }
  {
    // All zero: nothing written; read back over a used glyph, every absent key resets it.
    UIGlyph zero;
    XNode node;
    zero.Serialize(node);
    EXPECT_TRUE(node.children.empty());
    MarkLoading(node);
    UIGlyph used = GlyphA();
    used.Serialize(node);
    EXPECT_EQ(used.name, "");
    EXPECT_EQ(used.size, Vec2i(0, 0));
    EXPECT_EQ(used.texCoords, Rectf());
    EXPECT_EQ(used.bearing, Vec2f(0, 0));
    // The starting values are 5, -1 and 4. No selection of them adds up to 0, so a single member
    // that was not reset would show in the sum.
    EXPECT_EQ(used.advance + used.descendY + used.pxRange, 0.0f);
    EXPECT_EQ(used.codePoint + used.mode, 0u);
  }
  {
    // One component is enough to write a compound key; a negative size reads as 0.
    UIGlyph g;
    // Writing tests for non-zero, not for positive: -3 is stored, and it becomes 0 with a log line
    // only when it is read back.
    g.size = {0, -3};
    g.bearing = {0.0f, 2.0f};
    XNode node;
    g.Serialize(node);
    EXPECT_EQ(Keys(node), (std::vector<std::string>{"size", "bearing"}));
    MarkLoading(node);
    test::LogCapture log;
    UIGlyph back;
    back.Serialize(node);
    EXPECT_EQ(back.size, Vec2i(0, 0));
    EXPECT_EQ(back.bearing, Vec2f(0.0f, 2.0f));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"UIGlyph::Serialize: negative glyph size set to 0 (0, -3)"});
  }
}

TEST(UIGlyph, PaddingAndParameterWord)
{
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // word00 is the parameter word with both adjustments at 0. Its low byte is then 0 × 254 + 127 =
  // 127, the second byte is 0 and the range sits in the top byte.
  struct Case { uint8_t mode; float pxRange; int32_t pad; uint32_t word00; };
  // For mode 1 the finite paddings fit half the range, cut to a whole number, plus one: 4 and 5
  // both give 3, and 300 gives 151. A range of 0 or below gives 1, and a huge one stops at 32768.
  // The range byte in the word has its own limit of 255, so 300 keeps its padding but not its
  // byte.
  const Case cases[] = {
      {0, 4.0f, 1, 0},                     // a plain image: one texel, no word
      {1, 4.0f, 3, 127u | (4u << 24)},
      {1, 5.0f, 3, 127u | (5u << 24)},
      {1, 1.0f, 1, 127u | (1u << 24)},
      {1, 0.0f, 1, 127u | (1u << 24)},     // the range byte is at least 1
      {1, 300.0f, 151, 127u | (255u << 24)},
      {1, nan, 1, 0},                      // not a number: range 0, no word
      {1, inf, 1, 0},
      {1, -6.0f, 1, 127u | (1u << 24)},
      {1, 1e30f, 32768, 127u | (255u << 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " / " + std::to_string(c.pxRange));
    UIGlyph g;
    g.mode = c.mode;
    g.pxRange = c.pxRange;
    EXPECT_EQ(g.GetPadding(), c.pad);
    EXPECT_EQ(g.GetParamWord(0.0f, 0.0f), c.word00);
  }
  // The adjustment bytes: a × 254 + 127 and b × 254, each limited to 0..254, truncated.
  UIGlyph g;
  g.mode = 1;
  g.pxRange = 4.0f;
  // For 0.1 the sums are 25.4 + 127 = 152.4 and 25.4, stored as 152 and 25. For (1, 2) both exceed
  // the limit and become 254. Not-a-number gives 0 in both bytes, while the range byte stays 4.
  const struct { float a, b; uint32_t b0, b1; } adjust[] = {
      {0.5f, 0.5f, 254, 127}, {1.0f, 2.0f, 254, 254}, {-0.5f, -1.0f, 0, 0}, {0.1f, 0.1f, 152, 25}, {nan, nan, 0, 0},
  };
  for (const auto& a : adjust)
    EXPECT_EQ(g.GetParamWord(a.a, a.b), a.b0 | (a.b1 << 8) | (4u << 24)) << a.a << " " << a.b;

  // The derived rectangles: grown by the padding, shrunk by one texel.
  g.size = {10, 20};
  g.texCoords = Rectf(0.25f, 0.5f, 0.5f, 0.75f);
  // A range of 4 gives a padding of 3, so 10 × 20 grows by 3 on each side to 16 × 26. In a 100 ×
  // 200 atlas the padded left edge is 0.25 - 3/100 = 0.22 and the inner one 0.25 + 1/100 = 0.26;
  // vertically the steps are 3/200 and 1/200.
  g.DeriveAtlasRects({100, 200});
  EXPECT_EQ(g.paddedSize, Vec2i(16, 26));
  EXPECT_FLOAT_EQ(g.paddedTexCoords.p1.x, 0.22f);
  EXPECT_FLOAT_EQ(g.paddedTexCoords.p2.y, 0.765f);
  EXPECT_FLOAT_EQ(g.innerTexCoords.p1.x, 0.26f);
  EXPECT_FLOAT_EQ(g.innerTexCoords.p2.y, 0.745f);
  g.size = {std::numeric_limits<int32_t>::max(), 0};
  // The largest width has no room for 6 more and stays at the maximum instead of overflowing. An
  // atlas of size 0 has no texel size to divide by, so the texture coordinates stay as they were.
  g.DeriveAtlasRects({0, 0});
  EXPECT_EQ(g.paddedSize, Vec2i(std::numeric_limits<int32_t>::max(), 6));
  EXPECT_EQ(g.paddedTexCoords, g.texCoords);
}

TEST(UIGlyph, TheFontFindsGlyphsByCodePoint)
{
  // The tag goes into the name, which lets the lookups tell two glyphs of the same code point
  // apart.
  const auto glyph = [](uint32_t cp, const char* tag) {
    auto g = std::make_shared<UIGlyph>();
    g->codePoint = cp;
    g->name = tag;
    return g;
  };
  UIGlyphCodeMap font;
  font.Add(glyph('A', "A"));
  font.Add(glyph('B', "first B"));
  font.Add(glyph('B', "second B"));
  font.Add(glyph(0xFFFD, "replacement"));
  font.Add(nullptr);
  UIGlyphCodeMap bare;
  bare.Add(glyph('A', "A"));

  struct Case { const UIGlyphCodeMap* font; uint32_t cp; const char* found; };
  // A missing code point gets the glyph at 0xFFFD, but only from 32 up: 9 and 31 find nothing, 32
  // finds the replacement. A map without that glyph finds nothing either.
  const Case cases[] = {
      {&font, 'A', "A"},          {&font, 'B', "second B"}, {&font, 'C', "replacement"},
      {&font, 9, nullptr},        {&font, 0, nullptr},      {&font, 31, nullptr},
      {&font, 32, "replacement"}, {&font, 0x10FFFF, "replacement"},
      {&bare, 'C', nullptr},      {&bare, 'A', "A"},
  };
  for (const Case& c : cases) {
    const UIGlyph* g = c.font->Find(c.cp);
    if (!c.found) EXPECT_EQ(g, nullptr) << c.cp;
    else if (!g) ADD_FAILURE() << c.cp << " not found";
    else EXPECT_EQ(g->name, c.found) << c.cp;
  }
  // Five adds leave three entries: the second B replaced the first, and the null pointer was
  // ignored.
  EXPECT_EQ(font.Size(), 3u);
}

} // namespace
} // namespace ke::ui
