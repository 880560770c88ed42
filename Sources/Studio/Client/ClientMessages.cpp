// The UI stream's receive side: the delivery thread stores each message under its id,
// the frame thread takes them in id order and applies UI messages chunk by chunk; and the
// send side's stamping. Everything a message holds comes from the server and is checked
// before use: paths, counts, stated and real decompressed sizes, table and parked bytes.
#include "Client.h"
#include "PUI/Manager/UI.h"
#include "Scene/ServerScene.h"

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
#include "Scene/Scene.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Assistant/MCP.h"

#include <zstd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <unordered_set>

namespace ke::studio {

using network::ClientConnectionState;
using network::ClientStream;

namespace {

constexpr uint16_t kShaderType = 1016;
constexpr uint16_t kLuaType = 152;
constexpr uint32_t kModifiedFile = 3;
constexpr uint32_t kRemovedFile = 2;
constexpr size_t kMaxRpcStatNames = 64;
constexpr double kMB = 1.0 / (1024.0 * 1024.0);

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

template <typename T>
const T& Field(const ChunkFields& fields, size_t index)
{
  if (index >= fields.size()) XFile::ThrowLoadFailed();
  const T* value = std::get_if<T>(&fields[index]);
  if (!value) XFile::ThrowLoadFailed();
  return *value;
}

void LogMax(double& maximum, double value, const char* what)
{
  if (value <= maximum) return;
  maximum = value;
  KE_LOG_INFO("New max ui client message {}: {} ms", what, static_cast<int64_t>(value * 1000.0));
}

} // namespace

// --- Delivery thread --------------------------------------------------------------------

void Client::OnClientMessage(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& message)
{
  if (type == NetMsgType::Binary) OnClientBinMessage(timestamps, message);
  else if (type != NetMsgType::Text) KE_LOG_ERROR("unexpected message type {}", static_cast<uint32_t>(type));
}

void Client::OnClientBinMessage(const NetMsgTimestamps& timestamps, XFile& message)
{
  const size_t size = message.data.size();
  if (size < kMessagePrefixSize) {
    KE_LOG_ERROR("Received invalid message with size {} bytes", size);
    return;
  }
  uint32_t marker = 0, id = 0;
  std::memcpy(&marker, message.data.data(), 4);
  std::memcpy(&id, message.data.data() + 4, 4);
  if (marker == kChannelMessageMarker) {
    if (ClientStream* ui = GetSceneStreamSlot().get())
      ui->PutTaggedMessage({NetMsgType::Binary, timestamps, std::move(message)}, marker, id);
    return;
  }
  mReceiveQueue.Store(timestamps, message, id);
}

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

void Client::ReceiveUIandSyncMessages()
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
    if (!mReceiveQueue.Take(Now(), record)) {
      KE_LOG_ERROR("Client::ReceiveUIandSyncMessages: more than {} MiB of messages waiting, disconnecting ({})",
                   ReceiveQueue::kReceiveTableCap >> 20, "server runs ahead");
      ResetConnectionState("The server sent more than the client can hold.");
      return;
    }
    if (record.message.data.empty()) break;

    XFile& message = record.message;
    const size_t size = message.data.size();
    if (size < kMessagePrefixSize) {
      // Skipped like a message that was applied, so the next one does not read as a gap.
      KE_LOG_ERROR("Client received null message. Size: {}", size);
      ++mExpectedMessageId;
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
      if (mClientScene) mClientScene->SetProcessState("Receive Sync messages");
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
      if (mClientScene) mClientScene->SetProcessState("Receive UI messages");
      ProcessReceivedMessage(message);
    }
    ++mExpectedMessageId;
    const NetMsgTimestamps& t = record.timestamps;
    mLastMessageClock = t.roundTripTime;
    LogMax(maxProcess, Now() - t.receivedTime, "time to process");
    LogMax(maxDilatation, t.queuedDelay, "dilatation");
    LogMax(maxDilatationOS, t.sentDelay, "dilatation OS");
    LogMax(maxSending, t.sentTime - t.queuedTime, "sending time");
  }
  StartPendingScripts();
}

