// The script class "Object": transform values, flags, tree, components, the subtree
// searches and statistics scripts use.
#include "Scene/Object.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/Text/StringUtils.h"
#include "Scene/Components.h"
#include "Scene/Scene.h"
#include "Scene/ScriptApiHelpers.h"
#include "Scene/Script.h"
#include "Scene/Transform.h"
#include "Scene/VoxelDataResource.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <span>

namespace ke::scene {

// The name is put in quotes, unlike in the script's __tostring further down: a live object named
// Box prints as Object("Box") here and as Object (Box) there.
std::ostream& operator<<(std::ostream& out, const Object& object)
{
  return out << (object.mDestroyed ? "Destroyed Object(\"" : "Object(\"") << object.mName << "\")";
}

namespace {

using lua::ComponentArray;
using lua::ObjectArray;
using lua::PushComponent;
using Ref = Object::Ref;
using V3 = TVector3<float>;
using Q = TQuaternion<float>;

constexpr uint16_t kLuaFileType = 152;

// The live object's transform; null for a bare object without one.
Transform* Live(Object& o)
{
  // The destroyed check comes before the transform is fetched, so the property accessors built on
  // Read and Write need no check of their own.
  o.ThrowIfDestroyed();
  return o.GetTransform();
}

// Runs f on the transform, or returns the fallback when the object has none. The fallback's type
// also decides the return type, and f's result is converted to it: 0.0f makes the property a
// float, 0.0 a double.
template <typename R, typename F>
R Read(Object& o, R fallback, F&& f)
{
  Transform* t = Live(o);
  return t ? f(*t) : fallback;
}

// Without a transform the write is silently dropped, the counterpart of Read's fallback; a
// destroyed object still throws through Live.
template <typename F>
void Write(Object& o, F&& f)
{
  if (Transform* t = Live(o)) f(*t);
}

// Replaces one world coordinate and keeps the other two: with axis 1 and v = 5, an object at (1,
// 2, 3) goes to (1, 5, 3).
void SetWorldAxis(Object& o, int axis, float v)
{
  Write(o, [&](Transform& t) {
    // The full world position is read and written back, because the single axis cannot be set on
    // the local position when a parent is rotated or scaled.
    V3 p = t.GetWorldPosition();
    (axis == 0 ? p.x : axis == 1 ? p.y : p.z) = v;
    t.SetWorldPosition(p);
  });
}

// Accepts null, and an object outside a scene is not a root; ParentOf relies on both, since the
// parent it passes may be empty.
bool IsSceneRoot(const Object* o)
{
  return o && o->GetScene() && o->GetScene()->GetRootObject().get() == o;
}

// The scene root is hidden from scripts: an object directly below it reports nil as its parent,
// just like one that has no parent at all.
Ref ParentOf(Object& o)
{
  o.ThrowIfDestroyed();
  const Ref& p = o.GetParent();
  return IsSceneRoot(p.get()) ? nullptr : p;
}

// Moves the object below another one while keeping its place in the world: the world values are
// saved, the scene does the move, and the values are then written back under the new parent.
void ScriptSetParent(Object& o, Object* parent)
{
  // Assigning nil detaches by the same call as the script function RemoveParent, but its boolean
  // result is dropped here.
  if (!parent) {
    o.RemoveParent();
    return;
  }
  o.ThrowIfDestroyed();
  // The new parent has not been through ThrowIfDestroyed, so both ends are tested with IsLive
  // before anything changes.
  if (!parent->IsLive() || !o.IsLive())
    throw std::runtime_error("Cannot set specified parent object because object is destroyed");
  // Read before the move, because world values depend on the parent chain and the old chain is
  // gone afterwards. An object without a transform gets neutral values that are not used later.
  Transform* t = o.GetTransform();
  const V3 pos = t ? t->GetWorldPosition() : V3(0, 0, 0);
  const Q rot = t ? t->GetWorldRotation() : Q(0, 0, 0, 1);
  const float scale = t ? t->GetWorldScale() : 1.0f;
  Scene* scene = o.GetScene();
  // The scene performs the move, so an object outside a scene cannot be given a parent this way. A
  // refused move throws before the transform is written.
  if (!scene || !scene->MoveObject(&o, parent)) throw std::runtime_error("Cannot set specified parent object");
  if (t) {
    // The parent has just changed, so the transform is marked dirty before the world setters work
    // with it.
    t->SetDirty();
    t->SetWorldScale(scale);
    t->SetWorldPosition(pos);
    t->SetWorldRotation(rot);
  }
}

// Server-side setter for the client that has authority over the transform; nil counts as 0, which
// is the server itself.
void ScriptSetOwner(Object& o, std::optional<int64_t> value)
{
  o.ThrowIfDestroyed();
  if (!o.GetScene() || !o.GetScene()->IsServer()) throw std::runtime_error("Object.owner can only be set on the server");
  const int64_t v = value.value_or(0);
  // Checked while the value still has 64 bits: narrowed first, 4294967296 would turn into 0 and
  // quietly hand the object to the server.
  if (v < 0 || v > std::numeric_limits<uint32_t>::max())
    throw std::runtime_error("Object.owner must be a nonnegative client id or nil");
  // Returning the object to the server (0) is allowed with an active body. The test stands before
  // the equality check, so even assigning the present nonzero owner throws while the body is
  // active.
  if (v > 0 && o.HasActiveRigidBody()) throw std::runtime_error("Deactivate the RigidBody before assigning Object.owner");
  // An unchanged owner ends here, so no sync path is sent for it.
  if (static_cast<uint32_t>(v) == o.mOwner) return;
  o.SetOwner(static_cast<uint32_t>(v));
  o.SendSyncPath(0);
}

// Like ScriptSetOwner, this refuses to leave server control of the transform while a RigidBody is
// active; AddComponentByName guards the opposite order, where the body comes second.
void ScriptSetReceiveTransform(Object& o, bool v)
{
  o.ThrowIfDestroyed();
  // Only switching off is refused; switching the flag on is allowed whatever the body does.
  if (!v && o.HasActiveRigidBody())
    throw std::runtime_error("Deactivate the RigidBody before disabling Object.receiveTransform");
  o.mReceiveTransform = v;
}

void ScriptSetName(Object& o, const std::string& name)
{
  o.ThrowIfDestroyed();
  // Tested before SetName runs, so a refused name leaves the old one in place.
  if (!str::IsValidName(name))
    throw std::runtime_error("Specified name is not valid. See naming restrictions in manual.");
  o.SetName(name);
}

// --- Subtree walks (explicit stacks: script-built chains may be deep) ---

// Pre-order from o: destroyed objects are skipped with their subtrees, and inactive ones
// too unless includeInactive. visit returns false to stop.
template <typename F>
void Walk(Object& o, bool includeInactive, F&& visit)
{
  // The stack holds raw pointers, and the child list is read after visit returns. A visitor must
  // therefore not destroy objects or change the tree; the ones in use here only compare and
  // collect.
  std::vector<Object*> stack{&o};
  while (!stack.empty()) {
    Object* cur = stack.back();
    stack.pop_back();
    // The test is made on each popped object, the start included: starting at an inactive object
    // without includeInactive visits nothing. It reads the object's own flag, so inactive
    // ancestors above the start do not matter.
    if (cur->mDestroyed || (!includeInactive && !cur->mActive)) continue;
    // A false from visit ends the whole walk, not just the current subtree.
    if (!visit(*cur)) return;
    const auto& children = cur->GetChildren();
    // Pushed in reverse because the last entry is popped first: with children A and B, B goes in
    // before A, so A and all below it are visited before B.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (*it) stack.push_back(it->get());
  }
}

// The match is exact, including upper and lower case; a name that belongs to no type is not an
// error and simply matches nothing.
bool IsType(const Component& c, const std::string& typeName) { return typeName == KETypeGetName(c.GetType()); }

// Returns the first match in Walk's order, so a component on the object itself comes before one on
// a child, and within one object the component list decides.
lb::StackResults ComponentWithChildren(Object& o, const std::string& typeName, bool includeInactive, lua_State* L)
{
  o.ThrowIfDestroyed();
  const Component* found = nullptr;
  Walk(o, includeInactive, [&](Object& cur) {
    for (const auto& c : cur.GetComponents())
      if (c && IsType(*c, typeName)) {
        // A raw pointer is enough, as it goes to Lua right after the walk and nothing in between
        // removes components.
        found = c.get();
        return false;
      }
    // Nothing matched on this object, so the walk goes on to its children.
    return true;
  });
  return PushComponent(L, found);
}

// Collects every match instead of stopping at the first; the table follows Walk's order, and an
// object with several components of the type contributes all of them.
lb::Table ComponentsWithChildren(Object& o, const std::string& typeName, bool includeInactive, lua_State* L)
{
  o.ThrowIfDestroyed();
  std::vector<Component*> found;
  Walk(o, includeInactive, [&](Object& cur) {
    for (const auto& c : cur.GetComponents())
      if (c && IsType(*c, typeName)) found.push_back(c.get());
    return true;
  });
  return ComponentArray(L, found);
}

Ref FindObjectWithChildren(Object& o, const lb::Object& find, bool includeInactive)
{
  o.ThrowIfDestroyed();
  std::optional<std::string> name;
  Object* target = nullptr;
  // The Lua type is tested rather than tried as a conversion, so a number is not taken for a name:
  // 5 does not find an object called "5".
  if (find.Type() == LUA_TSTRING)
    name = find.As<std::string>();
  else if (find.Is<Object*>())
    target = find.As<Object*>();
  // A value that is neither a string nor an object gives nil rather than an error. An empty string
  // still counts as a name, because the optional holds a value.
  if (!name && !target) return nullptr;
  Ref result;
  Walk(o, includeInactive, [&](Object& cur) {
    // Names are compared exactly and the first match wins. For an object the pointers are
    // compared, so a search for one outside this subtree gives nil and the call doubles as a
    // containment test.
    if (name ? cur.mName == *name : &cur == target) {
      // The owning reference is taken here, so the result keeps the object alive until it reaches
      // the script.
      result = cur.GetSelf();
      return false;
    }
    return true;
  });
  return result;
}

// Looks at the object's own component list and returns the first script of that name in list
// order, or null. It does not check for destroyed objects; callers do that first.
std::shared_ptr<Script> FirstScriptNamed(const Object& o, const std::string& name)
{
  for (const auto& c : o.GetComponents())
    if (c && c->GetType() == Script::kType) {
      // The type was compared just before, which makes the unchecked cast valid.
      auto s = std::static_pointer_cast<Script>(c);
      if (s->GetName() == name) return s;
    }
  return nullptr;
}

// The own scripts first, then each child's subtree in order; a match below the start
// whose instance is nil ends only that child's search.
lb::Object FindScriptWithChildren(Object& o, const std::string& name)
{
  o.ThrowIfDestroyed();
  // A match on the start is final: its instance is returned even if it is nil, and no descendant
  // is searched.
  if (auto s = FirstScriptNamed(o, name)) return s->GetInstance();
  std::vector<Object*> stack;
  for (auto it = o.GetChildren().rbegin(); it != o.GetChildren().rend(); ++it)
    if (*it) stack.push_back(it->get());
  while (!stack.empty()) {
    Object* cur = stack.back();
    stack.pop_back();
    // Destroyed objects are dropped with their subtrees, but the active flag is not read, so
    // scripts on inactive objects are found as well.
    if (cur->mDestroyed) continue;
    if (auto s = FirstScriptNamed(*cur, name)) {
      if (s->GetInstance().Valid()) return s->GetInstance();
      // Skips the children of this object only; what is already on the stack, such as its later
      // siblings, is still searched.
      continue;
    }
    for (auto it = cur->GetChildren().rbegin(); it != cur->GetChildren().rend(); ++it)
      if (*it) stack.push_back(it->get());
  }
  return {};
}

double VoxelVolumeOf(Object& o)
{
  auto* vd = static_cast<VoxelData*>(o.GetVoxelData());
  // An object without voxel data, or with voxel data that has no resource yet, adds nothing to a
  // sum.
  return vd && vd->mResource ? static_cast<double>(vd->mResource->GetVolume()) : 0.0;
}

// The start always counts; a descendant with the stop script is left out with its
// subtree. Active and destroyed flags are not consulted.
double VolumeWithChildren(Object& o, const std::string& stop)
{
  o.ThrowIfDestroyed();
  double total = VoxelVolumeOf(o);
  std::vector<Object*> stack;
  for (auto it = o.GetChildren().rbegin(); it != o.GetChildren().rend(); ++it)
    if (*it) stack.push_back(it->get());
  while (!stack.empty()) {
    Object* cur = stack.back();
    stack.pop_back();
    // Tested before the volume is added. Example: the start has 10, child A has the stop script, 5
    // of its own and a grandchild of 3, and child B has 2; A and its grandchild are left out, and
    // the total is 12.
    if (cur->HasScript(stop)) continue;
    total += VoxelVolumeOf(*cur);
    for (auto it = cur->GetChildren().rbegin(); it != cur->GetChildren().rend(); ++it)
      if (*it) stack.push_back(it->get());
  }
  return total;
}

// Formats the script traffic as bytes / count for each direction: 2048 bytes in 3 and 512 bytes in
// 1 give "in: 2048 / 3 out: 512 / 1".
std::string NetworkFlow(Object& o)
{
  o.ThrowIfDestroyed();
  uint64_t inBytes = 0, inCount = 0, outBytes = 0, outCount = 0;
  o.AccumulateScriptNetStats(inBytes, inCount, outBytes, outCount);
  // Without traffic the text is empty, so a caller can test for that instead of parsing zeros.
  if (inBytes == 0 && inCount == 0 && outBytes == 0 && outCount == 0) return {};
  // The byte totals pass through float, which holds whole numbers exactly up to 16777216; beyond
  // that the printed bytes can be rounded, while the counts stay exact.
  return "in: " + str::FloatToString(static_cast<float>(inBytes), 0) + " / " + std::to_string(inCount) +
         " out: " + str::FloatToString(static_cast<float>(outBytes), 0) + " / " + std::to_string(outCount);
}

std::string ScriptUpdateTime(Object& o)
{
  o.ThrowIfDestroyed();
  const double total = o.GetScriptUpdateTime();
  if (total <= 0.0) return {};
  // Scaled by a million and rounded to a whole number: 0.0015 gives 1500. A positive total below
  // half a millionth rounds to 0, which differs from the empty text for no time at all.
  return str::FloatToString(static_cast<float>(std::llround(total * 1000000.0)), 0);
}

// --- Components ---

lb::StackResults ScriptAddScript(Object& o, const lb::Object& luaFile, std::optional<bool> sync, lua_State* L)
{
  o.ThrowIfDestroyed();
  // The argument is converted before AddScript runs, so one that throws here does not leave a new
  // component behind.
  const std::shared_ptr<Asset> asset = Lua::GetAssetArg(luaFile, kLuaFileType);
  auto script = std::static_pointer_cast<Script>(o.AddScript());
  if (!script) return PushComponent(L, nullptr);
  script->SetLuaFileAsset(asset);
  // The file has to be set before Compile, and Attach is reached only once the compile has
  // succeeded.
  if (!script->Compile()) throw std::runtime_error("Script compile failed");
  script->Attach();
  // Sync to clients is decided on the server; elsewhere the sync argument has no effect.
  if (Scene* scene = o.GetScene(); scene && scene->IsServer()) {
    // A missing argument means true. The flag is stored before the registration that follows, and
    // with false no registration is made.
    script->SetSyncToClients(sync.value_or(true));
    if (sync.value_or(true)) script->UpdateSyncRegistration(0);
  }
  return PushComponent(L, script.get());
}

// An object may get several meshes, so nothing is checked for duplicates, unlike for voxel data
// and cameras.
std::shared_ptr<Component> ScriptAddMesh(Object& o)
{
  o.ThrowIfDestroyed();
  auto mesh = o.AddMesh();
  // The object only stores the component; the scene has to be told separately, with the same call
  // NotifySceneOfComponents makes for a loaded tree.
  if (mesh && o.GetScene()) o.GetScene()->OnMeshAdded(mesh);
  return mesh;
}

std::shared_ptr<Component> ScriptAddVoxelData(Object& o)
{
  o.ThrowIfDestroyed();
  // An object has at most one VoxelData, so a second request throws before anything is added.
  if (o.GetVoxelData()) throw std::runtime_error("Object has VoxelData already");
  auto vd = o.AddVoxelData();
  // Outside a scene the component is added without this call; NotifySceneOfComponents makes it
  // when the tree is handed over.
  if (vd && o.GetScene()) o.GetScene()->OnVoxelDataChanged(static_cast<VoxelData*>(vd.get()));
  return vd;
}

std::shared_ptr<Component> ScriptAddCamera(Object& o)
{
  o.ThrowIfDestroyed();
  // Limits an object to one camera; the check precedes the add, so a refusal changes nothing.
  if (o.FindComponentOfType(Camera::kType)) throw std::runtime_error("Object has camera already");
  return o.AddCamera();
}

// Creates a component from its type name. Mesh, VoxelData and Camera go through the helpers above,
// so the generic call applies the same checks and scene notices as the dedicated functions.
std::shared_ptr<Component> AddComponentByName(Object& o, const std::string& type)
{
  o.ThrowIfDestroyed();
  if (type == "Mesh") return ScriptAddMesh(o);
  if (type == "VoxelData") return ScriptAddVoxelData(o);
  if (type == "Camera") return ScriptAddCamera(o);
  // This adds a bare script: no file is set, and it is neither compiled nor attached, in contrast
  // to ScriptAddScript.
  if (type == "Script") return o.AddScript();
  if (type == "RigidBody") {
    // The other half of the rule in ScriptSetOwner and ScriptSetReceiveTransform: with a client
    // owner, or with receiveTransform off, no body can be added.
    if (o.mOwner != 0 || !o.mReceiveTransform)
      throw std::runtime_error("Clear Object.owner and enable Object.receiveTransform before adding a RigidBody");
    if (o.HasRigidBody()) throw std::runtime_error("Object has RigidBody already");
    auto body = o.AddRigidBody();
    // The scene learns of the body only after the object holds it, and only if there is a scene.
    if (body && o.GetScene()) o.GetScene()->OnRigidBodyAdded(static_cast<RigidBody*>(body.get()));
    return body;
  }
  if (type == "PointLight") return o.AddPointLight();
  if (type == "Particles") return o.AddParticles();
  // Reached for any name not listed above, including one in the wrong case such as "mesh".
  throw std::runtime_error("Unknown component type: " + type);
}

lb::StackResults Pushed(lua_State* L, const std::shared_ptr<Component>& c) { return PushComponent(L, c.get()); }

bool RemoveComponentArg(Object& o, const lb::Object& arg, lua_State* L)
{
  // A string names a type to remove; any other value is treated as a component reference.
  if (arg.Type() == LUA_TSTRING) return o.RemoveComponentByTypeName(arg.As<std::string>());
  // The guard restores the Lua stack on every way out, including an exception from the calls
  // below.
  lb::StackGuard guard(L);
  arg.Push(L);
  // lua_gettop gives the absolute index of the value just pushed, which stays right even if the
  // callee pushes more.
  return o.RemoveComponent(L, lua_gettop(L));
}

bool MoveComponentBeforeArg(Object& o, const lb::Object& a, const lb::Object& b, lua_State* L)
{
  o.ThrowIfDestroyed();
  lb::StackGuard guard(L);
  a.Push(L);
  b.Push(L);
  // a was pushed first, so it lies at -2 and b at -1; swapping the pushes would reverse the move.
  Component* ca = Object::ComponentFromScriptValue(L, -2);
  Component* cb = Object::ComponentFromScriptValue(L, -1);
  // A value that is not a component gives false rather than an error, and the null tests keep
  // MoveComponentBefore from getting a null pointer.
  return ca && cb && o.MoveComponentBefore(ca, cb);
}

// Searches this object alone, in list order, without descending. It serves both GetComponentByType
// and GetComponent, so the two script names behave alike.
lb::StackResults ComponentByType(Object& o, const std::string& typeName, lua_State* L)
{
  o.ThrowIfDestroyed();
  for (const auto& c : o.GetComponents())
    if (c && IsType(*c, typeName)) return PushComponent(L, c.get());
  return PushComponent(L, nullptr);
}

// Behind both GetComponentsByType and GetComponents; gathers the matches on this object in list
// order, and the list is empty when there are none.
lb::Table ComponentsByType(Object& o, const std::string& typeName, lua_State* L)
{
  o.ThrowIfDestroyed();
  std::vector<Component*> found;
  for (const auto& c : o.GetComponents())
    if (c && IsType(*c, typeName)) found.push_back(c.get());
  return ComponentArray(L, found);
}

// Takes a pointer rather than a reference so that a null object can be answered with this
// function's own error.
void DestroyFromScript(Object* o)
{
  if (!o || !o->GetScene()) throw std::runtime_error("Invalid object");
  // A teardown (a script's Detach while its scene closes) may destroy what is already
  // going: that is no error.
  if (o->mBeingDestroyed && !o->mDestroyed) return;
  // Stands after the return above, so a destroy during teardown is ignored, while one on an object
  // already gone is an error.
  o->ThrowIfDestroyed();
  o->GetScene()->DestroyObject(o);
}

int64_t RefCount(const Object& o)
{
  // Without a self reference there is nothing to count.
  if (!o.mSelf) return 0;
  // The copy is counted too. An object held by its own mSelf and its parent's child list reports
  // 3: those two and this temporary.
  const Ref temporary = o.mSelf;
  return temporary.use_count();
}

// Every row describes a property bound in LuaReg, so a change there belongs here too. The size is
// written out: a row too many does not compile, while a row too few leaves an empty entry at the
// end.
constexpr std::array<LuaDocPropLine, 31> kObjectProperties = {{
    {"pos : Vec3", "World position of the object."},
    {"posX : float", "X component of world position of the object."},
    {"posY : float", "Y component of world position of the object."},
    {"posZ : float", "Z component of world position of the object."},
    {"rot : Quat", "World rotation of the object as quaternion."},
    {"eulerRot : Vec3", "World rotation of the object as Euler angles in degrees."},
    {"scale : float", "World uniform scale of the object."},
    {"localPos : Vec3", "Local position of the object relative to its parent."},
    {"localRot : Quat", "Local rotation of the object relative to its parent as quaternion."},
    {"localEulerRot : Vec3", "Local rotation of the object relative to its parent as Euler angles in degrees."},
    {"localScale : float", "Local uniform scale of the object relative to its parent."},
    {"right : Vec3 : readonly", "Right direction vector of the object in world space."},
    {"up : Vec3 : readonly", "Up direction vector of the object in world space."},
    {"forward : Vec3 : readonly", "Forward direction vector of the object in world space."},
    {"transformFingerprint : number : readonly",
     "64-bit value that changes when the object's world position, rotation, or scale change \xE2\x80\x94 including "
     "motion caused by an ancestor moving. Useful for cheap change detection."},
    {"name : string", "Name of the object."},
    {"active : boolean", "Whether the object is active."},
    {"activeInHierarchy : boolean : readonly",
     "Whether the object is active in the hierarchy (considering parent objects)."},
    {"save : boolean", "Whether the object should be saved with the scene."},
    {"owner : integer",
     "Transform authority: 0 = server, >0 = owning client id. Server-write only; nil clears ownership. KE handles "
     "transform authority and synchronization. Deactivate the RigidBody first."},
    {"receiveTransform : boolean",
     "Use server voxel transforms on this client (default true). False allows local animation without sending "
     "transforms. KE handles the ownership override. Deactivate the RigidBody first."},
    {"isDestroyed : boolean : readonly", "Whether the object has been destroyed."},
    {"id : string : readonly", "Unique identifier (UID) of the object."},
    {"parent : Object?", "Parent object in the scene hierarchy."},
    {"children : Object[] : readonly", "List of child objects in the scene hierarchy."},
    {"subtreeVersion : integer : readonly",
     "Monotonic counter bumped on this object and all of its ancestors whenever a child is added, removed, or "
     "reordered anywhere in its subtree (parent/unparent/reorder). Does NOT change for transform edits (use "
     "transformFingerprint) or component add/remove. Cheap O(1) check for invalidating caches derived from the child "
     "hierarchy, e.g. WithChildren()."},
    {"siblingIndex : integer", "Index of the object among its siblings."},
    {"isPrefabObject : boolean : readonly", "Whether the object is part of a prefab."},
    {"components : Component[] : readonly", "List of components attached to the object."},
    {"voxelData : VoxelData? : readonly",
     "VoxelData component of the object. Can be the static one (check .static) - then .data is always nil."},
    {"rigidBody : RigidBody? : readonly", "RigidBody component of the object."},
}};

// Columns are name, parameters, result and description. A question mark on a parameter marks it as
// optional, matching the std::optional arguments in LuaReg; the array size has to follow the
// number of rows.
constexpr std::array<LuaDocFnLine, 30> kObjectFunctions = {{
    {"LocalToWorld", "point : Vec3", "Vec3", ""},
    {"WorldToLocal", "point : Vec3", "Vec3", ""},
    {"LocalToWorldVec", "vec : Vec3", "Vec3", ""},
    {"WorldToLocalVec", "vec : Vec3", "Vec3", ""},
    {"LookAt", "pos : Vec3, up : Vec3?", "", ""},
    {"GetChild", "name : string", "Object?", ""},
    {"AddScript", "luaFile : Asset, sync : boolean?", "Script", ""},
    {"AddMesh", "", "Mesh", ""},
    {"AddVoxelData", "", "VoxelData?", ""},
    {"AddCamera", "", "Camera", ""},
    {"RemoveParent", "", "boolean", ""},
    {"RemoveComponent", "component : Component | string", "boolean", ""},
    {"GetComponentByType", "typeName : string", "Component?", ""},
    {"GetComponentsByType", "typeName : string", "Component[]", ""},
    {"GetComponent", "typeName : string", "Component?", ""},
    {"GetComponents", "typeName : string", "Component[]", ""},
    {"AddComponent", "componentType : string", "Component", ""},
    {"MoveComponentBefore", "component : Component, before : Component", "boolean",
     "Reorders component to sit before the 'before' component in this object's component list. Returns false if "
     "either argument is not a component of this object."},
    {"WithChildren", "includeInactive : boolean?", "Object[]", ""},
    {"FindScript", "name : string", "ScriptInstance", ""},
    {"FindScriptWithChildren", "name : string", "ScriptInstance",
     "Recursively search this object and all descendants; return the first script with the given name."},
    {"FindObjectWithChildren", "find : string | Object, includeInactive : boolean?", "Object?",
     "Recursively search this object and all descendants; return the first object matching by name (string) or by "
     "identity (Object). Defaults to includeInactive=true."},
    {"GetComponentWithChildren", "typeName : string, includeInactive : boolean?", "Component?",
     "Recursively search this object and all descendants; return the first component of the given type."},
    {"GetComponentsWithChildren", "typeName : string, includeInactive : boolean?", "Component[]",
     "Recursively collect all components of the given type from this object and all descendants."},
    {"HasScript", "name : string", "boolean", ""},
    {"GetVolumeWithChildren", "stopIfChildObjHasScript : string", "float", ""},
    {"GetNetworkFlow", "", "string", ""},
    {"GetScriptUpdateTime", "", "string", ""},
    {"GetRefCount", "", "integer", ""},
    {"Destroy", "", "",
     "Destroys this object including all its children and components - shorthand for Scene:DestroyObject(obj). "
     "Errors if the object is nil or already destroyed; an object being destroyed is left to its teardown."},
}};

// "__tostring" and "preserveOnLuaReset" are bound without entries; the binding check
// knows them.
constexpr std::array<LuaDocFnLine, 1> kObjectOperators = {{
    {"__eq", "a: Object, b: Object", "bool", "True if both reference the same instance."},
}};

} // namespace

void Object::LuaReg(lua_State* L)
{
  using Str = const std::string&;
  // The unary plus on the lambdas below turns each into a plain function pointer, so none can
  // capture anything; a binding that needs the Lua state takes it as a parameter.
  auto ut = Lua::NewUsertype<Object>(L, "Object", kType);
  ut.Prop(
        "pos", +[](Object& o) { return Read(o, V3(0, 0, 0), [](Transform& t) { return t.GetWorldPosition(); }); },
        +[](Object& o, const V3& v) { Write(o, [&](Transform& t) { t.SetWorldPosition(v); }); })
      .Prop(
          "posX", +[](Object& o) { return Read(o, 0.0f, [](Transform& t) { return t.GetPosX(); }); },
          +[](Object& o, float v) { SetWorldAxis(o, 0, v); })
      .Prop(
          "posY", +[](Object& o) { return Read(o, 0.0f, [](Transform& t) { return t.GetPosY(); }); },
          +[](Object& o, float v) { SetWorldAxis(o, 1, v); })
      .Prop(
          "posZ", +[](Object& o) { return Read(o, 0.0f, [](Transform& t) { return t.GetPosZ(); }); },
          +[](Object& o, float v) { SetWorldAxis(o, 2, v); })
      .Prop(
          "rot", +[](Object& o) { return Read(o, Q(0, 0, 0, 1), [](Transform& t) { return t.GetWorldRotation(); }); },
          +[](Object& o, const Q& q) { Write(o, [&](Transform& t) { t.SetWorldRotation(q); }); })
      .Prop(
          "eulerRot", +[](Object& o) { return Read(o, V3(0, 0, 0), [](Transform& t) { return t.GetEulerAngles(); }); },
          +[](Object& o, const V3& v) { Write(o, [&](Transform& t) { t.SetEulerRot(v); }); })
      .Prop(
          "scale", +[](Object& o) { return Read(o, 1.0f, [](Transform& t) { return t.GetWorldScale(); }); },
          +[](Object& o, float v) { Write(o, [&](Transform& t) { t.SetWorldScale(v); }); })
      .Prop(
          "localPos", +[](Object& o) { return Read(o, V3(0, 0, 0), [](Transform& t) { return t.GetLocalPos(); }); },
          +[](Object& o, const V3& v) { Write(o, [&](Transform& t) { t.SetLocalPos(v); }); })
      .Prop(
          "localRot", +[](Object& o) { return Read(o, Q(0, 0, 0, 1), [](Transform& t) { return t.GetLocalRot(); }); },
          +[](Object& o, const Q& q) { Write(o, [&](Transform& t) { t.SetLocalRot(q); }); })
      .Prop(
          "localEulerRot",
          +[](Object& o) { return Read(o, V3(0, 0, 0), [](Transform& t) { return t.GetLocalEulerAngles(); }); },
          +[](Object& o, const V3& v) { Write(o, [&](Transform& t) { t.SetLocalEulerRot(v); }); })
      .Prop(
          "localScale", +[](Object& o) { return Read(o, 1.0f, [](Transform& t) { return t.mLocalScale; }); },
          +[](Object& o, float v) { Write(o, [&](Transform& t) { t.SetLocalScale(v); }); })
      .Readonly("right", +[](Object& o) { return Read(o, V3(1, 0, 0), [](Transform& t) { return t.GetRight(); }); })
      .Readonly("up", +[](Object& o) { return Read(o, V3(0, 1, 0), [](Transform& t) { return t.GetUp(); }); })
      .Readonly("forward", +[](Object& o) { return Read(o, V3(0, 0, -1), [](Transform& t) { return t.GetForward(); }); })
      .Readonly("transformFingerprint",
                +[](Object& o) { return Read(o, 0.0, [](Transform& t) { return t.GetTransformFingerprint(); }); })
      .Prop(
          "name",
          +[](const Object& o) {
            // Accessors that read a field directly bypass Live and so check for themselves. Only
            // isDestroyed goes without, since a script has to be able to ask it of a destroyed
            // object.
            o.ThrowIfDestroyed();
            return o.mName;
          },
          +[](Object& o, Str v) { ScriptSetName(o, v); })
      .Prop(
          "active",
          +[](const Object& o) {
            o.ThrowIfDestroyed();
            return o.mActive;
          },
          +[](Object& o, bool v) {
            o.ThrowIfDestroyed();
            // Changes the object's own flag only; the children keep theirs, and the effect of
            // ancestors shows in activeInHierarchy.
            o.mActive = v;
          })
      .Readonly("activeInHierarchy",
                +[](const Object& o) {
                  o.ThrowIfDestroyed();
                  return o.IsActiveInHierarchy();
                })
      .Prop(
          "save",
          +[](const Object& o) {
            o.ThrowIfDestroyed();
            return o.mSave;
          },
          +[](Object& o, bool v) {
            o.ThrowIfDestroyed();
            o.mSave = v;
          })
      .Prop(
          "preserveOnLuaReset",
          +[](const Object& o) {
            o.ThrowIfDestroyed();
            return o.mPreserveOnLuaReset;
          },
          +[](Object& o, bool v) {
            o.ThrowIfDestroyed();
            o.mPreserveOnLuaReset = v;
          })
      .Prop(
          "owner",
          +[](const Object& o) {
            o.ThrowIfDestroyed();
            // Widened to 64 bits so that client ids above 2147483647 still reach the script as
            // positive numbers.
            return static_cast<int64_t>(o.mOwner);
          },
          +[](Object& o, std::optional<int64_t> v) { ScriptSetOwner(o, v); })
      .Prop(
          "receiveTransform",
          +[](const Object& o) {
            o.ThrowIfDestroyed();
            return o.mReceiveTransform;
          },
          +[](Object& o, bool v) { ScriptSetReceiveTransform(o, v); })
      .Readonly("isDestroyed", +[](const Object& o) { return o.mDestroyed; })
      .Readonly("id",
                +[](Object& o) {
                  o.ThrowIfDestroyed();
                  // GetUid draws an id if the object has none yet, so reading this property can
                  // change the object; that is why it takes a non-const reference.
                  return o.GetUid().ToString();
                })
      .Prop("parent", +[](Object& o) { return ParentOf(o); }, +[](Object& o, Object* p) { ScriptSetParent(o, p); })
      .Readonly("children",
                +[](Object& o, lua_State* S) {
                  o.ThrowIfDestroyed();
                  return ObjectArray(S, o.GetChildren());
                })
      .Readonly("subtreeVersion",
                +[](const Object& o) {
                  o.ThrowIfDestroyed();
                  return o.mSubtreeVersion;
                })
      .Prop(
          "siblingIndex",
          +[](const Object& o) {
            o.ThrowIfDestroyed();
            return o.GetSiblingIndex();
          },
          +[](Object& o, int32_t i) {
            o.ThrowIfDestroyed();
            o.SetSiblingIndex(i);
          })
      .Readonly("isPrefabObject",
                +[](const Object& o) {
                  o.ThrowIfDestroyed();
                  // Being part of a prefab is not stored as a flag but follows from a prefab id
                  // being present.
                  return !o.mPrefabId.IsEmpty();
                })
      .Readonly("components",
                +[](Object& o, lua_State* S) {
                  o.ThrowIfDestroyed();
                  // Empty entries are left out, so they do not reach the script's array.
                  std::vector<Component*> all;
                  for (const auto& c : o.GetComponents())
                    if (c) all.push_back(c.get());
                  return ComponentArray(S, all);
                })
      .Readonly("voxelData",
                +[](Object& o, lua_State* S) {
                  o.ThrowIfDestroyed();
                  return PushComponent(S, o.GetVoxelData());
                })
      .Readonly("rigidBody", +[](Object& o, lua_State* S) {
        o.ThrowIfDestroyed();
        return PushComponent(S, o.GetRigidBody());
      });

  // For these four conversions the fallback is the argument itself: an object without a transform
  // returns the point or vector unchanged.
  ut.Fn("LocalToWorld",
        +[](Object& o, const V3& p) { return Read(o, p, [&](Transform& t) { return t.LocalToWorld(p); }); })
    .Fn("WorldToLocal",
        +[](Object& o, const V3& p) { return Read(o, p, [&](Transform& t) { return t.WorldToLocal(p); }); })
    .Fn("LocalToWorldVec",
        +[](Object& o, const V3& v) { return Read(o, v, [&](Transform& t) { return t.LocalToWorldVec(v); }); })
    .Fn("WorldToLocalVec",
        +[](Object& o, const V3& v) { return Read(o, v, [&](Transform& t) { return t.WorldToLocalVec(v); }); })
    .Fn("LookAt",
        +[](Object& o, const V3& p, std::optional<V3> up) {
          // Without an up vector the world's Y axis is used.
          Write(o, [&](Transform& t) { t.LookAt(p, up.value_or(V3(0, 1, 0))); });
        })
    .Fn("GetChild",
        +[](Object& o, Str name) -> Ref {
          o.ThrowIfDestroyed();
          // Looks at direct children only and returns the first with that name; inactive children
          // are found as well.
          for (const auto& c : o.GetChildren())
            if (c && c->mName == name) return c;
          return nullptr;
        })
    .Fn("RemoveParent", +[](Object& o) { return o.RemoveParent(); })
    .Fn("WithChildren",
        +[](Object& o, std::optional<bool> includeInactive, lua_State* S) {
          o.ThrowIfDestroyed();
          std::vector<Ref> out;
          // The object itself comes first, then its descendants: with children A (holding A1) and
          // B the order is object, A, A1, B. Inactive objects are left out by default, so an
          // inactive start gives an empty table.
          Walk(o, includeInactive.value_or(false), [&](Object& cur) {
            // Owning references are collected, so the objects stay alive while the table is built.
            out.push_back(cur.GetSelf());
            return true;
          });
          return ObjectArray(S, out);
        })
    .Fn("AddScript",
        +[](Object& o, const lb::Object& file, std::optional<bool> sync, lua_State* S) {
          return ScriptAddScript(o, file, sync, S);
        })
    .Fn("AddMesh", +[](Object& o, lua_State* S) { return Pushed(S, ScriptAddMesh(o)); })
    .Fn("AddVoxelData", +[](Object& o, lua_State* S) { return Pushed(S, ScriptAddVoxelData(o)); })
    .Fn("AddCamera", +[](Object& o, lua_State* S) { return Pushed(S, ScriptAddCamera(o)); })
    .Fn("AddComponent",
        +[](Object& o, Str type, lua_State* S) {
          using K = ScriptObjectCaps::Kind;
          // Particle systems are the one type counted against script limits here; other names go
          // straight to AddComponentByName.
          const bool system = type == "Particles";
          ScriptObjectCaps::Charge slots;
          if (system) {
            // Room for the system and its slots is dealt with before the component is made, so a
            // limit that throws leaves the object as it was.
            ScriptObjectCaps::RequireRoom(S, K::ParticleSystems, "Object:AddComponent");
            // A new system's pool holds its default maximum.
            slots = ScriptObjectCaps::Take(S, K::ParticleSlots, Particles::kDefaultMaxParticles, "Object:AddComponent");
          }
          std::shared_ptr<Component> made = AddComponentByName(o, type);
          // The charges are stored only if a component was made and this Lua state has caps.
          if (system && made && ScriptObjectCaps::Of(S)) {
            made->mScriptCharge = ScriptObjectCaps::Take(S, K::ParticleSystems, 1, "Object:AddComponent");
            // The slot charge moves from the local into the component, so from then on it lives as
            // long as the component does. The type test guards the cast.
            if (made->GetType() == Particles::kType) static_cast<Particles&>(*made).mSlotCharge = std::move(slots);
          }
          return Pushed(S, made);
        })
    .Fn("RemoveComponent", +[](Object& o, const lb::Object& arg, lua_State* S) { return RemoveComponentArg(o, arg, S); })
    .Fn("MoveComponentBefore",
        +[](Object& o, const lb::Object& a, const lb::Object& b, lua_State* S) { return MoveComponentBeforeArg(o, a, b, S); })
    .Fn("GetComponentByType", +[](Object& o, Str type, lua_State* S) { return ComponentByType(o, type, S); })
    .Fn("GetComponent", +[](Object& o, Str type, lua_State* S) { return ComponentByType(o, type, S); })
    .Fn("GetComponentsByType", +[](Object& o, Str type, lua_State* S) { return ComponentsByType(o, type, S); })
    .Fn("GetComponents", +[](Object& o, Str type, lua_State* S) { return ComponentsByType(o, type, S); })
    .Fn("GetComponentWithChildren",
        +[](Object& o, Str type, std::optional<bool> inactive, lua_State* S) {
          // Inactive objects are skipped unless the script asks for them.
          return ComponentWithChildren(o, type, inactive.value_or(false), S);
        })
    .Fn("GetComponentsWithChildren",
        +[](Object& o, Str type, std::optional<bool> inactive, lua_State* S) {
          return ComponentsWithChildren(o, type, inactive.value_or(false), S);
        })
    .Fn("FindScript",
        +[](Object& o, Str name) -> lb::Object {
          o.ThrowIfDestroyed();
          auto s = FirstScriptNamed(o, name);
          // A missing script and one without an instance look the same to the caller: both give an
          // empty value.
          return s ? s->GetInstance() : lb::Object();
        })
    .Fn("FindScriptWithChildren", +[](Object& o, Str name) { return FindScriptWithChildren(o, name); })
    .Fn("FindObjectWithChildren",
        +[](Object& o, const lb::Object& find, std::optional<bool> inactive) {
          // Inactive objects are included by default, unlike in WithChildren and the component
          // searches, where leaving out the argument skips them.
          return FindObjectWithChildren(o, find, inactive.value_or(true));
        })
    .Fn("HasScript",
        +[](Object& o, Str name) {
          o.ThrowIfDestroyed();
          return o.HasScript(name);
        })
    .Fn("GetVolumeWithChildren", +[](Object& o, Str stop) { return VolumeWithChildren(o, stop); })
    .Fn("GetNetworkFlow", +[](Object& o) { return NetworkFlow(o); })
    .Fn("GetScriptUpdateTime", +[](Object& o) { return ScriptUpdateTime(o); })
    .Fn("GetRefCount", +[](const Object& o) { return RefCount(o); })
    .Fn("Destroy", +[](Object* o) { DestroyFromScript(o); })
    .Meta("__eq", +[](const Object& a, const Object& b) { return a.mSelf.get() == b.mSelf.get(); })
    .Meta("__tostring", +[](const Object& o) {
      // Works without a destroyed check, so a script can still print an object that is gone, as in
      // Destroyed Object (Box).
      return (o.mDestroyed ? "Destroyed Object (" : "Object (") + o.mName + ")";
    });

  LuaDocClass doc("Object", true, true, false);
  doc.AddProperties(std::span<const LuaDocPropLine>(kObjectProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kObjectFunctions));
  doc.AddOperators(std::span<const LuaDocFnLine>(kObjectOperators));
  // Register comes last, once the three tables have been added to the description.
  doc.Register(L);
}

} // namespace ke::scene
