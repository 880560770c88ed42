// Script variables: the named, typed values a script declares for itself, with the
// per-component overrides and the stored defaults of a script file. Three engine value
// types carry them, each held by shared reference inside ke::AnyVar values so that they
// nest: ke::scene::VarTable (618), ke::scene::VarList (619) and ke::scene::VarEnum (620).
//
// Used by the script component (declarations, overrides, effective values), the studio
// script API (script metadata) and the AnyVar conversions (installed by
// KETypeInstallSceneRegistrars). Frame thread only.
//
// A table can end up holding itself (a declaration with `t.me = t`, or `vt:Set("x", vt)`).
// Every walk over nested values (conversions, records, copies, pushes, footprint, asset
// ids) therefore stops at kMaxVarDepth levels, the metadata's own bound: deeper values are
// left out with one log line per walk.
#pragma once

#include "Core/Guid.h"
#include "Core/Script/AnyVar.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct lua_State;

namespace ke {
class XFile;
class XNode;
class AssetLink;
struct AssetLinkIdLess;
} // namespace ke

namespace ke::scene {

using VarPtr = std::shared_ptr<AnyVar>;
using VarPath = std::vector<std::string>;

inline constexpr int kMaxVarDepth = 32;

class VarTable
{
public:
  static constexpr uint16_t kType = 618;
  static constexpr uint16_t kVersion = 1;

  // Declaration: "_serialize" (names in order), else every string key with "_editOrder";
  // "_tooltip" in both forms. Null only when the walk was cut at the depth bound.
  static std::shared_ptr<VarTable> FromLua(lua_State* L, int index);

  void Conform(const std::shared_ptr<VarTable>& declaration);
  // Takes each declared variable this table lacks, or holds with another type, from the
  // declaration; everything else stays as it is (values, undeclared variables, order).
  void MergeDeclaration(const std::shared_ptr<VarTable>& declaration);
  static std::shared_ptr<VarTable> Instantiate(const std::shared_ptr<VarTable>& declaration,
                                               const std::shared_ptr<VarTable>& stored);
  std::shared_ptr<VarTable> Clone() const;

  // The value at index on L's stack, by the typed conversion.
  bool Set(const std::string& name, lua_State* L, int index);
  bool SetVar(const std::string& name, VarPtr value);
  void Remove(const std::string& name);
  bool Rename(const std::string& name, const std::string& newName);

  bool HasPath(const VarPath& path) const;
  void SetAtPath(const VarPath& path, const VarTable& source);
  void RemoveAtPath(const VarPath& path);
  void Clear();

  // Pushes a new plain table of name to plain value.
  void ToLuaTable(lua_State* L) const;

  // The first error text, empty when the table is valid metadata.
  std::string ValidateMetadata(bool serverSide) const;
  // One value at a depth (the table's own variables are at 1), from a shared budget.
  static std::string ValidateMetadataValue(const AnyVar& value, int depth, bool serverSide, int& budget);

  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);
  uint64_t GetMemoryFootprint() const;
  void CollectAssetIds(std::set<Guid>& ids) const;
  void CollectAssetLinks(std::set<AssetLink, AssetLinkIdLess>& links) const;

  VarPtr Find(const std::string& name) const;

  // The script class "VarTable" (ScriptVarsLua.cpp); VarList and VarEnum likewise.
  static void LuaReg(lua_State* L);

  std::map<std::string, VarPtr> mVars;
  std::map<std::string, VarPtr> mRetiredVars;
  std::vector<std::string> mEditOrder;
  std::map<std::string, std::string> mTooltips;
};

class VarList
{
public:
  static constexpr uint16_t kType = 619;
  static constexpr uint16_t kVersion = 1;

  VarList() = default;
  // The template from the value at index (typed conversion); empty when it does not convert.
  VarList(lua_State* L, int index);
  explicit VarList(const AnyVar& byVar) : mByVar(byVar) {}

  void Conform(const std::shared_ptr<VarList>& declaration);
  // Plain conversion; throws "VarList.Add: type mismatch with element type".
  void Add(lua_State* L, int index);
  void AddDefault();
  void Remove(int64_t index);
  void ToLuaTable(lua_State* L) const;

  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);
  uint64_t GetMemoryFootprint() const;
  void CollectAssetIds(std::set<Guid>& ids) const;
  void CollectAssetLinks(std::set<AssetLink, AssetLinkIdLess>& links) const;
  static void LuaReg(lua_State* L);

  AnyVar mByVar;
  std::vector<VarPtr> mItems;
};

class VarEnum
{
public:
  static constexpr uint16_t kType = 620;
  static constexpr uint16_t kVersion = 1;

  VarEnum() = default;
  VarEnum(std::vector<std::string> values, const std::string& selected);
  // Throws "VarEnum: first argument must be a table of strings" when index is no table.
  VarEnum(lua_State* L, int index, const std::string& selected);

  void Conform(const std::shared_ptr<VarEnum>& declaration);
  void SetValue(const std::string& name);

  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);
  static void LuaReg(lua_State* L);

  std::string mValue;
  std::vector<std::string> mValues;
};

// Pushes the sequence at index for raw reading: a table itself, a full userdata as a new
// table of its items 1..#v read through its metamethods (protected); nil for anything
// else or when those reads raise. Declarations may hand either.
void PushSequence(lua_State* L, int index);
// Adds every pair of string key and string value of the table at index to out; a full
// userdata gives the pairs of its __pairs metamethod (read protected); anything else
// adds nothing.
void ReadStringPairs(lua_State* L, int index, std::map<std::string, std::string>& out);

// A deep copy through the value's binary form (empty when the type has none).
VarPtr CloneAnyVar(const AnyVar& value);
bool IsSameVarType(const AnyVar& a, const AnyVar& b);

// The shared variable object an AnyVar holds by reference; null for anything else.
std::shared_ptr<VarTable> AsVarTable(const KEAny& value);
std::shared_ptr<VarList> AsVarList(const KEAny& value);
std::shared_ptr<VarEnum> AsVarEnum(const KEAny& value);
AnyVar MakeVar(std::shared_ptr<VarTable> table);
AnyVar MakeVar(std::shared_ptr<VarList> list);
AnyVar MakeVar(std::shared_ptr<VarEnum> value);

// The registry records of 618 to 620 and the AnyVar converter slot.
void RegisterVarTypes(uint16_t id);
void InstallVarConverter();

} // namespace ke::scene
