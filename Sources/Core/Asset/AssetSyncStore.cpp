// Finishing and storing a received asset: the content's checks and unpacking, which source
// takes it, the path checks, the view-only guard, the stale copy a move on the server
// leaves on the client, unchanged files left alone, then the confirmation and the owner's
// callback. Large content arrives in a temporary file beside the store's files (never
// whole in memory) and is renamed into place; a write that fails for want of room stops
// the peer's transfers and leaves no sidecar without its file. With mDeferStores the
// writes go to the writer and the last steps wait for CompleteStores.
#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/AssetSyncWriter.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarWriter.h"
#include "Core/Asset/StoreCharge.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/StringUtils.h"
#include "Core/XFile.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

namespace ke {

namespace {

std::string ErrnoText(int why) { return why != 0 ? std::string(std::strerror(why)) : std::string("unknown error"); }

// The size the frame at the start of the content states (or a ZSTD_CONTENTSIZE_ value).
unsigned long long StatedSize(const AssetSync::IncomingAsset& record)
{
  if (!record.mFile) return ZSTD_getFrameContentSize(record.mContent.data(), record.mContent.size());
  char header[18]; // the longest frame header
  std::FILE* in = std::fopen(record.mFile->Path().c_str(), "rbe");
  if (!in) return ZSTD_CONTENTSIZE_ERROR;
  const size_t got = std::fread(header, 1, sizeof header, in);
  std::fclose(in);
  return ZSTD_getFrameContentSize(header, got);
}

struct DStreamFree
{
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};

// Unpacks the record's content (held or in its file) into out, piece by piece; at most
// limit bytes, and exactly one whole frame. False with errno set when out's write failed
// (0 for content that does not unpack).
bool UnpackTo(const AssetSync::IncomingAsset& record, uint64_t limit, AssetSync::ContentFile& out)
{
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) return errno = 0, false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(nullptr, &std::fclose);
  if (record.mFile) {
    in.reset(std::fopen(record.mFile->Path().c_str(), "rbe"));
    if (!in) return errno = 0, false;
  }
  std::string inBuffer(record.mFile ? ZSTD_DStreamInSize() : 0, '\0');
  std::string outBuffer(ZSTD_DStreamOutSize(), '\0');
  size_t offset = 0;
  size_t pending = 1;
  while (true) {
    ZSTD_inBuffer input{record.mContent.data() + offset, record.mContent.size() - offset, 0};
    if (in) {
      const size_t got = std::fread(inBuffer.data(), 1, inBuffer.size(), in.get());
      input = {inBuffer.data(), got, 0};
    }
    if (input.size == 0) break;
    while (input.pos < input.size) {
      // One frame only: bytes after its end (in this read or the next) are not part of any
      // asset.
      if (pending == 0) return errno = 0, false;
      ZSTD_outBuffer output{outBuffer.data(), outBuffer.size(), 0};
      pending = ZSTD_decompressStream(stream.get(), &output, &input);
      if (ZSTD_isError(pending) || out.Size() + output.pos > limit) return errno = 0, false;
      if (output.pos > 0 && !out.Write(std::string_view(outBuffer.data(), output.pos))) return false;
    }
    if (!in) offset += input.size;
  }
  if (pending != 0) return errno = 0, false;
  return true;
}

// No space, a disk quota, or the file size limit of the process.
bool IsOutOfRoom(int why) { return why == ENOSPC || why == EDQUOT || why == EFBIG; }

} // namespace

AssetSync::ContentFile::~ContentFile()
{
  if (mFile) std::fclose(mFile);
  if (!mKept) ::unlink(mPath.c_str());
}

bool AssetSync::ContentFile::Write(std::string_view bytes)
{
  if (!mFile) return errno = EBADF, false;
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), mFile) != bytes.size()) {
    if (errno == 0) errno = EIO;
    return false;
  }
  mSize += bytes.size();
  return true;
}

