#include "ClientContext.h"

#include "Server.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarWriter.h"
#include "Core/Asset/StoreCharge.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Render/Backend/Common/ShaderTranslationLink.h"
#include "Scene/ScriptVars.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace ke::studio {

namespace {

constexpr int kZstdLevel = 5;
constexpr ChunkDirection kOut = ChunkDirection::ToClient;

// The entries as bytes, zstd level 5 when that works (flag 1), else plain (flag 0).
void WritePacked(XFile& message, uint32_t count, XFile& entries)
{
  message.WriteU32(count);
  if (count == 0) return;
  XFile packed;
  if (XFile::CompressZstd(entries.data, packed, kZstdLevel)) {
    message.WriteU8(1);
    message.WriteBytes(packed.data);
  } else {
    message.WriteU8(0);
    message.WriteBytes(entries.data);
  }
}

// The translation records of one client go out with its asset sync.
class SyncShaderMessages final : public render::ShaderTranslationMessages {
public:
  explicit SyncShaderMessages(AssetSync& sync) : mSync(sync) {}
  void QueueShaderTranslationRequest(uint64_t, std::string_view, std::string_view, std::string_view) override {}
  void QueueShaderTranslationAnswer(uint64_t key, uint8_t status, std::string_view first, std::string_view second,
                                    std::string_view error) override
  {
    mSync.QueueShaderTranslationAnswer(key, status, std::string(first), std::string(second), std::string(error));
  }

private:
  AssetSync& mSync;
};

uint64_t FileSizeOf(const Asset& asset)
{
  const uint64_t size = FileSystem::GetFileSize(FilePath(asset.mFilePath));
  return size == UINT64_MAX ? 0 : size;
}

} // namespace

bool IsSyncableAsset(const Asset* asset)
{
  if (!asset || asset->IsDeleted()) return false;
  if (asset->mRelPath.find(".ke-thumbnails") != std::string::npos) return false;
  switch (asset->mType) {
  case 0:
  case KETYPE_VoxelFile:
  case KETYPE_LuaFile:
  case KETYPE_Scene:
  case KETYPE_ServerScene:
  case KETYPE_Prefab:
    return false;
  default:
    return true;
  }
}

bool IsRenderResourceAsset(const Asset* asset)
{
  if (!IsSyncableAsset(asset)) return false;
  switch (asset->mType) {
  case KETYPE_Effect:
  case KETYPE_Texture:
  case KETYPE_Material:
  case KETYPE_Sampler:
  case KETYPE_LightProbeTexture:
  case KETYPE_TextureArray:
  case KETYPE_SkyAsset:
  case KETYPE_BlendParameters:
  case KETYPE_DepthStencilParameters:
    return true;
  default:
    return false;
  }
}

std::string SanitizeUploadPath(const std::string& path)
{
  if (path.empty() || path.find('\0') != std::string::npos || path.find(':') != std::string::npos) return {};
  if (path.front() == '/' || path.front() == '\\') return {};
  std::string text = path;
  std::replace(text.begin(), text.end(), '\\', '/');
  // Any ".." component is refused, even one a normalisation would fold away.
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('/', start), text.size());
    if (text.compare(start, end - start, "..") == 0 && end - start == 2) return {};
    start = end + 1;
  }
  const std::string normal = FilePath(text).LexicallyNormal().ToString();
  if (normal.empty() || normal == "." || normal.front() == '/') return {};
  return normal;
}

ClientPermission ParseClientPermission(const std::string& text)
{
  if (text == "Edit") return ClientPermission::Edit;
  if (text == "DevDebug") return ClientPermission::DevDebug;
  return ClientPermission::View;
}

ClientContext::ClientContext(uint64_t clientId) : mClientId(clientId) {}

// The translation link logs its totals as it goes.
ClientContext::~ClientContext() = default;

void ClientContext::OnShaderTranslationRequest(uint64_t key, const std::string& name, const std::string& first,
                                               const std::string& second)
{
  if (!mShaderTranslation)
    mShaderTranslation = std::make_unique<render::ShaderTranslationServerLink>(std::to_string(mClientId));
  SyncShaderMessages messages(mAssetSync);
  mShaderTranslation->HandleRequest(key, name, first, second, messages);
}

void ClientContext::AnswerShaderTranslations()
{
  if (!mShaderTranslation) return;
  SyncShaderMessages messages(mAssetSync);
  mShaderTranslation->AnswerShaderTranslations(messages);
}

void ClientContext::QueueShaderTranslationAnswer(uint64_t key, uint8_t status, const std::string& first,
                                                 const std::string& second, const std::string& message)
{
  mAssetSync.QueueShaderTranslationAnswer(key, status, first, second, message);
}

