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

#include <fmt/format.h>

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
  // Its scripts' gathered saves are charged to its quota already and are left to the
  // writer at their site's pace: written here, on the frame and unpaced, they held it a
  // second and more at each switch of id.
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
  mQuotaProblem.clear();
}

namespace {

uint64_t CeilMiB(uint64_t bytes) { return (bytes >> 20) + ((bytes & ((1ull << 20) - 1)) != 0 ? 1 : 0); }

// The line a world's first refusal past its quota is said with: the file, the bytes it
// needs more, and the setting that gives them. A world of six files of 200 MiB took all but
// one of them with a log line alone: nothing on screen, nothing that named the setting.
std::string QuotaProblemLine(const AssetSync::UploadQuota& quota)
{
  const AssetSync::UploadQuota::Refusal& r = quota.mFirstRefusal;
  const uint64_t wanted = r.mStored + r.mBytes;
  const uint64_t needed = wanted > r.mLimit ? wanted - r.mLimit : 0;
  const uint64_t setting = WorldStoreLimit();
  std::string line = fmt::format("world '{}' is over its storage quota: '{}' needs {} bytes, {} more than the world "
                                 "may store ({} of {} bytes stored); ",
                                 quota.mWorldName, r.mRelPath, r.mBytes, needed, r.mStored, r.mLimit);
  // The limit is what its server's quota (the setting) and the budget of all worlds leave
  // it: the setting is named with the value that gives the room, or, where it already
  // would, the budget.
  if (wanted > setting)
    return line + fmt::format("set \"Network/WorldStoreQuotaMiB\" (now {}) to at least {} to store it", setting >> 20,
                              CeilMiB(setting + needed));
  return line + fmt::format("\"Network/WorldStoreQuotaMiB\" ({}) would hold it, the room all worlds' folders may "
                            "take (\"Network/WorldStoresTotalMiB\") does not: raise that by at least {} MiB",
                            setting >> 20, CeilMiB(needed));
}

} // namespace

void WorldStore::PublishProblem()
{
  const AssetSync::UploadQuota& quota = *mSync.mQuota;
  if (mQuotaProblem.empty() && quota.mRefusals != 0 && !quota.mWorldName.empty()) {
    mQuotaProblem = QuotaProblemLine(quota);
    KE_LOG_ERROR("Client: {} (said over the view and in the status)", mQuotaProblem);
  }
  // A removal the room needed that failed (the trash, the list) is said as well: the
  // world's files are refused for it.
  std::string problem = !mSync.mStoreProblem.empty() || !mBudget ? mSync.mStoreProblem : mBudget->Problem();
  if (!mQuotaProblem.empty()) problem += (problem.empty() ? "" : "; ") + mQuotaProblem;
  if (problem == mPublishedProblem) return;
  mPublishedProblem = std::move(problem);
  GetShellServices().SetWorldFilesProblem(mPublishedProblem);
}

} // namespace ke::studio
