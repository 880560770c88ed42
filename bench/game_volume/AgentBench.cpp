// The volume agents against plain peers, each pair in one binary so that
// ratios hold on a loaded machine:
// - ambient occlusion of a terrain in surface voxels per second against one
//   6-neighbour occupancy pass over the same surface voxels;
// - the layer copy between two plotter heads (three LODs, whole BTs) in voxels
//   per second against a memcpy of the same masks.
//   build/release/bench/bench_game_volume --benchmark_filter='AO_|Layer_'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "kmVolumeAOGen.h"
#include "kmVolumeAgentGeometryCopy.h"
#include "kmVolumePlotterHead.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace ke::database;

namespace {

// The manager is declared before the plotter head, so it is destroyed after it; Init gave the head
// a raw pointer to it.
struct Head
{
  std::unique_ptr<LayerManager> manager = LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmVPlotterHead> head = std::make_unique<_KmVPlotterHead>(0);
  explicit Head(const char* name) { head->Init(0, nullptr, manager.get(), name); }
  ILayer* Layer(int32_t slot) const { return manager->GetLayerSafe(head->GetSlotLayerId(slot)); }
};

// Rolling hills over 64 x 64 columns with a few pits: the surface AO works on.
struct AOScene
{
  Head h{"terrain"};
  std::vector<TVector3<int>> surface;

  AOScene()
  {
    _KmVPlotterHead& ph = *h.head;
    // The id has to be stored in the slot by hand, and the LOD records are filled after that; the
    // PrepareLayer calls below are given their slot directly.
    ph.mSlots[_AOGen::kVolume] = ph.CreateLayer("volume", 0, 3, 1, 4, 1);
    for (int32_t j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) ph.FillLodRecord(j);
    ph.PrepareLayer(_AOGen::kSurfMask, "surfmask", 0, 0, 1, 4, 1, -1);
    ph.PrepareLayer(_AOGen::kAO8, "rend/ao8", 0, 0, 29, 4, 1, -1);
    // Everything below y = 0 counts as solid, so the bottom voxels are not surface from beneath,
    // while the space beside the 64 x 64 columns is empty, so the side walls are. Hills stay
    // within 12 + 5 + 4 = 21, under the 24 rows walked below.
    auto solid = [](int x, int y, int z) {
      if (y < 0) return true;
      if (x < 0 || z < 0 || x >= 64 || z >= 64) return false;
      const float hgt = 12.0f + 5.0f * std::sin(float(x) / 6.0f) + 4.0f * std::cos(float(z) / 7.0f);
      // Offsets of -2 to 2 pass, since 4 + 4 = 8 is below 9 and 3 * 3 is not, so each pit is a 5 x
      // 5 shaft around 12, 36 or 60 in x and z. Its floor is the voxel at y = 4.
      const bool pit = ((x % 24) - 12) * ((x % 24) - 12) + ((z % 24) - 12) * ((z % 24) - 12) < 9 && y > 4;
      return float(y) < hgt && !pit;
    };
    const LayerLod& vol = *h.Layer(_AOGen::kVolume)->GetLod(0);
    const LayerLod& surf = *h.Layer(_AOGen::kSurfMask)->GetLod(0);
    for (int z = 0; z < 64; ++z)
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 64; ++x) {
          if (!solid(x, y, z)) continue;
          VoxelWriter::SetVoxel(vol, x, y, z);
          // One empty face neighbour is enough. The mask and the list get the same voxels, so the
          // list's length is the count both AO benchmarks are checked against.
          if (!solid(x + 1, y, z) || !solid(x - 1, y, z) || !solid(x, y + 1, z) || !solid(x, y - 1, z) ||
              !solid(x, y, z + 1) || !solid(x, y, z - 1)) {
            VoxelWriter::SetVoxel(surf, x, y, z);
            surface.push_back({x, y, z});
          }
        }
  }
};

// Built on the first call and shared, so both AO benchmarks see the same voxels and the build
// stays out of their timed loops.
AOScene& SharedAOScene()
{
  static AOScene s;
  return s;
}

void BM_AO_CalcAO(benchmark::State& state)
{
  AOScene& s = SharedAOScene();
  // The values the generator computes are one per surface voxel, as the peer visits.
  auto g = std::make_unique<_AOGen>();
  // An untimed run, step by step, that leaves mTarget readable for the check below; the timed
  // CalcAO is static and is not given g.
  g->Init(true, 3, 0);
  g->mHead = s.h.head.get();
  g->PrepareHelperLayers();
  g->mK = 0.5f, g->mBias = 0.03333f, g->mLow = 0.0f;
  g->CalcAOPerVoxel(nullptr);
  g->BlurAndStore();
  if (g->mTarget != s.surface.size()) state.SkipWithError("AO did not visit every surface voxel");
  for (auto _ : state) _AOGen::CalcAO(s.h.head.get(), nullptr, nullptr, 1, 0);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.surface.size()));
}

