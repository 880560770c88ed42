// The voxel data component in a scene: defaults, the static volume through the voxel
// context, relinking, the static switch and the client sync records.
#include "SceneTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/MemoryStats.h"
#include "Scene/Prefab.h"
#include "Scene/VoxelDataResource.h"
#include "VoxelTestSupport.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using ke::test::LogCapture;

class VoxelDataTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    mDir = std::filesystem::temp_directory_path() / ("ke_voxeldata_" + std::to_string(::getpid()));
    std::filesystem::create_directories(mDir);
    mFile = (mDir / "terrain.km").string();
    std::ofstream(mFile) << "voxels";
    scene.SetVoxelContext(&voxels);
  }
  void TearDown() override
  {
    scene.ForceDestroyAllObjects();
    std::filesystem::remove_all(mDir);
  }
  std::shared_ptr<Asset> VoxelAsset(const std::string& path)
  {
    auto asset = std::make_shared<Asset>();
    asset->mType = VoxelData::kVoxelFileType;
    asset->mId = Guid::Generate();
    asset->mFilePath = path;
    asset->mRelPath = "Voxels/" + std::filesystem::path(path).filename().string();
    return asset;
  }
  VoxelData* Add(const char* name)
  {
    auto* vd = static_cast<VoxelData*>(scene.CreateObject(nullptr, name)->AddVoxelData().get());
    scene.OnVoxelDataChanged(vd); // as the script's add does
    return vd;
  }

  std::filesystem::path mDir;
  std::string mFile;
  FakeVoxels voxels;
  Scene scene{"ServerScene", nullptr, nullptr, true, nullptr};
};

TEST_F(VoxelDataTest, NewComponentDefaults)
{
  VoxelData vd;
  EXPECT_TRUE(vd.IsOnePerObject());
  EXPECT_EQ(vd.mSave, 1);
  EXPECT_EQ(vd.mEditable, 1);
  EXPECT_TRUE(vd.GetSyncToClients());
  EXPECT_EQ(vd.mStatic + vd.mOutline + vd.mLoaded, 0);
  EXPECT_EQ(vd.mTintColor.r + vd.mTintColor.g + vd.mTintColor.b + vd.mTintColor.a, 0.0f);
  EXPECT_EQ(vd.mLodBias, 0.0f);
  EXPECT_EQ(vd.mPrioritisedLodBias, 5.0f);
  EXPECT_EQ(vd.mVoxelFile.mType, 151);
  EXPECT_EQ(vd.mResource, nullptr);
  const VoxelDataParams& p = vd.mParams;
  EXPECT_EQ(p.potScale, 0);
  EXPECT_FALSE(p.paused);
  EXPECT_EQ(p.startAtMs, 0);
  EXPECT_EQ(p.startAtFrame, 0.0);
  EXPECT_EQ(p.playbackSpeed, 1.0f);
  EXPECT_FALSE(p.ramCopy);
  EXPECT_TRUE(p.releaseResources);
  EXPECT_FALSE(p.unpackOnLoad);
  EXPECT_FALSE(p.enforceReplaceRendSourceAndEntity);

  // Bounds are zero boxes; the link set keeps the first entry of an id.
  TVector3<float> centre{1, 1, 1}, size{1, 1, 1};
  vd.GetAABounds(centre, size);
  EXPECT_EQ(centre.x + centre.y + centre.z + size.x + size.y + size.z, 0.0f);
  KEAssetLinkSet links;
  vd.CollectAssets(links);
  VoxelData other;
  other.mVoxelFile.mType = 0;
  other.CollectAssets(links);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links.begin()->mId.IsEmpty());
  EXPECT_EQ(links.begin()->mType, 151);
}

