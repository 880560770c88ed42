// The room worlds' folders and settings files may take on the user's disk. As a browser's
// storage quota is a site's, every id of one site (the host a world's server runs on,
// whatever its port: WorldFolders::SiteOf) shares one quota (the world store's setting,
// "Network/WorldStoreQuotaMiB"): a server that names a new id at each Hello, or serves on
// another port, makes no more room for itself than one that keeps its id. Every world's
// folder and settings file together, the shared "Common Assets" folder and what waits in
// the trash counted in, have a budget ("Network/WorldStoresTotalMiB"); both are program
// settings, so that no world's script lifts them.
// Past the site's quota its least recently joined other ids give up their received files
// first (the folder goes, the settings file and the list line stay: files can be fetched
// again, the player's keys cannot), and their settings files only when the settings files
// alone pass the quota. Past the budget the least recently joined other sites' worlds go
// in the same order (the current site's other ids first: a site cycling ids pays from its
// own). Never the current world's; a world's saved settings never go to make room for
// files. Room is taken for bytes as they are stored: a settings file for what it holds,
// a transfer for what has arrived, never for a size announced ahead; and a removal
// happens only when it lets those bytes be stored.
// A write that fails for want of room on the disk itself (another site's world filled it
// within its quota) makes room the same way: the other worlds' received files go in the
// same order, never a settings file, never the current world's, while the disk's free
// room falls short of what the store needs; the store tries again after its pause.
// Hooked to the quota when the client chooses a world's folder, and asked from the quota's
// checks, where the transfer counts what it stores, before the world's settings file is
// written, and from the store when a write found the disk full.
#pragma once

#include "Core/Asset/AssetSync.h"
#include "Core/File/FilePath.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke::studio {

class WorldsBudget
{
public:
  static constexpr uint64_t kDefaultTotalMiB = 4096;

  // Limits quota, the store of the world whose folder is quota.mWorldName (counted by its
  // own quota already, its limit the quota of the world's site), to what its site's other
  // ids and the budget leave it, and hooks MakeRoom and MostRoom to it.
  static std::shared_ptr<WorldsBudget> Hook(AssetSync::UploadQuota& quota, const FilePath& userData);

  // currentSettings: what the current world's settings file takes now.
  WorldsBudget(FilePath userData, const std::string& currentName, uint64_t totalBytes, uint64_t siteLimit,
               uint64_t currentSettings);
  // Removes other worlds' files, in their order, while bytes more of the current world's
  // files do not fit quota, and only when removing them lets bytes fit.
  void MakeRoom(AssetSync::UploadQuota& quota, uint64_t bytes);
  // The current world's settings file is to hold bytes (its size on disk): makes its room
  // as the ruling above says; false, with nothing removed, when it cannot be had. The
  // settings are written also when the world's own files are what is left over its quota
  // (its files are refused from then on): its keys go before none of its files.
  bool SettingsRoom(AssetSync::UploadQuota& quota, uint64_t bytes);
  // A write of the current world's files found the disk full with bytes to store: other
  // worlds' received files go, in their order, until what the disk has free with what they
  // held covers bytes, one at least (the write that failed says the free count is not all
  // there is: a user's disk quota, blocks kept for the system). Nothing goes while an
  // earlier removal is still being freed. True when something went.
  bool MakeDiskRoom(AssetSync::UploadQuota& quota, uint64_t bytes);
  // The most the current world's files could grow by once every other world's files were
  // gone (what a transfer announced ahead may at most be).
  uint64_t MostRoom(const AssetSync::UploadQuota& quota) const;
  // Why a removal the room needed failed (empty: none did).
  const std::string& Problem() const { return mProblem; }

private:
  struct Other
  {
    std::string folder;
    std::string world;
    uint64_t files = 0;
    uint64_t settings = 0;
    bool sameSite = false;
    bool filesGone = false;
    bool settingsGone = false;
    bool stuck = false; // a removal failed: it stays counted
  };
  struct Step
  {
    size_t other;
    bool settings;
  };
  struct Usage
  {
    uint64_t siteOthers = 0; // the site's other ids: files and settings
    uint64_t elsewhere = 0;  // other sites, common assets, the trash
    uint64_t siteSettings = 0;
    uint64_t allSettings = 0;
  };
  Usage Used(const std::vector<Other>& others, uint64_t settings) const;
  bool Fits(const std::vector<Other>& others, uint64_t files, uint64_t settings) const;
  // The steps after which files and settings fit (settings steps only with withSettings,
  // each only while the settings files alone pass a bound); false when none do.
  bool Plan(uint64_t files, uint64_t settings, bool withSettings, bool settingsAloneOnly,
            std::vector<Step>& plan) const;
  // Applies plan; false when a removal failed (that world is marked and stays counted).
  bool Apply(const std::vector<Step>& plan, uint64_t files, uint64_t settings, bool forSettings);
  bool Settle(uint64_t files, uint64_t settings, bool withSettings, bool settingsAloneOnly);
  // The current world's limit: what its site's quota and the budget leave its files.
  void Limit(AssetSync::UploadQuota& quota) const;

  FilePath mUserData;
  std::string mCurrentName;
  uint64_t mTotalBytes = 0;
  uint64_t mSiteLimit = 0;
  uint64_t mSettings = 0;    // the current world's settings file
  uint64_t mCommon = 0;      // the shared common assets
  std::vector<Other> mOthers; // in the order they go
  std::string mProblem;
};

} // namespace ke::studio
