// The server scene and its loads: a load is only scheduled, and the next early update
// performs it (CheckLoadScene): tear down the objects and the Lua state, open a new
// state, load the plexa's scene file, fetch the assets it references from the common
// assets, and watch the plexa folder again.
#include "Server.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/KETypeHandlers.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Text/CommandLine.h"
#include "Scene/Scene.h"
#include "Scene/ServerScene.h"
#include "Core/MemoryStats.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Kelvane/FirstScene.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>

namespace ke::studio {

namespace {

// Asset type ids handed to GetAssetsOfType: the first finds the candidate scenes in LoadPlexa, the
// second the Lua assets whose references FetchMissingAssets gathers.
constexpr uint16_t kSceneAssetType = 609;
constexpr uint16_t kLuaAssetType = 152;

// A missing command line and an absent option both give an empty string, so callers need only test
// empty().
std::string OptionValue(const char* name)
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  const std::string* value = cmd ? cmd->FindOption(name) : nullptr;
  return value ? *value : std::string();
}

// Steady clock, so a change of the system time cannot distort a measured duration. The value has
// no meaning of its own; only differences between two calls do.
double Seconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Resolution is one second: two calls within the same second give the same text, which is why
// QuarantineSceneFile still checks for an existing file. The text is 19 characters, so it fits the
// buffer with its terminator.
std::string LocalStamp()
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d-%H-%M-%S", &local);
  return text;
}

// A live record of the plexa or the app data (not deleted).
AssetPtr FindLocalAsset(AssetSource* plexa, AssetSource* appData, const Guid& id)
{
  // The plexa is asked first, so its record wins over one with the same id in the app data. A
  // deleted plexa record does not hide a live one in the app data. Either source may be null.
  for (AssetSource* source : {plexa, appData}) {
    if (!source) continue;
    AssetPtr asset = source->FindAssetById(id);
    if (asset && !asset->IsDeleted()) return asset;
  }
  return nullptr;
}

} // namespace

// Only stores the paths; the watcher is started by CheckLoadScene. The text form carries a
// trailing slash and is the root that CheckLoadScene passes to ReinitSourceByRoot.
void Server::SetFolders(const FilePath& plexa, const FilePath& systemScripts)
{
  mPlexaFolder = plexa.LexicallyNormal();
  mPlexaFolderText = mPlexaFolder.ToString() + "/";
  mPlexaVoxelFolder = mPlexaFolder.Join("Voxels");
  mSystemScriptsFolder = systemScripts.LexicallyNormal();
}

// Gives an empty list while the watcher is stopped, as it is from the start of a load until
// CheckLoadScene calls Init again. Every entry carries the plexa folder beside its own path.
ChangedFileList Server::GetChangedFiles()
{
  ChangedFileList files;
  if (!mPlexaWatcher.IsRunning()) return files;
  for (FileSystemWatcher::FileChange& change : mPlexaWatcher.GetChangedFiles())
    files.push_back({std::move(change.path), mPlexaFolder, change.kind, std::move(change.oldPath)});
  return files;
}

// The scene object is made once and kept; a further call only binds it to the given world, the
// folders and the Lua global again. The world is held by address, so it must outlive the server's
// use of it: CheckLoadScene calls into it after every load.
void Server::CreateScene(FirstScene& world)
{
  KE_LOG_INFO("Server::CreateScene");
  if (!mScene) {
    auto* commandLine = const_cast<CommandLine*>(GetShellServices().GetCommandLine());
    mScene = std::make_unique<scene::ServerScene>("ServerScene", mLua.get(), true, commandLine, nullptr);
  }
  mWorld = &world;
  mScene->SetVoxelContext(world.GetVoxelContext());
  mScene->SetFolders(mPlexaFolder, GetShellServices().GetCommonAssetsFolder());
  if (mLua->IsOpen()) {
    lua_State* L = mLua->GetL();
    // An aliasing shared_ptr with an empty owner: Lua receives the type it expects, but the
    // pointer owns nothing, so collecting the Lua value never deletes the scene. mScene stays the
    // sole owner, and the global must not be used after it is gone.
    lb::Push(L, std::shared_ptr<scene::Scene>(std::shared_ptr<scene::Scene>(), mScene.get()));
    lua_setglobal(L, "Scene");
  }
  KE_LOG_INFO("Server::CreateScene - done");
}

