#include "Theme.h"

#include "Core/KEType.h"
#include "Core/XFile.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

#include <cmath>
#include <stdexcept>
#include <variant>

namespace ke::ui {

namespace {

using Member = std::variant<float Theme::*, Vec2f Theme::*, Colori Theme::*>;

// Ties a name to a member pointer, which works on any Theme, so one table serves both source and
// target. The table's size is Theme::kValueCount: raising that without adding a row leaves a null
// name, from which Store cannot build its string key.
struct Entry
{
  const char* name;
  Member member;
};

// The names in the record's order; the value map and the script functions use them.
const Entry kEntries[Theme::kValueCount] = {
  {"Scale", &Theme::Scale},
  {"Margin", &Theme::Margin},
  {"MarginSeparator", &Theme::MarginSeparator},
  {"Padding", &Theme::Padding},
  {"PaddingWindow", &Theme::PaddingWindow},
  {"PaddingText", &Theme::PaddingText},
  {"PaddingInputbox", &Theme::PaddingInputbox},
  {"PaddingVectorbox", &Theme::PaddingVectorbox},
  {"Rounding", &Theme::Rounding},
  {"RoundingInputbox", &Theme::RoundingInputbox},
  {"RoundingPanel", &Theme::RoundingPanel},
  {"RoundingWindow", &Theme::RoundingWindow},
  {"RoundingScrollbar", &Theme::RoundingScrollbar},
  {"MouseWheelSpeed", &Theme::MouseWheelSpeed},
  {"ScrollBarWidth", &Theme::ScrollBarWidth},
  {"ScrollBarWidthThin", &Theme::ScrollBarWidthThin},
  {"ScrollThumbMin", &Theme::ScrollThumbMin},
  {"GlyphFadeRate", &Theme::GlyphFadeRate},
  {"TooltipMaxWidth", &Theme::TooltipMaxWidth},
  {"MenuItemHeight", &Theme::MenuItemHeight},
  {"MenuItemInset", &Theme::MenuItemInset},
  {"MenuItemGap", &Theme::MenuItemGap},
  {"MenuItemFont", &Theme::MenuItemFont},
  {"MenuPad", &Theme::MenuPad},
  {"MenuWidth", &Theme::MenuWidth},
  {"ListItemHeight", &Theme::ListItemHeight},
  {"ListItemInset", &Theme::ListItemInset},
  {"ListItemGap", &Theme::ListItemGap},
  {"ListItemFont", &Theme::ListItemFont},
  {"WindowBg", &Theme::WindowBg},
  {"PanelBg", &Theme::PanelBg},
  {"ButtonBgGray", &Theme::ButtonBgGray},
  {"ButtonBgNormal", &Theme::ButtonBgNormal},
  {"ButtonBgSuggest", &Theme::ButtonBgSuggest},
  {"ButtonBgHover", &Theme::ButtonBgHover},
  {"ButtonBgPress", &Theme::ButtonBgPress},
  {"CheckboxBg", &Theme::CheckboxBg},
  {"Checkbox", &Theme::Checkbox},
  {"CheckboxHover", &Theme::CheckboxHover},
  {"CheckChecked", &Theme::CheckChecked},
  {"CheckHighlight", &Theme::CheckHighlight},
  {"InputBg", &Theme::InputBg},
  {"InputBgHover", &Theme::InputBgHover},
  {"InputBgFocus", &Theme::InputBgFocus},
  {"InputBorder", &Theme::InputBorder},
  {"InputBorderFocus", &Theme::InputBorderFocus},
  {"TextLabel", &Theme::TextLabel},
  {"TextSelect", &Theme::TextSelect},
  {"TextCarret", &Theme::TextCarret},
  {"ColorError", &Theme::ColorError},
};

// Type tags stored with each value. ToValueMap writes them and FromValueMap compares them, so both
// must use the same tag for a C++ type or the value is not copied back.
constexpr uint16_t kFloatType = 1;
constexpr uint16_t kVec2Type = 105;
constexpr uint16_t kColorType = 100;

// Halves away from zero, kept as a float.
float ToPixels(float scale, float units) { return std::round(scale * units); }

// Takes the object from the top slot before popping it, so the Lua stack ends as it began and
// GetAll can call this in a loop.
lb::Object PushedValue(lua_State* L, const AnyVar& value)
{
  lb::Push(L, value);
  lb::Object object(L, -1);
  lua_pop(L, 1);
  return object;
}

} // namespace

void Config::Store(const std::string& name, const AnyVar& value)
{
  // Every store marks the map changed, an equal value too: the next late update applies it.
  auto [it, added] = values.try_emplace(name, value);
  // try_emplace leaves an existing value alone, so a name already in the map needs this
  // assignment.
  if (!added) it->second = value;
  changed = true;
}

// Converts into a local first: a value that fails to convert, or has type 0, throws before the map
// or its changed mark is touched. Names outside the theme's table are accepted and stay in the map
// only.
void Config::Set(const std::string& name, lb::Object value)
{
  AnyVar v;
  if (!v.FromLua(std::move(value)) || v.GetType() == 0) throw std::runtime_error("Invalid value type");
  Store(name, v);
}

// The pointer leads into the map. Map nodes do not move, so it lasts until that name is erased,
// but a later Store under the name changes what it shows.
const AnyVar* Config::Find(const std::string& name) const
{
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

// With bindMembers false only the documentation is registered and no usertype is made.
void Config::RegLua(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    Lua::NewTypedUsertype<Config>(L, "UIConfig", kType)
      .Fn("Set", +[](Config& c, const std::string& name, lb::Object value) { c.Set(name, std::move(value)); })
      .Fn("Get", lb::Overload(
                   +[](Config& c, const std::string& name, lua_State* S) {
                     const AnyVar* v = c.Find(name);
                     return v ? PushedValue(S, *v) : lb::Object();
                   },
                   +[](Config& c, const std::string& name, lb::Object def, lua_State* S) {
                     // The two forms of Get differ only for an absent name: this one hands back
                     // the caller's default, the other an empty object.
                     const AnyVar* v = c.Find(name);
                     return v ? PushedValue(S, *v) : def;
                   }))
      .Fn("GetAll", +[](Config& c, lua_State* S) {
        // Sized for string keys alone: no array slots, and one hash slot per stored value.
        lb::Table t = lb::NewTable(S, 0, static_cast<int>(c.values.size()));
        for (const auto& [name, value] : c.values) t.Set(name, PushedValue(S, value));
        return t;
      });
  }
  static constexpr LuaDocFnLine kFunctions[] = {
    {"Set", "name : string, value : any", "", "Stores a theme value by name; applied to the UI at the next update."},
    {"Get", "name : string, default : any?", "any", "The stored value by name, or default (nil) when absent."},
    {"GetAll", "", "table", "A table of every stored name and value."},
  };
  LuaDocClass doc("UIConfig", true, true, false);
  doc.AddFunctions(kFunctions);
  doc.Register(L);
}

Theme::Theme() { SetDefaults(); }

namespace {

// Not owned. Whoever sets it must call SetLive with null before that theme is destroyed, or Get
// returns a dangling reference.
Theme* gLiveTheme = nullptr;

} // namespace

Theme& Theme::Get()
{
  // The manager's live theme takes this one's place once the manager exists.
  static Theme fallback;
  // A reference taken earlier does not follow a change of live theme, so callers should ask again
  // and not keep it.
  return gLiveTheme ? *gLiveTheme : fallback;
}

void Theme::SetLive(Theme* live) { gLiveTheme = live; }

// Resets the colours only. Sizes, margins and the value map keep what they hold, so on a theme
// already changed this is not a full reset.
void Theme::SetDefaults()
{
  WindowBg = Colori(0x20, 0x2A, 0x33, 0xFF);
  PanelBg = Colori(0x2B, 0x36, 0x41, 0xFF);
  ButtonBgGray = Colori(0x30, 0x3C, 0x48, 0xFF);
  ButtonBgNormal = Colori(0x36, 0x43, 0x4F, 0xFF);
  ButtonBgSuggest = Colori(0x24, 0x91, 0xF6, 0xFF);
  ButtonBgHover = Colori(0x2C, 0x9B, 0xF6, 0xFF);
  ButtonBgPress = Colori(0x37, 0xB2, 0xFF, 0xFF);
  CheckboxBg = Colori(0x00, 0x00, 0x00, 0x00);
  Checkbox = Colori(0x3C, 0x50, 0x64, 0xFF);
  CheckboxHover = Colori(0x2C, 0x9B, 0xF6, 0xFF);
  CheckChecked = Colori(0xFF, 0xFF, 0xFF, 0xFF);
  CheckHighlight = Colori(0x80, 0x80, 0x80, 0xFF);
  InputBg = Colori(0x00, 0x00, 0x00, 0x00);
  InputBgHover = Colori(0x2B, 0x36, 0x41, 0xFF);
  InputBgFocus = Colori(0x36, 0x43, 0x4F, 0xFF);
  InputBorder = Colori(0x47, 0x58, 0x67, 0xFF);
  InputBorderFocus = Colori(0x80, 0x80, 0x80, 0xFF);
  TextLabel = Colori(0x88, 0x91, 0x9A, 0xFF);
  TextSelect = Colori(0x36, 0x74, 0xFF, 0xFF);
  TextCarret = Colori(0x36, 0x74, 0xFF, 0xFF);
  ColorError = Colori(0xF0, 0x48, 0x31, 0xFF);
}

// Writes only target's map, not its typed fields, so source and target may be the same theme, as
// in StoreValueMap.
void Theme::ToValueMap(const Theme& source, Theme& target)
{
  for (const Entry& e : kEntries) {
    AnyVar v;
    std::visit(
      [&](auto member) {
        using M = std::remove_cvref_t<decltype(source.*member)>;
        // Each member type compiles to just one of these branches. The last takes whatever is
        // neither float nor Vec2f, so a new type in Member needs its own branch and tag.
        if constexpr (std::is_same_v<M, float>) v.Set(source.*member, kFloatType);
        else if constexpr (std::is_same_v<M, Vec2f>) v.Set(source.*member, kVec2Type);
        else v.Set(source.*member, kColorType);
      },
      e.member);
    target.mConfig.Store(e.name, v);
  }
}

// A name that is absent or carries another tag leaves the field as it was. For example, a value
// tagged kFloatType under "Margin" is skipped and Margin stays at 3, 3. The map's changed mark is
// not cleared here.
void Theme::FromValueMap(Theme& target, const Theme& source)
{
  for (const Entry& e : kEntries) {
    const AnyVar* v = source.mConfig.Find(e.name);
    if (!v) continue;
    std::visit(
      [&](auto member) {
        using M = std::remove_cvref_t<decltype(target.*member)>;
        constexpr uint16_t type = std::is_same_v<M, float> ? kFloatType : std::is_same_v<M, Vec2f> ? kVec2Type : kColorType;
        // The tag must match exactly, with no conversion between types, and is checked before As
        // reads the value as M.
        if (v->GetType() == type) target.*member = v->template As<M>();
      },
      e.member);
  }
}

// theme must hold unscaled values, since feeding a result back in would scale it twice. At scale
// 1.5 a padding of 3 gives 4.5 and rounds to 5, while 8 gives 12. Fields not listed here,
// PaddingText among them, keep what out already held.
void Theme::ComputeScaled(Theme& out, float scale, const Theme& theme)
{
  out.Scale = scale;
  for (Vec2f Theme::*m : {&Theme::PaddingWindow, &Theme::Padding, &Theme::PaddingInputbox, &Theme::PaddingVectorbox,
                          &Theme::Margin, &Theme::MarginSeparator})
    out.*m = Vec2f(ToPixels(scale, (theme.*m).x), ToPixels(scale, (theme.*m).y));
}

} // namespace ke::ui