void Client::ProcessReceivedMessage(XFile& message)
{
  uint16_t type = 0;
  uint64_t chunkStart = message.readPos;
  const auto handler = [&](uint16_t chunk, ChunkFields& fields) {
    switch (chunk) {
    case UIBufferChunk::Hello:
      ApplyHello(fields);
      break;
    case UIBufferChunk::LuaScripts:
      ApplyLuaScripts(fields);
      break;
    case UIBufferChunk::ClientPermission:
      mClientPermission = Field<uint16_t>(fields, 0);
      break;
    case UIBufferChunk::NetworkThrottlingNow:
      mNetworkThrottling = 1.0f;
      break;
    case UIBufferChunk::RunLuaOverNetworkResult:
      // The server's answers to this process's bridge; without one they are let go.
      if (MCP* bridge = GetShellServices().GetMCP(); bridge && !bridge->IsOnServer()) {
        const uint32_t count = Field<uint32_t>(fields, 0);
        for (uint32_t i = 0; i < count; ++i) {
          const size_t at = 1 + size_t{i} * 6;
          RunLuaRecord record;
          record.code = Field<std::string>(fields, at);
          record.requestId = Field<uint64_t>(fields, at + 1);
          record.clientId = Field<uint64_t>(fields, at + 2);
          record.results = Field<std::vector<std::string>>(fields, at + 3);
          record.errors = Field<std::vector<std::string>>(fields, at + 4);
          record.prints = Field<std::vector<std::string>>(fields, at + 5);
          bridge->OnReceiveRunLuaResult(record);
        }
      }
      break;
    case UIBufferChunk::GetLuaErrorsOverNetworkResult:
      if (MCP* bridge = GetShellServices().GetMCP(); bridge && !bridge->IsOnServer())
        bridge->OnReceiveServerErrors(Field<std::vector<std::string>>(fields, 0));
      break;
    case UIBufferChunk::GetLuaErrorsFromClientRequest: {
      std::vector<std::string> errors;
      if (mLua && mLua->IsOpen()) errors = mLua->ErrHandlerGetErrors(0);
      for (std::string& line : GetShellServices().GetShaderErrorLines()) errors.push_back(std::move(line));
      mOutbox.SetLuaErrorAnswer(std::move(errors));
      break;
    }
    case UIBufferChunk::RunLuaOnClientFromServer: {
      LuaRunRequest request;
      request.code = Field<std::string>(fields, 0);
      if (mLua && mLua->IsOpen()) mLua->RunLuaLimited(request);
      else request.errors.push_back("the client Lua state is not open");
      Outbox::LuaRunAnswer answer;
      answer.code = request.code;
      answer.clientId = GetClientIdValue();
      answer.results = std::move(request.results);
      answer.errors = std::move(request.errors);
      answer.printed = std::move(request.prints);
      mOutbox.SetLuaRunAnswer(std::move(answer));
      break;
    }
    case UIBufferChunk::MCPScreenshotRequest: {
      // The studio's capture step reads it; a newer request replaces one not taken yet.
      CaptureRequest& r = mScreenshotRequest;
      r = CaptureRequest{};
      r.pending = true;
      r.requestId = ++mScreenshotRequests;
      r.width = Field<uint32_t>(fields, 0);
      r.height = Field<uint32_t>(fields, 1);
      r.quality = Field<uint32_t>(fields, 2);
      r.cameraIsClients = Field<uint8_t>(fields, 3) != 0;
      r.cameraPos = Vec3f(Field<float>(fields, 4), Field<float>(fields, 5), Field<float>(fields, 6));
      r.cameraAngles = Vec3f(Field<float>(fields, 7), Field<float>(fields, 8), Field<float>(fields, 9));
      r.targetMode = Field<uint8_t>(fields, 10) != 0;
      r.targetId = Field<Guid>(fields, 11);
      r.distance = Field<float>(fields, 12);
      if (r.targetMode) r.cameraIsClients = false;
      mScreenshotPending = true;
      break;
    }
    case UIBufferChunk::PUIRpc: {
      const std::string& function = Field<std::string>(fields, 1);
      std::string name = function;
      if (!mPuiRpcStats.count(name) && mPuiRpcStats.size() >= kMaxRpcStatNames) name = "(other)";
      const uint64_t bytes = message.readPos - chunkStart;
      mPuiRpcStats[name] += bytes;
      KELog::AddFrameValue("UIStream/Client/Chunk/PUIRpc/" + name + "/Data Size Recv per Sec", static_cast<float>(bytes));
      const std::string& args = Field<ChunkBytes>(fields, 2).bytes;
      mUI->ReceiveRpc(Field<Guid>(fields, 0), function, std::vector<uint8_t>(args.begin(), args.end()));
      break;
    }
    case UIBufferChunk::NewUIFiles:
      ApplyNewUIFiles(fields);
      break;
    case UIBufferChunk::PUIResyncWindows:
      if (mUI) mUI->WindowList().ResendServerWindows();
      break;
    case UIBufferChunk::AssetSync: {
      XFile reader;
      reader.data = Field<ChunkBytes>(fields, 0).bytes;
      mAssetSync.ReceiveSyncMessage(reader, 2);
      break;
    }
    default:
      break;
    }
    KELog::AddFrameValue(std::string("UIStream/Client/Chunk/") + UIBufferChunk::GetName(chunk) + "/Data Size Recv per Sec",
                         static_cast<float>(message.readPos - chunkStart));
    chunkStart = message.readPos;
  };
  try {
    if (!ReadChunks(message, ChunkDirection::ToClient, handler, &type))
      KE_LOG_ERROR("Client::ProcessReceivedMessage - wrong chunk");
  } catch (const std::exception& e) {
    KE_LOG_ERROR("Client::ProcessReceivedMessage: chunk {} is short or malformed, rest of the message dropped ({})",
                 UIBufferChunk::GetName(type), e.what());
  }
}