void Server::StartVoxelServerBenchmark()
{
  // The cast also yields null for a null mScene, so the call does nothing without a scene.
  if (auto* scene = dynamic_cast<scene::ServerScene*>(mScene.get())) scene->RunVoxelServerBenchmark();
}

// Only raises a flag, so several requests before the next CheckLoadScene become one load. It also
// clears the terrain reset, which means that a plain request made after
// ResetSceneToInitState(true) cancels that reset.
void Server::ScheduleLoadPlexa()
{
  mLoadRequested = true;
  mResetTerrainOnLoad = false;
  KE_LOG_INFO("Server::ScheduleLoadPlexa");
}

void Server::ReloadScene()
{
  KE_LOG_INFO("Server::ReloadScene");
  ScheduleLoadPlexa();
}

void Server::ResetSceneToInitState(bool reloadTerrain)
{
  KE_LOG_INFO("Server::ResetSceneToInitState, reload terrain: {}", reloadTerrain ? "true" : "false");
  ScheduleLoadPlexa();
  // Must follow ScheduleLoadPlexa, which sets this flag to false.
  mResetTerrainOnLoad = reloadTerrain;
}

// True means that the load was scheduled, not that the scene loaded. The file is tested here to
// answer the caller at once, and again in LoadPlexa because it can vanish before the load runs.
bool Server::OpenScene(const std::shared_ptr<Asset>& sceneAsset)
{
  if (!mScene || !sceneAsset) return false;
  const FilePath path(sceneAsset->mFilePath);
  if (!sceneAsset->mFilePath.empty() && path.IsFile()) {
    mSceneToLoad = sceneAsset;
    KE_LOG_INFO("Server::OpenScene - opening scene: {}", path.ToString());
    ScheduleLoadPlexa();
    return true;
  }
  KE_LOG_ERROR("{}", "OpenScene: scene file not found: " + path.ToString());
  return false;
}

