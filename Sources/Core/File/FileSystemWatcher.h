// ke::FileSystemWatcher: watches one folder tree (a side's plexa folder) on a
// "FileMonitor" thread and collects what changed in it: entries added,
// removed, modified and renamed. The application's pre-update polls the
// changes once per frame and hands them to the asset layer.
//
// Linux: inotify, one watch per folder of the tree, watches added as folders
// appear. A move into the tree from outside is reported as Added, a move out
// as Removed. When the kernel's event queue overflowed, changes were lost:
// that is logged and reported as one Modified change of the watched folder
// itself, which tells the owner to look at the whole tree again.
#pragma once

#include "FilePath.h"
#include "Core/Thread/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ke {

class FileSystemWatcher {
public:
  enum class ChangeKind : int32_t { Added = 1, Removed = 2, Modified = 3, Renamed = 4 };

  struct FileChange {
    FilePath path;    // the changed entry; for a rename its new name
    FilePath oldPath; // for a rename the old name; empty otherwise
    ChangeKind kind = ChangeKind::Modified;
  };

  FileSystemWatcher() = default;
  ~FileSystemWatcher();
  FileSystemWatcher(const FileSystemWatcher&) = delete;
  FileSystemWatcher& operator=(const FileSystemWatcher&) = delete;

  // Starts watching folder; false when already started, when folder is not a
  // directory (logged) or when the system refuses the watch.
  bool Init(const FilePath& folder);
  bool IsRunning() const;
  // Requests the stop, wakes the watcher thread and waits for it to end.
  void Stop();
  // The changes collected since the last call, oldest first, joined with the
  // watched folder.
  std::vector<FileChange> GetChangedFiles();

private:
  void WatchLoop();
  void AddWatchTree(const std::string& relativeDir, bool reportContents);
  void RemoveWatchTree(const std::string& relativeDir);
  void RenameWatchTree(const std::string& from, const std::string& to);
  void Append(ChangeKind kind, const std::string& path, const std::string& oldPath = {});
  void FlushPendingOldName();

  FilePath mFolder;
  ke::Thread mThread;
  std::mutex mMutex;
  std::vector<FileChange> mChanges;
  std::atomic<bool> mStop{false};
  int mInotify = -1; // the open folder tree
  int mWake = -1;    // written by Stop to cancel the blocking wait

  // Watcher thread only.
  std::unordered_map<int, std::string> mWatchDirs; // watch descriptor -> folder relative to mFolder
  std::string mPendingOldName;
  uint32_t mPendingCookie = 0;
  bool mPendingIsDir = false;
  bool mHasPending = false;
};

} // namespace ke
