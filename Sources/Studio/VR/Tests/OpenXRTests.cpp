/*
 * Runs the OpenXR device against a fake runtime that the real loader finds through a manifest, and
 * checks set-up, frame flow, input, haptics, passthrough and diagnostics. The fixture and the
 * runtime share one FakeXrScript: a test writes the runtime's answers into it, drives the device,
 * then reads back the calls and layers recorded there. Answers used during set-up must be in place
 * before Make or Running builds the device. A whole frame is UpdateFrame, then UpdateView,
 * GetSwapChainTarget and Commit for each eye, then SubmitFrame.
 */
#include "Studio/VR/OpenXR.h"

#include "Core/Math/Frustum.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Tests/TestRegistry.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/VrSwapchainRequest.h"
#include "Render/PreRender/PreRender.h"
#include "Studio/VR/Tests/AllocationCounter.h"
#include "Studio/VR/Tests/VRGLFixture.h"
#include "FakeXrScript.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;

// Looks for a whole line; a message that merely contains the text does not match.
bool Has(const std::vector<std::string>& texts, const std::string& text)
{
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}
// For messages and calls whose number matters, where Has would let a repeat go unnoticed.
size_t Count(const std::vector<std::string>& texts, const std::string& text)
{
  return size_t(std::count(texts.begin(), texts.end(), text));
}

