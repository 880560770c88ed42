// The gathered writes of a world (SidecarGathering.h).
#include "Core/Asset/SidecarGathering.h"

#include "Core/Asset/StoreCharge.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"

#include <algorithm>

namespace ke {

GatheredSidecars& GatheredSidecars::Get()
{
  static GatheredSidecars instance;
  return instance;
}

GatheredSidecars::~GatheredSidecars()
{
  {
    std::lock_guard lock(mLock);
    mStop = true;
    mQueue.clear();
  }
  mWake.notify_all();
  if (mWriter.joinable()) mWriter.join();
}

bool GatheredSidecars::Offer(const std::string& path, std::string text, AssetSync::UploadQuota* quota,
                             std::function<void()> landed)
{
  std::lock_guard lock(mLock);
  auto [it, fresh] = mEntries.try_emplace(path);
  Entry& entry = it->second;
  if (fresh) {
    const FilePath file(path);
    entry.counted = file.IsFile() ? StoreFileCharge(FileSystem::GetFileSize(file)) : 0;
  }
  const uint64_t charge = StoreFileCharge(text.size());
  if (quota && charge > entry.counted) {
    if (!quota->TakeStored(charge - entry.counted)) {
      if (fresh) mEntries.erase(it);
      return false;
    }
  } else if (quota) {
    quota->GiveBack(entry.counted - charge);
  }
  entry.counted = charge;
  entry.site = mSite;
  entry.text = std::make_shared<const std::string>(std::move(text));
  if (landed) entry.landed = std::move(landed);
  return true;
}

bool GatheredSidecars::Pending(const std::string& path, std::string& text) const
{
  std::lock_guard lock(mLock);
  if (mEntries.empty()) return false;
  const auto it = mEntries.find(path);
  if (it == mEntries.end() || !it->second.text) return false;
  text = *it->second.text;
  return true;
}

void GatheredSidecars::Drop(const std::string& path)
{
  std::unique_lock lock(mLock);
  if (mEntries.empty()) return;
  auto it = mEntries.find(path);
  if (it == mEntries.end()) return;
  it->second.text.reset();
  // A queued text not begun goes; one being written would land after the caller's write.
  const size_t before = mQueue.size();
  std::erase_if(mQueue, [&](const Job& job) { return job.path == path; });
  mBusy -= before - mQueue.size();
  it->second.writing = mWritingPath == path;
  mChanged.wait(lock, [&] { return mWritingPath != path; });
}

void GatheredSidecars::DropBelow(const std::string& path)
{
  std::string folder = path;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  const auto below = [&](const std::string& p) {
    return p.size() >= folder.size() && p.compare(0, folder.size(), folder) == 0 &&
           (p.size() == folder.size() || p[folder.size()] == '/');
  };
  std::unique_lock lock(mLock);
  if (mEntries.empty() || folder.empty()) return;
  // The queued texts not begun go with their files; the one under way lands first.
  const size_t before = mQueue.size();
  std::erase_if(mQueue, [&](const Job& job) { return below(job.path); });
  mBusy -= before - mQueue.size();
  std::erase_if(mEntries, [&](const auto& item) { return below(item.first) && item.first != mWritingPath; });
  if (auto it = mEntries.find(mWritingPath); !mWritingPath.empty() && it != mEntries.end() && below(it->first))
    it->second.text.reset();
  mChanged.wait(lock, [&] { return mWritingPath.empty() || !below(mWritingPath); });
}

GatheredSidecars::Outcome GatheredSidecars::WriteText(const std::string& path, const std::string& text)
{
  const FilePath file(path);
  std::string current;
  if (FileStream::ReadBinaryFile(file, current) && current == text) return Outcome::Unchanged;
  if (!FileStream::WriteBinaryFileAtomic(file, text)) {
    KE_LOG_ERROR("GatheredSidecars: writing '{}' failed; tried again in {} s", path, kInterval.count());
    return Outcome::Failed;
  }
  return Outcome::Wrote;
}

void GatheredSidecars::Run()
{
  std::unique_lock lock(mLock);
  while (true) {
    mWake.wait(lock, [&] { return mStop || !mQueue.empty(); });
    if (mStop) return;
    Job job = std::move(mQueue.front());
    mQueue.pop_front();
    mWritingPath = job.path;
    lock.unlock();
    const Outcome outcome = WriteText(job.path, *job.text);
    lock.lock();
    mWritingPath.clear();
    if (outcome != Outcome::Unchanged) {
      ++mWrites;
      if (outcome == Outcome::Wrote) mBytesWritten += job.text->size();
    }
    job.wrote = outcome == Outcome::Wrote;
    job.failed = outcome == Outcome::Failed;
    mFinished.push_back(std::move(job));
    --mBusy;
    mChanged.notify_all();
  }
}

void GatheredSidecars::SettleLocked(std::vector<std::function<void()>>& done)
{
  for (Job& job : mFinished) {
    auto it = mEntries.find(job.path);
    if (it == mEntries.end()) continue;
    Entry& entry = it->second;
    entry.writing = false;
    // Nothing written (the file held it already): the pace gets its bytes back.
    if (!job.wrote && !job.failed)
      if (auto pace = mPaces.find(job.site); pace != mPaces.end())
        pace->second.credit = std::min(pace->second.credit + static_cast<double>(StoreFileCharge(job.text->size())),
                                       static_cast<double>(kPaceBurstBytes));
    if (job.failed) continue;
    // A newer text offered while this one was written waits its turn.
    if (entry.text == job.text) entry.text.reset();
    if (job.wrote && entry.landed) done.push_back(entry.landed);
  }
  mFinished.clear();
}

void GatheredSidecars::WriteDue(Clock::time_point now)
{
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lock(mLock);
    SettleLocked(done);
    for (auto& [site, pace] : mPaces) {
      if (pace.time && now > *pace.time) {
        const double seconds = std::chrono::duration<double>(now - *pace.time).count();
        pace.credit = std::min(pace.credit + seconds * static_cast<double>(kPaceBytesPerMinute) / 60.0,
                               static_cast<double>(kPaceBurstBytes));
      }
      // A time before the last (another caller's clock) only moves the reference.
      pace.time = now;
    }
    // A file written and not offered since is forgotten once its interval is over (it is
    // counted from the disk when offered again): the worlds' ends forget nothing now.
    std::erase_if(mEntries, [&](const auto& item) {
      const Entry& entry = item.second;
      return !entry.text && !entry.writing && (!entry.lastWrite || now - *entry.lastWrite >= kInterval);
    });
    // The longest waiting first (never written before any), so that one busy file does
    // not hold the others back.
    std::vector<std::pair<const std::string*, Entry*>> due;
    for (auto& [path, entry] : mEntries)
      if (entry.text && !entry.writing && (!entry.lastWrite || now - *entry.lastWrite >= kInterval))
        due.emplace_back(&path, &entry);
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
      if (a.second->lastWrite.has_value() != b.second->lastWrite.has_value()) return !a.second->lastWrite;
      return a.second->lastWrite && *a.second->lastWrite < *b.second->lastWrite;
    });
    for (auto& [path, entry] : due) {
      auto [at, fresh] = mPaces.try_emplace(entry->site);
      Pace& pace = at->second;
      if (fresh) pace.time = now;
      // Another site's texts may still go.
      if (pace.credit <= 0.0) continue;
      // Paced whatever it finds: a check that writes nothing is no read a frame, and a
      // write that failed (a full disk) is tried again no sooner than a written one.
      entry->lastWrite = now;
      entry->writing = true;
      pace.credit -= static_cast<double>(StoreFileCharge(entry->text->size()));
      mQueue.push_back({*path, entry->text, entry->site});
      ++mBusy;
    }
    if (!mQueue.empty()) {
      if (!mWriter.joinable()) mWriter = std::thread([this] { Run(); });
      mWake.notify_one();
    }
  }
  for (const auto& fn : done) fn();
}

