// The UI stream's receive side: the delivery thread stores each message under its id,
// the frame thread takes them in id order and applies them; the Hello, the script and
// window files the server sends, and the sync bodies parked until their scripts run.
// Everything a message holds comes from the server and is checked before use: paths,
// counts, stated and real decompressed sizes, table and parked bytes.
#include "ClientReceiver.h"

#include "Client.h"
#include "ClientChunkField.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Script/LuaScriptSource.h"
#include "Core/Script/LuaState.h"
#include "Core/Text/StringUtils.h"
#include "Scene/ServerScene.h"
#include "Scene/Scene.h"
#include "Studio/Client/ClientWorldFolders.h"
#include "Studio/Client/Common/ShellServices.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <set>
#include <exception>
#include <unordered_set>

namespace ke::studio {

namespace {

constexpr uint16_t kShaderType = 1016;
constexpr uint16_t kLuaType = 152;
constexpr uint32_t kModifiedFile = 3;
constexpr uint32_t kRemovedFile = 2;
constexpr size_t kMaxRpcStatNames = 64;

// The bytes of a zstd frame or of a plain block, at most the cap; the stated size is
// checked before anything is allocated.
bool UnpackBlock(const std::string& bytes, bool compressed, uint64_t cap, XFile& out)
{
  out = XFile();
  if (!compressed) {
    if (bytes.size() > cap) return false;
    out.data = bytes;
    return true;
  }
  if (bytes.empty()) return true;
  const unsigned long long stated = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR || stated > cap) return false;
  return XFile::DecompressZstd(bytes, out) && out.data.size() <= cap;
}

// Steps over a string written by XFile::WriteString.
void SkipString(XFile& file)
{
  uint64_t length = file.ReadU8();
  if (length == 255) length = file.ReadU32();
  if (length > file.Remaining()) XFile::ThrowLoadFailed();
  file.readPos += length;
}

void LogMax(double& maximum, double value, const char* what)
{
  if (value <= maximum) return;
  maximum = value;
  KE_LOG_INFO("New max ui client message {}: {} ms", what, static_cast<int64_t>(value * 1000.0));
}

} // namespace

// --- The queue (delivery thread stores, frame thread takes) ---------------------------

void ReceiveQueue::Store(const NetMsgTimestamps& timestamps, XFile& message, uint32_t id)
{
  const size_t size = message.data.size();
  std::lock_guard<std::mutex> lock(mLock);
  if (mOverflow) return;
  if (static_cast<int32_t>(id - mNextExpectedIndex) < 0) {
    // Its turn is over: kept, it would wait in the table for good.
    KE_LOG_ERROR("Client::OnClientBinMessage: message {} arrived after its turn, dropped ({} is next)", id,
                 mNextExpectedIndex);
    return;
  }
  auto it = mReceived.find(id);
  const uint64_t replaced = it == mReceived.end() ? 0 : it->second.message.data.size();
  if (mReceivedBytes - replaced + size > kReceiveTableCap) {
    // The frame thread disconnects; nothing more is stored for this connection.
    mOverflow = true;
    return;
  }
  mReceivedBytes = mReceivedBytes - replaced + size;
  Message& record = mReceived[id];
  record.type = NetMsgType::Binary;
  record.timestamps = timestamps;
  record.message = std::move(message);
  record.message.readPos = 0;
}

bool ReceiveQueue::Take(double now, Message& record)
{
  std::lock_guard<std::mutex> lock(mLock);
  if (mOverflow) {
    mReceived.clear();
    mReceivedBytes = 0;
    mOverflow = false;
    return false;
  }
  auto it = mReceived.find(mNextExpectedIndex);
  if (it == mReceived.end() && !mReceived.empty()) {
    // A missing id with later ones waiting: after a while the lowest waiting id is taken.
    if (mMissingIdSince < 0.0) mMissingIdSince = now;
    if (now - mMissingIdSince >= kMissingIdSeconds) {
      // The nearest waiting id after the missing one (ids wrap around).
      uint32_t lowest = mReceived.begin()->first;
      for (const auto& [id, waiting] : mReceived)
        if (id - mNextExpectedIndex < lowest - mNextExpectedIndex) lowest = id;
      KE_LOG_CRITICAL("Client::ReceiveUIandSyncMessages: message {} never arrived, going on from {} ({} waiting)",
                      mNextExpectedIndex, lowest, mReceived.size());
      mNextExpectedIndex = lowest;
      it = mReceived.find(lowest);
    }
  }
  if (it == mReceived.end()) {
    if (mReceived.empty()) mMissingIdSince = -1.0;
  } else {
    mMissingIdSince = -1.0;
    record = std::move(it->second);
    mReceivedBytes -= record.message.data.size();
    mReceived.erase(it);
    ++mNextExpectedIndex;
  }
  return true;
}

void ReceiveQueue::Reset()
{
  std::lock_guard<std::mutex> lock(mLock);
  mNextExpectedIndex = 0;
  mReceived.clear();
  mReceivedBytes = 0;
  mOverflow = false;
  mMissingIdSince = -1.0;
}

// --- Frame thread -----------------------------------------------------------------------