TEST_F(VoxelDataTest, StaticVolumeLoadsThroughTheVoxelContext)
{
  VoxelData* vd = Add("terrain");
  ASSERT_NE(vd->mResource, nullptr); // a non-static one gets its resource on attach
  EXPECT_TRUE(voxels.loads.empty());

  // An empty link clears the common collection.
  vd->SetStatic(true);
  EXPECT_EQ(vd->mResource, nullptr);
  EXPECT_TRUE(voxels.loads.empty());
  EXPECT_EQ(voxels.clears, 1);
  EXPECT_EQ(vd->mLoaded, 0);

  // The file of a linked asset is loaded as collection 0, without a box.
  vd->SetAsset(VoxelAsset(mFile));
  ASSERT_EQ(voxels.loads.size(), 1u);
  EXPECT_EQ(voxels.loads[0], FilePath(mFile).ToString());
  EXPECT_EQ(vd->mLoaded, 1);
  // The same asset again loads nothing.
  vd->SetAsset(vd->mVoxelFile.mAsset);
  EXPECT_EQ(voxels.loads.size(), 1u);

  // A missing file or a failed load clears the collection.
  {
    LogCapture log;
    vd->SetAsset(VoxelAsset((mDir / "gone.km").string()));
    EXPECT_TRUE(HasLine(log, "VoxelData::LoadStatic: voxel data file not found: Voxels/gone.km"));
  }
  EXPECT_EQ(voxels.loads.size(), 1u);
  EXPECT_EQ(voxels.clears, 2);
  EXPECT_EQ(vd->mLoaded, 0);
  voxels.loadResult = false;
  vd->SetAsset(VoxelAsset(mFile));
  EXPECT_EQ(voxels.clears, 3);
  EXPECT_EQ(vd->mLoaded, 0);
  voxels.loadResult = true;

  // While the content is fetched the asset is kept and nothing else moves.
  auto fetching = VoxelAsset(mFile);
  fetching->mContentMissing = 1;
  vd->SetAsset(fetching);
  EXPECT_EQ(vd->mPendingAsset, fetching);
  EXPECT_EQ(voxels.clears, 3);
  EXPECT_EQ(voxels.loads.size(), 2u);
  fetching->mContentMissing = 0;
  vd->LoadStatic();
  EXPECT_EQ(vd->mPendingAsset, nullptr);
  EXPECT_EQ(vd->mLoaded, 1);

  // During a script reload only the flag is set.
  vd->mLoaded = 0;
  scene.mLuaReloading = true;
  vd->LoadStatic();
  scene.mLuaReloading = false;
  EXPECT_EQ(vd->mLoaded, 1);
  EXPECT_EQ(voxels.loads.size(), 3u);

  // A component that is not the scene's static one changes nothing.
  VoxelData* other = Add("other");
  other->LoadStatic();
  EXPECT_EQ(voxels.loads.size(), 3u);
}

TEST_F(VoxelDataTest, OnlyOneStaticPerSceneAndSwitchingBack)
{
  VoxelData* first = Add("first");
  VoxelData* second = Add("second");
  first->SetStatic(true);
  auto resource = second->mResource;
  try {
    second->SetStatic(true);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "VoxelData::Static: only one static voxel data is allowed per scene. This object already "
                           "has a static voxel data: first");
  }
  EXPECT_EQ(second->mStatic, 0);
  EXPECT_EQ(second->mResource, resource);
  EXPECT_TRUE(second->IsAttached());

  // Off: isLoaded and the collection stay, a new empty resource comes.
  first->mLoaded = 1;
  const int clears = voxels.clears;
  first->SetStatic(false);
  EXPECT_NE(first->mResource, nullptr);
  EXPECT_EQ(first->mLoaded, 1);
  EXPECT_TRUE(first->IsAttached());
  // On again while still loaded: the file is not loaded again.
  first->SetStatic(true);
  EXPECT_EQ(voxels.clears, clears);
  EXPECT_TRUE(voxels.loads.empty());

  // Relinking a non-static one gives it a fresh resource; the same asset keeps it.
  auto asset = VoxelAsset(mFile);
  second->SetAsset(asset);
  auto fresh = second->mResource;
  EXPECT_NE(fresh, resource);
  second->SetAsset(asset);
  EXPECT_EQ(second->mResource, fresh);
  second->SetAssetLink(nullptr);
  EXPECT_EQ(second->mResource, fresh);
  EXPECT_TRUE(second->mVoxelFile.mId.IsEmpty());

  first->OnDestroy();
  EXPECT_THROW(first->SetStatic(false), std::runtime_error);
}

