// The list of the script and shader files the client wrote into a world's folder and the
// purge of them off the frame thread.
#include "Studio/Client/ClientWrittenScripts.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/StoreCharge.h"
#include "Core/File/FileStream.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace ke::studio {

namespace {

constexpr uint16_t kShaderType = 1016;
constexpr uint16_t kLuaType = 152;

} // namespace

WrittenScripts::~WrittenScripts()
{
  {
    std::lock_guard<std::mutex> lock(mLock);
    mStop = true;
  }
  mWake.notify_all();
  if (mWorker.joinable()) mWorker.join();
}

bool WrittenScripts::IsListable(const std::string& path)
{
  if (path.size() > 4096 || !IsPlainAssetRelPath(path)) return false;
  if (path == "Agent Logs" || path.rfind("Agent Logs/", 0) == 0) return false;
  const std::filesystem::path name(path);
  if (name.filename() == "apiEmmyKelvane.lua") return false;
  const uint16_t type = KETypeFromFileExtension(name.extension().string());
  return type == kLuaType || type == kShaderType;
}

void WrittenScripts::Purge(const FilePath& folder)
{
  mFolder = folder.ToString();
  mPaths.clear();
  mDirty = false;
  ++mPurging;
  {
    std::lock_guard<std::mutex> lock(mLock);
    mJobs.push_back({true, mFolder, std::string()});
    if (!mWorker.joinable()) mWorker = std::thread([this] { Run(); });
  }
  mWake.notify_all();
}

std::optional<WrittenScripts::Purged> WrittenScripts::TakePurged()
{
  std::lock_guard<std::mutex> lock(mLock);
  if (mDone.empty()) return std::nullopt;
  std::optional<Purged> done = std::move(mDone.front());
  mDone.pop_front();
  if (mPurging != 0) --mPurging;
  return done;
}

void WrittenScripts::Add(const FilePath& folder, const std::string& path)
{
  if (folder.ToString() != mFolder) {
    // Another folder than the last one opened (the generic one): its own set.
    mFolder = folder.ToString();
    mPaths.clear();
  }
  if (IsListable(path) && mPaths.insert(path).second) mDirty = true;
}

void WrittenScripts::Remove(const std::string& path)
{
  if (mPaths.erase(path) != 0) mDirty = true;
}

void WrittenScripts::Retain(const std::set<std::string>& named)
{
  for (auto it = mPaths.begin(); it != mPaths.end();) {
    if (named.count(*it)) {
      ++it;
      continue;
    }
    it = mPaths.erase(it);
    mDirty = true;
  }
}

void WrittenScripts::Flush()
{
  if (!mDirty || mFolder.empty()) return;
  mDirty = false;
  std::string text;
  for (const std::string& path : mPaths) text += path + "\n";
  {
    std::lock_guard<std::mutex> lock(mLock);
    // A list still waiting is replaced: only the newest is worth writing.
    if (!mJobs.empty() && !mJobs.back().purge && mJobs.back().folder == mFolder) mJobs.pop_back();
    mJobs.push_back({false, mFolder, std::move(text)});
    if (!mWorker.joinable()) mWorker = std::thread([this] { Run(); });
  }
  mWake.notify_all();
}

void WrittenScripts::WaitIdle()
{
  std::unique_lock<std::mutex> lock(mLock);
  mIdle.wait(lock, [&] { return mJobs.empty() && !mBusy; });
}

void WrittenScripts::Run()
{
  std::unique_lock<std::mutex> lock(mLock);
  for (;;) {
    // Everything queued is done before the end: a purge cut short would leave the next
    // bundle's scripts beside the last one's.
    mWake.wait(lock, [&] { return mStop || !mJobs.empty(); });
    if (mJobs.empty()) return;
    Job job = std::move(mJobs.front());
    mJobs.pop_front();
    mBusy = true;
    lock.unlock();
    std::optional<Purged> purged;
    if (job.purge) {
      purged = RunPurge(job.folder);
    } else {
      const FilePath list = FilePath(job.folder).Join(kListName);
      if (!FileStream::WriteBinaryFileAtomic(list, ByteRange(job.text.data(), job.text.size())) &&
          std::filesystem::is_directory(job.folder))
        KE_LOG_WARN("Client: could not write the list of the world's scripts '{}'", list.ToString());
    }
    lock.lock();
    if (purged) mDone.push_back(std::move(*purged));
    mBusy = false;
    mIdle.notify_all();
  }
}

WrittenScripts::Purged WrittenScripts::RunPurge(const std::string& folder)
{
  Purged out;
  out.folder = folder;
  const std::filesystem::path root(folder);
  const std::filesystem::path listPath = root / kListName;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(listPath, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return out;
  const uint64_t size = std::filesystem::file_size(listPath, ec);
  if (ec || size > kMaxListBytes) {
    out.problem = ec ? ec.message() : "longer than any list this client writes";
    return out;
  }
  std::ifstream in(listPath, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Only what a list may name, and only inside the folder once links are resolved.
    if (!IsListable(line) || !IsSafeAssetRelPath(line, folder)) continue;
    const std::filesystem::path full = root / line;
    const auto fileStatus = std::filesystem::symlink_status(full, ec);
    if (ec || !std::filesystem::is_regular_file(fileStatus)) continue;
    const uint64_t bytes = std::filesystem::file_size(full, ec);
    const bool sized = !ec;
    if (!std::filesystem::remove(full, ec) || ec) continue;
    std::filesystem::remove(std::filesystem::path(full.string() + ".qva"), ec);
    out.bytes += sized ? StoredAssetCharge(bytes) : 0;
    out.paths.push_back(line);
  }
  in.close();
  // The files it named are gone: the next bundle starts a list of its own.
  std::filesystem::remove(listPath, ec);
  return out;
}

} // namespace ke::studio
