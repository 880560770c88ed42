/*
 * Tests of a change detector that is asked whether a changed region of a render node shows, and
 * that answers with a code and a negligible flag. The early tests drive it with hand-made nodes
 * and an empty stream record, so refusals, region clipping, counters and printing can be checked
 * without a world file. One test feeds packed samples straight to the static decoder. The last
 * loads a written world through a renderer, queries one of its nodes, compares the recorded debug
 * lines with the expected cell, and then damages the loaded geometry to reach an error code.
 */
#include "kmRendScene/kmRendChangeDetector.h"
#include "Database/Private/VoxelMaterials.h"
#include "kmRendScene/kmRendKEVV.h"

#include "KevvTestWorld.h"
#include "RendTestSupport.h"
#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendDebugDraw.h"
#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "kmRendScene/kmRendVScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <string>
#include <vector>

using namespace KERendVolume;

namespace {

// The level is stored in the flags from bit 9 up, so level 12 becomes 12 << 9 = 6144; the lower
// flag bits stay zero.
_RendKEVVGraphNode Node(int32_t level, int32_t x = 0, int32_t y = 0, int32_t z = 0)
{
  _RendKEVVGraphNode n{};
  n.x = x;
  n.y = y;
  n.z = z;
  n.flags = uint32_t(level) << 9;
  return n;
}

// The capture lives only for this call, so the result holds just what Print logs, one string per
// log entry, and is empty when printing is off.
std::vector<std::string> Printed(const RAtomChangeDetector& d)
{
  kmtest::ProcessLogCapture log;
  d.stats.Print();
  std::vector<std::string> texts;
  for (const auto& e : log.Entries()) texts.push_back(e.text);
  return texts;
}

} // namespace

// The renderer's bind step binds nothing, so the detector stays inert and the
// caller invalidates every node.
TEST(RAtomChangeDetector, InertBindingAnswersMinusOne)
{
  RAtomChangeDetector d;
  EXPECT_EQ(d.BindEntity(nullptr), -1);
  EXPECT_EQ(d.source, nullptr);
  EXPECT_EQ(d.ratomSource, nullptr);
  const _RendKEVVGraphNode n = Node(12);
  const int32_t region[6] = {0, 0, 0, 1, 1, 1};
  // Preset to true so that the check after the call proves the detector itself cleared it.
  bool negligible = true;
  EXPECT_EQ(d.GetVoxelFromRAtom(n, region, negligible), -1);
  EXPECT_FALSE(negligible);
  // A query refused for want of a source must not count as an encounter.
  EXPECT_EQ(d.stats.encounteredRaCnt, 0u);
  // Disabled: 0 and no verdict.
  d.GetFlags()[0] = 0;
  negligible = true;
  EXPECT_EQ(d.GetVoxelFromRAtom(n, region, negligible), 0);
  EXPECT_FALSE(negligible);
  // The switches are reached both by name and as a byte array. Comparing addresses pins the
  // layout: byte 0 enables the detector, byte 1 must stay printStats and byte 2 debugDraw.
  uint8_t* f = d.GetFlags();
  EXPECT_EQ(&f[1], &d.printStats);
  EXPECT_EQ(&f[2], &d.debugDraw);
}

