// The physics controls in a running studio that hosts the server on a copy of the sample
// plexa: code run in the server's Lua state sets Scene.gravity and Scene.simulationPaused,
// and one test body in the studio's own legacy scene falls by the gravity set and stands
// while the simulation is paused. The physics has no stepping class of its own, so the
// body's class is the test's: it integrates the bound gravity over each step.
#include "NoServerSide.h"
#include "PersistPlexaProcess.h"
#include "Studio.h"

#include "Core/Script/LuaState.h"
#include "Core/Text/CommandLine.h"
#include "Studio/Server/ServerSide.h"
#include "game_core/Vehicles/KmPhysSimControls.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysStep.h"
#include "kmPhys/KmPhysWorld.h"
#include "km_t/TCont.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace ke::studio::test {
namespace {

// The seconds the body was stepped, summed by its class.
double gSteppedS = 0.0;

uint32_t FallUnderGravity(_KmPhysStepCtx& ctx, uint64_t)
{
  const double dt = double(ctx.step->stepUs) * 1e-6;
  const TVector3<float> g = GetPhysicsGravity();
  const float gv[3] = {g.x, g.y, g.z};
  for (int k = 0; k < 3; ++k) ctx.kin->linVel[k] += float(double(gv[k]) * dt);
  gSteppedS += dt;
  _KmPhysKineticProps::ReleaseInfluences(ctx.kin);
  _KmPhysKineticProps::SetActivity(ctx.kin, 1.0f);
  ctx.kin->unitsDone = int32_t(ctx.step->units);
  return 1;
}

// One simulated object of the test class, added to the studio's legacy scene and physics
// world as the game core adds its objects; it leaves the simulation again at the end.
class FallingBody {
public:
  FallingBody()
  {
    KmPhysWorld& world = *gKmPhysWorld;
    // Class 0 means none.
    do mClassId = world.classes.Alloc(true);
    while (mClassId == 0);
    mClass = TCont::Instance<_KmPhysClass>()->Alloc();
    mClass->flags = 0;
    mClass->cdMatrixIndex = 0;
    mClass->stepOperation = &FallUnderGravity;
    world.classes.Set(mClassId, mClass);

    VmScene& scene = KmGetVmScene();
    const int32_t slot = scene.objects.AllocBy1024(true);
    object = _VmObj2_::Alloc(true);
    scene.objects.Set(slot, object);
    _VmObj2_::SetOidx(object, slot);
    object->meshIdx = object->cdVolOC = object->cdVolWC = -1;
    object->flags = 1;
    const int32_t sphere[4] = {8192, 8192, 8192, 4096};
    std::memcpy(object->bsphere, sphere, sizeof sphere);
    object->cellInfo = 1;
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 8192, 8192, 8192, 1};
    _VmObj2_::CreateJointf(object, m, false);
    std::memcpy(object->joint->world, m, sizeof m);
    object->physClass = mClassId;
    object->flags |= _VmObj2_::kSimulatedFlag;
    object->kinetic = _KmPhysKineticProps::Alloc();
    object->kinetic->domain = world.simParams.lo;
    mDyn = TCont::Instance<_KmPhysDynamicProps>()->Alloc();
    std::memset(static_cast<void*>(mDyn), 0, sizeof *mDyn);
    mDyn->mass = 1.0f;
    mDynId = world.dynamicProps.Alloc(true);
    world.dynamicProps.Set(mDynId, mDyn);
    object->dynPropsIdx = uint32_t(mDynId);
    KmPhysAddObject(&world.simParams, object->oidx, true, false);
  }
  ~FallingBody()
  {
    KmPhysWorld& world = *gKmPhysWorld;
    KmPhysRemoveObject(&world.simParams, object->oidx, true, false, true);
    world.classes.Set(mClassId, nullptr);
    world.classes.Free(mClassId);
    TCont::Instance<_KmPhysClass>()->Free(mClass);
    world.dynamicProps.Set(mDynId, nullptr);
    world.dynamicProps.Free(mDynId);
    TCont::Instance<_KmPhysDynamicProps>()->Free(mDyn);
    object->physClass = -1;
    object->dynPropsIdx = _VmObj2_::kNoDynProps;
    object->flags &= ~_VmObj2_::kSimulatedFlag;
  }

  _VmObj2_* object = nullptr;

private:
  int32_t mClassId = 0, mDynId = -1;
  _KmPhysClass* mClass = nullptr;
  _KmPhysDynamicProps* mDyn = nullptr;
};

class SimulationControlsStudio : public PersistPlexaProcess {
protected:
  // A studio run changes the process's one context for good, so it runs in a child; the
  // child's failures go to stderr, which the parent shows when the exit code is wrong.
  static void PrintChildFailures()
  {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result->GetTestPartResult(i);
      if (part.failed())
        std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                     part.message());
    }
  }
};

TEST_F(SimulationControlsStudio, AServerScriptPausesTheLegacyStepAndSetsTheGravityABodyFallsBy)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      InstallStudioRenderBackends();
      SetClientMaker(NoClientSide); // the studio hosts the server only
      [&] {
        CommandLine cmd("-windowless -disable-main-thread-watchdog -max-client-fps 0 -use-persist-folder " +
                          (mDir / "persist").string() + " -server-port " + std::to_string(mBase),
                        KE_STUDIO_EXE);
        Studio studio(cmd, Studio::CallerDriven{});
        ASSERT_FALSE(studio.GetInitFailed());
        ServerSide* server = studio.GetServer();
        ASSERT_NE(server, nullptr);
        for (int i = 0; i < 100 && !server->HasScene(); ++i) studio.StepFrame();
        ASSERT_NE(server->GetLuaState(), nullptr);
        const auto script = [&](const std::string& code) {
          std::string err;
          server->GetLuaState()->DoScript(code, err);
          return err;
        };
        // Frames, each a little later, until the body has been stepped for `seconds` or
        // `frames` have passed.
        const auto run = [&](double seconds, int frames) {
          for (int i = 0; i < frames && gSteppedS < seconds; ++i) {
            studio.StepFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        };
        {
          FallingBody body;
          // Scene.gravity = g stores (0, -g, 0): the body's speed is then g times the
          // time it was stepped.
          for (const char* g : {"1.62", "9.81"}) {
            SCOPED_TRACE(g);
            EXPECT_EQ(script(std::string("Scene.gravity = ") + g), "");
            gSteppedS = 0.0;
            body.object->kinetic->linVel[1] = 0.0f;
            run(0.2, 2000);
            ASSERT_GT(gSteppedS, 0.0) << "the studio's world took no legacy step";
            EXPECT_NEAR(double(body.object->kinetic->linVel[1]) / gSteppedS, -std::atof(g), 1e-3);
          }
          // Paused, no step runs; resumed, they run again.
          EXPECT_EQ(script("Scene.simulationPaused = true"), "");
          gSteppedS = 0.0;
          run(1.0, 40);
          EXPECT_EQ(gSteppedS, 0.0);
          EXPECT_EQ(script("Scene.simulationPaused = false"), "");
          run(0.05, 2000);
          EXPECT_GT(gSteppedS, 0.0) << "resumed";
        }
        studio.Shutdown();
      }();
      SetClientMaker(nullptr);
      PrintChildFailures();
      std::fflush(stdout);
      std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    },
    ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace ke::studio::test
