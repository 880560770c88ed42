/*
 * Exchanges assets and small requests with one peer as messages made of tagged records.
 * WriteSyncMessage puts the small records first and then adds content of the current asset, which
 * StartNextSend takes from the priority queue before the normal one. Content travels only in
 * sequenced messages, and a new one is built only after the peer has acknowledged the last, so at
 * most one is under way. ReceiveSyncMessage checks the header and passes the records to
 * HandleRecord, which gathers transfers in mIncoming until their Complete record. Both directions
 * share the revisions the peer is known to hold, which keep an unchanged asset from being sent
 * again.
 */
#include "Core/Asset/AssetSync.h"

#include "Core/Asset/AssetSyncWriter.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/StringUtils.h"
#include "Core/XFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

namespace ke {

namespace {

// HandleRecord strips this prefix from announced paths, so "Sdk/Plexa/models/a.obj" is stored as
// "models/a.obj".
constexpr std::string_view kPlexaPrefix = "Sdk/Plexa/";
constexpr std::string_view kDropFolder = ".dropped-assets/";

double FrameClock()
{
  return Time::Get().mAppTime;
}

// One time stamp for the whole process, five seconds in the past at first use.
bool ViewOnlyWarningDue()
{
  static double sLast = GetAppTime() - 5.0;
  const double now = GetAppTime();
  if (now - sLast < 5.0) return false;
  sLast = now;
  return true;
}

// The layout is a kind byte, a 32-bit count and then the ids. ReadGuidList expects the same layout
// after HandleRecord has taken the kind byte.
void WriteGuidList(XFile& body, uint8_t kind, const std::vector<Guid>& ids)
{
  body.WriteU8(kind);
  body.WriteU32(static_cast<uint32_t>(ids.size()));
  for (const Guid& id : ids) id.Save(body);
}

// A Guid list whose count fits both its cap and the bytes left.
std::vector<Guid> ReadGuidList(XFile& reader)
{
  const uint32_t count = reader.ReadU32();
  // The count is checked before the vector is allocated, so a short message cannot ask for a huge
  // list. The product is taken in 64 bits because 16 times a large 32-bit count would wrap.
  if (count > AssetSync::kMaxIdsPerRecord || uint64_t(count) * 16 > reader.Remaining())
    throw std::runtime_error("id list of " + std::to_string(count) + " entries does not fit the message");
  std::vector<Guid> ids(count);
  for (Guid& id : ids) id.Load(reader);
  return ids;
}

// The sidecar a peer sends: its script metadata may hold only the values scripts save, and
// its names no control characters (AssetSidecar::Load refuses those).
void ReadReceivedSidecar(XFile& reader, AssetSidecar& sidecar)
{
  sidecar.Load(reader, ReceivedSidecarTypes());
  // The record is stored as an XML sidecar: one that cannot be written so (metadata text
  // holding U+0000) would leave the stored asset without the sender's id.
  std::string text;
  if (!sidecar.BuildXMLText(text)) throw std::runtime_error("the sidecar record cannot be stored as XML");
}

template <typename T>
bool Contains(const std::vector<T>& list, const T& value)
{
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Tells whether the asset was in the list, which the queueing methods use to distinguish moving an
// asset from adding one.
bool EraseAll(std::vector<AssetPtr>& list, const AssetPtr& asset)
{
  const size_t before = list.size();
  list.erase(std::remove(list.begin(), list.end(), asset), list.end());
  return list.size() != before;
}

} // namespace

// Gives a value for telling whether a file still holds the content last exchanged. Content passed
// in saves reading the file, but a large file needs its path in either case, since its time stamp
// is part of the value. Returns false when the file cannot be examined, and out must not be used
// then.
bool AssetSync::ContentFingerprint(const std::string& path, const std::string_view* content, size_t& out)
{
  // A large file is known by its size and time of change: reading it whole to compare
  // would hold the frame for as long as it takes.
  std::error_code ec;
  const uint64_t size = content ? content->size() : std::filesystem::file_size(path, ec);
  if (ec) return false;
  if (size < kContentToDiskBytes) {
    if (content) {
      out = std::hash<std::string_view>{}(*content);
      return true;
    }
    std::string bytes;
    if (!FileStream::ReadTextFile(FilePath(path), bytes)) return false;
    out = std::hash<std::string_view>{}(bytes);
    return true;
  }
  const auto changed = std::filesystem::last_write_time(path, ec);
  if (ec) return false;
  const uint64_t stamp = static_cast<uint64_t>(changed.time_since_epoch().count());
  out = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&size), sizeof size)) ^
        (std::hash<uint64_t>{}(stamp) * 0x9e3779b97f4a7c15ull);
  return true;
}

AssetSync::AssetSync(bool isClient) : mIsClient(isClient) {}

AssetSync::~AssetSync() = default;

// Picks how many bytes a message may hold from the ping in seconds: the longer the round trip, the
// smaller the message. A ping of 0.02 selects 262144, which is then held between mMinBudget and
// mMaxBudget. A negative ping takes the minimum.
uint64_t AssetSync::ComputeBudget(double ping) const
{
  uint64_t candidate;
  if (ping < 0.0) candidate = mMinBudget;
  else if (ping < 0.003) candidate = mMaxBudget;
  else if (ping < 0.015) candidate = 524288;
  else if (ping < 0.05) candidate = 262144;
  else if (ping < 0.12) candidate = 131072;
  else candidate = mMinBudget;
  return std::max(mMinBudget, std::min(mMaxBudget, candidate));
}

