// The script classes "VarTable", "VarList" and "VarEnum": every member works on the
// shared object, so a change made through one script value is seen by every holder.
// Getters build a new script table on every read.
#include "Scene/ScriptVars.h"

#include "Core/KEType.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaBindArray.h"
#include "Core/Script/LuaDoc.h"

#include <optional>
#include <stdexcept>

namespace ke::scene {

namespace {

using TablePtr = std::shared_ptr<VarTable>;
using ListPtr = std::shared_ptr<VarList>;
using EnumPtr = std::shared_ptr<VarEnum>;

// Builds a fresh table of name to text at each call, so a script that writes into the result
// leaves the map it came from unchanged.
lb::Object TooltipTable(lua_State* L, const std::map<std::string, std::string>& tooltips)
{
  lb::StackGuard guard(L);
  lua_createtable(L, 0, static_cast<int>(tooltips.size()));
  for (const auto& [name, text] : tooltips) {
    // Pushed with its length, so a text keeps zero bytes inside it. lua_setfield then pops the
    // text and leaves the table on top for the next round.
    lua_pushlstring(L, text.data(), text.size());
    lua_setfield(L, -2, name.c_str());
  }
  // The return value is built before the guard's destructor runs, while the table is still at -1.
  return lb::Object(L, -1);
}

// The value's own AnyVar object: shared, so a change through it changes the variable.
void PushVarObject(lua_State* L, const VarPtr& v)
{
  if (v) lb::Push(L, v);
  else lua_pushnil(L);
}

// Leaves o on the stack and gives its absolute position, which stays right while the callee pushes
// more values; a relative -1 would then mean another slot. Nothing is popped here, so each caller
// sets up a StackGuard first.
int Index(lua_State* L, const lb::Object& o)
{
  o.Push(L);
  return lua_gettop(L);
}

} // namespace

// Binds the class, then records its documentation. Nothing ties the two lists together, so a
// member added to ut needs its own line in kProperties or kFunctions.
void VarTable::LuaReg(lua_State* L)
{
  auto ut = Lua::NewTypedUsertype<VarTable>(
    L, "VarTable", kType, lb::Overload(+[](lb::Object arg) -> TablePtr {
      // Only a real Lua table passes; a userdata, a number or nil throws here and never reaches
      // FromLua.
      if (arg.Type() != LUA_TTABLE) throw std::runtime_error("VarTable: argument must be a table");
      lua_State* S = arg.State();
      lb::StackGuard guard(S);
      TablePtr t = FromLua(S, Index(S, arg));
      // FromLua gives null when its walk is cut at the depth bound. An empty table takes its
      // place, so the constructor does not hand the script a null holder.
      return t ? t : std::make_shared<VarTable>();
    }));
  ut.Readonly("values",
              +[](const VarTable& t, lua_State* S) {
                lb::StackGuard guard(S);
                lua_createtable(S, 0, static_cast<int>(t.mVars.size()));
                for (const auto& [name, v] : t.mVars) {
                  // A null entry pushes nil, and setting a field to nil stores nothing: the name
                  // is then missing from the script's table although mVars still has the key.
                  PushVarObject(S, v);
                  lua_setfield(S, -2, name.c_str());
                }
                return lb::Object(S, -1);
              })
    .Readonly("editOrder", +[](const VarTable& t, lua_State* S) { return lb::ArrayOf(S, t.mEditOrder); })
    .Readonly("tooltips", +[](const VarTable& t, lua_State* S) { return TooltipTable(S, t.mTooltips); })
    .Fn("Set",
        +[](VarTable& t, const std::string& key, lb::Object value) {
          // An Object without a Lua state has no value to push, so the call reports false and
          // leaves the table alone.
          lua_State* S = value.State();
          if (!S) return false;
          lb::StackGuard guard(S);
          return t.Set(key, S, Index(S, value));
        })
    .Fn("Remove", +[](VarTable& t, const std::string& key) { t.Remove(key); })
    .Fn("Rename", +[](VarTable& t, const std::string& key, const std::string& newKey) { return t.Rename(key, newKey); });

  LuaDocClass doc("VarTable", true, true, false);
  static constexpr LuaDocPropLine kProperties[] = {
    {"values : table : readonly", "Named AnyVar entries from the _serialize table."},
    {"editOrder : string[] : readonly", "Keys in the order they appear in the script."},
    {"tooltips : table : readonly", "Optional tooltip strings keyed by var name, from _tooltip."},
  };
  static constexpr LuaDocFnLine kFunctions[] = {
    {"Set", "key : string, value : any", "bool", "Adds or replaces a named value on this table."},
    {"Remove", "key : string", "", "Removes a named value and its edit-order entry."},
    {"Rename", "key : string, newKey : string", "bool", "Renames a key, preserving order; rejects empty or duplicate keys."},
  };
  doc.AddProperties(kProperties);
  doc.AddFunctions(kFunctions);
  doc.Register(L);
}

void VarList::LuaReg(lua_State* L)
{
  // Without a state there is no value to take a template from, and the list keeps its
  // default-constructed one. Otherwise the stack constructor derives the template from the pushed
  // value.
  auto ut = Lua::NewTypedUsertype<VarList>(L, "VarList", kType, lb::Overload(+[](lb::Object byVar) -> ListPtr {
                                             lua_State* S = byVar.State();
                                             if (!S) return std::make_shared<VarList>();
                                             lb::StackGuard guard(S);
                                             return std::make_shared<VarList>(S, Index(S, byVar));
                                           }));
  ut.Readonly("byVar",
              +[](const VarList& l, lua_State* S) {
                // A copy of the template; a table, list or enum inside is shared.
                lb::StackGuard guard(S);
                lb::Push(S, std::make_shared<AnyVar>(l.mByVar));
                return lb::Object(S, -1);
              })
    .Readonly("byVarTooltips",
              +[](const VarList& l, lua_State* S) {
                // Static, so that the conditional below picks one of two maps by reference without
                // copying. A template that is no table gives an empty script table, not nil.
                static const std::map<std::string, std::string> kNone;
                auto t = AsVarTable(l.mByVar);
                return TooltipTable(S, t ? t->mTooltips : kNone);
              })
    .Readonly("values",
              +[](const VarList& l, lua_State* S) {
                lb::StackGuard guard(S);
                lua_createtable(S, static_cast<int>(l.mItems.size()), 0);
                lua_Integer i = 0;
                for (const VarPtr& item : l.mItems) {
                  // Lua counts from 1, and ++i runs before the store: mItems[0] lands at 1 and
                  // mItems[2] at 3, the same indices Remove takes. A null item leaves a hole at
                  // its own index and does not shift the later ones.
                  PushVarObject(S, item);
                  lua_rawseti(S, -2, ++i);
                }
                return lb::Object(S, -1);
              })
    .Fn("Add",
        +[](VarList& l, lb::Object value) {
          lua_State* S = value.State();
          if (!S) return;
          // Add throws on a type mismatch while the value is still on the stack; as a local object
          // the guard is destroyed on that path too.
          lb::StackGuard guard(S);
          l.Add(S, Index(S, value));
        })
    .Fn("AddDefault", +[](VarList& l) { l.AddDefault(); })
    .Fn("Remove", +[](VarList& l, int64_t index) { l.Remove(index); });

  LuaDocClass doc("VarList", true, true, false);
  static constexpr LuaDocPropLine kProperties[] = {
    {"byVar : AnyVar : readonly", "Template element defining the list's element type and default."},
    {"byVarTooltips : table : readonly", "Tooltips of the template element (byVar), read directly instead of through "
                                         "RPC deserialization (which loses them)."},
    {"values : AnyVar[] : readonly", "List elements."},
  };
  static constexpr LuaDocFnLine kFunctions[] = {
    {"Add", "value : any", "", "Appends a new element matching the element type."},
    {"AddDefault", "", "", "Appends an independent copy of the declared template, including nested defaults."},
    {"Remove", "index : number", "", "Removes the element at the given 1-based index."},
  };
  doc.AddProperties(kProperties);
  doc.AddFunctions(kFunctions);
  doc.Register(L);
}

void VarEnum::LuaReg(lua_State* L)
{
  auto ut = Lua::NewTypedUsertype<VarEnum>(
    L, "VarEnum", kType,
    lb::Overload(+[](lb::Object options, std::optional<std::string> selected) -> EnumPtr {
      lua_State* S = options.State();
      // The state is tested before the type, so an Object without one throws the same message as a
      // value that is no table.
      if (!S || options.Type() != LUA_TTABLE) throw std::runtime_error("VarEnum: first argument must be a table of strings");
      lb::StackGuard guard(S);
      return std::make_shared<VarEnum>(S, Index(S, options), selected.value_or(std::string()));
    }));
  // Reads return a copy of the stored string, while writes go through SetValue and not straight to
  // the field, so a script assignment takes the same path as a C++ call.
  ut.Prop(
      "value", +[](const VarEnum& e) { return e.mValue; }, +[](VarEnum& e, const std::string& v) { e.SetValue(v); })
    .Readonly("values", +[](const VarEnum& e, lua_State* S) { return lb::ArrayOf(S, e.mValues); });

  LuaDocClass doc("VarEnum", true, true, false);
  static constexpr LuaDocPropLine kProperties[] = {
    {"value : string", "Currently selected enum value."},
    {"values : string[] : readonly", "All possible enum options."},
  };
  doc.AddProperties(kProperties);
  doc.Register(L);
}

} // namespace ke::scene
