// Statistics tables the "Server" script table returns: one client's asset transfer state,
// the prefab insert timings and the voxel world's streaming slots and collections. Every
// table is built fresh at each call.
#include "Server.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/AssetSync.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Studio/Kelvane/FirstScene.h"
#include "game_core/KmVolumeDbInfo.h"
#include "game_core/Streaming/KmTrafficStats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace ke::studio {

namespace {

const char* SendStateName(uint8_t state)
{
  switch (state) {
  case 1: return "sending";
  case 2: return "sent";
  case 3: return "registered";
  default: return "queued";
  }
}

std::string TypeName(uint16_t type)
{
  const char* name = KETypeGetName(type);
  return name && *name ? name : "Invalid";
}

// Unsigned counters past the signed range would turn negative in Lua.
int64_t LuaCount(uint64_t value)
{
  if (value > uint64_t(std::numeric_limits<int64_t>::max()))
    throw std::runtime_error("integer value will be misrepresented in lua");
  return static_cast<int64_t>(value);
}

// A 0..1 ratio as a percentage: plus 0.5, then truncated.
int64_t RoundedPercent(float ratio)
{
  const double pct = double(ratio) * 100.0 + 0.5;
  return std::isfinite(pct) ? static_cast<int64_t>(std::clamp(pct, -1e15, 1e15)) : 0;
}

int64_t TruncatedPercent(float ratio)
{
  const double pct = double(ratio) * 100.0;
  return std::isfinite(pct) ? static_cast<int64_t>(std::clamp(pct, -1e15, 1e15)) : 0;
}

double FiniteOr(double value, double fallback)
{
  return std::isfinite(value) ? value : fallback;
}

} // namespace

lb::Object Server::LuaGetAssetSyncStatus(lua_State* L, uint64_t clientId)
{
  std::shared_ptr<ClientContext> context = GetClientContext(clientId);
  if (!context) {
    lua_pushnil(L);
    lb::Object nil(L, -1);
    lua_pop(L, 1);
    return nil;
  }
  std::vector<AssetSync::AssetStatus> records;
  context->GetAssetSync().GetStatus(records);
  lb::Table assets = lb::NewTable(L, static_cast<int>(records.size()), 0);
  int64_t n = 0;
  std::unordered_set<Guid> listed;
  auto add = [&](const Guid& id, const std::string& path, const std::string& source, uint16_t type, double size,
                 const char* state, bool highPrio, int64_t position, double progress, double age) {
    lb::Table entry = lb::NewTable(L, 0, 11);
    entry.Set("id", id.ToString());
    entry.Set("priority", static_cast<int64_t>(GetAssetSyncPriority(id)));
    entry.Set("path", path);
    entry.Set("source", source);
    entry.Set("type", TypeName(type));
    entry.Set("size", size);
    entry.Set("state", state);
    entry.Set("highPrio", highPrio);
    entry.Set("position", position);
    entry.Set("progress", progress);
    entry.Set("age", age);
    assets.Set(++n, entry);
  };
  for (const AssetSync::AssetStatus& r : records) {
    listed.insert(r.mId);
    const bool timed = r.mState == 2 || r.mState == 3;
    add(r.mId, r.mRelPath, r.mSourceName, r.mType, static_cast<double>(r.mSize), SendStateName(r.mState),
        r.mHighPriority != 0, r.mState == 0 ? static_cast<int64_t>(r.mPosition) : 0,
        r.mState == 1 ? static_cast<double>(r.mProgress) : 0.0, timed ? r.mTime : 0.0);
  }
  for (const AssetPtr& asset : context->GetOfferedAndHeld()) {
    if (!asset || asset->IsDeleted() || !listed.insert(asset->mId).second) continue;
    const uint64_t size = FileSystem::GetFileSize(FilePath(asset->mFilePath));
    add(asset->mId, asset->mRelPath, asset->GetSource() ? asset->GetSource()->mName : std::string(), asset->mType,
        size == UINT64_MAX ? 0.0 : static_cast<double>(size), "up to date", false, 0, 0.0, 0.0);
  }
  lb::Table out = lb::NewTable(L, 0, 2);
  out.Set("helloAnswered", context->HasAnsweredHello());
  out.Set("assets", assets);
  return out;
}

