// ke::AssetSync: the asset transfer state of one client-server connection. Each end builds
// at most one sync message per outgoing UI stream message (WriteSyncMessage) and hands every
// received one to ReceiveSyncMessage; the UI stream carries them as chunk 24. Asset content
// travels in sequenced messages (one unacknowledged at a time, its size adapting to ping
// and backlog); requests, confirmations, catalogue entries and shader translation records
// may also travel in bulk messages. Completed transfers are stored into this end's sources
// (AssetSyncStore.cpp).
//
// Every count, size and length a peer sends is checked against its cap and the bytes left
// in the message before anything is sized; a message the receiver cannot take is still
// acknowledged, with a Refused record, so the sender goes on with its next asset.
//
// Owned by value by the client object and by each server-side client context; every
// operation runs on the frame thread of its owner (no lock). With mDeferStores set (the
// client), received files are written and synced by a worker (AssetSyncWriter) and count as
// stored once the frame thread learns they are on disk (CompleteStores).
#pragma once

#include "Core/Asset/AssetSource.h"
#include "Core/Guid.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ke {

class XFile;
class AssetSyncWriter;

class AssetSync
{
public:
  static constexpr uint16_t kVersion = 6;
  // The pauses after a store ran out of room before an announced asset is tried again.
  static constexpr double kStoreRetryFirstPause = 2.0, kStoreRetryLongestPause = 64.0;
  // A steady clock in seconds.
  static double SteadySeconds();

  enum RecordKind : uint8_t {
    Announce = 1,
    Chunk = 2,
    Complete = 3,
    ThumbnailRequests = 4,
    Registered = 5,
    ShaderTranslationRequest = 6,
    ShaderTranslationAnswer = 7,
    CatalogueRequests = 8,
    CatalogueEntry = 9,
    // Our answer to a message or an announcement this end did not take: u64 the refused
    // sequence (0 for none), u32 count, count Guids of refused announcements.
    Refused = 10,
  };

  // Caps on what a peer may make this end hold.
  static constexpr uint64_t kMaxAssetBytes = 1ull << 30;          // one asset's content, compressed or not
  static constexpr size_t kMaxIncoming = 64;                      // open transfers
  static constexpr uint64_t kMaxIncomingBytes = 1ull << 31;       // their content together
  static constexpr size_t kMaxThumbnailWatches = 4096;            // thumbnails the peer watches
  static constexpr uint32_t kMaxIdsPerRecord = 65536;             // Guid lists of one record
  static constexpr size_t kMaxPendingAnswers = 1024;              // shader answers owed to the peer
  static constexpr size_t kMaxAnswersPerMessage = 256;            // shader answers one message carries
  static constexpr uint32_t kViewOnlyDropLimit = 200;
  // A view-only peer's drops, checked on the announced size and again on the decompressed
  // size before anything is decompressed.
  static constexpr uint64_t kViewOnlyDropMaxSize = 33554432;      // one dropped file
  static constexpr uint64_t kViewOnlyDiskQuota = 256ull << 20;    // all dropped files of one peer
  // Compressed content larger than the free size may unpack to at most this many times
  // its own size: real assets stay far below, a frame of run-length blocks reaches 32768.
  static constexpr uint64_t kMaxCompressionRatio = 1024;
  static constexpr uint64_t kRatioFreeBytes = 64ull << 20;
  // Content of at least this size goes to a temporary file beside the store's files as it
  // arrives, renamed into place once complete and checked, instead of being held whole.
  static constexpr uint64_t kContentToDiskBytes = 1ull << 20;
  // Received files waiting for the writer, past which a store waits for it: a disk slower
  // than the peer holds the frame rather than memory without bound.
  static constexpr size_t kMaxPendingStores = 16384;
  static constexpr uint64_t kMaxPendingStoreBytes = 64ull << 20;

