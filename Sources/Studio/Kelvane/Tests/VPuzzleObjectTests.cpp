// The voxel object's construction from command-line options, its renderer cameras (dummy,
// preset, a client's, the studio's view), the camera hand-over and the texture array's
// creation check.
#include "Studio/Kelvane/VPuzzleObject.h"

#include "LegacyGraphics/LProbeTexture.h"
#include "Studio/Kelvane/LightprobeAgent.h"
#include "Studio/Kelvane/VPuzzleTypeRegistration.h"
#include "Core/KEType.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Core/XFile.h"

#include "Core/Log/KELog.h"
#include "Core/Text/CommandLine.h"
#include "Core/Math/Frustum.h"
#include "Render/PreRender/PreRender.h"
#include "game_core/Streaming/kmStreaming.h"
#include "km_t/Tests/KmTestLog.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

using namespace ke;
using ke::studio::VPuzzleObject;
using ke::studio::VPuzzleTextureArray;

namespace {

// Each row constructs its own object, since the options are read in the constructor. The
// preparation window is given in milliseconds and kept in microseconds, so "-ra-compile-ms 7" has
// to arrive as 7000.
TEST(VPuzzleObjectTest, OptionsSetTheCameraChoiceAndThePreparationWindows)
{
  struct Case
  {
    const char* options;
    bool nullRenderer;
    bool dummy;
    int32_t preset;
    int64_t prepareUs;
    // Log text expected exactly once from the constructor; a null pointer leaves the log unchecked
    // for that row.
    const char* line;
  };
  // The rows cover how the switches interact: a null renderer alone turns the dummy camera on,
  // "-enforce-use-context-cam" cancels that, a preset number implies the dummy camera, and an
  // explicit 0 leaves it off. For the window, -3 is refused and the 50000 default stays, while 0
  // is a valid value and is kept.
  const Case cases[] = {
      {"", false, false, 0, 50000, "Dummy kevv_rend camera not used"},
      {"", true, true, 0, 50000, "Dummy kevv_rend camera used because Null-renderer used"},
      {"-enforce-use-context-cam", true, false, 0, 50000, "Dummy kevv_rend camera not used"},
      {"-dummy-kevvrend-cam-preset 2", false, true, 2, 50000,
       "Dummy kevv_rend camera used because dummy camera enforced via '--dummy-kevvrend-cam' or "
       "'--dummy-kevvrend-cam-preset' cmdline arg"},
      {"-dummy-kevvrend-cam", false, true, 0, 50000, nullptr},
      {"-dummy-kevvrend-cam 0", false, false, 0, 50000, nullptr},
      {"-ra-prepare-ms=-3", false, false, 0, 50000, nullptr},
      {"-ra-prepare-ms 0", false, false, 0, 0, nullptr},
      {"-ra-compile-ms 7", false, false, 0, 7000, nullptr},
  };
  for (const Case& c : cases) {
    // The capture has to exist before the object, because the lines it looks for are written
    // during construction.
    kmtest::ProcessLogCapture log;
    const CommandLine cmd(c.options, "/bin/test");
    VPuzzleObject o(&cmd, c.nullRenderer);
    EXPECT_EQ(o.dummyCameraInUse, c.dummy) << c.options;
    EXPECT_EQ(o.cameraPreset, c.preset) << c.options;
    EXPECT_EQ(o.raPrepareUs, c.prepareUs) << c.options;
    // The logged value is in milliseconds again: 7000 us reads back as 7.0. The -1 passed to the
    // query can match no row, as the smallest expected value is 0.
    EXPECT_EQ(KELog::GetValue("DevRend/RAPrepareMs", -1.0f), float(c.prepareUs) / 1000.0f) << c.options;
    if (c.line) {
      size_t n = 0;
      for (const auto& e : log.Entries()) n += e.text == c.line;
      EXPECT_EQ(n, 1u) << c.options;
    }
  }
  const CommandLine cmd("-diag-skip-shadow-passes -player-lod-bubble-max-voxel-size 0.5", "/bin/test");
  VPuzzleObject o(&cmd, false);
  EXPECT_TRUE(VPuzzleObject::skipShadowPasses);
  EXPECT_FALSE(VPuzzleObject::skipVoxelDraws);
  EXPECT_EQ(o.bubbleMaxVoxelSize, 0.5f);
  EXPECT_EQ(o.intersectionTint[2], 8.0f);
  // The skip flags are static and outlive the object, so this one is cleared by hand; otherwise
  // later tests in the same process would run with shadow passes skipped.
  VPuzzleObject::skipShadowPasses = false;
}

TEST(VPuzzleObjectTest, ThePresetCameraLooksDownFromAbove)
{
  const CommandLine cmd("-dummy-kevvrend-cam-preset 2", "/bin/test");
  VPuzzleObject o(&cmd, false);
  // A reference to the render context shared by the whole process. ChooseCamera returns nothing to
  // check here; its result is read from this view.
  KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  o.ChooseCamera();
  // Distances are in renderer units, 8192 to the metre: the height is 20 m, the near plane 819.2
  // is 0.1 m and the far plane 8388608 is 1024 m. The euler angles are in radians, whereas fovV is
  // in degrees.
  EXPECT_EQ(rv.position[1], -163840.0f);
  EXPECT_FLOAT_EQ(rv.eulerAngles[0], 88.0f * 3.14159265f / 180.0f);
  EXPECT_EQ(rv.viewportWidth, 1280);
  EXPECT_EQ(rv.viewportHeight, 720);
  EXPECT_FLOAT_EQ(rv.nearDist, 819.2f);
  EXPECT_FLOAT_EQ(rv.invDepthRange, 1.0f / (8388608.0f - 819.2f));
  EXPECT_NEAR(rv.fovV, 60.0f, 1e-3f);
  EXPECT_EQ(rv.cameraMatrix[13], -163840.0f) << "the camera matrix carries the position";
}

TEST(VPuzzleObjectTest, RenderScalesPickTheSupersamplingLabel)
{
  // The lower bound of each range belongs to the larger label: 1.74 still gives "1.5" and 1.75
  // already gives "2x2". Below 1.25 the result is an empty string, not a null pointer.
  const std::pair<float, const char*> cases[] = {{1.2f, ""},    {1.25f, "1.5"}, {1.74f, "1.5"}, {1.75f, "2x2"},
                                                 {2.5f, "3x3"}, {3.49f, "3x3"}, {3.5f, "4x4"}};
  for (const auto& [scale, label] : cases) EXPECT_STREQ(VPuzzleObject::SupersamplingLabel(scale), label) << scale;
}


TEST(VPuzzleObjectTest, LightProbeWritesFillTheShadingConstants)
{
  _LProbeTexture& atlas = studio::LightprobeAgent::ProbeTexture();
  // The atlas belongs to the process, so its size and defaults are saved here and put back at the
  // end. The checks in between are all EXPECTs, which carry on after a failure and so still reach
  // the restoring lines.
  const int32_t size[3] = {atlas.mWidth, atlas.mHeight, atlas.mDepth};
  const _LProbeDesc defaults[2] = {atlas.mSpecularDefault, atlas.mDiffuseDefault};
  atlas.mWidth = 64, atlas.mHeight = 0, atlas.mDepth = 8; // a zero size counts as 1
  atlas.mSpecularDefault = {7, 300, 65535, 7, 0xFF};
  atlas.mDiffuseDefault = {1, 2, 3, 3, 0xFF};
  render::SceneUniformBlock& u = render::PreRender::Get().scenePassState.sceneUniforms;
  // Nines match no expected result, so a component that is never written shows up, including w,
  // which has to become 0.
  u.lightProbeTexResInv = {9, 9, 9, 9};
  u.lightProbeUvw0Res.fill({9, 9, 9, 9});

  VPuzzleObject o(nullptr, true);
  // The flag is static and may already be set by an earlier object in this process. Clearing it
  // lets the first call below print its line and the second stay silent, while the per-object
  // counter still goes up on both.
  VPuzzleObject::defaultLProbeParamsLogged = false;
  kmtest::GLogCapture log;
  o.SetLightProbeGridScale();
  o.SetDefaultLProbeParams();
  o.SetDefaultLProbeParams();
  EXPECT_FLOAT_EQ(u.lightProbeTexResInv.x, 1.0f / 64);
  EXPECT_FLOAT_EQ(u.lightProbeTexResInv.y, 1.0f);
  EXPECT_FLOAT_EQ(u.lightProbeTexResInv.z, 1.0f / 8);
  EXPECT_EQ(u.lightProbeTexResInv.w, 0.0f);
  for (size_t i = 0; i < u.lightProbeUvw0Res.size(); ++i) {
    SCOPED_TRACE(i);
    const TVector4<float>& r = u.lightProbeUvw0Res[i];
    // Entries alternate: even indices take the specular default, odd ones the diffuse default,
    // each as position in x, y, z and resolution in w.
    const TVector4<float> want = i % 2 ? TVector4<float>{1, 2, 3, 3} : TVector4<float>{7, 300, 65535, 7};
    EXPECT_EQ(r.x, want.x);
    EXPECT_EQ(r.y, want.y);
    EXPECT_EQ(r.z, want.z);
    EXPECT_EQ(r.w, want.w);
  }
  const std::string line = "VPuzzleObject::SetDefaultLProbeParams: (pos, res) \n\tspec: (7, 300, 65535, 7)\n\tdiff: "
                           "(1, 2, 3, 3)\n";
  const std::string text = log.Text();
  EXPECT_EQ(text, line) << "once per process";
  EXPECT_EQ(o.defaultLProbeParamsSets, 2u);

  atlas.mWidth = size[0], atlas.mHeight = size[1], atlas.mDepth = size[2];
  atlas.mSpecularDefault = defaults[0], atlas.mDiffuseDefault = defaults[1];
}

// Live or free client contexts of the process's stream, put back afterwards.
class ClientRecords
{
public:
  using Stream = kmstreaming::_KmStreaming;
  // Saves the whole client table; the destructor copies it back when the test's scope ends, even
  // if an ASSERT leaves the test early.
  ClientRecords()
  {
    std::copy(std::begin(S().mClients), std::end(S().mClients), mSaved);
  }
  ~ClientRecords() { std::copy(std::begin(mSaved), std::end(mSaved), S().mClients); }
  static Stream& S() { return kmstreaming::KmGetStreaming(); }
  // Fills a slot with a camera that can be recognised by x: the position is (x, 2x, 3x) and the
  // first angle 0.1x, so x = 5 gives z = 15 and an angle of 0.5. It also clears the disconnection
  // mark, so a test that wants the mark must set it afterwards.
  static void Set(uint32_t i, uint64_t gid, int64_t cameraTime, float x)
  {
    S().mClients[i].gid = gid;
    S().mClients[i].lastCameraTime = cameraTime;
    S().mClients[i].markedForDisconnection = 0;
    const float pos[3] = {x, 2.0f * x, 3.0f * x}, rot[3] = {0.1f * x, 0.0f, 0.0f};
    std::memcpy(S().mCtxMessages[i].lastCamera.posf, pos, sizeof pos);
    std::memcpy(S().mCtxMessages[i].lastCamera.rotf, rot, sizeof rot);
  }

private:
  Stream::ClientCtx mSaved[Stream::kMaxClients];
};

TEST(VPuzzleObjectTest, TheClientCameraIsTheFirstLiveClientThatSentOne)
{
  ClientRecords records;
  KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  VPuzzleObject o(nullptr, false);
  o.cameraFromClient = true;
  // Reserved, live without a camera, marked to go: none of them counts.
  ClientRecords::Set(0, ~uint64_t(0) - 1, 10, 1.0f);
  // A live id with a camera time of -1 stands for a client that has not sent a camera yet.
  ClientRecords::Set(1, 42, -1, 2.0f);
  ClientRecords::Set(2, 43, 10, 3.0f);
  ClientRecords::S().mClients[2].markedForDisconnection = 1;
  // Slots 5 and 6 both qualify, and the lower index has to win. The test takes the slots it does
  // not set to be without a live camera.
  ClientRecords::Set(5, 44, 10, 5.0f);
  ClientRecords::Set(6, 45, 10, 6.0f);
  EXPECT_EQ(o.SetupCameraFromClient(), 5);
  EXPECT_EQ(rv.position[2], 15.0f);
  EXPECT_FLOAT_EQ(rv.eulerAngles[0], 0.5f);
  EXPECT_EQ(rv.viewportWidth, 1280);

  // Without one the camera goes to the origin; the choice falls back to the preset.
  for (uint32_t i : {5u, 6u}) ClientRecords::S().mClients[i].gid = ~uint64_t(0);
  EXPECT_EQ(o.SetupCameraFromClient(), -1);
  EXPECT_EQ(rv.position[2], 0.0f);
  // cameraFromClient is still on, so ChooseCamera has to notice that no client was found and then
  // use preset 2, whose height is 20 m in renderer units.
  o.cameraPreset = 2;
  o.ChooseCamera();
  EXPECT_EQ(rv.position[1], -163840.0f);
}

TEST(VPuzzleObjectTest, TheViewCameraTakesTheStudioViewInRendererUnits)
{
  render::PreRender& pre = render::PreRender::Get();
  const auto savedStack = pre.viewStack;
  const uint64_t savedView = pre.currentView;
  KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  KERendVolume::_KEVVRenderer& r = KERendVolume::KevvRenderer();

  VPuzzleObject o(nullptr, false);
  // No current view: nothing is taken.
  pre.viewStack.assign(1, {});
  // The stack holds one view, so index 1 points past it and counts as no current view. The 7
  // written next would be overwritten if the call touched the context before giving up.
  pre.currentView = 1;
  rv.position[0] = 7.0f;
  EXPECT_FALSE(o.SetupCameraFromView());
  EXPECT_EQ(rv.position[0], 7.0f);

  // A camera at (1, 2, 3) m turned 30 degrees about y, looking along its -z.
  Frustum f(0.5f, 100.0f, 50.0f, 2.0f);
  CameraState studio(TVector3<float>(0.0f, 30.0f, 0.0f), TVector3<float>(1.0f, 2.0f, 3.0f), f);
  studio::ViewRecord view;
  view.eye = studio.GetWorldMatrix();
  view.projPersp = studio.GetProjection().GetProjectionMatrix();
  pre.viewStack.back() = {view};
  pre.currentView = 0;
  // The two sizes go to different places: the 800 x 400 viewport to the render context, the 400 x
  // 200 render size to the renderer. The scale of 2 becomes the code for "2x2".
  o.viewport.width = 800;
  o.viewport.height = 400;
  o.renderWidth = 400;
  o.renderHeight = 200;
  o.renderScaleX = 2.0f;
  ASSERT_TRUE(o.SetupCameraFromView());
  EXPECT_EQ(rv.viewportWidth, 800);
  EXPECT_EQ(rv.viewportHeight, 400);
  EXPECT_EQ(r.viewportSize[0], 400);
  EXPECT_EQ(r.viewportSize[1], 200);
  EXPECT_EQ(rv.scaleCode, KERendVolume::ScaleCode("2x2"));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(rv.position[i], float(i + 1) * 8192.0f, 0.01f) << i;
  EXPECT_NEAR(rv.fovV, 50.0f, 1e-3f);
  // The horizontal angle follows from the vertical one and the aspect of 2: tan(25 degrees) is
  // about 0.466, doubled 0.933, whose arc tangent is 43 degrees, so about 86 degrees in all.
  // Doubling the angle itself would give 100.
  EXPECT_NEAR(rv.fovH, 2.0f * std::atan(std::tan(25.0f * 3.14159265f / 180.0f) * 2.0f) * 180.0f / 3.14159265f, 1e-2f);
  EXPECT_NEAR(rv.nearDist, 0.5f * 8192.0f, 0.5f);
  // The view record carries only matrices, so the planes come out of the projection matrix.
  // Rounding hits the far plane hardest, hence a tolerance of 64 units in 819200.
  EXPECT_NEAR(rv.farDist, 100.0f * 8192.0f, 64.0f);
  EXPECT_NEAR(rv.invDepthRange * rv.depthRange, 1.0f, 1e-6f);
  // The render view looks where the studio's camera looks.
  const TVector3<float> look = -TVector3<float>(view.eye(2, 0), view.eye(2, 1), view.eye(2, 2));
  EXPECT_NEAR(rv.viewDir[0], look.x, 1e-4f);
  EXPECT_NEAR(rv.viewDir[1], look.y, 1e-4f);
  EXPECT_NEAR(rv.viewDir[2], look.z, 1e-4f);
  o.renderScaleX = 1.0f;
  ASSERT_TRUE(o.SetupCameraFromView());
  EXPECT_EQ(rv.scaleCode, 0u);

  pre.viewStack = savedStack;
  pre.currentView = savedView;
}

TEST(VPuzzleObjectTest, TheCameraGoesToThePendingSlotOrTheSidesOwnClientSlot)
{
  KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  KERendVolume::_KEVVRenderer& r = KERendVolume::KevvRenderer();
  // The renderer is shared by the process, so its slots are cleared both before the test and after
  // it.
  const auto reset = [&r] {
    std::fill(std::begin(r.clientIds), std::end(r.clientIds), KERendVolume::_KEVVRenderer::kFreeClientId);
    std::fill(std::begin(r.clientCameras), std::end(r.clientCameras), KERendVolume::ClientCameraBlock{});
    r.activeClientMask = 0;
    r.pendingCamera = {};
  };
  reset();
  r.clientIds[0] = 77; // a remote client keeps its slot
  // Four values per row with the translation in the last one: element 13 is 200 and reads back as
  // camera(3, 1), element 2 is -1 and reads back as camera(0, 2).
  const float m[16] = {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 100, 200, 300, 1};
  std::memcpy(rv.viewParams.cameraToWorld, m, sizeof m);
  rv.fovH = 90.0f;
  rv.fovV = 60.0f;
  rv.nearDist = 819.2f;
  rv.farDist = 8192000.0f;
  r.viewportSize[0] = 640;
  r.viewportSize[1] = 360;
  rv.foveated.mode = 1;
  rv.foveated.levels[1].flags = 1;
  rv.foveated.levels[1].values[5] = 0.5f;

  VPuzzleObject o(nullptr, false);
  o.renderScaleX = 1.5f;
  o.SendCameraToRenderer();
  // The second call has to find the slot already holding the local id. Were it to claim a free one
  // each time, slot 2 would fill up; the mask of 2 is bit 1 alone.
  o.SendCameraToRenderer(); // the same slot again
  EXPECT_EQ(r.clientIds[1], KERendVolume::_KEVVRenderer::kLocalClientId);
  EXPECT_EQ(r.clientIds[2], KERendVolume::_KEVVRenderer::kFreeClientId);
  EXPECT_EQ(r.activeClientMask, 2u);
  const KERendVolume::ClientCameraBlock& b = r.clientCameras[1];
  EXPECT_EQ(b.valid, 1);
  EXPECT_EQ(b.localCamera, 1);
  EXPECT_EQ(b.serverCamera, 0);
  EXPECT_EQ(b.drawing, 1);
  EXPECT_EQ(b.camera(3, 1), 200.0f);
  EXPECT_EQ(b.camera(0, 2), -1.0f);
  // The context keeps its angles in degrees, the camera block in radians: 90 becomes pi/2 and 60
  // becomes pi/3.
  EXPECT_FLOAT_EQ(b.fov[0], 3.14159265f / 2.0f);
  EXPECT_FLOAT_EQ(b.fov[1], 3.14159265f / 3.0f);
  EXPECT_EQ(b.extent[0], 640);
  EXPECT_EQ(b.extent[1], 360);
  EXPECT_EQ(b.divisor[0], 1.5f);
  EXPECT_EQ(b.foveated, 1);

  // A server that draws its own world without streaming hands over the local view, the
  // slot the renderer draws with then.
  o.serverSide = true;
  o.SendCameraToRenderer();
  EXPECT_EQ(r.clientIds[2], KERendVolume::_KEVVRenderer::kFreeClientId);
  EXPECT_EQ(r.activeClientMask, 2u);

  // A streaming server's own camera; foveation off outside the presets.
  r.serverStreaming = 1;
  rv.foveated.mode = 4;
  o.SendCameraToRenderer();
  EXPECT_EQ(r.clientIds[2], KERendVolume::_KEVVRenderer::kServerClientId);
  EXPECT_EQ(r.clientCameras[2].serverCamera, 1);
  EXPECT_EQ(r.clientCameras[2].foveated, 0);

  // A pending slot takes the record; the client slots stay.
  r.pendingCamera.valid = 1;
  rv.viewParams.cameraToWorld[13] = 999.0f;
  o.SendCameraToRenderer();
  EXPECT_EQ(r.pendingCamera.position[1], 999.0f);
  EXPECT_EQ(r.pendingCamera.unitsPerMetre, 8192.0f);
  EXPECT_EQ(r.pendingCamera.viewportWidth, 640u);
  EXPECT_EQ(r.clientCameras[2].camera(3, 1), 200.0f);

  // Every slot taken: refused, nothing overwritten.
  r.pendingCamera = {};
  // With every id set to 1000 no slot is free and none matches the local id, so the renderer
  // reports -1.
  for (int64_t& id : r.clientIds) id = 1000;
  EXPECT_EQ(r.SetViewCamera(KERendVolume::_KEVVRenderer::kLocalClientId, KERendVolume::ViewCameraInput{}), -1);
  rv.foveated.mode = 0;
  r.serverStreaming = 0;
  reset();
}

TEST(VPuzzleObjectTest, TheTextureArrayTakesTheClassSettingsOrSaysTheyAreMissing)
{
  // Zero means "not set" for these static settings. They are cleared again at the end so that
  // other tests start without them.
  VPuzzleTextureArray::preferredPixelFormat = 0;
  std::fill(std::begin(VPuzzleTextureArray::preferredDimensions), std::end(VPuzzleTextureArray::preferredDimensions),
            0u);
  {
    kmtest::ProcessLogCapture log;
    VPuzzleTextureArray a;
    a.pixelFormat = PixelFormat::RGBA8888;
    a.width = 16;
    a.OnBeforeCreate();
    EXPECT_EQ(a.pixelFormat, PixelFormat::RGBA8888) << "its own description stays";
    EXPECT_EQ(a.width, 16u);
    std::vector<std::string> lines;
    for (const auto& e : log.Entries()) lines.push_back(e.text);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "you have to set VPuzzleTextureArray::mPreferedPixelFormat before using it",
                         "you have to set VPuzzleTextureArray::mPreferedDimensions before using it"}));
  }
  VPuzzleTextureArray::preferredPixelFormat = uint32_t(PixelFormat::UInt32);
  const uint32_t dims[3] = {64, 32, 5};
  std::copy(dims, dims + 3, VPuzzleTextureArray::preferredDimensions);
  VPuzzleTextureArray a;
  a.OnBeforeCreate();
  EXPECT_EQ(a.pixelFormat, PixelFormat::UInt32);
  EXPECT_EQ(a.width, 64u);
  EXPECT_EQ(a.height, 32u);
  EXPECT_EQ(a.layers, 5u);
  VPuzzleTextureArray::preferredPixelFormat = 0;
  std::fill(std::begin(VPuzzleTextureArray::preferredDimensions), std::end(VPuzzleTextureArray::preferredDimensions),
            0u);
}

