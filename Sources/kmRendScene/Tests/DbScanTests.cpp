#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"

#include "RendTestSupport.h"

#include "Database/Private/LayerManager.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace KERendVolume;
using namespace ke::database;

namespace {

using Node = _RendKEVVGraphNode;
constexpr int32_t kCell = 1 << 16;
constexpr uint32_t kLod0Level = 9; // LOD 0 voxels of 2^9 finest units: blocks of sdp 13 by the node rule

void Walk(Node* n, const std::function<void(Node*)>& f)
{
  if (!n) return;
  f(n);
  for (Node* c : n->child) Walk(c, f);
}

// A generated collection: one occupancy layer of four LODs whose voxels fill
// the slab y < 2^14 of x, z in [0, 2^16) (one root cell), written at LOD 0
// and reduced into the coarser LODs.
class DbScanTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    manager = LayerManager::CreateInMemory(13);
    layerId = manager->AddLayer();
    layer = manager->GetLayer(int32_t(layerId));
    layer->AddLod(3, kLod0Level);
    for (int i = 1; i < 4; ++i) layer->AddNextLod();
    const int32_t edge0 = int32_t(layer->GetLod(0)->GetBtEdgeExponent());
    for (int32_t x = 0; x < kCell >> edge0; ++x)
      for (int32_t y = 0; y < (1 << 14) >> edge0; ++y)
        for (int32_t z = 0; z < kCell >> edge0; ++z)
          for (uint32_t lod = 0; lod < 4; ++lod) {
            BtHandle h;
            layer->GetBtForWrite(h, lod, BtKey{x >> lod, y >> lod, z >> lod});
            h.GetMaskForWrite()[0] = 1;
          }

    r = std::make_unique<_KEVVRenderer>();
    r->rootSdpMax = 16;
    r->fovLodScaling = 1;
    r->viewDivisor = 4.0f;
    r->outsideFactor = 5.0f;
    r->maxFov = 1.2f;
    source = r->AllocSource();
    // Node mSDP 0..2: nodeSdpMin 13, nodeSdpMax 15.
    r->SetSource(source, 1, nullptr, (uint64_t(2) << 32) | 0u, 0, KmAabbI::Empty());
    _RendCollection& rc = r->GetSource(source)->rendCollection;
    rc.layerManager = manager.get();
    rc.ExtendGroup(_RendCollection::GROUP_BASE, rc.AddEntry(layerId, true, 0, 0));
    entity = r->CreateEntity(source, 16);
    e = r->GetEntity(entity);
    e->mBounds.boundsKind = _EntityBounds::kExplicitBox;
    e->mBounds.aabb = {{0, 0, 0}, {kCell, kCell, kCell}};
    r->activeClientMask = 1;
  }

  void TearDown() override { r.reset(); }

  void Frame(float x, float y, float z)
  {
    ClientCameraBlock& b = r->clientCameras[0];
    b = ClientCameraBlock{};
    b.valid = 1;
    b.camera.row[0] = {0, 0, 1, 0};
    b.camera.row[1] = {0, 1, 0, 0};
    b.camera.row[2] = {-1, 0, 0, 0};
    b.camera.row[3] = {x, y, z, 1};
    b.fov[0] = 1.2f, b.fov[1] = 0.7f;
    b.lodFactor = 256;
    b.extent[0] = 1920, b.extent[1] = 1080;
    b.divisor[0] = b.divisor[1] = 1;
    r->_Scan();
    r->LoadRenderData(nullptr);
  }

  Node* RootAtOrigin() const
  {
    for (const auto& slot : e->mRoots)
      if (slot.box.min[0] == 0 && slot.box.min[1] == 0 && slot.box.min[2] == 0) return static_cast<Node*>(slot.node);
    return nullptr;
  }

  std::unique_ptr<LayerManager> manager;
  uint32_t layerId = 0;
  ILayer* layer = nullptr;
  std::unique_ptr<_KEVVRenderer> r;
  int32_t source = -1, entity = -1;
  _Entity* e = nullptr;
};

