// Script classes "Rect" (ke::Rectf) and "Recti" (ke::Recti).
#include "Core/Math/Rect.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaMathFrame.h"

namespace ke {

namespace {

using namespace ke::Lua::MathScript;
using Vec2 = TVector2<float>;
using Vec2i = TVector2<int>;

// Rect and Recti have their own numbers and are bound separately; they share only RectText, so a
// member added to one doesn't appear on the other.
constexpr uint16_t kRectType = 116;
constexpr uint16_t kRectiType = 115;

// Works for both rectangle types by taking the component type from p1.x, so integer corners stay
// integers on their way to FormatVector.
template <typename R>
std::string RectText(const R& r)
{
  // Both classes print with the word Rect.
  using C = std::remove_cvref_t<decltype(r.p1.x)>;
  // The order matches the four-number constructor: Rect(1, 2, 3, 4) fills the array with 1, 2, 3,
  // 4. The length passed to FormatVector has to agree with this array.
  const C c[4] = {r.p1.x, r.p1.y, r.p2.x, r.p2.y};
  return math::FormatVector("Rect", c, 4);
}

void RegisterRectf(lua_State* L)
{
  // Takes two corner points or four numbers, passed on as given. The binding doesn't swap reversed
  // corners; scripts can read isValid to detect them.
  auto ut = Lua::NewUsertype<Rectf>(
    L, "Rect", kRectType,
    lb::Overload(lb::Ctor<Rectf>(), +[](const Vec2& a, const Vec2& b) { return Rectf(a, b); },
                 +[](float x1, float y1, float x2, float y2) { return Rectf(x1, y1, x2, y2); }));

  // The corners are the rectangle's own: changing the Vec2 read changes the rectangle.
  ut.Prop("p1", +[](Rectf& r) -> Vec2& { return r.p1; }, +[](Rectf& r, const Vec2& v) { r.p1 = v; })
    .Prop("p2", +[](Rectf& r) -> Vec2& { return r.p2; }, +[](Rectf& r, const Vec2& v) { r.p2 = v; })
    .Prop("p1x", +[](const Rectf& r) { return r.p1.x; }, +[](Rectf& r, float v) { r.p1.x = v; })
    .Prop("p1y", +[](const Rectf& r) { return r.p1.y; }, +[](Rectf& r, float v) { r.p1.y = v; })
    .Prop("p2x", +[](const Rectf& r) { return r.p2.x; }, +[](Rectf& r, float v) { r.p2.x = v; })
    .Prop("p2y", +[](const Rectf& r) { return r.p2.y; }, +[](Rectf& r, float v) { r.p2.y = v; })
    .Readonly("size", &Rectf::GetSize)
    .Readonly("sizeX", &Rectf::GetSizeX)
    .Readonly("sizeY", &Rectf::GetSizeY)
    .Readonly("isValid", &Rectf::IsValid);
  // Inside is documented with another Rect as its argument, like Overlaps, and not a point. The
  // Move functions are documented without a result: they act on the rectangle itself, so a script
  // that needs the old one should call Copy first.
  ut.Fn("Overlaps", &Rectf::Overlaps)
    .Fn("Inside", &Rectf::Inside)
    .Fn("MoveX", &Rectf::MoveX)
    .Fn("MoveY", &Rectf::MoveY)
    .Fn("Move", &Rectf::Move)
    .Fn("MoveTo", &Rectf::MoveTo)
    .Fn("ClampPoint", &Rectf::ClampPoint)
    .Fn("Copy", &Rectf::Copy)
    .Meta("__tostring", &RectText<Rectf>);

  LuaDocClass doc("Rect", true, true, false);
  static constexpr ke::LuaDocFnLine kRectConstructors[] = {
    {"Rect", "", "Rect", ""},
    {"Rect", "p1 : Vec2, p2 : Vec2", "Rect", ""},
    {"Rect", "x1 : float, y1 : float, x2 : float, y2 : float", "Rect", ""},
  };
  doc.AddConstructors(kRectConstructors);
  // By these descriptions, Rect(1, 2, 4, 6) has size (3, 4), sizeX 3 and sizeY 4, and is valid.
  // Rect(4, 2, 1, 6) isn't, and neither is a rectangle of zero width, because the comparison is
  // strict.
  static constexpr ke::LuaDocPropLine kRectProperties[] = {
    {"p1 : Vec2", "Bottom-left point of the rectangle"},
    {"p2 : Vec2", "Top-right point of the rectangle"},
    {"p1x : float", "X coordinate of the bottom-left point"},
    {"p1y : float", "Y coordinate of the bottom-left point"},
    {"p2x : float", "X coordinate of the top-right point"},
    {"p2y : float", "Y coordinate of the top-right point"},
    {"size : Vec2 : readonly", "Size of the rectangle, equals to p2-p1"},
    {"sizeX : float : readonly", "Width of the rectangle"},
    {"sizeY : float : readonly", "Height of the rectangle"},
    {"isValid : bool : readonly", "Returns true if p2.x > p1.x and p2.y > p1.y"},
  };
  doc.AddProperties(kRectProperties);
  static constexpr ke::LuaDocFnLine kRectFunctions[] = {
    {"Overlaps", "other : Rect", "bool", ""},
    {"Inside", "other : Rect", "bool", ""},
    {"MoveX", "x : float", "", ""},
    {"MoveY", "y : float", "", ""},
    {"Move", "v : Vec2", "", ""},
    {"MoveTo", "center : Vec2", "", ""},
    {"ClampPoint", "p : Vec2", "", ""},
    {"Copy", "", "Rect", "Return a copy of this Rect"},
  };
  doc.AddFunctions(kRectFunctions);
  doc.Register(L);
}

// A smaller surface than Rect: no constructor from two points, no p1x-style shortcuts, and no
// overlap, move or clamp functions.
void RegisterRecti(lua_State* L)
{
  auto ut = Lua::NewUsertype<Recti>(
    L, "Recti", kRectiType,
    lb::Overload(lb::Ctor<Recti>(), +[](int x1, int y1, int x2, int y2) { return Recti(x1, y1, x2, y2); }));
  ut.IdentityEq();
  // The explicit reference return type is essential. Without it the lambda would return a copy,
  // and r.p1.x = 5 in a script would leave the rectangle unchanged. The setters copy the given
  // Vec2i into the corner, so the rectangle doesn't keep hold of the script's own vector.
  ut.Prop("p1", +[](Recti& r) -> Vec2i& { return r.p1; }, +[](Recti& r, const Vec2i& v) { r.p1 = v; })
    .Prop("p2", +[](Recti& r) -> Vec2i& { return r.p2; }, +[](Recti& r, const Vec2i& v) { r.p2 = v; })
    .Readonly("size", &Recti::GetSize)
    .Readonly("sizeX", &Recti::GetSizeX)
    .Readonly("sizeY", &Recti::GetSizeY)
    .Readonly("isValid", &Recti::IsValid);
  ut.Fn("Copy", &Recti::Copy).Meta("__tostring", &RectText<Recti>);

  LuaDocClass doc("Recti", true, true, false);
  static constexpr ke::LuaDocFnLine kRectiConstructors[] = {
    {"Recti", "", "Recti", ""},
    {"Recti", "x1 : int, y1 : int, x2 : int, y2 : int", "Recti", ""},
  };
  doc.AddConstructors(kRectiConstructors);
  // Edited by hand alongside the properties bound above; p1 and p2 carry no readonly mark because
  // they have setters, unlike the four derived entries.
  static constexpr ke::LuaDocPropLine kRectiProperties[] = {
    {"p1 : Vec2i", "Bottom-left point of the rectangle"},
    {"p2 : Vec2i", "Top-right point of the rectangle"},
    {"size : Vec2i : readonly", "Size of the rectangle, equals to p2-p1"},
    {"sizeX : int : readonly", "Width of the rectangle"},
    {"sizeY : int : readonly", "Height of the rectangle"},
    {"isValid : bool : readonly", "Returns true if p2.x > p1.x and p2.y > p1.y"},
  };
  doc.AddProperties(kRectiProperties);
  static constexpr ke::LuaDocFnLine kRectiFunctions[] = {
    {"Copy", "", "Recti", "Return a copy of this Recti"},
  };
  doc.AddFunctions(kRectiFunctions);
  doc.Register(L);
}

} // namespace

void LuaReg_Rect(lua_State* L)
{
  // The two calls share no local state; each builds its own usertype and registers its own
  // documentation.
  RegisterRectf(L);
  RegisterRecti(L);
}

} // namespace ke
