// The server's scene writes: save, save as, the hierarchy save, the crash-recovery copy,
// the play session snapshot and a new scene file with its own terrain copy. Writes are
// synchronous on the frame thread; every file is replaced atomically by its writer.
#include "Server.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"
#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Database/Private/LayerManager.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "Scene/Scene.h"
#include "Scene/VoxelData.h"

#include <cstdio>

namespace ke::studio {

namespace {

constexpr const char* kScenesFolder = "Scenes";
constexpr const char* kPlaySceneFile = "PlayScene.keScene";
constexpr const char* kAutoSaveFile = "AutoSave.keScene";
constexpr const char* kSceneExtension = ".keScene";
// Change kinds passed to UpdateAssetAtPath: scene files are registered as added, even when one was
// replaced, and terrain files as modified, even when written for the first time.
constexpr uint32_t kAssetAdded = 1;
constexpr uint32_t kAssetModified = 3;

void EnsureFolder(const FilePath& folder)
{
  if (!folder.IsDirectory()) FileSystem::CreateDir(folder);
}

// Null means that the file was written but has no asset record; the callers treat that as a
// failure.
AssetPtr RegisterWritten(const FilePath& path)
{
  return Assets::Get().UpdateAssetAtPath(path.ToString(), kAssetAdded, std::string(), Guid(), false);
}

// The common collection's volume as an encoded voxel scene file at path.
bool ExportCommonCollection(const std::string& path, std::string& error)
{
  _KmProjCore* core = KmGetProjCore();
  // Exports from the first head only. The count is tested before the index, and a head without a
  // layer manager is refused as well.
  _KmVPlotterHead* head = (core && core->mHeads.mCount > 0) ? core->mHeads.mHeads[0] : nullptr;
  if (!head || !head->GetLayerManager()) {
    error = "the common collection is not set up";
    return false;
  }
  ke::database::KmExportSettings settings;
  settings.encoding = 3;
  settings.enc_block_max_size = 1048576;
  settings.quality = 75;
  float seconds = 0.0f;
  if (!ke::database::ExportSceneFile(*head->GetLayerManager(), path.c_str(), &settings, &seconds)) {
    error = "the terrain could not be exported";
    return false;
  }
  return true;
}

// What SaveToPlayScene's snapshot and NewScene's failures give back.
struct TerrainState {
  // Not owned: valid only while the scene keeps this voxel data, so a state must not be kept
  // beyond the call that took it.
  scene::VoxelData* voxelData = nullptr;
  // Shared ownership keeps the former asset alive while the voxel data links to another one.
  std::shared_ptr<Asset> asset;
  bool dirty = false;
};

// Must be called before WriteStaticTerrain, which changes both the link and the unsaved flag. A
// scene without static voxel data still has its flag remembered.
TerrainState RememberTerrain(scene::Scene& scene)
{
  TerrainState state;
  state.voxelData = scene.FindStaticVoxelData();
  if (state.voxelData) state.asset = state.voxelData->GetAsset();
  state.dirty = scene.mStaticVoxelUnsaved;
  return state;
}

// Puts back the link and the flag but does not load the volume again: a snapshot only points the
// link elsewhere and leaves the volume as it was.
void RestoreLink(scene::Scene& scene, const TerrainState& state)
{
  if (state.voxelData) state.voxelData->SetAssetLink(state.asset);
  scene.mStaticVoxelUnsaved = state.dirty;
}

} // namespace

// "Arena" gives "Scenes/Arena.keScene" in the plexa. SaveSceneAs, SaveSceneAsFileExists and
// NewScene all build their path here, so they agree on the file that a name stands for.
FilePath Server::ScenePathForName(const FilePath& plexaFolder, const std::string& name)
{
  return plexaFolder.Join(kScenesFolder).Join(SanitizeDisplayName(name) + kSceneExtension);
}

// "Scenes/Arena.keScene" gives "Terrain/Arena Terrain.km". The result is relative to the plexa's
// voxel folder, to which WriteStaticTerrain joins it.
std::string Server::TerrainPathForScene(const FilePath& scenePath)
{
  return "Terrain/" + scenePath.GetStem().ToString() + " Terrain.km";
}

// Outside a play session this is the current scene path. In one, the current file is the play
// scene, and its asset name holds the source scene that SaveToPlayScene stored there:
// "Scenes/Arena" leads back to "Scenes/Arena.keScene". Whenever no usable source is found, the
// play scene itself is the target.
FilePath Server::GetSaveTarget() const
{
  const FilePath current = GetCurrentScenePath();
  const FilePath scenes = mPlexaFolder.Join(kScenesFolder);
  const FilePath play = scenes.Join(kPlaySceneFile);
  if (!(current.LexicallyNormal() == play.LexicallyNormal())) return current;
  std::string name = mCurrentSceneFile ? mCurrentSceneFile->mName : std::string();
  // An empty name or the file's own name means that no source was stored.
  if (name.empty() || name == "PlayScene") return current;
  // A bare name such as "Arena" is taken as a scene directly in the Scenes folder.
  if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos) name = "Scenes/" + name;
  // The name comes from the play asset's sidecar, which a client can write: the save
  // goes back only to a scene inside the Scenes folder.
  std::string relative = name;
  // One kind of separator, so that the checks below see every folder step.
  for (char& c : relative)
    if (c == '\\') c = '/';
  // Normalised before it is tested: "Scenes/../Other" resolves to a path beside the Scenes folder
  // and is refused, although its text starts with "Scenes/".
  const FilePath target = mPlexaFolder.Join(relative + kSceneExtension).LexicallyNormal();
  if (relative.starts_with('/') || !target.IsInside(scenes.LexicallyNormal()) ||
      target == scenes.LexicallyNormal()) {
    KE_LOG_ERROR("Server::GetSaveTarget: the play session's source lies outside the Scenes folder ({})", name);
    return current;
  }
  return target;
}

