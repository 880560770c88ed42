// The sample plexa's scene and prefab: the shipped files are what the engine's writer
// produces, and the scene loads through the asset database and saves back unchanged.
// KE_WRITE_SAMPLE_SCENE=<folder> also writes both files there (Scenes/, Prefabs/).
#include "SceneTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/XNode.h"
#include "Scene/Particles/ParticleUpdater.h"
#include "Scene/Particles/Particles.h"
#include "Scene/VoxelData.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace ke::scene::test {
namespace {

const std::string kDataFolder = std::string(KE_SOURCE_ROOT) + "/Data";
const std::string kPlexa = kDataFolder + "/Sdk/Plexa";

std::string Read(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SampleSceneTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    mDir = std::filesystem::temp_directory_path() / ("ke_sample_scene_" + std::to_string(::getpid()));
    std::filesystem::create_directories(mDir / "Scenes");
    std::filesystem::create_directories(mDir / "Prefabs");
  }
  void TearDown() override
  {
    Assets::Get().RemoveAllSources();
    std::filesystem::remove_all(mDir);
  }

  // The id the sample tool gives the file, read from its sidecar.
  static Guid SidecarId(const std::string& rel)
  {
    XNode doc;
    EXPECT_TRUE(XNode::LoadXMLFileStr(doc, "", kPlexa + "/" + rel + ".qva")) << rel;
    XNode* id = doc.GetRoot().FindChild("id");
    return id ? Guid::FromString(std::string_view(XNode::EnsureParsed(id->value).text)) : Guid();
  }

  static void AddScript(Object& o, const std::string& rel, bool toClients)
  {
    auto c = o.AddScript();
    auto* script = static_cast<Script*>(c.get());
    AssetLink link("LuaFile");
    link.mId = SidecarId(rel);
    script->SetLuaFile(link);
    script->SetSyncToClients(toClients);
  }

  Object::Ref Add(Object* parent, const std::string& name)
  {
    auto o = scene->CreateObject(parent, name);
    o->mSave = true;
    return o;
  }

  std::filesystem::path mDir;
  ScenePtr scene = MakeScene();
};

