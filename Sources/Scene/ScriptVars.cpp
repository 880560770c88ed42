/*
 * Holds the variables a script declares, as named tables, typed lists and enums that nest through
 * shared AnyVar values, and carries them between Lua, binary records and the XNode tree. Lua
 * values come in through VarTable::FromLua. Instantiate and Conform then fit stored values to a
 * declaration, and ToLuaTable pushes them back out. Variables a declaration drops are parked in
 * mRetiredVars, so their values can return later. Deep copies are made by writing a binary record
 * and reading it back. Recursive walks share one per-thread depth counter, which stops tables that
 * contain themselves.
 */
#include "Scene/ScriptVars.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ke::scene {

namespace {

// Nesting level of the walk in progress on this thread, and whether it was cut already.
thread_local int tDepth = 0;
// Cleared when the outermost scope ends, so one walk logs the cut once however many branches hit
// the limit.
thread_local bool tCutLogged = false;

// One level of a walk over nested variables; Ok() is false beyond kMaxVarDepth.
class DepthScope
{
public:
  // The counter goes up even when the level is refused, because the destructor takes it down
  // unconditionally. Different kinds of walk add to the same count: a Conform that clones a value
  // which is then saved uses up levels in all three.
  explicit DepthScope(const char* where) : mOk(++tDepth <= kMaxVarDepth)
  {
    if (!mOk && !tCutLogged) {
      tCutLogged = true;
      KE_LOG_ERROR("{}: values nested deeper than {} levels are left out (a table that holds itself?)", where,
                   kMaxVarDepth);
    }
  }
  ~DepthScope()
  {
    if (--tDepth == 0) tCutLogged = false;
  }
  // A copy would decrement tDepth a second time and leave the count wrong for the rest of the
  // thread's walks.
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  bool Ok() const { return mOk; }

private:
  bool mOk;
};

// Nested variables written in records and read back from them: the plain values and the
// three variable types, in both forms (the tree form took only the plain values, so a
// table, list or enum inside a table read from XML was lost). A record read under a
// nested scope (a sidecar's script metadata) holds its whole tree to the scope's list.
const KETypeAllowList& VarValues()
{
  static const KETypeAllowList list =
    KETypeAllowList(KETypeAllowList::PlainValues()).Add({VarTable::kType, VarList::kType, VarEnum::kType});
  return KETypeAllowList::Nested(list);
}

// The savers use this same test to count entries and to write them, so the count in a record
// matches the entries that follow it.
bool Writable(const VarPtr& v)
{
  return v && v->HasValue() && v->GetType() != 0;
}

// Takes the length from Lua, so embedded zero bytes survive. lua_tolstring turns a number into a
// string in place, which would upset lua_next if done to a key; the table walks here therefore
// check for LUA_TSTRING first.
std::string LuaString(lua_State* L, int index)
{
  size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  return s ? std::string(s, n) : std::string();
}

// String items 1..#t of the table at index (raw reads).
std::vector<std::string> StringItems(lua_State* L, int index)
{
  std::vector<std::string> out;
  const lua_Unsigned n = lua_rawlen(L, index);
  for (lua_Unsigned i = 1; i <= n; ++i) {
    lua_rawgeti(L, index, static_cast<lua_Integer>(i));
    // Items that are not strings are skipped and the rest close up: {"a", 5, "b"} gives a, b.
    if (lua_type(L, -1) == LUA_TSTRING) out.push_back(LuaString(L, -1));
    lua_pop(L, 1);
  }
  return out;
}

void ReadTooltips(lua_State* L, int t, std::map<std::string, std::string>& tooltips)
{
  lua_getfield(L, t, "_tooltip");
  ReadStringPairs(L, -1, tooltips);
  lua_pop(L, 1);
}

// Runs under PCall from PushSequence, because luaL_len and lua_geti can call metamethods that
// raise.
int CopySequenceFn(lua_State* L)
{
  const lua_Integer n = luaL_len(L, 1);
  // The size is just a preallocation hint, so a length outside 1 to 1048575 falls back to 0 and an
  // odd __len cannot ask for a huge block up front. The loop below still goes to n.
  lua_createtable(L, n > 0 && n < 1 << 20 ? static_cast<int>(n) : 0, 0);
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_geti(L, 1, i);
    lua_rawseti(L, -2, i);
  }
  return 1;
}

// The pairs of the userdata at 1 through its __pairs metamethod, as a new table (a
// userdata without one has no pairs).
int CopyPairsFn(lua_State* L)
{
  lua_newtable(L);
  const int out = lua_gettop(L);
  // luaL_getmetafield pushes nothing when the field is missing, so the empty result table is still
  // on top to be returned.
  if (luaL_getmetafield(L, 1, "__pairs") == LUA_TNIL) return 1;
  lua_pushvalue(L, 1);
  lua_call(L, 1, 3); // iterator, state, control
  const int it = out + 1;
  // Bounded: a userdata's iterator need not end.
  for (int n = 0; n < (1 << 16); ++n) {
    lua_pushvalue(L, it);
    lua_pushvalue(L, it + 1);
    lua_pushvalue(L, it + 2);
    lua_call(L, 2, 2);
    if (lua_isnil(L, -2)) break;
    // The key becomes the control value of the next step. It is copied first because lua_rawset or
    // lua_pop below consumes the original.
    lua_pushvalue(L, -2);
    lua_replace(L, it + 2);
    if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING) lua_rawset(L, out);
    else lua_pop(L, 2);
  }
  // Drops the iterator, state, control and, after a break, the last nil pair, leaving the result
  // on top.
  lua_settop(L, out);
  return 1;
}

// Succeeds when the conversion worked and also left a value, so callers can store the result
// without testing for an empty variable.
bool TypedFrom(AnyVar& out, lua_State* L, int index)
{
  return out.FromLuaTyped(lb::Object(L, index)) && out.HasValue();
}

// Leaves exactly one value on the stack, nil for a null pointer, so the set call that follows in
// the callers has something to pop.
void PushPlain(const VarPtr& v, lua_State* L)
{
  if (!v) {
    lua_pushnil(L);
    return;
  }
  lb::Object o = v->PushToLua(L);
  o.Push(L);
}

