// A generated collection on a streaming server: its nodes carry no R-atom
// geometry here, so a client gets its empty and no-surface marks only.
#include "kmRendScene/kmRendKEVV.h"

#include "RendTestSupport.h"

#include "Database/Private/LayerManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <tuple>

using namespace KERendVolume;
using namespace ke::database;

namespace {

// The edge of one root cell at root SDP 16, the level the entity below is created with.
constexpr int32_t kCell = 1 << 16;

// One occupancy layer of four LODs filling the slab y < 2^14 of one root cell.
TEST(StreamDb, AGeneratedCollectionContributesMarksOnly)
{
  // Declared ahead of the renderer, so it is destroyed after it: the collection keeps only the raw
  // pointer from manager.get().
  std::unique_ptr<LayerManager> manager = LayerManager::CreateInMemory(13);
  const uint32_t layerId = manager->AddLayer();
  ILayer* layer = manager->GetLayer(int32_t(layerId));
  layer->AddLod(3, 9);
  for (int i = 1; i < 4; ++i) layer->AddNextLod();
  // The block edge is asked of LOD 0, so the loops count blocks and not voxels and cover the slab
  // whatever the block size is.
  const int32_t edge0 = int32_t(layer->GetLod(0)->GetBtEdgeExponent());
  for (int32_t x = 0; x < kCell >> edge0; ++x)
    for (int32_t y = 0; y < (1 << 14) >> edge0; ++y)
      for (int32_t z = 0; z < kCell >> edge0; ++z)
        for (uint32_t lod = 0; lod < 4; ++lod) {
          BtHandle h;
          // Each LOD doubles the block edge, so its key is the finest key shifted right: x = 5 is
          // block 1 at LOD 2. Several finest blocks share a coarse one and simply write it again.
          layer->GetBtForWrite(h, lod, BtKey{x >> lod, y >> lod, z >> lod});
          // One set bit is enough for the block to hold something while the rest of it stays
          // empty.
          h.GetMaskForWrite()[0] = 1;
        }

  auto server = std::make_unique<_KEVVRenderer>();
  _KEVVRenderer& r = *server;
  r.serverStreaming = 1;
  r.rootSdpMax = 16;
  r.fovLodScaling = 1;
  r.viewDivisor = 4.0f;
  r.outsideFactor = 5.0f;
  r.maxFov = 1.2f;
  const int32_t source = r.AllocSource();
  // No stream is given: the content comes from the layer manager set just below.
  r.SetSource(source, 1, nullptr, (uint64_t(2) << 32) | 0u, 0, KmAabbI::Empty());
  _RendCollection& rc = r.GetSource(source)->rendCollection;
  rc.layerManager = manager.get();
  rc.ExtendGroup(_RendCollection::GROUP_BASE, rc.AddEntry(layerId, true, 0, 0));
  const int32_t entity = r.CreateEntity(source, 16);
  _Entity& e = *r.GetEntity(entity);
  e.mBounds.boundsKind = _EntityBounds::kExplicitBox;
  e.mBounds.aabb = {{0, 0, 0}, {kCell, kCell, kCell}};

  ClientCameraBlock b{};
  b.valid = 1;
  b.camera.row[0] = {0, 0, 1, 0};
  b.camera.row[1] = {0, 1, 0, 0};
  b.camera.row[2] = {-1, 0, 0, 0};
  // The camera stands in the middle of the cell in x and z, and at y = 2^13 halfway up the slab of
  // 2^14.
  b.camera.row[3] = {kCell / 2, 1 << 13, kCell / 2, 1};
  b.fov[0] = 1.2f, b.fov[1] = 0.7f;
  b.lodFactor = 256;
  b.extent[0] = 1920, b.extent[1] = 1080;
  b.divisor[0] = b.divisor[1] = 1;
  const uint32_t slot[] = {1};
  const uint64_t gid[] = {7};
  r.streaming.AddClients(slot, gid, 1, &b);

  auto client = std::make_unique<_KEVVRenderer>();
  client->clientStreaming = 1;
  uint32_t marks = 0;
  for (uint64_t f = 1; f <= 6; ++f) {
    r.StartFrame(f, f * 16666);
    r._Scan();
    r.LoadRenderData(nullptr);
    // Actions are read in place from the server's list, so the client has to receive them before
    // ClearAllActions. Without that clearing, the next frame would deliver and count them a second
    // time.
    for (uint32_t j = 0; j < r.streaming.ClientActionCount(1); ++j) {
      const StreamAction& a = *r.streaming.ClientActionAt(1, j);
      EXPECT_NE(a.kind, uint32_t(RA_RENDER)) << "no geometry of a database source";
      if (a.kind == MARK_EMPTY || a.kind == MARK_NOSURF) {
        ++marks;
        EXPECT_EQ(a.ra.pos.user, _KEVVRenderer::kDbUserWord);
      }
      client->ReceiveStreamAction(a, 7);
    }
    r.streaming.ClearAllActions();
  }
  EXPECT_GT(marks, 0u);
  const int32_t ce = client->streaming.entityMap.GetClientIdx(entity);
  ASSERT_GE(ce, 0);
  const _Source& cs = *client->GetSource(client->GetEntity(ce)->mSourceId);
  // The client's tables hold a key once, so a mark sent twice would raise marks but not the tables
  // and the sums would differ.
  EXPECT_EQ(cs.emptyMarks.count + cs.noSurfaceMarks.count, marks) << "every mark arrived once";
  EXPECT_EQ(cs.emptyMarks.count, r.streaming.clients[1].emptyMarks.count);
  EXPECT_EQ(cs.noSurfaceMarks.count, r.streaming.clients[1].noSurfaceMarks.count);
}

} // namespace