bool AssetSync::ContentFile::Close()
{
  if (!mFile) return true;
  // No fsync: the file is a copy of what the peer holds, which it sends again, and syncing
  // a large one would hold the frame.
  errno = 0;
  int why = std::fflush(mFile) != 0 ? (errno != 0 ? errno : EIO) : 0;
  errno = 0;
  if (std::fclose(mFile) != 0 && why == 0) why = errno != 0 ? errno : EIO;
  mFile = nullptr;
  errno = why;
  return why == 0;
}

double AssetSync::SteadySeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void AssetSync::RefuseUntilPauseEnds(const Guid& id)
{
  if (!mIsClient || id.IsEmpty()) return;
  if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(id);
  if (mAskAgain.size() < kMaxIdsPerRecord) mAskAgain.insert(id);
}

void AssetSync::OnWriteFailed(const std::string& path, int why, const Guid& id, uint64_t bytes)
{
  if (!IsOutOfRoom(why)) return;
  // Room may be made later (the user frees space): the peer's assets are refused for a
  // pause, then one is tried again. Refused for the rest of the connection, a world took
  // nothing more even after space was freed.
  if (mStoreProblem.empty() || mStoreRetrying) {
    mStoreRetrying = false;
    mStoreRetryPause = std::clamp(mStoreRetryPause * 2.0, kStoreRetryFirstPause, kStoreRetryLongestPause);
    // A full disk makes room as the quota does, once a try (asked at every failure of a
    // batch, it would remove a world for each), for what waits for the writer as well.
    // Once something went, the next try comes after the first pause, when the removed
    // files are gone.
    if (mIsClient && why != EFBIG && mQuota->mMakeDiskRoom) {
      uint64_t needed = StoredAssetCharge(bytes);
      for (const auto& [pendingPath, pending] : mPendingStores) needed += StoredAssetCharge(pending.mSize);
      if (mQuota->mMakeDiskRoom(*mQuota, needed)) mStoreRetryPause = kStoreRetryFirstPause;
    }
    mStoreRetryAt = SteadySeconds() + mStoreRetryPause;
  }
  if (mStoreProblem.empty()) {
    const std::string world = mQuota->mWorldName.empty() ? std::string() : " of world '" + mQuota->mWorldName + "'";
    mStoreProblem = "could not store '" + path + "'" + world + " (" + ErrnoText(why) +
                    "); its further assets are refused for a while, then tried again";
    KE_LOG_ERROR("AssetSync: {}", mStoreProblem);
  }
  // The failed asset is refused as well: the peer, which finished sending it, would count
  // it as stored here and never send it again.
  RefuseUntilPauseEnds(id);
  // The transfers under way would meet the same full disk: the peer is told they were
  // refused, so it goes on, and their files are removed.
  for (const auto& [incomingId, record] : mIncoming) {
    if (mIsClient) RefuseUntilPauseEnds(incomingId);
    else if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(incomingId);
  }
  mIncoming.clear();
}

AssetSource* AssetSync::PickStoreSource(const std::string& sourceName, std::string& path) const
{
  Assets& db = Assets::Get();
  AssetSource* source = nullptr;
  if (sourceName == "Common Assets") source = db.FindSourceByName(mIsClient ? "Common Assets-Client" : "Common Assets");
  if (!source) source = db.FindSourceByName(mIsClient ? "Plexa-Client" : "Plexa-Server");
  if (!source && !mIsClient) {
    source = db.FindSourceByName("App Data");
    if (source) path = "Sdk/Plexa/" + path;
  }
  return source;
}

