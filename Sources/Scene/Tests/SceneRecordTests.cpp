// Scene files and records: the accepted documents, loads from assets, the binary record,
// saving and change detection with its texts.
#include "SceneTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/KEAny.h"
#include "Core/XNode.h"
#include "Scene/Script.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace ke::scene::test {
namespace {

using ke::test::LogCapture;

std::shared_ptr<Asset> SceneAsset(const std::string& xml, uint16_t type = Scene::kType)
{
  auto asset = std::make_shared<Asset>();
  asset->mType = type;
  asset->mFilePath = "mem.keScene";
  asset->mContent = xml;
  return asset;
}

class SceneRecordTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    mDir = std::filesystem::temp_directory_path() / ("ke_scene_record_" + std::to_string(::getpid()));
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }
  std::string Path(const char* name) const { return (mDir / name).string(); }
  static std::string Read(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Object::Ref Add(const std::string& name, Object* parent = nullptr)
  {
    auto o = scene->CreateObject(parent, name);
    o->mSave = true;
    return o;
  }

  std::filesystem::path mDir;
  ScenePtr scene = MakeScene();
};

// A scene value of the registry: read from its record into a scene of its own, written
// back unchanged, its assets collected; letting it go tears its tree down (no leak).
TEST_F(SceneRecordTest, RegistryValuesHoldTheirOwnScene)
{
  ScenePtr source = MakeScene();
  source->SetupRootObject();
  auto child = source->CreateObject(nullptr, "child");
  auto script = std::static_pointer_cast<Script>(child->AddScript());
  AssetLink file("LuaFile");
  file.mId = Guid::Generate();
  script->SetLuaFile(file);
  XFile record;
  record.WriteU16(Scene::kType);
  source->XSave(record, false);

  KETypeAllowList scenes;
  scenes.Add(Scene::kType);
  KEAny value;
  record.readPos = 0;
  value.XLoad(record, scenes);
  ASSERT_EQ(value.GetType(), Scene::kType);
  const std::shared_ptr<Scene>& loaded = value.AsRef<Scene>();
  ASSERT_TRUE(loaded && loaded->GetRootObject());
  ASSERT_EQ(loaded->GetRootObject()->GetChildCount(), 1u);
  EXPECT_EQ(loaded->GetRootObject()->GetChildren()[0]->GetName(), "child");
  XFile again;
  value.XSave(again);
  EXPECT_EQ(again.data, record.data);
  std::set<Guid> ids;
  value.CollectAssetIds(ids);
  EXPECT_EQ(ids, std::set<Guid>{file.mId});

  KEAny fresh;
  ASSERT_TRUE(fresh.CreateDefault(Scene::kType));
  XFile empty;
  fresh.XSave(empty); // a scene without root gets one to write
  EXPECT_TRUE(fresh.AsRef<Scene>()->GetRootObject());
}

TEST_F(SceneRecordTest, AcceptedDocuments)
{
  const char* objects = "<Objects><Name>Top</Name><ChildObjects><v><Name>kid</Name></v></ChildObjects></Objects>";
  struct Case
  {
    const char* what;
    std::string xml;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"Objects inside Scene", std::string("<kelvane><Scene>") + objects + "</Scene></kelvane>", true},
      {"Objects beside Scene", std::string("<kelvane><Scene/>") + objects + "</kelvane>", true},
      {"Objects without Scene", std::string("<kelvane>") + objects + "</kelvane>", false},
      {"Scene without Objects", "<kelvane><Scene/></kelvane>", false},
      {"no scene at all", "<kelvane><Other/></kelvane>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    EXPECT_EQ(scene->LoadFromAsset(SceneAsset(c.xml)), c.loads);
    ASSERT_TRUE(scene->GetRootObject());
    const Object& root = *scene->GetRootObject();
    EXPECT_EQ(root.mName, c.loads ? "Top" : "Root");
    EXPECT_EQ(root.mChildren.size(), c.loads ? 1u : 0u);
    EXPECT_EQ(HasLine(log, "Scene::XSer: failed to load scene, missing nodes"), !c.loads);
    // Every object of the tree is registered under its fresh id, and nothing else is.
    EXPECT_EQ(scene->GetObjectRegistry().size(), c.loads ? 2u : 1u);
    EXPECT_EQ(scene->FindObjectRefByUid(root.mUid), scene->GetRootObject());
  }

  // Another asset type or an unreadable file: refused or false, the scene as it was.
  auto before = scene->GetRootObject();
  EXPECT_FALSE(scene->LoadFromAsset(SceneAsset("<kelvane/>", 600)));
  EXPECT_FALSE(scene->LoadFromAsset(nullptr));
  EXPECT_EQ(scene->GetRootObject(), before);
  EXPECT_FALSE(scene->LoadFromAsset(SceneAsset("<kelvane><Scene>")));
  EXPECT_EQ(scene->GetRootObject()->mName, "Root");
}

