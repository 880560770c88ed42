// Wheel tracks: records per (vehicle, wheel), segments, lifts and gaps, the
// emitting interval and the intensity's weight guard.
#include "VehicleFloorFixture.h"

#include "game_core/KmProjCore.h"
#include "game_core/Vehicles/KmDemoVehicleCtrl.h"
#include "game_core/Vehicles/KmPhysSimControls.h"
#include "game_core/Vehicles/KmVehicleTracks.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmPhys/KmPhysDynamic.h"

#include <memory>
#include <vector>

using namespace vehtest;
namespace W = LegacyWheel;

namespace {

// Stores copies of the events in the order they arrive, so a test can check both the sequence and
// the totals per type.
struct Sink : _DemoWheelTrackSink
{
  std::vector<_DemoWheelTrackEvent> events;
  void OnTrackEvent(const _DemoWheelTrackEvent& e) override { events.push_back(e); }
  size_t Count(uint32_t type) const
  {
    size_t n = 0;
    for (const auto& e : events) n += e.type == type;
    return n;
  }
};

// The track records are one static table shared by all vehicles, so the fixture empties it before
// and after each test; leftovers would change restarts and use up places.
class TrackTest : public VehicleSceneTest
{
public:
  TrackTest()
  {
    _DemoWheelTrack::ResetRecords();
    head.Init(0, nullptr, nullptr, "tracks");
    head.SetLodBoxes(TVector3<int>(0, 0, 0), TVector3<int>(1000, 1000, 1000), 0);
    ctx.head = &head;
    vehicle = setup.CreateLegacyObject("v", nullptr, 8192);
    setup.SetLegacyObjectDomain(vehicle, 1);
    setup.SetupLegacyObjectAsVehicle(vehicle, 10.0f);
    car = setup.GetLegacyObjectCarProps(vehicle);
    SetWheels(1);
  }
  ~TrackTest() override
  {
    _DemoWheelTrack::ResetRecords();
    // Replaces whatever simulation a test has bound with an empty binding, so that the next test
    // does not read its gravity.
    KmBindPhysicsSimulation(KmPhysSimBinding{});
  }

  void SetWheels(uint32_t n)
  {
    // The count is stored as given, but only the first 16 wheels are written, which lets a test
    // declare 20 wheels without running past the array.
    car->wheelCount = n;
    for (uint32_t i = 0; i < std::min<uint32_t>(n, 16); ++i) {
      float* st = car->wheels[i].state;
      st[W::kTireWidth] = 0.4f;
      W::SetU(car->wheels[i], W::kContact, 0);
      // Travel and compression are equal, so the compressed share is 0 and the wear stays at its
      // base of 0.3. With a 0.4 m tire the worn width is 0.3 x 0.2 = 0.06 m.
      st[W::kTravel] = -0.5f;
      st[W::kInvTravelRange] = 1.0f;
      st[W::kCompression] = -0.5f;
    }
  }
  // The wheel's world position (m) and whether it touches the ground.
  void Place(int wheel, float x, float y, float z, bool contact = true)
  {
    float* st = car->wheels[wheel].state;
    st[W::kWorldPos] = x, st[W::kWorldPos + 1] = y, st[W::kWorldPos + 2] = z;
    // The contact entry holds an unsigned in a float slot: 0 stands for touching the ground and
    // all bits set for being in the air.
    W::SetU(car->wheels[wheel], W::kContact, contact ? 0u : ~0u);
  }
  void Update()
  {
    _DemoVehicleTracks::Update(ctx, vehicle, &sink, params);
    // The emitting interval is chosen by the frame counter, so each update has to count as a new
    // frame.
    ++world.simParams.frameCounter;
  }
  // Looks the pair up without claiming a record, unlike _DemoWheelTrack::Find, so a test can ask
  // whether one exists.
  const _DemoWheelTrack* Record(int32_t wheel) const
  {
    for (int k = 0; k < _DemoWheelTrack::kCount; ++k) {
      const _DemoWheelTrack& r = _DemoWheelTrack::Records()[k];
      if (r.vehicle == vehicle && r.wheel == wheel) return &r;
    }
    return nullptr;
  }

