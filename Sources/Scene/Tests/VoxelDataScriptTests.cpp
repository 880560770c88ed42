// The "VoxelData" and "VoxelDataParams" script classes: type entries, server-only
// setters, conversions, destroyed components and the save paths' folder rule.
#include "ScriptApiTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Scene/VoxelDataResource.h"

#include <climits>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace ke::scene::test {
namespace {

class VoxelDataScriptTest : public ScriptApiTest
{
protected:
  void SetUp() override
  {
    ScriptApiTest::SetUp();
    mDir = std::filesystem::temp_directory_path() / ("ke_vd_script_" + std::to_string(::getpid()));
    std::filesystem::create_directories(mDir / "plexa/Voxels/sub");
    std::filesystem::create_directories(mDir / "outside");
    std::ofstream(mDir / "plexa/Voxels/Rock.KM") << "x";
    std::ofstream(mDir / "plexa/Voxels/Rock.vox.km") << "x";
    std::filesystem::create_directories(mDir / "plexa/Voxels/Dir.km");
    std::filesystem::create_directory_symlink(mDir / "outside", mDir / "plexa/Voxels/link");
    server->SetFolders(FilePath((mDir / "plexa").string()), FilePath());
    Bind("vd", *server);
    Bind("cvd", *client);
  }
  void TearDown() override
  {
    lua_settop(L, 0);
    server->ForceDestroyAllObjects();
    client->ForceDestroyAllObjects();
    std::filesystem::remove_all(mDir);
  }
  VoxelData* Bind(const char* name, Scene& scene)
  {
    auto* vd = static_cast<VoxelData*>(scene.CreateObject(nullptr, name)->AddVoxelData().get());
    scene.OnVoxelDataChanged(vd);
    vd->PushToLua(L);
    lua_setglobal(L, name);
    return vd;
  }
  VoxelData& Server() { return *static_cast<VoxelData*>(server->GetRootObject()->mChildren[0]->GetVoxelData()); }
  VoxelData& Client() { return *static_cast<VoxelData*>(client->GetRootObject()->mChildren[0]->GetVoxelData()); }

  std::filesystem::path mDir;
  ScenePtr server = MakeScene("ServerScene");
  ScenePtr client = MakeScene("ClientScene");
};

TEST_F(VoxelDataScriptTest, ClassesPropertiesAndConversions)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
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
  Server().mResource.reset(); // without a resource there is nothing unsaved
  EXPECT_EQ(Run("assert(vd.isSaved and vd.contentVersion == 0)"), "");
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
      {"vd.tintColor = 5", "expected Color, Vec4 or Vec3"},
      {"vd:Mirror(5, Vec3(0, 1, 0))", "expected Vec3, Vec4 or Color"},
      {"vd.size = Vec3(1, 1, 1)", ""},
      {"vd.data = 1", ""},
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
  EXPECT_EQ(Client().mLodBias, 0.0f);
  EXPECT_EQ(Client().mTintColor.a, 0.0f);
}

TEST_F(VoxelDataScriptTest, DestroyedComponentAnswersOnlyWhatNeedsNoComponent)
{
  server->ForceDestroyAllObjects();
  for (const char* code : {"return vd.save", "vd.static = true", "return vd.isLoaded", "return vd:GetBounds()",
                           "vd.lodBias = 1", "return vd.syncToClients"})
    ExpectError(code, "Component is destroyed");
  EXPECT_EQ(Run("assert(vd.size.x == 0 and vd.asset == nil and vd.assetMissing == false and vd.contentVersion == 0 "
                "and vd.isSaved)"),
            "");
  ExpectError("vd:Save()", "VoxelData::Save: Not a server scene");
}

TEST_F(VoxelDataScriptTest, ScriptPathsStayInsideTheVoxelsFolder)
{
  const char* kOutside = "Path is outside the Voxels folder";
  struct Case
  {
    const char* path;
    const char* resolvedOrError; // the path below the plexa folder, or the error
  };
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
  const std::string plexa = FilePath((mDir / "plexa").string()).ToString() + "/";
  char real[PATH_MAX];
  ASSERT_NE(::realpath((mDir / "plexa").c_str(), real), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string full;
    const bool ok = VoxelDataResource::ResolveScriptPath(*server, c.path, full);
    if (c.resolvedOrError == kOutside) {
      EXPECT_FALSE(ok);
      ExpectError(std::string("vd:SaveAs([[") + c.path + "]], true)", std::string("VoxelData::SaveAs: ") + kOutside);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(full, std::string(real) + "/" + c.resolvedOrError);
      EXPECT_EQ(VoxelDataResource::ResolveVoxelFilePath(*server, c.path), plexa + c.resolvedOrError);
    }
  }
  EXPECT_EQ(Run("assert(vd:SaveAsFileExists('Rock.KM') and vd:SaveAsFileExists('Rock.vox'))\n"
                "assert(not vd:SaveAsFileExists('Rock') and not vd:SaveAsFileExists('Dir'))\n"
                "assert(vd:SaveAs('Rock.vox', false) == nil)"),
            "");
  ExpectError("vd:SaveAs('Dir', true)", "VoxelData::SaveAs: Path is a directory");
  ExpectError("vd:SaveAsFileExists('../Voxels/Rock.KM')", "VoxelData::SaveAsFileExists: " + std::string(kOutside));
  // The static volume's save goes through the scene's voxel database.
  Server().mStatic = 1;
  ExpectError("vd:SaveAs('Rock', true)", "VoxelData::SaveAs: voxel DB not available in this build");
  EXPECT_FALSE(std::filesystem::exists(mDir / "outside/x.km"));
}

TEST_F(VoxelDataScriptTest, SaveUsesTheLinkedFileBelowTheVoxelsFolder)
{
  ExpectError("vd:Save()", "VoxelData::Save: no asset linked - pick a target with SaveAs(path) first");
  auto asset = std::make_shared<Asset>();
  asset->mType = VoxelData::kVoxelFileType;
  asset->mId = Guid(3, 4);
  asset->mFilePath = (mDir / "outside/a.km").string();
  Server().SetAssetLink(asset);
  ExpectError("vd:Save()", "VoxelData::Save: linked asset is outside the plexa Voxels folder - use SaveAs(path): " +
                               asset->mFilePath);
  asset->mFilePath = server->GetVoxelsFolder().ToString();
  ExpectError("vd:Save()", "VoxelData::Save: linked asset is outside the plexa Voxels folder");
  // Inside the folder the save overwrites the linked file (the write itself reports back).
  asset->mFilePath = server->GetVoxelsFolder().ToString() + "/Rock.KM";
  ExpectError("vd:Save()", "VoxelData::SaveAs: Failed to save voxel data resource");
  EXPECT_EQ(Server().mVoxelFile.mId, asset->mId);
}

} // namespace
} // namespace ke::scene::test
