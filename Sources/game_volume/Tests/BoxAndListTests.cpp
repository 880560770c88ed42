/*
 * Pins down the integer box arithmetic, the cutting of overlapping boxes in a spatial list, and
 * the packing of directions into 16-bit words. Boxes are half-open, so neighbours share a face
 * coordinate without overlapping. Results are compared as text, which makes the order of boxes
 * part of the expectation and shows the coordinates when a check fails.
 */
#include "TestSupport.h"

#include "km_t/Direction15.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <sstream>

using namespace gvtest;

namespace {

std::string Text(const Box3<int>& b)
{
  return "(" + std::to_string(b.min.x) + "," + std::to_string(b.min.y) + "," + std::to_string(b.min.z) + ")-(" +
         std::to_string(b.max.x) + "," + std::to_string(b.max.y) + "," + std::to_string(b.max.z) + ")";
}

std::string Text(const std::vector<Box3<int>>& v)
{
  std::string s;
  for (const auto& b : v) s += Text(b) + " ";
  return s;
}

} // namespace

TEST(KmBoxI, AlignAndExpand)
{
  struct Case
  {
    Box3<int> in;
    uint64_t cell;
    Box3<int> out;
  };
  // The minimum rounds down and the maximum up to a multiple of the cell: with cell 8, -3 becomes
  // -8 and 17 becomes 24, while 8 stays. A maximum whose next multiple would be 2^31 takes the
  // largest multiple that fits an int instead, INT_MAX - 15 for cell 16, so the result can end
  // before the input does.
  const Case cases[] = {
    {KmBoxIMake(1, -3, 8, 9, 16, 17), 8, KmBoxIMake(0, -8, 8, 16, 16, 24)},
    {KmBoxIMake(1, 0, 0, 9, 8, 8), 16, KmBoxIMake(0, 0, 0, 16, 16, 16)},
    // The whole space stays a non-empty box instead of wrapping.
    {KmBoxIMake(INT_MIN, INT_MIN, INT_MIN, INT_MAX, INT_MAX, INT_MAX), 16,
     KmBoxIMake(INT_MIN, INT_MIN, INT_MIN, INT_MAX - 15, INT_MAX - 15, INT_MAX - 15)},
    {KmBoxIMake(-5, 0, 0, INT_MAX - 3, 1, 1), uint64_t(1) << 30,
     KmBoxIMake(-(1 << 30), 0, 0, 1 << 30, 1 << 30, 1 << 30)},
  };
  for (const Case& c : cases) {
    Box3<int> b = c.in;
    KmBoxIAlign(b, c.cell);
    EXPECT_EQ(Text(b), Text(c.out)) << Text(c.in) << " cell " << c.cell;
    EXPECT_FALSE(KmBoxIIsEmpty(b));
  }
  Box3<int> out;
  EXPECT_EQ(Text(KmBoxIExpand(KmBoxIMake(0, 0, 0, 4, 4, 4), out, 2)), "(-2,-2,-2)-(6,6,6)");
  // INT_MIN + 1 - 8 and INT_MAX - 1 + 8 don't fit an int, so both ends saturate.
  EXPECT_EQ(Text(KmBoxIExpand(KmBoxIMake(INT_MIN + 1, 0, 0, INT_MAX - 1, 4, 4), out, 8)),
            Text(KmBoxIMake(INT_MIN, -8, -8, INT_MAX, 12, 12)));
}

