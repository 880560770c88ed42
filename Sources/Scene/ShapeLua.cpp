// The shape script classes: "Shape" (the base, no constructor) and its six kinds, held
// by shared ownership so that a shape handed to the engine is the one the script keeps.
#include "Scene/Shape.h"
#include "Scene/SceneLua.h"

#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaBindArray.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/Script/Script.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace ke::scene {

namespace {

using V3 = const TVector3<float>&;
using Q = const TQuaternion<float>&;
using V4 = const TVector4<float>&;

// Caps how many sides a script can ask for through the list constructor or sidesCount. It bounds
// storage only: validation has its own lower limit, kMaxPolyhedronPlanes, so a shape of 200 sides
// can be stored and is still refused by IsValid.
constexpr size_t kMaxScriptSides = 65536;
constexpr const char* kTooManySides = "Polyhedron: at most 65536 sides";

// Takes the base class, so one function serves the __tostring of all six kinds.
std::string ShapeText(const Shape& s)
{
  std::ostringstream out;
  out << s;
  return out.str();
}

// Does the part of the binding that the six kinds share, then returns the open usertype so that
// the caller can add its own properties and functions. T must have a kType, and its factories
// return shared pointers, so script and engine can hold the same object.
template <typename T>
lb::Usertype<T> ShapeClass(lua_State* L, const char* name, auto&& ctors)
{
  lb::Usertype<T> ut = Lua::NewTypedUsertype<T>(L, name, T::kType, std::forward<decltype(ctors)>(ctors));
  ut.template Base<Shape>();
  // The unary plus turns the captureless lambda into a plain function pointer; the other bindings
  // below use the same form.
  ut.Meta("__tostring", +[](const T& s) { return ShapeText(s); });
  return ut;
}

// Joins the tables of one kind into its documentation entry. A kind without functions passes an
// empty span.
void RegisterDoc(lua_State* L, const char* name, std::span<const LuaDocFnLine> ctors,
                 std::span<const LuaDocPropLine> props, std::span<const LuaDocFnLine> fns)
{
  LuaDocClass doc(name, true, true, false);
  doc.AddConstructors(ctors).AddProperties(props).AddFunctions(fns);
  const std::string self = std::string("a: ") + name;
  // Added here and not in the tables because ShapeClass gives each kind the same __tostring; the
  // two have to change together.
  doc.AddOperators(std::vector<LuaDocFunction>{{"__tostring", {self}, {"string"}, "The shape as text.", false}});
  doc.Register(L);
}

// Script names differ from the fields: pos is pos1 and radius is radius1. Diameters are not stored
// but computed from the radius, so writing diameter = 3 stores radius1 = 1.5.
template <typename T>
void BindTwoEnd(lb::Usertype<T>& ut)
{
  ut.Prop("pos", +[](const T& s) { return s.pos1; }, +[](T& s, V3 v) { s.pos1 = v; });
  ut.Prop("pos2", +[](const T& s) { return s.pos2; }, +[](T& s, V3 v) { s.pos2 = v; });
  ut.Prop("radius", +[](const T& s) { return s.radius1; }, +[](T& s, float v) { s.radius1 = v; });
  ut.Prop("diameter", +[](const T& s) { return 2 * s.radius1; }, +[](T& s, float v) { s.radius1 = v / 2; });
  // Reading follows radius1 until the first write, which fixes the second radius for good. With
  // radius 1 this reads 1, and after radius = 3 it reads 3; once radius2 = 2 is written, a later
  // radius = 5 leaves it at 2. Writing diameter2 has the same effect.
  ut.Prop("radius2", +[](const T& s) { return s.GetRadius2(); }, +[](T& s, float v) { s.SetRadius2(v); });
  ut.Prop("diameter2", +[](const T& s) { return 2 * s.GetRadius2(); }, +[](T& s, float v) { s.SetRadius2(v / 2); });
}

// Chosen by argument count: none, two ends, two ends with one radius, or two ends with two radii.
// A single position matches no form.
template <typename T>
auto TwoEndCtors()
{
  return lb::Overload(+[] { return std::make_shared<T>(); },
                      +[](V3 a, V3 b) { return std::make_shared<T>(a, b); },
                      +[](V3 a, V3 b, float r) { return std::make_shared<T>(a, b, r); },
                      +[](V3 a, V3 b, float r1, float r2) { return std::make_shared<T>(a, b, r1, r2); });
}

// A flat list of numbers, four per side: a table, or a userdata that answers # and [].
// The reads may run a userdata's metamethods, so they run as a protected call.
struct ListRead
{
  std::vector<double> numbers;
  // Null while the read is good. A refusal is noted here instead of being raised as a Lua error,
  // so PolyhedronFromList can throw the exact text once the protected call is over. The numbers
  // read before a refusal are not used.
  const char* refusal = nullptr;
};

// Expects the list at stack index 1 and a light userdata pointing to a ListRead at index 2. Each
// path returns 0 results, so values still on the stack at an early return are dropped by Lua.
int ReadNumberList(lua_State* L)
{
  auto* read = static_cast<ListRead*>(lua_touserdata(L, 2));
  // Honours a __len metamethod, so the length may be of any type and is checked before use.
  lua_len(L, 1);
  int exact = 0;
  const lua_Integer n = lua_tointegerx(L, -1, &exact);
  lua_pop(L, 1);
  // Tested before the first element is read, so a huge claimed length costs neither time nor
  // memory. The limit counts numbers, not sides: 4 * 65536 = 262144 passes and 262145 is refused.
  if (exact && n > lua_Integer(4 * kMaxScriptSides)) {
    read->refusal = kTooManySides;
    return 0;
  }
  if (!exact) {
    read->refusal = lb::kNotInteger;
    return 0;
  }
  // A length of zero or less skips the loop and leaves the list empty, which is no error.
  for (lua_Integer k = 1; k <= n; ++k) {
    lua_geti(L, 1, k);
    // Compares the exact type because lua_tonumber would also convert text: the string "2" is
    // refused here, and so is a nil hole in the table.
    if (lua_type(L, -1) != LUA_TNUMBER) {
      read->refusal = lb::kNotNumber;
      return 0;
    }
    read->numbers.push_back(lua_tonumber(L, -1));
    // Keeps the stack flat; without it a long list would overrun the few slots a C function is
    // given.
    lua_pop(L, 1);
  }
  return 0;
}

// Builds a polyhedron from a script list in three steps: check the type, read the numbers under
// protection, then convert. The shape is created only after the read has succeeded.
std::shared_ptr<PolyhedronShape> PolyhedronFromList(lua_State* L, const lb::Object& list)
{
  // The overload takes a value of any type, so the check is made here. Strings also answer the
  // length operator and have to be turned away before the read.
  const int type = list.Type();
  if (type != LUA_TTABLE && type != LUA_TUSERDATA)
    throw std::runtime_error("sol: no matching function call takes this number of arguments and the specified types");
  // Lives in this frame, outside the protected call: a Lua error that cuts ReadNumberList short
  // skips no destructor of the vector.
  ListRead read;
  {
    lb::StackGuard guard(L);
    // Function first, then its two arguments, in the order ReadNumberList expects them.
    lua_pushcfunction(L, &ReadNumberList);
    list.Push(L);
    lua_pushlightuserdata(L, &read);
    if (lb::PCall(L, 2, 0, 0) != LUA_OK) {
      // Null when a metamethod raised something other than text, such as a table; the fixed
      // message then stands in. The exception copies the text before the guard goes out of scope.
      const char* text = lua_tostring(L, -1);
      throw std::runtime_error(text ? text : "Polyhedron: cannot read the list");
    }
  }
  if (read.refusal) throw std::runtime_error(read.refusal);
  auto p = std::make_shared<PolyhedronShape>();
  // Four numbers make one side and an incomplete last group is dropped: 10 numbers give 2 sides.
  p->SetFromNumbers(read.numbers);
  return p;
}

// Three lines describe four overloads, since the optional pos covers both the empty and the
// position-only form.
constexpr LuaDocFnLine kBoxCtors[] = {
  {"Box", "pos : Vec3?", "Box", "Creates a box shape, optionally at the given position."},
  {"Box", "pos : Vec3, size : Vec3", "Box", "Creates a box shape at the given position with the given size."},
  {"Box", "pos : Vec3, rot : Quat, size : Vec3", "Box",
   "Creates a box shape at the given position with the given rotation and size."}};
constexpr LuaDocPropLine kBoxProps[] = {
  {"pos : Vec3", "Position of the box."}, {"rot : Quat", "Rotation of the box."}, {"size : Vec3", "Size of the box."}};

constexpr LuaDocFnLine kSphereCtors[] = {{"Sphere", "pos : Vec3?, radius : float?", "Sphere",
                                         "Creates a sphere shape, optionally at the given position with the given radius."}};
constexpr LuaDocPropLine kSphereProps[] = {{"pos : Vec3", "Position of the sphere."},
                                           {"radius : float", "Radius of the sphere."},
                                           {"diameter : float", "Diameter of the sphere."}};

constexpr LuaDocFnLine kCapsuleCtors[] = {
  {"Capsule", "", "Capsule", "Creates an empty capsule shape."},
  {"Capsule", "pos1 : Vec3, pos2 : Vec3, radius1 : float?, radius2 : float?", "Capsule",
   "Creates a capsule shape with end positions and optional radii."}};
constexpr LuaDocPropLine kCapsuleProps[] = {
  {"pos : Vec3", "Position of the first end of the capsule."},
  {"pos2 : Vec3", "Position of the second end of the capsule."},
  {"radius : float", "Radius of the first end of the capsule."},
  {"diameter : float", "Diameter of the first end of the capsule."},
  {"radius2 : float", "Radius of the second end of the capsule."},
  {"diameter2 : float", "Diameter of the second end of the capsule."},
  {"useShellPositions : bool", "Whether to use shell positions."}};

constexpr LuaDocFnLine kCylinderCtors[] = {
  {"Cylinder", "", "Cylinder", "Creates an empty cylinder shape."},
  {"Cylinder", "pos1 : Vec3, pos2 : Vec3, radius1 : float?, radius2 : float?", "Cylinder",
   "Creates a cylinder shape with end positions and optional radii."}};
constexpr LuaDocPropLine kCylinderProps[] = {
  {"pos : Vec3", "Position of the first end of the cylinder."},
  {"pos2 : Vec3", "Position of the second end of the cylinder."},
  {"radius : float", "Radius of the first end of the cylinder."},
  {"diameter : float", "Diameter of the first end of the cylinder."},
  {"radius2 : float", "Radius of the second end of the cylinder."},
  {"diameter2 : float", "Diameter of the second end of the cylinder."}};

constexpr LuaDocFnLine kPolygonCtors[] = {{"Polygon", "", "Polygon", "Creates a polygon shape."}};
constexpr LuaDocPropLine kPolygonProps[] = {{"points : Vec3[]", "Points of the polygon."}};
constexpr LuaDocFnLine kPolygonFns[] = {
  {"SetPoints", "points : Vec3[]", "", "Sets the points of the polygon shape."},
  {"AddPoint", "p : Vec3", "", "Appends a point to the polygon."}};

constexpr LuaDocFnLine kPolyhedronCtors[] = {{"Polyhedron", "", "Polyhedron", "Creates a polyhedron shape."},
                                             {"Polyhedron", "sides : Vec4[]", "Polyhedron", "Creates a polyhedron shape."}};
constexpr LuaDocPropLine kPolyhedronProps[] = {{"pos : Vec3", "Position of the polyhedron."},
                                               {"sides : Vec4[]", "Sides of the polyhedron."},
                                               {"sidesCount : int", "Number of sides of the polyhedron."}};
constexpr LuaDocFnLine kPolyhedronFns[] = {
  {"GetSide", "index : int", "side : Vec4", "Returns the side at the given index."},
  {"SetSide", "index : int, side : Vec4", "", "Sets the side at the given index."},
  {"AddPlane", "px : float, py : float, pz : float, nx : float, ny : float, nz : float", "",
   "Adds a plane to the polyhedron defined by a position and normal."},
  {"IsValid", "", "valid : bool, error : string",
   "Checks if the shape is valid and returns a boolean and an error message if not."},
  {"Transform", "pos : Vec3, rot : Quat, scale : number", "Polyhedron",
   "Returns a new polyhedron transformed by position, rotation, and uniform scale."}};

// Serves both the points setter and SetPoints. The table is converted into a local vector first,
// so a conversion that raises leaves the old points in place.
void SetPolygonPoints(PolygonShape& p, const lb::Table& table)
{
  std::vector<TVector3<float>> points;
  Lua::TableToVector(table, points);
  p.points = std::move(points);
}

} // namespace

