// The scene's memory statistics for the panel and the legacy counter rows behind the
// script's log counters.
#include "Scene/Scene.h"

#include "Scene/MeshIndex.h"
#include "Scene/Object.h"
#include "Core/MemoryStats.h"

namespace ke::scene {

void Scene::GetMemoryStats(studio::MemoryStatsRecord& stats) const
{
  if (mRoot) {
    std::map<std::string, uint64_t> bytes, counts;
    mRoot->AddMemoryStatistics(bytes, counts);
    for (const auto& [name, b] : bytes) stats.AddMemory(name, b);
    for (const auto& [name, c] : counts) stats.AddCounter(name, c);
  }
  if (mMeshIndex) stats.AddMemory("Scene - Mesh Storage", mMeshIndex->GetMemoryFootprint());
  uint64_t sys = 64 * (mObjectsById.size() + mComponentsById.size()) + 48 * mVoxelDataSet.size() +
                 16 * mDirtyMeshes.capacity();
  for (const auto& [name, s] : mScriptProfileStats) sys += 160 + name.size();
  // No render-hook list and no client element list table exist here (nothing would fill
  // them): their shares (8 per reserved hook, 80 + 12 per reserved element) stay out.
  stats.AddMemory("Scene - Sys", sys);
  uint64_t pool = 8 * mVoxelPreloadQueue.size() + 88;
  uint64_t places = 0;
  for (const auto& [asset, entry] : mVoxelPreloads) {
    pool += 72;
    for (const auto& instance : entry.prepared)
      if (instance) pool += instance->GetMemoryFootprint();
    places += entry.prepared.size();
  }
  stats.AddMemory("Scene - VDR Pool", pool);
  stats.AddCounter("Scene - VDR Pooled Objects", places);
  // The legacy layer's total is the process's, not this scene's: the second scene asked
  // (client, then server) would count it twice.
  if (!stats.memory.count("Memory KE"))
    stats.AddMemory("Memory KE", DebugLegacyCodeMemLeakDetector::Measurement::MeasureNow(0.0).GetTotal());
}

std::vector<Scene::LegacyClassRow> Scene::CollectLegacyClassRows(const DebugLegacyCodeMemLeakDetector::Measurement& m)
{
  std::vector<LegacyClassRow> rows;
  auto add = [&](std::string name, const char* group, const DebugLegacyCodeMemLeakDetector::Measurement::ClassRec* r,
                 uint64_t value) {
    LegacyClassRow row;
    row.name = std::move(name);
    row.group = group;
    row.value = value;
    if (r) {
      row.hasRecord = true;
      row.objSize = r->objSize;
      row.allC = r->allC;
      row.usedC = r->usedC;
    }
    rows.push_back(std::move(row));
  };
  for (const auto& r : m.mTContClasses) {
    std::string name = r.name;
    for (size_t at; (at = name.find("class ")) != std::string::npos;) name.erase(at, 6);
    add("ke " + name, "legacy", &r, r.usedC);
  }
  static const char* kGeom[] = {"ke geom mCoders", "ke geom mSizedElmPages", "ke geom mSizedElms", "ke geom mEntities",
                                "ke geom mSources"};
  for (size_t i = 0; i < 5; ++i) add(kGeom[i], "geom", &m.mGeomClasses[i], m.mGeomClasses[i].usedC);
  for (const auto& r : m.mMiscClasses) add("ke misc " + r.name, "misc", &r, r.usedC);
  const DebugLegacyCodeMemLeakDetector::Sources& sources = DebugLegacyCodeMemLeakDetector::GetSources();
  add("Entity", "counter", nullptr, sources.entityCount ? sources.entityCount() : 0);
  if (sources.legacyObjectCount)
    if (const std::optional<uint64_t> objects = sources.legacyObjectCount()) add("VmObj2", "counter", nullptr, *objects);
  return rows;
}

} // namespace ke::scene
