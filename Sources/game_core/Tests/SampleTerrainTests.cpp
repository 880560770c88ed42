// The tools' road on the sample plexa's terrain: a ray from above, a paint
// stroke and a removal at the hit, then the ".km" export read back.
#include "game_core/Edit/KmDemoInteract.h"
#include "KmProjCore.h"

#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

// Ties one imported scene to the core and the plotter head that work on it. Load has to succeed
// before Lod is called: head stays null until then, and Lod dereferences the slot without a check.
struct Terrain
{
  std::unique_ptr<ke::database::LayerManager> db =
    ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
  std::unique_ptr<_KmProjCore> core = std::make_unique<_KmProjCore>();
  _KmVPlotterHead* head = nullptr;

  // scale: the power of two the studio's "kmfile-geometry-pot-scale" applies.
  bool Load(const std::string& path, int32_t scale)
  {
    Box3<int> box(true);
    if (!ke::database::ImportSceneFile(*db, path.c_str(), &box, nullptr)) return false;
    core->mHeads.Clear();
    head = new _KmVPlotterHead(0);
    // The head goes into slot 0 by hand and mCount says so; the ray query, the painting and the
    // removal are later given the core alone and find the terrain through it.
    core->mHeads.mHeads[0] = head;
    core->mHeads.mCount = 1;
    head->Init(0, nullptr, db.get(), nullptr);
    // A head without a level 0 volume lod counts as a failed load, so a test stops at its
    // ASSERT_TRUE instead of dereferencing null in Lod.
    if (head->PrepareRenderLayers(1) != 0 || !head->GetLodRecord(0).slots[0].lod) return false;
    if (scale) head->ScaleByPoT(scale);
    return true;
  }
  // The head was initialised with a pointer to db, so core goes first, while db still exists.
  ~Terrain() { core.reset(); }
  const ke::database::LayerLod& Lod(int32_t slot, int32_t lod) const { return *head->GetLodRecord(lod).slots[slot].lod; }
};

TEST(SampleTerrain, RayPaintRemoveExportAndReimport)
{
  const std::string src = std::string(KE_SOURCE_ROOT) + "/Data/Sdk/Plexa/Voxels/Terrain.km";
  Terrain t;
  ASSERT_TRUE(t.Load(src, 10));
  ASSERT_EQ(t.head->GetLodRecord(0).VoxelShift(), 10u) << "12.5 cm voxels";
  Box3<int> content(true);
  t.head->GetContentAABB(content, 0, 0, true, nullptr, nullptr, false);
  ASSERT_LE(content.min.x, content.max.x);
  // The sum is widened to 64 bits because two int corners can overflow when added.
  const float cx = float((int64_t(content.min.x) + content.max.x) / 2) + 0.5f;
  const float cz = float((int64_t(content.min.z) + content.max.z) / 2) + 0.5f;
  const float top = float(content.max.y) + 8192.0f;
  // The ray starts 8192 units, one metre, above the content and is long enough to end 8192 units
  // below it, so it crosses the whole column.
  const KmRayf ray{{cx, top, cz}, {0, -1, 0}, top - float(content.min.y) + 8192.0f};
  _PrimVolumeIsectAgent agent(t.core.get(), 0xFFFFFFFFu);
  const KESceneIsect::_VolumeIsectInfo hit = agent.Query(ray, ~0ull, 0, 2);
  ASSERT_EQ(hit.collection_id, 0);
  ASSERT_EQ(hit.lod_i, 0);
  const TVector3<int> at = hit.position;
  // The hit position is a voxel's centre while the reader wants its low corner, half a 1024-unit
  // voxel, 512, lower on each axis.
  ASSERT_TRUE(ke::database::VoxelReader::IsVoxelSet(t.Lod(0, 0), at.x - 512, at.y - 512, at.z - 512));

  // A 1 m stroke along x from the hit, 1 m thick, then a 0.5 m hole at the hit.
  Capsulef stroke;
  stroke.origin = {float(at.x), float(at.y), float(at.z)};
  stroke.dir = {1, 0, 0};
  stroke.length = 8192.0f;
  stroke.radius = 4096.0f;
  _DemoMatterParams paint;
  paint.colour[0] = 0.25f, paint.colour[1] = 0.5f, paint.colour[2] = 1.0f;
  Box3<int> col(true), mat(true), nrm(true);
  DemoPaintMatter(t.core.get(), &hit, hit.lod_i, stroke, paint, nullptr, &col, &mat, &nrm);
  ASSERT_LE(col.min.x, col.max.x) << "the stroke painted something";
  Capsulef hole = stroke;
  hole.length = 0.0f;
  hole.radius = 2048.0f;
  Box3<int> removed(true), recoloured(true);
  DemoRemoveMatter(t.core.get(), &hit, hit.lod_i, hole, nullptr, &removed, &recoloured);
  ASSERT_LE(removed.min.x, removed.max.x) << "the hole removed something";

  const auto dir = std::filesystem::temp_directory_path() / ("ke_matter_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "Terrain.km").string();
  ASSERT_EQ(ke::database::KmIEKmExportVScene(*t.db, out.c_str(), nullptr, nullptr), 0);

  Terrain back;
  // Scale 0 this time: the export was written after the scaling, so the shift of 10 has to come
  // from the file itself.
  ASSERT_TRUE(back.Load(out, 0));
  EXPECT_EQ(back.head->GetLodRecord(0).VoxelShift(), 10u);
  const uint32_t word = KmDemoColorWord(paint.colour);
  const ke::database::LayerLod& v0 = t.Lod(_KmVPlotterHead::kSlotVolume, 0);
  const ke::database::LayerLod& v1 = back.Lod(_KmVPlotterHead::kSlotVolume, 0);
  const ke::database::LayerLod& c1 = back.Lod(_KmVPlotterHead::kSlotColor32, 0);
  const ke::database::LayerLod& c0 = t.Lod(_KmVPlotterHead::kSlotColor32, 0);
  int holeVoxels = 0, paintedVoxels = 0, paintedBefore = 0; // painted words on voxels still set
  // Steps one 1024-unit voxel at a time. The hole's radius of 2048 lies within the stroke's 4096,
  // so the stroke's z range covers both.
  for (int z = col.min.z; z < col.max.z; z += 1024)
    for (int y = std::min(col.min.y, removed.min.y); y < std::max(col.max.y, removed.max.y); y += 1024)
      for (int x = std::min(col.min.x, removed.min.x); x < col.max.x; x += 1024) {
        const float c[3] = {x + 512.0f, y + 512.0f, z + 512.0f};
        const bool set = ke::database::VoxelReader::IsVoxelSet(v1, x, y, z);
        EXPECT_EQ(set, ke::database::VoxelReader::IsVoxelSet(v0, x, y, z)) << x << "," << y << "," << z;
        paintedBefore += set && ke::database::VoxelReader::GetAttrib32(c0, x, y, z, 0) == word;
        if (KmCapsuleHasPoint(hole, c)) {
          EXPECT_FALSE(set);
          ++holeVoxels;
        } else if (set && ke::database::VoxelReader::GetAttrib32(c1, x, y, z, 0) == word) {
          ++paintedVoxels;
        }
      }
  EXPECT_GT(holeVoxels, 0);
  EXPECT_GT(paintedBefore, 0);
  // Voxels in the hole are unset and drop out of both counts, so equal counts mean that as many
  // painted words came back as were exported.
  EXPECT_EQ(paintedVoxels, paintedBefore);
  std::filesystem::remove_all(dir);
}

} // namespace
