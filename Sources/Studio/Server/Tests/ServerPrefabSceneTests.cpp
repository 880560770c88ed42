// Prefabs and scene files through the server object, on a temporary app data folder whose
// plexa holds a few small prefabs, with a voxel context stand-in for the static terrain.
#include "Studio/Server/Server.h"
#include "Studio/Server/ServerSceneFiles.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Tests/VoxelTestSupport.h"
#include "Database/Private/BtIterator.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Scene/VoxelData.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Kelvane/FirstScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;

// Ids are written as 32 hex digits, the form Guid::FromString reads here, and tell the prefabs
// apart where names would not.
const char* const kRockId = "11111111111111111111111111111111";
const char* const kTreeId = "22222222222222222222222222222222";
const char* const kFarId = "33333333333333333333333333333333";
// Not free to choose: it has to equal the id the server looks for and the one in the shipped
// prefab's sidecar.
const char* const kToolsId = "7810e8b97b852e4bd0b6a004d23dcc69";

std::string ReadAll(const fs::path& path)
{
  // Binary mode keeps the bytes as they are, which the comparison with the shipped prefab relies
  // on. A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& path, const std::string& text)
{
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is complete on disk
  // before the next step reads it. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// A prefab file with its sidecar; children are named objects below the prefab's root.
void WritePrefab(const fs::path& path, const std::string& id, const std::vector<std::string>& children = {})
{
  // The file name without its extension serves as the root object's name and as the sidecar's
  // name, so "Rock.kePrefab" makes an object called Rock. Names go into the XML unescaped and must
  // be plain text.
  const std::string name = path.stem().string();
  std::string objects = "<Obj><Name>" + name + "</Name><Save>true</Save>";
  if (!children.empty()) {
    objects += "<ChildObjects>";
    for (const std::string& child : children) objects += "<v><Name>" + child + "</Name><Save>true</Save></v>";
    objects += "</ChildObjects>";
  }
  objects += "</Obj>";
  WriteAll(path, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane type=\"Prefab\">" + objects + "</kelvane>\n");
  // The sidecar carries the id and sits beside the prefab with its suffix added to the full file
  // name, as in "Rock.kePrefab.qva".
  WriteAll(path.string() + ".qva", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<file>" +
                                     path.filename().string() + "</file>\n\t<name>" + name + "</name>\n\t<id>" + id +
                                     "</id>\n\t<type>Prefab</type>\n</kelvane>\n");
}

// Hands out the address of its own command line, so a test changes what the server sees by
// assigning to the member. It has to outlive its registration through SetShellServices.
class AppShell final : public ShellServices {
public:
  FilePath appData;
  CommandLine commandLine{"", "KelvaneStudio"};
  FilePath GetAppDataFolder() const override { return appData; }
  const CommandLine* GetCommandLine() const override { return &commandLine; }
};

// The frame steps do nothing; what matters is the voxel context, whose record of clears and loads
// lets tests see what the server did to the static volume without a voxel database.
class VoxelWorld final : public FirstScene {
public:
  scene::test::FakeVoxels voxels;
  void BeginFrame() override {}
  void EndFrame() override {}
  void PreUpdate() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  bool IsCommonDBInitialized() const override { return true; }
  IVoxelContext* GetVoxelContext() override { return &voxels; }
};

// The whole app data folder is one asset source, but only "Sdk/Plexa" inside it is the project. A
// prefab in "Elsewhere" is therefore known to the assets and still outside the project, which
// several tests depend on.
class ServerFilesTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The assets, the time and the shell services belong to the whole process, so what an earlier
    // test left must go first.
    Assets::Get().RemoveAllSources();
    std::string pattern = (fs::temp_directory_path() / "ke-serverprefabs-XXXXXX").string();
    // mkdtemp writes the unique ending over the X characters in place, so it needs a writable
    // string, and the pattern then holds the real path.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root = pattern;
    fs::create_directories(root / "ScriptSys");
    // The prefabs are on disk before the source is added, so the source finds them. Files written
    // later have to be announced with UpdateAssetAtPath.
    WritePrefab(Plexa() / "Editor" / "Editor Tools.kePrefab", kToolsId);
    WritePrefab(Plexa() / "Prefabs" / "Rock.kePrefab", kRockId, {"Pebble"});
    WritePrefab(Plexa() / "Prefabs" / "Tree.kePrefab", kTreeId);
    WritePrefab(root / "Elsewhere" / "Far.kePrefab", kFarId);
    shell.appData = FilePath(root);
    SetShellServices(&shell);
    Time::Get().Reset();
    ASSERT_TRUE(Assets::Get().AddSource(root.string(), "App Data", false, true, true, false));
    server = std::make_unique<Server>();
    server->SetFolders(FilePath(Plexa()), FilePath(root / "ScriptSys"));
    server->RegisterLua();
    server->CreateScene(world);
  }
  void TearDown() override
  {
    // The server goes first, while the asset sources, shell services and world it was set up with
    // still exist.
    server.reset();
    Assets::Get().RemoveAllSources();
    // The shell is a member of the fixture, so the global pointer must not stay behind when the
    // fixture dies.
    SetShellServices(nullptr);
    std::error_code ec;
    // The form with an error code does not throw if something in the folder cannot be removed.
    fs::remove_all(root, ec);
  }
  fs::path Plexa() const { return root / "Sdk" / "Plexa"; }
  scene::Scene& Scene() { return *server->GetScene(); }
  scene::Object& Root() { return *Scene().GetRootObject(); }
  AssetPtr Asset(const fs::path& path) { return Assets::Get().GetAssetByPath(path.string()); }
  // The root's children as "name" or "name (inactive)".
  std::vector<std::string> Children()
  {
    // Destroyed objects can still stand in the child list, so they are left out by their flag. The
    // order is kept, since tests check who comes first.
    std::vector<std::string> out;
    for (const auto& child : Root().GetChildren())
      if (child && !child->mDestroyed) out.push_back(child->GetName() + (child->IsActive() ? "" : " (inactive)"));
    return out;
  }
  // Looks at lines since the last log.Reset(), which tests call to shut out messages from their
  // own preparation.
  bool Logged(const std::string& text) const
  {
    for (const test::LogLine& l : log.Lines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
  // A static VoxelData on a new object linked to a terrain file in the plexa's Voxels.
  scene::VoxelData* AddStaticTerrain(const std::string& file)
  {
    std::shared_ptr<scene::Object> holder = Scene().CreateObject(nullptr, "Terrain");
    holder->SetSave(true);
    auto* voxelData = static_cast<scene::VoxelData*>(holder->AddVoxelData().get());
    // The static flag is what makes this the volume that the terrain saves and NewScene work on.
    voxelData->SetStatic(true);
    const fs::path path = Plexa() / "Voxels" / file;
    WriteAll(path, "old terrain");
    // The file is newer than the asset source, so it must be registered before the lookup in the
    // next step can find it.
    Assets::Get().UpdateAssetAtPath(path.string(), 1, std::string(), Guid(), false);
    voxelData->SetAssetLink(Asset(path));
    // The pointer is not owning: the object in the scene holds the component, and destroying that
    // object ends its use.
    return voxelData;
  }

  fs::path root;
  AppShell shell;
  VoxelWorld world;
  test::LogCapture log;
  std::unique_ptr<Server> server;
};

TEST_F(ServerFilesTest, EveryPlexaLoadPutsOneEditorToolsInstanceFirstUnderTheRoot)
{
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    if (load == 1) Scene().CreateObject(nullptr, "Made by a script")->SetSave(true);
    server->LoadPlexa();
    const std::vector<std::string> children = Children();
    ASSERT_FALSE(children.empty());
    EXPECT_EQ(children.front(), "Editor Tools");
    // A tools instance added beside one from the saved scene would make this 2.
    EXPECT_EQ(std::count(children.begin(), children.end(), "Editor Tools"), 1);
    // Compares the prefab's id, as any object could carry the name.
    EXPECT_EQ(Root().GetChildren().front()->mPrefabId, Guid::FromString(kToolsId));
    EXPECT_EQ(server->GetEditorToolsPrefabId(), Guid::FromString(kToolsId));
  }
  // The saved scene held the first instance; the second load replaced it.
  EXPECT_TRUE(fs::is_regular_file(Plexa() / "Scenes" / "InitScene.keScene"));

  // With the asset gone, the insertion has nothing to work from and must report that in the log
  // instead of throwing.
  ASSERT_TRUE(Assets::Get().DeleteAssetPath((Plexa() / "Editor" / "Editor Tools.kePrefab").string()));
  log.Reset();
  server->InsertEditorTools(false);
  EXPECT_TRUE(Logged(std::string("Editor Tools prefab '") + kToolsId + "' not found in asset source 'App Data'."));
}

TEST_F(ServerFilesTest, TheVoxelServerBenchmarkReachesTheServerScene)
{
  log.Reset();
  server->StartVoxelServerBenchmark();
  // The log line is the one effect checked here; no measurement is awaited.
  EXPECT_TRUE(Logged("RunVoxelServerBenchmark"));
}

TEST_F(ServerFilesTest, CommandLinePrefabFamiliesFollowTheirGapRules)
{
  struct Case {
    const char* options;
    std::vector<std::string> children;
    bool warned;
  };
  // The insert family starts at the option without a number and stops at the first gap: a lone 1
  // does nothing, and 3 is not read when 2 is absent. The add family allows gaps, but 10 is the
  // last number read. A repeated prefab is inserted once. An unknown name is warned about and does
  // not stop the rest. Names are case-sensitive. Far exists outside the project, so it is left out
  // without this warning. Deactivation comes after insertion and stays silent about unknown names.
  const std::vector<Case> cases = {
    {"-insert-prefab1 Rock", {}, false},
    {"-insert-prefab Rock -insert-prefab1 Tree -insert-prefab3 Rock", {"Rock", "Tree"}, false},
    {"-insert-prefab Rock -insert-prefab1 Rock", {"Rock"}, false},
    {"-add-prefab3 Tree", {"Tree"}, false},
    {"-add-prefab10 Tree -add-prefab11 Rock", {"Tree"}, false},
    {"-insert-prefab Missing -insert-prefab1 Tree", {"Tree"}, true},
    {"-add-prefab2 Missing", {}, true},
    {"-insert-prefab Far", {}, false},
    {"-insert-prefab rock", {}, true},
    {"-insert-prefab Rock -add-prefab Tree -deactivate-prefab Tree -activate-prefab1 Rock",
     {"Rock", "Tree (inactive)"}, false},
    {"-deactivate-prefab Missing -deactivate-prefab1 Rock", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // Each case starts from an empty scene, since instances left over would count as already
    // inserted.
    Scene().Reset(true);
    shell.commandLine = CommandLine(c.options, "KelvaneStudio");
    log.Reset();
    server->InsertPrefabsByCLI(false);
    EXPECT_EQ(Children(), c.children);
    EXPECT_EQ(Logged("InsertPrefabsByCLI: prefab '"), c.warned);
  }

  // An instance the scene already holds gets no second one, and is the one deactivated.
  Scene().Reset(true);
  // The instance is called "Kept", so recognising it as Rock has to go by its prefab and not by
  // its object name.
  ASSERT_TRUE(server->InsertPrefabAsset(Asset(Plexa() / "Prefabs" / "Rock.kePrefab"), "Kept", false, true));
  shell.commandLine = CommandLine("-insert-prefab Rock -deactivate-prefab Rock", "KelvaneStudio");
  server->InsertPrefabsByCLI(false);
  EXPECT_EQ(Children(), std::vector<std::string>{"Kept (inactive)"});
}

TEST_F(ServerFilesTest, TheFirstSourceWinsANameLookup)
{
  // The same file name under another id, in a source added after the app data, so the id shows
  // which of the two was found.
  WritePrefab(root / "Second" / "Rock.kePrefab", "44444444444444444444444444444444");
  ASSERT_TRUE(Assets::Get().AddSource((root / "Second").string(), "Second", false, true, true, false));
  const AssetPtr found = server->FindPrefabByName("Rock");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->mId, Guid::FromString(kRockId));
  EXPECT_FALSE(server->FindPrefabByName("ROCK"));
}

TEST_F(ServerFilesTest, ScriptInsertionKeepsNamesSaveFlagsAndSumsTheStatistics)
{
  const AssetPtr rock = Asset(Plexa() / "Prefabs" / "Rock.kePrefab");
  // An empty name keeps the prefab's own. The save flag of the call goes down to the children:
  // Pebble is saved in the file, yet comes out unsaved here.
  std::shared_ptr<scene::Object> plain = server->LuaInsertPrefab(rock, "", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->GetName(), "Rock");
  EXPECT_FALSE(plain->GetSave());
  EXPECT_FALSE(plain->GetChildren().front()->GetSave());
  std::shared_ptr<scene::Object> saved = server->LuaInsertPrefab(rock, "Boulder", true);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->GetName(), "Boulder");
  EXPECT_TRUE(saved->GetSave());
  EXPECT_TRUE(saved->GetChildren().front()->GetSave());

  // For the same prefab outside the project, the script's entry point throws, with a text meant
  // for the script, while InsertPrefabAsset below returns null.
  try {
    server->LuaInsertPrefab(Asset(root / "Elsewhere" / "Far.kePrefab"), "", false);
    ADD_FAILURE() << "no script error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Prefab is not in project, it must be imported first.");
  }
  EXPECT_FALSE(server->InsertPrefabAsset(Asset(root / "Elsewhere" / "Far.kePrefab"), "", false, true));

  const auto& stats = server->GetInsertPrefabStats();
  // Entries go by the prefab's name, so the instance called "Boulder" counts under "Rock", and the
  // two refused insertions leave no entry.
  ASSERT_EQ(stats.size(), 1u);
  const PrefabInsertStats& s = stats.at("Rock");
  EXPECT_EQ(s.count, 2);
  EXPECT_DOUBLE_EQ(s.lastTotalSeconds, s.lastObjectSeconds + s.lastInitSeconds);
  EXPECT_DOUBLE_EQ(s.totalSeconds, s.totalObjectSeconds + s.totalInitSeconds);
  // Real times vary, so the sums are only required to be no smaller than the last insertion's
  // share.
  EXPECT_GE(s.totalObjectSeconds, s.lastObjectSeconds);
  EXPECT_GE(s.totalSeconds, s.lastTotalSeconds);
}