  // What one peer may leave on this end's disk. A server keeps one per client for its
  // whole run and hands it to each sync of that client, so a reconnect starts nothing
  // again; a sync made alone has its own, without a byte limit.
  struct UploadQuota
  {
    uint32_t mViewOnlyDropCount = 0;  // dropped assets accepted from a view-only peer
    uint64_t mViewOnlyDropBytes = 0;  // their size (decompressed, once known)
    uint64_t mStoredBytes = 0;        // what a full-access peer's transfers stored (StoreCharge.h)
    uint64_t mStoredBytesLimit = UINT64_MAX;
    // The world whose store this is, on a client (its folder's name); the refusal line
    // names it. Empty on a server, whose quota is its peer's.
    std::string mWorldName;
    uint32_t mScriptMarks = 0;        // uploaded-script marks this peer added to the server's list
    std::vector<std::string> mScriptMarkPaths; // their paths, for a recount once the cap is met
    double mLastRefusalLogged = -1e300; // one line per peer in 5 s
    // Refusals past the limit so far, and the first of them (what asked, the bytes it
    // needed stored and the stored bytes and limit then), for its owner to say once.
    uint32_t mRefusals = 0;
    struct Refusal
    {
      std::string mRelPath;
      uint64_t mBytes = 0;
      uint64_t mStored = 0;
      uint64_t mLimit = 0;
    } mFirstRefusal;

    // Asked, where bytes more would pass the limit, before they are refused: may raise
    // mStoredBytesLimit by making room elsewhere (on a client, other worlds' folders).
    std::function<void(UploadQuota&, uint64_t)> mMakeRoom;
    // The most StoredBytesLeft could become were mMakeRoom to make every removal it may;
    // asked, removing nothing, of a size announced ahead of its bytes.
    std::function<uint64_t(const UploadQuota&)> mMostRoom;
    // Asked on a client when a write failed for want of room on the disk (no space, or the
    // user's disk quota) with bytes more to store: removes what mMakeRoom would (other
    // worlds' received files, never a settings file); true when something went, and the
    // store's next try may then find room.
    std::function<bool(UploadQuota&, uint64_t)> mMakeDiskRoom;

    uint64_t StoredBytesLeft() const { return mStoredBytes >= mStoredBytesLimit ? 0 : mStoredBytesLimit - mStoredBytes; }
    // Whether bytes more fit, once mMakeRoom had its say.
    bool HasRoom(uint64_t bytes)
    {
      if (bytes > StoredBytesLeft() && mMakeRoom) mMakeRoom(*this, bytes);
      return bytes <= StoredBytesLeft();
    }
    // Whether bytes more could fit once room is made, without making it.
    bool CouldHaveRoom(uint64_t bytes) const
    {
      return bytes <= StoredBytesLeft() || (mMostRoom && bytes <= mMostRoom(*this));
    }
    // Counts bytes against the limit; false, with nothing counted, past it.
    bool TakeStored(uint64_t bytes)
    {
      if (!HasRoom(bytes)) return false;
      mStoredBytes += bytes;
      return true;
    }
    // Gives back bytes no longer stored (never below nothing).
    void GiveBack(uint64_t bytes) { mStoredBytes -= std::min(mStoredBytes, bytes); }
  };

  // A transfer's content on disk as it arrives (FILE-based, frame thread): removed when
  // destroyed unless Keep() says it was renamed into place. Write and Close give false
  // with errno set.
  class ContentFile
  {
  public:
    ContentFile(std::FILE* file, std::string path) : mFile(file), mPath(std::move(path)) {}
    ~ContentFile();
    ContentFile(const ContentFile&) = delete;
    ContentFile& operator=(const ContentFile&) = delete;
    bool Write(std::string_view bytes);
    bool Close();
    void Keep() { mKept = true; }
    const std::string& Path() const { return mPath; }
    uint64_t Size() const { return mSize; }

  private:
    std::FILE* mFile = nullptr;
    std::string mPath;
    uint64_t mSize = 0;
    bool mKept = false;
  };

  struct IncomingAsset
  {
    AssetSidecar mSidecar;
    std::string mRelPath;
    std::string mSourceName;
    uint32_t mRevision = 0;
    uint64_t mSize = 0;
    uint8_t mCompressed = 0;
    uint8_t mFromViewOnlyPeer = 0;
    std::string mContent;
    std::unique_ptr<ContentFile> mFile; // the content, when it goes to disk (mContent stays empty)
    uint64_t Received() const { return mFile ? mFile->Size() : mContent.size(); }
  };

  struct AssetStatus
  {
    uint8_t mState = 0; // 0 queued, 1 sending, 2 sent, 3 registered
    Guid mId;
    std::string mRelPath;
    std::string mSourceName;
    uint16_t mType = 0;
    uint64_t mSize = 0;
    uint8_t mHighPriority = 0;
    uint32_t mPosition = 0;
    float mProgress = 0.0f;
    double mTime = 0.0;
  };

