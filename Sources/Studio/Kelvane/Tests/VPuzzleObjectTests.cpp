// The voxel object's construction from command-line options and its dummy and preset
// renderer cameras.
#include "Studio/Kelvane/VPuzzleObject.h"

#include "Core/Log/KELog.h"
#include "Core/Text/CommandLine.h"
#include "km_t/Tests/KmTestLog.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace ke;
using ke::studio::VPuzzleObject;

namespace {

TEST(VPuzzleObjectTest, OptionsSetTheCameraChoiceAndThePreparationWindows)
{
  struct Case
  {
    const char* options;
    bool nullRenderer;
    bool dummy;
    int32_t preset;
    int64_t prepareUs;
    const char* line;
  };
  const Case cases[] = {
      {"", false, false, 0, 50000, "Dummy kevv_rend camera not used"},
      {"", true, true, 0, 50000, "Dummy kevv_rend camera used because Null-renderer used"},
      {"-enforce-use-context-cam", true, false, 0, 50000, "Dummy kevv_rend camera not used"},
      {"-dummy-kevvrend-cam-preset 2", false, true, 2, 50000,
       "Dummy kevv_rend camera used because dummy camera enforced via '--dummy-kevvrend-cam' or "
       "'--dummy-kevvrend-cam-preset' cmdline arg"},
      {"-dummy-kevvrend-cam", false, true, 0, 50000, nullptr},
      {"-dummy-kevvrend-cam 0", false, false, 0, 50000, nullptr},
      {"-ra-prepare-ms -3", false, false, 0, 50000, nullptr},
      {"-ra-prepare-ms 0", false, false, 0, 0, nullptr},
      {"-ra-compile-ms 7", false, false, 0, 7000, nullptr},
  };
  for (const Case& c : cases) {
    kmtest::ProcessLogCapture log;
    const CommandLine cmd(c.options, "/bin/test");
    VPuzzleObject o(&cmd, c.nullRenderer);
    EXPECT_EQ(o.dummyCameraInUse, c.dummy) << c.options;
    EXPECT_EQ(o.cameraPreset, c.preset) << c.options;
    EXPECT_EQ(o.raPrepareUs, c.prepareUs) << c.options;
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
  VPuzzleObject::skipShadowPasses = false;
}

TEST(VPuzzleObjectTest, ThePresetCameraLooksDownFromAbove)
{
  const CommandLine cmd("-dummy-kevvrend-cam-preset 2", "/bin/test");
  VPuzzleObject o(&cmd, false);
  KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  o.ChooseCamera();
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
  const std::pair<float, const char*> cases[] = {{1.2f, ""},    {1.25f, "1.5"}, {1.74f, "1.5"}, {1.75f, "2x2"},
                                                 {2.5f, "3x3"}, {3.49f, "3x3"}, {3.5f, "4x4"}};
  for (const auto& [scale, label] : cases) EXPECT_STREQ(VPuzzleObject::SupersamplingLabel(scale), label) << scale;
}

} // namespace
