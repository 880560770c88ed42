// The script documentation registry: every script class, table and enum the engine
// exposes is described next to its binding by a LuaDocClass record. The records of one
// registration run are checked against the script type vocabulary at LuaDocEnd and
// turned into the bindings table that scripts read ("Classes", "Enums").
//
// Used on the thread that builds a Lua state, one run at a time; no locks.
#pragma once

#include "Core/Script/LuaBindStack.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ke {

struct LuaDocProperty
{
  std::string definition; // "visible : bool : readonly"
  std::string description;
};

struct LuaDocFunction
{
  std::string name;
  std::vector<std::string> params;  // "diameter : float?"
  std::vector<std::string> returns; // "Vec3", or "h : float"
  std::string description;
  bool isDeprecated = false;
};

// One row of a static documentation table: no code runs per row where it is written
// (a `static constexpr` array), the record's strings are made once, out of line, by
// the Add call. `params` and `returns` hold their entries in one text each, separated
// by commas outside brackets ("x : float, y : float"); "" is none.
struct LuaDocFnLine
{
  const char* name;
  const char* params;
  const char* returns;
  const char* description;
  bool isDeprecated = false;
};

struct LuaDocPropLine
{
  const char* definition;
  const char* description;
};

class LuaDocClass
{
public:
  LuaDocClass(std::string name, bool onServer, bool onClient, bool isDeprecated);
  LuaDocClass(const LuaDocClass&) = default;
  LuaDocClass& operator=(const LuaDocClass&) = default;
  // A record that was never registered is a programming error: it logs and raises
  // "LuaDocClass - Invalid definition." out of the destructor, which ends the program.
  ~LuaDocClass();

  LuaDocClass& AddProperties(const std::vector<LuaDocProperty>& list);
  LuaDocClass& AddFunctions(const std::vector<LuaDocFunction>& list);
  LuaDocClass& AddConstructors(const std::vector<LuaDocFunction>& list);
  LuaDocClass& AddOperators(const std::vector<LuaDocFunction>& list);
  // The same from static tables.
  LuaDocClass& AddProperties(std::span<const LuaDocPropLine> table);
  LuaDocClass& AddFunctions(std::span<const LuaDocFnLine> table);
  LuaDocClass& AddConstructors(std::span<const LuaDocFnLine> table);
  LuaDocClass& AddOperators(std::span<const LuaDocFnLine> table);
  // Marks the record registered and appends a copy to the process-wide class list.
  void Register(lua_State* L);

  // Starts a run: empties the class list and the class-name and enum-name sets.
  static void LuaDocBegin();
  // Checks every registered record (throws std::runtime_error on the first failure),
  // then empties the two name sets. The class list is kept.
  static void LuaDocEnd();
  // The bindings table of the last run.
  static lb::Table CreateBindingsTable(lua_State* L);

  // Splits one signature line into its tokens; the type token is normalised.
  static std::vector<std::string> CompileDefinition(const std::string& definition);
  // Push one property / parameter / return table.
  static void CheckPropertyDefinition(lua_State* L, const std::string& className, const LuaDocProperty& p);
  static void ParameterToTable(lua_State* L, const std::string& className, const std::string& line);
  static void ReturnToTable(lua_State* L, const std::string& className, const std::string& line);

  // The records of the current run, in registration order.
  static const std::vector<LuaDocClass>& ClassList();

  std::string name;
  bool onServer = true;
  bool onClient = true;
  bool isDeprecated = false;
  std::vector<LuaDocProperty> properties;
  std::vector<LuaDocFunction> functions;
  std::vector<LuaDocFunction> constructors;
  std::vector<LuaDocFunction> operators;
  bool registered = false;
};

// The entries of one `params` / `returns` text of a LuaDocFnLine, trimmed.
std::vector<std::string> SplitDocList(const char* list);

// Compares the script classes made in L through the binding layer with the records of
// the current documentation run, both ways: every bound member (property, static value,
// method, static function, metamethod, index fallback, constructor set) is in its
// class's record, and every entry of a bound class's record is bound (on the class or,
// through Base, on a base class, so a derived class may document what it inherits). One line per
// mismatch; empty when they agree. Records of plain tables (no class) are not compared.
std::vector<std::string> CheckBindingDocs(lua_State* L);

// Makes a KEType enum a global table of the state (value name to integer value) and a
// documented type of the current run. Throws when the type is not registered or its
// name is already a global.
void LuaRegEnum(lua_State* L, uint16_t enumTypeId);
// Only the documentation half of LuaRegEnum: the enum becomes a documented type of the
// current run, no global is made (a side that documents an API it does not bind).
// Throws when the type is not registered.
void LuaDocEnum(uint16_t enumTypeId);

// "float"/"double" -> "number", "int" -> "integer", "bool" -> "boolean" (and their
// "[]" forms), keeping a trailing '?'.
void NormalizeBoundType(std::string& type);
// Accepts a documented type or throws std::runtime_error("Property has invalid type").
void CheckBoundType(const std::string& type, const std::string& className);

} // namespace ke
