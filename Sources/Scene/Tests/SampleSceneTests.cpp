// The sample plexa's scene and prefab: the shipped files are what the engine's writer
// produces, and the scene loads through the asset database and saves back unchanged.
// KE_WRITE_SAMPLE_SCENE=<folder> also writes both files there (Scenes/, Prefabs/).
#include "SceneTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/XNode.h"
#include "Scene/Particles/Particles.h"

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
  // Smoke rising in the studio's start view (left of the sample's Widgets window),
  // simulated by the server and replayed by its clients; untextured (the preset's common
  // asset is not shipped), so drawn as spheres.
  auto smoke = Add(nullptr, "Smoke");
  smoke->GetTransform()->SetLocalPos({2.0f, 0.0f, 5.0f});
  auto system = std::static_pointer_cast<Particles>(smoke->AddParticles());
  ASSERT_TRUE(system->ApplyPreset("Smoke"));
  system->simulationMode = Particles::SimulationMode::Server;
  system->texture.mId = Guid();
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
  ASSERT_EQ(root.mChildren.size(), 5u);
  const auto scripts = root.mChildren[3]->GetScripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0]->GetSyncToClients());
  EXPECT_EQ(scripts[0]->GetLuaFile().mId, SidecarId("Scripts/Client/ClientMain.lua"));
  const auto& smokeComponents = root.mChildren[4]->mComponents;
  ASSERT_EQ(smokeComponents.size(), 1u);
  const auto& loadedSmoke = static_cast<const Particles&>(*smokeComponents[0]);
  EXPECT_EQ(loadedSmoke.simulationMode, Particles::SimulationMode::Server);
  EXPECT_EQ(loadedSmoke.renderMode, ParticleRenderMode::Billboard);
  EXPECT_TRUE(loadedSmoke.texture.mId.IsEmpty());
  EXPECT_FALSE(loadedSmoke.emitters.empty());
  const std::string again = (mDir / "again.keScene").string();
  ASSERT_TRUE(loaded->SaveToFile(again, true));
  EXPECT_EQ(Read(again), Read(kPlexa + "/Scenes/InitScene.keScene"));
}

} // namespace
} // namespace ke::scene::test
