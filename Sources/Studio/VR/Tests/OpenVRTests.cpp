/*
 * Drives the OpenVR device through a scripted fake of the runtime's API and checks what it logs,
 * calls, converts and renders into. A test fills in the fake's fields, builds the device with
 * Make, runs UpdateFrame and at times SubmitFrame, then reads the device's getters and the fake's
 * call records. The device reaches the fake through the pointer given to InstallApi, so a fake is
 * installed before the device is made and has to outlive it. Textures are checked against the GL
 * backend's own list of live resources.
 */
#include "Studio/VR/OpenVR.h"

#include "Core/Math/Frustum.h"
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Studio/VR/Tests/VRFakes.h"
#include "Studio/VR/Tests/VRGLFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace ke::studio {
namespace {

using vrtest::FakeOpenVRApi;

// Writes just the translation, which sits in the fourth column; the other entries keep the type's
// defaults. The checks that expect -1 on the turned diagonal depend on those defaults being an
// identity rotation.
OpenVRMatrix34 Translation34(float x, float y, float z)
{
  OpenVRMatrix34 m;
  m.m[0][3] = x, m.m[1][3] = y, m.m[2][3] = z;
  return m;
}

// Matches a whole element, not a part of one, so a texture name has to be given with its size, as
// in "OpenVR mirror texture 100x50".
bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class OpenVRTest : public vrtest::VRGLTest
{
protected:
  void SetUp() override
  {
    VRGLTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so it has to be tested
    // again here before the fake is installed.
    if (IsSkipped()) return;
    OpenVR::InstallApi(&mApi);
  }
  void TearDown() override
  {
    // The device goes first, so that calls made by its destructor still reach the fake and the
    // backend is still there to take back its textures.
    mDevice.reset();
    OpenVR::InstallApi(nullptr);
    VRGLTest::TearDown();
  }
  OpenVR& Make()
  {
    mDevice = std::make_unique<OpenVR>();
    return *mDevice;
  }
  // Returns "name WIDTHxHEIGHT" for each live texture, sorted so that a test can compare the whole
  // list without depending on the order in which the backend reports it.
  std::vector<std::string> LiveTextureNames()
  {
    mBackend->ServiceResources(); // releases are processed on the owner's next service
    std::vector<render::LiveTextureInfo> live;
    mBackend->ListTextures(live);
    std::vector<std::string> names;
    for (const auto& t : live) names.push_back(t.name + " " + std::to_string(t.width) + "x" + std::to_string(t.height));
    std::sort(names.begin(), names.end());
    return names;
  }

  FakeOpenVRApi mApi;
  std::unique_ptr<OpenVR> mDevice;
  ke::CameraState mCamera;
};

TEST_F(OpenVRTest, InitialisationFailures)
{
  struct Case
  {
    const char* name;
    int32_t initError;
    bool systemValid, compositor;
    std::string expected;
    // A failed init leaves nothing to shut down, while the two later failures have to undo an init
    // that succeeded.
    bool shutDown;
  } cases[] = {
      {"runtime error", 108, true, true, "OpenVR: vr::VR_Init failed with error 'fake error 108'", false},
      {"system interface missing", 0, false, true, "OpenVR: vr::VR_Init failed with error 'fake error 105'", true},
      {"no compositor", 0, true, false, "OpenVR: vr::VRCompositor failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning over the fake clears its settings and call record in place, so the pointer
    // installed in SetUp still leads to it.
    mApi = FakeOpenVRApi();
    mApi.initError = c.initError, mApi.systemVersionValid = c.systemValid, mApi.compositorAvailable = c.compositor;
    ke::test::LogCapture log;
    EXPECT_FALSE(Make().IsInitialized());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.expected});
    // Destroyed before the calls are read, so a shutdown counts whether the constructor or the
    // destructor made it.
    mDevice.reset();
    EXPECT_EQ(Contains(mApi.calls, "VR_ShutdownInternal"), c.shutDown);
    EXPECT_EQ(mApi.calls.front(), "VR_InitInternal2(1)");
  }

  // The production binding: no runtime on this platform.
  OpenVR::InstallApi(nullptr);
  ke::test::LogCapture log;
  EXPECT_FALSE(Make().IsInitialized());
  EXPECT_EQ(log.Texts(), std::vector<std::string>{
                             "OpenVR: vr::VR_Init failed with error 'the OpenVR runtime is not available on this platform'"});
}