  _KmVPlotterHead head;
  _DemoVehicleTrackCtx ctx;
  float params[3] = {0.25f, 10.0f, 1.0f};
  int32_t vehicle = -1;
  _KmPhysCarProps* car = nullptr;
  Sink sink;
};

TEST_F(TrackTest, SegmentsLiftsAndRestarts)
{
  Place(0, 1.0f, 0.0f, 0.0f);
  Update(); // the first contact measured from (0, 0, 0): within the gap, a segment
  ASSERT_EQ(sink.events.size(), 1u);
  const _DemoWheelTrackEvent& first = sink.events[0];
  EXPECT_EQ(first.type, _DemoWheelTrackEvent::kSegment);
  EXPECT_EQ(first.restart, 1u);
  EXPECT_EQ(first.emitting, 1u);
  // A fresh record's last point is the origin, which is why the first segment starts at 0 although
  // the wheel was never placed there.
  EXPECT_FLOAT_EQ(first.start[0], 0.0f);
  // The contact point lies half the tire width below the wheel's position.
  EXPECT_NEAR(first.length, std::sqrt(1.0 + 0.2 * 0.2), 1e-3);
  EXPECT_FLOAT_EQ(first.fullWidth, 0.4f);
  EXPECT_FLOAT_EQ(first.wornWidth, 0.3f * 0.2f);

  Place(0, 1.5f, 0.0f, 0.0f);
  Update();
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1].restart, 0u);
  EXPECT_NEAR(sink.events[1].start[0], 1.0f, 1e-3);
  EXPECT_NEAR(sink.events[1].direction[0], 1.0f, 1e-6);
  // Only the second segment's 0.5 m is in the distance; the restarting first one, about 1.02 m
  // long, is not.
  EXPECT_NEAR(Record(0)->travelled, 0.5f, 1e-3);

  Place(0, 2.0f, 0.0f, 0.0f, false);
  Update();
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[2].type, _DemoWheelTrackEvent::kBreak);
  EXPECT_EQ(Record(0)->inContact, 0u);
  // The wheel comes down where it was lifted, with no gap at all, and still restarts, because the
  // lift alone ends the track.
  Place(0, 2.0f, 0.0f, 0.0f);
  Update();
  ASSERT_EQ(sink.events.size(), 4u);
  EXPECT_EQ(sink.events[3].type, _DemoWheelTrackEvent::kSegment);
  EXPECT_EQ(sink.events[3].restart, 1u) << "back on the ground: a new track";

  // A jump beyond the maximum gap: a gap event and no segment, then segments again.
  Place(0, 20.0f, 0.0f, 0.0f);
  Update();
  ASSERT_EQ(sink.events.size(), 5u);
  EXPECT_EQ(sink.events[4].type, _DemoWheelTrackEvent::kBreak);
  // Two kBreak events have been sent by now, for the lift and for the jump, but the record's
  // counter reads 1.
  EXPECT_EQ(Record(0)->breaks, 1);
  Place(0, 20.5f, 0.0f, 0.0f);
  Update();
  ASSERT_EQ(sink.events.size(), 6u);
  EXPECT_EQ(sink.events[5].restart, 1u);
  // Measured from 20 m, the far side of the jump: the gap moved the last point along without
  // drawing anything.
  EXPECT_NEAR(sink.events[5].length, 0.5f, 1e-3);
}

TEST_F(TrackTest, FreshRecordFarFromTheOriginStartsWithAGap)
{
  // Measured from the origin of a fresh record, 50 m exceeds the maximum gap, so no long line is
  // drawn from there; the next 0.1 m gives an ordinary segment.
  Place(0, 50.0f, 0.0f, 0.0f);
  Update();
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].type, _DemoWheelTrackEvent::kBreak);
  Place(0, 50.1f, 0.0f, 0.0f);
  Update();
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1].type, _DemoWheelTrackEvent::kSegment);
}