std::shared_ptr<Shape> Shape::FromLua(const lb::Object& value)
{
  // Returns before anything is pushed, so nil means "no shape" and not a failed conversion.
  if (value.IsNil()) return nullptr;
  lua_State* L = value.State();
  lb::StackGuard guard(L);
  value.Push(L);
  if (!lb::Arg<std::shared_ptr<Shape>>::Check(L, -1, nullptr))
    throw std::runtime_error("Shape: cannot convert sol::object to Shape");
  // A holder pushed as the base class names no kind of shape.
  if (const lb::UdHeader* h = lb::ToHeader(L, -1); h && h->cls == &lb::ClassOf<Shape>())
    throw std::runtime_error("Shape Error: ShapePtr in sol::object");
  return lb::Arg<std::shared_ptr<Shape>>::Get(L, -1);
}

// Picks the script class by GetType and pushes a pointer of that exact kind. Pushing the ShapePtr
// itself would give a holder of the base class, which FromLua refuses. The casts are unchecked and
// rely on each class returning its own kType; a new kind needs its own case here.
void Shape::ToLua(lua_State* L, const ShapePtr& shape)
{
  if (!shape) {
    lua_pushnil(L);
    return;
  }
  switch (shape->GetType()) {
    case BoxShape::kType: lb::Push(L, std::static_pointer_cast<BoxShape>(shape)); return;
    case SphereShape::kType: lb::Push(L, std::static_pointer_cast<SphereShape>(shape)); return;
    case CapsuleShape::kType: lb::Push(L, std::static_pointer_cast<CapsuleShape>(shape)); return;
    case CylinderShape::kType: lb::Push(L, std::static_pointer_cast<CylinderShape>(shape)); return;
    case PolygonShape::kType: lb::Push(L, std::static_pointer_cast<PolygonShape>(shape)); return;
    case PolyhedronShape::kType: lb::Push(L, std::static_pointer_cast<PolyhedronShape>(shape)); return;
    default: throw std::runtime_error("Shape: cannot convert Shape to sol object");
  }
}

