// The draw list's primitives over a real command list: quad layout and draw merging, the
// optional per-vertex words, CPU clipping of rectangles and lines, the clip stacks and border
// holes, merging with a transform and the in-place transform.
#include "PUI/Window/DrawList.h"

#include "PUI/UIText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ke::ui {
namespace {

// Distinct texture addresses; the command list only compares and keeps them.
DrawList::TexturePtr FakeTexture(int n)
{
  static std::array<char, 8> storage{};
  static const auto owner = std::make_shared<int>(0);
  return {owner, reinterpret_cast<render::Texture*>(storage.data() + n)};
}

constexpr uint32_t kWhite = 0xFFFFFFFFu;
const Rectf kUnitUv{0, 0, 1, 1};

DrawList WithMesh()
{
  DrawList d;
  d.EnsureMesh();
  return d;
}

size_t DrawCount(const DrawList& d)
{
  size_t n = 0;
  for (const auto& c : d.mesh->commands) n += c.kind == UIDrawCommand::kDraw;
  return n;
}

RoundedRect Rounded(float cx, float radius)
{
  RoundedRect s;
  s.bounds = {cx, 10.0f, 5.0f, 5.0f};
  s.radii = {radius, radius, radius, radius};
  s.radii2 = s.radii;
  return s;
}

TEST(DrawList, QuadLayoutAndDrawExtension)
{
  DrawList d = WithMesh();
  d.AddQuad({1, 2, 3, 4}, {0.1f, 0.2f, 0.3f, 0.4f}, 0x11223344u, FakeTexture(1));
  EXPECT_EQ(d.indices, (std::vector<uint32_t>{0, 1, 2, 2, 3, 0}));
  EXPECT_EQ(d.positions, (std::vector<Vec2f>{{1, 2}, {1, 4}, {3, 4}, {3, 2}}));
  EXPECT_EQ(d.texCoords, (std::vector<Vec2f>{{0.1f, 0.2f}, {0.1f, 0.4f}, {0.3f, 0.4f}, {0.3f, 0.2f}}));
  EXPECT_EQ(d.colors, std::vector<uint32_t>(4, 0x11223344u));
  for (const auto& p : d.params) EXPECT_TRUE(p.empty());
  EXPECT_TRUE(d.corners.empty());
  ASSERT_EQ(d.GetCommandCount(), 2u);
  EXPECT_EQ(d.mesh->commands[0].kind, UIDrawCommand::kTexture);
  EXPECT_EQ(d.mesh->commands[1].firstIndex, 0u);
  EXPECT_EQ(d.mesh->commands[1].indexCount, 6u);

  d.AddQuad({5, 5, 6, 6}, kUnitUv, kWhite, FakeTexture(1));
  ASSERT_EQ(d.GetCommandCount(), 2u);
  EXPECT_EQ(d.mesh->commands[1].indexCount, 12u);
  EXPECT_EQ(d.indices.back(), 4u);

  // Another texture opens a texture command and a draw.
  d.AddQuad({5, 5, 6, 6}, kUnitUv, kWhite, FakeTexture(2));
  ASSERT_EQ(d.GetCommandCount(), 4u);
  EXPECT_EQ(d.mesh->commands[3].firstIndex, 12u);

  // Without a mesh every primitive is a no-op.
  DrawList bare;
  bare.AddQuad({0, 0, 1, 1}, kUnitUv, kWhite, FakeTexture(1));
  bare.AddLine({0, 0}, {1, 1}, 1, kWhite, kUnitUv, FakeTexture(1));
  EXPECT_FALSE(bare.PushClip({0, 0, 1, 1}));
  EXPECT_TRUE(bare.positions.empty());
  EXPECT_EQ(bare.GetCommandCount(), 0u);
}

TEST(DrawList, ThousandSameTextureQuadsAreOneDraw)
{
  DrawList d = WithMesh();
  d.clipRect = {0, 0, 10000, 10000};
  for (int i = 0; i < 1000; ++i) d.AddQuad({float(i), 0, float(i + 1), 1}, kUnitUv, kWhite, FakeTexture(3));
  EXPECT_EQ(DrawCount(d), 1u);
  EXPECT_EQ(d.mesh->commands.back().indexCount, 6000u);
  EXPECT_EQ(d.positions.size(), 4000u);
}

TEST(DrawList, OptionalWordsAppearOnFirstUseAndPad)
{
  DrawList d = WithMesh();
  d.AddQuad({0, 0, 1, 1}, kUnitUv, kWhite, FakeTexture(1));
  EXPECT_TRUE(d.params[0].empty());
  d.AddQuad({0, 0, 1, 1}, kUnitUv, kWhite, FakeTexture(1), {7, 0, 0, 0, 0});
  EXPECT_EQ(d.params[0], (std::vector<uint32_t>{0, 0, 0, 0, 7, 7, 7, 7}));
  EXPECT_TRUE(d.corners.empty()); // p1 alone needs no corner words
  EXPECT_EQ(DrawCount(d), 2u);    // the distance-field flag differs
  EXPECT_EQ(d.mesh->commands.back().distanceField, 1);

  d.AddQuad({0, 0, 1, 1}, kUnitUv, kWhite, FakeTexture(1), {0, 0, 9, 0, 0});
  EXPECT_EQ(d.params[2], (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}));
  EXPECT_EQ(d.corners, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF00, 0xFFFF, 0xFF}));
  EXPECT_EQ(d.params[0].size(), d.positions.size()); // a non-empty array follows every quad

  // Corner words once present continue with every quad; a line pads them with zeros.
  d.AddQuad({0, 0, 1, 1}, kUnitUv, kWhite, FakeTexture(1));
  EXPECT_EQ(std::vector<uint32_t>(d.corners.end() - 4, d.corners.end()),
            (std::vector<uint32_t>{0, 0xFF00, 0xFFFF, 0xFF}));
  d.AddLine({0, 0}, {5, 0}, 1, kWhite, kUnitUv, FakeTexture(1));
  EXPECT_EQ(d.corners.size(), 20u);
  EXPECT_EQ(d.corners.back(), 0u);
  for (const auto& p : d.params) EXPECT_TRUE(p.empty() || p.size() == 20u);

  const DrawList::CornerColors cc{1, 2, 3, 4};
  d.AddQuad({0, 0, 1, 1}, kUnitUv, kWhite, FakeTexture(1), {}, &cc);
  EXPECT_EQ(std::vector<uint32_t>(d.colors.end() - 4, d.colors.end()), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(DrawList, RectsAreClippedOnTheCpu)
{
  struct Case
  {
    Rectf rect, uv, clip;
    bool added;
    Rectf outRect, outUv;
  };
  const Case cases[] = {
      {{0, 0, 100, 100}, kUnitUv, {50, 0, 200, 200}, true, {50, 0, 100, 100}, {0.5f, 0, 1, 1}},
      {{10, 10, 20, 20}, kUnitUv, {0, 0, 100, 100}, true, {10, 10, 20, 20}, kUnitUv},
      {{0, 0, 100, 100}, {0, 1, 1, 0}, {0, 25, 100, 75}, true, {0, 25, 100, 75}, {0, 0.75f, 1, 0.25f}},
      {{0, 0, 10, 10}, kUnitUv, {20, 20, 30, 30}, false, {}, {}},
      // A rectangle of no width keeps its u instead of dividing by zero.
      {{5, -10, 5, 10}, kUnitUv, {0, 0, 10, 10}, true, {5, 0, 5, 10}, {0, 0.5f, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.p1.x << "," << c.rect.p1.y << " clip " << c.clip.p1.x);
    DrawList d = WithMesh();
    d.clipRect = c.clip;
    d.AddRect(c.rect, c.uv, kWhite, FakeTexture(1));
    ASSERT_EQ(d.positions.size(), c.added ? 4u : 0u);
    if (!c.added) continue;
    EXPECT_EQ(d.positions[0], c.outRect.p1);
    EXPECT_EQ(d.positions[2], c.outRect.p2);
    EXPECT_EQ(d.texCoords[0], c.outUv.p1);
    EXPECT_EQ(d.texCoords[2], c.outUv.p2);
  }
  // A quad wholly outside the clip is culled by AddQuad itself; with no clip nothing is.
  DrawList d = WithMesh();
  d.clipRect = {0, 0, 10, 10};
  d.AddQuad({10, 0, 20, 10}, kUnitUv, kWhite, FakeTexture(1));
  EXPECT_TRUE(d.positions.empty());
  d.clipRect = {};
  d.AddQuad({1000, 0, 2000, 10}, kUnitUv, kWhite, FakeTexture(1));
  EXPECT_EQ(d.positions.size(), 4u);
}

TEST(DrawList, LinesAreThickAndClipped)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    Vec2f from, to;
    Rectf clip;
    std::vector<Vec2f> positions;
  };
  const Case cases[] = {
      {{0, 0}, {10, 0}, {}, {{0, 1}, {10, 1}, {10, -1}, {0, -1}}},
      {{0, 0}, {10, 0}, {5, -10, 20, 10}, {{5, 1}, {10, 1}, {10, -1}, {5, -1}}},
      {{0, 0}, {0, 10}, {-10, 2, 10, 4}, {{-1, 2}, {-1, 4}, {1, 4}, {1, 2}}},
      {{-30, 0}, {-20, 0}, {0, -10, 20, 10}, {}}, // wholly left of the clip
      {{3, 3}, {3, 3}, {}, {}},                   // no length
      {{3, 3}, {nan, 3}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from.x << "," << c.from.y << " -> " << c.to.x << "," << c.to.y);
    DrawList d = WithMesh();
    d.clipRect = c.clip;
    d.AddLine(c.from, c.to, 2, kWhite, kUnitUv, FakeTexture(1));
    EXPECT_EQ(d.positions, c.positions);
    EXPECT_EQ(d.indices.size(), c.positions.empty() ? 0u : 6u);
    EXPECT_EQ(DrawCount(d), c.positions.empty() ? 0u : 1u);
  }
}

