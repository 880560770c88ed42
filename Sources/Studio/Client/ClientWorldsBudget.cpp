#include "ClientWorldsBudget.h"

#include "ClientScriptRules.h"
#include "ClientWorldFolders.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/ProgramSettings.h"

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
uint64_t Less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// What a settings file beside the user data folder takes (0 when there is none).
uint64_t SettingsFileBytes(const FilePath& file)
{
  if (!file.IsFile()) return 0;
  const uint64_t size = FileSystem::GetFileSize(file);
  return size == UINT64_MAX ? 0 : WorldFolders::StoredFileCharge(size);
}

} // namespace

std::shared_ptr<WorldsBudget> WorldsBudget::Hook(AssetSync::UploadQuota& quota, const FilePath& userData)
{
  // What the file holds, not what its quota would let it grow to: a join reserved the
  // bound (8 MiB) for a file of a few bytes, and that alone removed a world with its keys.
  // The file takes its room as it is written (SettingsRoom).
  const uint64_t settings = SettingsFileBytes(userData.Join(quota.mWorldName + ".keConfig"));
  auto budget = std::make_shared<WorldsBudget>(userData, quota.mWorldName, TotalBudgetBytes(), quota.mStoredBytesLimit,
                                               settings);
  budget->Limit(quota);
  std::weak_ptr<WorldsBudget> weak = budget;
  quota.mMakeRoom = [weak](AssetSync::UploadQuota& q, uint64_t bytes) {
    if (auto b = weak.lock()) b->MakeRoom(q, bytes);
  };
  quota.mMakeDiskRoom = [weak](AssetSync::UploadQuota& q, uint64_t bytes) {
    auto b = weak.lock();
    return b && b->MakeDiskRoom(q, bytes);
  };
  quota.mMostRoom = [weak](const AssetSync::UploadQuota& q) {
    auto b = weak.lock();
    return b ? b->MostRoom(q) : q.StoredBytesLeft();
  };
  // Nothing is removed here: what the folder and the settings file hold is stored already,
  // and a removal happens only when it lets bytes be stored (a file, a settings write).
  return budget;
}

WorldsBudget::WorldsBudget(FilePath userData, const std::string& currentName, uint64_t totalBytes, uint64_t siteLimit,
                           uint64_t currentSettings)
    : mUserData(std::move(userData)), mCurrentName(currentName), mTotalBytes(totalBytes), mSiteLimit(siteLimit),
      mSettings(currentSettings)
{
  std::vector<WorldFolders::ListedWorld> listed = WorldFolders::ListedWorlds(mUserData);
  std::string site;
  bool currentListed = false;
  for (const WorldFolders::ListedWorld& world : listed)
    if (world.folder == mCurrentName) {
      site = world.site;
      currentListed = true;
    }
  // A site counts as one: its worlds go together in the order of its last join.
  std::map<std::string, size_t> lastJoin;
  for (size_t i = 0; i < listed.size(); ++i) lastJoin[listed[i].site] = i;
  std::vector<std::pair<size_t, Other>> others;
  for (WorldFolders::ListedWorld& world : listed) {
    if (world.folder == mCurrentName) continue;
    Other other;
    other.sameSite = currentListed && world.site == site;
    // Kept as stores change and counted off the frame at the start: no folder is walked here.
    other.files = WorldFolders::ListedFolderBytes(mUserData, world.folder);
    other.settings = SettingsFileBytes(mUserData.Join(world.folder + ".keConfig"));
    const size_t order = other.sameSite ? 0 : lastJoin[world.site] + 1;
    other.folder = std::move(world.folder);
    other.world = std::move(world.world);
    others.emplace_back(order, std::move(other));
  }
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : others) mOthers.push_back(std::move(entry.second));
  // Shared by every world and never one world's to lose: counted, never removed here.
  mCommon = WorldFolders::FolderBytes(mUserData.Join("Common Assets"));
}