TEST_F(SceneRecordTest, SavedFileLoadsBackAndSavesIdentically)
{
  scene->GetRootObject()->mName = "World";
  auto a = Add("a");
  a->AddCamera();
  Add("a1", a.get())->GetTransform()->SetLocalPos({1.0f, 2.0f, 3.0f});
  Add("temp")->mSave = false;
  const std::string first = Path("first.keScene");
  ASSERT_TRUE(scene->SaveToFile(first, false));
  EXPECT_TRUE(scene->HasUnsavedChanges()); // not remembered

  auto other = MakeScene();
  auto asset = SceneAsset("");
  asset->mFilePath = first;
  ASSERT_TRUE(other->LoadFromAsset(asset));
  const Object& root = *other->GetRootObject();
  EXPECT_EQ(root.mName, "World");
  ASSERT_EQ(root.mChildren.size(), 1u); // the unsaved child is left out
  EXPECT_EQ(root.mChildren[0]->mComponents.size(), 1u);
  EXPECT_EQ(root.mChildren[0]->mChildren[0]->GetTransform()->GetLocalPos().z, 3.0f);

  const std::string second = Path("second.keScene");
  ASSERT_TRUE(other->SaveToFile(second, true));
  EXPECT_EQ(Read(first), Read(second));
  EXPECT_FALSE(other->HasUnsavedChanges());

  EXPECT_FALSE(scene->SaveToFile(first + "/x.keScene", true));
  EXPECT_TRUE(scene->HasUnsavedChanges()); // a failed save remembers nothing
}

TEST_F(SceneRecordTest, BinaryRecordReplacesTheTree)
{
  auto a = Add("a");
  a->AddPointLight();
  Add("b");
  XFile f;
  scene->XSave(f, false);

  for (uint16_t version : {0, 1}) {
    SCOPED_TRACE(version);
    f.readPos = 0;
    f.PatchU16(2, version);
    auto other = MakeScene();
    LogCapture log;
    other->XLoad(f);
    EXPECT_EQ(other->GetRootObject()->mUid, scene->GetRootObject()->mUid);
    EXPECT_EQ(other->GetObjectRegistry().size(), 3u);
    for (const auto& [id, o] : scene->GetObjectRegistry()) EXPECT_TRUE(other->FindObjectRefByUid(id)) << id.ToString();
    for (const auto& line : log.Lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.text; // the self-check is quiet
  }

  // A later version is refused before the scene is touched; a broken body leaves an
  // empty scene, nothing of the record bound.
  auto other = MakeScene();
  auto root = other->GetRootObject();
  f.readPos = 0;
  f.PatchU16(2, 2);
  EXPECT_THROW(other->XLoad(f), std::runtime_error);
  EXPECT_EQ(other->GetRootObject(), root);
  f.PatchU16(2, 1);
  f.readPos = 0;
  XFile cut(f.data.data(), f.data.size() - 3);
  EXPECT_THROW(other->XLoad(cut), std::runtime_error);
  EXPECT_EQ(other->GetRootObject()->mName, "Root");
  EXPECT_EQ(other->GetObjectRegistry().size(), 1u);
}

TEST_F(SceneRecordTest, ChangeDetectionTexts)
{
  EXPECT_TRUE(scene->HasUnsavedChanges()); // never saved
  auto a = Add("a");
  auto b = Add("b");
  auto hidden = scene->CreateObject(nullptr, "hidden");
  hidden->mSave = false;
  auto under = Add("under", hidden.get());
  scene->RememberSavedState();
  EXPECT_FALSE(scene->HasUnsavedChanges());
  EXPECT_EQ(scene->CompareWithSaved(), "clean");

  a->mName = "renamed";
  EXPECT_EQ(scene->CompareWithSaved(), "changed: Root/renamed\n");
  a->mName = "a";
  EXPECT_FALSE(scene->HasUnsavedChanges());

  under->mName = "edited"; // below an unsaved object: not part of the saved state
  Add("more", hidden.get());
  EXPECT_EQ(scene->CompareWithSaved(), "clean");

  b->SetSiblingIndex(0);
  EXPECT_EQ(scene->CompareWithSaved(), "dirty, but every object's own bytes match - child ORDER changed");
  a->SetSiblingIndex(0);
  EXPECT_EQ(scene->CompareWithSaved(), "clean");

  auto c = Add("c", a.get());
  EXPECT_EQ(scene->CompareWithSaved(), "added:   Root/a/c\n"); // a's own record holds no children
  scene->DestroyObject(c.get());
  const Guid bId = b->mUid;
  scene->DestroyObject(b.get());
  EXPECT_EQ(scene->CompareWithSaved(), "removed: uid " + bId.ToString() + "\n");
}

} // namespace
} // namespace ke::scene::test
