// The scene container: registries and their self-check, the destroy order, reset and
// shut-down, the Lua-reset passes and the small accessors.
#include "SceneTestUtil.h"

#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using ke::test::LogCapture;

// Each test gets a fresh server-kind scene and checks how the object tree, the id registries and
// the typed component sets stay in step as objects are made, removed, reset or kept. Faults are
// mostly logged rather than thrown, so many tests capture the log and look for exact texts. Shared
// pointers held by a test keep destroyed objects alive long enough to inspect their flags. The
// scene's deleter destroys all objects first, which must also work when a test has already removed
// the root.
class SceneTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  ScenePtr scene = MakeScene();
};

TEST_F(SceneTest, FullSceneStartsWithRegisteredRoot)
{
  ASSERT_TRUE(scene->GetRootObject());
  EXPECT_EQ(scene->GetRootObject()->mName, "Root");
  EXPECT_TRUE(scene->GetRootObject()->mSave);
  EXPECT_EQ(scene->GetObjectRegistry().size(), 1u);
  EXPECT_EQ(scene->GetProcessState(), "none");
  EXPECT_TRUE(scene->IsServer());
  // MakeScene compares the kind exactly, so a difference in case alone gives a scene that is not a
  // server.
  EXPECT_FALSE(MakeScene("serverscene")->IsServer());
  EXPECT_FALSE(MakeScene("ClientScene")->IsServer());
  // A default-built scene has a camera state but no root, and without a root CreateObject has
  // nothing to hang the object on and returns empty.
  Scene bare;
  EXPECT_FALSE(bare.GetRootObject());
  EXPECT_NE(bare.GetCameraState(), nullptr);
  EXPECT_FALSE(bare.CreateObject(nullptr, "x"));
}

TEST_F(SceneTest, ObjectRegistryFaults)
{
  LogCapture log;
  auto a = std::make_shared<Object>();
  auto b = std::make_shared<Object>();
  const Guid id = Guid::Generate();
  scene->RegisterObjectUid(Guid(), a);
  EXPECT_TRUE(log.Texts().empty()); // the zero id is ignored silently
  scene->RegisterObjectUid(id, nullptr);
  EXPECT_TRUE(HasLine(log, "RegisterObjectUid - object is null. id: " + id.ToString()));
  EXPECT_EQ(log.Lines().back().level, spdlog::level::err); // registry faults are errors
  scene->RegisterObjectUid(id, a);
  // The first registration wins: the lookup below still finds a, not b.
  scene->RegisterObjectUid(id, b);
  EXPECT_TRUE(HasLine(log, "RegisterObjectUid - object already registered. id: " + id.ToString()));
  EXPECT_EQ(scene->FindObjectByUid(id), a.get());
  scene->UnregisterObjectUid(id, b); // removes a's entry: the stored object is not compared
  EXPECT_EQ(scene->FindObjectByUid(id), nullptr);
  scene->UnregisterObjectUid(id, b);
  EXPECT_TRUE(HasLine(log, "UnregisterObjectUid - object not found. id: " + id.ToString()));
  // The id is no longer registered either, yet the null message is the one expected: the object is
  // tested before the lookup.
  scene->UnregisterObjectUid(id, nullptr);
  EXPECT_TRUE(HasLine(log, "UnregisterObjectUid - object is null. id: " + id.ToString()));
  EXPECT_EQ(scene->FindObjectByUid(Guid()), nullptr);
  EXPECT_EQ(scene->FindObjectRefByUid(Guid::Generate()), nullptr);
}

TEST_F(SceneTest, ComponentRegistryAndTypedSets)
{
  LogCapture log;
  Object* o = scene->CreateObject(nullptr, "o").get();
  auto light = o->AddPointLight();
  // Adding a light through its object fills the typed set at once, with no attach step.
  EXPECT_EQ(scene->GetPointLightSet().count(light), 1u);
  scene->RegisterComponentUid(light); // duplicate: logged, typed set unchanged
  EXPECT_TRUE(HasLine(log, "RegisterComponentUid - component already registered. id: " + light->mUid.ToString()));
  scene->RegisterComponentUid(nullptr);
  EXPECT_TRUE(HasLine(log, "RegisterComponentUid - component is null."));

  // Belongs to no object. Unlike the object registry, the component registry accepts the zero id
  // as an ordinary key.
  auto zero = std::make_shared<Mesh>();
  zero->mUid = Guid();
  scene->RegisterComponentUid(zero);
  EXPECT_EQ(scene->FindComponentByUid(Guid()), zero.get()); // registered under the zero id
  scene->UnregisterComponentUid(zero);
  scene->UnregisterComponentUid(zero);
  EXPECT_TRUE(HasLine(log, "UnregisterComponentUid - component not found. id: " + Guid().ToString()));

  // Taking the component off its object also clears the typed set and destroys it; the local
  // pointer keeps it readable.
  EXPECT_TRUE(o->RemoveComponentFromList(light.get()));
  EXPECT_TRUE(scene->GetPointLightSet().empty());
  EXPECT_TRUE(light->IsDestroyed());
}

