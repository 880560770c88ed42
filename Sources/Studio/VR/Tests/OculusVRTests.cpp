#include "Studio/VR/OculusVR.h"

#include "Core/Math/Frustum.h"
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/VrSwapchainRequest.h"
#include "Studio/VR/Tests/VRFakes.h"
#include "Studio/VR/Tests/VRGLFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ke::studio {
namespace {

using vrtest::FakeOvrApi;

bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

size_t CountOf(const std::vector<std::string>& texts, const std::string& text)
{
  return size_t(std::count(texts.begin(), texts.end(), text));
}

OvrSessionStatus Visible()
{
  OvrSessionStatus s;
  s.isVisible = s.hmdPresent = true;
  return s;
}

class OculusVRTest : public vrtest::VRGLTest
{
protected:
  void SetUp() override
  {
    VRGLTest::SetUp();
    if (IsSkipped()) return;
    mApi = std::make_unique<FakeOvrApi>();
    mApi->statuses = {Visible()};
    OculusVR::InstallApi(mApi.get());
  }
  void TearDown() override
  {
    mDevice.reset();
    mApi.reset();
    OculusVR::InstallApi(nullptr);
    VRGLTest::TearDown();
  }
  OculusVR& Make()
  {
    mDevice = std::make_unique<OculusVR>();
    return *mDevice;
  }

  std::unique_ptr<FakeOvrApi> mApi;
  std::unique_ptr<OculusVR> mDevice;
  ke::CameraState mCamera;
};

TEST_F(OculusVRTest, InitialisationFailures)
{
  {
    mApi->initResult = -1;
    ke::test::LogCapture log;
    EXPECT_FALSE(Make().IsInitialized());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"OculusVR: ovr_Initialize failed"});
    EXPECT_EQ(mApi->calls, std::vector<std::string>{"ovr_Initialize(68,64)"});
  }
  {
    mApi->initResult = 0;
    mApi->createResult = -1;
    ke::test::LogCapture log;
    EXPECT_FALSE(Make().IsInitialized());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"OculusVR: ovr_Create failed"});
    mDevice.reset();
    EXPECT_FALSE(Contains(mApi->calls, "ovr_Destroy"));
  }
  {
    OculusVR::InstallApi(nullptr);
    ke::test::LogCapture log;
    EXPECT_FALSE(Make().IsInitialized());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"OculusVR: ovr_Initialize failed"});
  }
  OculusVR::InstallApi(mApi.get());
  mApi->createResult = 0;
  mApi->calls.clear();
  EXPECT_TRUE(Make().IsInitialized());
  EXPECT_EQ(mDevice->GetRenderSize().width, 40u);
  mDevice.reset();
  EXPECT_EQ(mApi->calls.back(), "ovr_Shutdown");
  EXPECT_TRUE(Contains(mApi->calls, "ovr_Destroy"));
}

TEST_F(OculusVRTest, SessionStatusDecidesTheFrame)
{
  OvrSessionStatus quit = Visible(), recenter = Visible(), hidden;
  quit.shouldQuit = true;
  recenter.shouldRecenter = true;
  struct Case
  {
    const char* name;
    OvrSessionStatus status;
    OvrResult statusResult;
    VR::UpdateStatus expected;
    bool recentered, begun;
  } cases[] = {
      {"quit", quit, 0, VR::UpdateStatus::ShouldQuit, false, false},
      {"recenter", recenter, 0, VR::UpdateStatus::Ok, true, true},
      {"not visible", hidden, 0, VR::UpdateStatus::NotVisible, false, false},
      {"status failure", Visible(), -1, VR::UpdateStatus::ShouldDestroy, false, false},
  };
  OculusVR& d = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mApi->calls.clear();
    mApi->statuses = {c.status};
    mApi->statusResult = c.statusResult;
    EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), c.expected);
    EXPECT_EQ(Contains(mApi->calls, "ovr_RecenterTrackingOrigin"), c.recentered);
    EXPECT_EQ(Contains(mApi->calls, "ovr_WaitToBeginFrame(0)"), c.begun);
    EXPECT_EQ(Contains(mApi->calls, "ovr_BeginFrame(0)"), c.begun);
  }
}

TEST_F(OculusVRTest, FrameWaitAndBeginFailuresQuit)
{
  OculusVR& d = Make();
  mApi->lastError.result = -1005;
  std::strcpy(mApi->lastError.errorString, "display lost");
  {
    mApi->waitResult = -1005;
    ke::test::LogCapture log;
    EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::ShouldQuit);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"ovr_WaitToBeginFrame failed with error -1005 'display lost'"});
  }
  {
    mApi->waitResult = 0;
    mApi->beginResult = -1005;
    ke::test::LogCapture log;
    EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::ShouldQuit);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"ovr_BeginFrame failed with error -1005 'display lost'"});
  }
}

