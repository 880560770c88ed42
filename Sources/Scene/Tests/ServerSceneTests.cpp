// The server scene's settings and script classes, the type registry's ServerScene, and
// the client scene handing locally animated voxel objects' poses to the voxel renderer.
#include "ScriptApiTestUtil.h"
#include "VoxelTestSupport.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlers.h"
#include "Scene/ServerScene.h"
#include "Scene/Transform.h"

#include <map>

namespace ke::scene::test {
namespace {

using ServerSceneLuaTest = ScriptApiTest;

// Scripts work on the scene's own settings object: the defaults are read in Lua, and a value
// written there is then read back in C++.
TEST_F(ServerSceneLuaTest, SettingsAndClasses)
{
  ServerScene scene("ServerScene", nullptr, true, nullptr, nullptr);
  ASSERT_TRUE(scene.GetSettings());
  EXPECT_TRUE(scene.IsServer());
  lb::Push(L, scene.GetSettings());
  lua_setglobal(L, "S");
  EXPECT_EQ(Run("assert(S.voxelCacheWarningCount == 2000 and S.voxelOpBoundsShowVMask == true)\n"
                "assert(not S.enableVoxelCacheDraw and S.voxelOpBoundsDrawDuration == 2000)\n"
                "S.voxelCacheDrawDuration = 5\n"
                "assert(ServerScene.ketype == 613 and ServerSceneSettings.ketype == 610)\n"
                "assert(ServerSceneSettings.ketypestr == 'ServerSceneSettings')"),
            "");
  EXPECT_EQ(scene.GetSettings()->voxelCacheDrawDuration, 5);
  // Scripts can see both classes but cannot construct them, so each call must give an error text.
  EXPECT_NE(Run("ServerScene()"), "");
  EXPECT_NE(Run("ServerSceneSettings()"), "");

  // A server scene is a Scene to scripts.
  lb::Push(L, std::shared_ptr<Scene>(std::shared_ptr<Scene>(), &scene));
  lua_setglobal(L, "Scene");
  EXPECT_EQ(Run("assert(Scene:GetProcessState() == 'none')"), "");
  // The Lua state outlives the local scene, so both globals are cleared before the scene goes
  // away.
  lua_pushnil(L);
  lua_setglobal(L, "Scene");
  lua_pushnil(L);
  lua_setglobal(L, "S");
  scene.Shutdown();
}

TEST(ServerSceneTest, TheRegistrysServerSceneHasNoNameAndNoSettings)
{
  EnsureSceneTypes();
  void* value = nullptr;
  const KETypeInfo* info = KETypeGetInfo(KETYPE_ServerScene);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->Create, nullptr);
  // The default constructor, unlike the one used in the test above, gives a scene that is not a
  // server and has no settings.
  ServerScene plain;
  EXPECT_FALSE(plain.IsServer());
  EXPECT_TRUE(plain.HasVoxelFlag());
  EXPECT_FALSE(plain.GetSettings());
  // Create hands the new object back through the untyped pointer, and only the matching Destroy of
  // the same type info may free it.
  info->Create(&value);
  ASSERT_NE(value, nullptr);
  info->Destroy(value);
  ASSERT_NE(KETypeGetInfo(KETYPE_ServerSceneSettings), nullptr);
}

// Records what the client scene sends to the renderer. The address of a map element serves as the
// entity handle, which works because std::map never moves its elements on insertion.
struct EntityVoxels : FakeVoxels
{
  std::map<int32_t, int> entities; // index -> storage, whose address is the entity
  std::map<uintptr_t, ClientEntityState> states;
  std::map<uint32_t, TMatrix4<float>> matrices;

  KERendVolume::_Entity* GetObjectRenderEntity(int32_t index) override
  {
    auto it = entities.find(index);
    // An index that was not registered gives null, which is how the object with entity id 9 ends
    // up without an entity.
    return it == entities.end() ? nullptr : reinterpret_cast<KERendVolume::_Entity*>(&it->second);
  }
  void ApplyClientEntityState(KERendVolume::_Entity* e, const ClientEntityState& s) override
  {
    states[reinterpret_cast<uintptr_t>(e)] = s;
  }
  int32_t SetEntityTransformAtAabbCentre(uint32_t id, const TMatrix4<float>& m) override
  {
    matrices[id] = m;
    return 0;
  }
  // Throws through at() if no state was sent for the entity, so a missing update fails the test
  // instead of reading a default.
  const ClientEntityState& State(int32_t index) { return states.at(reinterpret_cast<uintptr_t>(&entities[index])); }
};

TEST(ClientSceneTest, LocallyAnimatedVoxelObjectsGetTheClientsPose)
{
  EnsureSceneTypes();
  ClientScene scene(nullptr, nullptr, nullptr);
  // The same id as the owner of the object "local" below, which makes that object this client's
  // own.
  scene.SetClientId(7);
  EntityVoxels voxels;
  scene.SetVoxelContext(&voxels);

  auto make = [&](Object* parent, const char* name, int32_t entity) {
    auto o = scene.CreateObject(parent, name);
    o->AddVoxelData();
    o->mEntityId = entity;
    // Only the address of this entry matters; the 0 is never read.
    voxels.entities[entity] = 0;
    return o;
  };
  auto local = make(nullptr, "local", 1);
  // An object that does not receive its transform is posed by the client, so it is the one whose
  // matrix must be sent.
  local->mReceiveTransform = false;
  local->mOwner = 7;
  local->mTransform->SetWorldPosition({1, 2, 3});
  auto served = make(nullptr, "served", 2);
  auto parent = scene.CreateObject(nullptr, "off");
  parent->SetActive(false);
  auto hidden = make(parent.get(), "hidden", 3);
  auto noEntity = scene.CreateObject(nullptr, "none");
  noEntity->AddVoxelData();
  noEntity->mEntityId = 9;

  scene.VoxelSystemHookA();
  // Checked before the lookup below, because operator[] would insert an entry for a missing id.
  ASSERT_EQ(voxels.matrices.count(1), 1u);
  const TMatrix4<float>& m = voxels.matrices[1];
  // The position is scaled by 8192 and stored in row 3: (1, 2, 3) becomes 8192, 16384 and 24576.
  EXPECT_FLOAT_EQ(m(3, 0), 8192.0f);
  EXPECT_FLOAT_EQ(m(3, 1), 16384.0f);
  EXPECT_FLOAT_EQ(m(3, 2), 24576.0f);
  EXPECT_FLOAT_EQ(m(3, 3), 1.0f);
  EXPECT_FLOAT_EQ(m(0, 3), 0.0f);
  EXPECT_EQ(voxels.matrices.count(2), 0u) << "follows the server";
  EXPECT_FALSE(voxels.State(1).followsServer);
  EXPECT_FALSE(voxels.State(1).ownedElsewhere) << "this client's own object";
  EXPECT_TRUE(voxels.State(2).ownedElsewhere);
  EXPECT_TRUE(voxels.State(1).visible);
  EXPECT_FALSE(voxels.State(3).visible) << "under an inactive parent, still updated";
  // Entities 1, 2 and 3 each got a state, the hidden one included; the object without an entity
  // got none.
  EXPECT_EQ(voxels.states.size(), 3u);
  scene.Shutdown();
}

} // namespace
} // namespace ke::scene::test