bool IsNameChar(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// A name that can stand as an element name of its own in the tree form.
bool IsElementName(const std::string& name)
{
  // EditOrder is refused because the tree reader skips children of that name. Names such as "2nd"
  // or "my var" fail the character tests below and are written as an Entry element with a key
  // attribute instead.
  if (name.empty() || name == "EditOrder") return false;
  const char c0 = name[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '_')) return false;
  return std::all_of(name.begin(), name.end(), IsNameChar);
}

std::string NodeText(XNode& node)
{
  return std::string(std::string_view(XNode::EnsureParsed(node.value).text));
}

// Reads or writes depending on node.loading. When loading, a missing child leaves the list as it
// was, so callers that want an empty default clear it beforehand.
void SerStringList(XNode& node, const char* childName, std::vector<std::string>& list)
{
  if (node.loading) {
    XNode* child = node.FindChild(childName);
    if (!child) return;
    list.clear();
    for (auto& item : child->children) list.push_back(NodeText(*item));
    return;
  }
  XNode& child = node.AddChild(childName);
  XNode::ClearValueText(child.value);
  for (const std::string& s : list) child.AddArrayItem().SetString(s);
}

// Reads a u32 count that the bytes left must be able to hold (each entry at least minBytes).
uint32_t ReadCount(XFile& file, uint64_t minBytes)
{
  // The product is taken in 64 bits so it cannot wrap. With minBytes 3, a count of 1000 needs 3000
  // bytes; if 100 remain, the load fails here before anything is looped over or allocated.
  const uint32_t n = file.ReadU32();
  if (static_cast<uint64_t>(n) * minBytes > file.Remaining()) XFile::ThrowLoadFailed();
  return n;
}

bool IsFinite(float f)
{
  return std::isfinite(f);
}

// Checks metadata recursively and returns the first problem as text, or an empty string when there
// is none. Callers fill it by aggregate initialisation, so the order of the two fields matters.
struct Validator
{
  bool serverSide;
  // Values left to visit, shared by the whole walk: nested tables, list templates and list items
  // each take one. It bounds wide data, which the depth limit alone would let through.
  int budget = 4096;

  std::string Table(const VarTable& t, int depth)
  {
    // Looks at the active variables; retired ones are not checked.
    for (const auto& [name, value] : t.mVars) {
      if (name.empty() || name.find('\0') != std::string::npos || !value) return "Metadata keys must be nonempty text.";
      std::string e = Value(*value, depth);
      if (!e.empty()) return e;
    }
    return {};
  }

  std::string Value(const AnyVar& v, int depth)
  {
    if (depth > kMaxVarDepth || --budget < 0)
      return "Metadata is too large or contains a cycle (maximum 32 levels / 4096 values).";
    const uint16_t type = v.GetType();
    // The types the sidecar reader reads back: a save of any other could not be read again.
    if (!ScriptMetadataTypes().Allows(type)) return "Unsupported script metadata type: " + v.ValueTypeName();
    const void* p = v.HasValue() ? v.ValuePtr() : nullptr;
    switch (type) {
    case KETYPE_float:
      return IsFinite(*static_cast<const float*>(p)) ? "" : "Numbers must be finite.";
    case KETYPE_double:
      return std::isfinite(*static_cast<const double*>(p)) ? "" : "Numbers must be finite.";
    case KETYPE_int8: case KETYPE_uint8: case KETYPE_int16: case KETYPE_uint16: case KETYPE_int32:
    case KETYPE_uint32: case KETYPE_int64: case KETYPE_uint64: case KETYPE_bool: case KETYPE_Vec2i:
    case KETYPE_Vec3i: case KETYPE_Rangei:
      return {};
    case KETYPE_string:
      return static_cast<const std::string*>(p)->find('\0') == std::string::npos ? ""
                                                                                 : "Text cannot contain a null character.";
    case KETYPE_Vec2f: case KETYPE_Vec3f: case KETYPE_Range: {
      const int n = type == KETYPE_Vec3f ? 3 : 2;
      const float* f = static_cast<const float*>(p);
      for (int i = 0; i < n; ++i)
        if (!IsFinite(f[i])) return "Numbers must be finite.";
      return {};
    }
    case KETYPE_AssetLink: {
      // A link needs a type even when it points at nothing. An empty id, or an asset that does not
      // resolve, is accepted; a resolved asset of another type is an error.
      AssetLink link = *static_cast<const AssetLink*>(p);
      if (link.mType == 0) return "Asset links need a required asset type.";
      const auto& services = Lua::GetAssetArgServices();
      if (link.mId.IsEmpty() || !services.typeOf) return {};
      std::shared_ptr<Asset> asset = link.Resolve(serverSide).mAsset;
      if (asset && services.typeOf(*asset) != link.mType) return "An asset does not match its required type.";
      return {};
    }
    case VarTable::kType: {
      auto t = AsVarTable(v);
      if (!t) return "Invalid metadata table.";
      return Table(*t, depth + 1);
    }
    case VarList::kType: {
      auto l = AsVarList(v);
      if (!l) return "Invalid metadata list.";
      // The template is checked before the items because each item is then compared with it, for
      // asset links down to the linked asset type.
      std::string e = Value(l->mByVar, depth + 1);
      if (!e.empty()) return e;
      for (const VarPtr& item : l->mItems) {
        if (!item || item->GetType() != l->mByVar.GetType()) return "List items must match their template type.";
        if (item->GetType() == KETYPE_AssetLink &&
            item->As<AssetLink>().mType != l->mByVar.As<AssetLink>().mType)
          return "List assets must match their template's asset type.";
        e = Value(*item, depth + 1);
        if (!e.empty()) return e;
      }
      return {};
    }
    case VarEnum::kType: {
      auto e = AsVarEnum(v);
      // The selection must be one of the choices, so an enum with no choices fails.
      if (!e || std::find(e->mValues.begin(), e->mValues.end(), e->mValue) == e->mValues.end())
        return "Invalid enum selection.";
      return {};
    }
    default:
      return "Unsupported script metadata type: " + v.ValueTypeName();
    }
  }
};

} // namespace

// --- AnyVar helpers --------------------------------------------------------------------