void Receiver::Reset()
{
  // A folder still listed for the last connection's Hello is not opened.
  mClient.GetWorldOpening().Cancel();
  DropHeldFiles();
  mHeldBundle.reset();
  mBundleProblem.clear();
  mMessageProblem.clear();
  mExpectedMessageId = 0;
  mPing = -1.0;
  mQueue.Reset();
}

void Receiver::NoteRefusedChunk(uint16_t chunk, const std::string& why)
{
  // A refused scripts message left the world without its scripts while the status said
  // the studio ran and nothing was shown: the user is told what did not start.
  if (chunk == UIBufferChunk::LuaScripts) {
    mBundleProblem = fmt::format("the world's scripts did not start: the server's scripts message was refused ({})",
                                 why.substr(0, 300));
    KE_LOG_ERROR("UI - LuaScripts: {}", mBundleProblem);
    mClient.GetInitialSync().ForgetHeldScripts();
    GetShellServices().SetStatus("Connected; " + mBundleProblem);
    return;
  }
  mMessageProblem = fmt::format("a message from the server was refused: its chunk {} ({})", UIBufferChunk::GetName(chunk),
                                why.substr(0, 300));
  GetShellServices().SetStatus(mScriptsStarted ? mClient.RunningStatus() : "Connected; " + mMessageProblem);
}

std::string Receiver::CountRpcBytes(const std::string& function, uint64_t bytes)
{
  std::string name = function;
  if (!mPuiRpcStats.count(name) && mPuiRpcStats.size() >= kMaxRpcStatNames) name = "(other)";
  mPuiRpcStats[name] += bytes;
  return name;
}

void Receiver::ReceiveUIandSyncMessages()
{
  static ScopeTimeGuard::Throttle throttle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 0.5;
  guard.throttle = &throttle;
  guard.info = "Client::ReceiveUIandSyncMessages";
  if (!GetSceneStreamSlot()) return;
  // Files of a message applied earlier still on their way to disk: the messages after it
  // wait for them, as they waited for the files written here before.
  // A Hello that supersedes a folder being listed comes before the listing's end: the
  // superseded folder is never moved to.
  if (!LookAheadForHello() && !FinishHeldFiles()) return;
  static double maxProcess = 0.0, maxDilatation = 0.0, maxDilatationOS = 0.0, maxSending = 0.0;
  for (;;) {
    if (mHeld) return;
    ReceiveQueue::Message record;
    if (!mTakenAhead.empty()) {
      record = std::move(mTakenAhead.front());
      mTakenAhead.pop_front();
      mTakenAheadBytes -= std::min<uint64_t>(mTakenAheadBytes, record.message.data.size());
    } else if (!mQueue.Take(mClient.Now(), record)) {
      EndOverflowedConnection();
      return;
    }
    if (record.message.data.empty()) break;

    XFile& message = record.message;
    const size_t size = message.data.size();
    // A bare prefix carries nothing: no writer sends one, so it takes no id either, and
    // the message after it is checked against the id expected before it.
    if (size <= kMessagePrefixSize) {
      KE_LOG_ERROR("Client received null message. Size: {}", size);
      continue;
    }
    uint32_t marker = 0, id = 0;
    std::memcpy(&marker, message.data.data(), 4);
    std::memcpy(&id, message.data.data() + 4, 4);
    message.readPos = kMessagePrefixSize;
    const bool ui = marker == kUIMessageMarker, sync = marker == kSyncMessageMarker;
    if ((ui || sync) && id != mExpectedMessageId) {
      KE_LOG_CRITICAL("Network message queue desynchronized! id: {}   mMsgIdRecv: {}", id, mExpectedMessageId);
      mExpectedMessageId = id;
    }
    KELog::AddFrameValue("UIStream/Client/Data Size Recv per Sec", static_cast<float>(size));
    if (sync) {
      KELog::AddFrameValue("UIStream/Client/SyncData/Data Size Recv per Sec", static_cast<float>(size));
      if (scene::Scene* scene = mClient.GetClientScene()) scene->SetProcessState("Receive Sync messages");
      try {
        ProcessSyncMessage(message);
      } catch (const std::exception& e) {
        KE_LOG_ERROR("Client::ProcessSyncMessage: the message ends short, rest dropped ({})", e.what());
      }
    } else {
      KELog::AddFrameValue("UIStream/Client/UIData/Data Size Recv per Sec", static_cast<float>(size));
      if (!ui) {
        KE_LOG_ERROR("Client::ReceiveUIMessages; wrong chunk!");
        continue;
      }
      if (scene::Scene* scene = mClient.GetClientScene()) scene->SetProcessState("Receive UI messages");
      mClient.ProcessReceivedMessage(message);
    }
    ++mExpectedMessageId;
    const NetMsgTimestamps& t = record.timestamps;
    mPing = network::ClampHeaderPing(t.roundTripTime);
    LogMax(maxProcess, mClient.Now() - t.receivedTime, "time to process");
    LogMax(maxDilatation, t.queuedDelay, "dilatation");
    LogMax(maxDilatationOS, t.sentDelay, "dilatation OS");
    LogMax(maxSending, t.sentTime - t.queuedTime, "sending time");
  }
  mClient.StartPendingScripts();
}


