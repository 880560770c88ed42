// The legacy editing tools on a server-side world: the tool records from the options
// (the splat range's checks), the tool and colour cycles, the voxel video keys on a
// timeline entity, and the spring tool over the physics test scene (picks, the spring's
// values, refused rays).
#include "Studio/Kelvane/Tests/LegacyWorldFixture.h"

#include "game_core/KmProjCore.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/Tests/RendTestSupport.h"
#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "kmRendScene/kmRendVolumeVideo.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace ke::studio {
namespace {

using test::kM;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Adds to the base world what picking needs: a cell tree that rays can walk, a collision matrix
// that lets them hit the bodies, and cleared static pick state. A test places objects with Body
// and shoots at them with PickAlongX.
class LegacyToolsTest : public test::LegacyWorldFixture
{
protected:
  void SetUp() override
  {
    LegacyWorldFixture::SetUp();
    // A root of 16 m in place of the physics fixture's small one.
    cells = std::make_unique<scenetest::SceneFixture>(17);
    // Static members outlive a test's world. A pick left over from an earlier test would make the
    // next test's first pick count as the second of a pair.
    VoxelFirstScene::sSpringPick = {};
    VoxelFirstScene::sRefusedEditLineTime = -1.0;
    // The fixture class collides with itself, so the ray meets its objects.
    KmPhysWorld& w = *gKmPhysWorld;
    w.cdMatrix.Create(2, 2, true, nullptr);
    // The byte count 4 belongs to the 2 x 2 size above and has to change with it.
    std::memset(w.cdMatrix.data, 1, 4);
  }
  void TearDown() override
  {
    // The springs and the matrix sit in the global physics world, so they are emptied while the
    // base fixture is still up; its own TearDown comes last.
    gKmPhysWorld->springs.Clear();
    gKmPhysWorld->cdMatrix.Create(0, 0, true, nullptr);
    VoxelFirstScene::sSpringPick = {};
    cells.reset();
    LegacyWorldFixture::TearDown();
  }
  static _KmLegacyTool* Tools() { return KmGetProjCore()->mTools; }
  // A body of the fixture class at p (metres), in the cell tree so that rays find it.
  _VmObj2_* Body(double x, double y, double z, float mass)
  {
    const double p[3] = {x, y, z};
    _VmObj2_* o = physics->AddBody(p, 1, mass, 4096);
    o->cellInfo = 1u | (12u << 3) | (12u << 8); // stored in 0.5 m cells
    // The result is checked here so that a body missing from the tree shows up at once and not
    // later as a missed ray. EXPECT is used because ASSERT cannot return from a function that
    // returns a value.
    EXPECT_EQ(_VmObj2_::UpdateCell(physics->scene.root, o, false), 0);
    return o;
  }
  // Shoots from x = 0 towards +x at the given height and depth in metres. The direction has length
  // 2, so the results must not depend on a unit vector: a body centred at x = 4 is still hit on
  // its near face at 3.5.
  VoxelFirstScene::SpringPickResult PickAlongX(float y, float z)
  {
    const float origin[3] = {0, y * kM, z * kM}, dir[3] = {2, 0, 0};
    return world->PickLegacyObjectWithSpring(origin, dir);
  }
  std::unique_ptr<scenetest::SceneFixture> cells;
};

TEST_F(LegacyToolsTest, ToolRecordsComeFromTheOptionsAndTheSplatRangeIsChecked)
{
  // Each row pairs an option string with the values expected after the check. A reversed range, a
  // zero size, a zero power, a NaN or a missing third number gives the defaults 0.2, 0.6 and 1.5
  // with one warning; leaving the option out gives the same values silently.
  struct Case
  {
    const char* options;
    float smallest, largest, power;
    bool warned;
  } cases[] = {
      {"", 0.2f, 0.6f, 1.5f, false},
      {"--splat-rangem-pow \"0.2 0.6 1.5\"", 0.2f, 0.6f, 1.5f, false},
      {"--splat-rangem-pow \"0.3 0.9 2\"", 0.3f, 0.9f, 2.0f, false},
      {"--splat-rangem-pow \"0.6 0.2 1.5\"", 0.2f, 0.6f, 1.5f, true},
      {"--splat-rangem-pow \"0 0.6 1.5\"", 0.2f, 0.6f, 1.5f, true},
      {"--splat-rangem-pow \"0.2 0.6 0\"", 0.2f, 0.6f, 1.5f, true},
      {"--splat-rangem-pow \"0.2 nan 1.5\"", 0.2f, 0.6f, 1.5f, true},
      {"--splat-rangem-pow \"0.2 0.6\"", 0.2f, 0.6f, 1.5f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Make(false, std::string(c.options) + " --legacy-paint-radiusm 0.5 --legacy-eraser-embedcf 0.4");
    // Make builds a new world for each row, so the pointer has to be fetched again before it is
    // used.
    world = mScene.get();
    // Capturing starts after Make, so the count covers just the lines written from
    // InitLegacyEditingTools on.
    kmtest::ProcessLogCapture logger;
    world->InitLegacyEditingTools();
    size_t warnings = 0;
    // The message is compared whole, letter for letter; rewording it in the tool code makes the
    // warned rows count 0.
    for (const auto& e : logger.Entries())
      warnings += e.text == "Legacy edititing splat size range or power is not valid (--splat-rangem-pow), set to "
                            "default 0.6m/0.2m/1.5";
    EXPECT_EQ(warnings, c.warned ? 1u : 0u);
    const _KmLegacyTool& splat = Tools()[6];
    // The radius is two thirds of the largest size: 0.6 gives 0.4, and 0.9 gives 0.6. The ratio is
    // smallest over largest, 0.2 / 0.6 = 1/3.
    EXPECT_FLOAT_EQ(splat.radiusM, c.largest * 2 / 3);
    EXPECT_FLOAT_EQ(splat.secondarySize, c.largest);
    EXPECT_FLOAT_EQ(splat.sizeRatio, c.smallest / c.largest);
    EXPECT_FLOAT_EQ(splat.sizePower, c.power);
    EXPECT_FLOAT_EQ(splat.embedCoef, 0.25f);
    EXPECT_FLOAT_EQ(Tools()[1].radiusM, 0.5f);
    // The 16 bytes are the four floats of a colour; the record must hold a copy of the table entry
    // its own index names.
    EXPECT_EQ(std::memcmp(Tools()[1].colour, kKmToolColours[Tools()[1].colourIndex], 16), 0);
    EXPECT_FLOAT_EQ(Tools()[2].secondarySize, 0.05f);
    EXPECT_FLOAT_EQ(Tools()[2].embedCoef, 0.75f);
    EXPECT_FLOAT_EQ(Tools()[3].radiusM, 0.25f);
    EXPECT_FLOAT_EQ(Tools()[3].secondarySize, 0.25f);
    EXPECT_FLOAT_EQ(Tools()[3].embedCoef, 0.4f);
    EXPECT_FLOAT_EQ(Tools()[4].radiusM, 1.5f);
    EXPECT_FLOAT_EQ(Tools()[4].colour[2], 0.3f);
  }
}

TEST_F(LegacyToolsTest, ToolAndColourCyclesWrap)
{
  // The number after # is the tool's position in the cycle, not its id: 4 is #3 and 6 is #4, so 5
  // has no place. An id outside the cycle has position -1, and the step to -1 + 1 = 0 brings it to
  // tool 1.
  struct Case
  {
    int32_t from, to;
    const char* line;
  } tools[] = {{6, 1, "Switching tool from 6 (#4) to 1 (#0)\n"},
               {0, 1, "Switching tool from 0 (#-1) to 1 (#0)\n"},
               {3, 4, "Switching tool from 3 (#2) to 4 (#3)\n"},
               {-7, 1, "Switching tool from -7 (#-1) to 1 (#0)\n"}};
  for (const Case& c : tools) {
    kmtest::GLogCapture log;
    int32_t id = c.from;
    VoxelFirstScene::ApplyLegacyEditingKeys(id, true, false);
    EXPECT_EQ(id, c.to);
    EXPECT_EQ(log.Count(c.line), 1u) << log.Text();
  }
  // The record column tells whose colour changes: ids 9 and -1 have no record of their own and
  // fall back to record 0. Tool 2's values fit (index + 1) mod 5, so 4 gives 0 and the oversized
  // 18 gives 19 mod 5 = 4. Tool 1's 7 fits mod 7, 8 mod 7 = 1. On record 0, index 1 steps to 3,
  // past 2.
  struct Colour
  {
    int32_t tool, index, next, record;
  } colours[] = {{2, 4, 0, 2}, {2, 18, 4, 2}, {1, 7, 1, 1}, {9, 0, 1, 0}, {-1, 1, 3, 0}};
  for (const Colour& c : colours) {
    SCOPED_TRACE(c.tool);
    Tools()[c.record].colourIndex = c.index;
    int32_t id = c.tool;
    VoxelFirstScene::ApplyLegacyEditingKeys(id, false, true);
    EXPECT_EQ(id, c.tool);
    EXPECT_EQ(Tools()[c.record].colourIndex, c.next);
    EXPECT_EQ(std::memcmp(Tools()[c.record].colour, kKmToolColours[c.next], 16), 0);
  }
}

TEST_F(LegacyToolsTest, VideoKeysPauseAndSeekTimelineEntities)
{
  rendtest::TempDir dir;
  KERendVolume::_StreamRec stream;
  const std::string path =
      dir.File("video.kevv", kevvwrite::Placement1File(kevvtest::CollisionTimelines(), KERendVolume::TIMING_US, 1000));
  ASSERT_EQ(KERendVolume::OpenFile(stream, path.c_str(), KERendVolume::STREAM_READ_FILE, 0, 0), 0);
  KERendVolume::KEVVRendererWithCD& r = KERendVolume::KevvRenderer();
  const int32_t source = kevvtest::AddTimelineSource(r, stream, {0, 0, 0, 8192, 8192, 8192}, 1, 3);
  // One frame lasts 40 ms; the time-based seek further down is worked out from this.
  r.GetSource(source)->sourceInfo.frameDurationUs = 40000;
  KERendVolume::_Entity* video = r.GetEntity(r.CreateEntity(source, 16));
  ASSERT_NE(video, nullptr);
  KERendVolume::Playback& pb = video->mPlayback;

  kmtest::GLogCapture log;
  world->ApplyLegacyVVPlayback(false, 0); // comma with period
  EXPECT_EQ(log.Text(), "");
  // The first argument toggles pause, held in bit 0 of the flags, and the second is the number of
  // frames to seek. Two toggles bring the bit back to 0 but write two lines.
  world->ApplyLegacyVVPlayback(true, 0);
  EXPECT_EQ(pb.flags & 1u, 1u);
  world->ApplyLegacyVVPlayback(true, 0);
  EXPECT_EQ(pb.flags & 1u, 0u);
  EXPECT_EQ(log.Count("DoLegacyVVPlaybackControl: paused/unpaused VVs\n"), 2u);

  // In frame timing the offset is read back from the rate field: 5 frames plus a seek of 1 gives
  // 6.
  pb.StartAtFrame(0.0);
  pb.SetOffsetFrames(5.0);
  world->ApplyLegacyVVPlayback(false, 1);
  EXPECT_DOUBLE_EQ(pb.rate, 6.0);
  EXPECT_EQ(log.Count("DoLegacyVVPlaybackControl: VV seek by 1 frames\n"), 1u);
  // In time-based playback the offset is read back from the period field in microseconds: 100000
  // less one frame of 40000 leaves 60000.
  pb.StartAtMs(0);
  pb.SetOffsetUs(100000);
  world->ApplyLegacyVVPlayback(false, -1);
  EXPECT_EQ(pb.period, 60000u);
  EXPECT_EQ(log.Count("DoLegacyVVPlaybackControl: VV seek by -1 frames\n"), 1u);
  // Without a timing kind a seek has no unit to work in. The first call also pauses and the second
  // does not, so the pause bit must still be set after both.
  pb.kind = KERendVolume::Playback::KIND_NONE;
  world->ApplyLegacyVVPlayback(true, 1);
  world->ApplyLegacyVVPlayback(false, 1);
  EXPECT_LE(log.Count("Warning: DoLegacyVVPlaybackControl: Unknown timing mode - cannot seek\n"), 1u);
  EXPECT_EQ(pb.flags & 1u, 1u) << "an unknown timing mode is still paused";
  // The renderer is not owned by this test, so the entity has to be taken out by hand.
  r.RemoveAllEntities();
}

TEST_F(LegacyToolsTest, TwoPicksJoinTwoBodiesWithASpring)
{
  _VmObj2_* a = Body(4, 5, 5, 4.0f);
  _VmObj2_* b = Body(10, 5, 5, 2.0f);
  kmtest::GLogCapture log;
  EXPECT_EQ(PickAlongX(5, 5), VoxelFirstScene::SpringPickResult::Stored);
  EXPECT_EQ(log.Count(".. legacy rigid body object id=" + std::to_string(a->oidx) + " hitby the ray\n"), 1u);
  // The hit is given relative to the body's centre: the ray meets the near face at x = 3.5, and
  // 3.5 - 4 = -0.5.
  EXPECT_EQ(log.Count("hitby the ray at posOc=(-0.500,0.000,0.000)\n"), 1u) << log.Text();
  // The second ray starts past the first body.
  const float origin[3] = {7 * kM, 5 * kM, 5 * kM}, dir[3] = {1, 0, 0};
  EXPECT_EQ(world->PickLegacyObjectWithSpring(origin, dir), VoxelFirstScene::SpringPickResult::Added);
  const KmPhysics::_Spring* spring = nullptr;
  // The slot holding the new spring is not assumed; the scan takes the first one below the
  // high-water mark that yields a spring.
  for (uint32_t i = 0; i < gKmPhysWorld->springs.Table().highWater && !spring; ++i)
    spring = gKmPhysWorld->springs.Get(int32_t(i));
  ASSERT_NE(spring, nullptr);
  EXPECT_EQ(spring->oIdxA, a->oidx);
  EXPECT_EQ(spring->oIdxB, b->oidx);
  EXPECT_NEAR(spring->pointA[0], -0.5f, 1e-3f);
  EXPECT_NEAR(spring->pointB[0], -0.5f, 1e-3f);
  // The hit points lie at x = 3.5 and 9.5, so the rest length is 6 m. The expected limits follow
  // from it: extension 4 x 6 = 24 and compression 6 / 2 = 3.
  EXPECT_NEAR(spring->restLen, 6.0f, 1e-3f);
  EXPECT_NEAR(spring->maxExt, 24.0f, 1e-3f);
  EXPECT_NEAR(spring->maxCompr, 3.0f, 1e-3f);
  EXPECT_FLOAT_EQ(spring->stiffness, 6 * 9.81f * 2.0f) << "the lighter body's mass";
  EXPECT_FLOAT_EQ(spring->damping, 3 * 9.81f * 2.0f);
  EXPECT_EQ(spring->breakForce, 0.0f);
  EXPECT_EQ(log.Count("Added: (-0.500,0.000,0.000) <-> (-0.500,0.000,0.000)\n"), 1u) << log.Text();
  // Adding the spring uses up the stored pick, so the next pick begins a new pair.
  EXPECT_EQ(VoxelFirstScene::sSpringPick.objectId, -1);
}

TEST_F(LegacyToolsTest, SameObjectTwiceMissesAndHostileRaysAddNoSpring)
{
  Body(4, 5, 5, 1.0f);
  EXPECT_EQ(PickAlongX(5, 5), VoxelFirstScene::SpringPickResult::Stored);
  // A second hit on the stored body drops the pick instead of tying the body to itself.
  EXPECT_EQ(PickAlongX(5, 5), VoxelFirstScene::SpringPickResult::Cleared);
  EXPECT_EQ(VoxelFirstScene::sSpringPick.objectId, -1);
  {
    // The capture is scoped to this one pick because its whole text is compared.
    kmtest::GLogCapture log;
    EXPECT_EQ(PickAlongX(12, 12), VoxelFirstScene::SpringPickResult::Missed);
    EXPECT_EQ(log.Text(), "   .. collision model not hit by the ray\n");
  }
  // A pick is stored again so that the refused rays below have something they could wrongly clear.
  EXPECT_EQ(PickAlongX(5, 5), VoxelFirstScene::SpringPickResult::Stored);
  struct Case
  {
    const char* name;
    float origin[3], dir[3];
  } cases[] = {
      {"zero direction", {0, 5 * kM, 5 * kM}, {0, 0, 0}},
      {"NaN direction", {0, 5 * kM, 5 * kM}, {kNaN, 0, 0}},
      {"infinite origin", {-std::numeric_limits<float>::infinity(), 5 * kM, 5 * kM}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(world->PickLegacyObjectWithSpring(c.origin, c.dir), VoxelFirstScene::SpringPickResult::Refused);
  }
  EXPECT_GE(VoxelFirstScene::sSpringPick.objectId, 0) << "a refused ray leaves the stored pick";
  EXPECT_EQ(gKmPhysWorld->springs.Table().count, 0u);
}

// This computer's record drives the tool keys; each user's record the video keys, and a
// client the server granted only View is refused pause, seek and springs with one line.
TEST_F(LegacyToolsTest, KeysOfTheRecordsAndTheClientsPermissions)
{
  LegacyUserControl& local = world->localLegacyControl;
  // Tool 0 is outside the cycle, so the first press leads to tool 1.
  local.toolId = 0;
  local.SetKey(LegacyKey::P, true);
  {
    kmtest::GLogCapture log;
    world->DoLegacyEditingOnThisComputer();
    EXPECT_EQ(local.toolId, 1);
    EXPECT_EQ(log.Count("Switching tool from 0 (#-1) to 1 (#0)\n"), 1u);
    // A press is a key that is down now and up in the history. Storing the history with P down
    // turns the next call into a hold, which must not switch again.
    local.StoreHistory();
    world->DoLegacyEditingOnThisComputer(); // still held: no new press
    EXPECT_EQ(local.toolId, 1);
  }
  local.ClearKeys();
  // Storing after the clear leaves P up in the history as well as in the current keys.
  local.StoreHistory();

  rendtest::TempDir dir;
  KERendVolume::_StreamRec stream;
  const std::string path =
      dir.File("video.kevv", kevvwrite::Placement1File(kevvtest::CollisionTimelines(), KERendVolume::TIMING_US, 1000));
  ASSERT_EQ(KERendVolume::OpenFile(stream, path.c_str(), KERendVolume::STREAM_READ_FILE, 0, 0), 0);
  KERendVolume::KEVVRendererWithCD& r = KERendVolume::KevvRenderer();
  const int32_t source = kevvtest::AddTimelineSource(r, stream, {0, 0, 0, 8192, 8192, 8192}, 1, 3);
  KERendVolume::_Entity* video = r.GetEntity(r.CreateEntity(source, 16));
  ASSERT_NE(video, nullptr);

  const int32_t viewer = 3, editor = 5;
  // The viewer gets a gid but no permission call, so it stays at View; the gid reappears in the
  // refusal line expected below.
  world->legacyClients[viewer].gid = 1003;
  world->legacyClients[editor].gid = 1005;
  world->SetClientLegacyPermission(editor, ClientPermission::Edit);
  kmtest::ProcessLogCapture logger;
  kmtest::GLogCapture log;
  // Comma with period seeks by 0: nothing is written or asked.
  local.SetKey(LegacyKey::Comma, true);
  local.SetKey(LegacyKey::Period, true);
  world->DoLegacyVVPlaybackControl();
  EXPECT_EQ(log.Text(), "");
  // The playback control reads this record together with the clients' ones, so its keys are
  // released before the viewer's are tested.
  local.ClearKeys();

  LegacyUserControl& view = world->legacyClients[viewer].control;
  view.SetKey(LegacyKey::Space, true);
  world->DoLegacyVVPlaybackControl();
  world->DoLegacyVVPlaybackControl();
  EXPECT_EQ(video->mPlayback.flags & 1u, 0u) << "a View client does not pause";
  size_t refusals = 0;
  for (const auto& e : logger.Entries())
    refusals += e.text == "FirstScene: Client 3 (GID=1003) may only view: pausing or seeking the voxel videos refused";
  EXPECT_EQ(refusals, 1u) << "rate-limited";
  view.ClearKeys();

  world->legacyClients[editor].control.SetKey(LegacyKey::Space, true);
  world->DoLegacyVVPlaybackControl();
  EXPECT_EQ(video->mPlayback.flags & 1u, 1u) << "an Edit client pauses";
  // The capture has been open since before the viewer's calls, so a count of 1 also shows that
  // those wrote no pause line.
  EXPECT_EQ(log.Count("DoLegacyVVPlaybackControl: paused/unpaused VVs\n"), 1u);
  r.RemoveAllEntities();

  // Springs: the View client's M stores no pick; an Edit client's hostile ray neither.
  Body(4, 5, 5, 1.0f);
  LegacyUserControl aim;
  const float origin[3] = {0, 5 * kM, 5 * kM}, along[3] = {1, 0, 0};
  std::memcpy(aim.pickRay.origin, origin, sizeof origin);
  std::memcpy(aim.pickRay.direction, along, sizeof along);
  world->PickLegacyObjectWithSpring(viewer, aim);
  EXPECT_EQ(VoxelFirstScene::sSpringPick.objectId, -1);
  // Differs from the good ray in one component, so the NaN alone accounts for the pick not being
  // stored.
  LegacyUserControl hostile = aim;
  hostile.pickRay.direction[1] = kNaN;
  world->PickLegacyObjectWithSpring(editor, hostile);
  EXPECT_EQ(VoxelFirstScene::sSpringPick.objectId, -1);
  // The same ray that did nothing for the viewer stores a pick here, which shows that the
  // permission made the difference.
  world->PickLegacyObjectWithSpring(editor, aim);
  EXPECT_GE(VoxelFirstScene::sSpringPick.objectId, 0) << "an Edit client picks";
  // This ray hits the body already stored. Had either call been carried out, it would have counted
  // as the same object twice and reset the pick to -1.
  world->PickLegacyObjectWithSpring(64, aim);
  world->PickLegacyObjectWithSpring(-2, aim);
  EXPECT_GE(VoxelFirstScene::sSpringPick.objectId, 0) << "users outside the table change nothing";
}

} // namespace
} // namespace ke::studio