std::shared_ptr<VarTable> AsVarTable(const KEAny& value)
{
  // ValuePtr is read as a pointer to a shared_ptr, which holds only for this type stored by
  // reference, hence the three tests before the cast. The result shares the table with the
  // variable: changes made through it show there too. Anything else gives null.
  if (value.GetType() != VarTable::kType || !value.HasValue() || !value.info->byRef) return nullptr;
  return *static_cast<const std::shared_ptr<VarTable>*>(value.ValuePtr());
}

std::shared_ptr<VarList> AsVarList(const KEAny& value)
{
  if (value.GetType() != VarList::kType || !value.HasValue() || !value.info->byRef) return nullptr;
  return *static_cast<const std::shared_ptr<VarList>*>(value.ValuePtr());
}

std::shared_ptr<VarEnum> AsVarEnum(const KEAny& value)
{
  if (value.GetType() != VarEnum::kType || !value.HasValue() || !value.info->byRef) return nullptr;
  return *static_cast<const std::shared_ptr<VarEnum>*>(value.ValuePtr());
}

// The variable shares the given table instead of copying it. A null pointer gives an empty
// variable.
AnyVar MakeVar(std::shared_ptr<VarTable> table)
{
  AnyVar v;
  if (table) v.SetShared<VarTable>(std::move(table), VarTable::kType);
  return v;
}

AnyVar MakeVar(std::shared_ptr<VarList> list)
{
  AnyVar v;
  if (list) v.SetShared<VarList>(std::move(list), VarList::kType);
  return v;
}

AnyVar MakeVar(std::shared_ptr<VarEnum> value)
{
  AnyVar v;
  if (value) v.SetShared<VarEnum>(std::move(value), VarEnum::kType);
  return v;
}

// Deep copy by a round trip through the binary record, so nested tables in the result are separate
// objects. The pointer returned is not null; an empty source or a failed read gives an empty
// variable. Tooltips are not part of the record, so callers that need them conform the copy to the
// source afterwards.
VarPtr CloneAnyVar(const AnyVar& value)
{
  auto out = std::make_shared<AnyVar>();
  if (!value.HasValue()) return out;
  XFile buffer;
  // Data beyond the depth limit is left out here, so a self-containing table gives a cut copy
  // instead of endless recursion.
  value.XSave(buffer);
  try {
    out->XLoad(buffer, VarValues());
  } catch (const std::exception& e) {
    KE_LOG_ERROR("CloneAnyVar: the copy could not be read back ({})", e.what());
    // The failed read may have filled part of the value.
    out->Clear();
  }
  return out;
}

// Asset links also compare the asset type they require, so a link to one type does not stand in
// for a link to another. If either link is empty, the variable type alone decides. Tables, lists
// and enums match whatever they contain.
bool IsSameVarType(const AnyVar& a, const AnyVar& b)
{
  if (a.GetType() != b.GetType()) return false;
  if (a.GetType() == KETYPE_AssetLink && a.HasValue() && b.HasValue())
    return a.As<AssetLink>().mType == b.As<AssetLink>().mType;
  return true;
}

// Adds the string-to-string pairs of a table or userdata to out; an existing key is overwritten
// and other pairs are ignored. Leaves the stack as it found it.
void ReadStringPairs(lua_State* L, int index, std::map<std::string, std::string>& out)
{
  // A relative index would point elsewhere once the pushes below start.
  index = lua_absindex(L, index);
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  int t = index;
  if (lua_type(L, index) == LUA_TUSERDATA) {
    lua_pushcfunction(L, &CopyPairsFn);
    lua_pushvalue(L, index);
    if (lb::PCall(L, 1, 1, 0) != LUA_OK) {
      // Discards the error message; a userdata whose iteration raises contributes nothing.
      lua_pop(L, 1);
      return;
    }
    t = lua_gettop(L);
  } else if (lua_type(L, index) != LUA_TTABLE) {
    return;
  }
  lua_pushnil(L);
  while (lua_next(L, t)) {
    // The key must stay on the stack unchanged for lua_next, so just the value is popped after
    // each step.
    if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING) out[LuaString(L, -2)] = LuaString(L, -1);
    lua_pop(L, 1);
  }
  // Removes the copy made from a userdata; a plain table was read in place and nothing extra was
  // pushed.
  if (t != index) lua_pop(L, 1);
}

