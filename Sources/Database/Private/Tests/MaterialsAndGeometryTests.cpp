/*
 * Checks the built-in material table, the packing of colours and material words, the lookup of
 * layers for materials, and the geometry of BT masks. The table tests read the global
 * gBaseMatTable and gMetalPalette, and a local table takes the test that adds entries. Material
 * words are packed and then decoded again, so both directions must agree on the bit positions. The
 * mask tests need no storage: they pass plain arrays and compare boxes or bits.
 */
#include "BtMaskGeometry.h"
#include "LayerManager.h"
#include "VoxelMaterials.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace KE_VOLUME_MAT;

TEST(VoxelMaterials, TableRecordsAndReplacements)
{
  EXPECT_EQ(gBaseMatTable.GetMaterialCount(), 29);
  EXPECT_EQ(gBaseMatTable.FindMaterial("default"), -1);
  EXPECT_EQ(gBaseMatTable.GetMaterial(29), nullptr);
  EXPECT_EQ(gBaseMatTable.GetMaterial(-1), nullptr);
  ASSERT_NE(gBaseMatTable.GetMaterial(28), nullptr);
  EXPECT_STREQ(gBaseMatTable.GetMaterial(28)->name, "chromium mask");
  // The default index is one past the last material, so GetMaterial returns null for it and
  // callers must handle it apart.
  EXPECT_EQ(gBaseMatTable.GetDefaultIndex(), 29);

  const MaterialRecord* steel = gBaseMatTable.GetMaterial(gBaseMatTable.FindMaterial("steel mask"));
  ASSERT_NE(steel, nullptr);
  EXPECT_EQ(steel->metalSlot, 48);
  EXPECT_EQ(steel->surfaceLevel4, 2); // 0.15 x 15 + 0.5 = 2.75
  // The same surface value on a scale of 7 is 0.15 x 7 + 0.5 = 1.55, hence level 1 at bit 13. The
  // palette form keeps the level out of 15 at bit 14.
  EXPECT_EQ(steel->surfaceBitsPlain, 1 << 13);
  EXPECT_EQ(steel->surfaceBitsPalette, 2 << 14);
  EXPECT_EQ(steel->reflectanceLevel, 15);
  // A metal fills a block of 16 palette entries, so steel with slot 48 covers 48 to 63.
  for (uint32_t i = 48; i < 64; ++i) EXPECT_STREQ(gMetalPalette.GetEntry(i)->name, "steel");
  EXPECT_EQ(gMetalPalette.GetEntryCount(), 128u);
  EXPECT_STREQ(gMetalPalette.GetEntry(127)->name, "dummy_mat15");
  EXPECT_EQ(gMetalPalette.GetEntry(112)->words[0], 0xFFFF00FFu);

  uint32_t bedrockRed;
  // Copying the bytes compares the exact bit pattern, without any float tolerance.
  std::memcpy(&bedrockRed, &gBaseMatTable.GetMaterial(0)->colour[0], 4);
  EXPECT_EQ(bedrockRed, 0x3F3C01A3u);
  EXPECT_EQ(gBaseMatTable.GetRenderPrecedence(), (std::vector<int32_t>{1, 3, 22, 23, 24, 25, 26, 27, 28}));

  struct Replacement
  {
    const char* from;
    const char* to;
  };
  // Only the whole name matches: a missing " mask" or one trailing space finds no replacement.
  const Replacement replacements[] = {{"rock mask", "bedrock mask"}, {"wall_paint mask", "flesh mask"},
                                      {"plaster mask", "bone mask"},  {"silver mask", "steel mask"},
                                      {"rock", nullptr},              {"rock mask ", nullptr}};
  for (const Replacement& r : replacements) {
    SCOPED_TRACE(r.from);
    const char* to = gBaseMatTable.GetReplacements().Find(r.from);
    if (r.to) EXPECT_STREQ(to, r.to);
    else EXPECT_EQ(to, nullptr);
  }
}

