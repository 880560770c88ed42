// The documentation registry: records, signature-line parsing, the end-of-run type
// check and the bindings table.
#include "Core/Script/LuaDoc.h"

#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"

#include <cctype>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace ke {

namespace {

// Text of the exception for a malformed line; the log entry written before the throw carries the
// class or the definition.
constexpr const char* kInvalidDefinition = "LuaDocClass - Invalid definition.";

// Process-wide state of a registration run. The classes list keeps registration order and stays
// filled after the run for CreateBindingsTable and CheckBindingDocs. The two name sets serve
// CheckBoundType and are emptied when LuaDocEnd leaves. No lock is taken here, so calls must not
// overlap between threads.
struct Registry
{
  std::vector<LuaDocClass> classes;
  std::unordered_set<std::string> classNames;
  std::unordered_set<std::string> enumNames;
  std::vector<uint16_t> enums;
};

Registry& Reg()
{
  static Registry r;
  return r;
}

bool IsBlank(char c)
{
  // A fixed set of characters, independent of the locale, and defined for negative char values,
  // which std::isspace is not.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void SetString(lua_State* L, const char* key, const std::string& v)
{
  // The target table must be on top of the stack. After the push it sits at -2, where the next
  // call expects it; the stack ends as it began. Passing the size keeps texts with embedded zeros
  // whole.
  lua_pushlstring(L, v.data(), v.size());
  lua_setfield(L, -2, key);
}

void SetBool(lua_State* L, const char* key, bool v)
{
  lua_pushboolean(L, v);
  lua_setfield(L, -2, key);
}

void PushFunctionTable(lua_State* L, const std::string& className, const LuaDocFunction& f)
{
  // Leaves one new table on the stack. Parameter and return lines are parsed here, so a malformed
  // line throws halfway with tables still pushed; the StackGuard in CreateBindingsTable cleans up.
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, 0, 5);
  SetString(L, "name", f.name);
  lua_createtable(L, static_cast<int>(f.params.size()), 0);
  for (std::size_t i = 0; i < f.params.size(); ++i) {
    LuaDocClass::ParameterToTable(L, className, f.params[i]);
    // Lua lists count from 1, so entry i goes to i + 1.
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "params");
  lua_createtable(L, static_cast<int>(f.returns.size()), 0);
  for (std::size_t i = 0; i < f.returns.size(); ++i) {
    LuaDocClass::ReturnToTable(L, className, f.returns[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "returns");
  SetString(L, "description", f.description);
  SetBool(L, "isDeprecated", f.isDeprecated);
}

void PushFunctionList(lua_State* L, const std::string& className, const std::vector<LuaDocFunction>& list)
{
  // Leaves one list on the stack, which the caller stores under "functions", "constructors" or
  // "operators". An empty list still gives a table, not nil.
  lua_createtable(L, static_cast<int>(list.size()), 0);
  for (std::size_t i = 0; i < list.size(); ++i) {
    PushFunctionTable(L, className, list[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
}

} // namespace

LuaDocClass::LuaDocClass(std::string name_, bool onServer_, bool onClient_, bool isDeprecated_)
  : name(std::move(name_)), onServer(onServer_), onClient(onClient_), isDeprecated(isDeprecated_)
{}

[[noreturn]] void RaiseInvalidDefinition()
{
  throw std::runtime_error(kInvalidDefinition);
}

LuaDocClass::~LuaDocClass()
{
  // Holds for each object, copies included. A record that goes out of scope early, for instance
  // because something threw between its construction and Register, also ends here.
  if (!registered) {
    KE_LOG_ERROR("LuaDocClass - {} - documentation was not registered!", name);
    RaiseInvalidDefinition(); // leaves a noexcept destructor: std::terminate
  }
}

LuaDocClass& LuaDocClass::AddProperties(const std::vector<LuaDocProperty>& list)
{
  // The vector forms append entries as they are, while the span forms below build them from text
  // lines. Both append, so several calls add up, and both return the record for chaining.
  properties.insert(properties.end(), list.begin(), list.end());
  return *this;
}
LuaDocClass& LuaDocClass::AddFunctions(const std::vector<LuaDocFunction>& list)
{
  functions.insert(functions.end(), list.begin(), list.end());
  return *this;
}
LuaDocClass& LuaDocClass::AddConstructors(const std::vector<LuaDocFunction>& list)
{
  constructors.insert(constructors.end(), list.begin(), list.end());
  return *this;
}
LuaDocClass& LuaDocClass::AddOperators(const std::vector<LuaDocFunction>& list)
{
  operators.insert(operators.end(), list.begin(), list.end());
  return *this;
}

// Splits at commas that lie outside brackets. "cb : fun(a : int, b : int), n : int" gives two
// entries, since the comma inside the parentheses is met at depth 1. A null or blank list gives no
// entries.
std::vector<std::string> SplitDocList(const char* list)
{
  std::vector<std::string> out;
  if (!list) return out;
  const std::string_view s(list);
  int depth = 0;
  std::size_t start = 0;
  // Trims the piece from start to end and drops it when nothing is left, so "a : int, , b : int"
  // still gives two entries.
  auto take = [&](std::size_t end) {
    std::size_t b = start, e = end;
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    if (b < e) out.emplace_back(s.substr(b, e - b));
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '[' || c == '{' || c == '<')
      ++depth;
    else if (c == ')' || c == ']' || c == '}' || c == '>')
      --depth;
    else if (c == ',' && depth == 0) {
      take(i);
      start = i + 1;
    }
  }
  // The last entry has no comma after it and must be taken separately.
  take(s.size());
  return out;
}

namespace {
void AppendLines(std::vector<LuaDocFunction>& to, std::span<const LuaDocFnLine> table)
{
  // A null description becomes an empty text, because a std::string must not be built from a null
  // pointer; null parameter or return lists are handled by SplitDocList. The ToHsl line of Color,
  // with "h : float, s : float, l : float", ends up with three returns.
  to.reserve(to.size() + table.size());
  for (const LuaDocFnLine& l : table)
    to.push_back(LuaDocFunction{l.name, SplitDocList(l.params), SplitDocList(l.returns),
                                l.description ? l.description : "", l.isDeprecated});
}
} // namespace

LuaDocClass& LuaDocClass::AddProperties(std::span<const LuaDocPropLine> table)
{
  properties.reserve(properties.size() + table.size());
  for (const LuaDocPropLine& l : table) properties.push_back({l.definition, l.description ? l.description : ""});
  return *this;
}
LuaDocClass& LuaDocClass::AddFunctions(std::span<const LuaDocFnLine> table)
{
  AppendLines(functions, table);
  return *this;
}
LuaDocClass& LuaDocClass::AddConstructors(std::span<const LuaDocFnLine> table)
{
  AppendLines(constructors, table);
  return *this;
}
LuaDocClass& LuaDocClass::AddOperators(std::span<const LuaDocFnLine> table)
{
  AppendLines(operators, table);
  return *this;
}

void LuaDocClass::Register(lua_State*)
{
  // The flag must be set before the copy is made. The registry's copy would otherwise count as
  // unregistered and end the process when the list is cleared or grows.
  registered = true;
  // The list gets a copy, so entries added to the record after this do not reach it.
  Reg().classes.push_back(*this);
}

const std::vector<LuaDocClass>& LuaDocClass::ClassList()
{
  // A reference to the live list: Register and LuaDocBegin change it and can invalidate element
  // pointers taken from it.
  return Reg().classes;
}

void LuaDocClass::LuaDocBegin()
{
  // Must come before the first Register of a run. Otherwise the classes of the previous run stay
  // in the list and are checked and published with the new ones.
  Registry& r = Reg();
  r.classes.clear();
  r.classNames.clear();
  r.enumNames.clear();
}

void LuaDocClass::LuaDocEnd()
{
  Registry& r = Reg();
  // Empties the name sets on a throw as well as on a normal return. The class records are kept.
  struct ClearSets
  {
    Registry& r;
    ~ClearSets()
    {
      r.classNames.clear();
      r.enumNames.clear();
    }
  } clear{r};

  KE_LOG_INFO("Checking all lua bindings");
  // Names are gathered in a pass of their own, so a class may use a type that is registered after
  // it.
  for (const LuaDocClass& c : r.classes) r.classNames.insert(c.name);
  for (const LuaDocClass& c : r.classes) {
    for (const LuaDocProperty& p : c.properties) {
      const auto tokens = CompileDefinition(p.definition);
      // A property needs a name and a type. The type at index 1 has already been normalised, so
      // "float" arrives here as "number".
      if (tokens.size() < 2) throw std::runtime_error("Property has no type");
      CheckBoundType(tokens[1], c.name);
    }
    for (const LuaDocFunction& f : c.functions) {
      for (const std::string& line : f.params) {
        const auto tokens = CompileDefinition(line);
        if (tokens.size() < 2) throw std::runtime_error("Function parameter has no type");
        CheckBoundType(tokens[1], c.name);
      }
      for (const std::string& line : f.returns) {
        const auto tokens = CompileDefinition(line);
        if (tokens.empty()) throw std::runtime_error("Function return value has no type");
        // A return value may be a bare type. "Color" is checked at index 0, while "h : float" has
        // its type at index 1. Several unnamed returns cause a log message but do not stop the
        // run.
        if (tokens.size() == 1) {
          CheckBoundType(tokens[0], c.name);
          if (f.returns.size() > 1)
            KE_LOG_INFO("Function {}, class {} has more than one return value, all have to be named", f.name, c.name);
        } else {
          CheckBoundType(tokens[1], c.name);
        }
      }
    }
  }
  KE_LOG_INFO("Lua bindings checked OK.");
}

// Works in two passes: the first removes blanks, the second cuts at colons. "cb : fun(a : int) :
// bool" becomes "cb:fun(a:int):bool" and then the tokens cb, fun(a:int) and bool. The token in the
// type position is normalised at the end.
std::vector<std::string> LuaDocClass::CompileDefinition(const std::string& line)
{
  std::string text;
  text.reserve(line.size());
  int depth = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
      text += c;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
      text += c;
    } else if (IsBlank(c)) {
      // Outside brackets blanks vanish. Inside they stay unless they touch a colon, so "fun(a :
      // int, b : int)" becomes "fun(a:int, b:int)".
      if (depth == 0) continue;
      const bool afterColon = !text.empty() && text.back() == ':';
      const bool beforeColon = i + 1 < line.size() && line[i + 1] == ':';
      if (!afterColon && !beforeColon) text += c;
    } else if (c == ':') {
      // Removes a blank that was kept because another blank, not the colon, followed it: with "a
      // :" inside brackets the first blank is kept and taken back here.
      if (!text.empty() && IsBlank(text.back())) text.pop_back();
      text += c;
    } else {
      text += c;
    }
  }

  std::vector<std::string> tokens;
  for (;;) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) break;
    std::string token = text.substr(0, colon);
    if (token.size() >= 4 && token.compare(0, 4, "fun(") == 0) {
      // The first colon found in a function type with parameters lies inside its parentheses, so
      // the token is extended to the closing one. Cutting at the colon would give "fun(a".
      const std::size_t close = text.find(')', colon);
      if (close == std::string::npos) {
        KE_LOG_ERROR("LuaDocClass - Invalid function definition: {}", text);
        throw std::runtime_error(kInvalidDefinition);
      }
      token = text.substr(0, close + 1);
    }
    // Removes the token and the colon after it. A function type at the end of the text has no such
    // colon, so the count is capped at the text's length.
    text.erase(0, std::min(text.size(), token.size() + 1));
    tokens.push_back(std::move(token));
  }
  // A line that ends in a colon adds no last token: "a :" gives just "a", which callers that need
  // a type reject as too short.
  if (!text.empty()) tokens.push_back(text);
  // With two or more tokens the first is a name and the second the type; a single token is a type
  // by itself, as in an unnamed return value.
  if (!tokens.empty()) NormalizeBoundType(tokens[tokens.size() >= 2 ? 1 : 0]);
  return tokens;
}

