#include "ClientWorldsBudget.h"

#include "ClientScriptRules.h"
#include "ClientWorldFolders.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Scene/ConfigStore.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

namespace ke::studio {

namespace {

uint64_t TotalBudgetBytes()
{
  constexpr std::string_view key = KE_SETTING("Network/WorldStoresTotalMiB");
  const float mib = GetFloatSetting(key, static_cast<float>(WorldsBudget::kDefaultTotalMiB));
  if (std::isfinite(mib) && mib >= 0.0f && mib <= 1e12f) return static_cast<uint64_t>(mib) << 20;
  KE_LOG_WARN("Client: setting '{}' is not a number of MiB, using {}", key, WorldsBudget::kDefaultTotalMiB);
  return WorldsBudget::kDefaultTotalMiB << 20;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

} // namespace

void WorldsBudget::Hook(AssetSync::UploadQuota& quota, const FilePath& userData)
{
  const FilePath settings = userData.Join(quota.mWorldName + ".keConfig");
  uint64_t settingsBytes = settings.IsFile() ? FileSystem::GetFileSize(settings) : 0;
  if (settingsBytes == UINT64_MAX) settingsBytes = 0;
  // A world over the network writes its settings file as its scripts save, past any check
  // here: it counts at what its settings quota lets it grow to.
  const std::vector<WorldFolders::ListedWorld> listed = WorldFolders::ListedWorlds(userData);
  const bool named = std::any_of(listed.begin(), listed.end(),
                                 [&](const WorldFolders::ListedWorld& w) { return w.folder == quota.mWorldName; });
  if (named && ProgramSettings::ScriptsAreAWorlds()) {
    using Caps = ScriptObjectCaps;
    using scene::ConfigMap;
    const uint64_t keys = Caps::CapSetting(KE_SETTING(ConfigMap::kMaxWorldKeysKey), ConfigMap::kDefaultMaxWorldKeys);
    const uint64_t bytes =
      Caps::CapSetting(KE_SETTING(ConfigMap::kMaxWorldMBKey), ConfigMap::kDefaultMaxWorldMB, uint64_t(1) << 20);
    settingsBytes = std::max(settingsBytes, SaturatingAdd(bytes, SaturatingMul(keys, kSettingsBytesPerKey)));
  }
  auto budget = std::make_shared<WorldsBudget>(userData, quota.mWorldName, TotalBudgetBytes(), quota.mStoredBytesLimit,
                                               settingsBytes);
  budget->Limit(quota);
  quota.mMakeRoom = [budget](AssetSync::UploadQuota& q, uint64_t bytes) { budget->MakeRoom(q, bytes); };
  // The room the folder and the settings file take now, not only once a file asks for it.
  budget->MakeRoom(quota, 0);
}

WorldsBudget::WorldsBudget(FilePath userData, const std::string& currentName, uint64_t totalBytes, uint64_t serverLimit,
                           uint64_t currentSettings)
    : mUserData(std::move(userData)), mCurrentName(currentName), mTotalBytes(totalBytes), mServerLimit(serverLimit),
      mServerBytes(currentSettings)
{
  std::vector<WorldFolders::ListedWorld> listed = WorldFolders::ListedWorlds(mUserData);
  std::string server;
  bool currentListed = false;
  for (const WorldFolders::ListedWorld& world : listed)
    if (world.folder == mCurrentName) {
      server = WorldFolders::ServerOf(world.world);
      currentListed = true;
    }
  // A server counts as one: its worlds go together in the order of its last join.
  std::map<std::string, size_t> lastJoin;
  for (size_t i = 0; i < listed.size(); ++i) lastJoin[WorldFolders::ServerOf(listed[i].world)] = i;
  std::vector<std::pair<size_t, Other>> others;
  for (size_t i = 0; i < listed.size(); ++i) {
    WorldFolders::ListedWorld& world = listed[i];
    if (world.folder == mCurrentName) continue;
    const std::string of = WorldFolders::ServerOf(world.world);
    Other other{std::move(world.folder), std::move(world.world), 0, currentListed && of == server};
    other.bytes = WorldFolders::FolderBytes(mUserData.Join(other.folder));
    const FilePath store = mUserData.Join(other.folder + ".keConfig");
    const uint64_t storeBytes = store.IsFile() ? FileSystem::GetFileSize(store) : 0;
    if (storeBytes != UINT64_MAX) other.bytes = SaturatingAdd(other.bytes, storeBytes);
    uint64_t& sum = other.sameServer ? mServerBytes : mElsewhere;
    sum = SaturatingAdd(sum, other.bytes);
    const size_t order = other.sameServer ? 0 : lastJoin[of] + 1;
    others.emplace_back(order, std::move(other));
  }
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : others) mOthers.push_back(std::move(entry.second));
  // Shared by every world and never one world's to lose: counted, never removed here.
  mElsewhere = SaturatingAdd(mElsewhere, WorldFolders::FolderBytes(mUserData.Join("Common Assets")));
}

void WorldsBudget::Counted(size_t gone, uint64_t& server, uint64_t& elsewhere) const
{
  server = mServerBytes;
  elsewhere = mElsewhere;
  for (size_t i = 0; i < gone && i < mOthers.size(); ++i) {
    uint64_t& from = mOthers[i].sameServer ? server : elsewhere;
    from -= std::min(from, mOthers[i].bytes);
  }
}

void WorldsBudget::Limit(AssetSync::UploadQuota& quota) const
{
  const uint64_t serverLeft = mServerLimit > mServerBytes ? mServerLimit - mServerBytes : 0;
  const uint64_t used = SaturatingAdd(mServerBytes, mElsewhere);
  const uint64_t totalLeft = mTotalBytes > used ? mTotalBytes - used : 0;
  quota.mStoredBytesLimit = std::min(serverLeft, totalLeft);
}

bool WorldsBudget::Fits(size_t gone, uint64_t wanted) const
{
  // Not against the limit, which stops at 0: a server whose other ids and settings files
  // alone are past its quota is over it before the world stores anything.
  uint64_t server = 0, elsewhere = 0;
  Counted(gone, server, elsewhere);
  const uint64_t ofServer = SaturatingAdd(wanted, server);
  return ofServer <= mServerLimit && SaturatingAdd(ofServer, elsewhere) <= mTotalBytes;
}

void WorldsBudget::MakeRoom(AssetSync::UploadQuota& quota, uint64_t bytes)
{
  const uint64_t wanted = SaturatingAdd(quota.mStoredBytes, bytes);
  while (!Fits(0, wanted) && !mOthers.empty()) {
    // The fewest removals, in their order, after which it fits; none when no number of
    // them would let it fit (a removal that cannot help takes a world for nothing).
    size_t needed = 0;
    for (size_t gone = 1; gone <= mOthers.size() && needed == 0; ++gone)
      if (Fits(gone, wanted)) needed = gone;
    if (needed == 0) return;
    // Which bound holds it back: its server's quota, or the budget of all worlds.
    const bool serverBound = SaturatingAdd(wanted, mServerBytes) > mServerLimit;
    const Other other = std::move(mOthers.front());
    mOthers.erase(mOthers.begin());
    if (!WorldFolders::Forget(mUserData, other.folder)) {
      // Still on disk, so still counted; the next ones are tried.
      KE_LOG_ERROR("Client: the folder '{}' of world '{}' could not be removed to make room for '{}'", other.folder,
                   other.world, mCurrentName);
      continue;
    }
    uint64_t& from = other.sameServer ? mServerBytes : mElsewhere;
    from -= std::min(from, other.bytes);
    Limit(quota);
    KE_LOG_WARN("Client: removed the folder '{}' of world '{}' ({} bytes, with its settings), the least recently "
                "joined{}, to make room for '{}' within the {} bytes {}",
                other.folder, other.world, other.bytes, other.sameServer ? " of its server's ids" : "", mCurrentName,
                serverBound ? mServerLimit : mTotalBytes,
                serverBound ? "the worlds of its server may take" : "all worlds' folders may take");
  }
}

} // namespace ke::studio
