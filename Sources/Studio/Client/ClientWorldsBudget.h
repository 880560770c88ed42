// The room every world's folder may take together (setting "Network/WorldStoresTotalMiB",
// a program setting, so that no world's script lifts it). The current world's store quota
// is what its own limit and this budget leave it; when it needs more, the folders of the
// least recently joined other worlds of the registry (ClientWorldFolders.h) go, each with
// its settings and its line, until the world fits or none is left; never the current
// world's. Hooked to the quota when the client chooses a world's folder; asked from the
// quota's checks, where the transfer counts what it stores.
#pragma once

#include "Core/Asset/AssetSync.h"
#include "Core/File/FilePath.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ke::studio {

class WorldsBudget
{
public:
  static constexpr uint64_t kDefaultTotalMiB = 4096;

  // Limits quota, the store of the world whose folder is quota.mWorldName (counted and
  // limited by its own quota already), to what the budget leaves it, and hooks MakeRoom to it.
  static void Hook(AssetSync::UploadQuota& quota, const FilePath& userData);

  WorldsBudget(FilePath userData, const std::string& currentName, uint64_t totalBytes, uint64_t worldLimit);
  // Removes other worlds, least recently joined first, while bytes more do not fit quota
  // and the budget is what holds it back.
  void MakeRoom(AssetSync::UploadQuota& quota, uint64_t bytes);

private:
  struct Other
  {
    std::string folder;
    std::string world;
    uint64_t bytes = 0;
  };
  void Limit(AssetSync::UploadQuota& quota) const;

  FilePath mUserData;
  std::string mCurrentName;
  uint64_t mTotalBytes = 0;
  uint64_t mWorldLimit = 0;
  std::vector<Other> mOthers; // least recently joined first
  uint64_t mOthersBytes = 0;
};

} // namespace ke::studio