// With a source in place (as a binding would give), the source checks, the
// region clipping and the stream lookup decide the answer and the counters.
TEST(RAtomChangeDetector, QueriesTable)
{
  struct Case
  {
    const char* name;
    RAtomChangeDetector::SourceDesc source;
    bool stream;
    int32_t level;
    // Lowest corner, then highest. At level 12 a node is 4096 units wide and a cell 1 << (12 - 6)
    // = 64. So 60 to 68 touches cells 0 and 1, while 60 to 188 is exactly two cells wide yet
    // touches 0, 1 and 2, which is too many for the full test. The INT_MIN to INT_MAX row has an
    // extent that does not fit 32 bits.
    int32_t region[6];
    int32_t result;
    // These rise in stages: a query with a usable source is encountered, and only one that also
    // has a stream and a region of at most two cells a side is fully tested. The tested count is 1
    // even for the region spanning 2 x 2 x 2 cells.
    uint32_t encountered, fullyTested, tested;
  };
  const Case cases[] = {
      {"no source id", {0xFFFFFFFFu, 1, 0}, true, 12, {0, 0, 0, 1, 1, 1}, 0, 0, 0, 0},
      {"no count", {3, 0, 0}, true, 12, {0, 0, 0, 1, 1, 1}, -2, 0, 0, 0},
      {"no stream", {3, 1, 0}, false, 12, {0, 0, 0, 1, 1, 1}, -3, 1, 0, 0},
      {"one cell", {3, 1, 0}, true, 12, {5, 5, 5, 6, 6, 6}, 0, 1, 1, 1},
      {"two cells a side", {3, 1, 0}, true, 12, {60, 60, 60, 68, 68, 68}, 0, 1, 1, 1},
      {"wider than two steps", {3, 1, 0}, true, 12, {0, 0, 0, 200, 1, 1}, 0, 1, 0, 0},
      {"three cells", {3, 1, 0}, true, 12, {60, 0, 0, 188, 1, 1}, 0, 1, 0, 0},
      {"outside the node", {3, 1, 0}, true, 12, {5000, 0, 0, 5001, 1, 1}, 0, 1, 0, 0},
      {"hostile extent", {3, 1, 0}, true, 12, {INT_MIN, 0, 0, INT_MAX, 1, 1}, 0, 1, 0, 0},
  };
  _StreamRec marker; // bound, with no timeline
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh detector for each row, so the counters start from zero and the totals equal the
    // counts.
    RAtomChangeDetector d;
    // The detector keeps a pointer, not a copy; the table outlives it.
    d.source = &c.source;
    d.ratomSource = c.stream ? &marker : nullptr;
    const _RendKEVVGraphNode n = Node(c.level);
    bool negligible = true;
    EXPECT_EQ(d.GetVoxelFromRAtom(n, c.region, negligible), c.result);
    EXPECT_FALSE(negligible);
    EXPECT_EQ(d.stats.encounteredRaCnt, c.encountered);
    EXPECT_EQ(d.stats.encounteredRaTotal, c.encountered);
    EXPECT_EQ(d.stats.fullyTestedRaCnt, c.fullyTested);
    EXPECT_EQ(d.stats.testedVoxelCnt, c.tested);
    EXPECT_EQ(d.stats.negligibleRaCnt, 0u);
    // The LOD range is recorded only on an encounter. The third source value is 0 in this table,
    // so level 12 gives index 12 - 6 = 6.
    if (c.encountered) {
      EXPECT_EQ(d.stats.minEncounteredLodIdx, c.level - 6);
      EXPECT_EQ(d.stats.maxEncounteredLodIdx, c.level - 6);
    }
  }
}

// Follows the counters through two equal queries, a print and two resets. ResetStats takes the
// grouping mode and the print switch, clears the per-pass counters and leaves the running total
// alone.
TEST(RAtomChangeDetector, ResetKeepsTotalsAndPrintsOnlyWhenAsked)
{
  RAtomChangeDetector d;
  const RAtomChangeDetector::SourceDesc src{1, 1, 2};
  _StreamRec marker; // bound, with no timeline
  d.source = &src;
  d.ratomSource = &marker;
  bool negligible = false;
  const int32_t region[6] = {5, 5, 5, 6, 6, 6};
  const _RendKEVVGraphNode n = Node(12);
  // Two identical queries, each testing one voxel, give the average 2 / 2 = 1.0 printed below.
  // With a third source value of 2 the LOD index is 12 - 6 - 2 = 4.
  d.GetVoxelFromRAtom(n, region, negligible);
  d.GetVoxelFromRAtom(n, region, negligible);
  EXPECT_TRUE(Printed(d).empty());
  d.printStats = 1;
  {
    // Print writes to two logs. This scope checks the text stream, and Printed then checks the
    // process log, where a range of (1000,-1) means that nothing was recorded.
    rendtest::LogCapture text;
    d.stats.Print();
    EXPECT_EQ(text.Count("Stats 1: totalEfficiency 0.0%"), 1u) << "the engine text log too";
    EXPECT_EQ(text.Count("min/maxEncounteredLodIdx (4,4)\n"), 1u) << text.Text();
  }
  EXPECT_EQ(Printed(d), (std::vector<std::string>{
                            "Stats 1: totalEfficiency 0.0%, negligibleRaCnt 0, min/maxNegligibleLodIdx (1000,-1), "
                            "avgTestedVoxelCntPerNegligibleRa 0.0",
                            "Stats 2: fullyTestedRaCnt 2, avgTestedVoxelCntPerRa 1.0, encounteredRaCnt 2, "
                            "min/maxEncounteredLodIdx (4,4)"}));
  // Printing stays on here, so the cleared counters can be read back; the average must print as
  // 0.0 although its divisor is now zero.
  d.ResetStats(2, true);
  EXPECT_EQ(d.groupingMode, 2u);
  EXPECT_EQ(d.stats.encounteredRaTotal, 2u);
  EXPECT_EQ(Printed(d)[1], "Stats 2: fullyTestedRaCnt 0, avgTestedVoxelCntPerRa 0.0, encounteredRaCnt 0, "
                           "min/maxEncounteredLodIdx (1000,-1)");
  // A pass opened with printing off prints nothing, whatever was set before.
  d.ResetStats(0, false);
  EXPECT_TRUE(Printed(d).empty());
}

