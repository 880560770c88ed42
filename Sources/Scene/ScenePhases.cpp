// The scene's frame phases (OnUpdate, FixedUpdate, Update, LateUpdate), the script walks
// outside the frame, the active camera and the voxel preload requests.
//
// The phases drive only Script components. Each walk takes shared references to the
// scripts first, so a script destroyed by a callback is skipped, never freed under the walk.
#include "Scene/Scene.h"

#include "Scene/MeshIndex.h"

#include "Core/Asset/Asset.h"
#include "Core/Log/KELog.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/ScriptProblem.h"
#include "Core/Text/CommandLine.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Prefab.h"
#include "Scene/VoxelData.h"
#include "Scene/Transform.h"

#include <algorithm>
#include <cmath>

namespace ke::scene {

namespace {

// Appends in the order of the object's component list. Empty slots are skipped, and the type test
// is what makes the static cast valid.
void AppendScripts(const Object& o, std::vector<std::shared_ptr<Script>>& out)
{
  for (const auto& c : o.mComponents)
    if (c && c->GetType() == Script::kType) out.push_back(std::static_pointer_cast<Script>(c));
}

} // namespace

// Walks the tree depth first, parent before children, then sorts by priority. An inactive object
// is dropped with its whole subtree, because its children are never pushed. The root's own scripts
// are taken without a look at its mActive.
std::vector<std::shared_ptr<Script>> Scene::CollectScriptsByPriority() const
{
  std::vector<std::shared_ptr<Script>> out;
  if (!mRoot) return out;
  AppendScripts(*mRoot, out);
  std::vector<Object*> stack;
  // Pushed in reverse so that the first child is popped first: children A, B, C go on as C, B, A
  // and come off as A, B, C.
  for (auto it = mRoot->mChildren.rbegin(); it != mRoot->mChildren.rend(); ++it)
    if (*it) stack.push_back(it->get());
  while (!stack.empty()) {
    Object* o = stack.back();
    stack.pop_back();
    if (!o->mActive) continue;
    AppendScripts(*o, out);
    for (auto it = o->mChildren.rbegin(); it != o->mChildren.rend(); ++it)
      if (*it) stack.push_back(it->get());
  }
  // Lower priorities run first. The stable sort keeps tree order among equals: priorities 5, 0, 5
  // in tree order run as 0, the first 5, the second 5.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->GetPriority() < b->GetPriority(); });
  return out;
}

// Unlike CollectScriptsByPriority this includes scripts on inactive objects and does not sort. It
// serves work that has to reach inactive scripts too, such as compiling.
std::vector<std::shared_ptr<Script>> Scene::CollectAllScripts() const
{
  std::vector<std::shared_ptr<Script>> out;
  if (!mRoot) return out;
  AppendScripts(*mRoot, out);
  for (Object* o : mRoot->GetDescendantsRaw()) AppendScripts(*o, out);
  return out;
}

// Attach, start and activation are separate full passes, so the whole list has been through
// TryAttach before the first TryStart. The list is taken once: a script added during the first two
// passes gets its attach and start in a later call.
void Scene::OnUpdate()
{
  // The reset covers inactive scripts too, which the priority list below leaves out.
  if (GetProfileScriptsUpdate())
    for (const auto& s : CollectAllScripts()) s->ResetFrameStats();
  const auto scripts = CollectScriptsByPriority();
  SetProcessState("OnUpdate Attach");
  for (const auto& s : scripts)
    if (!s->IsDestroyed()) s->TryAttach();
  SetProcessState("OnUpdate Start");
  for (const auto& s : scripts)
    if (!s->IsDestroyed()) s->TryStart();
  SetProcessState("OnUpdate Activate or Deactivate");
  if (mRoot) {
    // The activation pass walks all descendants, not the active list, because a script whose
    // object has just become inactive has to be told as well. The shared references keep the
    // objects alive during the pass, and the mDestroyed test skips those destroyed on the way.
    std::vector<std::shared_ptr<Object>> objects;
    for (Object* o : mRoot->GetDescendantsRaw()) objects.push_back(o->mSelf);
    for (const auto& o : objects) {
      if (!o || o->mDestroyed) continue;
      for (const auto& s : o->GetScripts()) s->UpdateActivation();
    }
  }
  UpdateCameraState();
}

void Scene::FixedUpdate()
{
  const auto scripts = CollectScriptsByPriority();
  SetProcessState("FixedUpdate");
  for (const auto& s : scripts)
    if (!s->IsDestroyed()) s->FixedUpdate();
  UpdateCameraState();
}

// Scripts run first, so the camera, the particles and the mesh bounds that follow see what the
// scripts changed in this call. Each profiling scope is closed with the same text it was opened
// with, so a new step needs a matching pair.
void Scene::Update()
{
  const std::string prefix = mIsServer ? "SUFi/Server Update Scene/" : "SUFi/Client Update Scene/";
  SetProcessState("Update Scene");
  KELog::ScopeBegin("Scene::Update");
  KELog::ScopeBegin(prefix + "Objects");
  const auto scripts = CollectScriptsByPriority();
  SetProcessState("Update");
  for (const auto& s : scripts)
    if (!s->IsDestroyed()) s->Update();
  UpdateCameraState();
  KELog::ScopeEnd(prefix + "Objects");
  KELog::ScopeBegin(prefix + "Particles");
  UpdateParticles(float(Time::Get().mDeltaTime));
  KELog::ScopeEnd(prefix + "Particles");
  KELog::ScopeBegin(prefix + "Voxel System");
  VoxelSystemHookA();
  VoxelSystemHookB();
  KELog::ScopeEnd(prefix + "Voxel System");
  KELog::ScopeBegin(prefix + "Mesh System");
  UpdateMeshSystem();
  KELog::ScopeEnd(prefix + "Mesh System");
  KELog::ScopeBegin(prefix + "Voxels Flush");
  KELog::ScopeEnd(prefix + "Voxels Flush");
  KELog::ScopeEnd("Scene::Update");
}

void Scene::LateUpdate()
{
  const auto scripts = CollectScriptsByPriority();
  SetProcessState("LateUpdate");
  for (const auto& s : scripts)
    if (!s->IsDestroyed()) s->LateUpdate();
  UpdateCameraState();
}

void Scene::LoadScripts()
{
  SetProcessState("Load Scripts");
  for (const auto& s : CollectAllScripts()) s->Compile();
}

// Keeps at most one line per file. An empty error means the file compiled and removes its line,
// including one left by NoteScriptRaised. The version grows only when the list changes: failing
// twice with the same text raises it once.
void Scene::NoteScriptCompile(const std::string& file, const std::string& error)
{
  const auto it = std::find_if(mScriptProblems.begin(), mScriptProblems.end(),
                               [&](const auto& entry) { return entry.first == file; });
  if (error.empty()) {
    if (it == mScriptProblems.end()) return;
    mScriptProblems.erase(it);
  } else {
    std::string line = ScriptProblemLine(file, error);
    if (it != mScriptProblems.end()) {
      if (it->second == line) return;
      it->second = std::move(line);
    } else {
      mScriptProblems.emplace_back(file, std::move(line));
    }
  }
  ++mScriptProblemVersion;
}

void Scene::NoteScriptRaised(const std::string& file, const std::string& error)
{
  // A world names its files and functions: the list stays bounded whatever it does.
  constexpr size_t kMaxProblems = 64;
  // With 64 entries present a new one is dropped rather than swapped for an older one.
  if (error.empty() || mScriptProblems.size() >= kMaxProblems) return;
  const auto it = std::find_if(mScriptProblems.begin(), mScriptProblems.end(),
                               [&](const auto& entry) { return entry.first == file; });
  // The first line for a file stays, so a script that raises an error every frame neither rewrites
  // the list nor moves the version.
  if (it != mScriptProblems.end()) return;
  mScriptProblems.emplace_back(file, ScriptProblemLine(file, error));
  ++mScriptProblemVersion;
}

void Scene::ClearScriptCompileProblems()
{
  // Clearing an empty list leaves the version alone, so readers that compare versions see no
  // change.
  if (mScriptProblems.empty()) return;
  mScriptProblems.clear();
  ++mScriptProblemVersion;
}

std::string Scene::GetScriptCompileProblem() const
{
  // The front is the oldest entry still listed, since new files are appended and a changed line is
  // replaced in place.
  return mScriptProblems.empty() ? std::string() : mScriptProblems.front().second;
}

void Scene::AttachAllScripts()
{
  SetProcessState("AttachAllScripts");
  for (const auto& s : CollectAllScripts()) s->Attach();
}

void Scene::NotifyAssetSyncedIn(const Guid& id)
{
  if (!mRoot || id.IsEmpty()) return;
  for (const auto& s : CollectAllScripts()) s->OnAssetSyncedIn(id);
}

void Scene::SetProfileScriptsUpdate(bool on)
{
  // Read before the flag is changed, because only the switch from on to off clears the figures.
  // Without that, the last profiled frame's numbers would remain after profiling stops.
  const bool was = GetProfileScriptsUpdate();
  SetProfileScriptsUpdateFlag(on);
  if (was && !on)
    for (const auto& s : CollectAllScripts()) s->ResetFrameStats();
}

// --- Camera ----------------------------------------------------------------------------

std::shared_ptr<Camera> Scene::GetActiveCamera()
{
  // The cached camera is dropped once it is destroyed or has lost its object. A camera that merely
  // becomes inactive stays cached, since activity is tested only in the search.
  if (mActiveCamera &&
      (mActiveCamera->IsDestroyed() || !mActiveCamera->GetObject() || mActiveCamera->GetObject()->mDestroyed))
    mActiveCamera.reset();
  if (!mActiveCamera) mActiveCamera = FindFirstActiveCamera();
  return mActiveCamera;
}

// Returns the first camera in depth-first tree order below the root, with inactive subtrees
// skipped. The root's own components are not searched.
std::shared_ptr<Camera> Scene::FindFirstActiveCamera() const
{
  if (!mRoot) return nullptr;
  std::vector<Object*> stack;
  for (auto it = mRoot->mChildren.rbegin(); it != mRoot->mChildren.rend(); ++it)
    if (*it) stack.push_back(it->get());
  while (!stack.empty()) {
    Object* o = stack.back();
    stack.pop_back();
    if (!o->IsActiveInHierarchy()) continue;
    for (const auto& c : o->mComponents) {
      if (!c || c->GetType() != Camera::kType) continue;
      if (c->GetSelf()) return std::static_pointer_cast<Camera>(c);
      // Only an object's first Camera component is considered. If it has no self reference, the
      // search goes on with the children.
      break;
    }
    for (auto it = o->mChildren.rbegin(); it != o->mChildren.rend(); ++it)
      if (*it) stack.push_back(it->get());
  }
  return nullptr;
}

void Scene::SetActiveCamera(const std::shared_ptr<Camera>& camera)
{
  mActiveCamera = camera;
}

// Only stores the values; they reach the camera state at the next UpdateCameraState.
void Scene::SetCameraOverride(bool on, const TVector3<float>& position, const TVector3<float>& angles)
{
  mCameraOverride = on;
  mCameraOverridePosition = position;
  mCameraOverrideAngles = angles;
}

// Called at the end of each frame phase, because the scripts of that phase may have moved the
// camera. The override wins over the active camera and returns before any camera component is
// looked up, so that component's frustum is left as it was.
void Scene::UpdateCameraState()
{
  if (!mCameraState) return;
  if (mCameraOverride) {
    mCameraState->SetPosition(mCameraOverridePosition);
    mCameraState->SetEulerAngles(mCameraOverrideAngles);
    return;
  }
  std::shared_ptr<Camera> camera = GetActiveCamera();
  if (!camera) return;
  Object* o = camera->GetObject();
  if (!o || o->mDestroyed || !o->mTransform) return;
  mCameraState->SetPosition(o->mTransform->GetWorldPosition());
  mCameraState->SetRotation(o->mTransform->GetWorldRotation());
  // Comes after the position and rotation are set, so the component receives the frustum that
  // belongs to the new pose.
  camera->SetFrustum(mCameraState->GetFrustum());
}

void Scene::UpdateMeshSystem()
{
  // The list is taken over whole, so a mesh queued during the walk lands in the emptied
  // mDirtyMeshes and waits for the next call. Clearing mQueued is what lets a mesh be queued
  // again.
  const auto meshes = std::move(mDirtyMeshes);
  mDirtyMeshes.clear();
  for (const auto& c : meshes) {
    auto* mesh = static_cast<Mesh*>(c.get());
    mesh->mQueued = 0;
    if (mesh->IsDestroyed()) continue;
    mesh->UpdateWorldBounds();
    // A mesh taken off its object while queued is already out of the index; handing it
    // back would leave the index an address that outlives the mesh.
    if (mMeshIndex && mesh->IsAttached()) mMeshIndex->Update(mesh, mesh->GetWorldBounds());
  }
}

// --- Voxel preloading ------------------------------------------------------------------

size_t Scene::AssetKeyHash::operator()(const std::shared_ptr<Asset>& asset) const noexcept
{
  // FNV-1a 64 over the key's eight bytes (the asset's address).
  const uint64_t key = reinterpret_cast<uintptr_t>(asset.get());
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 8; ++i) {
    h ^= (key >> (8 * i)) & 0xFF;
    h *= 0x100000001b3ull;
  }
  return static_cast<size_t>(h);
}