// ---------------------------------------------------------------------------------------
// Sending

void AssetSync::WriteSyncMessage(std::string& out, uint64_t backlog, double ping)
{
  out.clear();
  CompleteStores();
  const uint64_t budget = ComputeBudget(ping);
  XFile body;
  // A refusal is sent even without ids, because the sequence number alone tells the peer that a
  // whole message was lost.
  if (mRefusedSequence != 0 || !mRefusedToSend.empty()) {
    body.WriteU8(Refused);
    body.WriteU64(mRefusedSequence);
    body.WriteU32(static_cast<uint32_t>(mRefusedToSend.size()));
    for (const Guid& id : mRefusedToSend) id.Save(body);
    mRefusedSequence = 0;
    mRefusedToSend.clear();
  }
  if (!mThumbnailRequests.empty()) {
    WriteGuidList(body, ThumbnailRequests, mThumbnailRequests);
    mThumbnailRequests.clear();
  }
  if (!mRegisteredToSend.empty()) {
    WriteGuidList(body, Registered, mRegisteredToSend);
    mRegisteredToSend.clear();
  }
  // The pause after a store ran out of room is over (or the store has room again): what
  // it refused is asked for again, after the refusals above.
  if (!mAskAgain.empty() && (mStoreProblem.empty() || SteadySeconds() >= mStoreRetryAt)) {
    // The id has to leave mCatalogueRequested first, or RequestCatalogueAsset would take it for a
    // request still waiting and drop it.
    for (const Guid& id : mAskAgain) {
      mCatalogueRequested.erase(id);
      RequestCatalogueAsset(id);
    }
    mAskAgain.clear();
  }
  if (!mCatalogueRequests.empty()) {
    WriteGuidList(body, CatalogueRequests, mCatalogueRequests);
    mCatalogueRequests.clear();
  }
  if (!mCatalogueEntries.empty()) {
    // At most 256 entries go into one message, so a catalogue of 600 takes three messages: 256,
    // 256 and 88.
    const size_t count = std::min<size_t>(mCatalogueEntries.size(), 256);
    for (size_t i = 0; i < count; ++i) {
      const CatalogueEntryRecord& entry = mCatalogueEntries[i];
      body.WriteU8(CatalogueEntry);
      entry.mSidecar.Save(body);
      body.WriteString(entry.mRelPath);
      body.WriteU64(entry.mSize);
    }
    mCatalogueEntries.erase(mCatalogueEntries.begin(), mCatalogueEntries.begin() + count);
  }
  if (!mShaderRequests.empty()) {
    const ShaderTranslationRequestRecord& r = mShaderRequests.front();
    body.WriteU8(ShaderTranslationRequest);
    body.WriteU64(r.key);
    body.WriteString(r.text0);
    body.WriteString(r.text1);
    body.WriteString(r.text2);
    mShaderRequests.erase(mShaderRequests.begin());
  } else {
    // Answers go in batches: one a message would leave a flood of requests answered at
    // the frame rate while its answers pile up.
    for (size_t n = 0; n < kMaxAnswersPerMessage && !mShaderAnswers.empty(); ++n) {
      // The budget is tested only from the second answer on, so even an answer larger than the
      // budget gets out.
      if (n > 0 && body.data.size() >= budget) break;
      const ShaderTranslationAnswerRecord& a = mShaderAnswers.front();
      body.WriteU8(ShaderTranslationAnswer);
      body.WriteU64(a.key);
      body.WriteU8(a.status);
      body.WriteString(a.text0);
      body.WriteString(a.text1);
      body.WriteString(a.text2);
      mShaderAnswers.pop_front();
    }
  }
  RefreshThumbnailWatches();

  // A backlog means the transport has not yet sent what it was given. The window is halved, not
  // below mMinWindow, and this message carries no content.
  if (backlog != 0) {
    mWindow = std::max(mWindow / 2, mMinWindow);
    FinishMessage(out, body.data, false);
    return;
  }
  // Content waits for the acknowledgement of the last sequenced message. HandleRefused depends on
  // this, since it remembers the assets of one message only.
  if (mLastSentSequence != mHighestAck) {
    FinishMessage(out, body.data, false);
    return;
  }
  // The window doubles with each message that gets this far, up to the budget: from 65536 with a
  // budget of 262144 it goes to 131072, then 262144, and stays there until a backlog halves it.
  uint64_t allowance = std::min(budget, 2 * mWindow);
  mWindow = allowance;
  if (allowance == 0) {
    FinishMessage(out, body.data, false);
    return;
  }
  bool sequenced = false;
  std::vector<std::pair<AssetPtr, uint32_t>> messageAssets;
  while (body.data.size() < budget) {
    if (!mCurrentAsset && !StartNextSend()) break;
    sequenced = true;
    const Asset& asset = *mCurrentAsset;
    // The announcement is written once per asset and must precede its chunks, because the receiver
    // skips chunks of an id it does not know.
    if (!mCurrentAnnounced) {
      body.WriteU8(Announce);
      asset.mSidecar.Save(body);
      body.WriteString(asset.mRelPath);
      body.WriteString(asset.mSource ? asset.mSource->mName : std::string());
      body.WriteU32(mCurrentRevision);
      body.WriteU64(mCurrentContent.size());
      body.WriteU8(mCurrentCompressed);
      mCurrentAnnounced = 1;
    }
    // An asset is listed once per message, with the revision being sent, so that HandleRefused can
    // take back what the message claimed.
    if (messageAssets.empty() || messageAssets.back().first != mCurrentAsset)
      messageAssets.emplace_back(mCurrentAsset, mCurrentRevision);
    const uint64_t length = body.data.size();
    // The 64 bytes are kept free for the records around the content. With a budget of 131072 and
    // 200 bytes written, 130808 remain; if less than 64 are left, room is 0 instead of wrapping
    // below zero.
    const uint64_t room = length + 64 < budget ? budget - (length + 64) : 0;
    const uint64_t chunk = std::min({uint64_t(mCurrentContent.size()) - mCurrentSent, allowance, room});
    if (chunk > 0) {
      body.WriteU8(Chunk);
      asset.mId.Save(body);
      body.WriteString(std::string_view(mCurrentContent).substr(mCurrentSent, chunk));
      mCurrentSent += chunk;
      allowance -= chunk;
    }
    // An unfinished asset stays current, and the next sequenced message goes on at mCurrentSent.
    // An empty asset skips the chunk and is completed at once.
    if (mCurrentSent < mCurrentContent.size()) break;
    body.WriteU8(Complete);
    asset.mId.Save(body);
    // The revision noted is the one read when the send began, not the present one. An asset edited
    // during its transfer therefore still counts as out of date and can be queued again.
    mPeerRevisions[mCurrentAsset.get()] = mCurrentRevision;
    AssetStatus status;
    status.mId = asset.mId;
    status.mRelPath = asset.mRelPath;
    status.mSourceName = asset.mSource ? asset.mSource->mName : std::string();
    status.mType = asset.mType;
    status.mSize = mCurrentContent.size();
    status.mTime = FrameClock();
    mSent[asset.mId] = std::move(status);
    // This releases the asset and content that the status above is filled from, so it has to come
    // after it.
    ClearCurrentSend();
    if (allowance == 0) break;
  }
  // A message without content leaves the list as it was, because the peer may still refuse the
  // earlier sequenced message.
  if (sequenced) mLastMessageAssets = std::move(messageAssets);
  FinishMessage(out, body.data, sequenced);
}