// Registers the base class, then each kind with its factories, members and documentation. Bindings
// and documentation tables are separate lists, so a member added here also needs its line in the
// matching table above.
void LuaReg_Shapes(lua_State* L)
{
  {
    lb::Usertype<Shape> base(L, "Shape");
    // One below the kinds' own types, which run from 715 to 720.
    base.TypeEntries(714);
    LuaDocClass("Shape", true, true, false).Register(L);
  }
  {
    auto ut = ShapeClass<BoxShape>(
      L, "Box",
      lb::Overload(+[] { return std::make_shared<BoxShape>(); }, +[](V3 p) { return std::make_shared<BoxShape>(p); },
                   +[](V3 p, V3 s) { return std::make_shared<BoxShape>(p, s); },
                   +[](V3 p, Q r, V3 s) { return std::make_shared<BoxShape>(p, r, s); }));
    ut.Prop("pos", &BoxShape::pos).Prop("rot", &BoxShape::rot).Prop("size", &BoxShape::size);
    RegisterDoc(L, "Box", kBoxCtors, kBoxProps, {});
  }
  {
    auto ut = ShapeClass<SphereShape>(
      L, "Sphere",
      lb::Overload(+[] { return std::make_shared<SphereShape>(); },
                   +[](V3 p) { return std::make_shared<SphereShape>(p); },
                   +[](V3 p, float r) { return std::make_shared<SphereShape>(p, r); }));
    ut.Prop("pos", &SphereShape::pos).Prop("radius", &SphereShape::radius);
    ut.Prop("diameter", +[](const SphereShape& s) { return 2 * s.radius; },
            +[](SphereShape& s, float v) { s.radius = v / 2; });
    RegisterDoc(L, "Sphere", kSphereCtors, kSphereProps, {});
  }
  {
    auto ut = ShapeClass<CapsuleShape>(L, "Capsule", TwoEndCtors<CapsuleShape>());
    BindTwoEnd(ut);
    ut.Prop("useShellPositions", &CapsuleShape::useShellPositions);
    RegisterDoc(L, "Capsule", kCapsuleCtors, kCapsuleProps, {});
  }
  {
    auto ut = ShapeClass<CylinderShape>(L, "Cylinder", TwoEndCtors<CylinderShape>());
    BindTwoEnd(ut);
    RegisterDoc(L, "Cylinder", kCylinderCtors, kCylinderProps, {});
  }
  {
    // Accepts arguments of any number and type and ignores them; the polygon starts without
    // points.
    auto ut = ShapeClass<PolygonShape>(L, "Polygon", +[](lb::Variadic) { return std::make_shared<PolygonShape>(); });
    ut.Prop("points", +[](const PolygonShape& p, lua_State* S) { return lb::ArrayOf(S, p.points); }, &SetPolygonPoints);
    ut.Fn("SetPoints", &SetPolygonPoints);
    ut.Fn("AddPoint", +[](PolygonShape& p, V3 v) { p.points.push_back(v); });
    RegisterDoc(L, "Polygon", kPolygonCtors, kPolygonProps, kPolygonFns);
  }
  {
    auto ut = ShapeClass<PolyhedronShape>(
      L, "Polyhedron",
      lb::Overload(+[] { return std::make_shared<PolyhedronShape>(); },
                   +[](lua_State* S, const lb::Object& list) { return PolyhedronFromList(S, list); }));
    ut.Prop("pos", &PolyhedronShape::pos);
    // GetSides builds a new list of float vectors from the stored double planes, so changing an
    // element of the result does not reach the shape. A script has to assign the whole list back.
    ut.Prop("sides", +[](const PolyhedronShape& p, lua_State* S) { return lb::ArrayOf(S, p.GetSides()); },
            +[](PolyhedronShape& p, const lb::Table& table) {
              std::vector<TVector4<float>> sides;
              Lua::TableToVector(table, sides);
              p.SetSides(sides);
            });
    ut.Prop("sidesCount", +[](const PolyhedronShape& p) { return static_cast<lua_Integer>(p.sides.size()); },
            +[](PolyhedronShape& p, lua_Integer n) {
              // The count comes from a script: refuse sizes no shape needs before allocating.
              if (n > static_cast<lua_Integer>(kMaxScriptSides))
                throw std::runtime_error("Polyhedron.sidesCount: at most 65536 sides");
              // A negative count empties the list. Growing appends planes of four zeros and
              // shrinking drops the last ones: going from 3 to 5 adds two zero planes.
              p.SetSideCount(n < 0 ? 0 : static_cast<size_t>(n));
            });
    // The range is checked before the cast to 32 bits, as 4294967296 would otherwise wrap to 0 and
    // return another side. The index is passed on unshifted, so 0 is accepted.
    ut.Fn("GetSide", +[](const PolyhedronShape& p, lua_Integer i) {
      if (i < 0 || i > 0xFFFFFFFFll) return TVector4<float>{0, 0, 0, 0};
      return p.GetSide(static_cast<uint32_t>(i));
    });
    // An index outside the 32-bit range is ignored without an error, where GetSide answers four
    // zeros.
    ut.Fn("SetSide", +[](PolyhedronShape& p, lua_Integer i, V4 side) {
      if (i >= 0 && i <= 0xFFFFFFFFll) p.SetSide(static_cast<uint32_t>(i), side);
    });
    // Reads the stack directly, from index 2 because index 1 is the polyhedron. Missing arguments
    // also read as 0: AddPlane(0, 1, 0) leaves the normal at zero, which stores a plane of four
    // zeros.
    ut.Fn("AddPlane", +[](PolyhedronShape& p, lua_State* S) {
      float v[6];
      // Read without a type check: a value that is no number counts as 0.
      for (int i = 0; i < 6; ++i) v[i] = static_cast<float>(lua_tonumber(S, 2 + i));
      p.AddPlane(v[0], v[1], v[2], v[3], v[4], v[5]);
    });
    // Runs the whole vertex search on each call, as no result is kept. The second value is the
    // message on failure and stays empty on success.
    ut.Fn("IsValid", +[](const PolyhedronShape& p) {
      const PolyhedronValidation r = p.IsValid();
      return std::make_tuple(r.ok, r.ok ? std::optional<std::string>() : std::optional<std::string>(r.message));
    });
    // Leaves the source shape unchanged; the script gets a new polyhedron of its own.
    ut.Fn("Transform", +[](const PolyhedronShape& p, V3 pos, Q rot, float scale) {
      return std::make_shared<PolyhedronShape>(p.Transform(pos, rot, scale));
    });
    RegisterDoc(L, "Polyhedron", kPolyhedronCtors, kPolyhedronProps, kPolyhedronFns);
  }
}

} // namespace ke::scene
