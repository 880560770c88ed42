// Script class "Color" over ke::Colorf, derived from Vec4 so that a Color passes
// wherever a Vec4 (or a Vec3 argument) is taken.
#include "Core/Math/Color.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaMathFrame.h"

#include <iterator>
#include <tuple>
#include <utility>

namespace ke {

namespace {

using namespace ke::Lua::MathScript;
using Vec3 = TVector3<float>;
using Vec4 = TVector4<float>;

// Handed to NewUsertype as the engine type id, in the place where CommandLine::LuaReg passes
// KETYPE_CommandLine.
constexpr uint16_t kColorType = 101;

using Channels = std::tuple<float, float, float>;

// The named colours of a state: one value each, made at registration and kept in a
// registry table, so every read gives the same value and the names stay read-only.
const char kNamedColorsKey = 0;

template <std::size_t I>
lb::StackResults NamedColorValue(lua_State* L)
{
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kNamedColorsKey);
  lua_rawgeti(L, -1, static_cast<lua_Integer>(I) + 1);
  lua_remove(L, -2);
  return {1};
}

template <std::size_t... I>
void SetNamedColors(lb::Usertype<Colorf>& ut, std::index_sequence<I...>)
{
  // Three steps share the order of kNamedColors: the values go into the table, the table goes into
  // the registry under the address of kNamedColorsKey, and each name is bound to the getter with
  // the same I. The key's address is what identifies the table, so its content does not matter.
  lua_State* L = ut.State();
  lua_createtable(L, static_cast<int>(sizeof...(I)), 0);
  ((lb::Push(L, *kNamedColors[I].color), lua_rawseti(L, -2, static_cast<lua_Integer>(I) + 1)), ...);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kNamedColorsKey);
  (ut.Static(kNamedColors[I].name, &NamedColorValue<I>), ...);
  ProtectClassStatics(ut, {kNamedColors[I].name...});
}

} // namespace

