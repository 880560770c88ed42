/*
 * Turns sample format values into names, sets up the shared HU normal tables, and works out how
 * many light probes of 3^3 and 7^3 samples to request for a texture. SplitLightProbes clears its
 * set before LoadBrdfMap fills in the map, then has the texture build two probe lists. The loading
 * and splitting functions report failures through Error and return -1, or 0 on success.
 */
#include "kmRendSampleFormats.h"

#include "kmRendLog.h"

#include "LegacyGraphics/LProbeTexture.h"
#include "kmRendScene/Shared/KmRendShared.h"
#include "km_t/tSampleAttr.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>

uint8_t gHUDebugSettings[16] = {};

namespace KERendVolume {

// Both tables are indexed by the format value, so their order and length must follow the FORMAT_
// constants up to FORMAT_ETC2_PTALPHA.
const char* SampleFormatName(uint8_t format, bool shortName)
{
  static const char* const kLong[] = {"FORMAT_R8G8B8A8",  "FORMAT_KE_ENCODED", "FORMAT_S3TC_DXT1",
                                      "FORMAT_S3TC_DXT3", "FORMAT_S3TC_DXT5",  "FORMAT_ETC2_PTALPHA"};
  static const char* const kShort[] = {"R8G8B8A8", "KE_ENC", "DXT1", "DXT3", "DXT5", "ETC2ptA"};
  if (format > FORMAT_ETC2_PTALPHA) return "invalid";
  return shortName ? kShort[format] : kLong[format];
}

} // namespace KERendVolume

using namespace KERendVolume::detail;

int32_t _TSegmMethodData::_ShaderSharedData::_LoadHUNormalsLUT(_ShaderSharedData& data, const char* path,
                                                               bool verbose, const uint8_t* debugSettings)
{
  static const char* const kPrefix = "Error: _TSegmMethodData::_ShaderSharedData::_LoadHUNormalsLUT: ";
  if (debugSettings) std::memcpy(gHUDebugSettings, debugSettings, sizeof gHUDebugSettings);
  if (KE_SAMPLE_ATTR::_HUSet::Init(path, 0) < 0) {
    Error(std::string(kPrefix) + "Failed to init the HU normal set!\n");
    return -1;
  }
  // Takes four bytes per normal, at most 16384 normals, and rounds down to a power of two: an
  // inputSize of 40000 gives 10000, so log 13 and 8192 normals. Under 4 bytes both are 0, as zero
  // has no logarithm.
  const uint32_t wanted = std::min<uint32_t>(data.inputSize / 4, 16384);
  data.normalLog = wanted ? KmFloorLog2(wanted) : 0;
  data.normalCount = wanted ? uint32_t(1) << data.normalLog : 0;
  if (verbose)
    Plain("Nominally UBO would contain " + std::to_string(data.normalCount) +
          " HU normals (the actual number may be smaller if reduced-size debug-normals-array is used)\n");
  const int32_t log = data.normalLog;
  // No map exceeds the log found above: with log 11 the bits are 11, 11, 10, 11 and 11. The shown
  // count only serves the error text.
  const struct
  {
    int32_t bits;
    const char* what;
    uint32_t shown;
  } maps[] = {
      {std::min(log, 14), "for metallic materials", std::min<uint32_t>(data.normalCount, 16384)},
      {std::min(log, 13), "for dielectric mateirals", std::min<uint32_t>(data.normalCount, 8192)},
      {std::min(log, 10), "for debugging purposes", 1024},
      {std::min(log, 11), "for debugging purposes", 2048},
      {std::min(log, 12), "for debugging purposes", 4096},
  };
  for (const auto& m : maps) {
    if (_N16Sample::_NLUT::_InitHUSubsetMap(m.bits) < 0) {
      Error(std::string(kPrefix) + "Failed to init HU normal subset map " + m.what + " 2^" + std::to_string(m.shown) +
            " normals!\n");
      return -1;
    }
  }
  return 0;
}

int32_t LoadBrdfMap(LightProbeSet& set, const char* path)
{
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) bytes.clear();
  // An empty file fails like one that cannot be opened, and the set's map is left as it was.
  if (bytes.empty()) {
    Error(std::string("Error: SplitLightProbes: Failed to load the BRDF integration map \"") + path + "\".\n");
    return -1;
  }
  set.brdfMap = std::move(bytes);
  return 0;
}

int32_t SplitLightProbes(LightProbeSet& set, _LProbeTexture* texture, int32_t sx, int32_t sy, int32_t sz,
                         uint32_t param, const char* brdfPath)
{
  // Below these sizes the 3^3 probe count per layer is 0 and the split would
  // divide by it.
  if (sx < 11 || sy < 11 || sz < 5) {
    Error("Error: SplitLightProbes: Light-probe texture too small (" + std::to_string(sx) + "x" + std::to_string(sy) +
          "x" + std::to_string(sz) + ", at least 11x11x5).\n");
    return -1;
  }
  set = {};
  set.size[0] = sx, set.size[1] = sy, set.size[2] = sz;
  set.param = param;
  // Without a texture only the requested counts are worked out, and the BRDF path is ignored.
  if (texture) {
    texture->Reset();
    texture->mWidth = sx, texture->mHeight = sy, texture->mDepth = sz;
    if (brdfPath && LoadBrdfMap(set, brdfPath) != 0) return -1;
  }
  const int64_t X = sx - 8, Y = sy - 8;
  const int64_t A = (int64_t(sz) - 5) * Y * X / 370;
  const int64_t P = (Y / 3) * (X / 3);
  // For 128 x 128 x 32, A is 1050 and P is 1600, so q3 starts at 0. Layers of three slices are
  // added until the 7-slice layers leave fewer than three over: 27 % 7 = 6, 24 % 7 = 3, 21 % 7 =
  // 0. That gives q3 = 3200 and, from three layers of 17 x 17, q7 = 867.
  int64_t q3 = A - A % P;
  while ((sz - 3 * (q3 / P) - 5) % 7 >= 3) q3 += P;
  const int64_t r = sz - 3 * (q3 / P) - 5;
  const int64_t q7 = r > 0 ? (r / 7) * (Y / 7) * (X / 7) : 0;
  set.requested3 = q3;
  set.requested7 = q7;
  if (texture) {
    set.created3 = texture->RebuildProbeList(3, uint32_t(std::clamp<int64_t>(q3, 0, UINT32_MAX)));
    set.created7 = texture->RebuildProbeList(7, uint32_t(std::clamp<int64_t>(q7, 0, UINT32_MAX)));
  }
  Plain("Created " + std::to_string(set.created3) + " (3^3 samples) out of requested " + std::to_string(q3) + " and " +
        std::to_string(set.created7) + " (7^3 samples) out of requested " + std::to_string(q7) + " light probes.\n");
  return 0;
}
