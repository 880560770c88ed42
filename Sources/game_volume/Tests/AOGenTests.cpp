#include "TestSupport.h"
#include "kmVolumeAOGen.h"

#include <cmath>
#include <functional>
#include <future>
#include <map>

using namespace gvtest;

namespace {

// A head with "volume", "surfmask" and "rend/ao8" over 3 levels; solid(x, y, z)
// fills the level-0 occupancy over a 32 x 24 x 32 block, surface voxels being
// the solid ones with an open face neighbour (below y = 0 counts as solid).
struct AOScene
{
  Collection c{3};
  ILayer* volume;
  ILayer* surface;
  ILayer* ao8;

  explicit AOScene(const std::function<bool(int, int, int)>& solid, TVector3<int> size = {32, 24, 32})
  {
    c.Bind(_AOGen::kSurfMask, 1);
    c.Bind(_AOGen::kAO8, 29);
    volume = c.Layer(_AOGen::kVolume);
    surface = c.Layer(_AOGen::kSurfMask);
    ao8 = c.Layer(_AOGen::kAO8);
    auto at = [&](int x, int y, int z) {
      if (y < 0) return true;
      if (x < 0 || z < 0 || x >= size.x || y >= size.y || z >= size.z) return false;
      return solid(x, y, z);
    };
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) {
          if (!at(x, y, z)) continue;
          SetVoxel(volume, 0, x, y, z);
          if (!at(x + 1, y, z) || !at(x - 1, y, z) || !at(x, y + 1, z) || !at(x, y - 1, z) || !at(x, y, z + 1) ||
              !at(x, y, z - 1))
            SetVoxel(surface, 0, x, y, z);
        }
  }
  uint8_t AO(uint32_t lod, int x, int y, int z) const
  {
    const LayerLod& l = *ao8->GetLod(lod);
    const auto a = ke::database::LocateVoxel(x, y, z, l.GetLevel(), l.GetBtEdgeExponent(), 3);
    Mask m{};
    return ReadMask(ao8, lod, a.bt, m) ? m[a.element] : uint8_t(0);
  }
  ILayer* Aux(const char* name) const { return c.manager->FindLayer(name, ke::database::kMatchExact); }
  // Every BT of every LOD of rend/ao8.
  std::map<std::tuple<uint32_t, int, int, int>, Mask> Snapshot() const
  {
    std::map<std::tuple<uint32_t, int, int, int>, Mask> out;
    for (uint32_t lod = 0; lod < ao8->GetLodCount(); ++lod) {
      ke::database::ReadBtIterator it;
      ao8->ReadBtIterator(it, lod, false);
      for (; it.IsValid(); it.Next()) {
        Mask m{};
        std::memcpy(m.data(), it.GetMask(), 64);
        out[{lod, it.GetBtPosition().x, it.GetBtPosition().y, it.GetBtPosition().z}] = m;
      }
    }
    return out;
  }
};

// A floor 4 voxels thick with a wall block on it: the wall's foot is a concave corner.
bool FloorAndWall(int x, int y, int z) { return y < 4 || (x >= 16 && x < 24 && y < 14 && z >= 8 && z < 24); }

// Rolling hills with a pit.
bool Terrain(int x, int y, int z)
{
  const float h = 9.0f + 3.0f * std::sin(float(x) / 4.0f) + 2.5f * std::cos(float(z) / 5.0f);
  const bool pit = (x - 12) * (x - 12) + (z - 20) * (z - 20) < 16 && y > 3;
  return float(y) < h && !pit;
}

uint64_t NonZeroBytes(ILayer* l, uint32_t lod)
{
  uint64_t n = 0;
  ke::database::ReadBtIterator it;
  l->ReadBtIterator(it, lod, false);
  for (; it.IsValid(); it.Next())
    for (int i = 0; i < 64; ++i) n += it.GetMask()[i] != 0;
  return n;
}

} // namespace