// Pushes exactly one value: the table itself, a table copied from a userdata, or nil when the
// value is neither or reading it raised. Callers can remove one slot in every case.
void PushSequence(lua_State* L, int index)
{
  index = lua_absindex(L, index);
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  if (lua_type(L, index) == LUA_TTABLE) {
    lua_pushvalue(L, index);
    return;
  }
  if (lua_type(L, index) != LUA_TUSERDATA) {
    lua_pushnil(L);
    return;
  }
  lua_pushcfunction(L, &CopySequenceFn);
  lua_pushvalue(L, index);
  if (lb::PCall(L, 1, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
}

// --- VarTable --------------------------------------------------------------------------

std::shared_ptr<VarTable> VarTable::FromLua(lua_State* L, int index)
{
  // Beyond the depth limit this returns null, which TableFromLua reports as a failed conversion. A
  // value that is not a table gives an empty VarTable instead.
  DepthScope depth("VarTable::FromLua");
  if (!depth.Ok()) return nullptr;
  auto out = std::make_shared<VarTable>();
  if (!L || lua_type(L, index) != LUA_TTABLE) return out;
  lb::StackGuard guard(L);
  luaL_checkstack(L, 8, "not enough space left on Lua stack to push valuees");
  const int t = lua_absindex(L, index);
  // A _serialize sequence picks the variables and their order. Without one, the table's own string
  // keys are taken.
  lua_getfield(L, t, "_serialize");
  const bool listed = lua_type(L, -1) == LUA_TTABLE || lua_type(L, -1) == LUA_TUSERDATA;
  PushSequence(L, -1);
  // Removes the original field and keeps the sequence or nil, so one slot is left for the lua_pop
  // near the end.
  lua_remove(L, -2);
  if (listed) {
    // A userdata whose reads raise lists nothing.
    const int s = lua_gettop(L);
    const std::vector<std::string> names = lua_istable(L, s) ? StringItems(L, s) : std::vector<std::string>();
    for (const std::string& name : names) {
      // Reads by name go through __index, so a listed variable may come from a metatable, which
      // the lua_next walk in the other branch would not see. Names that are nil or do not convert
      // are skipped, in the order list too.
      lua_getfield(L, t, name.c_str());
      AnyVar v;
      if (!lua_isnil(L, -1) && TypedFrom(v, L, lua_gettop(L))) {
        out->mVars[name] = std::make_shared<AnyVar>(std::move(v));
        out->mEditOrder.push_back(name);
      }
      lua_pop(L, 1);
    }
  } else {
    lua_pushnil(L);
    while (lua_next(L, t)) {
      if (lua_type(L, -2) == LUA_TSTRING) {
        const std::string key = LuaString(L, -2);
        if (key == "_editOrder") {
          if (lua_type(L, -1) == LUA_TTABLE) out->mEditOrder = StringItems(L, lua_gettop(L));
        } else if (key != "_tooltip") {
          AnyVar v;
          if (TypedFrom(v, L, lua_gettop(L))) out->mVars[key] = std::make_shared<AnyVar>(std::move(v));
        }
      }
      lua_pop(L, 1);
    }
    // Names missing from _editOrder go last, in name order. With variables a, b, c and _editOrder
    // {"c"}, the order becomes c, a, b.
    for (const auto& [name, value] : out->mVars)
      if (std::find(out->mEditOrder.begin(), out->mEditOrder.end(), name) == out->mEditOrder.end())
        out->mEditOrder.push_back(name);
  }
  lua_pop(L, 1);
  ReadTooltips(L, t, out->mTooltips);
  return out;
}

// Returns the live variable, not a copy, and null when absent. Retired variables are not searched.
VarPtr VarTable::Find(const std::string& name) const
{
  auto it = mVars.find(name);
  return it == mVars.end() ? nullptr : it->second;
}

// Makes the set of variables match the declaration while keeping values whose type still fits.
// With {a=1, b=2} against {b=5, c=0}, a is retired, b stays 2 and c is cloned as 0. If a is later
// declared again with the same type, it returns as 1.
void VarTable::Conform(const std::shared_ptr<VarTable>& declaration)
{
  DepthScope depth("VarTable::Conform");
  if (!depth.Ok() || !declaration) return;
  const VarTable& d = *declaration;
  // Conforming a table to itself must not erase entries, since the loop below is iterating over
  // that same map.
  const bool self = this == &d;
  // Both maps are in name order: one merge walk instead of a lookup per name.
  auto retire = [this](std::map<std::string, VarPtr>::iterator it) {
    // erase returns the next entry, which lets the merge walk go on after a removal.
    mRetiredVars[it->first] = it->second;
    return mVars.erase(it);
  };
  auto it = mVars.begin();
  for (const auto& [name, dv] : d.mVars) {
    while (it != mVars.end() && it->first < name) it = retire(it);
    const bool here = it != mVars.end() && it->first == name;
    if (!Writable(dv)) {
      if (here && !self) it = retire(it);
      else if (here) ++it;
      continue;
    }
    if (here) {
      // A value of the wrong type is replaced by the declared one and is not retired.
      if (!it->second || !IsSameVarType(*it->second, *dv)) it->second = CloneAnyVar(*dv);
      ++it;
      continue;
    }
    // A retired value of a different type stays retired while the declared default is cloned. The
    // iterator need not move after the insertion: it already stands on the first name after this
    // one.
    auto r = mRetiredVars.find(name);
    if (r != mRetiredVars.end() && r->second && IsSameVarType(*r->second, *dv)) {
      mVars.emplace_hint(it, name, r->second);
      mRetiredVars.erase(r);
    } else {
      mVars.emplace_hint(it, name, CloneAnyVar(*dv));
    }
  }
  while (it != mVars.end()) it = retire(it);
  if (!self) {
    mEditOrder = d.mEditOrder;
    mTooltips = d.mTooltips;
  }
  // Second pass, for nested values. It also reaches values cloned just above, which gives nested
  // tables the tooltips that the clone did not carry. Values shared with the declaration are
  // skipped.
  auto dit = d.mVars.begin();
  for (auto& [name, v] : mVars) {
    while (dit != d.mVars.end() && dit->first < name) ++dit;
    if (!v || dit == d.mVars.end()) continue;
    const VarPtr& dv = dit->second;
    if (auto t = AsVarTable(*v)) {
      if (auto dt = AsVarTable(*dv); dt && t != dt) t->Conform(dt);
    } else if (auto l = AsVarList(*v)) {
      if (auto dl = AsVarList(*dv); dl && l != dl) l->Conform(dl);
    } else if (auto e = AsVarEnum(*v)) {
      if (auto de = AsVarEnum(*dv); de && e != de) e->Conform(de);
    }
  }
}

// Adds what the declaration has and this table lacks, and replaces values of another type. Unlike
// Conform it retires nothing, so undeclared variables stay. Nested tables are merged the same way;
// lists and enums of the right type are left alone.
void VarTable::MergeDeclaration(const std::shared_ptr<VarTable>& declaration)
{
  DepthScope depth("VarTable::MergeDeclaration");
  if (!depth.Ok() || !declaration || declaration.get() == this) return;
  std::set<std::string> taken;
  for (const auto& [name, dv] : declaration->mVars) {
    if (!Writable(dv)) continue;
    auto it = mVars.find(name);
    if (it == mVars.end() || !it->second || !IsSameVarType(*it->second, *dv)) {
      mVars[name] = CloneAnyVar(*dv);
      taken.insert(name);
      continue;
    }
    if (auto t = AsVarTable(*it->second))
      if (auto dt = AsVarTable(*dv); dt && t != dt) t->MergeDeclaration(dt);
  }
  // A variable the editor does not list cannot be edited: the taken ones join the order
  // in the declaration's order.
  auto listed = [this](const std::string& name) {
    return std::find(mEditOrder.begin(), mEditOrder.end(), name) != mEditOrder.end();
  };
  // erase returns 1 just for a name still waiting, so a name repeated in the declaration's order
  // is added once. Taken names that the order does not mention are left in the set and follow in
  // name order.
  for (const std::string& name : declaration->mEditOrder)
    if (taken.erase(name) && !listed(name)) mEditOrder.push_back(name);
  for (const std::string& name : taken)
    if (!listed(name)) mEditOrder.push_back(name);
}

std::shared_ptr<VarTable> VarTable::Clone() const
{
  XFile buffer;
  XSave(buffer);
  auto out = std::make_shared<VarTable>();
  try {
    out->XLoad(buffer);
  } catch (const std::exception& e) {
    KE_LOG_ERROR("VarTable::Clone: the copy could not be read back ({})", e.what());
  }
  // The record has no tooltips. Conforming to a shallow copy of this table restores them at each
  // level and fills in variables that a failed load did not reach.
  out->Conform(std::make_shared<VarTable>(*this));
  return out;
}

// Builds a new table with the declaration's shape and the stored values where the types agree.
// Neither argument is modified, because everything taken from them is cloned. Without a
// declaration the result is empty; without stored data it is a copy of the declaration.
std::shared_ptr<VarTable> VarTable::Instantiate(const std::shared_ptr<VarTable>& declaration,
                                                const std::shared_ptr<VarTable>& stored)
{
  DepthScope depth("VarTable::Instantiate");
  if (!declaration) return std::make_shared<VarTable>();
  std::shared_ptr<VarTable> r = declaration->Clone();
  if (!stored || !depth.Ok()) return r;
  for (auto& [name, rv] : r->mVars) {
    VarPtr sv = stored->Find(name);
    if (!sv) {
      // A value that was retired in the stored table is still used when the declaration names it
      // again.
      auto it = stored->mRetiredVars.find(name);
      if (it != stored->mRetiredVars.end()) sv = it->second;
    }
    if (!sv || !sv->HasValue() || !rv || !IsSameVarType(*sv, *rv)) continue;
    auto rt = AsVarTable(*rv);
    auto st = AsVarTable(*sv);
    // Nested tables are combined variable by variable, so fields added to the declaration keep
    // their defaults. Other values are taken from the stored data whole.
    if (rt && st) rv = std::make_shared<AnyVar>(MakeVar(Instantiate(rt, st)));
    else rv = CloneAnyVar(*sv);
  }
  // Refits the values just copied: lists take the declared template and enums the declared
  // choices. A stored selection "c" against choices a, b becomes a.
  r->Conform(declaration);
  return r;
}

// Returns false and leaves the table unchanged when the name is empty or the Lua value does not
// convert.
bool VarTable::Set(const std::string& name, lua_State* L, int index)
{
  if (name.empty() || !L) return false;
  AnyVar v;
  if (!TypedFrom(v, L, index)) return false;
  return SetVar(name, std::make_shared<AnyVar>(std::move(v)));
}

// A new name joins the end of the edit order; an existing one keeps its place. The pointer is
// stored as given, so the caller shares the variable.
bool VarTable::SetVar(const std::string& name, VarPtr value)
{
  if (name.empty() || !value) return false;
  if (!mVars.count(name)) mEditOrder.push_back(name);
  mVars[name] = std::move(value);
  // Without this, the old value could come back through a later Conform or Instantiate.
  mRetiredVars.erase(name);
  return true;
}

void VarTable::Remove(const std::string& name)
{
  mVars.erase(name);
  mRetiredVars.erase(name);
  mTooltips.erase(name);
  std::erase(mEditOrder, name);
}

bool VarTable::Rename(const std::string& name, const std::string& newName)
{
  if (newName.empty() || !mVars.count(name)) return false;
  if (name == newName) return true;
  // Renaming onto another active variable is refused instead of overwriting it.
  if (mVars.count(newName)) return false;
  // Moving the map node keeps the same VarPtr, so holders of the variable still see it. The edit
  // order keeps its position too.
  auto node = mVars.extract(name);
  node.key() = newName;
  mVars.insert(std::move(node));
  std::replace(mEditOrder.begin(), mEditOrder.end(), name, newName);
  mRetiredVars.erase(newName);
  return true;
}

// Retired variables count as present at each level. An empty path gives false, as does a path that
// goes on through a value that is not a table.
bool VarTable::HasPath(const VarPath& path) const
{
  const VarTable* level = this;
  for (size_t i = 0; i < path.size(); ++i) {
    VarPtr v = level->Find(path[i]);
    if (!v) {
      auto it = level->mRetiredVars.find(path[i]);
      if (it != level->mRetiredVars.end()) v = it->second;
    }
    if (!v) return false;
    if (i + 1 == path.size()) return true;
    auto t = AsVarTable(*v);
    if (!t) return false;
    level = t.get();
  }
  return false;
}

// Copies one value from source to the same path here, creating the tables on the way. For path a,
// b: table a is found, revived or created, then b is cloned into it. A name missing from source
// ends the walk, with tables already made for earlier steps left in place.
void VarTable::SetAtPath(const VarPath& path, const VarTable& source)
{
  VarTable* level = this;
  const VarTable* src = &source;
  std::shared_ptr<VarTable> keepLevel, keepSrc; // the walk may replace what it stands on
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& name = path[i];
    VarPtr sv = src->Find(name);
    if (!sv) return;
    if (std::find(level->mEditOrder.begin(), level->mEditOrder.end(), name) == level->mEditOrder.end())
      level->mEditOrder.push_back(name);
    if (i + 1 == path.size()) {
      level->mVars[name] = CloneAnyVar(*sv);
      level->mRetiredVars.erase(name);
      return;
    }
    auto st = AsVarTable(*sv);
    if (!st) return;
    VarPtr& lv = level->mVars[name];
    std::shared_ptr<VarTable> lt = lv ? AsVarTable(*lv) : nullptr;
    // No active table here: a retired one is preferred to an empty one, so its other variables
    // come back with it.
    if (!lt) {
      auto r = level->mRetiredVars.find(name);
      if (r != level->mRetiredVars.end() && r->second && AsVarTable(*r->second)) {
        lv = r->second;
        level->mRetiredVars.erase(r);
        lt = AsVarTable(*lv);
      } else {
        lt = std::make_shared<VarTable>();
        lv = std::make_shared<AnyVar>(MakeVar(lt));
      }
    }
    keepLevel = lt;
    keepSrc = st;
    level = lt.get();
    src = st.get();
  }
}

// Removes the value from active and retired variables alike, so it cannot be revived. The edit
// order is left alone; the tree writer skips listed names that have no variable.
void VarTable::RemoveAtPath(const VarPath& path)
{
  if (path.empty()) return;
  if (path.size() == 1) {
    mVars.erase(path[0]);
    mRetiredVars.erase(path[0]);
    return;
  }
  DepthScope depth("VarTable::RemoveAtPath");
  if (!depth.Ok()) return;
  const VarPath rest(path.begin() + 1, path.end());
  for (auto* vars : {&mVars, &mRetiredVars}) {
    auto it = vars->find(path[0]);
    if (it == vars->end() || !it->second) continue;
    if (auto t = AsVarTable(*it->second)) {
      t->RemoveAtPath(rest);
      // A nested table with nothing left, active or retired, goes too, which can empty its parent
      // in turn as the recursion returns.
      if (t->mVars.empty() && t->mRetiredVars.empty()) vars->erase(it);
    }
  }
}

void VarTable::Clear()
{
  mVars.clear();
  mRetiredVars.clear();
  mEditOrder.clear();
  mTooltips.clear();
}

// Beyond the depth limit it still pushes an empty table, because the caller expects one value on
// the stack.
void VarTable::ToLuaTable(lua_State* L) const
{
  DepthScope depth("VarTable::ToLuaTable");
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, 0, depth.Ok() ? static_cast<int>(mVars.size()) : 0);
  if (!depth.Ok()) return;
  for (const auto& [name, v] : mVars) {
    PushPlain(v, L);
    lua_setfield(L, -2, name.c_str());
  }
}

