#include "Core/Tests/LogCapture.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "TestSupport.h"

#include "km_t/Direction15.h"

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

using namespace gvtest;
using ke::database::VoxelReader::GetAttrib16;
using ke::database::VoxelReader::GetAttrib32;

namespace {

using BlockMap = std::map<std::tuple<int, int, int>, Mask>;

BlockMap Blocks(ILayer* layer, uint32_t lod)
{
  BlockMap out;
  ke::database::ReadBtIterator it;
  layer->ReadBtIterator(it, lod, false);
  for (; it.IsValid(); it.Next()) {
    Mask m{};
    std::memcpy(m.data(), it.GetMask(), 64);
    const BtKey k = it.GetBtPosition();
    out[{k.x, k.y, k.z}] = m;
  }
  return out;
}

uint32_t C32(int r, int g, int b) { return uint32_t(r) | uint32_t(g) << 11 | uint32_t(b) << 22; }

void PutC32(ILayer* l, uint32_t lod, int x, int y, int z, uint32_t w)
{
  KmWriteVoxel32(*l->GetLod(lod), {x, y, z}, w);
}
uint32_t GetC32(ILayer* l, uint32_t lod, int x, int y, int z) { return GetAttrib32(*l->GetLod(lod), x, y, z, 0); }
// 16-bit layers are addressed with y and z exchanged.
void Put16(ILayer* l, uint32_t lod, int x, int y, int z, uint16_t w) { KmWriteVoxel16(*l->GetLod(lod), {x, z, y}, w); }
uint16_t Get16(ILayer* l, uint32_t lod, int x, int y, int z) { return GetAttrib16(*l->GetLod(lod), x, z, y, 0); }

_KmVPlotterHead::SpatialList Boxes(std::initializer_list<Box3<int>> boxes)
{
  _KmVPlotterHead::SpatialList l;
  l.mKind = 1;
  for (const Box3<int>& b : boxes) l.AddBox(b);
  return l;
}

} // namespace

// ---- texel functions and the C4 encoder

TEST(C4Cell, EncoderEdgeCases)
{
  struct Case
  {
    const char* what;
    std::vector<float> rgb;
    uint32_t e0, e1;
    std::vector<uint32_t> index;
  };
  auto e = [](uint32_t r, uint32_t g, uint32_t b) { return r | g << 5 | b << 11; };
  const Case cases[] = {
    {"red alone", {1, 0, 0}, e(31, 0, 0), e(31, 0, 0), {0}},
    {"black alone is never decoded black", {0, 0, 0}, e(0, 0, 0), e(0, 0, 1), {1}},
    {"white is never the darkest", {1, 1, 1}, e(0, 0, 0), e(31, 63, 31), {3}},
    {"black then white", {0, 0, 0, 1, 1, 1}, e(0, 0, 0), e(31, 63, 31), {1, 3}},
  };
  for (const Case& c : cases) {
    const uint64_t cell = KmCompressC4Cell(c.rgb.data(), int(c.rgb.size() / 3));
    EXPECT_EQ(cell & 0xFFFF, c.e0) << c.what;
    EXPECT_EQ((cell >> 16) & 0xFFFF, c.e1) << c.what;
    for (size_t i = 0; i < c.index.size(); ++i) EXPECT_EQ((cell >> (32 + 2 * i)) & 3, c.index[i]) << c.what;
  }
  // Above 1 is refused; five inputs leave the upper index bits clear.
  const float over[3] = {1.5f, 0, 0};
  EXPECT_EQ(KmCompressC4Cell(over, 1), 0u);
  std::vector<float> five;
  for (int i = 0; i < 5; ++i) five.insert(five.end(), {0.2f * i, 0.1f, 0.9f - 0.1f * i});
  EXPECT_EQ(KmCompressC4Cell(five.data(), 5) >> 42, 0u);
}

