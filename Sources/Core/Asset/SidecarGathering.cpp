// The gathered sidecar saves of a world's scripts (SidecarGathering.h).
#include "Core/Asset/SidecarGathering.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"

#include <vector>

namespace ke {

GatheredSidecars& GatheredSidecars::Get()
{
  static GatheredSidecars instance;
  return instance;
}

bool GatheredSidecars::Offer(const std::string& path, std::string text, AssetSync::UploadQuota* quota,
                             std::function<void()> landed)
{
  std::lock_guard lock(mLock);
  auto [it, fresh] = mEntries.try_emplace(path);
  Entry& entry = it->second;
  if (fresh) {
    const FilePath file(path);
    entry.counted = file.IsFile() ? FileSystem::GetFileSize(file) : 0;
  }
  const uint64_t size = text.size();
  if (quota && size > entry.counted) {
    if (!quota->TakeStored(size - entry.counted)) {
      if (fresh) mEntries.erase(it);
      return false;
    }
  } else if (quota) {
    quota->GiveBack(entry.counted - size);
  }
  entry.counted = size;
  entry.text = std::move(text);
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
  std::lock_guard lock(mLock);
  if (mEntries.empty()) return;
  if (auto it = mEntries.find(path); it != mEntries.end()) it->second.text.reset();
}

bool GatheredSidecars::Write(const std::string& path, Entry& entry, Clock::time_point now,
                             std::function<void()>& landed)
{
  // Paced whatever it finds: a check that writes nothing is no read a frame, and a write
  // that failed (a full disk) is tried again no sooner than a written one.
  entry.lastWrite = now;
  const FilePath file(path);
  std::string current;
  if (FileStream::ReadBinaryFile(file, current) && current == *entry.text) {
    entry.text.reset();
    return true;
  }
  ++mWrites;
  if (!FileStream::WriteBinaryFileAtomic(file, *entry.text)) {
    KE_LOG_ERROR("GatheredSidecars: writing '{}' failed; tried again in {} s", path, kInterval.count());
    return false;
  }
  entry.text.reset();
  landed = entry.landed;
  return true;
}

void GatheredSidecars::WriteDue(Clock::time_point now)
{
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lock(mLock);
    for (auto& [path, entry] : mEntries) {
      if (!entry.text || (entry.lastWrite && now - *entry.lastWrite < kInterval)) continue;
      std::function<void()> landed;
      if (Write(path, entry, now, landed) && landed) done.push_back(std::move(landed));
    }
  }
  for (const auto& fn : done) fn();
}

void GatheredSidecars::WriteAll()
{
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lock(mLock);
    const Clock::time_point now = Clock::now();
    for (auto& [path, entry] : mEntries) {
      if (!entry.text) continue;
      std::function<void()> landed;
      if (Write(path, entry, now, landed) && landed) done.push_back(std::move(landed));
    }
    mEntries.clear();
  }
  for (const auto& fn : done) fn();
}

uint64_t GatheredSidecars::Writes() const
{
  std::lock_guard lock(mLock);
  return mWrites;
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
