// Prefabs on the server: the editor tools prefab placed first under the root at every
// plexa load, the command line's prefab families, script insertion with its statistics,
// and making and updating ".kePrefab" files inside the plexa.
#include "Server.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Core/XNode.h"
#include "Scene/Object.h"
#include "Scene/Prefab.h"
#include "Scene/Scene.h"
#include "Studio/Client/Common/ShellServices.h"

#include <stdexcept>

namespace ke::studio {

namespace {

// Turns prefab assets into scene objects and scene objects into prefab files, with an object's
// mPrefabId as the link between the two. Insertions from the tools, the command line and scripts
// all pass through InsertPrefabAsset, which checks type and folder, instantiates and records
// timings. Saving goes through SavePrefabFile, which writes a clone, updates the asset for that
// path and stamps its id on the live object. Lookups by that id find an existing instance, so it
// can be replaced, switched on or off, or not inserted twice.
constexpr uint16_t kPrefabType = scene::Prefab::kType;
constexpr uint32_t kAssetModified = 3;

// An absent option, an empty one and a missing command line all give an empty string, which
// callers read as "not set".
std::string OptionValue(const std::string& name)
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  const std::string* value = cmd ? cmd->FindOption(name) : nullptr;
  return value ? *value : std::string();
}

// The plexa folder text, trailing '/' ignored, is a prefix of path ending there or at a '/'.
bool LiesInside(const std::string& path, std::string folder)
{
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // A folder of only slashes is trimmed to nothing and contains no path.
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  // The boundary check keeps siblings out: with folder "a/b", the path "a/b/x" has '/' at index 3
  // and passes, while "a/bc/x" has 'c' there and fails.
  return path.size() == folder.size() || path[folder.size()] == '/';
}

// Depth first, a child before its own subtree and before the next child.
scene::Object* FindByPrefabId(const scene::Object& parent, const Guid& id)
{
  for (const auto& child : parent.GetChildren()) {
    // A destroyed child is skipped with its whole subtree, so an instance just destroyed is not
    // found again. The parent itself is never tested.
    if (!child || child->mDestroyed) continue;
    if (child->mPrefabId == id) return child.get();
    if (scene::Object* found = FindByPrefabId(*child, id)) return found;
  }
  return nullptr;
}

// The object's name as a relative folder below the plexa folder ('\\' read as '/'); false
// when it is absolute or has an empty, "." or ".." component, which could leave the plexa.
bool PrefabFolderName(std::string name, std::string& out)
{
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                  : slash - start);
    // A leading, trailing or doubled slash shows up here as an empty part. "Props\Lamp" has become
    // "Props/Lamp" and yields "Props", then "Lamp", so it passes; "a/../b" stops at its second
    // part.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Moved only after the loop, since each part is a view into name; on failure out keeps its old
  // value.
  out = std::move(name);
  return true;
}

} // namespace

Guid Server::GetEditorToolsPrefabAssetId() { return Guid::FromString("7810e8b97b852e4bd0b6a004d23dcc69"); }

std::shared_ptr<scene::Object> Server::InsertPrefabAsset(const std::shared_ptr<Asset>& asset, const std::string& newName,
                                                         bool registerNow, bool save)
{
  // Refusal is a silent null, so callers that need a message must check beforehand, as
  // LuaInsertPrefab does.
  if (!mScene || !asset || asset->mType != kPrefabType || !LiesInside(asset->mFilePath, mPlexaFolder.ToString()))
    return nullptr;
  double objectSeconds = 0.0;
  double initSeconds = 0.0;
  std::shared_ptr<scene::Object> object =
    mScene->InstantiatePrefab(asset, newName, registerNow, save, &objectSeconds, &initSeconds);
  if (!object) return nullptr;
  // Without registration the init time counts as zero, so the total holds object creation alone.
  if (!registerNow) initSeconds = 0.0;
  AddPrefabInsertStats(asset->mName, objectSeconds, initSeconds);
  return object;
}

