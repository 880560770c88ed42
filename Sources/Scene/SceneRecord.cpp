// The scene's two persistent forms (the tree form of scene files, the binary record of
// the type registry) and change detection against the state last saved.
#include "Scene/Scene.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Log/Log.h"
#include "Core/XNode.h"
#include "Scene/Object.h"

#include <vector>

namespace ke::scene {

namespace {

constexpr uint16_t kSceneVersion = 1;
// The asset database's change kind for a file that was written.
constexpr uint32_t kFileWritten = 3;

uint64_t OwnRecordHash(const Object& o)
{
  XFile buffer;
  o.XSaveShallow(buffer);
  uint64_t h = 0x14650fb0739d0383ull;
  for (const char c : buffer.data) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Pre-order over the root and the saved children, each with its path.
template <typename F>
void ForEachSaved(Object& root, F&& visit)
{
  std::vector<std::pair<Object*, std::string>> stack{{&root, root.mName}};
  while (!stack.empty()) {
    auto [o, path] = std::move(stack.back());
    stack.pop_back();
    visit(*o, path);
    for (auto it = o->mChildren.rbegin(); it != o->mChildren.rend(); ++it)
      if (*it && (*it)->mSave) stack.emplace_back(it->get(), path + "/" + (*it)->mName);
  }
}

} // namespace

bool Scene::XSer(XNode& node)
{
  if (!node.loading) {
    XNode& scene = node.name == std::string_view("Scene") ? node : node.AddChild("Scene");
    if (mRoot) mRoot->XSer(scene, "Objects");
    return true;
  }
  XNode* s = nullptr;
  XNode* o = nullptr;
  if (node.name == std::string_view("kelvane")) {
    s = node.FindChild("Scene");
    o = node.FindChild("Objects");
    if (!o && s) o = s->FindChild("Objects");
  } else {
    s = &node;
    o = node.FindChild("Objects");
  }
  if (!s || !o) {
    KE_LOG_ERROR("Scene::XSer: failed to load scene, missing nodes");
    return false;
  }
  SetupRootObject();
  mRoot->XSerNode(*o);
  return true;
}

void Scene::XSave(XFile& file, bool skipUnsaved)
{
  file.SaveTypeVer(kType, kSceneVersion);
  if (!mRoot) SetupRootObject();
  mRoot->XSave(file, skipUnsaved);
}

void Scene::XLoad(XFile& file)
{
  file.LoadTypeVer(kType, kSceneVersion);
  Reset(true);
  const Guid freshId = mRoot->mUid;
  try {
    mRoot->XLoad(file);
  } catch (...) {
    // Nothing of a broken record stays half-bound: the scene is left empty.
    Reset(true);
    throw;
  }
  UnregisterObjectUid(freshId, mRoot);
  mRoot->AttachToScene(this, false);
  CheckObjsAndComponentsReg();
}

bool Scene::LoadFromAsset(const std::shared_ptr<Asset>& asset)
{
  if (!asset || asset->IsDeleted() || asset->mType != kType) return false;
  Reset(false);
  bool result = false;
  XNode doc;
  if (asset->LoadXNode(doc)) result = XSer(doc.GetRoot());
  // A document without the scene's nodes is no scene: the caller must not take the
  // fresh root below for the file's content (a save would overwrite the file).
  if (!mRoot) SetupRootObject();
  UnregisterObjectUid(mRoot->GetUid(), mRoot);
  mRoot->AttachToScene(this, false);
  CheckObjsAndComponentsReg();
  return result;
}

bool Scene::SaveToFile(const FilePath& path, bool rememberSaved)
{
  XNode doc;
  XSer(doc);
  const std::string utf8 = path.ToString();
  if (!XNode::SaveXMLFile(doc, utf8, "")) {
    KE_LOG_ERROR("Scene::SaveToFile: the scene could not be written ({})", utf8);
    return false;
  }
  Assets::Get().UpdateAssetAtPath(utf8, kFileWritten, "", Guid(), false);
  if (rememberSaved) RememberSavedState();
  return true;
}

void Scene::RememberSavedState()
{
  mSavedImage.Clear();
  XSave(mSavedImage, true);
  mSavedHashes.clear();
  if (!mRoot) return;
  ForEachSaved(*mRoot, [&](Object& o, const std::string&) { mSavedHashes[o.GetUid()] = OwnRecordHash(o); });
}

bool Scene::HasUnsavedChanges()
{
  XFile now;
  XSave(now, true);
  return mSavedImage.data.empty() || now.data != mSavedImage.data;
}

std::string Scene::CompareWithSaved()
{
  if (!HasUnsavedChanges()) return "clean";
  auto remaining = mSavedHashes;
  std::string report;
  ForEachSaved(*mRoot, [&](Object& o, const std::string& path) {
    const uint64_t hash = OwnRecordHash(o);
    auto it = remaining.find(o.GetUid());
    if (it == remaining.end()) {
      report += "added:   " + path + "\n";
      return;
    }
    if (it->second != hash) report += "changed: " + path + "\n";
    remaining.erase(it);
  });
  for (const auto& [id, hash] : remaining) report += "removed: uid " + id.ToString() + "\n";
  if (report.empty()) return "dirty, but every object's own bytes match - child ORDER changed";
  return report;
}

} // namespace ke::scene
