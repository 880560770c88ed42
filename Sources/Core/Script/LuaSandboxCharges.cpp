// The charging layer over the library's C functions: what listed code has the library do
// in C, where no count hook reaches, is paid for in instructions' worth.
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaSandboxDetail.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ke::lb {

using detail::CallOriginal;
using detail::MainThreadOf;
using detail::RunLimitsArmed;

namespace {

// --- The charging layer over the library's C functions ---------------------------------

// What a byte or an element a library call touches costs, in instructions' worth: a copied
// byte (memcpy speed) about a sixteenth of an interpreted instruction, a byte looked at one
// by one (case mapping, the lexer, number parsing) half of one, a value moved between
// table and stack two, one comparison of a sort four.
constexpr uint64_t kCopyBytesPerInstruction = 16;
constexpr uint64_t kScanBytesPerInstruction = 2;
constexpr uint64_t kElementCost = 2;
constexpr uint64_t kSortCompareCost = 4;

enum class Cost : lua_Integer
{
  Scan,    // the bytes of its string arguments (the default)
  Flat,    // constant work before; what it allocated and returned after
  Range,   // string.byte, utf8.codepoint: the clipped range of (s, i, j)
  Rep,     // string.rep: the bytes it will make
  Pack,    // string.pack: the sizes its format names and its string arguments
  Args,    // string.char, utf8.char, table.pack: one element per argument
  Sort,    // table.sort: n log n comparisons
  Unpack,  // table.unpack: the range (t, i, j)
  Concat,  // table.concat: the range and the bytes of its elements
  Insert,  // table.insert(t, pos, v): the elements it shifts
  Remove,  // table.remove(t, pos): the elements it shifts
  Move,    // table.move: the range it copies
  Collect, // collectgarbage: the heap a collection walks; no switching it off
};

struct LibraryCost
{
  const char* table; // null for the globals
  const char* name;
  Cost cost;
};
constexpr LibraryCost kLibraryCosts[] = {
  {"string", "byte", Cost::Range},    {"string", "char", Cost::Args},    {"string", "dump", Cost::Flat},
  {"string", "rep", Cost::Rep},       {"string", "sub", Cost::Flat},     {"string", "pack", Cost::Pack},
  {"table", "concat", Cost::Concat},  {"table", "insert", Cost::Insert}, {"table", "remove", Cost::Remove},
  {"table", "move", Cost::Move},      {"table", "pack", Cost::Args},     {"table", "sort", Cost::Sort},
  {"table", "unpack", Cost::Unpack},  {"utf8", "char", Cost::Args},      {"utf8", "codes", Cost::Flat},
  {"utf8", "codepoint", Cost::Range}, {nullptr, "collectgarbage", Cost::Collect},
  {nullptr, "tostring", Cost::Flat},
};
// Constant work, or control that must stay as Lua has it (errors and yields pass through
// unchanged); the pattern functions count their own steps. Left as they are.
constexpr const char* kUnchargedGlobals[] = {"assert", "error",  "getmetatable", "ipairs",       "next",
                                             "pairs",  "pcall",  "rawequal",     "rawget",       "rawlen",
                                             "rawset", "select", "setmetatable", "type",         "xpcall"};
constexpr const char* kUnchargedString[] = {"len", "find", "match", "gmatch", "gsub"};

const char kChargesKey = 0; // registry[&kChargesKey]: the layer is installed

uint64_t SatAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SatMul(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

uint64_t StringArgBytes(lua_State* L, int from)
{
  uint64_t bytes = 0;
  for (int i = from, n = lua_gettop(L); i <= n; ++i)
    if (lua_type(L, i) == LUA_TSTRING) bytes = SatAdd(bytes, lua_rawlen(L, i));
  return bytes;
}

// An integer argument, or def when it is absent or not an integer (the function then
// raises its own error).
lua_Integer IntArg(lua_State* L, int i, lua_Integer def)
{
  int isNum = 0;
  const lua_Integer v = lua_tointegerx(L, i, &isNum);
  return isNum ? v : def;
}

uint64_t RangeCount(lua_Integer i, lua_Integer j)
{
  if (j < i) return 0;
  const long double n = static_cast<long double>(j) - static_cast<long double>(i) + 1;
  return n >= 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(n);
}

// Position rules of the string library (posrelat with the end clipped).
lua_Integer ClipStart(lua_Integer pos, lua_Integer len)
{
  if (pos > 0) return pos;
  if (pos == 0 || pos < -len) return 1;
  return len + pos + 1;
}
lua_Integer ClipEnd(lua_Integer pos, lua_Integer len)
{
  if (pos > len) return len;
  if (pos >= 0) return pos;
  if (pos < -len) return 0;
  return len + pos + 1;
}

uint64_t RawLen(lua_State* L, int i) { return lua_type(L, i) == LUA_TTABLE ? lua_rawlen(L, i) : 0; }

// string.pack's output is at most the sizes its format names (c10000000, i16, !8), a
// fixed size and an alignment per option, and its string arguments.
uint64_t PackBytes(lua_State* L)
{
  if (lua_type(L, 1) != LUA_TSTRING) return 0;
  std::size_t n = 0;
  const char* f = lua_tolstring(L, 1, &n);
  uint64_t bytes = SatMul(n, 32), number = 0;
  for (std::size_t k = 0; k <= n; ++k) {
    if (k < n && f[k] >= '0' && f[k] <= '9') {
      number = SatAdd(SatMul(number, 10), static_cast<uint64_t>(f[k] - '0'));
      continue;
    }
    bytes = SatAdd(bytes, number);
    number = 0;
  }
  return SatAdd(bytes, StringArgBytes(L, 2));
}

// table.concat's bytes: the strings and numbers of the range, read raw; the walk stops
// as soon as it passes what may still run.
uint64_t ConcatBytes(lua_State* L, lua_Integer i, lua_Integer j, uint64_t left)
{
  if (lua_type(L, 1) != LUA_TTABLE) return 0;
  uint64_t bytes = 0;
  const std::size_t sep = lua_type(L, 2) == LUA_TSTRING ? lua_rawlen(L, 2) : 0;
  for (lua_Integer k = i; k <= j; ++k) {
    const int t = lua_rawgeti(L, 1, k);
    bytes = SatAdd(bytes, SatAdd(t == LUA_TSTRING ? lua_rawlen(L, -1) : t == LUA_TNUMBER ? 24 : 0, sep));
    lua_pop(L, 1);
    if (bytes / kCopyBytesPerInstruction > left) break;
    if (k == LUA_MAXINTEGER) break;
  }
  return bytes;
}

// The instructions' worth of the call's work that its arguments tell before it runs.
uint64_t CostBefore(lua_State* L, Cost cost, uint64_t left)
{
  const int nargs = lua_gettop(L);
  switch (cost) {
  case Cost::Scan: return StringArgBytes(L, 1) / kScanBytesPerInstruction;
  case Cost::Flat:
  case Cost::Collect: return 0;
  case Cost::Range: {
    if (lua_type(L, 1) != LUA_TSTRING) return 0;
    const auto len = static_cast<lua_Integer>(lua_rawlen(L, 1));
    const lua_Integer i = ClipStart(IntArg(L, 2, 1), len);
    return SatMul(RangeCount(i, ClipEnd(IntArg(L, 3, i), len)), kElementCost);
  }
  case Cost::Rep: {
    const uint64_t l = lua_type(L, 1) == LUA_TSTRING ? lua_rawlen(L, 1) : 0;
    const lua_Integer n = IntArg(L, 2, 0);
    const uint64_t sep = lua_type(L, 3) == LUA_TSTRING ? lua_rawlen(L, 3) : 0;
    if (n <= 0) return 0;
    return SatAdd(SatMul(l, uint64_t(n)), SatMul(sep, uint64_t(n - 1))) / kCopyBytesPerInstruction;
  }
  case Cost::Pack: return PackBytes(L) / kCopyBytesPerInstruction;
  case Cost::Args: return SatMul(uint64_t(nargs), kElementCost);
  case Cost::Sort: {
    const uint64_t n = RawLen(L, 1);
    const uint64_t log = n > 1 ? static_cast<uint64_t>(std::log2(static_cast<double>(n))) + 1 : 1;
    return SatMul(SatMul(n, log), kSortCompareCost);
  }
  case Cost::Unpack: {
    const lua_Integer i = IntArg(L, 2, 1);
    return SatMul(RangeCount(i, IntArg(L, 3, static_cast<lua_Integer>(RawLen(L, 1)))), kElementCost);
  }
  case Cost::Concat: {
    const lua_Integer i = IntArg(L, 3, 1);
    const lua_Integer j = IntArg(L, 4, static_cast<lua_Integer>(RawLen(L, 1)));
    const uint64_t elements = SatMul(RangeCount(i, j), kElementCost);
    if (elements > left) return elements; // refused before the walk
    return SatAdd(elements, ConcatBytes(L, i, j, left - elements) / kCopyBytesPerInstruction);
  }
  case Cost::Insert: {
    if (nargs != 3) return kElementCost;
    const lua_Integer pos = IntArg(L, 2, 0);
    return SatMul(RangeCount(pos, static_cast<lua_Integer>(RawLen(L, 1))), kElementCost);
  }
  case Cost::Remove: {
    if (nargs < 2) return kElementCost;
    const lua_Integer pos = IntArg(L, 2, 0);
    return SatMul(RangeCount(pos, static_cast<lua_Integer>(RawLen(L, 1))), kElementCost);
  }
  case Cost::Move: return SatMul(RangeCount(IntArg(L, 2, 1), IntArg(L, 3, 0)), kElementCost);
  }
  return 0;
}

// Calls the original (upvalue 1) in this function's own frame when it is a plain C
// function, so that its errors name the caller's line and the function as Lua would;
// a closure is called through Lua.
int CallChargedOriginal(lua_State* L)
{
  if (lua_CFunction fn = lua_tocfunction(L, lua_upvalueindex(1))) {
    if (!lua_getupvalue(L, lua_upvalueindex(1), 1)) return fn(L);
    lua_pop(L, 1);
  }
  return CallOriginal(L);
}

// collectgarbage for code that pays: a collection is charged by the heap it walks, and
// the options that would stop the collector or change its mode or pace do nothing.
bool CollectorSwitch(lua_State* L)
{
  const char* opt = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
  if (!opt) return false;
  const std::string_view o(opt);
  return o == "stop" || o == "restart" || o == "incremental" || o == "generational" || o == "setpause" ||
         o == "setstepmul";
}

uint64_t CollectCost(lua_State* L)
{
  const char* opt = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : "collect";
  const std::string_view o(opt);
  const uint64_t heap = static_cast<uint64_t>(lua_gc(L, LUA_GCCOUNT)) * 1024;
  if (o == "collect") return heap / 4;
  if (o == "step") return heap / 64;
  return 0;
}

// Upvalue 1: the original; upvalue 2: its Cost.
int ChargedCall(lua_State* L)
{
  uint64_t left = 0;
  bool strict = false;
  if (!SourceLimits::PayingCallerBudget(L, left, &strict)) return CallChargedOriginal(L);
  const auto cost = static_cast<Cost>(lua_tointeger(L, lua_upvalueindex(2)));
  if (cost == Cost::Collect && CollectorSwitch(L)) {
    lua_pushinteger(L, 0);
    return 1;
  }
  // Once a call budget alone is spent, the count hook ends the call at its next
  // instruction; until then (the message handler Lua runs for that error) the library
  // works as it does, uncharged.
  if (left == 0 && !strict) return CallChargedOriginal(L);
  if (left == 0) RaiseSpentBudget(L);
  const uint64_t before = SatAdd(1, cost == Cost::Collect ? CollectCost(L) : CostBefore(L, cost, left));
  ChargeNativeWork(L, before);
  if (before > left) RaiseSpentBudget(L);
  const uint64_t allocated = SourceLimits::AllocatedSoFar(L);
  const int n = CallChargedOriginal(L);
  ChargeNativeWork(L, (SourceLimits::AllocatedSoFar(L) - allocated) / kCopyBytesPerInstruction + uint64_t(n));
  SourceLimits::CheckWallClock(L);
  return n;
}

bool Listed(const char* const* names, std::size_t count, std::string_view name)
{
  for (std::size_t i = 0; i < count; ++i)
    if (name == names[i]) return true;
  return false;
}

Cost CostOf(const char* table, std::string_view name)
{
  for (const LibraryCost& c : kLibraryCosts)
    if (name == c.name && ((!table && !c.table) || (table && c.table && std::string_view(table) == c.table)))
      return c.cost;
  return Cost::Scan;
}

bool IsOwnGuard(lua_CFunction fn)
{
  return fn == &ChargedCall || detail::IsGuard(fn);
}

// Wraps the C functions of the table on top (the globals when table is null) in place.
void ChargeTable(lua_State* L, const char* table)
{
  std::vector<std::string> names;
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING && lua_iscfunction(L, -1) && !IsOwnGuard(lua_tocfunction(L, -1)))
      names.emplace_back(lua_tostring(L, -2));
    lua_pop(L, 1);
  }
  for (const std::string& name : names) {
    if (!table && Listed(kUnchargedGlobals, std::size(kUnchargedGlobals), name)) continue;
    if (table && std::string_view(table) == "string" && Listed(kUnchargedString, std::size(kUnchargedString), name))
      continue;
    lua_getfield(L, -1, name.c_str());
    lua_pushinteger(L, static_cast<lua_Integer>(CostOf(table, name)));
    lua_pushcclosure(L, &ChargedCall, 2);
    lua_setfield(L, -2, name.c_str());
  }
}

} // namespace

