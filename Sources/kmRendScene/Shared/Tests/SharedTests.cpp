/*
 * Pins down the renderer's shared helpers with small worked cases: bit masks, packing, integer
 * boxes, matrices, random cursors, noise, a once-only switch, the chained hash table and the
 * render collection. Each test builds its own objects, so no test depends on another. Inside the
 * cursor, hash table and collection tests the steps build on each other, and an inserted or
 * reordered call changes the later expected numbers. Matrices are flat arrays of 16 floats with
 * the translation in elements 12 to 14.
 */
#include "kmRendScene/Shared/KmChainHashTable.h"
#include "kmRendScene/Shared/KmRendCollection.h"
#include "kmRendScene/Shared/KmRendShared.h"
#include "kmRendScene/Shared/KmObb.h"

#include "Database/Private/LayerManager.h"
#include "km_t/KmRandTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(RendBits, PowersOfTwoAndMasks)
{
  // Zero has no highest bit and reports 32, not -1. Above 0x80000000 the next power of two does
  // not fit in 32 bits, so rounding up gives 0.
  const struct
  {
    uint32_t v, pow2;
    int32_t log2;
  } cases[] = {{0, 0, 32},          {1, 1, 0},          {3, 4, 1},         {4096, 4096, 12},
               {4097, 8192, 12},    {16384, 16384, 14}, {0x80000000u, 0x80000000u, 31},
               {0x80000001u, 0, 31}, {0xFFFFFFFFu, 0, 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(KmRoundUpPow2(c.v), c.pow2);
    EXPECT_EQ(KmFloorLog2(c.v), c.log2);
  }

  const uint64_t mask = (uint64_t(1) << 3) | (uint64_t(1) << 40);
  // The start position is inclusive: from 3 finds bit 3, from 4 goes on to bit 40. A negative
  // start counts as 0, and a start of 64 must give -1 without shifting a 64-bit value by 64, which
  // C++ leaves undefined. Bit 40 also catches a search that looks at the low 32 bits only.
  const struct
  {
    uint64_t mask;
    int32_t from, next;
  } next[] = {{mask, 0, 3}, {mask, 3, 3}, {mask, 4, 40}, {mask, 41, -1}, {mask, 64, -1}, {0, 0, -1},
              {uint64_t(1) << 63, 63, 63}, {mask, -5, 3}};
  for (const auto& c : next) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(KmBitMask64::FindNext(c.mask, c.from), c.next);
  }
  EXPECT_EQ(KmBitMask64::FindFirst(0), -1);
  EXPECT_EQ(KmBitMask64::FindFirst(uint64_t(1) << 57), 57);
  uint64_t m = 0;
  KmBitMask64::Set(m, 65); // taken modulo 64
  EXPECT_EQ(m, 2u);
}

TEST(RendBits, ChildCodesPreferTheHigherCode)
{
  // Starting from all ones shows that the whole word is overwritten: the codes of children 3 to 7
  // must come out as 0.
  uint16_t out = 0xFFFF;
  // child 0: a only -> 1; child 1: b -> 2; child 2: c and b -> 3; child 3: none -> 0.
  KmPackChildCodes(out, 0b0001, 0b0110, 0b0100);
  // Two bits per child, child i at bit 2i: 1 + 8 + 48 = 57. Child 2 is in both b and c and gets 3,
  // the higher code.
  EXPECT_EQ(out, uint16_t(1 | 2 << 2 | 3 << 4));
}

TEST(RendPacking, ColourAndLightOccluder)
{
  // Red is the lowest byte and alpha the highest. Components are clamped to 0..1 and rounded, so
  // 0.5 gives 127.5 and then 0x80. Pure black has alpha 0, and a NaN clears the whole word.
  const struct
  {
    float rgb[3];
    uint32_t word;
  } colours[] = {{{0, 0, 0}, 0},
                 {{1, 0.5f, 0}, 0xFF0080FFu},
                 {{2, -1, 0}, 0xFF0000FFu},
                 {{0, 0, 0.001f}, 0xFF000000u}, // alpha from the float, not the rounded byte
                 {{NAN, 0, 0}, 0}};
  for (const auto& c : colours) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(PackColorRGBA8(c.rgb), c.word);
  }

  // Origin (100, 0, -50), direction +x scaled by 2, length 8192 (1 m), radius 4096.
  const float occ[8] = {100, 0, -50, 2, 0, 0, 8192, 4096};
  uint8_t out[17];
  PackLightOccluder(occ, out);
  int32_t cx;
  std::memcpy(&cx, out, 4);
  // Half the length, 4096, times the x component 2 moves the centre by 8192. A unit direction
  // would give 4196 instead of 8292.
  EXPECT_EQ(cx, 100 + 8192); // the direction is used unnormalised for the centre
  EXPECT_EQ(int8_t(out[12]), 126); // normalised first
  EXPECT_EQ(out[15], 5);
  EXPECT_EQ(out[16], 10);
  // Values too large for a byte must saturate, at 127 for the signed byte 15 and 255 for the
  // unsigned byte 16. Wrapping would turn a huge occluder into a small one.
  const float huge[8] = {0, 0, 0, 0, 0, 1, 1e9f, 1e9f};
  PackLightOccluder(huge, out);
  EXPECT_EQ(int8_t(out[15]), 127);
  EXPECT_EQ(out[16], 255);
}