size_t GatheredSidecars::WriteAll(std::optional<Clock::time_point> deadline)
{
  std::vector<std::function<void()>> done;
  size_t left = 0;
  {
    std::unique_lock lock(mLock);
    // The texts not begun are written below with the latest; the one under way lands first.
    mBusy -= mQueue.size();
    mQueue.clear();
    mChanged.wait(lock, [&] { return mBusy == 0; });
    SettleLocked(done);
    for (auto& [path, entry] : mEntries) {
      if (!entry.text) continue;
      // A store that holds the disk must not hold the process's end past its bound.
      if (deadline && Clock::now() >= *deadline) {
        ++left;
        continue;
      }
      const Outcome outcome = WriteText(path, *entry.text);
      if (outcome != Outcome::Unchanged) ++mWrites;
      if (outcome == Outcome::Wrote) {
        mBytesWritten += entry.text->size();
        if (entry.landed) done.push_back(entry.landed);
      }
    }
    mEntries.clear();
  }
  if (left > 0)
    KE_LOG_WARN("GatheredSidecars: {} gathered texts of the worlds' scripts were not written within the end's bound",
                left);
  for (const auto& fn : done) fn();
  return left;
}

void GatheredSidecars::SetSite(std::string site)
{
  std::lock_guard lock(mLock);
  mSite = std::move(site);
}

void GatheredSidecars::WaitIdle()
{
  std::unique_lock lock(mLock);
  mChanged.wait(lock, [&] { return mBusy == 0; });
}

uint64_t GatheredSidecars::Writes() const
{
  std::lock_guard lock(mLock);
  return mWrites;
}

uint64_t GatheredSidecars::BytesWritten() const
{
  std::lock_guard lock(mLock);
  return mBytesWritten;
}

void GatheredSidecars::SetWorldQuota(std::weak_ptr<AssetSync::UploadQuota> quota)
{
  std::lock_guard lock(mLock);
  mWorldQuota = std::move(quota);
}

std::shared_ptr<AssetSync::UploadQuota> GatheredSidecars::WorldQuota() const
{
  std::lock_guard lock(mLock);
  return mWorldQuota.lock();
}

} // namespace ke