bool Client::FindCaptureTarget(const Guid& id, float /*hintRadius*/, bool /*useFallback*/,
                               const Vec3f& /*fallbackPosition*/, CaptureTargetBounds& out, std::string& error)
{
  out.object = mClientScene ? mClientScene->FindObjectByUid(id) : nullptr;
  if (!out.object) error = "no object with id " + id.ToString() + " on this client - is it replicated?";
  return out.object != nullptr;
}

bool Client::GetScreenshotRequest(CaptureRequest& out) const
{
  if (!mScreenshotPending) return false;
  out = mScreenshotRequest;
  return true;
}

void Client::OnScreenshotCaptured(std::string image)
{
  mScreenshotPending = false;
  mOutbox.SetScreenshotAnswer(std::move(image), std::string());
}

void Client::OnScreenshotFailed(const std::string& error)
{
  // Only a request that waits is answered: the server takes one answer per request.
  if (!mScreenshotPending) return;
  mScreenshotPending = false;
  mOutbox.SetScreenshotAnswer(std::string(), error);
}

// --- Hello ------------------------------------------------------------------------------

bool Client::ApplyHello(ChunkFields& fields)
{
  size_t i = 0;
  mClientId = static_cast<int64_t>(Field<uint64_t>(fields, i++));
  if (auto* scene = dynamic_cast<scene::ClientScene*>(mClientScene.get()))
    scene->SetClientId(static_cast<uint32_t>(mClientId));
  mClientPermission = Field<uint16_t>(fields, i++);
  mPlexaId = Field<Guid>(fields, i++);
  mServerFrameId = Field<std::string>(fields, i++);
  InitPlexaClient();

  mOutbox.SetWantedAssets({});
  mAssetRequests.clear();
  mExpectedAssets.clear();
  mOfferedCount = mCachedCount = 0;
  mOfferedBytes = mCachedBytes = 0;
  std::unordered_set<Guid, GuidKeyHash> seen;
  const uint32_t offered = Field<uint32_t>(fields, i++);
  Assets& assets = Assets::Get();
  for (uint32_t n = 0; n < offered; ++n) {
    const Guid id = Field<Guid>(fields, i++);
    const uint64_t size = Field<uint64_t>(fields, i++);
    seen.insert(id);
    ++mOfferedCount;
    mOfferedBytes += size;
    const AssetPtr local = assets.FindAssetById(id);
    if (local && !local->IsDeleted() && !local->mContentMissing && local->GetFileSize() == size) {
      ++mCachedCount;
      mCachedBytes += size;
      continue;
    }
    // An id the Hello lists twice is asked for once.
    if (mExpectedAssets.emplace(id, size).second) mAssetRequests.push_back(id);
  }
  mOutbox.SetWantedAssets(mAssetRequests);

  mCatalogueCount = Field<uint32_t>(fields, i++);
  mCatalogueOnDisk = 0;
  AssetSource* source = assets.FindSourceByName("Plexa-Client");
  if (mCatalogueCount != 0) {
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
        if (!asset->mContentMissing) ++mCatalogueOnDisk;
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
  if (mExpectedAssets.empty()) LogInitialAssetSyncStats();
  mLastSyncProgressTime = Now();
  mHelloTime = Now();
  mOutbox.SetHelloAnswerPending();
  return true;
}

void Client::LogInitialAssetSyncStats()
{
  KE_LOG_INFO("Initial asset sync ({} assets, {:.1f} MB): cached {} assets ({:.1f} MB), synced {} assets ({:.1f} MB); "
              "catalogue {} assets ({} on disk already, the rest fetched on first use)",
              mOfferedCount, mOfferedBytes * kMB, mCachedCount, mCachedBytes * kMB, mOfferedCount - mCachedCount,
              (mOfferedBytes - mCachedBytes) * kMB, mCatalogueCount, mCatalogueOnDisk);
}

void Client::OnRemoteAssetSyncedIn(const AssetSidecar& sidecar, const std::string& path, uint64_t size)
{
  AssetSource* source = Assets::Get().FindSourceByName("Plexa-Client");
  if (!source || !IsSafeAssetRelPath(path, source->mRootFolder)) return;
  const AssetPtr asset = source->RegisterRemoteAsset(path, sidecar, size, false);
  if (asset && mClientScene) mClientScene->NotifyAssetSyncedIn(asset->mId);
}

// --- Script files -----------------------------------------------------------------------

bool Client::WriteSyncedFile(const FilePath& full, const std::string& sidecarBytes, const std::string& text, bool isLua,
                             bool& sidecarChanged, bool& reloadNeeded)
{
  // An unchanged file costs one read at most: the sidecar is compared with the asset's
  // record in memory, the text through the asset database, and a folder is made once a
  // message.
  Assets& assets = Assets::Get();
  const std::string fullText = full.ToString();
  const AssetPtr known = assets.GetAssetByPath(fullText);
  const auto makeFolder = [&] {
    const std::string parent = full.GetParent().ToString();
    if (mMadeFolders.insert(parent).second) FileSystem::CreateDir(full.GetParent());
  };
  bool sidecarSame = false;
  if (known) {
    XFile current;
    known->mSidecar.Save(current);
    sidecarSame = current.data == sidecarBytes;
  }
  if (!sidecarSame) {
    makeFolder();
    XFile record;
    record.data = sidecarBytes;
    AssetSidecar sidecar;
    sidecar.Load(record, KETypeAllowList::PlainValues());
    if (sidecar.WriteFile(fullText + ".qva", true, true)) {
      mOwnWrites[fullText + ".qva"] = sidecarBytes;
      if (assets.UpdateAssetAtPath(fullText, kModifiedFile, std::string(), Guid(), false) && isLua)
        sidecarChanged = true;
    }
  }
  std::string current;
  const bool textSame = known && !known->mContentMissing && assets.ReadText(fullText, current) && current == text;
  bool written = false;
  if (!textSame) {
    makeFolder();
    written = assets.WriteAssetTextFileIfChanged(fullText, text);
  }
  if (written) {
    mOwnWrites[fullText] = text;
    assets.LoadTextAtPath(fullText);
  }
  if (isLua && mLua && mLua->IsOpen()) {
    if (const AssetPtr asset = known ? known : assets.GetAssetByPath(fullText)) {
      const std::shared_ptr<LuaScriptFile> file = MakeAssetScriptFile(asset);
      if (mLua->IsScriptLoaded(file.get()) && mLua->IsScriptChanged(file.get())) reloadNeeded = true;
      mLua->ForgetLoadedScript(file.get());
    }
  }
  return written;
}

void Client::ApplyLuaScripts(ChunkFields& fields)
{
  KE_LOG_INFO("UI - Received LuaScripts now");
  const double start = Now();
  const FileSystem::OpCounters ops = FileSystem::GetOpCounters();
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
      mOutbox.RequestScripts();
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
      if (!IsSafeAssetRelPath(path, mPlexaFolder.ToString())) {
        KE_LOG_ERROR("Client::LuaScripts: refused the path '{}' ({})", path, "outside the plexa folder");
        continue;
      }
      const FilePath full = mPlexaFolder.Join(path);
      totalBytes += text.size();
      const uint16_t type = KETypeFromFileExtension(full.GetExtensionLower());
      if (type == kShaderType) {
        ++shaders;
        shaderBytes += text.size();
      } else if (type != kLuaType) {
        ++packed;
        mAssetSync.StoreAsset("Plexa-Client", path, sidecar, std::move(text), false);
        continue;
      }
      if (WriteSyncedFile(full, sidecarBytes, text, type == kLuaType, sidecarChanged, reloadNeeded)) {
        ++written;
        if (type == kShaderType) mEffectsReloadTime = Now() + 0.3;
      }
    }
  }
  if (count != 0) {
    const FileSystem::OpCounters d = FileSystemOpsSince(ops);
    KE_LOG_INFO("UI - LuaScripts: {} files ({} KB), {} written, {} unchanged, in {:.3f} s, {} - of which {} shader files "
                "({} KB) from the seeded stock tree, {} packed small assets",
                count, totalBytes / 1024, written, count - packed - written, Now() - start,
                FileSystem::FormatOpCounters(d.stat, d.open, d.dir), shaders, shaderBytes / 1024, packed);
  }
  if (previous == generation) {
    if (sidecarChanged || reloadNeeded) mReloadLuaRequested = true;
  } else {
    ReloadClientLua();
    ReplayParkedSyncMessages();
  }
  if (!mScriptsStarted || previous != generation)
    KE_LOG_INFO("Client: fully started, connected and running (scripts of generation {})", generation);
  mScriptsStarted = true;
  mFullyStarted = true;
  GetShellServices().SetStatus("Fully started, connected and running");
}