// The budget is passed in and handed back reduced, so several calls can share one limit. An empty
// result means the value passed.
std::string VarTable::ValidateMetadataValue(const AnyVar& value, int depth, bool serverSide, int& budget)
{
  Validator v{serverSide, budget};
  std::string error = v.Value(value, depth);
  budget = v.budget;
  return error;
}

std::string VarTable::ValidateMetadata(bool serverSide) const
{
  Validator v{serverSide};
  return v.Table(*this, 1);
}

void VarTable::XSave(XFile& file) const
{
  DepthScope depth("VarTable::XSave");
  // Layout: header, active variables, retired variables, edit order; XLoad reads in the same
  // sequence. Tooltips are not written.
  file.SaveTypeVer(kType, kVersion);
  for (const auto* vars : {&mVars, &mRetiredVars}) {
    uint32_t count = 0;
    // Beyond the depth limit both counts are 0 and the order list still follows, so the record
    // stays complete and readable.
    if (depth.Ok())
      for (const auto& [name, v] : *vars) count += Writable(v) ? 1 : 0;
    file.WriteU32(count);
    if (!count) continue;
    for (const auto& [name, v] : *vars) {
      if (!Writable(v)) continue;
      file.WriteString(name);
      v->XSave(file);
    }
  }
  file.SaveStringVector(mEditOrder);
}

