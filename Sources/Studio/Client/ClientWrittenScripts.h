// The script and shader files the client wrote into a world's folder (a scripts bundle's,
// window files'), kept in a list file in that folder, and their purge when a Hello opens
// the folder again. A worker reads the list and removes what it names: no Hello walks the
// folder, nor removes a file on the frame thread, and nothing else the folder holds (the
// world's transferred assets, files from before the list) goes with them. The frame thread
// keeps the set and takes the purge's outcome; the worker writes the list as it changes.
#pragma once

#include "Core/File/FilePath.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio {

class WrittenScripts {
public:
  // One of the client's own names in the folder: no world's file can take its place.
  static constexpr const char* kListName = "kelvane-written-scripts.txt";
  // A longer list is no list this client wrote: it is left alone and nothing is removed.
  static constexpr uint64_t kMaxListBytes = 16ull << 20;

  struct Purged
  {
    std::string folder;
    std::vector<std::string> paths; // removed, relative to the folder
    uint64_t bytes = 0;             // what they took of the world's quota (StoreCharge.h)
    std::string problem;            // why the list was not read, when it was not
  };

  WrittenScripts() = default;
  WrittenScripts(const WrittenScripts&) = delete;
  WrittenScripts& operator=(const WrittenScripts&) = delete;
  // Finishes what is queued: a purge or a list write is never left half done.
  ~WrittenScripts();

  // The folder a Hello opened: what its list names is removed off the frame, the set
  // starts empty there.
  void Purge(const FilePath& folder);
  // A purge queued or under way whose outcome was not taken yet.
  bool IsPurging() const { return mPurging != 0; }
  // The oldest purge's outcome once the worker is done with it.
  std::optional<Purged> TakePurged();

  // A script or shader the client stored at path (relative to folder).
  void Add(const FilePath& folder, const std::string& path);
  // path is no longer the client's to remove (a transfer replaced it).
  void Remove(const std::string& path);
  // Only the paths of named stay (a whole set of scripts arrived).
  void Retain(const std::set<std::string>& named);
  // Hands the list to the worker when the set changed since the last write.
  void Flush();
  // Until the worker has done everything queued (tests).
  void WaitIdle();

  // Whether path is one a list may name: a plain path below the folder to a script or a
  // shader, outside "Agent Logs" and other than the script API description.
  static bool IsListable(const std::string& path);

private:
  struct Job
  {
    bool purge = false;
    std::string folder;
    std::string text; // the list, for a write
  };
  void Run();
  static Purged RunPurge(const std::string& folder);

  // Frame thread.
  std::string mFolder;
  std::set<std::string> mPaths;
  bool mDirty = false;
  uint32_t mPurging = 0; // purges whose outcome was not taken (a reconnect may open another folder)

  // Shared with the worker, under mLock.
  std::mutex mLock;
  std::condition_variable mWake, mIdle;
  std::deque<Job> mJobs;
  std::deque<Purged> mDone;
  bool mBusy = false, mStop = false;
  std::thread mWorker;
};

} // namespace ke::studio