void ClientContext::Init(ClientPermission permission, const FilePath& plexaFolder, Server* server)
{
  mServer = server;
  mPermission = permission;
  mPlexaFolder = plexaFolder;
  mPermissionCeiling = server ? server->GetPermissionCeiling() : permission;
  if (server) mLuaGeneration = server->GetLuaGeneration();
  mScriptsDue = 1;
  mFullScriptListDue = 1;
  mServerWindows.SetLuaState(server ? server->GetLuaStateObject() : nullptr);
  mAssetSync.mOnCatalogueRequest = [this](const Guid& id) { OnAssetRequested(id); };
  mAssetSync.mOnAssetStored = [this](const AssetPtr& asset) {
    if (mServer) mServer->OnAssetSyncedIn(asset, mClientId);
  };
  mAssetSync.mOnShaderRequest = [this](uint64_t key, const std::string& name, const std::string& first,
                                       const std::string& second) {
    OnShaderTranslationRequest(key, name, first, second);
  };
}

void ClientContext::SetLuaGeneration(uint32_t generation)
{
  if (generation == mLuaGeneration) return;
  mLuaGeneration = generation;
  mScriptsDue = 1;
}

void ClientContext::OnLuaClosed()
{
  // The twins live in the closing state: dropped while it is still open, and the client
  // asks for them again.
  mServerWindows.Reset();
  mWindowResyncDue = 1;
}

void ClientContext::AddChangedScript(const std::string& relativePath) { mChangedScripts.insert(relativePath); }

void ClientContext::BuildHelloOffer(std::vector<AssetPtr>& offer, std::vector<AssetPtr>* catalogue) const
{
  offer.clear();
  if (catalogue) catalogue->clear();
  for (AssetPtr& asset : ListPlexaAssets(mPlexaFolder)) {
    if (!IsSyncableAsset(asset.get()) || asset->mType == KETYPE_ShaderFile || IsRenderResourceAsset(asset.get()))
      continue;
    // Used by the scene or marked by a script for sync: offered; anything else catalogued.
    if (mServer && !mServer->IsAssetWantedByClients(asset)) {
      if (catalogue) catalogue->push_back(std::move(asset));
      continue;
    }
    offer.push_back(std::move(asset));
  }
}

bool ClientContext::HoldsAsset(const AssetPtr& asset) const
{
  if (!asset) return false;
  return mAssetSync.mSent.count(asset->mId) || mAssetSync.IsQueuedOrSending(asset) || mHeldIds.count(asset->mId);
}

void ClientContext::OnAssetRequested(const Guid& id)
{
  AssetPtr asset = Assets::Get().FindAssetByIdOnSide(id, true);
  const bool allowed = asset && IsSyncableAsset(asset.get()) && !mPlexaFolder.IsEmpty() &&
                       FilePath(asset->mFilePath).LexicallyNormal().IsInside(mPlexaFolder.LexicallyNormal());
  if (allowed) {
    mAssetSync.QueueAssetForSend(asset, true);
    return;
  }
  // One shared stamp for every client, so a flood of refusals costs one line in 5 s.
  static double sLastRefusal = -1e300;
  const double now = mServer ? mServer->GetNow() : 0.0;
  if (now - sLastRefusal < 5.0) return;
  sLastRefusal = now;
  KE_LOG_WARN("AssetSync: client {} asked for asset {}, which is not a plexa asset it can get", mClientId,
              id.ToString());
}

bool ClientContext::ReceiveMessage(XFile& message, uint16_t& chunk, bool& changedPlexaFiles)
{
  changedPlexaFiles = false;
  struct Scope {
    Scope() { KELog::ScopeBegin("ClientContext::ReceiveMessage"); }
    ~Scope() { KELog::ScopeEnd("ClientContext::ReceiveMessage"); }
  } scope;
  uint64_t chunkStart = message.readPos;
  const bool accepted = ReadChunks(
    message, ChunkDirection::ToServer,
    [&](uint16_t type, ChunkFields& fields) {
      OnChunk(type, fields, message.readPos - chunkStart, changedPlexaFiles);
      KELog::AddFrameValue(std::string("UIStream/Server/Chunk/") + UIBufferChunk::GetName(type) +
                             "/Data Size Recv per Sec",
                           static_cast<float>(message.readPos - chunkStart));
      chunkStart = message.readPos;
    },
    &chunk, [this](uint16_t type) { return AdmitChunk(type); },
    [&](uint16_t type) { RefuseChunk(type, message); });
  if (!accepted) {
    KE_LOG_ERROR("Unrecognized buffer chunk");
    return false;
  }
  return true;
}

bool ClientContext::AdmitChunk(uint16_t type) const
{
  // Asked before the body is read: a refused chunk is skipped without a copy of its
  // fields, so a peer without the right cannot make the server hold its upload.
  switch (type) {
  case UIBufferChunk::LuaScripts:
  case UIBufferChunk::AgentLogFiles:
    return mPermission >= ClientPermission::Edit;
  case UIBufferChunk::NewUIFiles:
    // Window scripts below the app data folder run in every studio: a developer's right.
  case UIBufferChunk::RunLuaOverNetwork:
  case UIBufferChunk::GetLuaErrorsOverNetwork:
    // Running server Lua from a client is a developer's right.
    return mPermission >= ClientPermission::DevDebug;
  default:
    return true;
  }
}

