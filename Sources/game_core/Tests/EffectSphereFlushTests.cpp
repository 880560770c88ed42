/*
 * Checks the edit side of the cache: shapes and noise, the sphere kernel that removes or paints
 * voxels, and the flush that writes the result back. An edit changes only the cached masks and
 * colours and records what it touched in a ModifAABBSet, with a removal box, a paint box and a
 * count of removed voxels. The flush uses that record to choose what goes to the database. Since
 * edits leave the database alone until then, the tests use it as the state before the edit.
 */
#include "EffectCacheFixture.h"

#include "game_core/Query/KmEditRefresh.h"

#include "Core/Tests/LogCapture.h"
#include "Database/Private/SurfaceStats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

using ectest::Cube;
using ectest::Fixture;
using ke::database::VoxelReader::IsVoxelSet;

namespace {

// Boxes are compared as text so that a failure prints their coordinates.
std::string Text(const Box3<int>& b)
{
  return fmt::format("({},{},{})-({},{},{})", b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z);
}

// Returns 0 both when the group has no data and when the voxel has no colour, so a caller that
// must tell them apart checks the group's state first.
uint32_t ColourAt(const EffectCache<64>& c, int x, int y, int z)
{
  const uint8_t* g = c.Resolve(c.mColour.handle[EffectCache<64>::ColourGroupOf(x, y, z)]);
  if (!g) return 0;
  uint32_t w;
  std::memcpy(&w, g + 4 * EffectCache<64>::ColourElementOf(x, y, z), 4);
  return w;
}

} // namespace

// ---- shapes

TEST(EffectShape, FacesRotationsAndGeneration)
{
  EXPECT_EQ(EffectShape::OctavesFor(64, 8.0f, -2), 1);
  EXPECT_EQ(EffectShape::OctavesFor(64, 4.0f, 3), 6);
  EXPECT_EQ(EffectShape::OctavesFor(64, 0.0f, 3), 3) << "kept in range";

  EffectShape s(64, 8.0f, -2);
  // Gives each face its own value, so a sample of 10 * f tells which face was hit.
  for (int f = 0; f < 6; ++f) std::fill(s.mFaces[f].texels.begin(), s.mFaces[f].texels.end(), uint8_t(10 * f));
  struct Case
  {
    float d[3];
    uint8_t face;
  };
  // The face is twice the axis of the largest component, plus one if it is positive. Ties go to z,
  // so (1, 1, 1) and the zero vector both land on face 5. A NaN component loses to a real one, and
  // 1e30 must still win although its square overflows a float.
  const Case cases[] = {{{1, 0, 0}, 1},   {{-1, 0, 0}, 0},  {{0, 1, 0}, 3},     {{0, -1, 0}, 2},
                        {{0, 0, 1}, 5},   {{0, 0, -1}, 4},  {{1, 1, 1}, 5},     {{-2, -2, -2}, 4},
                        {{0, 0, 0}, 5},   {{NAN, 1, 0}, 3}, {{1e30f, 1, 0}, 1}};
  for (const Case& k : cases)
    EXPECT_EQ(s.Sample(k.d, 0), 10 * k.face) << k.d[0] << "," << k.d[1] << "," << k.d[2];

  EffectShape a(64, 4.0f, 3), b(64, 4.0f, 3);
  // The same arguments must generate the same texels, so a shape can be rebuilt at will.
  for (int f = 0; f < 6; ++f) EXPECT_EQ(a.mFaces[f].texels, b.mFaces[f].texels) << "face " << f;
  int differ = 0;
  for (int i = 0; i < 200; ++i) {
    const float d[3] = {std::sin(i * 1.3f), std::cos(i * 0.7f), std::sin(i * 0.31f + 1)};
    // Rotation indices repeat after 64, so 69 acts as 5 and 128 as 64.
    EXPECT_EQ(a.Sample(d, 5), a.Sample(d, 69));
    EXPECT_EQ(a.Sample(d, 64), a.Sample(d, 128));
    differ += a.Sample(d, 0) != a.Sample(d, 5);
  }
  EXPECT_GT(differ, 20) << "a rotation turns the shape";
  EffectShape empty;
  const float d[3] = {1, 0, 0};
  // A default shape has no texels, and sampling it must give 0 without reading a face.
  EXPECT_EQ(empty.Sample(d, 3), 0);
}