// Installed before any test fills the registry, as start-up installs it before its registration.
const bool kVPuzzleRegistrarInstalled = (KETypeInstallVPuzzleRegistrars(), true);

TEST(VPuzzleObjectTest, TheRegistrysTextureArrayRecordIsTheVoxelObjects)
{
  // The flag is set during static initialisation, which puts the installation ahead of the
  // registry being filled on the next line.
  ASSERT_TRUE(kVPuzzleRegistrarInstalled);
  render::test::EnsureResourceTypes();
  const KETypeInfo* info = KETypeGetInfo(KETYPE_VPuzzleTextureArray);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(KETypeOf<VPuzzleTextureArray>(), KETYPE_VPuzzleTextureArray);
  ASSERT_TRUE(info->Create && info->XSave && info->XLoad && info->XSer && info->CollectAssetLinks &&
              info->GetFootprint);
  using Holder = std::shared_ptr<VPuzzleTextureArray>;
  void* made = nullptr;
  info->Create(&made);
  // Create hands back a pointer to a shared_ptr, not to the array, hence the two dereferences.
  // Destroy takes that same holder pointer, and the reference must not be used after it.
  VPuzzleTextureArray& a = **static_cast<Holder*>(made);
  a.pixelFormat = PixelFormat::RGBA8888;
  a.width = 16, a.height = 8, a.layers = 3;
  // The footprint is the array's own count plus the bytes by which the derived class is larger
  // than its base.
  EXPECT_EQ(info->GetFootprint(made), a.GetMemoryFootprint() +
                                          (sizeof(VPuzzleTextureArray) - sizeof(render::TextureArray)));
  EXPECT_GE(info->GetFootprint(made), sizeof(render::TextureArray)) << "not the stand-in's size";
  XFile file;
  info->XSave(made, file);
  EXPECT_TRUE(file.data.empty()) << "a tree form only";
  info->Destroy(made);
  // An empty holder is valid input and counts as 0 bytes, so the footprint function must test the
  // pointer before using it.
  Holder none;
  EXPECT_EQ(info->GetFootprint(&none), 0u);
}