std::string ClientContext::RefusalText(uint16_t type)
{
  return fmt::format("Error: the server refused {}: it needs the DevDebug permission, which a server gives its "
                     "clients when started with -force-ui-layout DevDebug",
                     UIBufferChunk::GetName(type));
}

void ClientContext::RefuseChunk(uint16_t type, const XFile& message)
{
  LogRefusedChunk(type);
  // The assistant's relayed calls wait for their answer: a refusal answers at once with
  // its reason instead of leaving the caller to its timeout. The answers are bounded as
  // the runs are, so a flood of refused requests holds nothing.
  if (type == UIBufferChunk::RunLuaOverNetwork) {
    if (mRunLuaResults.size() >= Server::kMaxRemoteLuaRuns) return;
    // The body ends with the u64 request id, just walked past.
    RemoteLuaRun run;
    std::memcpy(&run.requestId, message.data.data() + message.readPos - sizeof(uint64_t), sizeof(uint64_t));
    run.clientId = mClientId;
    run.errors.push_back(RefusalText(type));
    mRunLuaResults.push_back(std::move(run));
  } else if (type == UIBufferChunk::GetLuaErrorsOverNetwork) {
    if (mServerLuaErrors.size() >= Server::kMaxRemoteLuaRuns) return;
    mServerLuaErrors.push_back({RefusalText(type)});
  }
}

void ClientContext::LogRefusedChunk(uint16_t type) const
{
  switch (type) {
  case UIBufferChunk::LuaScripts:
    KE_LOG_ERROR("ClientContext::OnLuaScripts: client {} may not edit the plexa ({})", mClientId, "refused");
    break;
  case UIBufferChunk::AgentLogFiles:
    KE_LOG_ERROR("ClientContext::OnAgentLogFiles: client {} may not write into the plexa ({})", mClientId, "refused");
    break;
  case UIBufferChunk::NewUIFiles:
    KE_LOG_ERROR("ClientContext::OnNewUIFiles: client {} may not change UI files without DevDebug ({})", mClientId,
                 "refused");
    break;
  default:
    KE_LOG_ERROR("ClientContext::ReceiveMessage: client {} asked for {} without DevDebug ({})", mClientId,
                 UIBufferChunk::GetName(type), "refused");
    break;
  }
}

void ClientContext::OnChunk(uint16_t type, ChunkFields& fields, uint64_t chunkBytes, bool& changedPlexaFiles)
{
  switch (type) {
  case UIBufferChunk::Hello:
    OnHello(fields);
    break;
  case UIBufferChunk::LuaScriptsRequest:
    mScriptsDue = 1;
    break;
  case UIBufferChunk::LuaScripts:
    OnLuaScripts(fields, changedPlexaFiles);
    break;
  case UIBufferChunk::ClientPermission:
    OnClientPermission(std::get<uint16_t>(fields.at(0)));
    break;
  case UIBufferChunk::RunLuaOverNetwork:
  case UIBufferChunk::GetLuaErrorsOverNetwork:
    if (!mServer) break;
    if (type == UIBufferChunk::GetLuaErrorsOverNetwork) {
      mServer->OnClientLuaErrorsRequest(mClientId);
    } else {
      RemoteLuaRun run;
      run.code = std::get<std::string>(fields.at(0));
      run.requestId = std::get<uint64_t>(fields.at(1));
      run.clientId = mClientId;
      mServer->OnClientRunLua(std::move(run));
    }
    break;
  case UIBufferChunk::GetLuaErrorsFromClientResult:
  case UIBufferChunk::RunLuaOnClientFromServerResult:
  case UIBufferChunk::MCPScreenshotResult:
    if (mServer) mServer->OnBridgeAnswer(mClientId, type, fields);
    break;
  case UIBufferChunk::NewUIFiles:
    OnNewUIFiles(fields, changedPlexaFiles);
    break;
  case UIBufferChunk::AgentLogFiles:
    OnAgentLogFiles(fields);
    break;
  case UIBufferChunk::SceneResyncRequest:
    if (mServer) mServer->OnSceneResyncRequest(mClientId);
    break;
  case UIBufferChunk::PUIRpc:
    OnPUIRpc(fields, chunkBytes);
    break;
  case UIBufferChunk::PUIWindowOpen:
    OnPUIWindowOpen(fields);
    break;
  case UIBufferChunk::PUIWindowClose:
    OnPUIWindowClose(fields);
    break;
  case UIBufferChunk::PUIWindowVisible:
    OnPUIWindowVisible(fields);
    break;
  case UIBufferChunk::AssetSync: {
    XFile body(std::get<ChunkBytes>(fields.at(0)).bytes.data(), std::get<ChunkBytes>(fields.at(0)).bytes.size());
    mAssetSync.ReceiveSyncMessage(body, mPermission == ClientPermission::View ? 1 : 2);
    if (mAssetSync.mShaderAnswersOverflowed && !mDropRequested) {
      KE_LOG_ERROR("ClientContext: client {} asked for shader translations past the {} answers it may have waiting ({})",
                   mClientId, AssetSync::kMaxPendingAnswers, "flagged to disconnect");
      mDropRequested = 1;
      if (mServer) mServer->FlagClientToDisconnect(mClientId);
    }
    break;
  }
  default:
    // Analytics, hardware info, music files and window state: read and let go (their
    // receivers are absent).
    break;
  }
}

