// The script class "Scene" and the scene operations that exist mainly for it: the prefab
// reset and the physics simulation properties.
#include "Scene/Scene.h"
#include "Scene/SceneDiagnostics.h"

#include "Core/Asset/Asset.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBindCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Scene/Particles/Particles.h"
#include "Core/Text/StringUtils.h"
#include "Scene/Components.h"
#include "Scene/Prefab.h"
#include "Scene/ScriptApiHelpers.h"
#include "Scene/Script.h"
#include "Scene/Transform.h"
#include "game_core/Vehicles/KmPhysSimControls.h"

#include <array>
#include <cmath>
#include <optional>
#include <span>

namespace ke::scene {

// Binds scenes to Lua and carries out the scene operations scripts call. LuaReg maps script names
// to lambdas that pass through helpers; these check the arguments, throw with a readable message
// on misuse and then call the scene's own methods. Creating and cloning also pass through
// ChargeScriptMade, which books what was made against the Lua state's limits or destroys it again.
// The physics properties go to free functions that take no scene. ResetPrefab rebuilds an object
// in place from its prefab, and the documentation tables describe the bound names to script
// authors.
bool Scene::ResetPrefab(Object* object)
{
  // Refusals up to the prefab root check return false before anything is changed, so a failed
  // precondition leaves the object as it was. Only a server scene resets prefabs.
  if (!object || object->IsRoot() || object->mDestroyed || object->mPrefabId.IsEmpty() || !mIsServer) return false;
  const std::shared_ptr<Asset> asset = object->GetPrefabAsset();
  if (!asset || asset->mType != Prefab::kType) return false;
  // The type is tested on the asset and again on the loaded resource, because the cast below
  // reinterprets an untyped pointer and checks nothing itself.
  if (!asset->Load() || asset->mResource.GetType() != Prefab::kType) return false;
  auto* holder = static_cast<std::shared_ptr<Prefab>*>(asset->mResource.ValuePtr());
  if (!holder || !*holder || !(*holder)->mRoot) return false;
  // A copy of the shared pointer, so the prefab outlives the load even if the asset lets go of its
  // resource meanwhile.
  const std::shared_ptr<Prefab> prefab = *holder;
  // Holds the object through the teardown below, and is the handle that both the unregistering and
  // the load work on.
  const Object::Ref keep = object->mSelf;

  const std::string name = object->mName;
  // Values are copied out because the Transform component itself is destroyed with the others.
  // Local values suffice, as the object keeps its parent. It stays empty when the object has no
  // Transform.
  std::optional<Transform> local;
  if (Transform* t = object->GetTransform()) {
    local.emplace();
    local->mLocalPos = t->GetLocalPos();
    local->mLocalScale = t->GetLocalScale();
    local->mLocalRot = t->GetLocalRot();
  }
  DestroyObjectComponentsAndChildren(object);
  // The load replaces the id: the current one leaves the registry first, as a scene load
  // withdraws its fresh root's.
  UnregisterObjectUid(object->mUid, keep);
  bool loaded = true;
  // A failed load does not end the reset: the old content is already gone, so the steps below
  // still restore link, name and placement, and the caller learns of the failure from the false
  // result.
  try {
    prefab->LoadInto(keep);
  } catch (const std::exception& e) {
    KE_LOG_ERROR("Scene::ResetPrefab: the prefab's record did not load ({})", e.what());
    loaded = false;
  }
  // Written after the load, so the link names this asset whatever the record put there.
  object->mPrefabId = asset->mId;
  object->AttachToScene(this, true);
  object->SetName(name);
  // The Transform is fetched anew, since the earlier pointer died with the old components. The
  // placement is restored only if the object had a Transform before and has one now; otherwise the
  // prefab's own values stand.
  if (Transform* t = object->GetTransform(); t && local) {
    t->SetLocalPos(local->mLocalPos);
    t->SetLocalScale(local->mLocalScale);
    t->SetLocalRot(local->mLocalRot);
    t->SetDirty();
  }
  object->NotifySceneOfComponents();
  return loaded;
}

namespace {

// Walks the subtree depth first and gathers the objects and particle systems that hold no charge
// yet, so nothing is counted twice. A destroyed object is skipped with everything below it, while
// an object that is already charged still has its components and children visited.
void CollectUncharged(Object* o, std::vector<Object*>& objects, std::vector<Component*>& systems)
{
  if (!o || o->mDestroyed) return;
  if (o->mScriptCharge.Empty()) objects.push_back(o);
  for (const auto& c : o->GetComponents())
    if (c && !c->mDestroyed && c->GetType() == Particles::kType && c->mScriptCharge.Empty()) systems.push_back(c.get());
  // Recursion goes as deep as the objects nest.
  for (const auto& child : o->GetChildren()) CollectUncharged(child.get(), objects, systems);
}

} // namespace

// Books a freshly made subtree against the limits of the calling Lua state, all or nothing. An
// object with two children and one particle system of 500 particles takes 3 objects, 1 system and
// 500 slots. A refusal destroys the subtree and throws, so callers must not use the object
// afterwards. Without limits on the state, or with a null object, it does nothing.
void Scene::ChargeScriptMade(lua_State* L, Object* made, const char* what)
{
  using K = ScriptObjectCaps::Kind;
  if (!made || !ScriptObjectCaps::Of(L)) return;
  std::vector<Object*> objects;
  std::vector<Component*> systems;
  CollectUncharged(made, objects, systems);
  uint64_t slots = 0;
  // The downcast relies on CollectUncharged admitting only components of the Particles type. Slots
  // count the maximum of each system, not the particles alive now.
  for (Component* c : systems) slots += static_cast<Particles*>(c)->maxParticles;
  ScriptObjectCaps::Charge forObjects, forSystems, forSlots;
  std::string refusal;
  // The first refusal ends the chain, so the remaining kinds are not requested and the error text
  // is the one for the limit that was hit.
  if (!ScriptObjectCaps::TryTake(L, K::SceneObjects, objects.size(), what, forObjects, &refusal) ||
      !ScriptObjectCaps::TryTake(L, K::ParticleSystems, systems.size(), what, forSystems, &refusal) ||
      !ScriptObjectCaps::TryTake(L, K::ParticleSlots, slots, what, forSlots, &refusal)) {
    // Nothing of a refused call stays.
    const Object::Ref keep = made->GetSelf();
    // The reference above keeps the object's memory valid while the scene takes it apart.
    DestroyObject(made);
    throw lb::RaiseError{std::move(refusal)};
  }
  // Each object carries its own share of one, so the total taken above is dealt out exactly and
  // each share lives with the object it pays for.
  for (Object* o : objects) o->mScriptCharge = forObjects.Split(1);
  for (Component* c : systems) {
    c->mScriptCharge = forSystems.Split(1);
    auto* system = static_cast<Particles*>(c);
    // A system holds two charges: one for itself and one for its slots. The slot share uses the
    // same maximum that was summed above; with systems of 500 and 200, the 700 taken split into
    // 500 and 200.
    system->mSlotCharge = forSlots.Split(system->maxParticles);
  }
}

// Passes a camera's new frustum on to the scene's camera state, but only for the active camera;
// changes to others are ignored. A camera whose object is gone or lacks a Transform leaves the
// state as it was.
void Scene::OnCameraChanged(Camera* camera)
{
  // Must come first: with no active camera, a null argument would equal the active pointer and be
  // dereferenced below.
  if (!camera) return;
  const std::shared_ptr<Camera> active = GetActiveCamera();
  if (active.get() != camera || !mCameraState) return;
  const Object* object = camera->GetObject();
  if (object && object->GetTransform()) mCameraState->SetFrustum(camera->GetFrustum());
}

namespace {

using lua::CheckObjectArg;
using lua::ObjectArray;
using lua::PushComponent;
using Ref = Object::Ref;

// Turns a raw pointer from a lookup into a counted reference for the script; null stays null.
Ref SelfOf(const Object* o) { return o ? o->GetSelf() : nullptr; }

// --- Physics simulation properties ---

float GetGravityMagnitude() { return -GetPhysicsGravity().y; }

void SetGravityMagnitude(float value)
{
  // NaN and infinity are logged and dropped without a script error, so the previous gravity stays
  // in force.
  if (!std::isfinite(value)) {
    KE_LOG_ERROR("Scene::gravity: not a finite value, kept ({})", value);
    return;
  }
  SetPhysicsGravity(TVector3<float>(0.0f, -value, 0.0f));
}

// Limits the speed multiplier to the range 0 to 5: -1 becomes 0, 7 becomes 5, and 1.5 passes
// unchanged.
void SetSimulationSpeed(float value)
{
  // Needed ahead of the clamp, because NaN fails both comparisons there and would go through to
  // physics.
  if (!std::isfinite(value)) {
    KE_LOG_ERROR("Scene::simulationSpeed: not a finite value, kept ({})", value);
    return;
  }
  SetPhysicsSimulationSpeed(value < 0.0f ? 0.0f : (value > 5.0f ? 5.0f : value));
}

// --- Creating, destroying, cloning ---

// A refusal that names the nesting bound.
std::string TooDeepText(const std::string& what)
{
  // One less than the constant, to agree with the test in CreateCore: with a bound of 10, an
  // object at depth 9 is accepted and one at depth 10 refused, so the text says 9.
  return what + " Objects nest at most " + std::to_string(Object::kMaxRecordDepth - 1) + " levels deep.";
}

// Shared path of the CreateObject overloads. The checks run before the scene is touched, and each
// failure throws a message for the script. A null parent means the scene root.
Ref CreateCore(Scene& scene, const std::string& name, Object* parent, lua_State* L = nullptr)
{
  // An early test, before any work is done. The charge itself is taken at the end, when the made
  // objects can be counted.
  ScriptObjectCaps::RequireRoom(L, ScriptObjectCaps::Kind::SceneObjects, "Scene:CreateObject");
  if (parent) parent->ThrowIfDestroyed();
  if (!str::IsValidName(name)) throw std::runtime_error("Failed to create object. Given name was invalid.");
  if (!scene.GetRootObject()) throw std::runtime_error("Failed to create object.");
  // A missing parent is measured from the root, where the new object will hang, so the depth test
  // covers both cases.
  const Object* under = parent ? parent : scene.GetRootObject().get();
  if (under->GetDepth() + 1 >= Object::kMaxRecordDepth) throw std::runtime_error(TooDeepText("Failed to create object."));
  Ref o = scene.CreateObject(parent, name);
  if (!o) throw std::runtime_error("Failed to create object.");
  // May destroy the new object and throw; the return below is reached only when the charge was
  // granted.
  scene.ChargeScriptMade(L, o.get(), "Scene:CreateObject");
  return o;
}

// The flags are set after creation and charging, so a refused object does not reach them.
Ref CreateWithFlags(Scene& scene, const std::string& name, Object* parent, bool active, bool save, lua_State* L)
{
  Ref o = CreateCore(scene, name, parent, L);
  o->SetActive(active);
  o->SetSave(save);
  return o;
}

// A null or already destroyed object falls through to the argument check; only one in the middle
// of its teardown is passed over silently.
void DestroyFromScript(Scene& scene, Object* o)
{
  // Destroying what is already being destroyed (a script's Detach while its scene closes)
  // leaves it to that teardown.
  if (o && o->mBeingDestroyed && !o->mDestroyed) return;
  CheckObjectArg(o);
  scene.DestroyObject(o);
}

// Counts the whole cloned subtree, not just its top object. A null clone is passed through
// uncharged, since ChargeScriptMade ignores null.
Ref ChargedClone(Scene& scene, lua_State* L, Ref made)
{
  scene.ChargeScriptMade(L, made.get(), "Scene:CloneObject");
  return made;
}

// Common path for clones placed beside their source. A null name means the source's own name, and
// keepSave is the inverse of the script's setSaveToFalse argument.
Ref CloneChecked(Scene& scene, Object* o, const std::string* name, bool keepSave, lua_State* L)
{
  // Has to precede the clone call, which reads the source's name through this pointer.
  CheckObjectArg(o);
  ScriptObjectCaps::RequireRoom(L, ScriptObjectCaps::Kind::SceneObjects, "Scene:CloneObject");
  return ChargedClone(scene, L, scene.CloneObject(o, nullptr, name ? *name : o->mName, keepSave, true));
}

// --- Moves ---

struct WorldPlacement
{
  // The defaults describe the identity placement: origin, no rotation, scale one.
  TVector3<float> pos{0, 0, 0};
  TQuaternion<float> rot{0, 0, 0, 1};
  // A single factor for all axes, matching the world scale that Transform reports.
  float scale = 1.0f;
};

// Takes the world placement while the object still hangs under its old parent; after the move the
// same local values would give a different one. Empty when the object has no Transform.
std::optional<WorldPlacement> RememberWorld(Object* o)
{
  Transform* t = o->GetTransform();
  if (!t) return std::nullopt;
  return WorldPlacement{t->GetWorldPosition(), t->GetWorldRotation(), t->GetWorldScale()};
}

// Shared guard of the move functions; the null test comes first because the others read through
// both pointers. Unlike DestroyFromScript, it treats an object in the middle of its teardown as an
// error.
void CheckPair(Object* o, Object* other)
{
  if (!o || !other) throw std::runtime_error("Nil Object passed.");
  if (o->mDestroyed || other->mDestroyed) throw std::runtime_error("Object is destroyed already.");
  if (o->mBeingDestroyed || other->mBeingDestroyed) throw std::runtime_error("Object is being destroyed.");
}

// Reparents an object and keeps it where it stands in the world: at world x 10, under an
// unrotated, unscaled parent at x 4, it ends with local x 6. A null parent means the root. The
// result is false only when the scene has no root; other failures throw.
bool MoveFromScript(Scene& scene, Object* o, Object* newParent)
{
  Object* root = scene.GetRootObject().get();
  if (!root) return false;
  Object* target = newParent ? newParent : root;
  CheckPair(o, target);
  // Moving an object below one of its own descendants would cut both off from the tree in a loop.
  if (target->IsDescendantOf(o))
    throw std::runtime_error("Unable to move this Object to specified Object, parenting mismatch.");
  if (!target->CanHoldBelow(*o)) throw std::runtime_error(TooDeepText("Unable to move this Object to specified Object."));
  // Must be read before the move and written back after it.
  const std::optional<WorldPlacement> world = RememberWorld(o);
  if (!scene.MoveObject(o, target)) throw std::runtime_error("Unable to move this Object to specified Object.");
  if (Transform* t = o->GetTransform(); t && world) {
    t->SetWorldPosition(world->pos);
    t->SetWorldRotation(world->rot);
    t->SetWorldScale(world->scale);
  }
  return true;
}

// The sibling moves keep the local transform.
bool MoveBesideFromScript(Scene& scene, Object* o, Object* sibling, bool after)
{
  // There is no fallback to the root here: a null sibling is an error.
  CheckPair(o, sibling);
  const char* word = after ? "after" : "before";
  if (sibling->IsDescendantOf(o))
    throw std::runtime_error(std::string("Unable to move this Object ") + word +
                             " specified Object, parenting mismatch.");
  // An object without a parent, such as the scene root, has no sibling list to be placed in.
  if (!sibling->GetParent())
    throw std::runtime_error(std::string("Unable to move this Object ") + word + " specified Object, parent is null.");
  // The depth test asks the sibling's parent, because that is what the object will hang under.
  if (!sibling->GetParent()->CanHoldBelow(*o))
    throw std::runtime_error(TooDeepText(std::string("Unable to move this Object ") + word + " specified Object."));
  const bool moved = after ? scene.MoveObjectAfter(o, sibling) : scene.MoveObjectBefore(o, sibling);
  if (!moved) throw std::runtime_error(std::string("Unable to move this Object ") + word + " specified Object.");
  return true;
}

// Answers without throwing what MoveFromScript would raise errors for, so scripts can ask first.
// It is also false for a move that would change nothing, that is, when the object is already a
// child of newParent.
bool CanMove(Object* o, Object* newParent)
{
  if (!o || !newParent || o == newParent || newParent->IsDescendantOf(o)) return false;
  // Objects without a parent, such as the root, cannot be moved.
  if (!o->GetParent() || o->GetParent().get() == newParent) return false;
  return !o->mBeingDestroyed && !newParent->mBeingDestroyed && newParent->CanHoldBelow(*o);
}

// --- Prefabs ---

void CheckPrefabArg(Object* o)
{
  // Guards ResetPrefab and UnpackPrefab. Misuse raises an error here, so a false result from
  // ResetPrefab is left for other causes, such as a scene that is not a server's or an asset that
  // does not load.
  if (!o || o->IsRoot()) throw std::runtime_error("Invalid object");
  o->ThrowIfDestroyed();
  if (o->mPrefabId.IsEmpty()) throw std::runtime_error("Object is not a prefab");
}

// --- Lookups ---

lb::Table ObjectsByName(Scene& scene, lua_State* L, const std::string& name)
{
  // Stays empty when the scene has no root, so the script gets an empty array rather than nil.
  std::vector<Ref> found;
  if (const Ref& root = scene.GetRootObject()) root->FindDescendantsByName(found, name);
  return ObjectArray(L, found);
}

lb::Table AllObjects(Scene& scene, lua_State* L)
{
  std::vector<Ref> all;
  if (const Ref& root = scene.GetRootObject()) root->GetDescendants(all);
  return ObjectArray(L, all);
}

std::optional<lb::Table> RootObjects(Scene& scene, lua_State* L)
{
  // Differs from the two lookups above: without a root there is no table at all.
  const Ref& root = scene.GetRootObject();
  if (!root) return std::nullopt;
  return ObjectArray(L, root->GetChildren());
}

// A malformed id is an error here, whereas an id that is well formed but unknown is left to the
// lookup's result.
Ref ObjectById(Scene& scene, std::string_view text)
{
  const Guid id = Guid::FromString(text);
  if (id.IsEmpty()) throw std::runtime_error("invalid id");
  return scene.FindObjectRefByUid(id);
}

// More lenient than ObjectById: a malformed id gives the same null result as an unknown one, and
// nothing is thrown.
lb::StackResults ComponentById(Scene& scene, std::string_view text, lua_State* L)
{
  const Guid id = Guid::FromString(text);
  return PushComponent(L, id.IsEmpty() ? nullptr : scene.FindComponentByUid(id));
}

lb::StackResults StaticVoxelData(Scene& scene, lua_State* L)
{
  // The search runs only if the scene has both its voxel flag and a voxel context; otherwise the
  // result is the same as for nothing found.
  if (!scene.HasVoxelFlag() || !scene.GetVoxelContext()) return PushComponent(L, nullptr);
  return PushComponent(L, scene.FindStaticVoxelData());
}

void SetActiveCameraFromScript(Scene& scene, const std::shared_ptr<Component>& cam)
{
  // The static cast below verifies nothing, so the type id must be tested first. Null passes the
  // test and reaches SetActiveCamera as a null camera.
  if (cam && cam->GetType() != 701)
    throw std::runtime_error("value at this index does not properly reflect the desired type");
  scene.SetActiveCamera(std::static_pointer_cast<Camera>(cam));
}

// Documentation only; the accessors are bound separately in LuaReg, so a renamed or added property
// needs changing in both places. The array size must be raised with each added row.
constexpr std::array<LuaDocPropLine, 3> kSceneProperties = {{
    {"simulationPaused : boolean", "Whether physics simulation is paused."},
    {"simulationSpeed : float", "Multiplier on physics simulation speed (1.0 = realtime)."},
    {"gravity : float",
     "Downward gravity magnitude applied to physics simulation. Positive values pull along -Y."},
}};

// Rows hold name, parameters, result and description. A name may fill several rows, one per
// documented call form: CreateObject has three and CloneObject five. The table is not linked to
// the bindings in LuaReg, so a changed signature must be edited in both. Too many rows for the
// size fail to compile, while too few leave blank rows at the end.
constexpr std::array<LuaDocFnLine, 46> kSceneFunctions = {{
    {"GetTime", "", "float", "Returns current scene time in seconds."},
    {"GetDeltaTime", "", "float", "Returns delta time from last frame in seconds."},
    {"GetDebugTime", "", "float", "Returns current scene debug time in seconds."},
    {"GetCurrentFrame", "", "int", "Returns current frame number."},
    {"GetProcessState", "", "string", "Returns current process state string."},
    {"CreateObject", "name : string?, parentObj : Object?", "Object",
     "Creates new object in the scene, as child of parentObj when given. Name defaults to 'New'."},
    {"CreateObject", "name : string, parentObj : Object?, active : boolean, save : boolean", "Object",
     "Creates new object in the scene as child of parentObj, setting its active and save flags. Both flags must be "
     "given together."},
    {"CreateObject", "name : string, active : boolean, save : boolean", "Object",
     "Creates new root object in the scene, setting its active and save flags. Both flags must be given together."},
    {"DestroyObject", "obj : Object", "",
     "Destroys object from the scene. An object already being destroyed is left to its teardown, without an "
     "error."},
    {"GetObjectsByName", "name : string", "Object[]", "Returns all objects with given name."},
    {"GetObjectByName", "name : string", "Object?", "Returns first object with given name, or nil when there is none."},
    {"GetObjectById", "id : string", "Object?",
     "Returns object by its unique id, or nil when there is none. Throws when id is not a valid guid string."},
    {"GetComponentById", "id : string", "Component?",
     "Returns component by its unique id, or nil when the id is invalid or unknown."},
    {"IsComponentOnePerObject", "typeName : string", "boolean",
     "Whether a component type (e.g. 'VoxelData', 'Script') is limited to a single instance per object. Unknown "
     "types return false."},
    {"GetStaticVoxelData", "", "VoxelData?",
     "Returns the static-flagged VoxelData component, first in hierarchy tree and active, or nil when there is none."},
    {"GetRootObjects", "", "Object[]", "Returns all root objects in the scene."},
    {"GetAllObjects", "", "Object[]", "Returns all objects in the scene."},
    {"GetPointLights", "", "table[]",
     "Returns the PointLight components active in the hierarchy as {objectId, pos, color, intensity, "
     "radius, inner, falloff, remote}, world space. On a client it includes the server's lights (remote = "
     "true, objectId names the server object)."},
    {"GetParticleStats", "", "table",
     "Particle counts in this scene: {systems, remoteSystems, particles, remoteParticles}. remote = "
     "copies of the server's Particles components, simulated on this client."},
    {"GetParticleSystems", "", "table[]",
     "The Particles components active in the hierarchy as {objectId, pos, rot, shapes, remote}, world "
     "space; shapes = the emit cones in use, {direction (world, unit), spreadAngle, neckRadius, "
     "spreadNeck, shape, shapeRadius, shapeSize, shapeThickness, shapeOutward, own}. On a client it "
     "includes the server's (remote = true, objectId names the server object)."},
    {"GetMissingAssetRefs", "", "table[]",
     "Returns an array of { object, objectId, component, assetType, assetId } for every broken "
     "(unresolvable) component asset reference in the scene. Pure query - no logging."},
    {"CloneObject", "obj : Object", "Object", "Clones given object as a sibling, keeping its name."},
    {"CloneObject", "obj : Object, intoObj : Object", "Object", "Clones given object as child of intoObj."},
    {"CloneObject", "obj : Object, name : string", "Object", "Clones given object with new name."},
    {"CloneObject", "obj : Object, setSaveToFalse : boolean", "Object",
     "Clones given object, keeping its name. When setSaveToFalse is true the clone is not persisted with the scene."},
    {"CloneObject", "obj : Object, name : string, setSaveToFalse : boolean", "Object",
     "Clones given object with new name. When setSaveToFalse is true the clone is not persisted with the scene."},
    {"MoveObject", "obj : Object, newParentObj : Object", "boolean",
     "Moves object to be child of newParentObj. Returns whether the move happened."},
    {"MoveObjectAfter", "obj : Object, siblingObj : Object", "boolean",
     "Moves object to be after siblingObj in the hierarchy. Returns whether the move happened."},
    {"MoveObjectBefore", "obj : Object, siblingObj : Object", "boolean",
     "Moves object to be before siblingObj in the hierarchy. Returns whether the move happened."},
    {"MoveObjectToRoot", "obj : Object", "boolean", "Moves object to be root object. Returns whether the move happened."},
    {"CanMoveObject", "obj : Object, newParentObj : Object", "boolean",
     "Checks if object can be moved to be child of newParentObj."},
    {"GetActiveCamera", "", "Camera?",
     "Returns currently active camera, falling back to the first active camera found in the hierarchy. Nil when the "
     "scene has none."},
    {"SetActiveCamera", "cam : Camera", "", "Sets active camera."},
    {"IsNameValid", "name : string", "boolean", "Checks if given name is valid for an object."},
    {"MakeNameValid", "name : string", "string", "Makes given name valid for an object."},
    {"GetLogCounters", "", "table",
     "Returns the legacy-code memory measurement (one row per TCont/geometry/misc class: name, group, "
     "cnt, all, typeSize, usedBytes, allocBytes, dif) followed by the plain log counters (name, group, "
     "cnt, dif); plus triggerTimestampS, measurementTimestampS, totalAllocatedBytes."},
    {"ResetLogCountersDif", "", "",
     "Resets log counters difference tracking."},
    {"ResetPrefab", "obj : Object", "boolean", "Resets given prefab object to its prefab data."},
    {"UnpackPrefab", "obj : Object", "", "Unpacks given prefab object, removing its prefab link."},
    {"RebuildLighting", "", "", "Rebuilds scene lighting."},
    {"CreateLighting", "type : string, algo : string", "",
     "Creates scene lighting of the given type and algorithm, for both the common and atlas voxel collections. The "
     "returned LightingUpdate is not exposed to Lua."},
    {"GetProfileScriptsUpdate", "", "boolean", "Returns whether script update profiling is enabled."},
    {"SetProfileScriptsUpdate", "value : boolean", "", "Enables or disables script update profiling."},
    {"GetSimpleStats", "", "table",
     "Returns simple scene statistics."},
    {"GetVDRStats", "", "table",
     "Returns voxel data resource statistics."},
    {"GetScriptsProfiling", "", "table",
     "Returns scripts profiling information."},
}};

} // namespace

// Binds the class for one Lua state. The plus sign turns each lambda into a plain function
// pointer. A lua_State parameter is filled in by the binding and is not a script argument; it
// carries the calling state, so limits are charged to the script that made the call.
void Scene::LuaReg(lua_State* L)
{
  using Str = const std::string&;
  auto ut = Lua::NewTypedUsertype<Scene>(L, "Scene", kType);
  // The time and frame functions read global clocks, so they give the same values whichever scene
  // they are called on.
  ut.Fn("GetTime", +[](Scene&) { return Time::Get().mTime; })
    .Fn("GetDeltaTime", +[](Scene&) { return Time::Get().mDeltaTime; })
    .Fn("GetDebugTime", +[](Scene&) { return GetAppTime(); })
    .Fn("GetCurrentFrame", +[](Scene&) { return Time::Get().mFrame; })
    .Fn("GetProcessState", +[](Scene& s) { return s.GetProcessState(); })
    .Fn("CreateObject",
        lb::Overload(+[](Scene& s, Str name, bool active, bool save, lua_State* S) {
          // No parent is given in this form, so the object goes under the scene root.
          return CreateWithFlags(s, name, nullptr, active, save, S);
        },
                     +[](Scene& s, Str name, Object* parent, bool active, bool save, lua_State* S) {
                       // The form with a parent shares the same helper, so both flags are applied
                       // in the same way.
                       return CreateWithFlags(s, name, parent, active, save, S);
                     },
                     +[](Scene& s, Str name, Object* parent, lua_State* S) { return CreateCore(s, name, parent, S); },
                     +[](Scene& s, Object* parent, lua_State* S) { return CreateCore(s, "New", parent, S); },
                     +[](Scene& s, Str name, lua_State* S) { return CreateCore(s, name, nullptr, S); },
                     +[](Scene& s, lua_State* S) { return CreateCore(s, "New", nullptr, S); }))
    .Fn("DestroyObject", +[](Scene& s, Object* o) { DestroyFromScript(s, o); })
    .Fn("GetObjectsByName", +[](Scene& s, Str name, lua_State* S) { return ObjectsByName(s, S, name); })
    .Fn("GetObjectByName",
        +[](Scene& s, Str name) -> Ref {
          // A scene without a root yields nil, just like a name that is not found.
          const Ref& root = s.GetRootObject();
          return root ? SelfOf(root->FindChild(name, true)) : nullptr;
        })
    .Fn("GetObjectById", +[](Scene& s, std::string_view id) { return ObjectById(s, id); })
    .Fn("GetRootObjects", +[](Scene& s, lua_State* S) { return RootObjects(s, S); })
    .Fn("GetAllObjects", +[](Scene& s, lua_State* S) { return AllObjects(s, S); })
    .Fn("GetPointLights", &GetPointLightsTable)
    .Fn("GetParticleStats", &GetParticleStatsTable)
    .Fn("GetParticleSystems", &GetParticleSystemsTable)
    .Fn("GetMissingAssetRefs", &GetMissingAssetRefsTable)
    // Without the flag a clone's save flags are cleared; with it, "setSaveToFalse"
    // true clears them and false keeps the source's.
    .Fn("CloneObject",
        lb::Overload(+[](Scene& s, Object* o, Str name, bool setSaveToFalse,
                         lua_State* S) { return CloneChecked(s, o, &name, !setSaveToFalse, S); },
                     +[](Scene& s, Object* o, bool setSaveToFalse, lua_State* S) {
                       return CloneChecked(s, o, nullptr, !setSaveToFalse, S);
                     },
                     +[](Scene& s, Object* o, Str name, lua_State* S) { return CloneChecked(s, o, &name, false, S); },
                     +[](Scene& s, Object* o, Object* into, lua_State* S) {
                       // This form names a target parent and so bypasses CloneChecked; it
                       // therefore asks for room and charges the clone itself.
                       ScriptObjectCaps::RequireRoom(S, ScriptObjectCaps::Kind::SceneObjects, "Scene:CloneObject");
                       return ChargedClone(s, S, s.CloneObject(o, into, "", false, true));
                     },
                     +[](Scene& s, Object* o, lua_State* S) { return CloneChecked(s, o, nullptr, false, S); }))
    .Fn("MoveObject", +[](Scene& s, Object* o, Object* parent) { return MoveFromScript(s, o, parent); })
    .Fn("MoveObjectAfter", +[](Scene& s, Object* o, Object* sibling) { return MoveBesideFromScript(s, o, sibling, true); })
    .Fn("MoveObjectBefore",
        +[](Scene& s, Object* o, Object* sibling) { return MoveBesideFromScript(s, o, sibling, false); })
    .Fn("MoveObjectToRoot",
        +[](Scene& s, Object* o) {
          // Passing the root explicitly gives the checks and the kept world placement of
          // MoveObject. A scene without a root returns false.
          Object* root = s.GetRootObject().get();
          return root ? MoveFromScript(s, o, root) : false;
        })
    .Fn("CanMoveObject", +[](Scene&, Object* o, Object* parent) { return CanMove(o, parent); })
    .Fn("GetComponentById", +[](Scene& s, std::string_view id, lua_State* S) { return ComponentById(s, id, S); })
    .Fn("IsComponentOnePerObject", +[](Scene&, Str typeName) { return Object::IsOnePerObjectTypeName(typeName); })
    .Fn("GetStaticVoxelData", +[](Scene& s, lua_State* S) { return StaticVoxelData(s, S); })
    .Fn("GetActiveCamera", +[](Scene& s, lua_State* S) { return PushComponent(S, s.GetActiveCamera().get()); })
    .Fn("SetActiveCamera",
        +[](Scene& s, const std::shared_ptr<Component>& cam) { SetActiveCameraFromScript(s, cam); })
    .Fn("IsNameValid", +[](Scene&, std::string_view name) { return str::IsValidName(name); })
    .Fn("MakeNameValid", +[](Scene&, std::string_view name) { return SanitizeDisplayName(name); })
    .Fn("GetLogCounters", &GetLogCountersTable)
    .Fn("ResetLogCountersDif", &ResetLogCountersDif)
    .Fn("ResetPrefab",
        +[](Scene& s, Object* o) {
          // Runs first, so a wrong argument raises an error instead of merely returning false.
          CheckPrefabArg(o);
          return s.ResetPrefab(o);
        })
    .Fn("UnpackPrefab",
        +[](Scene&, Object* o) {
          CheckPrefabArg(o);
          // Only the link is cleared; components and children stay as they are. A second call on
          // the same object then fails the check above with "Object is not a prefab".
          o->mPrefabId = Guid();
        })
    // No lighting updater exists in this system: both stay without effect.
    .Fn("RebuildLighting", +[](Scene&) {})
    .Fn("CreateLighting", +[](Scene&, std::string_view, std::string_view) {})
    .Fn("GetProfileScriptsUpdate", +[](Scene&) { return GetProfileScriptsUpdate(); })
    .Fn("SetProfileScriptsUpdate", +[](Scene& s, bool on) { s.SetProfileScriptsUpdate(on); })
    .Fn("GetSimpleStats", &GetSimpleStatsTable)
    .Fn("GetVDRStats", &GetVDRStatsTable)
    .Fn("GetScriptsProfiling", &GetScriptsProfilingTable)
    .Prop(
        "simulationPaused", +[](const Scene&) { return IsPhysicsSimulationPaused(); },
        +[](Scene&, bool paused) { SetPhysicsSimulationPaused(paused); })
    .Prop(
        "simulationSpeed", +[](const Scene&) { return GetPhysicsSimulationSpeed(); },
        +[](Scene&, float v) { SetSimulationSpeed(v); })
    .Prop(
        "gravity", +[](const Scene&) { return GetGravityMagnitude(); }, +[](Scene&, float v) { SetGravityMagnitude(v); });
  // The documentation is filled from the two tables and registered last, once properties and
  // functions are both in it. The spans point at constants that live as long as the program.
  LuaDocClass doc("Scene", true, true, false);
  doc.AddProperties(std::span<const LuaDocPropLine>(kSceneProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kSceneFunctions));
  doc.Register(L);
}

} // namespace ke::scene
