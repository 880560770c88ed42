// LightprobeAgent: the world's image-based lighting from one sky image. It loads the sky
// (a file, or the generated default dome) into a legacy bitmap, hands it to the ray
// tracer's sky, sets up the probe slots of the built-in light-probe texture, traces the
// two default probes and uploads them; only the steps whose inputs changed are redone.
// The sky is the global raytracer's (game_core/Raytrace/KERaytrace.h), bound on first use to the
// project core, the render view and the legacy scene; while no probe tracer is installed
// the agent reports that nothing was recomputed (no probe texels are invented). Sources: LightprobeAgent.cpp (sky), LightprobeProbes.cpp (the
// texture, tracing and upload).
#pragma once

#include "VoxelFirstScene.h"

#include "LegacyGraphics/LegacyBitmap.h"
#include "game_core/Raytrace/KERaytrace.h"

#include <cstdint>
#include <memory>
#include <string>

struct _LProbeTexture;
namespace ke {
class Image;
}
namespace ke::render {
class LightProbeTexture;
}

struct _KmProjCore;

// The record passed with every probe trace; its fields are the ray tracer's, the agent
// always passes these values.
struct LProbeTraceParams
{
  float maxDistance = 3276800.0f;
  uint8_t flag0 = 1;
  uint32_t word0 = 0;
  uint32_t word1 = 2;
  float scale = 1.0f;
  uint32_t word2 = 0;
  uint32_t raysA = 150;
  uint32_t raysB = 150;
  uint8_t flag1 = 0;
};

// The light-probe compiler's tracing and reconstruction (LegacyGraphics/LProbeCompiler.h),
// filled with its entries at start-up; tests put stand-ins in. Tracing goes through the
// ray tracer's ray run and answers -1 until the ray tracer installs it, and with null
// slots the agent traces and uploads nothing.
struct LProbeCompilerSeam
{
  // Fills the shell of the specular block; negative when nothing was traced.
  int32_t (*raytrace)(const int32_t position[3], uint32_t level, uint32_t* block, int32_t res, uint32_t flags,
                      const int32_t origin[3], const LProbeTraceParams& params) = nullptr;
  void (*reconstructSpec)(uint32_t* block, int32_t res, bool noDiffuse, uint32_t flags, const int32_t position[3],
                          uint32_t level, bool keepInner) = nullptr;
  void (*reconstructDiff)(uint32_t* diffuse, int32_t diffuseRes, const uint32_t* specular, int32_t specularRes,
                          uint32_t flags, const int32_t position[3], uint32_t level) = nullptr;
  void (*darkenBottom)(uint32_t* block, int32_t res, float lightness, float exponent) = nullptr;

  static LProbeCompilerSeam& Get();
  // The four entries of _LProbeCompiler.
  static LProbeCompilerSeam CompilerEntries();
};

namespace ke::studio {

enum class LightprobeMapType : int32_t { None = 0, Dome = 1, Sphere = 2, Cube = 3 };

// Swaps row i with row height-1-i over the row width in bytes.
void FlipRows(Bitmap<uint8_t>& bitmap);

class LightprobeAgent final : public ILightprobeAgent
{
public:
  static constexpr int32_t kMaxSkySide = 8192;
  // The built-in light-probe texture asset.
  static constexpr const char* kLightProbeTextureId = "0cbd9cc7b5c0f0830c915f54339fe871";

  LightprobeAgent();
  ~LightprobeAgent() override;

  Settings GetSettings() const override;
  bool GenerateLFDataFromImage(const std::string& path, int32_t mapType, float premultiply, float gamma,
                               float bottomLightness, float bottomExponent, float amplitudeLimit, float yaw) override;

  // Through kmImport2D, bottom row first; sides above kMaxSkySide are let go. Negative
  // on failure.
  int32_t LoadSkyDomeImage(Bitmap<uint8_t>& bitmap, const std::string& path);
  // 512 x 64 RGB pixels of the upper hemisphere; the colours and exponents the generator
  // uses are written back.
  static void GenerateDefaultSkyDome(Bitmap<uint8_t>& bitmap, const float sun[3], float colours[4],
                                     float exponents[3]);

  // The sky state shared with the ray tracer (its only writer is the agent).
  struct SkyState
  {
    bool sphereMap = false;
    float amplitudeLimit = 0.0f;
    float yaw = 0.0f;
    float mBottomReflLightness = 0.0f;
    float mBottomReflLightnessIpExp = 0.0f;
  };
  static SkyState& Sky();
  // The camera the raytracer's image jobs take, filled from the legacy render view when
  // there is one (identity axes otherwise).
  static _KERaytrace::_ViewRec& RaytraceView();

  // ---- the light-probe texture, tracing and upload (LightprobeProbes.cpp)
  // The probe slots of the light-probe texture. The renderer's shader data keeps no
  // description of its own yet, so the process-wide one lives here.
  static _LProbeTexture& ProbeTexture();
  // The built-in texture asset's resource (looked up once per process, loaded on demand);
  // null without the asset or when it holds another type.
  static render::LightProbeTexture* GetLightProbeTexture();
  // Tests only: the next GetLightProbeTexture looks the asset up again.
  static void ForgetLightProbeTextureAsset();
  // The texture's storage and its probe slots; the split's result, or -1.
  int32_t SetUpLightprobeManagement();
  // Allocates, traces, reconstructs and uploads the two default probes; 0 or -1 (also
  // when no compiler is installed, in which case no texel is written).
  int32_t PrepareDefaultLProbes(const int32_t position[3], _LProbeTexture& texture, uint32_t traceFlags,
                                const LProbeTraceParams& params);
  // One probe block of res^3 texel words into the texture at its slot; false for an
  // unsupported resolution, no texels, a bad index or a refused write.
  bool UploadLProbeToTexture(_LProbeTexture& texture, int32_t probeIndex, const uint32_t* texels, int32_t res);
  // The staging image of a probe resolution (3..9), else null.
  Image* StagingImage(int32_t res) const { return res >= 3 && res <= 9 ? mStagingByRes[res] : nullptr; }

  uint32_t imageLoads = 0; // sky images loaded and taken by the sky

private:
  std::unique_ptr<Image> mStaging[7]; // res x res x res RGBA8888 for res 3..9
  Image* mStagingByRes[10] = {};
  std::string mPath;
  LightprobeMapType mMapType = LightprobeMapType::None;
  float mPremultiply = 1.0f;
  float mGamma = 2.2f;
  float mBottomLightness = 0.2f;
  float mBottomExponent = 0.2f;
  bool mSkyLoaded = false;
};

} // namespace ke::studio

namespace ke::studio {
// The maker the shell puts in VoxelWorldSetup::makeLightprobeAgent.
std::unique_ptr<ILightprobeAgent> MakeLightprobeAgent();
} // namespace ke::studio