// During a play session this writes to the source scene but leaves the play scene as the current
// file, so the session goes on. The folder is created only in that case, as the source's folder
// may be gone.
void Server::SaveScene()
{
  if (!mScene) return;
  const FilePath target = GetSaveTarget();
  if (!(target == GetCurrentScenePath())) {
    KE_LOG_INFO("Server::SaveScene - play session -> {}", target.ToString());
    EnsureFolder(target.GetParent());
  }
  mScene->SaveToFile(target, true);
}

bool Server::SaveSceneAs(const std::string& name)
{
  if (!mScene) return false;
  EnsureFolder(mPlexaFolder.Join(kScenesFolder));
  const FilePath path = ScenePathForName(mPlexaFolder, name);
  KE_LOG_INFO("Server::SaveSceneAs - saving scene to: {}", path.ToString());
  if (!mScene->SaveToFile(path, true)) return kelogerr("SaveSceneAs: failed to write: " + path.ToString());
  AssetPtr asset = RegisterWritten(path);
  if (!asset) return kelogerr("SaveSceneAs: saved file did not register as an asset: " + path.ToString());
  // Only after the file is written and registered, so a failure above leaves the former scene
  // current. SaveScene then resolves its target from the new current file.
  SetCurrentSceneFile(asset);
  SaveScene();
  return true;
}

// Tests the exact path that SaveSceneAs would write, after the same clean-up of the name, so two
// names that clean up alike give the same answer.
bool Server::SaveSceneAsFileExists(const std::string& name) const
{
  if (!mScene) return false;
  return ScenePathForName(mPlexaFolder, name).IsFile();
}

void Server::SaveSceneHierarchy()
{
  if (!mScene) return;
  KE_LOG_INFO("Server::SaveSceneHierarchy");
  // Writes to the current file and not to GetSaveTarget(), so during a play session the play scene
  // is written and the source scene is left alone.
  mScene->SaveToFile(GetCurrentScenePath(), true);
}