TEST_F(DbScanTest, BlockOfTheNodeRuleMatchesTheDatabaseBt)
{
  // l = child sdp - (LOD 0 voxel sdp + 4); LOD l + 1's BTs are as large as the
  // child, and LOD l's as large as its octants.
  for (int32_t childSdp = 13; childSdp <= 15; ++childSdp) {
    const int32_t l = childSdp - (int32_t(layer->GetLod(0)->GetLevel()) + 4);
    EXPECT_EQ(int32_t(layer->GetLod(uint32_t(l + 1))->GetBtEdgeExponent()), childSdp);
    EXPECT_EQ(int32_t(layer->GetLod(uint32_t(l))->GetBtEdgeExponent()), childSdp - 1);
  }
}

TEST_F(DbScanTest, NodeLayerLodCountsFromTheLayersFirstLevel)
{
  // LOD 0 voxels are 2^9 finest units: a node's 64-voxel brick at sdp 15 holds them.
  Node n{};
  for (const auto& [sdp, lod] : {std::pair{15, 0}, {16, 1}, {18, 3}, {14, -1}}) {
    n.SetSdp(sdp);
    EXPECT_EQ(NodeLayerLod(n, *layer), lod) << "sdp " << sdp;
  }
}

TEST_F(DbScanTest, NodesVerdictsAndEmptyMasksButNoGeometry)
{
  Frame(kCell / 2, 1 << 13, kCell / 2);
  Node* root = RootAtOrigin();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->EmptyChildMask(), 0b11001100) << "the upper half in y holds no voxels";
  Node* s15 = root->child[0];
  ASSERT_NE(s15, nullptr);
  EXPECT_EQ(s15->EmptyChildMask(), 0b11001100) << "its octants above 2^14 are empty too";
  Node* s14 = s15->child[0];
  ASSERT_NE(s14, nullptr);
  EXPECT_EQ(s14->EmptyChildMask(), 0) << "the slab fills the whole sdp-14 node";
  EXPECT_GT(r->stats.childDataTests, 0u);

  int terminal = 0;
  Walk(root, [&](Node* n) {
    if (n == root) return;
    EXPECT_EQ(n->Status(), NODE_STATUS_INVALIDATED) << "nothing loads render data for database sources";
    EXPECT_EQ(n->vramResource, -1);
    EXPECT_EQ(n->timelineIdx, -1);
    EXPECT_LT(n->y, 1 << 14) << "no node in empty space";
    EXPECT_NE(n->belongsToCamMask & 1, 0u);
    EXPECT_NE(r->nodeMan.GetNodeCameraRecord(n, 0), nullptr);
    terminal += n->Sdp() == 13 ? 1 : 0;
  });
  EXPECT_GT(terminal, 0) << "refined down to nodeSdpMin around the camera";

  // Another layer with nothing in it: the children are empty at once.
  const uint32_t emptyLayer = manager->AddLayer();
  ILayer* other = manager->GetLayer(int32_t(emptyLayer));
  other->AddLod(3, kLod0Level);
  for (int i = 1; i < 4; ++i) other->AddNextLod();
  _RendCollection& rc = r->GetSource(source)->rendCollection;
  rc.entries[rc.groups[_RendCollection::GROUP_BASE].first].layer = other;
  r->SetEntity(uint32_t(entity), source, 16);
  e->mBounds.boundsKind = _EntityBounds::kExplicitBox;
  e->mBounds.aabb = {{0, 0, 0}, {kCell, kCell, kCell}};
  Frame(kCell / 2, 1 << 13, kCell / 2);
  root = RootAtOrigin();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->EmptyChildMask(), 255);
  for (Node* c : root->child) EXPECT_EQ(c, nullptr);
}

