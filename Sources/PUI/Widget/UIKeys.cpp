// The key tables and UISize on a script state. The key sets are the input state's UI
// pump sets, so the tables see what the UI saw this frame.
#include "UIKeys.h"

#include "Core/KEType.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/UI/Input.h"

#include <SDL.h>

#include <lua.hpp>

#include <stdexcept>

namespace ke::ui {

namespace {

// SDL keycodes for keys without a character are the scancode with bit 30 set, hence the shared
// 0x40000000.
constexpr uint32_t kLeftCtrl = 0x400000E0u, kRightCtrl = 0x400000E4u;
constexpr uint32_t kLeftShift = 0x400000E1u, kRightShift = 0x400000E5u;
constexpr uint32_t kLeftAlt = 0x400000E2u, kRightAlt = 0x400000E6u;

// Each T instantiates its own copy of the two statics, which is how the capture-less lambdas learn
// their name and key set. The statics are set on the first call for a T; later calls, say for a
// second script state, reuse them.
template <typename T>
void RegKeyClass(lua_State* L, const char* name, uint16_t type, const std::set<uint32_t>& (*keys)(), bool bind)
{
  // One capture-less function per class: the class name is the error's prefix.
  static const char* sName = name;
  static const std::set<uint32_t>& (*sKeys)() = keys;
  if (bind) {
    auto ut = Lua::NewTypedUsertype<T>(L, name, type);
    ut.Index(+[](T&, const std::string& key) { return TestUIKey(sKeys(), key, sName); })
      .NewIndex(+[](T&, lb::Object, lb::Object) { throw std::runtime_error(std::string(sName) + ": can't set value"); });
  }
  // Outside the bind test, so the documentation record is made even for a state without the class.
  LuaDocClass doc(name, false, true, false);
  static constexpr LuaDocFnLine kOperators[] = {
    {"__index", "name : string", "boolean", "True when the named key is in this table's key set."},
    {"__newindex", "name : string, value : any", "", "Read-only: raises an error."},
  };
  doc.AddOperators(kOperators);
  doc.Register(L);
}

const std::set<uint32_t>& HeldKeys() { return Input::Get().mUIKeysDown; }
const std::set<uint32_t>& PressedKeys() { return Input::Get().mUIKeysPressed; }
const std::set<uint32_t>& ReleasedKeys() { return Input::Get().mUIKeysReleased; }

// The test runs on the script's 64-bit integer before the cast: 0 up to Ratio passes, -1 and Ratio
// + 1 throw.
UISizeType SizeTypeArg(int64_t v)
{
  // An integer outside the enum is refused like any argument of the wrong kind.
  if (v < 0 || v > static_cast<int64_t>(UISizeType::Ratio))
    throw std::runtime_error("UISize: value is not a UISizeType (" + std::to_string(v) + ")");
  return static_cast<UISizeType>(v);
}

} // namespace

bool TestUIKey(const std::set<uint32_t>& keys, const std::string& name, const char* className)
{
  // These three names are caught before the SDL lookup because one name has to match either of two
  // keys.
  if (name == "Ctrl") return keys.count(kLeftCtrl) || keys.count(kRightCtrl);
  if (name == "Shift") return keys.count(kLeftShift) || keys.count(kRightShift);
  if (name == "Alt") return keys.count(kLeftAlt) || keys.count(kRightAlt);
  // SDL folds a single letter to its lower-case code, so "A" and "a" both test for 97. An empty
  // name is unknown to SDL and throws below.
  const SDL_Keycode code = SDL_GetKeyFromName(name.c_str());
  if (code == SDLK_UNKNOWN) throw std::runtime_error(std::string(className) + ": Unknown key name: " + name);
  return keys.count(static_cast<uint32_t>(code)) != 0;
}

void UIKey::RegLua(lua_State* L, bool bindMembers)
{
  RegKeyClass<UIKey>(L, "UIKey", kType, &HeldKeys, bindMembers);
}
void UIKeyDown::RegLua(lua_State* L, bool bindMembers)
{
  RegKeyClass<UIKeyDown>(L, "UIKeyDown", kType, &PressedKeys, bindMembers);
}
void UIKeyUp::RegLua(lua_State* L, bool bindMembers)
{
  RegKeyClass<UIKeyUp>(L, "UIKeyUp", kType, &ReleasedKeys, bindMembers);
}

void UISize::RegLua(lua_State* L, bool bindMembers)
{
  // The setters pass through SizeTypeArg, so a script can't store a value outside the enum; a
  // refused assignment leaves the old one.
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<UISize>(L, "UISize", kType);
    ut.Prop(
        "x", +[](const UISize& s) { return static_cast<int64_t>(s.x); },
        +[](UISize& s, int64_t v) { s.x = SizeTypeArg(v); })
      .Prop(
        "y", +[](const UISize& s) { return static_cast<int64_t>(s.y); },
        +[](UISize& s, int64_t v) { s.y = SizeTypeArg(v); });
  }
  LuaDocClass doc("UISize", false, true, false);
  static constexpr LuaDocPropLine kProperties[] = {
    {"x : UISizeType", "The size type of the width."},
    {"y : UISizeType", "The size type of the height."},
  };
  doc.AddProperties(kProperties);
  doc.Register(L);
}

void RegLuaKeyTypes(lua_State* L, bool bindMembers)
{
  UIKeyDown::RegLua(L, bindMembers);
  UIKey::RegLua(L, bindMembers);
  UIKeyUp::RegLua(L, bindMembers);
  UISize::RegLua(L, bindMembers);
}

} // namespace ke::ui
