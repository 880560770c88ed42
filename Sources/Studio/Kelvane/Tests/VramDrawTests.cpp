// The loader's draw half on the Null backend with a frame recording: R-atoms become
// instanced-quad draws, batched by material up to the range limit or drawn at once, with
// one constant plan per material; refused states and ranges record nothing.
#include "VramDrawFixture.h"

#include "Core/Image/Image.h"
#include "Render/PreRender/Sampler.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

using namespace ke;
using namespace ke::render;
using ke::studio::VPuzzleObject;
using Loader = VPuzzleObject::VRAMDataLoader;

namespace {

using VramDrawTest = ke::render::test::VramDrawFixture;

// The drawing tests drive a loader through BeginRADraw, DrawRA and AddGChunkDraw, in that order,
// and compare the recorded draws with the ranges they staged. Staged ranges are submitted when a
// batch closes or the loader is destroyed, which is why the loaders sit in inner blocks. The tests
// of transforms, colours and lights need no submission: DrawRA has already filled the producer
// state and the light list when it returns. The memory report test uses the object alone.
TEST_F(VramDrawTest, RAtomsBatchUpToTheRangeLimitOrDrawAtOnce)
{
  struct Case
  {
    float batching, limit;
    std::vector<uint32_t> rangeCounts;
  };
  const std::vector<uint32_t> each(13, 20u);
  // 13 R-atoms of 20 gchunks: 12 fit in 256 ranges, the 13th starts the next batch. A
  // limit of 0 acts as 1, 1000 as 256; without batching each R-atom is drawn at once.
  const Case cases[] = {{1, 256, {240, 20}}, {1, 1000, {240, 20}}, {1, 0, each}, {1, 1, each},
                        {1, 60, {60, 60, 60, 60, 20}}, {0, 256, each}};
  for (const Case& c : cases) {
    KELog::SetValue("DevRend/AtomBatching", c.batching);
    KELog::SetValue("DevRend/AtomBatchRanges", c.limit);
    // Earlier cases stay in the recording, so each case looks only at the draws after this count.
    const size_t before = Draws().size();
    uint32_t plans = 0;
    {
      Loader l(object);
      for (int a = 0; a < 13; ++a) DrawAtom(l, 20, a * 200);
      // The count is read here because the loader, and plansBuilt with it, is gone after this
      // block.
      plans = l.plansBuilt;
    }
    const std::vector<RecordedDraw> draws = Draws();
    ASSERT_EQ(draws.size() - before, c.rangeCounts.size()) << c.batching << " " << c.limit;
    uint32_t expectFirst = 0;
    // An R-atom's ranges are not split across batches here. At limit 60 three R-atoms fill a draw,
    // so 13 give four draws of 60 and one of 20; at limit 1 an R-atom of 20 still goes out whole,
    // alone in its draw.
    for (size_t i = 0; i < c.rangeCounts.size(); ++i) {
      const RecordedDraw& d = draws[before + i];
      ASSERT_EQ(d.rangeCount, c.rangeCounts[i]) << c.limit << " draw " << i;
      // expectFirst numbers the gchunks across all draws of the case. Number 245 belongs to R-atom
      // 12 (245 / 20) and is its gchunk 5 (245 % 20), so its first gelm is 12 x 200 + 5 x 10 =
      // 2450.
      for (uint32_t r = 0; r < d.rangeCount; ++r, ++expectFirst) {
        // Every gchunk an instanced quad, in draw order.
        const uint32_t first = (expectFirst / 20) * 200 + (expectFirst % 20) * 10;
        EXPECT_EQ(d.ranges[r].first, 0u);
        EXPECT_EQ(d.ranges[r].count, 4u);
        ASSERT_EQ(d.ranges[r].firstInstance, first) << c.limit << " draw " << i << " range " << r;
        EXPECT_EQ(d.ranges[r].instanceCount, 10u);
      }
    }
    EXPECT_EQ(plans, c.batching != 0 ? 1u : 0u) << "one plan for one material and buffer";
  }
}

TEST_F(VramDrawTest, AMaterialChangeOrANewBufferClosesTheBatch)
{
  {
    Loader l(object);
    DrawAtom(l, 2, 0);
    DrawAtom(l, 2, 100, 1); // the draw flag selects the aux material
    // The same material as the R-atom before, so both share one draw of 2 + 2 ranges. DrawAtom's
    // repeated BeginRADraw on the same buffer does not close the batch.
    DrawAtom(l, 2, 200, 1);
    ASSERT_EQ(l.plansBuilt, 2u);
    // The sequence moves once per R-atom, not per material or draw: three R-atoms give 3 with only
    // two plans.
    EXPECT_EQ(object.producer.lastState.sequence, 3u);
    EXPECT_EQ(l.BeginRADraw(0, 1), 0); // another gchunk buffer
  }
  const std::vector<RecordedDraw> draws = Draws();
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].rangeCount, 2u);
  EXPECT_EQ(draws[1].rangeCount, 4u);
  EXPECT_EQ(ke::studio::gOutlinedFrame, pre().frameNumber);
}