#ifdef KE_C4_REFERENCE
// A second encoder, written apart from the engine in Python from the cell
// format alone, encodes extremes and random cells; both must give the same words.
TEST(C4Cell, AgreesWithTheReferenceScript)
{
  FILE* p = popen(KE_C4_REFERENCE, "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(pclose(p), 0);
  std::istringstream in(out);
  int n, cases = 0;
  while (in >> n) {
    ASSERT_TRUE(n >= 1 && n <= 16);
    std::vector<float> rgb(size_t(3 * n));
    for (float& v : rgb) in >> v;
    uint64_t expected;
    in >> expected;
    EXPECT_EQ(KmCompressC4Cell(rgb.data(), n), expected) << "case " << cases;
    ++cases;
  }
  EXPECT_GT(cases, 300);
}
#endif

TEST(C4Cell, PaletteRuleAndRoundTrip)
{
  // e1 brighter: mixes at 8/27 and 19/27; else 10/27 and 17/27.
  float p[4][3];
  KERendVolume::DecodeDXT1BlockColors(uint64_t(31) << 16, p);
  EXPECT_FLOAT_EQ(p[1][0], 0.2962963f);
  EXPECT_FLOAT_EQ(p[3][0], 1.0f);
  KERendVolume::DecodeDXT1BlockColors(31, p);
  EXPECT_FLOAT_EQ(p[1][0], 1.0f - 0.37037036f);
  // Two colours in eight voxels each decode to their end colours.
  float in[16][3];
  for (int t = 0; t < 16; ++t) {
    const float v = t % 2 ? 0.8f : 0.2f;
    in[t][0] = v, in[t][1] = 0.5f, in[t][2] = 1.0f - v;
  }
  float out[16][3];
  KmDecodeC4Cell(KmCompressC4Cell(&in[0][0], 16), out);
  for (int t = 0; t < 16; ++t)
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[t][ch], in[t][ch], 1.0f / 31) << t;
}

TEST(Texels, DitheredPackingAndDecode)
{
  KERendVolume::DitherState s;
  const float red[3] = {1, 0, 0}, black[3] = {0, 0, 0}, hot[3] = {7, -3, NAN};
  EXPECT_EQ(KERendVolume::PackRGB565Dithered(s, red, 1), 31);
  EXPECT_EQ(KERendVolume::PackRGB565Dithered(s, black, 1), 1) << "0 stays reserved";
  EXPECT_EQ(KERendVolume::QuantizeRGB565Dithered(s, hot, 1), 31) << "clamped, never wrapped";
  EXPECT_EQ(s.position, 9u);
  // Half a step rounds up about half of the time.
  const float half[3] = {0.5f / 31, 0, 0};
  int up = 0;
  for (int i = 0; i < 1000; ++i) up += KERendVolume::PackRGB565Dithered(s, half, 0) & 31;
  EXPECT_GT(up, 350);
  EXPECT_LT(up, 650);
  float f[4];
  KERendVolume::DecodeR11G11B10Unorm(C32(2047, 0, 1023), f);
  EXPECT_FLOAT_EQ(f[0], 1.0f);
  EXPECT_FLOAT_EQ(f[1], 0.0f);
  EXPECT_FLOAT_EQ(f[2], 1.0f);
}

// ---- plain colour means

TEST(C32Average, ParentWordsAndErasedParents)
{
  Collection c(3);
  ASSERT_EQ(c.Bind(6, 15), 0);
  ILayer* l = c.Layer(6);
  // Two children of parent (0,0,0): pure red and pure green -> the mean.
  PutC32(l, 0, 0, 0, 0, C32(2047, 0, 0));
  PutC32(l, 0, 1, 1, 1, C32(0, 2047, 0));
  // A parent whose children are all colourless stays 0 beside it.
  // A parent block above a child block that was removed is erased.
  Mask stale{};
  stale.fill(0x11);
  WriteMask(l, 1, {5, 5, 5}, stale);
  EXPECT_EQ(_KmVPlotterHead::_CalcAverage32bitRGBFast(l, 0, {}), -1);
  ASSERT_EQ(_KmVPlotterHead::_CalcAverage32bitRGBFast(l, 1, {}), 0);
  EXPECT_EQ(GetC32(l, 1, 0, 0, 0), C32(1024, 1024, 0));
  EXPECT_EQ(GetC32(l, 1, 2, 0, 0), 0u);
  Mask m{};
  EXPECT_FALSE(ReadMask(l, 1, {5, 5, 5}, m));
  // The darkest non-zero colour still packs to a visible word.
  PutC32(l, 0, 0, 0, 0, 0);
  PutC32(l, 0, 1, 1, 1, 0);
  PutC32(l, 0, 0, 1, 0, 1);
  ASSERT_EQ(_KmVPlotterHead::_CalcAverage32bitRGBFast(l, 1, {}), 0);
  EXPECT_EQ(GetC32(l, 1, 0, 0, 0), 1u);
  EXPECT_EQ(_KmVPlotterHead::_CalcAverage32bitRGBFast(l, 1, Boxes({})), 0) << "a box list without a box";
}