TEST_F(OpenVRTest, RolesButtonsAndPoses)
{
  mApi.connected[0] = mApi.connected[3] = mApi.connected[5] = mApi.connected[9] = true;
  mApi.classes[0] = kOpenVRTrackedDeviceClassHMD;
  mApi.classes[3] = mApi.classes[5] = mApi.classes[9] = kOpenVRTrackedDeviceClassController;
  // Devices 3 and 9 both claim the left hand. Device 9 has no valid pose, so device 3 must get the
  // role.
  mApi.roles[3] = kOpenVRRoleLeftHand, mApi.roles[5] = kOpenVRRoleRightHand, mApi.roles[9] = kOpenVRRoleLeftHand;
  for (int i : {0, 3, 5}) mApi.poses[size_t(i)].poseIsValid = true;
  mApi.poses[3].deviceToAbsoluteTracking = Translation34(1, 2, 3);
  mApi.poses[3].velocity[0] = 4;
  mApi.poses[9].poseIsValid = false; // connected, but its pose is not valid: no role
  // Axis 1 gives the trigger and axis 0 the thumbstick. The runtime's button masks become small
  // bits, grip 1 and application menu 2, so the left hand reads 1 and the right 1 + 2 = 3. A
  // pressed grip button does not feed the analogue grip value, which stays 0.
  OpenVRControllerState left, right;
  left.buttonPressed = kOpenVRButtonGrip;
  left.axis[1].x = 0.75f;
  left.axis[0] = {0.25f, -0.5f};
  right.buttonPressed = kOpenVRButtonApplicationMenu | kOpenVRButtonGrip;
  mApi.controllers[3] = left;
  mApi.controllers[5] = right;

  OpenVR& d = Make();
  ASSERT_TRUE(d.IsInitialized());
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  EXPECT_TRUE(Contains(mApi.calls, "WaitGetPoses(64)"));

  // The tracked place (1, 2, 3) becomes (-1, 2, -3) in row 3, because the engine's matrix holds
  // the translation in its last row and the runtime's in its last column. The place is found in
  // matrix alone: matrixLocal stays identity and position.x stays 0.
  const VRPose& leftPose = d.GetControllerPose(0);
  EXPECT_TRUE(leftPose.valid);
  EXPECT_EQ(leftPose.velocity.x, 4.0f);
  // The half turn about the vertical axis: x and z change sign.
  EXPECT_NEAR(leftPose.matrix(3, 0), -1.0f, 1e-5f);
  EXPECT_NEAR(leftPose.matrix(3, 1), 2.0f, 1e-5f);
  EXPECT_NEAR(leftPose.matrix(3, 2), -3.0f, 1e-5f);
  EXPECT_TRUE(leftPose.matrixLocal.IsIdentity());
  EXPECT_EQ(leftPose.position.x, 0.0f);
  // Compares addresses, not values: an index past the two hands yields the shared default record.
  EXPECT_EQ(&d.GetControllerPose(2), &VR::DefaultPose());

  EXPECT_EQ(d.GetControllerState(0).buttons, 1u);
  EXPECT_EQ(d.GetControllerState(0).trigger, 0.75f);
  EXPECT_EQ(d.GetControllerState(0).thumbstick.x, 0.25f);
  EXPECT_EQ(d.GetControllerState(0).thumbstick.y, -0.5f);
  EXPECT_EQ(d.GetControllerState(0).grip, 0.0f);
  EXPECT_EQ(d.GetControllerState(1).buttons, 3u);

  // The left hand's pose turns invalid: no role this frame, so the default record.
  mApi.poses[3].poseIsValid = false;
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  EXPECT_EQ(&d.GetControllerPose(0), &VR::DefaultPose());
  // The buttons are cleared together with the role, although the fake still reports a pressed grip
  // for device 3.
  EXPECT_EQ(d.GetControllerState(0).buttons, 0u);
  EXPECT_EQ(d.GetEyePose(0).valid, false);
}