TEST(EffectShape, TurbulenceProperties)
{
  // Gradient noise is zero at whole-number points, whatever the gradients are.
  for (int i = -3; i < 4; ++i) EXPECT_EQ(KmTurbulence::GradientNoise(float(i), 2.0f, float(-i)), 0.0f);
  KmTurbulence t;
  const float m[4] = {2.3f, 1.93f, 1.97f, 2.05f};
  // The octave count is held to 1..16.
  t.Setup(0, 0.3f, m);
  EXPECT_EQ(t.GetOctaves(), 1);
  t.Setup(40, 0.3f, m);
  EXPECT_EQ(t.GetOctaves(), 16);
  t.Setup(1, 0.3f, m);
  float largest = 0;
  for (int i = 0; i < 500; ++i) {
    const float x = i * 0.173f, y = i * 0.029f, z = -i * 0.061f;
    // With one octave the sum is just the absolute noise at the unscaled point, so the multipliers
    // in m play no part.
    EXPECT_FLOAT_EQ(t.Sample(x, y, z), std::fabs(KmTurbulence::GradientNoise(x, y, z)));
    largest = std::max(largest, t.Sample(x, y, z));
  }
  // Without this the comparison above would also pass for noise that is zero everywhere.
  EXPECT_GT(largest, 0.1f);
  EXPECT_EQ(KmTurbulence::GradientNoise(NAN, 0, 0), 0.0f);
}

// ---- the sphere kernel against a voxel-by-voxel pass

TEST(EffectSphere, ModesAgainstBruteForce)
{
  Fixture f;
  f.Fill(KmBoxIMake(0, 0, 0, 64, 24, 64), ectest::kWhite);
  // Both spheres are centred on the top face of the slab at y 24, so the lower half cuts into
  // solid voxels.
  const float inner[4] = {32, 24, 30, 13}, outer[4] = {32, 24, 30, 17};
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    // Reloads the masks from the unchanged database, so no mode sees the edits of the one before.
    ASSERT_EQ(f.Begin(), 0);
    f.cache->LoadMask(true, true, {});
    uint8_t before[512][64];
    // ProcessSphere edits masks in place, so the copy is needed to show later that painting left
    // them alone.
    for (int i = 0; i < 512; ++i) std::memcpy(before[i], f.cache->MaskOf(f.cache->mOccupancy, i), 64);
    EffectParams p;
    p.tint[0] = 1, p.tint[1] = 0, p.tint[2] = 0;
    ModifAABBSet r;
    f.cache->ProcessSphere(r, outer, inner, mode, p);

    int64_t removed = 0, painted = 0;
    Box3<int> box1(true), box2(true);
    const auto* lod0 = f.Volume()->GetLod(0);
    for (int z = 0; z < 64; ++z)
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
          if (!IsVoxelSet(*lod0, x, y, z)) continue;
          // The blocks of 8, 4, 2 and 1 voxels a side that hold this voxel, found by clearing the
          // low bits of its coordinates. For x 29 they start at 24, 28, 28 and 29.
          const Box3<int> bt = Cube(x & ~7, y & ~7, z & ~7, 8), sub = Cube(x & ~3, y & ~3, z & ~3, 4),
                          cell = Cube(x & ~1, y & ~1, z & ~1, 2), voxel = Cube(x, y, z, 1);
          if (mode != 1) {
            // A voxel goes when the largest of its blocks that fits wholly inside the sphere is
            // found. Mode 2 stops at 2-voxel cells, so it keeps voxels that fit by themselves but
            // whose cell sticks out. Mode 0 goes down to single voxels.
            const Box3<int>* hit = BoxInsideSphere(bt, inner) ? &bt
                                   : BoxInsideSphere(sub, inner) ? &sub
                                   : BoxInsideSphere(cell, inner) ? &cell
                                   : mode == 0 && BoxInsideSphere(voxel, inner) ? &voxel
                                                                                : nullptr;
            if (hit) ++removed, KmBoxIUnion(box1, *hit, false);
            const bool gone = hit != nullptr;
            const int i = ((z >> 3) * 8 + (y >> 3)) * 8 + (x >> 3);
            const uint32_t b = ke::database::MortonIndex(x & 7, y & 7, z & 7);
            ASSERT_EQ(ectest::Set(f.cache->MaskOf(f.cache->mOccupancy, i), b), !gone) << x << "," << y << "," << z;
            continue;
          }
          // Surface test for this slab alone: the top layer, found through the clear voxel above
          // it, or the outer sides, where nothing lies beyond 0 and 63.
          const bool surface = !IsVoxelSet(*lod0, x, y + 1, z) || x == 63 || z == 63 || x == 0 || z == 0 || y == 0;
          const float d[3] = {x + 0.5f - inner[0], y + 0.5f - inner[1], z + 0.5f - inner[2]};
          // With no shape set, paint reaches only as far as the inner radius, measured at the
          // voxel centre, even though the outer sphere is larger.
          const bool reached = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= inner[3] * inner[3];
          if (surface && reached && SphereOverlapsBox(voxel, outer)) {
            ++painted, KmBoxIUnion(box2, voxel, false);
            EXPECT_EQ(ColourAt(*f.cache, x, y, z), 2047u) << "white becomes full red";
          }
        }
    EXPECT_EQ(r.removed, removed);
    EXPECT_EQ(Text(r.boxes[1]), Text(box1));
    // A removal leaves the paint box empty and a paint leaves the removal box empty; box2 and box1
    // are still inverted in those modes.
    EXPECT_EQ(Text(r.boxes[2]), Text(box2));
    if (mode == 1) {
      EXPECT_GT(painted, 100);
      for (int i = 0; i < 512; ++i)
        ASSERT_EQ(std::memcmp(before[i], f.cache->MaskOf(f.cache->mOccupancy, i), 64), 0) << "paint keeps masks";
    } else {
      // More than one BT's worth of voxels has to go, so the run cannot pass on an edit that did
      // nothing.
      EXPECT_GT(removed, 512);
    }
  }
}

