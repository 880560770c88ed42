// The rigid-body component: its record and defaults, and what its script members do to a
// body of the physics pools.
#include "ScriptApiTestUtil.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Object.h"
#include "Scene/RigidBody.h"
#include "Scene/VoxelApi/VoxelQuery.h"
#include "kmPhys/KmPhysDynamic.h"
#include "kmPhys/Tests/PhysicsFixture.h"

#include <cmath>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

// These tests cover a rigid-body component as stored data and as a script's handle on a physics
// body. The record tests save and reload it in binary and tree form, where the helper marks each
// node of a freshly written tree for loading. The script tests link an object to a pooled body by
// index, run Lua statements and then read the body's kinetic and dynamic data directly. Each such
// test therefore depends on the fixture linking the body before it adds the component.
void SetLoading(XNode& node)
{
  node.loading = true;
  for (auto& c : node.children) SetLoading(*c);
}

TEST(RigidBodyRecord, DefaultsBinaryAndTreeForms)
{
  EnsureSceneTypes();
  RigidBody rb;
  EXPECT_TRUE(rb.allowSleeping && rb.massByObject && rb.inertiaByObject);
  EXPECT_FALSE(rb.startSleeping);
  EXPECT_EQ(rb.inertia.y, 1);
  EXPECT_EQ(rb.inertiaMul, 1);
  EXPECT_EQ(rb.gravityScale, 1);
  EXPECT_EQ(rb.mass, 0);
  EXPECT_EQ(rb.GetMemoryFootprint(), 128u);
  EXPECT_TRUE(rb.IsOnePerObject());
  rb.startSleeping = true;
  rb.mass = 12;
  rb.inertia = {1, 2, 3};
  rb.gravityScale = 0.5f;
  XFile f;
  rb.XSave(f);
  EXPECT_EQ(f.data.size(), 53u);
  RigidBody back;
  back.XLoad(f);
  EXPECT_TRUE(back.startSleeping);
  // Loaded mass and inertia land in fields of their own, apart from the values set on the
  // component.
  EXPECT_EQ(back.loadedMass, 12);
  EXPECT_EQ(back.loadedInertia.z, 3);
  EXPECT_EQ(back.gravityScale, 0.5f);
  EXPECT_EQ(back.GetUid(), rb.GetUid());
  XFile newer;
  newer.SaveTypeVer(710, 2);
  // Skips the 4-byte type and version of the valid record and keeps its body, so the raised
  // version is the sole difference.
  newer.data += f.data.substr(4);
  EXPECT_THROW(back.XLoad(newer), std::runtime_error);
  XFile shortRecord;
  shortRecord.data = f.data.substr(0, 40);
  EXPECT_THROW(back.XLoad(shortRecord), std::runtime_error);

  XNode tree;
  rb.XSer(tree);
  SetLoading(tree);
  RigidBody fromTree;
  fromTree.XSer(tree);
  EXPECT_EQ(fromTree.loadedMass, 12);
  EXPECT_EQ(fromTree.inertia.y, 2);
  EXPECT_TRUE(fromTree.startSleeping);
}

class RigidBodyScriptTest : public ScriptApiTest
{
protected:
  void SetUp() override
  {
    ScriptApiTest::SetUp();
    const double at[3] = {2, 3, 4};
    body = phys.AddBody(at, 1, 5.0f);
    object = scene->CreateObject(nullptr, "body");
    // The index links the object to the body, and -1 stands for no body.
    object->mVmObjId = body->oidx;
    rb = std::static_pointer_cast<RigidBody>(object->AddRigidBody());
    ASSERT_TRUE(rb);
    rb->PushToLua(L);
    lua_setglobal(L, "rb");
    dyn = phys.world.GetDynamicProps(int32_t(body->dynPropsIdx));
  }
  // Unlinks the object before the fixture's members go. They are destroyed in reverse order, so
  // the scene goes before the physics pools declared ahead of it.
  void TearDown() override { object->mVmObjId = -1; }
  // Evaluates a Lua expression through a global and leaves the stack balanced. Anything that is
  // not a number comes back as 0, so callers turn booleans into 1 or 0 within the expression.
  double Number(const std::string& expr)
  {
    EXPECT_EQ(Run("__v = " + expr), "") << expr;
    lua_getglobal(L, "__v");
    const double v = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return v;
  }
  phystest::PhysicsFixture phys;
  ScenePtr scene = MakeScene();
  _VmObj2_* body = nullptr;
  _KmPhysDynamicProps* dyn = nullptr;
  Object::Ref object;
  std::shared_ptr<RigidBody> rb;
};

