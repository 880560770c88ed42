// The "VoxelData" and "VoxelDataParams" script classes: type entries, server-only
// setters, conversions, destroyed components and the save paths' folder rule.
#include "ScriptApiTestUtil.h"

#include "Core/Asset/Asset.h"
#include "VoxelTestSupport.h"

#include "Core/Asset/Assets.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Scene/VoxelDataResource.h"
#include "TLogStream.h"

#include <bit>
#include <chrono>
#include <cstring>

#include <climits>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace ke::scene::test {
namespace {

// The fixture gives each test a server scene and a client scene, with one voxel data component in
// each. Scripts reach them as the Lua globals `vd` (server) and `cvd` (client), so a single chunk
// can compare the two sides.
class VoxelDataScriptTest : public ScriptApiTest
{
protected:
  void SetUp() override
  {
    ScriptApiTest::SetUp();
    // The process id in the name keeps test processes running at the same time out of each other's
    // folders.
    mDir = std::filesystem::temp_directory_path() / ("ke_vd_script_" + std::to_string(::getpid()));
    std::filesystem::create_directories(mDir / "plexa/Voxels/sub");
    std::filesystem::create_directories(mDir / "outside");
    std::ofstream(mDir / "plexa/Voxels/Rock.KM") << "x";
    std::ofstream(mDir / "plexa/Voxels/Rock.vox.km") << "x";
    // A directory that carries the voxel file ending: it must count neither as an existing file
    // nor as a target to write to.
    std::filesystem::create_directories(mDir / "plexa/Voxels/Dir.km");
    // The text of a path such as "link/x" looks harmless; following the link on disk shows that it
    // ends in "outside".
    std::filesystem::create_directory_symlink(mDir / "outside", mDir / "plexa/Voxels/link");
    server->SetFolders(FilePath((mDir / "plexa").string()), FilePath());
    Bind("vd", *server);
    Bind("cvd", *client);
  }
  void TearDown() override
  {
    // Objects go before the folder does, so no component is left linked to a removed file.
    // `remove_all` deletes the symlink itself and does not follow it.
    lua_settop(L, 0);
    server->ForceDestroyAllObjects();
    client->ForceDestroyAllObjects();
    std::filesystem::remove_all(mDir);
  }
  // Creates a top-level object with the component, tells the scene about it and stores its script
  // value as a global. `PushToLua` leaves that value on the stack and `lua_setglobal` pops it, so
  // the stack is balanced afterwards.
  VoxelData* Bind(const char* name, Scene& scene)
  {
    auto* vd = static_cast<VoxelData*>(scene.CreateObject(nullptr, name)->AddVoxelData().get());
    scene.OnVoxelDataChanged(vd);
    vd->PushToLua(L);
    lua_setglobal(L, name);
    return vd;
  }
  // Reads the first child of the root, which is the object made in `SetUp`. Call it only while
  // that object exists: after `ForceDestroyAllObjects` there is no such child to index.
  VoxelData& Server() { return *static_cast<VoxelData*>(server->GetRootObject()->mChildren[0]->GetVoxelData()); }
  VoxelData& Client() { return *static_cast<VoxelData*>(client->GetRootObject()->mChildren[0]->GetVoxelData()); }