void LuaDocClass::CheckPropertyDefinition(lua_State* L, const std::string& className, const LuaDocProperty& p)
{
  // Validates one property and leaves its table on the stack. Unlike the parameter and return
  // forms, it also rejects empty tokens, such as the middle one in "a::int".
  const auto tokens = CompileDefinition(p.definition);
  if (tokens.size() < 2) {
    KE_LOG_ERROR("LuaBindClass - Invalid property definition. Class {} - property definition: {}", className,
                 p.definition);
    throw std::runtime_error(kInvalidDefinition);
  }
  for (const std::string& t : tokens) {
    if (t.empty()) {
      KE_LOG_ERROR("LuaBindClass - Invalid property definition, empty string. Class {} - property definition: {}",
                   className, p.definition);
      throw std::runtime_error(kInvalidDefinition);
    }
  }
  std::string type = tokens[1];
  bool readonly = false;
  bool deprecated = false;
  // Tokens after the type are flags or, for a function type, its return type. From "cb : fun(a :
  // int) : bool : readonly" the type becomes "fun(a:int):bool" and readonly is set. The flags are
  // tested first so that they are not appended to the type.
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    if (tokens[i] == "readonly")
      readonly = true;
    else if (tokens[i] == "deprecated")
      deprecated = true;
    else if (type.compare(0, 4, "fun(") == 0)
      type += ":" + tokens[i]; // a function-typed property keeps its return type
  }
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, 0, 5);
  SetString(L, "name", tokens[0]);
  SetString(L, "type", type);
  SetBool(L, "readonly", readonly);
  SetBool(L, "isDeprecated", deprecated);
  SetString(L, "description", p.description);
}