bool Receiver::ApplyHello(ChunkFields& fields)
{
  size_t i = 0;
  const int64_t clientId = static_cast<int64_t>(Field<uint64_t>(fields, i++));
  mClient.SetClientId(clientId);
  if (auto* scene = dynamic_cast<scene::ClientScene*>(mClient.GetClientScene()))
    scene->SetClientId(static_cast<uint32_t>(clientId));
  mClient.SetClientPermission(Field<uint16_t>(fields, i++));
  mClient.SetPlexaId(Field<Guid>(fields, i++));
  mServerFrameId = Field<std::string>(fields, i++);
  mClient.InitPlexaClient();
  // The folder is listed and its old scripts go off the frame: the Hello's offers and
  // catalogue (registered into the folder's source) and the world's messages after it
  // (its bundle first) wait for that, with the rest of this message.
  if ((mClient.GetWorldOpening().IsOpening() || mWritten.IsPurging()) && !mHeld) {
    mHeld = std::make_unique<HeldFiles>();
    mHeld->mark = mClient.GetAssetSync().StoreMark();
    mHeld->finish = [this, rest = std::move(fields), i](HeldFiles&) mutable { ApplyHelloOffers(rest, i); };
    return true;
  }
  ApplyHelloOffers(fields, i);
  return true;
}

void Receiver::ApplyHelloOffers(ChunkFields& fields, size_t i)
{
  InitialAssetSync& sync = mClient.GetInitialSync();
  sync.BeginHello();
  std::unordered_set<Guid, GuidKeyHash> seen;
  const uint32_t offered = Field<uint32_t>(fields, i++);
  Assets& assets = Assets::Get();
  for (uint32_t n = 0; n < offered; ++n) {
    const Guid id = Field<Guid>(fields, i++);
    const uint64_t size = Field<uint64_t>(fields, i++);
    seen.insert(id);
    sync.OfferFromHello(id, size);
  }
  sync.EndHelloOffers();

  sync.SetCatalogueCount(Field<uint32_t>(fields, i++));
  AssetSource* source = assets.FindSourceByName("Plexa-Client");
  if (sync.GetCatalogueCount() != 0) {
    const bool compressed = Field<uint8_t>(fields, i++) != 0;
    const std::string& bytes = Field<ChunkBytes>(fields, i++).bytes;
    XFile catalogue;
    if (!UnpackBlock(bytes, compressed, kMaxDecompressedBytes, catalogue)) {
      KE_LOG_ERROR("Hello: failed to decompress the asset catalogue");
      NoteRefusedChunk(UIBufferChunk::Hello, "its asset catalogue does not decompress");
      catalogue = XFile();
    }
    try {
      while (catalogue.Remaining() > 0) {
        AssetSidecar sidecar;
        sidecar.Load(catalogue, ReceivedSidecarTypes());
        std::string path;
        catalogue.ReadString(path);
        const uint64_t size = catalogue.ReadU64();
        if (!source) continue;
        if (!IsSafeAssetRelPath(path, source->mRootFolder)) {
          KE_LOG_ERROR("Client::Hello: catalogue entry refused ({})", path);
          continue;
        }
        const AssetPtr asset = source->RegisterRemoteAsset(path, sidecar, size, true);
        if (!asset) continue;
        seen.insert(asset->mId);
        if (!asset->mContentMissing) sync.CountCatalogueOnDisk();
      }
    } catch (const std::exception& e) {
      KE_LOG_ERROR("Client::Hello: the asset catalogue ends short ({})", e.what());
      // The rest of the Hello applies; the entries after the refused one are unknown to
      // this client, which is said, not only logged.
      NoteRefusedChunk(UIBufferChunk::Hello, std::string("its asset catalogue is short or malformed: ") + e.what());
    }
  }
  if (source) {
    for (const AssetPtr& asset : source->GetAllAssets())
      if (asset->mContentMissing && !asset->IsDeleted() && !seen.count(asset->mId))
        assets.UpdateAssetAtPath(FilePath(source->mRootFolder).Join(asset->mRelPath).ToString(), kRemovedFile,
                                 std::string(), Guid(), false);
  }
  sync.EndHello();
  mHelloIds = std::move(seen);
  mWholeSetDue = true;
  mHelloTime = mClient.Now();
  mClient.GetOutbox().SetHelloAnswerPending();
}