  std::filesystem::path mDir;
  // Both scenes are built with the fixture object, before `SetUp` runs, which is why `SetUp` can
  // set folders and bind components straight away.
  ScenePtr server = MakeScene("ServerScene");
  ScenePtr client = MakeScene("ClientScene");
};

TEST_F(VoxelDataScriptTest, ClassesPropertiesAndConversions)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  // `Run` returns the error text, so an empty string means that each assert held. The lines build
  // on one another: a bias of 7 is limited to 5 and -9 to -5, turning prioritizeLod on makes the
  // bias read 5, and turning it off gives 0, not the earlier -5.
  EXPECT_EQ(Run("assert(VoxelData.ketype == 706 and VoxelData.ketypestr == 'VoxelData')\n"
                "assert(VoxelDataParams.ketype == 712 and VoxelDataParams.ketypestr == 'VoxelDataParams')\n"
                "vd.lodBias = 7; assert(vd.lodBias == 5)\n"
                "vd.lodBias = -9; assert(vd.lodBias == -5 and vd.prioritizeLod == false)\n"
                "vd.prioritizeLod = true; assert(vd.prioritizeLod and vd.lodBias == 5)\n"
                "vd.prioritizeLod = false; assert(vd.lodBias == 0)\n"
                "vd.tintColor = Vec3(1, 0, 0)\n"
                "vd.outline = true; cvd.outline = true; assert(vd.outline and cvd.outline)\n"
                "local s = vd.size; assert(s.x == 0 and s.y == 0 and s.z == 0)\n"
                "local c, z = vd:GetAABounds(); assert(c.x == 0 and z.z == 0)\n"
                "local bc, r, bs = vd:GetBounds(); assert(r.w == 1 and r.x == 0 and bs.y == 0)\n"
                "vd:Mirror(Vec3(0, 0, 0), Vec3(0, 1, 0))\n"
                "assert(vd.contentVersion == 0 and vd.isSaved == false and vd.data == nil)\n"
                "assert(vd == vd and vd ~= cvd and vd.asset == nil and not vd.assetMissing)\n"
                "vd.enabled = false; assert(vd.active == false)"),
            "");
  // Without arguments the constructor returns nil instead of raising; the cases further down show
  // that a number or a string argument does raise.
  EXPECT_EQ(Run("assert(VoxelDataResource.new() == nil and VoxelDataResource() == nil)"), "");
  // "Duplicate" is documented and left unbound: the check above accepts exactly that.
  const auto& classes = LuaDocClass::ClassList();
  const auto resource = std::find_if(classes.begin(), classes.end(),
                                     [](const LuaDocClass& c) { return c.name == "VoxelDataResource"; });
  ASSERT_NE(resource, classes.end());
  const auto duplicate = std::find_if(resource->functions.begin(), resource->functions.end(),
                                      [](const LuaDocFunction& f) { return f.name == "Duplicate"; });
  ASSERT_NE(duplicate, resource->functions.end());
  EXPECT_EQ(duplicate->description, "Creates a duplicate of the voxel data resource.");
  EXPECT_EQ(duplicate->returns, std::vector<std::string>{"VoxelDataResource"});
  // `rawget` looks in the class table itself and bypasses its metatable, so a fallback for unknown
  // names can neither answer nor raise here.
  EXPECT_EQ(Run("assert(rawget(VoxelDataResource, 'Duplicate') == nil)"), "");
  Server().mResource.reset(); // without a resource there is nothing unsaved
  EXPECT_EQ(Run("assert(vd.isSaved and vd.contentVersion == 0)"), "");
  // The script assigned Vec3(1, 0, 0): the three colour parts add up to 1, and the alpha that a
  // Vec3 lacks was filled in as 1.
  const Colorf& tint = Server().mTintColor;
  EXPECT_EQ(tint.r + tint.g + tint.b, 1.0f);
  EXPECT_EQ(tint.a, 1.0f);

  struct Case
  {
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"VoxelData.new()", ""},
      {"VoxelDataParams.new()", ""},
      {"VoxelDataResource.new(5)", "expected a"},
      {"VoxelDataResource.new('Terrain.km')", "expected a"},
      {"vd.tintColor = 5", "expected Color, Vec4 or Vec3"},
      {"vd:Mirror(5, Vec3(0, 1, 0))", "expected Vec3, Vec4 or Color"},
      {"vd.size = Vec3(1, 1, 1)", ""},
      {"vd.data = 1", "cannot set (new_index)"}, // documented, not bound
      {"cvd.lodBias = 2", "VoxelData.lodBias: not available on the client - set it on the server. Only the server "
                          "applies it, and the value is not replicated to clients, so setting it here would be "
                          "stored and never used."},
      {"cvd.prioritizeLod = true", "VoxelData.prioritizeLod: not available on the client"},
      {"cvd.tintColor = Color(1, 1, 1, 1)", "VoxelData.tintColor: not available on the client"},
      {"cvd:Save()", "VoxelData::Save: Not a server scene"},
      {"cvd:SaveAs('Rock', true)", "VoxelData::SaveAs: Not a server scene"},
      {"cvd:SaveAsFileExists('Rock')", "VoxelData::SaveAsFileExists: Not a server scene"},
  };
  for (const Case& c : cases) ExpectError(c.code, c.error);
  // The refused client setters must not have stored anything: the bias is still the default 0
  // rather than 2, and the alpha still 0 rather than 1.
  EXPECT_EQ(Client().mLodBias, 0.0f);
  EXPECT_EQ(Client().mTintColor.a, 0.0f);
}

