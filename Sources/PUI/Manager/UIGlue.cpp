// The theme functions of the `UI` script object (GetCfg, GetCfgAll, SetCfg, ResetCfg).
// Theme values cross as numbers, Vec2 values and colours; a colour reads as its bytes
// over 255.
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

namespace {

constexpr uint16_t kFloatKind = 1;
constexpr uint16_t kColorKind = 100;
constexpr uint16_t kVec2Kind = 105;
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

lb::Object UIThemeValues::GetCfg(lua_State* L, const std::string& name) const
{
  const Theme values = ValuesOf(mConfig);
  const AnyVar* v = values.GetConfig().Find(name);
  if (!v) return lb::Object();
  return ToScript(L, *v);
}

lb::Object UIThemeValues::GetCfgAll(lua_State* L) const
{
  const Theme values = ValuesOf(mConfig);
  lua_createtable(L, 0, Theme::kValueCount);
  for (const auto& [name, v] : values.GetConfig().values) {
    ToScript(L, v).Push(L);
    lua_setfield(L, -2, name.c_str());
  }
  return Pushed(L);
}

void UIThemeValues::SetCfgFromLua(lua_State* L, const std::string& name, int index)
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

Theme& UIThemeValues::ScriptConfig()
{
  static Theme config;
  return config;
}

void UI::LuaRegGlue(lb::Usertype<UI>& ut)
{
  // No receiver parameter: a leading manager object, when given, is one of the arguments,
  // so both UI.GetCfg(...) and UI:GetCfg(...) work.
  ut.Fn("GetCfg",
        +[](lb::Variadic a) {
          const Call c = Begin(a, "UI::GetCfg");
          return c.ui.ThemeValues().GetCfg(a.L, NameArg(a, c.first));
        })
    .Fn("GetCfgAll", +[](lb::Variadic a) { return Begin(a, "UI::GetCfgAll").ui.ThemeValues().GetCfgAll(a.L); })
    .Fn("SetCfg",
        +[](lb::Variadic a) {
          const Call c = Begin(a, "UI::SetCfg");
          c.ui.ThemeValues().SetCfgFromLua(a.L, NameArg(a, c.first), a.Index(c.first + 1));
        })
    .Fn("ResetCfg", +[](lb::Variadic a) { Begin(a, "UI::ResetCfg").ui.ThemeValues().ResetCfg(); });
}

} // namespace ke::ui
