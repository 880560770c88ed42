/*
 * Writes received asset files and their sidecars on one worker thread. Queue starts that thread
 * with the first job and holds its caller while too much is outstanding; Run takes jobs in
 * batches, calls Write on them with the lock released, syncs the touched folders and only then
 * moves the jobs to mDone for TakeDone. mLock guards the queue, the done list and the counts,
 * while mDoneCount and mCut are atomic so that they can be read without it. mWake tells the worker
 * of work or a stop; mChanged tells waiting callers of room or the end of a batch.
 */
#include "Core/Asset/AssetSyncWriter.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ke {

namespace {

// Jobs taken at once: their folders are synced together, and their completions reach the
// frame thread together.
constexpr size_t kBatchJobs = 256;

// errno is cleared before the stdio calls tested with this, so a failure that sets none still
// gives a nonzero code; 0 would read as success.
int Failure() { return errno != 0 ? errno : EIO; }

// Writes bytes to a new temporary beside target and syncs it; its path goes to temp.
int WriteTemp(const std::string& target, std::string_view bytes, std::string& temp)
{
  FilePath path;
  errno = 0;
  std::FILE* file = FileStream::MakeTempName(FilePath(target), path);
  if (!file) return Failure();
  temp = path.ToString();
  int why = 0;
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) why = Failure();
  errno = 0;
  // fsync covers only what the kernel has, so the stdio buffer must be flushed first.
  if (!why && std::fflush(file) != 0) why = Failure();
  errno = 0;
  if (!why && ::fsync(::fileno(file)) != 0) why = Failure();
  errno = 0;
  // Closes even after an earlier failure, to release the handle; the first error is the one kept.
  if (std::fclose(file) != 0 && !why) why = Failure();
  if (why) {
    ::unlink(temp.c_str());
    // An empty path tells Write that there is no temporary to rename or unlink.
    temp.clear();
  }
  return why;
}

// Syncs a file or a folder by path. A folder some file systems cannot sync (EINVAL) is
// left as it is.
int SyncPath(const std::string& path, bool folder)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return Failure();
  errno = 0;
  int why = ::fsync(fd) != 0 ? Failure() : 0;
  ::close(fd);
  if (folder && why == EINVAL) why = 0;
  return why;
}

// Added in Queue and subtracted when the job ends, so both strings must keep their size in
// between. Content held in mFile is not counted.
uint64_t HeldBytes(const AssetSyncWriter::Job& job) { return job.mContent.size() + job.mSidecarBytes.size(); }

} // namespace

AssetSyncWriter::~AssetSyncWriter()
{
  // Abandon empties the queue first, so the worker has little left before it sees mStop. The
  // worker exists only if a job was ever queued, hence the joinable test.
  Abandon();
  {
    std::lock_guard guard(mLock);
    mStop = true;
  }
  mWake.notify_all();
  if (mWorker.joinable()) mWorker.join();
}

void AssetSyncWriter::Queue(std::unique_ptr<Job> job, size_t maxJobs, uint64_t maxBytes)
{
  {
    std::unique_lock lock(mLock);
    // The limits are tested before this job is added, so it may overshoot: with maxBytes 100 and
    // 90 held, a 50-byte job enters and makes 140. A limit of 0 would wait forever.
    mChanged.wait(lock, [&] { return mQueue.size() + mWriting < maxJobs && mHeldBytes < maxBytes; });
    mHeldBytes += HeldBytes(*job);
    mQueue.push_back(std::move(job));
    if (!mWorker.joinable()) mWorker = std::thread([this] { Run(); });
  }
  mWake.notify_one();
}

std::vector<std::unique_ptr<AssetSyncWriter::Job>> AssetSyncWriter::TakeDone()
{
  std::lock_guard guard(mLock);
  mDoneCount = 0;
  // Moving the vector out leaves mDone empty, so a job is handed over once and the zero count
  // matches.
  return std::move(mDone);
}

void AssetSyncWriter::WaitAll()
{
  std::unique_lock lock(mLock);
  mChanged.wait(lock, [&] { return mQueue.empty() && mWriting == 0; });
}

void AssetSyncWriter::Abandon()
{
  std::unique_lock lock(mLock);
  // Abandoned jobs also pass through mDone, so the caller gets them back to settle what they
  // carry.
  for (std::unique_ptr<Job>& job : mQueue) {
    job->mAbandoned = true;
    mHeldBytes -= HeldBytes(*job);
    mDone.push_back(std::move(job));
  }
  mQueue.clear();
  mDoneCount = mDone.size();
  // Run reads this between jobs: if it is set while the fifth of 200 is being written, that one
  // finishes and the other 195 are marked abandoned.
  mCut = true;
  mChanged.wait(lock, [&] { return mWriting == 0; });
  mCut = false;
  mChanged.notify_all();
}

