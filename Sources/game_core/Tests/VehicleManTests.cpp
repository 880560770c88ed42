// The vehicle manager: slots, the advance along a path, the sideways noise,
// the path-following control (as values, and in a closed loop with a
// kinematic stand-in for the vehicle), and the path drawing.
#include "VehicleFloorFixture.h"

#include "game_core/KmProjCore.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "kmRendScene/kmRendDebugDraw.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/Tests/KmTestLog.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using namespace vehtest;
using Man = _KmProjCore::_VehicleMan;

namespace {

// World positions are in units of 1/8192 m: a key at 25 m is stored as 204800. Velocities in the
// tests stay in m/s and are not scaled.
constexpr float kM = 8192.0f;

// Keys at the points (metres), with the path's length.
void SetPath(Man& man, int32_t index, const std::vector<std::array<float, 3>>& points, float lengthM,
             uint32_t loopMode)
{
  _KmKeyPath& p = man.mPaths[index];
  // The key array is a malloc block owned by the path, so setting the same index again, as the
  // loop over undrivable paths does, has to free the former one first.
  std::free(p.mKeys);
  p.mKeys = static_cast<_KmProjBatchParam::_CamState*>(std::malloc(points.size() * sizeof(*p.mKeys)));
  for (size_t k = 0; k < points.size(); ++k) {
    // malloc gives raw memory, so each key is constructed in place before its translation
    // (elements 12 to 14) is overwritten.
    new (&p.mKeys[k]) _KmProjBatchParam::_CamState();
    for (int a = 0; a < 3; ++a) p.mKeys[k].mTransform[12 + a] = points[k][size_t(a)] * kM;
  }
  p.mCount = int32_t(points.size());
  p.mCapacity = uint32_t(points.size());
  // The length is taken as given and never computed from the keys. Tests use this to combine
  // freely: four keys 10 m apart span 30 m but can be declared as 100 m.
  p.mLength = lengthM;
  // The straight lines in these tests pass 1 and the closed shapes pass 0.
  p.mLoopMode = loopMode;
}

// Points along +x from the origin: n = 8 with a spacing of 25 ends at 7 x 25 = 175 m, the length
// that goes with it in SetPath.
std::vector<std::array<float, 3>> Line(int n, float spacing)
{
  std::vector<std::array<float, 3>> pts;
  for (int k = 0; k < n; ++k) pts.push_back({float(k) * spacing, 0.0f, 0.0f});
  return pts;
}

// The frame time source is a plain function pointer and can capture nothing, so the step lives in
// a global that a test may change; the fixture's constructor puts it back to 0.03 s.
float gFrameS = 0.03f;
float FrameS() { return gFrameS; }

// Puts one vehicle object into slot 0 on path 0 and replaces the frame clock by a fixed step, so
// that the distance travelled per control update can be worked out by hand.
class ManTest : public VehicleSceneTest
{
public:
  ManTest()
  {
    Man::SetFrameTimeSource(&FrameS);
    gFrameS = 0.03f;
    hull = setup.CreateLegacyObject("hull", nullptr, 8192);
    setup.SetLegacyObjectDomain(hull, 1);
    setup.SetupLegacyObjectAsVehicle(hull, 10.0f);
    man.mSlots[0].objectId = hull;
    man.mSlots[0].path = 0;
  }
  // The source is set on the class and not on one manager, so it would outlive the fixture if it
  // were not cleared here.
  ~ManTest() override { Man::SetFrameTimeSource(nullptr); }

  // The hull at (metres) facing +x, with a velocity along x (m/s).
  void Place(float x, float y, float z, float vx = 0.0f)
  {
    // Only the translation and linVel[0] are written. The rotation stays as it was created, which
    // is where the heading along +x comes from.
    _VmObj2_* o = scene.GetObject(hull);
    o->joint->world[12] = x * kM, o->joint->world[13] = y * kM, o->joint->world[14] = z * kM;
    o->kinetic->linVel[0] = vx;
  }
  // A point of path 0 in world units, not metres; callers divide by kM before passing it to Place.
  TVector3<float> At(float t) const
  {
    const TMatrix4<float> m = man.GetPathPose(0, t);
    return {m.row[3].x, m.row[3].y, m.row[3].z};
  }

