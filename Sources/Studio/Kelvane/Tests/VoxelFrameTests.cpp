// The voxel world's frame on the Null backend: the developer settings and the settings
// exchange with the statistics registry, the player bubble, the client checkup and the
// footprint report at the voxel-stream seam, the streaming steps, the frame hooks' order
// and the render passes the object sets up and draws.
#include "VoxelWorldFixture.h"
#include "Studio/VR/Tests/ScriptedVR.h"
#include "Studio/Kelvane/FirstSceneAtlas.h"
#include "Studio/Kelvane/KmStreaming.h"
#include "Studio/Kelvane/PlayerLodBubble.h"
#include "Studio/Kelvane/VPuzzleObject.h"
#include "Studio/Kelvane/VPuzzleObjectReports.h"
#include "Studio/Kelvane/VoxelFirstScene.h"

#include "Core/Log/KELog.h"
#include "Core/Script/FrameTime.h"
#include "Render/PreRender/PreRender.h"
#include "kmRendScene/kmRendBubbles.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmPhys/Tests/PhysicsFixture.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/Tests/KmTestLog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

using KERendVolume::KevvRenderer;
using KERendVolume::RenderContext;

// Records what reaches the voxel stream; page-store figures come from the test.
class RecordingSeam : public kmstreaming::VoxelStreamSeam
{
public:
  // Registers itself as the process's stream seam for as long as it lives, and the destructor puts
  // back null rather than an earlier seam. So one recorder at a time, and calls made while the
  // world is built are recorded only if the recorder is constructed before Make.
  RecordingSeam() { kmstreaming::SetVoxelStreamSeam(this); }
  ~RecordingSeam() override { kmstreaming::SetVoxelStreamSeam(nullptr); }

  // Each recorded line is a keyword, then the arguments, so that Count can select by prefix: a
  // broadcast to client -1 with text "Frame: x" becomes "text -1 Frame: x". The two flags are
  // dropped, so no test can check them.
  void SendDebugTextMessage(int32_t client, const std::string& text, bool, bool) override
  {
    calls.push_back("text " + std::to_string(client) + " " + text);
  }
  void DebugEvalCtorToInitTime(const char* prefix) override { calls.push_back(std::string("init ") + prefix); }
  // Latches frameMeasured, so FrameTimeMeasured answers true from here on for the life of this
  // recorder; a test that wants a second measurement has to clear the flag itself.
  void DebugEvalCtorToFrameTime(const char* prefix) override
  {
    frameMeasured = true;
    calls.push_back(std::string("first frame ") + prefix);
  }
  bool FrameTimeMeasured() override { return frameMeasured; }
  // The flag prints as a digit, which gives "stream 1 9" for a server at frame 9 and "stream 0 9"
  // for a client.
  void DoServerClientStreaming(bool isServer, uint64_t frame) override
  {
    calls.push_back("stream " + std::to_string(isServer) + " " + std::to_string(frame));
  }
  void ExecuteClientInteracionEventsMessages() override { calls.push_back("interactions"); }
  void SendPerTickEntityMessagesToAllClients(uint64_t frame, bool) override
  {
    calls.push_back("per-tick " + std::to_string(frame));
  }
  void PrintStats() override { calls.push_back("print"); }
  void PublishStats() override { calls.push_back("publish"); }
  // Invents a store of 1 MiB pages with half of the slots used, rounded down: pageSlots 2000
  // reports 1000 used, while 11 reports 5. The byte totals expected in the footprint test follow
  // from these figures.
  void GetPageStore(uint64_t& pageSize, uint64_t& slots, uint64_t& used) override
  {
    pageSize = 1048576;
    slots = pageSlots;
    used = pageSlots / 2;
  }