void LuaDocClass::ParameterToTable(lua_State* L, const std::string& className, const std::string& line)
{
  const auto tokens = CompileDefinition(line);
  // Name and type are both required for a parameter, whereas a return value may leave out the
  // name.
  if (tokens.size() < 2) {
    KE_LOG_ERROR("LuaBindClass - Invalid parameter definition. Class {} - parameter definition: {}", className, line);
    throw std::runtime_error(kInvalidDefinition);
  }
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, 0, 2);
  SetString(L, "name", tokens[0]);
  SetString(L, "type", tokens[1]);
}

void LuaDocClass::ReturnToTable(lua_State* L, const std::string& className, const std::string& line)
{
  const auto tokens = CompileDefinition(line);
  // One token is a type, two are name and type; more cannot be placed and are rejected. The table
  // has a "name" field only in the second case.
  if (tokens.empty() || tokens.size() > 2) {
    KE_LOG_ERROR("LuaBindClass - Invalid return value definition. Class {} - return definition: {}", className, line);
    throw std::runtime_error(kInvalidDefinition);
  }
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, 0, 2);
  if (tokens.size() == 1) {
    SetString(L, "type", tokens[0]);
  } else {
    SetString(L, "name", tokens[0]);
    SetString(L, "type", tokens[1]);
  }
}