TEST(C4Average, SurfaceChildrenOnlyAndBlackWithOccupancy)
{
  Collection c(3);
  ASSERT_EQ(c.Bind(3, 12), 0);
  ILayer* c4 = c.Layer(3);
  ILayer* occ = c.Layer(0);
  // Child block (0,0,0) of LOD 0, cell 0: end colours black and white,
  // voxel 0 black (index 0), every other voxel white (index 3).
  uint64_t spread = uint64_t(0xFFFF) << 16;
  for (int t = 1; t < 16; ++t) spread |= uint64_t(3) << (32 + 2 * t);
  Mask block{};
  std::memcpy(block.data(), &spread, 8);
  WriteMask(c4, 0, {0, 0, 0}, block);
  auto parentCell = [&]() {
    Mask m{};
    EXPECT_TRUE(ReadMask(c4, 1, {0, 0, 0}, m));
    float out[16][3];
    KmDecodeC4Cell(Word(m, 0), out);
    return std::array<float, 3>{out[0][0], out[0][1], out[0][2]};
  };
  // Without occupancy: black does not count, so parent voxel 0 is white.
  ASSERT_EQ(_KmVPlotterHead::CalcAverage4bitRGB(c4, nullptr, 1, {}), 0);
  EXPECT_GT(parentCell()[0], 0.9f);
  // With occupancy: only voxel (0,0,0) is set, a surface voxel; the black one alone counts.
  SetVoxel(occ, 0, 0, 0, 0);
  ASSERT_EQ(_KmVPlotterHead::CalcAverage4bitRGB(c4, occ, 1, {}), 0);
  EXPECT_LT(parentCell()[0], 0.05f);
  // A fully buried child (all neighbours set) does not count: the cell keeps its content.
  Mask before{};
  ASSERT_TRUE(ReadMask(c4, 1, {0, 0, 0}, before));
  FillBox(occ, 0, KmBoxIMake(0, 0, 0, 8, 8, 8));
  WriteMask(c4, 0, {0, 0, 0}, Mask{});
  std::memcpy(block.data() + 8 * 7, &spread, 8); // cell 7 lies inside, at (4..7, 2..3, 2..3)
  WriteMask(c4, 0, {0, 0, 0}, block);
  ASSERT_EQ(_KmVPlotterHead::CalcAverage4bitRGB(c4, occ, 1, {}), 0);
  Mask after{};
  ASSERT_TRUE(ReadMask(c4, 1, {0, 0, 0}, after));
  EXPECT_EQ(Word(after, 3), Word(before, 3)) << "parent cell over buried children keeps its content";
  EXPECT_EQ(_KmVPlotterHead::CalcAverage4bitRGB(c4, occ, 0, {}), -1);
}

// A child block that is there but all clear is averaged like any other: its
// voxels are black, and black counts where the occupancy makes a surface voxel.
TEST(C4Average, AnAllClearChildBlockCountsWhereTheSurfaceIs)
{
  Collection c(3);
  ASSERT_EQ(c.Bind(3, 12), 0);
  ILayer* c4 = c.Layer(3);
  ILayer* occ = c.Layer(0);
  const uint64_t white = 0xFFFFull | 0xFFFFull << 16; // both end colours white, every index 0
  Mask parent{};
  std::memcpy(parent.data(), &white, 8);
  WriteMask(c4, 1, {0, 0, 0}, parent);
  ke::database::BtHandle child;
  c4->GetBtForWrite(child, 0, {0, 0, 0});
  bool created = false;
  c4->SetBtSharedMask(child, 0, true, created);
  ASSERT_TRUE(child.Exists());
  ASSERT_TRUE(child.HasNoMaskData());
  SetVoxel(occ, 0, 0, 0, 0);
  ASSERT_EQ(_KmVPlotterHead::CalcAverage4bitRGB(c4, occ, 1, {}), 0);
  Mask m{};
  ASSERT_TRUE(ReadMask(c4, 1, {0, 0, 0}, m));
  float out[16][3];
  KmDecodeC4Cell(Word(m, 0), out);
  EXPECT_LT(out[0][0], 0.05f) << "the surface voxel's black child counts";
}