// The GL backend as the devices' and the pre-render's, and the loader pointed at the test
// runtime through a manifest in a temporary folder.
class OpenXRTest : public vrtest::VRGLTest
{
protected:
  void SetUp() override
  {
    ke::test::EnsureBuiltinTypes(); // the pixel format names of the format lines
    VRGLTest::SetUp();
    if (IsSkipped()) return;
    // The backend must be connected before a device is made and is disconnected again in TearDown,
    // after the device is gone.
    render::PreRender::Get().ConnectBackend(*mBackend);
    // The process id keeps test processes that run at the same time out of each other's folders.
    mDir = fs::temp_directory_path() / ("ke_xr_" + std::to_string(::getpid()));
    fs::create_directories(mDir);
    // The stream is a temporary, so the manifest is flushed and closed at the end of this
    // statement, before the loader can read it.
    std::ofstream(mDir / "runtime.json") << "{\"file_format_version\": \"1.0.0\", \"runtime\": {\"name\": \"test\", "
                                            "\"library_path\": \""
                                         << KE_FAKE_XR_RUNTIME << "\"}}\n";
    ::setenv("XR_RUNTIME_JSON", (mDir / "runtime.json").c_str(), 1);
    ::setenv("XR_LOADER_DEBUG", "none", 1);
    // Opening a library that is already loaded yields the same instance of it, so the script found
    // here is the one the runtime uses when the loader opens the same path. The handle also keeps
    // the script in memory after a device, and with it the loader's use of the runtime, has gone.
    mLibrary = dlopen(KE_FAKE_XR_RUNTIME, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(mLibrary, nullptr) << dlerror();
    auto script = reinterpret_cast<FakeXrScript* (*)()>(dlsym(mLibrary, "FakeXr_Script"));
    ASSERT_NE(script, nullptr);
    mScript = script();
    *mScript = FakeXrScript();
  }
  void TearDown() override
  {
    // Destroyed while the backend is still connected and the runtime library still open, since the
    // device uses both.
    mDevice.reset();
    if (!IsSkipped()) render::PreRender::Get().Disconnect();
    if (mLibrary) dlclose(mLibrary);
    ::unsetenv("XR_RUNTIME_JSON");
    // With an error code, a folder that cannot be removed does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(mDir, ec);
    VRGLTest::TearDown();
  }
  OpenXR& Make()
  {
    // Assigning the new device directly would build it while the old one still lives. Resetting
    // first means two devices, and so two instances in the loader, do not overlap.
    mDevice.reset();
    mDevice = std::make_unique<OpenXR>();
    return *mDevice;
  }
  // A made device whose session runs (READY on the first frame).
  OpenXR& Running()
  {
    OpenXR& d = Make();
    EXPECT_TRUE(d.IsInitialized());
    // The states wait in the script until the first UpdateFrame polls for events, so the session
    // does not run yet when this returns. A test that needs other states may overwrite the list
    // before that frame.
    mScript->sessionStates = {XR_SESSION_STATE_READY};
    return d;
  }

  fs::path mDir;
  void* mLibrary = nullptr;
  FakeXrScript* mScript = nullptr;
  std::unique_ptr<OpenXR> mDevice;
  ke::CameraState mCamera;
};

// Stands outside the fixture, whose SetUp would point the loader at the fake runtime, and so sets
// up its own backend.
TEST(OpenXRNoRuntime, TheLoaderReportsTheRuntimeMissing)
{
  render::RenderDeviceSettings s;
  s.deviceKind = render::BackendType::GL;
  auto backend = render::CreateBackendGL(s);
  if (!backend) GTEST_SKIP() << "no GL context available";
  SetVRRenderBackend(backend.get());
  ::unsetenv("XR_RUNTIME_JSON");
  ::setenv("XR_LOADER_DEBUG", "none", 1);
  ke::test::LogCapture log;
  std::unique_ptr<VR> device(VR::CreateInstance("OpenXR"));
  // A failed set-up still yields an object, so a caller has to ask IsInitialized and cannot go by
  // the pointer.
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(device->IsInitialized());
  const auto texts = log.Texts();
  // Exactly two calls fail this way. The extension list then comes out empty, the GL extension is
  // missing from it, and set-up ends there.
  EXPECT_EQ(Count(texts, "XR error: XR_ERROR_RUNTIME_UNAVAILABLE"), 2u);
  EXPECT_TRUE(Has(texts, "OpenXR extensions (#0):"));
  EXPECT_TRUE(Has(texts, "OpenXR 'XR_KHR_opengl_enable' extension is not supported."));
  EXPECT_TRUE(Has(texts, "creating VR failed, class name OpenXR"));
  // No message may mention instance creation, since set-up has to stop before it.
  for (const std::string& t : texts) EXPECT_EQ(t.find("xrCreateInstance"), std::string::npos) << t;
  // The registered pointer refers to a local backend, so it is cleared before that backend is
  // destroyed.
  SetVRRenderBackend(nullptr);
}

TEST_F(OpenXRTest, SetUpWithOnlyTheGLExtension)
{
  ke::test::LogCapture log;
  OpenXR& d = Make();
  ASSERT_TRUE(d.IsInitialized());
  EXPECT_EQ(mScript->applicationName, "Kelvane");
  EXPECT_EQ(mScript->engineName, "Studio/Client");
  EXPECT_EQ(mScript->apiVersion, XR_MAKE_VERSION(1, 0, 34));
  // Only extensions the runtime offers may be enabled, as asking for another one makes instance
  // creation fail.
  EXPECT_EQ(mScript->enabledExtensions, std::vector<std::string>{"XR_KHR_opengl_enable"});
  const auto texts = log.Texts();
  // Each missing optional extension is reported once and switches its feature off, while set-up
  // still succeeds.
  for (const char* missing :
       {"XR_FB_passthrough", "XR_EXT_eye_gaze_interaction", "XR_META_headset_id", "XR_FB_color_space"})
    EXPECT_EQ(Count(texts, fmt::format("OpenXR '{}' extension is not supported.", missing)), 1u) << missing;
  EXPECT_TRUE(Has(texts, "OpenXR Runtime=Kelvane test runtime Version=0.1.2"));
  EXPECT_TRUE(Has(texts, "Selected swapchain format=SRGB888A8"));
  EXPECT_EQ(d.GetSwapchainFormat(), PixelFormat::SRGB888A8);
  EXPECT_EQ(d.GetRenderSize().width, 64u);
  EXPECT_FALSE(d.IsFeatureSupported(VRFeature::Passthrough));
  EXPECT_FALSE(d.IsFeatureSupported(VRFeature::EyeTracking));
  EXPECT_FALSE(d.IsColorSpaceAvailable());
  EXPECT_FALSE(d.IsHeadsetIdAvailable());
}

TEST_F(OpenXRTest, OptionalExtensionsAndTheirFunctions)
{
  // Eye gaze is left out on purpose of the comparison: its message must still appear once while
  // the three offered extensions give none of their own here.
  mScript->extensions = {"XR_KHR_opengl_enable", "XR_FB_passthrough", "XR_FB_color_space", "XR_META_headset_id"};
  ke::test::LogCapture log;
  OpenXR& d = Make();
  ASSERT_TRUE(d.IsInitialized());
  EXPECT_TRUE(d.IsFeatureSupported(VRFeature::Passthrough));
  EXPECT_TRUE(d.IsColorSpaceAvailable());
  EXPECT_TRUE(d.IsHeadsetIdAvailable());
  const auto texts = log.Texts();
  EXPECT_TRUE(Has(texts, "OpenXR color spaces (#3):"));
  EXPECT_TRUE(Has(texts, " XR_COLOR_SPACE_REC2020_FB"));
  EXPECT_EQ(Count(texts, "OpenXR 'XR_EXT_eye_gaze_interaction' extension is not supported."), 1u);
  EXPECT_TRUE(Has(mScript->calls, "xrCreatePassthroughFB"));
  // Made with a valid (non-zero) flag set, and paused until a start.
  EXPECT_EQ(mScript->passthroughCreateFlags, XrPassthroughFlagsFB(XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_FB));
  EXPECT_FALSE(mScript->passthroughRunning);
  d.StartPassthrough();
  EXPECT_TRUE(mScript->passthroughRunning);
  d.StopPassthrough();
  EXPECT_FALSE(mScript->passthroughRunning);
}

TEST_F(OpenXRTest, SetUpRefusals)
{
  struct Case
  {
    const char* name;
    // Changes a freshly reset script, so one case's settings do not carry over into the next.
    std::function<void(FakeXrScript&)> script;
    std::string expected;
  } cases[] = {
      {"no GL format", [](FakeXrScript& s) { s.swapchainFormats = {0x8051 /* GL_RGB8 */}; },
       "no compatible swapchain format found"},
      {"formats refused", [](FakeXrScript& s) { s.swapchainFormatsResult = XR_ERROR_RUNTIME_FAILURE; },
       "XR error: -2"}, // the GL backend's line gives the numeric result (XR_ERROR_RUNTIME_FAILURE)
      {"mono first",
       [](FakeXrScript& s) {
         // Stereo is on offer too, but second. The refusal shows that the first listed type
         // decides.
         s.viewConfigurationTypes = {XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO};
       },
       "only stereo-based HMD rendering supported"},
      {"eye sizes differ",
       [](FakeXrScript& s) {
         // The heights agree and the widths are 8 pixels apart, which is enough to be refused: one
         // size has to serve both eyes.
         s.viewWidth[0] = 1440, s.viewHeight[0] = 1600;
         s.viewWidth[1] = 1432, s.viewHeight[1] = 1600;
       },
       "per-eye images have different recommended dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *mScript = FakeXrScript();
    c.script(*mScript);
    ke::test::LogCapture log;
    EXPECT_FALSE(Make().IsInitialized());
    EXPECT_TRUE(Has(log.Texts(), c.expected));
  }
  {
    // No wanted format on offer: the choice is still named.
    *mScript = FakeXrScript();
    mScript->swapchainFormats = {0x8051 /* GL_RGB8 */};
    ke::test::LogCapture log;
    EXPECT_FALSE(Make().IsInitialized());
    EXPECT_TRUE(Has(log.Texts(), "Selected swapchain format=Unknown"));
  }
  *mScript = FakeXrScript();
  // The counterpart of the last refusal: equal sizes other than the defaults are accepted and
  // reach GetRenderSize.
  mScript->viewWidth[0] = mScript->viewWidth[1] = 1440;
  mScript->viewHeight[0] = mScript->viewHeight[1] = 1600;
  EXPECT_TRUE(Make().IsInitialized());
  EXPECT_EQ(mDevice->GetRenderSize().height, 1600u);
}

TEST_F(OpenXRTest, FrameProjectionsPosesAndLayers)
{
  OpenXR& d = Running();
  mCamera.GetFrustum().SetNearPlane(0.1f);
  // A far plane of 0 asks for an infinite projection. As far grows, -(f + n) / (f - n) tends to -1
  // and -2fn / (f - n) to -2n, so m[10] is -1 and m[14] is -2 * 0.1 = -0.2.
  mCamera.GetFrustum().SetFarPlane(0.0f);
  mCamera.SetPosition({10, 0, 0});
  ASSERT_EQ(d.UpdateFrame(mCamera, 2.0f), VR::UpdateStatus::Ok);
  EXPECT_TRUE(d.IsSessionRunning());
  // Reads the matrix as 16 floats in row order, so m[14] is row 3, column 2. The 1s in m[0] and
  // m[5] fit a view of 45 degrees to each side, and the 0 in m[8] a symmetric one.
  const float* m = &d.GetEyeProjection(0).row[0][0];
  EXPECT_NEAR(m[0], 1.0f, 1e-5f);
  EXPECT_NEAR(m[5], 1.0f, 1e-5f);
  EXPECT_NEAR(m[8], 0.0f, 1e-5f);
  EXPECT_EQ(m[10], -1.0f);
  EXPECT_EQ(m[11], -1.0f);
  EXPECT_NEAR(m[14], -0.2f, 1e-6f);
  // World scale 2 doubles the eyes' offsets, not the camera's position.
  EXPECT_NEAR(d.GetEyePose(0).position.x, 10.0f - 0.06f, 1e-5f);
  EXPECT_NEAR(d.GetEyePose(1).position.x, 10.0f + 0.06f, 1e-5f);
  EXPECT_NEAR(d.GetEyeWorldMatrix(1)(3, 0), 10.06f, 1e-5f);
  // The valid flag stays false although the position has just been filled in, so it does not tell
  // whether an eye pose can be used.
  EXPECT_FALSE(d.GetEyePose(0).valid);

  for (uint32_t eye = 0; eye < 2; ++eye) {
    // UpdateView acquires the eye's image and Commit releases it, which gives the two acquires and
    // two releases counted below. The target is asked for in between, while the image is held.
    d.UpdateView(eye);
    const uint64_t native = d.GetSwapChainTarget(eye);
    EXPECT_NE(native, 0u);
    // The depth attachment carries its usage bits.
    render::RenderTargetBase* target = TargetOf(native);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(target->AttachmentTexture(4), nullptr);
    EXPECT_EQ(target->AttachmentTexture(4)->Description().usageFlags, 39u);
    d.Commit(eye);
  }
  EXPECT_TRUE(d.SubmitFrame());
  ASSERT_EQ(mScript->endFrameLayerCounts.size(), 1u);
  EXPECT_EQ(mScript->endFrameLayerCounts[0], 1u);
  EXPECT_EQ(mScript->projectionLayerFlags[0], 0u);
  // Each eye has a chain of its own, so both views use index 0 and the chains differ. With
  // multiview it is the other way round: one chain, indices 0 and 1.
  EXPECT_EQ(mScript->projectionImageIndices[0], (std::vector<uint32_t>{0, 0}));
  EXPECT_NE(mScript->projectionSwapchains[0][0], mScript->projectionSwapchains[0][1]);
  EXPECT_EQ(Count(mScript->calls, "xrAcquireSwapchainImage"), 2u);
  EXPECT_EQ(Count(mScript->calls, "xrReleaseSwapchainImage"), 2u);

  // shouldRender false: no acquire or release, and the frame ends with no layers.
  mScript->shouldRender = false;
  mScript->calls.clear();
  // The frame has been begun in spite of the status, and OpenXR wants each begun frame ended, so
  // SubmitFrame still has work to do.
  EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::ShouldNotRender);
  d.UpdateView(0);
  d.Commit(0);
  EXPECT_TRUE(d.SubmitFrame());
  EXPECT_EQ(Count(mScript->calls, "xrAcquireSwapchainImage"), 0u);
  EXPECT_EQ(Count(mScript->calls, "xrReleaseSwapchainImage"), 0u);
  EXPECT_EQ(mScript->endFrameLayerCounts.back(), 0u);
}

// llvmpipe has no GL_OVR_multiview: the capability is forced on for this test.
TEST_F(OpenXRTest, MultiviewUsesOneTwoLayerChain)
{
  // This refers to the backend's own record, so the change counts for each later reader. It has to
  // be made before the device is built and is undone as soon as the frame is over.
  auto& caps = const_cast<render::BackendCapabilities&>(mBackend->Capabilities());
  caps.multiview = 1;
  OpenXR& d = Running();
  EXPECT_TRUE(d.IsMultiviewEnabled());
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  // One pass for eye 0 is enough, as the single image holds both eyes in its two layers.
  d.UpdateView(0);
  d.GetSwapChainTarget(0);
  d.Commit(0);
  d.SubmitFrame();
  caps.multiview = 0;
  EXPECT_EQ(mScript->swapchainArraySizes, std::vector<uint32_t>{2});
  ASSERT_EQ(mScript->projectionImageIndices.size(), 1u);
  EXPECT_EQ(mScript->projectionImageIndices[0], (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(mScript->projectionSwapchains[0][0], mScript->projectionSwapchains[0][1]);
  EXPECT_EQ(Count(mScript->calls, "xrAcquireSwapchainImage"), 1u);
  EXPECT_EQ(Count(mScript->calls, "xrReleaseSwapchainImage"), 1u);
}

// A chain whose second image cannot be wrapped (the runtime names it 0): nothing of it
// stays, neither the first image's texture nor the runtime's chain.
TEST_F(OpenXRTest, AChainWithAnImageThatCannotBeWrappedIsDestroyed)
{
  OpenXR& d = Make();
  ASSERT_TRUE(d.IsInitialized());
  // Image 0 wraps normally and image 1 fails, so the failure comes when there is already something
  // to undo.
  mScript->zeroImageAt = 1;
  // Drops the calls made during set-up, so the counts below belong to this request alone.
  mScript->calls.clear();
  std::vector<render::ResourceRef> textures;
  render::VrSwapchainRequest request;
  request.xrSession = uint64_t(d.GetSession());
  request.format = PixelFormat::RGBA8888;
  request.width = 32;
  request.height = 16;
  request.textures = &textures;
  ke::test::LogCapture log;
  EXPECT_EQ(mBackend->OpenXRCreateSwapchain(request), 0u);
  EXPECT_TRUE(textures.empty());
  EXPECT_EQ(Count(mScript->calls, "xrCreateSwapchain"), 1u);
  EXPECT_EQ(Count(mScript->calls, "xrDestroySwapchain"), 1u);
  // Released textures leave the list when the backend next services its resources; without this
  // the first image's texture could still be listed.
  mBackend->ServiceResources();
  std::vector<render::LiveTextureInfo> live;
  mBackend->ListTextures(live);
  for (const auto& t : live) EXPECT_EQ(t.name.find("OpenXR swapchain texture"), std::string::npos) << t.name;
}

TEST_F(OpenXRTest, AFrameWithoutTrackingIsEndedAtOnce)
{
  OpenXR& d = Running();
  // The orientation is valid but the position bit is missing, and half a pose is not enough to
  // place the eyes.
  mScript->viewStateFlags = XR_VIEW_STATE_ORIENTATION_VALID_BIT;
  EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::NotVisible);
  // The begun frame was ended, empty, at the predicted time; a later submit adds nothing.
  EXPECT_EQ(mScript->endFrameLayerCounts, std::vector<uint32_t>{0});
  EXPECT_TRUE(d.SubmitFrame());
  EXPECT_EQ(mScript->endFrameLayerCounts.size(), 1u);
  // However the frame went, begins and ends have to balance, or the next frame would start out of
  // order.
  EXPECT_EQ(Count(mScript->calls, "xrBeginFrame"), Count(mScript->calls, "xrEndFrame"));
}

TEST_F(OpenXRTest, TheSessionIsNotRunningUntilReady)
{
  OpenXR& d = Make();
  ASSERT_TRUE(d.IsInitialized());
  EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::NotVisible);
  mScript->calls.clear();
  EXPECT_TRUE(d.SubmitFrame());
  EXPECT_TRUE(mScript->calls.empty()); // no runtime call while the session does not run
}

TEST_F(OpenXRTest, SessionStateMachine)
{
  OpenXR& d = Make();
  // READY whose begin fails still runs the session; the frame goes on to the wait.
  mScript->beginSessionResult = XR_ERROR_RUNTIME_FAILURE;
  // One update takes all three states in turn. IDLE comes before the session runs, READY starts
  // it, and FOCUSED is logged as ignored with the session already marked as running.
  mScript->sessionStates = {XR_SESSION_STATE_IDLE, XR_SESSION_STATE_READY, XR_SESSION_STATE_FOCUSED};
  {
    ke::test::LogCapture log;
    EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
    EXPECT_TRUE(Has(log.Texts(), "XR error: XR_ERROR_RUNTIME_FAILURE"));
    EXPECT_TRUE(Has(log.Texts(), "Ignoring session state event XR_SESSION_STATE_FOCUSED"));
    EXPECT_TRUE(Has(log.Texts(), "stateEvent.state=XR_SESSION_STATE_FOCUSED, mSessionRunning=true"));
  }
  EXPECT_TRUE(Has(mScript->calls, "xrWaitFrame"));
  // STOPPING ends the session; READY begins it again.
  mScript->sessionStates = {XR_SESSION_STATE_STOPPING};
  EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::NotVisible);
  EXPECT_TRUE(Has(mScript->calls, "xrEndSession"));
  mScript->sessionStates = {XR_SESSION_STATE_READY};
  // The scripted begin still fails here, and the session runs again all the same.
  EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  // Instance loss stops the poll for the frame: the state after it waits.
  mScript->instanceLossAfterStates = true;
  // The loss comes after this state in the same poll, and the update answers ShouldQuit even
  // though the session was running.
  mScript->sessionStates = {XR_SESSION_STATE_FOCUSED};
  EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::ShouldQuit);
  mScript->sessionStates = {XR_SESSION_STATE_EXITING};
  EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::ShouldQuit);
}