lb::Table LuaDocClass::CreateBindingsTable(lua_State* L)
{
  // Lets a throw from a malformed line leave the stack as it was. On success the returned table
  // object is built before the guard runs, so it takes hold of the result while that is still on
  // the stack.
  lb::StackGuard guard(L);
  luaL_checkstack(L, 6, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, 0, 2);
  lua_createtable(L, 0, static_cast<int>(Reg().classes.size()));
  // Each class becomes a table stored under its name, with its flags and four lists: properties,
  // functions, constructors and operators. Each sub-table is pushed and then moved into its parent
  // by lua_setfield, so the class table is back on top between steps.
  for (const LuaDocClass& c : Reg().classes) {
    lua_createtable(L, 0, 8);
    SetString(L, "name", c.name);
    SetBool(L, "onServer", c.onServer);
    SetBool(L, "onClient", c.onClient);
    SetBool(L, "isDeprecated", c.isDeprecated);
    lua_createtable(L, static_cast<int>(c.properties.size()), 0);
    for (std::size_t i = 0; i < c.properties.size(); ++i) {
      CheckPropertyDefinition(L, c.name, c.properties[i]);
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, "properties");
    PushFunctionList(L, c.name, c.functions);
    lua_setfield(L, -2, "functions");
    PushFunctionList(L, c.name, c.constructors);
    lua_setfield(L, -2, "constructors");
    PushFunctionList(L, c.name, c.operators);
    lua_setfield(L, -2, "operators");
    lua_setfield(L, -2, c.name.c_str()); // a name registered twice keeps the later record
  }
  lua_setfield(L, -2, "Classes");
  lua_createtable(L, 0, static_cast<int>(Reg().enums.size()));
  for (uint16_t id : Reg().enums) {
    // The range is tested before the lookup. Ids without a usable record are passed over, so they
    // simply have no entry under "Enums".
    const KETypeInfo* info = id < KETYPE_COUNT ? KETypeGetInfo(id) : nullptr;
    if (!info || info->type == 0) continue;
    lua_createtable(L, 0, static_cast<int>(info->enumNameToValue.size()));
    for (const auto& [valueName, value] : info->enumNameToValue) {
      lua_pushinteger(L, value);
      lua_setfield(L, -2, valueName.c_str());
    }
    lua_setfield(L, -2, info->name.c_str());
  }
  lua_setfield(L, -2, "Enums");
  return lb::Table(L, -1);
}