// Adds the header: version, sequence and acknowledgement. Messages without content carry sequence
// 0 and do not use up a number. With no records, nothing queued and no new acknowledgement owed,
// no message is made, so an idle connection stays quiet.
void AssetSync::FinishMessage(std::string& out, std::string& body, bool sequenced)
{
  if (body.empty() && mLastReceivedSequence == mLastSentAck && mThumbnailRequests.empty() &&
      mRegisteredToSend.empty() && mShaderRequests.empty() && mShaderAnswers.empty()) {
    out.clear();
    return;
  }
  XFile message;
  message.WriteU16(kVersion);
  if (sequenced) {
    ++mLastSentSequence;
    message.WriteU64(mLastSentSequence);
  } else {
    message.WriteU64(0);
  }
  message.WriteU64(mLastReceivedSequence);
  message.data.append(body);
  out = std::move(message.data);
  mLastSentAck = mLastReceivedSequence;
}

void AssetSync::ClearCurrentSend()
{
  mCurrentAsset.reset();
  mCurrentRevision = 0;
  // The swap with a temporary gives the memory back, which clear alone would not promise; the
  // content can be a whole large file.
  std::string().swap(mCurrentContent);
  mCurrentCompressed = 0;
  mCurrentSent = 0;
  mCurrentAnnounced = 0;
}

// Takes assets from the queues until one can be loaded, and returns false once both are empty.
// Deleted, unreadable and oversized assets are dropped on the way, so one bad file does not hold
// up those behind it.
bool AssetSync::StartNextSend()
{
  while (true) {
    std::vector<AssetPtr>& queue = !mPrioritySendQueue.empty() ? mPrioritySendQueue : mSendQueue;
    if (queue.empty()) return false;
    AssetPtr asset = std::move(queue.front());
    queue.erase(queue.begin());
    if (!asset || asset->mDeleted || !asset->mSource) continue;
    std::string content;
    if (!asset->ReadTextContent(content)) {
      KE_LOG_ERROR("AssetSync: failed to load asset file '{}'", asset->mFilePath);
      continue;
    }
    if (content.size() > kMaxAssetBytes) {
      KE_LOG_ERROR("AssetSync: asset file '{}' is too large to send ({} bytes)", asset->mFilePath, content.size());
      continue;
    }
    ClearCurrentSend();
    mCurrentRevision = asset->mRevision;
    // Packed content is used only if it is smaller than the original; otherwise the plain bytes
    // are sent with the flag at 0. Content below 256 bytes is not tried.
    if (mCompressContent && content.size() >= 256) {
      XFile packed;
      if (XFile::CompressZstd(content, packed, 5) && packed.data.size() < content.size()) {
        mCurrentContent = std::move(packed.data);
        mCurrentCompressed = 1;
      }
    }
    if (!mCurrentCompressed) mCurrentContent = std::move(content);
    mCurrentAsset = std::move(asset);
    return true;
  }
}

// ---------------------------------------------------------------------------------------
// Queues