// Returns at once unless a load was requested and the scene exists. Otherwise the whole load runs
// inside this call, and its order matters: old objects go first, then the Lua registration, then
// the new scene is read, and only then are clients resynced and the folder watched again.
void Server::CheckLoadScene()
{
  if (!mScene || !mLoadRequested) return;
  ShellServices& shell = GetShellServices();
  shell.SetStatus("Loading");
  // LoadPlexa clears the flag a second time before it picks the scene file, so a request raised
  // during the teardown is served by this load. One raised later than that stays set for the next
  // call.
  mLoadRequested = false;
  ++mSceneLoadCount;
  KE_LOG_INFO("Server Load Scene Now");
  // Stopped so that the files written by the load itself do not come back as outside changes.
  mPlexaWatcher.Stop();

  // "kmfile" is preferred over "force-kmfile". The value is tried as a path first, then below the
  // common assets folder. For "maps/a.km" found only there, the copy goes to "Voxels/a.km": only
  // the file name is kept. This happens before the scene file is read, and a failure is logged
  // without stopping the load.
  if (mResetTerrainOnLoad) {
    std::string option = OptionValue("kmfile");
    if (option.empty()) option = OptionValue("force-kmfile");
    FilePath source(option);
    if (!option.empty() && !source.IsFile()) source = shell.GetCommonAssetsFolder().Join(option);
    const std::string name = option.empty() ? std::string() : source.GetFilename().ToString();
    const FilePath dest = mPlexaVoxelFolder.Join(name);
    if (!option.empty() && source.IsFile() &&
        Assets::Get().CopyAssetFile(source.ToString(), dest.ToString(), FileSystem::OverwriteExisting))
      KE_LOG_INFO("Reset km file on scene load: {}", name);
    else
      KE_LOG_ERROR("Failed to reset km file on scene load: {}", name);
  }

  mScene->SetProcessState("Load Scene - Destroy objects");
  mScene->DestroyAllObjects();
  // The send step closes the frame's records (FinishFrameRecords) after its own last
  // writers, so the destroyed objects reach the clients before anything of the new load.
  SendMessages();
  if (mLua->IsOpen()) mLua->ResetFrameRecords(mLuaGeneration);
  mScene->Reset(true);

  // The old objects are already destroyed here, so none of them outlives the Lua registration it
  // ran under. The time is reset before RegisterLua, so that scripts run from there on do not
  // start with the old scene's time.
  UnregisterLua();
  Time::Get().Reset();
  QueueChangedScriptsForClients();
  RegisterLua();

  LoadPlexa();

  shell.SetStatus("Scene loaded, finishing setup");
  if (mLua->IsOpen()) mLua->ResetFrameRecords(mLuaGeneration);
  // Runs after LoadPlexa, so the clients are resynced with the new scene and not with the emptied
  // one.
  ResyncAllClients();

  // After the load: the files it wrote (a failed scene's copy aside) and those others
  // changed while the watcher was stopped are found before it watches again.
  Assets::Get().ReinitSourceByRoot(mPlexaFolderText);
  mPlexaWatcher.Init(mPlexaFolder);

  // Script changes noted earlier are forgotten: RegisterLua has just set up a new state, and a
  // reload still pending would only repeat that work.
  mChangeTimer = 0.0;
  mLuaReloadPending = false;
  mChangedScriptsServer.clear();
  mChangeFlags = 0;
  // Only a voxel world with a legacy-vehicle handler does anything here.
  if (mWorld) mWorld->AckSceneWithVehicles();

  PublishScriptProblem();
  // A scene file that did not load is not "loaded": the user is told what runs instead.
  const std::string problem = shell.GetSceneLoadProblem();
  shell.SetStatus(problem.empty() ? std::string("Fully started, loaded and running")
                                  : "Fully started with an empty scene: " + problem);
  KE_LOG_INFO("Server::CheckLoadScene - Done");
}

// Null is allowed and means that no scene file is current; GetCurrentScenePath then falls back to
// the default path.
void Server::SetCurrentSceneFile(std::shared_ptr<Asset> asset)
{
  mCurrentSceneFile = std::move(asset);
  KE_LOG_INFO("Server::SetCurrentSceneFile - current scene: {}",
              mCurrentSceneFile ? mCurrentSceneFile->mFilePath : std::string("<none>"));
}

// An unset or deleted current scene gives "Scenes/InitScene.keScene" in the plexa. The path is not
// checked for existence, so a caller that wants to read it has to test it, as LoadPlexa does.
FilePath Server::GetCurrentScenePath() const
{
  if (mCurrentSceneFile && !mCurrentSceneFile->IsDeleted()) return FilePath(mCurrentSceneFile->mFilePath);
  return mPlexaFolder.Join("Scenes").Join("InitScene.keScene");
}

// LoadPlexa calls this after the scene is loaded or reset and before FetchMissingAssets, so the
// assets that the inserted prefabs reference are looked up as well.
void Server::InsertDefaultPrefabs()
{
  KE_LOG_INFO("Server::InsertDefaultPrefabs");
  InsertEditorTools(false);
  InsertPrefabsByCLI(false);
}