TEST(RendBoxes, ScaleIntersectAndSphere)
{
  KmAabbI box{{0, 0, 0}, {100, 100, 100}};
  box.Scale(1.0f);
  EXPECT_EQ(box, (KmAabbI{{0, 0, 0}, {100, 100, 100}}));
  box.Scale(0.95f);
  // About the centre 50 the half size 50 becomes 47.5, so the exact bounds are 2.5 and 97.5. Both
  // move outward to whole numbers, and the result still covers the exact box.
  EXPECT_EQ(box, (KmAabbI{{2, 2, 2}, {98, 98, 98}}));
  KmAabbI empty = KmAabbI::Empty();
  // Scaling must leave the empty box exactly equal to Empty(), the same value Intersect returns
  // for boxes that are apart, so one comparison recognises both.
  empty.Scale(3.0f);
  EXPECT_EQ(empty, KmAabbI::Empty());

  // Bounds are inclusive: sharing the plane x = 10 gives a box of zero thickness, while a gap of
  // one unit gives Empty().
  const KmAabbI a{{0, 0, 0}, {10, 10, 10}}, touching{{10, 0, 0}, {20, 10, 10}}, apart{{11, 0, 0}, {20, 10, 10}};
  EXPECT_EQ(KmAabbI::Intersect(a, touching), (KmAabbI{{10, 0, 0}, {10, 10, 10}}));
  EXPECT_EQ(KmAabbI::Intersect(a, apart), KmAabbI::Empty());

  KmAabbI grown = KmAabbI::Empty();
  const float c[3] = {1.5f, -1.5f, 0};
  grown.AddSphere(c, 1.0f);
  // The exact x range 0.5 to 2.5 becomes 0 to 2, and y from -2.5 to -0.5 becomes -2 to 0. Unlike
  // Scale above, the bounds are not always moved outward.
  EXPECT_EQ(grown, (KmAabbI{{0, -2, -1}, {2, 0, 1}}));
}

TEST(RendTransforms, BoxesPlanesAndRigidInverse)
{
  // Scale 2 then translate (10, 20, 30).
  const float m[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 10, 20, 30, 1};
  // The corner (1, 2, 3) doubles and shifts to (12, 24, 36); the size (1, 2, 3) doubles to (2, 4,
  // 6). The scale goes into the sizes, which leaves the axes at unit length.
  const KmObb o = KmTransformAabbI(KmAabbI{{1, 2, 3}, {2, 4, 6}}, m);
  EXPECT_FLOAT_EQ(o.origin[0], 12);
  EXPECT_FLOAT_EQ(o.origin[2], 36);
  EXPECT_FLOAT_EQ(o.size[1], 4);
  EXPECT_FLOAT_EQ(o.size[2], 6);
  EXPECT_FLOAT_EQ(o.axis[0][0], 1);
  EXPECT_FLOAT_EQ(o.axis[0][1], 0);

  // The plane x = 1 (normal +x, d = -1) through a pure translation becomes x = 11.
  float in[6][4] = {}, out[6][4];
  // Six equal planes let the check of the last one, out[5], show that the whole array was
  // transformed. A plane is n.x + d = 0, so a shift of 10 along the normal takes d from -1 to -11.
  for (auto& p : in) p[0] = 1, p[3] = -1;
  const float t[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
  KmTransformPlanes6(in, out, t);
  EXPECT_FLOAT_EQ(out[5][0], 1);
  EXPECT_FLOAT_EQ(out[5][3], -11);

  // A rotation of 90 degrees about z plus a translation; M x inverse = identity.
  const float r[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 5, -7, 3, 1};
  float inv[16];
  KmMat4fInverseRigid(r, inv);
  const float p[3] = {1, 2, 3};
  float q[3], back[3];
  KmTransformPoint(r, p, q);
  KmTransformPoint(inv, q, back);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], p[i], 1e-5f);

  // The identity stays; 90 degrees about z with (1, 2, 3): inverse times the
  // transform is the identity; the bottom row is copied as it is.
  const float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  KmMat4fInverseRigid(id, inv);
  // Exact comparison is fine even if negating a zero translation yields -0, because -0 compares
  // equal to 0.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(inv[i], id[i]) << i;
  const float rz[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
  KmMat4fInverseRigid(rz, inv);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += inv[4 * k + r] * rz[4 * c + k];
      EXPECT_NEAR(s, r == c ? 1.0f : 0.0f, 1e-6f) << r << "," << c;
    }
  const float bottom[16] = {1, 0, 0, 0.25f, 0, 1, 0, 0.5f, 0, 0, 1, 0.75f, 4, 5, 6, 2};
  KmMat4fInverseRigid(bottom, inv);
  EXPECT_EQ(inv[3], 0.25f);
  EXPECT_EQ(inv[7], 0.5f);
  EXPECT_EQ(inv[11], 0.75f);
  EXPECT_EQ(inv[15], 2.0f);
  // The translation is only rotated and negated: -4, not divided by the 2 in element 15. The
  // result is a true inverse only for a rotation plus translation with the usual last elements 0,
  // 0, 0, 1.
  EXPECT_EQ(inv[12], -4.0f);
}

