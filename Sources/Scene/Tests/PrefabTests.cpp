// Object links (ids, lazy resolution, records) and prefabs (the tree form, instantiation
// with fresh ids, refilling an object).
#include "SceneTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/KEAny.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/ObjectLink.h"
#include "Scene/Prefab.h"
#include "Scene/Script.h"

#include <fstream>
#include <sstream>

namespace ke::scene::test {
namespace {

// These tests follow object ids through links and prefabs. A link stores an id and looks up the
// object in a scene when asked, so it can be read before its object exists. A prefab stores an
// object tree that is instantiated into a scene, with ids of its own for each instance, or loaded
// into an existing object. The asset test ties the two halves of the object model together by
// collecting the ids that nested components refer to.
class PrefabTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  ScenePtr scene = MakeScene();
};

TEST_F(PrefabTest, LinksCarryIdsAndResolveOnceKnown)
{
  auto bare = std::make_shared<Object>();
  ObjectLink first(bare);
  ObjectLink second(bare);
  // The object had no id before. Linking to it assigns one, and the second link must reuse it, or
  // the two would point at different objects.
  EXPECT_FALSE(first.mUid.IsEmpty());
  EXPECT_EQ(first.mUid, second.mUid);

  ObjectLink empty(std::shared_ptr<Object>{});
  EXPECT_TRUE(empty.mUid.IsEmpty());
  EXPECT_EQ(empty.Resolve(scene.get()).mObject, nullptr);

  // A link read from its record is unresolved until its object is registered.
  XFile f;
  first.XSave(f);
  ObjectLink read;
  read.XLoad(f);
  EXPECT_EQ(read.mUid, first.mUid);
  EXPECT_EQ(read.Resolve(scene.get()).mObject, nullptr);
  auto o = scene->CreateObject(nullptr, "o");
  o->RegisterUid(first.mUid);
  // The earlier failed lookup must not stick: the same link finds the object as soon as the scene
  // knows the id.
  EXPECT_EQ(read.Resolve(scene.get()).mObject, o);

  XNode node;
  first.XSer(node);
  XNode noId;
  noId.loading = true;
  read.XSer(noId); // no "id": unchanged
  EXPECT_EQ(read.mUid, first.mUid);

  XFile wrong;
  wrong.SaveTypeVer(ObjectLink::kType, 2);
  // The type is right and the version is one too high, so the version check alone causes the
  // refusal.
  EXPECT_THROW(read.XLoad(wrong), std::runtime_error);
}

// The registry's asset collection of objects and prefabs reaches the ids their
// components refer to.
TEST_F(PrefabTest, RegistryCollectsTheAssetsOfObjectsAndPrefabs)
{
  auto root = scene->CreateObject(nullptr, "root");
  auto child = scene->CreateObject(root.get(), "child");
  auto script = std::static_pointer_cast<Script>(child->AddScript());
  AssetLink file("LuaFile");
  file.mId = Guid::Generate();
  // The script sits on the child, so collecting from the root has to walk down the tree to find
  // this id.
  script->SetLuaFile(file);

  KEAny object;
  object.SetShared(root, Object::kType);
  std::set<Guid> ids;
  object.CollectAssetIds(ids);
  EXPECT_EQ(ids, std::set<Guid>{file.mId});

  KEAny prefab;
  // The prefab is made from a clone, which must keep the script's file reference for the two sets
  // to match.
  prefab.SetShared(std::make_shared<Prefab>(root->Clone()), Prefab::kType);
  std::set<Guid> fromPrefab;
  prefab.CollectAssetIds(fromPrefab);
  EXPECT_EQ(fromPrefab, ids);
}

TEST_F(PrefabTest, InstantiatesTwiceWithDistinctIdsAndRefills)
{
  const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<kelvane type="Prefab"><Obj><Name>Spinner</Name><Save>true</Save>
  <Components><v type="PointLight"><active>true</active></v></Components>
  <ChildObjects><v><Name>Arm</Name><Save>true</Save></v></ChildObjects></Obj></kelvane>)";
  auto asset = std::make_shared<Asset>();
  asset->mType = Prefab::kType;
  asset->mId = Guid::Generate();
  asset->mName = "Spinner";
  asset->mFilePath = "mem.kePrefab";
  asset->mContent = xml;

  // Negative start values show that both timings were really written, since a measured duration
  // cannot be below zero.
  double load = -1, attach = -1;
  auto a = scene->InstantiatePrefab(asset, "", false, false, &load, &attach);
  auto b = scene->InstantiatePrefab(asset, "Second", true, true);
  ASSERT_TRUE(a && b);
  EXPECT_GE(load, 0.0);
  EXPECT_GE(attach, 0.0);
  EXPECT_EQ(a->mName, "Spinner");
  EXPECT_EQ(b->mName, "Second");
  EXPECT_EQ(a->mPrefabId, asset->mId);
  EXPECT_EQ(b->mPrefabId, asset->mId);
  // The stored tree says true for both objects, so the false seen here and on the child comes from
  // the call and reaches down the tree. The second instance keeps true.
  EXPECT_FALSE(a->mSave);
  EXPECT_FALSE(a->mChildren[0]->mSave);
  EXPECT_TRUE(b->mChildren[0]->mSave);
  EXPECT_EQ(a->mParent, scene->GetRootObject());
  EXPECT_NE(a->mUid, b->mUid);
  EXPECT_NE(a->mChildren[0]->mUid, b->mChildren[0]->mUid);
  EXPECT_NE(a->mComponents[0]->mUid, b->mComponents[0]->mUid);
  // A fresh component id must also be registered with the scene, or lookups by id would miss the
  // new instance.
  EXPECT_EQ(scene->FindComponentByUid(b->mComponents[0]->mUid), b->mComponents[0].get());

  // Refilling an edited object from the prefab brings its content back.
  auto* prefab = static_cast<std::shared_ptr<Prefab>*>(asset->mResource.ValuePtr())->get();
  auto target = std::make_shared<Object>();
  target->mName = "edited";
  prefab->LoadInto(target);
  EXPECT_EQ(target->mName, "Spinner");
  EXPECT_EQ(target->mChildren.size(), 1u);
  // This object was never placed in a scene, so the test ends its life itself.
  target->OnDestroy();

  // Refusals: no asset, another type, a prefab tree without "Obj" is one empty object.
  EXPECT_EQ(scene->InstantiatePrefab(nullptr, "", false, true), nullptr);
  auto other = std::make_shared<Asset>();
  other->mType = Scene::kType;
  EXPECT_EQ(scene->InstantiatePrefab(other, "", false, true), nullptr);
  Prefab hollow;
  XNode doc;
  doc.loading = true;
  // Reading an empty document leaves the prefab without a stored object, yet instantiating it
  // still has to return a usable one.
  hollow.XSer(doc);
  auto single = hollow.Instantiate();
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->mName.empty());
  EXPECT_TRUE(single->mChildren.empty() && single->mComponents.empty());
  single->OnDestroy();
}

} // namespace
} // namespace ke::scene::test