// Returns the path of the copy, or an empty path when there was no file or the copy failed;
// LoadPlexa then leaves the hint about the copy out of its message.
FilePath Server::QuarantineSceneFile(const FilePath& path)
{
  // The failed file stays the current scene file, so a later save would replace it:
  // a copy aside keeps what the maker had.
  if (!path.IsFile()) return FilePath();
  // "InitScene.keScene" becomes "InitScene.keScene.corrupt-" plus the time stamp, in the same
  // folder. The suffix comes after the extension, so the copy no longer ends in the scene
  // extension. A second failure within the same second finds the name taken and gets a unique one.
  FilePath copy = path.GetParent().Join(path.GetFilename().ToString() + ".corrupt-" + LocalStamp());
  if (copy.Exists()) copy = copy.MakeUnique();
  if (FileSystem::Copy(copy, path, 0)) {
    KE_LOG_WARN("Server::LoadPlexa: the scene file failed to load, a copy is kept as {}", copy.ToString());
    return copy;
  }
  KE_LOG_ERROR("Server::LoadPlexa: the failed scene file could not be copied aside ({})", copy.ToString());
  return FilePath();
}

// Picks the scene file in this order: the one asked for through OpenScene, the current one, the
// default path, then the first existing scene by relative path. A failed load still ends with a
// usable empty scene that has its default prefabs and root object.
void Server::LoadPlexa()
{
  KE_LOG_INFO("=== Server::LoadPlexa");
  const double start = Seconds();
  mLoadRequested = false;
  Assets& assets = Assets::Get();

  if (mSceneToLoad && !mSceneToLoad->IsDeleted() && FilePath(mSceneToLoad->mFilePath).IsFile())
    SetCurrentSceneFile(mSceneToLoad);
  // Dropped whether or not it was usable, so a request whose file has vanished is not tried again
  // at the next load.
  mSceneToLoad.reset();

  FilePath path = GetCurrentScenePath();
  if (!path.IsFile()) {
    if (AssetSource* plexa = assets.FindSourceByName("Plexa-Server")) {
      std::vector<AssetPtr> scenes = plexa->GetAssetsOfType(kSceneAssetType);
      // Sorted by relative path so that the choice does not depend on the order in which the
      // source lists its assets: "Scenes/A.keScene" is taken before "Scenes/B.keScene".
      std::sort(scenes.begin(), scenes.end(),
                [](const AssetPtr& a, const AssetPtr& b) { return a->mRelPath < b->mRelPath; });
      for (const AssetPtr& scene : scenes) {
        if (scene->IsDeleted() || !FilePath(scene->mFilePath).IsFile()) continue;
        path = FilePath(scene->mFilePath);
        KE_LOG_INFO("Server::LoadPlexa - No default scene file, using '{}'.", scene->mRelPath);
        break;
      }
    }
  }

  KE_LOG_INFO("Server::LoadPlexa - Load Scene");
  mScene->SetPlexaFolder(mPlexaFolder);
  AssetPtr sceneAsset = assets.GetAssetByPath(path.ToString());
  if (sceneAsset && sceneAsset->IsDeleted()) sceneAsset.reset();
  bool loaded = false;
  std::string problem;
  if (sceneAsset) {
    SetCurrentSceneFile(sceneAsset);
    loaded = mScene->LoadFromAsset(sceneAsset);
    if (!loaded) {
      problem = "the scene file '" + sceneAsset->mRelPath + "' could not be loaded";
      const FilePath copy = QuarantineSceneFile(FilePath(sceneAsset->mFilePath));
      if (!copy.IsEmpty()) problem += " (a copy is kept as '" + copy.GetFilename().ToString() + "')";
    }
  }
  // Set on every load, so an empty text clears the problem left by an earlier one. CheckLoadScene
  // reads it back to word the final status.
  GetShellServices().SetSceneLoadProblem(problem);
  if (!loaded) {
    KE_LOG_INFO("Server::LoadPlexa - No Scene file found, creating empty scene.");
    // A load that failed partway may have left objects behind; the reset makes the scene empty
    // before the default prefabs go in.
    mScene->Reset(true);
  }
  InsertDefaultPrefabs();
  FetchMissingAssets();
  mScene->InitRootObject();

  // Only when no scene asset was found. After a failed load sceneAsset is still set, so the empty
  // scene is not written to disk here in place of the maker's file.
  if (!sceneAsset) {
    const FilePath scenes = mPlexaFolder.Join("Scenes");
    if (!scenes.IsDirectory()) FileSystem::CreateDir(scenes);
    const FilePath target = scenes.Join("InitScene.keScene");
    KE_LOG_INFO("Server::LoadPlexa - No scene found, saving the new scene as {}/{}", "Scenes", "InitScene.keScene");
    if (mScene->SaveToFile(target, true)) {
      AssetPtr written = assets.UpdateAssetAtPath(target.ToString(), 1, std::string(), Guid(), false);
      if (written) SetCurrentSceneFile(written);
    }
  }
  // Taken last, so the remembered state already includes the default prefabs and the root object
  // and they do not count as later edits.
  mScene->RememberSavedState();
  mPlexaJustLoaded = true;
  KE_LOG_INFO("=== Plexa loaded in {}s", Seconds() - start);
}