TEST(RendTransforms, OrthonormalizeKeepsTheChosenAxis)
{
  for (int first : {0, 1, 2, 7}) {
    SCOPED_TRACE(first);
    // A rotation that drifted by about 1%, as integration leaves it.
    float m[16] = {1.01f, 0.01f, 0, 0, -0.01f, 0.99f, 0.01f, 0, 0.005f, 0, 1.0f, 0, 4, 5, 6, 1};
    // An axis number outside 0 to 2 is treated as axis 0.
    const int a = first == 7 ? 0 : first;
    const float before[3] = {m[4 * a], m[4 * a + 1], m[4 * a + 2]};
    KmMat4OrthonormalizeAxes(m, first);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const float dot = m[4 * i] * m[4 * j] + m[4 * i + 1] * m[4 * j + 1] + m[4 * i + 2] * m[4 * j + 2];
        EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-3f) << i << "," << j;
      }
    // Right-handed, and the translation is untouched.
    const float* x = m;
    const float* y = m + 4;
    // With orthonormal rows, the z component of x cross y equals m[10] for a right-handed set and
    // has the opposite sign for a left-handed one. Here m[10] stays near 1, so a flipped axis
    // would show.
    EXPECT_NEAR(x[0] * y[1] - x[1] * y[0], m[10], 1e-3f);
    EXPECT_EQ(m[12], 4.0f);
    // Step 1 keeps the chosen row's direction only up to what the other rows
    // take off it; it must still point the same way.
    EXPECT_GT(before[0] * m[4 * a] + before[1] * m[4 * a + 1] + before[2] * m[4 * a + 2], 0.0f);
  }
}

TEST(RendRandom, CursorsWrapAtTheTableSize)
{
  KmRendRandCursors cursors;
  const float first = cursors.GetFloat(3, -1), second = cursors.GetFloat(3, -1);
  // GetFloat advances before it reads, so a fresh channel starts at entry 1. An index of -1 means
  // the next entry.
  EXPECT_EQ(first, _KmRandTable::sFloats[1]);
  EXPECT_EQ(second, _KmRandTable::sFloats[2]);
  // An explicit index is wrapped, 4100 - 4096 = 4, and also moves the cursor: the next draw on the
  // channel returns entry 5.
  EXPECT_EQ(cursors.GetFloat(19, 4100), _KmRandTable::sFloats[4]) << "channel 19 is channel 3";
  EXPECT_EQ(cursors.GetFloat(3, -1), _KmRandTable::sFloats[5]);
  EXPECT_EQ(cursors.GetFloat(0, -1), _KmRandTable::sFloats[1]) << "channels are independent";

  // NextDir reads before it advances, the reverse of GetFloat, so the first direction is entry 0.
  for (int i = 0; i < 4096; ++i) {
    const float* d = cursors.NextDir();
    ASSERT_EQ(d, &_KmRandTable::GetDir(uint32_t(i)).x);
  }
  EXPECT_EQ(cursors.DirCursor(), 0u) << "the direction cursor wraps instead of running past the table";
  EXPECT_EQ(cursors.NextDir(), &_KmRandTable::GetDir(0).x);

  // Draws from several threads still land on the table and add up.
  KmRendRandCursors shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shared] {
      for (int i = 0; i < 1000; ++i) shared.NextDir();
    });
  for (auto& t : threads) t.join();
  // 4 x 1000 draws stay below the 4096 entries, so the cursor has not wrapped and a lost update
  // would show as a smaller number.
  EXPECT_EQ(shared.DirCursor(), 4000u);
}