TEST(VPuzzleObjectTest, TheIntersectionBoxIsTurnedIntoBoxSpaceAndLastsOneFrame)
{
  VPuzzleObject o;
  const render::SceneUniformBlock& u = render::PreRender::Get().scenePassState.sceneUniforms;
  EXPECT_FALSE(o.HasIntersectionBox()) << "none at construction";
  // A quarter turn about z, given at twice unit length: only its direction counts.
  const float h = 2.0f * std::sqrt(0.5f);
  ASSERT_TRUE(o.SetIntersectionBox({1, 2, 3}, {0, 0, h, h}, {2, 4, 6}));
  EXPECT_FALSE(o.SetIntersectionBox({1, 2, 3}, {0, 0, h, h}, {2, 4, 6})) << "the same box again";
  EXPECT_TRUE(o.HasIntersectionBox());
  // The box is stored around its own centre, so the limits are half the size each way: 4 in y
  // gives -2, 6 in z gives 3.
  EXPECT_EQ(u.intersectionBoxMin.y, -2.0f);
  EXPECT_EQ(u.intersectionBoxMax.z, 3.0f);
  // World point centre + x lies on the box's -y axis once the turn is undone.
  const TMatrix4<float>& m = u.intersectionBoxTM;
  const float p[3] = {2, 2, 3};
  float q[3];
  // Points are row vectors with the translation in row 3. The point (2, 2, 3) less the centre (1,
  // 2, 3) is (1, 0, 0), and undoing the quarter turn gives (0, -1, 0).
  for (int k = 0; k < 3; ++k) q[k] = p[0] * m(0, k) + p[1] * m(1, k) + p[2] * m(2, k) + m(3, k);
  EXPECT_NEAR(q[0], 0.0f, 1e-5f);
  EXPECT_NEAR(q[1], -1.0f, 1e-5f);
  EXPECT_NEAR(q[2], 0.0f, 1e-5f);

  // A zero-length rotation is none; a box that is not finite is refused as it stands.
  ASSERT_TRUE(o.SetIntersectionBox({1, 0, 0}, {0, 0, 0, 0}, {2, 2, 2}));
  EXPECT_EQ(o.intersectionBoxMatrix(0, 0), 1.0f);
  EXPECT_EQ(o.intersectionBoxMatrix(3, 0), -1.0f);
  kmtest::ProcessLogCapture log;
  EXPECT_FALSE(o.SetIntersectionBox({NAN, 0, 0}, {0, 0, 0, 1}, {2, 2, 2}));
  EXPECT_FALSE(o.SetIntersectionBox({0, 0, 0}, {0, 0, 0, 1}, {INFINITY, 2, 2}));
  EXPECT_TRUE(log.Contains("VPuzzleObject::SetIntersectionBox: the box is not finite"));
  // The translation still comes from the last accepted box, centred at x = 1. The false result
  // alone would not show this, as a repeated box returns false too.
  EXPECT_EQ(o.intersectionBoxMatrix(3, 0), -1.0f);

  // The frame's end empties the box and the constants with it.
  o.RenderEnd();
  EXPECT_FALSE(o.HasIntersectionBox());
  // A minimum above the maximum marks the box as empty, and the matrix goes back to identity.
  EXPECT_LT(u.intersectionBoxMax.x, u.intersectionBoxMin.x);
  EXPECT_EQ(u.intersectionBoxTM(3, 0), 0.0f);
  EXPECT_EQ(u.intersectionBoxTM(0, 0), 1.0f);
}

