// The listing of a world's folder on a worker, one opening at most.
#include "Studio/Client/ClientWorldOpening.h"

#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Studio/Client/ClientWorldFolders.h"

#include <exception>

namespace ke::studio {

WorldOpening::~WorldOpening()
{
  {
    std::lock_guard<std::mutex> lock(mLock);
    mStop = true;
    mNext.reset();
    if (mRunning) mRunning->mInitCancel = true;
  }
  mWake.notify_all();
  if (mWorker.joinable()) mWorker.join();
}

void WorldOpening::Start(Plan plan, const AssetSource& like)
{
  Job job;
  job.ticket = ++mTicket;
  job.root = plan.folder.ToString();
  job.name = like.mName;
  job.readList = like.mReadAssetList;
  job.writeSidecars = like.mWriteSidecars;
  job.serverSide = like.mServerSide;
  job.clientSide = like.mClientSide;
  job.reservedNames = like.mReservedNames;
  if (mPlan) ++mDropped;
  mPlan = std::move(plan);
  {
    std::lock_guard<std::mutex> lock(mLock);
    // Only the newest is worth listing: one waiting is replaced, one under way stopped.
    mNext = std::move(job);
    if (mRunning) mRunning->mInitCancel = true;
    Discard();
    if (!mWorker.joinable()) mWorker = std::thread([this] { Run(); });
  }
  mWake.notify_all();
}

bool WorldOpening::Cancel()
{
  if (!mPlan) return false;
  ++mDropped;
  mPlan.reset();
  ++mTicket;
  std::lock_guard<std::mutex> lock(mLock);
  mNext.reset();
  if (mRunning) mRunning->mInitCancel = true;
  Discard();
  mWake.notify_all();
  return true;
}

void WorldOpening::Discard()
{
  // A listing done and no longer wanted: its records go on the worker, not on the frame.
  if (mDone) mDiscarded.push_back(std::move(mDone));
}

std::unique_ptr<AssetSource> WorldOpening::TakeDone(Plan& plan)
{
  if (!mPlan) return nullptr;
  std::unique_ptr<AssetSource> done;
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (!mDone || mDoneTicket != mTicket) return nullptr;
    done = std::move(mDone);
  }
  plan = std::move(*mPlan);
  mPlan.reset();
  ++mFinished;
  return done;
}

void WorldOpening::Run()
{
  std::unique_lock<std::mutex> lock(mLock);
  for (;;) {
    mWake.wait(lock, [&] { return mStop || mNext || !mDiscarded.empty(); });
    if (!mDiscarded.empty()) {
      std::vector<std::unique_ptr<AssetSource>> discarded = std::move(mDiscarded);
      mDiscarded.clear();
      lock.unlock();
      discarded.clear();
      lock.lock();
      continue;
    }
    if (mStop) return;
    Job job = std::move(*mNext);
    mNext.reset();
    auto source = std::make_unique<AssetSource>();
    source->mServerSide = job.serverSide;
    source->mClientSide = job.clientSide;
    source->mReservedNames = job.reservedNames;
    mRunning = source.get();
    mRunningTicket = job.ticket;
    lock.unlock();
    try {
      const FilePath folder(job.root);
      FileSystem::CreateDir(folder);
      // What the world's store counts of the folder, known before the frame needs it.
      WorldFolders::ListedFolderBytes(folder.GetParent(), folder.GetFilename().ToString());
      source->Init(job.root, job.name, job.readList, job.writeSidecars);
    } catch (const std::exception& e) {
      KE_LOG_ERROR("WorldOpening::Run: listing '{}' failed ({})", job.root, e.what());
    }
    lock.lock();
    mRunning = nullptr;
    const bool stopped = source->mInitCancel.load();
    // A listing cut short by a failure is still the folder's, as far as it went: the world opens.
    if (!stopped && !mNext && !mStop) {
      mDone = std::move(source);
      mDoneTicket = job.ticket;
    } else if (stopped) {
      KE_LOG_INFO("InitPlexaClient: the opening of '{}' was superseded", job.root);
    }
    if (!mDone || mDoneTicket != job.ticket) {
      // Its records go here, off the frame, not on it.
      lock.unlock();
      source.reset();
      lock.lock();
    }
  }
}

} // namespace ke::studio