TEST_F(SampleSceneTest, ShippedFilesAreTheWritersOutputAndLoadBack)
{
  for (const char* name : {"Spinner A", "Spinner B"}) {
    auto o = Add(nullptr, name);
    AddScript(*o, "Scripts/Components/Spinner.lua", false);
  }
  scene->GetRootObject()->mChildren[1]->GetTransform()->SetLocalPos({4.0f, 0.0f, 0.0f});
  AddScript(*Add(nullptr, "Server"), "Scripts/Server/ServerMain.lua", false);
  AddScript(*Add(nullptr, "Client"), "Scripts/Client/ClientMain.lua", true);
  // Smoke rising in the studio's start view, simulated by the server and replayed by its
  // clients: soft billboards of the plexa's own puff texture (one cell, no flipbook), each
  // fading in and out over its life.
  auto smoke = Add(nullptr, "Smoke");
  smoke->GetTransform()->SetLocalPos({2.0f, 0.0f, 5.0f});
  auto system = std::static_pointer_cast<Particles>(smoke->AddParticles());
  ASSERT_TRUE(system->ApplyPreset("Smoke"));
  system->simulationMode = Particles::SimulationMode::Server;
  system->texture.mId = SidecarId("Assets/Images/Smoke.png.keTexture");
  system->SetFlipbookColumns(1);
  system->SetFlipbookRows(1);
  auto fade =
    std::static_pointer_cast<ParticleUpdaterCurve>(system->AddUpdaterOfType(ParticleUpdaterAlphaOverLife::kType));
  ASSERT_TRUE(fade);
  fade->curve.keys = {Interp::Key{{0.0f, 0.0f}}, Interp::Key{{0.2f, 1.0f}}, Interp::Key{{1.0f, 0.0f}}};
  // The terrain as a scene object: its VoxelData holds the terrain's voxel stream, so that
  // captures and thumbnails framed on an object work on what ships.
  auto terrain = Add(nullptr, "Terrain");
  auto voxels = std::static_pointer_cast<VoxelData>(terrain->AddVoxelData());
  ASSERT_TRUE(voxels);
  voxels->mVoxelFile.mId = SidecarId("Voxels/Terrain.kevv");
  voxels->mVoxelFile.mType = VoxelData::kVoxelFileType;
  voxels->mEditable = 0;
  const std::string scenePath = (mDir / "Scenes" / "InitScene.keScene").string();
  ASSERT_TRUE(scene->SaveToFile(scenePath, true));

  auto prefabScene = MakeScene();
  auto spinner = prefabScene->CreateObject(nullptr, "Spinner");
  spinner->mSave = true;
  AddScript(*spinner, "Scripts/Components/Spinner.lua", false);
  auto arm = prefabScene->CreateObject(spinner.get(), "Arm");
  arm->mSave = true;
  arm->GetTransform()->SetLocalPos({0.0f, 1.0f, 0.0f});
  XNode prefab;
  spinner->XSer(prefab, "Obj");
  const std::string prefabPath = (mDir / "Prefabs" / "Spinner.kePrefab").string();
  ASSERT_TRUE(XNode::SaveXMLFile(prefab, prefabPath, "Prefab"));

  if (const char* out = std::getenv("KE_WRITE_SAMPLE_SCENE")) {
    std::filesystem::create_directories(std::filesystem::path(out) / "Scenes");
    std::filesystem::create_directories(std::filesystem::path(out) / "Prefabs");
    std::filesystem::copy_file(scenePath, std::filesystem::path(out) / "Scenes" / "InitScene.keScene",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(prefabPath, std::filesystem::path(out) / "Prefabs" / "Spinner.kePrefab",
                               std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(Read(scenePath), Read(kPlexa + "/Scenes/InitScene.keScene"));
  EXPECT_EQ(Read(prefabPath), Read(kPlexa + "/Prefabs/Spinner.kePrefab"));

  // Through the asset database: the shipped scene loads and saves back byte for byte.
  Assets& db = Assets::Get();
  AssetSource* app = db.AddSource(kDataFolder, "App Data", true, false, true, false);
  ASSERT_NE(app, nullptr);
  const AssetPtr asset = app->FindAssetByRelPath("Sdk/Plexa/Scenes/InitScene.keScene");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->mType, Scene::kType);
  auto loaded = MakeScene();
  ASSERT_TRUE(loaded->LoadFromAsset(asset));
  const Object& root = *loaded->GetRootObject();
  ASSERT_EQ(root.mChildren.size(), 6u);
  const auto* terrainVoxels = static_cast<const VoxelData*>(root.mChildren[5]->GetVoxelData());
  ASSERT_NE(terrainVoxels, nullptr);
  EXPECT_EQ(root.mChildren[5]->GetName(), "Terrain");
  EXPECT_EQ(terrainVoxels->mVoxelFile.mId, SidecarId("Voxels/Terrain.kevv"));
  EXPECT_EQ(terrainVoxels->mStatic, 0) << "the stream, not the static volume";
  const auto scripts = root.mChildren[3]->GetScripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0]->GetSyncToClients());
  EXPECT_EQ(scripts[0]->GetLuaFile().mId, SidecarId("Scripts/Client/ClientMain.lua"));
  const auto& smokeComponents = root.mChildren[4]->mComponents;
  ASSERT_EQ(smokeComponents.size(), 1u);
  const auto& loadedSmoke = static_cast<const Particles&>(*smokeComponents[0]);
  EXPECT_EQ(loadedSmoke.simulationMode, Particles::SimulationMode::Server);
  EXPECT_EQ(loadedSmoke.renderMode, ParticleRenderMode::Billboard);
  EXPECT_FALSE(loadedSmoke.emitters.empty());
  // Its texture is the plexa's: a Texture of the shipped puff image, whose alpha falls
  // from an opaque middle to clear corners, so that the quads show no edge.
  const AssetPtr texture = app->FindAssetById(loadedSmoke.texture.mId);
  ASSERT_TRUE(texture) << loadedSmoke.texture.mId.ToString();
  EXPECT_EQ(texture->mRelPath, "Sdk/Plexa/Assets/Images/Smoke.png.keTexture");
  EXPECT_EQ(texture->mType, KETYPE_Texture);
  const AssetPtr image = app->FindAssetByRelPath("Sdk/Plexa/Assets/Images/Smoke.png");
  ASSERT_TRUE(image);
  EXPECT_NE(Read(kPlexa + "/Assets/Images/Smoke.png.keTexture").find(image->mId.ToString()), std::string::npos);
  EXPECT_GT(loadedSmoke.softDistance, 0.0f);
  EXPECT_EQ(uint32_t(loadedSmoke.flipbookColumns) * loadedSmoke.flipbookRows, 1u);
  const ParticleUpdaterCurve* alpha = nullptr;
  for (const auto& u : loadedSmoke.updaters)
    if (u->GetType() == ParticleUpdaterAlphaOverLife::kType) alpha = static_cast<const ParticleUpdaterCurve*>(u.get());
  ASSERT_NE(alpha, nullptr) << "the puffs fade";
  EXPECT_FLOAT_EQ(alpha->curve.keys.front().p.y, 0.0f);
  EXPECT_FLOAT_EQ(alpha->curve.keys.back().p.y, 0.0f);
  const std::string again = (mDir / "again.keScene").string();
  ASSERT_TRUE(loaded->SaveToFile(again, true));
  EXPECT_EQ(Read(again), Read(kPlexa + "/Scenes/InitScene.keScene"));
}

} // namespace
} // namespace ke::scene::test