TEST_F(OpenXRTest, ActionsAndBindings)
{
  OpenXR& d = Running();
  EXPECT_EQ(mScript->actionSetName, "moving_around");
  EXPECT_EQ(mScript->actionNames.size(), 21u);
  // The whole map is compared, so a binding added to or dropped from one profile, or a new
  // profile, needs a change here.
  const std::map<std::string, uint32_t> bindings = {
      {"/interaction_profiles/oculus/touch_controller", 19}, {"/interaction_profiles/valve/index_controller", 18},
      {"/interaction_profiles/htc/vive_controller", 10},     {"/interaction_profiles/khr/simple_controller", 10},
      {"/interaction_profiles/microsoft/motion_controller", 6}};
  EXPECT_EQ(mScript->suggestedBindings, bindings);

  mScript->vectors["rotate_camera"] = {0.5f, 0.5f};
  mScript->vectors["move_camera"] = {0.25f, -0.75f};
  // A key with a hand path after the @ sets the value for that hand; a plain action name has no
  // hand part.
  mScript->floats["grab_object@/user/hand/left"] = 1.0f;
  mScript->floats["grab_object@/user/hand/right"] = 0.5f;
  mScript->inactive["grab_object@/user/hand/right"] = true;
  mScript->booleans["a_button_left"] = true;
  mScript->booleans["b_button_left"] = true;
  mScript->booleans["thumb_stick_click_right"] = true;
  mScript->inactive["pointer_pose@/user/hand/left"] = true;
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  // The right stick comes from rotate_camera with both axes negated, the left from move_camera
  // unchanged: (0.5, 0.5) turns into (-0.5, -0.5) while -0.75 stays as it is.
  EXPECT_EQ(d.GetControllerState(1).thumbstick.x, -0.5f);
  EXPECT_EQ(d.GetControllerState(1).thumbstick.y, -0.5f);
  EXPECT_EQ(d.GetControllerState(0).thumbstick.y, -0.75f);
  EXPECT_EQ(d.GetControllerState(0).trigger, 1.0f);
  EXPECT_EQ(d.GetControllerState(1).trigger, 0.0f); // inactive for that hand
  // Each button has its bit: a and b give 1 + 2 = 3 on the left, and the thumbstick click gives 8
  // on the right.
  EXPECT_EQ(d.GetControllerState(0).buttons, 3u);
  EXPECT_EQ(d.GetControllerState(1).buttons, 8u);
  // Grip and pointer poses are tracked apart: the left pointer is inactive while the left grip
  // stays valid.
  EXPECT_TRUE(d.GetControllerPose(0).valid);
  EXPECT_FALSE(d.GetPointerPose(0).valid);
  // The grip correction on an identity orientation.
  const auto& q = d.GetControllerPose(1).rotationLocal;
  EXPECT_NEAR(q.x, -0.7071f, 1e-4f);
  EXPECT_NEAR(q.w, 0.7071f, 1e-4f);
  EXPECT_EQ(d.GetPointerPose(1).rotationLocal.w, 1.0f);

  // Quit once per press edge.
  mScript->booleans["quit_session"] = true;
  mScript->changed["quit_session"] = true;
  d.UpdateFrame(mCamera, 1.0f);
  // The button is still held but no longer reported as changed, so the second update must not ask
  // for an exit again.
  mScript->changed["quit_session"] = false;
  d.UpdateFrame(mCamera, 1.0f);
  EXPECT_EQ(mScript->exitRequests, 1u);
}