// Follows references to their end in rounds: walk all that is available locally, list the ids
// still missing, copy those from the common assets, then walk the new copies, which may reference
// further assets. It stops when a round finds no new missing id or the common assets can supply
// none of them.
void Server::FetchMissingAssets()
{
  KE_LOG_INFO("=== Server::LoadPlexa - Checking missing assets");
  Assets& assets = Assets::Get();
  AssetSource* plexa = assets.FindSourceByName("Plexa-Server");
  AssetSource* appData = assets.FindSourceByName("App Data");
  AssetSource* common = assets.FindSourceByName("Common Assets");

  // Ids in their order, with the type each was referenced as (for the final report).
  std::map<Guid, uint16_t> used;
  {
    scene::AssetIdSet ids;
    mScene->CollectUsedAssetIds(ids);
    std::map<Guid, uint16_t> types;
    mScene->CollectUsedAssetTypes(types);
    // An id without a known type is stored with type 0, which the final report prints as
    // "unknown".
    for (const Guid& id : ids) {
      const auto t = types.find(id);
      used.emplace(id, t == types.end() ? 0 : t->second);
    }
  }
  // Records each linked id once and queues it only when it is new to the map. This also ends
  // cycles: with A referencing B and B referencing A, the second visit to A adds nothing. A null
  // work list means record only.
  auto collect = [&used](const AssetPtr& asset, std::vector<Guid>* work) {
    KEAssetLinkSet links;
    asset->CollectReferencedAssetIds(links);
    for (const AssetLink& link : links) {
      if (link.mId == Guid()) continue;
      if (used.emplace(link.mId, link.mType).second && work) work->push_back(link.mId);
    }
  };
  // No work list is needed for the Lua assets: the list is filled from the whole map just below,
  // so their references are queued there.
  if (plexa)
    for (const AssetPtr& lua : plexa->GetAssetsOfType(kLuaAssetType))
      if (!lua->IsDeleted()) collect(lua, nullptr);
  // collect skips null ids, but the ids taken from the scene may include one, and it would be
  // reported as missing.
  used.erase(Guid());

  std::vector<Guid> work;
  for (const auto& [id, type] : used) work.push_back(id);
  std::set<Guid> missingIds;
  bool waited = false;
  for (uint32_t round = 1;; ++round) {
    while (!work.empty()) {
      const Guid id = work.back();
      work.pop_back();
      // An id with no live local record simply leaves the list here; the scan over the whole map
      // below picks it up as missing.
      if (AssetPtr local = FindLocalAsset(plexa, appData, id)) collect(local, &work);
    }
    std::vector<Guid> missing;
    // An id counts as missing once only, which guarantees that the rounds end. Say B and C are
    // missing in round 1, B is copied and references D, and C is in no source: round 2 lists only
    // D, and C is not tried again.
    for (const auto& [id, type] : used)
      if (!FindLocalAsset(plexa, appData, id) && missingIds.insert(id).second) missing.push_back(id);
    if (missing.empty()) break;
    KE_LOG_WARN("Server::LoadPlexa - Missing assets detected ({} assets, round {})", missing.size(), round);
    if (!common) break;
    // Waits at most once, and only if something is missing, so a complete plexa loads without
    // waiting for the common assets.
    if (!waited) {
      KE_LOG_INFO("Server::LoadPlexa - Waiting for common assets source to be ready...");
      common->WaitReady();
      KE_LOG_INFO("Server::LoadPlexa - Common assets source is ready.");
      waited = true;
    }
    std::vector<AssetPtr> kept;
    for (const Guid& id : missing) {
      AssetPtr asset = common->FindAssetById(id);
      if (asset && !asset->IsDeleted()) kept.push_back(asset);
    }
    if (kept.empty()) break;
    // A plain folder behind the common assets weighs every payload 0 and downloads at once.
    double totalBytes = 0.0;
    std::vector<std::string> paths;
    for (const AssetPtr& asset : kept) {
      if (!common->IsContentAvailable(asset->mRelPath)) totalBytes += double(common->GetPayloadSize(asset->mRelPath));
      paths.push_back(asset->mRelPath);
    }
    KE_LOG_INFO("Server::LoadPlexa - Got {} asset(s) to download from common assets source, {:.2f} MB.", kept.size(),
                totalBytes / 1048576.0);
    for (const AssetPtr& asset : kept)
      KE_LOG_INFO("Downloading: {} ({}, {:.2f} MB)", asset->mRelPath, asset->mId.ToString(),
                  double(common->GetPayloadSize(asset->mRelPath)) / 1048576.0);
    const double downloadStart = Seconds();
    common->DownloadPayloads(paths); // unchecked: a payload that did not come fails its copy below
    const double took = Seconds() - downloadStart;
    // The guard also keeps the speed from dividing by zero. Sizes use binary megabytes and the
    // speed decimal megabits: 10485760 bytes in 4 s print as 10.00 MB and 20.97 Mbit/s.
    if (totalBytes == 0.0 || !(took > 0.0))
      KE_LOG_INFO("Server::LoadPlexa - All assets already cached ({:.2f}s).", took);
    else
      KE_LOG_INFO("Server::LoadPlexa - Downloaded {:.2f} MB in {:.2f}s (average download speed: {:.2f} Mbit/s).",
                  totalBytes / 1048576.0, took, totalBytes * 8.0 / 1000000.0 / took);
    for (const AssetPtr& asset : kept)
      if (AssetPtr copy = assets.CopyAssetToPlexa(asset)) {
        // The copy may come under a fresh source record; its references are followed next round.
        work.push_back(copy->mId);
        // A copy under a different id needs its own entry, so that the final check covers it too.
        if (copy->mId != asset->mId) used.emplace(copy->mId, copy->mType);
      }
    // A fresh plexa source may have been made by the copy.
    if (!plexa) plexa = assets.FindSourceByName("Plexa-Server");
  }

  // Counted afresh against the local sources instead of from missingIds, because a download or
  // copy may have failed without ending the loop.
  uint32_t notFound = 0;
  for (const auto& [id, type] : used) {
    if (FindLocalAsset(plexa, appData, id)) continue;
    KE_LOG_INFO("Server::LoadPlexa - Referenced asset not found in any source: {} ({})", id.ToString(),
                type ? KETypeGetName(type) : "unknown");
    ++notFound;
  }
  if (notFound > 0)
    KE_LOG_WARN("Server::LoadPlexa - {} referenced asset(s) could not be found in any source.", notFound);
  else if (missingIds.empty())
    KE_LOG_INFO("Server::LoadPlexa - No missing assets detected.");
  else
    KE_LOG_INFO("Server::LoadPlexa - All {} missing asset(s) fetched from common assets.", missingIds.size());
}

void Server::AddSceneMemoryStats(MemoryStatsRecord& record)
{
  if (mScene) mScene->GetMemoryStats(record);
}

} // namespace ke::studio