void ClientContext::OnHello(const ChunkFields& fields)
{
  static bool sFirstHello = true;
  if (sFirstHello) {
    sFirstHello = false;
    KE_LOG_INFO("=== First Client, Hello Message");
  }
  std::set<Guid> wanted;
  for (const ChunkValue& value : fields)
    if (const Guid* id = std::get_if<Guid>(&value)) wanted.insert(*id);
  mOfferedAndHeld.clear();
  mHeldIds.clear();
  mHelloReceived = 1;
  for (const AssetPtr& asset : mOffer) {
    if (wanted.count(asset->mId)) {
      mAssetSync.QueueAssetForSend(asset, false);
    } else {
      mOfferedAndHeld.push_back(asset);
      mHeldIds.insert(asset->mId);
    }
  }
  if (mServer) QueueAssetsNotHeld(mServer->GetPriorityAssets());
}

void ClientContext::QueueAssetsNotHeld(const std::vector<AssetPtr>& assets)
{
  if (!mHelloReceived) return;
  std::vector<AssetPtr> notHeld;
  for (const AssetPtr& asset : assets)
    if (asset && !mHeldIds.count(asset->mId)) notHeld.push_back(asset);
  if (!notHeld.empty()) mAssetSync.QueueAssetsFirst(std::move(notHeld));
}

namespace {

// Count and byte caps of one upload chunk; `stride` fields per entry after the count,
// the text last.
bool UploadWithinCaps(const ChunkFields& fields, size_t stride, uint64_t clientId, const char* what)
{
  const uint32_t count = std::get<uint32_t>(fields.at(0));
  uint64_t bytes = 0;
  for (size_t i = stride; i < fields.size(); i += stride) bytes += std::get<std::string>(fields[i]).size();
  if (count <= kMaxUploadFilesPerMessage && bytes <= kMaxUploadBytesPerMessage) return true;
  KE_LOG_ERROR("ClientContext::{}: client {} sent {} files ({} bytes), more than {} or {} bytes ({})", what, clientId,
               count, bytes, kMaxUploadFilesPerMessage, kMaxUploadBytesPerMessage, "refused");
  return false;
}

// The full path of a sent path below folder, or empty when it could leave it: by its
// text, or through a symbolic link on the way (links are refused wherever they point).
FilePath UploadTarget(const FilePath& folder, const std::string& sent)
{
  const std::string relative = SanitizeUploadPath(sent);
  if (folder.IsEmpty() || relative.empty()) return {};
  const FilePath base = folder.LexicallyNormal();
  const FilePath full = FilePath(base.ToString() + "/" + relative).LexicallyNormal();
  if (!full.IsInside(base) || !IsUnlinkedPathInsideRoot(full.ToString(), base.ToString())) return {};
  return full;
}

// The target's folders, each made and checked in turn: a folder made on the way must
// not lead out either.
bool MakeUploadFolders(const FilePath& folder, const FilePath& target)
{
  return CreateFoldersInsideRoot(target.GetParent().ToString(), folder.LexicallyNormal().ToString());
}

} // namespace

bool ClientContext::UploadFits(uint64_t charge, uint64_t bytes, const char* what, const std::string& sent)
{
  const AssetSync::UploadQuota& quota = GetUploadQuota();
  if (charge <= quota.StoredBytesLeft()) return true;
  KE_LOG_ERROR("ClientContext::{}: client {} sent '{}' ({} bytes), over its upload quota ({} of {} bytes used) ({})",
               what, mClientId, sent.substr(0, 256), bytes, quota.mStoredBytes, quota.mStoredBytesLimit, "refused");
  return false;
}