void VarTable::XLoad(XFile& file)
{
  file.LoadTypeVer(kType, kVersion);
  // A name takes at least one byte and a value its two-byte type id.
  for (auto* vars : {&mVars, &mRetiredVars}) {
    vars->clear();
    const uint32_t n = ReadCount(file, 3);
    for (uint32_t i = 0; i < n; ++i) {
      std::string name;
      file.ReadString(name);
      auto v = std::make_shared<AnyVar>();
      v->XLoad(file, VarValues());
      // Records are written in name order: the end is the right place, found at once.
      vars->insert_or_assign(vars->end(), std::move(name), std::move(v));
    }
  }
  file.LoadStringVector(mEditOrder);
}

// The tree form writes the variables named in mEditOrder, in that order. Retired variables and
// tooltips are not written, nor is a variable missing from the order.
void VarTable::XSer(XNode& node)
{
  DepthScope depth("VarTable::XSer");
  if (!node.loading) {
    XNode& vars = node.AddChild("Vars");
    if (depth.Ok()) {
      for (const std::string& name : mEditOrder) {
        VarPtr v = Find(name);
        if (!Writable(v)) continue;
        if (IsElementName(name)) {
          v->Serialize(vars.AddChild(name));
        } else {
          XNode& entry = vars.AddChild("Entry");
          entry.SetAttribute("key", name);
          v->Serialize(entry);
        }
      }
    }
    SerStringList(node, "EditOrder", mEditOrder);
    return;
  }
  XNode* vars = node.FindChild("Vars");
  // Without a Vars element the present contents are kept, since clearing starts after this test.
  if (!vars || !depth.Ok()) return;
  mVars.clear();
  mEditOrder.clear();
  for (auto& child : vars->children) {
    const std::string element(std::string_view(child->name));
    if (element == "EditOrder") continue;
    // The nested readers choose their direction from their own node's flag, so it is set on each
    // child before its value is read.
    child->loading = true;
    auto v = std::make_shared<AnyVar>();
    v->Serialize(*child, VarValues());
    if (!v->HasValue()) continue;
    // The name comes from the key attribute, then from a child element called key, then from the
    // element's own name. If two entries give the same name, the later one wins.
    std::string name;
    if (child->attributes && child->attributes->find("key"))
      name = std::string(std::string_view(XNode::EnsureParsed(child->attributes->find("key")->second).text));
    if (name.empty())
      if (XNode* key = child->FindChild("key")) name = NodeText(*key);
    if (name.empty()) name = element;
    mVars[name] = std::move(v);
  }
  SerStringList(node, "EditOrder", mEditOrder);
  // Variables that the stored order does not mention are appended in name order, otherwise the
  // next save would drop them.
  for (const auto& [name, v] : mVars)
    if (std::find(mEditOrder.begin(), mEditOrder.end(), name) == mEditOrder.end()) mEditOrder.push_back(name);
}

