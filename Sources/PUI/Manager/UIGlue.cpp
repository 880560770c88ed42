// The theme functions of the `UI` script object (GetCfg, GetCfgAll, SetCfg, ResetCfg),
// the "no value" sentinel with its test, and the manager's two redraw switches. Theme
// values cross as numbers, Vec2 values and colours; a colour reads as its bytes over 255.
#include "UI.h"

#include "Core/KEType.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

#include <lua.hpp>

#include <algorithm>
#include <stdexcept>

namespace ke::ui {

// The sentinel for "no value / mixed values" (a multi-selection whose values differ).
struct UINoValue
{};

namespace {

constexpr uint16_t kFloatKind = 1;
constexpr uint16_t kColorKind = 100;
constexpr uint16_t kVec2Kind = 105;
constexpr const char* kNoValueKey = "ke.ui.UINoValue";

constexpr LuaDocFnLine kGlueFunctions[] = {
  {"GetCfg", "name : string", "any", "Returns a UIConfig value by name (float, Vec2, or Color)."},
  {"GetCfgAll", "", "table", "Returns all UIConfig values as a table."},
  {"SetCfg", "name : string, value : float|Vec2|Color", "",
   "Sets a UIConfig value by name; applies live. Not persisted - resets on restart."},
  {"ResetCfg", "", "", "Resets all UIConfig values to their factory defaults; applies live."},
  {"IsNoValue", "value : any", "bool|any",
   "Tests for the UI.NoValue sentinel: returns the sentinel itself if value is one, false otherwise."},
};

constexpr LuaDocPropLine kGlueProperties[] = {
  {"NoValue : UINoValue : readonly",
   "Sentinel meaning 'no value / mixed values' (e.g. multi-selection editing). Test with UI.IsNoValue(v)."},
  {"useFrameBuffers : bool", "Whether windows render into cached framebuffers."},
  {"alwaysRedraw : bool", "Force the UI to redraw every frame instead of only when dirty."},
};

// The theme's values as typed entries, each under its key: the record's own walk.
Theme ValuesOf(const Theme& theme)
{
  Theme values;
  values.GetConfig().values.clear();
  Theme::ToValueMap(theme, values);
  return values;
}

lb::Object Pushed(lua_State* L)
{
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

lb::Object ToScript(lua_State* L, const AnyVar& v)
{
  switch (v.GetType()) {
    case kFloatKind: lua_pushnumber(L, static_cast<double>(v.As<float>())); break;
    case kVec2Kind: lb::Push(L, v.As<Vec2f>()); break;
    case kColorKind: {
      const Colori& c = v.As<Colori>();
      const float k = 1.0f / 255.0f;
      lb::Push(L, Colorf(c.r * k, c.g * k, c.b * k, c.a * k));
      break;
    }
    default: lua_pushnil(L); break;
  }
  return Pushed(L);
}

// The theme functions are the table's: scripts call them with '.' or ':', so a leading
// manager object is skipped. The manager is the one the object names, else the current.
struct Call
{
  UI& ui;
  int first;
};

Call Begin(const lb::Variadic& a, const char* fn)
{
  UI* self = a.count > 0 ? lb::ClassPtr<UI>(a.L, a.Index(0)) : nullptr;
  UI* ui = self ? self : g_UI;
  if (!ui) throw std::runtime_error(std::string(fn) + ": no UI manager");
  return {*ui, self ? 1 : 0};
}

std::string NameArg(const lb::Variadic& a, int i)
{
  lb::ArgFail fail;
  const int at = a.Index(i);
  if (!lb::Arg<std::string>::Check(a.L, at, &fail)) lb::detail::ThrowArgError(at, fail);
  return lb::Arg<std::string>::Pass(lb::Arg<std::string>::Get(a.L, at));
}

uint8_t ToByte(float c) { return static_cast<uint8_t>(std::clamp(c, 0.0f, 1.0f) * 255.0f); }

} // namespace

lb::Object UI::GetCfg(lua_State* L, const std::string& name) const
{
  const Theme values = ValuesOf(mConfig);
  const AnyVar* v = values.GetConfig().Find(name);
  if (!v) return lb::Object();
  return ToScript(L, *v);
}

lb::Object UI::GetCfgAll(lua_State* L) const
{
  const Theme values = ValuesOf(mConfig);
  lua_createtable(L, 0, Theme::kValueCount);
  for (const auto& [name, v] : values.GetConfig().values) {
    ToScript(L, v).Push(L);
    lua_setfield(L, -2, name.c_str());
  }
  return Pushed(L);
}

void UI::SetCfgFromLua(lua_State* L, const std::string& name, int index)
{
  const Theme values = ValuesOf(mConfig);
  const AnyVar* current = values.GetConfig().Find(name);
  if (!current) return;
  lb::ArgFail fail;
  AnyVar value;
  switch (current->GetType()) {
    case kFloatKind:
      if (!lb::Arg<float>::Check(L, index, &fail)) lb::detail::ThrowArgError(index, fail);
      value.Set(lb::Arg<float>::Get(L, index), kFloatKind);
      break;
    case kVec2Kind:
      if (!lb::Arg<Vec2f>::Check(L, index, &fail)) lb::detail::ThrowArgError(index, fail);
      value.Set(*lb::Arg<Vec2f>::Get(L, index), kVec2Kind);
      break;
    case kColorKind: {
      if (!Lua::CheckColorArg(L, index, &fail)) lb::detail::ThrowArgError(index, fail);
      // Components outside [0, 1] are clamped before the byte truncation.
      const Colorf c = Lua::GetColorArg(L, index);
      value.Set(Colori(ToByte(c.r), ToByte(c.g), ToByte(c.b), ToByte(c.a)), kColorKind);
      break;
    }
    default: return;
  }
  SetCfg(name, value);
}

Theme& UI::ScriptConfig()
{
  static Theme config;
  return config;
}

void UI::LuaRegGlue(lua_State* L, lb::Usertype<UI>& ut, LuaDocClass& doc)
{
  // No receiver parameter: a leading manager object, when given, is one of the arguments.
  ut.Fn("GetCfg",
        +[](lb::Variadic a) {
          const Call c = Begin(a, "UI::GetCfg");
          return c.ui.GetCfg(a.L, NameArg(a, c.first));
        })
    .Fn("GetCfgAll", +[](lb::Variadic a) { return Begin(a, "UI::GetCfgAll").ui.GetCfgAll(a.L); })
    .Fn("SetCfg",
        +[](lb::Variadic a) {
          const Call c = Begin(a, "UI::SetCfg");
          c.ui.SetCfgFromLua(a.L, NameArg(a, c.first), a.Index(c.first + 1));
        })
    .Fn("ResetCfg", +[](lb::Variadic a) { Begin(a, "UI::ResetCfg").ui.ResetCfg(); })
    .Fn("IsNoValue",
        +[](lb::Variadic a) {
          const int at = a.Index(Begin(a, "UI::IsNoValue").first);
          if (lb::ClassPtr(a.L, at, lb::ClassOf<UINoValue>()) != nullptr) lua_pushvalue(a.L, at);
          else lua_pushboolean(a.L, 0);
          return Pushed(a.L);
        });
  ut    .Prop("useFrameBuffers", &UI::useFrameBuffers)
    .Prop("alwaysRedraw", &UI::alwaysRedraw);

  auto none = Lua::NewTypedUsertype<UINoValue>(L, "UINoValue", KETYPE_UINoValue);
  // An overload set of one form: an argument is refused rather than ignored.
  none.Constructors(lb::Overload(+[] { return UINoValue{}; }))
    .Readonly("typeStr", +[](UINoValue&) { return std::string("UINoValue"); });
  LuaDocClass noneDoc("UINoValue", false, true, false);
  constexpr LuaDocFnLine kNoneCtor[] = {{"UINoValue", "", "UINoValue", "Creates a no-value sentinel."}};
  constexpr LuaDocPropLine kNoneProps[] = {{"typeStr : string : readonly", "The type name, \"UINoValue\"."}};
  noneDoc.AddConstructors(kNoneCtor).AddProperties(kNoneProps);
  noneDoc.Register(L);

  // One sentinel per state, kept in the registry; every read hands out that one.
  lb::Push(L, UINoValue{});
  lua_setfield(L, LUA_REGISTRYINDEX, kNoValueKey);
  ut.Readonly("NoValue", +[](UI&, lua_State* S) {
    lua_getfield(S, LUA_REGISTRYINDEX, kNoValueKey);
    return Pushed(S);
  });
  doc.AddFunctions(kGlueFunctions).AddProperties(kGlueProperties);
}

} // namespace ke::ui
