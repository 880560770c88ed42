// The replay's per-frame statistics, snapshot table and naming functions.
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/ReplayStatistics.h"

#include <gtest/gtest.h>

#include <string>

namespace ke::render {
namespace {

// Checks the bookkeeping a replay does beside its drawing: pass, scope and upload statistics, CPU
// timing, names and the table of constant snapshots. The statistics functions are static and work
// on a block the caller owns, so a test builds up one block through successive calls and reads its
// lists and totals. Timing scopes and draw counts depend on call order, because draws are credited
// to the region open at that moment. Several lists are bounded, and the tests push past the bound
// to see where the surplus goes.
TEST(ReplayStatistics, PassesPastTheRecordLimitGoToTheOverflow)
{
  BackendFrameStats block;
  ReplayStatistics::CountTargetPass(block, 0, nullptr, 1280, 720, 3, 1);
  ReplayStatistics::CountTargetPass(block, 0, "", 1280, 720, 4, 1); // same target and stage: same pass
  ReplayStatistics::CountTargetPass(block, 7, "", 8, 8, 1, 1);
  ReplayStatistics::CountTargetPass(block, 7, std::string(200, 'n').c_str(), 8, 8, 1, 2);
  ASSERT_EQ(block.targetPasses.size(), 3u);
  EXPECT_EQ(block.targetPasses[0].name, "Default framebuffer");
  EXPECT_EQ(block.targetPasses[0].passCount, 2u);
  EXPECT_EQ(block.targetPasses[0].valueSum, 7u);
  EXPECT_EQ(block.targetPasses[1].name, "Unnamed target");
  EXPECT_EQ(block.targetPasses[2].name.size(), kMaxTargetNameBytes);
  for (uint64_t t = 100; block.passesCounted < 128; ++t) ReplayStatistics::CountTargetPass(block, t, "x", 1, 1, 1, 0);
  EXPECT_EQ(block.overflowPasses, 0u);
  ReplayStatistics::CountTargetPass(block, 1, "129th", 1, 1, 5, 0);
  EXPECT_EQ(block.targetPasses.size(), 128u);
  EXPECT_EQ(block.overflowPasses, 1u);
  EXPECT_EQ(block.overflowValueSum, 5u);
}

TEST(ReplayStatistics, PassTimesGoByKindAndTargetName)
{
  BackendFrameStats block;
  // Two targets of one name (a target made anew each frame) share their kind's record; the
  // same name under another kind, an unnamed target and the window have their own.
  ReplayStatistics::AddPassTime(block, 1, 11, "FXAA", "Output", 2.0);
  // Target 12 differs from 11, but kind and name match, so the time goes to the same record.
  ReplayStatistics::AddPassTime(block, 1, 12, "FXAA", "Output", 3.0);
  ReplayStatistics::AddPassTime(block, 2, 11, "blit", "Output", 1.0);
  ReplayStatistics::AddPassTime(block, 2, 13, "blit", "", 0.5);
  ReplayStatistics::AddPassTime(block, 2, 0, "blit", nullptr, 0.25);
  ReplayStatistics::AddPassTime(block, 1, 11, "FXAA", "Output", 1.0);
  ASSERT_EQ(block.passTimes.size(), 4u);
  // Records stand in order of first use. FXAA gathers 2 + 3 + 1 = 6 over three operations, while
  // the blit to a target of the same name stays apart.
  const std::pair<const char*, double> want[] = {
      {"FXAA > Output", 6.0}, {"blit > Output", 1.0}, {"blit > Unnamed target", 0.5}, {"blit > Default framebuffer", 0.25}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(block.passTimes[i].name, want[i].first);
    EXPECT_DOUBLE_EQ(block.passTimes[i].milliseconds, want[i].second);
  }
  EXPECT_EQ(block.passTimes[0].operations, 3u);
  // Past the bound the last record collects every further kind.
  for (uint32_t k = 10; block.passTimes.size() < kMaxPassTimeRecords; ++k)
    ReplayStatistics::AddPassTime(block, k, 0, "k", "t", 1.0);
  EXPECT_EQ(block.passTimes.back().name, "(other passes)");
  ReplayStatistics::AddPassTime(block, 999, 0, "new", "t", 4.0);
  ReplayStatistics::AddPassTime(block, 1, 11, "FXAA", "Output", 1.0); // a known record still finds itself
  EXPECT_EQ(block.passTimes.size(), kMaxPassTimeRecords);
  // The addition that filled the list already went to the collecting record with 1.0, and the new
  // kind adds 4.0. The known FXAA record rises from 6 to 7 instead.
  EXPECT_DOUBLE_EQ(block.passTimes.back().milliseconds, 5.0);
  EXPECT_DOUBLE_EQ(block.passTimes[0].milliseconds, 7.0);
}

TEST(ReplayStatistics, TimingScopesNestAndCountErrors)
{
  BackendFrameStats block;
  FrameRecording frame;
  // The last field tells opening from closing: two scopes open at operation 0, then one closes at
  // 2 and one at 3.
  for (uint32_t op : {0u, 0u, 2u, 3u}) frame.mTimingScopes.push_back({op, 1, 0, 0, 0, 0, uint8_t(op < 2 ? 1 : 0)});
  size_t cursor = 0;
  // The cursor carries over between calls, so operations must be visited in ascending order. It
  // moves by two at operation 0, stays at 1, and moves by one at 2 and at 3, ending at 4.
  for (uint32_t op = 0; op < 4; ++op) ReplayStatistics::ApplyTimingScopesAt(cursor, frame, op, block);
  EXPECT_EQ(cursor, 4u);
  ASSERT_EQ(block.scopes.size(), 2u);
  EXPECT_EQ(block.scopes[1].depth, 1u);
  EXPECT_TRUE(block.scopes[0].closed && block.scopes[1].closed);
  // With nothing open, the close is an error and does not change the number of scopes opened.
  ReplayStatistics::ApplyTimingScope(block, {0, 1, 0, 0, 0, 0, 0}); // closes at depth 0
  EXPECT_EQ(block.scopeErrors, 1u);
  EXPECT_EQ(block.scopesOpened, 2u);
  // Every scope opened past the stack's 64 levels is an error, also once the records ran out.
  BackendFrameStats deep;
  // Of 130 opens the first 64 fit the stack, leaving 66 errors. Running out of records adds none.
  for (int i = 0; i < 130; ++i) ReplayStatistics::ApplyTimingScope(deep, {0, 1, 0, 0, 0, 0, 1});
  EXPECT_EQ(deep.scopes.size(), size_t(kMaxTimingScopeRecords));
  EXPECT_EQ(deep.scopeErrors, 130u - kTimingScopeStackDepth);
}

// Draws go to the innermost open region; with none open to the unattributed total; a region
// past the list's bound or deeper than the stack takes none, and neither does its parent.
TEST(ReplayStatistics, RegionDrawsGoToTheInnermostOpenRegion)
{
  BackendFrameStats block;
  RecordedTimingScope open;
  open.opens = 1;
  RecordedTimingScope close;
  ReplayStatistics::AddRegionDraws(block, 2);
  ReplayStatistics::ApplyTimingScope(block, open);
  ReplayStatistics::AddRegionDraws(block, 3);
  ReplayStatistics::ApplyTimingScope(block, open);
  ReplayStatistics::AddRegionDraws(block, 4);
  ReplayStatistics::ApplyTimingScope(block, close);
  // Closing the inner region makes the outer one current again, so it ends with 3 + 5 = 8 draws
  // while the inner keeps its 4. The first 2 came before any region was open.
  ReplayStatistics::AddRegionDraws(block, 5);
  ASSERT_EQ(block.scopes.size(), 2u);
  EXPECT_EQ(block.scopes[0].draws, 8u);
  EXPECT_EQ(block.scopes[1].draws, 4u);
  EXPECT_EQ(block.unscopedDraws, 2u);

  // Fill the list, then open one more region: it has no record and takes the draws itself.
  while (block.scopes.size() < kMaxTimingScopeRecords) {
    ReplayStatistics::ApplyTimingScope(block, open);
    ReplayStatistics::ApplyTimingScope(block, close);
  }
  ReplayStatistics::ApplyTimingScope(block, open);
  // The open region has no record, so these 7 draws appear in no total; crediting its neighbour in
  // the list would overstate that one.
  ReplayStatistics::AddRegionDraws(block, 7);
  EXPECT_EQ(block.scopes[0].draws, 8u);
  EXPECT_EQ(block.scopes.back().draws, 0u);
  // Deeper than the stack: not counted at all.
  while (block.scopeDepth <= kTimingScopeStackDepth) ReplayStatistics::ApplyTimingScope(block, open);
  // The depth now exceeds the stack, so the innermost region is unknown. The draws go neither to a
  // parent nor to the unattributed total.
  ReplayStatistics::AddRegionDraws(block, 9);
  EXPECT_EQ(block.unscopedDraws, 2u);
  EXPECT_EQ(block.scopes[0].draws, 8u);
}

TEST(UploadStats, NamesPastTheLimitShareOneEntry)
{
  UploadStats map;
  // The entry is returned by reference, so the increment lands in the map. Null and the empty
  // string lead to the same entry.
  UploadStats::EntryForName(map, nullptr).uploads++;
  UploadStats::EntryForName(map, "").uploads++;
  EXPECT_EQ(map.entries.at("(unnamed)").uploads, 2u);
  // The numbers 1 to 4094 join "(unnamed)", which makes 4095 entries. The next new name finds no
  // room of its own and is booked under "(other resources)".
  for (int i = 1; i < 4095; ++i) UploadStats::EntryForName(map, std::to_string(i).c_str());
  EXPECT_EQ(map.entries.size(), 4095u);
  UploadStats::EntryForName(map, "the 4096th").bytes = 9;
  EXPECT_EQ(map.entries.count("the 4096th"), 0u);
  EXPECT_EQ(map.entries.at("(other resources)").bytes, 9u);
  UploadStats::EntryForName(map, "1").uploads = 3; // a known name still finds its own entry
  EXPECT_EQ(map.entries.at("1").uploads, 3u);
}

TEST(ScopedCpuTimer, AddsToBothAccumulatorsOnce)
{
  double a = 0.0, b = 0.0;
  {
    ScopedCpuTimer timer(&a, &b);
    // Stop adds the elapsed time to both sums and disarms the timer, so neither a second Stop nor
    // the destructor adds it again.
    timer.Stop();
    const double first = a;
    timer.Stop(); // disarmed
    EXPECT_EQ(a, first);
  }
  EXPECT_GE(a, 0.0);
  // Exact equality holds because both sums start at zero and receive the same single value.
  EXPECT_EQ(a, b);
  double same = 0.0;
  { ScopedCpuTimer timer(&same, &same); }
  EXPECT_GE(same, 0.0);
}

TEST(ResourceRefKindName, FirstValidHandleInOrder)
{
  EXPECT_STREQ(RecordedOperationKindName(14), "debug marker");
  EXPECT_STREQ(RecordedOperationKindName(15), "unknown");
  // An asset with no valid handle falls through to the last name in the order.
  FrameAsset asset;
  EXPECT_STREQ(ResourceRefKindName(asset), "sampler");
}

TEST(ConstantSnapshotTable, AddCopiesAndRefuses)
{
  ConstantSnapshotStore store;
  const uint8_t bytes[16] = {1, 2, 3, 4};
  const FrameAssetRef first = ConstantSnapshotTable::Add(store, {5, 1, 16}, bytes);
  // References count from 1: low is the index in snapshots plus one, and the other half is the
  // store's generation.
  ASSERT_EQ(first, (FrameAssetRef{1, store.generation}));
  EXPECT_EQ(store.rangeCache.at({5, 1, 16}), first);
  EXPECT_EQ(store.snapshots.capacity(), 64u);
  EXPECT_EQ(store.arena.Data()[store.snapshots[0].arenaOffset + 2], 3);
  EXPECT_EQ(ConstantSnapshotTable::Add(store, {6, 1, 16}, bytes).low, 2u);

  struct Case
  {
    const char* name;
    ConstantRangeKey key;
    bool withBytes;
    uint32_t countLimit, byteLimit, generation;
  };
  // Two snapshots are already stored when these run. A count limit of 2 is thus used up, and a
  // third 16 bytes on top of at least 32 exceeds a budget of 40. The range {5, 1, 16} is already
  // in rangeCache, yet Add refuses it instead of returning the cached reference.
  const Case refusals[] = {
      {"key 0", {0, 1, 16}, true, 100, 1000, 1},        {"size 0", {5, 1, 0}, true, 100, 1000, 1},
      {"no bytes", {5, 1, 16}, false, 100, 1000, 1},    {"disabled", {5, 1, 16}, true, 100, 1000, 0},
      {"count spent", {5, 1, 16}, true, 2, 1000, 1},    {"budget spent", {5, 1, 16}, true, 100, 40, 1},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    // All three settings are replaced for each case, so one case's limit does not carry over into
    // the next.
    store.countLimit = c.countLimit;
    store.byteLimit = c.byteLimit;
    store.generation = c.generation;
    EXPECT_FALSE(ConstantSnapshotTable::Add(store, c.key, c.withBytes ? bytes : nullptr).IsValid());
    EXPECT_EQ(store.snapshots.size(), 2u);
  }
}

TEST(FullscreenInputSource, KindsWithoutStoragesAnswerNull)
{
  int t1 = 0, t2 = 0;
  // The pointers serve as distinct addresses to compare. They point at plain ints and must not be
  // dereferenced as textures.
  auto* a = reinterpret_cast<TextureBase*>(&t1);
  auto* b = reinterpret_cast<TextureBase*>(&t2);
  EXPECT_EQ(FullscreenInputSource(nullptr, nullptr, a, b, 8), a);
  EXPECT_EQ(FullscreenInputSource(nullptr, nullptr, a, b, 9), b);
  // Kinds 8 and 9 are answered from the two texture arguments; with both storages null, the kinds
  // listed here have nothing to return.
  for (uint32_t kind : {0u, 1u, 2u, 3u, 4u, 7u, 10u}) EXPECT_EQ(FullscreenInputSource(nullptr, nullptr, a, b, kind), nullptr);
}

} // namespace
} // namespace ke::render