// The kinds of a client's sync records in order; a kind-2 record adds its component id,
// its entity and ancestor names.
struct SyncSeen
{
  std::vector<uint16_t> kinds;
  std::vector<Guid> ids;
  std::vector<std::string> path;
  std::vector<uint64_t> entities;
};

SyncSeen ReadSync(const LuaState& lua, int64_t client)
{
  SyncSeen seen;
  const XFile& record = lua.GetClientSyncRecords().at(client);
  XFile b(record.data.data(), record.data.size());
  b.readPos = LuaState::kSyncHeaderSize;
  while (b.Remaining() > 0) {
    const uint16_t kind = b.ReadU16();
    seen.kinds.push_back(kind);
    if (kind == 2 || kind == 4) {
      Guid id;
      id.Load(b);
      seen.ids.push_back(id);
    }
    if (kind == 2) {
      seen.entities.push_back(b.ReadU64());
      const uint32_t count = b.ReadU32();
      for (uint32_t i = 0; i < count; ++i) {
        Guid id;
        id.Load(b);
        std::string name;
        b.ReadString(name);
        seen.path.push_back(name);
      }
    } else if (kind != 4) {
      std::string block;
      b.ReadBytes(block);
    }
  }
  return seen;
}

TEST_F(VoxelDataTest, SyncRecordsReachEveryClient)
{
  std::vector<int64_t> clients{1, 2};
  LuaState lua{true, &clients};
  ScenePtr server = MakeScene("ServerScene", &lua);
  auto parent = server->CreateObject(nullptr, "parent");
  auto child = server->CreateObject(parent.get(), "child");
  for (int64_t client : clients) lua.ResetFrameRecords(client);
  auto* vd = static_cast<VoxelData*>(child->AddVoxelData().get());
  server->OnVoxelDataChanged(vd);
  vd->SetSyncToClients(false);
  vd->UpdateSyncRegistration(0);
  for (int64_t client : clients) {
    SCOPED_TRACE(client);
    const SyncSeen seen = ReadSync(lua, client);
    std::vector<uint16_t> voxelKinds;
    for (uint16_t k : seen.kinds)
      if (k == 2 || k == 4) voxelKinds.push_back(k);
    EXPECT_EQ(voxelKinds, (std::vector<uint16_t>{2, 4}));
    EXPECT_EQ(seen.ids, (std::vector<Guid>{vd->mUid, vd->mUid}));
    EXPECT_EQ(seen.path, (std::vector<std::string>{"parent", "child"}));
  }
  // A client scene announces nothing.
  for (int64_t client : clients) lua.ResetFrameRecords(client);
  ScenePtr clientScene = MakeScene("ClientScene", &lua);
  auto* mirror = static_cast<VoxelData*>(clientScene->CreateObject(nullptr, "m")->AddVoxelData().get());
  mirror->UpdateSyncRegistration(0);
  EXPECT_TRUE(ReadSync(lua, 1).kinds.empty());
}