void InstallLibraryCharges(lua_State* L)
{
  L = MainThreadOf(L);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kChargesKey) != LUA_TNIL) {
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  luaL_checkstack(L, 6, "not enough space left on Lua stack to push valuees");
  lua_pushboolean(L, 1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kChargesKey);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  ChargeTable(L, nullptr);
  for (const char* table : {"string", "table", "utf8"}) {
    if (lua_getfield(L, -1, table) == LUA_TTABLE) ChargeTable(L, table);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

void RaiseSpentBudget(lua_State* L)
{
  if (RunLimitsArmed(L)) {
    luaL_error(L, "%s", "instruction limit reached: the code's work in the library ran past its budget");
    std::abort();
  }
  SourceLimits::RaiseSpent(L);
}

namespace {
thread_local uint64_t tNativeWork = 0;
} // namespace

void AddNativeWork(uint64_t instructions) noexcept { tNativeWork += instructions; }
uint64_t TakeNativeWork() noexcept { return std::exchange(tNativeWork, 0); }

void ChargeNativeWork(lua_State* L, uint64_t instructions)
{
  if (instructions == 0) return;
  if (RunLimitsArmed(L)) RunLimits::Charge(L, instructions);
  else SourceLimits::Charge(L, instructions);
}

} // namespace ke::lb
