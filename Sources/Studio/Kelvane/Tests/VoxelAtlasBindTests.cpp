// Atlas objects bound as renderer entities over a legacy object table the test keeps, and
// the light-occluding capsule of generated vehicle hulls.
#include "VoxelWorldFixture.h"
#include "Studio/Kelvane/FirstSceneAtlas.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace ke::studio {
namespace {

using KEPlotterAgent::_AtlasGraphAgent;

struct ObjectTable final : ILegacyObjectTable
{
  std::map<int32_t, LegacyAtlasObject> objects;
  const LegacyAtlasObject* GetObject(int32_t index) const override
  {
    auto it = objects.find(index);
    return it == objects.end() ? nullptr : &it->second;
  }
};

class AtlasBindTest : public test::VoxelWorldFixture
{
protected:
  void SetUp() override
  {
    VoxelWorldFixture::SetUp();
    VoxelFirstScene& scene = Make(false);
    ASSERT_EQ(scene.SetupAtlasCollection(0, FilePath()), 0);
    scene.legacyObjects = &mTable;
    mHead = KmGetProjCore()->mHeads.mHeads[3];
    ASSERT_GE(mHead->GetRecordCount(), 2);
    // The atlas graph layer: LOD 0 has blocks of 16 voxels of size 2, two elements each along x.
    mHead->mAtlasGraphLayerIndex = mHead->CreateLayer("atlas/graph", 1, 2, 15, 4, 1);
    mGraph = mHead->GetLayerManager()->GetLayerSafe(mHead->mAtlasGraphLayerIndex);
    ASSERT_NE(mGraph, nullptr);
    mGraph->SetAttribBitExponent(8);
    // Content at the scan level min(0 + 3, 4 - 3) = 1: two voxels 64 apart along z.
    const database::LayerLod* lod = mHead->GetLodRecord(1).slots[_KmVPlotterHead::kSlotVolume].lod;
    ASSERT_NE(lod, nullptr);
    ASSERT_EQ(database::VoxelWriter::SetVoxel(*lod, 0, 0, 0), 0);
    ASSERT_EQ(database::VoxelWriter::SetVoxel(*lod, 0, 0, 64 << lod->GetLevel()), 0);
    // The atlas source the objects' entities show.
    int32_t encoder = -2;
    KmAabbI box = KmAabbI::Empty();
    ASSERT_GE(scene.BindVoxelDBGeometryToSource(3, encoder, box), 0);
  }
  // An element at BT (1, 2, 3) slot 0 of LOD 0, i.e. position (4, 5, 7).
  void WriteElement(uint8_t level, const KmAabbI& box)
  {
    _AtlasElm e{};
    e.bytes[0] = _AtlasElm::kPresent;
    e.bytes[2] = 4; // depth: LOD index 0 + 4
    e.bytes[3] = level;
    SetAtlasElementBox(e, box);
    database::BtHandle h;
    mGraph->GetBtForWrite(h, 0, {1, 2, 3});
    std::memcpy(h.GetMaskForWrite(), e.bytes, 32);
  }
  int32_t Bind(int32_t index, int32_t* entity)
  {
    GeometrySpec spec;
    spec.pathname = "hull";
    spec.collectionId = 3;
    spec.ownSource = false;
    spec.atlasObjectIndex = index;
    return mScene->BindVoxelDBGeometrySource(spec, entity);
  }
  LegacyAtlasObject& Object(int32_t index, const std::string& name)
  {
    LegacyAtlasObject& o = mTable.objects[index];
    o.name = name;
    o.object.extensions = &mExtension;
    return o;
  }
  uint32_t EntityCount() const
  {
    uint32_t n = 0;
    for (uint32_t e = 0; e < KERendVolume::KevvRenderer().EntityMan().slots.highWater; ++e)
      n += KERendVolume::KevvRenderer().GetEntity(int32_t(e)) != nullptr;
    return n;
  }

