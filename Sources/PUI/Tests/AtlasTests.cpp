/*
 * Pins down how a UI atlas is stored and what is derived from it once read: the binary record, the
 * XML form, the errors for damaged data, and the glyph rectangles, textures and lookups. Small
 * helpers add glyphs with fixed values and turn an atlas into bytes, or bytes into an error text,
 * so whole atlases can be compared as strings. Atlases built by hand call FinishLoad before their
 * derived values are read, while Load and Serialize leave the lookups ready by themselves.
 */
#include "PUI/Atlas.h"

#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Core/Asset/Asset.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace ke::ui {
namespace {

// The atlas keeps the glyph, and callers go on using the pointer after adding more. The texture
// rectangle is not matched to the 16 pixel size: 0.25 to 0.5 of a 512 texel atlas is 128 texels.
UIGlyph* AddGlyph(Atlas& a, const std::string& name, uint32_t codePoint, uint8_t mode = 0, float pxRange = 0)
{
  UIGlyph* g = a.AddGlyph();
  g->name = name;
  g->size = {16, 16};
  g->texCoords = Rectf(0.25f, 0.25f, 0.5f, 0.5f);
  g->codePoint = codePoint;
  g->mode = mode;
  g->pxRange = pxRange;
  // Not zero, so a font that takes its descender from a glyph can be told from one that kept its
  // own.
  g->descendY = 3.0f;
  return g;
}

std::string Saved(const Atlas& a)
{
  XFile f;
  a.Save(f);
  return f.data;
}

// Gives an empty string for a record that loads, so success can stand in the same case table as
// the failures. Only runtime_error is turned into text; another exception type would fail the
// test.
std::string LoadError(const std::string& bytes)
{
  Atlas a;
  XFile f(bytes.data(), bytes.size());
  try {
    a.Load(f);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class AtlasTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { render::test::EnsureResourceTypes(); }
};

// Byte 34 follows from the header: 4 bytes of type and version, 8 of size, 22 of texture link. No
// glyph count precedes the glyphs.
TEST_F(AtlasTest, RecordRoundTripsWithGlyphsFromByte34)
{
  Atlas a;
  a.size = {512, 256};
  AddGlyph(a, "solid", 0);
  AddGlyph(a, "Default", 'A', 1, 4);
  a.glyphNames = {"solid", "cross"};
  const std::string bytes = Saved(a);
  uint16_t head[2];
  std::memcpy(head, bytes.data(), 4);
  EXPECT_EQ(head[0], 317);
  EXPECT_EQ(head[1], 2);
  uint16_t glyphType = 0;
  std::memcpy(&glyphType, bytes.data() + 34, 2);
  EXPECT_EQ(glyphType, UIGlyph::kType);
  // The names close the record, in ascending order.
  EXPECT_EQ(bytes.substr(bytes.size() - 16), std::string("\x02\x00\x00\x00\x05" "cross" "\x05" "solid", 16));

  Atlas b;
  XFile f(bytes.data(), bytes.size());
  b.Load(f);
  EXPECT_EQ(f.Remaining(), 0u);
  EXPECT_EQ(b.size, Vec2i(512, 256));
  EXPECT_EQ(b.texture.mType, Atlas::kTextureType);
  ASSERT_EQ(b.glyphs.size(), 2u);
  // There is no FinishLoad call on b: finding by name must work straight after Load.
  EXPECT_EQ(b.FindGlyph("Default")->codePoint, uint32_t('A'));
  EXPECT_EQ(b.glyphNames, a.glyphNames);
  EXPECT_EQ(Saved(b), bytes);
  // The glyph list counts by capacity, not size, so spare room from growth is included; the 40 * 2
  // stands for the two names.
  EXPECT_EQ(b.GetMemoryUsage(), 200 + 8 * b.glyphs.capacity() + 40 * 2);
}

// In mode 1 the padding is half the range rounded down plus one texel: 4 gives 3, 5 also gives 3,
// 0 gives 1. Mode 0 ignores the range and pads by 1. With a padding of 3 the 16 pixel glyph
// becomes 22 wide. The inner rectangle shrinks by one texel whatever the padding.
TEST_F(AtlasTest, FinishLoadDerivesPaddedRectangles)
{
  const struct
  {
    uint8_t mode;
    float pxRange;
    int pad;
  } cases[] = {{1, 4, 3}, {1, 5, 3}, {1, 0, 1}, {0, 4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.pxRange);
    Atlas a;
    a.size = {512, 512};
    UIGlyph* g = AddGlyph(a, "g", 0, c.mode, c.pxRange);
    a.FinishLoad();
    EXPECT_EQ(g->paddedSize, Vec2i(16 + 2 * c.pad, 16 + 2 * c.pad));
    EXPECT_FLOAT_EQ(g->paddedTexCoords.p1.x, 0.25f - c.pad / 512.0f);
    EXPECT_FLOAT_EQ(g->paddedTexCoords.p2.y, 0.5f + c.pad / 512.0f);
    EXPECT_FLOAT_EQ(g->innerTexCoords.p1.x, 0.25f + 1 / 512.0f);
    EXPECT_FLOAT_EQ(g->innerTexCoords.p2.y, 0.5f - 1 / 512.0f);
    EXPECT_EQ(g->texture, nullptr); // no texture asset behind the link
  }
}

TEST_F(AtlasTest, GlyphsShareTheLinkedTexture)
{
  auto textureAsset = std::make_shared<Asset>();
  textureAsset->mId = Guid(7, 9);
  textureAsset->mType = Atlas::kTextureType;
  auto texture = std::make_shared<render::Texture>();
  textureAsset->mResource.SetShared(texture, Atlas::kTextureType);
  auto other = std::make_shared<Asset>();
  other->mId = Guid(8, 9);
  // A resource that is not a texture, so the glyph must end up with no texture although the link
  // leads to an asset.
  other->mResource.Set(1.0f, 1);
  const struct
  {
    std::shared_ptr<Asset> linked;
    std::shared_ptr<render::Texture> expected;
  } cases[] = {{textureAsset, texture}, {other, nullptr}, {nullptr, nullptr}};
  for (const auto& c : cases) {
    Atlas a;
    a.size = {64, 64};
    UIGlyph* g = AddGlyph(a, "solid", 0);
    if (c.linked) a.texture = AssetLink(c.linked);
    a.FinishLoad();
    EXPECT_EQ(g->texture, c.expected);
    std::set<AssetLink, AssetLinkIdLess> links;
    // The set starts with one link. An atlas without an asset still adds its own link, whose id
    // differs, so the null case also counts 2.
    links.insert(AssetLink(other));
    a.CollectAssetLinks(links);
    EXPECT_EQ(links.size(), c.linked == other ? 1u : 2u); // an id already there keeps its link
  }
}

// With equal names the first glyph wins, but with equal code points in a font the last one wins. A
// font takes the glyphs that carry its own name, which leaves out the twins.
TEST_F(AtlasTest, NamesAndFontsPickTheirGlyphs)
{
  Atlas a;
  a.size = {64, 64};
  UIGlyph* first = AddGlyph(a, "twin", 0);
  UIGlyph* second = AddGlyph(a, "twin", 0);
  AddGlyph(a, "Default", 'e');
  UIGlyph* laterE = AddGlyph(a, "Default", 'e');
  UIGlyph* replacement = AddGlyph(a, "Default", 0xFFFD);
  a.FinishLoad();
  EXPECT_EQ(a.FindGlyph("twin"), first);
  EXPECT_EQ(a.GetGlyphsNamed("twin"), (std::vector<UIGlyph*>{first, second}));
  EXPECT_EQ(a.FindGlyph("none"), nullptr);

  UIFont font(0, 40, "Default", L"Default.ttf");
  font.SetGlyphsFromAtlas(a);
  // Both 'e' glyphs stay in the list next to the replacement, although only the later one is
  // found.
  EXPECT_EQ(font.glyphs.size(), 3u);
  EXPECT_EQ(font.descender, 3.0f);
  const struct
  {
    // A code point without a glyph gives the 0xFFFD glyph, as 0xE9 does here, but the tab gives
    // null.
    uint32_t codePoint;
    const UIGlyph* expected;
  } cases[] = {{'e', laterE}, {0xE9, replacement}, {0x09, nullptr}, {0xFFFD, replacement}};
  for (const auto& c : cases) EXPECT_EQ(font.FindGlyph(c.codePoint), c.expected) << c.codePoint;

  // No glyph is named Bold, so the descender set beforehand must survive and there is no
  // replacement to fall back on.
  UIFont missing(1, 40, "Bold", L"");
  missing.descender = -7.0f;
  missing.SetGlyphsFromAtlas(a);
  EXPECT_TRUE(missing.glyphs.empty());
  EXPECT_EQ(missing.descender, -7.0f);
  EXPECT_EQ(missing.FindGlyph('e'), nullptr);
  EXPECT_EQ(missing.FindGlyph(0xE9), nullptr);
}

TEST_F(AtlasTest, OlderAndOddRecordsRead)
{
  Atlas a;
  a.size = {64, 64};
  AddGlyph(a, "solid", 0);
  AddGlyph(a, "cross", 0);
  // Version 1: no names after the glyphs.
  XFile v1;
  v1.SaveTypeVer(317, 1);
  v1.Write(int32_t{64});
  v1.Write(int32_t{64});
  a.texture.Save(v1);
  a.glyphs[0]->Save(v1);
  v1.WriteU16(7); // any other u16 ends the list too
  // Lies behind the end of the list, so it must be neither read as a glyph nor taken for names.
  a.glyphs[1]->Save(v1);
  Atlas b;
  b.Load(v1);
  EXPECT_EQ(b.glyphs.size(), 1u);
  EXPECT_TRUE(b.glyphNames.empty());
}

TEST_F(AtlasTest, BadRecordsThrowFixedTexts)
{
  Atlas a;
  a.size = {64, 64};
  AddGlyph(a, "solid", 0);
  a.glyphNames = {"solid"};
  const std::string good = Saved(a);
  auto patched = [&](size_t at, uint16_t v) {
    std::string b = good;
    std::memcpy(b.data() + at, &v, 2);
    return b;
  };
  // An empty atlas ends in its 32-bit name count, so the last byte is the highest one and 0x7f
  // makes it 0x7f000000, over two billion names.
  std::string hugeCount = Saved(Atlas());
  hugeCount[hugeCount.size() - 1] = '\x7f'; // a name count far beyond the bytes left
  const struct
  {
    const char* name;
    std::string bytes;
    const char* text;
  } cases[] = {
    {"good", good, ""},
    {"another type", patched(0, 318), "XFile: LoadTypeVer: Serializable type mismatch."},
    {"newer version", patched(2, 3), "XFile: LoadTypeVer: Serializable version mismatch."},
    {"name count beyond the data", hugeCount, "XFile: File data load failed."},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.bytes), c.text) << c.name;
  // Every proper prefix must fail, the empty one included, so no cut between two fields passes for
  // a shorter valid record.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_EQ(LoadError(good.substr(0, n)), "XFile: File data load failed.") << n;
}

// Comparing the binary forms covers each stored field at once. The padded size is not set by the
// test: 16 + 2 * 3 = 22 shows that reading also derives the rectangles.
TEST_F(AtlasTest, KeyValueFormRoundTrips)
{
  Atlas a;
  a.size = {64, 32};
  AddGlyph(a, "solid", 0);
  AddGlyph(a, "Default", 'A', 1, 4);
  a.glyphNames = {"solid"};
  XNode out;
  a.Serialize(out);
  std::string xml;
  ASSERT_TRUE(XNode::BuildXMLText(out, "Atlas", xml));
  XNode in;
  ASSERT_TRUE(XNode::LoadXMLFileStr(in, xml, "atlas.xml"));
  Atlas b;
  b.Serialize(in.GetRoot());
  EXPECT_EQ(Saved(b), Saved(a));
  EXPECT_EQ(b.FindGlyph("Default")->paddedSize, Vec2i(22, 22));
}

} // namespace
} // namespace ke::ui
