// Render pass views, depth buckets and the pass array's slot allocation.
#include "kmRendScene/kmRendPassViews.h"
#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace KERendVolume;

namespace {

using V3 = TVector3<float>;

// A view volume in metres looking down -z from z = 0: the near rectangle
// w x h at the origin, the far one at depth d grown by `grow` on each side.
void Volume(V3 c[8], float w, float h, float d, float grow)
{
  // Corners 0 to 3 go round the near rectangle and 4 to 7 round the far one in the same order, so
  // i and i + 4 share an edge. A grow of 0 gives parallel edges and thus an orthographic view.
  c[0] = {0, 0, 0};
  c[1] = {w, 0, 0};
  c[2] = {w, h, 0};
  c[3] = {0, h, 0};
  c[4] = {-grow, -grow, -d};
  c[5] = {w + grow, -grow, -d};
  c[6] = {w + grow, h + grow, -d};
  c[7] = {-grow, h + grow, -d};
}

RenderPassView View(float w, float h, float d, float grow, int32_t resX, int32_t resY)
{
  V3 c[8];
  Volume(c, w, h, d, grow);
  const int32_t res[2] = {resX, resY};
  RenderPassView v;
  // The flag says that the corners are in metres; the view keeps its box and matrix in internal
  // units, 8192 to the metre.
  v.SetFromCorners(c, true, res, 1.0f);
  return v;
}

TEST(RenderPassView, ProjectionKindBoxAndMatrixFromCorners)
{
  const RenderPassView ortho = View(4, 2, 10, 0, 64, 32);
  EXPECT_EQ(ortho.projectionKind, RenderPassView::kOrthographic);
  // Rows: axis 0, axis 1, backward (+z here), near centre in internal units.
  const float want[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2 * 8192.0f, 1 * 8192.0f, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(ortho.viewMatrix[i], want[i]) << i;
  EXPECT_FLOAT_EQ(ortho.box.size[2], 10 * 8192.0f);
  EXPECT_FLOAT_EQ(ortho.invBoxSize[2], 1.0f / (10 * 8192.0f));
  // The box's third axis points into the scene, opposite to the backward row of the view matrix.
  EXPECT_FLOAT_EQ(ortho.box.axis[2][2], -1.0f);
  EXPECT_NEAR(ortho.pixelSize[0], 4.0f / 64, 1e-6);
  EXPECT_NEAR(ortho.pixelSize[1], 2.0f / 32, 1e-6);
  // Depth is not divided into pixels, so the third entry is the whole depth in metres.
  EXPECT_NEAR(ortho.pixelSize[2], 10.0f, 1e-4);
  // Every corner lies on the inner side of every plane.
  V3 c[8];
  Volume(c, 4, 2, 10, 0);
  // Normals point inwards, and the corners are scaled because the planes are in internal units. A
  // corner lies on three of the planes, where rounding can push the result slightly below 0, hence
  // the tolerance.
  for (const V3& p : c)
    for (const KmPlane& pl : ortho.planes)
      EXPECT_GE(pl.n.x * p.x * 8192 + pl.n.y * p.y * 8192 + pl.n.z * p.z * 8192 + pl.d, -1e-2);

  // Growing by 3 m on each side makes the far rectangle 4 + 6 = 10 m by 2 + 6 = 8 m.
  const RenderPassView persp = View(4, 2, 10, 3, 64, 32);
  EXPECT_EQ(persp.projectionKind, RenderPassView::kPerspective);
  // The covering box takes the far rectangle's edges and keeps the near corner.
  EXPECT_FLOAT_EQ(persp.box.size[0], 10 * 8192.0f);
  EXPECT_FLOAT_EQ(persp.box.size[1], 8 * 8192.0f);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(persp.box.origin[i], 0.0f);
}

TEST(RenderPassView, PlanesGiveTheSameBlockAsCorners)
{
  const RenderPassView a = View(4, 2, 10, 3, 64, 32);
  KmPlane metres[6];
  for (int i = 0; i < 6; ++i) {
    metres[i] = a.planes[i];
    // Only the distance has a length unit; the normal stays as it is.
    metres[i].d /= 8192.0f;
  }
  const int32_t res[2] = {64, 32};
  RenderPassView b;
  b.SetFromPlanes(metres, true, res, 2.0f);
  EXPECT_EQ(b.projectionKind, a.projectionKind);
  EXPECT_FLOAT_EQ(b.lodPixelScale, 2.0f);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(b.viewMatrix[i], a.viewMatrix[i], 0.5f) << i;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(b.box.size[i], a.box.size[i], 1.0f);
    EXPECT_NEAR(b.pixelSize[i], a.pixelSize[i], 1e-4);
  }
}

TEST(RenderPassView, PixelUnitsShiftAndZeroResolution)
{
  struct Case
  {
    float width;
    int32_t res;
    // Internal units per pixel, cut to a whole number: 0.05 m is 409.6 units and gives 409.
    int32_t units;
    // The exponent when the units are a power of two, as 512 = 1 << 9, and otherwise 0, as for
    // 409.
    float shift;
  };
  // 0.05 m and 0.0625 m per pixel; a resolution of 0 counts as 1.
  for (const Case& c : {Case{6.4f, 128, 409, 0}, Case{8, 128, 512, 9}, Case{0.0625f, 0, 512, 9}}) {
    const RenderPassView v = View(c.width, c.width, 5, 0, c.res, c.res);
    EXPECT_EQ(v.pixelSizeUnits[0], c.units) << c.width;
    EXPECT_EQ(v.pixelSizeUnits[1], c.units) << c.width;
    EXPECT_FLOAT_EQ(v.pixelSizeShift[0], c.shift) << c.width;
  }
}

TEST(RenderPassView, ParallelAdjacentPlanesGiveIdentityAndEmptyBox)
{
  RenderPassView good = View(4, 2, 10, 0, 64, 32);
  KmPlane planes[6];
  for (int i = 0; i < 6; ++i) planes[i] = good.planes[i];
  planes[2] = planes[0]; // axis 1's low plane parallel to axis 0's
  const int32_t res[2] = {64, 32};
  RenderPassView v;
  // These planes come from a finished view and are already in internal units, hence false.
  v.SetFromPlanes(planes, false, res, 1.0f);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(v.viewMatrix[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(v.box.size[i], 0.0f);
    EXPECT_TRUE(std::isinf(v.invBoxSize[i]));
  }
  // A zero vector has no direction; it must come back unchanged instead of as NaN.
  EXPECT_EQ(KmVec3NormalizeOrKeep(V3(0, 0, 0)).x, 0.0f);
}

TEST(RenderPass, BucketIndexAndDroppedPositions)
{
  RenderPass pass;
  pass.SetView(View(4, 2, 10, 0, 64, 32));
  const float s = 8192.0f;
  const float nearMid[3] = {2 * s, 1 * s, 0};
  const float beyond[3] = {2 * s, 1 * s, -20 * s};
  const float behind[3] = {2 * s, 1 * s, 5 * s};
  // 2.5 m of 10 m. Colour expects bucket 255, about halfway, which fits a square-root spacing
  // since sqrt(0.25) = 0.5; shadow expects 127, a quarter of the way, which fits an even one.
  // Positions past either end are clamped.
  const float quarter[3] = {0, 0, -2.5f * s};
  struct Case
  {
    uint32_t purpose;
    const float* p;
    int32_t bucket;
  };
  for (const Case& c : {Case{RenderPass::kColor, nearMid, 0}, Case{RenderPass::kColor, beyond, 510},
                        Case{RenderPass::kShadow, beyond, 509}, Case{RenderPass::kColor, behind, 0},
                        Case{RenderPass::kShadow, quarter, 127}, Case{RenderPass::kColor, quarter, 255}}) {
    pass.purpose = c.purpose;
    EXPECT_EQ(pass.GetBucketIndex(c.p), c.bucket) << c.purpose << " " << c.p[2];
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float bad[3] = {nan, 0, 0};
  // Any index outside 0..511 will do for NaN; what matters is that it cannot pass for a bucket.
  EXPECT_FALSE(pass.GetBucketIndex(bad) >= 0 && pass.GetBucketIndex(bad) < 512);
  pass.AddRA(bad, nullptr, nullptr, nullptr);
  pass.AddRA(quarter, nullptr, nullptr, nullptr);
  EXPECT_EQ(pass.EntryCount(), 1u);
  // The last case of the loop left the purpose at kColor, hence 255 and not 127.
  EXPECT_EQ(pass.buckets[255].size(), 1u);
  pass.purpose = 7;
  EXPECT_STREQ(pass.PurposeName(), "invalid");
}

TEST(RenderPass, QueuedEntriesReachTheBucketsInAddOrder)
{
  // Depths beyond both ends and some NaN, in random order and in runs of neighbours, for
  // a colour and a shadow pass: one pass by AddRA, one queued and flushed in two rounds;
  // every bucket must match entry for entry.
  for (const uint32_t purpose : {RenderPass::kColor, RenderPass::kShadow})
    for (const bool sorted : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "purpose " << purpose << (sorted ? " sorted" : " random"));
      auto direct = std::make_unique<RenderPass>(), queued = std::make_unique<RenderPass>();
      for (RenderPass* p : {direct.get(), queued.get()}) {
        p->SetView(View(4, 2, 10, 0, 64, 32));
        p->purpose = purpose;
      }
      std::mt19937 rng(11);
      // The view is 10 m deep, so this range overshoots the far end and the near end by 2 m each.
      std::uniform_real_distribution<float> depth(-12.0f * 8192.0f, 2.0f * 8192.0f);
      const float nan = std::numeric_limits<float>::quiet_NaN();
      for (int round = 0; round < 2; ++round) {
        // 3001 = 4 * 750 + 1, so a flush that takes four entries at a time has one left over.
        std::vector<float> depths(3001); // not a multiple of four
        for (float& d : depths) d = depth(rng);
        if (sorted) std::sort(depths.begin(), depths.end());
        for (uintptr_t i = 1; i <= depths.size(); ++i) {
          // NaN in x is enough to spoil the computed depth. It hits 30 of the 3001 positions in
          // each round.
          const float p[3] = {0, i % 97 == 0 ? nan : 0.0f, depths[i - 1]};
          // These pointers are only compared, never followed. Since i stays below 4096, the node
          // values of the two rounds cannot coincide.
          auto* node = reinterpret_cast<_RendKEVVGraphNode*>(i + uintptr_t(round) * 4096);
          // In the second round the entity changes within the queue now and then, as the
          // walk moves from entity to entity.
          auto* entity = reinterpret_cast<_Entity*>(uintptr_t(8 + (round ? (i / 700) % 3 * 8 : 0)));
          auto* ratom = reinterpret_cast<_RAtomExtendedInfo*>(i * 16);
          direct->AddRA(p, entity, node, ratom);
          queued->QueueRA(p, entity, node, ratom);
        }
        if (round == 0) { EXPECT_EQ(queued->EntryCount(), 0u) << "nothing reaches the buckets before the flush"; }
        // The second flush has to append behind the entries of the first round, as AddRA does in
        // the direct pass.
        queued->FlushQueuedRAs();
      }
      EXPECT_EQ(queued->QueuedCount(), 0u);
      EXPECT_LT(direct->EntryCount(), 6002u) << "NaN depths are dropped";
      for (int32_t b = 0; b < RenderPass::kBucketCount; ++b) {
        ASSERT_EQ(queued->buckets[b].size(), direct->buckets[b].size()) << b;
        for (size_t k = 0; k < direct->buckets[b].size(); ++k) {
          const RenderPassRAEntry &got = queued->buckets[b][k], &want = direct->buckets[b][k];
          ASSERT_EQ(got.node, want.node) << b << " " << k;
          ASSERT_EQ(got.entity, want.entity) << b << " " << k;
          ASSERT_EQ(got.ratom, want.ratom) << b << " " << k;
        }
      }
    }
}

TEST(RenderPassArr, AllocationKeepsAbandonedSlotsUntilReset)
{
  auto arr = std::make_unique<RenderPassArr>();
  EXPECT_EQ(arr->AllocShadowPasses(3), 0);
  // Growing from 3 to 4 takes a new run behind the old one, so slots 0 to 2 are abandoned and the
  // total becomes 3 + 4 = 7.
  EXPECT_EQ(arr->AllocShadowPasses(4), 3);
  EXPECT_EQ(arr->total, 7);
  EXPECT_EQ(arr->shadowCount, 4);
  EXPECT_EQ(arr->GetShadowPass(3).subIndex, 3);
  EXPECT_EQ(arr->GetShadowPass(3).purpose, RenderPass::kShadow);
  // Shrinking keeps the first index.
  EXPECT_EQ(arr->AllocShadowPasses(2), 3);
  // Shrinking gave nothing back, so the colour group still starts at 7.
  EXPECT_EQ(arr->AllocColorPasses(1), 7);
  EXPECT_TRUE(arr->InUse(3));
  EXPECT_FALSE(arr->InUse(0));
  EXPECT_TRUE(arr->InUse(7));

  arr->ResetAll();
  EXPECT_EQ(arr->total, 0);
  EXPECT_EQ(arr->colorFirst, -1);
  // With these 5 the next request would need 65 slots.
  EXPECT_EQ(arr->AllocColorPasses(5), 0);
  // 60 more do not fit in 64: the group is released.
  EXPECT_EQ(arr->AllocShadowPasses(60), -1);
  EXPECT_EQ(arr->shadowFirst, -1);
  EXPECT_EQ(arr->shadowCount, 0);
  // Asking for none counts as shrinking, so the colour group's first index comes back.
  EXPECT_EQ(arr->AllocColorPasses(0), 0);
}

TEST(RenderPassArr, BucketsKeepStorageAndPrintReportsGroups)
{
  auto arr = std::make_unique<RenderPassArr>();
  arr->enabled = true;
  const int32_t c = arr->AllocColorPasses(1);
  RenderPass& pass = arr->GetPass(c);
  pass.SetView(View(4, 2, 10, 0, 64, 32));
  const float p[3] = {0, 0, -2.5f * 8192.0f};
  for (int i = 0; i < 3; ++i) pass.AddRA(p, nullptr, nullptr, nullptr);
  const uint64_t bytes = arr->GetMemoryUsage();
  // A lower bound only, since a bucket may reserve more room than its three entries need.
  EXPECT_GE(bytes, 3 * sizeof(RenderPassRAEntry));

  kmtest::GLogCapture log;
  arr->DebugPrintPasses();
  EXPECT_EQ(log.Count("Rend passes ENABLED: Col=1@0 Sh=0@-1 Tot=1\n"), 1u);
  // The 512 buckets are summed into 20 columns of 25.6 each. The three entries lie in bucket 255,
  // and 255 / 25.6 = 9.96 puts them in column 9, counted from 0.
  EXPECT_EQ(log.Count("  Pass 0: purpose=COLOR globI=-1 subI=0 buckets=512 mapRes=(64,32) "
                      "mapPxSz[m]=(0.0625,0.0625,10.0000) nearMid[m]=2.0,1.0,0.0 orthoBoxSz[m]=4.0,2.0,10.0 "
                      "maxRAs=3 allRAs=3 counts: 0 0 0 0 0 0 0 0 0 3 0 0 0 0 0 0 0 0 0 0 \n"),
            1u)
      << log.Text();
  EXPECT_EQ(log.Count("  Pass 1:"), 0u);

  arr->ResetAll();
  // The reference is still good after the reset, which empties the buckets but keeps the pass and
  // its storage.
  EXPECT_EQ(pass.EntryCount(), 0u);
  EXPECT_EQ(arr->GetMemoryUsage(), bytes);
}

} // namespace