void ClientContext::OnLuaScripts(const ChunkFields& fields, bool& changedPlexaFiles)
{
  KELog::ScopeBegin("UIBufferChunk::LuaScripts");
  struct End {
    ~End() { KELog::ScopeEnd("UIBufferChunk::LuaScripts"); }
  } end;
  const uint32_t count = std::get<uint32_t>(fields.at(0));
  if (count > kMaxUploadFilesPerMessage) {
    KE_LOG_ERROR("ClientContext::OnLuaScripts: client {} sent {} files, more than {} ({})", mClientId, count,
                 kMaxUploadFilesPerMessage, "refused");
    return;
  }
  uint64_t bytes = 0;
  for (size_t i = 1; i + 1 < fields.size(); i += 2) bytes += std::get<std::string>(fields[i + 1]).size();
  if (bytes > kMaxUploadBytesPerMessage) {
    KE_LOG_ERROR("ClientContext::OnLuaScripts: client {} sent {} bytes, more than {} ({})", mClientId, bytes,
                 kMaxUploadBytesPerMessage, "refused");
    return;
  }
  Assets& assets = Assets::Get();
  struct Accepted {
    FilePath full;
    const std::string* text;
    bool isLua;
  };
  std::vector<Accepted> accepted;
  struct OwnSidecar {
    const std::string* sent;
    FilePath full;
    const std::string* text;
  };
  std::vector<OwnSidecar> ownSidecars;
  std::vector<std::string> newMarks, unmarks;
  AssetSync::UploadQuota& quota = GetUploadQuota();
  bool recounted = false;
  // The list bytes of the client's marks (a line each), summed once a message.
  std::optional<uint64_t> quotaMarkBytes;
  auto markBytes = [&](const AssetSync::UploadQuota& q) {
    if (!quotaMarkBytes) {
      quotaMarkBytes = 0;
      for (const std::string& path : q.mScriptMarkPaths) *quotaMarkBytes += path.size() + 1;
    }
    return *quotaMarkBytes;
  };
  for (size_t i = 1; i + 1 < fields.size(); i += 2) {
    const std::string& sent = std::get<std::string>(fields[i]);
    const std::string& text = std::get<std::string>(fields[i + 1]);
    const FilePath full = UploadTarget(mPlexaFolder, sent);
    const std::string extension = full.GetExtensionLower();
    const bool plain = !full.IsEmpty() && !full.IsDirectory();
    const bool isLua = extension == "lua" || extension == ".lua";
    // Any plexa file but a sidecar: one written as text here would change an asset's id
    // behind the asset database, which the asset transfer checks for every other upload.
    if (plain && (extension == "qva" || extension == ".qva")) {
      // The own client's saved script metadata is taken as metadata, into the asset's own
      // sidecar, once the message's scripts are stored.
      if (mOwnClient) {
        ownSidecars.push_back({&sent, full, &text});
        continue;
      }
      KE_LOG_ERROR("ClientContext::OnLuaScripts: client {} sent '{}', a sidecar ({})", mClientId, sent.substr(0, 256),
                   "refused");
      continue;
    }
    if (plain && !UploadFits(StoredAssetCharge(text.size()), text.size(), "OnLuaScripts", sent)) continue;
    if (!plain || !MakeUploadFolders(mPlexaFolder, full)) {
      KE_LOG_ERROR("ClientContext::OnLuaScripts: client {} sent the path '{}' ({})", mClientId,
                   sent.substr(0, 256), "refused");
      continue;
    }
    const std::string mark = SanitizeUploadPath(sent);
    const bool known = mServer && (mServer->GetClientScripts().count(mark) != 0 ||
                                   std::find(newMarks.begin(), newMarks.end(), mark) != newMarks.end());
    // The own client's files are the user's edits, stored as they come: marking them made
    // the user's own server script a script from outside, its budget and its refusals
    // kept by every later start. The user's save of a marked script takes its mark off.
    if (mOwnClient) {
      if (known && isLua) unmarks.push_back(mark);
    } else if (mServer && !known && isLua) {
      // A new mark is a line on disk for good: it counts against what the client may store.
      // Marks of its scripts that no longer exist do not count against its cap.
      // Nor may one client hold more than a share of the list's bytes, so that one client
      // from two addresses cannot fill it for every other with files it keeps on disk.
      auto overShare = [&] { return markBytes(quota) + mark.size() + 1 > kScriptMarkShareBytes; };
      if ((quota.mScriptMarks >= kMaxScriptMarksPerClient || overShare()) && !recounted) {
        recounted = true; // once a message: the walk stats every mark
        // This message's own marks have no file yet: they stay.
        std::erase_if(quota.mScriptMarkPaths, [&](const std::string& path) {
          return !mPlexaFolder.Join(path).IsFile() && std::find(newMarks.begin(), newMarks.end(), path) == newMarks.end();
        });
        quota.mScriptMarks = static_cast<uint32_t>(quota.mScriptMarkPaths.size());
        quotaMarkBytes.reset();
      }
      if (quota.mScriptMarks >= kMaxScriptMarksPerClient) {
        KE_LOG_ERROR("ClientContext::OnLuaScripts: client {} sent '{}', past its {} new script paths ({})", mClientId,
                     sent.substr(0, 256), kMaxScriptMarksPerClient, "refused");
        continue;
      }
      if (overShare()) {
        KE_LOG_ERROR("ClientContext::OnLuaScripts: client {} sent '{}', past its share of {} bytes of the list of "
                     "uploaded scripts ({})", mClientId, sent.substr(0, 256), kScriptMarkShareBytes, "refused");
        continue;
      }
      // A line of the list, not a file: charged as it stands.
      const uint64_t markCharge = mark.size() + kScriptMarkQuotaBytes;
      if (!UploadFits(markCharge, markCharge, "OnLuaScripts", sent)) continue;
      quota.TakeStored(mark.size() + kScriptMarkQuotaBytes);
      quotaMarkBytes = markBytes(quota) + mark.size() + 1;
      ++quota.mScriptMarks;
      quota.mScriptMarkPaths.push_back(mark);
      newMarks.push_back(mark);
    }
    accepted.push_back({full, &text, isLua});
  }
  // A client's script runs in the server's state from now on, under the budget of code
  // from outside: one loop must not hold the frame thread for good. The message's marks
  // go to the list at once, before any of its files is written, so that no stop in
  // between leaves a script on disk unmarked.
  if (mServer && !newMarks.empty() && !mServer->MarkClientScripts(newMarks)) {
    KE_LOG_ERROR("ClientContext::OnLuaScripts: client {} sent {} script(s) the server cannot mark as uploaded ({})",
                 mClientId, accepted.size(), "refused");
    return;
  }
  // Before the files are written: their change then reloads them without the budget.
  // Marks that stay (logged) only keep the budget; the user's files are stored all the same.
  if (mServer && !unmarks.empty()) mServer->ClearClientScriptMarks(unmarks);
  // The new files' sidecars are written off the frame thread.
  SidecarWriter::DeferScope deferSidecars;
  for (const Accepted& file : accepted) {
    const std::string fullText = file.full.ToString();
    // The writer replaces the file atomically and leaves an unchanged one alone.
    if (!assets.WriteAssetTextFileIfChanged(fullText, *file.text)) continue;
    GetUploadQuota().TakeStored(StoredAssetCharge(file.text->size()));
    assets.LoadTextAtPath(fullText);
    if (mServer && file.isLua) mServer->QueueScriptChange(fullText, 0);
    else changedPlexaFiles = true;
  }
  for (const OwnSidecar& sidecar : ownSidecars) OnOwnScriptSidecar(*sidecar.sent, sidecar.full, *sidecar.text);
}

