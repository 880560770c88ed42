// What one world may leave on the user's disk: its quota of stored bytes (a program
// setting, so that no world's script lifts it), counted from what its folder already holds
// once a killed run's unfinished transfers are gone, and the standing problem of a store
// that ran out of room, for the status and the view.
#include "Studio/Client/ClientWorldStore.h"

#include "Core/Asset/AssetSync.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/ProgramSettings.h"
#include "Studio/Client/ClientWorldFolders.h"
#include "Studio/Client/ClientWorldsBudget.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Scene/ConfigStore.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

namespace ke::studio {

namespace {

constexpr uint64_t kDefaultWorldStoreMiB = 1024;

uint64_t WorldStoreLimit()
{
  constexpr std::string_view key = KE_SETTING("Network/WorldStoreQuotaMiB");
  KEAny value;
  uint64_t mib = kDefaultWorldStoreMiB;
  if (GlobalConfig::Get().GetValue(key, value) && value.HasValue()) {
    const uint16_t type = value.GetType();
    double stored = -1.0;
    if (type == KETYPE_float || type == KETYPE_double) stored = value.GetDouble();
    else if (type >= KETYPE_int8 && type <= KETYPE_uint64) stored = static_cast<double>(value.GetInt64());
    if (stored >= 0.0 && stored <= 1e12) mib = static_cast<uint64_t>(stored);
    else KE_LOG_WARN("Client: setting '{}' is not a number of MiB, using {}", key, kDefaultWorldStoreMiB);
  }
  return mib << 20;
}

} // namespace

void WorldStore::Reset(const FilePath& folder)
{
  // The last world's queued files settle against its own quota, not this one's: a file
  // that landed after the switch would be counted nowhere and registered under no source.
  mSync.StopStores();
  // So do its scripts' gathered sidecar saves, each with its last text.
  GatheredSidecars::Get().WriteAll();
  const std::vector<WorldFolders::ListedWorld> listed = WorldFolders::ListedWorlds(mUserDataFolder);
  const auto isListed = [&](const std::string& name) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const WorldFolders::ListedWorld& w) { return w.folder == name; });
  };
  // What the world left holds, as its store counted it, for the next world's budget.
  if (mSync.mQuota && isListed(mSync.mQuota->mWorldName))
    WorldFolders::RecordFolderBytes(mUserDataFolder, mSync.mQuota->mWorldName,
                                    static_cast<int64_t>(std::min<uint64_t>(mSync.mQuota->mStoredBytes, INT64_MAX)));
  // What a killed client left of a transfer under way would count, and stay, for good.
  const std::string name = std::filesystem::path(folder.GetNativePath()).filename().string();
  const bool known = isListed(name);
  if (const size_t stale = FileStream::RemoveStaleTempFiles(folder)) {
    KE_LOG_INFO("Client: removed {} unfinished transfer files from '{}'", stale, folder.ToString());
    if (known) WorldFolders::RecordFolderBytes(mUserDataFolder, name, -1);
  }
  auto quota = std::make_shared<AssetSync::UploadQuota>();
  quota->mWorldName = name;
  quota->mStoredBytesLimit = WorldStoreLimit();
  quota->mStoredBytes =
    known ? WorldFolders::ListedFolderBytes(mUserDataFolder, name) : WorldFolders::FolderBytes(folder);
  mBudget = WorldsBudget::Hook(*quota, mUserDataFolder);
  // The world's settings file takes its room as it is written.
  scene::ConfigMap::GetInstance()->SetWorldFileRoom([budget = mBudget, quota](uint64_t bytes) {
    return budget->SettingsRoom(*quota, WorldFolders::StoredFileCharge(bytes));
  });
  GatheredSidecars::Get().SetWorldQuota(quota);
  mSync.mQuota = std::move(quota);
  mSync.mStoreProblem.clear();
}

void WorldStore::PublishProblem()
{
  // A removal the room needed that failed (the trash, the list) is said as well: the
  // world's files are refused for it.
  const std::string& problem =
    !mSync.mStoreProblem.empty() || !mBudget ? mSync.mStoreProblem : mBudget->Problem();
  if (problem == mPublishedProblem) return;
  mPublishedProblem = problem;
  GetShellServices().SetWorldFilesProblem(mPublishedProblem);
}

} // namespace ke::studio