// The current scene file stays what it was and the copy is not registered here, so later saves
// still go to the maker's scene.
void Server::AutoSaveScene()
{
  if (!mScene) return;
  const FilePath scenes = mPlexaFolder.Join(kScenesFolder);
  EnsureFolder(scenes);
  const FilePath path = scenes.Join(kAutoSaveFile);
  KE_LOG_INFO("Server::AutoSaveScene - saving scene to: {}", path.ToString());
  if (!mScene->SaveToFile(path, false)) kelogerr("AutoSaveScene: failed to write: " + path.ToString());
}

// On success the scene's static voxel data links to the new asset and the terrain counts as saved.
// On failure the result is null, error holds a text, and link and flag are untouched. When
// mStaticTerrainExporter is set it replaces the export of the common collection, and no voxel
// context is needed.
std::shared_ptr<Asset> Server::WriteStaticTerrain(const std::string& relativePath, std::string& error)
{
  if (!mScene || (!mStaticTerrainExporter && !mScene->GetVoxelContext())) {
    error = "voxel DB not available in this build";
    return nullptr;
  }
  scene::VoxelData* voxelData = mScene->FindStaticVoxelData();
  if (!voxelData) {
    error = "no static VoxelData";
    return nullptr;
  }
  const FilePath target = mPlexaVoxelFolder.Join(relativePath);
  EnsureFolder(target.GetParent());
  // Exported beside the target, then renamed over it: a failed export keeps the old file.
  // The temporary is named as the atomic writers name theirs, so that one a killed server
  // left behind is removed at the next start.
  FilePath tempPath;
  FILE* reserved = FileStream::MakeTempName(target, tempPath);
  if (!reserved) {
    error = "no temporary file could be made beside the terrain file";
    return nullptr;
  }
  // The open file only reserved the name. It is closed because the exporter is given the path and
  // writes the file itself.
  std::fclose(reserved);
  const std::string temp = tempPath.ToString();
  const bool exported =
    mStaticTerrainExporter ? mStaticTerrainExporter(temp, error) : ExportCommonCollection(temp, error);
  // Tested in this order so that the target is replaced only after a successful export that really
  // left a file. On any failure the temporary is removed, and the general text is used only if the
  // exporter gave none of its own.
  if (!exported || !FilePath(temp).IsFile() || !FileSystem::Rename(target, FilePath(temp))) {
    FileSystem::Remove(FilePath(temp));
    if (error.empty()) error = "the terrain file could not be written";
    return nullptr;
  }
  AssetPtr asset = Assets::Get().UpdateAssetAtPath(target.ToString(), kAssetModified, std::string(), Guid(), false);
  if (!asset) {
    error = "the terrain file did not register as an asset";
    return nullptr;
  }
  voxelData->SetAssetLink(asset);
  mScene->mStaticVoxelUnsaved = false;
  return asset;
}