bool Receiver::StoreScriptFile(const std::string& path, const AssetSidecar& sidecar, std::string text, bool isLua,
                               HeldFiles& held)
{
  // Counted against the world's quota and written by the received-files writer, as the
  // transferred files are: written here they counted in no quota, and their syncs held the
  // frame (a slow user folder took seconds a bundle).
  const FilePath full = mClient.GetPlexaFolder().Join(path);
  const std::string fullText = full.ToString();
  const AssetPtr known = Assets::Get().GetAssetByPath(fullText);
  AssetSync::StoreNote note;
  note.mQuiet = true;
  AssetSync& sync = mClient.GetAssetSync();
  const uint32_t refusals = sync.mQuota->mRefusals;
  if (!sync.StoreCountedAsset(std::string(), path, sidecar, text, &note)) {
    // Counted as not stored: a file left out is not one left unchanged.
    HeldFiles::File& file = held.files.emplace_back();
    file.fullPath = fullText;
    file.lua = isLua;
    file.refused = sync.mQuota->mRefusals != refusals ? "over the world's storage quota" : "refused by the store";
    return false;
  }
  // A script's sidecar that changes (its id with it) asks for a reload, once it is in place.
  if (isLua && (note.mSidecarQueued || (note.mContentQueued && known && known->mId != sidecar.mId)))
    held.sidecarChanged = true;
  // The client's own write of the server's copy is no local edit.
  if (note.mContentQueued) mClient.GetLocalEdits().RecordOwnWrite(fullText, std::move(text));
  // A file the next Hello that opens the folder removes again.
  std::string listed = path;
  str::ToForwardSlashes(listed);
  mWritten.Add(mClient.GetPlexaFolder(), listed);
  HeldFiles::File& file = held.files.emplace_back();
  file.fullPath = fullText;
  file.lua = isLua;
  file.written = note.mContentQueued;
  file.outcome = std::move(note.mOutcome);
  return true;
}

void Receiver::StorePackedFile(const std::string& path, const AssetSidecar& sidecar, std::string text, HeldFiles& held)
{
  AssetSync& sync = mClient.GetAssetSync();
  const uint32_t refusals = sync.mQuota->mRefusals;
  AssetSync::StoreNote note;
  HeldFiles::File& file = held.files.emplace_back();
  file.fullPath = mClient.GetPlexaFolder().Join(path).ToString();
  file.packed = true;
  if (!sync.StoreCountedAsset(std::string(), path, sidecar, std::move(text), &note))
    file.refused = sync.mQuota->mRefusals != refusals ? "over the world's storage quota" : "refused by the store";
  file.written = note.mContentQueued;
  file.outcome = std::move(note.mOutcome);
}

uint32_t Receiver::CountNotStored(const HeldFiles& held, uint32_t& scripts, std::string& first) const
{
  uint32_t count = 0;
  scripts = 0;
  const std::string folder = mClient.GetPlexaFolder().ToString() + "/";
  for (const HeldFiles::File& file : held.files) {
    if (!file.Failed()) continue;
    ++count;
    if (!file.packed) ++scripts;
    if (!first.empty()) continue;
    const std::string rel =
      file.fullPath.compare(0, folder.size(), folder) == 0 ? file.fullPath.substr(folder.size()) : file.fullPath;
    std::string why = file.refused;
    if (why.empty()) why = file.outcome->mError != 0 ? std::strerror(file.outcome->mError) : "stopped before written";
    first = "'" + rel + "': " + why;
  }
  return count;
}

void Receiver::SettleScriptFiles(HeldFiles& held)
{
  LuaState* lua = mClient.GetLuaState();
  Assets& assets = Assets::Get();
  for (const HeldFiles::File& file : held.files) {
    if (file.packed) continue;
    if (file.Written()) {
      assets.LoadTextAtPath(file.fullPath);
      if (!file.lua) mClient.GetShaders().RequestReload(0.3);
    }
    if (!file.lua || !lua) continue;
    if (const AssetPtr asset = assets.GetAssetByPath(file.fullPath)) {
      const std::shared_ptr<LuaScriptFile> script = MakeAssetScriptFile(asset);
      if (lua->IsScriptLoaded(script.get()) && lua->IsScriptChanged(script.get())) held.reloadNeeded = true;
      lua->ForgetLoadedScript(script.get());
    }
  }
}

void Receiver::HoldOrFinish(HeldFiles held, uint64_t markBefore)
{
  AssetSync& sync = mClient.GetAssetSync();
  held.mark = sync.StoreMark();
  // Nothing went to the writer: nothing to wait for.
  if (held.mark == markBefore) {
    SettleScriptFiles(held);
    held.finish(held);
    SealHeldBundle();
    return;
  }
  mHeld = std::make_unique<HeldFiles>(std::move(held));
}

bool Receiver::FinishPurge()
{
  while (mWritten.IsPurging()) {
    std::optional<WrittenScripts::Purged> purged = mWritten.TakePurged();
    if (!purged) return false;
    ApplyPurge(*purged);
  }
  return true;
}

void Receiver::ApplyPurge(const WrittenScripts::Purged& purged)
{
  mHeldBundle.reset();
  Assets& assets = Assets::Get();
  const FilePath folder(purged.folder);
  for (const std::string& path : purged.paths)
    assets.UpdateAssetAtPath(folder.Join(path).ToString(), kRemovedFile, std::string(), Guid(), false);
  // The open folder's quota counted the purged files; another one (a Hello that came
  // after) has them left out of its listed count.
  if (purged.folder == mClient.GetPlexaFolder().ToString()) {
    mClient.GetAssetSync().GiveBackStored(purged.bytes);
  } else if (purged.bytes != 0) {
    const FilePath userData = folder.GetParent();
    const std::string name = folder.GetFilename().ToString();
    const uint64_t held = WorldFolders::ListedFolderBytes(userData, name);
    WorldFolders::RecordFolderBytes(userData, name, static_cast<int64_t>(held - std::min(held, purged.bytes)));
  }
  if (!purged.problem.empty())
    KE_LOG_WARN("InitPlexaClient: the list of the scripts written into '{}' was not read ({}): nothing purged",
                purged.folder, purged.problem);
  KE_LOG_INFO("InitPlexaClient: purged {} script/shader files from '{}' ahead of the LuaScripts bundle",
              purged.paths.size(), purged.folder);
}

