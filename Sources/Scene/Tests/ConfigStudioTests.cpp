// "Config" in the studio: a side on the shell's stub client registers the script API on
// its Lua state and runs a script against the process's config object. What a script
// saves reaches the user config file by the studio's exit and is read back at the next
// start; temporary values do not survive.
#include "SceneTestUtil.h"

#include "Core/Asset/Assets.h"
#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/Script/LuaCore.h"
#include "Core/Text/CommandLine.h"
#include "Scene/ConfigStore.h"
#include "Studio.h"
#include "Studio/App/Tests/StubClient.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ke::scene::test {
namespace {

namespace fs = std::filesystem;

class ConfigSide : public studio::StubClient
{
public:
  ConfigSide(std::string root, std::string code) : mRoot(std::move(root)), mCode(std::move(code)) {}
  void Init(bool) override
  {
    Assets::Get().AddSource(mRoot, "App Data", false, true, true, true);
    mLua.OpenLua(FilePath(mRoot + "/Plexa"), FilePath(mRoot + "/ScriptSys"));
    mLua.InitLua();
    mRegistered = LuaRegisterStudioApi(mLua.GetL(), true, false);
    lb::Push(mLua.GetL(), std::shared_ptr<ConfigMap>(std::shared_ptr<ConfigMap>(), ConfigMap::GetInstance()));
    lua_setglobal(mLua.GetL(), "Config");
  }
  // The script runs in the first frame, as a side's scripts do.
  void EarlyUpdate() override
  {
    if (mRan) return;
    mRan = true;
    std::string err;
    LuaState::RunResult r = mLua.DoScript(mCode, err);
    mResult = !err.empty() ? "error: " + err : r.Count() ? lua_tostring(mLua.GetL(), r.Index()) : "";
  }
  void Shutdown() override { mLua.CloseLua(); }

  bool mRegistered = false;
  std::string mResult;

private:
  std::string mRoot;
  std::string mCode;
  bool mRan = false;
  LuaState mLua{false, nullptr};
};

// One studio run in a child process (a run changes the process's one context for good);
// check(studio, side) answers the failures, empty when the run went as expected.
template <typename F>
void RunStudio(const std::string& root, const std::string& code, F check)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      ConfigSide* side = nullptr;
      studio::SetClientMaker([&] {
        auto made = std::make_unique<ConfigSide>(root, code);
        side = made.get();
        return made;
      });
      CommandLine cmd("-windowless -disable-main-thread-watchdog", "/opt/kelvane/KelvaneStudio");
      std::string failures;
      {
        studio::Studio studio(cmd, studio::Studio::CallerDriven{});
        if (studio.GetInitFailed() || !side) failures += "the studio starts with the test side; ";
        if (side && !side->mRegistered) failures += "the script API is registered; ";
        studio.StepFrame();
        const std::string result = side ? side->mResult : std::string();
        const FilePath configPath = studio.GetUserConfigPath();
        studio.Shutdown();
        failures += check(result, configPath);
      }
      studio::SetClientMaker(nullptr);
      if (!failures.empty()) std::fprintf(stderr, "%s\n", failures.c_str());
      std::_Exit(failures.empty() ? 0 : 1);
    },
    ::testing::ExitedWithCode(0), "");
}

TEST(ConfigStudio, SavedValuesReachTheUserConfigAndComeBack)
{
  // Each death-test child runs this body again from the start: the parent's folder
  // reaches both children through the environment, so the second run sees the first's.
  std::string root;
  if (const char* inherited = std::getenv("KE_CONFIG_STUDIO_ROOT")) {
    root = inherited;
  } else {
    std::string tmpl = (fs::temp_directory_path() / "ke-config-studio-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root = tmpl;
    const std::string data = std::string(KE_SOURCE_ROOT) + "/Data/Sdk";
    fs::copy(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys", root + "/ScriptSys", fs::copy_options::recursive);
    fs::copy(data + "/Plexa", root + "/Plexa", fs::copy_options::recursive);
    ::setenv("KE_CONFIG_STUDIO_ROOT", root.c_str(), 1);
  }
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);

  RunStudio(root,
            "Config:SetInt('Test/Saved', 42); Config:SetString('Test/Name', 'kept'); Config:Save()\n"
            "Config:TempSet('Test/Temp', 1)\n"
            "return tostring(Config:TempExists('Test/Temp'))",
            [](const std::string& result, const FilePath& path) {
              std::string failures;
              if (result != "true") failures += "first run: " + result + "; ";
              ConfigMapBasic file;
              if (!file.LoadFromFile(path)) failures += "no user config file at " + path.ToString() + "; ";
              if (file.Get<int64_t>("Test/Saved", 0) != 42) failures += "Test/Saved not in the file; ";
              if (file.Exists("Test/Temp")) failures += "a temporary value was saved; ";
              return failures;
            });
  RunStudio(root,
            "return Config:GetInt('Test/Saved') .. ' ' .. Config:GetString('Test/Name') .. ' ' .. "
            "tostring(Config:TempExists('Test/Temp'))",
            [](const std::string& result, const FilePath&) {
              return result == "42 kept false" ? std::string() : "second run: " + result;
            });
  ::unsetenv("KE_CONFIG_STUDIO_ROOT");
  std::error_code ec;
  fs::remove_all(root, ec);
}

} // namespace
} // namespace ke::scene::test