void Client::ApplyNewUIFiles(ChunkFields& fields)
{
  const double start = Now();
  const FileSystem::OpCounters ops = FileSystem::GetOpCounters();
  const uint32_t count = Field<uint32_t>(fields, 0);
  const FilePath appData = GetShellServices().GetAppDataFolder();
  mMadeFolders.clear();
  uint32_t written = 0;
  bool sidecarChanged = false, reloadNeeded = false, wrote = false;
  for (uint32_t n = 0; n < count; ++n) {
    const std::string& sidecar = Field<ChunkRecord>(fields, 1 + n * 3).bytes;
    const std::string& path = Field<std::string>(fields, 2 + n * 3);
    const std::string& text = Field<std::string>(fields, 3 + n * 3);
    const FilePath relative(path);
    if (relative.GetExtensionLower() != "lua") continue;
    // Window scripts only: below the data folder's "UI", nowhere else.
    if (appData.IsEmpty() || path.rfind("UI/", 0) != 0 || !IsSafeAssetRelPath(path, appData.ToString())) {
      KE_LOG_ERROR("Client::NewUIFiles: refused the path '{}' ({})", path, "not below UI");
      continue;
    }
    if (WriteSyncedFile(appData.Join(path), sidecar, text, false, sidecarChanged, reloadNeeded)) {
      ++written;
      wrote = true;
    }
  }
  if (count != 0) {
    const FileSystem::OpCounters d = FileSystemOpsSince(ops);
    KE_LOG_INFO("UI - NewUIFiles: {} files, {} written, {} unchanged, in {:.3f} s, {}", count, written, count - written,
                Now() - start, FileSystem::FormatOpCounters(d.stat, d.open, d.dir));
  }
  if (wrote || sidecarChanged) mReloadLuaRequested = true;
}