TEST_F(DbScanTest, LoadPhaseCountsDatabaseNodesButReservesAndLoadsNothing)
{
  _KmRendVScene scene;
  r->SetRenderContext(&scene);
  for (int i = 0; i < 4; ++i) {
    Frame(kCell / 2, 1 << 13, kCell / 2);
    EXPECT_GT(r->prep.dbRequired, 0u);
    EXPECT_EQ(r->prep.streamRequired, 0u);
    EXPECT_EQ(r->loadLists[0].size(), 0u);
    EXPECT_EQ(r->loadLists[1].size() + r->loadLists[2].size(), r->prep.dbRequired);
    EXPECT_LE(r->prep.dbWithinLimitCost, r->prep.dbRequiredCost);
    for (const auto& list : {r->loadLists[1], r->loadLists[2]})
      for (const auto& entry : list) EXPECT_EQ(entry.reservedExtInfo, -1);
    EXPECT_EQ(scene.extInfos.count, 0u) << "frame " << i;
    EXPECT_EQ(scene.extInfos.capacity, 0u) << "the table never grows";
  }
  // The nodes of the box around the camera share the box: each costs its clipped
  // share, at least 0.05.
  EXPECT_GE(r->prep.dbRequiredCost, 0.05f * float(r->prep.dbRequired));
  EXPECT_EQ(r->loadedNodes, 0u);
  r->SetRenderContext(nullptr);
}

TEST_F(DbScanTest, ASourceWithoutALayerIsSkipped)
{
  _RendCollection& rc = r->GetSource(source)->rendCollection;
  rc.entries[rc.groups[_RendCollection::GROUP_BASE].first].layer = nullptr;
  rendtest::LogCapture log;
  EXPECT_EQ(r->_CheckEntitySource(entity), -1);
  Frame(kCell / 2, 1 << 13, kCell / 2);
  EXPECT_EQ(e->mScanStats[2], 0);
  // Once per 3 s, however often the scan meets it.
  EXPECT_EQ(log.Count("Error: _KEVVRenderer::ScanGraphs: Source #0 of entity #0 is not in a good shape - was it "
                      "released recently? Source coder=(nil) collection=1 is_atlas=No vscheme=Invalid lman=0x"),
            1u);
  EXPECT_EQ(log.Count(" vLay=(nil)\n"), 1u);
}

// A source bound to a plotter head is not handed its layers: the scan lists them from the
// head, so the entity is scanned with no complaint.
TEST_F(DbScanTest, ASourceBoundToAHeadReadsTheHeadsLayers)
{
  _KmVPlotterHead head(0);
  head.Init(0, nullptr, manager.get(), "surface0");
  head.mSlots[0] = int32_t(layerId);
  const int32_t bound = r->AllocSource();
  r->SetSource(bound, 1, &head, uint64_t(2) << 32, 0, KmAabbI::Empty());
  const int32_t shown = r->CreateEntity(bound, 16);
  _Entity* s = r->GetEntity(shown);
  s->mBounds.boundsKind = _EntityBounds::kExplicitBox;
  s->mBounds.aabb = {{0, 0, 0}, {kCell, kCell, kCell}};
  rendtest::LogCapture log;
  Frame(kCell / 2, 1 << 13, kCell / 2);
  EXPECT_EQ(log.Count("is not in a good shape"), 0u);
  const _RendCollection& rc = r->GetSource(bound)->rendCollection;
  EXPECT_EQ(rc.layerManager, manager.get());
  EXPECT_EQ(rc.entries[rc.groups[_RendCollection::GROUP_BASE].first].layer, layer);
  EXPECT_EQ(r->_CheckEntitySource(shown), 0);

  // A head that lost its occupancy layer leaves the source out again, said once.
  head.mSlots[0] = -1;
  Frame(kCell / 2, 1 << 13, kCell / 2);
  EXPECT_EQ(r->_CheckEntitySource(shown), -1);
  r->RemoveEntity(shown);
  r->ReleaseSource(bound);
}

} // namespace