  struct CatalogueEntryRecord
  {
    AssetSidecar mSidecar;
    std::string mRelPath;
    uint64_t mSize = 0;
  };
  struct ShaderTranslationRequestRecord
  {
    uint64_t key = 0;
    std::string text0, text1, text2;
  };
  struct ShaderTranslationAnswerRecord
  {
    uint64_t key = 0;
    uint8_t status = 0;
    std::string text0, text1, text2;
  };

  std::vector<AssetPtr> mSendQueue;
  std::vector<AssetPtr> mPrioritySendQueue;
  AssetPtr mCurrentAsset;
  uint32_t mCurrentRevision = 0;
  std::string mCurrentContent;
  uint8_t mCurrentCompressed = 0;
  uint64_t mCurrentSent = 0;
  uint8_t mCurrentAnnounced = 0;
  std::unordered_map<Guid, IncomingAsset> mIncoming;
  std::vector<Guid> mRegisteredToSend;
  std::unordered_map<Guid, bool> mRegisteredByPeer;
  std::unordered_map<const Asset*, uint32_t> mPeerRevisions;
  // A hash of the content the peer gave per asset (NotePeerContent).
  std::unordered_map<const Asset*, size_t> mPeerContent;
  std::unordered_map<Guid, AssetStatus> mSent;
  bool mIsClient = false;
  std::shared_ptr<UploadQuota> mQuota = std::make_shared<UploadQuota>();
  bool mCompressContent = false;
  uint64_t mWindow = 65536;
  uint64_t mLastSentSequence = 0;
  uint64_t mHighestAck = 0;
  uint64_t mLastReceivedSequence = 0;
  uint64_t mLastSentAck = 0;
  std::vector<Guid> mThumbnailRequests;
  std::unordered_map<Guid, bool> mThumbnailRequested;
  std::unordered_map<Guid, std::vector<AssetPtr>> mThumbnailWatches;
  double mNextThumbnailRefresh = 0.0;
  std::vector<ShaderTranslationRequestRecord> mShaderRequests;
  std::deque<ShaderTranslationAnswerRecord> mShaderAnswers;
  // An answer was refused for want of room: the peer asks faster than it reads, and the
  // requests of its messages go unhandled from then on (its owner drops it).
  bool mShaderAnswersOverflowed = false;
  std::vector<CatalogueEntryRecord> mCatalogueEntries;
  std::vector<Guid> mCatalogueRequests;
  std::unordered_map<Guid, bool> mCatalogueRequested;
  std::function<void(uint64_t, const std::string&, const std::string&, const std::string&)> mOnShaderRequest;
  std::function<void(uint64_t, uint8_t, const std::string&, const std::string&, const std::string&)> mOnShaderAnswer;
  uint64_t mMinWindow = 16384;
  uint64_t mMinBudget = 65536;
  uint64_t mMaxBudget = 2097152;
  std::function<void(const AssetPtr&)> mOnAssetStored;
  // Why this end stopped taking the peer's assets (a store that ran out of room), for the
  // status and the view; empty while it takes them. Reset clears it.
  std::string mStoreProblem;
  // While it stands: when an announced asset is tried again (steady seconds), the pause
  // before the try after that (doubled at each try that fails again, so that a full disk
  // costs one failed try a pause, never one an asset), and whether a try is under way.
  double mStoreRetryAt = 0.0, mStoreRetryPause = 0.0;
  bool mStoreRetrying = false;
  // Client: what was refused for want of room (the failed asset, the transfers then under
  // way, what was announced during the pause), asked for again when the pause ends: the
  // peer sends nothing it was refused unless asked, and a requested id is asked only once.
  std::unordered_set<Guid> mAskAgain;
  std::function<void(const AssetSidecar&, const std::string&, uint64_t)> mOnCatalogueEntry;
  std::function<void(const Guid&)> mOnCatalogueRequest;

  // Refusals to report in the next message: a sequenced message this end could not take,
  // and announcements it did not accept.
  uint64_t mRefusedSequence = 0;
  std::vector<Guid> mRefusedToSend;
  // The assets whose content travelled in the last sequenced message (the one that may
  // still be refused), with the revision the peer would then have.
  std::vector<std::pair<AssetPtr, uint32_t>> mLastMessageAssets;

  // Stores go to the writer (see the top of this file).
  bool mDeferStores = false;