TEST_F(ServerFilesTest, MakePrefabWritesAFolderOfItsOwnAndUpdatePrefabRewritesTheFile)
{
  // Folders already there force a new number: "Stone" and "Stone 2" are taken, so Stone becomes
  // "Stone 3". A number at the end of the name is counted on, and Bush7 becomes "Bush 8".
  fs::create_directories(Plexa() / "Stone");
  fs::create_directories(Plexa() / "Stone 2");
  fs::create_directories(Plexa() / "Bush7");
  struct Case {
    const char* name;
    const char* file; // plexa-relative, null: nil
  };
  // Both kinds of slash separate folders, and the last part names the prefab as well as its own
  // folder. Absolute paths, empty parts and ".." are refused with nil, even after a valid first
  // part.
  const std::vector<Case> cases = {
    {"Stone", "Stone 3/Stone 3.kePrefab"},
    {"Bush7", "Bush 8/Bush 8.kePrefab"},
    {"Fern", "Fern/Fern.kePrefab"},
    {"../Escape", nullptr},
    {"/abs", nullptr},
    {"Set\\Rock", "Set/Rock/Rock.kePrefab"},
    {"Set/../..", nullptr},
    {"Set//Rock", nullptr},
    {"..", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<scene::Object> object = Scene().CreateObject(nullptr, c.name);
    Scene().CreateObject(object.get(), "Leaf")->SetSave(true);
    // "Loose" keeps its save flag off and stays the last child, which the flag check below relies
    // on.
    Scene().CreateObject(object.get(), "Loose");
    const AssetPtr made = server->LuaMakePrefab(object.get());
    if (!c.file) {
      EXPECT_FALSE(made);
      continue;
    }
    ASSERT_TRUE(made);
    EXPECT_EQ(made->mFilePath, (Plexa() / c.file).string());
    // Making a prefab turns the object itself into an instance of it: it takes the new id and is
    // marked for saving.
    EXPECT_EQ(object->mPrefabId, made->mId);
    EXPECT_TRUE(object->GetSave());
    EXPECT_FALSE(object->GetChildren().back()->GetSave()); // children keep their own flags
    std::shared_ptr<scene::Object> copy = server->InsertPrefabAsset(made, "", false, true);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->GetChildren().front()->GetName(), "Leaf");
  }
  std::shared_ptr<scene::Object> instance =
    server->InsertPrefabAsset(Asset(Plexa() / "Prefabs" / "Tree.kePrefab"), "", false, true);
  // An object that is already an instance gets no prefab of its own.
  EXPECT_FALSE(server->LuaMakePrefab(instance.get()));

  // Updating: the file takes the instance's new child; the script errors for bad objects.
  Scene().CreateObject(instance.get(), "Branch")->SetSave(true);
  // Branch was marked for saving first; the update then writes the instance's present state over
  // the prefab file.
  EXPECT_TRUE(server->LuaUpdatePrefab(instance.get()));
  EXPECT_NE(ReadAll(Plexa() / "Prefabs" / "Tree.kePrefab").find("Branch"), std::string::npos);
  // A fresh insertion shows that the asset in use has changed too, not just the file on disk.
  std::shared_ptr<scene::Object> updated =
    server->InsertPrefabAsset(Asset(Plexa() / "Prefabs" / "Tree.kePrefab"), "", false, true);
  ASSERT_TRUE(updated && updated->GetChildCount() == 1);
  EXPECT_EQ(updated->GetChildren().front()->GetName(), "Branch");
  std::shared_ptr<scene::Object> plain = Scene().CreateObject(nullptr, "Plain");
  std::shared_ptr<scene::Object> orphan = Scene().CreateObject(nullptr, "Orphan");
  // An id that no asset has, so the object looks like an instance whose prefab is gone.
  orphan->mPrefabId = Guid::FromString("55555555555555555555555555555555");
  // The refusals differ by cause: the root and null are no valid objects, Plain has no prefab id,
  // and Orphan has one that leads nowhere.
  const std::vector<std::pair<scene::Object*, std::string>> refusals = {
    {&Root(), "Invalid object"}, {nullptr, "Invalid object"}, {plain.get(), "Object is not a prefab"},
    {orphan.get(), "Prefab asset not found"}};
  for (const auto& [object, text] : refusals) {
    try {
      server->LuaUpdatePrefab(object);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  EXPECT_TRUE(Logged("LuaUpdatePrefab: prefab asset not found for object 'Orphan'"));
}


// --- Scene files ---

class ServerSceneSaveTest : public ServerFilesTest {
protected:
  void SetUp() override
  {
    ServerFilesTest::SetUp();
    // Stands in for the real terrain write. The number in the text tells which export made a file.
    // A set exportError refuses before anything is written or counted. The capture of the fixture
    // holds because TearDown drops the server first.
    server->SetStaticTerrainExporter([this](const std::string& path, std::string& error) {
      if (!exportError.empty()) {
        error = exportError;
        return false;
      }
      WriteAll(path, "terrain " + std::to_string(++exports));
      return true;
    });
  }
  fs::path ScenePath(const std::string& name) const { return Plexa() / "Scenes" / (name + ".keScene"); }
  std::string Current() const { return server->GetCurrentScenePath().ToString(); }
  std::string Linked(scene::VoxelData* v) const
  {
    // A missing link gives a readable text, so a failed comparison shows it instead of crashing.
    const AssetPtr a = v->GetAsset();
    return a ? a->mFilePath : std::string("<none>");
  }
  std::string exportError;
  int exports = 0;
};

TEST_F(ServerSceneSaveTest, SaveSceneAsNormalisesTheNameAndAdoptsTheFile)
{
  // Underscores become blanks, other signs are dropped, and blanks are trimmed and merged. If
  // nothing remains the name is "New". Dots and slashes go as well, so a path ends up as a plain
  // file in the Scenes folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
    {"my_level 2!", "my level 2"}, {"?!*", "New"}, {"  Level   3 ", "Level 3"}, {"../../escape", "escape"}};
  for (const auto& [name, stem] : cases) {
    SCOPED_TRACE(name);
    // Makes the scene dirty, so the check for no unsaved changes below proves that the save
    // cleared the flag.
    Scene().CreateObject(nullptr, "Edit " + stem)->SetSave(true);
    // Takes the raw name and must normalise it as SaveSceneAs does, or it would ask about a
    // different file.
    EXPECT_FALSE(server->SaveSceneAsFileExists(name));
    EXPECT_TRUE(server->SaveSceneAs(name));
    EXPECT_TRUE(server->SaveSceneAsFileExists(name));
    EXPECT_NE(ReadAll(ScenePath(stem)).find("Edit " + stem), std::string::npos);
    EXPECT_EQ(Current(), ScenePath(stem).string());
    EXPECT_FALSE(Scene().HasUnsavedChanges());
  }
}

TEST_F(ServerSceneSaveTest, APlaySessionRecordsItsSourceAndSavesBackToIt)
{
  scene::VoxelData* terrain = AddStaticTerrain("Level.km");
  ASSERT_TRUE(server->SaveSceneAs("Level 2"));
  ASSERT_TRUE(server->SaveToPlayScene(true));
  EXPECT_EQ(Current(), ScenePath("PlayScene").string());
  // The play asset's name holds the source scene, relative to the project and without its
  // extension. This is how a later save finds its way back.
  EXPECT_EQ(server->GetCurrentSceneFile()->mName, "Scenes/Level 2");
  EXPECT_EQ(Linked(terrain), (Plexa() / "Voxels" / "Terrain" / "PlayScene Terrain.km").string());
  // Number 1 also shows that saving the scene as "Level 2" exported no terrain, as the volume had
  // no unsaved change then.
  EXPECT_EQ(ReadAll(Plexa() / "Voxels" / "Terrain" / "PlayScene Terrain.km"), "terrain 1");
  // A second snapshot of the session keeps the recorded source.
  ASSERT_TRUE(server->SaveToPlayScene(true));
  EXPECT_EQ(server->GetCurrentSceneFile()->mName, "Scenes/Level 2");

  Scene().CreateObject(nullptr, "Played")->SetSave(true);
  log.Reset();
  // The edit goes to the source scene and the snapshot stays as it was, while the session goes on
  // with the play scene as current.
  server->SaveScene();
  EXPECT_NE(ReadAll(ScenePath("Level 2")).find("Played"), std::string::npos);
  EXPECT_EQ(ReadAll(ScenePath("PlayScene")).find("Played"), std::string::npos);
  EXPECT_TRUE(Logged("Server::SaveScene - play session -> " + ScenePath("Level 2").string()));
  EXPECT_EQ(Current(), ScenePath("PlayScene").string());
}

// The play asset's name comes from a sidecar a client can write: only targets inside
// "Scenes" are taken, anything else saves the play scene itself with an error line.
TEST_F(ServerSceneSaveTest, TheSaveTargetStaysInsideTheScenesFolder)
{
  AddStaticTerrain("Level.km");
  ASSERT_TRUE(server->SaveToPlayScene(true));
  const std::string play = ScenePath("PlayScene").string();
  struct Case {
    const char* name;
    std::string target;
    bool error;
  };
  // A bare name is taken as lying in the Scenes folder. An empty name or the play scene's own name
  // falls back to the play scene without an error. "Scenes/../../x" starts in the right folder but
  // climbs out of it, so looking at the first part is not enough.
  const std::vector<Case> cases = {
    {"Level 2", ScenePath("Level 2").string(), false},
    {"", play, false},
    {"PlayScene", play, false},
    {"Scenes/Sub/Deep", ScenePath("Sub/Deep").string(), false},
    {"Scenes\\Sub\\Deep", ScenePath("Sub/Deep").string(), false},
    {"../outside", play, true},
    {"Scenes/../../x", play, true},
    {"Scripts/Server", play, true},
    {"/tmp/x", play, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the name straight into the asset, which has the same effect as a changed sidecar.
    server->GetCurrentSceneFile()->mName = c.name;
    log.Reset();
    EXPECT_EQ(server->GetSaveTarget().ToString(), c.target);
    EXPECT_EQ(Logged("Server::GetSaveTarget: the play session's source lies outside the Scenes folder"), c.error);
  }
}

// A script that leaves enterSession out enters the play session, as true does; false
// only snapshots; anything but a boolean is refused.
TEST_F(ServerSceneSaveTest, AScriptsSaveToPlaySceneEntersTheSessionWhenToldNothing)
{
  // A server whose state has the Server table (the shell's registration is not installed).
  struct HookGuard
  {
    // The hook is process-wide, so a guard holds it: the destructor clears it even when a failed
    // ASSERT leaves the test early. The plus sign turns the lambda, which captures nothing, into a
    // plain function pointer.
    HookGuard()
    {
      SetLuaStudioHook({+[](lua_State* L, bool, bool serverSide) {
                          LuaDocClass::LuaDocBegin();
                          Server::LuaReg(L, serverSide);
                        },
                        nullptr});
    }
    ~HookGuard() { SetLuaStudioHook({}); }
  } hook;
  // The fixture's server was registered before the hook existed and has no Server table, so a new
  // one is set up with the hook in place.
  server.reset();
  server = std::make_unique<Server>();
  server->SetFolders(FilePath(Plexa()), FilePath(root / "ScriptSys"));
  server->RegisterLua();
  server->CreateScene(world);
  // The fixture's exporter was given to the server just dropped; this one needs its own.
  server->SetStaticTerrainExporter([](const std::string& path, std::string&) {
    WriteAll(path, "terrain");
    return true;
  });
  AddStaticTerrain("Level.km");
  ASSERT_TRUE(server->SaveSceneAs("Level 2"));
  const auto run = [&](const std::string& code) {
    std::string err;
    LuaState::RunResult r = server->GetLuaState()->DoScript(code, err);
    if (!err.empty()) return "<error> " + err;
    // Only a single true value counts as success; no result, or more than one, reads as false.
    return std::string(r.Count() == 1 && lua_toboolean(server->GetLuaState()->GetL(), r.Index()) ? "true" : "false");
  };
  EXPECT_EQ(run("return Server:SaveToPlayScene(false)"), "true");
  EXPECT_EQ(Current(), ScenePath("Level 2").string()) << "a snapshot only";
  EXPECT_EQ(run("return Server:SaveToPlayScene()"), "true");
  EXPECT_EQ(Current(), ScenePath("PlayScene").string());
  // 1 counts as true in a Lua condition, so this shows that the argument's type is checked and not
  // just its truth.
  EXPECT_EQ(run("return Server:SaveToPlayScene(1)").rfind("<error> ", 0), 0u);
}

TEST_F(ServerSceneSaveTest, ASnapshotAndTheAutoSaveLeaveTheSessionAsItWas)
{
  scene::VoxelData* terrain = AddStaticTerrain("Level.km");
  ASSERT_TRUE(server->SaveSceneAs("Level 2"));
  Scene().CreateObject(nullptr, "Unsaved edit")->SetSave(true);
  // Set by hand, so the checks after the snapshot can tell whether it was cleared.
  Scene().mStaticVoxelUnsaved = true;
  const std::string link = Linked(terrain);

  // Both files are written, yet the path, the terrain link and both dirty flags stay: a snapshot
  // is no save of the user's scene.
  ASSERT_TRUE(server->SaveToPlayScene(false));
  EXPECT_TRUE(fs::is_regular_file(ScenePath("PlayScene")));
  EXPECT_TRUE(fs::is_regular_file(Plexa() / "Voxels" / "Terrain" / "PlayScene Terrain.km"));
  EXPECT_EQ(Current(), ScenePath("Level 2").string());
  EXPECT_EQ(Linked(terrain), link);
  EXPECT_TRUE(Scene().mStaticVoxelUnsaved);
  EXPECT_TRUE(Scene().HasUnsavedChanges());

  server->AutoSaveScene();
  EXPECT_NE(ReadAll(ScenePath("AutoSave")).find("Unsaved edit"), std::string::npos);
  EXPECT_EQ(Current(), ScenePath("Level 2").string());
  EXPECT_TRUE(Scene().HasUnsavedChanges());

  // A failed terrain write stops the snapshot before the scene file.
  fs::remove(ScenePath("PlayScene"));
  exportError = "disk full";
  // Even with true the session is not entered, because the terrain comes before the scene file and
  // the change of the current scene.
  EXPECT_FALSE(server->SaveToPlayScene(true));
  EXPECT_TRUE(Logged("SaveToPlayScene: terrain save failed: disk full"));
  EXPECT_FALSE(fs::exists(ScenePath("PlayScene")));
  EXPECT_EQ(Current(), ScenePath("Level 2").string());
}

TEST_F(ServerSceneSaveTest, NewSceneCopiesTheTerrainAndAFailureGivesBackTheOldOne)
{
  scene::VoxelData* terrain = AddStaticTerrain("Level.km");
  const std::string oldTerrain = Linked(terrain);
  ASSERT_TRUE(server->SaveSceneAs("Level 2"));

  // No terrain: the volume is emptied and written as the new scene's own copy.
  const int clears = world.voxels.clears;
  ASSERT_TRUE(server->NewScene("Level_3", nullptr));
  EXPECT_EQ(world.voxels.clears, clears + 1);
  EXPECT_EQ(Linked(terrain), (Plexa() / "Voxels" / "Terrain" / "Level 3 Terrain.km").string());
  EXPECT_EQ(Current(), ScenePath("Level 3").string());

  // A terrain asset is loaded as the volume before the copy.
  ASSERT_TRUE(server->NewScene("Level 4", Asset(oldTerrain)));
  ASSERT_FALSE(world.voxels.loads.empty());
  EXPECT_EQ(world.voxels.loads.back(), oldTerrain);

  // A failed terrain write: link, volume and dirty flag come back, nothing else is written.
  Scene().mStaticVoxelUnsaved = true;
  // This is Level 4's own terrain file, the state the failed call has to return to.
  const std::string before = Linked(terrain);
  exportError = "disk full";
  log.Reset();
  EXPECT_FALSE(server->NewScene("Level 5", nullptr));
  EXPECT_TRUE(Logged("NewScene: could not write the terrain to Terrain/Level 5 Terrain.km: disk full"));
  EXPECT_EQ(Linked(terrain), before);
  // The volume had been emptied for the new scene before the write failed, so the old file has to
  // be loaded again.
  EXPECT_EQ(world.voxels.loads.back(), before);
  EXPECT_TRUE(Scene().mStaticVoxelUnsaved);
  EXPECT_EQ(Current(), ScenePath("Level 4").string());
  EXPECT_FALSE(fs::exists(ScenePath("Level 5")));

  // Without a static VoxelData nothing is written.
  exportError.clear();
  // With the export error cleared, the refusal below can only come from the missing component. The
  // terrain pointer must not be used from here on.
  Scene().DestroyObject(terrain->GetObject());
  EXPECT_FALSE(server->NewScene("Level 6", nullptr));
  EXPECT_TRUE(Logged("NewScene: no static VoxelData to put the terrain on"));
  EXPECT_FALSE(fs::exists(ScenePath("Level 6")));
  EXPECT_FALSE(fs::exists(Plexa() / "Voxels" / "Terrain" / "Level 6 Terrain.km"));
}


// A scene file from an older build: after the start-up's upgrade it loads with its
// static terrain linked to the voxel file's asset and the volume loaded from it.
TEST_F(ServerFilesTest, AnUpgradedLegacySceneLoadsWithItsTerrain)
{
  const std::string id = "66666666666666666666666666666666";
  const fs::path voxels = Plexa() / "Voxels";
  WriteAll(voxels / "Terrain1.km", "volume");
  WriteAll(voxels / "Terrain1.km.qva", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<file>Terrain1.km</file>"
                                       "\n\t<name>Terrain1</name>\n\t<id>" + id +
                                         "</id>\n\t<type>VoxelFile</type>\n</kelvane>\n");
  // The old scene names its terrain just "Terrain1", and this sidecar without the .km part ties
  // that name to the id of the voxel file.
  WriteAll(voxels / "Terrain1.qva", "<kelvane><id>" + id + "</id></kelvane>");
  Assets::Get().UpdateAssetAtPath((voxels / "Terrain1.km").string(), 1, std::string(), Guid(), false);
  const fs::path scene = Plexa() / "Scenes" / "InitScene.keScene";
  // The old form keeps the terrain as a component of type StaticVoxelData with a file name, where
  // a current scene links to an asset.
  WriteAll(scene, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<Scene>\n\t\t<Objects>\n"
                  "\t\t\t<Name>Root</Name>\n\t\t\t<Save>true</Save>\n\t\t\t<ChildObjects>\n\t\t\t\t<v>\n"
                  "\t\t\t\t\t<Name>World</Name>\n\t\t\t\t\t<Save>true</Save>\n\t\t\t\t\t<Components>\n"
                  "\t\t\t\t\t\t<v type=\"StaticVoxelData\">\n\t\t\t\t\t\t\t<File>Terrain1</File>\n"
                  "\t\t\t\t\t\t</v>\n\t\t\t\t\t</Components>\n\t\t\t\t</v>\n\t\t\t</ChildObjects>\n"
                  "\t\t</Objects>\n\t</Scene>\n</kelvane>\n");
  Assets::Get().UpdateAssetAtPath(scene.string(), 1, std::string(), Guid(), false);

  // The upgrade works on the files, so it must run before LoadPlexa reads the scene.
  UpgradeLegacyStaticVoxelData(FilePath(Plexa()));
  server->LoadPlexa();
  scene::VoxelData* terrain = Scene().FindStaticVoxelData();
  ASSERT_TRUE(terrain);
  EXPECT_EQ(terrain->GetObject()->GetName(), "World");
  ASSERT_TRUE(terrain->GetAsset());
  EXPECT_EQ(terrain->GetAsset()->mId, Guid::FromString(id));
  // Searches the whole list, since the load of this file need not be the last one.
  EXPECT_NE(std::find(world.voxels.loads.begin(), world.voxels.loads.end(), (voxels / "Terrain1.km").string()),
            world.voxels.loads.end());
}


// The sample plexa's editor tools prefab is this writer's output (KE_WRITE_SAMPLE_PREFAB=
// <plexa folder> writes it there as "Editor/Editor Tools.kePrefab"; the sample-plexa
// tooling writes its sidecar with the fixed id), and the server inserts the shipped file.
TEST_F(ServerFilesTest, TheShippedEditorToolsPrefabIsTheWritersOutput)
{
  const fs::path shipped = fs::path(KE_SOURCE_ROOT) / "Data" / "Sdk" / "Plexa" / "Editor" / "Editor Tools.kePrefab";
  std::shared_ptr<scene::Object> tools = Scene().CreateObject(nullptr, "Editor Tools");
  tools->SetSave(true);
  const fs::path written = root / "out" / "Editor Tools.kePrefab";
  fs::create_directories(written.parent_path());
  ASSERT_TRUE(server->SavePrefabFile(tools.get(), FilePath(written)));
  // The copy comes before the comparison, so a run that points the variable at the shipped folder
  // renews the file and then compares with the new one.
  if (const char* out = std::getenv("KE_WRITE_SAMPLE_PREFAB")) {
    fs::create_directories(fs::path(out) / "Editor");
    fs::copy_file(written, fs::path(out) / "Editor" / "Editor Tools.kePrefab", fs::copy_options::overwrite_existing);
  }
  // Byte for byte, so a change in the writer's layout shows up here and asks for the shipped file
  // to be written again.
  EXPECT_EQ(ReadAll(written), ReadAll(shipped));
  EXPECT_NE(ReadAll(shipped.string() + ".qva").find(std::string("<id>") + kToolsId + "</id>"), std::string::npos);

  Scene().Reset(true);
  const fs::path local = Plexa() / "Editor" / "Editor Tools.kePrefab";
  // Replaces the small tools prefab from SetUp, so the insertion below works on the shipped file.
  fs::copy_file(shipped, local, fs::copy_options::overwrite_existing);
  fs::copy_file(shipped.string() + ".qva", local.string() + ".qva", fs::copy_options::overwrite_existing);
  Assets::Get().UpdateAssetAtPath(local.string(), 3, std::string(), Guid(), false);
  // Created before the tools, which still have to end up in front of it.
  Scene().CreateObject(nullptr, "Other")->SetSave(true);
  server->InsertEditorTools(false);
  EXPECT_EQ(Children(), (std::vector<std::string>{"Editor Tools", "Other"}));
}


// Set voxels of the occupancy layer at a level (level-0 units) in manager.
uint64_t CountVoxels(const ke::database::ILayerManager& manager, uint32_t level)
{
  // A manager without this layer gives a count of 0.
  ke::database::ILayer* volume = manager.FindLayer("volume", ke::database::kMatchWord);
  uint64_t total = 0;
  for (uint32_t i = 0; volume && i < volume->GetLodCount(); ++i) {
    ke::database::LayerLod* lod = volume->GetLod(i);
    // The layer holds several levels of detail, and only the one asked for counts.
    if (!lod || lod->GetLevel() != level) continue;
    ke::database::ReadBtIterator it;
    lod->ReadBtIterator(it, false);
    for (; it.IsValid(); it.Next()) {
      // Entries that do not exist or carry no mask add nothing.
      if (!it.Exists() || !it.GetMask()) continue;
      for (int w = 0; w < 8; ++w) {
        uint64_t word;
        // The mask is 64 bytes with one bit for each of 512 voxels. It is read as eight 64-bit
        // words, and copying avoids any demand on its alignment.
        std::memcpy(&word, it.GetMask() + 8 * w, 8);
        total += uint64_t(std::popcount(word));
      }
    }
  }
  return total;
}

// The real static-terrain write: the common collection exported as an encoded voxel
// scene file beside the target, renamed over it, registered and linked.
TEST_F(ServerSceneSaveTest, TheStaticTerrainIsTheCommonCollectionsExport)
{
  server->SetStaticTerrainExporter(nullptr);
  scene::VoxelData* terrain = AddStaticTerrain("Level.km");
  std::string error;
  _KmVPlotterHead* const before = KmGetProjCore()->mHeads.mCount > 0 ? KmGetProjCore()->mHeads.mHeads[0] : nullptr;
  // Another test in the same process may have set up the collection already, so the refusal is
  // tried only when there is none.
  if (!before) {
    EXPECT_FALSE(server->WriteStaticTerrain("Terrain/None Terrain.km", error));
    EXPECT_EQ(error, "the common collection is not set up");
    EXPECT_FALSE(fs::exists(Plexa() / "Voxels" / "Terrain" / "None Terrain.km"));
  }

  scene::test::InstalledCollection common(0, "common");
  // Three separate voxels at level 3, and exactly this count has to come back from the file.
  for (const int x : {0, 8, 64}) common.Set(3, x, 0, 0);
  Scene().mStaticVoxelUnsaved = true;
  const AssetPtr written = server->WriteStaticTerrain("Terrain/Level Terrain.km", error);
  ASSERT_TRUE(written) << error;
  const fs::path file = Plexa() / "Voxels" / "Terrain" / "Level Terrain.km";
  EXPECT_EQ(written->mFilePath, file.string());
  EXPECT_EQ(Linked(terrain), file.string());
  EXPECT_FALSE(Scene().mStaticVoxelUnsaved);
  std::unique_ptr<ke::database::LayerManager> imported = ke::database::LayerManager::CreateInMemory(13);
  // Reading the file back into an empty manager proves its content, not just that a file appeared.
  ASSERT_TRUE(ke::database::ImportSceneFile(*imported, file.c_str(), static_cast<Box3<int>*>(nullptr), nullptr));
  EXPECT_EQ(CountVoxels(*imported, 3), 3u);
  // The export goes through a file beside the target, and none with ".tmp" in its name may remain
  // once it has been renamed.
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

} // namespace
} // namespace ke::studio