WorldsBudget::Usage WorldsBudget::Used(const std::vector<Other>& others, uint64_t settings) const
{
  Usage u;
  u.siteSettings = settings;
  u.elsewhere = SaturatingAdd(mCommon, WorldFolders::TrashBytes());
  uint64_t otherSettings = 0;
  for (const Other& o : others) {
    const uint64_t files = o.filesGone ? 0 : o.files;
    const uint64_t kept = o.settingsGone ? 0 : o.settings;
    uint64_t& sum = o.sameSite ? u.siteOthers : u.elsewhere;
    sum = SaturatingAdd(sum, SaturatingAdd(files, kept));
    (o.sameSite ? u.siteSettings : otherSettings) = SaturatingAdd(o.sameSite ? u.siteSettings : otherSettings, kept);
  }
  u.allSettings = SaturatingAdd(u.siteSettings, otherSettings);
  return u;
}

bool WorldsBudget::Fits(const std::vector<Other>& others, uint64_t files, uint64_t settings) const
{
  const Usage u = Used(others, settings);
  const uint64_t site = SaturatingAdd(SaturatingAdd(files, settings), u.siteOthers);
  return site <= mSiteLimit && SaturatingAdd(site, u.elsewhere) <= mTotalBytes;
}

bool WorldsBudget::Plan(uint64_t files, uint64_t settings, bool withSettings, bool settingsAloneOnly,
                        std::vector<Step>& plan) const
{
  plan.clear();
  std::vector<Other> state = mOthers;
  const auto settingsFit = [&] {
    const Usage u = Used(state, settings);
    return u.siteSettings <= mSiteLimit && u.allSettings <= mTotalBytes;
  };
  const auto done = [&] { return settingsAloneOnly ? settingsFit() : Fits(state, files, settings); };
  if (done()) return true;
  // Settings go only while the settings files alone pass a bound, and then whatever the
  // files do: those steps come first, so that no world gives up its files for nothing.
  if (withSettings)
    for (size_t i = 0; i < state.size() && !settingsFit(); ++i) {
      Other& o = state[i];
      if (o.stuck || o.settingsGone || o.settings == 0) continue;
      const Usage u = Used(state, settings);
      if (!(o.sameSite && u.siteSettings > mSiteLimit) && u.allSettings <= mTotalBytes) continue;
      o.settingsGone = o.filesGone = true;
      plan.push_back({i, true});
      if (done()) return true;
    }
  if (settingsAloneOnly) return done();
  // Which bound is passed: a world of another site helps only the budget of all worlds.
  const auto sitePassed = [&] {
    const Usage u = Used(state, settings);
    return SaturatingAdd(SaturatingAdd(files, settings), u.siteOthers) > mSiteLimit;
  };
  for (size_t i = 0; i < state.size(); ++i) {
    Other& o = state[i];
    if (o.stuck || o.filesGone || o.files == 0 || (!o.sameSite && sitePassed())) continue;
    o.filesGone = true;
    plan.push_back({i, false});
    if (done()) return true;
  }
  return false;
}

bool WorldsBudget::Apply(const std::vector<Step>& plan, uint64_t files, uint64_t settings, bool forSettings)
{
  for (const Step& step : plan) {
    Other& other = mOthers[step.other];
    const Usage before = Used(mOthers, settings);
    const bool siteBound = SaturatingAdd(SaturatingAdd(files, settings), before.siteOthers) > mSiteLimit ||
                           (step.settings && before.siteSettings > mSiteLimit);
    const bool removed = step.settings ? WorldFolders::Forget(mUserData, other.folder)
                                       : WorldFolders::RemoveFiles(mUserData, other.folder);
    if (!removed) {
      other.stuck = true;
      mProblem = "the folder '" + other.folder + "' of world '" + other.world + "' could not be removed to make room" +
                 (WorldFolders::ListUnreadable() ? " (the world list cannot be read)" : "");
      KE_LOG_ERROR("Client: {} for '{}'", mProblem, mCurrentName);
      return false;
    }
    const uint64_t bytes = step.settings ? other.settings + (other.filesGone ? 0 : other.files) : other.files;
    if (step.settings) other.settingsGone = true;
    other.filesGone = true;
    KE_LOG_WARN("Client: removed {} of world '{}' ('{}', {} bytes{}), the least recently joined{}, to make room for {} "
                "of '{}' within the {} bytes {}{}",
                step.settings ? "the settings" : "the received files", other.world, other.folder, bytes,
                step.settings ? "" : "; its settings stay", other.sameSite ? " of its site's ids" : "",
                forSettings ? "the settings" : "the files", mCurrentName, siteBound ? mSiteLimit : mTotalBytes,
                siteBound ? "the worlds of its site may take" : "all worlds' folders may take",
                step.settings ? ", which the settings files alone pass" : "");
  }
  return true;
}

