#include "PhysicsFixture.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

using namespace phystest;

namespace {

const int32_t kSphere[4] = {100, 100, 100, 10};

// Live objects 0..n-1 of the fixture scene.
void MakeObjects(PhysicsFixture& f, int n)
{
  for (int i = 0; i < n; ++i) f.AddObject(kSphere);
}

int ForcesOn(const _VmObj2_* obj)
{
  int n = 0;
  for (const KmPhysInfluenceNode* i = obj->kinetic ? obj->kinetic->influences : nullptr; i; i = i->next) ++n;
  return n;
}

} // namespace

TEST(SpringManager, AddRefusesBadPairs)
{
  kmtest::GLogCapture log;
  PhysicsFixture f;
  MakeObjects(f, 8);
  const struct
  {
    int32_t a, b;
    const char* text;
  } refused[] = {{-1, -1, "obj1Idx=-1 obj2Idx=-1"},
                 {3, 3, "obj1Idx=3 obj2Idx=3"},
                 {3, -2, "obj1Idx=3 obj2Idx=-2"},
                 {3, 5000, "obj1Idx=3 obj2Idx=5,000"}, // names no live object
                 {-1, 1234567, "obj1Idx=1,234,567 obj2Idx=-1"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    log.Clear();
    EXPECT_EQ(f.world.springs.AddSpring(c.a, c.b), nullptr);
    EXPECT_NE(log.Text().find(std::string("SpringManager::AddSpring: Cannot create spring - bad combination of object "
                                          "indices: ") + c.text + "\n"),
              std::string::npos)
        << log.Text();
  }
  EXPECT_EQ(f.world.springs.Table().count, 0u);

  KmPhysics::_Spring* s = f.world.springs.AddSpring(-1, 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->oIdxA, 7);
  EXPECT_EQ(s->oIdxB, -1);
  EXPECT_EQ(s->id, 0u);
  ASSERT_NE(f.world.springs.Chain(7), nullptr);
  EXPECT_EQ(f.world.springs.Chain(7)->head->value, 0);
  EXPECT_EQ(f.world.springs.Chain(6)->head, nullptr);
  EXPECT_EQ(f.world.springs.RemoveAllSprings(7), 1);
  EXPECT_EQ(f.world.springs.AddSpring(1, 2)->id, 0u); // slot 0 reused
}

TEST(SpringManager, TextAndRemoval)
{
  kmtest::GLogCapture log;
  PhysicsFixture f;
  MakeObjects(f, 8);
  KmPhysics::SpringManager& m = f.world.springs;
  EXPECT_EQ(m.AddSpring(1, 2)->ToString(" "),
            "oIdxA=1 @ [0, 0, 0] oIdxB=2 @ [0, 0, 0] restLen=1 maxExt=0 maxCompr=0 slack=0 stiffness=200 damping=5 "
            "breakForce=0 enabled=1 broken=0");
  KmPhysics::_Spring* odd = m.Get(0);
  odd->pointA[0] = 0.125f;
  odd->restLen = 0.1f;
  EXPECT_EQ(odd->ToString(nullptr).substr(0, 40), "oIdxA=1 @ [0.125, 0, 0](null)oIdxB=2 @ [");
  EXPECT_NE(odd->ToString("|").find("|restLen=0.1|"), std::string::npos);
  EXPECT_EQ(m.RemoveAllSprings(1), 1);

  // Springs 0, 1, 2 on object 5.
  m.AddSpring(5, 1);
  m.AddSpring(2, 5);
  m.AddSpring(5, -1);
  EXPECT_EQ(m.RemoveAllSprings(5), 3);
  EXPECT_EQ(m.Chain(1)->head, nullptr);
  EXPECT_EQ(m.Chain(2)->head, nullptr);
  EXPECT_EQ(m.Table().count, 0u);
  EXPECT_EQ(m.RemoveAllSprings(5), 0);
  EXPECT_EQ(m.RemoveAllSprings(6000), -1);
  EXPECT_EQ(m.RemoveAllSprings(-1), -1);
}

class SpringStep : public ::testing::Test
{
protected:
  SpringStep() : f(1, 1, 1, 1000) { f.gravity = 0; }

  // Object 3 with everything a spring end needs, 2 m from the terrain point.
  KmPhysics::_Spring* TerrainSpring()
  {
    MakeObjects(f, 3);
    const double p[3] = {1, 1, 1};
    body = f.AddBody(p, 1, 2.0f);
    EXPECT_EQ(body->oidx, 3);
    KmPhysics::_Spring* s = f.world.springs.AddSpring(3, -1);
    s->pointB[0] = 3; // a world point 2 m along x
    s->pointB[1] = 1;
    s->pointB[2] = 1;
    return s;
  }

  kmtest::GLogCapture log;
  PhysicsFixture f;
  _VmObj2_* body = nullptr;
};

TEST_F(SpringStep, TerrainSpringPullsTheObject)
{
  KmPhysics::_Spring* s = TerrainSpring();
  body->kinetic->linVel[0] = -0.5f; // moving away: damping adds to the pull
  KmPhysExecuteStep::ApplySimpleSprings(0, 1000);
  ASSERT_EQ(ForcesOn(body), 1);
  const _KmPhysStepInfluenceRec& r = body->kinetic->influences->value;
  EXPECT_EQ(r.flags & 0x3F, _KmPhysStepInfluenceRec::kForce);
  EXPECT_NEAR(r.vector[0], 200 * 1 + 5 * 0.5f, 1e-3);
  EXPECT_NEAR(r.vector[1], 0, 1e-4);
  EXPECT_NEAR(r.point[0], 0, 1e-3);
  EXPECT_EQ(s->lastUpdateStamp, 0);
  EXPECT_FLOAT_EQ(s->lastExtension, 1.0f);
  EXPECT_FLOAT_EQ(s->lastForce, 200.0f);
  EXPECT_FLOAT_EQ(s->lastDirection[0], 1.0f);
}

TEST_F(SpringStep, SlackCapsAndBreaking)
{
  KmPhysics::_Spring* s = TerrainSpring();
  s->restLen = 1.95f;
  s->slack = 0.1f; // extension 0.05: nothing at all
  KmPhysExecuteStep::ApplySimpleSprings(0, 1000);
  EXPECT_EQ(ForcesOn(body), 0);
  EXPECT_EQ(s->lastUpdateStamp, -1000000);

  s->restLen = 0;
  s->slack = 0;
  s->maxExt = 0.5f;
  s->breakForce = 50;
  KmPhysExecuteStep::ApplySimpleSprings(0, 1000);
  ASSERT_EQ(ForcesOn(body), 1);
  EXPECT_NEAR(body->kinetic->influences->value.vector[0], 200 * 0.5f, 1e-3); // still applied this time
  EXPECT_EQ(s->broken, 1);
  _KmPhysKineticProps::ReleaseInfluences(body->kinetic);
  KmPhysExecuteStep::ApplySimpleSprings(1000, 1000);
  EXPECT_EQ(ForcesOn(body), 0);
}

TEST_F(SpringStep, RestingEndsAndShortSprings)
{
  KmPhysics::_Spring* s = TerrainSpring();
  _KmPhysKineticProps::SetSleeping(body->kinetic, true);
  s->activity = 0.04f;
  KmPhysExecuteStep::ApplySimpleSprings(0, 1000);
  EXPECT_EQ(ForcesOn(body), 0);
  s->activity = 0.05f;
  KmPhysExecuteStep::ApplySimpleSprings(0, 1000);
  EXPECT_EQ(ForcesOn(body), 1);
  _KmPhysKineticProps::ReleaseInfluences(body->kinetic);

  // Ends under 1 mm apart: no direction, no effect.
  s->pointB[0] = 1.0005f;
  s->activity = 1;
  const int64_t stamp = s->lastUpdateStamp;
  KmPhysExecuteStep::ApplySimpleSprings(200000, 1000);
  EXPECT_EQ(ForcesOn(body), 0);
  EXPECT_EQ(s->lastUpdateStamp, stamp);

  // A disabled spring is skipped.
  s->pointB[0] = 3;
  s->enabled = 0;
  KmPhysExecuteStep::ApplySimpleSprings(400000, 1000);
  EXPECT_EQ(ForcesOn(body), 0);
}

TEST_F(SpringStep, ActivityUpdatesAtMostEveryInterval)
{
  KmPhysics::_Spring* s = TerrainSpring();
  s->lastUpdateStamp = 0;
  int updates = 0;
  for (int i = 1; i <= 6; ++i) {
    const int64_t before = s->lastUpdateStamp;
    KmPhysExecuteStep::ApplySimpleSprings(int64_t(i) * 50000, 1000);
    updates += s->lastUpdateStamp != before;
  }
  EXPECT_EQ(updates, 3);
  EXPECT_EQ(s->lastStepUs, 1000);
}

TEST_F(SpringStep, EndVelocityFollowsTheRotation)
{
  // A body spinning about z with the spring attached 1 m along its x axis:
  // that point moves along +y (w x a), away from a terrain point on -y.
  MakeObjects(f, 3);
  const double p[3] = {1, 1, 1};
  body = f.AddBody(p, 1, 2.0f);
  KmPhysics::_Spring* s = f.world.springs.AddSpring(body->oidx, -1);
  s->pointA[0] = 1;
  s->pointB[0] = 2; // world point (2, -1, 1): 2 m below the attachment point
  s->pointB[1] = -1;
  s->pointB[2] = 1;
  s->restLen = 2;
  body->kinetic->angVel[2] = 1;
  KmPhysExecuteStep::ApplySimpleSprings(0, 1000);
  ASSERT_EQ(ForcesOn(body), 1);
  // Only damping: the end moves away at 1 m/s, the spring pulls it back (-y).
  EXPECT_NEAR(body->kinetic->influences->value.vector[1], -5.0f, 1e-3);
  EXPECT_NEAR(body->kinetic->influences->value.point[0], 1.0f, 1e-3);
}

TEST_F(SpringStep, SpringsOfRemovedObjectsGo)
{
  MakeObjects(f, 3);
  const double p[3] = {1, 1, 1};
  _VmObj2_* a = f.AddBody(p, 1);
  _VmObj2_* b = f.AddBody(p, 1);
  ASSERT_NE(f.world.springs.AddSpring(a->oidx, b->oidx), nullptr);
  ASSERT_NE(f.world.springs.AddSpring(b->oidx, -1), nullptr);
  const int32_t aIdx = a->oidx, bIdx = b->oidx;
  KmPhysRemoveObject(&f.sp, aIdx, true, false, false); // its springs stay
  f.scene.FreeObjectSlot(aIdx);
  KmPhysExecuteStep::ApplySimpleSprings(0, 1000);
  // The text names the spring and both ends as they were.
  EXPECT_NE(log.Text().find(fmt::format("Error: KmPhysExecuteStep::ApplySimpleSprings: Removing spring (id=0) that has "
                                        "at least one invalid object: oid1={} name1='invalid' oid2={} name2='invalid'"
                                        "\n",
                                        aIdx, bIdx)),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(f.world.springs.Table().count, 1u);
  EXPECT_NE(f.world.springs.Get(1), nullptr);
}

// The warning for a spring neither of whose ends can be simulated: an object
// without a name prints "(null)", the terrain end "<terrain>", a missing path
// "<not set>".
TEST_F(SpringStep, UnsimulatedEndsAreNamedInTheWarning)
{
  MakeObjects(f, 1); // object 0: no name, no kinetic record, no transform
  ASSERT_EQ(f.scene.GetObject(0)->name.Get(), nullptr);
  KmPhysics::_Spring* s = f.world.springs.AddSpring(0, -1);
  ASSERT_NE(s, nullptr);
  KmPhysExecuteStep::ApplySimpleSpring(int32_t(s->id), 0, 1000);
  EXPECT_NE(log.Text().find("\n  objects: o1='(null)' kin1=No tm1=No path1='<not set>' o2='<terrain>' kin2=No "
                            "tm2=No path2='<not set>'\n"),
            std::string::npos)
      << log.Text();
}