namespace {

// The same shape serves for what is bound and what is documented, so the two sides can be compared
// set by set. For constructors only their presence is kept, not their signatures. The ordered sets
// make the report come out sorted by name.
struct MemberSets
{
  std::set<std::string> properties, functions, operators;
  std::set<std::string> inherited; // members of the base classes (properties and functions)
  bool constructors = false;
};

// The string keys of the table at idx whose values pass keep(type).
template <typename F>
void ForEachStringKey(lua_State* L, int idx, F&& f)
{
  // The index is made absolute because the key and value pushed during the walk would shift a
  // relative one.
  idx = lua_absindex(L, idx);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    // The type is tested before lua_tostring, which would turn a number key into a string in place
    // and confuse lua_next.
    if (lua_type(L, -2) == LUA_TSTRING) f(std::string(lua_tostring(L, -2)), lua_type(L, -1));
    // Drops the value but keeps the key, which lua_next needs to find the next entry. The callback
    // must leave the stack balanced and must not add keys to the table.
    lua_pop(L, 1);
  }
}

bool RecordFlag(lua_State* L, int rec, const char* key)
{
  lua_getfield(L, rec, key);
  // An absent field reads as nil and so counts as false.
  const bool on = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return on;
}

// What the record at rec says is bound.
MemberSets BoundMembers(lua_State* L, int rec)
{
  // Here rec must be an absolute index, since values are pushed above it throughout.
  MemberSets m;
  m.constructors = RecordFlag(L, rec, "constructors");
  lua_getfield(L, rec, "members");
  ForEachStringKey(L, -1, [&](std::string k, int t) {
    (t == LUA_TFUNCTION ? m.functions : m.properties).insert(std::move(k));
  });
  lua_pop(L, 1);
  // Members inherited through Base may be documented on the derived class; they need not be.
  if (lua_getfield(L, rec, "bases") == LUA_TTABLE) {
    const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
    for (lua_Integer i = 1; i <= n; ++i) {
      if (lua_rawgeti(L, -1, i) == LUA_TTABLE)
        ForEachStringKey(L, -1, [&](std::string k, int) { m.inherited.insert(std::move(k)); });
      lua_pop(L, 1);
    }
  }
  // Outside the condition on purpose: lua_getfield pushed a value even when it was not a table.
  lua_pop(L, 1);
  lua_getfield(L, rec, "statics");
  // Statics count as properties even when the stored value is a function, which is why the named
  // colours are documented as read-only properties.
  ForEachStringKey(L, -1, [&](std::string k, int) { m.properties.insert(std::move(k)); });
  lua_pop(L, 1);
  // Class table: static functions and static values; methods are there too.
  static const std::set<std::string> kClassOwn = {"__name", "new", "ketype", "ketypestr"};
  lua_getfield(L, rec, "class");
  ForEachStringKey(L, -1, [&](std::string k, int t) {
    // Skips the class table's own entries and the methods already collected from "members"; what
    // remains are static functions and values.
    if (kClassOwn.count(k) || m.functions.count(k)) return;
    (t == LUA_TFUNCTION ? m.functions : m.properties).insert(std::move(k));
  });
  lua_pop(L, 1);
  static const std::set<std::string> kMetaOwn = {"__index", "__newindex", "__gc", "__name", "__pairs", "__metatable"};
  lua_getfield(L, rec, "meta");
  const int meta = lua_gettop(L);
  ForEachStringKey(L, meta, [&](std::string k, int) {
    // Keeps metamethods such as "__tostring" and leaves out the names listed above, which are not
    // taken as operators from the metatable.
    if (k.compare(0, 2, "__") != 0 || kMetaOwn.count(k)) return;
    m.operators.insert(std::move(k));
  });
  lua_getfield(L, meta, "__eq");
  lua_getfield(L, rec, "defaultEq");
  // An "__eq" identical to the record's default one was not bound for this class, so it needs no
  // documentation.
  if (!lua_isnil(L, -1) && lua_rawequal(L, -1, -2)) m.operators.erase("__eq");
  // Pops the default comparison, the class's own one and the metatable together.
  lua_pop(L, 3);
  // "__index" and "__newindex" were filtered out above, so they count as operators only when the
  // record's flag says so.
  if (RecordFlag(L, rec, "index")) m.operators.insert("__index");
  if (RecordFlag(L, rec, "newindex")) m.operators.insert("__newindex");
  return m;
}