TEST_F(OculusVRTest, TouchButtonsAndPoses)
{
  struct Case
  {
    uint32_t runtime;
    uint32_t left, right;
  } cases[] = {
      {kOvrButtonA, 0, 1},          {kOvrButtonB, 0, 2},          {kOvrButtonRThumb, 0, 8},
      {kOvrButtonRShoulder, 0, 16}, {kOvrButtonEnter, 0, 4},      {kOvrButtonX, 1, 0},
      {kOvrButtonY, 2, 0},          {kOvrButtonLThumb, 8, 0},     {kOvrButtonLShoulder, 16, 0},
      {kOvrButtonHome, 4, 0},       {kOvrButtonA | kOvrButtonX, 1, 1},
  };
  OculusVR& d = Make();
  mApi->input.handTrigger[0] = 0.5f;
  mApi->input.indexTrigger[1] = 0.25f;
  mApi->input.thumbstick[1] = {0.1f, -0.2f};
  mApi->tracking.handPoses[1].thePose.position = {1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    mApi->input.buttons = c.runtime;
    ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
    EXPECT_EQ(d.GetControllerState(0).buttons, c.left);
    EXPECT_EQ(d.GetControllerState(1).buttons, c.right);
  }
  EXPECT_TRUE(Contains(mApi->calls, "ovr_GetInputState(3)"));
  EXPECT_EQ(d.GetControllerState(0).grip, 0.5f);
  EXPECT_EQ(d.GetControllerState(1).trigger, 0.25f);
  EXPECT_EQ(d.GetControllerState(1).thumbstick.y, -0.2f);
  EXPECT_EQ(d.GetControllerState(1).trackpad.x, 0.0f);
  // Poses are valid every frame, tracked or not; the translation row is the position.
  EXPECT_TRUE(d.GetControllerPose(0).valid);
  EXPECT_TRUE(d.GetControllerPose(1).valid);
  EXPECT_EQ(d.GetControllerPose(1).matrix(3, 2), 3.0f);

  // A failed input read leaves both states zero.
  mApi->inputResult = -1;
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  EXPECT_EQ(d.GetControllerState(0).grip, 0.0f);
  EXPECT_EQ(d.GetControllerState(1).buttons, 0u);
}

TEST_F(OculusVRTest, EyeViewsAndProjections)
{
  OculusVR& d = Make();
  mCamera.GetFrustum().SetNearPlane(0.5f);
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  for (int eye = 0; eye < 2; ++eye) {
    SCOPED_TRACE(eye);
    const TMatrix4<float>& w = d.GetEyeWorldMatrix(uint32_t(eye));
    EXPECT_NEAR(w(3, 0), eye ? 0.03f : -0.03f, 1e-6f);
    EXPECT_NEAR(w(0, 0), 1.0f, 1e-6f);
    EXPECT_NEAR(w(2, 2), 1.0f, 1e-6f);
    const TMatrix4<float>& p = d.GetEyeProjection(uint32_t(eye));
    EXPECT_EQ(p(2, 3), -1.0f); // the runtime's m[3][2], transposed
    EXPECT_EQ(p(0, 0), 1.0f);
  }
}