TEST(RendNoise, LatticeZerosWrapAndOctaves)
{
  // At a lattice point the offset to its own corner is zero and the other corners have no weight,
  // so the result is exactly 0.
  const float lattice[3] = {3, -2, 7};
  EXPECT_EQ(KmGradNoise3(lattice), 0.0f);
  const float p[2] = {0.25f, 0.75f}, shifted[2] = {4.25f, -3.25f};
  // The wrap value is a bit mask, the period minus one. The points differ by (4, -4), and their
  // fractions are exact in binary, so the results can be compared with ==.
  const uint32_t wrap[2] = {3, 3};
  EXPECT_EQ(KmGradNoise2(p, wrap), KmGradNoise2(shifted, wrap)) << "lattice wrapped with period 4";
  const float q[3] = {0.3f, 1.7f, -2.2f};
  const float v = KmGradNoise3(q);
  EXPECT_LE(std::fabs(v), 1.5f);

  KmNoiseOctaves o;
  // The factors 2, 3, 4, 5 are taken in turn, starting with the second: the frequencies run 1, 3,
  // 12, 60, 120. They are filled in beyond the three octaves in use.
  o.Init(3, 0.5f, 2, 3, 4, 5);
  EXPECT_EQ(o.amplitude[2], 0.25f);
  EXPECT_EQ(o.frequency[3][0], 3.0f * 4.0f * 5.0f);
  EXPECT_EQ(o.frequency[4][1], 3.0f * 4.0f * 5.0f * 2.0f) << "octave 4 uses f0";
  const float sum = KmFractalNoise3(q, o);
  EXPECT_FLOAT_EQ(sum, o.lastOctaveValue[0] + o.lastOctaveValue[1] + o.lastOctaveValue[2]);
  // Octave 0 has amplitude 1 and frequency 1, which shows that absolute noise values are summed.
  EXPECT_FLOAT_EQ(o.lastOctaveValue[0], std::fabs(v));
  o.octaveCount = 0;
  EXPECT_EQ(KmFractalNoise3(q, o), 0.0f);
}

TEST(RendOnceSwitch, OneFirstCallerAcrossThreads)
{
  KmOnceSwitch once;
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) firsts += once.First();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(firsts.load(), 1);
  once.Rearm();
  EXPECT_TRUE(once.First());
}

struct IntTraits
{
  static uint32_t Hash(const int32_t& v) { return uint32_t(v); }
};

TEST(RendChainHashTable, ResizeAndReleaseRules)
{
  // The node manager's settings: at least 32 buckets, loads 0.8 and 0.3.
  NodeCameraRecordHashTable t;
  // The node address is i << 7 and the table hashes it back to i, so bucket numbers can be
  // predicted. The pointers are only compared, never dereferenced, and entry(0) is a null node
  // that must still be stored and found.
  auto entry = [](uintptr_t i) { return NodeCameraRecordHashEntry{reinterpret_cast<const void*>(i << 7), nullptr}; };
  EXPECT_EQ(t.InsertHead(entry(1)), nullptr) << "no buckets before the first resize";
  ASSERT_EQ(t.Resize(64), 0);
  // 64 x 0.8 = 51.2, cut to 51.
  EXPECT_EQ(t.growThreshold, 51u);
  EXPECT_EQ(t.shrinkThreshold, 1) << "19 is not above the minimum of 32, and the table may free itself";
  // 200 entries go far past the grow threshold of 51, yet InsertHead does not resize: the next
  // check still finds 197 in bucket 197 & 63 = 5. Growing is left to whoever calls Resize.
  for (uintptr_t v = 0; v < 200; ++v) ASSERT_NE(t.InsertHead(entry(v)), nullptr);
  EXPECT_EQ(t.buckets[5]->value.node, entry(197).node) << "nodes 5, 69, 133, 197 share bucket 5; the newest heads it";
  ASSERT_EQ(t.Resize(256), 0);
  EXPECT_EQ(t.allocatedBuckets, 256u);
  // 256 x 0.3 = 76.8, cut to 76, which is above the minimum of 32 and therefore kept.
  EXPECT_EQ(t.shrinkThreshold, 76);
  EXPECT_EQ(t.buckets[197]->value.node, entry(197).node) << "moved to its bucket under the new mask";
  for (uintptr_t v : {0, 63, 64, 199}) {
    const void* node = entry(v).node;
    EXPECT_NE(t.Find(uint32_t(v), [node](const NodeCameraRecordHashEntry& e) { return e.node == node; }), nullptr)
        << v;
  }
  EXPECT_EQ(t.Resize(100), -1) << "not a power of two";
  EXPECT_EQ(t.bucketCount, 256u);
  // Resizing to 0 drops the entries and buckets but keeps the settings, so the table can be used
  // again without a new Setup.
  ASSERT_EQ(t.Resize(0), 0);
  EXPECT_EQ(t.buckets, nullptr);
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.growThreshold, 1u);
  EXPECT_EQ(t.minBuckets, 32u);
  EXPECT_EQ(t.growLoad, 0.8f);
  EXPECT_EQ(t.freeWhenEmpty, 1);

  KmChainHashTable<int32_t, IntTraits> marks;
  marks.Setup(16, false, true, 1.6f, 0.0f);
  ASSERT_EQ(marks.Resize(16), 0);
  EXPECT_EQ(marks.growThreshold, 25u);
  EXPECT_EQ(marks.shrinkThreshold, 0) << "a table that may not free itself keeps threshold 0";
  marks.InsertHead(5);
  marks.Release();
  EXPECT_EQ(marks.bucketCount, 0u);
  EXPECT_EQ(marks.shrinkThreshold, 0);
  EXPECT_EQ(marks.minBuckets, 16u);
}