TEST(EffectSphere, WholeBlocksHostileSpheresAndBlackPaint)
{
  Fixture f;
  for (int x = 0; x < 2; ++x) {
    ke::database::BtHandle full;
    f.Volume()->GetBtForWrite(full, 0, {x, 0, 0});
    bool created = false;
    f.Volume()->SetBtSharedMask(full, 1, true, created);
  }
  ASSERT_EQ(f.Begin(), 0);
  f.cache->LoadMask(true, true, {});
  ASSERT_EQ(f.cache->mOccupancy.State(0), BtTable::kFull);
  ASSERT_EQ(f.cache->mOccupancy.State(1), BtTable::kFull);
  // The corners of BT 0 are 4 * sqrt(3), about 6.93, from its centre, so a radius of 7 just
  // encloses the whole BT.
  const float whole[4] = {4, 4, 4, 7}, bigger[4] = {4, 4, 4, 9};
  ModifAABBSet r;
  f.cache->ProcessSphere(r, bigger, whole, 0, {});
  // The sphere also reaches x 11, into the second BT, so the count may exceed the 512 voxels of
  // the first.
  EXPECT_GE(r.removed, 512);
  EXPECT_EQ(f.cache->mOccupancy.State(0) & 3, BtTable::kEmpty);
  EXPECT_TRUE(f.cache->mOccupancy.flags[0] & BtTable::kDirty);

  // A corner of the second full BT: it becomes partial, and the flush writes its mask.
  const float corner[4] = {16, 0, 0, 3};
  ModifAABBSet r2;
  f.cache->ProcessSphere(r2, corner, corner, 0, {});
  EXPECT_GT(r2.removed, 0);
  EXPECT_EQ(f.cache->mOccupancy.State(1), BtTable::kPartial);
  ModifAABBSet all = r;
  all.Merge(r2);
  // Merging adds up the counts, so one record can stand for several edits in a single flush.
  EXPECT_EQ(all.removed, r.removed + r2.removed);
  f.cache->FlushChangesToDB(all, false, false, false, false, nullptr);
  ke::database::ReadBtHandle h;
  f.Volume()->GetBt(h, 0, {1, 0, 0});
  ASSERT_TRUE(h.Exists());
  EXPECT_EQ(std::memcmp(h.GetMask(), f.cache->MaskOf(f.cache->mOccupancy, 1), 64), 0);
  f.Volume()->GetBt(h, 0, {0, 0, 0});
  // A BT that was emptied in the cache is removed from the database, not stored as a zero mask.
  EXPECT_FALSE(h.Exists());

  // Spheres from tool events: nothing changes and the record is empty.
  const float hostile[][4] = {{NAN, 0, 0, 5}, {0, 0, 0, -1}, {0, 0, 0, 0}, {INFINITY, 0, 0, 5}, {0, 0, 0, NAN},
                              {3e9f, 0, 0, 5}};
  for (const auto& s : hostile) {
    ModifAABBSet h2;
    f.cache->ProcessSphere(h2, s, s, 0, {});
    EXPECT_EQ(h2.removed, 0);
    // An empty box is stored inverted, with its minimum above its maximum.
    EXPECT_GT(h2.boxes[1].min.x, h2.boxes[1].max.x);
    f.cache->ApplySphereEffect(h2, s, s, {});
    EXPECT_GT(h2.boxes[2].min.x, h2.boxes[2].max.x);
  }

  // A black voxel painted becomes the word 2.
  Fixture g;
  // Colour 0 makes Fill write occupancy only, so the voxels have no colour in either layer.
  g.Fill(KmBoxIMake(0, 0, 0, 8, 8, 8), 0);
  ASSERT_EQ(g.Begin(), 0);
  g.cache->LoadMask(true, true, {});
  const float paint[4] = {0, 0, 0, 2};
  ModifAABBSet pr;
  g.cache->ApplySphereEffect(pr, paint, paint, {});
  EXPECT_EQ(ColourAt(*g.cache, 0, 0, 0), 2u);
  EXPECT_EQ(pr.removed, 0);
}

