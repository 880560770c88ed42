// The step-counted pattern functions against Lua's own over a table of subjects and
// patterns (captures, anchors, classes, sets, %b, %f, back references, replacements and
// the errors of malformed patterns), and the step budget that ends a costly one.
#include "Core/Script/LuaPatterns.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

namespace {

// Runs Lua's own pattern functions and the step-counted ones side by side inside one Lua state.
// The fixture opens the state and registers the counted functions as globals, and each test hands
// a Lua chunk to the fixture, which returns the error text or an empty string. The first test does
// its comparing inside Lua and raises an error if anything differed; the second gives the
// functions chosen budgets and looks for the error that ends a search. Nothing carries over
// between tests, as each has its own state.
class LuaPatterns : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The libraries must be open before a chunk runs, as the chunks use pcall, print and string.
    // The l names leave the string table untouched, so both versions stay callable.
    L = luaL_newstate();
    luaL_openlibs(L);
    Register("lfind", &ke::lb::LimitedStringFind);
    Register("lmatch", &ke::lb::LimitedStringMatch);
    Register("lgmatch", &ke::lb::LimitedStringGmatch);
    Register("lgsub", &ke::lb::LimitedStringGsub);
  }
  void TearDown() override { lua_close(L); }
  void Register(const char* name, lua_CFunction fn, lua_Integer steps = 0)
  {
    // lua_pushcclosure pops the number and keeps it as the function's first upvalue, so it has to
    // be pushed first. lua_setglobal then pops the closure, which leaves the stack as it was.
    lua_pushinteger(L, steps);
    lua_pushcclosure(L, fn, 1);
    lua_setglobal(L, name);
  }
  std::string Run(const std::string& code)
  {
    if (luaL_dostring(L, code.c_str()) != LUA_OK) {
      // The text is copied before the pop, since Lua may free the string once it is off the stack.
      std::string e = lua_tostring(L, -1);
      lua_pop(L, 1);
      return e;
    }
    return "";
  }
  lua_State* L = nullptr;
};

