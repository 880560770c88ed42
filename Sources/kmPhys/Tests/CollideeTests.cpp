// Surface collidees, the holder and the coverage tables.
#include "kmPhys/KmPhysCollidees.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The holder takes 64 collidees: Add returns 0 to 63, then -1 with the array unchanged.
TEST(SurfaceCollidees, AddNamesAndIds)
{
  KmPhysSurfaceCollidees holder;
  for (int32_t i = 0; i < 64; ++i) ASSERT_EQ(holder.Add(), i);
  EXPECT_EQ(holder.Add(), -1);
  EXPECT_EQ(holder.collidees.size(), 64u);

  KmPhysSurfaceCollidee& c = holder.collidees[3];
  const KmPhysSurfaceCollidee zero{};
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
  KmPhysSurfaceCollidee::SetName(&c, "rock/default/normal", 12);
  EXPECT_STREQ(c.name, "rock/default/normal");
  EXPECT_EQ(c.id, 12u);
  const std::string longName(40, 'x');
  KmPhysSurfaceCollidee::SetName(&c, longName.c_str(), 13);
  // The name field holds 31 characters and a terminator: 40 are cut to 31, and exactly 31 fit
  // whole.
  EXPECT_EQ(std::string(c.name), longName.substr(0, 31));
  KmPhysSurfaceCollidee::SetName(&c, std::string(31, 'y').c_str(), 13);
  EXPECT_EQ(std::string(c.name), std::string(31, 'y'));

  // The first id ends up last: 7 lands in ids[3], while the other three fill ids[0] to ids[2] in
  // order.
  KmPhysSurfaceCollidee::SetIds(&c, 7, 0, 0xFFFFFFFFu, 0);
  EXPECT_EQ(c.ids[0], 0u);
  EXPECT_EQ(c.ids[1], 0xFFFFFFFFu);
  EXPECT_EQ(c.ids[2], 0u);
  EXPECT_EQ(c.ids[3], 7u);
}

TEST(SurfaceCollidees, ClearEmptiesOnlyTheRegions)
{
  KmPhysSurfaceCollidees holder;
  for (int i = 0; i < 5; ++i) holder.Add();
  for (auto& r : holder.regions) r.resize(3);
  const KmPhysCollideeRegion& fresh = holder.regions[1][0];
  // A fresh region's box is inverted, lower bound at the largest int32 and upper bound at the
  // smallest, so it contains no point.
  EXPECT_EQ(fresh.box[0], 0x7fffffff);
  EXPECT_EQ(fresh.box[5], int32_t(0x80000000));
  EXPECT_EQ(fresh.index, -1);
  EXPECT_EQ(fresh.first, -1);
  holder.Clear();
  EXPECT_EQ(holder.collidees.size(), 5u);
  for (const auto& r : holder.regions) EXPECT_TRUE(r.empty());
}

namespace {

using HT = KmPhysics::CollideeUpdater::CoverageHT;

// Links a node at the head of its bucket without any growth check or duplicate search. The mask
// needs a power-of-two bucket count, so Rehash must have run first.
void Insert(HT& t, int32_t x, int32_t y, int32_t z)
{
  auto* n = TCont::Instance<HT::Node>()->Alloc();
  n->value = HT::HTElm{x, y, z, 0};
  HT::Node*& head = t.table[HT::Hash(x, y, z) & (t.buckets - 1)];
  n->next = head;
  head = n;
  ++t.count;
}

} // namespace

TEST(CoverageTable, RehashMovesByTheHashAndClearMayShrink)
{
  auto* pool = TCont::Instance<HT::Node>();
  // The node pool is shared by the process, so the tests compare with the count at the start
  // rather than with zero.
  const uint32_t used = pool->GetNumUsed();
  HT t;
  t.growLoad = 2.0f;
  t.shrinkLoad = 0.5f;
  t.minSize = 2;
  ASSERT_EQ(t.Rehash(8), 0);
  EXPECT_EQ(t.buckets, 8u);
  // Thresholds are buckets times load: 8 * 2.0 = 16 and 8 * 0.5 = 4.
  EXPECT_EQ(t.growAt, 16u);
  EXPECT_EQ(t.shrinkAt, 4);
  const int32_t keys[][3] = {{0, 0, 0}, {1, 2, 3}, {-5, 7, 100000}, {40000, -40000, 9}, {3, 3, 3}, {-1, -1, -1}};
  for (const auto& k : keys) Insert(t, k[0], k[1], k[2]);
  ASSERT_EQ(t.Rehash(16), 0);
  EXPECT_EQ(t.buckets, 16u);
  EXPECT_EQ(t.count, 6u);
  uint32_t seen = 0;
  for (uint32_t b = 0; b < 16; ++b)
    for (const HT::Node* n = t.table[b]; n; n = n->next, ++seen)
      EXPECT_EQ(HT::Hash(n->value.x, n->value.y, n->value.z) & 15u, b);
  EXPECT_EQ(seen, 6u);
  EXPECT_EQ(t.Rehash(16), 0) << "the same size: nothing";

  // Clearing an empty table does nothing, not even a shrink.
  HT empty;
  empty.autoShrink = 1;
  ASSERT_EQ(empty.Rehash(8), 0);
  // A count of 0 is below this threshold, so a shrink would show if Clear did not stop early.
  empty.shrinkAt = 4;
  empty.Clear();
  EXPECT_EQ(empty.buckets, 8u);
  empty.Destroy();

  // A clear with autoShrink halves the buckets, or releases them.
  t.autoShrink = 1;
  // From 16 buckets to 8, with the six nodes back in the pool.
  t.Clear();
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(pool->GetNumUsed(), used);
  EXPECT_EQ(t.buckets, 8u);
  Insert(t, 1, 1, 1);
  // Takes precedence over halving: the 8 buckets go to 0 rather than 4.
  t.releaseWhenEmpty = 1;
  t.Clear();
  EXPECT_EQ(t.buckets, 0u);
  EXPECT_EQ(t.table, nullptr);
  EXPECT_EQ(t.growAt, 1u);
  EXPECT_EQ(pool->GetNumUsed(), used);
}

TEST(CoverageTable, HolderTeardownReleasesTheTables)
{
  auto* pool = TCont::Instance<HT::Node>();
  const uint32_t used = pool->GetNumUsed();
  {
    // The inner scope ends the holder's life before the pool is counted; the table made with new
    // is left for the holder to delete.
    KmPhysSurfaceCollidees holder;
    holder.coverageSets.resize(1);
    holder.coverageSets[0].tables[2] = new HT();
    HT& t = *holder.coverageSets[0].tables[2];
    ASSERT_EQ(t.Rehash(4), 0);
    Insert(t, 1, 2, 3);
    holder.coverageSets[0].records.resize(2);
  }
  EXPECT_EQ(pool->GetNumUsed(), used); // and nothing leaks under the sanitiser
}