TEST_F(VramDrawTest, TheLegacyDrawerPathRecordsTheSameDraws)
{
  {
    Loader l(object);
    // The calls go through the base interface, so this covers the overrides that the legacy
    // renderer's drawing code reaches. Bind stands in for BeginRADraw, SetRAtomConstants for
    // DrawRA and DrawRange for AddGChunkDraw.
    KERendVolume::Drawer& d = l;
    const float pos[3] = {0, 0, 0};
    uint32_t colours[27] = {};
    d.Bind(0, 0);
    d.SetRAtomConstants(pos, 3, nullptr, nullptr, colours, colours, 0);
    d.DrawRange(1024, 7);
    d.DrawRange(2048, 9);
  }
  const std::vector<RecordedDraw> draws = Draws();
  ASSERT_EQ(draws.size(), 1u);
  ASSERT_EQ(draws[0].rangeCount, 2u);
  EXPECT_EQ(draws[0].ranges[1].firstInstance, 2048u);
  EXPECT_EQ(draws[0].ranges[1].instanceCount, 9u);
}

TEST_F(VramDrawTest, TheProducerStateTakesTransformsAndColours)
{
  Loader l(object);
  const int32_t pos[3] = {8, 16, 24};
  ASSERT_EQ(l.BeginRADraw(0, 0), 0);
  ASSERT_EQ(l.DrawRA(pos, 2, nullptr, nullptr, nullptr, 0), 0);
  const auto& p = object.producer;
  // 8192 voxel units make one metre, and the object matrix carries that scale. Without a transform
  // it is the bare scale, while the producer's transform is the identity, whose ones sit at
  // indices 0, 5, 10 and 15.
  const float k = 1.0f / 8192.0f;
  const float scale[16] = {k, 0, 0, 0, 0, k, 0, 0, 0, 0, k, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(p.objectMatrix[i], scale[i]) << i;
    EXPECT_EQ(p.transform[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
  }
  // Rows of four with the translation in elements 12 to 14. The scale to metres applies to the
  // translation too: 8192 becomes 1 and 16384 becomes 2, while element 15 stays 1.
  float t[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 8192, 16384, 0, 1};
  uint32_t mul[27], add[27];
  for (uint32_t i = 0; i < 27; ++i) mul[i] = 0x10u + i, add[i] = 0x20u + i;
  ASSERT_EQ(l.DrawRA(pos, 2, t, mul, add, 0), 0);
  EXPECT_EQ(p.objectMatrix[0], 2.0f * k);
  EXPECT_EQ(p.objectMatrix[12], 1.0f);
  EXPECT_EQ(p.objectMatrix[13], 2.0f);
  EXPECT_EQ(p.objectMatrix[15], 1.0f);
  // The 27 multiply colours come first and the 27 add colours follow, so word 26 is the last
  // multiply colour and word 27 the first add colour.
  EXPECT_EQ(p.lastState.colourWords[26], 0x10u + 26);
  EXPECT_EQ(p.lastState.colourWords[27], 0x20u);
  EXPECT_EQ(p.lastState.firstMulColour, 0x10u);
  EXPECT_EQ(p.lastState.firstAddColour, 0x20u);
  EXPECT_EQ(p.lastState.level, 2);
  EXPECT_EQ(p.lastState.x, 8);
}

TEST_F(VramDrawTest, LightsTouchingTheRAtomsBoxArePackedTwoToAWord)
{
  // Lights in metres; the R-atom at level 13 spans 2 x 8192 units (2 m) from the origin.
  std::vector<PointLight> lights(4);
  // The box runs from 0 to 2 m on each axis. Light 0 is inside; lights 2 and 3 are 0.5 m outside
  // along x, within their radius of 1 m; light 1 is far out of reach.
  const float at[4][3] = {{1, 1, 1}, {50, 50, 50}, {2.5f, 1, 1}, {-0.5f, 1, 1}};
  for (int i = 0; i < 4; ++i) {
    std::copy(at[i], at[i] + 3, lights[size_t(i)].position);
    lights[size_t(i)].radius = 1.0f;
  }
  pre().scenePassState.pointLights.Update(lights);
  Loader l(object);
  const int32_t pos[3] = {0, 0, 0};
  ASSERT_EQ(l.BeginRADraw(0, 0), 0);
  ASSERT_EQ(l.DrawRA(pos, 13, nullptr, nullptr, nullptr, 0), 0);
  ASSERT_EQ(l.lightCount, 3u) << "all but the far one";
  std::vector<uint32_t> found;
  // Light i sits in word i / 2, in the low half for an even i and the high half for an odd one.
  // The indices are sorted afterwards, so the test does not depend on their packing order.
  for (uint32_t i = 0; i < l.lightCount; ++i) found.push_back(l.lightIndices[i / 2] >> (16 * (i % 2)) & 0xFFFFu);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(l.lightIndices[1] >> 16, 0u) << "the unused half stays 0";
  // A shadow pass takes no lights.
  object.inShadowPass = true;
  ASSERT_EQ(l.DrawRA(pos, 13, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(l.lightCount, 0u);
  EXPECT_EQ(l.lightIndices[0], 0u);
  object.inShadowPass = false;
  pre().scenePassState.pointLights.Update({});
}

TEST_F(VramDrawTest, TheMemoryReportMovesLiveTexturesOutOfTheirTwoDTotal)
{
  object.textures.clear();
  for (int i = 0; i < 2; ++i) {
    object.textures.push_back(std::make_unique<Texture>(
        "ke_puzzle", SamplerParams{}, 0, Image(Vec2ui{64, 64}, nullptr, 0, PixelFormat::RGBA8888), false, false));
    object.textures.back()->Update(false);
  }
  object.textures.push_back(nullptr); // a slot without a texture
  const uint64_t each = object.textures[0]->gpuByteSize;
  // With a size of zero the byte comparisons below would hold without anything having moved.
  ASSERT_GT(each, 0u);
  struct Case
  {
    bool with2D;
    uint64_t before2D, after2D, count2D;
  };
  // The 2D total drops by what moved, never below zero; without it only additions.
  for (const Case& c : {Case{true, 3 * each, each, 1}, Case{true, each, 0, 1}, Case{false, 0, 0, 0}}) {
    std::map<std::string, uint64_t> bytes, counts;
    // Three textures are entered and two are live. Starting from 3 x each, one share is left;
    // starting from a single share, the subtraction of two stops at 0. The count falls from 3 to 1
    // both times.
    if (c.with2D) bytes["GPU Textures (2D)"] = c.before2D, counts["GPU Textures (2D)"] = 3;
    object.GetGPUResourceUsage(bytes, counts);
    EXPECT_EQ(bytes["GPU Textures (VPuzzle)"], 2 * each);
    EXPECT_EQ(counts["GPU Textures (VPuzzle)"], 2u);
    EXPECT_EQ(counts["VPuzzle Textures"], 3u);
    EXPECT_EQ(bytes["GPU VPuzzle GElm Buffer"], object.geometryBuffer->GetSizeInBytes());
    // Asked with count, because operator[] would insert the missing key and hide whether the
    // report had added it.
    EXPECT_EQ(bytes.count("GPU Textures (2D)"), c.with2D ? 1u : 0u);
    if (c.with2D) {
      EXPECT_EQ(bytes["GPU Textures (2D)"], c.after2D) << c.before2D;
      EXPECT_EQ(counts["GPU Textures (2D)"], c.count2D) << c.before2D;
    }
  }
}

TEST_F(VramDrawTest, RefusedStatesAndRangesRecordNothing)
{
  kmtest::ProcessLogCapture log;
  const auto count = [&](const std::string& line) {
    size_t n = 0;
    for (const auto& e : log.Entries()) n += e.text == line;
    return n;
  };
  const int32_t pos[3] = {0, 0, 0};
  {
    // Before any BeginRADraw of the object's life.
    Loader l(object);
    EXPECT_EQ(l.DrawRA(pos, 0, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(count("RenderVoxelAtomState: invalid producer state"), 1u);
  }
  {
    // Ranges past the buffer's gelms, or whose end overflows 32 bits, are refused.
    struct Range
    {
      int32_t first, count;
    };
    // The first range ends at 4091 + 10 = 4101, past the 4096 gelms. The second ends at
    // 0xFFFFFFE0, which is -32 as a signed 32-bit number and would slip under a signed limit
    // check.
    for (const Range& r : {Range{int32_t(kGelms) - 5, 10}, Range{0x7FFFFFF0, 0x7FFFFFF0}}) {
      Loader l(object);
      ASSERT_EQ(l.BeginRADraw(0, 0), 0);
      ASSERT_EQ(l.DrawRA(pos, 0, nullptr, nullptr, nullptr, 0), 0);
      ASSERT_EQ(l.AddGChunkDraw(r.first, r.count), 0);
      EXPECT_EQ(l.DrawAccumulatedGChunks(), -1) << r.first;
      EXPECT_EQ(l.draws.count, 1u) << "the pairs stay";
      // The refused pair is dropped by hand, else the loader would submit it again when destroyed
      // and log the refusal once more.
      l.draws.count = 0;
    }
    EXPECT_EQ(count("RenderVoxelBatch: invalid collected draw ranges"), 2u);
  }
  {
    // A suspended object draws nothing.
    object.voxelDrawsSuspended = 1;
    Loader l(object);
    EXPECT_EQ(l.BeginRADraw(0, 0), -1);
    EXPECT_EQ(l.DrawRA(pos, 0, nullptr, nullptr, nullptr, 0), -1);
    object.voxelDrawsSuspended = 0;
  }
  EXPECT_TRUE(Draws().empty());
  {
    // The 33rd gchunk of one R-atom draws the 32 staged first.
    KELog::SetValue("DevRend/AtomBatching", 0);
    Loader l(object);
    DrawAtom(l, 33, 0);
    EXPECT_EQ(Draws().size(), 1u);
    EXPECT_EQ(l.draws.count, 1u);
  }
  const std::vector<RecordedDraw> draws = Draws();
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].rangeCount, 32u);
  EXPECT_EQ(draws[1].rangeCount, 1u);
}

} // namespace