TEST(RAtomChangeDetector, SampleGElmFormats)
{
  using S = RAtomChangeDetector;
  // Format 0: a 2-wide chunk of RGBA8 words.
  const uint32_t rgba[4] = {0, 0x00FF8000u, 0x000000FFu, 0xFF000000u};
  const auto* b0 = reinterpret_cast<const uint8_t*>(rgba);
  // The last two arguments are the column and row. Column 1, row 0 is word 1, 0x00FF8000, with red
  // in the low byte: 0, 128 and 255. Column 0, row 2 would be word 4, just past the 16 bytes.
  S::GElmSample s = S::SampleGElm(0, 2, b0, sizeof rgba, 1, 0);
  EXPECT_TRUE(s.present);
  EXPECT_FLOAT_EQ(s.colour[0], 0.0f);
  EXPECT_FLOAT_EQ(s.colour[1], 128.0f / 255.0f);
  EXPECT_FLOAT_EQ(s.colour[2], 1.0f);
  EXPECT_FALSE(S::SampleGElm(0, 2, b0, sizeof rgba, 0, 0).present) << "a zero word is absent";
  EXPECT_TRUE(S::SampleGElm(0, 2, b0, sizeof rgba, 1, 1).present) << "alpha alone is present";
  EXPECT_FALSE(S::SampleGElm(0, 2, b0, sizeof rgba, 0, 2).present) << "past the chunk";

  // Format 1: a colour word keeps its colour and no material; a palette word its material.
  const uint32_t enc[2] = {KE_VOLUME_MAT::PackColor555(0xFF0000FFu, 3, 0), 0x80000000u | 37u << 18};
  const auto* b1 = reinterpret_cast<const uint8_t*>(enc);
  s = S::SampleGElm(1, 2, b1, sizeof enc, 0, 0);
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.material, -1);
  EXPECT_FLOAT_EQ(s.colour[0], 1.0f);
  // The palette word holds 37, binary 100101, above bit 18; clearing its low four bits leaves 32.
  s = S::SampleGElm(1, 2, b1, sizeof enc, 1, 0);
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.material, 32) << "the low four bits cleared";

  // Format 2: one DXT1 block, 4 x 4. Four-colour mode (c0 > c1): white and black
  // with two blends; three-colour mode (c0 <= c1): index 3 is transparent.
  const auto block = [](uint16_t c0, uint16_t c1, uint32_t indices) {
    return uint64_t(c0) | uint64_t(c1) << 16 | uint64_t(indices) << 32;
  };
  const uint64_t four = block(0xFFFF, 0x0000, 0b11100100); // texels 0..3 take entries 0..3
  const auto* b2 = reinterpret_cast<const uint8_t*>(&four);
  // The blends expected are quarters, rounded down: 255 * 3 / 4 gives 191 and 255 / 4 gives 63.
  const float expect[4] = {1.0f, 0.0f, 191.0f / 255.0f, 63.0f / 255.0f};
  for (uint32_t u = 0; u < 4; ++u) {
    s = S::SampleGElm(2, 4, b2, 8, u, 0);
    EXPECT_TRUE(s.present) << "black end colours stay present, u " << u;
    EXPECT_FLOAT_EQ(s.colour[0], expect[u]) << u;
  }
  // Two bits per texel, lowest first: texel 0 takes entry 2, the midpoint, and texel 1 takes entry
  // 3, the transparent one.
  const uint64_t three = block(0x0000, 0xFFFF, 0b11 << 2 | 0b10);
  const auto* b3 = reinterpret_cast<const uint8_t*>(&three);
  s = S::SampleGElm(2, 4, b3, 8, 0, 0);
  EXPECT_FLOAT_EQ(s.colour[0], 127.0f / 255.0f) << "the midpoint";
  EXPECT_FALSE(S::SampleGElm(2, 4, b3, 8, 1, 0).present);
  // Row 4 falls in a second block, at byte 8, which an 8-byte chunk does not hold.
  EXPECT_FALSE(S::SampleGElm(2, 4, b3, 8, 0, 4).present) << "a block past the chunk";

  EXPECT_FALSE(S::SampleGElm(3, 4, b3, 8, 0, 0).present) << "other formats";
  EXPECT_FALSE(S::SampleGElm(0, 4, nullptr, 8, 0, 0).present);
}

