/*
 * Drives a VRDrive with a scripted device on one side and a recording input sink on the other, and
 * checks what passes between them in a frame. The fixture registers a factory that hands over a
 * device prepared by the test, so the test can change that device's answers and then call
 * UpdateFrame to see which records, eye views and return values follow. Further tests cover how
 * devices are created, switched and destroyed. The global allocation operators are replaced for
 * the whole program, and they count only while a flag is set.
 */
#include "Studio/VR/VRDrive.h"

#include "Core/Math/Frustum.h"
#include "Core/Tests/LogCapture.h"
#include "Studio/VR/Tests/AllocationCounter.h"
#include "Studio/VR/Tests/ScriptedVR.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Counts allocations while armed, to show a frame step makes none.
namespace ke::vrtest {
std::atomic<bool> gCountAllocations{false};
std::atomic<int> gAllocations{0};
} // namespace ke::vrtest
using ke::vrtest::gAllocations;
using ke::vrtest::gCountAllocations;

// Every unaligned form is replaced, so each allocation meets the matching release.
static void* CountedAlloc(std::size_t size) noexcept
{
  if (gCountAllocations.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing operators would take for exhausted memory, so a
  // request for 0 bytes asks for 1.
  return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size)
{
  if (void* p = CountedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
  if (void* p = CountedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// free needs no size, so the sized forms can ignore theirs.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace ke::studio {
namespace {

using vrtest::ScriptedVR;
using Status = VR::UpdateStatus;

// Keeps the last record of each kind and one letter per call, L, R, H or G, so a test can compare
// a whole frame's sequence with one string. The letters pile up over frames until a test clears
// them.
class RecordingSink : public VRInputSink
{
public:
  void UpdateVR(uint32_t side, const ke::VRControllerState& s) override
  {
    order.push_back(side == 0 ? 'L' : 'R');
    controllers[side ? 1 : 0] = s;
  }
  void UpdateVRHeadset(const ke::VRHeadsetState& s) override
  {
    order.push_back('H');
    headset = s;
  }
  void UpdateVREyeGaze(const ke::VREyeGazeState& s) override
  {
    order.push_back('G');
    gaze = s;
  }
  std::string order;
  ke::VRControllerState controllers[2];
  ke::VRHeadsetState headset;
  ke::VREyeGazeState gaze;
};

// Registers a class that hands out the next scripted device; the test keeps a pointer.
ScriptedVR* gNext = nullptr;
void RegisterScripted()
{
  VR::RegisterClass("Scripted", [] {
    VR* d = gNext ? gNext : new ScriptedVR;
    // Clearing the pointer hands each prepared device out once. A later creation through this
    // class gets a fresh ScriptedVR instead of a pointer that may already be destroyed.
    gNext = nullptr;
    return d;
  });
}

class VRDriveTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    RegisterScripted();
    mDevice = new ScriptedVR;
    // The factory reads gNext when it is called, so this has to be set before Create.
    gNext = mDevice;
    ASSERT_TRUE(mDrive.Create("Scripted"));
  }
  // Declared before mDrive, which takes its address: members are destroyed in reverse order, so
  // the sink outlives the drive.
  RecordingSink mSink;
  VRDrive mDrive{&mSink};
  // The drive destroys this device, so the pointer is dangling once the drive has dropped or
  // replaced it.
  ScriptedVR* mDevice = nullptr;
  ke::CameraState mCamera;
};

// Both statuses make UpdateFrame return false, but ShouldQuit keeps the device while ShouldDestroy
// drops it. ShouldQuit has to be tried first, because the second block leaves no device to ask.
TEST_F(VRDriveTest, EndingStatuses)
{
  {
    mDevice->status = Status::ShouldQuit;
    ke::test::LogCapture log;
    EXPECT_FALSE(mDrive.UpdateFrame(mCamera, 1.0f));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"exiting app, VR::UpdateFrame() == VR::UpdateStatus::ShouldQuit"});
    EXPECT_TRUE(mDrive.HasDevice());
    EXPECT_EQ(mSink.order, "");
  }
  {
    mDevice->status = Status::ShouldDestroy;
    int destroyed = 0;
    auto c = VR::OnDestroyed.Connect([&] { ++destroyed; });
    ke::test::LogCapture log;
    EXPECT_FALSE(mDrive.UpdateFrame(mCamera, 1.0f));
    // The receiver refers to a local counter, so it must leave the signal before this block ends.
    VR::OnDestroyed.Disconnect(c);
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"VR::UpdateFrame() == VR::UpdateStatus::ShouldDestroy, what should I do?"});
    EXPECT_FALSE(mDrive.HasDevice());
    EXPECT_EQ(destroyed, 1);
  }
}