TEST_F(OpenXRTest, HapticsAreBoundedForScriptValues)
{
  OpenXR& d = Running();
  struct Case
  {
    // Durations are given in seconds and reach the runtime in nanoseconds: 0.25 becomes 250000000.
    // Negative and NaN durations fall back to the shortest pulse, and 1e30, far beyond what 64
    // bits hold, is capped at the largest value, since converting it directly would be undefined.
    float duration, frequency, amplitude;
    // Side 0 is the left hand. The other values used here, 1 and even 5, go to the right hand.
    uint32_t side;
    XrDuration expectedDuration;
    // Amplitude is kept within 0 to 1, so 1.7 gives 1 and -2 gives 0, and NaN counts as 0. A
    // negative or NaN frequency leaves the choice to the runtime.
    float expectedFrequency, expectedAmplitude;
    const char* path;
  } cases[] = {
      {-1.0f, 100, 0.5f, 0, XR_MIN_HAPTIC_DURATION, 100, 0.5f, "/user/hand/left"},
      {0.25f, -5, 1.7f, 5, 250000000, XR_FREQUENCY_UNSPECIFIED, 1.0f, "/user/hand/right"},
      {NAN, NAN, NAN, 1, XR_MIN_HAPTIC_DURATION, XR_FREQUENCY_UNSPECIFIED, 0.0f, "/user/hand/right"},
      {1e30f, 0, -2, 0, std::numeric_limits<int64_t>::max(), 0, 0.0f, "/user/hand/left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    d.ApplyHapticFeedback(c.side, {c.duration, c.frequency, c.amplitude});
    EXPECT_EQ(mScript->lastHaptic.duration, c.expectedDuration);
    EXPECT_EQ(mScript->lastHaptic.frequency, c.expectedFrequency);
    EXPECT_EQ(mScript->lastHaptic.amplitude, c.expectedAmplitude);
    EXPECT_EQ(mScript->lastHapticPath, c.path);
  }
}

TEST_F(OpenXRTest, PassthroughStartsOnceAndLiesUnderTheProjection)
{
  mScript->extensions = {"XR_KHR_opengl_enable", "XR_FB_passthrough"};
  OpenXR& d = Running();
  std::vector<bool> changes;
  auto c = VR::OnPassthroughChanged.Connect([&](VR*, bool on) { changes.push_back(on); });
  d.StopPassthrough(); // nothing runs: no handler
  d.StartPassthrough();
  // The second start reaches neither the runtime nor the handler, so one start is counted and the
  // handler sees a single true.
  d.StartPassthrough();
  EXPECT_EQ(mScript->passthroughStarts, 1u);
  EXPECT_TRUE(d.IsPassthroughRunning());
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  EXPECT_TRUE(d.SubmitFrame());
  // The compositor draws layers in the order given, so passthrough has to come first for the
  // rendered image to lie on top.
  EXPECT_EQ(mScript->endFrameLayerTypes.back(), (std::vector<XrStructureType>{
                                                    XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_FB,
                                                    XR_TYPE_COMPOSITION_LAYER_PROJECTION}));
  // Without passthrough these flags are 0, as in the plain frame test. They change here because
  // the projection now has to let the layer beneath show through.
  EXPECT_EQ(mScript->projectionLayerFlags.back(), 6u);
  d.StopPassthrough();
  EXPECT_FALSE(d.IsPassthroughRunning());
  // The event is static and outlives this test, while the handler holds a reference to a local
  // vector, so it must not stay connected.
  VR::OnPassthroughChanged.Disconnect(c);
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

// With graphics debugging on, the debug-utils extension (the loader's own, which it keeps from
// the runtime) is enabled and the messenger made.
TEST_F(OpenXRTest, GraphicsDebuggingMakesTheMessenger)
{
  render::RenderDeviceSettings settings;
  settings.deviceKind = render::BackendType::GL;
  settings.debugLevel = 1;
  auto debugBackend = render::CreateBackendGL(settings);
  ASSERT_NE(debugBackend, nullptr);
  // Skipped before the backends are exchanged, so there is nothing to put back on this way out.
  if (!debugBackend->IsDebugOutputEnabled()) GTEST_SKIP() << "the GL driver has no debug output";
  // The device takes its backend from these two registrations, so both are moved to the debugging
  // one before Make.
  render::PreRender::Get().Disconnect();
  render::PreRender::Get().ConnectBackend(*debugBackend);
  SetVRRenderBackend(debugBackend.get());
  {
    ke::test::LogCapture log;
    OpenXR& d = Make();
    EXPECT_TRUE(d.IsInitialized());
    EXPECT_TRUE(Has(log.Texts(), "xrCreateDebugUtilsMessengerEXT(instance, &createInfo, &result) passed"));
    // The device has to be gone before its backend is unregistered and, at the end of the test,
    // destroyed.
    mDevice.reset();
  }
  render::PreRender::Get().Disconnect();
  render::PreRender::Get().ConnectBackend(*mBackend);
  SetVRRenderBackend(mBackend.get());
}

// A whole session under the loader's validation layer, passthrough and colour spaces
// included: it reports nothing. The packaged layer (1.0.20) is older than two things the
// registry allows: the XR_META_headset_id record in the system properties' chain (it stays
// off here) and the passthrough composition layer in xrEndFrame (passthrough runs between
// frames here, so that its start, layer and pause are checked without one).
TEST_F(OpenXRTest, TheValidationLayerIsSilentOverASession)
{
  ::setenv("XR_ENABLE_API_LAYERS", "XR_APILAYER_LUNARG_core_validation", 1);
  mScript->extensions = {"XR_KHR_opengl_enable", "XR_FB_passthrough", "XR_FB_color_space"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    OpenXR& d = Running();
    EXPECT_TRUE(d.IsFeatureSupported(VRFeature::Passthrough));
    // Replaces the list set by Running, which no frame has read yet, to take the session on to
    // FOCUSED.
    mScript->sessionStates = {XR_SESSION_STATE_READY, XR_SESSION_STATE_FOCUSED};
    for (int frame = 0; frame < 3; ++frame) {
      ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
      for (uint32_t eye = 0; eye < 2; ++eye) {
        d.UpdateView(eye);
        d.GetSwapChainTarget(eye);
        d.Commit(eye);
      }
      d.SubmitFrame();
    }
    d.ApplyHapticFeedback(0, {0.1f, 100.0f, 0.5f});
    d.StartPassthrough();
    EXPECT_TRUE(d.IsPassthroughRunning());
    d.StopPassthrough();
    // Ends the session in the regular way, so that the layer checks the end of a session as well
    // as its frames.
    mScript->sessionStates = {XR_SESSION_STATE_STOPPING};
    d.UpdateFrame(mCamera, 1.0f);
    // Destroyed while the output is still being captured, so a complaint about the clean-up is
    // caught too.
    mDevice.reset();
  }
  // The layer writes its report to either stream.
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ::unsetenv("XR_ENABLE_API_LAYERS");
  EXPECT_EQ(out.find("VALID_"), std::string::npos) << out;
  // Without this, the check above would also pass when the layer had not been loaded at all.
  EXPECT_NE(out.find("Core Validation"), std::string::npos) << "the layer did not run";
}

// After warm-up a whole frame (update, both eyes' views and targets, submit) allocates
// nothing, through the real loader to the test runtime with its records off; with the
// passthrough layer as well.
TEST_F(OpenXRTest, TheFrameAllocatesNothingAfterWarmUp)
{
  mScript->extensions = {"XR_KHR_opengl_enable", "XR_FB_passthrough"};
  OpenXR& d = Running();
  auto frame = [&] {
    d.UpdateFrame(mCamera, 1.0f);
    for (uint32_t eye = 0; eye < 2; ++eye) {
      d.UpdateView(eye);
      d.GetSwapChainTarget(eye);
      d.Commit(eye);
    }
    d.SubmitFrame();
  };
  // Two warm-ups, without and with passthrough, let each kind of frame allocate what it keeps
  // before counting starts.
  for (int i = 0; i < 5; ++i) frame();
  d.StartPassthrough();
  for (int i = 0; i < 5; ++i) frame();
  // The script's records are containers that grow with each call, and their allocations would be
  // counted as the frame's.
  mScript->records = false;
  EXPECT_EQ(ke::vrtest::AllocationsOf([&] {
              for (int i = 0; i < 10; ++i) frame();
            }),
            0);
  // With the records on again, one more frame shows what was counted. Its two layers, passthrough
  // and projection, prove that the frames were not cut short, which would have made zero
  // allocations meaningless.
  mScript->records = true;
  frame();
  ASSERT_FALSE(mScript->endFrameLayerCounts.empty());
  EXPECT_EQ(mScript->endFrameLayerCounts.back(), 2u) << "the counted frames were whole frames";
}

// The loader's API-dump layer sees the whole frame sequence of every frame.
TEST_F(OpenXRTest, TheApiDumpShowsEveryFramesCalls)
{
  const fs::path dump = mDir / "api_dump.txt";
  ::setenv("XR_ENABLE_API_LAYERS", "XR_APILAYER_LUNARG_api_dump", 1);
  ::setenv("XR_API_DUMP_EXPORT_TYPE", "text", 1);
  ::setenv("XR_API_DUMP_FILE_NAME", dump.c_str(), 1);
  {
    OpenXR& d = Running();
    for (int frame = 0; frame < 3; ++frame) {
      ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
      for (uint32_t eye = 0; eye < 2; ++eye) {
        d.UpdateView(eye);
        d.GetSwapChainTarget(eye);
        d.Commit(eye);
      }
      d.SubmitFrame();
    }
    // The device, and with it the instance the layer sits in, is gone before the dump is read.
    mDevice.reset();
  }
  ::unsetenv("XR_ENABLE_API_LAYERS");
  ::unsetenv("XR_API_DUMP_EXPORT_TYPE");
  ::unsetenv("XR_API_DUMP_FILE_NAME");
  std::ifstream in(dump);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty()) << "the layer wrote no dump";
  auto calls = [&](const std::string& name) {
    size_t n = 0;
    // The line break at the end stops a name from matching a longer one that starts with it.
    const std::string line = "XrResult " + name + "\n"; // each call opens its record with this line
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(calls("xrWaitFrame"), 3u);
  EXPECT_EQ(calls("xrBeginFrame"), 3u);
  // Both eyes are located in one call, so this is counted per frame, while the images are counted
  // per eye: 3 frames * 2 eyes = 6.
  EXPECT_EQ(calls("xrLocateViews"), 3u);
  EXPECT_EQ(calls("xrAcquireSwapchainImage"), 6u);
  EXPECT_EQ(calls("xrReleaseSwapchainImage"), 6u);
  EXPECT_EQ(calls("xrEndFrame"), 3u);
}

// Last of the runtime tests: the loader keeps the extension list of an enumeration made
// while no instance exists for the next instance creation in the process.
TEST_F(OpenXRTest, ZRuntimeWithoutTheGLExtensionStopsBeforeTheInstance)
{
  // gtest runs a suite's tests in the order they are written unless told to shuffle, so this
  // test's place matters: further up, its empty list could make the next test's instance creation
  // fail.
  mScript->extensions.clear();
  ke::test::LogCapture log;
  EXPECT_FALSE(Make().IsInitialized());
  EXPECT_TRUE(Has(log.Texts(), "OpenXR 'XR_KHR_opengl_enable' extension is not supported."));
  // The missing extension is noticed from the enumeration, so the runtime is not asked for an
  // instance.
  EXPECT_FALSE(Has(mScript->calls, "xrCreateInstance"));
}

TEST(OpenXRDiagnostics, DebugCallbackAndNameTables)
{
  ke::test::LogCapture log;
  XrDebugUtilsMessengerCallbackDataEXT data{};
  data.type = XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
  data.functionName = "fn";
  data.message = "msg";
  // The callback is static and works without a device. XR_FALSE tells the runtime to carry on with
  // the call that raised the message.
  EXPECT_EQ(OpenXR::DebugCallback(XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, 0, &data, nullptr), XR_FALSE);
  data.functionName = nullptr;
  OpenXR::DebugCallback(XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &data, nullptr);
  data.functionName = "fn";
  data.message = nullptr;
  // This call logs two lines, first the missing severity and then the message itself, which is why
  // three calls give four lines.
  OpenXR::DebugCallback(0x2, 0, &data, nullptr); // no severity bit of the four
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"fn: msg", "no function: msg", "missing OpenXR severity handler",
                                                   "fn: no message"}));
  const auto lines = log.Lines();
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[1].level, spdlog::level::err);

  // An unknown value yields a fixed text and not null, so the result can go straight into a log
  // line. The same holds for the other name tables below.
  EXPECT_STREQ(OpenXR::ResultName(XrResult(12345)), "unknown result XR_?");
  EXPECT_STREQ(OpenXR::ResultName(XR_ERROR_SESSION_LOST), "XR_ERROR_SESSION_LOST");
  // Names newer than the packaged headers.
  EXPECT_STREQ(OpenXR::ResultName(XrResult(-1000469001)), "XR_ERROR_FUTURE_PENDING_EXT");
  EXPECT_STREQ(OpenXR::StructureTypeName(XrStructureType(1000245000)), "XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_META");
  EXPECT_STREQ(OpenXR::StructureTypeName(XrStructureType(1000156104)), "XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_FB");
  EXPECT_STREQ(OpenXR::SessionStateName(XrSessionState(99)), "unknown session state XR_SESSION_STATE_?");
  EXPECT_STREQ(OpenXR::SessionStateName(XR_SESSION_STATE_FOCUSED), "XR_SESSION_STATE_FOCUSED");
  EXPECT_STREQ(OpenXR::StructureTypeName(XrStructureType(7777777)), "unknown structure type XR_TYPE_?");
  EXPECT_STREQ(OpenXR::StructureTypeName(XR_TYPE_EVENT_DATA_BUFFER), "XR_TYPE_EVENT_DATA_BUFFER");
  EXPECT_STREQ(OpenXR::ColorSpaceName(99), "unknown color space XR_COLOR_SPACE_?");
  EXPECT_STREQ(OpenXR::ColorSpaceName(1), "XR_COLOR_SPACE_REC2020_FB");
}

} // namespace
} // namespace ke::studio