TEST_F(SceneTest, SelfCheckReportsMismatches)
{
  LogCapture log;
  scene->CheckObjsAndComponentsReg();
  EXPECT_TRUE(log.Texts().empty());
  auto stray = std::make_shared<Object>();
  stray->mName = "stray";
  // Registered but never put in the tree, so the tree counts 1 (the root) and the registry 2; the
  // message gives them in that order.
  scene->RegisterObjectUid(stray->GetUid(), stray);
  scene->CheckObjsAndComponentsReg();
  EXPECT_TRUE(HasLine(log, "Scene::CheckObjsAndComponentsReg: object count mismatch: 1 != 2"));
  scene->UnregisterObjectUid(stray->GetUid(), stray);
  log.Reset();
  Object* o = scene->CreateObject(nullptr, "named").get();
  const Guid old = o->mUid;
  // The registry still files the object under its old id. The counts agree, so only the id
  // comparison can notice.
  o->mUid = Guid::Generate();
  scene->CheckObjsAndComponentsReg();
  EXPECT_TRUE(HasLine(log, "Scene::CheckObjsAndComponentsReg: object UID mismatch: named"));
  // Restored so that the next fault comes from the component alone. Its message names the owning
  // object, not the component.
  o->mUid = old;
  auto mesh = o->AddMesh();
  mesh->mUid = Guid::Generate();
  scene->CheckObjsAndComponentsReg();
  EXPECT_TRUE(HasLine(log, "Scene::CheckObjsAndComponentsReg: component UID mismatch: named"));
}

TEST_F(SceneTest, DestroyOrderIsDepthFirstAndWithdrawsEveryId)
{
  // No client list is given, so client 1 is added by hand to have a buffer for the removals. The
  // state is declared before the scene that points to it and so outlives it.
  LuaState lua(true, nullptr);
  lua.AddClientRecord(1);
  ScenePtr server = MakeScene("ServerScene", &lua);
  // a (a1 (a11), a2), b: destroying the root's children takes a11, a1, a2, a, b.
  auto a = server->CreateObject(nullptr, "a");
  auto a1 = server->CreateObject(a.get(), "a1");
  auto a11 = server->CreateObject(a1.get(), "a11");
  auto a2 = server->CreateObject(a.get(), "a2");
  auto b = server->CreateObject(nullptr, "b");
  for (const auto& o : {a, a1, a11, a2, b}) {
    o->SetOwner(1);
    o->AddMesh();
    o->AddScript();
  }
  // Children come before their parent and siblings in creation order, so a client never loses a
  // parent ahead of its child.
  const std::vector<Guid> expected = {a11->mUid, a1->mUid, a2->mUid, a->mUid, b->mUid};
  server->DestroyAllObjects();
  // RemovedIds skips the path records that the SetOwner calls left in the same buffer.
  EXPECT_EQ(RemovedIds(lua, 1), expected);
  EXPECT_EQ(server->GetObjectRegistry().size(), 1u);
  EXPECT_TRUE(server->GetComponentRegistry().empty());
  EXPECT_TRUE(a11->mDestroyed);
  EXPECT_TRUE(a11->mComponents.empty());
  EXPECT_TRUE(server->GetRootObject()->mChildren.empty());
}