void Server::AddPrefabInsertStats(const std::string& name, double objectSeconds, double initSeconds)
{
  // Keyed by asset name, so prefabs sharing a name share one entry; the first insertion creates
  // it.
  PrefabInsertStats& stats = mInsertPrefabStats[name];
  ++stats.count;
  stats.lastObjectSeconds = objectSeconds;
  stats.lastInitSeconds = initSeconds;
  // Objects 0.2 s and init 0.1 s give a last total of 0.3 s, which is then added to the running
  // total.
  stats.lastTotalSeconds = objectSeconds + initSeconds;
  stats.totalObjectSeconds += objectSeconds;
  stats.totalInitSeconds += initSeconds;
  stats.totalSeconds += stats.lastTotalSeconds;
}

void Server::InsertEditorTools(bool registerNow)
{
  KE_LOG_INFO("Server::InsertEditorTools");
  if (!mScene) return;
  const std::string sourceName = mPersistFolderInUse ? "Plexa-Server" : "App Data";
  const Guid id = GetEditorToolsPrefabAssetId();
  AssetPtr asset = Assets::Get().GetAssetInSource(id, sourceName);
  // Checked before the old instance is touched, so a missing asset leaves the scene as it was.
  if (!asset || asset->IsDeleted()) {
    KE_LOG_ERROR("Editor Tools prefab '{}' not found in asset source '{}'.", id.ToString(), sourceName);
    return;
  }
  mEditorToolsPrefabId = id;
  // The old instance goes before the new one is inserted, because both carry the same prefab id
  // and a search could not tell them apart.
  if (const auto& root = mScene->GetRootObject())
    if (scene::Object* old = FindByPrefabId(*root, id)) mScene->DestroyObject(old);
  if (std::shared_ptr<scene::Object> object = InsertPrefabAsset(asset, std::string(), registerNow, true))
    mScene->MoveObjectToFirst(object.get());
}

std::shared_ptr<Asset> Server::FindPrefabByName(const std::string& name) const
{
  Assets& assets = Assets::Get();
  // With equal names, the first match in source order wins.
  for (const std::string& sourceName : assets.GetSourceNames()) {
    AssetSource* source = assets.FindSourceByName(sourceName);
    if (!source) continue;
    for (const AssetPtr& asset : source->GetAssetsOfType(kPrefabType))
      if (asset && !asset->IsDeleted() && asset->mName == name) return asset;
  }
  return nullptr;
}

void Server::InsertPrefabsByCLI(bool registerNow)
{
  KE_LOG_INFO("Server::InsertPrefabsByCLI");
  if (!mScene) return;
  auto optionName = [](const char* family, int index) {
    // Index 0 is the bare name: "insert-prefab", "insert-prefab1", "insert-prefab2" and so on.
    return index == 0 ? std::string(family) : std::string(family) + std::to_string(index);
  };
  auto instanceOf = [this](const AssetPtr& asset) -> scene::Object* {
    const auto& root = mScene->GetRootObject();
    return root ? FindByPrefabId(*root, asset->mId) : nullptr;
  };
  auto insert = [&](const std::string& value) {
    AssetPtr asset = FindPrefabByName(value);
    if (!asset) {
      KE_LOG_WARN("InsertPrefabsByCLI: prefab '{}' not found", value);
      return;
    }
    // A prefab already in the scene, from a saved scene or an earlier option, is not inserted
    // again.
    if (!instanceOf(asset)) InsertPrefabAsset(asset, std::string(), registerNow, true);
  };
  for (int i = 0; i <= 99; ++i) {
    const std::string value = OptionValue(optionName("insert-prefab", i));
    // The first gap ends the family: with "insert-prefab" and "insert-prefab2" but no
    // "insert-prefab1", only the bare option is used.
    if (value.empty()) break;
    insert(value);
  }
  // Gaps are allowed here: each of the eleven options is read.
  for (int i = 0; i <= 10; ++i) {
    const std::string value = OptionValue(optionName("add-prefab", i));
    if (!value.empty()) insert(value);
  }
  // Runs after both insert loops, so it can reach objects they just added. Deactivation comes
  // second, so a prefab named in both families ends up inactive. Only the first instance found is
  // switched.
  for (const auto& [family, active] : {std::pair{"activate-prefab", true}, std::pair{"deactivate-prefab", false}}) {
    for (int i = 0; i <= 99; ++i) {
      const std::string value = OptionValue(optionName(family, i));
      if (value.empty()) break;
      AssetPtr asset = FindPrefabByName(value);
      if (scene::Object* object = asset ? instanceOf(asset) : nullptr) object->SetActive(active);
    }
  }
}