MemberSets DocumentedMembers(const LuaDocClass& c)
{
  MemberSets m;
  m.constructors = !c.constructors.empty();
  for (const LuaDocProperty& p : c.properties) {
    const auto tokens = LuaDocClass::CompileDefinition(p.definition);
    // The first token is the member's name: "visible : bool : readonly" counts as visible.
    if (!tokens.empty()) m.properties.insert(tokens[0]);
  }
  // Overloads documented on several lines under one name collapse into one entry.
  for (const LuaDocFunction& f : c.functions) m.functions.insert(f.name);
  for (const LuaDocFunction& f : c.operators) m.operators.insert(f.name);
  return m;
}

void Compare(std::vector<std::string>& out, const std::string& cls, const char* kind, const std::set<std::string>& bound,
             const std::set<std::string>& documented, const std::set<std::string>* inherited = nullptr)
{
  // Reports both directions. A base class member documented on the derived class is accepted
  // through inherited, while a bound member without documentation is reported in any case.
  for (const std::string& n : bound)
    if (!documented.count(n)) out.push_back(cls + ": " + kind + " '" + n + "' is bound but not documented");
  for (const std::string& n : documented)
    if (!bound.count(n) && !(inherited && inherited->count(n)))
      out.push_back(cls + ": " + kind + " '" + n + "' is documented but not bound");
}

} // namespace