TEST_F(OpenVRTest, EyeMatricesFollowTheHeadsetUnderTheHalfTurn)
{
  mApi.eyeToHead[0] = Translation34(-0.03f, 0, 0);
  mApi.eyeToHead[1] = Translation34(0.03f, 0, 0);
  for (int eye = 0; eye < 2; ++eye) {
    // The eyes get different values, 0.5 and 1.5, so swapped eyes would show as well as a missing
    // transpose.
    mApi.projection[eye].m[0][2] = 0.5f + float(eye);
    mApi.projection[eye].m[3][2] = -1.0f;
  }
  OpenVR& d = Make();
  mCamera.SetPosition({10, 0, 0});
  mCamera.GetFrustum().SetNearPlane(0.25f);

  // No headset: still Ok, and the matrices keep their values (identity at first).
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  EXPECT_TRUE(d.GetEyeWorldMatrix(0).IsIdentity());
  EXPECT_TRUE(d.GetEyeProjection(1).IsIdentity());

  mApi.connected[0] = true;
  mApi.classes[0] = kOpenVRTrackedDeviceClassHMD;
  mApi.poses[0].poseIsValid = true;
  mApi.poses[0].deviceToAbsoluteTracking = Translation34(0, 1.5f, 0);
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  EXPECT_EQ(mApi.lastNear, 0.25f);
  // H = headset * (R * C): the position (0, 1.5, 0) is turned, then moved by the camera.
  for (int eye = 0; eye < 2; ++eye) {
    SCOPED_TRACE(eye);
    // For eye 0 the offset -0.03 and the headset's (0, 1.5, 0) add up to (-0.03, 1.5, 0). The half
    // turn makes that (0.03, 1.5, 0) and the camera adds 10, so x is 10.03; eye 1 comes to 9.97.
    const TMatrix4<float>& w = d.GetEyeWorldMatrix(uint32_t(eye));
    const float eyeX = eye ? 0.03f : -0.03f;
    EXPECT_NEAR(w(3, 0), 10.0f - eyeX, 1e-5f);
    EXPECT_NEAR(w(3, 1), 1.5f, 1e-5f);
    EXPECT_NEAR(w(0, 0), -1.0f, 1e-5f);
    EXPECT_NEAR(w(2, 2), -1.0f, 1e-5f);
    const TMatrix4<float>& p = d.GetEyeProjection(uint32_t(eye));
    EXPECT_EQ(p(2, 0), 0.5f + float(eye)); // transposed from m[0][2]
    EXPECT_EQ(p(2, 3), -1.0f);             // from m[3][2]
  }

  // The headset goes away: the last matrices stay.
  const TMatrix4<float> kept = d.GetEyeWorldMatrix(1);
  mApi.connected[0] = false;
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  EXPECT_EQ(d.GetEyeWorldMatrix(1).row[3], kept.row[3]);
}

TEST_F(OpenVRTest, SwapChainsMirrorAndSubmission)
{
  OpenVR& d = Make();
  ke::test::LogCapture log;
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  // The eye textures take the size the runtime recommends, the mirror that of the window.
  EXPECT_EQ(LiveTextureNames(), (std::vector<std::string>{
                                    "OpenVR color texture 0 64x48", "OpenVR color texture 1 64x48",
                                    "OpenVR depth texture 0 64x48", "OpenVR depth texture 1 64x48",
                                    "OpenVR mirror texture 80x60"}));
  const uint64_t eye0 = d.GetSwapChainTarget(0), eye1 = d.GetSwapChainTarget(1);
  ASSERT_NE(eye0, 0u);
  ASSERT_NE(eye1, eye0);
  render::RenderTargetBase* target0 = TargetOf(eye0);
  ASSERT_NE(target0, nullptr);
  EXPECT_STREQ(target0->Name(), "OpenVR target 0");
  // The mask is 4 + 8, the two attachments read below.
  EXPECT_EQ(target0->Description().attachmentMask, 12u);
  // The attachments carry their usage: depth 35, colour 19.
  ASSERT_NE(target0->AttachmentTexture(4), nullptr);
  ASSERT_NE(target0->AttachmentTexture(8), nullptr);
  EXPECT_EQ(target0->AttachmentTexture(4)->Description().usageFlags, 35u);
  EXPECT_EQ(target0->AttachmentTexture(8)->Description().usageFlags, 19u);

  // A resize remakes only the mirror.
  MainWindowDrawableSize = {100, 50};
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  EXPECT_EQ(d.GetSwapChainTarget(0), eye0);
  EXPECT_TRUE(Contains(LiveTextureNames(), "OpenVR mirror texture 100x50"));
  EXPECT_FALSE(Contains(LiveTextureNames(), "OpenVR mirror texture 80x60"));

  // Submission: both eyes' colour textures; a refused eye 0 skips eye 1. "No focus"
  // (101) counts as accepted.
  mApi.calls.clear();
  // SubmitFrame returns false in both halves of this check, so acceptance is read from the number
  // of recorded submissions: results {101, 0} give two, a first result of 2 gives one.
  mApi.submitResults = {101, 0};
  EXPECT_FALSE(d.SubmitFrame());
  ASSERT_EQ(mApi.submitted.size(), 2u);
  EXPECT_EQ(mApi.submitted[0].first, 0);
  EXPECT_NE(mApi.submitted[0].second, 0u);
  EXPECT_NE(mApi.submitted[1].second, mApi.submitted[0].second);
  log.Reset();
  mApi.submitted.clear();
  mApi.submitResults = {2};
  EXPECT_FALSE(d.SubmitFrame());
  EXPECT_EQ(mApi.submitted.size(), 1u);
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"OpenVR: OpenVRSubmit failed, did you implement it for your adapter?"});
}