TEST(RendCollection, ResetEntriesAndGroups)
{
  _RendCollection c;
  c.Reset();
  for (const auto& g : c.groups) {
    EXPECT_EQ(g.first, -1);
    EXPECT_EQ(g.span, 0);
    EXPECT_EQ(g.mask, 0u);
  }
  // Without a layer manager no layer exists: required entries are refused,
  // the base entry (not required) keeps a null layer.
  EXPECT_EQ(c.AddColourEntry(4, true), -1);
  // The refused entry above used up no slot, so this one gets index 0.
  EXPECT_EQ(c.AddEntry(uint32_t(-1), false, 0, 0), 0);
  EXPECT_EQ(c.entries[0].layer, nullptr);
  EXPECT_EQ(c.entries[0].layerIndex, uint32_t(-1));
  EXPECT_EQ(c.AddEntry(7, false, 5, 5), 1);
  EXPECT_EQ(c.entries[1].word, (5u << 18) | (5u << 25));

  c.ExtendGroup(_RendCollection::GROUP_AO, 3);
  c.ExtendGroup(_RendCollection::GROUP_AO, 1);
  c.ExtendGroup(_RendCollection::GROUP_AO, 35);
  const auto& ao = c.groups[_RendCollection::GROUP_AO];
  EXPECT_EQ(ao.first, 1);
  // The span runs from the lowest to the highest index, 35 - 1 + 1, and counts the gaps too. The
  // indices may arrive in any order.
  EXPECT_EQ(ao.span, 35);
  EXPECT_EQ(ao.mask, (1u << 1) | (1u << 3)) << "index 35 sets bit 3 again (mod 32)";

  // With a manager, an existing layer is recorded and a missing one skipped.
  auto manager = ke::database::LayerManager::CreateInMemory(13);
  const uint32_t layer = manager->AddLayer();
  // The collection holds a plain pointer here; the manager stays owned by the local variable and
  // must outlive the calls that look up layers.
  c.layerManager = manager.get();
  const int32_t colour = c.AddColourEntry(layer, true);
  ASSERT_EQ(colour, 2);
  EXPECT_EQ(c.entries[colour].layer, manager->GetLayer(int32_t(layer)));
  EXPECT_EQ(c.AddNormalsEntry(layer + 1, true), -1);
  EXPECT_EQ(c.groups[_RendCollection::GROUP_NORMALS].first, -1) << "a skipped layer leaves its group empty";
  // Groups record the index of the entry, 2, not the number of the layer.
  EXPECT_EQ(c.groups[_RendCollection::GROUP_COLOUR].mask, 1u << 2);

  for (uint32_t i = c.entryCount; i < _RendCollection::kMaxEntries; ++i) ASSERT_GE(c.AddEntry(i, false, 0, 0), 0);
  EXPECT_EQ(c.AddEntry(0, false, 0, 0), -1) << "128 entries at most";
}

} // namespace
