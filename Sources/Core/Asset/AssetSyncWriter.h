// ke::AssetSyncWriter: the worker that puts a client's received assets on disk, so that a
// world's thousands of small files never hold the frame thread in their syncs. Each job's
// sidecar and content go to temporaries beside their targets and are synced there; then
// the sidecar is renamed into place, then the content (the database finds the sender's id
// when it registers the file); a batch's folders are synced once after its renames (a
// file whose content is on disk already has its sidecar alone put in place). The frame
// thread takes finished jobs (TakeDone) and only then counts an asset as stored: a file is
// either still the old one or wholly the new one, and durable before it counts.
// A failed job changed nothing on disk; one stopped before it began changed nothing either.
#pragma once

#include "Core/Asset/AssetSync.h"
#include "Core/Guid.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ke {

class AssetSyncWriter
{
public:
  struct Job
  {
    std::string mFullPath;      // the asset file; its sidecar is this followed by ".qva"
    std::string mSidecarBytes;  // written only when they differ from the sidecar on disk
    std::string mContent;       // the content, unless mFile holds it
    std::unique_ptr<AssetSync::ContentFile> mFile; // closed; renamed into place
    bool mSidecarOnly = false;  // the content on disk is the same: only the sidecar is put in place
    // The frame thread's own, carried through.
    std::string mRelPath;
    Guid mId;
    bool mExisted = false;
    uint64_t mTaken = 0;     // what the store took from the quota
    uint64_t mGivenBack = 0; // of which given back when queued (the file it replaces)
    std::vector<std::string> mFolders; // the folders it makes (AssetSync::mPendingFolders)
    bool mQuiet = false;     // the peer is not told it arrived, nor the owner (AssetSync::StoreNote)
    std::shared_ptr<AssetSync::StoreOutcome> mOutcome; // told how the job ended, when the caller asked
    // Set by the worker.
    int mError = 0;          // errno of a write that failed
    bool mAbandoned = false; // stopped before it began
  };

  AssetSyncWriter() = default;
  AssetSyncWriter(const AssetSyncWriter&) = delete;
  AssetSyncWriter& operator=(const AssetSyncWriter&) = delete;
  // Abandons what has not begun and finishes the job under way (with its folder's sync).
  ~AssetSyncWriter();

  // Waits while maxJobs jobs or maxBytes of held content are outstanding (a disk slower
  // than the peer would otherwise grow the queue without bound).
  void Queue(std::unique_ptr<Job> job, size_t maxJobs, uint64_t maxBytes);
  std::vector<std::unique_ptr<Job>> TakeDone();
  bool HasDone() const { return mDoneCount.load() != 0; }
  // Until every queued job is done.
  void WaitAll();
  // The queued jobs that have not begun are done as abandoned; the one under way finishes.
  void Abandon();
  // Runs on the worker before each batch (a test holds the worker there).
  void SetBeforeBatch(std::function<void()> hook);

private:
  void Run();
  void Write(Job& job, std::vector<std::string>& folders);

  mutable std::mutex mLock;
  std::condition_variable mWake;
  std::condition_variable mChanged;
  std::deque<std::unique_ptr<Job>> mQueue;
  std::vector<std::unique_ptr<Job>> mDone;
  std::atomic<size_t> mDoneCount{0};
  size_t mWriting = 0;      // jobs of the batch under way
  uint64_t mHeldBytes = 0;  // content held by queued jobs and the batch under way
  bool mStop = false;
  std::atomic<bool> mCut{false}; // the batch under way stops before its next job
  std::function<void()> mBeforeBatch;
  std::thread mWorker;
};

} // namespace ke