  // Counts the calls that begin with the prefix, because rfind with position 0 can match only at
  // the start. "stream 0 8" would also count "stream 0 80", so tests that look for a frame number
  // clear the calls before each step.
  size_t Count(const std::string& prefix) const
  {
    size_t n = 0;
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // In order of arrival and never trimmed by the recorder; tests clear it between steps to count
  // one step's calls alone.
  std::vector<std::string> calls;
  uint64_t pageSlots = 0;
  bool frameMeasured = false;
};

class VoxelFrameTest : public test::VoxelWorldFixture
{
protected:
  // All ones in both modes stands for "not known", the state in which UpdateScene runs no scan.
  // The render context is shared by the whole process, so without this reset a test would start
  // with the modes the previous one chose. Tests that need a scan set both modes after this.
  void SetUp() override
  {
    VoxelWorldFixture::SetUp();
    RenderContext().pbrMode = 0xFFFFFFFFu;
    RenderContext().raGroupingMode = 0xFFFFFFFFu;
  }
  // Clears every state flag, so shadows switched on by a test do not reach the next one even when
  // a failed ASSERT leaves the body before its own clean-up.
  void TearDown() override
  {
    render::PreRender::Get().ClearStateFlags(~uint64_t(0));
    VoxelWorldFixture::TearDown();
  }
  // An entity over an empty database source, as the world binds one.
  int32_t AddEntity()
  {
    KERendVolume::_KEVVRenderer& r = KevvRenderer();
    const int32_t source = r.AllocSource();
    // The key packs 4 into the upper half and -3 into the lower, giving 0x00000004FFFFFFFD. The
    // cast to uint32_t matters: a plain -3 would be sign-extended to 64 bits and its ones would
    // overwrite the 4. The database pointer is null and the box empty, so the source has no
    // content.
    r.SetSource(source, 0, nullptr, (uint64_t(4) << 32) | uint32_t(-3), 1, KmAabbI::Empty());
    return r.CreateEntity(source, 20);
  }
};

// ---- developer settings

TEST_F(VoxelFrameTest, TheEyeGazeIsReadWhileADeviceTracksTheEyes)
{
  VoxelFirstScene& scene = Make(true);
  VPuzzleObject& object = *scene.voxelObject;
  // Points at the same object that owned holds, kept as the scripted type so that the test can
  // change tracking and gaze after creation. It dangles once owned is reset and must not be used
  // after that.
  vrtest::ScriptedVR* device = nullptr;
  VR::RegisterClass("GazeScriptedVR", [&] {
    device = new vrtest::ScriptedVR;
    device->gaze.valid = true;
    // A unit vector (0.36 + 0.64 = 1) in the row the object reads as the gaze. vrGazeDirection
    // takes it with its sign as it is, whereas the foveation gaze records hold it negated.
    device->gaze.matrix.row[2] = {0.0f, 0.6f, 0.8f, 0.0f};
    return static_cast<VR*>(device);
  });
  std::unique_ptr<VR> owned(VR::CreateInstance("GazeScriptedVR"));
  object.UpdateSettingsFromUi();
  EXPECT_FALSE(object.vrGazeValid); // no eye tracking
  device->eyeTracking = true;
  object.UpdateSettingsFromUi();
  EXPECT_TRUE(object.vrGazeValid);
  EXPECT_EQ(object.vrGazeDirection.y, 0.6f);
  EXPECT_EQ(object.vrGazeDirection.z, 0.8f);
  // Tracking stays on here and only the sample becomes invalid, which shows that the gaze needs
  // both: a device that tracks eyes and a valid sample in the current update.
  device->gaze.valid = false;
  object.UpdateSettingsFromUi();
  EXPECT_FALSE(object.vrGazeValid);
  device->gaze.valid = true;
  owned.reset(); // destroyed: the object forgets the device
  object.UpdateSettingsFromUi();
  EXPECT_FALSE(object.vrGazeValid);
}

TEST_F(VoxelFrameTest, DeveloperSettingsDriveTheRendererAsAPanelEditsThem)
{
  VoxelFirstScene& scene = Make(true);
  VPuzzleObject& object = *scene.voxelObject;
  KERendVolume::KEVVRendererWithCD& r = KevvRenderer();
  KERendVolume::_RendView& rv = RenderContext();
  // Distances are in voxel units, 8192 to the metre: 819.2 is published as a Z-Near of 0.1, and
  // the far plane lies at 1000 m. The height of 1 is the edge case for the aspect ratio, which
  // becomes 1280 / 1.
  rv.nearDist = 819.2f;
  rv.farDist = 8192000.0f;
  rv.viewportWidth = 1280;
  rv.viewportHeight = 1;
  object.UpdateSettingsFromUi(); // registers the current values
  EXPECT_NEAR(KELog::GetValue("DevRend/Z-Near", 0.0f), 0.1f, 1e-6f);
  EXPECT_EQ(KELog::GetValue("DevRend/Aspect Ratio", 0.0f), 1280.0f);

  // One edit per row, with a predicate that looks at the live engine state after the update. The
  // rows run in order on one object and their effects stay, so a later row can rely on an earlier
  // one.
  struct Case
  {
    const char* key;
    float value;
    std::function<bool()> applied;
  };
  // The rows show how floats become engine values. Integers truncate: 2.7 gives level 2 and 3.9
  // gives mode 3. 12.6 ms becomes 12000 us, cut to whole milliseconds before scaling. 0.2 m
  // becomes 1638.4 units. Stereo mode 6 keeps its low two bits, 6 & 3 = 2. The NaN row at the end
  // expects the 2.7 left by the first row.
  const Case cases[] = {
      {"Dev/RendVol/Detail Level", 2.7f, [&] { return rv.detailLevel == 2.7f && rv.detailLevelI == 2; }},
      {"Dev/RendVol/LOD debug mode", 3.9f, [&] { return rv.lodDebugMode == 3u; }},
      {"Dev/RendVol/Texel Quality", 0.0f, [&] { return (rv.quality & 1u) == 0; }},
      {"Dev/RendVol/Perspective Quality", 0.0f, [&] { return (rv.quality & 2u) == 0; }},
      {"Dev/RendVol/Motion Blur FrmCnt", 4.0f, [&] { return rv.motionBlurFrames == 4; }},
      {"Dev/Lighting/SkyIBL/Enabled", 0.4f, [&] { return !object.skyIblEnabled; }},
      {"Dev/Lighting/SkyIBL/SunGain", 2.5f,
       [&] { return render::PreRender::Get().scenePassState.sceneUniforms.skyIBL.y == 2.5f; }},
      {"DevRend/RAPrepareMs", 12.6f, [&] { return object.raPrepareUs == 12000; }},
      {"DevRend/RACompileNodesMax", 77.0f, [&] { return object.raCompileNodesMax == 77; }},
      {"DevRend/Z-Near", 0.2f, [&] { return std::fabs(rv.nearDist - 1638.4f) < 1e-3f; }},
      {"DevRend/Stereo Mode", 6.0f, [&] { return (rv.stereoEntries[0].flags & 3u) == 2u; }},
      {"DevRend/KEVV/Debug Mask", 5.0f, [&] { return r.debugDrawFlags == 5u; }},
      // Only exactly 1 switches these on.
      {"Dev/RAPrep/ShowShadowMapsFrustums", 0.5f, [&] { return r.showShadowMapsFrustums == 0; }},
      {"Dev/RAPrep/ShowShadowMapsFrustums", 1.0f, [&] { return r.showShadowMapsFrustums == 1; }},
      {"Dev/RAPrep/ShowShadowSubpassRAIndex", 7.0f, [&] { return r.showShadowSubpassRAIndex == 7; }},
      {"Dev/Collisions/VVCDDebugLines", 1.0f, [&] { return r.cdLogSettings.debugFlags == 0x39u; }},
      // A non-finite value leaves the setting.
      {"Dev/RendVol/Detail Level", std::numeric_limits<float>::quiet_NaN(), [&] { return rv.detailLevel == 2.7f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    KELog::SetValue(c.key, c.value);
    object.UpdateSettingsFromUi();
    EXPECT_TRUE(c.applied());
  }
  EXPECT_EQ(KELog::GetValue("DevRend/Aspect Ratio", 0.0f), 1280.0f) << "a height below 2 counts as 1";
  // The previous rows left 0x39, four set bits, in the debug word. Switching the one key off has
  // to bring the word to 0, which would fail if the update only added bits to the old value.
  KELog::SetValue("Dev/Collisions/VVCDDebugLines", 0.0f);
  object.UpdateSettingsFromUi();
  EXPECT_EQ(r.cdLogSettings.debugFlags, 0u) << "the keys make the whole word";
  // The registry and the render context outlast this test, so the detail level and the sky
  // lighting switch are written back and pushed through one more update.
  KELog::SetValue("Dev/RendVol/Detail Level", 3200.0f);
  KELog::SetValue("Dev/Lighting/SkyIBL/Enabled", 1.0f);
  object.UpdateSettingsFromUi();
}

// A client's voxel object works while its voxel stream is connected: a connected main
// client alone does not start the renderer's frame.
TEST_F(VoxelFrameTest, TheClientsVoxelFrameWaitsForItsVoxelStream)
{
  // Has to be set before Make, which builds the scene from mSetup. It makes the main client look
  // connected while the voxel stream is not, the combination under test.
  mSetup.clientRunning = [] { return true; };
  VPuzzleObject& object = *Make(true).voxelObject;
  ASSERT_FALSE(VoxelFirstScene::IsStreamClientConnected());
  const uint64_t frame = KevvRenderer().frameInfo.rendFrameIdx;
  // Raised by hand as a marker: together with the unchanged renderer frame index, its survival
  // shows that FrameStart returned before doing any of its work.
  object.uploadsComplete = true;
  object.FrameStart();
  EXPECT_TRUE(object.uploadsComplete) << "the frame start stopped at once";
  EXPECT_EQ(KevvRenderer().frameInfo.rendFrameIdx, frame);
}

TEST_F(VoxelFrameTest, TheScanPhaseSummaryListsTheEntityCosts)
{
  VPuzzleObject& object = *Make(true).voxelObject;
  AddEntity();
  object.UpdateSettingsFromUi();
  const std::string text = KELog::GetText("Renderer/ScanPhaseSummary");
  // rfind with position 0 checks the beginning of the text only. The number of entities that
  // follows "All " is left open, so the test does not depend on what the scan counted.
  EXPECT_EQ(text.rfind("All ", 0), 0u) << text;
  EXPECT_NE(text.find(" E's [us]:  "), std::string::npos) << text;
  EXPECT_NE(text.find("\nHighest Cost:\n"), std::string::npos) << text;
}

TEST_F(VoxelFrameTest, ReloadGeometryTriggersOnceAndFoveationPresetTakesEffectNextFrame)
{
  VPuzzleObject& object = *Make(true).voxelObject;
  KERendVolume::_RendView& rv = RenderContext();
  rv.foveated.mode = 0;
  object.UpdateSettingsFromUi();
  const uint64_t before = object.geometryReloads;
  // The entry works as a push button: the update that sees 1 counts one reload and writes 0 back,
  // so the following update finds nothing to do. Without the write-back each frame would reload
  // the geometry again.
  KELog::SetValue("DevRend/Reload Geometry", 1.0f);
  object.UpdateSettingsFromUi();
  EXPECT_EQ(object.geometryReloads, before + 1);
  EXPECT_EQ(KELog::GetValue("DevRend/Reload Geometry", -1.0f), 0.0f);
  object.UpdateSettingsFromUi();
  EXPECT_EQ(object.geometryReloads, before + 1);

  // The mode key addresses the preset selected when the pass starts.
  KELog::SetValue("DevRend/Fove/Predef", 2.0f);
  // The exclusive or picks a mode that differs from the present one whatever that is, for example
  // 0 becomes 1. Preset 0 is still selected when this update starts, so the edit belongs to preset
  // 0 although the same update also switches to preset 2.
  KELog::SetValue("DevRend/Fove/Mode", float((rv.foveated.levels[0].flags & 3u) ^ 1u));
  object.UpdateSettingsFromUi();
  EXPECT_EQ(rv.foveated.mode, 2u);
  // Read after the switch, so it is preset 2's own mode. Toggling bit 1 turns 0 into 2 or 1 into
  // 3, and now that preset 2 is selected at the start of the update the edit lands in its record.
  const uint32_t preset2 = rv.foveated.levels[2].flags & 3u;
  KELog::SetValue("DevRend/Fove/Mode", float(preset2 ^ 2u));
  object.UpdateSettingsFromUi();
  EXPECT_EQ(rv.foveated.levels[2].flags & 3u, preset2 ^ 2u);
  // A preset number outside 0..3 is refused.
  KELog::SetValue("DevRend/Fove/Predef", 9.0f);
  object.UpdateSettingsFromUi();
  EXPECT_EQ(rv.foveated.mode, 2u);
  KELog::SetValue("DevRend/Fove/Predef", 0.0f);
  object.UpdateSettingsFromUi();
}

TEST_F(VoxelFrameTest, FrameIdxPublishesTheRendererClockAndTakesOverOnlyAPanelEdit)
{
  VPuzzleObject& object = *Make(true).voxelObject;
  KERendVolume::KEVVRendererWithCD& r = KevvRenderer();
  // In each round the registry still holds the number published in the round before, for example
  // 1000 while the clock already says 2000. The object has to recognise that as its own old value;
  // taking it for an edit would set the clock back every frame.
  for (uint64_t t : {1000u, 2000u, 3000u}) {
    SCOPED_TRACE(t);
    r.frameInfo.frameTime = t;
    object.UpdateSettingsFromUi();
    EXPECT_EQ(r.frameInfo.frameTime, t) << "the clock keeps running";
    EXPECT_EQ(KELog::GetValue("Frame Idx", 0.0f), float(t));
  }
  r.frameInfo.frameTime = 4000;
  // The entry holds 3000 from the last round, so 500 can only come from outside and replaces the
  // clock's 4000.
  KELog::SetValue("Frame Idx", 500.0f);
  object.UpdateSettingsFromUi();
  EXPECT_EQ(r.frameInfo.frameTime, 500u);
}

// ---- settings exchange

TEST_F(VoxelFrameTest, SettingsExchangeFollowsTheRegistryByEachEntrysRule)
{
  VoxelFirstScene& scene = Make(false);
  // The time of the last summary is static and survives from one scene to the next. Setting it to
  // -1 makes the next update write the summary, whenever an earlier test wrote one; the same line
  // is repeated below before each summary that is read.
  VoxelFirstScene::sPhysSummaryTime = -1.0;
  scene.UpdateSettingsFromUI();
  LegacyPhysicsSettings& phys = scene.legacyPhysics;
  KmPhysWorld& world = *gKmPhysWorld;
  // The physics world is global, so its tuning and its interactions are copied before the first
  // edit and assigned back at the end.
  const _KmPhysSimParams tuning = world.simParams;
  const KmPhysExecuteStep::Interactions carve = world.interactions;
  struct Case
  {
    const char* key;
    float value;
    std::function<bool()> applied;
  };
  // Each row exercises one rule. Range: 9 is cut to 5 and -45 to -30. Exact switch: 1 turns the
  // primitives on, 2 turns them off again. Loose switch: 0.6 or 2 counts as 1. Integers: 12.7
  // becomes 12 and 3e10 saturates at the largest int32_t instead of overflowing. An infinite value
  // leaves the 30 that was there.
  const Case cases[] = {
      {"Phys/VehiclePhys/TireSlidingFrictionCf", 9.0f, [&] { return world.simParams.tireSlidingFrictionCf == 5.0f; }},
      {"Phys/VehiclePath/SpeedMPerS", -45.0f, [&] { return phys.pathSpeedMPerS == -30.0f; }},
      {"Dev/Phys/ShowCDPrimitives", 1.0f, [&] { return phys.showCDPrimitives; }},
      {"Dev/Phys/ShowCDPrimitives", 2.0f, [&] { return !phys.showCDPrimitives; }},
      {"Dev/Phys/InteractionDebugPrints", 0.6f, [&] { return world.interactions.debugPrints == 1; }},
      {"Dev/Streaming/EnforceStreamEntryNodes", 2.0f, [&] { return KevvRenderer().streaming.forcePriority2 == 1; }},
      {"Dev/Streaming/MinRASTsToStream", 12.7f, [&] { return KevvRenderer().streaming.defaultMinRAtoms == 12; }},
      {"Dev/RAPrep/EnableFastEntityRootScan", 0.0f, [&] { return KevvRenderer().freezeRoots == 0; }},
      {"Dev/RAPrep/EnforceLoadEntryNodes", 1.0f, [&] { return KevvRenderer().enforceLoadEntryNodes == 1; }},
      {"Phys/CD/CarveFreq", std::numeric_limits<float>::infinity(),
       [&] { return world.interactions.carveFreq == 30.0f; }},
      {"Phys/CD/CarveDYCoeff", 2.5f, [&] { return world.interactions.mPhysImpulseCarveDepthCf == 2.5f; }},
      {"Dev/Phys/mDebugShowCDRepPerLevelColors", 0.0f, [&] { return !world.debugShowCDRepPerLevelColors; }},
      {"Phys/RigidBody/10cmSleepCf", 3.0f, [&] { return world.simParams.sleepCf10cm == 3.0f; }},
      {"Dev/Phys/SelectedPath", 3e10f, [&] { return phys.selectedPath == std::numeric_limits<int32_t>::max(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    KELog::SetValue(c.key, c.value);
    scene.UpdateSettingsFromUI();
    EXPECT_TRUE(c.applied());
  }
  // The renderer is the process's: its streaming settings go back for the tests after.
  KELog::SetValue("Dev/Streaming/EnforceStreamEntryNodes", 0.0f);
  KELog::SetValue("Dev/Streaming/MinRASTsToStream", 40.0f);
  KELog::SetValue("Dev/RAPrep/EnableFastEntityRootScan", 1.0f);
  // The entry keeps what the panel wrote; the engine stays at the clamped value.
  scene.UpdateSettingsFromUI();
  EXPECT_EQ(KELog::GetValue("Phys/VehiclePhys/TireSlidingFrictionCf", 0.0f), 9.0f);
  EXPECT_EQ(world.simParams.tireSlidingFrictionCf, 5.0f);
  // A path index outside the table publishes no path figures.
  KELog::SetValue("Dev/Phys/SelectedPathWidthM", -7.0f);
  KELog::SetValue("Dev/Phys/SelectedPath", 25.0f);
  // -7 is a mark that no path has. It survives while index 25 is selected, which shows that
  // nothing was published; with index 3 this width of 4.5 replaces it.
  phys.paths[3].widthM = 4.5f;
  scene.UpdateSettingsFromUI();
  EXPECT_EQ(KELog::GetValue("Dev/Phys/SelectedPathWidthM", 0.0f), -7.0f);
  KELog::SetValue("Dev/Phys/SelectedPath", 3.0f);
  scene.UpdateSettingsFromUI();
  EXPECT_EQ(KELog::GetValue("Dev/Phys/SelectedPathWidthM", 0.0f), 4.5f);
  EXPECT_NE(KELog::GetText("Phys/Summary").find("Interactions|edits: 0 | 0\n"), std::string::npos);
  // The summary is the world's: its interaction arrays, its domains, and the drift of
  // the base domain once it has a step length.
  world.interactions.mInteractionArray.resize(2);
  // Two interactions and one edit operation give the "2 | 1" of the summary line. The elements can
  // stay default-built because this test only looks at how many there are.
  world.interactions.mEditOpInteractionArray.resize(1);
  // A step length of 0 means the base domain has no clock to compare with, so the summary must
  // leave the drift out.
  world.simParams.ChangeDomainStep(0);
  VoxelFirstScene::sPhysSummaryTime = -1.0;
  scene.UpdateSettingsFromUI();
  std::string summary = KELog::GetText("Phys/Summary");
  EXPECT_NE(summary.find("Interactions|edits: 2 | 1\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("drift"), std::string::npos) << summary;
  world.simParams.ChangeDomainStep(4000);
  // Physics time is in microseconds and the fixed time in seconds. The drift is their difference
  // in milliseconds: with the fixed time at 0 it would be (3500 - 0) x 0.001, printed as 3.50ms,
  // and the step of 4000 prints as 4.000ms.
  world.simParams.physTimeUs = 3500;
  VoxelFirstScene::sPhysSummaryTime = -1.0;
  scene.UpdateSettingsFromUI();
  summary = KELog::GetText("Phys/Summary");
  const double driftMs = (3500.0 - Time::Get().mFixedTime * 1e6) * 0.001;
  // Matched as one string so that the order is checked too: drift, then the interaction counts,
  // then the domain.
  EXPECT_NE(summary.find(fmt::format("\ngT-pT drift={:.2f}ms\nInteractions|edits: 2 | 1\nDom[0]: id=1, step=4.000ms",
                                     driftMs)),
            std::string::npos)
      << summary;
  world.simParams = tuning;
  world.interactions = carve;
  for (const char* key : {"Dev/Streaming/EnforceStreamEntryNodes", "Dev/Streaming/MinRASTsToStream",
                          "Dev/RAPrep/EnforceLoadEntryNodes", "Dev/Phys/SelectedPath"})
    KELog::SetValue(key, 0.0f);
  scene.UpdateSettingsFromUI();
}

TEST_F(VoxelFrameTest, TheChangeDetectorsSwitchesArePublishedAndTakenOver)
{
  VoxelFirstScene& scene = Make(true);
  KERendVolume::RAtomChangeDetector* detector = KevvRenderer().ChangeDetector();
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(KELog::GetValue("Dev/RA/EnableRAChangeDetector", -1.0f), 1.0f) << "a detector starts enabled";
  // The fallback of -1 tells an entry that was never published from one published as 0.
  EXPECT_EQ(KELog::GetValue("Dev/RA/PrintRAChangeDetectorStats", -1.0f), 0.0f);
  // The flag column is an index into the detector's flags, 0 for enabled and 1 for printing
  // statistics. The rows switch each flag away from and back to its starting value, so the
  // detector ends as it began. Note that 0.5 already turns printing on.
  const struct
  {
    const char* key;
    float value;
    int flag;
    uint8_t want;
  } cases[] = {
      {"Dev/RA/EnableRAChangeDetector", 0.0f, 0, 0},
      {"Dev/RA/EnableRAChangeDetector", 1.0f, 0, 1},
      {"Dev/RA/PrintRAChangeDetectorStats", 0.5f, 1, 1},
      {"Dev/RA/PrintRAChangeDetectorStats", 0.0f, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    KELog::SetValue(c.key, c.value);
    scene.UpdateSettingsFromUI();
    EXPECT_EQ(detector->GetFlags()[c.flag], c.want);
  }
}

TEST_F(VoxelFrameTest, ClientPublishesNoPhysicsSummaryAndNoIblMeansNoLightingRequests)
{
  // Written before the scene exists, so that any summary written by the client would replace it.
  // Both timers are then set to -1, so the text stays because of the client role and not because
  // the interval had not passed.
  KELog::SetText("Phys/Summary", "unchanged");
  VoxelFirstScene& scene = Make(true);
  VoxelFirstScene::sPhysSummaryTime = -1.0;
  VoxelFirstScene::sSkyBoxStepTime = -1.0;
  scene.UpdateSettingsFromUI();
  EXPECT_EQ(KELog::GetText("Phys/Summary"), "unchanged");
  EXPECT_EQ(scene.pbrLightingRequests, 0u);

  FilePath path;
  int32_t type = 0;
  float values[3] = {};
  VoxelFirstScene::GetDefaultEnvironmentImage(FilePath("/data"), path, type, values);
  EXPECT_EQ(path.ToString(), "/data/Textures/skybox/day_lightflow.jpg");
  EXPECT_EQ(type, 2);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], 2.2f);
  EXPECT_EQ(values[2], 100.0f);
}

// ---- player bubble

TEST(PlayerLodBubbleTest, CapsulesAroundTheCameraWithCappedVelocityAndRebuildInterval)
{
  // Capsule radius 1 m, height 2 m and target size 0.15 m. At 8192 units per metre the inner
  // capsule starts 8192 above the camera and runs 16384 down, with target size 0.15 x 8192 =
  // 1228.8. The outer capsule doubles start, length, radius and target size.
  const PlayerBubbleSettings settings{1.0f, 2.0f, 0.15f};
  PlayerBubbleHistory history;
  KERendVolume::LodPriorityBubbleSystem bubble;
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  // Two clocks are passed in: microseconds, from which the velocity is computed, and seconds,
  // which decide whether the 10 ms rebuild interval has passed. The steps below move them
  // separately so that each rule is tested alone.
  ASSERT_TRUE(UpdatePlayerBubble(settings, origin, 1000000, 5.0, history, bubble)) << "the first call rebuilds";
  ASSERT_EQ(bubble.bubble.count, 2);
  const KERendVolume::PlayerBubbleShape& inner = bubble.bubble.shapes[0];
  const KERendVolume::PlayerBubbleShape& outer = bubble.bubble.shapes[1];
  EXPECT_EQ(inner.start[1], 8192.0f);
  EXPECT_EQ(inner.dir[1], -1.0f);
  EXPECT_EQ(inner.length, 16384.0f);
  EXPECT_EQ(inner.radius, 8192.0f);
  EXPECT_NEAR(inner.targetSize, 1228.8f, 1e-3f);
  EXPECT_EQ(outer.start[1], 16384.0f);
  EXPECT_EQ(outer.length, 32768.0f);
  EXPECT_EQ(outer.radius, 16384.0f);
  EXPECT_NEAR(outer.targetSize, 2457.6f, 1e-3f);
  EXPECT_EQ(inner.vel[0], 0.0f);

  // 1 m in 10 ms is 100 m/s: capped to 40 along the motion.
  const float moved[3] = {8192.0f, 0.0f, 0.0f};
  ASSERT_TRUE(UpdatePlayerBubble(settings, moved, 1010000, 5.02, history, bubble));
  EXPECT_NEAR(bubble.bubble.shapes[0].vel[0], 40.0f, 1e-4f);
  // Closer than 10 ms: the shapes stay, the history still advances.
  const float later[3] = {8192.0f + 81.92f, 0.0f, 0.0f};
  // Only 5 ms have passed on the seconds clock since the rebuild at 5.02, so the call returns
  // false and the shapes keep their start at 8192.
  EXPECT_FALSE(UpdatePlayerBubble(settings, later, 1010100, 5.025, history, bubble));
  EXPECT_EQ(bubble.bubble.shapes[0].start[0], 8192.0f);
  EXPECT_EQ(history.lastPosition[0], later[0]);
  // Under 1 ms between calls the displacement is divided by 1 ms: 0.01 m -> 10 m/s.
  const float next[3] = {later[0] + 81.92f, 0.0f, 0.0f};
  ASSERT_TRUE(UpdatePlayerBubble(settings, next, 1010200, 5.04, history, bubble));
  // The position saved by the refused call is what makes this 10: 81.92 units are 0.01 m, over 1
  // ms. Had the history stayed at the last rebuild, the displacement would be 0.02 m and the
  // velocity 20.
  EXPECT_NEAR(bubble.bubble.shapes[0].vel[0], 10.0f, 1e-3f);
}

TEST_F(VoxelFrameTest, BubbleIsOffByDefaultAndRefusedOnceOnAServer)
{
  VPuzzleObject& object = *Make(false).voxelObject;
  // The history is shared by the process, so it is replaced with a fresh one before started can
  // tell anything about this test.
  PlayerBubbleHistory& history = PlayerBubbleHistory::Process();
  history = PlayerBubbleHistory();
  KevvRenderer().clientStreaming = 0;
  object.UpdatePlayerLODPriorityBubble();
  EXPECT_FALSE(history.started) << "r = h = 0: no bubble";
  object.bubbleCapsuleRadius = 1.0f;
  object.bubbleCapsuleHeight = 2.0f;
  kmtest::ProcessLogCapture log;
  for (int i = 0; i < 3; ++i) object.UpdatePlayerLODPriorityBubble();
  EXPECT_FALSE(history.started);
  size_t warnings = 0;
  for (const auto& e : log.Entries()) warnings += e.text.find("Cannot define player LOD priority bubble") != std::string::npos;
  // An upper bound and not an exact count: the warning is given once per process, so an earlier
  // test may already have used it up.
  EXPECT_LE(warnings, 1u) << "at most once per process";
}

// ---- client checkup and footprint report

TEST_F(VoxelFrameTest, FootprintReportsFlagsAtDoublingIntervalsAndPagesOnATenthsChange)
{
  VPuzzleObject& object = *Make(true).voxelObject;
  RecordingSeam seam;
  // Held by the caller and fresh here, which is what makes the first call report both lines. It
  // carries the last page count and the flags interval from step to step.
  FootprintReportState state;
  const struct
  {
    double time;
    uint64_t slots;
    bool flags, footprint;
  } steps[] = {
      {100.0, 0, true, true},   // both at the first call; the footprint forced
      {100.5, 10, false, true}, // |10 - 0| >= 0
      {101.0, 10, false, false},
      {102.0, 11, true, true},  // 2 s after the first flags; 1 >= 1.0
      {103.0, 12, false, false}, // 1 < 1.1
      {106.9, 0, true, true},   // 4 s later
      {107.0, 0, false, false}, // 0 + 0 < 1
  };
  // The flags are due 2 s after the first report, then 4 s and then 8 s after the following ones,
  // so 100.0, 102.0 and 106.9 report and the calls between them do not. The page line follows its
  // own rule, a change of at least a tenth of the last reported count, and so it can appear
  // without the flags, as at 100.5.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.time);
    seam.calls.clear();
    seam.pageSlots = s.slots;
    object.ReportVoxelFootprintAt(s.time, state);
    EXPECT_EQ(seam.Count("text -1 Frame:"), s.flags ? 1u : 0u);
    EXPECT_EQ(seam.Count("text -1 In frame "), s.footprint ? 1u : 0u);
  }
  EXPECT_EQ(state.flagsInterval, 8);
  seam.calls.clear();
  // A jump from 0 to 2000 pages is reported at once. It is the only call, since the flags were
  // last sent at 106.9 and are not due again for 8 s.
  seam.pageSlots = 2000;
  object.ReportVoxelFootprintAt(108.0, state);
  ASSERT_EQ(seam.calls.size(), 1u);
  EXPECT_NE(seam.calls[0].find("VV data storage total pages count changed from 0 to 2000 with total memory allocated "
                               "of 2,097,152,000 bytes (1,048,576,000 bytes in 1000 used pages)"),
            std::string::npos)
      << seam.calls[0];
}

TEST_F(VoxelFrameTest, ServerCheckupStampsEachClientsFirstRenderedFrameOnce)
{
  VPuzzleObject& object = *Make(false).voxelObject;
  RecordingSeam seam;
  kmstreaming::_KmStreaming& stream = kmstreaming::KmGetStreaming();
  // A reference into the process-wide client table, so the record is copied first and put back at
  // the end of the test.
  kmstreaming::_KmStreaming::ClientCtx& c = stream.mClients[7];
  const kmstreaming::_KmStreaming::ClientCtx saved = c;
  c.gid = 42;
  // Assigned at 2.0 s with the clock overridden to 2.35 s, which gives the 350ms in the log line.
  // -1 marks a client that has not yet rendered a frame, and only such a record gets a stamp.
  c.assignmentTime = 2000000;
  c.firstRenderedFrameTime = -1;
  stream.mNowOverride = 2350000;
  kmtest::ProcessLogCapture log;
  EXPECT_TRUE(object.FrameStartClientCheckup());
  EXPECT_EQ(c.firstRenderedFrameTime, 2350000);
  // The clock moves on, so a second stamp would read 2400000. The unchanged value proves that the
  // first one is kept.
  stream.mNowOverride = 2400000;
  object.FrameStartClientCheckup();
  EXPECT_EQ(c.firstRenderedFrameTime, 2350000);
  EXPECT_EQ(seam.Count("first frame VPuzzleObject::FrameStartClientCheckup: "), 1u);
  size_t lines = 0;
  for (const auto& e : log.Entries())
    lines += e.text.find("client 42 with record #7 entered its first rendering frame 350ms after it inception "
                         "(valid=true validClient=true)") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  // A client-side object only counts.
  object.serverSide = false;
  // Back to -1 so that a stamp would be visible; with the object switched to the client side the
  // checkup still returns true but leaves the record alone.
  c.firstRenderedFrameTime = -1;
  EXPECT_TRUE(object.FrameStartClientCheckup());
  EXPECT_EQ(c.firstRenderedFrameTime, -1);
  object.serverSide = true;
  // -1 ends the override. It has to be undone along with the record, or later tests would run on a
  // frozen clock.
  stream.mNowOverride = -1;
  c = saved;
}

// ---- streaming steps

TEST_F(VoxelFrameTest, StreamingStepPrintsEvery5000thAndPublishesEvery8thFrame)
{
  // Declared ahead of Make, because the world already reports its streaming initialisation while
  // it is being built.
  RecordingSeam seam;
  VoxelFirstScene& client = Make(true, "-client-transf-sync-limit 17");
  EXPECT_EQ(seam.Count("init FirstScene::InitStreamingToThisClient: "), 1u);
  EXPECT_EQ(VoxelStreamSettings::Get().clientTransfSyncLimit, 17);
  const struct
  {
    // Printing needs a multiple of 5000 and publishing a multiple of 8. 5000 is 8 x 625 and does
    // both, 8 only publishes, and 10001 is one past a multiple of each and does neither. Streaming
    // itself runs in every case.
    uint64_t frame;
    bool print, publish;
  } cases[] = {{0, true, true}, {3, false, false}, {8, false, true}, {5000, true, true}, {10001, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    seam.calls.clear();
    client.DoStreamingStep(c.frame);
    EXPECT_EQ(seam.Count("stream 0 " + std::to_string(c.frame)), 1u);
    EXPECT_EQ(seam.Count("print"), c.print ? 1u : 0u);
    EXPECT_EQ(seam.Count("publish"), c.publish ? 1u : 0u);
  }
  seam.calls.clear();
  client.StreamToClients(9);
  EXPECT_TRUE(seam.calls.empty()) << "a client sends no per-tick entity messages";
  // Lends the client's object the server role for one call, to show that the role alone decides
  // whether per-tick messages go out, and takes it back afterwards.
  client.voxelObject->serverSide = true;
  client.StreamToClients(9);
  EXPECT_EQ(seam.Count("per-tick 9"), 1u);
  client.voxelObject->serverSide = false;
}

// ---- frame hooks

TEST_F(VoxelFrameTest, HooksWaitForTheFirstFrameAndServerRunsInteractionsWithoutPhysics)
{
  RecordingSeam seam;
  VoxelFirstScene& scene = Make(false);
  VPuzzleObject& object = *scene.voxelObject;
  ASSERT_GE(AddEntity(), 0);
  // Run before any BeginFrame, with an entity present so that there would be something to draw.
  // The hooks have to leave the frame count, the pass record and the interaction queue untouched.
  scene.EarlyUpdate();
  scene.FixedUpdate();
  scene.Update();
  scene.RenderObjs();
  scene.EndFrame();
  EXPECT_EQ(object.rendererFrame, 0u);
  EXPECT_TRUE(object.renderedPasses.empty());
  EXPECT_EQ(seam.Count("interactions"), 0u);

  // From here the hooks run in the order of a real frame. That order carries the expectations:
  // BeginFrame opens the frame, LateUpdate streams, the frame skip is set before RenderObjs draws,
  // and EndFrame closes the record.
  scene.BeginFrame();
  scene.PreUpdate();
  scene.EarlyUpdate();
  scene.FixedUpdate();
  scene.Update();
  scene.LateUpdate();
  scene.SetVoxelObjectFrameSkip(3);
  scene.RenderObjs();
  scene.EndFrame();
  EXPECT_EQ(object.frameSkip, 3u);
  EXPECT_EQ(object.rendererFrame, 1u);
  EXPECT_EQ(object.frameRecords[0].flags, 2u) << "started, then ended";
  EXPECT_EQ(seam.Count("interactions"), 1u) << "physics inactive: the events still run";
  EXPECT_EQ(kmstreaming::KmGetStreaming().flowControl.mTimeline.count, 0u) << "no timeline entries without physics";
  EXPECT_EQ(seam.Count("per-tick "), 1u);
  EXPECT_EQ(seam.Count("stream 1 "), 1u) << "the server streams from the late update";
  ASSERT_EQ(object.renderedPasses.size(), 1u);
  EXPECT_EQ(object.renderedPasses[0].pass, 0u);
  EXPECT_GT(KELog::GetScopeTime("SUFi/Update Frame - FirstScene"), 0.0);
}

TEST_F(VoxelFrameTest, ServerWorldExecutesItsClientsQueuedInteractions)
{
  VoxelFirstScene& scene = Make(false);
  kmstreaming::_KmStreaming& stream = kmstreaming::KmGetStreaming();
  ASSERT_TRUE(stream.mInteractHandler);
  stream.mClientPermission = [](uint64_t) { return 1; }; // the clients' UI contexts may edit
  // Only the count is raised and no event is filled in. The permission hook lets both pass, so the
  // two refusals come from the handler, and the queue has to be emptied even though nothing was
  // carried out.
  stream.mServerEvents.eventCount = 2;
  scene.BeginFrame();
  scene.EarlyUpdate();
  // The streaming object outlives the scene, so the hook is removed before the checks.
  stream.mClientPermission = nullptr;
  EXPECT_EQ(scene.interactEventsRefused, 2u);
  EXPECT_EQ(stream.mServerEvents.eventCount, 0u);
  mScene.reset();
  EXPECT_FALSE(stream.mInteractHandler) << "the handler goes with its world";
}

// ---- passes

TEST_F(VoxelFrameTest, ShadowViewsGetTheirPassesBeforeTheColourPass)
{
  VoxelFirstScene& scene = Make(true);
  VPuzzleObject& object = *scene.voxelObject;
  ASSERT_GE(AddEntity(), 0);
  render::PreRender::Get().SetStateFlags(2); // shadows on
  // Two cascades and one local light make three shadow passes. With the colour pass that is four,
  // and the colour pass gets index 3 because the shadow passes are numbered first.
  scene.SetShadowViewCounts(2, 1);
  object.SetupRenderPasses();
  EXPECT_EQ(object.passCount, 4u);
  EXPECT_EQ(KevvRenderer().renderPassArr.shadowCount, 3);
  EXPECT_EQ(KevvRenderer().renderPassArr.colorCount, 1);
  // Without shadow targets only the colour pass draws, still at its index.
  object.renderedPasses.clear();
  object.Render();
  ASSERT_EQ(object.renderedPasses.size(), 1u);
  EXPECT_EQ(object.renderedPasses[0].pass, 3u);
  // The object keeps plain pointers to these locals, which is why shadowTargets is cleared right
  // after Render, before they go out of scope.
  render::RenderTargetInfo targets[3];
  for (auto& t : targets) t.width = t.height = 256;
  object.shadowTargets = {&targets[0], &targets[1], &targets[2]};
  // Each shadow view as the studio hands it: a projection of its own (scaled by k + 2).
  for (uint32_t k = 0; k < 3; ++k) {
    TMatrix4<float> projection;
    projection(0, 0) = float(k + 2);
    object.SetShadowViewFromMatrices(Time::Get().mAppFrame, k, projection, TMatrix4<float>(), 256, 1.0f);
  }
  // The 9 marks the main camera's matrix, next to the 2, 3 and 4 of the shadow views, so the
  // recorded matrix of a pass tells which view it was drawn with.
  TMatrix4<float> mainView;
  mainView(0, 0) = 9.0f;
  render::PreRender::Get().viewStack.back().assign(1, ViewRecord{});
  render::PreRender::Get().viewStack.back()[0].viewProjPersp = mainView;
  // Taken before drawing: the shadow passes push view tables of their own, and the stack has to be
  // back at this depth afterwards or the following draws would use a shadow view.
  const size_t tables = render::PreRender::Get().viewStack.size();
  object.renderedPasses.clear();
  object.Render();
  object.shadowTargets.clear();
  render::PreRender::Get().SetRenderTarget(nullptr);
  ASSERT_EQ(object.renderedPasses.size(), 4u);
  // The cascades draw from one table, indexed per cascade; the local light from a
  // one-record table; the colour pass from the main view again.
  const uint64_t views[4] = {0, 1, 0, 0};
  const float scales[4] = {2.0f, 3.0f, 4.0f, 9.0f};
  for (uint32_t p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(object.renderedPasses[p].pass, p);
    EXPECT_EQ(object.renderedPasses[p].shadow, p < 3);
    EXPECT_EQ(object.renderedPasses[p].view, views[p]);
    EXPECT_EQ(object.renderedPasses[p].viewProj(0, 0), scales[p]);
  }
  EXPECT_EQ(render::PreRender::Get().viewStack.size(), tables) << "every table pushed is popped";
  EXPECT_EQ(render::PreRender::Get().currentView, 0u);
  EXPECT_EQ(render::PreRender::Get().scenePassState.shadowViewsActive, 0u);
  render::PreRender::Get().viewStack.back().assign(1, ViewRecord{});
  EXPECT_FALSE(object.inShadowPass);
  EXPECT_FALSE(render::PreRender::Get().HasStateFlags(0x20000));

  // Another view than 0: the shadow section is skipped, the colour pass keeps its index.
  object.renderedPasses.clear();
  render::PreRender::Get().currentView = 1;
  object.Render();
  render::PreRender::Get().currentView = 0;
  ASSERT_EQ(object.renderedPasses.size(), 1u);
  EXPECT_EQ(object.renderedPasses[0].pass, 3u);

  // Without shadows: one colour pass at 0.
  render::PreRender::Get().ClearStateFlags(2);
  // Both the flag and the counts are taken back before the set-up runs again; the colour pass then
  // moves from index 3 to 0.
  scene.SetShadowViewCounts(0, 0);
  object.SetupRenderPasses();
  object.renderedPasses.clear();
  object.Render();
  ASSERT_EQ(object.renderedPasses.size(), 1u);
  EXPECT_EQ(object.renderedPasses[0].pass, 0u);
  EXPECT_FALSE(object.renderedPasses[0].shadow);
}

// The pass set-up keeps the separate-pass lists option the renderer's set-up read.
TEST_F(VoxelFrameTest, PassSetUpFollowsTheSeparatePassListsOption)
{
  VoxelFirstScene& scene = Make(true);
  VPuzzleObject& object = *scene.voxelObject;
  auto& renderer = KevvRenderer();
  const uint8_t saved = renderer.separatePassRALists;
  for (const uint8_t option : {uint8_t(0), uint8_t(1)}) {
    // Must be written before SetupRenderPasses, which reads the option and stores it in the pass
    // array. A change made afterwards would wait for the next set-up.
    renderer.separatePassRALists = option;
    object.SetupRenderPasses();
    EXPECT_EQ(renderer.renderPassArr.enabled, option != 0) << int(option);
    EXPECT_EQ(renderer.renderPassArr.colorCount, 1) << "the passes are set up either way";
  }
  renderer.separatePassRALists = saved;
}

TEST_F(VoxelFrameTest, ChannelOutputsGetAColourPassEachAndTheirEntitiesPerAlpha)
{
  VoxelFirstScene& scene = Make(true);
  VPuzzleObject& object = *scene.voxelObject;
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(AddEntity());
  // The channels address entities by number, so the test needs ids that start at 0 in a renderer
  // without other entities.
  ASSERT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3}));
  // A pattern the set-up would not produce by itself. With three channels it may rewrite entities
  // 0 to 2, so entity 3 must still hold it.
  KevvRenderer().GetEntity(3)->mPassMask = 0x55;
  // Only this alpha is above zero. Entity 0 is then expected in pass 0 alone, mask 1, while entity
  // 1 has a zero alpha and ends up in no pass.
  KELog::SetValue("alpha-channel-2", 0.5f);
  KELog::SetValue("alpha-channel-3", 0.0f);
  KELog::SetValue("alpha-channel-4", 0.0f);
  object.channelOutputs = 3;
  object.SetupRenderPasses();
  EXPECT_EQ(object.passCount, 3u);
  EXPECT_EQ(KevvRenderer().renderPassArr.colorCount, 3) << "the collect phase needs a colour pass per channel";
  EXPECT_EQ(KevvRenderer().GetEntity(0)->mPassMask, 1u);
  EXPECT_EQ(KevvRenderer().GetEntity(1)->mPassMask, 0u);
  EXPECT_EQ(KevvRenderer().GetEntity(3)->mPassMask, 0x55u) << "entities past the channels keep their masks";
  object.renderedPasses.clear();
  object.Render();
  EXPECT_EQ(object.renderedPasses.size(), 3u);

  // With shadows on the set-up still makes only the channel passes, and they are what draws.
  render::PreRender::Get().SetStateFlags(2);
  // The counts ask for two shadow passes, but with channel outputs set the total stays at three
  // and none of the three is a shadow pass.
  scene.SetShadowViewCounts(2, 0);
  object.SetupRenderPasses();
  object.renderedPasses.clear();
  object.Render();
  render::PreRender::Get().ClearStateFlags(2);
  scene.SetShadowViewCounts(0, 0);
  ASSERT_EQ(object.renderedPasses.size(), 3u);
  for (uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(object.renderedPasses[p].pass, p);
    EXPECT_FALSE(object.renderedPasses[p].shadow);
  }
  object.channelOutputs = 0;
}

// A server or client draws every frame for as long as it runs: the drawn-pass record holds
// the current frame's passes only, so a long run (here a minute at 30 frames a second,
// three passes each) keeps its memory flat.
TEST_F(VoxelFrameTest, TheDrawnPassRecordHoldsOneFrameThroughALongRun)
{
  VoxelFirstScene& scene = Make(true);
  VPuzzleObject& object = *scene.voxelObject;
  for (int i = 0; i < 3; ++i) ASSERT_GE(AddEntity(), 0);
  object.channelOutputs = 3;
  size_t capacity = 0;
  // Unlike the tests above, the loop never clears the record itself. If the object did not drop
  // the old frame's passes, the second frame would already hold six.
  for (int frame = 0; frame < 1800; ++frame) {
    object.SetupRenderPasses();
    object.Render();
    ASSERT_EQ(object.renderedPasses.size(), 3u) << "frame " << frame;
    // The first frame's capacity is the reference: equal capacity after 1800 frames means that the
    // vector never had to grow.
    if (frame == 0) capacity = object.renderedPasses.capacity();
    object.EndFrameRecord();
  }
  EXPECT_EQ(object.renderedPasses.capacity(), capacity) << "no growth after the first frame";
  // Read after the last EndFrameRecord, so closing a frame must leave its passes in place until
  // the next one is drawn.
  for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(object.renderedPasses[p].pass, p);
  object.channelOutputs = 0;
}

// ---- scene update

TEST_F(VoxelFrameTest, SceneUpdateLogsThePbrStatusOnChangeAndPublishesThrottling)
{
  VPuzzleObject& object = *Make(true).voxelObject;
  ASSERT_GE(AddEntity(), 0);
  // Gives the main view a record with a size, 64 x 32, for the scene update to take its viewport
  // from.
  render::PreRender::Get().viewStack.back().resize(1);
  render::PreRender::Get().viewStack.back()[0].viewportWidth = 64;
  render::PreRender::Get().viewStack.back()[0].viewportHeight = 32;
  KELog::SetValue("Dev/Post/User3", std::numeric_limits<float>::infinity());
  KELog::SetValue("Dev/Post/User4", 2.5f);
  kmtest::GLogCapture text;
  // Runs with both modes still at the fixture's "not known" and logs that status. The next update
  // sees known modes and logs the change, and the third sees no change and stays silent, hence one
  // line of each kind.
  object.UpdateScene(0);
  RenderContext().pbrMode = 1;
  RenderContext().raGroupingMode = 0;
  object.UpdateScene(0);
  object.UpdateScene(0);
  EXPECT_EQ(text.Count("PBR and RA grouping rend flags status are/changed to 'Not known'"), 1u);
  EXPECT_EQ(text.Count("PBR and RA grouping rend flags status are/changed to 'Known'"), 1u);
  // The infinite entry is replaced by 0, while the finite 2.5 beside it passes through.
  EXPECT_EQ(object.userValues[3], 0.0f);
  EXPECT_EQ(object.userValues[4], 2.5f);
  EXPECT_EQ(KELog::GetValue("streamingOperatingOk", -1.0f), 0.0f) << "a client never throttles";
  // The node limiter is armed every frame with the object's budgets and time windows,
  // and its message reaches the text log too.
  const KERendVolume::RAtomPrepStats& limiter = RenderContext().prepStats;
  EXPECT_EQ(limiter.fixedLimits, 1);
  EXPECT_EQ(limiter.timeBudget, 1);
  EXPECT_EQ(limiter.fixedLimit[0], object.raCompileNodesMax);
  EXPECT_EQ(limiter.fixedLimit[1], object.kevvLoadNodesMax);
  EXPECT_EQ(limiter.stillTarget, double(object.raPrepareUs));
  EXPECT_EQ(limiter.movingTarget, double(object.raPrepareDynCamUs));
  EXPECT_EQ(text.Count(fmt::format("Node limiter: RA Prepare Time Window={}ms (dyn={}ms)  RA compiled<={}  VV nodes<={} "
                                   "(flow=OK)\n",
                                   object.raPrepareUs / 1000, object.raPrepareDynCamUs / 1000, object.raCompileNodesMax,
                                   object.kevvLoadNodesMax)),
            1u)
      << text.Text();

  // A view other than 0 stops after the viewport.
  const uint32_t bubbleBefore = object.lightProbeGridScaleSets;
  // A mark that the throttling step would overwrite with 0 or 1. It survives for view 1, while the
  // light probe scale counter still goes up by one, so the update got as far as that step and no
  // further.
  KELog::SetValue("streamingOperatingOk", -1.0f);
  object.UpdateScene(0 + 1);
  EXPECT_EQ(object.lightProbeGridScaleSets, bubbleBefore + 1);
  EXPECT_EQ(KELog::GetValue("streamingOperatingOk", 0.0f), -1.0f);
  KELog::SetValue("Dev/Post/User3", 0.0f);
  KELog::SetValue("Dev/Post/User4", 0.0f);
}

TEST_F(VoxelFrameTest, TheOccluderCapsulesLastUntilTheNextScan)
{
  VPuzzleObject& object = *Make(true).voxelObject;
  ASSERT_GE(AddEntity(), 0);
  RenderContext().pbrMode = 1;
  RenderContext().raGroupingMode = 0;
  KERendVolume::_LightOccluders& occluders = KevvRenderer().lightOccluders;
  // Added by hand in place of a capsule from an earlier scan. The update for view 1 has to keep
  // it, since the passes of the same frame still read the list, and the scan of view 0 starts by
  // emptying it.
  occluders.capsules.push_back({});
  object.UpdateScene(1);
  EXPECT_EQ(occluders.capsules.size(), 1u) << "a view other than 0 runs no scan";
  object.UpdateScene(0);
  EXPECT_TRUE(occluders.capsules.empty());
}

TEST_F(VoxelFrameTest, TheScanReportsASourceThatLostItsVoxelObject)
{
  VPuzzleObject& object = *Make(true).voxelObject;
  ASSERT_GE(AddEntity(), 0); // the scan runs only while there are entities
  render::PreRender::Get().viewStack.back().resize(1);
  render::PreRender::Get().viewStack.back()[0].viewportWidth = 64;
  render::PreRender::Get().viewStack.back()[0].viewportHeight = 32;
  RenderContext().pbrMode = 1;
  RenderContext().raGroupingMode = 0;
  // Allocated but never given a SetSource, so it has no voxel object behind it. The source made by
  // AddEntity was set and must not be the one reported.
  const int32_t bare = KevvRenderer().AllocSource();
  ASSERT_GE(bare, 0);
  // The report comes at most every 10 s in a process: a wall clock behind the last
  // report's opens a new window whatever scans ran before.
  struct Clock
  {
    // Installed and removed by a local object, so the real clock returns even if an ASSERT ends
    // the test early.
    Clock() { KevvRenderer().SetWallClock([]() -> int64_t { return 1000; }); }
    ~Clock() { KevvRenderer().SetWallClock(nullptr); }
  } clock;
  kmtest::GLogCapture legacy;
  object.UpdateScene(0);
  EXPECT_EQ(legacy.Count("Error: _KEVVRenderer::ScanGraphs: Source #" + std::to_string(bare) +
                         " has no ph - was it partially released recently? "),
            1u)
      << legacy.Text();
}

TEST_F(VoxelFrameTest, ServerPublishesThrottlingOnlyWhileEveryActiveClientViewIsSaturated)
{
  VPuzzleObject& object = *Make(false).voxelObject;
  ASSERT_GE(AddEntity(), 0);
  KERendVolume::_ClientStreamRec& client = KevvRenderer().streaming.clients[5];
  // With no live client there is nothing to throttle and 0 is published, whatever the state says.
  // A live client in state 3 gives 1, and in state 1 it gives 0 again. The third row also shows
  // that the value is renewed on each update and does not stick.
  const struct
  {
    bool live;
    uint32_t state;
    float published;
  } cases[] = {{false, 0, 0.0f}, {true, 3, 1.0f}, {true, 1, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    client.gid = c.live ? 77 : KERendVolume::_ClientStreamRec::kFree;
    client.throttlingState = c.state;
    object.UpdateScene(0);
    EXPECT_EQ(KELog::GetValue("streamingOperatingOk", -1.0f), c.published);
  }
  client.gid = KERendVolume::_ClientStreamRec::kFree;
  client.throttlingState = 0;
}

TEST_F(VoxelFrameTest, TheSceneUpdatePrintsTheRenderersCountersAtItsInterval)
{
  // A server without clients: the long interval.
  VPuzzleObject& object = *Make(false).voxelObject;
  ASSERT_GE(AddEntity(), 0);
  kmtest::GLogCapture legacy;
  object.UpdateScene(0);
  object.UpdateScene(0);
  // The first update prints; the next one, well within the interval, does not.
  EXPECT_EQ(legacy.Count("VResource segm_alloc/realloc/alloc_fail/search="), 1u);
  // Moves the last print back instead of waiting. After 500 s the line is not yet due, and the
  // further 100 s below complete the 600 s interval.
  object.rendererStatsPrintTime -= 500.0;
  object.UpdateScene(0);
  EXPECT_EQ(legacy.Count("VResource segm_alloc/realloc/alloc_fail/search="), 1u) << "600 s on a server nobody watches";
  object.rendererStatsPrintTime -= 100.0;
  object.UpdateScene(0);
  EXPECT_EQ(legacy.Count("VResource segm_alloc/realloc/alloc_fail/search="), 2u);
}

TEST_F(VoxelFrameTest, TheSceneUpdateHandsFoveationOverAndLogsRAtomsPerSiblingGroup)
{
  VPuzzleObject& object = *Make(false).voxelObject;
  ASSERT_GE(AddEntity(), 0);
  KERendVolume::KEVVRendererWithCD& r = KevvRenderer();
  KERendVolume::_RendView& rv = RenderContext();
  // Foveation is on only with a mode in the low two flag bits, a strength above zero and a preset
  // that has a record. Flags of 4 leave the mode at 0, since 4 & 3 = 0. When it is off the
  // strength is handed over as 0, but the angle is still updated for presets 0 to 3.
  const struct
  {
    uint32_t preset, flags;
    float area, strength;
    bool on;
  } cases[] = {
      {1, 1, 0.5f, 0.25f, true},
      {1, 4, 0.5f, 0.25f, false}, // mode 0 (only a gaze source set)
      {2, 2, 0.25f, 0.0f, false}, // no strength
      {4, 1, 2.0f, 0.9f, false},  // no preset record: the angle stays
  };
  // Kept outside the loop on purpose: the last row has no preset record, so it expects the angle
  // computed in the row before.
  float angle = -1.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags + c.preset * 10);
    rv.foveated.mode = c.preset;
    // The mask keeps preset 4 inside the array of four, where it writes to level 0. The object
    // must not read that level for preset 4, and the area of 2.0 there would give a different
    // angle if it did.
    KERendVolume::FoveatedSettings::Level& level = rv.foveated.levels[c.preset & 3u];
    level.flags = c.flags;
    level.values[0] = c.area;
    level.values[5] = c.strength;
    object.UpdateScene(0);
    ASSERT_EQ(r.foveationSettings, &r.foveationState) << "the scan reads the handed-over record";
    EXPECT_EQ(r.foveationState.enabled != 0, c.on);
    EXPECT_EQ(r.foveationState.strength, c.on ? c.strength : 0.0f);
    // The area scales the vertical field of view, converted from degrees to radians: at 90 degrees
    // and an area of 0.5 the angle is about 0.785.
    if (c.preset <= 3) angle = rv.fovV * 3.14159265f / 180.0f * c.area;
    ASSERT_GT(angle, 0.0f);
    EXPECT_NEAR(r.foveationState.fovealAngle, angle, 1e-5f);
  }
  rv.foveated = {};

  // The last frame's counts every 30 s, the first at once; the draw calls are the
  // loaders' process-wide count, not the chunks drawn.
  rv.drawStats = {2500, 0, 777, 1000, 0, 0.0f};
  const uint64_t drawCalls = gVoxelDrawCalls;
  gVoxelDrawCalls = 1234;
  object.sibGroupsLineTime = -1.0;
  kmtest::GLogCapture text;
  object.UpdateScene(0);
  object.UpdateScene(0);
  const char* line = "RAs/Sib groups: 2.50 (RAs/SibGrps/DrawCalls: 2,500 / 1,000 / 1,234)\n";
  EXPECT_EQ(text.Count(line), 1u);
  object.sibGroupsLineTime -= 31.0;
  object.UpdateScene(0);
  EXPECT_EQ(text.Count(line), 2u);
  EXPECT_EQ(VPuzzleObject::SibGroupsLine(3, 0, 0), "RAs/Sib groups: 3.00 (RAs/SibGrps/DrawCalls: 3 / 0 / 0)\n")
      << "no groups counts as one";
  rv.drawStats = {};
  gVoxelDrawCalls = drawCalls;
}

TEST_F(VoxelFrameTest, GazeRecordsFollowThePresetsSourceWhileFoveationIsOn)
{
  VPuzzleObject& object = *Make(true).voxelObject;
  KERendVolume::KEVVRendererWithCD& r = KevvRenderer();
  KERendVolume::_RendView& rv = RenderContext();
  rv.foveated = {};
  // Width over range as a percentage, 50 / 200, is the 25 that a newly registered coverage entry
  // shows.
  rv.dofWidth = 50.0f;
  rv.dofRange = 200.0f;
  const float viewDir[3] = {rv.viewDir[0], rv.viewDir[1], rv.viewDir[2]};
  rv.viewDir[0] = 0, rv.viewDir[1] = 0, rv.viewDir[2] = -1;
  rv.viewParams.cameraToWorld[12] = 1, rv.viewParams.cameraToWorld[13] = 2, rv.viewParams.cameraToWorld[14] = 3;
  r.foveationState = {};
  // Registry entries last for the process, and an existing one keeps its value. The 25 can be
  // checked only if no earlier test has registered the entry, so that is found out before the
  // first update.
  const bool dofFresh = KELog::GetValues("DevRend/Fove/DoF Coverage").empty();
  KELog::SetValue("DevRend/Fove/Predef", 0.0f);
  KELog::SetValue("DevRend/Fove/Mode", 0.0f);
  KELog::SetValue("DevRend/Fove/Gaze Ray Dir", 2.0f);
  object.UpdateSettingsFromUi();
  EXPECT_EQ(r.foveationState.gazeCount, 0u) << "no device";
  if (dofFresh) {
    EXPECT_EQ(KELog::GetValue("DevRend/Fove/DoF Coverage", -1.0f), 25.0f);
  }
  EXPECT_FALSE(KELog::GetValues("DevRend/Fove/DoF Coverage").empty());

  vrtest::ScriptedVR* device = nullptr;
  VR::RegisterClass("FoveaScriptedVR", [&] {
    device = new vrtest::ScriptedVR;
    device->eyeTracking = true;
    device->gaze.valid = true;
    device->gaze.matrix.row[2] = {0.0f, 0.6f, 0.8f, 0.0f};
    return static_cast<VR*>(device);
  });
  std::unique_ptr<VR> owned(VR::CreateInstance("FoveaScriptedVR"));
  // A device with a valid gaze is there now, but the mode is still 0, and without foveation no
  // gaze record is stored.
  object.UpdateSettingsFromUi();
  EXPECT_EQ(r.foveationState.gazeCount, 0u) << "foveation off";

  kmtest::ProcessLogCapture log;
  KELog::SetValue("DevRend/Fove/Mode", 1.0f);
  const struct
  {
    uint32_t source;
    bool trackerValid;
    float dir[3];
  } cases[] = {
      {2, true, {0, -0.6f, -0.8f}}, // the tracker's gaze, negated
      {2, false, {0, 0, -1}},       // no sample: the view's centre
      {0, true, {0, 0, -1}},
      {1, true, {0, 0, -1}}, // not handled: warns, then the centre
      {3, true, {0, 0, -1}},
  };
  // Counts the updates that store a record. The history holds three, so the expected count stops
  // at 3 while the loop goes on to five.
  uint32_t pushed = 0;
  float newest[12] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    device->gaze.valid = c.trackerValid;
    KELog::SetValue("DevRend/Fove/Gaze Ray Dir", float(c.source));
    object.UpdateSettingsFromUi();
    ++pushed;
    EXPECT_EQ(r.foveationState.gazeCount, std::min(pushed, 3u));
    // From the second round on there is an older record to look at: the one copied from slot 0
    // last time must have moved to slot 1 with all twelve floats unchanged.
    if (pushed > 1) {
      EXPECT_EQ(std::memcmp(r.foveationState.gaze[1], newest, sizeof newest), 0) << "newest first";
    }
    std::memcpy(newest, r.foveationState.gaze[0], sizeof newest);
    const float* g = r.foveationState.gaze[0];
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_EQ(g[2], 3.0f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(g[3 + i], c.dir[i], 1e-6f);
    EXPECT_EQ(g[6], 0.5f);
    EXPECT_EQ(g[7], 0.5f);
  }
  size_t warnings = 0;
  for (const auto& e : log.Entries()) warnings += e.text.find("foveated mode '") != std::string::npos;
  // Source 1 is the first one met that has no handling, so its name, 'Mouse', is the one in the
  // log. The warning is used up by then and source 3 adds no second line.
  EXPECT_EQ(warnings, 1u) << "once in the process";
  bool mouse = false;
  for (const auto& e : log.Entries()) mouse |= e.text.find("foveated mode 'Mouse' not handled") != std::string::npos;
  EXPECT_TRUE(mouse);

  owned.reset();
  // The camera moves from 1 to 9 after the device is gone. The newest record still starts at 1, so
  // this update stored nothing, although foveation is still on.
  rv.viewParams.cameraToWorld[12] = 9;
  object.UpdateSettingsFromUi();
  EXPECT_EQ(r.foveationState.gaze[0][0], 1.0f) << "no device: nothing pushed";
  KELog::SetValue("DevRend/Fove/Mode", 0.0f);
  KELog::SetValue("DevRend/Fove/Gaze Ray Dir", 0.0f);
  object.UpdateSettingsFromUi();
  rv.foveated = {};
  rv.dofWidth = rv.dofRange = 0.0f;
  std::memcpy(rv.viewDir, viewDir, sizeof viewDir);
  r.foveationState = {};
}

TEST_F(VoxelFrameTest, WorldVisualsStopWaitingAfterSixSeconds)
{
  VPuzzleObject& object = *Make(true).voxelObject;
  KELog::SetValue("Client/SkyPending", 1.0f);
  KELog::SetValue("Client/PostCompositePending", 0.0f);
  kmtest::ProcessLogCapture log;
  const int64_t s = 1000000000;
  // The wait is measured from this first call and not from zero: the clock already reads 10 s,
  // which would be past the limit of six. At 15 s five seconds have gone by, and at 16.1 s the 6.1
  // s of the log line.
  object.UpdateWorldVisuals(10 * s);
  EXPECT_TRUE(object.worldVisuals.pending);
  object.UpdateWorldVisuals(15 * s);
  EXPECT_TRUE(object.worldVisuals.pending);
  object.UpdateWorldVisuals(16 * s + s / 10);
  EXPECT_FALSE(object.worldVisuals.pending);
  EXPECT_TRUE(object.worldVisuals.done);
  EXPECT_TRUE(log.Contains("Nimbic: world visuals pending (sky pending, water ready)"));
  EXPECT_TRUE(log.Contains("Nimbic: world visuals ready after 6.1 s (stopped waiting)"));
  KELog::SetValue("Client/SkyPending", 0.0f);
}

// ---- entities that follow legacy objects, and the server's steps without a scan

// Object slots 0..7; a slot without an object is free.
class LegacyTable : public ILegacyObjectTable
{
public:
  // Returns null for an index outside 0 to 7 as well as for an empty slot, the range being tested
  // before the array is touched. The pointer leads into the slot itself, so it is good only until
  // that slot is reset or the table is destroyed.
  const LegacyAtlasObject* GetObject(int32_t index) const override
  {
    return index >= 0 && index < 8 && objects[index] ? &*objects[index] : nullptr;
  }
  std::optional<LegacyAtlasObject> objects[8];
};

TEST_F(VoxelFrameTest, EntitiesFollowTheirLegacyObjectsAndLoseAMissingOne)
{
  VoxelFirstScene& scene = Make(false);
  VPuzzleObject& object = *scene.voxelObject;
  LegacyTable table;
  scene.legacyObjects = &table;
  KERendVolume::_KEVVRenderer& r = KevvRenderer();
  const int32_t moved = AddEntity(), lost = AddEntity(), free = AddEntity();
  ASSERT_GE(free, 0);
  // The centre of this box is (50, 100, 150.5). The object's matrix applies to the centre, so the
  // entity's own corner lands at 1000 - 50 = 950 in x and at 0 - 150.5 in z; the odd size shows
  // that the half is not rounded away.
  r.GetEntity(moved)->mBounds.aabb = {{0, 0, 0}, {100, 200, 301}};
  r.GetEntity(moved)->mTransformRec.xf.id = 2;
  // Slot 5 of the table stays empty, which makes this the entity with a broken reference. The
  // third entity gets no id at all and must be passed over without a message.
  r.GetEntity(lost)->mTransformRec.xf.id = 5;
  TMatrix4<float> world;
  world(3, 0) = 1000.0f;
  table.objects[2].emplace();
  table.objects[2]->transform.SetMatrix(2, world);

  kmtest::GLogCapture text;
  object.UpdateVoxelEntitiesOnServer();
  // A reference into the entity and not a copy, so the check after the second update sees the new
  // matrix.
  const _KmTransform& xf = r.GetEntity(moved)->mTransformRec.xf;
  EXPECT_EQ(xf.id, 2u);
  EXPECT_EQ(xf.m(3, 0), 1000.0f - 50.0f) << "the object's origin is the box centre";
  EXPECT_EQ(xf.m(3, 2), -150.5f) << "a centre between voxels stays a float";
  EXPECT_EQ(text.Count("Data integrity fail - rend entity #" + std::to_string(lost) + " refers a legacy object #5"), 1u);
  EXPECT_EQ(text.Count("Entity #" + std::to_string(lost) + " refers an invalid legacy object #5 - resetting oidx to -1"),
            1u);
  EXPECT_EQ(r.GetEntity(lost)->mTransformRec.xf.id, _KmTransform::kNoId);
  EXPECT_EQ(r.GetEntity(lost)->mTransformRec.xf.kind, _KmTransform::kIdentity);
  EXPECT_EQ(r.GetEntity(free)->mTransformRec.xf.kind, _KmTransform::kIdentity) << "no object, nothing to follow";

  // The next frame skips the reset entity; a moved object moves its entity.
  world(3, 0) = 2000.0f;
  table.objects[2]->transform.SetMatrix(2, world);
  // Cleared so that a bit found afterwards can only come from the second update.
  r.GetEntity(moved)->mTransformPendingMask = 0;
  object.UpdateVoxelEntitiesOnServer();
  EXPECT_EQ(text.Count("refers an invalid legacy object"), 1u);
  EXPECT_EQ(object.entityIntegrityResets, 1u);
  EXPECT_EQ(xf.m(3, 0), 1950.0f);
  EXPECT_NE(r.GetEntity(moved)->mTransformPendingMask, 0u) << "the clients are owed the move";
  // The table is a local and the scene lives on until TearDown, so the scene must let go of it
  // here.
  scene.legacyObjects = nullptr;
}

TEST_F(VoxelFrameTest, RenderStartCarriesEntitiesAlongTheirBodiesVelocity)
{
  VoxelFirstScene& scene = Make(false);
  VPuzzleObject& object = *scene.voxelObject;
  LegacyTable table;
  scene.legacyObjects = &table;
  KERendVolume::_KEVVRenderer& r = KevvRenderer();
  const int32_t id = AddEntity();
  KERendVolume::_Entity& e = *r.GetEntity(id);
  e.mBounds.aabb = {{0, 0, 0}, {100, 100, 100}};
  e.mTransformRec.xf.id = 1;
  table.objects[1].emplace();
  table.objects[1]->transform.SetMatrix(1, TMatrix4<float>());
  // Velocity is in metres per second and positions in units of 1/8192 m. In x that makes 2 x 0.5 s
  // x 8192 x 0.5 weight = 4096, and in z half of that with the sign reversed.
  LegacyAtlasObject::Body body;
  body.velocity = {2.0f, 0.0f, -1.0f};
  body.extrapolationWeight = 0.5f;
  body.extrapolate = true;
  body.lastStepUs = 1000000;
  table.objects[1]->body = body;

  // Half a second after the step: v x 0.5 s x 8192 x 0.5 on top of the box centre's -50.
  struct Case
  {
    const char* what;
    int64_t clockUs;
    bool extrapolate;
    float x, z;
  } cases[] = {{"half a second", 1500000, true, 4096.0f - 50.0f, -2048.0f - 50.0f},
               {"without the flag the weight is 0", 1500000, false, -50.0f, -50.0f},
               {"over a second: kept", 2600000, true, -7.0f, -7.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMatrix4<float> start;
    // A position no calculation here produces. In the last row the step is 1.6 s old, over the
    // limit of one second, and the matrix has to keep this -7.
    start(3, 0) = start(3, 2) = -7.0f;
    e.mTransformRec.xf.SetMatrix(1, start);
    // Sets a parameter that the motion update has to take back: the prediction factor is expected
    // at 0 in every row, also where the matrix is left alone.
    e.SetLevelParam(3.0f);
    table.objects[1]->body->extrapolate = c.extrapolate;
    object.UpdateEntitiesMotion(c.clockUs);
    EXPECT_EQ(e.mPredictionCf, 0.0f);
    EXPECT_FLOAT_EQ(e.mTransformRec.xf.m(3, 0), c.x);
    EXPECT_FLOAT_EQ(e.mTransformRec.xf.m(3, 2), c.z);
  }

  // The frame's first render start runs it on the server.
  e.SetLevelParam(3.0f);
  // RenderStart does its work once per frame, guarded by this flag, so it is lowered to let the
  // call through.
  object.renderStartDone = false;
  object.RenderStart();
  EXPECT_EQ(e.mPredictionCf, 0.0f);
  scene.legacyObjects = nullptr;
}

TEST_F(VoxelFrameTest, AServerWithoutAScanStillStepsItsEntitiesTenTimesASecond)
{
  VoxelFirstScene& scene = Make(false);
  VPuzzleObject& object = *scene.voxelObject;
  KERendVolume::_KEVVRenderer& r = KevvRenderer();
  const uint8_t streamingBefore = r.serverStreaming;
  r.serverStreaming = 1;
  const int32_t id = AddEntity();
  ASSERT_GE(id, 0);
  // A reference that cannot be resolved serves as a probe: its reset is counted once, which shows
  // that the step without a scan also updated the entities.
  r.GetEntity(id)->mTransformRec.xf.id = 6; // no such object
  object.clientsPresent = true;
  kmtest::GLogCapture text;
  object.UpdateScene(0); // the PBR modes are not known: no scan
  object.UpdateScene(0);
  EXPECT_EQ(object.serverStreamingSteps, 1u) << "the second update comes within 100 ms";
  EXPECT_EQ(text.Count("Streaming status as seen from renderer: ALL SATURATED"), 1u);
  EXPECT_EQ(object.entityIntegrityResets, 1u) << "the entities were updated";
  EXPECT_EQ(object.streamingCamera.streamingDistance, 8192);

  // The streaming distance saturates instead of overflowing.
  const struct
  {
    float distance;
    int32_t want;
  } cases[] = {{2.5f, 20480}, {1e30f, INT32_MAX}, {NAN, 0}, {-3.0f, 0}};
  for (const auto& c : cases) {
    object.scanDistance = c.distance;
    object.UpdateScene(0);
    // Every round sees its own value although the rounds follow each other at once, so the
    // distance is handed over on each update and does not wait for the 100 ms step.
    EXPECT_EQ(r.streamingDistance, c.want) << c.distance;
  }
  r.serverStreaming = streamingBefore;
}

TEST_F(VoxelFrameTest, UpdateHandsTheRenderSizesAndTheLastFixedStepsDynamics)
{
  VoxelFirstScene& scene = Make(false);
  VPuzzleObject& object = *scene.voxelObject;
  // One simulated body makes the legacy physics active.
  phystest::PhysicsFixture physics;
  const double at[3] = {1, 1, 1};
  _VmObj2_* body = physics.AddBody(at, 1);
  ASSERT_TRUE(VoxelFirstScene::LegacyPhysicsActive());
  const int32_t id = AddEntity();
  ASSERT_GE(id, 0);
  // Ties the entity to the simulated body, so that the hand-over below has exactly one entity to
  // visit.
  KevvRenderer().GetEntity(id)->mTransformRec.xf.id = uint32_t(body->oidx);
  Time& time = Time::Get();

  // A frame without a due fixed step hands nothing to the physics side.
  scene.BeginFrame();
  scene.Update();
  EXPECT_EQ(scene.dynamicsHandOvers, 0u);
  EXPECT_EQ(object.renderWidth, 320u) << "the shell handed no size yet";

  // A fixed step that uses the frame up leaves no remainder and is still handed over.
  scene.SetAuxRenderSize(1280, 720, 1.5f, 1.5f);
  const double scale = time.mTimeScale;
  time.mTimeScale = 0.5;
  // A remainder of 0 is the edge case: the step used up the whole frame. FixedUpdate having run is
  // what triggers the hand-over, so a test for a remainder above zero would lose this frame.
  time.mFixedRemainder = 0.0;
  scene.BeginFrame();
  scene.FixedUpdate();
  scene.Update();
  EXPECT_EQ(scene.dynamicsHandOvers, 1u);
  EXPECT_EQ(scene.dynamicsEntityVisits, 1u);
  // No remainder: the offset is the physics' own advance in the step, back to the frame's start.
  const kmstreaming::FlowControl::FrameTimeline& timeline = kmstreaming::KmGetStreaming().flowControl.mTimeline;
  ASSERT_FALSE(timeline.marks.empty());
  // Start minus end, so the offset is zero or negative: it leads from the end of the physics work
  // back to the beginning of the frame.
  EXPECT_EQ(scene.lastDynamicsHandOver.fixedStepOffset, int64_t(timeline.driverStart - timeline.marks.back().driverEnd));
  EXPECT_LE(scene.lastDynamicsHandOver.fixedStepOffset, 0);
  EXPECT_EQ(scene.lastDynamicsHandOver.timeScale, 0.5f);
  EXPECT_EQ(object.renderWidth, 1280u);
  EXPECT_EQ(object.renderScaleX, 1.5f);
  // Time is shared by the process, so the scale of 0.5 must not stay behind for other tests.
  time.mTimeScale = scale;
}

TEST_F(VoxelFrameTest, PerTickSendCarriesPunchThroughCopiesAndPassesAreMarkedAndLeaveTheScissorAsFound)
{
  RecordingSeam seam;
  VoxelFirstScene& scene = Make(false);
  KERendVolume::_KEVVRenderer& r = KevvRenderer();
  const uint8_t streamingBefore = r.serverStreaming;
  r.serverStreaming = 1;
  const int32_t id = AddEntity();
  ASSERT_GE(id, 0);
  const uint32_t slots[] = {3};
  const uint64_t gids[] = {41};
  r.streaming.AddClients(slots, gids, 1, nullptr);
  // A new client is first owed the sources and the entities. Sending those and clearing the
  // actions leaves the list empty, and with dynamics masked off and transforms pending for all
  // clients, the one action found later can only be the transform.
  r.streaming.FlushSourceInfos();
  r.streaming.FlushEntityInfos();
  r.streaming.ClearAllActions();
  r.GetEntity(id)->mDynamicsPendingMask = 0;
  r.GetEntity(id)->mTransformPendingMask = ~uint64_t(0);
  scene.StreamToClients(7);
  ASSERT_EQ(r.streaming.ClientActionCount(3), 1u);
  EXPECT_EQ(r.streaming.ClientActionAt(3, 0)->kind, uint32_t(KERendVolume::ENTITY_TRANSF_PT));
  EXPECT_EQ(seam.Count("per-tick 7"), 1u);

  // A pass draws over the whole target and gives the viewport's scissor box back after.
  render::PreRender& pre = render::PreRender::Get();
  render::Viewport cut;
  cut.width = 64;
  cut.height = 64;
  cut.scissorEnabled = 1;
  cut.scissorWidth = 8;
  cut.scissorHeight = 8;
  pre.SetViewport(cut);
  // While this scissor record is active the viewport's own box is switched off, which the next
  // line confirms. After the pass the record must be neutral, with pass index -1, and the 8 x 8
  // box must be in force again.
  pre.SetScissor({true, 1, 9}); // left over: the pass's own neutral record must end it
  ASSERT_EQ(pre.GetRecorder().GetViewport().scissorEnabled, 0);
  const std::vector<render::RecordedTimingScope>& markers =
      pre.GetRecorder().ActiveRecorder().GetFrameState().mRecording.mTimingScopes;
  // The recording may already hold markers, so the pass's two are looked up relative to this
  // count.
  const size_t markersBefore = markers.size();
  scene.voxelObject->RenderPass(0);
  // The pass is marked open (colour kind 1, pass 0) and closed with the neutral marker.
  ASSERT_EQ(markers.size(), markersBefore + 2);
  EXPECT_EQ(markers[markersBefore].scopeId, 1u);
  EXPECT_EQ(markers[markersBefore].scopeValue, 0);
  EXPECT_EQ(markers[markersBefore].opens, 1u);
  EXPECT_EQ(markers[markersBefore + 1].scopeValue, -1);
  EXPECT_EQ(markers[markersBefore + 1].opens, 0u);
  EXPECT_EQ(pre.GetScissor().passIndex, -1);
  EXPECT_EQ(pre.GetRecorder().GetViewport().scissorEnabled, 1);
  EXPECT_EQ(pre.GetRecorder().GetViewport().scissorWidth, 8);
  pre.SetViewport(render::Viewport{});
  // The client was added to the process-wide renderer, so it is removed again before the streaming
  // switch goes back to its former value.
  const uint32_t gone[] = {3};
  r.streaming.RemoveClients(gone, 1);
  r.serverStreaming = streamingBefore;
}

} // namespace
} // namespace ke::studio