void AssetSync::QueueAssetForSend(AssetPtr asset, bool priority)
{
  if (!asset || asset->mDeleted) return;
  if (asset->mSource && asset->mSource->mName == "Client Cache") return;
  if (asset->mType == KETYPE_VoxelFile) return;
  // The revision being sent is not queued twice, but a newer one is, and goes out after the
  // current send ends.
  if (asset == mCurrentAsset && asset->mRevision == mCurrentRevision) return;
  std::vector<AssetPtr>& target = priority ? mPrioritySendQueue : mSendQueue;
  std::vector<AssetPtr>& other = priority ? mSendQueue : mPrioritySendQueue;
  if (Contains(target, asset)) return;
  // An asset waiting in the other queue changes places, so it is never in both. It was accepted
  // when first queued, so the check against the peer's revision is not repeated.
  if (EraseAll(other, asset)) {
    target.push_back(std::move(asset));
    return;
  }
  if (IsUpToDateOnPeer(asset)) return;
  target.push_back(std::move(asset));
}

void AssetSync::QueueChangedAsset(const AssetPtr& asset)
{
  if (!asset || asset->mDeleted || asset->mContentMissing || IsUpToDateOnPeer(asset)) return;
  // The watcher's echo of a file the writer is putting in place: the peer's own content,
  // noted when the store completes.
  if (mPendingStores.count(asset->mFilePath)) return;
  // Already waiting (a drop waits in the priority queue): left where it is.
  if (Contains(mPrioritySendQueue, asset) || Contains(mSendQueue, asset)) return;
  // A new revision does not prove new content. If the file still matches what was noted as the
  // peer's content, only the known revision is brought up to date and nothing is sent.
  auto given = mPeerContent.find(asset.get());
  if (given != mPeerContent.end()) {
    size_t fingerprint = 0;
    if (ContentFingerprint(asset->mFilePath, nullptr, fingerprint) && fingerprint == given->second) {
      MarkUpToDate(asset);
      return;
    }
  }
  QueueAssetForSend(asset, false);
}

// Records the content the peer holds and marks the present revision as known there, so that
// QueueChangedAsset does not send the same bytes back. If no fingerprint can be taken, the
// revision is still marked.
void AssetSync::NotePeerContent(const AssetPtr& asset, std::string_view content)
{
  if (!asset) return;
  size_t fingerprint = 0;
  if (ContentFingerprint(asset->mFilePath, &content, fingerprint)) mPeerContent[asset.get()] = fingerprint;
  MarkUpToDate(asset);
}

// Puts the listed assets ahead of everything waiting, in the order given and without duplicates.
// The asset being sent now is not interrupted.
void AssetSync::QueueAssetsFirst(std::vector<AssetPtr> list)
{
  std::vector<AssetPtr> first;
  for (AssetPtr& asset : list) {
    if (!asset || asset->mDeleted || asset->mType == KETYPE_VoxelFile || Contains(first, asset)) continue;
    // The single bar is deliberate in effect: both calls must run, whereas a logical or would skip
    // the second queue once the first had the asset.
    const bool wasQueued = EraseAll(mSendQueue, asset) | EraseAll(mPrioritySendQueue, asset);
    if (!wasQueued) {
      if (IsUpToDateOnPeer(asset)) continue;
      if (asset == mCurrentAsset && asset->mRevision == mCurrentRevision) continue;
    }
    first.push_back(std::move(asset));
  }
  mPrioritySendQueue.insert(mPrioritySendQueue.begin(), first.begin(), first.end());
}

bool AssetSync::IsQueuedOrSending(const AssetPtr& asset, float* progress) const
{
  if (progress) *progress = 0.0f;
  if (!asset) return false;
  if (asset == mCurrentAsset) {
    if (progress && !mCurrentContent.empty())
      *progress = static_cast<float>(double(mCurrentSent) / double(mCurrentContent.size()));
    return true;
  }
  return Contains(mPrioritySendQueue, asset) || Contains(mSendQueue, asset);
}

bool AssetSync::IsUpToDateOnPeer(const AssetPtr& asset) const
{
  auto it = mPeerRevisions.find(asset.get());
  return it != mPeerRevisions.end() && it->second == asset->mRevision;
}

void AssetSync::MarkUpToDate(const AssetPtr& asset)
{
  if (asset) mPeerRevisions[asset.get()] = asset->mRevision;
}

// Each id is asked for once per connection; Reset forgets the ids asked for.
void AssetSync::RequestThumbnail(const Guid& id)
{
  if (id.IsEmpty() || mThumbnailRequested.count(id)) return;
  mThumbnailRequested[id] = true;
  mThumbnailRequests.push_back(id);
}

void AssetSync::WatchThumbnail(const Guid& id)
{
  if (id.IsEmpty() || mThumbnailWatches.count(id)) return;
  if (mThumbnailWatches.size() >= kMaxThumbnailWatches) {
    KE_LOG_WARN("AssetSync::WatchThumbnail: {} thumbnails watched already, not watching {}", mThumbnailWatches.size(),
                id.ToString());
    return;
  }
  // Creates an empty list, which RefreshThumbnailWatches fills on its next turn.
  mThumbnailWatches[id];
}