std::vector<std::string> CheckBindingDocs(lua_State* L)
{
  // Differences are collected and returned, not thrown; an empty result means that bindings and
  // records agree.
  std::vector<std::string> out;
  lb::StackGuard guard(L);
  luaL_checkstack(L, 12, "not enough space left on Lua stack to push valuees");
  lb::PushClassRecords(L);
  const int list = lua_gettop(L);
  const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, list));
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_rawgeti(L, list, i);
    const int rec = lua_gettop(L);
    lua_getfield(L, rec, "name");
    // The name is copied before the pop, since Lua guarantees the pointer only while the string is
    // still referenced.
    const std::string name = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    const LuaDocClass* doc = nullptr;
    for (const LuaDocClass& c : Reg().classes)
      if (c.name == name) doc = &c; // a name registered twice keeps the later record
    if (!doc) {
      out.push_back(name + ": bound but has no documentation record");
    } else {
      // Known exceptions are taken out of the sets before the comparison: from the bound set when
      // a member is left undocumented on purpose, from the documented set when it is left unbound.
      // Erasing a name that is not there does nothing.
      MemberSets b = BoundMembers(L, rec);
      // Operators these classes bind on purpose without a documentation entry.
      static const std::pair<const char*, const char*> kUndocumented[] = {
        {"Rect", "__tostring"}, {"Recti", "__tostring"}, {"Range", "__tostring"}, {"Rangei", "__tostring"},
        {"Interp", "__tostring"}, {"Vec2", "__lt"}, {"Vec2", "__le"}, {"Vec2i", "__lt"}, {"Vec2i", "__le"},
        {"Object", "__tostring"}, {"CommandLine", "__tostring"}, {"AssetLink", "__tostring"}, {"Image", "__eq"},
      };
      for (const auto& [cls, op] : kUndocumented)
        if (name == cls) b.operators.erase(op);
      static const std::pair<const char*, const char*> kUndocumentedProperties[] = {{"Object", "preserveOnLuaReset"},
                                                                                   {"Component", "id"}};
      for (const auto& [cls, prop] : kUndocumentedProperties)
        if (name == cls) b.properties.erase(prop);
      // Functions bound for the studio's editor scripts, kept out of the public record.
      static const std::pair<const char*, const char*> kUndocumentedFunctions[] = {
        {"Script", "resetVarByPath"}, {"Script", "isVarOverridden"},   {"Script", "refreshScriptDefaults"},
        {"Script", "setVarByPath"},   {"Script", "setVarAssetByPath"}, {"Script", "varListAddByPath"},
        {"Script", "varListRemoveByPath"},
      };
      for (const auto& [cls, fn] : kUndocumentedFunctions)
        if (name == cls) b.functions.erase(fn);
      MemberSets d = DocumentedMembers(*doc);
      // Functions the registry documents that their class leaves unbound on purpose.
      static const std::pair<const char*, const char*> kUnbound[] = {{"VoxelDataResource", "Duplicate"}};
      for (const auto& [cls, fn] : kUnbound)
        if (name == cls) d.functions.erase(fn);
      static const std::pair<const char*, const char*> kUnboundProperties[] = {{"VoxelData", "data"}};
      for (const auto& [cls, prop] : kUnboundProperties)
        if (name == cls) d.properties.erase(prop);
      // The inherited names cover properties and functions; operators are compared without them,
      // so one documented here must be bound on the class itself.
      Compare(out, name, "property", b.properties, d.properties, &b.inherited);
      Compare(out, name, "function", b.functions, d.functions, &b.inherited);
      Compare(out, name, "operator", b.operators, d.operators);
      // Classes whose documentation records list no constructor though scripts call the class.
      static const char* const kUndocumentedConstructors[] = {"VarTable", "VarList", "VarEnum"};
      // Making both flags equal lets these classes pass the test that follows.
      for (const char* cls : kUndocumentedConstructors)
        if (name == cls) d.constructors = b.constructors;
      if (b.constructors != d.constructors)
        out.push_back(name + (b.constructors ? ": constructors are bound but not documented"
                                             : ": constructors are documented but not bound"));
    }
    // Drops the record and whatever is left above it, so that each round starts with the list on
    // top.
    lua_settop(L, list);
  }
  return out;
}

