#include "ClientWorldsBudget.h"

#include "ClientScriptRules.h"
#include "ClientWorldFolders.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/ProgramSettings.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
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

} // namespace

void WorldsBudget::Hook(AssetSync::UploadQuota& quota, const FilePath& userData)
{
  auto budget = std::make_shared<WorldsBudget>(userData, quota.mWorldName, TotalBudgetBytes(), quota.mStoredBytesLimit);
  budget->Limit(quota);
  quota.mMakeRoom = [budget](AssetSync::UploadQuota& q, uint64_t bytes) { budget->MakeRoom(q, bytes); };
}

WorldsBudget::WorldsBudget(FilePath userData, const std::string& currentName, uint64_t totalBytes, uint64_t worldLimit)
    : mUserData(std::move(userData)), mCurrentName(currentName), mTotalBytes(totalBytes), mWorldLimit(worldLimit)
{
  for (WorldFolders::ListedWorld& world : WorldFolders::ListedWorlds(mUserData)) {
    if (world.folder == mCurrentName) continue;
    Other other{std::move(world.folder), std::move(world.world), 0};
    other.bytes = WorldFolders::FolderBytes(mUserData.Join(other.folder));
    const FilePath store = mUserData.Join(other.folder + ".keConfig");
    const uint64_t storeBytes = store.Exists() ? FileSystem::GetFileSize(store) : 0;
    if (storeBytes != UINT64_MAX) other.bytes += storeBytes;
    mOthersBytes += other.bytes;
    mOthers.push_back(std::move(other));
  }
}

void WorldsBudget::Limit(AssetSync::UploadQuota& quota) const
{
  const uint64_t left = mTotalBytes > mOthersBytes ? mTotalBytes - mOthersBytes : 0;
  quota.mStoredBytesLimit = std::min(mWorldLimit, left);
}

void WorldsBudget::MakeRoom(AssetSync::UploadQuota& quota, uint64_t bytes)
{
  while (bytes > quota.StoredBytesLeft() && quota.mStoredBytesLimit < mWorldLimit && !mOthers.empty()) {
    const Other other = std::move(mOthers.front());
    mOthers.erase(mOthers.begin());
    if (!WorldFolders::Forget(mUserData, other.folder)) {
      KE_LOG_ERROR("Client: the folder '{}' of world '{}' could not be removed to make room for '{}'", other.folder,
                   other.world, mCurrentName);
      continue;
    }
    mOthersBytes -= std::min(mOthersBytes, other.bytes);
    Limit(quota);
    KE_LOG_WARN("Client: removed the folder '{}' of world '{}' ({} bytes, with its settings), the least recently "
                "joined, to make room for '{}' within the {} bytes all worlds' folders may take",
                other.folder, other.world, other.bytes, mCurrentName, mTotalBytes);
  }
}

} // namespace ke::studio