bool AssetSync::OpenContentFile(IncomingAsset& record)
{
  std::string path = record.mRelPath;
  AssetSource* source = PickStoreSource(record.mSourceName, path);
  if (!source) {
    KE_LOG_ERROR("AssetSync: no asset source to store received asset '{}' from source '{}'", path, record.mSourceName);
    return false;
  }
  // Beside the store's files, so that the rename stays on one file system; the name is a
  // temporary's, which the asset database never registers.
  FileSystem::CreateDir(FilePath(source->mRootFolder));
  FilePath temp;
  errno = 0;
  std::FILE* file = FileStream::MakeTempName(FilePath(source->mRootFolder).Join(".incoming"), temp);
  if (!file) {
    const int why = errno;
    KE_LOG_ERROR("AssetSync: cannot receive '{}' into '{}': {}", record.mRelPath, source->mRootFolder, ErrnoText(why));
    OnWriteFailed(record.mRelPath, why, record.mSidecar.mId, record.mSize);
    return false;
  }
  record.mFile = std::make_unique<ContentFile>(file, temp.ToString());
  return true;
}

// ---------------------------------------------------------------------------------------
// Finishing a transfer

void AssetSync::FinishReceive(IncomingAsset& record)
{
  if (record.Received() != record.mSize) {
    KE_LOG_ERROR("AssetSync: asset '{}' transfer incomplete ({} of {} bytes)", record.mRelPath, record.Received(),
                 record.mSize);
    return;
  }
  if (record.mFile && !record.mFile->Close()) {
    const int why = errno;
    KE_LOG_ERROR("AssetSync: failed to write asset file '{}' ({})", record.mFile->Path(), ErrnoText(why));
    OnWriteFailed(record.mRelPath, why, record.mSidecar.mId, record.mSize);
    return;
  }
  std::string content;
  std::unique_ptr<ContentFile> unpackedFile;
  UploadQuota& quota = *mQuota;
  uint64_t taken = 0; // what this transfer took from the quota
  if (record.mCompressed) {
    // The frame states its size; check it against our cap before anything is allocated.
    const unsigned long long stated = StatedSize(record);
    const bool statedKnown = stated != ZSTD_CONTENTSIZE_ERROR && stated != ZSTD_CONTENTSIZE_UNKNOWN;
    // A view-only peer's limits hold for what is stored, not for what travelled: its
    // announcement counted the compressed size, which a few KB of zeros keep tiny.
    if (record.mFromViewOnlyPeer && statedKnown) {
      const uint64_t others = quota.mViewOnlyDropBytes >= record.mSize ? quota.mViewOnlyDropBytes - record.mSize : 0;
      if (stated > kViewOnlyDropMaxSize || others + stated > kViewOnlyDiskQuota) {
        KE_LOG_ERROR("AssetSync: refused '{}' from a view-only peer: {} bytes once decompressed, over its limits",
                     record.mRelPath, stated);
        if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(record.mSidecar.mId);
        return;
      }
      quota.mViewOnlyDropBytes = others + stated;
    }
    // Nor may a few KB state more than any asset needs of them, within the quota or not.
    if (statedKnown && stated > kRatioFreeBytes &&
        stated / kMaxCompressionRatio >= std::max<uint64_t>(record.mSize, 1)) {
      const double now = GetAppTime();
      if (now - quota.mLastRefusalLogged >= 5.0) {
        quota.mLastRefusalLogged = now;
        KE_LOG_ERROR("AssetSync: refused '{}': {} bytes would unpack to {}, more than any asset needs", record.mRelPath,
                     record.mSize, stated);
      }
      if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(record.mSidecar.mId);
      return;
    }
    // The cap before the quota, whose room is made by removing other worlds' folders.
    if (!statedKnown || stated > kMaxAssetBytes) {
      KE_LOG_ERROR("AssetSync: failed to decompress asset '{}'", record.mRelPath);
      return;
    }
    // A full-access peer's limit too holds for what is stored: a few KB of zeros on the
    // wire may state a gigabyte.
    const uint64_t charge = StoredAssetCharge(stated);
    if (!record.mFromViewOnlyPeer && !quota.TakeStored(charge)) {
      LogOverQuota(record.mRelPath, stated);
      if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(record.mSidecar.mId);
      return;
    }
    if (!record.mFromViewOnlyPeer) taken = charge;
    // Nothing was stored: what the stated size took from the quota is given back.
    auto giveBack = [&] { quota.GiveBack(taken); };
    if (record.mFile || stated >= kContentToDiskBytes) {
      // Large content unpacks into a file of its own, piece by piece.
      IncomingAsset target;
      target.mSidecar = record.mSidecar;
      target.mRelPath = record.mRelPath;
      target.mSourceName = record.mSourceName;
      target.mSize = stated;
      if (!OpenContentFile(target)) {
        giveBack();
        return;
      }
      if (!UnpackTo(record, stated, *target.mFile) || target.mFile->Size() != stated || !target.mFile->Close()) {
        const int why = errno;
        KE_LOG_ERROR("AssetSync: failed to decompress asset '{}'{}", record.mRelPath,
                     why != 0 ? " (" + ErrnoText(why) + ")" : std::string());
        giveBack();
        OnWriteFailed(record.mRelPath, why, record.mSidecar.mId, stated);
        return;
      }
      unpackedFile = std::move(target.mFile);
    } else {
      XFile unpacked;
      if (!XFile::DecompressZstd(record.mContent, unpacked)) {
        KE_LOG_ERROR("AssetSync: failed to decompress asset '{}'", record.mRelPath);
        giveBack();
        return;
      }
      content = std::move(unpacked.data);
    }
  } else {
    const uint64_t charge = StoredAssetCharge(record.mSize);
    if (!record.mFromViewOnlyPeer && !quota.TakeStored(charge)) {
      LogOverQuota(record.mRelPath, record.mSize);
      if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(record.mSidecar.mId);
      return;
    }
    if (!record.mFromViewOnlyPeer) taken = charge;
    if (!record.mFile) content = std::move(record.mContent);
  }
  std::unique_ptr<ContentFile> file = unpackedFile ? std::move(unpackedFile)
                                                   : (record.mCompressed ? nullptr : std::move(record.mFile));
  StoreAsset(record.mSourceName, std::move(record.mRelPath), record.mSidecar, std::move(content),
             record.mFromViewOnlyPeer != 0, std::move(file), taken);
}