  ObjectTable mTable;
  _AtlasElmRef mRef{4, 5, 7, 3, 0};
  _KmLegacyObjExtension mExtension{_AtlasGraphAgent::kAtlasRefTag, &mRef, nullptr};
  _KmVPlotterHead* mHead = nullptr;
  database::ILayer* mGraph = nullptr;
  const KmAabbI mElementBox{{4, 5, 7}, {4 + 8192, 5 + 8192, 7 + 8192}};
};

TEST_F(AtlasBindTest, AnObjectBindsAtItsElementAndGeneratedHullsGetACapsule)
{
  WriteElement(0, mElementBox);
  Box3<int> scanned(true);
  mHead->GetContentAABBDcFast(scanned, 1, 1, true, nullptr, false);
  ASSERT_EQ(scanned.min.z, 0);
  ASSERT_GT(scanned.max.z, mElementBox.max[2]);
  struct Case
  {
    const char* name;
    int kind; // 0 capsule, 1 no occluder (-8192), 2 left alone
  };
  const Case cases[] = {
      {"generated_apc_hull", 0}, {"generated_apc_turret_2", 1}, {"generated_apc_wheel", 1}, {"crate", 2}};
  int32_t index = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object(index, c.name).transform.SetTranslation(7, TVector3<int>(1, 2, 3));
    int32_t entity = -1;
    ASSERT_EQ(Bind(index, &entity), 0);
    KERendVolume::_Entity* e = mScene->GetEntity(uint32_t(entity));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(KERendVolume::KevvRenderer().FindEntityOfLegacyObject(uint32_t(index)), entity);
    EXPECT_EQ(e->mTransformRec.pos, TVector3<int>(4, 5, 7));
    EXPECT_EQ(e->mTransformRec.collection_id, 3);
    EXPECT_EQ(e->mSceneTransform.kind, uint32_t(_KmTransform::kTranslation)) << "the object's own transform";
    EXPECT_EQ(e->mSceneTransform.Offset(), TVector3<int>(1, 2, 3));
    // Centred on the element, reaching as far as the content does on either side: the
    // content reaches far above the element's centre.
    const KmAabbI box = e->mBounds.aabb;
    const int32_t cz = (mElementBox.min[2] + mElementBox.max[2]) / 2;
    EXPECT_EQ(box.max[2], scanned.max.z);
    EXPECT_EQ(box.min[2], 2 * cz - scanned.max.z);

    const float* cap = e->mLightOccluder;
    if (c.kind == 1) {
      EXPECT_EQ(cap[7], -8192.0f);
    } else if (c.kind == 2) {
      auto fresh = std::make_unique<KERendVolume::_Entity>();
      fresh->Reset();
      EXPECT_EQ(std::memcmp(cap, fresh->mLightOccluder, sizeof fresh->mLightOccluder), 0) << "left as made";
    }
    ++index;
  }
  // The hull's capsule: the one fitted into the scanned content, shortened by half a metre
  // at its start and 0.7 m at its end, lowered by 0.7 m and widened by half a metre.
  const KERendVolume::_Entity* hull =
      mScene->GetEntity(uint32_t(KERendVolume::KevvRenderer().FindEntityOfLegacyObject(10)));
  ASSERT_NE(hull, nullptr);
  const int32_t corners[6] = {scanned.min.x, scanned.min.y, scanned.min.z, scanned.max.x, scanned.max.y, scanned.max.z};
  const KERendVolume::LightOccluderCapsule fit =
      KERendVolume::KevvRenderer().lightOccluders.MakeCapsuleFromAabb(corners);
  ASSERT_EQ(fit.direction[2], 1.0f) << "the content is longest along z";
  const float* cap = hull->mLightOccluder;
  const float expected[8] = {fit.start[0], fit.start[1] - 5734.4f, fit.start[2] + 4096.0f, 0, 0, 1,
                             fit.length - 4096.0f - 5734.4f, fit.radius + 4096.0f};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(cap[i], expected[i], 0.01f) << i;
}

TEST_F(AtlasBindTest, ObjectsWithoutAnElementFailAndLeaveNoEntity)
{
  kmtest::GLogCapture legacy;
  WriteElement(0, {{0, 0, 0}, {8192, 8192, 8192}}); // its corner is not the segment pointer's
  Object(1, "crate");
  int32_t entity = -1;
  EXPECT_EQ(Bind(1, &entity), 0);
  EXPECT_EQ(1u, legacy.Count("Warning: BindVoxelAtlasObjectEntity: ag_elm AABB position doesn't match that of the "
                             "db_segm_ptr - was the ag_elm AABB already shrunk to match the geometry inside?\n"));
  const uint32_t before = EntityCount();

  _AtlasElmRef nowhere{400, 0, 0, 3, 0};
  _KmLegacyObjExtension toNowhere{_AtlasGraphAgent::kAtlasRefTag, &nowhere, nullptr};
  _KmLegacyObjExtension untagged{7, &mRef, nullptr};
  Object(2, "crate").object.extensions = &untagged;
  Object(3, "crate").object.extensions = &toNowhere;
  struct Case
  {
    const char* what;
    int32_t index;
    const char* line; // null: none
  };
  const Case cases[] = {
      {"a free slot", 9, nullptr},
      {"no segment pointer", 2, nullptr},
      {"no element there", 3, "Error: _PrimVolumeIsectAgent::_GetIsect(..): db_segm_ptr points to non-existent atlas "
                              "elm!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    legacy.Clear();
    entity = -1;
    EXPECT_EQ(Bind(c.index, &entity), -1);
    EXPECT_EQ(entity, -1);
    if (c.line) {
      EXPECT_EQ(1u, legacy.Count(c.line)) << legacy.Text();
    } else {
      EXPECT_EQ(legacy.Text().find("atlas elm"), std::string::npos);
    }
    EXPECT_EQ(EntityCount(), before) << "the entity made for the object goes again";
  }
  // A level that names no layer of the collection.
  WriteElement(50, mElementBox);
  kmtest::ProcessLogCapture log;
  EXPECT_EQ(Bind(1, &entity), -1);
  EXPECT_TRUE(log.Contains("BindVoxelAtlasObjectEntity: the element's level 50 names no layer of collection #3"));
  EXPECT_EQ(EntityCount(), before);
}

} // namespace
} // namespace ke::studio