TEST_F(VRDriveTest, InputRecordsComeInOrderWithTheFieldsOfTheirPoses)
{
  mDevice->controllers[1].valid = true;
  // Row 3 holds the translation. In the flat array of the record, element (3, 0) is index 3 * 4 +
  // 0 = 12.
  mDevice->controllers[1].matrix(3, 0) = 5;
  mDevice->controllers[1].positionLocal = {1, 2, 3};
  mDevice->pointers[1].position = {7, 8, 9};
  // The record's valid flag is still expected to be 1, so it follows the controller's pose and not
  // the pointer's.
  mDevice->pointers[1].valid = false;
  mDevice->states[1].buttons = 3;
  mDevice->states[1].grip = 0.5f;
  mDevice->states[1].trigger = 0.25f;
  mDevice->states[1].thumbstick = {0.1f, 0.2f};
  mDevice->states[1].trackpad = {-0.3f, 0.4f};
  EXPECT_TRUE(mDrive.UpdateFrame(mCamera, 2.5f));
  EXPECT_EQ(mDevice->lastScale, 2.5f);
  // The left controller and the gaze get a record too, although the left pose was never made valid
  // and the device reports no eye tracking.
  EXPECT_EQ(mSink.order, "LRHG");
  const ke::VRControllerState& r = mSink.controllers[1];
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(r.controllerPose.world.matrix[12], 5.0f);
  EXPECT_EQ(r.controllerPose.local.position[2], 3.0f);
  EXPECT_EQ(r.pointerPose.world.position[0], 7.0f);
  EXPECT_EQ(r.buttons, 3u);
  EXPECT_EQ(r.handTrigger, 0.5f);
  EXPECT_EQ(r.indexTrigger, 0.25f);
  EXPECT_EQ(r.thumbstick[1], 0.2f);
  EXPECT_EQ(r.trackpad[0], -0.3f);
  EXPECT_EQ(mSink.controllers[0].valid, 0);
}

// The head position is the average of both eyes, while its rotation and the rest of its matrix are
// those of the left eye. World y is (2 + 4) / 2 = 3, and local z is (2 + 0) / 2 = 1.
TEST_F(VRDriveTest, HeadsetIsTheEyesMidpointAndValidOnlyWithBoth)
{
  mDevice->eyes[0].position = {-1, 2, 0};
  mDevice->eyes[1].position = {1, 4, 0};
  mDevice->eyes[0].positionLocal = {0, 0, 2};
  mDevice->eyes[0].rotation = {0, 1, 0, 0};
  mDevice->eyes[1].rotation = {1, 0, 0, 0};
  mDevice->eyes[0].matrix(0, 0) = -1;
  struct Case
  {
    bool left, right;
    uint8_t valid;
  } cases[] = {{true, true, 1}, {true, false, 0}, {false, true, 0}};
  for (const Case& c : cases) {
    mDevice->eyes[0].valid = c.left;
    mDevice->eyes[1].valid = c.right;
    ASSERT_TRUE(mDrive.UpdateFrame(mCamera, 1.0f));
    EXPECT_EQ(mSink.headset.valid, c.valid);
  }
  // The last case had only the right eye valid, so these checks also show that a record with valid
  // 0 still carries the midpoint.
  const ke::VRPoseBlock& head = mSink.headset.pose;
  EXPECT_EQ(head.world.position, (std::array<float, 3>{0, 3, 0}));
  EXPECT_EQ(head.local.position, (std::array<float, 3>{0, 0, 1}));
  // Components are in x, y, z, w order, so this is the left eye's value with y = 1.
  EXPECT_EQ(head.world.rotation, (std::array<float, 4>{0, 1, 0, 0}));
  EXPECT_EQ(head.world.matrix[0], -1.0f);
  EXPECT_EQ(head.world.matrix[13], 3.0f); // the midpoint replaces the translation row
  EXPECT_EQ(head.local.matrix[14], 1.0f);

  TVector3<float> p;
  ke::TQuaternion<float> q;
  mDrive.GetHeadsetTransform(VRDrive::kSpaceWorld, p, q);
  EXPECT_EQ(p.y, 3.0f);
  EXPECT_EQ(q.y, 1.0f);
  mDrive.GetEyeTransform(7, VRDrive::kSpaceWorld, p, q); // a side above 1 reads side 1
  EXPECT_EQ(p.x, 1.0f);
  mDrive.GetEyeTransform(0, VRDrive::kSpaceLocal, p, q);
  EXPECT_EQ(p.z, 2.0f);
  // Only the world rotation was set above, so the local one is still the identity.
  EXPECT_EQ(q.w, 1.0f);
}

