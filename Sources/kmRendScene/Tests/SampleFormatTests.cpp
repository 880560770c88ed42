/*
 * Checks the sample-format helpers: format names, texel decoders, the splitting of a light-probe
 * texture and the loading of a normal table. The split and the table loader report through a
 * return code, a result object and the log, and the tests compare all three. The split test reuses
 * one result set for its calls, so the order of its steps matters, while the table test starts
 * each load from fresh data. Files come from a temporary directory, so the loaders work on copies
 * or made-up content.
 */
#include "kmRendScene/kmRendSampleFormats.h"

#include "RendTestSupport.h"

#include "LegacyGraphics/LProbeTexture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace KERendVolume;
using rendtest::LogCapture;
using rendtest::TempDir;

namespace {

// Formats 0 to 5 have names. 6 is the first value past them and 255 the largest a uint8_t holds,
// so both ends of the invalid range are covered.
TEST(SampleFormats, Names)
{
  const struct
  {
    uint8_t format;
    const char* longName;
    const char* shortName;
  } cases[] = {{0, "FORMAT_R8G8B8A8", "R8G8B8A8"},    {1, "FORMAT_KE_ENCODED", "KE_ENC"},
               {2, "FORMAT_S3TC_DXT1", "DXT1"},       {3, "FORMAT_S3TC_DXT3", "DXT3"},
               {4, "FORMAT_S3TC_DXT5", "DXT5"},       {5, "FORMAT_ETC2_PTALPHA", "ETC2ptA"},
               {6, "invalid", "invalid"},             {255, "invalid", "invalid"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.format));
    EXPECT_STREQ(SampleFormatName(c.format, false), c.longName);
    EXPECT_STREQ(SampleFormatName(c.format, true), c.shortName);
  }
}

TEST(SampleFormats, TexelDecoders)
{
  // End points white then black: the non-standard 10/27 and 17/27 weights.
  float p[4][3];
  // The low 16 bits hold the first end point, 0xFFFF for white, and the high 16 bits the second,
  // black. The colours come back in order from one end to the other, so black is p[3], whereas
  // DXT1's own code 1 selects the second end point.
  DecodeDXT1BlockColors(0x0000FFFFu, p);
  EXPECT_FLOAT_EQ(p[0][1], 1.0f);
  EXPECT_FLOAT_EQ(p[1][1], 1.0f - 10.0f / 27.0f);
  EXPECT_FLOAT_EQ(p[2][1], 1.0f - 17.0f / 27.0f);
  EXPECT_FLOAT_EQ(p[3][1], 0.0f);
  float f[4];
  // The three channels take 11 + 11 + 10 = 32 bits, which leaves none for alpha. f[3] is therefore
  // filled in as 1.
  DecodeR11G11B10Unorm(0xFFFFFFFFu, f);
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[2], 1.0f);
  EXPECT_EQ(f[3], 1.0f);
}

