// The key and size script values: UI.Key, UI.KeyDown and UI.KeyUp answer a field by key
// name from the input state's UI key sets (held, pressed this pass, released this pass);
// UISize carries a pair of per-axis size types. The UI script table publishes the three
// key objects; nothing here changes the input state.
#pragma once

#include "PUI/UIEnums.h"

#include <cstdint>
#include <set>
#include <string>

struct lua_State;

namespace ke::ui {

class UIKey
{
public:
  static constexpr uint16_t kType = 322;
  bool operator==(const UIKey&) const = default;
  static void RegLua(lua_State* L, bool bindMembers);
};

class UIKeyDown
{
public:
  static constexpr uint16_t kType = 320;
  bool operator==(const UIKeyDown&) const = default;
  static void RegLua(lua_State* L, bool bindMembers);
};

class UIKeyUp
{
public:
  static constexpr uint16_t kType = 321;
  bool operator==(const UIKeyUp&) const = default;
  static void RegLua(lua_State* L, bool bindMembers);
};

class UISize
{
public:
  static constexpr uint16_t kType = 327;
  UISizeType x = UISizeType::Units;
  UISizeType y = UISizeType::Units;
  bool operator==(const UISize&) const = default;
  static void RegLua(lua_State* L, bool bindMembers);
};

// The key test of one class: "Ctrl", "Shift" and "Alt" (exactly so) test both sides;
// any other name goes through SDL's key-name lookup, and a name SDL does not know throws
// "<className>: Unknown key name: <name>".
bool TestUIKey(const std::set<uint32_t>& keys, const std::string& name, const char* className);

// The four registrations in their order: UIKeyDown, UIKey, UIKeyUp, UISize. The
// documentation records are made always, the script classes only with bindMembers.
void RegLuaKeyTypes(lua_State* L, bool bindMembers);

} // namespace ke::ui
