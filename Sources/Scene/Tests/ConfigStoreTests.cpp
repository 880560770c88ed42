// The settings store scripts see as "Config": stored types, defaults, the two stores,
// quiet writes and Save's notification, the caps and the registry's own maps.
#include "ScriptApiTestUtil.h"

#include "Core/Asset/SidecarGathering.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/LuaState.h"
#include "Core/XFile.h"

#include <csignal>
#include <filesystem>

#include <sys/resource.h>


namespace ke::scene::test {
namespace {

using ConfigTest = ScriptApiTest;

namespace {

// The frame's step for a world's settings: its store handed to the world's gathered writes,
// which the writer's thread has written once this returns.
void WriteWorldFiles(ConfigMap& global, ConfigMap::Clock::time_point now)
{
  global.SaveWorldStoreIfDue(now);
  GatheredSidecars::Get().WriteDue(now);
  GatheredSidecars::Get().WaitIdle();
}

} // namespace

TEST_F(ConfigTest, ClassAndDocumentation)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  // The global is the process object; the class table was the global before it.
  EXPECT_EQ(Run("local mt = getmetatable(Config)\n"
                "assert(mt.__name == 'Config' and mt.ketype == 614 and mt.ketypestr == 'Config')"),
            "");
  const auto& classes = LuaDocClass::ClassList();
  auto it = std::find_if(classes.begin(), classes.end(), [](const LuaDocClass& c) { return c.name == "Config"; });
  ASSERT_NE(it, classes.end());
  ASSERT_EQ(it->functions.size(), 24u);
  EXPECT_EQ(it->functions[7].name, "Get");
  EXPECT_EQ(it->functions[15].name, "Save");
  EXPECT_EQ(it->functions[23].name, "GetAllValuesStringified");
  EXPECT_TRUE(it->properties.empty());
}

TEST_F(ConfigTest, StoredTypesAndTypedReads)
{
  struct Case
  {
    const char* code; // runs with Config as C
    uint16_t storedType;
  };
  const Case cases[] = {
      {"C:SetInt('k', 5); assert(C:GetInt('k') == 5); assert(C:GetFloat('k', 7) == 7)", KETYPE_int64},
      {"C:SetFloat('k', 0.1); assert(C:GetFloat('k') == 0.1);", KETYPE_double},
      {"C:Set('k', 0.1); local v = C:Get('k'); assert(v ~= 0.1 and math.abs(v - 0.1) < 1e-7)", KETYPE_float},
      {"C:Set('k', 3); assert(math.type(C:Get('k')) == 'integer' and C:GetInt('k') == 3 and C:GetFloat('k') == 0)",
       KETYPE_int64},
      {"C:SetBool('k', true); assert(C:GetBool('k') == true and C:GetString('k', 'd') == 'd')", KETYPE_bool},
      {"C:Set('k', false); assert(C:GetBool('k', true) == false)", KETYPE_bool},
      {"C:SetString('k', 'a\\0b'); assert(C:GetString('k') == 'a\\0b' and C:Get('k', 5) == 'a\\0b')", KETYPE_string},
      {"C:SetVec2('k', Vec2(1, 2)); assert(C:GetVec2('k') == Vec2(1, 2))", KETYPE_Vec2f},
      {"C:SetVec3('k', Color(0.5, 0.25, 1, 0.1)); assert(C:GetVec3('k') == Vec3(0.5, 0.25, 1))", KETYPE_Vec3f},
      {"C:SetVec3('k', Vec4(1, 2, 3, 4)); assert(C:GetVec3('k') == Vec3(1, 2, 3) and C:GetVec4('k') == Vec4(0, 0, 0, 0))",
       KETYPE_Vec3f},
      {"C:Set('k', Vec3(4, 5, 6)); assert(C:Get('k') == Vec3(4, 5, 6))", KETYPE_Vec3f},
      {"C:SetVec4('k', Vec4(1, 2, 3, 4)); assert(C:GetVec4('k', Vec4(9, 9, 9, 9)) == Vec4(1, 2, 3, 4))", KETYPE_Vec4f},
  };
  for (const Case& c : cases) {
    config->Persistent().Remove("k");
    EXPECT_EQ(Run(std::string("local C = Config\n") + c.code), "") << c.code;
    KEAny stored;
    ASSERT_TRUE(config->Persistent().GetValue("k", stored)) << c.code;
    EXPECT_EQ(stored.GetType(), c.storedType) << c.code;
  }
}

TEST_F(ConfigTest, DefaultsMissingKeysAndErrors)
{
  EXPECT_EQ(Run("local C = Config\n"
                "assert(C:GetInt('none') == 0 and C:GetInt('none', 4) == 4 and C:GetFloat('none') == 0)\n"
                "assert(C:GetBool('none') == false and C:GetString('none') == '')\n"
                "assert(C:GetVec2('none') == Vec2(0, 0) and C:GetVec3('none') == Vec3(0, 0, 0))\n"
                "assert(C:GetVec4('none') == Vec4(0, 0, 0, 0) and C:GetVec3('none', Vec3(1, 2, 3)) == Vec3(1, 2, 3))\n"
                "assert(C:Get('none') == nil and C:Get('none', 'x') == 'x' and C:Exists('none') == false)\n"
                "C:Del('none')\n"
                "assert(next(C:GetAllValuesStringified()) == nil)"),
            "");
  ExpectError("Config:SetFloat('f', 1.5); Config:GetInt('f')", "Type mismatch");
  ExpectError("Config:SetVec3('v', 5)", Lua::kExpectedVec3Text);
  ExpectError("Config:GetInt('f', 1.5)", "not a numeric type that fits exactly an integer");
  ExpectError("Config:SetInt(5, 5)", "not a string");
  ExpectError("Config.SetInt('k', 5)", "sol:");
}

TEST_F(ConfigTest, TemporaryStoreIsSeparateAndNeverListed)
{
  EXPECT_EQ(Run("local C = Config\n"
                "C:TempSet('t', 7)\n"
                "assert(C:Exists('t') == false and C:TempExists('t') == true and C:TempGet('t') == 7)\n"
                "assert(C:Get('t') == nil and C:TempGet('u', 'd') == 'd')\n"
                "C:SetBool('b', true); C:SetVec3('v', Vec3(1, 2, 3))\n"
                "local all = C:GetAllValuesStringified()\n"
                "assert(all.t == nil and all.b == 'true' and all.v == 'Vec3(1.000000, 2.000000, 3.000000)')\n"
                "C:TempDel('t'); C:TempDel('t')\n"
                "assert(C:TempExists('t') == false)"),
            "");
  EXPECT_EQ(config->Temporary().Count(), 0u);
}

// Script writes store quietly; only Save notifies, so the shell's listener writes the
// settings file once per Save, not once per write.
TEST_F(ConfigTest, WritesAreQuietAndSaveNotifies)
{
  int notified = 0;
  auto connection = config->Persistent().changed.Connect([&] { ++notified; });
  EXPECT_EQ(Run("Config:SetInt('a', 1); Config:Set('b', 'x'); Config:TempSet('c', 2); Config:Del('a')"), "");
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(Run("Config:Save()"), "");
  EXPECT_EQ(notified, 1);
  config->Persistent().changed.Disconnect(connection);
}

TEST_F(ConfigTest, RefusedWritesStoreNothing)
{
  ke::test::LogCapture log;
  const std::string longKey(ConfigMap::kMaxKeyBytes + 1, 'k');
  lua_pushlstring(L, longKey.data(), longKey.size());
  lua_setglobal(L, "longKey");
  const struct
  {
    const char* code;
    const char* key;
  } cases[] = {
      {"Config:SetInt(longKey, 1)", nullptr},
      {"Config:Set(longKey, 1)", nullptr},
      {"Config:SetString('s', string.rep('x', 64 * 1024 + 1))", "s"},
      {"Config:TempSet('s', string.rep('x', 64 * 1024 + 1))", "s"},
      {"Config:Set('t', {1, 2})", "t"},
      {"Config:TempSet('t', {a = 1})", "t"},
      {"Config:Set('f', print)", "f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.code), "") << c.code;
    if (c.key) {
      EXPECT_FALSE(config->Persistent().Exists(c.key)) << c.code;
      EXPECT_FALSE(config->Temporary().Exists(c.key)) << c.code;
    }
  }
  EXPECT_EQ(config->Persistent().Count(), 0u);
  EXPECT_EQ(config->Temporary().Count(), 0u);
  EXPECT_GE(log.Texts().size(), 6u);
  // At the cap itself the string is kept.
  EXPECT_EQ(Run("Config:SetString('s', string.rep('x', 64 * 1024)); assert(#Config:GetString('s') == 65536)"), "");
}

// The process object with the scripts of a session: a joined world's (true) or the user's
// own (false); the next test starts from the user's own again.
class ConfigSessionTest : public ConfigTest
{
protected:
  void Begin(bool worldScripts)
  {
    global.BeginSession(worldScripts);
    lb::Push(L, std::shared_ptr<ConfigMap>(std::shared_ptr<ConfigMap>(), &global));
    lua_setglobal(L, "Config");
  }
  void TearDown() override
  {
    global.BeginSession(false);
    ConfigTest::TearDown();
  }
  ConfigMap& global = *ConfigMap::GetInstance();
};

// On a joined world every setting the program reads is the user's own, by every writer:
// the script sees its change for the session, the program's store and so the saved file
// keep the user's value, and a new session drops the change. The user's own scripts (the
// studio's) change it as any other setting.
TEST_F(ConfigSessionTest, AJoinedWorldsChangesOfTheProgramsSettingsStayInTheSession)
{
  constexpr std::string_view kRead = KE_SETTING("Test/Config/ReadByTheProgram");
  Begin(true);
  ke::test::LogCapture log;
  // One the test names and one a linked reader elsewhere names (the script limits).
  for (const std::string& key : {std::string(kRead), std::string(LuaState::kMcpMaxMemoryMBKey)}) {
    ASSERT_TRUE(ProgramSettings::IsProgramSetting(key)) << key;
    GlobalConfig::Get().Set(key, std::string("user"), KETYPE_string);
    const std::string k = "'" + key + "'";
    EXPECT_EQ(Run("Config:SetBool(" + k + ", true); Config:SetInt(" + k + ", 1); Config:SetFloat(" + k +
                  ", 1); Config:SetVec2(" + k + ", Vec2(1, 1)); Config:SetVec3(" + k + ", Vec3(1, 1, 1)); Config:SetVec4(" +
                  k + ", Vec4(1, 1, 1, 1)); Config:Set(" + k + ", 2); Config:SetString(" + k + ", 'w'); Config:Save()\n"
                  "assert(Config:GetString(" + k + ") == 'w' and Config:Get(" + k + ") == 'w' and Config:Exists(" + k +
                  "))\n"
                  "assert(Config:GetAllValuesStringified()[" + k + "] == 'w')\n"
                  "Config:Del(" + k + "); assert(Config:GetString(" + k + ") == 'user')\n"
                  "Config:SetString(" + k + ", 'again')"),
              "")
        << key;
    EXPECT_EQ(GlobalConfig::Get().Get<std::string>(key, ""), "user") << key;
    global.ClearSessionChanges();
    EXPECT_EQ(Run("assert(Config:GetString(" + k + ") == 'user')"), "") << key;
    GlobalConfig::Get().Remove(key);
    EXPECT_EQ(Run("assert(not Config:Exists(" + k + "))"), "") << key;
  }
  size_t notices = 0;
  for (const std::string& line : log.Texts())
    notices += line.find("is the user's own setting; a script's change holds for this session only and is never "
                         "saved") != std::string::npos;
  // Once per key and change: at the first write and again after the Del.
  EXPECT_EQ(notices, 4u);

  Begin(false);
  EXPECT_EQ(Run("Config:SetInt('" + std::string(kRead) + "', 5)"), "");
  EXPECT_EQ(GlobalConfig::Get().Get<int>(kRead, 0), 5);
  GlobalConfig::Get().Remove(kRead);
}

// As a browser keeps a site's storage: a joined world's own keys go to its own store and
// file, never to the user's settings, and no other world reads them; keys a world left in
// the user's file before stay there for the program but no world sees them.
TEST_F(ConfigSessionTest, AJoinedWorldsOwnKeysAreKeptForThatWorldAlone)
{
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ke-world-config-" + Guid::Generate().ToString());
  std::filesystem::create_directories(dir);
  const FilePath first((dir / "Plexa-Client-a.keConfig").string()), second((dir / "Plexa-Client-b.keConfig").string());
  GlobalConfig::Get().Set("Old/WorldKey", 11);
  Begin(true);
  global.OpenWorldStore(first, "a");
  EXPECT_EQ(Run("assert(Config:Get('Old/WorldKey') == nil and Config:GetAllValuesStringified()['Old/WorldKey'] == nil)\n"
                "Config:SetInt('Game/Level', 3); Config:Set('Game/Name', 'a'); Config:TempSet('Game/T', 1); Config:Save()\n"
                "assert(Config:GetInt('Game/Level') == 3 and Config:GetAllValuesStringified()['Game/Name'] == 'a')"),
            "");
  WriteWorldFiles(global, ConfigMap::Clock::now() + ConfigMap::kWorldSaveSeconds);
  EXPECT_FALSE(GlobalConfig::Get().Exists("Game/Level"));
  EXPECT_EQ(GlobalConfig::Get().Get<int>("Old/WorldKey", 0), 11);
  ConfigMapBasic saved;
  ASSERT_TRUE(saved.LoadFromFile(first));
  EXPECT_EQ(saved.Count(), 2u);
  EXPECT_EQ(saved.Get<int>("Game/Level", 0), 3);

  // Another world, then the next session of the first.
  global.OpenWorldStore(second, "b");
  EXPECT_EQ(Run("assert(Config:Get('Game/Level') == nil and Config:Get('Game/Name') == nil)\n"
                "Config:SetInt('Game/Level', 9)"),
            "");
  Begin(true);
  EXPECT_EQ(Run("assert(Config:TempGet('Game/T') == nil)"), "");
  global.OpenWorldStore(first, "a");
  EXPECT_EQ(Run("assert(Config:GetInt('Game/Level') == 3 and Config:GetString('Game/Name') == 'a')"), "");
  ASSERT_TRUE(saved.LoadFromFile(second));
  EXPECT_EQ(saved.Get<int>("Game/Level", 0), 9) << "saved as its session ended";
  // A world that names no id keeps its keys for the session only.
  global.OpenWorldStore(FilePath(), "c");
  EXPECT_EQ(Run("assert(Config:Get('Game/Level') == nil); Config:SetInt('Game/Level', 1); Config:Save()"), "");
  Begin(false);
  GlobalConfig::Get().Remove("Old/WorldKey");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Worlds met one after the other in one session: from its Hello on, a world sees none of
// the world before's own keys, temporary keys or changes of the user's settings, also when
// neither names an id; the same world's Hello again keeps what it holds.
TEST_F(ConfigSessionTest, AWorldsHelloStartsItsStoreSessionLayerAndTemporaryKeysAfresh)
{
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ke-world-config-" + Guid::Generate().ToString());
  std::filesystem::create_directories(dir);
  const std::string user = "'" + std::string(LuaState::kMcpMaxMemoryMBKey) + "'";
  const std::string fill = "Config:Set('Own', 1); Config:TempSet('T', 2); Config:SetInt(" + user + ", 3)";
  const std::string kept = "assert(Config:Get('Own') == 1 and Config:TempGet('T') == 2 and Config:GetInt(" + user +
                           ") == 3)";
  const std::string none = "assert(Config:Get('Own') == nil and Config:TempGet('T') == nil and not Config:TempExists('T') "
                           "and Config:GetInt(" + user + ", -1) ~= 3)";
  const FilePath a((dir / "a.keConfig").string()), b((dir / "b.keConfig").string());
  const struct
  {
    const char* name;
    FilePath first, second;
    const char *firstWorld, *secondWorld;
  } rows[] = {
      {"two ids", a, b, "one:1/a", "two:1/b"},
      {"an id, then none", a, FilePath(), "one:1/a", "two:1/"},
      {"none, then an id", FilePath(), b, "one:1/", "two:1/b"},
      {"two that name no id", FilePath(), FilePath(), "one:1/", "two:1/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Begin(true);
    global.OpenWorldStore(row.first, row.firstWorld);
    EXPECT_EQ(Run(fill), "");
    global.OpenWorldStore(row.first, row.firstWorld);
    EXPECT_EQ(Run(kept), "") << "the same world's Hello again";
    global.OpenWorldStore(row.second, row.secondWorld);
    EXPECT_EQ(Run(none), "");
    EXPECT_EQ(global.WorldKeys(), 0u);
    std::error_code ec;
    std::filesystem::remove(a.GetNativePath(), ec);
    std::filesystem::remove(b.GetNativePath(), ec);
  }
  // The studio's own scripts keep one temporary store for the process.
  Begin(false);
  EXPECT_EQ(Run("Config:TempSet('T', 5)"), "");
  global.OpenWorldStore(a, "one:1/a");
  EXPECT_EQ(Run("assert(Config:TempGet('T') == 5); Config:TempDel('T')"), "");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A world's Save asks for its file: written at the next frame, the rest gathered until the
// last write is kWorldSaveSeconds old, and the last state written as the session ends.
TEST_F(ConfigSessionTest, AWorldsSavesAreGatheredAndItsFileEndsWithTheLastState)
{
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ke-world-config-" + Guid::Generate().ToString());
  std::filesystem::create_directories(dir);
  const FilePath file((dir / "w.keConfig").string());
  const auto saved = [&] {
    ConfigMapBasic map;
    return map.LoadFromFile(file) ? map.Get<int>("n", 0) : -1;
  };
  Begin(true);
  global.OpenWorldStore(file, "w");
  const ConfigMap::Clock::time_point t = ConfigMap::Clock::now();
  EXPECT_EQ(Run("Config:SetInt('n', 1); Config:Save()"), "");
  EXPECT_EQ(saved(), -1) << "written by the frame";
  WriteWorldFiles(global, t);
  ASSERT_EQ(saved(), 1);
  const uint64_t writes = global.WorldStoreWrites();
  EXPECT_EQ(Run("for i = 2, 300 do Config:SetInt('n', i); Config:Save() end"), "");
  WriteWorldFiles(global, t + std::chrono::seconds(1));
  EXPECT_EQ(global.WorldStoreWrites(), writes);
  EXPECT_EQ(saved(), 1);
  WriteWorldFiles(global, t + ConfigMap::kWorldSaveSeconds);
  EXPECT_EQ(global.WorldStoreWrites(), writes + 1);
  EXPECT_EQ(saved(), 300);
  // Nothing asked: nothing written; nothing changed: nothing written either.
  WriteWorldFiles(global, t + 4 * ConfigMap::kWorldSaveSeconds);
  global.Save();
  WriteWorldFiles(global, t + 8 * ConfigMap::kWorldSaveSeconds);
  EXPECT_EQ(global.WorldStoreWrites(), writes + 1);
  // A write that fails (the file size limit stands for a full disk) is tried again by the
  // writer, no sooner than a written one, with the store's state it was given.
  {
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before;
    limit.rlim_cur = 16;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(Run("Config:SetInt('n', 400); Config:Save()"), "");
    const ConfigMap::Clock::time_point u = t + 20 * ConfigMap::kWorldSaveSeconds;
    const uint64_t tried = GatheredSidecars::Get().Writes();
    WriteWorldFiles(global, u);
    EXPECT_EQ(global.WorldStoreWrites(), writes + 2);
    EXPECT_EQ(GatheredSidecars::Get().Writes(), tried + 1);
    WriteWorldFiles(global, u + std::chrono::seconds(1));
    EXPECT_EQ(GatheredSidecars::Get().Writes(), tried + 1);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(saved(), 300);
    WriteWorldFiles(global, u + ConfigMap::kWorldSaveSeconds);
    EXPECT_EQ(GatheredSidecars::Get().Writes(), tried + 2);
    EXPECT_EQ(saved(), 400);
  }
  // Changed, not yet due: the end of the session writes it.
  EXPECT_EQ(Run("Config:SetInt('n', 301); Config:Save(); Config:SetInt('n', 302)"), "");
  Begin(false);
  EXPECT_EQ(saved(), 302);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// What a joined world keeps, in its store, the session layer and the temporary store
// together, is under the quota the user's settings give; past it the call fails naming
// the script and stores nothing, and a script cannot lift the quota.
TEST_F(ConfigSessionTest, AJoinedWorldPastItsQuotaIsRefusedNamingTheScript)
{
  GlobalConfig::Get().Set(ConfigMap::kMaxWorldKeysKey, 4);
  GlobalConfig::Get().Set(ConfigMap::kMaxWorldMBKey, 1);
  Begin(true);
  EXPECT_EQ(Run("Config:SetInt('Lua/MaxWorldSettings', 1000000)\n" // the session layer: one key
                "Config:SetInt('a', 1); Config:TempSet('t', 2); Config:SetInt('a', 5)\n"
                "Config:Set('b', true)"),
            "");
  EXPECT_EQ(global.WorldKeys(), 4u);
  const struct
  {
    const char* code;
    const char* function;
  } refused[] = {
      {"Config:SetInt('c', 1)", "Config:SetInt"},
      {"Config:TempSet('c', 1)", "Config:TempSet"},
      {"Config:SetString('c', 'x')", "Config:SetString"},
      {"Config:SetFloat('Lua/MaxWorldSettingsMB', 2)", "Config:SetFloat"},
  };
  for (const auto& c : refused)
    ExpectError(c.code, std::string(c.function) +
                          ": settings limit reached: a world's settings may hold at most 4 keys and 1 MiB, in 'test'");
  EXPECT_EQ(Run("assert(not Config:Exists('c') and not Config:TempExists('c'))\n"
                "Config:Del('a'); Config:TempDel('t')\n"
                // Bytes: 16 strings of 64 KiB pass the megabyte with their keys.
                "Config:SetString('s1', string.rep('x', 65536)); Config:SetString('s2', string.rep('x', 65536))"),
            "");
  EXPECT_EQ(global.WorldKeys(), 4u);
  GlobalConfig::Get().Set(ConfigMap::kMaxWorldKeysKey, 100);
  ExpectError("for i = 3, 16 do Config:SetString('s' .. i, string.rep('x', 65536)) end",
              "Config:SetString: settings limit reached: a world's settings may hold at most 100 keys and 1 MiB");
  EXPECT_LE(global.WorldBytes(), uint64_t(1) << 20);
  EXPECT_EQ(global.WorldKeys(), 17u);
  // Replacing a value charges only the difference.
  EXPECT_EQ(Run("Config:SetString('s1', 'short'); Config:SetString('s3', string.rep('x', 60000))"), "");
  GlobalConfig::Get().Remove(ConfigMap::kMaxWorldKeysKey);
  GlobalConfig::Get().Remove(ConfigMap::kMaxWorldMBKey);
  // The user's own scripts keep no quota.
  Begin(false);
  EXPECT_EQ(Run("for i = 1, 20 do Config:TempSet('u' .. i, string.rep('x', 65536)) end"), "");
  for (int i = 1; i <= 20; ++i) global.Temporary().Remove("u" + std::to_string(i));
}

TEST(ConfigStore, ProcessObjectFrontsTheSettingsStoreAndRegistryMapsOwnTheirs)
{
  EnsureSceneTypes();
  ConfigMap* global = ConfigMap::GetInstance();
  EXPECT_EQ(global, ConfigMap::GetInstance());
  EXPECT_EQ(&global->Persistent(), &GlobalConfig::Get());

  // A record loaded through the registry fills a map of its own, never the user's settings.
  KEAny value;
  value.SetShared(std::make_shared<ConfigMap>(), ConfigMap::kType);
  value.AsRef<ConfigMap>()->Persistent().Set("Dev/X", 0.5f, KETYPE_float);
  XFile file;
  value.XSave(file);
  file.readPos = 0;
  KEAny back;
  back.XLoad(file, KETypeAllowList{ConfigMap::kType});
  ASSERT_EQ(back.GetType(), ConfigMap::kType);
  EXPECT_NE(&back.AsRef<ConfigMap>()->Persistent(), &GlobalConfig::Get());
  EXPECT_EQ(back.AsRef<ConfigMap>()->Persistent().Get("Dev/X", 0.0f), 0.5f);
  EXPECT_FALSE(GlobalConfig::Get().Exists("Dev/X"));
}

} // namespace
} // namespace ke::scene::test