TEST_F(SceneTest, DestroyObjectGuardsAndLeftovers)
{
  LogCapture log;
  auto o = scene->CreateObject(nullptr, "o");
  o->mBeingDestroyed = true; // being destroyed only: the destroy still runs
  scene->DestroyObject(o.get());
  EXPECT_TRUE(o->mDestroyed);
  scene->DestroyObject(o.get()); // already destroyed: nothing
  scene->DestroyObject(nullptr);

  // An attached mesh leaves its static batch; a destroyed mesh in the list stays and is
  // reported, then destroyed by the object's own teardown.
  auto p = scene->CreateObject(nullptr, "p");
  auto mesh = std::static_pointer_cast<Mesh>(p->AddMesh());
  mesh->Attach();
  // Any value but -1 would do: -1 means no batch, and the destroy must put it back.
  mesh->mStaticBatch = 3;
  auto stale = std::make_shared<Mesh>();
  stale->mDestroyed = true;
  p->mComponents.push_back(stale); // met again by every later attempt
  scene->DestroyObject(p.get());
  EXPECT_EQ(mesh->mStaticBatch, -1);
  EXPECT_FALSE(mesh->IsAttached());
  EXPECT_TRUE(mesh->IsDestroyed());
  EXPECT_TRUE(HasLine(log, "DestroyObject - not all components were removed."));
}