TEST(SpatialList, MergeInsertSubtract)
{
  using L = _KmVPlotterHead::SpatialList;
  struct Case
  {
    const char* what;
    std::vector<Box3<int>> in;
    std::vector<Box3<int>> merged;
  };
  // Earlier boxes stay whole and later ones lose what is already covered. In the corner case the
  // second box has volume 64 and shares 8 with the first; its pieces add up to 32 + 16 + 8 = 56.
  const Case cases[] = {
    {"overlap along x",
     {KmBoxIMake(0, 0, 0, 8, 8, 8), KmBoxIMake(4, 0, 0, 12, 8, 8)},
     {KmBoxIMake(0, 0, 0, 8, 8, 8), KmBoxIMake(8, 0, 0, 12, 8, 8)}},
    {"contained", {KmBoxIMake(0, 0, 0, 10, 10, 10), KmBoxIMake(2, 2, 2, 4, 4, 4)}, {KmBoxIMake(0, 0, 0, 10, 10, 10)}},
    {"disjoint kept in order",
     {KmBoxIMake(0, 0, 0, 2, 2, 2), KmBoxIMake(4, 4, 4, 6, 6, 6)},
     {KmBoxIMake(0, 0, 0, 2, 2, 2), KmBoxIMake(4, 4, 4, 6, 6, 6)}},
    // The cutter's x slab first, then y, then z: pieces come in that order.
    {"corner overlap",
     {KmBoxIMake(0, 0, 0, 4, 4, 4), KmBoxIMake(2, 2, 2, 6, 6, 6)},
     {KmBoxIMake(0, 0, 0, 4, 4, 4), KmBoxIMake(4, 2, 2, 6, 6, 6), KmBoxIMake(2, 4, 2, 4, 6, 6),
      KmBoxIMake(2, 2, 4, 4, 4, 6)}},
  };
  for (const Case& c : cases) {
    L list;
    // Has to be set before Merge, since a new list has kind 0.
    list.mKind = 1;
    for (const auto& b : c.in) list.AddBox(b);
    list.Merge();
    EXPECT_EQ(Text(list.mBoxes), Text(c.merged)) << c.what;
  }
  L list;
  // No extent along x means an empty box, which AddBox drops.
  list.AddBox(KmBoxIMake(0, 0, 0, 0, 5, 5));
  EXPECT_TRUE(list.mBoxes.empty());
  // Kind 0 is never merged.
  list.AddBox(KmBoxIMake(0, 0, 0, 8, 8, 8));
  list.AddBox(KmBoxIMake(0, 0, 0, 8, 8, 8));
  list.Merge();
  EXPECT_EQ(list.mBoxes.size(), 2u);
  // The cutter reaches past the box in y and z, so only the x slabs on either side of 3..5 remain.
  EXPECT_EQ(Text(L::SubtractBox({KmBoxIMake(0, 0, 0, 10, 1, 1)}, KmBoxIMake(3, -5, -5, 5, 5, 5))),
            Text(std::vector<Box3<int>>{KmBoxIMake(0, 0, 0, 3, 1, 1), KmBoxIMake(5, 0, 0, 10, 1, 1)}));
}

TEST(N16, PackedWordsOfAxisAndDiagonalDirections)
{
  struct Case
  {
    float x, y, z;
    uint16_t word;
  };
  // Scales the diagonals to length 1, which the dot product check below relies on.
  const float r2 = 1.0f / std::sqrt(2.0f), r3 = 1.0f / std::sqrt(3.0f);
  const Case cases[] = {
    {0, 1, 0, 0x7FC0}, {0, -1, 0, 0x00C0}, {1, 0, 0, 0x407F},   {-1, 0, 0, 0x4001},
    {0, 0, 1, 0x4040}, {0, 0, -1, 0xC040}, {r2, r2, 0, 0x68FF}, {-r3, -r3, -r3, 0x9D18},
  };
  for (const Case& c : cases) {
    const uint16_t w = ke::math::PackDirection15(c.x, c.y, c.z);
    EXPECT_EQ(w, c.word) << c.x << " " << c.y << " " << c.z;
    const ke::math::Direction3f d = ke::math::UnpackDirection15(w);
    // For unit vectors this is the cosine of the angle between them; 0.999 allows about 2.5
    // degrees of packing error.
    EXPECT_NEAR(d.x * c.x + d.y * c.y + d.z * c.z, 1.0f, 1e-3f);
  }
}

#ifdef KE_N16_REFERENCE
// A second implementation, written apart from the engine in Python, packs the
// 26 axis, edge and corner directions; both must give the same words.
TEST(N16, AgreesWithTheReferenceScript)
{
  FILE* p = popen(KE_N16_REFERENCE, "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(pclose(p), 0);
  std::istringstream in(out);
  int x, y, z;
  unsigned word;
  int n = 0;
  // Words are read as decimal, and a token that doesn't parse ends the loop early.
  while (in >> x >> y >> z >> word) {
    // The components are passed as whole numbers, so diagonals arrive unnormalised.
    EXPECT_EQ(ke::math::PackDirection15(float(x), float(y), float(z)), word) << x << " " << y << " " << z;
    ++n;
  }
  // 3 * 3 * 3 - 1 directions without the zero vector; this catches empty or cut-off output, which
  // would otherwise pass unchecked.
  EXPECT_EQ(n, 26);
}
#endif