bool Receiver::FinishHeldFiles()
{
  // The folder a Hello opens is listed first, then its old scripts are purged: the files
  // after them may have their names.
  if (!mClient.FinishWorldOpening()) return false;
  if (!FinishPurge()) return false;
  while (mHeld) {
    AssetSync& sync = mClient.GetAssetSync();
    sync.CompleteStores();
    if (!sync.StoresDone(mHeld->mark)) return false;
    const std::unique_ptr<HeldFiles> held = std::move(mHeld);
    SettleScriptFiles(*held);
    held->finish(*held);
    SealHeldBundle();
    // The chunks after theirs in the same message, which may hold files again.
    if (!held->rest.data.empty()) mClient.ProcessReceivedMessage(held->rest);
  }
  return true;
}

void Receiver::HoldRestOfMessage(XFile& message)
{
  if (!mHeld || message.readPos >= message.data.size()) return;
  mHeld->rest.data = message.data.substr(static_cast<size_t>(message.readPos));
  message.readPos = message.data.size();
}

void Receiver::DropHeldFiles()
{
  mHeld.reset();
  mBundleNames.clear();
  mTakenAhead.clear();
  mTakenAheadBytes = 0;
}

namespace {

// The plexa id of the first Hello a UI message holds (read past, never applied); none for
// a message without one or that does not read.
std::optional<Guid> HelloPlexaId(const XFile& message)
{
  uint32_t marker = 0;
  if (message.data.size() <= kMessagePrefixSize) return std::nullopt;
  std::memcpy(&marker, message.data.data(), 4);
  if (marker != kUIMessageMarker) return std::nullopt;
  XFile copy;
  copy.data = message.data;
  copy.readPos = kMessagePrefixSize;
  std::optional<Guid> id;
  try {
    ReadChunks(
      copy, ChunkDirection::ToClient,
      [&](uint16_t, ChunkFields& fields) {
        if (!id) id = Field<Guid>(fields, 2);
      },
      nullptr, [](uint16_t type) { return type == UIBufferChunk::Hello; });
  } catch (const std::exception&) {
  }
  return id;
}

} // namespace

uint32_t Receiver::FolderRevision()
{
  const AssetSource* source = Assets::Get().FindSourceByName("Plexa-Client");
  return source ? source->mRevision.load() : 0;
}

void Receiver::SealHeldBundle()
{
  if (mHeldBundle && !mHeldBundle->revision) mHeldBundle->revision = FolderRevision();
}

void Receiver::EndOverflowedConnection()
{
  KE_LOG_ERROR("Client::ReceiveUIandSyncMessages: more than {} MiB of messages waiting, disconnecting ({})",
               ReceiveQueue::kReceiveTableCap >> 20, "server runs ahead");
  mClient.GetConnectionLoss().OnClientEnded(fmt::format(
    "more than {} MiB of the server's messages waited to be taken", ReceiveQueue::kReceiveTableCap >> 20));
  mClient.ResetConnectionState("The server sent more than the client can hold.");
}

bool Receiver::LookAheadForHello()
{
  // Only while a folder is listed: a Hello after it supersedes the opening, which would
  // otherwise run to its end and open each folder in turn, behind each other.
  if (!mClient.GetWorldOpening().IsOpening()) return false;
  for (;;) {
    // What is taken ahead stays within the table's cap; past it the rest waits in the queue.
    if (mTakenAheadBytes >= ReceiveQueue::kReceiveTableCap) return false;
    ReceiveQueue::Message record;
    if (!mQueue.Take(mClient.Now(), record)) {
      EndOverflowedConnection();
      return false;
    }
    if (record.message.data.empty()) return false;
    // The same world's Hello again leaves its opening be (and waits with its messages).
    if (const std::optional<Guid> hello = HelloPlexaId(record.message);
        hello && *hello != mClient.GetWorldOpening().GetPlan()->id) {
      uint32_t id = 0;
      std::memcpy(&id, record.message.data.data() + 4, 4);
      const size_t dropped = mTakenAhead.size() + (mHeld ? 1 : 0);
      KE_LOG_INFO("Client: a Hello (message {}) supersedes the world being opened; {} of its messages dropped", id,
                  dropped);
      // What waited belongs to the world no longer opened: its Hello's rest and messages.
      DropHeldFiles();
      mExpectedMessageId = id;
      mTakenAhead.push_back(std::move(record));
      return true;
    }
    mTakenAheadBytes += record.message.data.size();
    mTakenAhead.push_back(std::move(record));
  }
}

void Receiver::NoteStoredAsset(const AssetPtr& asset)
{
  // A transferred file where a bundle wrote one is an ordinary asset from then on: no
  // later bundle removes it, nor a purge.
  if (!asset || mBundleNames.count(asset->mRelPath)) return;
  const AssetSource* source = asset->GetSource();
  if (source && source->mName == "Plexa-Client") {
    // The folder's files are no longer the last bundle's alone: the next one is compared.
    mHeldBundle.reset();
    mWritten.Remove(asset->mRelPath);
    mWritten.Flush();
  }
  if (mBundleFiles.empty()) return;
  if (source && source->mName == "Plexa-Client") mBundleFiles.erase(asset->mRelPath);
}

