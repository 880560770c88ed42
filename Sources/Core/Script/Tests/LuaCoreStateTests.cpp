// A side's state after OpenLua and the core registration: its globals, the Time table,
// the command line class, the restrictions that hold against hostile scripts.
#include "Core/KEAny.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaRandom.h"
#include "Core/Script/Tests/LuaCoreFixture.h"
#include "Core/Text/CommandLine.h"

#include <memory>

namespace {

using namespace ke;
using ke::test::LuaCoreTest;

// Restores the process-wide clock after a test.
struct ClockGuard
{
  Time saved = Time::Get();
  ~ClockGuard() { Time::Get() = saved; }
};

TEST_F(LuaCoreTest, BothSidesOpenWithTheirCollectorModesAndGlobals)
{
  const std::vector<int64_t> clients{3, 4};
  for (const bool isClient : {true, false}) {
    SCOPED_TRACE(isClient ? "client" : "server");
    log.Reset();
    LuaState side(!isClient, isClient ? nullptr : &clients);
    side.SetGCMode(isClient ? LuaState::kGCGenerational : LuaState::kGCIncremental);
    ASSERT_TRUE(side.OpenLua(FilePath(PlexaRoot()), FilePath(SystemRoot())));
    EXPECT_TRUE(LoggedContaining(isClient ? "Lua GC mode: generational (" : "Lua GC mode: incremental ("));
    LuaDocClass::LuaDocBegin();
    LuaReg_Core(side.GetL(), isClient);
    LuaDocClass("Box", true, true, false).Register(side.GetL());
    LuaDocClass::LuaDocEnd();
    std::string err;
    LuaState::RunResult r = side.DoScript(
      "return type(Time) == 'table' and type(Log) == 'function' and type(LogErr) == 'function' "
      "and type(OnLuaError) == 'function' and Vec3 ~= nil and Color ~= nil and CommandLine ~= nil "
      "and Random ~= nil and Interp ~= nil and Rect ~= nil and Range ~= nil and Mat4 ~= nil and Quat ~= nil "
      "and PixelFormat.DXT1 == 26 and VRControllerButton.Trigger == 32 and GamepadAxis.RightTrigger == 5 "
      "and CoreMessageLevel == nil and io == nil and os == nil and package == nil and require == nil",
      err);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(r.Count() == 1 && lua_toboolean(side.GetL(), r.Index()));
  }
  const auto& classes = LuaDocClass::ClassList();
  EXPECT_TRUE(std::any_of(classes.begin(), classes.end(), [](const LuaDocClass& c) {
    return c.name == "Time" && c.properties.size() == 17 && c.properties.back().definition == "fps: number : readonly";
  }));
}

TEST_F(LuaCoreTest, HostileScriptsMeetTheRestrictions)
{
  // Of the debug library only the traceback is left, also through the loaded table.
  EXPECT_EQ(Check("type(debug.traceback) == 'function' and debug.setmetatable == nil and debug.getregistry == nil "
                  "and debug.setupvalue == nil and debug.getinfo == nil and debug.sethook == nil"),
            "");
  EXPECT_EQ(Check("next(debug, next(debug)) == nil"), "");
  EXPECT_EQ(Check("io == nil and os == nil and package == nil and utf8 == nil"), "");
  // Binary chunks are refused: Lua does not verify them.
  EXPECT_EQ(Check("select(2, load(string.dump(function() return 1 end))):find('binary') ~= nil"), "");

  // A table dressed as an engine class is no value of it.
  lb::Object fake = Value("setmetatable({}, { ketype = 121, ketypestr = 'CommandLine', __name = 'CommandLine' })");
  KEAny any;
  log.Reset();
  EXPECT_FALSE(any.FromLuaObj(fake));
  EXPECT_TRUE(Logged("Type Mismatch - KETypeFromLuaObjSharedImpl"));
  EXPECT_EQ(any.GetType(), 0);
  EXPECT_EQ(Check("type(setmetatable({}, { ketypestr = 'Vec3' })) == 'table'"), "");
  // getmetatable answers a read-only view, which gives the table no members at all.
  const std::string dressed = Error("local t = setmetatable({}, getmetatable(Vec3(1, 2, 3))); return t:Length()");
  EXPECT_NE(dressed.find("attempt to call a nil value (method 'Length')"), std::string::npos) << dressed;

  // A class value whose metatable a script rewrites keeps the type its block carries.
  lb::Object vec = Value("Vec3(1, 2, 3)");
  const std::string rewrite = Error("getmetatable(Vec3(1, 2, 3)).ketype = 121; return nil");
  EXPECT_NE(rewrite.find("cannot change a protected metatable"), std::string::npos) << rewrite;
  any.FromLuaObj(vec);
  EXPECT_EQ(any.GetType(), KETYPE_Vec3f) << rewrite;
  // Nor can a script make `type` lie about a class.
  EXPECT_EQ(Check("not pcall(function() getmetatable(Vec3()).ketypestr = 'number' end) and type(Vec3()) == 'Vec3' "
                  "and not pcall(setmetatable, Vec3, {})"),
            "");

  // After the file loaders go, nothing reads files.
  state.RemoveFileLoaders();
  EXPECT_EQ(Check("dofile == nil and loadfile == nil and require == nil"), "");
}

TEST_F(LuaCoreTest, GlobalFunctions)
{
  EXPECT_EQ(Check("type(Vec3(1, 2, 3)) == 'Vec3' and type({}) == 'table' and type(nil) == 'nil' and type(print) == "
                  "'function'"),
            "");
  lua_pushlightuserdata(L(), this);
  lua_setglobal(L(), "light");
  EXPECT_EQ(Check("type(light) == 'userdata'"), "");

  log.Reset();
  EXPECT_EQ(Check("select('#', Log('a', 1, nil)) == 3 and table.concat({Log('a', 1, nil)}, ',') == 'a,1,nil'"), "");
  EXPECT_TRUE(Logged("a1nil"));
  EXPECT_EQ(Check("LogErr(Vec2(1, 2)) ~= nil"), "");
  log.Reset();
  EXPECT_EQ(Check("OnLuaError('boom', 'trace') == nil"), "");
  EXPECT_TRUE(Logged("Lua reported: 'boom\ntrace'"));
  EXPECT_TRUE(Logged("Failed to report Lua error: boom\ntrace")); // crash reporting is off here
  // Wrong argument types get the binding library's argument error; numbers are no
  // strings here, nor numeric strings numbers.
  const struct
  {
    const char* code;
    const char* position;
    const char* text;
  } refused[] = {
    {"OnLuaError({}, 'x')", "bad argument #1", "(expected string, received table: not a string)"},
    {"OnLuaError(1, 2)", "bad argument #1", "(expected string, received number: not a string)"},
    {"OnLuaError('boom', 2)", "bad argument #2", "(expected string, received number: not a string)"},
    {"math.randomseed('42')", "bad argument #1", "(expected number, received string: not a numeric type)"},
    {"math.randomseed()", "bad argument #1", "(expected number, received no value: not a numeric type)"},
  };
  for (const auto& r : refused) {
    const std::string error = Error(r.code);
    EXPECT_EQ(error.rfind(r.position, 0), 0u) << r.code << ": " << error;
    EXPECT_NE(error.find(r.text), std::string::npos) << r.code << ": " << error;
  }

  EXPECT_EQ(Check("math.random(1, 1) == 1 and math.type(math.random(3, 1)) == 'integer'"), "");
  EXPECT_EQ(Check("(function() for i = 1, 200 do local r = math.random(1, 2.5); if r < 1 or r >= 2.5 then "
                  "return false end end return true end)()"),
            "");
  EXPECT_EQ(Check("(function() for i = 1, 200 do local r = math.random(6); if r < 1 or r > 6 then return false end "
                  "local u = math.random(); if u < 0 or u >= 1 then return false end end return true end)()"),
            "");
  EXPECT_EQ(Check("math.type(math.random(0)) == 'integer' and math.type(math.random(math.mininteger, "
                  "math.maxinteger)) == 'integer'"),
            "");
  // One engine for the state and the Random module; seeds keep their low 32 bits.
  const char* sequence = "(function(s) math.randomseed(s); return {math.random(100), math.random(), "
                         "math.random(-5, 5)} end)";
  EXPECT_EQ(Check(std::string("(function() local f = ") + sequence +
                  "; local a, b, c = f(42), f(42.9), f(2^32 + 42); for i = 1, 3 do if a[i] ~= b[i] or a[i] ~= "
                  "c[i] then return false end end return true end)()"),
            "");
  EXPECT_EQ(Check("(function() math.randomseed(7); local a = math.random(1000000) math.randomseed(8) "
                  "return math.random(1000000) ~= a end)()"),
            "");
  Check("math.randomseed(42)");
  std::mt19937_64 reference(42);
  EXPECT_EQ(Random::GetEngine()(), reference());
  EXPECT_NE(Error("math.random('a')").find("no matching function"), std::string::npos);
}

TEST_F(LuaCoreTest, TimeTable)
{
  ClockGuard guard;
  Time& clock = Time::Get();
  clock = Time();
  clock.mRealDeltaTime = 0.25;
  clock.mDeltaTime = 0.125;
  clock.mAppFrame = 12;
  clock.mFixedUpdatesThisFrame = 2;
  state.PushTime();
  EXPECT_EQ(Check("Time.fps == 4 and Time.rdt == 0.25 and Time.dt == 0.125 and Time.deltaTime == 0.125 and "
                  "math.type(Time.appFrame) == 'integer' and Time.appFrame == 12 and Time.fixedFPS == 60 and "
                  "Time.fdt == 1 / 60 and Time.timeScale == 1 and Time.fixedUpdatesThisFrame == 2"),
            "");

  // timeScale is taken at the next refill; TimeScale at the next sync.
  Check("(function() Time.timeScale = 0.5; Time.timeScaleToSet = 3 end)() or true");
  EXPECT_EQ(clock.mTimeScale, 1.0);
  state.PushTime();
  EXPECT_EQ(clock.mTimeScale, 0.5);
  EXPECT_EQ(Check("Time.timeScaleToSet == nil and Time.timeScale == 0.5"), "");
  Check("(function() Time.TimeScale = 2 end)() or true");
  state.SyncTimeScale();
  EXPECT_EQ(clock.mTimeScale, 2.0);

  // A replaced Time gets a fresh table; a first frame gives fps 0; a Time whose
  // metatable raises is reported, not fatal.
  Check("(function() Time = 5 end)() or true");
  clock.mRealDeltaTime = 0;
  state.PushTime();
  EXPECT_EQ(Check("type(Time) == 'table' and Time.fps == 0"), "");
  Check("(function() Time = setmetatable({}, { __newindex = function() error('no writes') end }) end)() or true");
  log.Reset();
  state.PushTime();
  EXPECT_TRUE(LoggedContaining("LuaState::PushTime:"));
}

TEST_F(LuaCoreTest, CommandLineClass)
{
  auto cl = std::make_shared<CommandLine>("world --big 8589934592 --flag --size 1,2 --n 1 --n 2 --ratio 0.5", "");
  KEAny value;
  value.SetShared(cl, KETYPE_CommandLine);
  SetGlobal("cl", value.ToLuaObj(L()));
  EXPECT_EQ(Check("cl:GetOptionInt('big', 0) == 8589934592 and cl:GetOptionInt('missing', -1) == -1"), "");
  EXPECT_EQ(Check("cl:GetOptionFloat('ratio', 0) == 0.5 and cl:GetOption('n', '') == '2' and cl:HasOption('flag')"),
            "");
  EXPECT_EQ(Check("cl:GetOptionVec2('size', Vec2(0, 0)) == Vec2(1, 2) and "
                  "cl:GetOptionVec3('size', Vec3(7, 7, 7)) == Vec3(7, 7, 7) and "
                  "type(cl:GetOptionVec4('x', Vec4(1, 2, 3, 4))) == 'Vec4'"),
            "");
  EXPECT_EQ(Check("(function() local all = cl:GetAll(); return all.flag == '' and all.n == '2' and all.big == "
                  "'8589934592' end)()"),
            "");
  SetGlobal("empty", KEAny().SetShared(std::make_shared<CommandLine>("", ""), KETYPE_CommandLine).ToLuaObj(L()));
  EXPECT_EQ(Check("next(empty:GetAll()) == nil"), "");
  EXPECT_NE(Error("return CommandLine()").find("cannot call"), std::string::npos);
  // Its record: the eight functions, no properties, constructors or operators.
  const LuaDocClass* doc = nullptr;
  for (const LuaDocClass& c : LuaDocClass::ClassList())
    if (c.name == "CommandLine") doc = &c;
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->functions.size(), 8u);
  EXPECT_TRUE(doc->properties.empty());
  EXPECT_TRUE(doc->constructors.empty());
  EXPECT_TRUE(doc->operators.empty());
  try {
    CommandLine::LuaReg(L());
    ADD_FAILURE() << "registered twice";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LuaBindClass: class already registered: CommandLine");
  }
}

// Every member a class of the core registration binds is in its documentation record,
// and every entry of the record is bound.
TEST_F(LuaCoreTest, EveryBoundMemberIsDocumented)
{
  EXPECT_EQ(CheckBindingDocs(L()), std::vector<std::string>{});
}

} // namespace