TEST(DrawList, ClipStackPushPopAndRoundedRecords)
{
  DrawList d = WithMesh();
  ASSERT_TRUE(d.PushClip({0, 0, 100, 100}));
  EXPECT_FALSE(d.PushClip({200, 200, 300, 300})); // disjoint: refused, nothing changes
  EXPECT_EQ(d.clipRect, Rectf(0, 0, 100, 100));
  EXPECT_EQ(d.mesh->scissorStack.size(), 1u);
  EXPECT_FALSE(d.PushClip({std::numeric_limits<float>::quiet_NaN(), 0, 10, 10}));

  ASSERT_TRUE(d.PushRoundedClip({50, 50, 150, 150}, Rounded(75, 4)));
  EXPECT_EQ(d.clipRect, Rectf(50, 50, 100, 100));
  EXPECT_FALSE(d.IsClipEmpty());
  EXPECT_EQ(d.mesh->activeClipIndex, 1);
  d.AddQuad({60, 60, 70, 70}, kUnitUv, kWhite, FakeTexture(1));
  EXPECT_EQ(d.mesh->commands.back().clipIndex, 1);

  // A plain clip inside a rounded one keeps the rounded record.
  ASSERT_TRUE(d.PushClip({60, 60, 90, 90}));
  EXPECT_EQ(d.mesh->activeClipIndex, 1);
  d.PopClip();
  EXPECT_EQ(d.clipRect, Rectf(50, 50, 100, 100));
  d.PopClip();
  EXPECT_EQ(d.clipRect, Rectf(0, 0, 100, 100));
  EXPECT_EQ(d.mesh->activeClipIndex, 0);
  d.PopClip();
  EXPECT_EQ(d.clipRect, Rectf(0, 0, 100, 100)); // an emptied stack leaves the last clip
  d.PopClip();                                   // popping an empty stack is harmless
  EXPECT_TRUE(d.mesh->scissorStack.empty() && d.mesh->clipStack.empty());
}