  Man man;
  int32_t hull = -1;
};

TEST_F(ManTest, Slots)
{
  // With the hull in slot 0, three slots are filled and slot 2 is empty, yet the expected count is
  // 2. The lookup of the doubled id returns the lower slot.
  man.mSlots[1].objectId = 42;
  man.mSlots[3].objectId = 42;
  EXPECT_EQ(man.CountVehicles(), 2);
  EXPECT_EQ(man.FindVehicleByObjectId(42), 1);
  EXPECT_EQ(man.FindVehicleSlot(7), -1);
  // 16 and -1 lie just outside the slots 0 to 15. A refused SetCurrentVehicle leaves the current
  // vehicle at -1, and an accepted one returns 0, not the slot number.
  EXPECT_EQ(man.GetVehicleObjectId(16), -1);
  EXPECT_EQ(man.GetVehicleObjectId(-1), -1);
  EXPECT_EQ(man.SetCurrentVehicle(16), -1);
  EXPECT_EQ(man.SetCurrentVehicle(-1), -1);
  EXPECT_EQ(man.mCurrentVehicle, -1);
  EXPECT_EQ(man.SetCurrentVehicle(3), 0);
  man.Reset();
  EXPECT_EQ(man.CountVehicles(), 0);
  EXPECT_EQ(man.mCurrentVehicle, -1);
  EXPECT_FLOAT_EQ(man.mPathWidth[19], 5.0f);
}

TEST_F(ManTest, ControlByDistanceAndVelocity)
{
  SetPath(man, 0, Line(8, 25.0f), 175.0f, 1);
  man.mPathWidth[0] = 0.0f; // no sideways offset: the target is the path point
  man.mSlots[0].param = 0.5f;
  // The two samples are 0.001 of the parameter apart. On an even 175 m path that is 0.175 m, which
  // makes the ratio below 1 and the speed factor 15; the clamp keeps it between 7.5 and 30.
  const TVector3<float> c = At(0.5f), b = At(0.501f);
  // The local speed factor: the manager's speed scaled by the key density.
  const float spd = std::clamp(std::sqrt((b.x - c.x) * (b.x - c.x) + (b.z - c.z) * (b.z - c.z)) / kM / 0.175f, 0.5f,
                               2.0f) * 15.0f;
  // At rest, 10 m is the neutral distance: 5 m more gives full up, 5 m less full dw, and going
  // further either way changes nothing because both are already at 1. At 15 m, moving at the speed
  // factor, both come out at 0.5.
  struct Case
  {
    const char* name;
    float behindM, vx, up, dw;
  } cases[] = {{"10 m behind", 10, 0, 0, 0},  {"15 m behind", 15, 0, 1, 0},  {"5 m behind", 5, 0, 0, 1},
               {"20 m behind", 20, 0, 1, 0},  {"at the target", 0, 0, 0, 1}, {"15 m at the speed factor", 15, spd, 0.5f, 0.5f}};
  for (const Case& k : cases) {
    // The hull keeps the target's y and z and is shifted along its own heading only, so no
    // steering is expected and fwCf stays at 1.
    Place(c.x / kM - k.behindM, c.y / kM, c.z / kM, k.vx);
    Man::_Control out;
    man.UpdateControl(out, 0, 0.0f, false);
    EXPECT_NEAR(out.up, k.up, 0.03f) << k.name;
    EXPECT_NEAR(out.dw, k.dw, 0.03f) << k.name;
    EXPECT_NEAR(out.le + out.ri, 0.0f, 1e-4f) << k.name;
    EXPECT_FLOAT_EQ(out.speed, k.vx) << k.name;
    EXPECT_NEAR(out.fwCf, 1.0f, 1e-4f) << k.name;
  }
  // A target to the left (+z of a hull facing +x) steers to the right of
  // the x-to-z turn: ri.
  Place(c.x / kM - 10.0f, c.y / kM, c.z / kM + 5.0f);
  // The hull now stands 5 m to the +z side of the target, so the target lies towards -z from it;
  // le answers, and ri stays exactly 0.
  Man::_Control out;
  man.UpdateControl(out, 0, 0.0f, false);
  EXPECT_GT(out.le, 0.0f);
  EXPECT_EQ(out.ri, 0.0f);
}

TEST_F(ManTest, NoControlWithoutADrivablePath)
{
  // Each row spoils one input of an otherwise usable setup: key count, length, slot, path index or
  // parameter.
  struct Case
  {
    const char* name;
    int keys;
    float lengthM;
    int32_t slot, path;
    float param;
  } cases[] = {{"3 keys", 3, 100, 0, 0, 0.5f},      {"19.9 m", 8, 19.9f, 0, 0, 0.5f}, {"slot 16", 8, 100, 16, 0, 0.5f},
               {"path 20", 8, 100, 0, 20, 0.5f},    {"path -1", 8, 100, 0, -1, 0.5f}, {"not driving", 8, 100, 0, 0, -0.1f},
               {"NaN parameter", 8, 100, 0, 0, NAN}};
  for (const Case& k : cases) {
    SetPath(man, 0, Line(k.keys, 10.0f), k.lengthM, 1);
    man.mSlots[0].path = k.path;
    man.mSlots[0].param = k.param;
    Place(-50, 0, 0, 3.0f);
    Man::_Control out;
    // The value set beforehand shows that the output is cleared and not just left alone. The hull
    // moves at 3 m/s, so speed has to be zeroed as well, and a NaN carried over from the parameter
    // would fail the comparison because it equals nothing.
    out.up = 7;
    man.UpdateControl(out, k.slot, 1.0f, false);
    EXPECT_EQ(out.up + out.dw + out.le + out.ri + out.speed + out.fwCf, 0.0f) << k.name;
  }
}

TEST_F(ManTest, SpeedSignPicksTheDirection)
{
  SetPath(man, 0, Line(8, 25.0f), 175.0f, 1);
  // At 15 m/s a step of 0.1 s covers 1.5 m, or about 0.0086 of the path, well clear of the 0.003
  // tolerance below.
  gFrameS = 0.1f;
  float moved[2];
  for (int k = 0; k < 2; ++k) {
    man.mSpeed = k == 0 ? 15.0f : -15.0f;
    // UpdateControl writes the advanced parameter back into the slot, so the second direction has
    // to start from 0.5 again.
    man.mSlots[0].param = 0.5f;
    const TVector3<float> c = At(0.5f);
    Place(c.x / kM, c.y / kM, c.z / kM);
    Man::_Control out;
    man.UpdateControl(out, 0, 1.0f, false);
    moved[k] = man.mSlots[0].param - 0.5f;
  }
  EXPECT_GT(moved[0], 0.0f);
  EXPECT_LT(moved[1], 0.0f);
  EXPECT_NEAR(moved[0], -moved[1], 1e-3f);
  // About 1.5 m of the 175 m path.
  EXPECT_NEAR(moved[0], 1.5f / 175.0f, 0.003f);
}

TEST_F(ManTest, AdvanceAgreesWithADenseSamplingAndShortPathsStay)
{
  // A closed shape with sides of 30 m and about 18 m, so equal steps of the parameter need not
  // cover equal distances and the advance has to correct its first guess.
  SetPath(man, 0, {{0, 0, 0}, {30, 0, 0}, {30, 0, 30}, {0, 0, 30}, {-10, 0, 15}}, 130.0f, 0);
  for (float t0 : {0.0f, 0.3f, 0.77f}) {
    // The distance is in world units, and 12 is the number of correction steps.
    const float t = man.AdvanceAlongPath(0, t0, 10.0f * kM, 1.0f, 12, false);
    // The dense reference: the first parameter whose chord reaches 10 m.
    const TVector3<float> p0 = At(t0);
    float ref = -1.0f;
    // Distance here is the straight chord from the start, not the length along the path. From 0.77
    // the search may run past 1, so the hit is wrapped before comparing; if nothing reached 10 m,
    // ref would stay -1 and the check would fail.
    for (int i = 1; i < 100000 && ref < 0; ++i) {
      const float u = t0 + float(i) * 1e-5f;
      const TVector3<float> p = At(u);
      const float d = std::sqrt((p.x - p0.x) * (p.x - p0.x) + (p.y - p0.y) * (p.y - p0.y) + (p.z - p0.z) * (p.z - p0.z));
      if (d >= 10.0f * kM) ref = Man::WrapParam(u);
    }
    EXPECT_NEAR(t, ref, 2e-3f) << t0;
  }
  // Path 20 does not exist, and -1 cannot be mistaken for a wrapped parameter.
  EXPECT_EQ(man.AdvanceAlongPath(20, 0.2f, 1000.0f, 1.0f, 6, false), -1.0f);
  // A path shorter than one voxel: the wrapped start, not a division by zero.
  man.mPaths[0].mLength = 1e-5f;
  EXPECT_FLOAT_EQ(man.AdvanceAlongPath(0, 1.25f, 81920.0f, 1.0f, 6, false), 0.25f);
  man.mPaths[0].mLength = 0.0f;
  EXPECT_FLOAT_EQ(man.AdvanceAlongPath(0, 0.5f, 81920.0f, -1.0f, 6, false), 0.5f);
}

TEST_F(ManTest, NoiseRangeIsMeasuredOnceAndBoundsTheOffset)
{
  // The capture has to exist before the first offset call, since that call measures the range and
  // logs it.
  kmtest::GLogCapture log;
  const float d[3] = {1, 0, 0};
  float off[3];
  for (int i = 0; i < 50; ++i) {
    man.GetPathLeftRightOffset(off, i % 16, float(i) / 50.0f, d, 2.5f * kM, 1.0f);
    // The direction runs along x, so a sideways offset can only appear in z. The factor 1.0001
    // below leaves room for rounding at the full width.
    EXPECT_EQ(off[0], 0.0f);
    EXPECT_LE(std::abs(off[2]), 2.5f * kM * 1.0001f);
  }
  EXPECT_EQ(log.Count("noise range was calculated as"), 1u);
  EXPECT_LT(man.mNoiseRange[0], man.mNoiseRange[1]);
  // Init drops the measured range, so the next call measures and logs once more, bringing the
  // total in the same capture to 2.
  man.Init();
  man.GetPathLeftRightOffset(off, 0, 0.0f, d, 1.0f, 1.0f);
  EXPECT_EQ(log.Count("noise range was calculated as"), 2u);
}

// Keeps one colour per line and drops the geometry, so the size of the list is the number of lines
// drawn.
struct LineSink final : ke::studio::FirstSceneDebugDraw
{
  std::vector<std::array<float, 4>> colours;
  void DrawLine(const float*, const float*, const float c[4], const float*, float, int32_t) override
  {
    colours.push_back({c[0], c[1], c[2], c[3]});
  }
};

TEST_F(ManTest, DrawPathsAndTheEditOffsetDecay)
{
  SetPath(man, 0, Line(4, 10.0f), 100.0f, 1);
  SetPath(man, 1, Line(4, 5.0f), 20.0f, 1);
  SetPath(man, 2, Line(3, 5.0f), 20.0f, 1); // fewer than 4 keys: not drawn
  LineSink sink;
  ke::studio::FirstSceneDebugDraw::Install(&sink);
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  man.DrawPaths(true, grey, 1, 10.0f);
  // Removed before the first ASSERT, which leaves the test on failure and would otherwise keep a
  // global pointer to a dead local.
  ke::studio::FirstSceneDebugDraw::Install(nullptr);
  // 11 points (10 lines) and 4 ticks for path 0; 3 points and 4 ticks for path 1.
  ASSERT_EQ(sink.colours.size(), size_t(10 + 4 + 2 + 4));
  EXPECT_EQ(sink.colours[0][1], 0.5f);
  // Path 0 takes entries 0 to 13 (10 lines and 4 ticks), so entry 14 is the first line of path 1,
  // the index passed as highlighted.
  EXPECT_EQ(sink.colours[14][0], 1.0f);
  EXPECT_EQ(sink.colours[14][1], 0.0f) << "the highlighted path in magenta";

  // The selected key moves by twice the offset; the offset decays to a tenth
  // per second, to half in about 0.3 s.
  man.mSelectedPath = 0;
  man.mSelectedKey = 1;
  man.mEditOffset[0] = 1.0f;
  const float before = man.mPaths[0].mKeys[1].mTransform[12];
  // The offset is applied to the key even when the first argument is false. An offset of 1 moves
  // the key by 2 m, or 16384 units.
  man.DrawPaths(false, grey, -1, 10.0f);
  EXPECT_NEAR(man.mPaths[0].mKeys[1].mTransform[12] - before, 2.0f * kM, 1e-2f);
  man.mEditOffset[0] = 1.0f;
  // The decay runs on real time, not on gFrameS, so the test has to wait. 0.1 to the power 0.3 is
  // about 0.5, and the lower limit of 0.2 still allows for a pause of nearly 0.7 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(301));
  man.DrawPaths(false, grey, -1, 10.0f);
  EXPECT_LE(man.mEditOffset[0], 0.5f);
  EXPECT_GT(man.mEditOffset[0], 0.2f);
}

// The tank drives a closed 6-key path for a simulated minute under a
// The renderer's debug texts.
struct TextSink final : KERendVolume::_KEVVRenderer::_DebugDraw
{
  // The renderer takes ownership of the sink, so the texts go into a vector that the test keeps;
  // the pointer must be set before the first text arrives.
  std::vector<std::string>* texts = nullptr;
  void AddText(const float*, const char* text, const float*, uint32_t, uint32_t, const float*) override
  {
    texts->push_back(text);
  }
};

TEST_F(ManTest, DebugTextsAndLinesOfTheAdvanceTheControlAndThePaths)
{
  std::vector<std::string> texts;
  auto textSink = std::make_unique<TextSink>();
  textSink->texts = &texts;
  KERendVolume::KevvRenderer().SetDebugDraw(std::move(textSink));
  LineSink lines;
  ke::studio::FirstSceneDebugDraw::Install(&lines);

  SetPath(man, 0, Line(8, 25.0f), 175.0f, 1);
  man.AdvanceAlongPath(0, 0.25f, 10.0f * kM, 1.0f, 2, true);
  // One text for the start and one for each of the two steps. The first adjustment is 10 m / 175 m
  // = 0.05714.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "start: currDist=0.000\nerr=10.000\nip=0.250");
  EXPECT_EQ(texts[1].rfind("0: currDist=", 0), 0u) << texts[1];
  EXPECT_NE(texts[1].find("\nipAdj=0.05714\nip="), std::string::npos) << texts[1];
  EXPECT_EQ(texts[2].rfind("1: currDist=", 0), 0u) << texts[2];
  EXPECT_EQ(lines.colours.size(), 2u);

  // The control of a vehicle with wheels: its offset (every fourth call), the first
  // wheel's axle and steering direction, the path and target lines, the hull's axis.
  setup.CreateDemoTank("t1");
  man.mSlots[0].objectId = FindByName("t1");
  man.mSlots[0].param = 0.5f;
  const TVector3<float> c = At(0.5f);
  Place(c.x / kM - 10.0f, c.y / kM, c.z / kM);
  texts.clear();
  lines.colours.clear();
  Man::_Control out;
  man.UpdateControl(out, 0, 1.0f, true);
  ASSERT_GE(texts.size(), 2u);
  // Read from the end, because the state text comes last with the offset text just before it,
  // however many texts precede them.
  EXPECT_EQ(texts[texts.size() - 2].rfind("ofs:", 0), 0u) << texts[texts.size() - 2];
  const std::string& state = texts.back();
  // The labels are matched letter by letter, so a change to one in the control's debug text has to
  // be repeated here.
  for (const char* part : {"deltaDist=", "\nfwCf=", "\nSpd:", "\nsteerDirCf=", "\nup=", " dw=", "\nle=", " ri=",
                           "\nthottleIp=", "\nspdFactor=", "\naccCf=", "\ndecCf=", "\nspdChangeCf="})
    EXPECT_NE(state.find(part), std::string::npos) << part << " in " << state;
  EXPECT_EQ(lines.colours.size(), 1u + 2u + 4u);

  // The path keys: "#j", the selected one framed with its place in metres.
  texts.clear();
  man.mSelectedPath = 0;
  man.mSelectedKey = 2;
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  man.DrawPaths(true, grey, -1, 10.0f);
  // One text per key in key order. Key 2 lies at 2 x 25 = 50 m, which is the place printed in its
  // frame.
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], "#0");
  EXPECT_EQ(texts[2], "--------------------\n| #2\n| @50.0,0.0,0.0\n--------------------");

  ke::studio::FirstSceneDebugDraw::Install(nullptr);
  KERendVolume::KevvRenderer().SetDebugDraw(nullptr);
}

