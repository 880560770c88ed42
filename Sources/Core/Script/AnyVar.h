// ke::AnyVar: the script-facing form of the variant ke::KEAny (engine type 318,
// "AnyVar"). It adds no data, only the script class and the conversions between a
// variant and Lua values: drag payloads, widget and theme values, remote-call arguments
// and script variables travel as AnyVars.
//
// The variable types (VarTable, VarList, VarEnum) belong to the scene, which sits above
// this library: the typed conversion of tables and the variable pushes go through a
// converter slot the scene installs (SetAnyVarConverter). Without it those steps fail
// with one error line.
#pragma once

#include "Core/KEAny.h"

#include <cstdint>
#include <string>
#include <string_view>

struct lua_State;

namespace ke {

class XNode;
class AnyVar;

// What the scene provides for the variable types. Every member may be null.
struct AnyVarConverter
{
  // A new VarTable (held by shared pointer) from the Lua table at index into out.
  bool (*varTableFromLua)(KEAny& out, lua_State* L, int index) = nullptr;
  // A new VarList (held by shared pointer) with `item` as its item template and no items.
  bool (*varListOf)(KEAny& out, const AnyVar& item) = nullptr;
  // The script form of a VarTable, VarList (their ToLua) or VarEnum (its value's name).
  lb::Object (*pushVariable)(const KEAny& value, lua_State* L) = nullptr;
};
// Installed at start-up, before any state is opened; an empty converter removes it.
void SetAnyVarConverter(const AnyVarConverter& converter) noexcept;

class AnyVar : public KEAny
{
public:
  // 0x01 then "externalfile:": the start of a hovering external file's payload.
  static constexpr std::string_view kExternalFileMarker{"\x01" "externalfile:", 14};

  AnyVar() noexcept = default;
  AnyVar(const KEAny& v) : KEAny(v) {}
  AnyVar(KEAny&& v) noexcept : KEAny(std::move(v)) {}

  // The general conversion (FromLuaObj): false, the value kept, when no type takes it.
  bool FromLua(lb::Object object);
  // Where scripts declare variables: tables with string keys become VarTables, tables
  // with a first element VarLists of that element; everything else the general rule.
  // A list's item is converted the same way, to kMaxTypedDepth levels: a deeper (or
  // self-containing) table fails with one error line instead of exhausting the stack.
  static constexpr int kMaxTypedDepth = 32;
  bool FromLuaTyped(lb::Object object);
  // The value as script variables show it: a link's asset, the variable objects' script
  // forms; otherwise the type's to-Lua slot.
  lb::Object PushToLua(lua_State* L) const;
  // The `value` property's two sides.
  lb::Object GetLuaValue(lua_State* L) const;
  bool SetLuaValue(lb::Object object);

  // The held value's footprint plus the variant's own 16 bytes.
  uint64_t GetMemoryUsage() const { return CallTypeHandler() + 16; }
  // Tree form in both directions: a plain value sits in a child "_Value"; a node
  // without that child is read as the value itself, if allowed takes its type.
  void Serialize(XNode& node, const KETypeAllowList& allowed = KETypeAllowList::PlainValues());

  // The payload of a file dragged in from outside the app while it hovers.
  static AnyVar MakeExternalFile(std::string_view mime, bool sourceDescribesContents);
  // A text dropped from outside as a drag payload of the string type. The flag is the
  // platform's text-or-link distinction, which a string payload does not keep.
  static AnyVar GetAs(std::string_view text, bool asText);

  // The script members.
  std::string ValueTypeName() const;
  bool IsType(std::string_view type) const { return ValueTypeName() == type; }
  bool IsAsset(const std::string* type) const;
  bool IsAssetLink(const std::string* type) const;
  bool IsExternalFile(std::string_view mimePrefix) const;
  // The MIME part of an external-file payload (possibly empty); false for other values.
  bool ExternalFileMime(std::string& mime) const;
  bool ExternalKindKnown() const;
  bool IsServerObject() const { return HeldAs(KETYPE_ServerObject, 0); }
  bool IsServerComponent() const { return HeldAs(KETYPE_ServerComponent, 0); }
  bool IsObject() const { return HeldAs(KETYPE_Object, 1); }
  bool IsComponent() const { return HasValue() && KETypeIsComponent(GetType()); }

  // The script class "AnyVar", on both sides, with its documentation.
  static void LuaReg(lua_State* L);

private:
  bool FromLuaTyped(lb::Object object, int depth);
  bool HeldAs(uint16_t type, uint16_t byRef) const { return HasValue() && info->type == type && info->byRef == byRef; }
  const std::string* StringValue() const;
};

} // namespace ke

// Registers type 318 over ke::AnyVar (its binary and tree forms are the held variant's,
// its script value the AnyVar itself) in place of the registry's stand-in. Call before
// KETypeRegisterAll.
void KETypeInstallAnyVarRegistrar();