lb::Table Server::LuaGetInsertPrefabStats(lua_State* L) const
{
  lb::Table out = lb::NewTable(L, static_cast<int>(mInsertPrefabStats.size()), 0);
  int64_t n = 0;
  for (const auto& [name, s] : mInsertPrefabStats) {
    const double count = s.count > 0 ? static_cast<double>(s.count) : 1.0;
    lb::Table row = lb::NewTable(L, 0, 8);
    row.Set("name", name);
    row.Set("cnt", s.count);
    row.Set("lasttime", s.lastTotalSeconds);
    row.Set("lastobjtime", s.lastObjectSeconds);
    row.Set("lastinittime", s.lastInitSeconds);
    row.Set("time", s.totalSeconds / count);
    row.Set("objtime", s.totalObjectSeconds / count);
    row.Set("inittime", s.totalInitSeconds / count);
    out.Set(++n, row);
  }
  return out;
}

lb::Table Server::LuaGetStreamingStats(lua_State* L)
{
  std::vector<StreamingSlotStats> slots;
  if (mWorld) mWorld->GetStreamingSlotStats(slots);
  lb::Table out = lb::NewTable(L, static_cast<int>(slots.size()), 0);
  int64_t n = 0;
  for (const StreamingSlotStats& slot : slots) {
    const int64_t freq = RoundedPercent(slot.freqRatio);
    const int64_t data = RoundedPercent(slot.dataRatio);
    const int64_t lag = RoundedPercent(slot.lagRatio);
    lb::Table row = lb::NewTable(L, 0, 11);
    row.Set("clientID", LuaCount(slot.clientId));
    row.Set("stallingSendBPS", slot.stallingSendBPS);
    row.Set("freqRatioPct", freq);
    row.Set("dataRatioPct", data);
    row.Set("lagRatioPct", lag);
    row.Set("finalRatioPct", std::min({freq, data, lag}));
    row.Set("senderRecvLagDeviation", static_cast<int64_t>(static_cast<int32_t>(slot.lagDeviation / 1000)));
    row.Set("senderRecvLagMultPct", TruncatedPercent(slot.lagMult));
    row.Set("senderRecvLagDeviationFlowState", kmstreaming::FlowControl::GetConnectionStateName(slot.lagState, false));
    row.Set("senderRecvFreqMultPct", TruncatedPercent(slot.freqMult));
    row.Set("senderRecvFreqFlowState", kmstreaming::FlowControl::GetConnectionStateName(slot.freqState, false));
    out.Set(++n, row);
  }
  return out;
}

lb::Table Server::LuaGetVolumeDbInfo(lua_State* L)
{
  // Without a voxel world the collection registry is read directly: what is registered
  // is listed all the same.
  std::vector<VolumeCollectionInfo> collections;
  if (mWorld) mWorld->GetVolumeDbInfo(collections);
  else KmCollectVolumeDbInfo(collections);
  lb::Table out = lb::NewTable(L, static_cast<int>(collections.size()), 0);
  int64_t n = 0;
  for (const VolumeCollectionInfo& c : collections) {
    lb::Table row = lb::NewTable(L, 0, 5);
    row.Set("collectionId", static_cast<int64_t>(c.id));
    row.Set("name", c.name);
    row.Set("penC", static_cast<int64_t>(c.penCount));
    lb::Table pens = lb::NewTable(L, static_cast<int>(c.pens.size()), 0);
    for (size_t p = 0; p < c.pens.size(); ++p) {
      const VolumePenInfo& pen = c.pens[p];
      lb::Table penRow = lb::NewTable(L, 0, 3);
      penRow.Set("penIndex", static_cast<int64_t>(p));
      lb::Table layers = lb::NewTable(L, static_cast<int>(pen.layers.size()), 0);
      int64_t k = 0;
      for (const VolumeDescriptorInfo& d : pen.layers) {
        lb::Table entry = lb::NewTable(L, 0, 7);
        entry.Set("ldescrIndex", static_cast<int64_t>(d.index));
        entry.Set("layerIdx", static_cast<int64_t>(d.layerIdx));
        entry.Set("lodIndex", static_cast<int64_t>(d.lodIndex));
        if (!d.consistent) {
          entry.Set("error", "Pen layer consistency check failed - was DB reloaded while ph was not re-initialized "
                             "after?");
        } else {
          entry.Set("layerName", d.layerName);
          if (d.hasLod) {
            entry.Set("btC", LuaCount(d.btCount));
            if (d.btCount > uint64_t(std::numeric_limits<int64_t>::max()) / 64)
              throw std::runtime_error("integer value will be misrepresented in lua");
            entry.Set("approxSizeBytes", static_cast<int64_t>(d.btCount * 64));
          } else {
            entry.Set("error", "Pen LOD not initialized - DB initialized badly, corrupted or not loaded fully?");
          }
        }
        layers.Set(++k, entry);
      }
      penRow.Set("layers", layers);
      penRow.Set("unusedLDescrC", static_cast<int64_t>(pen.unusedCount));
      pens.Set(static_cast<int64_t>(p + 1), penRow);
    }
    row.Set("pens", pens);
    if (c.penOutOfRange) row.Set("error", "Pen index " + std::to_string(c.pens.size()) + " out of range");
    out.Set(++n, row);
  }
  return out;
}