void LuaRegEnum(lua_State* L, uint16_t enumTypeId)
{
  // The record is used below without a null test, so this check has to come first.
  KETypeCheckRegistered(enumTypeId);
  const KETypeInfo* info = KETypeGetInfo(enumTypeId);
  Lua::LuaBindClass(L, info->name);
  lua_createtable(L, 0, static_cast<int>(info->enumNameToValue.size()));
  for (const auto& [valueName, value] : info->enumNameToValue) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, valueName.c_str());
  }
  // Scripts see the enum as a global table from value name to integer. LuaDocEnum then lists it
  // for the bindings table and makes its name usable as a documented type.
  lua_setglobal(L, info->name.c_str());
  LuaDocEnum(enumTypeId);
}

void LuaDocEnum(uint16_t enumTypeId)
{
  KETypeCheckRegistered(enumTypeId);
  const KETypeInfo* info = KETypeGetInfo(enumTypeId);
  Reg().enums.push_back(enumTypeId);
  // LuaDocBegin and LuaDocEnd both empty this set, so the call has to fall between them for the
  // type check to know the name.
  Reg().enumNames.insert(info->name);
}

void NormalizeBoundType(std::string& type)
{
  // The question mark is set aside for the comparison and put back: "float?" becomes "float", then
  // "number", then "number?".
  const bool optional = !type.empty() && type.back() == '?';
  if (optional) type.pop_back();
  static const std::pair<const char*, const char*> kMap[] = {
    {"float", "number"},     {"double", "number"},     {"int", "integer"},     {"bool", "boolean"},
    {"float[]", "number[]"}, {"double[]", "number[]"}, {"int[]", "integer[]"}, {"bool[]", "boolean[]"},
  };
  for (const auto& [from, to] : kMap) {
    // Compares the whole text, so function types and unions pass through unchanged.
    if (type == from) {
      type = to;
      break;
    }
  }
  if (optional) type += '?';
}

void CheckBoundType(const std::string& type, const std::string& className)
{
  // Each part of a union is checked by a call of its own. The parts are normalised here because
  // "float|string" as a whole matches no entry of the map. An empty part is not a known type and
  // throws.
  if (type.find('|') != std::string::npos) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t bar = type.find('|', start);
      std::string part = type.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      NormalizeBoundType(part);
      CheckBoundType(part, className);
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    return;
  }
  // Reduces the type to its base name from the outside in: "Vec3[]?" loses the question mark, then
  // the brackets, and leaves "Vec3"; "table<string,integer>" leaves "table".
  std::string w = type;
  if (!w.empty() && w.back() == '?') w.pop_back();
  if (w.size() >= 2 && w.compare(w.size() - 2, 2, "[]") == 0) w.resize(w.size() - 2);
  if (const std::size_t lt = w.find('<'); lt != std::string::npos) w.resize(lt);

  static const std::unordered_set<std::string> kBuiltin = {"number", "integer", "boolean", "string", "any",
                                                           "fun",    "table",   "...",     "keyCode"};
  const Registry& r = Reg();
  // Class and enum names are known only during a run, after LuaDocEnd has gathered the classes. A
  // function type is accepted by its opening "fun(" and its parameter types are not looked up.
  if (kBuiltin.count(w) || w.compare(0, 4, "fun(") == 0 || r.classNames.count(w) || r.enumNames.count(w)) return;
  KE_LOG_INFO("Lua reg. invalid type: {} in class {}", w, className);
  throw std::runtime_error("Property has invalid type");
}

} // namespace ke