// An estimate: map nodes and variable names are not counted, while retired variables are.
uint64_t VarTable::GetMemoryFootprint() const
{
  DepthScope depth("VarTable::GetMemoryFootprint");
  uint64_t total = sizeof(VarTable);
  if (!depth.Ok()) return total;
  for (const auto* vars : {&mVars, &mRetiredVars})
    for (const auto& [name, v] : *vars)
      if (v) total += v->GetMemoryUsage();
  total += mEditOrder.capacity() * sizeof(std::string);
  for (const auto& [name, text] : mTooltips) total += name.capacity() + text.capacity();
  return total;
}

// Retired variables are not visited, so assets linked from them alone are not reported.
void VarTable::CollectAssetLinks(std::set<AssetLink, AssetLinkIdLess>& links) const
{
  DepthScope depth("VarTable::CollectAssetIds");
  if (!depth.Ok()) return;
  for (const auto& [name, v] : mVars)
    if (v) v->CollectAssetLinks(links);
}

void VarTable::CollectAssetIds(std::set<Guid>& ids) const
{
  KEAssetLinkSet links;
  CollectAssetLinks(links);
  for (const AssetLink& link : links) ids.insert(link.mId);
}

// --- VarList ---------------------------------------------------------------------------

VarList::VarList(lua_State* L, int index)
{
  // If the Lua value does not convert, the template is left empty.
  if (L && !TypedFrom(mByVar, L, index)) mByVar.Clear();
}

// Takes the declared template and keeps the number of items. Items that fit keep their values;
// others become copies of the template. With a new string template "x", the items 1, 2 become "x",
// "x".
void VarList::Conform(const std::shared_ptr<VarList>& declaration)
{
  DepthScope depth("VarList::Conform");
  if (!depth.Ok() || !declaration) return;
  const VarList& d = *declaration;
  VarPtr byVar = CloneAnyVar(d.mByVar);
  mByVar = *byVar;
  // The cloned template has lost its tooltips; conforming it to the declared one puts them back.
  if (auto t = AsVarTable(mByVar)) t->Conform(AsVarTable(d.mByVar));
  else if (auto l = AsVarList(mByVar)) l->Conform(AsVarList(d.mByVar));
  for (VarPtr& item : mItems) {
    if (!item || !IsSameVarType(*item, d.mByVar)) item = CloneAnyVar(d.mByVar);
    if (auto dt = AsVarTable(d.mByVar)) {
      if (auto t = AsVarTable(*item); t && t != dt) t->Conform(dt);
    } else if (auto dl = AsVarList(d.mByVar)) {
      if (auto l = AsVarList(*item); l && l != dl) l->Conform(dl);
    } else if (auto de = AsVarEnum(d.mByVar)) {
      if (auto e = AsVarEnum(*item); e && e != de) e->Conform(de);
    }
  }
}

void VarList::Add(lua_State* L, int index)
{
  AnyVar v;
  // A value that does not convert is ignored without an error, whereas one that converts to
  // another type throws.
  if (!v.FromLua(lb::Object(L, index)) || !v.HasValue()) return;
  if (v.GetType() != mByVar.GetType()) throw std::runtime_error("VarList.Add: type mismatch with element type");
  mItems.push_back(std::make_shared<AnyVar>(std::move(v)));
}

void VarList::AddDefault()
{
  VarPtr copy = CloneAnyVar(mByVar);
  // As in Conform, this restores the nested tooltips that the clone dropped.
  if (auto t = AsVarTable(*copy)) t->Conform(AsVarTable(mByVar));
  else if (auto l = AsVarList(*copy)) l->Conform(AsVarList(mByVar));
  mItems.push_back(std::move(copy));
}

// The index counts from 1 as in Lua: with three items, 1 removes the first, and 0 or 4 does
// nothing.
void VarList::Remove(int64_t index)
{
  if (index < 1 || index > static_cast<int64_t>(mItems.size())) return;
  mItems.erase(mItems.begin() + (index - 1));
}

void VarList::ToLuaTable(lua_State* L) const
{
  DepthScope depth("VarList::ToLuaTable");
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, depth.Ok() ? static_cast<int>(mItems.size()) : 0, 0);
  if (!depth.Ok()) return;
  lua_Integer i = 0;
  for (const VarPtr& item : mItems) {
    PushPlain(item, L);
    // A null item is stored as nil but still advances the index, so later items keep their
    // positions.
    lua_rawseti(L, -2, ++i);
  }
}

void VarList::XSave(XFile& file) const
{
  DepthScope depth("VarList::XSave");
  file.SaveTypeVer(kType, kVersion);
  // Beyond the depth limit a bare zero type id takes the template's place, and with the zero count
  // below the record keeps its layout.
  if (depth.Ok()) mByVar.XSave(file);
  else file.WriteU16(0);
  uint32_t count = 0;
  if (depth.Ok())
    for (const VarPtr& item : mItems) count += Writable(item) ? 1 : 0;
  file.WriteU32(count);
  if (!count) return;
  for (const VarPtr& item : mItems)
    if (Writable(item)) item->XSave(file);
}

void VarList::XLoad(XFile& file)
{
  file.LoadTypeVer(kType, kVersion);
  mByVar.XLoad(file, VarValues());
  mItems.clear();
  // Each item takes at least the two bytes of its type id.
  const uint32_t n = ReadCount(file, 2);
  for (uint32_t i = 0; i < n; ++i) {
    auto v = std::make_shared<AnyVar>();
    v->XLoad(file, VarValues());
    mItems.push_back(std::move(v));
  }
}

void VarList::XSer(XNode& node)
{
  DepthScope depth("VarList::XSer");
  if (!node.loading) {
    if (!depth.Ok()) return;
    if (mByVar.HasValue()) mByVar.Serialize(node.AddChild("ByVar"));
    XNode& items = node.AddChild("Items");
    XNode::ClearValueText(items.value);
    for (const VarPtr& item : mItems)
      if (Writable(item)) item->Serialize(items.AddArrayItem());
    return;
  }
  if (!depth.Ok()) return;
  // Without a ByVar element the present template stays, whereas the items are replaced in any
  // case.
  if (XNode* byVar = node.FindChild("ByVar")) {
    byVar->loading = true;
    mByVar.Serialize(*byVar, VarValues());
  }
  mItems.clear();
  if (XNode* items = node.FindChild("Items")) {
    for (auto& child : items->children) {
      child->loading = true;
      auto v = std::make_shared<AnyVar>();
      v->Serialize(*child, VarValues());
      if (v->HasValue()) mItems.push_back(std::move(v));
    }
  }
}

