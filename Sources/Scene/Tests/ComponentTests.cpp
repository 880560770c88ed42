// The component base: lifecycle flags, the script setter of "active", id remapping and
// the base record and tree form.
#include "SceneTestUtil.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Script.h"
#include "Scene/ServerScene.h"

#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

// Counts the hook's calls, which tells a set that changes the flag from one that leaves it as it
// was.
class CountingLight : public PointLight
{
public:
  void OnActiveChanged() override { ++changes; }
  int changes = 0;
};

TEST(Component, LifecycleFlags)
{
  PointLight c;
  EXPECT_TRUE(c.IsActive());
  EXPECT_FALSE(c.IsAttached());
  EXPECT_FALSE(c.IsDestroyed());
  EXPECT_FALSE(c.GetUid().IsEmpty());
  EXPECT_TRUE(c.Attach());
  // Attach answers false while the component is attached; Detach makes it possible again,
  // OnDestroy rules it out for good.
  EXPECT_FALSE(c.Attach());
  c.Detach();
  EXPECT_TRUE(c.Attach());
  c.OnDestroy();
  EXPECT_FALSE(c.Attach());
  c.OnDestroy();
  EXPECT_TRUE(c.IsDestroyed());
  RigidBody unbound;
  EXPECT_FALSE(unbound.Attach()); // a rigid body needs a scene
}

TEST(Component, SetActiveCallsTheHookOnlyOnChange)
{
  CountingLight c;
  // A new component is active, so this set changes nothing and the count stays 0. The next two
  // each flip the flag, the second through the script setter, which reaches the same hook.
  c.SetActive(true);
  EXPECT_EQ(c.changes, 0);
  c.SetActive(false);
  c.ScriptSetActive(true);
  EXPECT_EQ(c.changes, 2);
}

TEST(Component, RigidBodyActivationNeedsNoOwnerAndReceivedTransforms)
{
  EnsureSceneTypes();
  struct Case
  {
    uint16_t type;
    uint32_t owner;
    bool receive;
    bool value;
    bool throws;
  };
  // Type 710 is the rigid body, 711 the point light. For a rigid body, owner 3 alone or a missing
  // receive flag alone is enough to refuse activation. Turning it off passes with owner 3 still
  // set, and the light passes with both conditions broken.
  const Case cases[] = {
      {710, 3, true, true, true},   {710, 0, false, true, true}, {710, 0, true, true, false},
      {710, 3, true, false, false}, {711, 3, false, true, false},
  };
  ScenePtr scene = MakeScene();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " owner " << c.owner << " value " << c.value);
    auto o = scene->CreateObject(nullptr, "o");
    auto comp = c.type == 710 ? o->AddRigidBody() : o->AddPointLight();
    // Written straight to the field, past the setter's check, so that the call under test has a
    // real change to make.
    comp->mActive = !c.value;
    o->mOwner = c.owner;
    o->mReceiveTransform = c.receive;
    if (c.throws) {
      try {
        comp->ScriptSetActive(c.value);
        ADD_FAILURE();
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Clear Object.owner and enable Object.receiveTransform before enabling a RigidBody");
      }
      // A refused call must leave the flag as it was, not set it and then throw.
      EXPECT_EQ(comp->IsActive(), !c.value);
    } else {
      comp->ScriptSetActive(c.value);
      EXPECT_EQ(comp->IsActive(), c.value);
    }
    o->mOwner = 0;
    scene->DestroyObject(o.get());
  }
}

TEST(Component, RemapUidReplacesOnlyMappedNonZeroIds)
{
  Mesh c;
  const Guid old = c.mUid;
  c.RemapUid({}, {}, {{Guid::Generate(), Guid::Generate()}});
  EXPECT_EQ(c.mUid, old);
  const Guid fresh = Guid::Generate();
  c.RemapUid({}, {}, {{old, fresh}});
  EXPECT_EQ(c.mUid, fresh);
  c.mUid = Guid();
  // Even a map with the empty id as a key must not give an empty uid a value.
  c.RemapUid({}, {}, {{Guid(), fresh}});
  EXPECT_TRUE(c.mUid.IsEmpty());
}

TEST(Component, BaseRecordAndErrors)
{
  Camera c;
  c.mActive = false;
  XFile f;
  // The qualified call writes the base part alone: 4 bytes of type and version, 16 of uid and 1
  // for the flag, 21 in all.
  c.Component::XSave(f);
  ASSERT_EQ(f.data.size(), 4u + 16u + 1u);
  Camera d;
  d.Component::XLoad(f);
  EXPECT_EQ(d.mUid, c.mUid);
  EXPECT_FALSE(d.mActive);

  struct Case
  {
    uint16_t type;
    uint16_t version;
    size_t keep;
    const char* error;
  };
  // The first two rows keep all 21 bytes, so only the header can fail. Keeping 12 cuts the uid
  // after 8 of its 16 bytes; keeping 20 loses just the flag.
  const Case cases[] = {
      {701, 1, 21, "XFile: LoadTypeVer: Serializable type mismatch."},
      {700, 2, 21, "XFile: LoadTypeVer: Serializable version mismatch."},
      {700, 1, 12, "XFile: File data load failed."},
      {700, 1, 20, "XFile: File data load failed."},
  };
  for (const Case& k : cases) {
    XFile g;
    g.SaveTypeVer(k.type, k.version);
    // Skips the header f already has, so its body follows the one written above.
    g.data += f.data.substr(4);
    g.data.resize(k.keep);
    Camera e;
    try {
      e.Component::XLoad(g);
      ADD_FAILURE() << k.error;
    } catch (const std::runtime_error& err) {
      EXPECT_STREQ(err.what(), k.error);
    }
  }
  XFile zero;
  // A lower version with the same body still loads, while version 2 above is refused.
  zero.SaveTypeVer(700, 0);
  zero.data += f.data.substr(4);
  Camera z;
  z.Component::XLoad(zero);
  EXPECT_EQ(z.mUid, c.mUid);
}

TEST(Component, TreeForm)
{
  EnsureSceneTypes();
  Mesh m;
  m.mActive = false;
  XNode node;
  node.Clear(false);
  m.XSer(node);
  EXPECT_EQ(node.GetTypeAttribute(), "Mesh");
  ASSERT_NE(node.FindChild("active"), nullptr);
  Mesh back;
  // XSer reads or writes by the node's own flag, and the child carries its own, so both are
  // switched before reading back.
  node.loading = true;
  node.FindChild("active")->loading = true;
  back.XSer(node);
  EXPECT_FALSE(back.mActive);
  XNode empty;
  empty.Clear(true);
  back.XSer(empty); // no "active": unchanged
  EXPECT_FALSE(back.mActive);
}

} // namespace
} // namespace ke::scene::test

namespace ke::scene::test {
namespace {

TEST(Component, TypeRecordsCollectTheAssetsTheyReferTo)
{
  EnsureSceneTypes();
  for (uint16_t id : {ServerScene::kType, Camera::kType, Script::kType, RigidBody::kType, PointLight::kType}) {
    SCOPED_TRACE(id);
    ASSERT_NE(KETypeGetInfo(id)->CollectAssetLinks, nullptr);
  }
  KEAny value;
  ASSERT_TRUE(value.CreateDefault(Script::kType));
  AssetLink lua("LuaFile");
  lua.mId = Guid::Generate();
  value.AsRef<Script>()->SetLuaFile(lua);
  KEAssetLinkSet links;
  value.CollectAssetLinks(links);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links.begin()->mId, lua.mId);
}

} // namespace
} // namespace ke::scene::test