// The Lua global outlives the component it stands for. Some properties then raise, while others
// fall back to a neutral answer such as a zero size, a nil asset or "saved".
TEST_F(VoxelDataScriptTest, DestroyedComponentAnswersOnlyWhatNeedsNoComponent)
{
  server->ForceDestroyAllObjects();
  for (const char* code : {"return vd.save", "vd.static = true", "return vd.isLoaded", "return vd:GetBounds()",
                           "vd.lodBias = 1", "return vd.syncToClients"})
    ExpectError(code, "Component is destroyed");
  EXPECT_EQ(Run("assert(vd.size.x == 0 and vd.asset == nil and vd.assetMissing == false and vd.contentVersion == 0 "
                "and vd.isSaved)"),
            "");
  // The component did belong to the server, yet once destroyed it gets the same refusal as a
  // client's component.
  ExpectError("vd:Save()", "VoxelData::Save: Not a server scene");
}

TEST_F(VoxelDataScriptTest, ScriptPathsStayInsideTheVoxelsFolder)
{
  // This pointer doubles as the marker for refused paths. The loop compares addresses, not text,
  // so a refused case has to use this very constant and not a copy of its wording.
  const char* kOutside = "Path is outside the Voxels folder";
  struct Case
  {
    const char* path;
    const char* resolvedOrError; // the path below the plexa folder, or the error
  };
  // The ending is added unless the path already has it in either case, so "Rock.vox" becomes
  // "Rock.vox.km" but "Rock.KM" stays. Folders need not exist yet, as "new/deeper/x" shows. Dot
  // segments and empty segments are refused even where the result would lie inside, as with "./x"
  // and "sub//x".
  const Case cases[] = {
      {"Rock", "Voxels/Rock.km"},
      {"Rock.KM", "Voxels/Rock.KM"},
      {"Rock.vox", "Voxels/Rock.vox.km"},
      {"sub/new", "Voxels/sub/new.km"},
      {"new/deeper/x", "Voxels/new/deeper/x.km"},
      {"../x", kOutside},
      {"sub/../../x", kOutside},
      {"./x", kOutside},
      {"sub//x", kOutside},
      {"sub/", kOutside},
      {"", kOutside},
      {"/etc/passwd", kOutside},
      {"link/x", kOutside}, // a link inside the folder that leads out of it
      {"sub\\..\\..\\x", kOutside},
  };
  // Two prefixes are needed because the two resolvers answer differently: `ResolveVoxelFilePath`
  // keeps the folder as it was set, while `ResolveScriptPath` returns it with links resolved. They
  // differ where the temporary directory is itself reached through a link.
  const std::string plexa = FilePath((mDir / "plexa").string()).ToString() + "/";
  char real[PATH_MAX];
  ASSERT_NE(::realpath((mDir / "plexa").c_str(), real), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string full;
    const bool ok = VoxelDataResource::ResolveScriptPath(*server, c.path, full);
    if (c.resolvedOrError == kOutside) {
      EXPECT_FALSE(ok);
      // Lua's long brackets take backslashes literally, so the path with "\\" separators reaches
      // `SaveAs` unchanged instead of being read as escape sequences.
      ExpectError(std::string("vd:SaveAs([[") + c.path + "]], true)", std::string("VoxelData::SaveAs: ") + kOutside);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(full, std::string(real) + "/" + c.resolvedOrError);
      EXPECT_EQ(VoxelDataResource::ResolveVoxelFilePath(*server, c.path), plexa + c.resolvedOrError);
    }
  }
  // 'Rock' becomes Rock.km, which is a different file from Rock.KM, so this relies on a
  // case-sensitive file system. 'Dir' finds only a directory. Refusing to overwrite is an ordinary
  // nil result, not an error.
  EXPECT_EQ(Run("assert(vd:SaveAsFileExists('Rock.KM') and vd:SaveAsFileExists('Rock.vox'))\n"
                "assert(not vd:SaveAsFileExists('Rock') and not vd:SaveAsFileExists('Dir'))\n"
                "assert(vd:SaveAs('Rock.vox', false) == nil)"),
            "");
  ExpectError("vd:SaveAs('Dir', true)", "VoxelData::SaveAs: Path is a directory");
  // This path would lead back into the folder, but the ".." alone gets it refused. The message
  // names `SaveAs` although `SaveAsFileExists` was called.
  ExpectError("vd:SaveAsFileExists('../Voxels/Rock.KM')", "VoxelData::SaveAs: " + std::string(kOutside));
  // The static volume's save goes through the scene's voxel database.
  Server().mStatic = 1;
  ExpectError("vd:SaveAs('Rock', true)", "VoxelData::SaveAs: voxel DB not available in this build");
  // "link/x" would have written here had the link been followed.
  EXPECT_FALSE(std::filesystem::exists(mDir / "outside/x.km"));
}

