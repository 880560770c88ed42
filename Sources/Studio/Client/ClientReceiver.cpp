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
#include "Scene/ServerScene.h"
#include "Scene/Scene.h"
#include "Studio/Client/Common/ShellServices.h"

#include <zstd.h>

#include <cstring>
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
  mExpectedMessageId = 0;
  mPing = -1.0;
  mQueue.Reset();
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
  static double maxProcess = 0.0, maxDilatation = 0.0, maxDilatationOS = 0.0, maxSending = 0.0;
  for (;;) {
    ReceiveQueue::Message record;
    if (!mQueue.Take(mClient.Now(), record)) {
      KE_LOG_ERROR("Client::ReceiveUIandSyncMessages: more than {} MiB of messages waiting, disconnecting ({})",
                   ReceiveQueue::kReceiveTableCap >> 20, "server runs ahead");
      mClient.GetConnectionLoss().OnClientEnded(fmt::format(
        "more than {} MiB of the server's messages waited to be taken", ReceiveQueue::kReceiveTableCap >> 20));
      mClient.ResetConnectionState("The server sent more than the client can hold.");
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
      catalogue = XFile();
    }
    try {
      while (catalogue.Remaining() > 0) {
        AssetSidecar sidecar;
        sidecar.Load(catalogue, KETypeAllowList::PlainValues());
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
    }
  }
  if (source) {
    for (const AssetPtr& asset : source->GetAllAssets())
      if (asset->mContentMissing && !asset->IsDeleted() && !seen.count(asset->mId))
        assets.UpdateAssetAtPath(FilePath(source->mRootFolder).Join(asset->mRelPath).ToString(), kRemovedFile,
                                 std::string(), Guid(), false);
  }
  sync.EndHello();
  mHelloTime = mClient.Now();
  mClient.GetOutbox().SetHelloAnswerPending();
  return true;
}



bool Receiver::WriteSyncedFile(const FilePath& full, const std::string& sidecarBytes, const std::string& text, bool isLua,
                             bool& sidecarChanged, bool& reloadNeeded)
{
  // An unchanged file costs two reads at most (its sidecar and its text), and a folder is
  // made once a message.
  Assets& assets = Assets::Get();
  const std::string fullText = full.ToString();
  const std::string sidecarPath = fullText + ".qva";
  const AssetPtr known = assets.GetAssetByPath(fullText);
  const auto makeFolder = [&] {
    const std::string parent = full.GetParent().ToString();
    if (mMadeFolders.insert(parent).second) FileSystem::CreateDir(full.GetParent());
  };
  // The sidecar is compared with the file on disk, which the next start's scan reads, not
  // with the record in memory: a record whose files were cleared away at start still holds
  // its sidecar, and trusting it left the file unwritten, so the start after that gave the
  // scripts new ids and the scene's script components named none of them.
  XFile record;
  record.data = sidecarBytes;
  AssetSidecar sidecar;
  sidecar.Load(record, KETypeAllowList::PlainValues());
  makeFolder();
  if (sidecar.WriteFile(sidecarPath, true, true)) {
    DropExecBits(sidecarPath);
    // The record takes the sidecar's id now, before anything compiles against it.
    if (assets.UpdateAssetAtPath(sidecarPath, kModifiedFile, std::string(), Guid(), false) && isLua)
      sidecarChanged = true;
  }
  std::string current;
  const bool textSame = known && !known->mContentMissing && assets.ReadText(fullText, current) && current == text;
  bool written = false;
  if (!textSame) written = assets.WriteAssetTextFileIfChanged(fullText, text);
  if (written) {
    DropExecBits(fullText);
    mClient.GetLocalEdits().RecordOwnWrite(fullText, text);
    assets.LoadTextAtPath(fullText);
  }
  const AssetPtr stored = known ? known : assets.GetAssetByPath(fullText);
  // The server's own copy: never sent back to it as a change.
  mClient.GetAssetSync().NotePeerContent(stored, text);
  LuaState* lua = mClient.GetLuaState();
  if (isLua && lua) {
    if (const AssetPtr& asset = stored) {
      const std::shared_ptr<LuaScriptFile> file = MakeAssetScriptFile(asset);
      if (lua->IsScriptLoaded(file.get()) && lua->IsScriptChanged(file.get())) reloadNeeded = true;
      lua->ForgetLoadedScript(file.get());
    }
  }
  return written;
}