void Receiver::RemoveUnnamedBundleFiles(const std::unordered_set<std::string>& named)
{
  AssetSync& sync = mClient.GetAssetSync();
  const uint64_t before = sync.mQuota->mStoredBytes;
  uint32_t removed = 0;
  for (const std::string& path : mBundleFiles) {
    if (named.count(path)) continue;
    const std::string full = mClient.GetPlexaFolder().Join(path).ToString();
    // An asset the world's Hello names is the world's own, not only its bundle's.
    if (const AssetPtr asset = Assets::Get().GetAssetByPath(full); asset && mHelloIds.count(asset->mId)) continue;
    if (sync.RemoveStoredFile(full)) ++removed;
  }
  mBundleFiles = named;
  if (removed != 0)
    KE_LOG_INFO("UI - LuaScripts: removed {} files of the last bundle that this one does not name ({} KB given back "
                "to the world's quota)",
                removed, (before - std::min(before, sync.mQuota->mStoredBytes)) / 1024);
}

void Receiver::ApplyLuaScripts(ChunkFields& fields)
{
  KE_LOG_INFO("UI - Received LuaScripts now");
  HeldFiles held;
  held.start = mClient.Now();
  held.ops = FileSystem::GetOpCounters();
  const FilePath plexaFolder = mClient.GetPlexaFolder();
  held.previous = mScriptGeneration;
  const uint32_t generation = Field<uint32_t>(fields, 0);
  held.generation = generation;
  const uint32_t count = Field<uint32_t>(fields, 1);
  held.count = count;
  XFile bundle;
  // The bundle the client took last, sent again (each repeated Hello of the open world
  // brings it), is the files on disk already: every file compared on the frame held it
  // for seconds with thousands of scripts, and with a few bundles a second no frame ended.
  BundleDigest digest;
  digest.folder = plexaFolder.ToString();
  digest.count = count;
  if (count != 0) {
    digest.compressed = Field<uint8_t>(fields, 2) != 0;
    const std::string& bytes = Field<ChunkBytes>(fields, 3).bytes;
    digest.size = bytes.size();
    digest.hash = std::hash<std::string_view>{}(bytes);
  }
  // A first bundle after a Hello is a whole set, which the last one taken must have been
  // too: the files a later one added would stay.
  if (mHeldBundle && *mHeldBundle == digest && (!mWholeSetDue || mHeldBundle->wholeSet) &&
      mHeldBundle->revision == FolderRevision()) {
    KE_LOG_INFO("UI - LuaScripts: generation {} is the bundle the client holds ({} files), nothing compared",
                generation, count);
    mScriptGeneration = generation;
    mWholeSetDue = false;
    mBundleNames.clear();
    held.packed = mHeldBundle->packed;
    held.shaders = mHeldBundle->shaders;
    held.totalBytes = mHeldBundle->totalBytes;
    held.shaderBytes = mHeldBundle->shaderBytes;
    held.finish = [this](HeldFiles& done) { FinishLuaScripts(done); };
    HoldOrFinish(std::move(held), mClient.GetAssetSync().StoreMark());
    return;
  }
  mHeldBundle.reset();
  digest.wholeSet = mWholeSetDue;
  held.digest = digest;
  if (count != 0) {
    const bool compressed = Field<uint8_t>(fields, 2) != 0;
    if (!UnpackBlock(Field<ChunkBytes>(fields, 3).bytes, compressed, kMaxDecompressedBytes, bundle) ||
        (count > 0 && bundle.data.empty())) {
      // Nothing of the old scripts is touched: the same scripts are asked for once more.
      KE_LOG_ERROR("Client::LuaScripts: the bundle of generation {} does not decompress, asking again ({} files)",
                   generation, count);
      mClient.GetOutbox().RequestScripts();
      return;
    }
  }
  mScriptGeneration = generation;
  // The first scripts after a Hello are the world's whole set (later ones on the
  // connection change or add to it): what an earlier set wrote and this one does not name
  // goes, so that bundle after bundle does not pile up in the world's folder.
  const bool wholeSet = mWholeSetDue;
  mWholeSetDue = false;
  // Each entry takes at least a sidecar header and two string lengths.
  if (!bundle.data.empty() && count > bundle.Remaining() / 3) XFile::ThrowLoadFailed();
  const auto acceptable = [&](const std::string& path) {
    if (!IsSafeAssetRelPath(path, plexaFolder.ToString())) {
      KE_LOG_ERROR("Client::LuaScripts: refused the path '{}' ({})", path, "outside the plexa folder");
      return false;
    }
    if (IsUnderReservedName(path, ClientOwnPlexaNames())) {
      KE_LOG_ERROR("Client::LuaScripts: refused the path '{}' ({})", path, "one of the client's own files");
      return false;
    }
    return true;
  };
  std::unordered_set<std::string> named;
  if (!bundle.data.empty()) {
    // The names first: the files they replace give their room back before the new ones
    // are counted.
    for (uint32_t n = 0; n < count; ++n) {
      AssetSidecar sidecar;
      sidecar.Load(bundle, ReceivedSidecarTypes());
      std::string path;
      bundle.ReadString(path);
      SkipString(bundle);
      if (IsSafeAssetRelPath(path, plexaFolder.ToString()) && !IsUnderReservedName(path, ClientOwnPlexaNames())) {
        str::ToForwardSlashes(path);
        named.insert(path);
      }
    }
    bundle.readPos = 0;
  }
  // What the last world's bundle left is that world's folder's, not this one's.
  if (mBundleFolder != plexaFolder.ToString()) {
    mBundleFiles.clear();
    mBundleFolder = plexaFolder.ToString();
  }
  if (wholeSet) {
    RemoveUnnamedBundleFiles(named);
    mWritten.Retain(std::set<std::string>(named.begin(), named.end()));
  } else {
    mBundleFiles.insert(named.begin(), named.end());
  }
  mBundleNames = named;
  AssetSync& sync = mClient.GetAssetSync();
  const uint64_t markBefore = sync.StoreMark();
  if (!bundle.data.empty()) {
    for (uint32_t n = 0; n < count; ++n) {
      AssetSidecar sidecar;
      sidecar.Load(bundle, ReceivedSidecarTypes());
      std::string path, text;
      bundle.ReadString(path);
      bundle.ReadString(text);
      if (!acceptable(path)) continue;
      held.totalBytes += text.size();
      const uint16_t type = KETypeFromFileExtension(plexaFolder.Join(path).GetExtensionLower());
      if (type == kShaderType) {
        ++held.shaders;
        held.shaderBytes += text.size();
      } else if (type != kLuaType) {
        ++held.packed;
        StorePackedFile(path, sidecar, std::move(text), held);
        continue;
      }
      StoreScriptFile(path, sidecar, std::move(text), type == kLuaType, held);
    }
  }
  mWritten.Flush();
  // The scripts that start at the end may load any of the files at once: on disk and
  // registered first, while the frames go on.
  held.finish = [this](HeldFiles& done) { FinishLuaScripts(done); };
  HoldOrFinish(std::move(held), markBefore);
}

