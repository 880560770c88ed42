// Eight threads write disjoint BT-aligned boxes of one layer at once, through
// per-thread voxel access and box iterators, in memory and in paged storage
// under a load limit small enough to evict while they write. Run under
// ThreadSanitizer by scripts/tsan-database.sh; under the ordinary build it
// checks the counts.
#include "BtStorage/LoadLimiter.h"
#include "Core/File/FilePath.h"
#include "LayerManager.h"
#include "VoxelAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace ke::database;

class ParallelWrite : public ::testing::TestWithParam<int>
{
};

TEST_P(ParallelWrite, EightThreadsOnDisjointBoxes)
{
  auto m = GetParam() == 0 ? LayerManager::CreateInMemory(13)
                           : LayerManager::CreateTemporary(GetParam() == 1 ? ~0ull : 96 * 1024, ke::FilePath());
  ILayer* layer = m->GetLayer(int32_t(m->AddLayer()));
  layer->AddLod(3, 0);
  layer->AddNextLod();
  const LayerLod& lod = *layer->GetLod(0);
  constexpr int kThreads = 8;
  constexpr int kEdge = 32; // voxels per box edge: 4x4x4 BTs
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Neighbouring boxes share nodes and shards at every LOD above them.
      const int x0 = (t & 1) * kEdge - kEdge, y0 = ((t >> 1) & 1) * kEdge, z0 = ((t >> 2) & 1) * kEdge;
      for (int z = z0; z < z0 + kEdge; z += 3)
        for (int y = y0; y < y0 + kEdge; y += 2)
          for (int x = x0; x < x0 + kEdge; ++x) VoxelWriter::SetVoxel(lod, x, y, z);
      Box3<int> box;
      box.min = {x0, y0, z0};
      box.max = {x0 + kEdge, y0 + kEdge, z0 + kEdge};
      ke::database::BtIterator it;
      layer->BtIteratorAabb(it, 0, &box, false);
      int visited = 0;
      for (; it.IsValid(); it.Next(), ++visited) {
        uint8_t* mask = it.GetMaskForWrite();
        mask[63] |= 0x80;
      }
      EXPECT_EQ(visited, 64);
      // Half of the box goes again, so nodes and parent bits are freed while others write.
      box.max.x = x0 + kEdge / 2;
      EXPECT_EQ(layer->GetLod(0)->EraseBtsInAabb(box), 32u);
      EXPECT_TRUE(VoxelReader::IsVoxelSet(lod, x0 + kEdge - 1, y0, z0));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(layer->GetBtCount(0), uint64_t(kThreads * 32));
  ReadBtIterator it;
  layer->ReadBtIterator(it, 0, false);
  uint64_t n = 0;
  for (; it.IsValid(); it.Next()) n += it.Exists();
  EXPECT_EQ(n, uint64_t(kThreads * 32));
  EXPECT_EQ(m->GetLoadLimiter().GetStats().peakAccessors >= uint64_t(kThreads), true);
  if (GetParam() == 2) {
    EXPECT_GT(m->GetLoadLimiter().GetStats().pageEvicts, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Storages, ParallelWrite, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "InMemory" : info.param == 1 ? "Paged" : "PagedEvicting");
});

// Scattered readers look nodes up without holding them while a writer keeps
// making and freeing nodes in the same shard (nodes whose coordinates are
// multiples of 16 share shard 0), so the readers meet slots moving in the
// table and nodes being freed and reused; no reader reads a BT the writer
// writes. Run under ThreadSanitizer with the parallel writes.
TEST(ParallelRead, ReadersBesideNodesComingAndGoing)
{
  auto m = LayerManager::CreateInMemory(13);
  ILayer* layer = m->GetLayer(int32_t(m->AddLayer()));
  layer->AddLod(3, 0);
  const LayerLod& lod = *layer->GetLod(0);
  // One voxel in each of 8 nodes of shard 0 (node x 16a is voxel x 512a).
  for (int a = 0; a < 8; ++a) VoxelWriter::SetVoxel(lod, 512 * a, 0, 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      BtHandle h;
      layer->GetBtForWrite(h, 0, {64 * (8 + i % 16), 0, 64 * (i % 3)});
      h.GetMaskForWrite()[0] = 1;
      h.Erase();
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      do {
        // Each read in another BT than the last, so none is served by a kept BT.
        for (int a = 0; a < 8; ++a) {
          if (!VoxelReader::IsVoxelSet(lod, 512 * a, 0, 0)) ++wrong;
          // The neighbour of a churned BT: its node comes and goes, it never has a BT.
          if (VoxelReader::IsVoxelSet(lod, 512 * (8 + a) + 8, 0, 0)) ++wrong;
        }
      } while (!stop);
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(layer->GetBtCount(0), 8u);
}