// Returns the thumbnail texture, preceded by the image it was made from when that has a live
// record. The image's path is the texture's path without its last ten characters. The result is
// empty while the texture or its content is not available, and the callers try again later.
std::vector<AssetPtr> AssetSync::GetThumbnailAssets(const Guid& id) const
{
  Assets& db = Assets::Get();
  AssetPtr texture = db.FindThumbnailForAsset(id);
  if (!texture || texture->mDeleted || !texture->mSource) return {};
  AssetPtr image;
  if (texture->mRelPath.size() > 10) {
    image = texture->mSource->FindAssetByRelPath(texture->mRelPath.substr(0, texture->mRelPath.size() - 10));
    if (image && image->mDeleted) image.reset();
  }
  if (!db.RequestTextureContent(texture)) return {};
  std::vector<AssetPtr> out;
  if (image) out.push_back(std::move(image));
  out.push_back(std::move(texture));
  return out;
}

void AssetSync::RefreshThumbnailWatches()
{
  if (mThumbnailWatches.empty()) return;
  const double now = FrameClock();
  if (now < mNextThumbnailRefresh) return;
  mNextThumbnailRefresh = now + 0.5;
  for (auto& [id, list] : mThumbnailWatches) {
    // A list with fewer than two assets may be incomplete and is looked up again at each refresh,
    // every half second at most. Queueing the same assets repeatedly is harmless to traffic, since
    // revisions the peer already holds are turned away.
    if (list.size() < 2) list = GetThumbnailAssets(id);
    for (const AssetPtr& asset : list) QueueAssetForSend(asset, true);
  }
}

void AssetSync::RequestCatalogueAsset(const Guid& id)
{
  if (id.IsEmpty()) return;
  // An id is requested only once while its answer is outstanding; the arriving entry clears the
  // mark, so it can be asked for again later.
  if (mCatalogueRequested.emplace(id, true).second) mCatalogueRequests.push_back(id);
}

void AssetSync::AddCatalogueEntry(const AssetPtr& asset, const std::string& relPath)
{
  if (!asset || asset->mDeleted) return;
  mCatalogueEntries.push_back({asset->mSidecar, relPath, asset->GetFileSize()});
}

void AssetSync::QueueShaderTranslationRequest(uint64_t key, std::string text0, std::string text1, std::string text2)
{
  mShaderRequests.push_back({key, std::move(text0), std::move(text1), std::move(text2)});
}

bool AssetSync::QueueShaderTranslationAnswer(uint64_t key, uint8_t status, std::string text0, std::string text1,
                                             std::string text2)
{
  // Once the limit of waiting answers is reached, the flag stays set until Reset, and HandleRecord
  // ignores further translation requests meanwhile.
  if (mShaderAnswers.size() >= kMaxPendingAnswers) {
    mShaderAnswersOverflowed = true;
    return false;
  }
  mShaderAnswers.push_back({key, status, std::move(text0), std::move(text1), std::move(text2)});
  return true;
}

// Lists what waits (state 0), what is being sent (1), what was sent (2) and what the peer
// confirmed (3). Positions count through both queues, so with two priority assets the first normal
// one is number 3.
void AssetSync::GetStatus(std::vector<AssetStatus>& out) const
{
  out.clear();
  uint32_t position = 0;
  std::unordered_map<Guid, bool> listed;
  auto addQueue = [&](const std::vector<AssetPtr>& queue, bool high) {
    for (const AssetPtr& asset : queue) {
      if (!asset) continue;
      AssetStatus line;
      line.mState = 0;
      line.mId = asset->mId;
      line.mRelPath = asset->mRelPath;
      line.mType = asset->mType;
      line.mHighPriority = high ? 1 : 0;
      line.mPosition = ++position;
      if (asset->mSource) {
        line.mSourceName = asset->mSource->mName;
        line.mSize = FileSystem::GetFileSize(FilePath(asset->mFilePath));
      }
      listed[line.mId] = true;
      out.push_back(std::move(line));
    }
  };
  addQueue(mPrioritySendQueue, true);
  addQueue(mSendQueue, false);
  if (mCurrentAsset) {
    AssetStatus line;
    line.mState = 1;
    line.mId = mCurrentAsset->mId;
    line.mRelPath = mCurrentAsset->mRelPath;
    line.mType = mCurrentAsset->mType;
    if (mCurrentAsset->mSource) line.mSourceName = mCurrentAsset->mSource->mName;
    line.mSize = mCurrentContent.size();
    line.mProgress = line.mSize ? static_cast<float>(double(mCurrentSent) / double(line.mSize)) : 0.0f;
    listed[line.mId] = true;
    out.push_back(std::move(line));
  }
  const double now = FrameClock();
  for (const auto& [id, record] : mSent) {
    // An asset sent before and queued again is shown only in its present state, not also as sent.
    if (listed.count(id)) continue;
    AssetStatus line = record;
    line.mState = mRegisteredByPeer.count(id) ? 3 : 2;
    line.mTime = now - record.mTime;
    out.push_back(std::move(line));
  }
}