TEST(VPuzzleObjectTest, TheClientsPassListPrintsAtTheFirstFrameEndThen20sThen22sLater)
{
  VPuzzleObject o;
  kmtest::GLogCapture log;
  // Must use the same clock and unit as passPrintTime, which is seconds of the steady clock.
  const auto now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  o.RenderEnd();
  EXPECT_EQ(log.Count("Rend passes "), 1u) << "the first frame end prints";
  // The time since the last printout at a frame end, and the printouts by then.
  const struct
  {
    double since;
    size_t printed;
  } steps[] = {{19.5, 1}, {20.5, 2}, {21.5, 2}, {22.5, 3}};
  // The wait is 20 s after the first printout and 22 s after the second, so 21.5 s prints nothing
  // although 20.5 s did just before.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.since);
    // Moving the stored time back replaces real waiting. The half second either side of each limit
    // absorbs the time the test itself takes.
    o.passPrintTime = now() - step.since;
    o.RenderEnd();
    EXPECT_EQ(log.Count("Rend passes "), step.printed);
  }
}

TEST(VPuzzleObjectTest, RenderSizesAreStoredWithUnusableScalesAsOne)
{
  VPuzzleObject o;
  const struct
  {
    // Each axis is judged by itself: NaN, infinite, negative and zero scales all become 1, while
    // the pixel sizes are stored unchanged.
    float scaleX, scaleY, wantX, wantY;
  } cases[] = {{2.0f, 1.5f, 2.0f, 1.5f}, {NAN, INFINITY, 1.0f, 1.0f}, {-2.0f, 0.0f, 1.0f, 1.0f}};
  for (const auto& c : cases) {
    o.SetRenderSizes(1920, 1080, c.scaleX, c.scaleY);
    EXPECT_EQ(o.renderWidth, 1920u);
    EXPECT_EQ(o.renderHeight, 1080u);
    EXPECT_EQ(o.renderScaleX, c.wantX) << c.scaleX;
    EXPECT_EQ(o.renderScaleY, c.wantY) << c.scaleY;
  }
}

} // namespace