// kinematic stand-in: speed follows the pedals, the heading the steering.
TEST_F(ManTest, TankFollowsAClosedPathForAMinute)
{
  setup.CreateDemoTank("t1");
  const int32_t tank = FindByName("t1");
  man.mSlots[0].objectId = tank;
  const float R = 40.0f;
  std::vector<std::array<float, 3>> keys;
  for (int k = 0; k < 6; ++k)
    keys.push_back({R * std::cos(float(k) * 6.2831855f / 6), 0.0f, R * std::sin(float(k) * 6.2831855f / 6)});
  // Six keys, 60 degrees apart on a circle of 40 m radius; the declared length is the
  // circumference, about 251 m.
  SetPath(man, 0, keys, 6.2831855f * R, 0);
  man.mSlots[0].param = 0.0f;
  // Dense samples of the path for the distance check.
  std::vector<TVector3<float>> dense;
  for (int i = 0; i < 2000; ++i) dense.push_back(At(float(i) / 2000.0f));

  _VmObj2_* o = scene.GetObject(tank);
  const TVector3<float> p0 = At(0.0f), p1 = At(0.01f);
  double x = p0.x / kM, z = p0.z / kM, yaw = std::atan2(p1.z - p0.z, p1.x - p0.x), v = 0.0;
  const double dt = gFrameS;
  double worst = 0.0;
  // 60 s at 0.03 s make 2000 steps. Each writes the pose first, asks for the control of that pose,
  // and only then moves the tank.
  for (int step = 0; step < int(60.0 / dt); ++step) {
    const double c = std::cos(yaw), s = std::sin(yaw);
    const float rows[16] = {float(c), 0, float(s), 0, 0, 1, 0, 0, float(-s), 0, float(c), 0,
                            float(x * kM), 0, float(z * kM), 1};
    std::memcpy(o->joint->world, rows, sizeof rows);
    // The wheels receive the three rotation rows only and keep their own translation.
    for (const char* w : {"t1/wheel0", "t1/wheel1", "t1/wheel2", "t1/wheel3"})
      std::memcpy(scene.GetObject(FindByName(w))->joint->world, rows, 12 * sizeof(float));
    o->kinetic->linVel[0] = float(v * c), o->kinetic->linVel[2] = float(v * s);
    Man::_Control ctl;
    man.UpdateControl(ctl, 0, 1.0f, false);
    // A full pedal changes the speed by 8 m/s per second, 0.24 m/s a step; the clamp at 0 means
    // that braking never turns into reversing.
    v = std::clamp(v + (double(ctl.up) - double(ctl.dw)) * 8.0 * dt, 0.0, 25.0);
    // ri turns towards +z and le towards -z, matching the steering check in
    // ControlByDistanceAndVelocity. Full steering is 0.09 rad a step.
    yaw += (double(ctl.ri) - double(ctl.le)) * 3.0 * dt;
    x += v * std::cos(yaw) * dt;
    z += v * std::sin(yaw) * dt;
    if (step * dt > 5.0) { // once under way
      double nearest = 1e30;
      for (const TVector3<float>& p : dense)
        nearest = std::min(nearest, std::hypot(x - p.x / kM, z - p.z / kM));
      worst = std::max(worst, nearest);
    }
  }
  // The target itself wanders sideways, so the limit is the path's width. The speed check that
  // follows rules out a tank that passes merely by standing on the path.
  EXPECT_LE(worst, double(man.mPathWidth[0]));
  EXPECT_GT(v, 5.0) << "still driving";
}

} // namespace