// ---- 16-bit means

TEST(Average16, NormalsColoursAndDepth)
{
  Collection c(4);
  ASSERT_EQ(c.Bind(11, 22), 0);
  ASSERT_EQ(c.Bind(5, 14), 0);
  ILayer* n = c.Layer(11);
  ILayer* col = c.Layer(5);
  const uint16_t up = ke::math::PackDirection15(0, 1, 0);
  Put16(n, 0, 1, 0, 1, up);
  Put16(col, 0, 0, 0, 0, 31);
  Put16(col, 0, 1, 1, 0, 63488);
  auto* mgr = c.manager.get();
  const int32_t nid = c.head->GetSlotLayerId(11), cid = c.head->GetSlotLayerId(5);
  EXPECT_EQ(_KmVPlotterHead::_CalcLodAverageRGB<22>(nullptr, mgr, nid, 1, 1, Boxes({}), 0), 0);
  EXPECT_EQ(_KmVPlotterHead::_CalcLodAverageRGB<22>(nullptr, mgr, 99, 1, 1, {}, 0), -1);
  ASSERT_EQ(_KmVPlotterHead::_CalcLodAverageRGB<22>(nullptr, mgr, nid, 1, 1, {}, 0), 0);
  EXPECT_EQ(Get16(n, 1, 0, 0, 0), up);
  ASSERT_EQ(_KmVPlotterHead::_CalcLodAverageRGB<14>(nullptr, mgr, cid, 1, 1, {}, 0), 0);
  const uint16_t w = Get16(col, 1, 0, 0, 0);
  EXPECT_NEAR(w & 31, 15.5, 0.6);
  EXPECT_EQ((w >> 5) & 63, 0);
  EXPECT_NEAR(w >> 11, 15.5, 0.6);

  // Depth: LOD 2 from LOD 1 only (depth 1) or from LOD 0 through LOD 1.
  // LOD 1 holds one voxel of red; LOD 0 below it holds blue.
  Put16(col, 1, 0, 0, 0, 31);
  Put16(col, 0, 0, 0, 0, 63488);
  Put16(col, 0, 1, 1, 0, 63488);
  ASSERT_EQ(_KmVPlotterHead::_CalcLodAverageRGB<14>(nullptr, mgr, cid, 2, 1, {}, 0), 0);
  EXPECT_EQ(Get16(col, 2, 0, 0, 0), 31);
  ASSERT_EQ(_KmVPlotterHead::_CalcLodAverageRGB<14>(nullptr, mgr, cid, 2, 20, {}, 0), 0);
  EXPECT_EQ(Get16(col, 2, 0, 0, 0), 63488) << "depth 20 is clamped and reaches LOD 0";
  // A sphere still averages the one child.
  ASSERT_EQ(_KmVPlotterHead::_CalcLodAverageRGB<22>(nullptr, mgr, nid, 1, 1, {}, 1.0f), 0);
  EXPECT_EQ(Get16(n, 1, 0, 0, 0), up);
}