// --- Send side --------------------------------------------------------------------------

uint32_t Client::SendMessageScene(XFile message)
{
  ClientStream* ui = GetSceneStreamSlot().get();
  if (!ui && !mSendHook) {
    KE_LOG_WARN("Client::SendMessage : the connection does not exist");
    return 0;
  }
  KELog::AddFrameValue("UIStream/Client/Data Size Sent per Sec", static_cast<float>(message.data.size()));
  KELog::AddFrameValue("UIStream/Client/UIData/Data Size Sent per Sec", static_cast<float>(message.data.size()));
  StampMessageIndex(message, mOutgoingMessageIndex++);
  if (mSendHook) return mSendHook(message) ? 1 : 0;
  return ui->SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, std::move(message)) ? 1 : 0;
}

uint32_t Client::SendMessageSync(XFile message)
{
  ClientStream* ui = GetSceneStreamSlot().get();
  if (!ui && !mSendHook) {
    KE_LOG_WARN("Client::SendMessageSync : the connection does not exist");
    return 0;
  }
  KELog::AddFrameValue("UIStream/Client/Data Size Sent per Sec", static_cast<float>(message.data.size()));
  KELog::AddFrameValue("UIStream/Client/SyncData/Data Size Sent per Sec", static_cast<float>(message.data.size()));
  StampMessageIndex(message, mOutgoingMessageIndex++);
  if (mSendHook) return mSendHook(message) ? 1 : 0;
  return ui->SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, std::move(message)) ? 1 : 0;
}

} // namespace ke::studio