TEST_F(VRDriveTest, NotVisibleKeepsTheLastFrameAndShouldNotRenderUpdatesIt)
{
  mDevice->worlds[0](3, 0) = 1;
  mDevice->states[0].buttons = 1;
  ASSERT_TRUE(mDrive.UpdateFrame(mCamera, 1.0f));
  EXPECT_EQ(mDrive.EyeViews()[0].cameraWorld(3, 0), 1.0f);

  mDevice->status = Status::NotVisible;
  mDevice->worlds[0](3, 0) = 2;
  mDevice->states[0].buttons = 2;
  // The first frame already left LRHG here. Without clearing it, the check for no new records
  // could not pass.
  mSink.order.clear();
  EXPECT_TRUE(mDrive.UpdateFrame(mCamera, 1.0f));
  EXPECT_EQ(mSink.order, "");
  EXPECT_EQ(mDrive.EyeViews()[0].cameraWorld(3, 0), 1.0f);
  EXPECT_FALSE(mDrive.ShouldPrepareFrame());

  // The values set for the skipped frame are still in the device, and this update delivers them:
  // the matrix entry and the buttons both go from 1 to 2. The frame is prepared, but no view
  // passes are drawn.
  mDevice->status = Status::ShouldNotRender;
  EXPECT_TRUE(mDrive.UpdateFrame(mCamera, 1.0f));
  EXPECT_EQ(mSink.order, "LRHG");
  EXPECT_EQ(mSink.controllers[0].buttons, 2u);
  EXPECT_EQ(mDrive.EyeViews()[0].cameraWorld(3, 0), 2.0f);
  EXPECT_TRUE(mDrive.ShouldPrepareFrame());
  EXPECT_FALSE(mDrive.DrawsViewPasses());

  EXPECT_EQ(mDrive.PassCount(), 2u);
  // No UpdateFrame follows this change, so PassCount must ask the device at the time of the call.
  mDevice->multiview = true;
  EXPECT_EQ(mDrive.PassCount(), 1u);
}

TEST_F(VRDriveTest, EyeViewsUseTheRenderSizeAndEyeMatrices)
{
  mDevice->projections[1](0, 0) = 3;
  ASSERT_TRUE(mDrive.UpdateFrame(mCamera, 1.0f));
  EXPECT_EQ(mDrive.EyeViews()[1].viewport.width, 32);
  EXPECT_EQ(mDrive.EyeViews()[1].viewport.height, 24);
  EXPECT_EQ(mDrive.EyeViews()[1].projection(0, 0), 3.0f);
}

