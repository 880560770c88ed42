// The sample plexa's component script in the studio: a side built on the shell's stub
// client owns a scene and a Lua state (with the shipped error handler) and steps them
// from the studio's frame hooks. Its callbacks log in the frames' order; an error in
// another script's callback is reported and the next callback still runs.
#include "SceneTestUtil.h"

#include "Core/Asset/Assets.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Scene/Script.h"
#include "Scene/ScriptVars.h"
#include "Studio.h"
#include "Studio/App/Tests/StubClient.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <algorithm>
#include <unistd.h>

namespace ke::scene::test {
namespace {

namespace fs = std::filesystem;

// The test side: the scene phases on the client's frame hooks.
class SceneSide : public studio::StubClient
{
public:
  explicit SceneSide(std::string root) : mRoot(std::move(root)) {}
  // The studio has filled the type registry (with the scene's records) by now.
  void Init(bool) override
  {
    // The copy stands for the app data folder: the state reads the system scripts through
    // the asset database, as the studio's sides do.
    Assets::Get().AddSource(mRoot, "App Data", false, true, true, true);
    mLua.OpenLua(FilePath(mRoot + "/Plexa"), FilePath(mRoot + "/ScriptSys"));
    mLua.InitLua();
    std::string err;
    // The studio owns the logger: the script's log lines are kept in the state instead.
    mLua.DoScript("reported = {}; logged = {}; Log = function(text) logged[#logged + 1] = text end; "
                  "Callbacks = Callbacks or {}; Callbacks.error = function(msg) reported[#reported + 1] = msg end",
                  err);
    mScene = ScenePtr(new Scene("ClientScene", &mLua, &mCamera, false, nullptr));
    mScene->SetPlexaFolder(FilePath(mRoot + "/Plexa"));
    AddScript("Scripts/Components/Spinner.lua", "first", 0);
    AddScript("Scripts/Components/Spinner.lua", "second", 0);
    AddScript("Scripts/Broken.lua", nullptr, -1);
  }
  void Shutdown() override
  {
    if (mScene) mScene->ForceDestroyAllObjects();
    mScene.reset();
    mLua.CloseLua();
  }
  void EarlyUpdate() override { mScene->OnUpdate(); }
  void FixedUpdate() override
  {
    mLua.PushTime();
    mScene->FixedUpdate();
  }
  void Update() override
  {
    mLua.PushTime();
    mScene->Update();
  }
  void LateUpdate() override { mScene->LateUpdate(); }

  std::vector<std::string> Logged()
  {
    std::vector<std::string> out;
    std::string err;
    LuaState::RunResult r = mLua.DoScript("return table.concat(logged, '\\n')", err);
    if (r.Count() == 0) return out;
    std::string all = lua_tostring(mLua.GetL(), r.Index());
    for (size_t start = 0; start <= all.size();) {
      const size_t end = std::min(all.find('\n', start), all.size());
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  size_t Reported()
  {
    std::string err;
    LuaState::RunResult r = mLua.DoScript("return #reported", err);
    return r.Count() ? static_cast<size_t>(lua_tointeger(mLua.GetL(), r.Index())) : 0;
  }

private:
  void AddScript(const std::string& rel, const char* label, int32_t priority)
  {
    auto object = mScene->CreateObject(nullptr, label ? label : "broken");
    auto s = std::static_pointer_cast<Script>(object->AddScript());
    AssetLink link("LuaFile");
    if (Asset* a = Assets::Get().FindAssetByPath(mRoot + "/Plexa/" + rel)) link.mId = a->mId;
    s->SetLuaFile(link);
    s->SetPriority(priority);
    if (label) {
      s->mOverrides = std::make_shared<VarTable>();
      auto v = std::make_shared<AnyVar>();
      v->Set<std::string>(label, KETYPE_string);
      s->mOverrides->SetVar("label", v);
    }
    if (!s->Compile() && label) {
      std::string err;
      LuaState::RunResult r = mLua.DoScript("return table.concat(reported, ' | ')", err);
      std::fprintf(stderr, "%s did not compile (%s) open=%d asset=%d: %s\n", rel.c_str(), link.mId.ToString().c_str(),
                   mLua.IsOpen(), s->GetLuaFileAsset() != nullptr, r.Count() ? lua_tostring(mLua.GetL(), r.Index()) : err.c_str());
    }
  }

  std::string mRoot;
  LuaState mLua{false, nullptr};
  CameraState mCamera;
  ScenePtr mScene;
};

// The log lines of one script's label, with its fixed steps left out (their number
// follows the real frame time).
std::string Lines(const std::vector<std::string>& logged, const std::string& label, size_t& fixed)
{
  std::string out;
  const std::string prefix = label + ": ";
  for (const std::string& t : logged) {
    if (t.compare(0, prefix.size(), prefix) != 0) continue;
    std::string what = t.substr(prefix.size());
    // A line may end with the object's name in brackets.
    if (const size_t named = what.find(" ("); named != std::string::npos) what.resize(named);
    if (what.find("FixedUpdate") != std::string::npos) {
      ++fixed;
      continue;
    }
    out += (out.empty() ? "" : " ") + what;
  }
  return out;
}

TEST(ScriptStudio, SampleScriptRunsFromTheStudioFrameHooks)
{
  std::string tmpl = (fs::temp_directory_path() / "ke-script-studio-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const std::string root = tmpl;
  const std::string data = std::string(KE_SOURCE_ROOT) + "/Data/Sdk";
  fs::copy(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys", root + "/ScriptSys", fs::copy_options::recursive);
  fs::copy(data + "/Plexa", root + "/Plexa", fs::copy_options::recursive);
  std::ofstream(root + "/Plexa/Scripts/Broken.lua") << "local S = {}\nfunction S:Update() error('broken update') end\nreturn S\n";
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);

  // A studio run changes the process's one context for good: it runs in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      // The child's failures go to stderr, where the death test shows them.
      bool ok = true;
      auto check = [&ok](bool good, const std::string& what) {
        if (good) return;
        ok = false;
        std::fprintf(stderr, "%s\n", what.c_str());
      };
      SceneSide* side = nullptr;
      studio::SetClientMaker([&] {
        auto made = std::make_unique<SceneSide>(root);
        side = made.get();
        return made;
      });
      CommandLine cmd("-windowless -disable-main-thread-watchdog", "/opt/kelvane/KelvaneStudio");
      studio::Studio studio(cmd, studio::Studio::CallerDriven{});
      check(!studio.GetInitFailed() && side, "the studio starts with the test side");
      for (int i = 0; i < 3; ++i) studio.StepFrame();
      // Each phase once per object over the three frames.
      const std::string expected = "EditorAttach Attach EditorStart Start EditorOnActivate OnActivate EditorUpdate "
                                   "Update EditorLateUpdate LateUpdate";
      for (const char* label : {"first", "second"}) {
        size_t fixed = 0;
        const std::string lines = side ? Lines(side->Logged(), label, fixed) : std::string();
        check(lines == expected, std::string(label) + ": " + lines);
        check(fixed % 2 == 0, "each fixed step calls the Editor variant and the plain one");
      }
      if (side) check(side->Reported() == 1, "the broken update is reported once, then counted");
      studio.Shutdown();
      studio::SetClientMaker(nullptr);
      std::_Exit(ok ? 0 : 1);
    },
    ::testing::ExitedWithCode(0), "");
  std::error_code ec;
  fs::remove_all(root, ec);
}

} // namespace
} // namespace ke::scene::test
