// The voxel query script classes: Filter, Hit, VVCollision, Overlap and PhysSimEvent.
#include "Scene/VoxelApi/VoxelApiLua.h"

#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaBindArray.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/Script.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Shape.h"
#include "Scene/VoxelApi/VoxelQuery.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ke::scene {

namespace {

using V3 = const TVector3<float>&;

// The query's answer as scripts get it: an empty table, or the hit at index 1.
lb::Object ResultTable(lua_State* L, const std::optional<Hit>& hit)
{
  // The span looks straight at the value inside the optional, so `hit` has to outlive the ArrayOf
  // call. A length of 1 puts the hit at index 1, and a missing hit gives a length of 0, so a miss
  // still reaches the script as a table.
  return lb::ArrayOf(L, hit ? std::span<const Hit>(&*hit, 1) : std::span<const Hit>());
}

// Chooses between two causes. On a server raycast the field was just not requested, so the text
// names both ways to ask for it: "normal" with "WithNormal" and "readNormal" yields
// ":WithNormal()" and "readNormal=true". For other hits there is nothing to request. It never
// returns, which lets the getters read the field right after the call.
[[noreturn]] void RaiseNotRead(const Hit& h, const char* field, const char* method, const char* option)
{
  if (h.fromServerRaycast)
    throw std::runtime_error(fmt::format("hit.{} was not read by this raycast - request it: :{}() on Cast:Ray(..), or "
                                         "{}=true on Collision:Raycast(pos, dir, readColor, readNormal, readMaterial)",
                                         field, method, option));
  throw std::runtime_error(fmt::format(
    "hit.{} is not available on the client - normal/color/material are read by the server raycast only", field));
}

// The scene of the state, or the class's own refusal.
Scene* SceneOrThrow(lua_State* L, const char* text)
{
  Scene* scene = nullptr;
  // A failed lookup may show up as a runtime_error or as null; both end in the caller's text.
  // Exceptions of other types pass through unchanged.
  try {
    scene = Scene::GetFromLua(L);
  } catch (const std::runtime_error&) {
    scene = nullptr;
  }
  if (!scene) throw std::runtime_error(text);
  return scene;
}

// The type check has to come before the read, so that a wrong argument ends in the shared Vec3
// error text and GetVec3Arg sees only slots that passed.
TVector3<float> Vec3At(lua_State* L, int index)
{
  if (!Lua::CheckVec3Arg(L, index, nullptr)) throw std::runtime_error(Lua::kExpectedVec3Text);
  return Lua::GetVec3Arg(L, index);
}

// Computes a minus b, so the order matters: Diff(to, from) points from `from` towards `to`.
TVector3<float> Diff(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// These tables feed the script documentation only. Nothing ties them to the bindings below, so a
// property or overload changed in a Reg function has to be changed here by hand as well.
constexpr LuaDocFnLine kFilterCtors[] = {
  {"Filter", "", "Filter", ""},
  {"Filter", "ignoreList : Object[], forceList : Object[]", "Filter", ""},
  {"Filter", "useStatic : boolean, useNotStatic : boolean", "Filter", ""}};
constexpr LuaDocPropLine kFilterProps[] = {{"useStatic : boolean", ""},       {"useNotStatic : boolean", ""},
                                           {"useTmpStatic : boolean", ""},    {"useTmpNotStatic : boolean", ""},
                                           {"ignoreList : Object[]", ""},     {"forceList : Object[]", ""}};

constexpr LuaDocPropLine kHitProps[] = {{"pos : Vec3 : readonly", ""},          {"distance : float : readonly", ""},
                                        {"normal : Vec3? : readonly", ""},      {"color : Color? : readonly", ""},
                                        {"material : string? : readonly", ""}, {"type : HitType : readonly", ""},
                                        {"obj : Object?", ""}};

constexpr LuaDocFnLine kCollisionCtors[] = {{"VVCollision", "", "VVCollision", ""}};
constexpr LuaDocPropLine kCollisionProps[] = {{"filter : Filter", ""},
                                              {"traversalStopVxSize : float", ""},
                                              {"detectionGeometryDetail : float", ""},
                                              {"globalVisibleLocalVisible : boolean", ""},
                                              {"globalInvisibleLocalVisible : boolean", ""},
                                              {"globalVisibleLocalInvisible : boolean", ""},
                                              {"globalInvisibleLocalInvisible : boolean", ""},
                                              {"rayPos : Vec3", ""},
                                              {"rayDir : Vec3", ""}};
constexpr LuaDocFnLine kCollisionFns[] = {
  {"Raycast", "pos : Vec3?, dir : Vec3?", "Hit[]", ""},
  {"RaycastTo", "startPos : Vec3, endPos : Vec3", "table",
   "Raycasts from startPos to endPos. Equivalent to Raycast but computes the direction internally, avoiding a Vec3 "
   "allocation on the Lua side."},
  {"CapsuleOverlap", "pos1 : Vec3, pos2 : Vec3, radius : float", "Hit[]", ""}};

constexpr LuaDocPropLine kOverlapProps[] = {
  {"center : Vec3", ""}, {"radius : float", ""}, {"obj : Object", ""}, {"shape : Shape", ""}};

constexpr LuaDocPropLine kEventProps[] = {{"pos : Vec3 : readonly", ""},
                                          {"impactNormal : Vec3 : readonly", ""},
                                          {"cldeeNormal : Vec3 : readonly", ""},
                                          {"cldr : Object : readonly", ""},
                                          {"cldee : Object : readonly", ""},
                                          {"size : float : readonly", ""},
                                          {"cldeeMaterial : string : readonly", ""},
                                          {"eventType : PhysSimEventType : readonly", ""},
                                          {"targetType : HitType : readonly", ""}};

// Records documentation text and binds nothing. An empty span stands for a class without
// constructors or functions. Register comes last, once all lines have been added to the class
// entry.
void Document(lua_State* L, const char* name, std::span<const LuaDocFnLine> ctors,
              std::span<const LuaDocPropLine> props, std::span<const LuaDocFnLine> fns)
{
  LuaDocClass doc(name, true, true, false);
  doc.AddConstructors(ctors).AddProperties(props).AddFunctions(fns);
  doc.Register(L);
}

// Shared by the two-table constructor and both list setters, so that object lists are converted
// the same way on each path.
void SetList(std::vector<std::shared_ptr<Object>>& list, const lb::Table& table)
{
  Lua::TableToVectorAny(table, list);
}

// The three overloads differ in their arguments: none, two tables, or two booleans. Each one
// fetches the scene first, so a script cannot construct a filter on a state without one.
void RegFilter(lua_State* L)
{
  auto ut = Lua::NewTypedUsertype<Filter>(
    L, "Filter", Filter::kType,
    lb::Overload(+[](lua_State* S) { return std::make_shared<Filter>(SceneOrThrow(S, "Requires valid scene")); },
                 +[](lua_State* S, const lb::Table& ignore, const lb::Table& force) {
                   // Both lists may be filled here without complaint. The conflict is noticed
                   // later: CheckFilter throws at query time if both lists resolve to at least one
                   // id.
                   auto f = std::make_shared<Filter>(SceneOrThrow(S, "Requires valid scene"));
                   SetList(f->ignoreList, ignore);
                   SetList(f->forceList, force);
                   return f;
                 },
                 +[](lua_State* S, bool useStatic, bool useNotStatic) {
                   // Sets just the two flags given; the object lists and the useTmp flags keep the
                   // defaults of a new Filter.
                   auto f = std::make_shared<Filter>(SceneOrThrow(S, "Requires valid scene"));
                   f->useStatic = useStatic;
                   f->useNotStatic = useNotStatic;
                   return f;
                 }));
  ut.Prop("useStatic", &Filter::useStatic)
    .Prop("useNotStatic", &Filter::useNotStatic)
    .Prop("useTmpStatic", &Filter::useTmpStatic)
    .Prop("useTmpNotStatic", &Filter::useTmpNotStatic);
  // The getter sees a const filter and answers with what ArrayOf makes of the list. To change the
  // list, a script assigns a table to the property, which runs the setter.
  ut.Prop("ignoreList", +[](const Filter& f, lua_State* S) { return lb::ArrayOf(S, f.ignoreList); },
          +[](Filter& f, const lb::Table& t) { SetList(f.ignoreList, t); });
  ut.Prop("forceList", +[](const Filter& f, lua_State* S) { return lb::ArrayOf(S, f.forceList); },
          +[](Filter& f, const lb::Table& t) { SetList(f.forceList, t); });
  Document(L, "Filter", kFilterCtors, kFilterProps, {});
}

// No factory is passed for this class: hits come out of queries. The optional readings sit behind
// has-flags, and a getter raises an error when its flag is unset, so a script cannot mistake a
// field's unset value for a measured one.
void RegHit(lua_State* L)
{
  auto ut = Lua::NewTypedUsertype<Hit>(L, "Hit", Hit::kType);
  ut.Readonly("pos", &Hit::pos).Readonly("distance", &Hit::distance);
  ut.Readonly("normal", +[](const Hit& h) {
    if (!h.hasNormal) RaiseNotRead(h, "normal", "WithNormal", "readNormal");
    return h.normal;
  });
  ut.Readonly("color", +[](const Hit& h) {
    if (!h.hasColor) RaiseNotRead(h, "color", "WithColor", "readColor");
    return h.color;
  });
  ut.Readonly("material", +[](const Hit& h) {
    if (!h.hasMaterial) RaiseNotRead(h, "material", "WithMaterial", "readMaterial");
    return h.material;
  });
  // The enum crosses into Lua as a plain integer, so scripts compare it with numbers.
  ut.Readonly("type", +[](const Hit& h) { return static_cast<lua_Integer>(h.type); });
  // The object is resolved at the moment of reading, with the help of the calling state, and
  // writing goes through LuaSetObject. Both therefore need a mutable or resolvable Hit rather than
  // a plain member binding.
  ut.Prop("obj", +[](Hit& h, lua_State* S) { return h.obj.ResolveFromLua(S).mObject; },
          +[](Hit& h, const std::shared_ptr<Object>& o) { h.LuaSetObject(o); });
  Document(L, "Hit", {}, kHitProps, {});
}

// The factory's refusal text differs from the one for Filter by a single word, so merging the two
// strings would change what scripts see.
void RegCollision(lua_State* L)
{
  auto ut = Lua::NewTypedUsertype<VVCollision>(L, "VVCollision", VVCollision::kType, +[](lua_State* S) {
    return std::make_shared<VVCollision>(SceneOrThrow(S, "Required valid scene"));
  });
  // The filter is held by shared pointer. Several collisions can use one Filter, and edits to it
  // show in the next query of each of them. A null filter is tolerated by CheckFilter, which then
  // supplies no ids.
  ut.Prop("filter", +[](const VVCollision& c) { return c.filter; },
          +[](VVCollision& c, const std::shared_ptr<Filter>& f) { c.filter = f; });
  // MakeParams reads the size, detail and visibility settings anew for each query, so an
  // assignment takes effect from the next cast on.
  ut.Prop("traversalStopVxSize", &VVCollision::traversalStopVxSize)
    .Prop("detectionGeometryDetail", &VVCollision::detectionGeometryDetail)
    .Prop("globalVisibleLocalVisible", &VVCollision::globalVisibleLocalVisible)
    .Prop("globalInvisibleLocalVisible", &VVCollision::globalInvisibleLocalVisible)
    .Prop("globalVisibleLocalInvisible", &VVCollision::globalVisibleLocalInvisible)
    .Prop("globalInvisibleLocalInvisible", &VVCollision::globalInvisibleLocalInvisible)
    .Prop("rayPos", &VVCollision::rayPos)
    .Prop("rayDir", &VVCollision::rayDir);
  // No arguments: rayPos along rayDir; otherwise pos and dir, each Vec3-like.
  ut.Fn("Raycast", +[](VVCollision& c, lua_State* S, lb::Variadic args) {
    if (args.count == 0) return ResultTable(S, c.Raycast(c.rayPos, c.rayDir));
    // It is none or both: Raycast(pos) alone raises this error instead of borrowing rayDir for the
    // second argument.
    if (args.count != 2)
      throw std::runtime_error("sol: no matching function call takes this number of arguments and the specified types");
    const TVector3<float> pos = Vec3At(S, args.Index(0)), dir = Vec3At(S, args.Index(1));
    return ResultTable(S, c.Raycast(pos, dir));
  });
  // The length of the direction is also the reach of the ray, so the difference must not be
  // normalized here. From (0,0,0) to (3,4,0) the direction is (3,4,0) and the ray ends after 5
  // units. Equal points give length 0, for which CastRay returns no hit and the script gets an
  // empty table.
  ut.Fn("RaycastTo", +[](VVCollision& c, lua_State* S, V3 from, V3 to) {
    return ResultTable(S, c.Raycast(from, Diff(to, from)));
  });
  // Converts two end points into start, unit axis and length. With p1 (0,0,0) and p2 (0,0,2) the
  // axis is (0,0,1) and the length 2, from which the query rebuilds the far end as start + dir *
  // length.
  ut.Fn("CapsuleOverlap", +[](VVCollision& c, lua_State* S, V3 p1, V3 p2, float radius) {
    const TVector3<float> d = Diff(p2, p1);
    const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    VVCapsule capsule;
    capsule.start = p1;
    // Coinciding end points: a sphere at p1.
    capsule.dir = len > 0 ? TVector3<float>{d.x / len, d.y / len, d.z / len} : TVector3<float>{0, 1, 0};
    capsule.length = len > 0 ? len : 0;
    capsule.radius = radius;
    return ResultTable(S, c.CapsuleOverlap(capsule));
  });
  Document(L, "VVCollision", kCollisionCtors, kCollisionProps, kCollisionFns);
}

// The object is held by shared pointer, so an Overlap keeps it alive for as long as it refers to
// it.
void RegOverlap(lua_State* L)
{
  auto ut = Lua::NewTypedUsertype<Overlap>(L, "Overlap", Overlap::kType);
  ut.Prop("center", &Overlap::center).Prop("radius", &Overlap::radius);
  ut.Prop("obj", +[](const Overlap& o) { return o.obj; },
          +[](Overlap& o, const std::shared_ptr<Object>& v) { o.obj = v; });
  ut.Prop("shape",
          +[](const Overlap& o, lua_State* S) {
            // ToLua leaves the value on top of the stack. `out` has to take it from index -1
            // before the pop, and the pop then restores the stack height the binding started with.
            Shape::ToLua(S, o.shape);
            lb::Object out(S, -1);
            lua_pop(S, 1);
            return out;
          },
          +[](Overlap& o, const lb::Object& v) { o.shape = Shape::FromLua(v); });
  Document(L, "Overlap", {}, kOverlapProps, {});
}

// Each property is read-only, so a script can inspect an event but not alter it. Both enums are
// handed over as integers, as with the hit type.
void RegEvent(lua_State* L)
{
  auto ut = Lua::NewTypedUsertype<PhysSimEvent>(L, "PhysSimEvent", PhysSimEvent::kType);
  ut.Readonly("pos", &PhysSimEvent::pos)
    .Readonly("impactNormal", &PhysSimEvent::impactNormal)
    .Readonly("cldeeNormal", &PhysSimEvent::cldeeNormal)
    .Readonly("cldr", +[](const PhysSimEvent& e) { return e.cldr; })
    .Readonly("cldee", +[](const PhysSimEvent& e) { return e.cldee; })
    .Readonly("size", &PhysSimEvent::size)
    .Readonly("cldeeMaterial", &PhysSimEvent::cldeeMaterial)
    .Readonly("eventType", +[](const PhysSimEvent& e) { return static_cast<lua_Integer>(e.eventType); })
    .Readonly("targetType", +[](const PhysSimEvent& e) { return static_cast<lua_Integer>(e.targetType); });
  Document(L, "PhysSimEvent", {}, kEventProps, {});
}

} // namespace

// Each call binds one class and documents it on the same state. A further class needs its own Reg
// function and a line here, or scripts will not see it.
void LuaReg_VoxelApi(lua_State* L)
{
  RegFilter(L);
  RegHit(L);
  RegCollision(L);
  RegOverlap(L);
  RegEvent(L);
}

} // namespace ke::scene