TEST_F(VRDriveTest, PassthroughRequestsRunInTheNextUpdate)
{
  mDrive.RequestPassthrough(true);
  // The request alone must not touch the device; it takes effect inside UpdateFrame.
  EXPECT_FALSE(mDevice->passthrough);
  mDrive.UpdateFrame(mCamera, 1.0f);
  EXPECT_TRUE(mDrive.IsPassthroughRunning());
  mDrive.RequestPassthrough(false);
  mDrive.UpdateFrame(mCamera, 1.0f);
  EXPECT_FALSE(mDrive.IsPassthroughRunning());
  // The calls have to be read before Destroy, which ends the device that owns them.
  EXPECT_EQ(std::count(mDevice->calls.begin(), mDevice->calls.end(), "StartPassthrough"), 1);

  // Without a device a request is dropped and the readers give their neutral answers.
  mDrive.Destroy();
  mDrive.RequestPassthrough(true);
  EXPECT_TRUE(mDrive.UpdateFrame(mCamera, 1.0f));
  // Starting from ones shows that the getter writes the neutral values itself and does not just
  // leave its outputs alone.
  TVector3<float> p{1, 1, 1};
  ke::TQuaternion<float> q{1, 1, 1, 1};
  mDrive.GetEyeTransform(0, VRDrive::kSpaceWorld, p, q);
  EXPECT_EQ(p, (TVector3<float>{0, 0, 0}));
  EXPECT_EQ(q.w, 1.0f);
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_FALSE(mDrive.IsFeatureSupported(VRFeature::EyeTracking));
  EXPECT_FALSE(mDrive.IsPassthroughRunning());
  EXPECT_EQ(mDrive.PassCount(), 1u);
  EXPECT_TRUE(mDrive.ShouldPrepareFrame());
}

TEST_F(VRDriveTest, SwitchingDevicesDestroysTheOldOneFirst)
{
  // Declared first because the second device logs its own destruction here when the drive replaces
  // it later in this test.
  std::vector<std::string> order;
  auto* second = new ScriptedVR(true, &order);
  // The old device's teardown must come before the new one is constructed.
  VR::RegisterClass("ScriptedOrdered", [&] {
    // Marks the moment the factory is called; the device object itself already exists.
    order.push_back("construct");
    return static_cast<VR*>(second);
  });
  auto c = VR::OnDestroyed.Connect([&] { order.push_back("OnDestroyed"); });
  ASSERT_TRUE(mDrive.Create("ScriptedOrdered"));
  // The first device logs to its own vector, so its destructor does not show up in this list.
  EXPECT_EQ(order, (std::vector<std::string>{"OnDestroyed", "construct"}));

  // An uninitialised device is destroyed at once; an unknown name leaves no device.
  gNext = new ScriptedVR(false);
  EXPECT_FALSE(mDrive.Create("Scripted"));
  VR::OnDestroyed.Disconnect(c);
  ke::test::LogCapture log;
  EXPECT_FALSE(mDrive.SetEnabled(true, "openvr", 9));
  // The attempt to create is logged before this message, so only the last text is compared.
  EXPECT_EQ(log.Texts().back(), "openvr is not a registered VR type");
  EXPECT_FALSE(mDrive.HasDevice());

  // The script switches: enabling hands the device the window, toggling turns it off.
  auto* third = new ScriptedVR;
  gNext = third;
  EXPECT_TRUE(mDrive.SetEnabled(true, "Scripted", 9));
  // AttachNativeWindow answers false in the scripted device, yet SetEnabled still returns true, so
  // the result does not depend on that answer.
  EXPECT_EQ(third->calls, std::vector<std::string>{"AttachNativeWindow(9)"});
  // gNext is empty by now, so creating again would produce another device and not third.
  EXPECT_TRUE(mDrive.SetEnabled(true, "Scripted", 9)); // already on: kept
  EXPECT_EQ(mDrive.Device(), third);
  EXPECT_FALSE(mDrive.ToggleEnabled("Scripted", 9));
  EXPECT_FALSE(mDrive.HasDevice());
}

TEST_F(VRDriveTest, TheFrameStepAllocatesNothing)
{
  // Stops the scripted device from recording UpdateFrame, whose strings would be counted as
  // allocations of the frame step.
  mDevice->quiet = true;
  ASSERT_TRUE(mDrive.UpdateFrame(mCamera, 1.0f)); // warm-up
  // The warm-up left 4 letters and ten frames add 40. The 44 fit into 64, so the sink's string
  // does not grow while counting is on.
  mSink.order.reserve(64);
  gAllocations = 0;
  gCountAllocations = true;
  for (int i = 0; i < 10; ++i) mDrive.UpdateFrame(mCamera, 1.0f);
  // Counting stops before the check, so allocations made by the test framework are not included.
  gCountAllocations = false;
  EXPECT_EQ(gAllocations.load(), 0);
}

} // namespace
} // namespace ke::studio