// Forgets what was agreed with the last peer, sequence numbers included. The send queues and the
// current asset are kept: with its offset and announced flag back at zero, the current asset is
// announced again from its first byte.
void AssetSync::Reset()
{
  // What the writer has not begun belongs to the last connection; the peer sends it again.
  StopStores();
  mLastSentSequence = mHighestAck = mLastReceivedSequence = mLastSentAck = 0;
  mIncoming.clear();
  mPeerRevisions.clear();
  mPeerContent.clear();
  mSent.clear();
  mThumbnailRequested.clear();
  mThumbnailRequests.clear();
  mRegisteredToSend.clear();
  mRegisteredByPeer.clear();
  mShaderRequests.clear();
  mShaderAnswers.clear();
  mShaderAnswersOverflowed = false;
  mCatalogueEntries.clear();
  mCatalogueRequests.clear();
  mCatalogueRequested.clear();
  mRefusedSequence = 0;
  mRefusedToSend.clear();
  mLastMessageAssets.clear();
  mCurrentSent = 0;
  mCurrentAnnounced = 0;
  // A new connection tries the store again (room may have been made meanwhile).
  mStoreProblem.clear();
  mStoreRetryAt = mStoreRetryPause = 0.0;
  mStoreRetrying = false;
  mAskAgain.clear();
}

// ---------------------------------------------------------------------------------------
// Receiving

bool AssetSync::IsAcceptableDroppedAsset(const IncomingAsset& record) const
{
  std::string path = record.mRelPath;
  str::ToForwardSlashes(path);
  if (path.size() <= kDropFolder.size() || path.compare(0, kDropFolder.size(), kDropFolder) != 0) return false;
  const std::string name = path.substr(kDropFolder.size());
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
      name.find(':') != std::string::npos)
    return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kImages[] = {"png", "jpg", "jpeg", "webp", "gif", "heic", "heif", "bmp"};
  if (std::none_of(std::begin(kImages), std::end(kImages), [&](const char* e) { return ext == e; })) return false;
  if (record.mSize < 1 || record.mSize > kViewOnlyDropMaxSize) return false;
  return record.mSourceName != "Common Assets";
}

void AssetSync::ReceiveSyncMessage(XFile& reader, uint8_t access)
{
  CompleteStores();
  uint64_t sequence = 0;
  std::vector<Guid> touched; // transfers this message started or fed
  try {
    const uint16_t version = reader.ReadU16();
    if (version != kVersion) {
      KE_LOG_ERROR("AssetSync: unsupported sync message version {}", version);
      return;
    }
    sequence = reader.ReadU64();
    const uint64_t ack = reader.ReadU64();
    // Sequenced messages must arrive without gaps: after 7 only 8 is taken, or 0 for a message
    // without content. An acknowledgement of something not yet sent is invalid as well. Such a
    // message is ignored before any of its records is handled.
    if (ack > mLastSentSequence || (sequence != 0 && sequence != mLastReceivedSequence + 1)) {
      KE_LOG_ERROR("AssetSync: invalid sequence/ack {}/{}", sequence, ack);
      return;
    }
    bool refused = false;
    try {
      while (reader.Remaining() > 0) {
        const uint8_t kind = reader.ReadU8();
        if (sequence == 0 && (kind < ThumbnailRequests || kind > Refused)) {
          KE_LOG_ERROR("AssetSync: bulk record without a sequence");
          return;
        }
        if (kind == 0 || kind > Refused) {
          KE_LOG_ERROR("AssetSync: unrecognized sync record");
          refused = true;
          break;
        }
        HandleRecord(kind, reader, access, touched);
      }
    } catch (const std::exception& e) {
      KE_LOG_ERROR("AssetSync: malformed sync message: {}", e.what());
      // A malformed message without a sequence needs no answer, because the sender is not waiting
      // for it. Records handled before the error keep their effect.
      if (sequence == 0) return;
      refused = true;
    }
    if (refused) {
      // The sender waits for this acknowledgement before it sends more content: take the
      // sequence, tell it the message was refused, and drop the transfers the message fed
      // (their content now has a gap).
      for (const Guid& id : touched) mIncoming.erase(id);
      mRefusedSequence = sequence;
      mLastReceivedSequence = sequence;
      return;
    }
    if (sequence != 0) mLastReceivedSequence = sequence;
    if (ack > mHighestAck) mHighestAck = ack;
  } catch (const std::exception& e) {
    KE_LOG_ERROR("AssetSync: malformed sync message: {}", e.what());
  }
}