// The compositor binds the eye texture on texture units of its own, behind the state
// cache's back.
class BindingOpenVRApi : public FakeOpenVRApi
{
public:
  // Unit 5 is there so that cleaning up the first few units alone would not pass.
  static constexpr GLenum kUnits[] = {0, 1, 5};
  int32_t Submit(int32_t eye, const OpenVRTexture* t, const void* bounds, int32_t flags) override
  {
    for (GLenum unit : kUnits) {
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, GLuint(t->handle));
    }
    return FakeOpenVRApi::Submit(eye, t, bounds, flags);
  }
};

// After each eye's submission no unit keeps the compositor's 2D texture, and the active
// unit is the one the state cache had.
TEST_F(OpenVRTest, SubmissionUnbindsTheCompositorsTexturesOnEveryUnit)
{
  BindingOpenVRApi api;
  OpenVR::InstallApi(&api);
  OpenVR& d = Make();
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  d.SubmitFrame();
  ASSERT_EQ(api.submitted.size(), 2u);
  GLint after = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &after);
  EXPECT_EQ(after, active);
  for (GLenum unit : BindingOpenVRApi::kUnits) {
    glActiveTexture(GL_TEXTURE0 + unit);
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0) << "unit " << unit;
  }
  // The loop above moved the active unit behind the state cache, so it is put back before the
  // device is destroyed.
  glActiveTexture(GLenum(active));
  // The device has to go before the local fake does; TearDown would run after the fake's lifetime
  // has ended.
  mDevice.reset();
  OpenVR::InstallApi(&mApi);
}

TEST_F(OpenVRTest, SwapChainFailureReleasesEverything)
{
  mApi.width = mApi.height = 0; // the backend makes no target of an empty size
  OpenVR& d = Make();
  ke::test::LogCapture log;
  EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::ShouldQuit);
  EXPECT_EQ(d.GetSwapChainTarget(0), 0u);
  // Each attempt (the frame's, then the target's) fails at eye 0's target and releases
  // the textures made before it.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>(2, "OpenVR: failed to render target 0")));
  EXPECT_TRUE(LiveTextureNames().empty());
}

TEST_F(OpenVRTest, EventsAreLoggedByType)
{
  OpenVR& d = Make();
  // Type 103 has no line in the expected log: it is taken off the queue and passed over. Devices
  // are numbered from 1, so each line shows which event it came from.
  const uint32_t types[] = {100, 101, 102, 103};
  for (uint32_t i = 0; i < 4; ++i) {
    OpenVREvent e;
    e.eventType = types[i];
    e.trackedDeviceIndex = i + 1;
    mApi.events.push_back(e);
  }
  ke::test::LogCapture log;
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Device 1 activated", "Device 2 deactivated", "Device 3 updated."}));
  EXPECT_TRUE(mApi.events.empty());
}

} // namespace
} // namespace ke::studio