void ClientContext::OnOwnScriptSidecar(const std::string& sent, const FilePath& full, const std::string& text)
{
  const std::string sidecarPath = full.ToString();
  const std::string scriptPath = sidecarPath.substr(0, sidecarPath.size() - 4);
  const AssetPtr script = Assets::Get().GetAssetByPath(scriptPath);
  auto refuse = [&](const std::string& why) {
    KE_LOG_ERROR("ClientContext::OnOwnScriptSidecar: client {} sent the script metadata '{}', {} ({})", mClientId,
                 sent.substr(0, 256), why, "refused");
  };
  if (!script || script->mType != KETYPE_LuaFile || script->IsDeleted() || script->mSource == nullptr ||
      !FilePath(scriptPath).IsInside(mPlexaFolder)) {
    refuse("not the sidecar of a script of the plexa");
    return;
  }
  AssetSidecar record;
  if (!record.ReadData(std::string(text))) {
    refuse(record.mMetadataRefused ? "holding values that cannot be read here" : "not a sidecar");
    return;
  }
  if (record.mMetadataRefused) {
    refuse("holding values that cannot be read here");
    return;
  }
  const std::shared_ptr<scene::VarTable> table = scene::AsVarTable(record.mMetadata);
  if (!table) {
    refuse("without a metadata table");
    return;
  }
  if (std::string error = table->ValidateMetadata(true); !error.empty()) {
    refuse(error);
    return;
  }
  // The server's own save: the script's id, name and windows stay the server's, only the
  // metadata is the client's.
  script->ReloadSidecar();
  const uint32_t revision = script->mRevision;
  if (std::string error = script->SaveScriptMetadata(KEAny(record.mMetadata), revision); !error.empty()) {
    refuse(error);
    return;
  }
  // A sidecar that already held the table is no change for the clients.
  if (mServer && script->mRevision != revision) mServer->QueueScriptMetadataUpdate(scriptPath);
}

static_assert(kScriptMarkShareBytes == Server::kMaxClientScriptListBytes / 4, "a quarter of the list");

namespace {

// Whether the sidecar file already says what the sent binary record says. The file is
// compared by its fields, not its bytes: the asset source keeps it as XML and fills in the
// file's name and type, so comparing two encodings never matched and every repeat of an
// unchanged UI file reset the server's Lua.
bool SidecarHolds(const std::string& path, const std::string& record, const std::string& fileName)
{
  std::string stored;
  if (!FileStream::ReadBinaryFile(FilePath(path), stored)) return false;
  if (stored == record) return true;
  AssetSidecar sent, held;
  try {
    XFile in(record.data(), record.size());
    sent.Load(in, ReceivedSidecarTypes());
  } catch (const std::exception&) {
    return false;
  }
  if (!held.ReadData(std::move(stored))) return false;
  // What registering the file makes of the record: its own name, the type of its extension
  // and, for a record without an id, the one the file was given.
  sent.mFile = held.mFile = fileName;
  if (sent.mType == 0) sent.mType = held.mType;
  if (sent.mId.IsEmpty()) sent.mId = held.mId;
  XFile a, b;
  sent.Save(a);
  held.Save(b);
  return a.data == b.data;
}

} // namespace