TEST_F(VoxelDataScriptTest, SaveUsesTheLinkedFileBelowTheVoxelsFolder)
{
  ExpectError("vd:Save()", "VoxelData::Save: no asset linked - pick a target with SaveAs(path) first");
  auto asset = std::make_shared<Asset>();
  asset->mType = VoxelData::kVoxelFileType;
  asset->mId = Guid(3, 4);
  // The component shares this asset object, so the later changes to its path take effect without
  // linking it again.
  asset->mFilePath = (mDir / "outside/a.km").string();
  Server().SetAssetLink(asset);
  ExpectError("vd:Save()", "VoxelData::Save: linked asset is outside the plexa Voxels folder - use SaveAs(path): " +
                               asset->mFilePath);
  asset->mFilePath = server->GetVoxelsFolder().ToString();
  // The Voxels folder itself does not count as a file inside it.
  ExpectError("vd:Save()", "VoxelData::Save: linked asset is outside the plexa Voxels folder");
  // Inside the folder the save overwrites the linked file (the write itself reports back).
  asset->mFilePath = server->GetVoxelsFolder().ToString() + "/Rock.KM";
  ExpectError("vd:Save()", "VoxelData::SaveAs: Failed to save voxel data resource");
  // A failed save leaves the link as it was.
  EXPECT_EQ(Server().mVoxelFile.mId, asset->mId);
}

// Set voxels of the occupancy layer's level (level-0 units) in manager.
uint64_t CountVoxels(const ke::database::ILayerManager& manager, uint32_t level)
{
  // If the manager has no such layer, the loop below does not run and the count is 0.
  ke::database::ILayer* volume = manager.FindLayer("volume", ke::database::kMatchWord);
  uint64_t total = 0;
  for (uint32_t i = 0; volume && i < volume->GetLodCount(); ++i) {
    ke::database::LayerLod* lod = volume->GetLod(i);
    // Levels are matched by what the entry reports, not by its index, since the two need not be
    // equal.
    if (!lod || lod->GetLevel() != level) continue;
    ke::database::ReadBtIterator it;
    lod->ReadBtIterator(it, false);
    for (; it.IsValid(); it.Next()) {
      if (!it.Exists() || !it.GetMask()) continue;
      // A block's mask is 64 bytes, or 512 voxel bits, read as eight words. `memcpy` avoids
      // assuming that the bytes are aligned for a 64-bit read. A word with the value 5 adds 2 to
      // the total.
      for (int w = 0; w < 8; ++w) {
        uint64_t word;
        std::memcpy(&word, it.GetMask() + 8 * w, 8);
        total += uint64_t(std::popcount(word));
      }
    }
  }
  return total;
}

