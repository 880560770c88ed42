/*
 * Checks how an input geometry spec prints to the process log and the legacy log, which defaults a
 * new spec holds, and which format specifiers a 4x4 float matrix accepts. The two print tests
 * share the spec filled by Spec(), so a value changed there has to be changed in their expected
 * texts. The matrix test needs no spec and compares fmt's output directly.
 */
#include "KmAtlasInputSpec.h"

#include "game_volume/Tests/TestSupport.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <locale>

namespace {

_DemoDynAtlasAgent::InputGeometrySpec Spec()
{
  _DemoDynAtlasAgent::InputGeometrySpec s;
  s.pathname = "streams/a b.kevv";
  // The translation sits in the last row, and its fractions tell the logs apart: 2.5 prints as 2.5
  // in one and as 2.50 in the other.
  s.geometryTM = TMatrix4<float>(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2.5f, -1.25f, 1000.25f, 1);
  s.fileGeometryPoTScale = -3;
  s.playbackSpeedCoef = 1.5f;
  s.startingTimeMs = 1234567;
  s.makeFileRamCopy = true;
  s.enableStreamResourcesRelease = false;
  s.unpackOnLoad = true;
  return s;
}

} // namespace

TEST(AtlasInputSpec, DebugPrintInBothLogs)
{
  // Both captures must exist before DebugPrint runs, or its lines would be missed.
  ke::test::LogCapture process;
  gvtest::LogCapture legacy;
  Spec().DebugPrint();

  // Stops the test here if the count is wrong, since the checks below read the first line.
  ASSERT_EQ(process.Lines().size(), 1u);
  EXPECT_EQ(process.Lines()[0].level, spdlog::level::debug);
  EXPECT_EQ(process.Lines()[0].func, "_DemoDynAtlasAgent::InputGeometrySpec::DebugPrint");
  EXPECT_EQ(process.Lines()[0].text, "LoadKEVVFromDisk: pathname=streams/a b.kevv\n  geom TM [m]= [1, 0, 0, 0]\n"
                                     "[0, 1, 0, 0]\n[0, 0, 1, 0]\n[2.5, -1.25, 1000.25, 1]\n\n"
                                     "  enable stream resources release=false\n  unpack on load=true\n");
  EXPECT_EQ(legacy.Text(), "LoadKEVVFromDisk:\n  pathname=streams/a b.kevv\n  geom TM [m]= \n"
                           "    (1.00,0.00,0.00,0.00)\n    (0.00,1.00,0.00,0.00)\n    (0.00,0.00,1.00,0.00)\n"
                           "    (2.50,-1.25,1000.25,1.00)\n  file geometry PoT scale=-3\n  playback speed coef=1.500\n"
                           "  starting at Ms=1,234,567\n  playback paused=no\n  make file RAM copy=yes\n"
                           "  enable stream resources release=no\n  unpack on load=yes\n");
}

TEST(AtlasInputSpec, StartingFrameForm)
{
  _DemoDynAtlasAgent::InputGeometrySpec s = Spec();
  // A starting frame replaces the time line in the text, even though startingTimeMs still holds
  // 1234567.
  s.startingFrame = 12.5;
  const std::string t = s.LegacyText();
  EXPECT_NE(t.find("\n  starting at frame=12.5000\n  playback paused=no"), std::string::npos) << t;
  EXPECT_EQ(t.find("starting at Ms"), std::string::npos);
}

TEST(AtlasInputSpec, DefaultRecordReleasesStreamResourcesAndAsksForANewEncoder)
{
  const _DemoDynAtlasAgent::InputGeometrySpec s;
  EXPECT_TRUE(s.enableStreamResourcesRelease);
  EXPECT_EQ(s.outStreamEncoder, -2);
  EXPECT_EQ(s.collectionId, -1);
  EXPECT_EQ(s.atlasObjectIndex, -1);
  EXPECT_EQ(s.streamFileId, -1);
  EXPECT_TRUE(s.createEntity);
  EXPECT_TRUE(s.ownSource);
  EXPECT_FALSE(s.replaceCollectionEntities);
  EXPECT_EQ(s.playbackSpeedCoef, 1.0f);
  EXPECT_NE(s.LegacyText().find("\n  enable stream resources release=yes\n"), std::string::npos);
}

TEST(MatrixFormatter, SpecifiersAndRefusal)
{
  const TMatrix4<float> m(1, 0.5f, 1234567.0f, -2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  // 1234567 has seven digits and must come out as 1.23457e+06, which fixes the precision at six
  // significant digits.
  const std::string want = "[1, 0.5, 1.23457e+06, -2]\n[0, 1, 0, 0]\n[0, 0, 1, 0]\n[0, 0, 0, 1]\n";
  EXPECT_EQ(fmt::format("{}", m), want);
  EXPECT_EQ(fmt::format("{:s}", m), want);
  EXPECT_EQ(fmt::format(std::locale::classic(), "{:L}", m), want);
  // "{:sx}" starts with an accepted specifier, so this also covers characters left over after it.
  // fmt::runtime moves the parsing to run time, where the refusal can be caught.
  for (const char* bad : {"{:d}", "{:x}", "{:sx}", "{:>10}", "{:f}"}) {
    SCOPED_TRACE(bad);
    try {
      (void)fmt::format(fmt::runtime(bad), m);
      ADD_FAILURE() << "accepted";
    } catch (const fmt::format_error& e) {
      EXPECT_STREQ(e.what(), "invalid type specifier");
    }
  }
}