TEST_F(SceneTest, EntityIdFollowsTheLastVoxelOrBody)
{
  struct Case
  {
    uint16_t removed;
    bool otherPresent;
    int32_t entityAfter;
  };
  // 706 is voxel data and 710 a rigid body. The entity id is shared by the two, so removing one
  // keeps 5 while the other is present and gives -1 once neither is left.
  const Case cases[] = {{706, true, 5}, {706, false, -1}, {710, true, 5}, {710, false, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    Object* o = scene->CreateObject(nullptr, "o").get();
    auto first = c.removed == 706 ? o->AddVoxelData() : o->AddRigidBody();
    if (c.otherPresent) (c.removed == 706 ? o->AddRigidBody() : o->AddVoxelData());
    first->Attach();
    // Set after Attach, so the removal sees 5 whatever attaching did to the field.
    o->mEntityId = 5;
    EXPECT_TRUE(scene->RemoveComponent(first.get()));
    EXPECT_EQ(o->mEntityId, c.entityAfter);
    EXPECT_EQ(c.removed == 706 ? o->GetVoxelData() : o->GetRigidBody(), nullptr);
    // The cases that keep the id would otherwise carry the made-up 5 into the destroy.
    o->mEntityId = -1;
    scene->DestroyObject(o);
  }
}

TEST_F(SceneTest, ResetAndForceDestroy)
{
  LogCapture log;
  Object* o = scene->CreateObject(nullptr, "o").get();
  scene->GetRootObject()->AddCamera();
  o->AddMesh();
  scene->DestroyAllObjects();
  EXPECT_EQ(scene->GetRootObject()->mComponents.size(), 1u); // the root keeps its components
  EXPECT_EQ(scene->GetObjectRegistry().size(), 1u);

  // This multiplier is global, not part of the scene, so a value left here would reach later
  // tests; Reset has to put it back to 1.
  GetVoxelLightMultiplier().intensity = 3.0f;
  // With false no new root is made. The calls that follow must cope with a scene that has no tree.
  scene->Reset(false);
  EXPECT_FALSE(scene->GetRootObject());
  EXPECT_EQ(GetVoxelLightMultiplier().intensity, 1.0f);
  EXPECT_EQ(scene->GetProcessState(), "ForceDestroyAllObjects");
  EXPECT_FALSE(scene->CreateObject(nullptr, "x"));
  EXPECT_EQ(scene->FindStaticVoxelData(), nullptr);
  scene->DestroyObjectsForLuaReset(true);
  // With true a new root is made. It is bare: the camera went with the old one, so the component
  // registry is empty.
  scene->Reset(true);
  EXPECT_EQ(scene->GetObjectRegistry().size(), 1u);
  EXPECT_TRUE(scene->GetComponentRegistry().empty());
  EXPECT_TRUE(scene->ForceDestroyAllObjects());
  EXPECT_FALSE(scene->GetRootObject());
  for (const char* line : {"ForceDestroyAllObjects", "Scene DestroyAllObjects"}) EXPECT_TRUE(HasLine(log, line)) << line;
  // A self-check run while the root is gone from the tree but still registered would log exactly
  // this, tree count first.
  EXPECT_FALSE(HasLine(log, "Scene::CheckObjsAndComponentsReg: object count mismatch: 0 != 1"));
}

TEST_F(SceneTest, ShutdownLeavesNoRootAndRestoresTheLight)
{
  LuaState closed(false, nullptr); // the collector step does nothing on a closed state
  ScenePtr client = MakeScene("ClientScene", &closed);
  client->CreateObject(nullptr, "o")->AddMesh();
  GetVoxelLightMultiplier().r = 0.5f;
  client->Shutdown();
  EXPECT_FALSE(client->GetRootObject());
  // Shut-down leaves nothing registered, whereas a reset with a new root leaves one entry.
  EXPECT_TRUE(client->GetObjectRegistry().empty());
  EXPECT_TRUE(client->GetComponentRegistry().empty());
  EXPECT_EQ(GetVoxelLightMultiplier().r, 1.0f);
  EXPECT_TRUE(client->IsDefaultSky());
}

TEST_F(SceneTest, SecondRootReplacesTheFirst)
{
  LogCapture log;
  auto oldRoot = scene->GetRootObject();
  auto child = scene->CreateObject(nullptr, "child");
  // A second call does not fail: it logs, destroys the old root with everything below it and
  // starts over, so only the new root is registered.
  scene->SetupRootObject();
  EXPECT_TRUE(HasLine(log, "Root object already exists!"));
  EXPECT_TRUE(oldRoot->mDestroyed);
  EXPECT_TRUE(child->mDestroyed);
  EXPECT_NE(scene->GetRootObject(), oldRoot);
  EXPECT_EQ(scene->GetObjectRegistry().size(), 1u);
}

TEST_F(SceneTest, LuaResetKeepsSavedPreservedAndEditorTools)
{
  auto tools = scene->CreateObject(nullptr, "Editor Tools");
  auto toolChild = scene->CreateObject(tools.get(), "tool child");
  auto saved = scene->CreateObject(nullptr, "saved");
  // Three things spare an object in this test: this flag, the preserve flag and the name "Editor
  // Tools".
  saved->mSave = true;
  auto temp = scene->CreateObject(nullptr, "temp");
  // With kept at local (1, 0, 0) under temp at (0, 7, 0), its world position is (1, 7, 0).
  temp->GetTransform()->SetLocalPos({0, 7, 0});
  auto kept = scene->CreateObject(temp.get(), "kept");
  kept->mPreserveOnLuaReset = true;
  kept->GetTransform()->SetLocalPos({1, 0, 0});
  auto keptChild = scene->CreateObject(kept.get(), "kept child");
  auto script = std::static_pointer_cast<Script>(saved->AddScript());
  script->Attach();

  scene->DestroyObjectsForLuaReset(true);
  EXPECT_FALSE(tools->mDestroyed);
  EXPECT_TRUE(toolChild->mDestroyed); // the name spares that object only
  EXPECT_FALSE(saved->mDestroyed);
  EXPECT_TRUE(temp->mDestroyed);
  EXPECT_FALSE(kept->mDestroyed);
  // It has no flag of its own; preserving an object covers its subtree, unlike the tools' name.
  EXPECT_FALSE(keptChild->mDestroyed);
  // Its parent temp is gone, so it moves up to the root. The y of 7 below shows that the world
  // position is kept; keeping the local one would give 0.
  EXPECT_EQ(kept->mParent, scene->GetRootObject());
  const auto pos = kept->GetTransform()->GetWorldPosition();
  EXPECT_FLOAT_EQ(pos.x, 1.0f);
  EXPECT_FLOAT_EQ(pos.y, 7.0f);
  // The object survives but its script is detached.
  EXPECT_FALSE(script->IsAttached());

  // With false the name no longer protects the tools object, while kept and its child stay.
  scene->DestroyObjectsForLuaReset(false);
  EXPECT_TRUE(tools->mDestroyed);
  // The parents' lists are left with no destroyed entry.
  for (const auto& o : scene->GetRootObject()->mChildren) EXPECT_FALSE(o->mDestroyed) << o->mName;
  EXPECT_TRUE(kept->mChildren.size() == 1 && !kept->mChildren[0]->mDestroyed);
}

TEST_F(SceneTest, StaticVoxelDataSearch)
{
  int context = 0;
  scene->SetVoxelContext(reinterpret_cast<studio::IVoxelContext*>(&context));
  auto rootVd = std::static_pointer_cast<VoxelData>(scene->GetRootObject()->AddVoxelData());
  rootVd->mStatic = 1;
  EXPECT_EQ(scene->FindStaticVoxelData(), nullptr); // the root itself is not examined
  auto hidden = scene->CreateObject(nullptr, "hidden");
  // An inactive object hides its whole subtree from the search, so the static voxel data one level
  // below is not found.
  hidden->mActive = false;
  auto below = scene->CreateObject(hidden.get(), "below");
  std::static_pointer_cast<VoxelData>(below->AddVoxelData())->mStatic = 1;
  EXPECT_EQ(scene->FindStaticVoxelData(), nullptr);
  auto shown = scene->CreateObject(nullptr, "shown");
  auto vd = std::static_pointer_cast<VoxelData>(shown->AddVoxelData());
  vd->mStatic = 1;
  EXPECT_EQ(scene->FindStaticVoxelData(), vd.get());
  EXPECT_EQ(MakeScene("ClientScene")->FindStaticVoxelData(), nullptr);
}

TEST_F(SceneTest, Accessors)
{
  std::string error;
  // The error pointer is optional; null must be accepted.
  EXPECT_FALSE(scene->GetVoxelDB("x", 0, nullptr));
  EXPECT_FALSE(scene->GetVoxelDB("x", 0, &error));
  EXPECT_EQ(error, "voxel DB not available in this build");
  // Filled beforehand to show that the call overwrites the text.
  error = "stale";
  EXPECT_EQ(scene->SaveStaticVoxelData("Rock", true, error), nullptr);
  EXPECT_EQ(error, "voxel DB not available in this build");
  scene->SetFolders(FilePath("/w/plexa"), FilePath());
  // The folder text gains a trailing slash that the path given did not have.
  EXPECT_EQ(scene->GetPlexaFolderText(), "/w/plexa/");
  EXPECT_EQ(scene->GetVoxelsFolder().ToString(), "/w/plexa/Voxels");
  auto camera = std::static_pointer_cast<Camera>(scene->CreateObject(nullptr, "c")->AddCamera());
  // The camera exists before the size is set, so the change must reach it: 200 / 100 = 2.
  scene->SetViewportSize(200, 100);
  EXPECT_FLOAT_EQ(camera->GetAspectRatio(), 2.0f);
  EXPECT_TRUE(scene->GetCollisionList1(7).empty());
  scene->SetProcessState("Update Scene");
  EXPECT_EQ(scene->GetProcessState(), "Update Scene");
}

TEST_F(SceneTest, TransformChangesQueueTheFirstMeshOnce)
{
  auto o = scene->CreateObject(nullptr, "o");
  auto mesh = std::static_pointer_cast<Mesh>(o->AddMesh());
  o->AddMesh();
  // Neither value is the cleared one, so the checks below can tell that the move reset both.
  mesh->mStaticBatch = 2;
  mesh->mBatchEligibility = 9;
  o->GetTransform()->SetLocalPos({1, 0, 0});
  // The second move finds the mesh already queued and must not add it again. The object's other
  // mesh is not queued at all.
  o->GetTransform()->SetLocalPos({2, 0, 0});
  ASSERT_EQ(scene->GetDirtyMeshes().size(), 1u);
  EXPECT_EQ(scene->GetDirtyMeshes()[0], mesh);
  EXPECT_EQ(mesh->mStaticBatch, -1);
  EXPECT_EQ(mesh->mBatchEligibility, 0u);
}

TEST_F(SceneTest, WideTreeBuiltAndDestroyedOnSmallStack)
{
  // Work that recursed once per object, or used large frames per level, would overflow this stack,
  // so the test guards building, counting, checking and destroying alike.
  RunOnSmallStack([] {
    ScenePtr s = MakeScene();
    // Chains as deep as a tree may nest, one after another below the root.
    Object* cur = nullptr;
    for (int i = 0; i < 3000; ++i) {
      // At the depth limit the parent goes back to null, which CreateObject takes as the root, and
      // a new chain begins.
      if (cur && cur->GetDepth() + 1 >= Object::kMaxRecordDepth) cur = nullptr;
      cur = s->CreateObject(cur, "deep").get();
      cur->AddMesh();
    }
    // The 3000 objects and the root. Each object has one mesh and the root none, hence 3000
    // components.
    EXPECT_EQ(s->GetRootObject()->CountObjects(), 3001u);
    EXPECT_EQ(s->GetRootObject()->CountComponents(), 3000u);
    s->CheckObjsAndComponentsReg();
    s->Reset(true);
    EXPECT_EQ(s->GetObjectRegistry().size(), 1u);
  }, 192 * 1024); // static TLS (about 64 KiB of temporary-text ring) comes out of this too
}

} // namespace
} // namespace ke::scene::test