void Receiver::FinishLuaScripts(HeldFiles& held)
{
  mBundleNames.clear();
  const uint32_t generation = held.generation, previous = held.previous;
  // Written: on disk as sent, once the writer said so (a file handed to it and failed there
  // counted as written, and the scripts started on part of the bundle).
  uint32_t written = 0, scriptsNotStored = 0;
  for (const HeldFiles::File& file : held.files) written += !file.packed && file.Written() ? 1 : 0;
  std::string firstNotStored;
  const uint32_t notStored = CountNotStored(held, scriptsNotStored, firstNotStored);
  if (held.count != 0) {
    const FileSystem::OpCounters d = FileSystemOpsSince(held.ops);
    // The files not stored are neither written nor unchanged: counted on their own, in a
    // line that otherwise stays as it was.
    const std::string failed = notStored != 0 ? fmt::format(", {} not stored", notStored) : std::string();
    KE_LOG_INFO("UI - LuaScripts: {} files ({} KB), {} written, {} unchanged{}, in {:.3f} s, {} - of which {} shader "
                "files ({} KB) from the seeded stock tree, {} packed small assets",
                held.count, held.totalBytes / 1024, written, held.count - held.packed - written - scriptsNotStored,
                failed, mClient.Now() - held.start, FileSystem::FormatOpCounters(d.stat, d.open, d.dir), held.shaders,
                held.shaderBytes / 1024, held.packed);
  }
  // Only a bundle whose every file is on disk as sent is one the client holds.
  if (notStored == 0 && held.digest.folder == mClient.GetPlexaFolder().ToString()) {
    mHeldBundle = held.digest;
    mHeldBundle->packed = held.packed;
    mHeldBundle->shaders = held.shaders;
    mHeldBundle->totalBytes = held.totalBytes;
    mHeldBundle->shaderBytes = held.shaderBytes;
    mHeldBundle->revision.reset();
  }
  if (notStored != 0) {
    // A bundle stored in part does not start: its scripts would run against the files it
    // left out (the shaders a script sets, the script a component names) or the last
    // bundle's copies of them. The next bundle (a new join, or a reload asking for it)
    // tries again.
    mBundleProblem = fmt::format(
      "the world's scripts (generation {}) did not start: {} of the {} files of its scripts bundle could not be "
      "stored (the first, {})",
      generation, notStored, held.count, firstNotStored);
    KE_LOG_ERROR("UI - LuaScripts: {}", mBundleProblem);
    mClient.GetInitialSync().ForgetHeldScripts();
    GetShellServices().SetStatus("Connected; " + mBundleProblem);
    return;
  }
  mBundleProblem.clear();
  const bool sidecarChanged = held.sidecarChanged, reloadNeeded = held.reloadNeeded;
  // With the shell's hold switch on, scripts wait for the initial asset sync, which starts
  // them when it ends.
  if (InitialAssetSync& sync = mClient.GetInitialSync();
      GetShellServices().HoldsScriptsForInitialSync() && !sync.IsDone()) {
    sync.HoldScripts(generation != mAppliedGeneration || sidecarChanged || reloadNeeded);
    return;
  }
  // The state runs these scripts unless a bundle of theirs could not be stored whole
  // before: then this one, sent again, starts them.
  if (previous == generation && mAppliedGeneration == generation) {
    if (sidecarChanged || reloadNeeded) mClient.RequestLuaReset();
  } else {
    mClient.ReloadClientLua();
    ReplayParkedSyncMessages();
  }
  if (!mScriptsStarted || previous != generation)
    KE_LOG_INFO("Client: fully started, connected and running (scripts of generation {})", generation);
  mScriptsStarted = true;
  mClient.SetFullyStarted();
  GetShellServices().SetStatus(mClient.RunningStatus());
}