TEST_F(RigidBodyScriptTest, VoxelObjectCarriesTheWholeUid)
{
  // Both words of the 128-bit uid reach the body, by the component's sync and by a
  // re-registered id.
  EXPECT_TRUE(scene->SyncVoxelObjectUid(object.get()));
  const Guid& uid = object->PeekUid();
  ASSERT_FALSE(uid.IsEmpty());
  EXPECT_EQ(body->ownerUid[0], uid.first);
  EXPECT_EQ(body->ownerUid[1], uid.second);
  const Guid other(0x0123456789abcdefull, 0xfedcba9876543210ull);
  object->RegisterUid(other);
  EXPECT_EQ(body->ownerUid[0], other.first);
  EXPECT_EQ(body->ownerUid[1], other.second);
  // Wiping the words first proves that the sync writes them again even though the object's id has
  // not changed.
  body->ownerUid[0] = body->ownerUid[1] = 0;
  EXPECT_TRUE(scene->SyncVoxelObjectUid(object.get()));
  EXPECT_EQ(body->ownerUid[1], other.second);
  EXPECT_FALSE(scene->SyncVoxelObjectUid(nullptr));
  object->mVmObjId = -1;
  EXPECT_FALSE(scene->SyncVoxelObjectUid(object.get()));
  // The scene's rigid-body hook writes the uid of the object it attaches to.
  Object::Ref second = scene->CreateObject(nullptr, "second");
  // A second object now refers to the same body, and the most recent attachment decides whose uid
  // the body carries.
  second->mVmObjId = body->oidx;
  auto otherBody = second->AddRigidBody();
  ASSERT_TRUE(otherBody);
  EXPECT_TRUE(scene->OnRigidBodyAdded(static_cast<RigidBody*>(otherBody.get())));
  EXPECT_EQ(body->ownerUid[0], second->PeekUid().first);
  EXPECT_EQ(body->ownerUid[1], second->PeekUid().second);
  // The fixture unlinks just its own object, so this one has to be unlinked here.
  second->mVmObjId = -1;
}

TEST_F(RigidBodyScriptTest, VelocitiesMassAndInertiaReachTheBody)
{
  ExpectError("RigidBody.new()", "sol: cannot call this constructor (tagged as non-constructible)");
  ASSERT_EQ(Run("rb.angularVelocity = Vec3(90, 0, 0) rb.velocity = Vec3(0, 1, 0)"), "");
  // Scripts use degrees and the body uses radians: 90 degrees become pi / 2, about 1.5708. Linear
  // velocity is passed on without conversion.
  EXPECT_NEAR(body->kinetic->angVel[0], 1.5707963f, 1e-6);
  EXPECT_NEAR(Number("rb.angularVelocity.x"), 90, 1e-4);
  EXPECT_EQ(body->kinetic->linVel[1], 1);
  EXPECT_EQ(Number("rb.mass"), 5);
  ASSERT_EQ(Run("rb.mass = 8"), "");
  // The body stores the inverse, 1 / 8 = 0.125. Setting a mass by hand also ends its derivation
  // from the object.
  EXPECT_EQ(dyn->invMass, 0.125f);
  EXPECT_FALSE(rb->massByObject);
  {
    ke::test::LogCapture log;
    for (const char* bad : {"0", "-1", "0/0", "math.huge"}) ASSERT_EQ(Run(std::string("rb.mass = ") + bad), "");
    EXPECT_EQ(dyn->invMass, 0.125f) << "refused masses leave the body alone";
    // Zero, negative, NaN and infinite masses are each refused with one log entry, not with a
    // script error.
    EXPECT_EQ(log.Texts().size(), 4u);
  }
  // A fresh component uses the loaded inertia, (0, 0, 0) before a load: the body keeps its own.
  dyn->flags = 1;
  dyn->invInertia[0] = 0.5f;
  for (const char* mul : {"0", "-2"}) {
    ASSERT_EQ(Run(std::string("rb.inertiaMul = ") + mul), "");
    EXPECT_FLOAT_EQ(rb->inertiaMul, 0.001f);
  }
  EXPECT_EQ(dyn->flags, 1u);
  EXPECT_EQ(dyn->invInertia[0], 0.5f);
  ASSERT_EQ(Run("rb.inertiaMul = 2 rb.inertia = Vec3(1, 2, 4)"), "");
  EXPECT_FALSE(rb->inertiaByObject);
  // An explicit inertia clears the lowest flag bit and sets the next one.
  EXPECT_EQ(dyn->flags & 3u, 2u);
  // The multiplier applies before inverting: 1 / (4 * 2) = 0.125. Reading the inertia back in Lua
  // gives the value without the multiplier.
  EXPECT_EQ(dyn->invInertia[2], 0.125f);
  EXPECT_EQ(Number("rb.inertia.y"), 2);
  ASSERT_EQ(Run("rb.centerOfMass = Vec3(0, 0.5, 0) rb.gravityScale = 0.25"), "");
  EXPECT_EQ(dyn->hasOffset, 1u);
  EXPECT_EQ(dyn->scale, 0.25f);
}

