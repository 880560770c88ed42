// The room every world's folder may take together (setting "Network/WorldStoresTotalMiB",
// a program setting, so that no world's script lifts it), settings files and the shared
// "Common Assets" folder counted in. As a browser's storage quota is a site's, every id one
// server address (host and port) names shares one quota (the world store's setting) and
// counts as one in the budget: a server that names a new id at each Hello makes no more
// room for itself than one that keeps its id. The current world's store quota is what its
// server's quota and this budget leave it; when it needs more, the least recently joined
// other ids of its own server go first, then the worlds of the other servers, the least
// recently joined server first, each folder with its settings and its line; never the
// current world's, and nothing at all unless the removals let what asked be stored.
// Hooked to the quota when the client chooses a world's folder, and asked then (the room
// a world's folder and settings file take) and from the quota's checks, where the
// transfer counts what it stores.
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
  // What a world's settings file may take on disk per key beyond the bytes its settings
  // quota counts (the file's framing of a key and its value).
  static constexpr uint64_t kSettingsBytesPerKey = 32;

  // Limits quota, the store of the world whose folder is quota.mWorldName (counted by its
  // own quota already, its limit the quota of the world's server), to what its server's
  // other ids and the budget leave it, hooks MakeRoom to it and makes the room the world's
  // folder and settings file take now.
  static void Hook(AssetSync::UploadQuota& quota, const FilePath& userData);

  // currentSettings: what the current world's settings file counts (its bound while the
  // world's scripts may write it).
  WorldsBudget(FilePath userData, const std::string& currentName, uint64_t totalBytes, uint64_t serverLimit,
               uint64_t currentSettings);
  // Removes other worlds, in their order, while bytes more do not fit quota, and only
  // when removing them lets bytes fit.
  void MakeRoom(AssetSync::UploadQuota& quota, uint64_t bytes);

private:
  struct Other
  {
    std::string folder;
    std::string world;
    uint64_t bytes = 0;
    bool sameServer = false;
  };
  // What the current world's server and everything else count once the first `gone` of
  // mOthers are removed; whether wanted bytes of the current world's folder fit then.
  void Counted(size_t gone, uint64_t& server, uint64_t& elsewhere) const;
  bool Fits(size_t gone, uint64_t wanted) const;
  // The current world's limit: what its server's quota and the budget leave it.
  void Limit(AssetSync::UploadQuota& quota) const;

  FilePath mUserData;
  std::string mCurrentName;
  uint64_t mTotalBytes = 0;
  uint64_t mServerLimit = 0;
  std::vector<Other> mOthers; // in the order they go
  uint64_t mServerBytes = 0;  // the current world's settings and its server's other ids
  uint64_t mElsewhere = 0;    // other servers' worlds and the shared common assets
};

} // namespace ke::studio