void Receiver::ApplyNewUIFiles(ChunkFields& fields)
{
  // Window files may take a bundle file's place.
  mHeldBundle.reset();
  HeldFiles held;
  held.start = mClient.Now();
  held.ops = FileSystem::GetOpCounters();
  const uint32_t count = Field<uint32_t>(fields, 0);
  held.count = count;
  // A world's window scripts stay in that world's own folder, beside its bundle (where the
  // server's seeded "UI" copies land too): written into the installation's data folder they
  // outlived the session and ran in every world joined after it.
  const FilePath plexaFolder = mClient.GetPlexaFolder();
  const uint64_t markBefore = mClient.GetAssetSync().StoreMark();
  for (uint32_t n = 0; n < count; ++n) {
    const std::string& sidecarBytes = Field<ChunkRecord>(fields, 1 + n * 3).bytes;
    const std::string& path = Field<std::string>(fields, 2 + n * 3);
    const std::string& text = Field<std::string>(fields, 3 + n * 3);
    const FilePath relative(path);
    if (relative.GetExtensionLower() != "lua") continue;
    // Window scripts only: below the folder's "UI", nowhere else.
    if (plexaFolder.IsEmpty() || path.rfind("UI/", 0) != 0 || !IsSafeAssetRelPath(path, plexaFolder.ToString())) {
      KE_LOG_ERROR("Client::NewUIFiles: refused the path '{}' ({})", path, "not below UI");
      continue;
    }
    XFile record;
    record.data = sidecarBytes;
    AssetSidecar sidecar;
    sidecar.Load(record, ReceivedSidecarTypes());
    StoreScriptFile(path, sidecar, text, true, held);
  }
  mWritten.Flush();
  held.finish = [this](HeldFiles& done) {
    uint32_t written = 0, notStored = 0;
    for (const HeldFiles::File& file : done.files) written += file.Written() ? 1 : 0;
    std::string first;
    CountNotStored(done, notStored, first);
    if (done.count != 0) {
      const FileSystem::OpCounters d = FileSystemOpsSince(done.ops);
      const std::string failed = notStored != 0 ? fmt::format(", {} not stored (the first, {})", notStored, first)
                                                : std::string();
      KE_LOG_INFO("UI - NewUIFiles: {} files, {} written, {} unchanged{}, in {:.3f} s, {}", done.count, written,
                  done.count - written - notStored, failed, mClient.Now() - done.start,
                  FileSystem::FormatOpCounters(d.stat, d.open, d.dir));
    }
    if (written != 0 || done.sidecarChanged) mClient.RequestLuaReset();
  };
  HoldOrFinish(std::move(held), markBefore);
}


void Receiver::ProcessSyncMessage(XFile& message)
{
  const uint32_t generation = message.ReadU32();
  // Held scripts hold their sync messages too.
  if (generation == mAppliedGeneration && !mClient.GetInitialSync().AreScriptsHeld()) {
    mClient.ProcessSyncMessageBody(message);
    return;
  }
  if (generation < mAppliedGeneration) return;
  if (generation != mParkedGeneration) {
    mParkedBodies.clear();
    mParkedBytes = 0;
    mParkedGeneration = generation;
  }
  const uint64_t size = message.Remaining();
  if (mParkedBytes + size > kParkedBytesCap) {
    // The scene state is asked for again once the scripts are there.
    KE_LOG_ERROR("Client::ProcessSyncMessage: more than {} MiB parked for generation {}, dropped ({})",
                 kParkedBytesCap >> 20, generation, "a scene resync is requested");
    mParkedBodies.clear();
    mParkedBytes = 0;
    mClient.GetOutbox().RequestSceneResync();
    return;
  }
  mParkedBodies.emplace_back(message.data.substr(static_cast<size_t>(message.readPos)));
  mParkedBytes += size;
  message.readPos = message.data.size();
}


void Receiver::ReplayParkedSyncMessages()
{
  if (mParkedGeneration == 0 || mParkedGeneration != mAppliedGeneration) return;
  std::vector<std::string> bodies;
  bodies.swap(mParkedBodies);
  mParkedBytes = 0;
  mParkedGeneration = 0;
  for (std::string& body : bodies) {
    XFile message;
    message.data = std::move(body);
    try {
      mClient.ProcessSyncMessageBody(message);
    } catch (const std::exception& e) {
      KE_LOG_ERROR("Client::ReplayParkedSyncMessages: a parked message ends short, rest dropped ({})", e.what());
    }
  }
}


} // namespace ke::studio