TEST(Average16, EightThreadsMatchOne)
{
  Collection c(4);
  ASSERT_EQ(c.Bind(5, 14), 0);
  ASSERT_EQ(c.Bind(6, 15), 0);
  ASSERT_EQ(c.Bind(3, 12), 0);
  ILayer* col = c.Layer(5);
  ILayer* c32 = c.Layer(6);
  ILayer* c4 = c.Layer(3);
  std::mt19937 rng(3);
  for (int i = 0; i < 6000; ++i) {
    const int x = int(rng() % 128), y = int(rng() % 64), z = int(rng() % 128);
    Put16(col, 0, x, y, z, uint16_t(1 + rng() % 65535));
    PutC32(c32, 0, x, y, z, 1 + rng() % 0xFFFFFFFEu);
    SetVoxel(c.Layer(0), 0, x, y, z);
  }
  for (int i = 0; i < 200; ++i) {
    Mask m;
    for (auto& b : m) b = uint8_t(rng());
    WriteMask(c4, 0, {int(rng() % 16), int(rng() % 16), int(rng() % 16)}, m);
  }
  ASSERT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(0), 0, 3, true, nullptr, false, 0), 0);
  auto run = [&](int threads) {
    std::unique_ptr<ScopedFramePool> pool;
    if (threads > 0) pool = std::make_unique<ScopedFramePool>(threads);
    for (ILayer* l : {col, c32, c4})
      for (uint32_t d = 1; d < 4; ++d) l->ClearLod(d);
    EXPECT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(5), 0, 3, false, nullptr, false, 0), 0);
    EXPECT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(6), 0, 3, false, nullptr, false, 0), 0);
    EXPECT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(3), 0, 3, false, nullptr, false, 0), 0);
    const Box3<int> box = KmBoxIMake(0, 0, 0, 128, 64, 128);
    EXPECT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(6), 0, 1, false, &box, false, 0), 0);
    std::vector<BlockMap> out;
    for (ILayer* l : {col, c32, c4})
      for (uint32_t d = 1; d < 4; ++d) out.push_back(Blocks(l, d));
    return out;
  };
  const auto one = run(0);
  const auto eight = run(8);
  ASSERT_EQ(one.size(), eight.size());
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_FALSE(one[i].empty()) << i;
    EXPECT_TRUE(one[i] == eight[i]) << "layer/LOD " << i;
  }
}

// ---- weighted means

TEST(WeightedAverage, ListKindsAndBrightestChild)
{
  Collection c(3);
  ASSERT_EQ(c.Bind(6, 15), 0);
  ASSERT_EQ(c.Bind(11, 22), 0);
  ILayer* col = c.Layer(6);
  ILayer* n = c.Layer(11);
  const int32_t cid = c.head->GetSlotLayerId(6), nid = c.head->GetSlotLayerId(11);
  // Only box lists: a whole-space list or another kind is refused with the
  // method's message and writes nothing.
  PutC32(col, 0, 8, 0, 0, C32(0, 0, 0) + 5);
  for (const uint32_t kind : {0u, 2u}) {
    SCOPED_TRACE(kind);
    ke::test::LogCapture log;
    _KmVPlotterHead::SpatialList other;
    other.mKind = kind;
    EXPECT_EQ(c.head->CalcLodBrightnessWeightedAverage<15>(cid, 1, 1, other), -1);
    EXPECT_EQ(c.head->CalcLodGradientWeightedAverage<15>(cid, 1, 1, other), -1);
    const std::vector<std::string> texts = log.Texts();
    const auto count = [&](const std::string& what) { return std::count(texts.begin(), texts.end(), what); };
    EXPECT_EQ(count("CalcLodBrightnessWeightedAverage currently supports only SpatialList::Type::ALL_SPACE"), 1);
    EXPECT_EQ(count("CalcLodWeightedAverage currently supports only SpatialList::Type::ALL_SPACE"), 1);
    EXPECT_EQ(GetC32(col, 1, 8, 0, 0), 0u);
  }
  EXPECT_EQ(c.head->CalcLodGradientWeightedAverage<22>(cid, 1, 1, Boxes({})), 0);
  // Two equally bright children facing opposite ways: the lower index gives
  // the reference, the other counts with 0.01.
  Put16(n, 0, 0, 0, 0, ke::math::PackDirection15(0, 1, 0));
  Put16(n, 0, 1, 0, 0, ke::math::PackDirection15(0, -1, 0));
  PutC32(col, 0, 0, 0, 0, C32(2047, 0, 0));
  PutC32(col, 0, 1, 0, 0, C32(2047, 0, 0));
  PutC32(col, 0, 0, 1, 0, C32(0, 0, 1023));
  Put16(n, 0, 0, 1, 0, ke::math::PackDirection15(0, -1, 0));
  ASSERT_EQ(c.head->CalcLodBrightnessWeightedAverage<15>(cid, 1, 1, Boxes({KmBoxIMake(0, 0, 0, 2, 2, 2)})), 0);
  // Weights: child 0 -> 1, child 1 -> 0.01, child 2 (blue, normal down) -> 0.01.
  const uint32_t w = GetC32(col, 1, 0, 0, 0);
  EXPECT_NEAR(double(w & 0x7FF), 2047.0 * 1.01 / 1.02, 1.0);
  EXPECT_NEAR(double(w >> 22), 1023.0 * 0.01 / 1.02, 1.0);
  ASSERT_EQ(c.head->CalcLodBrightnessWeightedAverage<15>(cid, 1, 1, Boxes({KmBoxIMake(8, 0, 0, 10, 2, 2)})), 0);
  EXPECT_EQ(GetC32(col, 1, 8, 0, 0), 5u);
  // N16 brightness: children without colour average with weight 1.
  Put16(n, 0, 16, 0, 0, ke::math::PackDirection15(1, 0, 0));
  Put16(n, 0, 17, 0, 0, ke::math::PackDirection15(0, 0, 1));
  ASSERT_EQ(c.head->CalcLodBrightnessWeightedAverage<22>(nid, 1, 1, Boxes({KmBoxIMake(16, 0, 0, 18, 2, 2)})), 0);
  EXPECT_EQ(Get16(n, 1, 16, 0, 0), ke::math::PackDirection15(1, 0, 1));
}