TEST(VoxelMaterials, MaterialWords)
{
  DecodedMaterial d;
  // Bit 31 marks the palette form, with the index from bit 18, the surface level from bit 14 and
  // the direction in the low bits. Index 50 is 48 + 2, the third entry of its block of 16, so the
  // alpha is 2/15 after rounding to 8 bits.
  DecodeMaterialWord(d, 0x80000000u | 50u << 18 | 7u << 14 | 9u);
  EXPECT_EQ(d.paletteIndex, 50);
  EXPECT_FLOAT_EQ(d.firstAlpha, float(PackColorToRGBA8(0, 0, 0, 2.0f / 15.0f) >> 24) / 255.0f);
  EXPECT_EQ(d.surfaceLevel, 7u);
  EXPECT_FLOAT_EQ(d.surfaceValue, 7.0f / 15.0f);
  EXPECT_EQ(d.directionIndex, 9u);
  EXPECT_LE(d.direction[2], 0.0f);

  const uint32_t red = PackColorToRGBA8(1, 0, 0, 1);
  EXPECT_EQ(red, 0xFF0000FFu);
  // Red 255 becomes 31 in five bits at bit 16. Bit 31 stays clear, so decoding reports palette
  // index -1 and reads the level out of 7.
  const uint32_t word = PackColor555(red, 2, 5);
  EXPECT_EQ(word, (31u << 16) + (2u << 13) + 5u);
  DecodeMaterialWord(d, word);
  EXPECT_EQ(d.paletteIndex, -1);
  EXPECT_FLOAT_EQ(d.secondColour[0], 1.0f);
  EXPECT_FLOAT_EQ(d.secondColour[1], 0.0f);
  EXPECT_EQ(d.surfaceLevel, 2u);
  EXPECT_FLOAT_EQ(d.surfaceValue, 2.0f / 7.0f);
  EXPECT_FLOAT_EQ(d.weight, 1.0f);
  EXPECT_EQ(d.directionIndex, 5u);

  // Zero alpha clears the whole word, level and direction included, and word 0 decodes to weight
  // 0.
  EXPECT_EQ(PackColor555(0x00FFFFFFu, 3, 3), 0u);
  DecodeMaterialWord(d, 0);
  EXPECT_FLOAT_EQ(d.weight, 0.0f);

  struct PackCase
  {
    float r, g, b, a;
    uint32_t expected;
  };
  // A red of 0.001 is only 0.255 of a step, yet it packs to 1 and so stays distinct from the
  // all-zero colour. In the last case 2.0 and -1.0 are clamped to 255 and 0, and 0.5 gives 127.5,
  // rounded up to 0x80.
  const PackCase packs[] = {{0.001f, 0, 0, 0, 1u}, {0, 0, 0, 0, 0u}, {2.0f, -1.0f, 0.5f, 1.0f, 0xFF8000FFu}};
  for (const PackCase& p : packs) EXPECT_EQ(PackColorToRGBA8(p.r, p.g, p.b, p.a), p.expected);
}

TEST(VoxelMaterials, LayersAndPrecedenceErrors)
{
  auto m = ke::database::LayerManager::CreateInMemory(13);
  const int32_t id = int32_t(m->AddLayer());
  m->GetLayer(id)->SetName("scene/gold mask");
  m->GetLayer(id)->AddLod(3, 0);
  std::vector<MaterialLayer> layers;
  gBaseMatTable.GetMaterialLayers(m.get(), 0, layers);
  // There is one entry per material, in table order; those without a layer keep id -1 and null
  // pointers. The "scene/" in front of the name does not prevent the match.
  ASSERT_EQ(layers.size(), 29u);
  EXPECT_EQ(layers[22].id, id);
  EXPECT_NE(layers[22].lod, nullptr);
  EXPECT_EQ(layers[0].id, -1);
  EXPECT_EQ(layers[0].layer, nullptr);

  // A table of its own keeps the added entry out of the global one that other tests compare.
  _BaseMatTable local;
  local.InitBuiltIn();
  EXPECT_EQ(local.AddRendPrecedenceMat("sand mask"), -1);
  EXPECT_EQ(local.AddRendPrecedenceMat("no mask"), -1);
  // The built-in list has nine entries, so the first one accepted lands at position 9; the two
  // refusals before it added nothing.
  EXPECT_EQ(local.AddRendPrecedenceMat("stone mask"), 9);
}

