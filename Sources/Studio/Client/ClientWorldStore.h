// The world's store, a part the client owns (ClientWorldStore.cpp): the quota of what the
// world whose folder is the plexa folder may store (a program setting, counted from what
// the folder holds, shared with the other ids of its server and bounded by the budget of
// every world's folder), the world the last Hello named, the world that uses
// the generic folder this start, and the shell's line when a write of the world's files
// failed for want of room. Frame thread only.
#pragma once

#include <memory>
#include <string>

namespace ke {
class AssetSync;
class FilePath;
} // namespace ke

namespace ke::studio {

class WorldsBudget;

class WorldStore {
public:
  WorldStore(AssetSync& sync, const FilePath& userDataFolder) : mSync(sync), mUserDataFolder(userDataFolder) {}
  WorldStore(const WorldStore&) = delete;
  WorldStore& operator=(const WorldStore&) = delete;

  // A new quota for the world whose folder this is, counted once a killed run's
  // unfinished transfers are gone; another world's store may have room where the last
  // one's had none.
  // What the folder holds is known to the world list's count when it is listed (a Hello
  // walks no folder); the world left keeps its store's count there.
  void Reset(const FilePath& folder);
  // Hands the shell the store's problems when they changed: a write that ran out of room,
  // and the world's first file past its storage quota (said once a world: the quota is the
  // world's, made again for the next one).
  void PublishProblem();
  // The quota's line: what the world needs and the setting that gives it; empty while no
  // file of the world was refused for it.
  const std::string& GetQuotaProblem() const { return mQuotaProblem; }
  // The world that used the generic plexa folder since this start (empty: none).
  std::string& GenericFolderWorld() { return mGenericFolderWorld; }
  // The world the last Hello named (empty: none since this start).
  std::string& HelloWorld() { return mHelloWorld; }

private:
  AssetSync& mSync;
  const FilePath& mUserDataFolder;
  std::string mGenericFolderWorld;
  std::string mHelloWorld;
  std::string mPublishedProblem;
  std::string mQuotaProblem; // of the quota Reset made last
  std::shared_ptr<WorldsBudget> mBudget;
};

} // namespace ke::studio