TEST(WeightedAverage, GradientAtAFlatSurfaceAndThroughTheRebuild)
{
  Collection c(3);
  ASSERT_EQ(c.Bind(6, 15), 0);
  ASSERT_EQ(c.Bind(11, 22), 0);
  ILayer* col = c.Layer(6);
  ILayer* n = c.Layer(11);
  ILayer* occ = c.Layer(0);
  // Matter below y = 8 (one occupancy BT layer); the surface faces +y.
  FillBox(occ, 0, KmBoxIMake(0, 0, 0, 32, 8, 32));
  // At the top layer of matter: one child facing up, one facing down.
  Put16(n, 0, 16, 6, 16, ke::math::PackDirection15(0, 1, 0));
  Put16(n, 0, 17, 6, 16, ke::math::PackDirection15(0, -1, 0));
  PutC32(col, 0, 16, 6, 16, C32(2047, 0, 0));
  PutC32(col, 0, 17, 6, 16, C32(0, 0, 1023));
  const Box3<int> box = KmBoxIMake(0, 0, 0, 32, 32, 32);
  // Weighted rebuild through the driver, of a box; the C32 gradients are drawn
  // as debug lines while a sink is installed.
  struct Sink : ke::studio::FirstSceneDebugDraw
  {
    int lines = 0;
    float lastTo[3] = {};
    void DrawLine(const float*, const float* to, const float*, const float*, float, int32_t) override
    {
      ++lines;
      std::copy(to, to + 3, lastTo);
    }
  } sink;
  ASSERT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(11), 0, 1, true, &box, true, 0), 0);
  ke::studio::FirstSceneDebugDraw::Install(&sink);
  ASSERT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(6), 0, 1, true, &box, true, 0), 0);
  ke::studio::FirstSceneDebugDraw::Install(nullptr);
  EXPECT_EQ(sink.lines, 1) << "one line per parent with coloured children";
  EXPECT_GT(sink.lastTo[1], 6.0f) << "the surface normal points up, out of the matter";
  const ke::math::Direction3f d = ke::math::UnpackDirection15(Get16(n, 1, 16, 6, 16));
  EXPECT_GT(d.y, 0.9f) << "the up child dominates";
  const uint32_t w = GetC32(col, 1, 16, 6, 16);
  EXPECT_GT(w & 0x7FF, 2000u);
  EXPECT_LT(w >> 22, 20u);
}

TEST(ColourRebuild, BrightnessRebuildOfBothLayers)
{
  Collection c(3);
  EXPECT_EQ(c.head->RebuildC32N16LodsInAabb(0, 2, true, nullptr), -3);
  ASSERT_EQ(c.Bind(6, 15), 0);
  ASSERT_EQ(c.Bind(11, 22), 0);
  ILayer* col = c.Layer(6);
  ILayer* n = c.Layer(11);
  PutC32(col, 0, 0, 0, 0, C32(100, 200, 300));
  Put16(n, 0, 0, 0, 0, ke::math::PackDirection15(0, 0, 1));
  // A stale coarse word in the box is cleared first.
  PutC32(col, 1, 8, 0, 0, 77);
  const Box3<int> box = KmBoxIMake(0, 0, 0, 16, 16, 16);
  ASSERT_EQ(c.head->RebuildC32N16LodsInAabb(0, 2, true, &box), 0);
  EXPECT_EQ(GetC32(col, 2, 0, 0, 0), C32(100, 200, 300));
  EXPECT_EQ(Get16(n, 2, 0, 0, 0), ke::math::PackDirection15(0, 0, 1));
  EXPECT_EQ(GetC32(col, 1, 8, 0, 0), 0u);
  EXPECT_EQ(c.head->RebuildC32N16LodsInAabb(5, 6, true, &box), -2);
}