bool WorldsBudget::Settle(uint64_t files, uint64_t settings, bool withSettings, bool settingsAloneOnly)
{
  // A failed removal is marked: the next plan goes on without it.
  for (size_t attempt = 0; attempt <= mOthers.size(); ++attempt) {
    std::vector<Step> plan;
    if (!Plan(files, settings, withSettings, settingsAloneOnly, plan)) return false;
    if (Apply(plan, files, settings, withSettings)) return true;
  }
  return false;
}

void WorldsBudget::Limit(AssetSync::UploadQuota& quota) const
{
  const Usage u = Used(mOthers, mSettings);
  const uint64_t site = SaturatingAdd(mSettings, u.siteOthers);
  quota.mStoredBytesLimit = std::min(Less(mSiteLimit, site), Less(mTotalBytes, SaturatingAdd(site, u.elsewhere)));
}

void WorldsBudget::MakeRoom(AssetSync::UploadQuota& quota, uint64_t bytes)
{
  // What the trash held may be gone by now.
  Limit(quota);
  if (bytes <= quota.StoredBytesLeft()) return;
  Settle(SaturatingAdd(quota.mStoredBytes, bytes), mSettings, false, false);
  Limit(quota);
}

bool WorldsBudget::SettingsRoom(AssetSync::UploadQuota& quota, uint64_t bytes)
{
  Limit(quota);
  // With the world's files if it can be had; else its keys alone, which go before none of
  // its files (the files are refused once over).
  const bool settled =
    Settle(quota.mStoredBytes, bytes, true, false) || Settle(quota.mStoredBytes, bytes, true, true);
  const bool taken = settled || bytes <= mSettings;
  if (taken) mSettings = bytes;
  Limit(quota);
  return taken;
}

bool WorldsBudget::MakeDiskRoom(AssetSync::UploadQuota& quota, uint64_t bytes)
{
  // Counted as gone once in the trash, a removal still under way would be followed by
  // another for room that is on its way.
  if (WorldFolders::TrashBusy()) return false;
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(mUserData.GetNativePath(), ec);
  const uint64_t free = ec ? 0 : space.available;
  uint64_t freed = 0;
  bool removed = false;
  for (Other& other : mOthers) {
    if (removed && SaturatingAdd(free, freed) >= bytes) break;
    if (other.stuck || other.filesGone || other.files == 0) continue;
    if (!WorldFolders::RemoveFiles(mUserData, other.folder)) {
      other.stuck = true;
      mProblem = "the folder '" + other.folder + "' of world '" + other.world + "' could not be removed to make room" +
                 (WorldFolders::ListUnreadable() ? " (the world list cannot be read)" : "");
      KE_LOG_ERROR("Client: {} for '{}'", mProblem, mCurrentName);
      continue;
    }
    other.filesGone = true;
    freed = SaturatingAdd(freed, other.files);
    removed = true;
    KE_LOG_WARN("Client: removed the received files of world '{}' ('{}', {} bytes; its settings stay), the least "
                "recently joined{}, to make room for {} bytes of '{}' on the full disk ({} bytes free)",
                other.world, other.folder, other.files, other.sameSite ? " of its site's ids" : "", bytes, mCurrentName,
                free);
  }
  Limit(quota);
  return removed;
}

uint64_t WorldsBudget::MostRoom(const AssetSync::UploadQuota& quota) const
{
  std::vector<Other> state = mOthers;
  for (Other& o : state)
    if (!o.stuck) o.filesGone = true;
  const Usage u = Used(state, mSettings);
  const uint64_t site = SaturatingAdd(SaturatingAdd(mSettings, u.siteOthers), quota.mStoredBytes);
  return std::min(Less(mSiteLimit, site), Less(mTotalBytes, SaturatingAdd(site, u.elsewhere)));
}

} // namespace ke::studio