void ClientContext::OnNewUIFiles(const ChunkFields& fields, bool& changedPlexaFiles)
{
  if (!UploadWithinCaps(fields, 3, mClientId, "OnNewUIFiles")) return;
  const FilePath appData = GetShellServices().GetAppDataFolder();
  Assets& assets = Assets::Get();
  bool anyAsset = false;
  for (size_t i = 1; i + 2 < fields.size(); i += 3) {
    const std::string& record = std::get<ChunkRecord>(fields[i]).bytes;
    const std::string& sent = std::get<std::string>(fields[i + 1]);
    const std::string& text = std::get<std::string>(fields[i + 2]);
    const std::string relative = SanitizeUploadPath(sent);
    const FilePath full = UploadTarget(appData, sent);
    // Only "UI/*.lua": never the system scripts or anything else of the app data.
    const bool plain = !full.IsEmpty() && relative.starts_with("UI/") && full.GetExtensionLower() == "lua" &&
                       !full.IsDirectory();
    if (plain && !UploadFits(StoredAssetCharge(text.size(), record.size()), record.size() + text.size(), "OnNewUIFiles",
                                 sent)) continue;
    if (!plain || !MakeUploadFolders(appData, full)) {
      KE_LOG_ERROR("ClientContext::OnNewUIFiles: client {} sent the path '{}' ({})", mClientId, sent.substr(0, 256),
                   "refused");
      continue;
    }
    const std::string fullText = full.ToString();
    // A file sent again with the same bytes is no change: counting every asset that
    // exists as changed let a client reset the server's Lua with each repeat.
    const bool sameSidecar = SidecarHolds(fullText + ".qva", record, full.GetFilename().ToString());
    if (!sameSidecar) {
      if (!XFile::SaveToFileAtomic(record, fullText + ".qva")) {
        KE_LOG_ERROR("ClientContext::OnNewUIFiles: could not write the sidecar of '{}' ({})", relative, "skipped");
        continue;
      }
      GetUploadQuota().TakeStored(StoreFileCharge(record.size()));
    }
    // The asset of the sidecar is refreshed now, not when the watcher sees the file.
    const bool anyHere =
        !sameSidecar && assets.UpdateAssetAtPath(fullText + ".qva", modified, std::string(), Guid(), false) != nullptr;
    if (assets.WriteAssetTextFileIfChanged(fullText, text)) {
      GetUploadQuota().TakeStored(StoreFileCharge(text.size()));
      assets.LoadTextAtPath(fullText);
      changedPlexaFiles = true;
    }
    anyAsset |= anyHere || (!sameSidecar && assets.GetAssetByPath(fullText) != nullptr);
  }
  if (anyAsset) changedPlexaFiles = true;
}

void ClientContext::OnAgentLogFiles(const ChunkFields& fields)
{
  if (!UploadWithinCaps(fields, 2, mClientId, "OnAgentLogFiles")) return;
  Assets& assets = Assets::Get();
  for (size_t i = 1; i + 1 < fields.size(); i += 2) {
    const std::string& sent = std::get<std::string>(fields[i]);
    const std::string& text = std::get<std::string>(fields[i + 1]);
    // Any ".." is skipped without a line, also inside a name.
    if (sent.find("..") != std::string::npos) continue;
    const std::string relative = SanitizeUploadPath(sent);
    const FilePath full = UploadTarget(mPlexaFolder, sent);
    if (!relative.starts_with("Agent Logs/") || relative == "Agent Logs/" || text.empty()) continue;
    const bool plain = !full.IsEmpty() && !full.IsDirectory();
    // No sidecar: folder scans skip the agent logs.
    if (plain && !UploadFits(StoreFileCharge(text.size()), text.size(), "OnAgentLogFiles", sent)) continue;
    if (!plain || !MakeUploadFolders(mPlexaFolder, full)) {
      KE_LOG_ERROR("ClientContext::OnAgentLogFiles: client {} sent the path '{}' ({})", mClientId, sent.substr(0, 256),
                   "refused");
      continue;
    }
    if (assets.WriteAssetTextFileIfChanged(full.ToString(), text))
      GetUploadQuota().TakeStored(StoreFileCharge(text.size()));
  }
}

void ClientContext::OnClientPermission(uint16_t requested)
{
  if (requested == static_cast<uint16_t>(mPermission)) return;
  if (requested > static_cast<uint16_t>(ClientPermission::DevDebug) ||
      requested > static_cast<uint16_t>(mPermissionCeiling)) {
    KE_LOG_ERROR("ClientContext::OnClientPermission: client {} asked for permission {} above {} ({})", mClientId,
                 requested, static_cast<uint16_t>(mPermissionCeiling), "refused");
    return;
  }
  mPermission = static_cast<ClientPermission>(requested);
  if (mServer) SetLuaGeneration(mServer->GetLuaGeneration());
  mPermissionChanged = 1;
  mScriptsDue = 1;
}