TEST_F(VoxelDataScriptTest, SaveAsWritesTheAtlasContentAndRelinks)
{
  InstalledCollection atlas(3, "atlas");
  InstalledCollection impex(1, "impex");
  FakeVoxels voxels;
  int setups = 0;
  // The save sets up the impex collection through this callback. Resetting it there means the
  // export starts empty, and the counter later proves that this happened exactly once.
  voxels.onSetupCollection = [&](int32_t id, int32_t) {
    ++setups;
    if (id == 1) impex.Reset("impex");
  };
  server->SetVoxelContext(&voxels);
  ASSERT_TRUE(Assets::Get().AddSource((mDir / "plexa").string(), "Plexa-Server", false, false, true, false));

  // Level-3 voxels (8 level-0 voxels wide) around the resource's atlas position.
  const int p[3] = {128, 64, 0};
  for (const auto& v : {std::array<int, 3>{0, 0, 0}, {8, 0, 0}, {0, 8, 16}, {200, 0, 0}})
    atlas.Set(3, p[0] + v[0], p[1] + v[1], p[2] + v[2]);
  std::shared_ptr<VoxelDataResource> resource = Server().mResource;
  ASSERT_TRUE(resource);
  resource->mTerminalVoxelLod = 3;
  std::copy(p, p + 3, resource->mAtlasPosition);
  // The voxels were put into the atlas directly, so the region to scan is marked by hand. Its
  // maximum is exclusive and covers the furthest voxel's full width of 8: 200 + 8 = 208 in x, 8 +
  // 8 = 16 in y and 16 + 8 = 24 in z.
  resource->mModifiedRegion.min[0] = p[0], resource->mModifiedRegion.min[1] = p[1];
  resource->mModifiedRegion.min[2] = p[2];
  resource->mModifiedRegion.max[0] = p[0] + 208, resource->mModifiedRegion.max[1] = p[1] + 16;
  resource->mModifiedRegion.max[2] = p[2] + 24;

  EXPECT_EQ(Run("local a = vd:SaveAs('Rock', false)\n"
                "assert(a ~= nil and vd.isSaved)\n"),
            "");
  const std::filesystem::path file = mDir / "plexa/Voxels/Rock.km";
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(setups, 1);
  // The file is read back into a separate manager, so the count comes from what was written and
  // not from the impex collection still in memory.
  std::unique_ptr<ke::database::LayerManager> imported = ke::database::LayerManager::CreateInMemory(13);
  ASSERT_TRUE(ke::database::ImportSceneFile(*imported, file.c_str(), static_cast<Box3<int>*>(nullptr), nullptr));
  EXPECT_EQ(resource->GetVolume(), 4u);
  EXPECT_EQ(CountVoxels(*imported, 3), 4u);
  // Relinked to the written file's asset, the same resource (no reload).
  std::shared_ptr<Asset> linked = Server().GetAsset();
  ASSERT_TRUE(linked);
  EXPECT_EQ(FilePath(linked->mFilePath).ToString(), FilePath(file.string()).ToString());
  EXPECT_EQ(Server().mResource, resource);

  // The written file now exists: refused without overwrite, replaced with it.
  const auto written = std::filesystem::last_write_time(file);
  // Moving the time back an hour makes a rewrite visible even if it falls within the same clock
  // tick as the first save.
  std::filesystem::last_write_time(file, written - std::chrono::hours(1));
  EXPECT_EQ(Run("assert(vd:SaveAs('Rock', false) == nil)\nassert(vd:SaveAs('Rock', true) ~= nil)"), "");
  EXPECT_GT(std::filesystem::last_write_time(file), written - std::chrono::hours(1));

  // A read-only resource writes nothing and stays unsaved.
  resource->mReadOnly = 1;
  // The earlier save marked the resource as saved; without clearing that, the check below could
  // not tell whether the refused save had set it.
  resource->mSaved = 0;
  ExpectError("vd:SaveAs('Other', true)", "VoxelData::SaveAs: Failed to save voxel data resource");
  EXPECT_FALSE(std::filesystem::exists(mDir / "plexa/Voxels/Other.km"));
  EXPECT_FALSE(resource->IsSaved());
  // `voxels` is a local that dies before `TearDown` destroys the scene's objects, so the scene
  // must let go of it first. The asset sources are shared by the whole process and would otherwise
  // reach into later tests.
  server->SetVoxelContext(nullptr);
  Assets::Get().RemoveAllSources();
}