TEST_F(RigidBodyScriptTest, PushesSleepAndDeactivation)
{
  ASSERT_EQ(Run("rb:AddForce(Vec3(0, 0, 10))"), "");
  ASSERT_TRUE(body->kinetic->influences);
  EXPECT_EQ(body->kinetic->influences->value.flags & 0x3Fu, 1u);
  EXPECT_EQ(body->kinetic->influences->value.strength, 1.0f);
  EXPECT_EQ(body->kinetic->influences->value.vector[2], 10.0f);
  // The lever arm runs from the world centre of mass (origin (2, 3, 4) plus the offset).
  dyn->comOffset[1] = 0.5f;
  ASSERT_EQ(Run("rb:AddImpulse(Vec3(2, 4, 4), Vec3(1, 0, 0)) rb:AddTorque(Vec3(1, 1, 1)) "
                "rb:AddAngularImpulse(Vec3(1, 1, 1))"),
            "");
  // New influences go to the head of the list, so the impulse comes first and the earlier force
  // second. This reference points into the list, which going to sleep empties, so it must not be
  // used after that.
  const _KmPhysStepInfluenceRec& imp = body->kinetic->influences->value;
  EXPECT_EQ(imp.flags & 0x3Fu, 4u);
  // The point (2, 4, 4) minus the centre of mass (2, 3.5, 4) leaves a lever arm of (0, 0.5, 0).
  EXPECT_NEAR(imp.point[0], 0, 1e-5);
  EXPECT_NEAR(imp.point[1], 0.5f, 1e-5);
  EXPECT_EQ(imp.vector[0], 1.0f);
  EXPECT_EQ(body->kinetic->influences->next->value.flags & 0x3Fu, 1u) << "the two no-ops push nothing";
  ASSERT_EQ(Run("rb.sleeping = true"), "");
  EXPECT_EQ(body->kinetic->activity, 0);
  EXPECT_EQ(body->kinetic->influences, nullptr);
  EXPECT_EQ(Number("rb.sleeping and 1 or 0"), 1);
  ASSERT_EQ(Run("rb.sleeping = false rb:AddAcceleration(Vec3(1, 0, 0)) rb:AddAngularAcceleration(Vec3(0, 180, 0))"), "");
  // Accelerations change the velocity at once by the full vector and do not wait for a step. The
  // angular one is converted too, 180 degrees to pi.
  EXPECT_EQ(body->kinetic->linVel[0], 1);
  EXPECT_NEAR(body->kinetic->angVel[1], 3.14159265f, 1e-5);
  ASSERT_EQ(Run("rb.active = false"), "");
  EXPECT_EQ(body->kinetic->stepEnabled, 0);
  EXPECT_EQ(body->kinetic->linVel[0], 0);
  EXPECT_EQ(body->kinetic->angVel[1], 0);
  // Deactivating is not the same as sleeping: stepping is switched off and the velocities are
  // cleared, but the activity stays at 1.
  EXPECT_EQ(body->kinetic->activity, 1);
  ASSERT_EQ(Run("rb.active = true"), "");
  EXPECT_EQ(body->kinetic->stepEnabled, 1);
}

TEST_F(RigidBodyScriptTest, CollisionsOfTheBody)
{
  EXPECT_EQ(Number("#rb:GetCollisions()"), 0);
  auto event = [](PhysSimEventType t, float size) {
    auto e = std::make_shared<PhysSimEvent>();
    e->eventType = t;
    e->size = size;
    return e;
  };
  // Events are stored under the body's index in two maps, and the script call joins both: 2 + 1 =
  // 3.
  scene->mBodyEvents[body->oidx] = {event(PhysSimEventType::Impulse, 1), event(PhysSimEventType::Force, 2)};
  scene->mBodyEventsSecondary[body->oidx] = {event(PhysSimEventType::Force, 3)};
  EXPECT_EQ(Number("#rb:GetCollisions()"), 3);
  EXPECT_EQ(Number("#rb:GetCollisions(PhysSimEventType.Unspecified)"), 3);
  ASSERT_EQ(Run("f = rb:GetCollisions(PhysSimEventType.Force)"), "");
  // Two force events with sizes 2 and 3 give 2 * 10 + 5 = 25. Adding the sizes keeps the check
  // independent of their order.
  EXPECT_EQ(Number("#f * 10 + f[1].size + f[2].size"), 25);
  EXPECT_EQ(Number("f[1].eventType"), 2);
  object->mVmObjId = -1;
  ExpectError("rb:GetCollisions()", "Not a valid RigidBody");
  RigidBody detached;
  // The component lives on the stack. Built from an empty owner, this pointer refers to it without
  // owning it, so releasing the last copy does not delete it.
  detached.mSelf = std::shared_ptr<RigidBody>(std::shared_ptr<RigidBody>(), &detached);
  lb::Push(L, std::static_pointer_cast<RigidBody>(detached.mSelf));
  lua_setglobal(L, "free");
  ExpectError("free:GetCollisions()", "Object has no scene reference");
  rb->OnDestroy();
  ExpectError("return rb.velocity", "Component is destroyed");
  // On a destroyed component reading a property raises an error, but this call, which pushes
  // nothing even on a live body, still returns quietly.
  EXPECT_EQ(Run("rb:AddTorque(Vec3(1, 1, 1))"), "");
}

} // namespace
} // namespace ke::scene::test