uint64_t AssetSync::StoredSize(const std::string& fullPath) const
{
  if (auto pending = mPendingStores.find(fullPath); pending != mPendingStores.end()) return pending->second.mSize;
  std::error_code ec;
  return std::filesystem::is_regular_file(fullPath, ec) ? std::filesystem::file_size(fullPath, ec) : 0;
}

uint64_t AssetSync::StoredCharge(const std::string& fullPath) const
{
  if (auto pending = mPendingStores.find(fullPath); pending != mPendingStores.end())
    return StoredAssetCharge(pending->second.mSize);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fullPath, ec)) return 0;
  const uint64_t size = std::filesystem::file_size(fullPath, ec);
  return ec ? 0 : StoredAssetCharge(size);
}

bool AssetSync::RefuseWorldPath(const std::string& relPath)
{
  const std::string why = StoredPathProblem(relPath);
  if (why.empty()) return false;
  // A server may send any number of them: a few lines in 5 s, with the count of those
  // not said in the next.
  constexpr uint32_t kLinesPerWindow = 8;
  static double sWindow = -1e300;
  static uint32_t sSaid = 0;
  static uint64_t sUnsaid = 0;
  const double now = GetAppTime();
  if (now - sWindow >= 5.0) {
    sWindow = now;
    sSaid = 0;
  }
  if (sSaid >= kLinesPerWindow) {
    ++sUnsaid;
    return true;
  }
  ++sSaid;
  const std::string since = sUnsaid == 0 ? std::string() : fmt::format("; {} more refused since the last line", sUnsaid);
  sUnsaid = 0;
  KE_LOG_ERROR("AssetSync: refused '{}'{}: {}{}", relPath.substr(0, 256), relPath.size() > 256 ? "..." : "", why,
               since);
  return true;
}

