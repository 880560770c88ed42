// Statistics tables the "Server" script table returns: one client's asset transfer state
// and the prefab insert timings. Every table is built fresh at each call.
#include "Server.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/AssetSync.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"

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

} // namespace ke::studio