uint64_t VarList::GetMemoryFootprint() const
{
  DepthScope depth("VarList::GetMemoryFootprint");
  uint64_t total = sizeof(VarList);
  if (!depth.Ok()) return total;
  total += mByVar.GetMemoryUsage();
  for (const VarPtr& item : mItems)
    if (item) total += item->GetMemoryUsage();
  return total;
}

void VarList::CollectAssetLinks(std::set<AssetLink, AssetLinkIdLess>& links) const
{
  DepthScope depth("VarList::CollectAssetIds");
  if (!depth.Ok()) return;
  // Links held by the template are not collected, just those of the items.
  for (const VarPtr& item : mItems)
    if (item) item->CollectAssetLinks(links);
}

void VarList::CollectAssetIds(std::set<Guid>& ids) const
{
  KEAssetLinkSet links;
  CollectAssetLinks(links);
  for (const AssetLink& link : links) ids.insert(link.mId);
}

// --- VarEnum ---------------------------------------------------------------------------

VarEnum::VarEnum(std::vector<std::string> values, const std::string& selected) : mValues(std::move(values))
{
  // An unknown selection falls back to the first choice; with no choices the value stays empty.
  if (std::find(mValues.begin(), mValues.end(), selected) != mValues.end()) mValue = selected;
  else if (!mValues.empty()) mValue = mValues.front();
}

VarEnum::VarEnum(lua_State* L, int index, const std::string& selected)
{
  if (!L || lua_type(L, index) != LUA_TTABLE) throw std::runtime_error("VarEnum: first argument must be a table of strings");
  *this = VarEnum(StringItems(L, lua_absindex(L, index)), selected);
}

// Takes the declared choices and keeps the selection if it is still among them, otherwise the
// first one. With no choices the selection becomes empty.
void VarEnum::Conform(const std::shared_ptr<VarEnum>& declaration)
{
  if (!declaration) return;
  mValues = declaration->mValues;
  if (std::find(mValues.begin(), mValues.end(), mValue) == mValues.end())
    mValue = mValues.empty() ? std::string() : mValues.front();
}

// A name that is not among the choices is ignored and the old selection stays.
void VarEnum::SetValue(const std::string& name)
{
  if (std::find(mValues.begin(), mValues.end(), name) != mValues.end()) mValue = name;
}

void VarEnum::XSave(XFile& file) const
{
  file.SaveTypeVer(kType, kVersion);
  file.WriteString(mValue);
  file.SaveStringVector(mValues);
}

void VarEnum::XLoad(XFile& file)
{
  file.LoadTypeVer(kType, kVersion);
  file.ReadString(mValue);
  file.LoadStringVector(mValues);
}

void VarEnum::XSer(XNode& node)
{
  if (!node.loading) {
    node.AddChild("Value").SetString(mValue);
    SerStringList(node, "Values", mValues);
    return;
  }
  if (XNode* v = node.FindChild("Value")) mValue = NodeText(*v);
  // Cleared first because SerStringList leaves the list untouched when the Values element is
  // missing. A missing Value element, by contrast, keeps the present selection.
  mValues.clear();
  SerStringList(node, "Values", mValues);
}

// --- Registry records and the AnyVar converter ------------------------------------------

void RegisterVarTypes(uint16_t id)
{
  switch (id) {
  case VarTable::kType: {
    using H = types::TSharedHandlers<VarTable>;
    KETypeInfo& info = H::RegisterClass(id);
    info.CollectAssetLinks = &H::CollectAssetLinks;
    info.GetFootprint = &H::GetFootprint;
    types::FillLuaSharedSlots<VarTable>(info);
    break;
  }
  case VarList::kType: {
    // Asset links only: a list is not measured through the registry.
    using H = types::TSharedHandlers<VarList>;
    KETypeInfo& info = H::RegisterClass(id);
    info.CollectAssetLinks = &H::CollectAssetLinks;
    types::FillLuaSharedSlots<VarList>(info);
    break;
  }
  case VarEnum::kType: types::FillLuaSharedSlots<VarEnum>(types::TSharedHandlers<VarEnum>::RegisterClass(id)); break;
  default: break;
  }
}

namespace {

bool TableFromLua(KEAny& out, lua_State* L, int index)
{
  std::shared_ptr<VarTable> t = VarTable::FromLua(L, index);
  // Null means the nesting limit was reached; reporting failure makes the enclosing table leave
  // this variable out.
  if (!t) return false;
  out.SetShared<VarTable>(std::move(t), VarTable::kType);
  return true;
}

bool ListOf(KEAny& out, const AnyVar& item)
{
  out.SetShared<VarList>(std::make_shared<VarList>(item), VarList::kType);
  return true;
}

// Gives tables and lists as plain Lua tables and an enum as its selected string; other types give
// an empty object. The cast is unchecked, so the value passed must be an AnyVar.
lb::Object PushVariable(const KEAny& value, lua_State* L)
{
  const AnyVar& v = static_cast<const AnyVar&>(value);
  lb::StackGuard guard(L);
  if (auto t = AsVarTable(v)) t->ToLuaTable(L);
  else if (auto l = AsVarList(v)) l->ToLuaTable(L);
  else if (auto e = AsVarEnum(v)) lua_pushlstring(L, e->mValue.data(), e->mValue.size());
  else return {};
  // The returned object is built before the guard's destructor runs, while the value is still on
  // the stack.
  return lb::Object(L, -1);
}

} // namespace

// Registers the three functions above as AnyVar's hooks for these types, which closes the loop for
// nested data: a table inside a table comes back into VarTable::FromLua through TableFromLua.
void InstallVarConverter()
{
  AnyVarConverter c;
  c.varTableFromLua = &TableFromLua;
  c.varListOf = &ListOf;
  c.pushVariable = &PushVariable;
  SetAnyVarConverter(c);
}

} // namespace ke::scene