void LuaReg_Color(lua_State* L)
{
  // One argument: a Vec4 or Color is copied, then a Vec3 (alpha 1), a Colori, a number.
  // Unlike the math classes, "new" constructs too.
  auto ut = Lua::NewUsertype<Colorf>(L, "Color", kColorType);
  // Vec4 is the base class here, and LuaReg_Core registers Vec4 before Color.
  ut.Base<Vec4>();
  // The order counts for a single argument. A Vec3 parameter also accepts a Vec4 or a Color, so
  // with the Vec3 form first, a Vec4 of (1, 0, 0, 0.5) would lose its 0.5 and come out with alpha
  // 1.
  ut.Constructors(lb::Overload(lb::Ctor<Colorf>(), +[](const Vec4& v) { return Colorf(v); },
                               +[](const Vec3& v) { return Colorf(v); }, +[](const Colori& c) { return Colorf(c); },
                               +[](float v) { return Colorf(v); }, +[](float rgb, float a) { return Colorf(rgb, a); },
                               +[](float r, float g, float b) { return Colorf(r, g, b); },
                               +[](float r, float g, float b, float a) { return Colorf(r, g, b, a); }),
                  true);

  ut.Prop("r", &Colorf::r)
    .Prop("g", &Colorf::g)
    .Prop("b", &Colorf::b)
    .Prop("a", &Colorf::a)
    .Readonly("visible", &Colorf::Visible)
    .Readonly("solid", &Colorf::Solid)
    .Prop("hue", &Colorf::Hue, &Colorf::SetHue)
    .Prop("saturation", &Colorf::Saturation, &Colorf::SetSaturation)
    .Prop("lightness", &Colorf::Lightness, &Colorf::SetLightness)
    .Prop("saturationHsl", &Colorf::SaturationHsl, &Colorf::SetSaturationHsl)
    .Prop("value", &Colorf::Value, &Colorf::SetValue);
  SetNamedColors(ut, std::make_index_sequence<std::size(kNamedColors)>{});

  ut.Fn("FromHsl", &Colorf::FromHsl)
    .Fn("ToHsl", +[](const Colorf& c) {
      // The tuple reaches the script as three separate results in the order h, s, l, matching the
      // three entries in the ToHsl documentation line. ToHslT gives the same numbers as named
      // fields of one table.
      const ColorHSL h = c.ToHsl();
      return Channels(h.h, h.s, h.l);
    })
    .Fn("ToHslT", +[](lua_State* S, const Colorf& c) {
      const ColorHSL h = c.ToHsl();
      lb::Table t = lb::NewTable(S, 0, 3);
      t.Set("h", h.h);
      t.Set("s", h.s);
      t.Set("l", h.l);
      return t;
    })
    .Fn("FromHsv", &Colorf::FromHsv)
    .Fn("ToHsv", +[](const Colorf& c) {
      // The vector only carries the numbers here: x is hue, y is saturation and z is value.
      const Vec3 h = c.ToHsv();
      return Channels(h.x, h.y, h.z);
    })
    .Fn("Copy", +[](const Colorf& c) { return c; })
    .Meta("__tostring", &Colorf::ToString)
    .Meta("__eq", +[](const Colorf& a, const Colorf& b) { return a == b; });

  // The name must equal the bound class name, because CheckBindingDocs pairs record and class by
  // it. A member bound above without a line below is reported there.
  LuaDocClass doc("Color", true, true, false);
  // An optional last argument lets one line stand for two overloads: "a : float?" covers both r,
  // g, b and r, g, b, a.
  static constexpr ke::LuaDocFnLine kColorConstructors[] = {
    {"Color", "v : float?", "Color", ""},
    {"Color", "r : float, g : float, b : float, a : float?", "Color", ""},
    {"Color", "rgb : float, a : float", "Color", ""},
    {"Color", "v : Vec4", "Color", ""},
    {"Color", "v : Vec3", "Color", ""},
    {"Color", "color : Color", "Color", ""},
  };
  doc.AddConstructors(kColorConstructors);
  // Each definition is read as name, type and flags, separated by colons: "visible : bool :
  // readonly" becomes visible, boolean and readonly. The list is a vector, not a constant table,
  // because the named colours are appended at run time.
  std::vector<LuaDocProperty> props = {
    {"r : float", "Red component (0.0 - 1.0)"},
    {"g : float", "Green component (0.0 - 1.0)"},
    {"b : float", "Blue component (0.0 - 1.0)"},
    {"a : float", "Alpha component (0.0 - 1.0)"},
    {"visible : bool : readonly", "Returns true if alpha is greater than 0.0"},
    {"solid : Color : readonly", "Returns a solid color with alpha set to 1.0"},
    {"hue : float", "Hue (0.0 - 1.0), shared by HSL and HSV"},
    {"saturation : float", "HSV saturation (0.0 - 1.0)"},
    {"lightness : float", "HSL lightness (0.0 - 1.0)"},
    {"saturationHsl : float", "HSL saturation (0.0 - 1.0)"},
    {"value : float", "HSV value / brightness (0.0 - 1.0)"},
  };
  // Texts are matched to kNamedColors by position. The assertion below catches a different count
  // but not a different order, so a new colour needs its text at the same index.
  static const char* const kNamedDocs[] = {
    "Static. Fully transparent color (0,0,0,0).",
    "Static. White (1,1,1,1).",
    "Static. Black (0,0,0,1).",
    "Static. Red (1,0,0,1).",
    "Static. Light red.",
    "Static. Green (0,1,0,1).",
    "Static. Light green.",
    "Static. Blue (0,0,1,1).",
    "Static. Yellow (1,1,0,1).",
    "Static. Magenta (1,0,1,1).",
    "Static. Cyan (0,1,1,1).",
    "Static. Orange (1,0.5,0,1).",
    "Static. Light orange.",
    "Static. Purple (0.5,0,1,1).",
    "Static. Brown (0.5,0.25,0,1).",
    "Static. Pink (1,0.5,0.5,1).",
    "Static. Grey (0.5,0.5,0.5,1).",
    "Static. Dark grey.",
  };
  static_assert(std::size(kNamedDocs) == std::size(kNamedColors));
  // The colours are documented as properties because BoundMembers files a class's statics under
  // properties, whatever their type.
  for (std::size_t i = 0; i < std::size(kNamedColors); ++i)
    props.push_back({std::string(kNamedColors[i].name) + " : Color : readonly", kNamedDocs[i]});
  doc.AddProperties(props);
  static constexpr ke::LuaDocFnLine kColorFunctions[] = {
    {"FromHsl", "h : float, s : float, l : float", "", "Sets the color from HSL components"},
    {"ToHsl", "", "h : float, s : float, l : float", "Returns the color's HSL components"},
    {"ToHslT", "", "table", "Returns the color's HSL components as a table {h, s, l}"},
    {"FromHsv", "h : float, s : float, v : float", "", "Sets the color from HSV components"},
    {"ToHsv", "", "h : float, s : float, v : float", "Returns the color's HSV components"},
    {"Copy", "", "Color", "Returns a copy of the color."},
  };
  doc.AddFunctions(kColorFunctions);
  // Operators are listed under their metamethod names, which is how BoundMembers reads them from
  // the metatable.
  static constexpr ke::LuaDocFnLine kColorOperators[] = {
    {"__tostring", "", "string", "Returns a string representation of the color."},
    {"__eq", "a: Color, b: Color", "bool", "True if colors have the same values."},
  };
  doc.AddOperators(kColorOperators);
  // Has to run before doc goes out of scope, as the destructor of an unregistered record ends the
  // process.
  doc.Register(L);
}

} // namespace ke

void ke::Colorf::LuaReg(lua_State* L) { ke::LuaReg_Color(L); }