// ---- C32 to C4

TEST(CompressC32ToC4, CellsOfOneLayer)
{
  Collection c(3);
  ASSERT_EQ(c.Bind(6, 15), 0);
  ASSERT_EQ(c.Bind(3, 12), 0);
  ILayer* c32 = c.Layer(6);
  ILayer* c4 = c.Layer(3);
  const int32_t sid = c.head->GetSlotLayerId(6), did = c.head->GetSlotLayerId(3);
  EXPECT_EQ(c.head->CompressC32ToC4(sid, did, 0, 2, false, nullptr), -1) << "an empty layer";
  // One coloured voxel at (5, 3, 2): C32 block (1, 1, 1), cell 1 + 2 + 4 of C4 block 0, voxel 1.
  PutC32(c32, 0, 5, 3, 2, C32(2047, 0, 0));
  // A block of zero words writes nothing: its cell keeps the old content.
  PutC32(c32, 0, 8, 0, 0, 0);
  Mask old{};
  old.fill(0xA5);
  WriteMask(c4, 0, {1, 0, 0}, old);
  EXPECT_EQ(c.head->CompressC32ToC4(sid, did, 2, 1, true, nullptr), 0);
  EXPECT_EQ(c32->GetBtCount(0), 2u) << "first > last changes nothing";
  // A layer far too small to split is still compressed, on this thread.
  ScopedFramePool pool(8);
  ASSERT_EQ(c.head->CompressC32ToC4(sid, did, 0, 0, true, nullptr), 0);
  Mask m{};
  ASSERT_TRUE(ReadMask(c4, 0, {0, 0, 0}, m));
  const uint64_t cell = Word(m, 7);
  EXPECT_EQ(cell & 0xFFFF, 31u);
  EXPECT_EQ(cell >> 32, 0u) << "the one voxel takes index 0, like the absent ones";
  EXPECT_EQ(Word(m, 0), 0u);
  ASSERT_TRUE(ReadMask(c4, 0, {1, 0, 0}, m));
  EXPECT_EQ(m, old);
  EXPECT_EQ(c32->GetBtCount(0), 0u) << "source LOD cleared";
  EXPECT_EQ(c.head->CompressC32ToC4(sid, 99, 0, 0, false, nullptr), -1);
}

TEST(CompressC32ToC4, EightThreadsMatchOneAtEveryLod)
{
  Collection c(4);
  ASSERT_EQ(c.Bind(6, 15), 0);
  ASSERT_EQ(c.Bind(3, 12), 0);
  ILayer* c32 = c.Layer(6);
  ILayer* c4 = c.Layer(3);
  std::mt19937 rng(11);
  // Data at LOD 3 too: that is the LOD the pieces come from, where eight
  // pieces share one C4 block.
  for (uint32_t l = 0; l < 4; ++l)
    for (int i = 0; i < 3000; ++i)
      PutC32(c32, l, int(rng() % 256), int(rng() % 128), int(rng() % 256), 1 + rng() % 0xFFFFFFFEu);
  const int32_t sid = c.head->GetSlotLayerId(6), did = c.head->GetSlotLayerId(3);
  auto run = [&](int threads) {
    std::unique_ptr<ScopedFramePool> pool;
    if (threads > 0) pool = std::make_unique<ScopedFramePool>(threads);
    for (uint32_t l = 0; l < 4; ++l) c4->ClearLod(l);
    EXPECT_EQ(c.head->CompressC32ToC4(sid, did, 0, 3, false, nullptr), 0);
    std::vector<BlockMap> out;
    for (uint32_t l = 0; l < 4; ++l) out.push_back(Blocks(c4, l));
    return out;
  };
  const auto one = run(0);
  const auto eight = run(8);
  for (size_t l = 0; l < one.size(); ++l) {
    EXPECT_FALSE(one[l].empty());
    EXPECT_TRUE(one[l] == eight[l]) << "LOD " << l;
  }
}