bool AssetSync::StoreCountedAsset(const std::string& sourceName, std::string relPath, const AssetSidecar& sidecar,
                                  std::string content, StoreNote* note)
{
  // Only what the store grows by: a file sent again unchanged takes nothing, even from a
  // world at its quota.
  std::string path = relPath;
  uint64_t before = 0;
  if (AssetSource* source = PickStoreSource(sourceName, path)) {
    str::ToForwardSlashes(path);
    before = StoredCharge(FilePath(source->mRootFolder).Join(FilePath(path)).ToString());
  }
  const uint64_t size = StoredAssetCharge(content.size());
  const uint64_t growth = size - std::min(before, size);
  if (!mQuota->TakeStored(growth)) {
    LogOverQuota(relPath, content.size(), growth);
    return false;
  }
  // The rest the store gives back for the file it replaces.
  mQuota->mStoredBytes += size - growth;
  return StoreAsset(sourceName, std::move(relPath), sidecar, std::move(content), false, nullptr, size, note);
}

bool AssetSync::RemoveStoredFile(const std::string& fullPath)
{
  if (mPendingStores.count(fullPath)) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fullPath, ec)) return false;
  const uint64_t size = std::filesystem::file_size(fullPath, ec);
  if (!Assets::Get().DeleteAssetPath(fullPath)) return false;
  SidecarWriter::Get().Drop(fullPath + ".qva");
  FileSystem::Remove(FilePath(fullPath + ".qva"));
  GiveBackStored(ec ? 0 : StoredAssetCharge(size));
  return true;
}