TEST(SampleFormats, LightProbeSplit)
{
  LogCapture log;
  LightProbeSet set;
  const struct
  {
    // The first three sizes each break one limit alone: 10 is one below the 11 needed in x and y,
    // and 4 is one below the 5 needed in z.
    int32_t sx, sy, sz;
  } tooSmall[] = {{10, 72, 128}, {72, 10, 128}, {72, 72, 4}, {0, 0, 0}};
  for (const auto& c : tooSmall) {
    SCOPED_TRACE(c.sx * 1000 + c.sy);
    EXPECT_EQ(SplitLightProbes(set, nullptr, c.sx, c.sy, c.sz, 0, nullptr), -1);
  }
  EXPECT_NE(log.Text().find("Error: SplitLightProbes: Light-probe texture too small (10x72x128, at least 11x11x5).\n"),
            std::string::npos);

  const struct
  {
    int32_t sx, sy, sz;
    int64_t q3, q7;
  } cases[] = {{72, 72, 128, 1323, 1296}, {264, 136, 64, 3570, 5184}, {11, 11, 5, 0, 0}};
  // 11 x 11 x 5 is the smallest size accepted. The call succeeds but asks for no probes of either
  // kind, so success does not mean there is anything to create.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sx);
    ASSERT_EQ(SplitLightProbes(set, nullptr, c.sx, c.sy, c.sz, 0, nullptr), 0);
    EXPECT_EQ(set.requested3, c.q3);
    EXPECT_EQ(set.requested7, c.q7);
    EXPECT_EQ(set.created3, 0) << "without a texture the sizes are only stored";
  }

  _LProbeTexture texture;
  log.Clear();
  ASSERT_EQ(SplitLightProbes(set, &texture, 72, 72, 128, 0, nullptr), 0);
  EXPECT_EQ(texture.mDepth, 128);
  // Fewer probes may be created than requested, so only the bounds are checked and the exact
  // number is left open.
  EXPECT_GT(set.created3, 0);
  EXPECT_LE(set.created3, 1323);
  EXPECT_LE(set.created7, 1296);
  EXPECT_NE(log.Text().find("(3^3 samples) out of requested 1323 and "), std::string::npos);

  // With a texture and a path the BRDF integration map is loaded first; one that
  // cannot be read ends the split.
  TempDir dir;
  // The content is arbitrary; the test only looks at the size, and all 512 bytes must arrive in
  // brdfMap.
  const std::string map = dir.File("brdf.dat", std::string(512, '\x7f'));
  ASSERT_EQ(SplitLightProbes(set, &texture, 72, 72, 128, 0, map.c_str()), 0);
  EXPECT_EQ(set.brdfMap.size(), 512u);
  log.Clear();
  const std::string missing = dir.Path() + "/none.dat";
  EXPECT_EQ(SplitLightProbes(set, &texture, 72, 72, 128, 0, missing.c_str()), -1);
  EXPECT_NE(log.Text().find("Error: SplitLightProbes: Failed to load the BRDF integration map \"" + missing + "\".\n"),
            std::string::npos);
  EXPECT_EQ(log.Text().find("light probes."), std::string::npos) << "no split after the failed load";
  EXPECT_EQ(SplitLightProbes(set, nullptr, 72, 72, 128, 0, missing.c_str()), 0) << "no texture, no map";
}

TEST(SampleFormats, HuNormalTableSizes)
{
  // The shipped set, copied so that nothing can write into the checkout.
  TempDir dir;
  const std::string path = dir.Path() + "/hu_set64k.dat";
  std::filesystem::copy_file(std::string(KE_SOURCE_ROOT) + "/Data/Materials/Data/hu_set64k.dat", path);
  const struct
  {
    uint32_t input;
    int32_t result;
    uint32_t count;
    int32_t log2;
  } cases[] = {{100000, 0, 16384, 14}, {4100, 0, 1024, 10}};
  // Both counts are the largest power of two not above inputSize / 4: 100000 / 4 = 25000 gives
  // 16384 = 2^14, and 4100 / 4 = 1025 gives 1024 = 2^10.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    _TSegmMethodData::_ShaderSharedData data;
    data.inputSize = c.input;
    LogCapture log;
    EXPECT_EQ(_TSegmMethodData::_ShaderSharedData::_LoadHUNormalsLUT(data, path.c_str(), true, nullptr), c.result);
    EXPECT_EQ(data.normalCount, c.count);
    EXPECT_EQ(data.normalLog, c.log2);
    EXPECT_NE(log.Text().find("Nominally UBO would contain " + std::to_string(c.count) + " HU normals"),
              std::string::npos);
  }
  // Too small a table for the subset maps.
  _TSegmMethodData::_ShaderSharedData small;
  small.inputSize = 400;
  // The first byte is 7 and the rest are zero. The settings must reach gHUDebugSettings even
  // though the load itself returns -1, and being global they stay there after the test.
  const uint8_t debug[16] = {7};
  LogCapture log;
  EXPECT_EQ(_TSegmMethodData::_ShaderSharedData::_LoadHUNormalsLUT(small, path.c_str(), false, debug), -1);
  EXPECT_NE(log.Text().find("Error: _TSegmMethodData::_ShaderSharedData::_LoadHUNormalsLUT: Failed to init HU normal "
                           "subset map for metallic materials 2^64 normals!\n"),
            std::string::npos);
  EXPECT_EQ(gHUDebugSettings[0], 7);
}

} // namespace