// ---- flush

TEST(EffectFlush, OccupancyAndEmptyRecords)
{
  Fixture f;
  ASSERT_EQ(f.Begin(), 0);
  f.cache->LoadMask(true, true, {});
  // Index 9 is (0 * 8 + 1) * 8 + 1, the BT at (1, 1, 0) that is read back below.
  f.cache->mOccupancy.SetState(9, BtTable::kFull, true);
  ModifAABBSet none;
  f.cache->FlushChangesToDB(none, false, false, false, false, nullptr);
  EXPECT_EQ(f.Volume()->GetBtCount(0), 0u) << "an empty record flushes nothing";
  // The box covers a single voxel, yet the whole BT around it is written: all 512 bits arrive.
  f.cache->FlushVMaskChangesToDB(KmBoxIMake(8, 8, 0, 9, 9, 1));
  ke::database::ReadBtHandle h;
  f.Volume()->GetBt(h, 0, {1, 1, 0});
  ASSERT_TRUE(h.Exists());
  EXPECT_EQ(KmCountSetBits(h.GetMask(), 64), 512u);
  EXPECT_TRUE(f.cache->mOccupancy.flags[9] & BtTable::kDirty) << "occupancy dirty bits stay";
}

TEST(EffectFlush, ColourGroups)
{
  Fixture f;
  // 16 x 8 x 8 solid: groups at x 4..7, y 2..3, z 2..3 and x 8..11 are interior.
  f.Fill(KmBoxIMake(0, 0, 0, 16, 8, 8), 77);
  ke::database::BtHandle h;
  f.C4()->GetBtForWrite(h, {0, 0, 0});
  std::memset(h.GetMaskForWrite(), 0x11, 64);
  ASSERT_EQ(f.Begin(), 0);
  f.cache->LoadMask(true, true, {});
  // The group at the origin: loaded, every colour cleared, dirty.
  f.cache->LoadColorGroup(TVector3<int>(0, 0, 0), f.cache->MaskOf(f.cache->mSurface, 0), false);
  std::memset(f.cache->Resolve(f.cache->mColour.handle[0]), 0, 64);
  // The bytes were changed directly through the pointer, which marks nothing, so the dirty flag is
  // set by hand.
  f.cache->mColour.flags[0] |= GroupTable<16384>::kDirty;
  const ke::database::LayerLod* layers[2] = {f.C32(), f.C4()};
  f.cache->FlushColorLayers(KmBoxIMake(0, 0, 0, 16, 8, 8), f.cache->mColour, layers, 2);
  ke::database::ReadBtHandle r;
  f.C32()->GetBt(r, {0, 0, 0});
  EXPECT_FALSE(r.Exists()) << "the cleared group's C32 BT";
  EXPECT_EQ(f.cache->mColour.State(0), GroupTable<16384>::kEmpty);
  f.C4()->GetBt(r, {0, 0, 0});
  EXPECT_FALSE(r.Exists()) << "the C4 BT cornered in it";
  // Never-loaded groups keep their colours at surface voxels only.
  f.C32()->GetBt(r, {1, 1, 1});
  EXPECT_FALSE(r.Exists()) << "an interior group";
  for (int x = 4; x < 8; ++x) {
    const KmVoxelRead32 top = KmReadVoxel32(*f.C32(), TVector3<int>(x, 7, 0));
    EXPECT_TRUE(top.found && top.value == 77u) << "surface voxel " << x;
  }
  EXPECT_EQ(KmReadVoxel32(*f.C32(), TVector3<int>(5, 5, 3)).value, 0u) << "a non-surface voxel of a kept BT";
  EXPECT_EQ(KmReadVoxel32(*f.C32(), TVector3<int>(4, 0, 0)).value, 77u);
}