std::shared_ptr<scene::Object> Server::LuaInsertPrefab(const std::shared_ptr<Asset>& prefab, const std::string& newName,
                                                       bool save)
{
  if (!prefab || prefab->mType != kPrefabType) throw std::runtime_error("InsertPrefab: the argument is not a Prefab");
  std::shared_ptr<Asset> asset = prefab;
  if (!LiesInside(asset->mFilePath, mPlexaFolder.ToString())) {
    // A prefab from elsewhere is swapped for the asset with the same id, provided that one lies in
    // the plexa folder.
    AssetPtr local = Assets::Get().FindAssetByIdOnSide(asset->mId, true);
    if (!local || !LiesInside(local->mFilePath, mPlexaFolder.ToString()))
      throw std::runtime_error("Prefab is not in project, it must be imported first.");
    asset = local;
  }
  return InsertPrefabAsset(asset, newName, true, save);
}

std::shared_ptr<Asset> Server::SavePrefabFile(scene::Object* object, const FilePath& path)
{
  if (!object) return nullptr;
  // A copy of the subtree: the prefab releases what it holds, the scene's objects stay.
  scene::Prefab prefab(object->Clone());
  XNode doc;
  prefab.XSer(doc);
  if (!XNode::SaveXMLFile(doc, path.ToString(), "Prefab")) return nullptr;
  AssetPtr asset = Assets::Get().UpdateAssetAtPath(path.ToString(), kAssetModified, std::string(), Guid(), false);
  // The live object is linked only once the asset exists; a failed write or update leaves its id
  // unchanged.
  if (asset) object->mPrefabId = asset->mId;
  return asset;
}

std::shared_ptr<Asset> Server::LuaMakePrefab(scene::Object* object)
{
  // An object already linked to a prefab is refused with null; LuaUpdatePrefab is the path for
  // those.
  if (!object || object->mDestroyed || !object->mPrefabId.IsEmpty()) return nullptr;
  std::string folderName;
  if (!PrefabFolderName(object->GetName(), folderName)) return nullptr;
  FilePath folder = mPlexaFolder.Join(folderName);
  if (folder.Exists()) folder = folder.MakeUnique();
  // Tested again because MakeUnique may still return a taken path, and an existing folder must not
  // be written into.
  if (folder.Exists()) {
    KE_LOG_ERROR("LuaMakePrefab: could not find a free path for prefab '{}'", object->GetName());
    return nullptr;
  }
  FileSystem::CreateDir(folder);
  // The file is named after the final folder, so an object "Props/Lamp" gives
  // "Props/Lamp/Lamp.kePrefab", and a folder renamed by MakeUnique passes its new name on.
  const FilePath file = folder.Join(folder.GetFilename().ToString() + ".kePrefab");
  AssetPtr asset = SavePrefabFile(object, file);
  if (!asset) {
    KE_LOG_ERROR("LuaMakePrefab failed to save asset");
    return nullptr;
  }
  object->mPrefabId = asset->mId;
  object->SetSave(true);
  return asset;
}

// Bad objects and missing assets throw, while a failed save returns false. The asset's own file is
// overwritten in place.
bool Server::LuaUpdatePrefab(scene::Object* object)
{
  if (!object || object->mDestroyed || object->IsRoot()) throw std::runtime_error("Invalid object");
  if (object->mPrefabId.IsEmpty()) throw std::runtime_error("Object is not a prefab");
  AssetPtr asset = object->GetPrefabAsset();
  if (!asset || asset->mType != kPrefabType) {
    KE_LOG_ERROR("LuaUpdatePrefab: prefab asset not found for object '{}'", object->GetName());
    throw std::runtime_error("Prefab asset not found");
  }
  return SavePrefabFile(object, FilePath(asset->mFilePath)) != nullptr;
}

void Server::PreloadVDRsForPrefab(const std::shared_ptr<Asset>& prefab, uint64_t count)
{
  if (!prefab || prefab->mType != kPrefabType) throw std::runtime_error("PreloadVDRsForPrefab: the argument is not a Prefab");
  // With no scene loaded the call does nothing, but the argument check above still throws.
  if (mScene) mScene->PreloadVoxelAssets(prefab, count);
}

} // namespace ke::studio