// The static volume's object holds the entity its load was bound as, follows a rebind and
// loses it with the content; a server's clients hear of every change, and of nothing else.
TEST_F(VoxelDataTest, TheStaticObjectHoldsTheTerrainEntityOfItsLoad)
{
  std::vector<int64_t> clients{1};
  LuaState lua{true, &clients};
  lua.ResetFrameRecords(1);
  ScenePtr server = MakeScene("ServerScene", &lua);
  server->SetVoxelContext(&voxels);
  Object* holder = server->CreateObject(nullptr, "terrain").get();
  auto* vd = static_cast<VoxelData*>(holder->AddVoxelData().get());
  server->OnVoxelDataChanged(vd);
  vd->SetStatic(true);
  const auto heard = [&] {
    std::vector<uint64_t> entities = ReadSync(lua, 1).entities;
    lua.ResetFrameRecords(1);
    return entities;
  };
  heard();
  const uint64_t none = uint32_t(-1);
  struct Step
  {
    const char* what;
    std::function<void()> act;
    int32_t entity;
    std::vector<uint64_t> told;
  };
  const Step steps[] = {
      {"a load takes the bound entity", [&] { voxels.terrainEntity = 7; vd->SetAsset(VoxelAsset(mFile)); }, 7, {7}},
      {"a rebind gives another", [&] { voxels.terrainEntity = 9; server->UpdateStaticVoxelEntity(); }, 9, {9}},
      {"the same entity again tells nobody", [&] { server->UpdateStaticVoxelEntity(); }, 9, {}},
      {"a failed load has none", [&] { voxels.loadResult = false; vd->SetAsset(VoxelAsset(mFile)); }, -1, {none}},
      {"a good load again", [&] { voxels.loadResult = true; vd->SetAsset(VoxelAsset(mFile)); }, 9, {9}},
      {"a reloaded scene's object takes it back",
       [&] {
         holder->mEntityId = -1;
         vd->mLoaded = 0;
         server->mLuaReloading = true;
         vd->LoadStatic();
         server->mLuaReloading = false;
       },
       9, {9}},
      {"no longer static: announced as the plain component it is now", [&] { vd->SetStatic(false); }, -1, {none}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(holder->mEntityId, step.entity);
    EXPECT_EQ(heard(), step.told);
  }
}

// A non-static component whose asset is a voxel stream file shows it as its own entity on
// a server: the object takes the entity, its clients hear of it, and detaching or
// destroying the component removes it. Other files, a failed bind and a client scene bind
// nothing.
TEST_F(VoxelDataTest, AVoxelStreamAssetIsBoundAsTheObjectsOwnEntity)
{
  std::vector<int64_t> clients{1};
  LuaState lua{true, &clients};
  lua.ResetFrameRecords(1);
  ScenePtr server = MakeScene("ServerScene", &lua);
  server->SetVoxelContext(&voxels);
  const std::string stream = (mDir / "clip.kevv").string();
  std::ofstream(stream) << "stream";
  const auto add = [&](Scene& scene) {
    Object* o = scene.CreateObject(nullptr, "clip").get();
    auto* vd = static_cast<VoxelData*>(o->AddVoxelData().get());
    scene.OnVoxelDataChanged(vd);
    return vd;
  };
  const auto told = [&] {
    std::vector<uint64_t> entities = ReadSync(lua, 1).entities;
    lua.ResetFrameRecords(1);
    return entities;
  };

  voxels.streamEntity = 5;
  VoxelData* vd = add(*server);
  told();
  vd->SetAsset(VoxelAsset(stream));
  EXPECT_EQ(vd->GetObject()->mEntityId, 5);
  EXPECT_EQ(voxels.streams, (std::vector<std::string>{FilePath(stream).ToString()}));
  EXPECT_EQ(told(), (std::vector<uint64_t>{5}));

  // Another file: the stream's entity goes, no other comes.
  vd->SetAsset(VoxelAsset(mFile));
  EXPECT_EQ(voxels.removed, (std::vector<int32_t>{5}));
  EXPECT_EQ(vd->GetObject()->mEntityId, -1);
  EXPECT_EQ(voxels.streams.size(), 1u);
  EXPECT_EQ(told(), (std::vector<uint64_t>{uint32_t(-1)}));

  // Removing the component removes its entity; so does destroying its object.
  vd->SetAsset(VoxelAsset(stream));
  Object* holder = vd->GetObject();
  ASSERT_TRUE(server->RemoveComponent(vd));
  EXPECT_EQ(voxels.removed, (std::vector<int32_t>{5, 5}));
  EXPECT_EQ(holder->mEntityId, -1);
  voxels.streamEntity = 6;
  VoxelData* second = add(*server);
  second->SetAsset(VoxelAsset(stream));
  server->DestroyObject(second->GetObject());
  EXPECT_EQ(voxels.removed, (std::vector<int32_t>{5, 5, 6}));

  // A failed bind leaves the object without one, with the reason logged.
  voxels.streamEntity = -1;
  {
    LogCapture log;
    VoxelData* failed = add(*server);
    failed->SetAsset(VoxelAsset(stream));
    EXPECT_EQ(failed->GetObject()->mEntityId, -1);
    EXPECT_TRUE(HasLine(log, "VoxelData::BindStreamEntity: the voxel stream 'Voxels/clip.kevv' was not bound (-1)"));
  }

  // A client scene's component shows what the server streams; it binds nothing itself.
  voxels.streamEntity = 7;
  ScenePtr clientScene = MakeScene("ClientScene", &lua);
  clientScene->SetVoxelContext(&voxels);
  const size_t bound = voxels.streams.size();
  add(*clientScene)->SetAsset(VoxelAsset(stream));
  EXPECT_EQ(voxels.streams.size(), bound);
  clientScene->ForceDestroyAllObjects();
  server->ForceDestroyAllObjects();
}

TEST_F(VoxelDataTest, APrefabsPreloadRecordsItsVoxelAssetsAndTheMemoryStatsCountThem)
{
  // The prefab's tree: the root (voxel A, a rigid body), below it one object with voxel B,
  // one with a VoxelData that has no asset, and one more with voxel A.
  const std::shared_ptr<Asset> a = VoxelAsset(mFile), b = VoxelAsset((mDir / "b.km").string());
  Object::Ref root = scene.CreateObject(nullptr, "Prefab Root");
  static_cast<VoxelData*>(root->AddVoxelData().get())->SetAssetLink(a);
  root->AddRigidBody();
  static_cast<VoxelData*>(scene.CreateObject(root.get(), "b")->AddVoxelData().get())->SetAssetLink(b);
  scene.CreateObject(root.get(), "none")->AddVoxelData();
  static_cast<VoxelData*>(scene.CreateObject(root.get(), "a again")->AddVoxelData().get())->SetAssetLink(a);
  auto prefab = std::make_shared<Asset>();
  prefab->mType = Prefab::kType;
  prefab->mResource.SetShared(std::make_shared<Prefab>(root), Prefab::kType);

  scene.PreloadVoxelAssets(prefab, 0);
  const auto& table = scene.GetVoxelPreloads();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(a).requested, 1u) << "a count of 0 asks for one instance";
  EXPECT_TRUE(table.at(a).physics) << "the root, listed last, has the body";
  EXPECT_FALSE(table.at(b).physics);
  EXPECT_EQ(scene.GetVoxelPreloadQueue(), (std::list<std::shared_ptr<Asset>>{a, b}));

  // The table's bytes: the queue's two places and 88, 72 per entry, plus each prepared
  // instance's own footprint; every place counts as a pooled object.
  Object::Ref instance = scene.CreateObject(nullptr, "prepared");
  const_cast<Scene::VoxelPreloadEntry&>(table.at(b)).prepared = {instance, nullptr};
  studio::MemoryStatsRecord stats;
  scene.GetMemoryStats(stats);
  EXPECT_EQ(stats.memory["Scene - VDR Pool"], 8u * 2 + 88 + 72 * 2 + instance->GetMemoryFootprint());
  EXPECT_EQ(stats.counters["Scene - VDR Pooled Objects"], 2u);

  // A client scene records nothing.
  Scene client{"ClientScene", nullptr, nullptr, true, nullptr};
  client.PreloadVoxelAssets(prefab, 3);
  EXPECT_TRUE(client.GetVoxelPreloads().empty());
  client.ForceDestroyAllObjects();
  const_cast<Scene::VoxelPreloadEntry&>(table.at(b)).prepared.clear();
}

} // namespace
} // namespace ke::scene::test