  explicit AssetSync(bool isClient);
  // Files not yet begun by the writer are abandoned (nothing of them stays on disk).
  ~AssetSync();
  AssetSync(const AssetSync&) = delete;
  AssetSync& operator=(const AssetSync&) = delete;

  void WriteSyncMessage(std::string& out, uint64_t backlog, double ping);
  // access: 1 view-only, 2 full.
  void ReceiveSyncMessage(XFile& reader, uint8_t access);

  void QueueAssetForSend(AssetPtr asset, bool priority);
  // An asset of this end's plexa that changed: queued (normal priority) unless it is a
  // placeholder, or its file still holds what the peer itself gave this end, which then
  // counts as up to date there (so a received file, or the watcher's echo of writing it,
  // never goes back and overwrites a newer copy on the peer).
  void QueueChangedAsset(const AssetPtr& asset);
  // The content the peer gave this end for the asset (stored at its file path already).
  void NotePeerContent(const AssetPtr& asset, std::string_view content);
  // What tells a file's content apart: the hash of a small one's bytes (content, when
  // given, instead of the file's), the size and time of change of a large one.
  static bool ContentFingerprint(const std::string& path, const std::string_view* content, size_t& out);
  void QueueAssetsFirst(std::vector<AssetPtr> list);
  bool IsQueuedOrSending(const AssetPtr& asset, float* progress = nullptr) const;
  bool IsUpToDateOnPeer(const AssetPtr& asset) const;
  void MarkUpToDate(const AssetPtr& asset);
  // The peer got the asset by another way (the scripts bundle): not transferred again.
  void MarkAsSent(const AssetPtr& asset) { MarkUpToDate(asset); }
  void RequestThumbnail(const Guid& id);
  void WatchThumbnail(const Guid& id);
  void RequestCatalogueAsset(const Guid& id);
  void AddCatalogueEntry(const AssetPtr& asset, const std::string& relPath);
  void QueueShaderTranslationRequest(uint64_t key, std::string text0, std::string text1, std::string text2);
  // False, with nothing queued and mShaderAnswersOverflowed set, once kMaxPendingAnswers
  // answers wait.
  bool QueueShaderTranslationAnswer(uint64_t key, uint8_t status, std::string text0, std::string text1,
                                    std::string text2);
  void GetStatus(std::vector<AssetStatus>& out) const;
  void Reset();
  bool StartNextSend();

  // The budget of one message's asset content for a ping in seconds (negative: unknown).
  uint64_t ComputeBudget(double ping) const;
  // What a view-only peer may send: an image dropped onto its window.
  bool IsAcceptableDroppedAsset(const IncomingAsset& record) const;
  std::vector<AssetPtr> GetThumbnailAssets(const Guid& id) const;

  // How a file that went to the writer ended, once CompleteStores took it back (the
  // writer's errno; abandoned: a reset stopped it before it began).
  struct StoreOutcome
  {
    bool mDone = false;
    int mError = 0;
    bool mAbandoned = false;
    bool Failed() const { return mDone && (mError != 0 || mAbandoned); }
  };

  // How a store of a file the peer sent by another way goes, and what it came to.
  struct StoreNote
  {
    // The peer's own scripts and window files: the peer is not told they arrived nor the
    // owner called (they are no transferred assets), and the sidecar keeps its binary form.
    bool mQuiet = false;
    // Set by the store: the file's content, or its sidecar alone, goes to the writer.
    bool mContentQueued = false;
    bool mSidecarQueued = false;
    // Set by the store when it queued: how the writer's job ended, once it has.
    std::shared_ptr<StoreOutcome> mOutcome;
  };