// Reads one record and acts on it. Records carry no length, so each case must read all its fields
// even when it ignores them, or the reader would take the rest for the next record.
void AssetSync::HandleRecord(uint8_t kind, XFile& reader, uint8_t access, std::vector<Guid>& touched)
{
  switch (kind) {
    case Announce: {
      IncomingAsset record;
      ReadReceivedSidecar(reader, record.mSidecar);
      reader.ReadString(record.mRelPath);
      if (record.mRelPath.compare(0, kPlexaPrefix.size(), kPlexaPrefix) == 0)
        record.mRelPath.erase(0, kPlexaPrefix.size());
      reader.ReadString(record.mSourceName);
      record.mRevision = reader.ReadU32();
      record.mSize = reader.ReadU64();
      record.mCompressed = reader.ReadU8();
      const Guid id = record.mSidecar.mId;
      // A store that ran out of room takes nothing from this peer until its pause ends;
      // then the assets announced are tried again.
      if (!mStoreProblem.empty()) {
        if (SteadySeconds() < mStoreRetryAt) {
          if (mIsClient) RefuseUntilPauseEnds(id);
          else if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(id);
          return;
        }
        mStoreRetrying = true;
      }
      // A world's path past its bounds is refused before its content comes; the rest of
      // the transfer goes on.
      if (mIsClient && RefuseWorldPath(record.mRelPath)) {
        if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(id);
        return;
      }
      // Access 2 admits any asset here, subject to the limits below. Other peers are limited to
      // dropped images, whose count and announced bytes are charged to the quota before content
      // arrives.
      bool accepted = access == 2;
      UploadQuota& quota = *mQuota;
      if (!accepted && IsAcceptableDroppedAsset(record) && quota.mViewOnlyDropCount < kViewOnlyDropLimit &&
          quota.mViewOnlyDropBytes + record.mSize <= kViewOnlyDiskQuota) {
        accepted = true;
        record.mFromViewOnlyPeer = 1;
        ++quota.mViewOnlyDropCount;
        quota.mViewOnlyDropBytes += record.mSize;
      }
      if (!accepted) {
        if (ViewOnlyWarningDue()) KE_LOG_WARN("AssetSync: refused '{}' from a view-only peer", record.mRelPath);
        if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(id);
        return;
      }
      // The id's own earlier transfer is left out of the sum because a new announcement replaces
      // it.
      uint64_t openBytes = 0;
      for (const auto& [otherId, other] : mIncoming)
        if (otherId != id) openBytes += other.mSize;
      // Caps before anything of the content is held, and before the quota: making room
      // for a size no transfer takes removed other worlds' folders for nothing.
      if (record.mSize > kMaxAssetBytes || openBytes + record.mSize > kMaxIncomingBytes ||
          (!mIncoming.count(id) && mIncoming.size() >= kMaxIncoming)) {
        KE_LOG_ERROR("AssetSync: refused '{}' ({} bytes): over the transfer limits", record.mRelPath, record.mSize);
        if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(id);
        return;
      }
      // A size announced ahead makes no room: a server that announced a large file and
      // then stalled had other worlds' folders removed for bytes that never came. Room is
      // made as its bytes arrive (Chunk), and the stored size is checked on completion;
      // here only a size no room could ever be made for is refused.
      if (!record.mFromViewOnlyPeer && !quota.CouldHaveRoom(openBytes + record.mSize)) {
        LogOverQuota(record.mRelPath, record.mSize, openBytes + record.mSize);
        if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(id);
        return;
      }
      // A transfer announced again starts afresh (its earlier file is removed first).
      mIncoming.erase(id);
      // Large content is written to a file as it arrives instead of being held in memory; Chunk
      // uses mFile to tell the two apart.
      if (record.mSize >= kContentToDiskBytes && !OpenContentFile(record)) {
        if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(id);
        return;
      }
      mIncoming[id] = std::move(record);
      touched.push_back(id);
      return;
    }
    case Chunk: {
      Guid id;
      id.Load(reader);
      auto it = mIncoming.find(id);
      if (it == mIncoming.end()) {
        std::string skipped;
        // The bytes are read and thrown away so that the reader stands at the next record. This is
        // normal after a refusal, as chunks may already have been on their way.
        reader.ReadString(skipped);
        return;
      }
      std::string bytes;
      reader.ReadString(bytes);
      IncomingAsset& record = it->second;
      touched.push_back(id);
      // Content beyond the announced size can never complete; drop it before it grows.
      if (bytes.size() > record.mSize - record.Received() || record.Received() > record.mSize) {
        KE_LOG_ERROR("AssetSync: asset '{}' sent more than its {} bytes", record.mRelPath, record.mSize);
        mIncoming.erase(it);
        return;
      }
      // Room for what has arrived, the other transfers' arrived bytes with it.
      if (!record.mFromViewOnlyPeer) {
        // The sum holds this chunk, what this transfer brought before and what the others brought;
        // drops from view-only peers have their own quota and are left out.
        uint64_t arrived = bytes.size();
        for (const auto& [otherId, other] : mIncoming)
          if (!other.mFromViewOnlyPeer) arrived += other.Received();
        if (!mQuota->HasRoom(arrived)) {
          // Said with what the whole file needs beside what the others brought so far.
          LogOverQuota(record.mRelPath, record.mSize, arrived - bytes.size() - record.Received() + record.mSize);
          if (mRefusedToSend.size() < kMaxIdsPerRecord) mRefusedToSend.push_back(id);
          mIncoming.erase(it);
          return;
        }
      }
      if (!record.mFile) {
        record.mContent.append(bytes);
      } else if (!record.mFile->Write(bytes)) {
        // errno is saved at once, since logging may change it.
        const int why = errno;
        // Said here whatever the cause: only a want of room is said again below.
        KE_LOG_ERROR("AssetSync: failed to write asset file '{}' ({})", record.mFile->Path(), std::strerror(why));
        // These are copied out because erasing the entry ends the life of record, and
        // OnWriteFailed still needs them.
        const std::string path = record.mRelPath;
        const Guid failed = record.mSidecar.mId;
        const uint64_t size = record.mSize;
        mIncoming.erase(it);
        OnWriteFailed(path, why, failed, size);
      }
      return;
    }
    case Complete: {
      Guid id;
      id.Load(reader);
      auto it = mIncoming.find(id);
      if (it == mIncoming.end()) return;
      // The transfer leaves mIncoming before it is finished, so it no longer counts towards the
      // open transfers.
      IncomingAsset record = std::move(it->second);
      mIncoming.erase(it);
      FinishReceive(record);
      return;
    }
    case ThumbnailRequests: {
      for (const Guid& id : ReadGuidList(reader)) {
        if (id.IsEmpty() || mThumbnailWatches.count(id)) continue;
        if (mThumbnailWatches.size() >= kMaxThumbnailWatches) break;
        std::vector<AssetPtr>& list = mThumbnailWatches[id];
        list = GetThumbnailAssets(id);
        for (const AssetPtr& asset : list) QueueAssetForSend(asset, true);
      }
      return;
    }
    case Registered:
      // Only what this end sent can be confirmed; anything else would only grow the map.
      for (const Guid& id : ReadGuidList(reader))
        if (mSent.count(id)) mRegisteredByPeer[id] = true;
      return;
    case ShaderTranslationRequest: {
      ShaderTranslationRequestRecord r;
      r.key = reader.ReadU64();
      reader.ReadString(r.text0);
      reader.ReadString(r.text1);
      reader.ReadString(r.text2);
      // All strings are read before this return, so the records that follow in the message are
      // still read correctly.
      if (mShaderAnswersOverflowed) return;
      if (mOnShaderRequest) mOnShaderRequest(r.key, r.text0, r.text1, r.text2);
      else if (mShaderAnswers.size() < kMaxPendingAnswers)
        mShaderAnswers.push_back({r.key, 0, "", "", "this peer does not translate shaders"});
      return;
    }
    case ShaderTranslationAnswer: {
      ShaderTranslationAnswerRecord a;
      a.key = reader.ReadU64();
      a.status = reader.ReadU8();
      reader.ReadString(a.text0);
      reader.ReadString(a.text1);
      reader.ReadString(a.text2);
      if (mOnShaderAnswer) mOnShaderAnswer(a.key, a.status, a.text0, a.text1, a.text2);
      return;
    }
    case CatalogueRequests:
      for (const Guid& id : ReadGuidList(reader))
        if (!id.IsEmpty() && mOnCatalogueRequest) mOnCatalogueRequest(id);
      return;
    case CatalogueEntry: {
      AssetSidecar sidecar;
      ReadReceivedSidecar(reader, sidecar);
      std::string path;
      reader.ReadString(path);
      const uint64_t size = reader.ReadU64();
      mCatalogueRequested.erase(sidecar.mId);
      if (mOnCatalogueEntry) mOnCatalogueEntry(sidecar, path, size);
      return;
    }
    case Refused: {
      // The sequence is read in a statement of its own because the order in which call arguments
      // are evaluated is not fixed, and it comes before the ids in the message.
      const uint64_t refusedSequence = reader.ReadU64();
      HandleRefused(refusedSequence, ReadGuidList(reader));
      return;
    }
    default: return;
  }
}