// Values are counted with select('#'), so nil results and trailing nils are compared too. The
// gmatch loops run whole inside pcall: matches gathered before an error are compared, but of the
// error only that it happened.
TEST_F(LuaPatterns, AgreeWithLuasOwn)
{
  // Each case is called with Lua's function and ours; results and error texts compared.
  const std::string code = R"LUA(
local function pack(ok, ...)
  local r = { ok = ok, n = select('#', ...), ... }
  -- Argument errors name the function as it was called: ours are registered as l<name>.
  if not ok and type(r[1]) == 'string' then r[1] = string.gsub(r[1], "'l(%a+)'", "'string.%1'") end
  return r
end
local function same(a, b)
  if a.ok ~= b.ok or a.n ~= b.n then return false end
  for i = 1, a.n do if a[i] ~= b[i] then return false end end
  return true
end
local function show(r)
  local t = {}
  for i = 1, r.n do t[#t + 1] = tostring(r[i]) end
  return tostring(r.ok) .. ':' .. table.concat(t, '|')
end
local subjects = { "", "hello world", "  key = value  ", "(a(b)c)d", "THE (quick) fox", "aaa", "a.b-c+d",
                   "x=1, y=22, z=333", "\0a\0b", "abcabcabc", "[[nested]]", "end$", "100%" }
local patterns = { "", "o", "l+", "l*", "l-", "l?", "^h", "d$", "^$", ".", "%a+", "%A+", "%d+", "%s*(%w+)%s*=%s*(%w+)",
                   "%b()", "%f[%w]%w+", "%f[%W]", "()", "(a)%1", "((a)(b))", "[abc]+", "[^%s]+", "[a-c]+", "[%a-]",
                   "%.", "%%", "(%d)(%d?)", "^(%w+)", "x*$", "[]]", "[^]]+", "a-b", ".-c", "(.-)c", "%z", "\0",
                   "%", "[a", "(", ")", "%b", "%1", "%f", "(()", "%g+", "%p", "[%]]", "[a-]", "[-a]" }
local bad = 0
for _, s in ipairs(subjects) do
  for _, p in ipairs(patterns) do
    for _, init in ipairs({ 1, 3, -2, 0, 100 }) do
      for _, pair in ipairs({ { string.find, lfind }, { string.match, lmatch } }) do
        local a, b = pack(pcall(pair[1], s, p, init)), pack(pcall(pair[2], s, p, init))
        if not same(a, b) then bad = bad + 1; print(('%q %q %d: %s vs %s'):format(s, p, init, show(a), show(b))) end
      end
    end
    local a, b = pack(pcall(string.find, s, p, 1, true)), pack(pcall(lfind, s, p, 1, true))
    if not same(a, b) then bad = bad + 1; print(('plain %q %q'):format(s, p)) end
    local ga, gb = {}, {}
    local ok1 = pcall(function() for x, y in string.gmatch(s, p) do ga[#ga + 1] = tostring(x) .. ',' .. tostring(y) end end)
    local ok2 = pcall(function() for x, y in lgmatch(s, p) do gb[#gb + 1] = tostring(x) .. ',' .. tostring(y) end end)
    if ok1 ~= ok2 or table.concat(ga, ';') ~= table.concat(gb, ';') then bad = bad + 1; print(('gmatch %q %q'):format(s, p)) end
    for _, repl in ipairs({ "<%0>", "%1%1", "%%", "x", { a = "A", hello = false }, function(c) return c and c:upper() end, "%2", "%x" }) do
      for _, n in ipairs({ -1, 1, 2 }) do
        local a, b = pack(pcall(string.gsub, s, p, repl, n)), pack(pcall(lgsub, s, p, repl, n))
        if not same(a, b) then bad = bad + 1; print(('gsub %q %q: %s vs %s'):format(s, p, show(a), show(b))) end
      end
    end
  end
end
local a, b = pack(pcall(string.gsub, "abc", "b", 5)), pack(pcall(lgsub, "abc", "b", 5))
if not same(a, b) then bad = bad + 1 end
a, b = pack(pcall(string.gsub, "abc", "b", true)), pack(pcall(lgsub, "abc", "b", true))
if not same(a, b) then bad = bad + 1; print(show(a), show(b)) end
assert(bad == 0, bad .. ' disagreements')
)LUA";
  // Each disagreement is printed as it is found; the closing assert only gives their number.
  EXPECT_EQ(Run(code), "");
}

// With no 'b' in the subject, every way of dividing it among the four '.-' items would have to be
// tried.
TEST_F(LuaPatterns, ACostlyPatternEndsWithinItsBudget)
{
  Register("cheap", &ke::lb::LimitedStringFind, 100000);
  EXPECT_NE(Run("cheap(('a'):rep(20000), '.-.-.-.-b')").find("pattern too costly for a remote run"),
            std::string::npos);
  // lgsub was registered with 0 steps and still ends here, so 0 does not mean unlimited.
  EXPECT_NE(Run("lgsub(('a'):rep(5000), '.-.-.-.-b', '')").find("pattern too costly for a remote run"),
            std::string::npos);
  // A plain search costs what it looks at; a long needle is searched in linear time, so a
  // search that compares the whole needle at every place (n times m) fits the same steps.
  Register("plain", &ke::lb::LimitedStringFind, 1000000);
  EXPECT_EQ(Run("assert(plain(('a'):rep(1000000) .. 'b', 'b', 1, true) == 1000001)"), "");
  // In the second search the only 'c' is at 200003 and the needle has 2000 characters before its
  // own, so the match starts at 200003 - 2000 = 198003.
  EXPECT_EQ(Run("assert(plain(('a'):rep(1000000), ('a'):rep(100000) .. 'b', 1, true) == nil)\n"
                "assert(plain(('ab'):rep(100000) .. 'abc', ('ab'):rep(1000) .. 'c', 1, true) == 198003)"),
            "");
  // The same search that fits 1000000 steps above runs out with 100000.
  EXPECT_NE(Run("cheap(('a'):rep(1000000) .. 'b', 'b', 1, true)").find("pattern too costly for a remote run"),
            std::string::npos);
}

} // namespace