bool AssetSync::StoreAsset(const std::string& sourceName, std::string relPath, const AssetSidecar& sidecar,
                           std::string content, bool fromViewOnlyPeer, std::unique_ptr<ContentFile> file,
                           uint64_t takenBytes, StoreNote* note)
{
  const bool quiet = note && note->mQuiet;
  // The quota counts what the store holds: a file that is not written takes nothing, one
  // that replaces another only the difference.
  auto refuse = [&] {
    GiveBackStored(takenBytes);
    return false;
  };
  std::string path = std::move(relPath);
  if (path.empty() || path.find("..") != std::string::npos || path.find(':') != std::string::npos ||
      path.front() == '/' || path.front() == '\\') {
    KE_LOG_ERROR("AssetSync: rejected asset path '{}'", path);
    return refuse();
  }
  Assets& db = Assets::Get();
  AssetSource* source = PickStoreSource(sourceName, path);
  if (!source) {
    KE_LOG_ERROR("AssetSync: no asset source to store received asset '{}' from source '{}'", path, sourceName);
    return refuse();
  }
  str::ToForwardSlashes(path);
  // The asset layer's own rules too: a plain relative path that stays inside the source's
  // root once symbolic links are resolved.
  if (!IsSafeAssetRelPath(path, source->mRootFolder)) {
    KE_LOG_ERROR("AssetSync: rejected asset path '{}'", path);
    return refuse();
  }
  // Where this end keeps its own files (the client's tools and agent instructions), a
  // peer's file would replace them.
  if (IsUnderReservedName(path, source->mReservedNames)) {
    KE_LOG_ERROR("AssetSync: refused asset path '{}' ({})", path, "the path holds this end's own files");
    return refuse();
  }
  const std::string fullPath = FilePath(source->mRootFolder).Join(FilePath(path)).ToString();
  const Guid& id = sidecar.mId;
  // A world's file takes a block for each folder it makes, as for itself and its sidecar
  // (a folder a queued file makes already is charged once); a path past the bounds is
  // refused alone.
  std::vector<std::string> folders; // those not on disk
  uint64_t folderCharge = 0;       // for those no queued file makes
  if (mIsClient && !fromViewOnlyPeer) {
    if (RefuseWorldPath(path)) return refuse();
    for (std::string& folder : FoldersToMake(source->mRootFolder, path)) {
      if (!mPendingFolders.count(folder)) folderCharge += kStoreFolderCharge;
      folders.push_back(std::move(folder));
    }
    if (folderCharge > 0 && !mQuota->TakeStored(folderCharge)) {
      // Said with what the file needed with its folders, none of it taken.
      GiveBackStored(takenBytes);
      const uint64_t wanted = takenBytes + folderCharge;
      takenBytes = 0;
      LogOverQuota(path, file ? file->Size() : content.size(), wanted);
      if (!quiet && !id.IsEmpty() && mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(id);
      return false;
    }
  }

  if (fromViewOnlyPeer && !id.IsEmpty()) {
    AssetPtr owner = source->FindAssetById(id);
    if (owner && !owner->mDeleted) {
      KE_LOG_WARN("AssetSync: refused '{}' from a view-only peer: its id belongs to '{}'", path, owner->mRelPath);
      return refuse();
    }
  }
  if (!id.IsEmpty()) {
    AssetPtr other = source->FindAssetById(id);
    if (other && !other->mDeleted && other->mRelPath != path) {
      if (mIsClient) {
        KE_LOG_INFO("AssetSync: asset '{}' moved to '{}' on the server, removing the stale copy", other->mRelPath, path);
        const std::string stale = other->mFilePath;
        if (!db.DeleteAssetPath(stale)) db.UpdateAssetAtPath(stale, removed, std::string(), Guid(), false);
        FileSystem::Remove(FilePath(stale + ".qva"));
      } else {
        KE_LOG_WARN("AssetSync: received '{}' with the id of '{}', keeping the existing file", path, other->mRelPath);
      }
    }
  }

  AssetPtr asset;
  std::string current;
  const std::string sidecarPath = fullPath + ".qva";
  // A file the writer has still to put in place is what the path will hold.
  const auto pending = mPendingStores.find(fullPath);
  const uint64_t before = StoredSize(fullPath);
  // What the quota holds for the file replaced (none: nothing).
  const uint64_t beforeCharge = StoredCharge(fullPath);
  // Named and typed as the source rewrites it on registering the file: with the writer,
  // written once there, not again on the frame.
  AssetSidecar stored = sidecar;
  if (mDeferStores && source->mWriteSidecars && !id.IsEmpty()) {
    stored.mFile = GetFileName(path);
    stored.mType = KETypeFromFileExtension(GetExtensionLower(path));
  }
  // The sidecar's bytes on disk: the scripts' own keep the binary form they came in.
  const auto buildSidecar = [&](std::string& out) {
    if (!quiet) return stored.BuildXMLText(out);
    XFile record;
    stored.Save(record);
    out.assign(reinterpret_cast<const char*>(XFile::kHeader), sizeof(XFile::kHeader));
    out += record.data;
    return true;
  };
  const auto queue = [&](bool sidecarOnly) {
    auto job = std::make_unique<AssetSyncWriter::Job>();
    if (!buildSidecar(job->mSidecarBytes)) {
      KE_LOG_ERROR("AssetSync: failed to write asset file '{}' ({})", fullPath, "its sidecar does not build");
      GiveBackStored(folderCharge);
      return refuse();
    }
    for (const std::string& folder : folders) ++mPendingFolders[folder];
    job->mFolders = std::move(folders);
    // A queued default sidecar of the path would land after this one.
    SidecarWriter::Get().Drop(sidecarPath);
    job->mFullPath = fullPath;
    job->mSidecarOnly = sidecarOnly;
    job->mQuiet = quiet;
    if (!sidecarOnly) job->mContent = std::move(content);
    job->mFile = std::move(file);
    job->mRelPath = path;
    job->mId = id;
    job->mExisted = before > 0 || pending != mPendingStores.end() || FilePath(fullPath).Exists();
    job->mTaken = takenBytes;
    job->mGivenBack = std::min(beforeCharge, takenBytes);
    GiveBackStored(job->mGivenBack);
    PendingStore& slot = mPendingStores[fullPath];
    ++slot.mCount;
    slot.mSize = sidecarOnly ? before : job->mFile ? job->mFile->Size() : job->mContent.size();
    if (note) {
      (sidecarOnly ? note->mSidecarQueued : note->mContentQueued) = true;
      note->mOutcome = job->mOutcome = std::make_shared<StoreOutcome>();
    }
    ++mQueuedStores;
    Writer().Queue(std::move(job), kMaxPendingStores, kMaxPendingStoreBytes);
    return true;
  };
  // A file of another size is not read to be compared (it may be far larger).
  if (!file && pending == mPendingStores.end() && before == content.size() &&
      FileStream::ReadTextFile(FilePath(fullPath), current) && current == content) {
    if (mDeferStores) {
      // A changed sidecar beside unchanged content is the writer's too: its sync would
      // hold the frame as a file's does.
      std::string bytes, onDisk;
      if (buildSidecar(bytes) && (!FileStream::ReadBinaryFile(FilePath(sidecarPath), onDisk) || onDisk != bytes))
        return queue(true);
    } else {
      stored.WriteFile(sidecarPath, false, true);
    }
    asset = source->FindAssetByRelPath(path);
    if (!asset) asset = db.UpdateAssetAtPath(fullPath, added, std::string(), Guid(), false);
  } else if (mDeferStores) {
    return queue(false);
  } else {
    FileSystem::CreateDir(FilePath(fullPath).GetParent());
    std::string oldSidecar;
    const bool hadSidecar = FileStream::ReadBinaryFile(FilePath(sidecarPath), oldSidecar);
    const bool existed = before > 0 || FilePath(fullPath).Exists();
    // The sidecar first, so that the database finds the sender's id when it registers the file.
    sidecar.WriteFile(sidecarPath, false, true);
    bool written = false;
    int why = 0;
    if (file) {
      std::error_code ec;
      std::filesystem::rename(file->Path(), fullPath, ec);
      why = ec.value();
      written = !ec;
      if (written) {
        file->Keep();
        asset = db.UpdateAssetAtPath(fullPath, existed ? modified : added, std::string(), Guid(), true);
      }
    } else {
      errno = 0;
      written = db.WriteAssetFile(fullPath, content, &asset);
      why = errno;
    }
    if (!written) {
      KE_LOG_ERROR("AssetSync: failed to write asset file '{}' ({})", fullPath, ErrnoText(why));
      // No sidecar stays without its file: the earlier one comes back, or none stays.
      if (!hadSidecar || !FileStream::WriteBinaryFileAtomic(FilePath(sidecarPath), oldSidecar))
        if (!existed) FileSystem::Remove(FilePath(sidecarPath));
      OnWriteFailed(path, why, quiet ? Guid() : id, file ? file->Size() : content.size());
      return refuse();
    }
  }
  GiveBackStored(std::min(beforeCharge, takenBytes));
  DropExecBits(fullPath);
  DropExecBits(fullPath + ".qva");
  FinishStored(source, asset, fullPath, id, file ? nullptr : &content, quiet);
  return true;
}

void AssetSync::FinishStored(AssetSource* source, const AssetPtr& asset, const std::string& fullPath, const Guid& id,
                             const std::string* content, bool quiet)
{
  if (asset) {
    asset->ReloadSidecar();
    if (source) source->MarkContentArrived(asset);
    if (content) {
      NotePeerContent(asset, *content);
    } else {
      size_t fingerprint = 0;
      if (ContentFingerprint(fullPath, nullptr, fingerprint)) mPeerContent[asset.get()] = fingerprint;
      MarkUpToDate(asset);
    }
  }
  mCatalogueRequested.erase(id);
  if (quiet) return;
  if (asset && mIsClient && asset->mId == id) mRegisteredToSend.push_back(id);
  if (mOnAssetStored && asset) mOnAssetStored(asset);
}

// ---------------------------------------------------------------------------------------
// The writer's side

AssetSyncWriter& AssetSync::Writer()
{
  if (!mWriter) mWriter = std::make_unique<AssetSyncWriter>();
  return *mWriter;
}

void AssetSync::SetStoreBatchHook(std::function<void()> hook) { Writer().SetBeforeBatch(std::move(hook)); }

void AssetSync::CompleteStores()
{
  if (!mWriter || !mWriter->HasDone()) return;
  // A full disk fails every queued file alike: the first says why, the rest are counted.
  size_t failed = 0, stored = 0;
  int lastWhy = 0;
  std::string lastPath, lastStored;
  for (const std::unique_ptr<AssetSyncWriter::Job>& job : mWriter->TakeDone()) {
    ++mCompletedStores;
    if (auto it = mPendingStores.find(job->mFullPath); it != mPendingStores.end() && --it->second.mCount == 0)
      mPendingStores.erase(it);
    for (const std::string& folder : job->mFolders) {
      auto it = mPendingFolders.find(folder);
      if (it == mPendingFolders.end() || --it->second != 0) continue;
      mPendingFolders.erase(it);
      // Made by none of the files that needed it (each abandoned, or failed before): given back.
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) GiveBackStored(kStoreFolderCharge);
    }
    if (job->mOutcome) {
      job->mOutcome->mDone = true;
      job->mOutcome->mError = job->mError;
      job->mOutcome->mAbandoned = job->mAbandoned;
    }
    if (job->mAbandoned || job->mError != 0) {
      GiveBackStored(job->mTaken - job->mGivenBack);
      if (job->mError == 0) continue;
      if (failed++ == 0)
        KE_LOG_ERROR("AssetSync: failed to write asset file '{}' ({})", job->mFullPath, ErrnoText(job->mError));
      lastWhy = job->mError;
      lastPath = job->mFullPath;
      OnWriteFailed(job->mRelPath, job->mError, job->mQuiet ? Guid() : job->mId,
                    job->mFile ? job->mFile->Size() : job->mContent.size());
      continue;
    }
    // A sidecar the registration still writes (a new id) goes to the sidecar writer.
    const SidecarWriter::DeferScope deferSidecars;
    AssetPtr asset;
    if (job->mSidecarOnly) {
      // The record takes the sidecar's id; its content did not change.
      asset = Assets::Get().UpdateAssetAtPath(job->mFullPath + ".qva", modified, std::string(), Guid(), false);
      if (!asset) asset = Assets::Get().GetAssetByPath(job->mFullPath);
      if (!asset) asset = Assets::Get().UpdateAssetAtPath(job->mFullPath, added, std::string(), Guid(), false);
    } else {
      asset = Assets::Get().UpdateAssetAtPath(job->mFullPath, job->mExisted ? modified : added, std::string(), Guid(),
                                              true);
    }
    FinishStored(asset ? asset->GetSource() : nullptr, asset, job->mFullPath, job->mId,
                 job->mFile || job->mSidecarOnly ? nullptr : &job->mContent, job->mQuiet);
    ++stored;
    lastStored = job->mRelPath;
  }
  // A batch stored whole after a store ran out of room: there is room again, and the
  // problem said over the view no longer stands.
  if (failed == 0 && stored != 0 && !mStoreProblem.empty()) {
    KE_LOG_INFO("AssetSync: '{}' stored: the store has room again", lastStored);
    mStoreProblem.clear();
    mStoreRetrying = false;
  }
  if (failed > 1)
    KE_LOG_ERROR("AssetSync: failed to write {} more asset files of the same batch (the last: '{}', {})", failed - 1,
                 lastPath, ErrnoText(lastWhy));
}

void AssetSync::FlushStores()
{
  if (!mWriter) return;
  mWriter->WaitAll();
  CompleteStores();
}

void AssetSync::StopStores()
{
  if (!mWriter) return;
  mWriter->Abandon();
  CompleteStores();
}

} // namespace ke