// Counts each refusal and keeps the figures of the first, but writes to the log at most once in
// five seconds. A wanted value of 0 means that the asset's own size is reported instead.
void AssetSync::LogOverQuota(const std::string& relPath, uint64_t bytes, uint64_t wanted)
{
  if (mQuota->mRefusals++ == 0)
    mQuota->mFirstRefusal = {relPath, wanted != 0 ? wanted : bytes, mQuota->mStoredBytes, mQuota->mStoredBytesLimit};
  const double now = GetAppTime();
  if (now - mQuota->mLastRefusalLogged < 5.0) return;
  mQuota->mLastRefusalLogged = now;
  if (!mQuota->mWorldName.empty()) {
    KE_LOG_ERROR("AssetSync: refused '{}' ({} bytes): world '{}' is over its storage quota ({} of {} bytes stored)",
                 relPath, bytes, mQuota->mWorldName, mQuota->mStoredBytes, mQuota->mStoredBytesLimit);
    return;
  }
  KE_LOG_ERROR("AssetSync: refused '{}' ({} bytes): over the peer's upload quota ({} of {} bytes used)", relPath, bytes,
               mQuota->mStoredBytes, mQuota->mStoredBytesLimit);
}

void AssetSync::HandleRefused(uint64_t sequence, const std::vector<Guid>& ids)
{
  // Announcements the peer did not take: the peer does not hold them, so they are not
  // counted as sent and a later queueing sends them again.
  for (const Guid& id : ids) {
    // A refusal names only the id while the map is keyed by the record, so the whole map is
    // walked.
    for (auto it = mPeerRevisions.begin(); it != mPeerRevisions.end();)
      it = it->first->mId == id ? mPeerRevisions.erase(it) : std::next(it);
    mSent.erase(id);
    // The rest of a refused asset would only be ignored there.
    if (mCurrentAsset && mCurrentAsset->mId == id) ClearCurrentSend();
  }
  // Only the latest sequenced message can be taken back, since mLastMessageAssets describes no
  // other: with 12 sent last, a refusal of 11 ends here.
  if (sequence == 0 || sequence != mLastSentSequence) return;
  // The peer could not read our last sequenced message: what it carried did not arrive.
  // Those assets are dropped (sending the same bytes again would meet the same refusal)
  // and the next asset goes out.
  for (const auto& [asset, revision] : mLastMessageAssets) {
    KE_LOG_WARN("AssetSync: the peer refused message {}; dropping '{}'", sequence, asset->mRelPath);
    auto it = mPeerRevisions.find(asset.get());
    // The entry is removed only if it still holds the revision from the refused message; one
    // marked since with another revision stays.
    if (it != mPeerRevisions.end() && it->second == revision) mPeerRevisions.erase(it);
    mSent.erase(asset->mId);
    if (asset == mCurrentAsset) ClearCurrentSend();
  }
  mLastMessageAssets.clear();
}

} // namespace ke