// The saved file holds the colours as 4-bit cells only; layers the impex lacks are passed
// over without a line in the text log.
TEST_F(VoxelDataScriptTest, SaveKeepsOnlyTheCompressedColours)
{
  InstalledCollection atlas(3, "atlas");
  InstalledCollection impex(1, "impex");
  auto addColourLayers = [](InstalledCollection& c) {
    c.head->CreateLayer("rend/color32", 0, 6, 15, 4, 1);
    c.head->CreateLayer("rend/color4", 0, 6, 12, 4, 1);
  };
  addColourLayers(atlas);
  atlas.head->CreateLayer("rend/n16", 0, 6, 22, 4, 1); // no impex counterpart
  FakeVoxels voxels;
  // `Reset` comes first and the layers are added after it, so the impex has both colour layers
  // when the export begins. An empty color32 in the file is therefore not due to a missing
  // destination.
  voxels.onSetupCollection = [&](int32_t id, int32_t) {
    if (id != 1) return;
    impex.Reset("impex");
    addColourLayers(impex);
  };
  server->SetVoxelContext(&voxels);
  ASSERT_TRUE(Assets::Get().AddSource((mDir / "plexa").string(), "Plexa-Server", false, false, true, false));

  const ke::database::ILayer* c32 =
      atlas.manager->GetLayerSafe(atlas.manager->FindLayerId("rend/color32", ke::database::kMatchExact));
  ASSERT_TRUE(c32);
  const int p[3] = {128, 64, 0};
  atlas.Set(3, p[0], p[1], p[2]);
  // The colour goes to the same position and level as the occupancy voxel above, so the export
  // meets a voxel that has both.
  KmWriteVoxel32(*c32->GetLod(3), {p[0], p[1], p[2]}, 0x3FF003FFu);
  std::shared_ptr<VoxelDataResource> resource = Server().mResource;
  ASSERT_TRUE(resource);
  resource->mTerminalVoxelLod = 3;
  std::copy(p, p + 3, resource->mAtlasPosition);

  std::string text;
  const TLogConsoleWriter oldWriter = gLog.mConsoleWriter;
  const uint32_t oldFlags = gLog.mFlags;
  // The console writer is a plain function pointer, so the lambda may not capture. A static
  // pointer gives it a way to reach the local string.
  static std::string* sink = nullptr;
  sink = &text;
  gLog.mConsoleWriter = [](const char* t) { *sink += t; };
  gLog.mFlags |= TLogStream::kConsoleOutput;
  // The result is kept and checked only after the log settings are back, so the writer never
  // outlives `text` and a failure report does not end up in it.
  const std::string error = Run("assert(vd:SaveAs('Painted', false) ~= nil)");
  gLog.mConsoleWriter = oldWriter;
  gLog.mFlags = oldFlags;
  EXPECT_EQ(error, "");
  EXPECT_EQ(text.find("Warning: Destination layer doesn't exist"), std::string::npos) << text;

  std::unique_ptr<ke::database::LayerManager> imported = ke::database::LayerManager::CreateInMemory(13);
  ASSERT_TRUE(ke::database::ImportSceneFile(*imported, (mDir / "plexa/Voxels/Painted.km").c_str(),
                                            static_cast<Box3<int>*>(nullptr), nullptr));
  const ke::database::ILayer* saved32 =
      imported->GetLayerSafe(imported->FindLayerId("rend/color32", ke::database::kMatchExact));
  const ke::database::ILayer* saved4 =
      imported->GetLayerSafe(imported->FindLayerId("rend/color4", ke::database::kMatchExact));
  ASSERT_TRUE(saved4);
  EXPECT_GT(saved4->GetBtCount(3), 0u);
  // The file may either lack the color32 layer or hold it without blocks; both mean that no full
  // colours were saved.
  if (saved32) {
    for (uint32_t lod = 0; lod < saved32->GetLodCount(); ++lod) EXPECT_EQ(saved32->GetBtCount(lod), 0u) << lod;
  }
  server->SetVoxelContext(nullptr);
  Assets::Get().RemoveAllSources();
}

} // namespace
} // namespace ke::scene::test
