// LightprobeAgent: the world's image-based lighting from one sky image. It loads the sky
// (a file, or the generated default dome) into a legacy bitmap and hands it to the ray
// tracer's sky; only the steps whose inputs changed are redone. Until the ray tracer
// exists its sky refuses every image, so the agent keeps its settings and reports that
// nothing was recomputed (no probes are invented).
#pragma once

#include "VoxelFirstScene.h"

#include "LegacyGraphics/LegacyBitmap.h"

#include <cstdint>
#include <string>

// The ray tracer's sky; a seam that refuses every image until the ray tracer exists.
struct _KERaytrace
{
  struct _SkyProps
  {
    // 0 when the sky took the bitmap (sourceKind 0 dome map, 1 spherical map).
    static int32_t Load(_SkyProps& sky, const Bitmap<uint8_t>& bitmap, int32_t sourceKind, float premultiply,
                        float gamma, float amplitudeLimit, const char* debugPath);
    // A stand-in sky for tests of what the agent hands over; null: the seam.
    using StandIn = int32_t (*)(const Bitmap<uint8_t>& bitmap, int32_t sourceKind, float premultiply, float gamma,
                                float amplitudeLimit);
    static StandIn& TestStandIn();
  };
};

namespace ke::studio {

enum class LightprobeMapType : int32_t { None = 0, Dome = 1, Sphere = 2, Cube = 3 };

// Swaps row i with row height-1-i over the row width in bytes.
void FlipRows(Bitmap<uint8_t>& bitmap);
// The least of the legacy image import: a file through the images core into an 8-bit
// bitmap (one byte per channel; width in bytes). Sides above kMaxSkySide are refused
// before anything is allocated. 0 or -1.
int32_t KmImportImage(Bitmap<uint8_t>& bitmap, const std::string& path);

class LightprobeAgent final : public ILightprobeAgent
{
public:
  static constexpr int32_t kMaxSkySide = 8192;

  LightprobeAgent();
  ~LightprobeAgent() override;

  Settings GetSettings() const override;
  bool GenerateLFDataFromImage(const std::string& path, int32_t mapType, float premultiply, float gamma,
                               float bottomLightness, float bottomExponent, float amplitudeLimit, float yaw) override;

  // Negative on failure.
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

  uint32_t imageLoads = 0; // sky images loaded and taken by the sky

private:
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
