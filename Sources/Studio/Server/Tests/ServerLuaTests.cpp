// The server's Lua state, its file-change judgement and its scene loads, on a temporary
// copy of the app data (system scripts and sample plexa) with the asset database over it.
#include "Studio/Server/Server.h"
#include "Studio/Server/ServerScriptTypes.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Core/AssetLink.h"
#include "Scene/Object.h"
#include "Scene/Particles/Particles.h"
#include "Scene/PointLight.h"
#include "Scene/Scene.h"
#include "Scene/Script.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Transform.h"
#include "Scene/VoxelData.h"
#include "Scene/VoxelDataResource.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Network/Stream/TcpServer.h"

#include "FakeCloudPayloads.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pthread.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;
using Kind = FileSystemWatcher::ChangeKind;

// SetUp copies out of this folder into a temporary root, and the tests overwrite, add and delete
// files in that copy, so the source tree keeps its scripts and plexa as they are.
const std::string kDataFolder = std::string(KE_SOURCE_ROOT) + "/Data";
// A global because the server's clock is given as a plain function pointer, which a lambda can
// convert to only when it captures nothing.
double gNowForMirror = 0.0;

// Stands where the server looks for its shell: SetShellServices publishes it, the server pushes
// its status texts into it, and the tests read the fields back. Every text field keeps just the
// last value set, so an empty string means either never said or cleared again.
class AppDataShell final : public ShellServices {
public:
  // Must be set before the shell is published; SetUp points it at the test's temporary root, so
  // what the server takes for the app data folder is the copy.
  FilePath appData;
  CommandLine commandLine{"", "KelvaneStudio"};
  // Handed out as the shell's shader errors. The remote Lua test fills it to prove that these
  // lines do not end up in the answer about the server's Lua errors.
  std::vector<std::string> shaderLines;
  FilePath GetAppDataFolder() const override { return appData; }
  std::vector<std::string> GetShaderErrorLines() const override { return shaderLines; }
  const CommandLine* GetCommandLine() const override { return &commandLine; }
  void SetStatus(const std::string& text) override { status = text; }
  void SetSceneLoadProblem(const std::string& text) override { sceneProblem = text; }
  std::string GetSceneLoadProblem() const override { return sceneProblem; }
  void SetScriptLoadProblem(bool serverSide, const std::string& text) override
  {
    // A text said for the client side is dropped, so the checks on scriptProblem cannot be met, or
    // upset, by a client's report.
    if (serverSide) scriptProblem = text;
  }
  std::string status, sceneProblem, scriptProblem;
};

// CreateScene needs a world to drive; this one does nothing in its frame hooks, so whatever a test
// observes comes from the server and its scripts. It reports the common database as initialized,
// so nothing that asks for that has to wait.
class EmptyWorld final : public FirstScene {
public:
  void BeginFrame() override {}
  void EndFrame() override {}
  void PreUpdate() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  bool IsCommonDBInitialized() const override { return true; }
};

// The type registry as a process fills it before any server exists (every test of this
// binary, whatever the filter, sees the same registry).
class RegistryEnvironment final : public ::testing::Environment {
public:
  // googletest calls this once per run, ahead of the first test. The registrars are installed
  // before KETypeRegisterAll and the Lua handlers are filled after it; a new registrar belongs
  // with the installs, above the register call.
  void SetUp() override
  {
    KETypeInstallMathRegistrars();
    KETypeInstallAssetRegistrars();
    KETypeInstallSceneRegistrars();
    InstallServerScriptTypes();
    KETypeRegisterAll();
    KETypeFillLuaHandlers();
    InstallAssetServices();
  }
};
// Runs during static initialization, so the environment is known before the tests start.
// googletest takes ownership and deletes the object; the pointer itself is never read, hence the
// attribute.
[[maybe_unused]] ::testing::Environment* const kRegistry = ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

// SetUp prepares the folder, the asset database and the shell, but no server: a test calls Make
// for that, then RegisterLua and CreateScene as far as it needs them. The split lets a test alter
// files between the steps, such as replacing the bootstrap after Make and before RegisterLua.
class ServerLuaTest : public ::testing::Test {
protected:

  // Some tests call TearDown and SetUp themselves to start over within one test body. That renews
  // the folder, the sources and the server, but not the log capture or the texts the shell holds,
  // which carry over.
  void SetUp() override
  {
    // The asset database is one per process, so sources an earlier test registered would still be
    // searched here.
    Assets::Get().RemoveAllSources();
    // mkdtemp replaces the six X characters in place and creates the folder, so it needs a
    // writable string; afterwards tmpl holds the real name. It returns null on failure, and the
    // assertion then ends SetUp before anything is copied.
    std::string tmpl = (fs::temp_directory_path() / "ke-serverlua-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root = tmpl;
    // The copy keeps the layout of the data folder, ScriptSys beside Sdk/Plexa, because the shell
    // announces root as the app data folder.
    fs::copy(kDataFolder + "/ScriptSys", root + "/ScriptSys", fs::copy_options::recursive);
    fs::create_directories(root + "/Sdk");
    fs::copy(kDataFolder + "/Sdk/Plexa", root + "/Sdk/Plexa", fs::copy_options::recursive);
    shell.appData = FilePath(root);
    SetShellServices(&shell);
    // Time is process-wide as well; without the reset the real time step a previous test set
    // through Frame would still stand.
    Time::Get().Reset();
  }
  // The server goes first, while the sources and the shell it uses are still there. Reversing the
  // order would let its destructor run against an emptied asset database or a null shell.
  void TearDown() override
  {
    server.reset();
    Assets::Get().RemoveAllSources();
    SetShellServices(nullptr);
    // With an error code the removal reports failure instead of throwing, so a leftover file
    // cannot fail a test that has passed.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A common assets source holding "Shared/Lib.lua" (kCommonLibId, with libText) and the
  // plexa's init scene, saved, with one object whose script component names it; the
  // server's scene runs on world. Null when the source cannot be added.
  inline static const Guid kCommonLibId = Guid::FromString("0123456789abcdef0123456789abcdef");
  // Needs Make to have run, and calls RegisterLua and CreateScene itself, so a caller must not
  // repeat them. The library lives in the common source alone: the plexa's scene refers to an id
  // its own folder cannot resolve, which is the state the fetching tests start from.
  AssetSource* AddCommonLibAndASceneUsingIt(EmptyWorld& world, const std::string& libText)
  {
    const std::string common = root + "/Common";
    fs::create_directories(common + "/Shared");
    std::ofstream(common + "/Shared/Lib.lua") << libText;
    // The sidecar is written by hand to give the script a known id. Its id text must stay the same
    // as kCommonLibId, or the scene's link would point at nothing in the common source.
    std::ofstream(common + "/Shared/Lib.lua.qva")
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<file>Lib.lua</file>\n\t<name>Lib</name>\n"
         "\t<id>0123456789abcdef0123456789abcdef</id>\n\t<type>LuaFile</type>\n</kelvane>\n";
    // Added after both files are on disk, so the source finds the script together with its sidecar
    // and no UpdateAssetAtPath call is needed for them.
    AssetSource* source = Assets::Get().AddSource(common, "Common Assets", false, false, true, false);
    if (!source) return nullptr;
    server->RegisterLua();
    server->CreateScene(world);
    // The link carries a type name besides the id. When the asset is found nowhere, that name is
    // what the log can still say about it, as in "(LuaFile)".
    AssetLink link("LuaFile");
    link.mId = kCommonLibId;
    auto object = server->GetScene()->CreateObject(nullptr, "User");
    // The object has to be part of the saved file, since the later load discovers the missing
    // script through the reference stored there.
    object->SetSave(true);
    std::static_pointer_cast<scene::Script>(object->AddScript())->SetLuaFile(link);
    const std::string init = Plexa() + "/Scenes/InitScene.keScene";
    // Make removed the sample's Scenes folder, so it has to be created again before saving.
    fs::create_directories(Plexa() + "/Scenes");
    if (!server->GetScene()->SaveToFile(FilePath(init), true)) return nullptr;
    // Tells the database of the new file at once instead of waiting for a watcher. Throughout
    // these tests a 1 goes with a file just written and a 2 with one that is to count as deleted.
    Assets::Get().UpdateAssetAtPath(init, 1, std::string(), Guid(), false);
    return source;
  }

  // The server over the copy; the plexa is its own "Plexa-Server" source so that the
  // scene-file choice sees it.
  void Make(bool withScripts = true)
  {
    // Happens before the sources are added, so the database never lists the removed scripts. Tests
    // about scene loads pass false to keep the sample's own scripts out of their results.
    if (!withScripts) fs::remove_all(root + "/Sdk/Plexa/Scripts");
    fs::remove_all(root + "/Sdk/Plexa/Scenes"); // its script components need the whole script API
    ASSERT_TRUE(Assets::Get().AddSource(Plexa(), "Plexa-Server", false, true, true, false));
    ASSERT_TRUE(Assets::Get().AddSource(root + "/ScriptSys", "App Data", false, false, true, false));
    server = std::make_unique<Server>();
    // The same two folders that were just added as sources; the server gets them separately, for
    // its own judgement of which changed paths concern it.
    server->SetFolders(FilePath(Plexa()), FilePath(root + "/ScriptSys"));
  }
  std::string Plexa() const { return root + "/Sdk/Plexa"; }
  // Puts the file on disk and registers it in one step, so GetAssetByPath can be asked for its id
  // on the next line. Binary mode keeps the bytes exactly as given, which the test comparing a
  // kept copy with the original relies on.
  void Write(const std::string& path, const std::string& text) const
  {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    Assets::Get().UpdateAssetAtPath(path, 1, std::string(), Guid(), false);
  }
  // Takes a Lua expression, not statements, because "return " is put in front. The answer is
  // always text: "<closed>" without a state, "<error> " plus the message when the code fails or
  // yields nothing, otherwise the value as tostring shows it. Thus "1 + 1" gives "2" and an unset
  // global gives "nil".
  std::string Eval(const std::string& code)
  {
    LuaState* lua = server->GetLuaState();
    if (!lua) return "<closed>";
    std::string err;
    LuaState::RunResult r = lua->DoScript("return " + code, err);
    if (!err.empty() || r.Count() == 0) return "<error> " + err;
    size_t n = 0;
    // luaL_tolstring pushes a string of its own, and s points into it. The copy into out must come
    // before the pop, after which Lua may collect that string.
    const char* s = luaL_tolstring(lua->GetL(), r.Index(), &n);
    std::string out(s, n);
    lua_pop(lua->GetL(), 1);
    return out;
  }
  // Finds text anywhere within a line, over everything captured since the last log.Reset. A check
  // that something was not logged, or was logged again, therefore needs a Reset just before the
  // action it is about.
  bool Logged(const std::string& text) const
  {
    for (const test::LogLine& l : log.Lines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
  // Attached to assertions that depend on log lines, so a failure shows what the server said
  // instead.
  std::string AllLog() const
  {
    std::string out;
    for (const test::LogLine& l : log.Lines()) out += l.text + "\n";
    return out;
  }
  // One frame of the change timer with the given real time step.
  void Frame(const ChangedFileList& changes, double dt)
  {
    // The step has to be set before the call, since the quiet period is counted in these steps and
    // not in wall time. That lets a test pass through the period without sleeping.
    Time::Get().mRealDeltaTime = dt;
    server->OnFileChanges(changes);
  }

  // Path of this test's temporary folder; the plexa, the system scripts and the common assets are
  // all placed below it.
  std::string root;
  AppDataShell shell;
  test::LogCapture log;
  // Empty until Make. Being the last member it would be destroyed before the log, the shell and
  // the root, though TearDown has normally released it by then.
  std::unique_ptr<Server> server;
};

// Follows the Lua state from its first opening through a close and a second opening. The
// generation counts openings and is not reset by the close, so it goes 1, then 2; messages stamped
// with an older value can be told apart by it.
TEST_F(ServerLuaTest, RegisterRunsTheBootstrapAndEndsSystemScriptMode)
{
  Make();
  server->RegisterLua();
  EXPECT_EQ(server->GetLuaGeneration(), 1u);
  EXPECT_TRUE(Logged("bootstrap.lua: server Lua state ready"));
  EXPECT_TRUE(Logged("Exited System Script Mode"));
  EXPECT_FALSE(server->GetLuaState()->IsSystemScriptMode());
  // Each missing function contributes "nil", so the joined text shows in one comparison that
  // scripts have none of the three ways to pull in a file.
  EXPECT_EQ(Eval("tostring(dofile) .. tostring(require) .. tostring(loadfile)"), "nilnilnil");
  // Scene is still nil because CreateScene has not been called; registering Lua alone provides
  // just Server and Config of the three.
  EXPECT_EQ(Eval("Server ~= nil and Config ~= nil and Scene == nil"), "true");
  // Reopening raises the generation once more.
  server->UnregisterLua();
  EXPECT_EQ(server->GetLuaState(), nullptr);
  server->RegisterLua();
  EXPECT_EQ(server->GetLuaGeneration(), 2u);
}

// Goes through a bootstrap that does not parse, one that raises while running and one that is
// absent, the null entry. In each case the state must stay open and usable.
TEST_F(ServerLuaTest, FailingBootstrapIsReportedAndTheStateRunsOn)
{
  bool first = true;
  for (const char* text : std::vector<const char*>{"this is not lua", "error('bootstrap fails')", nullptr}) {
    // The fixture is used again by hand from the second pass on, so every bootstrap meets a new
    // folder and a new server instead of the state the previous one left.
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    Make();
    const std::string path = root + "/ScriptSys/bootstrap.lua";
    // Done after Make and before RegisterLua, which is the call that runs the bootstrap.
    if (text) std::ofstream(path, std::ios::binary) << text;
    else fs::remove(path);
    server->RegisterLua();
    ASSERT_NE(server->GetLuaState(), nullptr) << (text ? text : "missing");
    // The file functions must be gone even though the bootstrap never finished; their removal may
    // not depend on it, or a broken bootstrap would leave them open to plexa scripts.
    EXPECT_EQ(Eval("tostring(dofile) .. tostring(require)"), "nilnil");
    EXPECT_EQ(Eval("1 + 1"), "2");
  }
}

// Feeds lists of file changes to the server and checks its choice between reopening the Lua state
// and merely passing the files on. A case sends its changes, lets the quiet period pass, looks at
// the verdict and, where a reset is due, carries it out with EarlyUpdate.
TEST_F(ServerLuaTest, ChangedScriptsResetOnlyWhenTheStateRanThem)
{
  Make();
  const std::string ran = Plexa() + "/Scripts/Ran.lua";
  const std::string neverA = Plexa() + "/Scripts/NeverA.lua";
  const std::string neverB = Plexa() + "/Scripts/NeverB.lua";
  const std::string neverC = Plexa() + "/Scripts/NeverC.lua";
  const std::string api = Plexa() + "/apiEmmyKelvane.lua";
  // The files exist and are registered before any change is reported, so what sets them apart is
  // whether the state has run them. The API file sits in the plexa's root instead of Scripts and
  // is never run.
  for (const std::string& p : {ran, neverA, neverB, neverC, api}) Write(p, "return {}");
  const std::string system = root + "/ScriptSys/errorHandler.lua";
  EmptyWorld world;
  server->CreateScene(world); // a full reset runs only with the scene

  // skipsAdded counts decisions, not files: three never-run scripts in one batch add 1 to the
  // counter, while the log line names all 3.
  struct Case {
    const char* name;
    std::vector<ChangedFile> changes;
    bool reset;
    uint32_t skipsAdded;
    const char* skipLine; // the count the skip line names, when skipped
  };
  // Leaves the last field, the former path of a rename, at its default; the rename cases spell out
  // the whole ChangedFile for that reason.
  auto change = [](const std::string& p, Kind k) { return ChangedFile{FilePath(p), FilePath(), k}; };
  // One script the state ran is enough to reset, whatever else is in the batch. A removal resets
  // even for a script that never ran, and so does a rename away from a .lua name, where a script
  // name disappears as well. Coming from Old.txt no script name is lost, so that rename is judged
  // like an added file and skipped.
  const std::vector<Case> cases = {
    {"a script the state ran", {change(ran, Kind::Modified)}, true, 0, nullptr},
    {"a never-run script", {change(neverA, Kind::Modified)}, false, 1, "1 changed script(s)"},
    {"three never-run scripts", {change(neverA, Kind::Modified), change(neverB, Kind::Added),
                                 change(neverC, Kind::Modified)}, false, 1, "3 changed script(s)"},
    {"a never-run and a run script", {change(neverA, Kind::Modified), change(ran, Kind::Modified)}, true, 0,
     nullptr},
    {"a system script", {change(system, Kind::Modified)}, true, 0, nullptr},
    {"a removed never-run script", {change(neverB, Kind::Removed)}, true, 0, nullptr},
    {"a script renamed from a script's name",
     {ChangedFile{FilePath(neverA), FilePath(), Kind::Renamed, FilePath(Plexa() + "/Scripts/Old.lua")}}, true, 0,
     nullptr},
    {"a script renamed from another file's name",
     {ChangedFile{FilePath(neverA), FilePath(), Kind::Renamed, FilePath(Plexa() + "/Scripts/Old.txt")}}, false, 1,
     "1 changed script(s)"},
    {"the API description file", {change(api, Kind::Modified)}, false, 1, "1 changed script(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case opens its own state, because the record of which scripts ran belongs to the
    // state. Without this, a verdict could depend on the cases before it.
    server->RegisterLua();
    LuaState* lua = server->GetLuaState();
    ASSERT_NE(lua, nullptr);
    // This run is what makes Ran.lua a script the state knows; the Never files are deliberately
    // not executed.
    ASSERT_TRUE(lua->DoFile("Scripts/Ran.lua").Valid());
    auto context = server->CreateClientContext(7, "Edit");
    // Cleared so the size compared below counts this case's files alone.
    context->mChangedScripts.clear();
    const uint32_t skips = server->GetLuaResetsSkipped();
    log.Reset();

    // The steps add up to 0.05, 0.15 and 0.25 seconds. No verdict may exist at 0.15 and it must
    // exist at 0.25, so the checks pin the quiet period to that window without naming its exact
    // length.
    Frame(c.changes, 0.05);
    EXPECT_FALSE(server->IsLuaReloadPending()); // judged only after the quiet period
    Frame({}, 0.1);
    EXPECT_FALSE(server->IsLuaReloadPending());
    Frame({}, 0.1);
    EXPECT_EQ(server->IsLuaReloadPending(), c.reset);
    EXPECT_EQ(server->GetLuaResetsSkipped(), skips + c.skipsAdded);
    if (c.skipLine) { EXPECT_TRUE(Logged(std::string("Lua reset skipped: ") + c.skipLine)); }
    // Skipped scripts reach the clients at once; system scripts never do.
    if (!c.reset) { EXPECT_EQ(context->mChangedScripts.size(), c.changes.size()); }
    // A later frame judges nothing again.
    const uint32_t after = server->GetLuaResetsSkipped();
    // Half a second without changes is far beyond the quiet period; if the judged list were not
    // emptied, the skip counter would rise a second time here.
    Frame({}, 0.5);
    EXPECT_EQ(server->GetLuaResetsSkipped(), after);

    if (c.reset) {
      // The early update performs the reset; the client sees the new generation once.
      const uint32_t generation = server->GetLuaGeneration();
      // Starts from a known value, so the check after the reset is about what the reset leaves
      // behind.
      context->mScriptsDue = 0;
      server->EarlyUpdate();
      EXPECT_FALSE(server->IsLuaReloadPending());
      // Exactly one more: a reset that opened the state twice, or left the request pending, would
      // show in these numbers.
      EXPECT_EQ(server->GetLuaGeneration(), generation + 1);
      EXPECT_EQ(context->mLuaGeneration, generation + 1);
      // The reset sends each client its scripts and window resync at once.
      EXPECT_EQ(context->mScriptsDue, 0);
      EXPECT_EQ(context->mWindowResyncDue, 0);
      for (const std::string& s : context->mChangedScripts) EXPECT_EQ(s.find("ScriptSys"), std::string::npos);
    }
    // The client id 7 and the state are both given up, so the next case can create the same client
    // and register Lua anew.
    server->RemoveClient(7, "test");
    server->UnregisterLua();
  }
}

// Reports five changes in one batch and checks which list each lands in. The image waits for the
// mirror, the script's sidecar waits as a metadata update, and the other three, among them the
// image's own sidecar, add to neither count.
TEST_F(ServerLuaTest, OtherChangesAreSortedForTheMirrorAndMetadata)
{
  Make();
  const std::string image = Plexa() + "/Assets/Images/Grass.png";
  const std::string script = Plexa() + "/Scripts/Server/ServerMain.lua";
  // What an in-process client writes into its own folder is not the server's to judge.
  const std::string userData = root + "-user";
  const std::string received = userData + "/Plexa-Client/Scripts/Client/ClientMain.lua";
  Write(received, "return {}");
  Write(received + ".qva", "<x/>");
  gNowForMirror = 50.0;
  // The unary plus turns the lambda into a function pointer; it reads the global, so a test can
  // move the time by assigning to it.
  server->SetClock(+[] { return gNowForMirror; });
  Frame({{FilePath(image), FilePath(), Kind::Modified},
         {FilePath(image + ".qva"), FilePath(), Kind::Modified},
         {FilePath(script + ".qva"), FilePath(), Kind::Modified},
         {FilePath(received + ".qva"), FilePath(), Kind::Added},
         {FilePath("/elsewhere/Outside.lua"), FilePath(), Kind::Modified}},
        0.01);
  ASSERT_EQ(server->GetPendingChangedPlexaFiles().size(), 1u);
  // The value stored with a path is the time it falls due, here the clock's 50 plus 10 seconds.
  EXPECT_DOUBLE_EQ(server->GetPendingChangedPlexaFiles().begin()->second, 60.0);
  EXPECT_EQ(server->GetPendingMetadataUpdateCount(), 1u); // the script's sidecar only
  EXPECT_TRUE(server->GetChangedScriptsForServer().empty()); // the outside path is ignored
  // A script without referenced assets is applied on the next update: a plain change.
  server->UpdatePendingScriptMetadataUpdates();
  EXPECT_EQ(server->GetPendingMetadataUpdateCount(), 0u);
  EXPECT_EQ(server->GetChangedScriptsForServer().size(), 1u);
  // The timer runs again, so the script still has to sit out the quiet period before it is judged.
  EXPECT_GT(server->GetChangeTimer(), 0.0);
  std::error_code ec;
  // This folder lies outside root, so TearDown would not remove it.
  fs::remove_all(userData, ec);
}

// Walks one server through a series of loads, and the steps build on each other: the load count
// and the current scene file carry over from block to block. A new step in the middle shifts the
// counts expected after it.
TEST_F(ServerLuaTest, SceneLoadsPickTheFileAndWriteTheDefault)
{
  Make(false);
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  EXPECT_EQ(Eval("Scene ~= nil"), "true");

  // No scene file: an empty scene is written and adopted.
  server->ScheduleLoadPlexa();
  server->CheckLoadScene();
  EXPECT_EQ(server->GetSceneLoadCount(), 1u);
  const std::string init = Plexa() + "/Scenes/InitScene.keScene";
  EXPECT_TRUE(fs::is_regular_file(init));
  ASSERT_TRUE(server->GetCurrentSceneFile());
  EXPECT_EQ(server->GetCurrentSceneFile()->mFilePath, init);
  EXPECT_TRUE(Logged("Server::LoadPlexa - No Scene file found, creating empty scene."));
  EXPECT_TRUE(Logged("Server::LoadPlexa - No scene found, saving the new scene as Scenes/InitScene.keScene"));
  EXPECT_TRUE(Logged("Server::LoadPlexa - No missing assets detected."));

  // Without the default file the first scene by relative path is taken.
  std::string text;
  {
    // The empty scene the server wrote itself serves as valid content for the two files below.
    std::ifstream in(init, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Written before Arena on purpose: picking Arena then shows that the relative path decides and
  // not the order in which the files appeared.
  Write(Plexa() + "/Scenes/Level 2.keScene", text);
  Write(Plexa() + "/Scenes/Arena.keScene", text);
  fs::remove(init);
  // The removal is reported by hand, so the database no longer offers the default scene when the
  // next load looks for one.
  Assets::Get().UpdateAssetAtPath(init, 2, std::string(), Guid(), false);
  server->ReloadScene();
  server->CheckLoadScene();
  EXPECT_EQ(server->GetSceneLoadCount(), 2u);
  EXPECT_TRUE(Logged("Server::LoadPlexa - No default scene file, using 'Scenes/Arena.keScene'."));
  EXPECT_EQ(server->GetCurrentSceneFile()->mFilePath, Plexa() + "/Scenes/Arena.keScene");
  // Falling back to another scene must not bring the default file into being again.
  EXPECT_FALSE(fs::exists(init));

  // Reload then reset in one frame: one load, with the terrain restore (no file named).
  log.Reset();
  // Both requests end up in the same pending load, and the later one decides about the restore.
  // The failure message, with no file name after it, is the visible trace that a restore was
  // tried.
  server->ReloadScene();
  server->ResetSceneToInitState(true);
  server->CheckLoadScene();
  // The second check finds nothing pending, so the count goes from 2 to 3 and not to 4.
  server->CheckLoadScene();
  EXPECT_EQ(server->GetSceneLoadCount(), 3u);
  EXPECT_TRUE(Logged("Failed to reset km file on scene load: "));
  // The other order: no restore.
  log.Reset();
  // With ReloadScene last, the restore asked for here is withdrawn. The log was cleared above,
  // since the message of the previous block would otherwise still be found.
  server->ResetSceneToInitState(true);
  server->ReloadScene();
  server->CheckLoadScene();
  EXPECT_EQ(server->GetSceneLoadCount(), 4u);
  EXPECT_FALSE(Logged("km file on scene load"));

  // Opening a scene whose file is gone: refused, nothing scheduled, the scene stays.
  AssetPtr level = Assets::Get().GetAssetByPath(Plexa() + "/Scenes/Level 2.keScene");
  ASSERT_TRUE(level);
  fs::remove(level->mFilePath);
  EXPECT_FALSE(server->OpenScene(level));
  EXPECT_TRUE(Logged("OpenScene: scene file not found: " + level->mFilePath));
  server->CheckLoadScene();
  EXPECT_EQ(server->GetSceneLoadCount(), 4u);
  // A current scene file marked deleted falls back to the default path.
  Assets::Get().UpdateAssetAtPath(Plexa() + "/Scenes/Arena.keScene", 2, std::string(), Guid(), false);
  EXPECT_EQ(server->GetCurrentScenePath().ToString(), init);
}

// Changes files without telling the database and checks what it knows after a load. The second
// half also fixes the order of the two steps, by making the result differ depending on whether the
// scan ran before or after the scene was chosen.
TEST_F(ServerLuaTest, ASceneLoadRescansThePlexaFolderBeforeWatchingItAgain)
{
  Make(false);
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  server->ScheduleLoadPlexa();
  server->CheckLoadScene();
  const std::string init = Plexa() + "/Scenes/InitScene.keScene";
  const std::string late = Plexa() + "/Scenes/Late.keScene";
  const std::string prefab = Plexa() + "/Prefabs/Spinner.kePrefab";
  // The prefab comes with the sample plexa; if it were missing, the later check for its
  // disappearance would prove nothing.
  ASSERT_TRUE(Assets::Get().GetAssetByPath(prefab));
  // Written and removed behind the asset database's back, as while the watcher is stopped.
  fs::copy_file(init, late);
  fs::remove(prefab);
  // Confirms the premise: the plain file copy went unnoticed, so finding the scene later must be
  // due to the load.
  ASSERT_FALSE(Assets::Get().GetAssetByPath(late));

  server->ReloadScene();
  server->CheckLoadScene();
  AssetPtr found = Assets::Get().GetAssetByPath(late);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->IsDeleted());
  AssetPtr gone = Assets::Get().GetAssetByPath(prefab);
  // The database may either forget the asset or keep it marked as deleted; both count as having
  // noticed the removal.
  EXPECT_TRUE(!gone || gone->IsDeleted());
  ASSERT_TRUE(server->GetCurrentSceneFile());
  EXPECT_EQ(server->GetCurrentSceneFile()->mFilePath, init);
  EXPECT_FALSE(server->GetCurrentSceneFile()->IsDeleted());

  // The rescan comes after the load: with the current scene file gone behind the
  // database's back, the load takes the first scene by path the database knows, and one
  // that appeared the same way is known after it.
  const std::string again = Plexa() + "/Scenes/Again.keScene";
  // Again sorts before Late, so a scan ahead of the choice would make the load take Again. The
  // expected result, Late, shows that the choice was made from what the database knew before the
  // scan.
  fs::copy_file(init, again);
  fs::remove(init);
  server->ReloadScene();
  server->CheckLoadScene();
  ASSERT_TRUE(server->GetCurrentSceneFile());
  EXPECT_EQ(server->GetCurrentSceneFile()->mFilePath, late);
  EXPECT_FALSE(fs::exists(init)) << "no empty scene written in its place";
  ASSERT_TRUE(Assets::Get().GetAssetByPath(again));
}

// Covers the whole course of an unreadable scene file: the server runs an empty scene under the
// same path, keeps the old bytes beside it, tells the shell, and takes the message back once the
// file loads. Without the copy, the next save would overwrite the user's scene with the empty one.
TEST_F(ServerLuaTest, AFailedSceneFileIsCopiedAsideBeforeASaveCanReplaceIt)
{
  Make(false);
  EmptyWorld world;
  const std::string init = Plexa() + "/Scenes/InitScene.keScene";
  // Well-formed XML without a scene in it, so the load has to fail on the content and not merely
  // on the XML syntax.
  const std::string broken = "<?xml version=\"1.0\"?><kelvane><NotAScene/></kelvane>";
  Write(init, broken);
  server->RegisterLua();
  server->CreateScene(world);
  server->ScheduleLoadPlexa();
  server->CheckLoadScene();
  EXPECT_TRUE(Logged("Server::LoadPlexa - No Scene file found, creating empty scene."));
  ASSERT_TRUE(server->GetCurrentSceneFile());
  EXPECT_EQ(server->GetCurrentSceneFile()->mFilePath, init);
  std::vector<std::string> copies;
  // The copy's full name ends in a part the test cannot know, so it looks for the fixed beginning;
  // rfind with position 0 matches just at the start of the name.
  for (const auto& e : fs::directory_iterator(Plexa() + "/Scenes"))
    if (e.path().filename().string().rfind("InitScene.keScene.corrupt-", 0) == 0) copies.push_back(e.path());
  // An assertion, because the first element is used right after. Exactly one also means that a
  // single failed load does not leave several copies.
  ASSERT_EQ(copies.size(), 1u);
  std::ifstream in(copies[0], std::ios::binary);
  // Byte for byte the original, so nothing of the broken scene is lost by the copying.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
  // The rescan after the load finds the copy it wrote.
  EXPECT_TRUE(Assets::Get().GetAssetByPath(fs::path(copies[0]).generic_string()));
  // Not "loaded": the status says what runs instead and why, for a client of this
  // process to show too.
  const std::string problem = "the scene file 'Scenes/InitScene.keScene' could not be loaded (a copy is kept as '" +
                              fs::path(copies[0]).filename().string() + "')";
  EXPECT_EQ(shell.sceneProblem, problem);
  EXPECT_EQ(shell.status, "Fully started with an empty scene: " + problem);
  // A scene file that loads again clears it.
  server->SaveScene();
  server->ScheduleLoadPlexa();
  server->CheckLoadScene();
  EXPECT_EQ(shell.sceneProblem, "");
  EXPECT_EQ(shell.status, "Fully started, loaded and running");
}

// A scene script that fails to compile, or to load, is said to the shell with its file and
// line when the scene loads; the fixed file's reload ends it.
TEST_F(ServerLuaTest, AScriptThatFailsToLoadIsSaidUntilItsFixedFileReloads)
{
  Make(false);
  const std::string file = Plexa() + "/Scripts/Main.lua";
  // The doubled equals sign stands on the second line, which is the line number the message must
  // carry.
  Write(file, "local S = {}\nlocal x = = 1\nreturn S\n");
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  AssetLink link("LuaFile");
  // The script has no id chosen by the test, so the link takes the one the database gave it when
  // Write registered the file.
  link.mId = Assets::Get().GetAssetByPath(file)->mId;
  auto object = server->GetScene()->CreateObject(nullptr, "Main");
  object->SetSave(true);
  std::static_pointer_cast<scene::Script>(object->AddScript())->SetLuaFile(link);
  const std::string init = Plexa() + "/Scenes/InitScene.keScene";
  fs::create_directories(Plexa() + "/Scenes");
  // The scene is saved first and loaded afterwards, so the script is compiled by the load and not
  // by the component created here.
  ASSERT_TRUE(server->GetScene()->SaveToFile(FilePath(init), true));
  Assets::Get().UpdateAssetAtPath(init, 1, std::string(), Guid(), false);

  server->ScheduleLoadPlexa();
  server->CheckLoadScene();
  EXPECT_EQ(shell.scriptProblem, "Scripts/Main.lua:2: unexpected symbol near '='") << AllLog();
  // A script that parses but fails while it loads.
  Write(file, "local S = {}\n\nNope()\nreturn S\n");
  server->ReloadLua();
  EXPECT_EQ(shell.scriptProblem, "Scripts/Main.lua:3: attempt to call a nil value (global 'Nope')") << AllLog();
  // The fixed file saved: the reload that follows compiles it.
  Write(file, "return {}\n");
  server->ReloadLua();
  EXPECT_EQ(shell.scriptProblem, "") << AllLog();
  EXPECT_TRUE(Logged("Server: the scripts load again"));
}

// A scene script's callbacks that raise every frame (the state's Callbacks.update, which
// drives the sample's fountain, and the component's own Update) are said as a script that
// fails to load is, in the status, the log and the assistant's errors, until the fixed
// file loads again.
TEST_F(ServerLuaTest, AScriptCallbackThatRaisesEveryFrameIsSaidUntilItsFixedFileReloads)
{
  const struct {
    const char* name;
    const char* text;
    const char* said;
  } kCases[] = {
    {"Callbacks.update", "local S = {}\nfunction S:Attach() Callbacks.update = function(dt) error('no fountain') end end\nreturn S\n",
     "Scripts/Main.lua:2: no fountain"},
    {"the component's Update", "local S = {}\nfunction S:Update() error('no step') end\nreturn S\n",
     "Scripts/Main.lua:2: no step"},
  };
  Make(false);
  const std::string file = Plexa() + "/Scripts/Main.lua";
  Write(file, "return {}\n");
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  AssetLink link("LuaFile");
  link.mId = Assets::Get().GetAssetByPath(file)->mId;
  auto object = server->GetScene()->CreateObject(nullptr, "Main");
  object->SetSave(true);
  std::static_pointer_cast<scene::Script>(object->AddScript())->SetLuaFile(link);
  const std::string init = Plexa() + "/Scenes/InitScene.keScene";
  fs::create_directories(Plexa() + "/Scenes");
  ASSERT_TRUE(server->GetScene()->SaveToFile(FilePath(init), true));
  Assets::Get().UpdateAssetAtPath(init, 1, std::string(), Guid(), false);
  server->ScheduleLoadPlexa();
  server->CheckLoadScene();
  // The starting point must be empty, or a text left by the load could be taken for the callback's
  // error.
  ASSERT_EQ(shell.scriptProblem, "") << AllLog();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Write(file, c.text);
    server->ReloadLua();
    log.Reset();
    // Several frames, because an error repeated every frame must still come out as the one text
    // expected below.
    for (int i = 0; i < 3; ++i) {
      server->EarlyUpdate();
      server->Update();
    }
    EXPECT_EQ(shell.scriptProblem, c.said) << AllLog();
    EXPECT_TRUE(Logged(std::string("Server: a script failed to load, shown until it loads: ") + c.said));
    // Cuts off the file and line, so "Scripts/Main.lua:2: no step" becomes "no step". The prefix
    // has the same length in both cases; a case failing on a line with two digits would need
    // another cut.
    const std::string message = std::string(c.said).substr(std::string("Scripts/Main.lua:2: ").size());
    bool listed = false;
    for (const std::string& e : server->GetLuaState()->ErrHandlerGetErrors(0))
      listed = listed || e.find(message) != std::string::npos;
    EXPECT_TRUE(listed) << "in get_lua_errors";
    Write(file, "return {}\n");
    server->ReloadLua();
    // One more frame after the reload, since a callback is raised from the frame and not from
    // loading; an old callback still attached would bring the text back here.
    server->EarlyUpdate();
    EXPECT_EQ(shell.scriptProblem, "") << AllLog();
  }
}

// A scene whose script component names a script that only the common assets hold:
// the load copies it into the plexa; without a common source it is reported missing.
TEST_F(ServerLuaTest, ReferencedAssetsOnlyInTheCommonAssetsAreFetched)
{
  for (const bool withCommon : {true, false}) {
    SCOPED_TRACE(withCommon);
    // The first pass left the fetched copy in the plexa, which would satisfy the reference; the
    // second pass needs a new folder.
    if (!withCommon) {
      TearDown();
      SetUp();
    }
    Make(false);
    EmptyWorld world;
    AssetSource* source = AddCommonLibAndASceneUsingIt(world, "return {}\n");
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->FindAssetById(kCommonLibId));
    const Guid& id = kCommonLibId;
    if (!withCommon) {
      // Dropping every source and adding back just the plexa leaves the scene file and its link
      // intact while the asset exists in no source. The source pointer is not used after this.
      Assets::Get().RemoveAllSources();
      ASSERT_TRUE(Assets::Get().AddSource(Plexa(), "Plexa-Server", false, true, true, false));
    }

    // Setting up the scene logs too; from here on the lines belong to the load under test.
    log.Reset();
    server->ScheduleLoadPlexa();
    server->CheckLoadScene();
    EXPECT_TRUE(Logged("Server::LoadPlexa - Missing assets detected (1 assets, round 1)")) << AllLog();
    if (withCommon) {
      // A plain folder: nothing weighs anything and nothing is fetched.
      EXPECT_TRUE(Logged("Server::LoadPlexa - Got 1 asset(s) to download from common assets source, 0.00 MB."));
      EXPECT_TRUE(Logged("Downloading: Shared/Lib.lua (" + id.ToString() + ", 0.00 MB)"));
      EXPECT_TRUE(Logged("Server::LoadPlexa - All assets already cached ("));
      EXPECT_TRUE(Logged("Server::LoadPlexa - All 1 missing asset(s) fetched from common assets."));
      // Looked up in the plexa's own source and by the same id: the copy keeps its identity, so
      // the link in the scene resolves without being changed.
      AssetPtr copy = Assets::Get().FindSourceByName("Plexa-Server")->FindAssetById(id);
      ASSERT_TRUE(copy);
      EXPECT_TRUE(fs::is_regular_file(copy->mFilePath));
    } else {
      // The type the scene references it as, not "unknown".
      EXPECT_TRUE(Logged("Server::LoadPlexa - Referenced asset not found in any source: " + id.ToString() +
                         " (LuaFile)"))
          << AllLog();
      EXPECT_TRUE(Logged("Server::LoadPlexa - 1 referenced asset(s) could not be found in any source."));
    }
  }
}

// A referenced asset the common assets only list (its payload is in their cloud storage):
// the load weighs it, downloads it, reports the speed and copies the fetched file in.
TEST_F(ServerLuaTest, ACloudListedCommonAssetIsDownloadedBeforeItIsCopied)
{
  Make(false);
  EmptyWorld world;
  AssetSource* source = AddCommonLibAndASceneUsingIt(world, "-- not downloaded yet\n");
  ASSERT_TRUE(source);
  const Guid& id = kCommonLibId;
  AssetPtr listed = source->FindAssetById(id);
  ASSERT_TRUE(listed);
  // This flag is what separates an asset that is merely listed from one whose bytes are there;
  // without it the load would treat the file as cached and download nothing.
  listed->mContentMissing = 1;
  auto cloud = std::make_shared<test::FakeCloudPayloads>(*source);
  // 3 x 1048576 characters plus 21 around them, 3145749 bytes, which print as "3.00" MB. A payload
  // of a few bytes would print as 0.00 and could not be told from an asset that weighs nothing.
  const std::string payload = "return { size = '" + std::string(3 * 1048576, 'x') + "' }\n";
  cloud->payloads["Shared/Lib.lua"] = payload;
  source->mPayloadStore = cloud;

  log.Reset();
  server->ScheduleLoadPlexa();
  server->CheckLoadScene();
  const std::string mb = fmt::format("{:.2f}", double(payload.size()) / 1048576.0);
  EXPECT_TRUE(Logged("Server::LoadPlexa - Got 1 asset(s) to download from common assets source, " + mb + " MB."))
    << AllLog();
  EXPECT_TRUE(Logged("Downloading: Shared/Lib.lua (" + id.ToString() + ", " + mb + " MB)"));
  // The outer list holds the batches and the inner one the paths of a batch: one request for one
  // file, with no repeat.
  EXPECT_EQ(cloud->downloads, (std::vector<std::vector<std::string>>{{"Shared/Lib.lua"}}));
  EXPECT_TRUE(Logged("Server::LoadPlexa - Downloaded " + mb + " MB in ")) << AllLog();
  EXPECT_TRUE(Logged(" Mbit/s)."));
  EXPECT_FALSE(Logged("All assets already cached"));
  EXPECT_TRUE(Logged("Server::LoadPlexa - All 1 missing asset(s) fetched from common assets."));
  AssetPtr copy = Assets::Get().FindSourceByName("Plexa-Server")->FindAssetById(id);
  ASSERT_TRUE(copy);
  std::ifstream in(copy->mFilePath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payload) << "the downloaded bytes were copied";
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// Builds sync messages by hand and hands them to the server as though client 7 had sent them. The
// script appends its argument and the sender to a global, so a single string shows which calls
// arrived, in which order and from whom.
TEST_F(ServerLuaTest, SyncMessagesCallServerScriptsWithTheSendersIdUnderTheCurrentGenerationOnly)
{
  Make();
  Write(Plexa() + "/Scripts/Rpc.lua",
        "local S = {} function S:Hello(a, sender) rpcCalls = (rpcCalls or '') .. tostring(a) .. ':' .. "
        "tostring(sender) .. ' ' end S.Number = 3 return S");
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  AssetLink link("LuaFile");
  link.mId = Assets::Get().GetAssetByPath(Plexa() + "/Scripts/Rpc.lua")->mId;
  auto object = server->GetScene()->CreateObject(nullptr, "Target");
  auto script = std::static_pointer_cast<scene::Script>(object->AddScript());
  script->SetLuaFile(link);
  // Compiled directly, because no frame runs here; a script that is not ready would make every
  // case end in "nil" for the wrong reason.
  script->Compile();
  ASSERT_TRUE(script->IsReady());
  lua_State* L = server->GetLuaState()->GetL();

  // Writes one call in the order the server reads it: record type, the script's id, the function
  // name, a flag for arguments and, if the flag is 1, their bytes.
  auto record = [&](XFile& m, uint16_t type, const char* function, const char* arg) {
    m.WriteU16(type);
    script->mUid.Save(m);
    m.WriteString(function);
    XFile args;
    if (arg) {
      // The argument is given as Lua source and evaluated, which leaves its values above top. They
      // are serialized from top + 1 on, and lua_settop then drops them so the stack does not grow
      // from record to record.
      const int top = lua_gettop(L);
      ASSERT_EQ(luaL_dostring(L, (std::string("return ") + arg).c_str()), 0);
      scene::Script::LuaArgsToBuffer(L, top + 1, args);
      lua_settop(L, top);
    }
    m.WriteU8(arg ? 1 : 0);
    if (arg) m.WriteBytes(args.data);
  };
  // An offset of -1 stamps the message with the generation before the current one. The calls field
  // is what Eval reports, so "nil" means that the script was never entered.
  struct Case {
    const char* name;
    int generationOffset;
    std::vector<std::tuple<uint16_t, const char*, const char*>> records;
    const char* calls;
    const char* line;
  };
  // In the first case the results "1:7 " and "b:7 " are joined in the order sent. In the fourth
  // the second record is well formed, yet it must not run, because reading stops at the wrong type
  // in front of it.
  const Case cases[] = {
    {"two calls in order", 0, {{5, "Hello", "1"}, {5, "Hello", "'b'"}}, "1:7 b:7 ", nullptr},
    {"a stale generation", -1, {{5, "Hello", "1"}}, "nil", nullptr},
    {"only the generation", 0, {}, "nil", nullptr},
    {"a wrong record type ends the message", 0, {{4, "Hello", "1"}, {5, "Hello", "2"}}, "nil",
     "ReceiveSyncMessage - wrong message type"},
    {"a number is no function", 0, {{5, "Number", nullptr}}, "nil", "RPC function not found in target object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The global outlives a case, so it is emptied first; otherwise the calls of the first case
    // would show up in the later ones.
    ASSERT_EQ(luaL_dostring(L, "rpcCalls = nil"), 0);
    log.Reset();
    XFile m;
    BeginSyncMessage(m);
    m.WriteU32(server->GetLuaGeneration() + c.generationOffset);
    for (const auto& [type, function, arg] : c.records) record(m, type, function, arg);
    // The server is given the message with the prefix already passed, so the read position is
    // moved there by hand.
    m.readPos = kMessagePrefixSize;
    server->ReceiveSyncMessage(m, 7);
    EXPECT_EQ(Eval("rpcCalls"), c.calls);
    if (c.line) { EXPECT_TRUE(Logged(c.line)) << AllLog(); }
  }
  // A call counts its record, type field included, and 14 bytes more.
  XFile one;
  BeginSyncMessage(one);
  one.WriteU32(server->GetLuaGeneration());
  record(one, 5, "Number", nullptr);
  // What remains after taking off the prefix and the 4 bytes of the generation is the record
  // alone.
  const uint64_t recordSize = one.data.size() - kMessagePrefixSize - 4;
  one.readPos = kMessagePrefixSize;
  const uint64_t before = script->mNetInBytes;
  server->ReceiveSyncMessage(one, 7);
  // Measured as a difference, because the cases above already counted into the same total. The
  // function called here is a number and cannot run, so the bytes are counted whether or not the
  // call succeeds.
  EXPECT_EQ(script->mNetInBytes - before, recordSize + 14);

  // A record cut short is logged, and nothing is called.
  XFile cut;
  BeginSyncMessage(cut);
  cut.WriteU32(server->GetLuaGeneration());
  record(cut, 5, "Hello", "1");
  // Three bytes are taken from the end, so the header, the generation and the start of the record
  // stay valid and the reading fails inside the record.
  cut.data.resize(cut.data.size() - 3);
  cut.readPos = kMessagePrefixSize;
  ASSERT_EQ(luaL_dostring(L, "rpcCalls = nil"), 0);
  server->ReceiveSyncMessage(cut, 7);
  EXPECT_EQ(Eval("rpcCalls"), "nil");
  EXPECT_TRUE(Logged("a remote call shorter than its fields"));
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// A target of 0 addresses every client with the differences since the last broadcast; a client id
// addresses that one with the complete state. The test alternates the two and checks that the
// second does not disturb the first.
TEST_F(ServerLuaTest, ParticleChangesGoToEveryClientAsChunk10OnlyWhenSomethingChanged)
{
  Make();
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  server->CreateClientContext(7, "Edit");
  server->CreateClientContext(8, "Edit");
  auto holder = server->GetScene()->CreateObject(nullptr, "Smoke");
  auto system = std::static_pointer_cast<scene::Particles>(holder->AddParticles());
  ASSERT_EQ(server->GetScene()->GetParticlesSet().size(), 1u);
  // Sends off whatever creating the object and its component queued, so the records read below
  // start with the particle data.
  server->FlushSyncMessages();

  server->SyncParticles(0);
  EXPECT_GT(KELog::GetValue("Particles/Server Sync Bytes", -1), 0.0f);
  for (uint64_t id : {7u, 8u}) {
    const std::string& data = server->GetLuaState()->GetClientSyncRecords().at(int64_t(id)).data;
    ASSERT_GT(data.size(), LuaState::kSyncHeaderSize + 6);
    EXPECT_EQ(data.substr(0, 8), std::string("\x01\xC7\xC7\xC7\xFF\xFF\xFF\xFF", 8));
    XFile m(data.data(), data.size());
    m.readPos = LuaState::kSyncHeaderSize;
    EXPECT_EQ(m.ReadU16(), 10u);
    std::string body;
    m.ReadBytes(body);
    // The statistic equals the size of one body although two clients received it: it counts what
    // was written once, not what is sent in total.
    EXPECT_EQ(float(body.size()), KELog::GetValue("Particles/Server Sync Bytes", -1));
    EXPECT_EQ(body[0], 0) << "a change message";
    EXPECT_EQ(m.Remaining(), 0u);
  }
  server->FlushSyncMessages();

  server->SyncParticles(0); // nothing changed: nothing goes out
  // The value falls to zero instead of keeping the last size, so it describes the latest call.
  EXPECT_EQ(KELog::GetValue("Particles/Server Sync Bytes", -1), 0.0f);
  for (const auto& [id, record] : server->GetLuaState()->GetClientSyncRecords())
    EXPECT_LE(record.data.size(), LuaState::kSyncHeaderSize) << id;

  // A full message for one client carries the system's settings; the others get nothing.
  server->SyncParticles(7);
  // Just client 7 was addressed. The leading 1 marks a full message, and the count after it is the
  // one particle system of the scene.
  const auto& records = server->GetLuaState()->GetClientSyncRecords();
  XFile m(records.at(7).data.data(), records.at(7).data.size());
  m.readPos = LuaState::kSyncHeaderSize;
  EXPECT_EQ(m.ReadU16(), 10u);
  std::string body;
  m.ReadBytes(body);
  XFile full(body.data(), body.size());
  EXPECT_EQ(full.ReadU8(), 1);
  EXPECT_EQ(full.ReadU32(), 1u);
  EXPECT_LE(records.at(8).data.size(), LuaState::kSyncHeaderSize);
  server->FlushSyncMessages();
  // If the full message had altered the state the broadcast compares against, this call would find
  // a difference and write bytes.
  server->SyncParticles(0);
  EXPECT_EQ(KELog::GetValue("Particles/Server Sync Bytes", -1), 0.0f) << "the full message left the changes alone";
}

// A full message is written even when there is nothing to list, unlike a broadcast. That gives a
// client which asks for the state a definite answer that no systems exist.
TEST_F(ServerLuaTest, AResyncedClientGetsTheEmptyParticleRecordInItsSyncMessage)
{
  Make();
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  server->CreateClientContext(7, "Edit");
  server->CreateClientContext(8, "Edit");
  server->SyncParticles(0); // a broadcast without particle systems writes nothing
  for (const auto& [id, record] : server->GetLuaState()->GetClientSyncRecords())
    EXPECT_LE(record.data.size(), LuaState::kSyncHeaderSize) << id;

  server->SyncParticles(7);
  const auto& records = server->GetLuaState()->GetClientSyncRecords();
  ASSERT_TRUE(records.count(7));
  XFile m(records.at(7).data.data(), records.at(7).data.size());
  m.readPos = LuaState::kSyncHeaderSize;
  EXPECT_EQ(m.ReadU16(), 10u);
  std::string body;
  m.ReadBytes(body);
  // The length has to be passed, since the text contains zero bytes and would otherwise end after
  // the first character: 1 byte for the flag and four counts of 4 bytes make 17.
  EXPECT_EQ(body, std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 17)); // full, four empty counts
  EXPECT_EQ(m.Remaining(), 0u);
  EXPECT_LE(records.at(8).data.size(), LuaState::kSyncHeaderSize);

  // The flush sends what is pending and starts the records over.
  server->FlushSyncMessages();
  for (const auto& [id, record] : server->GetLuaState()->GetClientSyncRecords())
    EXPECT_LE(record.data.size(), LuaState::kSyncHeaderSize) << id;
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// The chunks of one message the server built for a client.
std::vector<std::pair<uint16_t, ChunkFields>> MessageChunks(ClientContext& context)
{
  // Taking the message consumes it, so a second call returns nothing unless more was queued. With
  // nothing pending the list is empty, which the tests use to show that no answer was sent.
  std::vector<std::pair<uint16_t, ChunkFields>> out;
  XFile m;
  if (!context.GetMessageToSend(m)) return out;
  MessagePrefix prefix;
  EXPECT_TRUE(ReadMessagePrefix(m, prefix));
  EXPECT_TRUE(ReadChunks(m, ChunkDirection::ToClient,
                         [&](uint16_t type, ChunkFields& fields) { out.emplace_back(type, fields); }));
  return out;
}

// Sends the same pair of requests from a developer, an editor and a developer who leaves before
// they are served. Permitted requests are queued until RunRemoteLuaRequests, while a refusal is
// decided on arrival.
TEST_F(ServerLuaTest, RemoteLuaRunsAndErrorRequestsAreAnsweredToDevelopersOnly)
{
  Make();
  server->RegisterLua();
  auto dev = server->CreateClientContext(20, "DevDebug");
  auto editor = server->CreateClientContext(21, "Edit");
  auto gone = server->CreateClientContext(22, "DevDebug");
  // Creating a client queues a first message; emptying it here makes the answers start at index 0
  // later.
  for (auto* c : {dev.get(), editor.get(), gone.get()}) MessageChunks(*c);

  // Puts two chunks into one message, the code with its request number and then the bare request
  // for errors, so the order of the two answers can be checked as well.
  auto send = [&](ClientContext& c, const std::string& code, uint64_t request) {
    XFile in;
    in.WriteU16(UIBufferChunk::RunLuaOverNetwork);
    in.WriteString(code);
    in.WriteU64(request);
    in.WriteU16(UIBufferChunk::GetLuaErrorsOverNetwork);
    uint16_t chunk = 0;
    bool changed = false;
    EXPECT_TRUE(c.ReceiveMessage(in, chunk, changed));
  };
  send(*dev, "remoteRan = (remoteRan or 0) + 1 return 40 + 2", 5);
  send(*editor, "remoteRan = 100", 6);
  send(*gone, "remoteRan = (remoteRan or 0) + 1", 7);
  EXPECT_TRUE(Logged("client 21 asked for RunLuaOverNetwork without DevDebug"));
  EXPECT_TRUE(Logged("client 21 asked for GetLuaErrorsOverNetwork without DevDebug"));
  // The developer's run and the leaver's; the editor's was turned away before reaching the queue.
  EXPECT_EQ(server->GetPendingRemoteLuaRuns(), 2u);
  // Removed after queueing and before running, so the server meets a queued run without anyone to
  // answer.
  server->RemoveClient(22, "test");
  server->GetLuaState()->ReportError("server script failed");
  shell.shaderLines = {"Shader error - effect 'sky', Vertex: bad"}; // not the server's Lua errors

  server->RunRemoteLuaRequests();
  EXPECT_EQ(server->GetPendingRemoteLuaRuns(), 0u);
  // Evaluates to 2 because the counter rose once per accepted run. Had the editor's code been run,
  // the value would have been 100 or more.
  EXPECT_EQ(Eval("remoteRan"), "2"); // both ran; the leaver's result is dropped
  const auto chunks = MessageChunks(*dev);
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[0].first, UIBufferChunk::RunLuaOverNetworkResult);
  const ChunkFields& run = chunks[0].second;
  EXPECT_EQ(std::get<uint32_t>(run[0]), 1u);
  // The request number comes back unchanged, which lets the asker match an answer to its question;
  // the next field is the client's own id.
  EXPECT_EQ(std::get<uint64_t>(run[2]), 5u);
  EXPECT_EQ(std::get<uint64_t>(run[3]), 20u);
  EXPECT_EQ(std::get<std::vector<std::string>>(run[4]), std::vector<std::string>{"42"});
  ASSERT_EQ(chunks[1].first, UIBufferChunk::GetLuaErrorsOverNetworkResult);
  const auto errors = std::get<std::vector<std::string>>(chunks[1].second[0]);
  // Exactly one entry: the error reported above, without the shader line that the shell offers at
  // the same time.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("server script failed"), std::string::npos) << errors[0];
  // The refused requests are answered at once with the reason: the code never ran.
  const auto refused = MessageChunks(*editor);
  ASSERT_EQ(refused.size(), 2u);
  ASSERT_EQ(refused[0].first, UIBufferChunk::RunLuaOverNetworkResult);
  EXPECT_EQ(std::get<uint64_t>(refused[0].second[2]), 6u);
  EXPECT_EQ(std::get<std::vector<std::string>>(refused[0].second[4]), std::vector<std::string>{});
  EXPECT_EQ(std::get<std::vector<std::string>>(refused[0].second[5]),
            std::vector<std::string>{"Error: the server refused RunLuaOverNetwork: it needs the DevDebug permission, "
                                     "which a server gives its clients when started with -force-ui-layout DevDebug"});
  ASSERT_EQ(refused[1].first, UIBufferChunk::GetLuaErrorsOverNetworkResult);
  EXPECT_EQ(std::get<std::vector<std::string>>(refused[1].second[0]),
            std::vector<std::string>{"Error: the server refused GetLuaErrorsOverNetwork: it needs the DevDebug "
                                     "permission, which a server gives its clients when started with "
                                     "-force-ui-layout DevDebug"});
  EXPECT_TRUE(MessageChunks(*editor).empty());

  // Two askers in one frame: the second hears only of errors raised in between.
  auto second = server->CreateClientContext(23, "DevDebug");
  MessageChunks(*second);
  server->GetLuaState()->ReportError("another failure");
  // The order of the two requests matters: the first takes the new error and the second then finds
  // none. The mark up to which errors were reported is shared by the askers and not kept per
  // client.
  server->OnClientLuaErrorsRequest(20);
  server->OnClientLuaErrorsRequest(23);
  server->RunRemoteLuaRequests();
  EXPECT_FALSE(std::get<std::vector<std::string>>(MessageChunks(*dev).at(0).second[0]).empty());
  EXPECT_TRUE(std::get<std::vector<std::string>>(MessageChunks(*second).at(0).second[0]).empty());
}

// Passing an asset on to the other clients must not depend on the script's callback, so the test
// runs once with a callback that works and once with one that raises.
TEST_F(ServerLuaTest, AnUploadedAssetReachesTheScriptCallbackAndTheOtherClientsEvenWhenTheCallbackFails)
{
  Make();
  server->RegisterLua();
  auto from = server->CreateClientContext(30, "Edit");
  auto other = server->CreateClientContext(31, "Edit");
  AssetPtr image = Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Sky.png");
  ASSERT_TRUE(image);
  Asset::LuaReg(server->GetLuaState()->GetL()); // the shell's script API is not installed here
  // The second body sets its flag before raising, so the test can tell a callback that failed from
  // one that was never called.
  for (const char* body : {"synced = (synced or '') .. asset.name .. ':' .. tostring(client) .. ' '",
                           "failedOnce = true error('callback fails')"}) {
    SCOPED_TRACE(body);
    // Replaces the callback on each pass, keeping the Callbacks table if the state already has
    // one.
    ASSERT_EQ(luaL_dostring(server->GetLuaState()->GetL(),
                            (std::string("Callbacks = Callbacks or {} function Callbacks.onAssetSyncedIn(asset, "
                                         "client) ") +
                             body + " end")
                              .c_str()),
              0);
    // Emptied each time, since the entry queued by the first pass would otherwise satisfy the
    // check of the second.
    other->GetAssetSync().mPrioritySendQueue.clear();
    server->OnAssetSyncedIn(image, 30);
    EXPECT_TRUE(other->GetAssetSync().IsQueuedOrSending(image));
    // The sender already has the asset, so it is left out of the distribution.
    EXPECT_FALSE(from->GetAssetSync().IsQueuedOrSending(image));
  }
  // One entry, from the first pass: the asset's name without its extension and the id of the
  // client that uploaded it.
  EXPECT_EQ(Eval("synced"), "Sky:30 ");
  EXPECT_EQ(Eval("failedOnce"), "true");
}

// Records what the server sends, to whom.
class RecordingStream final : public network::IAmServer {
public:
  // Keeps a reference to the test's list, because the stream itself is handed over to the server
  // and the test still needs to read what was sent.
  explicit RecordingStream(std::vector<std::pair<uint64_t, std::string>>& sent) : mSent(sent) {}
  void SetServerParams(const std::array<uint32_t, 2>&) override {}
  // Notes the receiver and the raw bytes, and drops the message type and priority. Answering true
  // tells the server that the message went out.
  bool SendMsg(uint64_t clientId, NetMsgType, network::MessagePriority, XFile payload) override
  {
    mSent.emplace_back(clientId, payload.data);
    return true;
  }
  void DisconnectClient(uint64_t, const std::string&, DoneFunction) override {}
  uint32_t GetClientCount() override { return 0; }
  void GetClientIds(std::vector<uint64_t>&) override {}
  std::string GetClientName(uint64_t) override { return {}; }
  // Reports an empty queue, so nothing in the server holds a message back because of a backlog.
  uint64_t GetSendQueueSize(uint64_t) override { return 0; }
  uint16_t GetPort() override { return 0; }
  uint64_t GetSendQueueBytes(uint64_t) override { return 0; }
  void DisconnectAllClients(const std::string&) override {}

private:
  std::vector<std::pair<uint64_t, std::string>>& mSent;
};

// Replaces the collecting and the writing of light records with plain text versions, so the test
// sees just the server's own part: comparing with the last broadcast and choosing between changes
// and the whole set.
TEST_F(ServerLuaTest, PointLightRecordsGoOutAsChangesToAllAndWholeToOne)
{
  Make();
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  server->CreateClientContext(7, "Edit");
  server->CreateClientContext(8, "Edit");

  // A stand-in for the light component: the records the test holds, written plainly.
  std::map<Guid, std::string> lights;
  Server::PointLightSync sync;
  // Captures the map by reference and hands out its current content, so a step changes the scene's
  // lights simply by assigning to it.
  sync.collect = [&](scene::Scene&, std::map<Guid, std::string>& out) { out = lights; };
  sync.write = [](XFile& out, bool full, const std::vector<std::pair<Guid, std::string>>& changed,
                  const std::vector<Guid>& removedIds) {
    out.WriteU8(full ? 1 : 0);
    out.WriteU32(static_cast<uint32_t>(changed.size()));
    // Uses the second half of the id as a short name: Guid(0, 1) with "red" is written as "1=red".
    for (const auto& [id, record] : changed) out.WriteString(std::to_string(id.second) + "=" + record);
    out.WriteU32(static_cast<uint32_t>(removedIds.size()));
    for (const Guid& id : removedIds) out.WriteString(std::to_string(id.second));
  };
  server->SetPointLightSync(sync);

  // The type 9 record of a client's pending sync message as text, empty when none.
  auto pending = [&](int64_t client) {
    const auto& records = server->GetLuaState()->GetClientSyncRecords();
    auto it = records.find(client);
    std::string text;
    // A message no longer than its header carries no record, so it counts as nothing pending.
    if (it == records.end() || it->second.data.size() <= LuaState::kSyncHeaderSize) return text;
    XFile m(it->second.data.data(), it->second.data.size());
    m.readPos = LuaState::kSyncHeaderSize;
    EXPECT_EQ(m.ReadU16(), 9u);
    std::string body;
    m.ReadBytes(body);
    XFile b(body.data(), body.size());
    text = b.ReadU8() ? "full" : "diff";
    for (int list = 0; list < 2; ++list) {
      text += list ? " -" : " +";
      for (uint32_t n = b.ReadU32(); n > 0; --n) {
        std::string s;
        b.ReadString(s);
        text += " " + s;
      }
    }
    return text;
  };
  struct Step {
    const char* name;
    std::map<Guid, std::string> lights;
    uint64_t target;
    std::string seven, eight;
  };
  // The steps form one sequence and cannot be reordered, since each is compared with what the last
  // broadcast left. Light 3 appears first in the resync to client 8 and is still sent to both in
  // the next broadcast, because the resync did not enter it as known.
  const Step steps[] = {
    {"first broadcast: every light", {{Guid(0, 1), "red"}, {Guid(0, 2), "blue"}}, 0, "diff + 1=red 2=blue -",
     "diff + 1=red 2=blue -"},
    {"nothing changed: nothing written", {{Guid(0, 1), "red"}, {Guid(0, 2), "blue"}}, 0, "", ""},
    {"one changed, one removed", {{Guid(0, 1), "green"}}, 0, "diff + 1=green - 2", "diff + 1=green - 2"},
    {"removed once only", {{Guid(0, 1), "green"}}, 0, "", ""},
    {"a resync: the whole set to one", {{Guid(0, 1), "green"}, {Guid(0, 3), "white"}}, 8, "",
     "full + 1=green 3=white -"},
    {"the resync left the broadcast state alone", {{Guid(0, 1), "green"}, {Guid(0, 3), "white"}}, 0,
     "diff + 3=white -", "diff + 3=white -"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    lights = s.lights;
    server->SyncPointLights(s.target);
    // Both texts are taken before the flush, which empties the pending messages.
    const std::string seven = pending(7);
    const std::string eight = pending(8);
    server->FlushSyncMessages();
    EXPECT_EQ(seven, s.seven);
    EXPECT_EQ(eight, s.eight);
  }

  // A resync request: that client alone gets its complete light and particle records at once.
  std::vector<std::pair<uint64_t, std::string>> sent;
  // Set after the steps, so the flushes above are not in the list and it holds just what the
  // request brings about.
  server->SetUIStream(std::make_unique<RecordingStream>(sent));
  XFile request;
  request.WriteU16(UIBufferChunk::SceneResyncRequest);
  uint16_t chunk = 0;
  bool changed = false;
  ASSERT_TRUE(server->GetClientContext(8)->ReceiveMessage(request, chunk, changed));
  // No flush is called between the request and this check, so the answer must have been sent by
  // the handling of the request itself.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 8u);
  XFile m(sent[0].second.data(), sent[0].second.size());
  // One message holds both records, lights before particles. Each starts with a 1, the mark of a
  // complete state, and the particle record is there although the scene has no particle system.
  m.readPos = LuaState::kSyncHeaderSize;
  std::string lightsRecord, particles;
  EXPECT_EQ(m.ReadU16(), 9u);
  m.ReadBytes(lightsRecord);
  EXPECT_EQ(lightsRecord.front(), '\x01');
  EXPECT_EQ(m.ReadU16(), 10u);
  m.ReadBytes(particles);
  EXPECT_EQ(particles.front(), '\x01');
  EXPECT_EQ(m.Remaining(), 0u);
}

// Uses the real light component and a real receiving scene, so writer and reader are checked
// against each other rather than against bytes spelled out in the test.
TEST_F(ServerLuaTest, TheSceneLightComponentsRecordsReachAClientSceneAsTheServerSendsThem)
{
  Make();
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  server->CreateClientContext(7, "Edit");
  scene::Scene& scene = *server->GetScene();
  auto holder = scene.CreateObject(nullptr, "Lamp");
  holder->GetTransform()->SetLocalPos({3.0f, 0.0f, 0.0f});
  auto light = std::static_pointer_cast<scene::PointLight>(holder->AddPointLight());
  server->FlushSyncMessages();

  // The type 9 body of client 7's pending sync message, empty when none.
  auto body = [&] {
    const auto& records = server->GetLuaState()->GetClientSyncRecords();
    auto it = records.find(7);
    std::string b;
    if (it == records.end() || it->second.data.size() <= LuaState::kSyncHeaderSize) return b;
    XFile m(it->second.data.data(), it->second.data.size());
    m.readPos = LuaState::kSyncHeaderSize;
    if (m.ReadU16() != 9u) return b;
    m.ReadBytes(b);
    return b;
  };
  // A second scene in the same process plays the client; it is built without a server, and what it
  // knows of lights comes from the bodies applied to it.
  std::unique_ptr<scene::Scene> client(new scene::Scene("ClientScene", nullptr, nullptr, false, nullptr));
  auto apply = [&](const std::string& b) {
    XFile in(b.data(), b.size());
    client->ApplyPointLightSync(in);
  };

  server->SyncPointLights(0);
  std::string first = body();
  server->FlushSyncMessages();
  ASSERT_FALSE(first.empty());
  apply(first);
  ASSERT_EQ(client->GetRemotePointLights().size(), 1u);
  // The holder was moved to x = 3, so the value also shows that the position comes from the
  // object's transform.
  EXPECT_FLOAT_EQ(client->GetRemotePointLights()[0].worldPos[0], 3.0f);

  server->SyncPointLights(0); // unchanged: nothing goes out
  EXPECT_TRUE(body().empty());
  server->FlushSyncMessages();

  // The light goes with its object. The next broadcast has to name it as removed, since the client
  // scene would otherwise keep showing it.
  scene.DestroyObject(holder.get());
  server->SyncPointLights(0);
  const std::string removal = body();
  server->FlushSyncMessages();
  ASSERT_FALSE(removal.empty());
  apply(removal);
  EXPECT_TRUE(client->GetRemotePointLights().empty());
  // Empties the client scene explicitly before its pointer releases it at the end of the test.
  client->ForceDestroyAllObjects();
}

// Places one syncing script below the top level and one that does not sync, then asks for a resync
// of one client. Both the depth and the choice of the receiver are checked through the ids found
// in the pending bytes.
TEST_F(ServerLuaTest, AResyncRegistersTheSyncingScriptsOfTheWholeTreeForThatClientOnly)
{
  Make();
  Write(Plexa() + "/Scripts/Synced.lua", "local S = {} return S");
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  server->CreateClientContext(7, "Edit");
  server->CreateClientContext(8, "Edit");
  AssetLink link("LuaFile");
  link.mId = Assets::Get().GetAssetByPath(Plexa() + "/Scripts/Synced.lua")->mId;
  scene::Scene& scene = *server->GetScene();
  auto parent = scene.CreateObject(nullptr, "Parent");
  auto child = scene.CreateObject(parent.get(), "Child");
  auto quiet = scene.CreateObject(nullptr, "Quiet");
  auto add = [&](scene::Object& o, bool syncs) {
    auto s = std::static_pointer_cast<scene::Script>(o.AddScript());
    s->SetLuaFile(link);
    s->SetSyncToClients(syncs);
    return s;
  };
  auto deep = add(*child, true);
  auto silent = add(*quiet, false);
  server->FlushSyncMessages();

  // Saves the id the way a message does and searches for those bytes in the client's pending
  // record, so the test need not know the layout around them.
  auto holds = [&](int64_t client, const Guid& id) {
    const auto& records = server->GetLuaState()->GetClientSyncRecords();
    auto it = records.find(client);
    if (it == records.end()) return false;
    XFile bytes;
    id.Save(bytes);
    return it->second.data.find(bytes.data) != std::string::npos;
  };
  server->ResyncClient(8);
  EXPECT_TRUE(holds(8, deep->mUid));
  EXPECT_TRUE(holds(8, child->mUid)); // its path goes with it
  EXPECT_FALSE(holds(8, silent->mUid));
  // Client 7 did not ask, so nothing of the resync may be in its record.
  EXPECT_FALSE(holds(7, deep->mUid));

  server->FlushSyncMessages();
  server->ResyncObjectToClient(8, nullptr);
  // The flag is set by hand to imitate an object on its way out and put back afterwards, so the
  // scene can still destroy it in the ordinary way. Neither a null object nor a destroyed one may
  // add anything to the record.
  child->mDestroyed = true;
  server->ResyncObjectToClient(8, child.get());
  child->mDestroyed = false;
  EXPECT_FALSE(holds(8, deep->mUid));

  // A chain deeper than a small thread stack takes in recursion (a script can build one
  // deeper than any): the walk, on a 256 KiB stack, reaches its bottom.
  scene::Object* at = parent.get();
  // Each new object becomes the parent of the next, so the last one lies 10000 levels below the
  // start.
  for (int i = 0; i < 10000; ++i) at = scene.CreateObject(at, "Link").get();
  auto bottom = add(*at, true);
  server->FlushSyncMessages();
  // A pthread is used because std::thread offers no way to set the stack size. 256 KiB over 10000
  // levels leaves about 26 bytes per level, less than a function call with its locals takes, so a
  // recursive walk could not get through.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 << 10);
  pthread_t walker;
  ASSERT_EQ(pthread_create(
              &walker, &attr,
              [](void* s) -> void* {
                static_cast<Server*>(s)->ResyncClient(8);
                return nullptr;
              },
              server.get()),
            0);
  // The test waits here and touches the server again only after the thread has ended, so the two
  // never use it at the same time.
  pthread_join(walker, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(holds(8, bottom->mUid));
  server->FlushSyncMessages();
  scene.DestroyObject(parent.get());
}

// Resync requests cost the whole scene on the wire: one a second per client is served,
// the rest are folded into one that goes out when the second is over.
TEST_F(ServerLuaTest, ResyncRequestsAreFoldedToOneASecondPerClient)
{
  Make();
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  // Static so that the lambda can read it without a capture. It is assigned separately, because an
  // initializer would take effect just once if the test is repeated in the same process.
  static double now;
  now = 100.0;
  server->SetClock([] { return now; });
  auto seven = server->CreateClientContext(7, "Edit");
  auto eight = server->CreateClientContext(8, "Edit");
  server->OnSceneResyncRequest(7);
  EXPECT_EQ(seven->mLastResyncTime, 100.0);
  EXPECT_EQ(seven->mResyncPending, 0);
  now = 100.4;
  // A thousand requests leave a single flag behind and not a queue, so the cost does not grow with
  // their number.
  for (int i = 0; i < 1000; ++i) server->OnSceneResyncRequest(7);
  server->OnSceneResyncRequest(8); // another client is not held back
  EXPECT_EQ(eight->mLastResyncTime, 100.4);
  EXPECT_EQ(seven->mLastResyncTime, 100.0);
  EXPECT_EQ(seven->mResyncPending, 1);
  now = 100.9;
  // 0.9 seconds after the last one, so the owed resync has to wait.
  server->ServeDueResyncs();
  EXPECT_EQ(seven->mLastResyncTime, 100.0);
  now = 101.0;
  // Exactly one second counts as over. Serving it sets the new time and clears the flag.
  server->ServeDueResyncs();
  EXPECT_EQ(seven->mLastResyncTime, 101.0);
  EXPECT_EQ(seven->mResyncPending, 0);
  now = 105.0;
  server->ServeDueResyncs(); // nothing was asked for since
  EXPECT_EQ(seven->mLastResyncTime, 101.0);
  // Takes the test's clock away again before the fixture tears the server down.
  server->SetClock(nullptr);
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// Sets up three images in the common assets: a.png is present, b.png is listed without its bytes,
// and Other.png also lacks them but lies outside the brush folder. Just b.png meets both
// conditions for being fetched ahead.
TEST_F(ServerLuaTest, APlexaLoadPrefetchesTheUncachedBrushTexturesOnce)
{
  Make(false);
  const std::string common = root + "/Common";
  fs::create_directories(common + "/Brush Textures");
  for (const char* name : {"Brush Textures/a.png", "Brush Textures/b.png", "Other.png"})
    fs::copy_file(Plexa() + "/Assets/Images/Grass.png", common + "/" + name);
  AssetSource* source = Assets::Get().AddSource(common, "Common Assets", false, true, true, false);
  ASSERT_TRUE(source);
  AssetPtr missing = source->FindAssetByRelPath("Brush Textures/b.png");
  ASSERT_TRUE(missing);
  missing->mContentMissing = 1; // not downloaded yet
  source->FindAssetByRelPath("Other.png")->mContentMissing = 1;
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  // Called early on purpose: it must neither ask for anything nor use up the one prefetch that the
  // load permits later.
  server->PrefetchBrushTextures(); // no load yet: nothing asked
  std::vector<Guid> asked;
  // Hands over the ids requested so far, so each call shows the requests made since the one
  // before.
  source->TakeContentRequests(asked);
  EXPECT_TRUE(asked.empty());

  server->ScheduleLoadPlexa();
  server->CheckLoadScene();
  log.Reset();
  server->PrefetchBrushTextures();
  // The second call in a row must add nothing, neither a request nor a log line.
  server->PrefetchBrushTextures();
  source->TakeContentRequests(asked);
  EXPECT_EQ(asked, std::vector<Guid>{missing->mId});
  EXPECT_TRUE(Logged("Brush textures: prefetching 1 uncached S3 payload(s) from common-assets"));
  size_t lines = 0;
  // Each comparison adds 1 or 0, so the sum is the number of matching lines. Logged could only say
  // that there is at least one.
  for (const test::LogLine& l : log.Lines()) lines += l.text.find("Brush textures: prefetching") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// CheckCaptureTarget answers with an empty string when the object can be framed and with the
// reason otherwise; the test goes through an object without voxels, one whose voxels are not
// counted, and an unknown id.
TEST_F(ServerLuaTest, CaptureTargetsWithoutVoxelsAndTheBenchmarkHook)
{
  Make(false);
  EmptyWorld world;
  server->RegisterLua();
  server->CreateScene(world);
  log.Reset();
  server->StartVoxelServerBenchmark();
  EXPECT_TRUE(Logged("RunVoxelServerBenchmark"));

  scene::Scene& scene = *server->GetScene();
  auto plain = scene.CreateObject(nullptr, "Plain");
  EXPECT_EQ(server->CheckCaptureTarget(plain->GetUid()),
            "object " + plain->GetUid().ToString() + " (Plain) has no voxel content to frame");
  // Voxel data the server counts no voxels of, as a streamed R-atom terrain: the client that
  // draws it frames it, unless the scene marks voxel content as required.
  auto terrain = scene.CreateObject(nullptr, "Terrain");
  auto* data = static_cast<scene::VoxelData*>(terrain->AddVoxelData().get());
  ASSERT_NE(data, nullptr);
  // The component gets a resource of volume 0, which differs from having no voxel component at
  // all, as the object above does.
  data->CreateResource();
  ASSERT_TRUE(data->mResource);
  ASSERT_EQ(data->mResource->GetVolume(), 0u);
  EXPECT_EQ(server->CheckCaptureTarget(terrain->GetUid()), "");
  // The same object changes from accepted to refused: once the scene requires voxel content, a
  // volume of 0 is no longer excused.
  scene.SetVoxelContentRequired(true);
  EXPECT_EQ(server->CheckCaptureTarget(terrain->GetUid()),
            "object " + terrain->GetUid().ToString() + " (Terrain) has no voxel content to frame");
  // A freshly generated id belongs to no object, so the message can name the id alone and no
  // object name.
  const Guid missing = Guid::Generate();
  EXPECT_EQ(server->CheckCaptureTarget(missing), "no object with id " + missing.ToString());
}

} // namespace
} // namespace ke::studio
