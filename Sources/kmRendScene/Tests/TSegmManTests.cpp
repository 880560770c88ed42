/*
 * Checks the cell grid and the least-recently-used bookkeeping by driving a fresh manager in each
 * test and reading its records directly. Adding a material cuts a texture into cells and links
 * them into a chain; taking, touching and releasing a cell then move it along that chain, and the
 * tests compare the order after such steps. Stamps decide whether a used cell may be taken again,
 * while the material searches go by free counts and format.
 */
#include "kmRendTSegmMan.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

using namespace KERendVolume;

namespace {

// Texture sizes in these tests are chosen against this cell: 8192 / 64 gives 128 columns and 128
// rows, so 16384 cells.
constexpr TSegmInt3 kCell{64, 64, 1};

// Collects cell indices from the head, the next to be taken, to the tail, the last used. The
// material must exist, because Mat is dereferenced unchecked.
std::vector<uint32_t> LruOrder(const _RAtomTSegmMan& man, int32_t mat)
{
  std::vector<uint32_t> order;
  for (uint32_t c = man.Mat(mat)->chains[0].head; c != kTSegmNone; c = man.TSegm(c)->lruNext) order.push_back(c);
  return order;
}

TEST(TSegmMan, GridIsRowMajorAndAllFree)
{
  _RAtomTSegmMan man;
  const int32_t m = man.AddMat(7, TEXTURE_RGBA8888, {8192, 8192, 1}, kCell);
  ASSERT_EQ(m, 0);
  const _RAtomTSegmMan::_Mat& mat = *man.Mat(m);
  EXPECT_EQ(mat.total, 16384u);
  EXPECT_EQ(mat.used, 0u);
  EXPECT_EQ(mat.chains[0].count, 16384u);
  EXPECT_EQ(mat.texture, 7);
  const std::vector<uint32_t> order = LruOrder(man, m);
  ASSERT_EQ(order.size(), 16384u);
  // The picks cover both sides of a row change and both ends: 127 is column 127 of row 0, 128 is
  // column 0 of row 1, and 16383 is column 127 of row 127.
  for (uint32_t i : {0u, 1u, 127u, 128u, 16383u}) {
    const _RAtomTSegm& t = *man.TSegm(order[i]);
    EXPECT_EQ(t.X(), int32_t(i % 128)) << i;
    EXPECT_EQ(t.Y(), int32_t(i / 128)) << i;
    EXPECT_EQ(t.TexelX(), int32_t(i % 128) * 64) << i;
    // A stamp of -1 marks a cell that holds nothing, which is why a limit of -1 can still take it.
    EXPECT_EQ(t.stamp, -1);
    EXPECT_EQ(t.owner, -1);
    EXPECT_FALSE(t.InUse());
  }
  man.Clear();
  EXPECT_EQ(man.tsegms.count, 0u);
  EXPECT_EQ(man.mats.count, 0u);
}

TEST(TSegmMan, BadDimensionsAreRefused)
{
  _RAtomTSegmMan man;
  struct Case
  {
    TSegmFloat3 size;
    TSegmInt3 cell;
  };
  // One case each for a width and a height below one cell, a depth of zero and a cell width of
  // zero.
  for (const Case& c : {Case{{63, 4096, 1}, kCell}, Case{{4096, 32.5f, 1}, kCell}, Case{{4096, 4096, 0}, kCell},
                        Case{{4096, 4096, 1}, {0, 64, 1}}}) {
    rendtest::LogCapture log;
    EXPECT_EQ(man.AddMat(3, 0, c.size, c.cell), -1);
    EXPECT_NE(log.Text().find("Error: _RAtomTSegmMan::AddMat: Framework texture #3 has bad dimensions ("), std::string::npos)
        << log.Text();
  }
  rendtest::LogCapture log;
  man.AddMat(3, 0, {63, 4096, 1}, kCell);
  EXPECT_NE(log.Text().find("(63.00,4096.00,1.00)!\n"), std::string::npos) << log.Text();
  // A refused texture must not leave a half-built slot behind.
  EXPECT_EQ(man.mats.count, 0u);
  EXPECT_EQ(man.BuildTSegmGrid(0, {64, 64, 1}, kCell), -1); // no such material
}

TEST(TSegmMan, TakeReleaseAndLruReuse)
{
  _RAtomTSegmMan man;
  const int32_t m = man.AddMat(1, 0, {256, 64, 1}, kCell); // four cells
  const std::vector<uint32_t> cells = LruOrder(man, m);
  ASSERT_EQ(cells.size(), 4u);

  // Free cells come from the head and move to the tail.
  EXPECT_EQ(man.TakeTSegm(m, -1, false), int32_t(cells[0]));
  // Stamping with 0 lifts the cell above the limit of -1, so later calls with that limit treat it
  // as occupied.
  man.TouchTSegm(cells[0], 0);
  EXPECT_EQ(man.Mat(m)->used, 1u);
  EXPECT_EQ(LruOrder(man, m), (std::vector<uint32_t>{cells[1], cells[2], cells[3], cells[0]}));
  for (int i = 1; i < 4; ++i) {
    // After the loop the chain is back in its first order, with stamps 0 to 3 from head to tail.
    EXPECT_EQ(man.TakeTSegm(m, -1, false), int32_t(cells[size_t(i)]));
    man.TouchTSegm(cells[size_t(i)], i);
  }
  EXPECT_EQ(man.Mat(m)->FreeCount(), 0u);
  EXPECT_FALSE(man.MatHasFreeTSegms(m, 1));

  // The head was stamped 0: the loader's limit -1 takes nothing; a limit at or
  // above its stamp or force takes it again without counting it twice.
  EXPECT_EQ(man.TakeTSegm(m, -1, false), -1);
  EXPECT_EQ(man.TakeTSegm(m, 0, false), int32_t(cells[0]));
  // The take before this one sent cell 0 to the tail, so cell 1 is now at the head; its stamp of 1
  // is above the limit and only force gets it.
  EXPECT_EQ(man.TakeTSegm(m, -1, true), int32_t(cells[1]));
  EXPECT_EQ(man.Mat(m)->used, 4u);

  // A released cell goes to the head and is the next one taken.
  man.ReleaseTSegm(cells[3]);
  EXPECT_EQ(man.Mat(m)->used, 3u);
  EXPECT_EQ(man.TSegm(cells[3])->stamp, -1);
  EXPECT_EQ(LruOrder(man, m).front(), cells[3]);
  man.ReleaseTSegm(cells[3]); // twice: nothing more
  EXPECT_EQ(man.Mat(m)->used, 3u);
  // Release reset the stamp to -1, so the strictest limit succeeds again.
  EXPECT_EQ(man.TakeTSegm(m, -1, false), int32_t(cells[3]));

  // Touching moves to the tail and restamps.
  man.TouchTSegm(cells[2], 99);
  EXPECT_EQ(LruOrder(man, m).back(), cells[2]);
  EXPECT_EQ(man.TSegm(cells[2])->stamp, 99);

  // Unknown cells are ignored.
  man.ReleaseTSegm(12345);
  man.TouchTSegm(kTSegmNone, 1);
  EXPECT_EQ(man.TakeTSegm(9, -1, true), -1);
}

TEST(TSegmMan, MaterialLookups)
{
  _RAtomTSegmMan man;
  EXPECT_EQ(man.FindFirstUsableMat(), -1);
  EXPECT_EQ(man.FindMatWithMostFreeTSegms(), -1);
  const int32_t a = man.AddMat(1, TEXTURE_NOT_SET, {128, 64, 1}, kCell); // 2 cells, no format
  const int32_t b = man.AddMat(2, TEXTURE_DXT1_with_ALPHA, {256, 64, 1}, kCell); // 4 cells
  const int32_t c = man.AddMat(3, TEXTURE_PBR_FMT0, {128, 128, 1}, kCell);      // 4 cells
  // Material a is passed over because its format is not set, although it has free cells.
  EXPECT_EQ(man.FindFirstUsableMat(), b);
  EXPECT_EQ(man.FindFirstValidTSegmMaterial(), b);
  // The search by free cells ignores the format, so a qualifies with exactly 2.
  EXPECT_EQ(man.FindMatWithFreeTSegms(2), a);
  EXPECT_EQ(man.FindMatWithFreeTSegms(3), b);
  EXPECT_EQ(man.FindMatWithFreeTSegms(5), -1);
  EXPECT_EQ(man.FindMatWithMostFreeTSegms(), c); // a tie: the later one
  man.TakeTSegm(c, -1, false);
  // Taking one cell leaves c with 3 free against 4 in b, which breaks the tie.
  EXPECT_EQ(man.FindMatWithMostFreeTSegms(), b);
  EXPECT_TRUE(man.MatHasFreeTSegms(b, 4));
  EXPECT_FALSE(man.MatHasFreeTSegms(b, 5));
  // An invalid index answers false even when zero cells are asked for.
  EXPECT_FALSE(man.MatHasFreeTSegms(-1, 0));

  // Freeing a material returns its cells; its slot is reused.
  const uint32_t cellsBefore = man.tsegms.count;
  man.FreeMatSlot(b);
  EXPECT_EQ(man.tsegms.count, cellsBefore - 4);
  EXPECT_EQ(man.Mat(b), nullptr);
  EXPECT_EQ(man.FindMatWithFreeTSegms(3), c);
  // One 64 x 64 cell is enough here; the point is that the index of the freed slot comes back.
  EXPECT_EQ(man.AddTextureMaterial(kCell, 4, 0, {64, 64, 1}), b);

  // Rebuilding a grid replaces its cells.
  ASSERT_EQ(man.BuildTSegmGrid(c, {512, 64, 1}, kCell), 0);
  EXPECT_EQ(man.Mat(c)->total, 8u);
  EXPECT_EQ(man.Mat(c)->used, 0u);
  // 2 cells of a, 1 in the reused slot b and 8 in the rebuilt c; the 4 old cells of c must be
  // gone.
  EXPECT_EQ(man.tsegms.count, 2u + 1u + 8u);
}

TEST(TSegmMan, FormatNames)
{
  struct Case
  {
    int32_t format;
    const char* longName;
    const char* shortName;
    int32_t bits;
  };
  // -1 is the legitimate unset format with its own names, while -2 and 7 lie outside the known
  // range and read as invalid.
  for (const Case& c : {Case{-1, "NOT_SET", "NONE", -1}, Case{0, "TEXTURE_RGBA8888", "RGBA", 32},
                        Case{1, "TEXTURE_DXT1_with_ALPHA", "DXT1wA", 4}, Case{2, "TEXTURE_PBR_FMT0", "PBR0", 32},
                        Case{3, "TEXTURE_ETC2_PTALPHA", "ETC2ptA", 4}, Case{7, "INVALID", "INVALID", -1},
                        Case{-2, "INVALID", "INVALID", -1}}) {
    EXPECT_STREQ(_RAtomTSegmMan::FormatName(c.format, false), c.longName);
    EXPECT_STREQ(_RAtomTSegmMan::FormatName(c.format, true), c.shortName);
    EXPECT_EQ(_RAtomTSegmMan::FormatBitsPerTexel(c.format), c.bits);
  }
}

} // namespace