// With enterSession the play scene becomes the current file; without it only a snapshot is
// written, and the terrain link and unsaved flag return to their former values.
bool Server::SaveToPlayScene(bool enterSession)
{
  if (!mScene) return false;
  KE_LOG_INFO("Server::SaveToPlayScene");
  const FilePath scenes = mPlexaFolder.Join(kScenesFolder);
  EnsureFolder(scenes);
  const FilePath play = scenes.Join(kPlaySceneFile);
  KE_LOG_INFO("Server::SaveToPlayScene - saving scene to: {}{}", play.ToString(),
              enterSession ? "" : " (snapshot only)");

  // Plexa-relative path of the current scene without its extension, "Scenes/Arena" for
  // "Scenes/Arena.keScene". If the play scene is already current, its stored name is passed on, so
  // a repeated call does not lose the original source. It stays empty for a scene outside the
  // plexa.
  std::string source;
  if (mCurrentSceneFile && !mCurrentSceneFile->IsDeleted()) {
    const FilePath current = FilePath(mCurrentSceneFile->mFilePath).LexicallyNormal();
    if (current == play.LexicallyNormal()) {
      source = mCurrentSceneFile->mName;
    } else if (current.IsInside(mPlexaFolder)) {
      const std::string relative = current.GetRelativePath(mPlexaFolder).ToString();
      const size_t dot = relative.rfind('.');
      const size_t slash = relative.rfind('/');
      // A dot counts as an extension only after the last slash: in "v1.2/Arena" the dot is at 2
      // and the slash at 4, so nothing is cut.
      source = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? relative.substr(0, dot)
                                                                                        : relative;
    }
  }

  const TerrainState before = RememberTerrain(*mScene);
  std::string error;
  if (!WriteStaticTerrain(TerrainPathForScene(play), error))
    return kelogerr("SaveToPlayScene: terrain save failed: " + error);
  // Written while the voxel data links to the play terrain, so the play file refers to that copy.
  // For a snapshot the link is put back before the result is tested, so a failed write restores it
  // too.
  const bool written = mScene->SaveToFile(play, enterSession);
  if (!enterSession) RestoreLink(*mScene, before);
  if (!written) return kelogerr("SaveToPlayScene: failed to write: " + play.ToString());
  AssetPtr asset = RegisterWritten(play);
  if (!asset) return kelogerr("SaveToPlayScene: saved file did not register as an asset: " + play.ToString());
  // GetSaveTarget reads this name to send a save made during the session back to the source scene.
  if (!source.empty()) asset->SetName(source);
  if (enterSession) SetCurrentSceneFile(asset);
  return true;
}

// Saves the current scene's objects under a new name with their own terrain file, filled from the
// given terrain asset. The scene in memory becomes the new one; no load is scheduled.
bool Server::NewScene(const std::string& name, const std::shared_ptr<Asset>& terrain)
{
  if (!mScene) return false;
  EnsureFolder(mPlexaFolder.Join(kScenesFolder));
  const FilePath path = ScenePathForName(mPlexaFolder, name);
  KE_LOG_INFO("Server::NewScene - new scene file: {}", path.ToString());
  scene::VoxelData* voxelData = mScene->FindStaticVoxelData();
  if (!voxelData) return kelogerr(std::string("NewScene: no static VoxelData to put the terrain on"));

  // Every failure below gives the current scene back its terrain link and volume.
  const TerrainState before = RememberTerrain(*mScene);
  // The volume has to be loaded again and not just relinked, because LoadStatic below replaces it
  // with that of the chosen terrain.
  auto fail = [&](const std::string& text) {
    voxelData->SetAssetLink(before.asset);
    voxelData->LoadStatic();
    mScene->mStaticVoxelUnsaved = before.dirty;
    return kelogerr(text);
  };
  // A deleted terrain counts as none. The chosen volume is loaded first because WriteStaticTerrain
  // exports what is loaded; the new scene thus gets its own copy and later edits do not reach the
  // chosen asset.
  voxelData->SetAssetLink(terrain && !terrain->IsDeleted() ? terrain : nullptr);
  voxelData->LoadStatic();
  const std::string relative = TerrainPathForScene(path);
  std::string error;
  if (!WriteStaticTerrain(relative, error))
    return fail("NewScene: could not write the terrain to " + relative + ": " + error);
  // Follows the terrain write, which links the voxel data to the new file, so the saved scene
  // refers to its own terrain.
  if (!mScene->SaveToFile(path, true)) return fail("NewScene: failed to write: " + path.ToString());
  AssetPtr asset = RegisterWritten(path);
  if (!asset) return fail("NewScene: saved file did not register as an asset: " + path.ToString());
  SetCurrentSceneFile(asset);
  return true;
}

} // namespace ke::studio
