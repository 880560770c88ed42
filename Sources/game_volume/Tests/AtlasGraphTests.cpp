/*
 * Checks which bytes a reference to an atlas element leads to, and what comes back when the lookup
 * fails: a copy with state 0, plus a log message at verbosity 2. The fixture writes two BTs by
 * hand into a graph layer that it registers on its head, and the lookup tests pass references
 * together with that head. The failure cases are made by changing the reference or the head's
 * graph layer index.
 */
#include "TestSupport.h"
#include "kmVolumeAgentAtlasGraph.h"

using namespace gvtest;
using KEPlotterAgent::_AtlasGraphAgent;

namespace {

struct Atlas
{
  Collection c{0, "atlas"};
  ILayer* graph = nullptr;

  Atlas()
  {
    // Has to equal the collection 4 that Ref puts into its references; a mismatch is refused as a
    // foreign atlas.
    c.head->mCollectionIndex = 4;
    c.head->mAtlasGraphLayerIndex = c.head->CreateLayer("atlas/graph", 1, 2, 15, 4, 1);
    graph = c.manager->GetLayerSafe(c.head->mAtlasGraphLayerIndex);
    graph->SetAttribBitExponent(8);
    // BT (1, 2, 3) of LOD 0 (BT edge 16, voxel 2): elements at x 4..5 and 6..7.
    Mask m{};
    // An element takes 32 of the mask's 64 bytes, so m[40] is byte 8 of the second one. 0x7E must
    // read back as -2, not as 126.
    m[0] = 2, m[3] = 0x7E, m[9] = 0x11; // present, terminal LOD -2
    m[32] = 2, m[35] = 5, m[40] = 0x22;
    WriteMask(graph, 0, {1, 2, 3}, m);
    Mask half{};
    half[0] = 1; // state 1: not present
    WriteMask(graph, 0, {0, 0, 0}, half);
  }
  _AtlasElmRef Ref(int x, int y, int z, int8_t lod = 0) const { return {x, y, z, 4, lod}; }
};

} // namespace

TEST(AtlasGraph, ElementsByReferenceAndSlot)
{
  Atlas a;
  // In these references x moves to the next BT every 4 steps, y and z every 2: (5, 4, 6) and (4,
  // 5, 7) both give BT (1, 2, 3).
  struct Case
  {
    _AtlasElmRef ref;
    uint8_t state, byte9, byte8;
    int32_t terminal;
  } cases[] = {
    {a.Ref(4, 5, 7), 2, 0x11, 0, -2},
    {a.Ref(5, 4, 6), 2, 0x11, 0, -2},
    {a.Ref(6, 5, 7), 2, 0, 0x22, 5}, // bit 1 of x: the second element
    {a.Ref(0, 0, 0), 0, 0, 0, 0},    // state 1 counts as missing
    {a.Ref(40, 0, 0), 0, 0, 0, 0},   // no BT
  };
  for (const Case& k : cases) {
    const _AtlasElm e = _AtlasGraphAgent::GetAtlasElmCopy(k.ref, *a.c.head, 0);
    EXPECT_EQ(e.State(), k.state) << k.ref.x;
    EXPECT_EQ(e.bytes[9], k.byte9) << k.ref.x;
    EXPECT_EQ(e.bytes[8], k.byte8) << k.ref.x;
    EXPECT_EQ(e.TerminalLod(), k.terminal) << k.ref.x;
  }
}

TEST(AtlasGraph, LegacyObjectsTakeTheFirstTaggedExtension)
{
  Atlas a;
  _AtlasElmRef ref = a.Ref(4, 5, 7);
  _KmLegacyObjExtension good{_AtlasGraphAgent::kAtlasRefTag, &ref, nullptr};
  // Tagged but holding no reference: the search ends here with state 0 and does not go on to the
  // good entry behind it.
  _KmLegacyObjExtension empty{_AtlasGraphAgent::kAtlasRefTag, nullptr, &good};
  _KmLegacyObjExtension other{7, &ref, &good};
  LogCapture log;
  EXPECT_EQ(_AtlasGraphAgent::GetAtlasElmCopy(_KmLegacyVoxelObject{&other}, *a.c.head, 2).State(), 2);
  EXPECT_EQ(_AtlasGraphAgent::GetAtlasElmCopy(_KmLegacyVoxelObject{&empty}, *a.c.head, 2).State(), 0);
  EXPECT_EQ(_AtlasGraphAgent::GetAtlasElmCopy(_KmLegacyVoxelObject{nullptr}, *a.c.head, 1).State(), 0);
  EXPECT_EQ(log.Count("_AtlasGraphAgent::GetAtlasElmCopy: Legacy object doesn't reference an atlas elm - does it "
                      "have any voxels?\n"),
            1u)
    << "only verbosity 2 reaches the log stream";
}

TEST(AtlasGraph, ForeignAndBrokenAtlasesFailWithTheirMessages)
{
  Atlas a;
  struct Case
  {
    _AtlasElmRef ref;
    int32_t layerIndex;
    const char* message;
  } cases[] = {
    {{4, 5, 7, 3, 0}, -2, "Error: _AtlasGraphAgent::GetAtlasElmCopy: dbSegmPtr (collectionId=3) does not reference "
                          "the provided phAtlas (collectionId=4)\n"},
    {a.Ref(4, 5, 7), -1, "atlasGraph:Yes layerInfo:No, agLayer:No agLod:No\n"},
    {a.Ref(4, 5, 7), 999, "atlasGraph:Yes layerInfo:Yes, agLayer:No agLod:No\n"},
    {a.Ref(4, 5, 7, 5), -2, "atlasGraph:Yes layerInfo:Yes, agLayer:Yes agLod:No\n"},
    {a.Ref(4, 5, 7, -1), -2, "agLayer:Yes agLod:No\n"},
    {a.Ref(40, 0, 0), -2, "Pos points to non-existent atlas elm at pos= 40, 0, 0\n"},
  };
  const int32_t graph = a.c.head->mAtlasGraphLayerIndex;
  // Each case overwrites the index on the shared head, so the real one is saved above and restored
  // through the marker -2.
  for (const Case& k : cases) {
    a.c.head->mAtlasGraphLayerIndex = k.layerIndex == -2 ? graph : k.layerIndex;
    LogCapture log;
    EXPECT_EQ(_AtlasGraphAgent::GetAtlasElmCopy(k.ref, *a.c.head, 2).State(), 0);
    EXPECT_EQ(log.Count(k.message), 1u) << log.Text();
    EXPECT_EQ(_AtlasGraphAgent::GetAtlasElmCopy(k.ref, *a.c.head, 0).State(), 0);
    // The capture spans both calls, so a single error in total proves that the second one stayed
    // silent.
    EXPECT_EQ(log.Count("Error: "), 1u) << "verbosity 0 writes nothing";
  }
}

TEST(AtlasGraph, VolumeQueryRecordStartsAsCallersExpect)
{
  int object = 0;
  const KEPlotterAgent::_VolumeQueryRec r(&object, -1);
  EXPECT_EQ(r.object, &object);
  // An index of -1 has to be kept as passed, and limit starts at the largest int32_t.
  EXPECT_EQ(r.index, -1);
  EXPECT_EQ(r.flags, 3u);
  EXPECT_EQ(r.limit, 2147483647);
  EXPECT_EQ(r.minusOne, -1);
  EXPECT_EQ(r.counters[0] + r.counters[3], 0u);
}
