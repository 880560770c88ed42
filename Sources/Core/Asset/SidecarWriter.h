// ke::SidecarWriter: sidecar writes that need not hold the frame thread. Inside a
// DeferScope (the server's handling of files a client uploaded), the default sidecar of a
// new file goes to one worker that writes and syncs the queued sidecars in order. Until a
// sidecar is on disk, reads of its path see the queued bytes (AssetSidecar::ReadFile); a
// direct write of the path drops the queued one, and a rename or removal settles it first.
// Any thread may call in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace ke {

class SidecarWriter
{
public:
  static SidecarWriter& Get();

  SidecarWriter() = default;
  SidecarWriter(const SidecarWriter&) = delete;
  SidecarWriter& operator=(const SidecarWriter&) = delete;
  // Writes what is still queued, then stops the worker.
  ~SidecarWriter();

  void Queue(std::string path, std::string bytes);
  // The bytes of a write still queued for the path (one in progress is waited for).
  bool Pending(const std::string& path, std::string& bytes) const;
  // A newer write replaces the queued one: dropped, and one in progress waited for.
  void Drop(const std::string& path);
  // The queued write of the path done now, on this thread; one in progress waited for.
  void Settle(const std::string& path);
  // Every queued write on disk.
  void Flush();

  // While one lives on a thread, RegisterNewFile hands default sidecars to the writer.
  struct DeferScope
  {
    DeferScope();
    ~DeferScope();
    DeferScope(const DeferScope&) = delete;
    DeferScope& operator=(const DeferScope&) = delete;
  };
  static bool Deferring();

private:
  void Run();
  void WaitWhileWriting(std::unique_lock<std::mutex>& lock, const std::string& path);

  mutable std::mutex mLock;
  std::condition_variable mWake;
  mutable std::condition_variable mDone;
  std::unordered_map<std::string, std::string> mPending;
  std::deque<std::string> mOrder;
  std::string mWriting;
  std::atomic<size_t> mCount{0}; // pending plus in progress: reads skip the lock at 0
  bool mStop = false;
  std::thread mWorker;
};

} // namespace ke