TEST(AOGen, KernelsOpennessTableAndBlurWeights)
{
  float k3[7][7][7], k2[7][7][7];
  _AOGen::BuildShellKernel(k3, 3);
  _AOGen::BuildShellKernel(k2, 2);
  int n3 = 0, n2 = 0;
  for (int z = -3; z <= 3; ++z)
    for (int y = -3; y <= 3; ++y)
      for (int x = -3; x <= 3; ++x) {
        const float d = std::sqrt(float(x * x + y * y + z * z));
        if (k3[z + 3][y + 3][x + 3] != 0.0f) {
          ++n3;
          EXPECT_GT(d, 2.8f);
          EXPECT_FLOAT_EQ(k3[z + 3][y + 3][x + 3], 1.0f / d);
        }
        n2 += k2[z + 3][y + 3][x + 3] != 0.0f;
      }
  EXPECT_EQ(n3, 90);
  EXPECT_EQ(n2, 54);
  auto g = std::make_unique<_AOGen>();
  g->Init(true, 3, 0);
  EXPECT_EQ(g->mLevels, 3);
  EXPECT_EQ(g->mOpenness[0xFF], 0.0f);
  EXPECT_EQ(g->mOpenness[0x07], 0.625f); // five clear bits
  EXPECT_EQ(g->mOpenness[0x01], 0.625f);
  EXPECT_EQ(g->mOpenness[0x0F], 0.5f);
  EXPECT_EQ(g->mOpenness[0], 1.0f);
  const float* w = _AOGen::BlurWeights();
  EXPECT_FLOAT_EQ(w[13], 1.0f);
  EXPECT_FLOAT_EQ(w[0], 1.0f / (1.0f + std::sqrt(3.0f)));
  EXPECT_FLOAT_EQ(w[4], 0.5f);
  EXPECT_FLOAT_EQ(w[1], 1.0f / (1.0f + std::sqrt(2.0f)));
}

TEST(AOGen, OpenFloorsAreLeftUnwrittenAndCornersOccluded)
{
  // A floor at y = 0 has solid ground below it: fully open above, nothing written.
  AOScene floor([](int, int y, int) { return y == 0; });
  _AOGen::CalcAO(floor.c.head.get(), nullptr, nullptr, 1, 0);
  EXPECT_EQ(floor.ao8->GetBtCount(0), 0u);
  ASSERT_NE(floor.Aux("aogen0"), nullptr);
  ASSERT_NE(floor.Aux("aogen1"), nullptr);
  EXPECT_EQ(floor.Aux("aogen0")->GetBtCount(0), 0u) << "emptied after the blur";
  // Disabled: nothing at all, not even the helper layers.
  AOScene off(FloorAndWall);
  _AOGen::CalcAO(off.c.head.get(), nullptr, nullptr, 0, 0);
  EXPECT_EQ(off.Aux("aogen0"), nullptr);

  AOScene wall(FloorAndWall);
  LogCapture log;
  _AOGen::CalcAO(wall.c.head.get(), nullptr, nullptr, 1, 2);
  EXPECT_EQ(log.Count("Calc AO .. "), 1u);
  EXPECT_EQ(log.Count("BTs Stats: Loaded="), 1u);
  EXPECT_EQ(log.Count("Samples/Voxels: target="), 1u);
  EXPECT_EQ(log.Count("ERROR"), 0u) << log.Text();
  const uint8_t corner = wall.AO(0, 15, 3, 16), open = wall.AO(0, 4, 3, 4), top = wall.AO(0, 20, 13, 16);
  EXPECT_GT(corner, 0) << "the wall's foot is occluded";
  EXPECT_LT(open, corner) << "the open floor less so";
  EXPECT_LT(top, corner);
  EXPECT_GT(wall.AO(0, 24, 3, 16), 0) << "the other foot";
  // A narrow trench's bottom more than the foot of a wall.
  AOScene trench([](int x, int y, int) { return y < 4 || (y < 10 && (x < 10 || x > 11)); });
  _AOGen::CalcAO(trench.c.head.get(), nullptr, nullptr, 1, 0);
  EXPECT_GT(trench.AO(0, 10, 3, 16), 3 * corner);
  EXPECT_EQ(wall.AO(0, 4, 1, 4), 0) << "buried voxels get no value";
}

TEST(AOGen, CoarserLevelsRebuildOnlyTheirExistingBts)
{
  // LOD 1 holds two stale BTs: one above the wall's foot, one where no fine value lies.
  AOScene wall(FloorAndWall);
  Mask stale{};
  stale.fill(9);
  const LayerLod& lod1 = *wall.ao8->GetLod(1);
  const BtKey foot = ke::database::LocateVoxel(14, 2, 16, lod1.GetLevel(), lod1.GetBtEdgeExponent(), 3).bt;
  const BtKey away{5, 5, 5};
  WriteMask(wall.ao8, 1, foot, stale);
  WriteMask(wall.ao8, 1, away, stale);
  _AOGen::CalcAO(wall.c.head.get(), nullptr, nullptr, 1, 0);
  ASSERT_GT(wall.ao8->GetBtCount(0), 1u);
  // The means of the non-zero children, in the BT that was there.
  uint32_t sum = 0, n = 0;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        if (const uint8_t v = wall.AO(0, 14 + x, 2 + y, 16 + z)) sum += v, ++n;
  ASSERT_GT(n, 0u);
  EXPECT_EQ(wall.AO(1, 14, 2, 16), sum / n);
  // The one that received nothing is erased; no BT is added under the other fine ones.
  Mask m{};
  EXPECT_FALSE(ReadMask(wall.ao8, 1, away, m));
  EXPECT_EQ(wall.ao8->GetBtCount(1), 1u);
  EXPECT_EQ(wall.ao8->GetBtCount(2), 0u);
}