lb::Table Server::LuaGetVolumeDbStats(lua_State* L)
{
  lb::Table out = lb::NewTable(L, 4, 0);
  if (!mScene || !mWorld) return out;
  int64_t n = 0;
  for (uint32_t id = 0; id < 4; ++id) {
    CollectionMemoryUsageInfo m{};
    CollectionPerfCounters c{};
    const bool hasMemory = mWorld->GetCollectionMemoryUsageInfo(id, m);
    const bool hasPerf = mWorld->GetCollectionPerfCounters(id, c);
    if (!hasMemory && !hasPerf) continue;
    lb::Table row = lb::NewTable(L, 0, 4);
    row.Set("collectionId", static_cast<int64_t>(id));
    std::string name;
    if (mWorld->GetCollectionName(id, name)) row.Set("name", name);
    if (hasMemory) {
      lb::Table mem = lb::NewTable(L, 0, 13);
      mem.Set("currentLoad", LuaCount(m.currentLoad));
      mem.Set("peakLoad", LuaCount(m.peakLoad));
      mem.Set("totalLoad", LuaCount(m.totalLoad));
      mem.Set("currentBlockCount", LuaCount(m.currentBlockCount));
      mem.Set("peakBlockCount", LuaCount(m.peakBlockCount));
      mem.Set("totalBlockCount", LuaCount(m.totalBlockCount));
      mem.Set("currentBTSize", LuaCount(m.currentBTSize));
      mem.Set("peakBTSize", LuaCount(m.peakBTSize));
      mem.Set("totalBTSize", LuaCount(m.totalBTSize));
      mem.Set("currentElmSize", LuaCount(m.currentElmSize));
      mem.Set("peakElmSize", LuaCount(m.peakElmSize));
      mem.Set("totalElmSize", LuaCount(m.totalElmSize));
      mem.Set("btDictionarySize", LuaCount(m.btDictionarySize));
      row.Set("mem", mem);
    }
    if (hasPerf) {
      lb::Table perf = lb::NewTable(L, 0, 19);
      perf.Set("pageAccessCount", LuaCount(c.pageAccessCount));
      perf.Set("pageHitCount", LuaCount(c.pageHitCount));
      perf.Set("pageMissCount", LuaCount(c.pageMissCount));
      perf.Set("pageHitRatio", FiniteOr(c.pageHitRatio, 1.0));
      perf.Set("pageMissRatio", FiniteOr(c.pageMissRatio, 0.0));
      perf.Set("pageEvictCount", LuaCount(c.pageEvictCount));
      perf.Set("pageDiskReadCount", LuaCount(c.pageDiskReadCount));
      perf.Set("pageDiskReadDurationMinMs", c.pageDiskReadDurationMinMs);
      perf.Set("pageDiskReadDurationMaxMs", c.pageDiskReadDurationMaxMs);
      perf.Set("pageDiskReadAvgDurationMs", FiniteOr(c.pageDiskReadAvgDurationMs, 0.0));
      perf.Set("pageDiskReadTotalDurationMs", c.pageDiskReadTotalDurationMs);
      perf.Set("pageDiskWriteCount", LuaCount(c.pageDiskWriteCount));
      perf.Set("pageDiskWriteDurationMinMs", c.pageDiskWriteDurationMinMs);
      perf.Set("pageDiskWriteDurationMaxMs", c.pageDiskWriteDurationMaxMs);
      perf.Set("pageDiskWriteAvgDurationMs", FiniteOr(c.pageDiskWriteAvgDurationMs, 0.0));
      perf.Set("pageDiskWriteTotalDurationMs", c.pageDiskWriteTotalDurationMs);
      perf.Set("currentAccessorCount", LuaCount(c.currentAccessorCount));
      perf.Set("peakAccessorCount", LuaCount(c.peakAccessorCount));
      row.Set("perf", perf);
    }
    out.Set(++n, row);
  }
  return out;
}

} // namespace ke::studio