  // Received asset storage. With file, the content is that file's (content unused), which
  // is renamed into place.
  void FinishReceive(IncomingAsset& record);
  // True once stored, or queued for the writer; takenBytes is what the caller took from the
  // quota for it, given back when nothing is stored and, for the file it replaces, when it
  // is.
  bool StoreAsset(const std::string& sourceName, std::string relPath, const AssetSidecar& sidecar,
                  std::string content, bool fromViewOnlyPeer, std::unique_ptr<ContentFile> file = nullptr,
                  uint64_t takenBytes = 0, StoreNote* note = nullptr);
  // StoreAsset of a file the peer sent by another way (the scripts bundle, window files),
  // counted against the quota as a transfer is: refused past it.
  bool StoreCountedAsset(const std::string& sourceName, std::string relPath, const AssetSidecar& sidecar,
                         std::string content, StoreNote* note = nullptr);
  // Removes a file stored for the peer (and its sidecar) and gives its bytes back to the
  // quota; false, with nothing removed, while the writer has still to put it in place or
  // when it is no plain file.
  bool RemoveStoredFile(const std::string& fullPath);
  // Gives bytes of files removed by other means back to the quota.
  void GiveBackStored(uint64_t bytes) { mQuota->GiveBack(bytes); }
  // The files queued for the writer so far; StoresDone(mark) once every one queued before
  // the mark was taken by CompleteStores (the writer keeps their order).
  uint64_t StoreMark() const { return mQueuedStores; }
  bool StoresDone(uint64_t mark) const { return mCompletedStores >= mark; }
  // The writer's finished files counted as stored (registered, confirmed, announced); a
  // failed one said, and a want of room stops the peer's transfers as a direct write does.
  // Runs at every message received and written; an owner with a writer runs it each frame
  // too.
  void CompleteStores();
  // Until the writer has every queued file on disk, then CompleteStores: for readers that
  // need the files now.
  void FlushStores();
  // Abandons the files the writer has not begun, then CompleteStores.
  void StopStores();
  // Paths whose files the writer has still to put in place.
  size_t PendingStoreCount() const { return mPendingStores.size(); }
  // Tests: runs on the writer before each batch of files.
  void SetStoreBatchHook(std::function<void()> hook);

private:
  void FinishMessage(std::string& out, std::string& body, bool sequenced);
  void RefreshThumbnailWatches();
  void ClearCurrentSend();
  void HandleRecord(uint8_t kind, XFile& reader, uint8_t access, std::vector<Guid>& touched);
  void HandleRefused(uint64_t sequence, const std::vector<Guid>& ids);
  // wanted: the bytes that had to fit (with what is still arriving, or only what a replaced
  // file grows by); 0: bytes.
  void LogOverQuota(const std::string& relPath, uint64_t bytes, uint64_t wanted = 0);
  // On a client, a world's path past the bounds of StoreCharge.h: said (8 lines in 5 s at
  // most, then the count of those not said) and true; the caller refuses the file alone.
  bool RefuseWorldPath(const std::string& relPath);
  // The size of the file at the path, or of the one the writer has still to put there.
  uint64_t StoredSize(const std::string& fullPath) const;
  // What the quota holds for the file at the path with its sidecar (StoredAssetCharge), or
  // for the one the writer has still to put there; 0 for none.
  uint64_t StoredCharge(const std::string& fullPath) const;
  // A stored asset's last steps: its sidecar and content noted, its id confirmed to the
  // peer (client side), the owner told. content null: the file holds it.
  void FinishStored(AssetSource* source, const AssetPtr& asset, const std::string& fullPath, const Guid& id,
                    const std::string* content, bool quiet = false);
  AssetSyncWriter& Writer();
  // The source a received asset goes to, path adjusted to it; null when none takes it.
  AssetSource* PickStoreSource(const std::string& sourceName, std::string& path) const;
  // Opens the temporary file of a large transfer; false (the transfer refused) on failure.
  bool OpenContentFile(IncomingAsset& record);
  // A write of the peer's content failed (errno in why): the asset id (zero for a file
  // the peer did not send as an asset) of bytes. For want of room (no space, a quota or a
  // file size limit) the transfers are refused for a pause, mStoreProblem says why, and on
  // a client room is made on the disk when the disk is what is full.
  void OnWriteFailed(const std::string& path, int why, const Guid& id, uint64_t bytes);
  // Client: the id is refused to the peer and asked for again when the pause ends.
  void RefuseUntilPauseEnds(const Guid& id);

  struct PendingStore
  {
    uint32_t mCount = 0; // jobs of the path the writer has not finished
    uint64_t mSize = 0;  // the content of the last one queued
  };
  std::unique_ptr<AssetSyncWriter> mWriter;
  std::unordered_map<std::string, PendingStore> mPendingStores; // by full path
  // Folders the writer's queued files are to make, charged once (by the first of them),
  // with how many queued files need each; one no file made is given back.
  std::unordered_map<std::string, uint32_t> mPendingFolders;
  uint64_t mQueuedStores = 0;    // jobs handed to the writer
  uint64_t mCompletedStores = 0; // of which taken back by CompleteStores
};

} // namespace ke