void AssetSyncWriter::SetBeforeBatch(std::function<void()> hook)
{
  std::lock_guard guard(mLock);
  mBeforeBatch = std::move(hook);
}

void AssetSyncWriter::Run()
{
  std::unique_lock lock(mLock);
  while (true) {
    mWake.wait(lock, [&] { return mStop || !mQueue.empty(); });
    if (mQueue.empty()) return; // stopping, nothing left
    std::vector<std::unique_ptr<Job>> batch;
    while (!mQueue.empty() && batch.size() < kBatchJobs) {
      batch.push_back(std::move(mQueue.front()));
      mQueue.pop_front();
    }
    // Set before the lock is released; otherwise WaitAll could see an empty queue and return while
    // the batch is still unwritten.
    mWriting = batch.size();
    // A copy, so SetBeforeBatch may replace the hook while this one runs unlocked.
    const std::function<void()> hook = mBeforeBatch;
    lock.unlock();
    if (hook) hook();
    std::vector<std::string> folders;
    for (std::unique_ptr<Job>& job : batch) {
      if (mCut) job->mAbandoned = true;
      else Write(*job, folders);
    }
    // Until its folder is synced a crash may bring back the old file, or none: a job
    // counts as done only after.
    std::sort(folders.begin(), folders.end());
    // unique drops only neighbouring duplicates, hence the sort. A batch of 256 files in one
    // folder then costs one folder sync.
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) SyncPath(folder, true);
    lock.lock();
    for (std::unique_ptr<Job>& job : batch) {
      mHeldBytes -= HeldBytes(*job);
      mDone.push_back(std::move(job));
    }
    mDoneCount = mDone.size();
    mWriting = 0;
    mChanged.notify_all();
  }
}

// Both temporaries are written and synced before the first rename, so a failure up to there leaves
// the targets as they were. The folder is added to folders only when the job succeeded and renamed
// something.
void AssetSyncWriter::Write(Job& job, std::vector<std::string>& folders)
{
  const std::string sidecarPath = job.mFullPath + ".qva";
  const FilePath folder = FilePath(job.mFullPath).GetParent();
  FileSystem::CreateDir(folder);
  std::string oldSidecar;
  const bool hadSidecar = FileStream::ReadBinaryFile(FilePath(sidecarPath), oldSidecar);
  std::string sidecarTemp, contentTemp;
  int why = 0;
  if (!hadSidecar || oldSidecar != job.mSidecarBytes) why = WriteTemp(sidecarPath, job.mSidecarBytes, sidecarTemp);
  // A large transfer's file was written as it arrived, unsynced: synced now, off the frame.
  if (!why && !job.mSidecarOnly)
    why = job.mFile ? SyncPath(job.mFile->Path(), false) : WriteTemp(job.mFullPath, job.mContent, contentTemp);
  errno = 0;
  if (!why && !sidecarTemp.empty() && ::rename(sidecarTemp.c_str(), sidecarPath.c_str()) != 0) why = Failure();
  if (why) {
    if (!sidecarTemp.empty()) ::unlink(sidecarTemp.c_str());
    if (!contentTemp.empty()) ::unlink(contentTemp.c_str());
    job.mError = why;
    return;
  }
  if (job.mSidecarOnly) {
    // No temporary and no error means that the sidecar on disk already matched.
    if (sidecarTemp.empty()) return;
    DropExecBits(sidecarPath);
    folders.push_back(folder.ToString());
    return;
  }
  const std::string& from = job.mFile ? job.mFile->Path() : contentTemp;
  errno = 0;
  if (::rename(from.c_str(), job.mFullPath.c_str()) != 0) {
    job.mError = Failure();
    if (!contentTemp.empty()) ::unlink(contentTemp.c_str());
    // No sidecar stays without its file: the earlier one comes back, or none stays.
    struct stat target{};
    const bool fileThere = ::stat(job.mFullPath.c_str(), &target) == 0 && S_ISREG(target.st_mode);
    // The condition does the restoring itself, so its order matters: testing fileThere first would
    // skip writing the earlier sidecar back. The unlink is reached only when no earlier sidecar
    // could be restored and no regular file stands at the target.
    if (!sidecarTemp.empty() &&
        (!hadSidecar || !FileStream::WriteBinaryFileAtomic(FilePath(sidecarPath), oldSidecar)) && !fileThere)
      ::unlink(sidecarPath.c_str());
    return;
  }
  // Reached only after the rename succeeded, so a failed job leaves mFile unkept.
  if (job.mFile) job.mFile->Keep();
  DropExecBits(job.mFullPath);
  DropExecBits(sidecarPath);
  folders.push_back(folder.ToString());
}

} // namespace ke
