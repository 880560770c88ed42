/*
 * Hands sidecar texts to one worker thread and keeps them readable until they are on disk. Queue
 * stores the newest bytes per path in a map and the path's turn in a deque; Run takes the front
 * path, marks it as being written and writes it with the lock released. Pending, Drop and Settle
 * wait until that mark is off their path, and the count covers both stages, so at 0 they return
 * without taking the lock.
 */
#include "Core/Asset/SidecarWriter.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"

namespace ke {

namespace {
thread_local int tDeferDepth = 0;
} // namespace

SidecarWriter& SidecarWriter::Get()
{
  static SidecarWriter writer;
  return writer;
}

SidecarWriter::~SidecarWriter()
{
  {
    std::lock_guard guard(mLock);
    mStop = true;
  }
  mWake.notify_all();
  if (mWorker.joinable()) mWorker.join();
}

SidecarWriter::DeferScope::DeferScope() { ++tDeferDepth; }
SidecarWriter::DeferScope::~DeferScope() { --tDeferDepth; }
bool SidecarWriter::Deferring() { return tDeferDepth > 0; }

void SidecarWriter::Queue(std::string path, std::string bytes)
{
  {
    std::lock_guard guard(mLock);
    auto [it, fresh] = mPending.try_emplace(path);
    it->second = std::move(bytes);
    // A path queued again before its turn keeps its place and only gets the newer bytes: a, b, a
    // gives two writes, a's with its second text. A path being written has already left the map,
    // so it counts as fresh and is written once more afterwards.
    if (fresh) {
      mOrder.push_back(std::move(path));
      ++mCount;
    }
    if (!mWorker.joinable()) mWorker = std::thread([this] { Run(); });
  }
  mWake.notify_one();
}

bool SidecarWriter::Pending(const std::string& path, std::string& bytes) const
{
  if (mCount.load() == 0) return false;
  std::unique_lock lock(mLock);
  // One on its way to the disk is read there once it has arrived.
  mDone.wait(lock, [&] { return mWriting != path; });
  auto it = mPending.find(path);
  if (it == mPending.end()) return false;
  bytes = it->second;
  return true;
}

void SidecarWriter::WaitWhileWriting(std::unique_lock<std::mutex>& lock, const std::string& path)
{
  mDone.wait(lock, [&] { return mWriting != path; });
}

void SidecarWriter::Drop(const std::string& path)
{
  if (mCount.load() == 0) return;
  std::unique_lock lock(mLock);
  if (mPending.erase(path)) {
    std::erase(mOrder, path);
    --mCount;
    mDone.notify_all();
  }
  WaitWhileWriting(lock, path);
}

void SidecarWriter::Settle(const std::string& path)
{
  if (mCount.load() == 0) return;
  std::unique_lock lock(mLock);
  WaitWhileWriting(lock, path);
  auto it = mPending.find(path);
  if (it == mPending.end()) return;
  const std::string bytes = std::move(it->second);
  mPending.erase(it);
  std::erase(mOrder, path);
  // Written under the lock: nothing else may queue or read the path meanwhile.
  FileStream::WriteBinaryFileAtomic(FilePath(path), ByteRange(bytes));
  --mCount;
  mDone.notify_all();
}

void SidecarWriter::Flush()
{
  std::unique_lock lock(mLock);
  mDone.wait(lock, [&] { return mPending.empty() && mWriting.empty(); });
}

void SidecarWriter::Run()
{
  std::unique_lock lock(mLock);
  while (true) {
    mWake.wait(lock, [&] { return mStop || !mOrder.empty(); });
    // The stop flag alone does not end the loop: paths still in the deque are written first, and
    // the destructor's join waits for them.
    if (mOrder.empty()) return; // stopping, nothing left
    mWriting = std::move(mOrder.front());
    mOrder.pop_front();
    auto it = mPending.find(mWriting);
    const std::string bytes = std::move(it->second);
    mPending.erase(it);
    lock.unlock();
    // Replaced atomically and synced: a sidecar cut short by a crash would lose the id.
    FileStream::WriteBinaryFileAtomic(FilePath(mWriting), ByteRange(bytes));
    lock.lock();
    mWriting.clear();
    --mCount;
    mDone.notify_all();
  }
}

} // namespace ke
