// Collection statistics: queries by id, the per-frame values in the statistics registry,
// the preferred load and the memory report.
#include "VoxelFirstScene.h"

#include "LinesObject.h"
#include "VPuzzleObject.h"
#include "kmLegacyScene/VmScene.h"

#include "Core/Log/KELog.h"
#include "Core/MemoryStats.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Database/Private/LayerManager.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <cmath>
#include <cstring>
#include <string>

namespace ke::studio {

namespace {

// The manager of a valid id's slot (null when empty); an id above 3 is reported.
database::LayerManager* CollectionManager(uint32_t id)
{
  // The id is unsigned, so a negative number converted by a caller arrives as a large one and is
  // refused here too.
  if (id > 3) {
    KE_LOG_WARN("Invalid collection id : {}", id);
    return nullptr;
  }
  return KmGetVmScene().GetCollection(int32_t(id));
}

// Starts the clock on construction and holds the settings the queries below share. The throttle is
// not among them: each function has to assign its own static one right after construction, so that
// their reports are throttled separately.
struct QueryGuard
{
  explicit QueryGuard(const char* info, double maxTime)
  {
    guard.start = ScopeTimeGuard::Now();
    guard.maxTime = maxTime;
    guard.initialReportInterval = 5.0;
    guard.info = info;
  }
  ScopeTimeGuard guard;
};

// Converts before subtracting, since the unsigned difference would wrap when a value falls: 3
// against 5 gives 2, not a number near 2^64.
double AbsDiff(uint64_t a, uint64_t b)
{
  return std::fabs(double(a) - double(b));
}

// Keeps NaN and infinity out of the registry, for averages that have no finite value.
double Finite(double v)
{
  return std::isfinite(v) ? v : 0.0;
}

} // namespace

// Returns false for an invalid id or an empty slot and then leaves info as it was.
bool VoxelFirstScene::GetCollectionMemoryUsageInfo(uint32_t id, CollectionMemoryUsageInfo& info)
{
  static ScopeTimeGuard::Throttle sThrottle;
  QueryGuard q("GetCollectionMemoryUsageInfo", 0.01);
  q.guard.throttle = &sThrottle;
  database::LayerManager* manager = CollectionManager(id);
  if (!manager) return false;
  uint64_t values[13];
  manager->GetMemoryUsageInfo(values);
  // The values are copied by position, so the struct must begin with these 13 64-bit fields in the
  // order GetMemoryUsageInfo writes them. Adding or moving a field there without changing the
  // manager's order would shift the statistics without a compile error.
  std::memcpy(&info, values, sizeof values);
  return true;
}

bool VoxelFirstScene::GetCollectionPerfCounters(uint32_t id, CollectionPerfCounters& c)
{
  static ScopeTimeGuard::Throttle sThrottle;
  QueryGuard q("GetCollectionPerfCounters", 0.01);
  q.guard.throttle = &sThrottle;
  database::LayerManager* manager = CollectionManager(id);
  if (!manager) return false;
  database::PageStats s{};
  manager->GetPerfCounters(s);
  // Filled by position as well: this list must follow the declaration order of
  // CollectionPerfCounters. Two swapped fields of the same type would still compile and show up
  // under each other's names.
  c = {s.accesses,   s.hits,       s.misses,      s.hitRatio,    s.missRatio,    s.evicts,
       s.diskReads,  s.readMinMs,  s.readMaxMs,   s.readAvgMs,   s.readTotalMs,  s.diskWrites,
       s.writeMinMs, s.writeMaxMs, s.writeAvgMs,  s.writeTotalMs, s.accessors,   s.peakAccessors};
  return true;
}

// An invalid id and an empty slot both give 0, so the result alone does not tell them from a
// preferred load of 0.
uint64_t VoxelFirstScene::GetCollectionPreferredLoad(uint32_t id)
{
  database::LayerManager* manager = CollectionManager(id);
  return manager ? manager->GetPreferredLoad() : 0;
}

// Does nothing when the slot is empty; an id above 3 leaves a warning in the log.
void VoxelFirstScene::SetCollectionPreferredLoad(uint32_t id, uint64_t load)
{
  if (database::LayerManager* manager = CollectionManager(id)) manager->SetPreferredLoad(load);
}

// Publishes the current values and their change since the previous call. The "per Frame" names
// hold just when this runs once a frame: a second call in the same frame would compare against
// values stored moments before and show changes near zero.
void VoxelFirstScene::UpdateProfiling()
{
  static ScopeTimeGuard::Throttle sThrottle;
  QueryGuard q("UpdateProfiling", 0.0005);
  q.guard.throttle = &sThrottle;
  // The four ids are those CollectionManager accepts, so this loop does not raise its warning.
  for (uint32_t id = 0; id < 4; ++id) {
    const std::string prefix = "Database/Collection " + std::to_string(id) + "/";
    // The registry takes floats, so whole numbers above 2^24 (16777216) are rounded; differences
    // are therefore formed from the full values before they come here.
    auto set = [&prefix](const char* name, double value) { KELog::SetValue(prefix + name, float(value)); };

    CollectionMemoryUsageInfo m{};
    if (GetCollectionMemoryUsageInfo(id, m)) {
      const CollectionMemoryUsageInfo& p = previousMemoryUsage[id];
      set("Current Load", double(m.currentLoad));
      set("Peak Load", double(m.peakLoad));
      set("Total Load", double(m.totalLoad));
      set("Load Change per Frame", AbsDiff(m.currentLoad, p.currentLoad));
      set("Current Block Count", double(m.currentBlockCount));
      set("Peak Block Count", double(m.peakBlockCount));
      set("Total Block Count", double(m.totalBlockCount));
      set("Block Count Change per Frame", AbsDiff(m.currentBlockCount, p.currentBlockCount));
      set("Current BT Size", double(m.currentBTSize));
      set("Peak BT Size", double(m.peakBTSize));
      set("Total BT Size", double(m.totalBTSize));
      set("BT Size Change per Frame", AbsDiff(m.currentBTSize, p.currentBTSize));
      set("Current Elm Size", double(m.currentElmSize));
      set("Peak Elm Size", double(m.peakElmSize));
      set("Total Elm Size", double(m.totalElmSize));
      set("Elm Size Change per Frame", AbsDiff(m.currentElmSize, p.currentElmSize));
      set("BT Dictionary Size", double(m.btDictionarySize));
      // Stored after the last use of p, which refers to this same element; storing earlier would
      // make each change zero. A collection that cannot be read keeps its old entry, so the next
      // change spans the whole gap.
      previousMemoryUsage[id] = m;
    }

    CollectionPerfCounters c{};
    if (GetCollectionPerfCounters(id, c)) {
      const CollectionPerfCounters& p = previousPerfCounters[id];
      // These are unsigned differences and rely on counters that do not fall between calls. If
      // accesses go from 1000 to 1250, hits from 900 to 1140 and misses from 100 to 110, the frame
      // has 250 accesses and ratios of 96% and 4%. A frame without accesses shows 100% hits and 0%
      // misses, which avoids dividing by zero.
      const uint64_t accesses = c.pageAccessCount - p.pageAccessCount;
      const uint64_t hits = c.pageHitCount - p.pageHitCount;
      const uint64_t misses = c.pageMissCount - p.pageMissCount;
      const uint64_t reads = c.pageDiskReadCount - p.pageDiskReadCount;
      const uint64_t writes = c.pageDiskWriteCount - p.pageDiskWriteCount;
      set("Page Access Count", double(c.pageAccessCount));
      set("Page Access Count per Frame", double(accesses));
      set("Page Hit Count", double(c.pageHitCount));
      set("Page Hit Count per Frame", double(hits));
      set("Page Miss Count", double(c.pageMissCount));
      set("Page Miss Count per Frame", double(misses));
      set("Page Hit Ratio", c.pageHitRatio * 100.0);
      set("Page Hit Ratio per Frame", (accesses ? double(hits) / double(accesses) : 1.0) * 100.0);
      set("Page Miss Ratio", c.pageMissRatio * 100.0);
      set("Page Miss Ratio per Frame", (accesses ? double(misses) / double(accesses) : 0.0) * 100.0);
      set("Page Evict Count", double(c.pageEvictCount));
      set("Page Evict Count per Frame", double(c.pageEvictCount - p.pageEvictCount));
      set("Page Disk Read Count", double(c.pageDiskReadCount));
      set("Page Disk Read Count per Frame", double(reads));
      set("Page Disk Read Min Duration", c.pageDiskReadDurationMinMs);
      set("Page Disk Read Max Duration", c.pageDiskReadDurationMaxMs);
      set("Page Disk Read Avg Duration", Finite(c.pageDiskReadAvgDurationMs));
      set("Page Disk Read Avg Duration per Frame",
          reads ? (c.pageDiskReadTotalDurationMs - p.pageDiskReadTotalDurationMs) / double(reads) : 0.0);
      set("Page Disk Write Count", double(c.pageDiskWriteCount));
      set("Page Disk Write Count per Frame", double(writes));
      set("Page Disk Write Min Duration", c.pageDiskWriteDurationMinMs);
      set("Page Disk Write Max Duration", c.pageDiskWriteDurationMaxMs);
      set("Page Disk Write Avg Duration", Finite(c.pageDiskWriteAvgDurationMs));
      set("Page Disk Write Avg Duration per Frame",
          writes ? (c.pageDiskWriteTotalDurationMs - p.pageDiskWriteTotalDurationMs) / double(writes) : 0.0);
      set("Current Accessor Count", double(c.currentAccessorCount));
      set("Peak Accessor Count", double(c.peakAccessorCount));
      set("Accessor Count Change per Frame", AbsDiff(c.currentAccessorCount, p.currentAccessorCount));
      // As with the memory values, this must follow the last read through p.
      previousPerfCounters[id] = c;
    }
  }
  // The share of examined entity roots that were not updated: 200 examined and 50 updated give
  // 0.75. The divisor is at least 1, so a frame that examined none does not divide by zero. The
  // subtraction is unsigned and needs updated to stay at or below examined.
  const uint64_t a = entityRootsExamined, b = entityRootsUpdated;
  KELog::SetValue("Dev/RAPrep/EntityRootNodeUpdateStats", float(a - b) / float(a > 1 ? a : 1));
}

// Adds to whatever the two tables already hold, so a caller who wants this world's figures alone
// must pass empty ones. The debug row is written even when there are no debug objects, with 0
// added.
void VoxelFirstScene::CollectMemoryUsage(std::map<std::string, uint64_t>& memoryTable,
                                         std::map<std::string, uint64_t>& countTable)
{
  if (voxelObject) voxelObject->GetGPUResourceUsage(memoryTable, countTable);
  uint64_t debugBytes = 0;
  if (debugLines) debugBytes += debugLines->GetSizeInBytes();
  if (debugText) debugBytes += debugText->GetSizeInBytes();
  if (debugPrims) debugBytes += debugPrims->GetSizeInBytes();
  if (debugExtra) debugBytes += debugExtra->GetSizeInBytes();
  memoryTable["Debug Draw"] += debugBytes;

  _KmProjCore* core = KmGetProjCore();
  for (uint32_t id = 0; id < 4; ++id) {
    CollectionMemoryUsageInfo m{};
    if (!GetCollectionMemoryUsageInfo(id, m)) continue;
    // A slot can have a manager and still hold nothing; such a collection gets no row.
    if (m.currentLoad + m.btDictionarySize == 0 && m.currentBlockCount == 0) continue;
    // The core may be absent, its head list shorter than four, or an entry null; the row is then
    // named by the id, as in "collection 2".
    const _KmVPlotterHead* head =
        core && int32_t(id) < core->mHeads.mCount ? core->mHeads.mHeads[id] : nullptr;
    const std::string name = head ? head->GetName() : "collection " + std::to_string(id);
    const std::string label = "Voxel DB (" + name + ")";
    // Rows are keyed by head name, so two collections with the same name are summed in one row.
    memoryTable[label] += m.currentLoad + m.btDictionarySize;
    countTable[label] += m.currentBlockCount;
  }
}

// Seeds working tables from the record, lets CollectMemoryUsage add to them, then writes the
// totals back.
void VoxelFirstScene::AddMemoryStats(MemoryStatsRecord& record)
{
  std::map<std::string, uint64_t> memory(record.memory.begin(), record.memory.end());
  std::map<std::string, uint64_t> counts(record.counters.begin(), record.counters.end());
  CollectMemoryUsage(memory, counts);
  // The totals already include what the record held, so existing rows are assigned, not added to.
  // A record with 100 bytes of "Debug Draw" and 40 more collected gives 140 here; adding would
  // give 240. Names new to the record go through its Add methods.
  for (const auto& [name, bytes] : memory) {
    const auto it = record.memory.find(name);
    if (it == record.memory.end())
      record.AddMemory(name, bytes);
    else
      it->second = bytes;
  }
  for (const auto& [name, count] : counts) {
    const auto it = record.counters.find(name);
    if (it == record.counters.end())
      record.AddCounter(name, count);
    else
      it->second = count;
  }
}

} // namespace ke::studio