bool ClientContext::GetMessageToSend(XFile& message)
{
  UpdatePendingBrushTextures();
  BeginUIMessage(message);
  if (mHelloDue) WriteHello(message);
  if (mPermissionChanged) {
    message.WriteU16(UIBufferChunk::ClientPermission);
    message.WriteU16(static_cast<uint16_t>(mPermission));
    mPermissionChanged = 0;
  }
  if (KELog::GetValue("streamingOperatingOk", 0.0f) != 0.0f) message.WriteU16(UIBufferChunk::NetworkThrottlingNow);
  if (mScriptsDue || mFullScriptListDue || !mChangedScripts.empty()) WriteLuaScripts(message);
  WriteBridgeChunks(message);
  if (mWindowResyncDue) {
    message.WriteU16(UIBufferChunk::PUIResyncWindows);
    mWindowResyncDue = 0;
  }
  WriteOutgoingRpcs(message);
  if (!mNewUIFiles.empty()) WriteNewUIFiles(message);
  AnswerShaderTranslations();
  std::string sync;
  mAssetSync.WriteSyncMessage(sync, mServer ? mServer->GetSendQueueBytes(mClientId) : 0, mPing);
  if (!sync.empty()) {
    message.WriteU16(UIBufferChunk::AssetSync);
    message.WriteBytes(sync);
  }
  return HasMessageBody(message);
}

void ClientContext::WriteHello(XFile& message)
{
  message.WriteU16(UIBufferChunk::Hello);
  message.WriteU64(mClientId);
  message.WriteU16(static_cast<uint16_t>(mPermission));
  (mServer ? mServer->GetPlexaId() : Guid()).Save(message);
  message.WriteString(mServer ? mServer->GetFrameId() : std::string());
  std::vector<AssetPtr> catalogue;
  BuildHelloOffer(mOffer, &catalogue);
  message.WriteU32(static_cast<uint32_t>(mOffer.size()));
  for (const AssetPtr& asset : mOffer) {
    asset->mId.Save(message);
    message.WriteU64(FileSizeOf(*asset));
  }
  XFile entries;
  for (const AssetPtr& asset : catalogue) {
    asset->mSidecar.Save(entries);
    entries.WriteString(PlexaRelativePath(*asset, mPlexaFolder));
    entries.WriteU64(FileSizeOf(*asset));
  }
  WritePacked(message, static_cast<uint32_t>(catalogue.size()), entries);
  KE_LOG_INFO("Client {} Hello: offering {} plexa asset(s), {} more in the catalogue", mClientId, mOffer.size(),
              catalogue.size());
  mHelloDue = 0;
}

void ClientContext::WriteLuaScripts(XFile& message)
{
  mScriptsDue = 0;
  message.WriteU16(UIBufferChunk::LuaScripts);
  message.WriteU32(mLuaGeneration);
  if (mFullScriptListDue && mChangedScripts.empty() && mServer) {
    mFullScriptListDue = 0;
    mBundle = mServer->GetStartupScriptsBundle(mPlexaFolder, mLuaGeneration);
    message.WriteU32(mBundle->fileCount);
    if (mBundle->fileCount != 0) {
      message.WriteU8(mBundle->compressed);
      message.WriteBytes(mBundle->payload);
    }
    for (const AssetPtr& asset : mBundle->renderResources) mAssetSync.MarkAsSent(asset);
    return;
  }
  std::vector<AssetPtr> list;
  if (mFullScriptListDue) {
    mFullScriptListDue = 0;
    if (mServer) list = mServer->GetStartupScriptAssets(mPlexaFolder);
  }
  Assets& assets = Assets::Get();
  for (const std::string& relative : mChangedScripts) {
    AssetPtr asset = assets.GetAssetByPath(mPlexaFolder.ToString() + "/" + relative);
    if (asset && !asset->IsDeleted()) list.push_back(std::move(asset));
  }
  XFile entries;
  for (const AssetPtr& asset : list) {
    asset->mSidecar.Save(entries);
    entries.WriteString(PlexaRelativePath(*asset, mPlexaFolder));
    entries.WriteString(asset->GetTextContent());
    if (IsRenderResourceAsset(asset.get())) mAssetSync.MarkAsSent(asset);
  }
  WritePacked(message, static_cast<uint32_t>(list.size()), entries);
  mChangedScripts.clear();
}

void ClientContext::WriteNewUIFiles(XFile& message)
{
  Assets& assets = Assets::Get();
  AssetSource* appData = assets.GetAppDataSource();
  const std::string root = appData ? appData->mRootFolder : std::string();
  message.WriteU16(UIBufferChunk::NewUIFiles);
  message.WriteU32(static_cast<uint32_t>(mNewUIFiles.size()));
  for (const std::string& path : mNewUIFiles) {
    const std::string full = FilePath(root + "/" + path).LexicallyNormal().ToString();
    AssetPtr asset = root.empty() ? nullptr : assets.GetAssetByPath(full);
    (asset ? asset->mSidecar : AssetSidecar()).Save(message);
    message.WriteString(path);
    std::string text;
    if (!root.empty()) assets.ReadText(full, text);
    message.WriteString(text);
  }
  mNewUIFiles.clear();
}

} // namespace ke::studio