TEST(AOGen, FloorBelowYZeroAndRegions)
{
  // The same slab lifted off the ground is open below too and gets values.
  AOScene lifted([](int, int y, int) { return y == 8; });
  _AOGen::CalcAO(lifted.c.head.get(), nullptr, nullptr, 1, 0);
  EXPECT_GT(lifted.ao8->GetBtCount(0), 0u);
  // A region without surface BTs computes and writes nothing.
  AOScene wall(FloorAndWall);
  const Box3<int> far = KmBoxIMake(1000, 1000, 1000, 1010, 1010, 1010);
  _AOGen::CalcAO(wall.c.head.get(), nullptr, &far, 1, 0);
  EXPECT_EQ(wall.ao8->GetBtCount(0), 0u);
  // A region over the corner writes there and not far from it.
  const Box3<int> corner = KmBoxIMake(8, 0, 8, 16, 8, 16);
  _AOGen::CalcAO(wall.c.head.get(), nullptr, &corner, 1, 0);
  EXPECT_GT(wall.AO(0, 15, 3, 15), 0);
  EXPECT_EQ(wall.AO(0, 24, 3, 16), 0) << "outside the region";
}

TEST(AOGen, CoarseModeTakesOneValuePerSurfaceByte)
{
  // rend/ao8 one level above surfmask: values per 2 x 2 x 2 group, on the level above.
  Collection c{3};
  c.Bind(_AOGen::kSurfMask, 1);
  c.Bind(_AOGen::kAO8, 29);
  c.head->ShiftLayerLods(_AOGen::kAO8, 1, 1);
  ILayer* surface = c.Layer(_AOGen::kSurfMask);
  SetVoxel(surface, 0, 1, 1, 1);                     // one voxel of byte 0
  for (int i = 0; i < 8; ++i) SetVoxel(surface, 0, 4 + (i & 1), (i >> 1) & 1, i >> 2); // a whole byte
  auto g = std::make_unique<_AOGen>();
  g->Init(true, 3, 0);
  g->mHead = c.head.get();
  g->mMode = 1;
  g->mCurrent = 0;
  g->mSource = 1;
  g->PrepareHelperLayers();
  ASSERT_NE(g->mAuxLod[0], nullptr);
  EXPECT_EQ(g->mAuxLod[0]->GetLevel(), 1u) << "the helper follows rend/ao8";
  g->CalcAOPer2Cube(nullptr);
  EXPECT_EQ(NonZeroBytes(g->mAuxLayer[0], 0), 2u);
}

TEST(AOGen, ParallelCallsOnSeveralHeadsMatchOneThread)
{
  constexpr int kHeads = 6;
  std::vector<std::unique_ptr<AOScene>> one, many;
  for (int i = 0; i < kHeads; ++i) {
    auto shifted = [i](int x, int y, int z) { return Terrain(x + 3 * i, y, z); };
    one.push_back(std::make_unique<AOScene>(shifted));
    many.push_back(std::make_unique<AOScene>(shifted));
  }
  auto run = [](std::vector<std::unique_ptr<AOScene>>& scenes, int64_t threads) {
    ke::ThreadPool pool(threads, "AOTest", true);
    pool.Start();
    std::vector<std::future<void>> done;
    for (auto& s : scenes)
      done.push_back(pool.TaskWithResult([&s] { _AOGen::CalcAO(s->c.head.get(), nullptr, nullptr, 1, 0); }));
    for (auto& f : done) f.get();
    pool.Stop(false);
  };
  run(one, 1);
  run(many, 8);
  for (int i = 0; i < kHeads; ++i) {
    const auto a = one[size_t(i)]->Snapshot();
    EXPECT_GT(a.size(), 0u);
    EXPECT_EQ(a, many[size_t(i)]->Snapshot()) << i;
  }
}
