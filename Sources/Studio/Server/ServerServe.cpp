// What the server serves every client: the startup scripts bundle, the used-asset set
// behind the Hello offer, the permission ceiling and the Hello's ids.
#include "Server.h"

#include "Core/Asset/SidecarWriter.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Text/CommandLine.h"
#include "Core/XFile.h"
#include "Scene/Object.h"
#include "Scene/Particles/Particles.h"
#include "Scene/PointLight.h"
#include "Scene/Scene.h"
#include "Scene/Script.h"
#include "Scene/VoxelData.h"
#include "Studio/Assistant/CaptureRequest.h"
#include "Studio/Client/Common/ShellServices.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <type_traits>

namespace ke::studio {

namespace {

constexpr int kZstdLevel = 5;

// The path of the source's folder that holds plexa, relative to the source root.
std::string RelativeFolder(const AssetSource& source, const FilePath& plexaFolder)
{
  const FilePath root = FilePath(source.mRootFolder).LexicallyNormal();
  const FilePath folder = plexaFolder.LexicallyNormal();
  if (folder == root) return std::string();
  return folder.GetRelativePath(root).ToString();
}

} // namespace

std::vector<std::shared_ptr<Asset>> ListPlexaAssets(const FilePath& plexaFolder)
{
  std::vector<AssetPtr> out;
  if (plexaFolder.IsEmpty()) return out;
  AssetSource* source = Assets::Get().FindSourceForPath(plexaFolder.ToString());
  if (!source) return out;
  out = source->GetAssetsUnder(RelativeFolder(*source, plexaFolder));
  // The source's listing has no stable order; by path, every client and every bundle
  // sees the same sequence.
  std::sort(out.begin(), out.end(), [](const AssetPtr& a, const AssetPtr& b) { return a->mRelPath < b->mRelPath; });
  return out;
}

std::string PlexaRelativePath(const Asset& asset, const FilePath& plexaFolder)
{
  return FilePath(asset.mFilePath).LexicallyNormal().GetRelativePath(plexaFolder.LexicallyNormal()).ToString();
}

std::vector<std::shared_ptr<Asset>> Server::GetStartupScriptAssets(const FilePath& plexaFolder) const
{
  std::vector<AssetPtr> scripts, shaders, resources;
  for (AssetPtr& asset : ListPlexaAssets(plexaFolder)) {
    if (!asset || asset->IsDeleted() || asset->mContentMissing) continue;
    if (asset->mType == KETYPE_LuaFile) {
      if (PlexaRelativePath(*asset, plexaFolder) != "apiEmmyKelvane.lua") scripts.push_back(std::move(asset));
    } else if (asset->mType == KETYPE_ShaderFile) {
      shaders.push_back(std::move(asset));
    } else if (IsRenderResourceAsset(asset.get())) {
      resources.push_back(std::move(asset));
    }
  }
  scripts.insert(scripts.end(), shaders.begin(), shaders.end());
  scripts.insert(scripts.end(), resources.begin(), resources.end());
  return scripts;
}

std::shared_ptr<const StartupScriptsBundle> Server::GetStartupScriptsBundle(const FilePath& plexaFolder,
                                                                            uint32_t scriptsVersion)
{
  const std::string folderText = plexaFolder.ToString();
  AssetSource* source = plexaFolder.IsEmpty() ? nullptr : Assets::Get().FindSourceForPath(folderText);
  const uint32_t changes = source ? source->mRevision.load() : 0;
  if (mStartupBundle && mStartupBundle->plexaFolderText == folderText &&
      mStartupBundle->scriptsVersion == scriptsVersion && mStartupBundle->assetChanges == changes)
    return mStartupBundle;

  const auto start = std::chrono::steady_clock::now();
  auto bundle = std::make_shared<StartupScriptsBundle>();
  bundle->plexaFolderText = folderText;
  bundle->scriptsVersion = scriptsVersion;
  bundle->assetChanges = changes;
  const std::vector<AssetPtr> assets = GetStartupScriptAssets(plexaFolder);
  bundle->fileCount = static_cast<uint32_t>(assets.size());
  size_t plainSize = 0;
  if (!assets.empty()) {
    XFile entries;
    for (const AssetPtr& asset : assets) {
      asset->mSidecar.Save(entries);
      entries.WriteString(PlexaRelativePath(*asset, plexaFolder));
      entries.WriteString(asset->GetTextContent());
      if (IsRenderResourceAsset(asset.get())) bundle->renderResources.push_back(asset);
    }
    plainSize = entries.data.size();
    XFile packed;
    if (XFile::CompressZstd(entries.data, packed, kZstdLevel)) {
      bundle->compressed = 1;
      bundle->payload = std::move(packed.data);
    } else {
      bundle->payload = std::move(entries.data);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  KE_LOG_INFO("Startup scripts bundle: {} files, {} KB -> {} KB, built in {:.3f} s (scripts version {}, asset "
              "changes {}); reused by every client until a script or shader changes",
              bundle->fileCount, plainSize / 1024, bundle->payload.size() / 1024, seconds, scriptsVersion, changes);
  mStartupBundle = bundle;
  return mStartupBundle;
}

const std::set<Guid>& Server::GetUsedAssetIds()
{
  AssetSource* source = mPlexaFolder.IsEmpty() ? nullptr : Assets::Get().FindSourceForPath(mPlexaFolder.ToString());
  const uint32_t changes = source ? source->mRevision.load() : 0;
  const double now = Now();
  if (mUsedAssetsTime >= 0.0 && changes == mUsedAssetsChanges && now - mUsedAssetsTime < 2.0) return mUsedAssetIds;

  const auto start = std::chrono::steady_clock::now();
  mUsedAssetIds.clear();
  // Roots go straight into the set; the walk below closes it over references (a material's
  // textures, a texture's image, a prefab's assets). A root the listing gave keeps its
  // record, so only references are looked up.
  std::vector<std::pair<Guid, AssetPtr>> stack;
  if (mScene) {
    std::set<Guid> sceneRoots;
    mScene->CollectUsedAssetIds(sceneRoots);
    for (const Guid& id : sceneRoots)
      if (!id.IsEmpty() && mUsedAssetIds.insert(id).second) stack.emplace_back(id, nullptr);
  }
  size_t plexaAssets = 0;
  for (AssetPtr& asset : ListPlexaAssets(mPlexaFolder)) {
    if (asset->IsDeleted()) continue;
    ++plexaAssets;
    if (asset->mType == KETYPE_LuaFile || asset->mType == KETYPE_Prefab || IsRenderResourceAsset(asset.get()) ||
        PlexaRelativePath(*asset, mPlexaFolder).starts_with(".userupload/")) {
      const Guid id = asset->mId;
      if (!id.IsEmpty() && mUsedAssetIds.insert(id).second) stack.emplace_back(id, std::move(asset));
    }
  }
  Assets& assets = Assets::Get();
  while (!stack.empty()) {
    auto [id, asset] = std::move(stack.back());
    stack.pop_back();
    if (!asset) asset = assets.FindAssetByIdOnSide(id, true);
    if (!asset || asset->IsDeleted()) continue;
    KEAssetLinkSet links;
    asset->CollectReferencedAssets(links);
    for (const AssetLink& link : links)
      if (!link.mId.IsEmpty() && mUsedAssetIds.insert(link.mId).second) stack.emplace_back(link.mId, nullptr);
  }
  mUsedAssetsChanges = changes;
  mUsedAssetsTime = now;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  KE_LOG_INFO("Server: {} assets used by clients ({} plexa assets), collected in {:.1f} ms", mUsedAssetIds.size(),
              plexaAssets, ms);
  return mUsedAssetIds;
}

void Server::UpdateAssetMirror()
{
  if (mPendingChangedPlexaFiles.empty()) return;
  if (mClientContexts.empty()) {
    mPendingChangedPlexaFiles.clear();
    return;
  }
  const double now = Now();
  for (auto it = mPendingChangedPlexaFiles.begin(); it != mPendingChangedPlexaFiles.end();) {
    AssetPtr asset = Assets::Get().GetAssetByPath(it->first);
    if (!asset || asset->IsDeleted()) {
      // Not registered yet: waited for until its deadline.
      it = now > it->second ? mPendingChangedPlexaFiles.erase(it) : std::next(it);
      continue;
    }
    if (!IsSyncableAsset(asset.get())) {
      it = mPendingChangedPlexaFiles.erase(it);
      continue;
    }
    const bool everyone = asset->mType == KETYPE_ShaderFile || IsRenderResourceAsset(asset.get()) ||
                          mSyncMarks.count(asset->mId) != 0 || GetUsedAssetIds().count(asset->mId) != 0;
    const std::string relative = PlexaRelativePath(*asset, mPlexaFolder);
    size_t synced = 0;
    for (auto& [id, context] : mClientContexts) {
      if (everyone || context->HoldsAsset(asset)) {
        context->GetAssetSync().QueueAssetForSend(asset, true);
        ++synced;
      } else {
        context->GetAssetSync().AddCatalogueEntry(asset, relative);
      }
    }
    KE_LOG_INFO("asset mirror: plexa asset '{}' synced to {} client(s), listed to {}", relative, synced,
                mClientContexts.size() - synced);
    it = mPendingChangedPlexaFiles.erase(it);
  }
}

void Server::PrefetchBrushTextures()
{
  if (!mPlexaJustLoaded) return;
  AssetSource* common = Assets::Get().FindSourceByName("Common Assets");
  if (!common) {
    mPlexaJustLoaded = false;
    return;
  }
  if (common->mCloudListing && !common->mCloudListingDone.load()) return;
  size_t requested = 0;
  for (const AssetPtr& asset : common->GetAssetsUnder("Brush Textures")) {
    if (!asset || asset->IsDeleted() || !asset->mContentMissing) continue;
    common->RequestContent(asset->mId);
    ++requested;
  }
  if (requested != 0)
    KE_LOG_INFO("Brush textures: prefetching {} uncached S3 payload(s) from common-assets", requested);
  mPlexaJustLoaded = false;
}

void Server::SyncParticles(uint64_t clientId)
{
  if (!mScene) return;
  KELog::ScopeBegin("SUFi/Server Particles Sync");
  const bool canSend = mLua && mLua->IsOpen();
  if (clientId == 0) {
    KELog::SetValue("Particles/Server Sync Bytes", 0.0f);
    XFile message;
    if (mParticleSync.BuildChanges(*mScene, message)) {
      KELog::SetValue("Particles/Server Sync Bytes", float(message.data.size()));
      if (canSend) mLua->SyncParticles(0, message.data);
    }
    // Full messages cut short by their size cap go on a second later from where they
    // stopped, as a change message to that client: another full one would clear the
    // systems the first one gave it.
    const double now = Now();
    std::vector<std::pair<uint64_t, size_t>> due;
    for (const auto& [id, repeat] : mParticleFullRepeats)
      if (now >= repeat.due) due.emplace_back(id, repeat.start);
    for (const auto& [id, start] : due) {
      mParticleFullRepeats.erase(id);
      if (GetClientContext(id)) SendParticlesFull(id, start, true);
    }
  } else {
    SendParticlesFull(clientId, 0);
  }
  KELog::ScopeEnd("SUFi/Server Particles Sync");
}

void Server::SendParticlesFull(uint64_t clientId, size_t start, bool continuation)
{
  XFile message;
  const size_t left = mParticleSync.BuildFull(*mScene, message, start, continuation);
  if (mLua && mLua->IsOpen()) mLua->SyncParticles(static_cast<int64_t>(clientId), message.data);
  if (left == 0) return;
  if (!mParticleFullCapLogged)
    KE_LOG_WARN("Particles sync: a full message reached {} bytes; {} snapshot(s) follow a second later",
                scene::ParticleSyncWriter::kMaxFullMessageBytes, left);
  mParticleFullCapLogged = true;
  size_t authority = 0;
  for (const auto& c : mScene->GetParticlesSet())
    authority += static_cast<const scene::Particles&>(*c).role == scene::ParticleSimulationRole::Authority ? 1 : 0;
  mParticleFullRepeats[clientId] = {Now() + 1.0, authority ? (start + authority - left) % authority : 0};
}

void Server::OnAssetSyncedIn(const std::shared_ptr<Asset>& asset, uint64_t fromClientId)
{
  if (!asset) return;
  if (mScene) mScene->NotifyAssetSyncedIn(asset->mId);
  if (mLua && mLua->IsOpen() && mLua->HasCallback("onAssetSyncedIn")) {
    // A failing callback is reported by the safe call; the asset is forwarded regardless.
    lua_State* L = mLua->GetL();
    lb::StackGuard guard(L);
    luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
    lua_getglobal(L, "Callbacks");
    lua_getfield(L, -1, "onAssetSyncedIn");
    lua_remove(L, -2);
    lb::Push(L, asset);
    lua_pushinteger(L, static_cast<lua_Integer>(fromClientId));
    mLua->GetCallSafely().CallPushed(L, 3);
  }
  for (auto& [id, context] : mClientContexts)
    if (id != fromClientId) context->GetAssetSync().QueueAssetForSend(asset, true);
}

bool Server::IsAssetWantedByClients(const std::shared_ptr<Asset>& asset)
{
  if (!asset) return false;
  return mSyncMarks.count(asset->mId) != 0 || GetUsedAssetIds().count(asset->mId) != 0;
}

bool Server::DeletePlexaAsset(const std::shared_ptr<Asset>& asset)
{
  if (!asset) return false;
  std::string path = asset->mFilePath;
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string folder = mPlexaFolderText.empty() || mPlexaFolderText.back() == '/' ? mPlexaFolderText
                                                                                         : mPlexaFolderText + "/";
  // Lexically inside: a path with ".." could name a file outside while starting with the folder.
  const FilePath file = FilePath(path).LexicallyNormal();
  if (folder.size() <= 1 || !path.starts_with(folder) || !file.IsInside(FilePath(folder).LexicallyNormal())) {
    KE_LOG_ERROR("DeletePlexaAsset: asset is not in the plexa folder: {}", path);
    return false;
  }
  if (!file.IsFile()) {
    KE_LOG_ERROR("DeletePlexaAsset: file not found: {}", path);
    return false;
  }
  KE_LOG_INFO("Server::DeletePlexaAsset - deleting: {}", path);
  if (!FileSystem::Remove(file)) {
    KE_LOG_ERROR("DeletePlexaAsset: failed to delete: {}", path);
    return false;
  }
  const FilePath sidecar(path + ".qva");
  SidecarWriter::Get().Drop(sidecar.ToString()); // one still queued would come back
  if (sidecar.IsFile() && !FileSystem::Remove(sidecar))
    KE_LOG_WARN("DeletePlexaAsset: failed to delete meta file: {}", sidecar.ToString());
  Assets::Get().UpdateAssetAtPath(path, removed, std::string(), Guid(), false);
  return true;
}

bool Server::FindCaptureTarget(const Guid& id, float /*hintRadius*/, bool /*useFallback*/,
                               const Vec3f& /*fallbackPosition*/, CaptureTargetBounds& out, std::string& error)
{
  out.object = mScene ? mScene->FindObjectByUid(id) : nullptr;
  if (!out.object) error = "no object with id " + id.ToString();
  return out.object != nullptr;
}

void Server::NoteAssetForClients(const Guid& id)
{
  if (id.IsEmpty()) return;
  for (auto& [clientId, context] : mClientContexts) context->GetAssetSync().WatchThumbnail(id);
}

namespace {

// The light component's records carried through the server's byte-record diff.
static_assert(std::is_trivially_copyable_v<scene::PointLightRecord>);

std::string LightRecordBytes(const scene::PointLightRecord& record)
{
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

scene::PointLightRecord LightRecordFromBytes(const std::string& bytes)
{
  scene::PointLightRecord record;
  if (bytes.size() == sizeof record) std::memcpy(&record, bytes.data(), sizeof record);
  return record;
}

} // namespace

Server::PointLightSync Server::ScenePointLightSync()
{
  PointLightSync sync;
  sync.collect = [](scene::Scene& scene, std::map<Guid, std::string>& out) {
    std::vector<scene::PointLightRecord> records;
    scene.CollectPointLights(records, true);
    for (const scene::PointLightRecord& r : records) out[r.componentUid] = LightRecordBytes(r);
  };
  sync.write = [](XFile& out, bool full, const std::vector<std::pair<Guid, std::string>>& changed,
                  const std::vector<Guid>& removedIds) {
    std::vector<scene::PointLightRecord> records;
    records.reserve(changed.size());
    for (const auto& entry : changed) records.push_back(LightRecordFromBytes(entry.second));
    scene::PointLight::WriteSync(out, full, records, removedIds);
  };
  sync.equals = [](const std::string& a, const std::string& b) {
    return scene::PointLight::SyncRecordEquals(LightRecordFromBytes(a), LightRecordFromBytes(b));
  };
  return sync;
}

void Server::SyncPointLights(uint64_t clientId)
{
  if (!mScene || !mPointLightSync.collect || !mPointLightSync.write) return;
  std::map<Guid, std::string> current;
  mPointLightSync.collect(*mScene, current);
  std::vector<std::pair<Guid, std::string>> changed;
  std::vector<Guid> removedIds;
  if (clientId == 0) {
    for (const auto& [id, record] : current) {
      auto before = mPreviousPointLights.find(id);
      const bool same = before != mPreviousPointLights.end() &&
                        (mPointLightSync.equals ? mPointLightSync.equals(before->second, record)
                                                : before->second == record);
      if (!same) changed.emplace_back(id, record);
    }
    for (const auto& [id, record] : mPreviousPointLights)
      if (!current.count(id)) removedIds.push_back(id);
    mPreviousPointLights = std::move(current);
    if (changed.empty() && removedIds.empty()) return;
  } else {
    changed.assign(current.begin(), current.end());
  }
  XFile record;
  mPointLightSync.write(record, clientId != 0, changed, removedIds);
  if (mLua && mLua->IsOpen()) mLua->SyncSceneData(static_cast<int64_t>(clientId), record.data);
}

void Server::ResyncClient(uint64_t clientId)
{
  if (mLua && mLua->IsOpen()) mLua->AddClientRecord(static_cast<int64_t>(clientId));
  if (mScene && mScene->GetRootObject()) {
    // Walked over a copy: what a registration triggers cannot invalidate the walk.
    const std::vector<scene::Object::Ref> top = mScene->GetRootObject()->GetChildren();
    for (const scene::Object::Ref& object : top) ResyncObjectToClient(clientId, object.get());
  }
  SyncPointLights(clientId);
  SyncParticles(clientId);
  if (std::shared_ptr<ClientContext> context = GetClientContext(clientId)) {
    context->mLastResyncTime = Now();
    context->mResyncPending = 0;
  }
}

void Server::OnSceneResyncRequest(uint64_t clientId)
{
  // A resync costs the whole scene on the wire; requests closer than a second apart are
  // folded into one that goes out when the second is over.
  std::shared_ptr<ClientContext> context = GetClientContext(clientId);
  if (context && Now() - context->mLastResyncTime < kResyncPeriodSeconds) {
    context->mResyncPending = 1;
    return;
  }
  ResyncClient(clientId);
  FlushSyncMessages();
}

void Server::ServeDueResyncs()
{
  const double now = Now();
  std::vector<uint64_t> due;
  for (const auto& [id, context] : mClientContexts)
    if (context->mResyncPending && now - context->mLastResyncTime >= kResyncPeriodSeconds) due.push_back(id);
  for (uint64_t id : due) ResyncClient(id);
  if (!due.empty()) FlushSyncMessages();
}

namespace {

// One object's own registrations for a client (not its children's).
void ResyncOneObject(int64_t client, scene::Object& object)
{
  // An object whose owner was set carries its path to every client.
  if (object.mOwnerSet) object.SendSyncPath(client);
  for (const std::shared_ptr<scene::Component>& component : object.GetComponents()) {
    if (!component || component->GetType() != KETYPE_Script) continue;
    auto* script = static_cast<scene::Script*>(component.get());
    if (script->GetSyncToClients()) script->UpdateSyncRegistration(client);
  }
  if (auto* voxels = static_cast<scene::VoxelData*>(object.GetVoxelData()); voxels && voxels->GetSyncToClients())
    voxels->UpdateSyncRegistration(client);
}

} // namespace

void Server::ResyncObjectToClient(uint64_t clientId, scene::Object* object)
{
  if (!object || object->mDestroyed) return;
  const int64_t client = static_cast<int64_t>(clientId);
  // Depth first in child order, on an explicit stack: a script can build chains deep
  // enough to overflow the thread's stack. Each node's children are copied when it is
  // reached; the references keep them alive while the walk holds them.
  ResyncOneObject(client, *object);
  std::vector<scene::Object::Ref> pending;
  const std::vector<scene::Object::Ref> top = object->GetChildren();
  pending.assign(top.rbegin(), top.rend());
  while (!pending.empty()) {
    const scene::Object::Ref next = std::move(pending.back());
    pending.pop_back();
    if (!next || next->mDestroyed) continue;
    ResyncOneObject(client, *next);
    const std::vector<scene::Object::Ref> children = next->GetChildren();
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

void Server::OnClientRunLua(RemoteLuaRun run)
{
  // A developer's client may queue runs faster than frames pass; a bounded queue keeps
  // the frame's work bounded.
  if (mRemoteLuaRuns.size() >= kMaxRemoteLuaRuns) {
    KE_LOG_ERROR("Server::OnClientRunLua: client {} queued more than {} Lua runs ({})", run.clientId,
                 kMaxRemoteLuaRuns, "dropped");
    return;
  }
  mRemoteLuaRuns.push_back(std::move(run));
}

void Server::RunRemoteLuaRequests()
{
  std::vector<RemoteLuaRun> runs;
  runs.swap(mRemoteLuaRuns);
  for (RemoteLuaRun& run : runs) {
    LuaRunRequest request;
    request.code = std::move(run.code);
    if (mLua) mLua->RunLuaForMcp(request);
    else request.errors.push_back("Error: no lua state, probably in loading state now, try again later");
    run.code = std::move(request.code);
    run.results = std::move(request.results);
    run.errors = std::move(request.errors);
    run.prints = std::move(request.prints);
    if (auto context = GetClientContext(run.clientId)) context->AddRunLuaResult(std::move(run));
  }
  std::vector<uint64_t> askers;
  askers.swap(mLuaErrorRequests);
  for (uint64_t id : askers) {
    if (!mLua || !mLua->IsOpen()) break;
    std::vector<std::string> errors = mLua->ErrHandlerGetErrors(0);
    if (auto context = GetClientContext(id)) context->AddServerLuaErrors(std::move(errors));
    // Cleared after each answer: a second asker in the frame gets only newer errors.
    mLua->ErrHandlerClearSession(0);
  }
}

ClientPermission Server::GetPermissionCeiling() const
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  const std::string* value = cmd ? cmd->FindOption("force-ui-layout") : nullptr;
  return ParseClientPermission(value ? *value : std::string("Edit"));
}

Guid Server::GetPlexaId() const
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  const std::string* value = cmd ? cmd->FindOption("plexa-id") : nullptr;
  return value ? Guid::FromString(*value) : Guid();
}

uint64_t Server::GetSendQueueBytes(uint64_t clientId) { return mUIStream ? mUIStream->GetSendQueueBytes(clientId) : 0; }

} // namespace ke::studio