TEST(DrawList, BorderHoleRecords)
{
  DrawList d = WithMesh();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.PushRoundedClip({0, 0, 100, 100}, Rounded(float(i), 2)));
  const uint16_t stack = d.mesh->activeClipIndex;
  const RoundedRect outer = Rounded(50, 3), hole = Rounded(60, 1);
  d.SetBorderHole(&outer, &hole);
  const ClipRecord& r = d.mesh->clipRecords[d.mesh->activeClipIndex];
  EXPECT_EQ(r.count, 4);
  EXPECT_TRUE(r.hasHole);
  EXPECT_TRUE(r.hole.SameAs(hole));
  EXPECT_TRUE(r.shapes[0].SameAs(outer));
  // Innermost first: 3, 2, 1 stay; the deepest (0) dropped out.
  EXPECT_EQ(r.shapes[1].bounds.x, 3.0f);
  EXPECT_EQ(r.shapes[3].bounds.x, 1.0f);
  d.SetBorderHole(nullptr, nullptr);
  EXPECT_EQ(d.mesh->activeClipIndex, stack);

  // A hole alone on a plain stack is still a record of its own.
  DrawList plain = WithMesh();
  plain.SetBorderHole(nullptr, &hole);
  EXPECT_NE(plain.mesh->activeClipIndex, 0);
  EXPECT_EQ(plain.mesh->clipRecords[plain.mesh->activeClipIndex].count, 0);
}