// Records a request for each object of the prefab that has voxel data with an asset, noting
// whether the object also has a rigid body. Does nothing on a client or when the command line
// turns preloading off.
void Scene::PreloadVoxelAssets(const std::shared_ptr<Asset>& prefab, uint64_t count)
{
  if (!mIsServer) return;
  if (mCommandLine && mCommandLine->HasOption("disable-preloading")) return;
  if (!prefab || prefab->mType != Prefab::kType || !prefab->Load() || prefab->mResource.GetType() != Prefab::kType)
    return;
  // The resource type was compared with Prefab::kType above, which is what allows this cast.
  auto* holder = static_cast<std::shared_ptr<Prefab>*>(prefab->mResource.ValuePtr());
  if (!holder || !*holder || !(*holder)->mRoot) return;
  Object* root = (*holder)->mRoot.get();
  // The descendants, parent before children, then the root itself.
  std::vector<Object*> objects = root->GetDescendantsRaw();
  objects.push_back(root);
  for (Object* o : objects) {
    auto* voxel = static_cast<VoxelData*>(o->GetVoxelData());
    if (!voxel) continue;
    const bool physics = o->GetRigidBody() != nullptr;
    const std::shared_ptr<Asset> asset = voxel->GetAsset();
    if (!asset) continue;
    RecordVoxelPreload(asset, count, physics);
  }
}

void Scene::RecordVoxelPreload(const std::shared_ptr<Asset>& voxelAsset, uint64_t count, bool physics)
{
  if (!voxelAsset) return;
  // There is one entry per asset, and a later request replaces the count and the physics flag
  // rather than adding to them.
  VoxelPreloadEntry& entry = mVoxelPreloads[voxelAsset];
  entry.requested = count == 0 ? 1 : count;
  entry.physics = physics;
  // Queued only when more instances are wanted than are prepared: 3 requested with 2 prepared is
  // queued, 2 with 2 is not.
  if (entry.requested <= entry.prepared.size()) return;
  // Moved to the front, never queued twice: nothing consumes the queue yet, and a script
  // asking every frame must not grow it.
  mVoxelPreloadQueue.remove(voxelAsset);
  mVoxelPreloadQueue.push_front(voxelAsset);
}

} // namespace ke::scene