TEST_F(TrackTest, LoadWidensAndCompressionWearsTheTrack)
{
  float* st = car->wheels[0].state;
  st[W::kContactValue] = 1.0f;
  st[W::kContactVector + 1] = 2.0f; // load 0.5: 1.5 times the width
  st[W::kCompression] = 0.0f;       // (0.5 x 2.8 + 0.3) = 1.7, clamped to 1
  Place(0, 1.0f, 0.0f, 0.0f);
  Update();
  ASSERT_EQ(sink.events.size(), 1u);
  // The full width is 0.4 x (1 + 0.5) = 0.6 m. With the wear clamped to 1, the worn width is half
  // of that, 0.3 m.
  EXPECT_FLOAT_EQ(sink.events[0].fullWidth, 0.6f);
  EXPECT_FLOAT_EQ(sink.events[0].wornWidth, 0.3f);
}

TEST_F(TrackTest, SixteenWheelsAtMostAnd128Records)
{
  SetWheels(20);
  for (int i = 0; i < 16; ++i) Place(i, 1.0f, 0.0f, 0.1f * float(i));
  Update();
  EXPECT_EQ(sink.Count(_DemoWheelTrackEvent::kSegment), 16u);
  EXPECT_NE(Record(15), nullptr);
  EXPECT_EQ(Record(16), nullptr);

  // 112 more keys fill the table; the next vehicle's wheel gets no record.
  for (int k = 0; k < 112; ++k) ASSERT_NE(_DemoWheelTrack::Find(ctx, 5000 + k, 0), nullptr);
  EXPECT_EQ(_DemoWheelTrack::Find(ctx, 9999, 0), nullptr);
  EXPECT_NE(_DemoWheelTrack::Find(ctx, 5000, 0), nullptr) << "a claimed key is still found";
  const int32_t other = setup.CreateLegacyObject("w", nullptr, 8192);
  setup.SetupLegacyObjectAsVehicle(other, 10.0f);
  setup.GetLegacyObjectCarProps(other)->wheelCount = 1;
  sink.events.clear();
  // Called directly because the fixture's Update is tied to its own vehicle. A wheel that gets no
  // record sends no events.
  _DemoVehicleTracks::Update(ctx, other, &sink, params);
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(TrackTest, EmittingIntervalRegionAndHead)
{
  // N = 1: every update emits; N = 2: every second one (by the car id and frame).
  struct Case
  {
    int32_t interval;
    int emitting;
  } cases[] = {{1, 4}, {0, 4}, {2, 2}, {4, 1}};
  for (const Case& c : cases) {
    _DemoWheelTrack::ResetRecords();
    sink.events.clear();
    ctx.interval = c.interval;
    // Four updates cover frames 0 to 3, a whole number of periods for the intervals 1, 2 and 4, so
    // the totals do not depend on the phase that the car id adds. An interval of 0 acts like 1.
    world.simParams.frameCounter = 0;
    int emitting = 0;
    for (int k = 0; k < 4; ++k) {
      Place(0, 1.0f + 0.1f * float(k), 0.0f, 0.0f);
      Update();
      // Segments are sent on the other updates too, with the flag at 0, so adding up the flag
      // counts the emitting ones.
      emitting += sink.events.back().emitting;
      EXPECT_EQ(sink.events.back().type, _DemoWheelTrackEvent::kSegment);
    }
    EXPECT_EQ(emitting, c.emitting) << c.interval;
  }
  // Only emitting updates send lifts.
  ctx.interval = 2;
  sink.events.clear();
  Place(0, 1.0f, 0.0f, 0.0f, false);
  // With an interval of 2, exactly one of two successive updates emits, so the lift is sent once
  // whichever comes first.
  Update();
  Update();
  EXPECT_EQ(sink.Count(_DemoWheelTrackEvent::kBreak), 1u);

  // The region record under the point gets its flag reset; without a head no segment.
  ctx.interval = 1;
  Place(0, 1.5f, 0.0f, 0.0f);
  // Any nonzero value will do as a marker; it shows that the update itself wrote the 0.
  head.GetLodRecord(0).spare = 7;
  Update();
  EXPECT_EQ(head.GetLodRecord(0).spare, 0u);
  EXPECT_EQ(Record(0)->region, 0);
  ctx.head = nullptr;
  sink.events.clear();
  Place(0, 1.6f, 0.0f, 0.0f);
  Update();
  EXPECT_EQ(sink.Count(_DemoWheelTrackEvent::kSegment), 0u);
}

TEST_F(TrackTest, IntensityWithoutAWeightStaysFinite)
{
  // The binding points at these records until the fixture's destructor clears it, after the test's
  // locals are gone, so they are static.
  static KmPhysGravityRecord gravity;
  static KmPhysGravityRecord* records[1] = {&gravity};
  KmPhysSimBinding b;
  b.dynamicProps = records;
  b.dynamicPropsCount = 1;
  b.gravityId = 0;
  KmBindPhysicsSimulation(b);
  setup.EnsureLegacyObjectDynProps(vehicle)->mass = 1000.0f;
  // Smoothed from 0: half the raw intensity (0.02 floor, 0.16 ceiling).
  struct Case
  {
    // The weight is 1000 x 9.81 = 9810. A drive of 3924 is 0.4 of it and gives a raw 0.04, halved
    // to 0.02; 196200 is 20 times the weight and stops at the ceiling. Without gravity there is
    // nothing to divide by, and the floor applies whatever the drive.
    float g, drive, intensity;
  } cases[] = {{9.81f, 0.0f, 0.01f}, {9.81f, 196200.0f, 0.08f}, {9.81f, 3924.0f, 0.02f},
               {0.0f, 0.0f, 0.01f},  {0.0f, 196200.0f, 0.01f}};
  for (const Case& c : cases) {
    // The intensity is smoothed from the record's former value, so each case needs a fresh record
    // that starts at 0.
    _DemoWheelTrack::ResetRecords();
    sink.events.clear();
    SetPhysicsGravity(TVector3<float>(0.0f, -c.g, 0.0f));
    car->wheels[0].state[W::kDriveValue] = c.drive;
    Place(0, 1.0f, 0.0f, 0.0f);
    Update();
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_TRUE(std::isfinite(sink.events[0].intensity)) << c.g << " " << c.drive;
    EXPECT_FLOAT_EQ(sink.events[0].intensity, c.intensity) << c.g << " " << c.drive;
  }
}

// The vehicle control hands the tracks the width setting of its track
// settings, whatever the once-in-frames setting beside it holds.
TEST_F(TrackTest, TheControlsWidthSettingScalesTheTrack)
{
  auto core = std::make_unique<_KmProjCore>();
  core->mHeads.Clear();
  core->mOptionFlags |= 2u;
  core->mHeads.mHeads[0] = &head;
  core->mHeads.mCount = 1;
  _DemoVehicleCtrl ctrl;
  ctrl.mCore = core.get();
  ctrl.mScene = &scene;
  ctrl.mTrackSink = &sink;
  // Tire width 0.4 m, no load: the full width is 0.4 m times the setting.
  struct Case
  {
    float widthCf, fullWidth;
  } cases[] = {{1.0f, 0.4f}, {2.0f, 0.8f}, {0.5f, 0.2f}};
  for (const Case& c : cases) {
    _DemoWheelTrack::ResetRecords();
    sink.events.clear();
    // The third entry is 3 in each case, so handing that one over as the width would give 1.2 m,
    // which no case expects.
    const float settings[4] = {0.25f, 10.0f, 3.0f, c.widthCf};
    std::copy(settings, settings + 4, ctrl.mTrackSettings);
    Place(0, 1.0f, 0.0f, 0.0f);
    // The control runs the track update itself, so the fixture's Update is not called here.
    ctrl.ControlVehicle(vehicle, _DemoVehicleCtrl::_Input{});
    ASSERT_EQ(sink.events.size(), 1u) << c.widthCf;
    EXPECT_EQ(sink.events[0].type, _DemoWheelTrackEvent::kSegment);
    EXPECT_FLOAT_EQ(sink.events[0].fullWidth, c.fullWidth) << c.widthCf;
  }
  // The core does not own the fixture's head.
  core->mHeads.mHeads[0] = nullptr;
  core->mHeads.mCount = 0;
}

} // namespace