TEST(EffectFlush, InvalidVolumesWarnOnce)
{
  ke::test::LogCapture log;
  Fixture f;
  ASSERT_EQ(f.Begin(), 0);
  f.cache->LoadMask(true, true, {});
  // An inverted box, a box whose end INT_MAX cannot be rounded up to a multiple of 4 within an
  // int, and a box very far out on y.
  const Box3<int> boxes[] = {Box3<int>(true), KmBoxIMake(INT_MAX - 1, 0, 0, INT_MAX, 1, 1),
                             KmBoxIMake(0, 1 << 29, 0, 4, (1 << 29) + 2, 2)};
  // The second round repeats the same bad boxes. Each text must still be counted once in total, so
  // repeats stay silent.
  for (int round = 0; round < 2; ++round)
    for (const Box3<int>& b : boxes) f.cache->FlushLayerChanges<32, uint32_t>(f.cache->mColour, b, f.C32(), 1);
  const char* texts[] = {"called with modifAABWc that is not a valid volume",
                         "calculated modifAABBWcAligned that is not a valid volume",
                         "calculated modifAABBScaled that is not a valid volume"};
  for (const char* t : texts) {
    int n = 0;
    for (const auto& line : log.Lines())
      if (line.text.find(t) != std::string::npos) {
        ++n;
        EXPECT_EQ(line.level, spdlog::level::warn);
        // Searching backwards from position 0 can only match at the start, so this checks the
        // line's prefix.
        EXPECT_EQ(line.text.rfind("EffectCache<64>::FlushLayerChanges", 0), 0u) << line.text;
      }
    EXPECT_EQ(n, 1) << t;
  }
}

// The explosion: removal, then paint, both records merged; after the flush
// and the refresh the database reads back the cache's voxels and colours.
TEST(EffectFlush, ExplosionReadsBack)
{
  Fixture f;
  f.Fill(KmBoxIMake(0, 0, 0, 64, 24, 64), ectest::kWhite);
  // Needed before the load: coarseSkip would take the slab for empty if LOD 3 were not built.
  f.RebuildLods();
  ASSERT_EQ(f.Begin(), 0);
  EffectLoadFilter filter;
  filter.coarseSkip = true;
  f.cache->LoadMask(true, true, filter);
  const float inner[4] = {30, 24, 33, 9}, outer[4] = {30, 24, 33, 13};
  EffectShape shape(64, 8.0f, -2);
  EffectParams p;
  p.rotationIndex = 7;
  p.tint[0] = 0.2f, p.tint[1] = 0.1f, p.tint[2] = 0.05f;
  // The params hold only the address, so the shape has to outlive both sphere calls.
  p.shape = &shape;
  ModifAABBSet removal, paint;
  f.cache->ProcessSphere(removal, outer, inner, 0, p);
  f.cache->ApplySphereEffect(paint, outer, inner, p);
  ModifAABBSet merged = removal;
  merged.Merge(paint);
  EXPECT_GT(removal.removed, 1000);
  EXPECT_FALSE(KmBoxIIsEmpty(paint.boxes[2]));
  const uint64_t before = KmCountSetBits(nullptr, 0);
  (void)before;
  // The cache is written first and the database refreshed afterwards for the same record, so the
  // refresh works on the new voxels.
  f.cache->FlushChangesToDB(merged, false, false, false, false, nullptr);
  f.cache->ReconstructDb(merged);
  const auto* lod0 = f.Volume()->GetLod(0);
  int64_t left = 0, painted = 0;
  for (int z = 0; z < 64; ++z)
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const int i = ((z >> 3) * 8 + (y >> 3)) * 8 + (x >> 3);
        const bool cached = ectest::Set(f.cache->MaskOf(f.cache->mOccupancy, i), ke::database::MortonIndex(x & 7, y & 7, z & 7));
        ASSERT_EQ(IsVoxelSet(*lod0, x, y, z), cached) << x << "," << y << "," << z;
        left += cached;
        // State 0 means the group's colours were never loaded, so the cache has nothing to
        // compare. Removed voxels are passed over too.
        if (f.cache->mColour.State(EffectCache<64>::ColourGroupOf(x, y, z)) == 0 || !cached) continue;
        const uint32_t c = ColourAt(*f.cache, x, y, z);
        if (c == 0) continue;
        const KmVoxelRead32 db = KmReadVoxel32(*f.C32(), TVector3<int>(x, y, z));
        ASSERT_TRUE(db.found);
        ASSERT_EQ(db.value, c) << x << "," << y << "," << z;
        // Voxels that kept their white do not count, so the total shows that paint really changed
        // colours.
        painted += c != ectest::kWhite;
      }
  // Ties the record to the database: 98304 voxels were filled, and each removed one must have been
  // counted exactly once.
  EXPECT_EQ(left, 64 * 24 * 64 - removal.removed);
  EXPECT_GT(painted, 100);
  EXPECT_GE(f.cache->mTiming.flushDb, 0);
}
