// inotify in place of a blocking directory-change read over a whole tree:
// the tree is covered folder by folder, and an eventfd cancels the wait.
#include "FileSystemWatcher.h"

#include "Core/Log/Log.h"
#include "Core/Thread/Thread.h"

#include <cerrno>
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ke {
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the kernel refuse anything but a real folder, so links inside
// the tree are not followed. IN_EXCL_UNLINK silences files that are already deleted but still held
// open.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Must hold at least one event with the longest file name, or read fails with EINVAL.
constexpr size_t kBufferBytes = 65536;
// A rename's old name waits this long for its new name before it counts as a
// move out of the tree.
constexpr int kPendingWaitMs = 100;

// The watched folder itself has the relative name "", so its entries stay "a.lua" rather than
// "/a.lua".
std::string JoinRelative(const std::string& dir, const char* name)
{
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

} // namespace

FileSystemWatcher::~FileSystemWatcher() { Stop(); }

bool FileSystemWatcher::Init(const FilePath& folder)
{
  // The thread stays joinable until Stop joins it, so a second Init needs a Stop first.
  if (mThread.Joinable()) return false;
  if (!folder.IsDirectory()) {
    KE_LOG_WARN("{} is not a directory", folder.ToString());
    return false;
  }
  mFolder = folder;
  mStop.store(false);
  {
    std::lock_guard lock(mMutex);
    mChanges.clear();
  }
  KE_LOG_INFO("FileSystemWatcher::Init {}", folder.ToString());

  mInotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  mWatchDirs.clear();
  mHasPending = false;
  // Runs before the thread starts, so the watch map needs no lock. What is already in the tree is
  // watched but not reported as Added.
  if (mInotify >= 0 && mWake >= 0) AddWatchTree("", false);
  // The root is the first watch added and nothing is tried below it when it fails, so an empty map
  // means exactly that. A refused subfolder does not fail Init.
  if (mWatchDirs.empty()) { // the root folder could not be watched
    if (mInotify >= 0) close(mInotify);
    if (mWake >= 0) close(mWake);
    mInotify = mWake = -1;
    return false;
  }
  mThread = ke::Thread("FileMonitor", [this] { WatchLoop(); });
  return true;
}

bool FileSystemWatcher::IsRunning() const { return mThread.Joinable() && !mStop.load(); }

void FileSystemWatcher::Stop()
{
  if (!mThread.Joinable()) return;
  mStop.store(true);
  // The eventfd is never read, so it stays readable once written: the wake is not lost even if the
  // thread has not reached poll yet.
  const uint64_t one = 1;
  (void)!write(mWake, &one, sizeof one);
  // Join before closing: the thread still uses both descriptors, and a closed number could be
  // reused for another file.
  mThread.Join();
  close(mInotify);
  close(mWake);
  mInotify = mWake = -1;
  mWatchDirs.clear();
}

std::vector<FileSystemWatcher::FileChange> FileSystemWatcher::GetChangedFiles()
{
  std::vector<FileChange> changes;
  {
    std::lock_guard lock(mMutex);
    // Swapping keeps the lock short; the paths are joined with the folder afterwards, outside it.
    // An empty stored path stands for the watched folder itself.
    changes.swap(mChanges);
  }
  for (auto& change : changes) {
    change.path = change.path.IsEmpty() ? mFolder : mFolder.Join(change.path);
    if (change.kind == ChangeKind::Renamed) change.oldPath = mFolder.Join(change.oldPath);
  }
  return changes;
}

void FileSystemWatcher::Append(ChangeKind kind, const std::string& path, const std::string& oldPath)
{
  FileChange change;
  change.path = FilePath(path);
  change.path.Normalize();
  if (!oldPath.empty()) {
    change.oldPath = FilePath(oldPath);
    change.oldPath.Normalize();
  }
  change.kind = kind;
  std::lock_guard lock(mMutex);
  mChanges.push_back(std::move(change));
}

void FileSystemWatcher::AddWatchTree(const std::string& relativeDir, bool reportContents)
{
  const std::string full = relativeDir.empty() ? mFolder.ToString() : mFolder.Join(relativeDir).ToString();
  // The watch is set before the folder is read, so an entry created in between is not missed. It
  // may then be seen both by the listing and by an event, and be reported as Added twice.
  const int wd = inotify_add_watch(mInotify, full.c_str(), kWatchMask);
  if (wd < 0) {
    if (errno == ENOSPC) KE_LOG_WARN("FileSystemWatcher: no more watches for {} (system limit reached)", full);
    return;
  }
  mWatchDirs[wd] = relativeDir;
  // Entries made in a new folder before its watch existed raise no event of
  // their own: report what is there now.
  DIR* dir = opendir(full.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = JoinRelative(relativeDir, e->d_name);
    if (reportContents) Append(ChangeKind::Added, child);
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not fill in the type. lstat does not follow links, which matches the
    // DT_DIR test above.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = lstat((full + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) AddWatchTree(child, reportContents);
  }
  closedir(dir);
}

void FileSystemWatcher::RemoveWatchTree(const std::string& relativeDir)
{
  // The slash keeps "sub" from also matching "sub2/x".
  const std::string prefix = relativeDir + "/";
  for (auto it = mWatchDirs.begin(); it != mWatchDirs.end();) {
    if (it->second == relativeDir || it->second.rfind(prefix, 0) == 0) {
      inotify_rm_watch(mInotify, it->first);
      it = mWatchDirs.erase(it);
    } else {
      ++it;
    }
  }
}

void FileSystemWatcher::RenameWatchTree(const std::string& from, const std::string& to)
{
  const std::string prefix = from + "/";
  // A watch follows the folder and not its name, so only the stored names change. Renaming "a" to
  // "b" turns "a/x" into "b" + "/x" and leaves "ab" alone.
  for (auto& [wd, dir] : mWatchDirs) {
    if (dir == from)
      dir = to;
    else if (dir.rfind(prefix, 0) == 0)
      dir = to + dir.substr(from.size());
  }
}

void FileSystemWatcher::FlushPendingOldName()
{
  if (!mHasPending) return;
  Append(ChangeKind::Removed, mPendingOldName);
  // Moved out of the tree: its watches would otherwise report from outside.
  if (mPendingIsDir) RemoveWatchTree(mPendingOldName);
  mHasPending = false;
}

void FileSystemWatcher::WatchLoop()
{
  // The events are read in place through a cast pointer, so the buffer needs their alignment; the
  // kernel pads names to keep later events aligned too.
  alignas(inotify_event) char buffer[kBufferBytes];
  while (!mStop.load()) {
    pollfd fds[2] = {{mInotify, POLLIN, 0}, {mWake, POLLIN, 0}};
    // Blocks without limit unless an old name is pending; then a timeout with no event settles it
    // as a move out.
    const int ready = poll(fds, 2, mHasPending ? kPendingWaitMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (mStop.load() || (fds[1].revents & POLLIN)) break;
    if (ready == 0) {
      FlushPendingOldName();
      continue;
    }
    const ssize_t length = read(mInotify, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }

    for (ssize_t offset = 0; offset < length && !mStop.load();) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Advance before any continue below, or the same event would be handled forever. len counts
      // the name with its padding.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);

      if (event->mask & IN_Q_OVERFLOW) {
        // An overflow event belongs to no watch, so it must be handled before the lookup. The
        // pending name is settled first because its other half may be among the lost events.
        KE_LOG_WARN("FileSystemWatcher: the change queue overflowed, changes in {} were lost", mFolder.ToString());
        FlushPendingOldName();
        Append(ChangeKind::Modified, "");
        continue;
      }
      if (event->mask & IN_IGNORED) {
        // The kernel sends this when a watched folder is deleted, so the IN_DELETE branch need not
        // touch the map. After RemoveWatchTree the entry is already gone and the erase does
        // nothing.
        mWatchDirs.erase(event->wd);
        continue;
      }
      const auto dirIt = mWatchDirs.find(event->wd);
      if (dirIt == mWatchDirs.end() || event->len == 0) continue; // events about a watched folder itself
      const std::string name = JoinRelative(dirIt->second, event->name);
      const bool isDir = (event->mask & IN_ISDIR) != 0;

      if (event->mask & IN_CREATE) {
        FlushPendingOldName();
        Append(ChangeKind::Added, name);
        // Files may have been put into the new folder before its watch existed, so its contents
        // are reported as well.
        if (isDir) AddWatchTree(name, true);
      } else if (event->mask & IN_DELETE) {
        FlushPendingOldName();
        Append(ChangeKind::Removed, name);
      } else if (event->mask & IN_MOVED_FROM) {
        FlushPendingOldName();
        mPendingOldName = name;
        mPendingCookie = event->cookie;
        mPendingIsDir = isDir;
        mHasPending = true;
      } else if (event->mask & IN_MOVED_TO) {
        // The cookie ties the two halves of one rename together. If a create, delete or other move
        // came between them, the old name was already reported as Removed and this half becomes an
        // Added.
        if (mHasPending && mPendingCookie == event->cookie) {
          Append(ChangeKind::Renamed, name, mPendingOldName);
          if (isDir) RenameWatchTree(mPendingOldName, name);
          mHasPending = false;
        } else {
          // Moved in from outside the tree.
          FlushPendingOldName();
          Append(ChangeKind::Added, name);
          // The contents are watched but not reported one by one; the single Added for the folder
          // stands for them.
          if (isDir) AddWatchTree(name, false);
        }
      } else {
        // Content and attribute changes both end here. A pending old name is left waiting, so its
        // rename can still be paired.
        Append(ChangeKind::Modified, name);
      }
    }
  }
}

} // namespace ke