void Receiver::ApplyLuaScripts(ChunkFields& fields)
{
  KE_LOG_INFO("UI - Received LuaScripts now");
  const double start = mClient.Now();
  const FileSystem::OpCounters ops = FileSystem::GetOpCounters();
  const FilePath plexaFolder = mClient.GetPlexaFolder();
  const uint32_t previous = mScriptGeneration;
  const uint32_t generation = Field<uint32_t>(fields, 0);
  const uint32_t count = Field<uint32_t>(fields, 1);
  XFile bundle;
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
  mMadeFolders.clear();
  uint64_t totalBytes = 0, shaderBytes = 0;
  uint32_t written = 0, shaders = 0, packed = 0;
  bool sidecarChanged = false, reloadNeeded = false;
  if (!bundle.data.empty()) {
    // Each entry takes at least a sidecar header and two string lengths.
    if (count > bundle.Remaining() / 3) XFile::ThrowLoadFailed();
    for (uint32_t n = 0; n < count; ++n) {
      const uint64_t sidecarStart = bundle.readPos;
      AssetSidecar sidecar;
      sidecar.Load(bundle, KETypeAllowList::PlainValues());
      const std::string sidecarBytes = bundle.data.substr(sidecarStart, bundle.readPos - sidecarStart);
      std::string path, text;
      bundle.ReadString(path);
      bundle.ReadString(text);
      if (!IsSafeAssetRelPath(path, plexaFolder.ToString())) {
        KE_LOG_ERROR("Client::LuaScripts: refused the path '{}' ({})", path, "outside the plexa folder");
        continue;
      }
      if (IsUnderReservedName(path, ClientOwnPlexaNames())) {
        KE_LOG_ERROR("Client::LuaScripts: refused the path '{}' ({})", path, "one of the client's own files");
        continue;
      }
      const FilePath full = plexaFolder.Join(path);
      totalBytes += text.size();
      const uint16_t type = KETypeFromFileExtension(full.GetExtensionLower());
      if (type == kShaderType) {
        ++shaders;
        shaderBytes += text.size();
      } else if (type != kLuaType) {
        ++packed;
        // Counted against the world's quota as a transferred file is.
        mClient.GetAssetSync().StoreCountedAsset(std::string(), path, sidecar, std::move(text));
        continue;
      }
      if (WriteSyncedFile(full, sidecarBytes, text, type == kLuaType, sidecarChanged, reloadNeeded)) {
        ++written;
        if (type == kShaderType) mClient.GetShaders().RequestReload(0.3);
      }
    }
  }
  // The scripts that start below may load the packed files at once: on disk and
  // registered first.
  if (packed != 0) mClient.GetAssetSync().FlushStores();
  if (count != 0) {
    const FileSystem::OpCounters d = FileSystemOpsSince(ops);
    KE_LOG_INFO("UI - LuaScripts: {} files ({} KB), {} written, {} unchanged, in {:.3f} s, {} - of which {} shader files "
                "({} KB) from the seeded stock tree, {} packed small assets",
                count, totalBytes / 1024, written, count - packed - written, mClient.Now() - start,
                FileSystem::FormatOpCounters(d.stat, d.open, d.dir), shaders, shaderBytes / 1024, packed);
  }
  // With the shell's hold switch on, scripts wait for the initial asset sync, which starts
  // them when it ends.
  if (InitialAssetSync& sync = mClient.GetInitialSync();
      GetShellServices().HoldsScriptsForInitialSync() && !sync.IsDone()) {
    sync.HoldScripts(generation != mAppliedGeneration || sidecarChanged || reloadNeeded);
    return;
  }
  if (previous == generation) {
    if (sidecarChanged || reloadNeeded) mClient.RequestLuaReset();
  } else {
    mClient.ReloadClientLua();
    ReplayParkedSyncMessages();
  }
  if (!mScriptsStarted || previous != generation)
    KE_LOG_INFO("Client: fully started, connected and running (scripts of generation {})", generation);
  mScriptsStarted = true;
  mClient.SetFullyStarted();
  GetShellServices().SetStatus("Fully started, connected and running");
}


void Receiver::ApplyNewUIFiles(ChunkFields& fields)
{
  const double start = mClient.Now();
  const FileSystem::OpCounters ops = FileSystem::GetOpCounters();
  const uint32_t count = Field<uint32_t>(fields, 0);
  // A world's window scripts stay in that world's own folder, beside its bundle (where the
  // server's seeded "UI" copies land too): written into the installation's data folder they
  // outlived the session and ran in every world joined after it.
  const FilePath plexaFolder = mClient.GetPlexaFolder();
  mMadeFolders.clear();
  uint32_t written = 0;
  bool sidecarChanged = false, reloadNeeded = false, wrote = false;
  for (uint32_t n = 0; n < count; ++n) {
    const std::string& sidecar = Field<ChunkRecord>(fields, 1 + n * 3).bytes;
    const std::string& path = Field<std::string>(fields, 2 + n * 3);
    const std::string& text = Field<std::string>(fields, 3 + n * 3);
    const FilePath relative(path);
    if (relative.GetExtensionLower() != "lua") continue;
    // Window scripts only: below the folder's "UI", nowhere else.
    if (plexaFolder.IsEmpty() || path.rfind("UI/", 0) != 0 || !IsSafeAssetRelPath(path, plexaFolder.ToString())) {
      KE_LOG_ERROR("Client::NewUIFiles: refused the path '{}' ({})", path, "not below UI");
      continue;
    }
    if (WriteSyncedFile(plexaFolder.Join(path), sidecar, text, true, sidecarChanged, reloadNeeded)) {
      ++written;
      wrote = true;
    }
  }
  if (count != 0) {
    const FileSystem::OpCounters d = FileSystemOpsSince(ops);
    KE_LOG_INFO("UI - NewUIFiles: {} files, {} written, {} unchanged, in {:.3f} s, {}", count, written, count - written,
                mClient.Now() - start, FileSystem::FormatOpCounters(d.stat, d.open, d.dir));
  }
  if (wrote || sidecarChanged) mClient.RequestLuaReset();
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