TEST(DrawList, MergeTransformsAndRemaps)
{
  DrawList src = WithMesh();
  src.AddQuad({20, 10, 30, 20}, kUnitUv, 0xFF0000FFu, FakeTexture(1), {0, 5, 0, 0, 0});
  ASSERT_TRUE(src.PushRoundedClip({0, 0, 100, 100}, Rounded(20, 4)));
  src.AddQuad({20, 10, 30, 20}, kUnitUv, kWhite, FakeTexture(2));
  src.PopClip();
  ASSERT_TRUE(src.PushRoundedClip({0, 0, 100, 100}, Rounded(20, 4)));
  src.AddQuad({20, 10, 30, 20}, kUnitUv, kWhite, FakeTexture(1));
  src.PopClip();

  DrawList dst = WithMesh();
  dst.AddQuad({0, 0, 1, 1}, kUnitUv, kWhite, FakeTexture(9));
  ASSERT_TRUE(dst.PushRoundedClip({0, 0, 500, 500}, Rounded(200, 8)));
  const uint32_t stamp = dst.positionsVersion;
  dst.Merge(src, {2, 2}, {10, 10}, {0, 0}, 0.5f);

  ASSERT_EQ(dst.positions.size(), 16u);
  EXPECT_EQ(dst.positions[4], Vec2f(30, 10));
  EXPECT_EQ(dst.colors[4], 0x7F0000FFu);
  EXPECT_EQ(dst.colors[8], 0x7FFFFFFFu);
  EXPECT_EQ(dst.indices[6], 4u);
  EXPECT_EQ(dst.positionsVersion, stamp + 1);
  // Optional words of the destination are padded in front of the source's.
  EXPECT_EQ(dst.params[1], (std::vector<uint32_t>{0, 0, 0, 0, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(dst.corners.size(), 16u);

  // Commands: the source's, shifted past the destination's indices.
  std::vector<uint16_t> clips;
  for (const auto& c : dst.mesh->commands)
    if (c.kind == UIDrawCommand::kDraw) clips.push_back(c.clipIndex);
  ASSERT_EQ(clips.size(), 4u);
  EXPECT_EQ(dst.mesh->commands.back().firstIndex, 6u + 12u);
  EXPECT_EQ(clips[2], clips[3]); // one source record, one destination record
  // Merged content stays inside the destination's rounded clip, transformed content first.
  const ClipRecord& rounded = dst.mesh->clipRecords[clips[2]];
  ASSERT_EQ(rounded.count, 2);
  EXPECT_EQ(rounded.shapes[0].bounds, Vec4f(30, 10, 10, 10));
  EXPECT_EQ(rounded.shapes[0].radii.x, 8.0f);
  EXPECT_EQ(rounded.shapes[1].bounds.x, 200.0f);
  const ClipRecord& plainSource = dst.mesh->clipRecords[clips[1]];
  ASSERT_EQ(plainSource.count, 1);
  EXPECT_EQ(plainSource.shapes[0].bounds.x, 200.0f);
  EXPECT_EQ(dst.mesh->textureRefs.size(), 4u); // one per texture command, kept alive

  // A quad with the merged tail's state extends it.
  dst.mesh->activeClipIndex = clips[3];
  dst.AddQuad({0, 0, 1, 1}, kUnitUv, kWhite, FakeTexture(1));
  EXPECT_EQ(dst.mesh->commands.back().indexCount, 12u);

  // Identity: a plain copy with colours untouched; an empty source changes nothing.
  DrawList copy = WithMesh();
  copy.Merge(src, {1, 1}, {10, 10}, {0, 0}, 1.0f);
  EXPECT_EQ(copy.positions, src.positions);
  EXPECT_EQ(copy.colors, src.colors);
  const DrawList empty = WithMesh();
  const uint32_t before = copy.indicesVersion;
  copy.Merge(empty, {2, 2}, {0, 0}, {1, 1}, 0.5f);
  copy.Merge(copy, {2, 2}, {0, 0}, {1, 1}, 0.5f);
  EXPECT_EQ(copy.indicesVersion, before);
  EXPECT_EQ(copy.positions.size(), src.positions.size());
}

TEST(DrawList, ApplyTransformInPlace)
{
  DrawList d = WithMesh();
  ASSERT_TRUE(d.PushRoundedClip({0, 0, 100, 100}, Rounded(20, 4)));
  d.AddQuad({20, 10, 30, 20}, kUnitUv, 0xFF000000u, FakeTexture(1));
  const auto positions = d.positions;
  const uint32_t p = d.positionsVersion, c = d.colorsVersion;
  d.ApplyTransform({1, 1}, {5, 5}, {0, 0}, 1.0f);
  EXPECT_EQ(d.positions, positions);
  EXPECT_EQ(d.positionsVersion, p);
  EXPECT_EQ(d.colorsVersion, c);

  d.ApplyTransform({2, 2}, {10, 10}, {1, 0}, 0.5f);
  EXPECT_EQ(d.positions[0], Vec2f(31, 10));
  EXPECT_EQ(d.colors[0], 0x7F000000u);
  EXPECT_EQ(d.mesh->clipRecords[1].shapes[0].bounds, Vec4f(31, 10, 10, 10));
  EXPECT_EQ(d.positionsVersion, p + 1);
  EXPECT_EQ(d.colorsVersion, c + 1);
  // Opacity below zero is pinned to transparent rather than wrapping.
  d.ApplyTransform({1, 1}, {0, 0}, {0, 0}, -3.0f);
  EXPECT_EQ(d.colors[0] >> 24, 0u);
}

TEST(DrawList, SetQuadAndClear)
{
  DrawList d = WithMesh();
  d.AddQuad({0, 0, 1, 1}, kUnitUv, kWhite, FakeTexture(1), {0, 3, 0, 0, 0});
  d.AddQuad({0, 0, 1, 1}, kUnitUv, kWhite, FakeTexture(1));
  ASSERT_TRUE(d.SetQuad({1, 2, 3, 4}, kUnitUv, 0x80u));
  EXPECT_EQ(d.positions, (std::vector<Vec2f>{{1, 2}, {1, 4}, {3, 4}, {3, 2}}));
  EXPECT_EQ(d.indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(d.colors, std::vector<uint32_t>(4, 0x80u));
  EXPECT_EQ(d.params[1].size(), 4u);
  EXPECT_EQ(d.corners.size(), 4u);
  EXPECT_EQ(d.GetCommandCount(), 2u); // the commands stay

  d.clipRect = {1, 2, 3, 4};
  ASSERT_TRUE(d.PushClip({0, 0, 10, 10}));
  const uint32_t stamp = d.attributesVersion;
  d.Clear();
  EXPECT_TRUE(d.positions.empty() && d.indices.empty() && d.params[1].empty() && d.corners.empty());
  EXPECT_EQ(d.GetCommandCount(), 0u);
  EXPECT_TRUE(d.mesh->scissorStack.empty());
  EXPECT_EQ(d.clipRect, Rectf(0, 0, 10, 10));
  EXPECT_EQ(d.attributesVersion, stamp + 1);
  EXPECT_GT(d.GetMemoryUsage(), sizeof(DrawList));
}

TEST(DrawList, TextQuadsCarryColoursParamsAndClip)
{
  GlyphMesh text;
  text.commands.push_back({1, 0, 0, FakeTexture(4)});
  text.commands.push_back({0, 0, 12, nullptr});
  text.positions = {{0, 0}, {0, 10}, {10, 10}, {10, 0}, {10, 0}, {10, 10}, {20, 10}, {20, 0}};
  text.uvs = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 0}};
  text.colors = std::vector<Colori>(8, Colori(255, 0, 0, 255));
  text.colors[7] = Colori(0, 255, 0, 255);
  text.params[0] = {6, 6, 6, 6};
  text.indices = {0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4};

  DrawList d = WithMesh();
  d.clipRect = {0, 0, 115, 100};
  d.AddText(text, {100, 50}, 0.5f);
  ASSERT_EQ(d.positions.size(), 8u);
  EXPECT_EQ(d.positions[0], Vec2f(100, 50));
  EXPECT_EQ(d.positions[6], Vec2f(115, 60)); // the second glyph cut at the clip
  EXPECT_EQ(d.texCoords[6], Vec2f(0.5f, 1));
  EXPECT_EQ(d.colors[0], 0x7F0000FFu);
  EXPECT_EQ(d.colors[7], 0x7F00FF00u); // the right-top corner keeps its own colour
  EXPECT_EQ(d.params[0], (std::vector<uint32_t>{6, 6, 6, 6, 0, 0, 0, 0}));
  EXPECT_EQ(d.mesh->commands[0].texture, FakeTexture(4).get());

  // Indices past the vertices are skipped.
  text.indices = {0, 1, 2, 2, 99, 0, 4, 5, 6, 6, 7, 4};
  DrawList bad = WithMesh();
  bad.AddText(text, {0, 0}, 1.0f, 2.0f, {10, 0});
  ASSERT_EQ(bad.positions.size(), 4u);
  EXPECT_EQ(bad.positions[0], Vec2f(10, 0));
  EXPECT_EQ(bad.positions[2], Vec2f(30, 20));
}

} // namespace
} // namespace ke::ui