TEST_F(OculusVRTest, ChainsTargetsCommitAndLayer)
{
  OculusVR& d = Make();
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  ASSERT_EQ(mApi->chainDescs.size(), 4u);
  const int32_t formats[] = {5, 12, 5, 12};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(mApi->chainDescs[i].format, formats[i]);
    EXPECT_EQ(mApi->chainDescs[i].width, 40);
    EXPECT_EQ(mApi->chainDescs[i].arraySize, 1);
  }

  // One "Oculus Target" per image, following the chain's current index.
  const uint64_t first = d.GetSwapChainTarget(0);
  render::RenderTargetBase* target = TargetOf(first);
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(target->Name(), "Oculus Target");
  ASSERT_TRUE(mBackend->ClearColor(target, {1, 0, 0, 1}));
  // The drawn image is the runtime's own texture.
  uint32_t pixel = 0;
  glBindTexture(GL_TEXTURE_2D, mApi->ChainTextures(0)[0]);
  std::vector<uint32_t> image(40 * 30);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  pixel = image[0];
  EXPECT_EQ(pixel, 0xFF0000FFu);

  mApi->calls.clear();
  d.Commit(0);
  EXPECT_EQ(mApi->calls,
            (std::vector<std::string>{"ovr_CommitTextureSwapChain(5)", "ovr_CommitTextureSwapChain(12)"}));
  const uint64_t second = d.GetSwapChainTarget(0);
  EXPECT_NE(second, first);
  EXPECT_NE(d.GetSwapChainTarget(1), second);

  EXPECT_FALSE(d.SubmitFrame());
  ASSERT_EQ(mApi->endedLayers.size(), 1u);
  const OvrLayerEyeFovDepth& layer = mApi->endedLayers[0];
  EXPECT_EQ(layer.header.type, 2);
  EXPECT_EQ(layer.header.flags, 2u);
  EXPECT_NE(layer.colorTexture[0], layer.colorTexture[1]);
  EXPECT_NE(layer.depthTexture[0], nullptr);
  EXPECT_EQ(layer.viewport[1].w, 40);
  EXPECT_EQ(layer.viewport[1].h, 30);
  EXPECT_EQ(layer.sensorSampleTime, 2.25);
  EXPECT_EQ(d.FrameIndex(), 1);

  // A failed end keeps the frame index.
  mApi->endResult = -1;
  ke::test::LogCapture log;
  EXPECT_FALSE(d.SubmitFrame());
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"ovr_EndFrame failed"});
  EXPECT_EQ(d.FrameIndex(), 1);
  EXPECT_EQ(mApi->endedFrames, (std::vector<int64_t>{0, 1}));

  mDevice.reset();
  EXPECT_EQ(mApi->LiveChains(), 0u);
  EXPECT_EQ(mApi->LiveMirrors(), 0u);
}

// The backend hands out a chain of no images as it is, and gives a chain's images the
// usage of their format.
TEST_F(OculusVRTest, BackendChainOfNoImagesAndImageUsage)
{
  std::vector<render::ResourceRef> textures;
  int32_t count = -1;
  render::VrSwapchainRequest r;
  r.ovr = mApi.get();
  r.chainDesc.format = 5;
  r.chainDesc.width = 8;
  r.chainDesc.height = 8;
  r.textures = &textures;
  r.imageCount = &count;
  mApi->chainLength = 0;
  const uint64_t empty = mBackend->OculusCreateSwapchain(r);
  EXPECT_NE(empty, 0u);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(textures.empty());
  EXPECT_EQ(mApi->LiveChains(), 1u);
  mApi->ovr_DestroyTextureSwapChain(nullptr, reinterpret_cast<OvrTextureSwapChain>(empty));

  for (const auto& [format, usage] : {std::pair{5, 16u}, std::pair{12, 32u}}) {
    SCOPED_TRACE(format);
    mApi->chainLength = 2;
    r.chainDesc.format = format;
    const uint64_t chain = mBackend->OculusCreateSwapchain(r);
    ASSERT_NE(chain, 0u);
    ASSERT_EQ(textures.size(), 2u);
    const auto* texture = static_cast<render::TextureBase*>(textures[0].GetStorage());
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->Description().usageFlags, usage);
    textures.clear();
    mBackend->ServiceResources();
    mApi->ovr_DestroyTextureSwapChain(nullptr, reinterpret_cast<OvrTextureSwapChain>(chain));
  }
}

TEST_F(OculusVRTest, ChainFailureReleasesEverything)
{
  mApi->failChainAt = 3; // the right eye's depth chain
  OculusVR& d = Make();
  ke::test::LogCapture log;
  EXPECT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::ShouldQuit);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"OculusCreateTextureChain failed"});
  EXPECT_EQ(mApi->LiveChains(), 0u);
  EXPECT_EQ(CountOf(mApi->calls, "ovr_DestroyTextureSwapChain"), 3u);
}

TEST_F(OculusVRTest, MirrorFollowsTheWindowWithOptionsNine)
{
  OculusVR& d = Make();
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  ASSERT_EQ(mApi->mirrorDescs.size(), 1u);
  EXPECT_EQ(mApi->mirrorDescs[0].format, 5);
  EXPECT_EQ(mApi->mirrorDescs[0].width, 80);
  EXPECT_EQ(mApi->mirrorDescs[0].mirrorOptions, 9u);
  MainWindowDrawableSize = {100, 50};
  ASSERT_EQ(d.UpdateFrame(mCamera, 1.0f), VR::UpdateStatus::Ok);
  ASSERT_EQ(mApi->mirrorDescs.size(), 2u);
  EXPECT_EQ(mApi->mirrorDescs[1].height, 50);
  EXPECT_EQ(mApi->mirrorDescs[1].mirrorOptions, 9u);
  EXPECT_EQ(mApi->LiveMirrors(), 1u);
  EXPECT_EQ(mApi->chainDescs.size(), 4u); // the eye chains keep their size
}

} // namespace
} // namespace ke::studio