void BM_AO_SixNeighbourPass(benchmark::State& state)
{
  AOScene& s = SharedAOScene();
  const LayerLod& vol = *s.h.Layer(_AOGen::kVolume)->GetLod(0);
  const LayerLod& surf = *s.h.Layer(_AOGen::kSurfMask)->GetLod(0);
  uint64_t visited = 0, solid = 0;
  for (auto _ : state) {
    visited = solid = 0;
    ReadBtIterator it;
    surf.ReadBtIterator(it, false);
    for (; it.IsValid(); it.Next()) {
      const BtKey k = it.GetBtPosition();
      const uint8_t* m = it.GetMask();
      for (uint32_t b = 0; b < 512; ++b) {
        if (!((m[b >> 3] >> (b & 7)) & 1)) continue;
        // The bit number interleaves x, y and z, lowest bits first: b = 11 (binary 001011) gives x
        // = 3, y = 1, z = 0.
        uint32_t x = 0, y = 0, z = 0;
        for (uint32_t i = 0; i < 3; ++i) {
          x |= ((b >> (3 * i)) & 1) << i;
          y |= ((b >> (3 * i + 1)) & 1) << i;
          z |= ((b >> (3 * i + 2)) & 1) << i;
        }
        const int px = k.x * 8 + int(x), py = k.y * 8 + int(y), pz = k.z * 8 + int(z);
        ++visited;
        // Neighbours are looked up by layer position, because a voxel on a BT's face has a
        // neighbour in the next BT.
        solid += VoxelReader::IsVoxelSet(vol, px + 1, py, pz) + VoxelReader::IsVoxelSet(vol, px - 1, py, pz) +
                 VoxelReader::IsVoxelSet(vol, px, py + 1, pz) + VoxelReader::IsVoxelSet(vol, px, py - 1, pz) +
                 VoxelReader::IsVoxelSet(vol, px, py, pz + 1) + VoxelReader::IsVoxelSet(vol, px, py, pz - 1);
      }
    }
    benchmark::DoNotOptimize(solid);
  }
  if (visited != s.surface.size()) state.SkipWithError("the pass did not visit every surface voxel");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(visited));
}

// Three LODs of random occupancy BTs in a source head, an empty layer of the same name in another.
struct CopyScene
{
  Head src{"src"}, dst{"dst"};
  ILayer* from;
  ILayer* to;
  uint64_t blocks = 0;

  CopyScene()
  {
    from = src.manager->GetLayerSafe(src.head->CreateLayer("volume", 1, 3, 1, 4, 1));
    to = dst.manager->GetLayerSafe(dst.head->CreateLayer("volume", 1, 3, 1, 4, 1));
    uint32_t seed = 7;
    for (uint32_t lod = 0; lod < 3; ++lod) {
      // n is 24, 12 and 6 while y stays at 6, so the LODs hold 3456, 864 and 216 BTs, 4536 in all.
      const int n = 24 >> lod;
      for (int z = 0; z < n; ++z)
        for (int y = 0; y < 6; ++y)
          for (int x = 0; x < n; ++x) {
            BtHandle h;
            from->GetBtForWrite(h, lod, {x, y, z});
            uint8_t* m = h.GetMaskForWrite();
            // The generator wraps modulo 2^32 from a fixed seed, so the masks are the same in each
            // run. The top byte is used because the low bits of such a generator have short
            // periods.
            for (int i = 0; i < 64; ++i) m[i] = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
            ++blocks;
          }
    }
  }
  // Walks the source, so it finds missing or differing BTs but not extra ones in the destination.
  bool Same() const
  {
    for (uint32_t lod = 0; lod < 3; ++lod) {
      ReadBtIterator it;
      from->ReadBtIterator(it, lod, false);
      ReadBtHandle h;
      to->GetBt(h, lod, {0, 0, 0});
      for (; it.IsValid(); it.Next()) {
        h.MoveTo(it.GetBtPosition());
        if (!h.Exists() || std::memcmp(h.GetMask(), it.GetMask(), 64) != 0) return false;
      }
    }
    return true;
  }
};

CopyScene& SharedCopyScene()
{
  static CopyScene s;
  return s;
}

void BM_Layer_CopyLayerByName(benchmark::State& state)
{
  CopyScene& s = SharedCopyScene();
  KEPlotterAgent::_GeometryCopyAgent agent;
  agent.mSources[0] = {s.src.head.get(), 3};
  KEPlotterAgent::_GeometryCopyAgent::_OpStats stats;
  for (auto _ : state)
    stats = agent.CopyLayerByName(s.dst.head.get(), "volume", 0, kMatchSuffix, 0, {}, {}, 0, 0);
  if (stats.code != 0 || stats.store_bt_c != s.blocks || !s.Same()) state.SkipWithError("copy differs from the source");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(stats.store_bt_vx_c));
}

void BM_Layer_Memcpy(benchmark::State& state)
{
  CopyScene& s = SharedCopyScene();
  std::vector<uint8_t> masks;
  for (uint32_t lod = 0; lod < 3; ++lod) {
    ReadBtIterator it;
    s.from->ReadBtIterator(it, lod, false);
    // Gathered before the timed loop, so the peer pays for the memory copy and not for the walk.
    for (; it.IsValid(); it.Next()) masks.insert(masks.end(), it.GetMask(), it.GetMask() + 64);
  }
  std::vector<uint8_t> out(masks.size());
  for (auto _ : state) {
    std::memcpy(out.data(), masks.data(), masks.size());
    benchmark::DoNotOptimize(out.data());
  }
  if (out != masks || masks.size() / 64 != s.blocks) state.SkipWithError("memcpy differs");
  // One mask bit is one voxel, hence the 8: 4536 masks of 64 bytes are 2322432 voxels.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(masks.size()) * 8);
}

} // namespace

BENCHMARK(BM_AO_CalcAO)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AO_SixNeighbourPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layer_CopyLayerByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layer_Memcpy)->Unit(benchmark::kMillisecond);
