// Small shared pieces of the R-atom code: the tsegm sample-format names, the
// set-up of the hyperuniform normal table that the R-atom shaders share, and
// the split of the light-probe volume between small (3^3) and large (7^3)
// probes. The texel decoders and the dithered 5:6:5 quantiser are the colour
// LODs' own (kmRendScene/Shared/KmColourTexels.h), reused here.
#pragma once

#include "kmRendScene/Shared/KmColourTexels.h"

#include <cstdint>
#include <vector>

struct _LProbeTexture;

namespace KERendVolume {

// Byte 5 of the tsegm data header.
enum SampleFormat : uint8_t {
  FORMAT_R8G8B8A8 = 0,
  FORMAT_KE_ENCODED = 1,
  FORMAT_S3TC_DXT1 = 2,
  FORMAT_S3TC_DXT3 = 3,
  FORMAT_S3TC_DXT5 = 4,
  FORMAT_ETC2_PTALPHA = 5,
};

// The long or short name; "invalid" for other values.
const char* SampleFormatName(uint8_t format, bool shortName);

} // namespace KERendVolume

struct _TSegmMethodData
{
  struct _ShaderSharedData
  {
    uint32_t inputSize = 0;   // bytes the shader's normal table may take
    uint32_t normalCount = 0; // a power of two, at most 16384
    int32_t normalLog = 0;

    // Loads the HU normal set and builds the subset maps; 0 or -1.
    static int32_t _LoadHUNormalsLUT(_ShaderSharedData& data, const char* path, bool verbose,
                                     const uint8_t* debugSettings);
  };
};

// The process-wide HU debug settings, set by _LoadHUNormalsLUT when given.
extern uint8_t gHUDebugSettings[16];

// The sizes and outcome of a light-probe split.
struct LightProbeSet
{
  int32_t size[3] = {0, 0, 0};
  uint32_t param = 0;
  int64_t requested3 = 0, requested7 = 0;
  int32_t created3 = 0, created7 = 0;
  // The BRDF integration map's file bytes, when a path was given.
  std::vector<uint8_t> brdfMap;
};

// Reads the BRDF integration map into the set: 0, or -1 (logged) when the file
// cannot be read or is empty.
int32_t LoadBrdfMap(LightProbeSet& set, const char* path);

// Splits the light-probe volume of the given texel sizes between 3^3 and 7^3
// probes and, with a texture, loads the BRDF integration map (with a path) and
// rebuilds its probe lists. 0, or -1 for sizes too small to hold one probe of
// each kind (below 11 x 11 x 5 texels) or a map that cannot be read.
int32_t SplitLightProbes(LightProbeSet& set, _LProbeTexture* texture, int32_t sx, int32_t sy, int32_t sz,
                         uint32_t param, const char* brdfPath);