namespace {

struct DrawnLine
{
  float from[3], to[3], colour[4];
};

// The renderer takes ownership of this object, so it records through pointers to the test's own
// variables, which must stay alive while anything is drawn.
struct CountingDraw : _KEVVRenderer::_DebugDraw
{
  int* lines;
  std::vector<std::string>* texts;
  std::vector<DrawnLine>* drawn;
  std::vector<std::array<float, 3>>* textAt;
  CountingDraw(int* l, std::vector<std::string>* t, std::vector<DrawnLine>* d, std::vector<std::array<float, 3>>* at)
      : lines(l), texts(t), drawn(d), textAt(at)
  {
  }
  void AddLine(const float* from, const float* to, const float* colour, const float*, float, uint32_t) override
  {
    ++*lines;
    DrawnLine l;
    std::copy(from, from + 3, l.from);
    std::copy(to, to + 3, l.to);
    std::copy(colour, colour + 4, l.colour);
    drawn->push_back(l);
  }
  void AddText(const float* at, const char* text, const float*, uint32_t, uint32_t, const float*) override
  {
    texts->push_back(text);
    textAt->push_back({at[0], at[1], at[2]});
  }
};

} // namespace

// Runs one query twice on a loaded node, first intact and then with a damaged gelm. The damage is
// made in the stream's loaded data, so it has to come last.
TEST(RAtomChangeDetector, TheCellWalkReadsTheLoadedGeometryAndItsSamples)
{
  // Declaration order matters: destruction runs backwards, so the renderer goes before the scene
  // and stream it uses, and the directory goes last.
  rendtest::TempDir dir;
  _StreamRec stream;
  const std::string path = dir.File(
      "world.kevv", kevvwrite::Placement1File(kevvtest::CollisionTimelines(), TIMING_US, 1000));
  ASSERT_EQ(OpenFile(stream, path.c_str(), STREAM_READ_FILE, 0, 0), 0);
  ASSERT_EQ(_LoadFileHeader(stream, 0, 0), 0);
  _KmRendVScene scene;
  ASSERT_EQ(kevvtest::PrepareScene(scene, 256), 0);
  _KEVVRenderer r;
  r.SetRenderContext(&scene);
  _Entity* e = kevvtest::BindAndLoadCollisionWorld(r, stream, 1.0f);
  ASSERT_NE(e, nullptr);
  int lines = 0;
  std::vector<std::string> texts;
  std::vector<DrawnLine> drawn;
  std::vector<std::array<float, 3>> textAt;
  r.SetDebugDraw(std::make_unique<CountingDraw>(&lines, &texts, &drawn, &textAt));

  // A loaded sdp-14 node whose floor gelm (brick y 31, +y face) has a solid texel at its
  // first cell.
  _RendKEVVGraphNode* node = nullptr;
  kevvtest::WalkNodes(static_cast<_RendKEVVGraphNode*>(e->mRoots[0].node), [&](_RendKEVVGraphNode* n) {
    if (!node && n->Sdp() == 14 && n->HasDataStatus()) node = n;
  });
  ASSERT_NE(node, nullptr);
  // At sdp 14 a brick cell is 1 << 8 = 256 units wide.
  const int32_t step = 1 << (14 - 6);
  const kevvtest::NodeKey key{14, node->x >> 14, node->y >> 14, node->z >> 14};
  int32_t cellX = -1;
  for (int32_t x = 0; x < 32 && cellX < 0; ++x)
    if (kevvtest::Sample(key, 0, uint32_t(x), 0) != 0) cellX = x;
  ASSERT_GE(cellX, 0);

  RAtomChangeDetector d;
  const RAtomChangeDetector::SourceDesc src{1, 1, 0};
  d.source = &src;
  d.ratomSource = &stream;
  d.debugDraw = 1;
  // Debug drawing goes through this renderer, and so into the recording object set above.
  d.SetRenderer(&r);
  const int32_t x0 = node->x + cellX * step, y0 = node->y + 31 * step, z0 = node->z;
  const int32_t region[6] = {x0, y0, z0, x0 + 1, y0 + 1, z0 + 1};
  bool negligible = true;
  EXPECT_EQ(d.GetVoxelFromRAtom(*node, region, negligible), 0);
  EXPECT_FALSE(negligible) << "a visible sample: the change shows";
  EXPECT_EQ(d.stats.fullyTestedRaCnt, 1u);
  EXPECT_EQ(texts, (std::vector<std::string>{"LOD 8"})) << "the element with its LOD index";
  // A box has 12 edges and each quad 4 sides, hence 12 + 8 as the minimum.
  EXPECT_GE(lines, 12 + 8) << "region box, element quad and cell quad";
  // The element's face and the cell's lie on the floor's +y face, one brick cell above y0;
  // the cell's face is one cell a side at the tested cell, inside the element's.
  const float faceY = float(y0 + step);
  // Cell 31 starts 31 * 256 = 7936 above the node's origin, so its +y face lies at 8192.
  std::vector<DrawnLine> element, cell;
  // Lines are told apart by colour alone: blue is skipped, green belongs to the element and
  // anything else to the cell, so a stray line breaks the count of four.
  for (const DrawnLine& l : drawn) {
    if (l.colour[2] == 1.0f && l.colour[0] == 0.0f && l.colour[1] == 0.0f) continue; // the blue region box
    (l.colour[1] == 1.0f && l.colour[0] == 0.0f && l.colour[2] == 0.0f ? element : cell).push_back(l);
  }
  ASSERT_EQ(element.size(), 4u);
  ASSERT_EQ(cell.size(), 4u);
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (const DrawnLine& l : element)
    for (const float* p : {l.from, l.to}) {
      // Exact comparison works because these coordinates are whole numbers small enough for a
      // float to hold.
      EXPECT_EQ(p[1], faceY);
      for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
    }
  for (const DrawnLine& l : cell) {
    float len2 = 0;
    for (const float* p : {l.from, l.to}) {
      EXPECT_EQ(p[1], faceY);
      EXPECT_TRUE(p[0] >= lo[0] && p[0] <= hi[0] && p[2] >= lo[2] && p[2] <= hi[2]) << "inside the element";
      EXPECT_TRUE(p[0] == float(x0) || p[0] == float(x0 + step));
      EXPECT_TRUE(p[2] == float(z0) || p[2] == float(z0 + step));
    }
    for (int a = 0; a < 3; ++a) len2 += (l.to[a] - l.from[a]) * (l.to[a] - l.from[a]);
    // Both ends are already known to be cell corners; a squared length of 256 * 256 rules out
    // diagonals, which would give twice that.
    EXPECT_EQ(len2, float(step) * float(step));
  }
  // The label sits at the element's origin corner, its lowest in x and z.
  ASSERT_EQ(textAt.size(), 1u);
  EXPECT_EQ(textAt[0][0], lo[0]);
  EXPECT_EQ(textAt[0][1], faceY);
  EXPECT_EQ(textAt[0][2], lo[2]);

  // A gelm naming a sample chunk the state does not have is not serialized.
  const _RAtomPos pos(uint32_t(node->entityId), node->x, node->y, node->z, uint8_t(node->Sdp()), 0);
  const int32_t slot = stream.timelines.hash.Find(pos.x, pos.y, pos.z, pos.level);
  ASSERT_GE(slot, 0);
  _RAtomStateRec& st = stream.timelines.slots[slot].states[0];
  TSizedElmMan* man = GChunkElmMan(stream, st.geom);
  auto* first = static_cast<_GChunkListElm*>(st.geom.data);
  // This points into the element storage the detector reads, so the write below changes what the
  // next query sees. The second word holds two 13-bit texel coordinates, and 8191 fills each of
  // them.
  auto* words = static_cast<uint32_t*>(man->GetElm(first->handle));
  words[1] |= 8191u | 8191u << 13; // the largest texel code
  rendtest::LogCapture log;
  EXPECT_EQ(d.GetVoxelFromRAtom(*node, region, negligible), -4);
  EXPECT_FALSE(negligible);
}