TEST(BtMaskGeometry, Bounds)
{
  // The corner differs on each axis and is negative on y, so swapped axes or a lost sign show up.
  const int32_t c[3] = {16, -8, 40};
  struct Case
  {
    const char* name;
    int fill; // 0 empty, 1 full, 2 bit 0 only, 3 octant 7 only
    uint32_t e;
    int lo, hi; // box relative to the corner, equal on every axis
  };
  // One mask bit spans 1 << (e - 3) units: 1 at e = 3 and 4 at e = 5. The maximum is exclusive, so
  // the single bit at e = 5 gives x from 16 to 20.
  const Case cases[] = {{"full e3", 1, 3, 0, 8}, {"full e5", 1, 5, 0, 32}, {"one bit e3", 2, 3, 0, 1},
                        {"one bit e5", 2, 5, 0, 4}, {"octant 7", 3, 3, 4, 8}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint8_t mask[64] = {};
    if (k.fill == 1) std::memset(mask, 0xFF, 64);
    if (k.fill == 2) mask[0] = 1;
    if (k.fill == 3) std::memset(mask + 56, 0xFF, 8);
    Box3<int> box;
    ke::database::GetBtMaskBounds(box, mask, c, k.e);
    EXPECT_EQ(box.min.x, c[0] + k.lo);
    EXPECT_EQ(box.max.y, c[1] + k.hi);
    EXPECT_EQ(box.max.z, c[2] + k.hi);
  }
  uint8_t empty[64] = {};
  Box3<int> box;
  ke::database::GetBtMaskBounds(box, empty, c, 3);
  // An empty mask gives an inverted box, with the largest int as minimum and the smallest as
  // maximum.
  EXPECT_EQ(box.min.x, 0x7FFFFFFF);
  EXPECT_EQ(box.max.z, int32_t(0x80000000));
}

TEST(BtMaskGeometry, OctantToLinear)
{
  struct Case
  {
    uint64_t in, out;
  };
  const Case cases[] = {{1ull << 1, 1ull << 1}, {1ull << 2, 1ull << 4},   {1ull << 4, 1ull << 16},
                        {1ull << 8, 1ull << 2}, {1ull << 32, 1ull << 32}, {~0ull, ~0ull}};
  for (const Case& c : cases) {
    const uint32_t in[2] = {uint32_t(c.in), uint32_t(c.in >> 32)};
    uint32_t out[2];
    ke::database::OctantWordToLinearOrder(in, out);
    EXPECT_EQ(uint64_t(out[0]) | uint64_t(out[1]) << 32, c.out) << std::hex << c.in;
  }
  // Every Morton voxel of the octant lands on its row-order bit.
  for (uint32_t x = 0; x < 4; ++x)
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t z = 0; z < 4; ++z) {
        // The high bits of x, y and z pick one of eight groups of 8 bits, the low bits the place
        // within it. For x = 3, y = 0, z = 1 that is 8 + 5 = 13, which must land on bit 3 + 16 =
        // 19.
        const uint32_t morton = 8 * ((x >> 1) | (y >> 1) << 1 | (z >> 1) << 2) + ((x & 1) | (y & 1) << 1 | (z & 1) << 2);
        const uint64_t bit = 1ull << morton;
        const uint32_t in[2] = {uint32_t(bit), uint32_t(bit >> 32)};
        uint32_t out[2];
        ke::database::OctantWordToLinearOrder(in, out);
        EXPECT_EQ(uint64_t(out[0]) | uint64_t(out[1]) << 32, 1ull << (x + 4 * y + 16 * z));
      }
}
