/*
 * Turns one sky image into the lighting of the default probes and recomputes them when a setting
 * changes. GenerateLFDataFromImage is the way in: it binds the ray tracer, compares the request
 * with the last one taken, and loads an image through LoadSkyDomeImage only when the pixels or
 * their pyramid would differ. Path, map type, premultiplier and gamma are remembered per agent,
 * while yaw, amplitude limit and the bottom settings live in one sky state shared by the process.
 * That state has to be written before PrepareDefaultLProbes runs, which reads the bottom settings
 * from it.
 */
#include "LightprobeAgent.h"

#include "Core/Image/Image.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "game_core/KmProjCore.h"
#include "kmLegacyScene/VmScene.h"
#include "kmRendScene/kmRendLegacyRecords.h"
#include "kmRendScene/kmRendVScene.h"
#include "kmImport2D/kmImport2D.h"
#include "LegacyGraphics/LProbeTexture.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ke::studio {

namespace {

// The view record from the legacy render view: its camera matrix (rows: right, up,
// forward), its reference point and its near distance; the far distance, the field of
// view and the aspect ratio are the three further parameters. Its frustum planes are not
// kept by the render view, so they stay zero.
void FillViewRec(_KERaytrace::_ViewRec& rec, const KERendVolume::_KmRendVScene* view)
{
  // Clears what an earlier fill left, and is all that happens when there is no view.
  rec = _KERaytrace::_ViewRec{};
  if (!view) return;
  std::memcpy(rec.mCamera, view->cameraMatrix, sizeof rec.mCamera);
  std::memcpy(rec.mPosition, view->referencePoint, sizeof rec.mPosition);
  rec.mNear = view->zNear;
  rec.mParams[0] = view->zFar;
  rec.mParams[1] = view->frameFov;
  rec.mParams[2] = view->aspectRatio;
  for (int i = 0; i < 3; ++i) {
    // The right axis is the negated first row, so mRight and the first row of mCamera point
    // opposite ways; up and forward keep their signs.
    rec.mRight[i] = -view->cameraMatrix[i];
    rec.mUp[i] = view->cameraMatrix[4 + i];
    rec.mForward[i] = view->cameraMatrix[8 + i];
  }
}

// Dome and sphere maps count as one kind, so a switch between them does not by itself load the
// image again.
bool SameKind(LightprobeMapType a, LightprobeMapType b)
{
  auto dome = [](LightprobeMapType t) { return t == LightprobeMapType::Dome || t == LightprobeMapType::Sphere; };
  return a == b || (dome(a) && dome(b));
}

// Bits per channel of a bitmap's source bits code; -1 for codes no importer writes.
int32_t SourceBits(uint32_t code)
{
  switch (code) {
  case 0: case 1: return 8;
  case 2: case 3: case 10: return 16;
  case 4: return 24;
  case 6: case 7: case 11: return 32;
  case 8: case 9: case 12: return 64;
  default: return -1;
  }
}

// The sky keeps its own cap, below the import's: a larger image is let go.
bool WithinSkyCap(Bitmap<uint8_t>& bitmap, const std::string& path)
{
  // The bitmap's width counts bytes, so the width in pixels is width over bytes per pixel: 1536
  // bytes at 3 per pixel are 512 pixels. A bitmap that reports 0 bytes per pixel is measured as if
  // it had 1, which keeps the division defined.
  const uint32_t bpp = bitmap.UCharsPerPixel() ? bitmap.UCharsPerPixel() : 1u;
  const int32_t w = bitmap.width / int32_t(bpp);
  if (w <= LightprobeAgent::kMaxSkySide && bitmap.height <= LightprobeAgent::kMaxSkySide) return true;
  KE_LOG_ERROR("LightprobeAgent::LoadSkyDomeImage: '{}' is {}x{} pixels, outside 1..{} per side", path, w,
               bitmap.height, LightprobeAgent::kMaxSkySide);
  if (!bitmap.IsExternal()) bitmap.Create(0, 0, true, nullptr);
  return false;
}

// The quintic 6q^5 - 15q^4 + 10q^3 for q in 0..1. It keeps 0, 0.5 and 1 in place and is flat at
// both ends, so the lobes shaped by it start and peak without an edge.
double Smooth(double q)
{
  return q * q * q * (q * (q * 6.0 - 15.0) + 10.0);
}

} // namespace

void FlipRows(Bitmap<uint8_t>& bitmap)
{
  if (bitmap.height < 2 || !bitmap.data) return;
  std::vector<uint8_t> row(size_t(bitmap.width));
  // Rows are addressed by stride but copied by width, so padding bytes stay where they are. With
  // an odd height the middle row has no partner: 5 rows take 2 swaps.
  for (int32_t i = 0; i < bitmap.height / 2; ++i) {
    uint8_t* a = bitmap.data + size_t(bitmap.stride) * size_t(i);
    uint8_t* b = bitmap.data + size_t(bitmap.stride) * size_t(bitmap.height - 1 - i);
    std::memcpy(row.data(), a, row.size());
    std::memcpy(a, b, row.size());
    std::memcpy(b, row.data(), row.size());
  }
}

LightprobeAgent::LightprobeAgent()
{
  // Slot res - 3 owns the image and mStagingByRes[res] points at it, so a resolution serves
  // directly as an index; entries 0 to 2 stay null.
  for (int32_t res = 3; res <= 9; ++res) {
    mStaging[res - 3] = std::make_unique<Image>(Vec2ui{uint32_t(res), uint32_t(res)}, uint32_t(res), false,
                                                PixelFormat::RGBA8888);
    mStagingByRes[res] = mStaging[res - 3].get();
  }
}
LightprobeAgent::~LightprobeAgent() = default;

_KERaytrace::_ViewRec& LightprobeAgent::RaytraceView()
{
  // Static storage keeps the address handed to the ray tracer's SetUp valid after the call
  // returns.
  static _KERaytrace::_ViewRec sView;
  return sView;
}

LightprobeAgent::SkyState& LightprobeAgent::Sky()
{
  static SkyState sState;
  return sState;
}

// Amplitude limit and yaw come from the shared sky state, so another agent may have set them. The
// path stays empty until the ray tracer's sky has taken an image.
ILightprobeAgent::Settings LightprobeAgent::GetSettings() const
{
  Settings s;
  s.path = mPath;
  s.mapType = int32_t(mMapType);
  s.premultiply = mPremultiply;
  s.gamma = mGamma;
  s.bottomLightness = mBottomLightness;
  s.bottomExponent = mBottomExponent;
  s.amplitudeLimit = Sky().amplitudeLimit;
  s.yaw = Sky().yaw;
  return s;
}

void LightprobeAgent::GenerateDefaultSkyDome(Bitmap<uint8_t>& bitmap, const float sun[3], float colours[4],
                                             float exponents[3])
{
  const float c[4] = {0.04f, 0.4f, 0.4f, 5.0f};
  const float e[3] = {3.0f, 7.0f, 25.0f};
  // Written before the bitmap is created, so the caller gets the colours and exponents even when
  // creation fails and no pixel is drawn.
  std::copy(c, c + 4, colours);
  std::copy(e, e + 3, exponents);
  if (bitmap.Create(1536, 64, true, nullptr) != 0) return;
  bitmap.SetUCharsPerPixel(3);
  bitmap.SetTrueComponentC(3);
  bitmap.SetFmtSrc(0);
  const double pi = 3.14159265358979323846;
  for (int32_t y = 0; y < 64; ++y) {
    // Row 0 is the horizon and rows climb towards the zenith, which gives the bottom row first.
    // Row 32 lies at 45 degrees and row 63 at about 88.6, so the zenith itself is not sampled. The
    // factor u fades the two wider lobes with height.
    const double t = y / 64.0, a = t * pi / 2.0, u = 1.0 - t;
    uint8_t* row = bitmap.data + size_t(bitmap.stride) * size_t(y);
    for (int32_t x = 0; x < 512; ++x) {
      const double p = x * 2.0 * pi / 512.0;
      double d[3] = {std::sin(p) * std::cos(a), std::sin(a), std::cos(p) * std::cos(a)};
      const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (double& v : d) v /= len;
      // Maps the cosine of the angle to the sun from -1..1 onto 0..1, which needs a sun vector of
      // unit length. The exponents 3, 7 and 25 then give three ever narrower lobes around the sun.
      const double k = (d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2]) * 0.5 + 0.5;
      const double f0 = Smooth(std::pow(k, e[0])), f1 = Smooth(std::pow(k, e[1])), f2 = Smooth(std::pow(k, e[2]));
      // Far from the sun only the c[0] terms count: on the horizon opposite the sun that
      // LoadSkyDomeImage passes, the channels are about 0.004, 0.008 and 0.04, stored as 20, 28
      // and 59. Straight at the sun the c[3] term alone reaches 4.5 or more, which the clamp below
      // cuts to 1, stored as 255.
      const double v[3] = {c[1] * f0 * u * u + 0.1 * c[0] + c[2] * f1 * u + c[3] * f2,
                           0.3 * c[1] * f0 * u * u + 0.2 * c[0] + 0.9 * c[2] * f1 * u + c[3] * f2,
                           0.1 * c[1] * f0 * u * u + c[0] + 0.1 * c[2] * f1 * u + 0.9 * c[3] * f2};
      for (int i = 0; i < 3; ++i) {
        const double g = std::pow(std::clamp(v[i], 0.0, 1.0), 0.45454544) * 255.0;
        row[x * 3 + i] = uint8_t(std::clamp(int32_t(g), 0, 255));
      }
    }
  }
}

int32_t LightprobeAgent::LoadSkyDomeImage(Bitmap<uint8_t>& bitmap, const std::string& path)
{
  const size_t dot = path.rfind('.');
  // Runs from the last dot to the end of the path. Only an all-lower or all-upper case .exr
  // selects the EXR reader; a mixed-case one goes through the general import.
  const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot);
  auto describe = [&bitmap] {
    const uint32_t bpp = bitmap.UCharsPerPixel();
    return std::to_string(bitmap.width / int32_t(bpp ? bpp : 1)) + "x" + std::to_string(bitmap.height) +
           " pixels with " + std::to_string(bpp) + "bypp\n";
  };
  if (!ext.empty() && (ext.find(".exr") != std::string::npos || ext.find(".EXR") != std::string::npos)) {
    gLog << ("Loading .exr image \"" + path + "\"").c_str();
    int32_t result = ::KmImportEXR(bitmap, path, true);
    const uint32_t bpp = bitmap.UCharsPerPixel();
    gLog << (" done with code " + std::to_string(result) + " with " +
             std::to_string(bitmap.width / int32_t(bpp ? bpp : 1)) + "x" + std::to_string(bitmap.height) +
             " pixels; UCharsPerPixel=" + std::to_string(bpp) + " FmtSrcBits=" +
             std::to_string(SourceBits(bitmap.FmtSrc())) + " TrueComponentC=" +
             std::to_string(bitmap.TrueComponentC()) + "\n")
                .c_str();
    if (result == 0 && !WithinSkyCap(bitmap, path)) result = -1;
    // Turns the EXR rows over to match the bottom-first order of the generated dome and the
    // general import.
    if (bitmap.data) FlipRows(bitmap);
    return result;
  }
  if (path == "PREDEF:GENERATE_DEFAULT") {
    gLog << ("Generating a default sky dome image \"" + path + "\"..").c_str();
    // A unit vector, as the generator needs: each part is 1 / sqrt(3), which puts the sun about 35
    // degrees above the horizon.
    const float sun[3] = {0.57735026f, 0.57735026f, 0.57735026f};
    float colours[4], exponents[3];
    GenerateDefaultSkyDome(bitmap, sun, colours, exponents);
    gLog << (" done; " + describe()).c_str();
    return 0;
  }
  // The import stores the bottom row first already.
  int32_t result = ::KmImportImage(bitmap, path);
  if (result != 0) {
    KE_LOG_WARN("LightprobeAgent::LoadSkyDomeImage: KmImportImage failed to import \"{}\" (code {})", path, result);
  } else if (!WithinSkyCap(bitmap, path)) {
    result = -1;
  }
  gLog << ("LightprobeAgent::LoadSkyDomeImage: Imported skybox image \"" + path + "\" of " + describe()).c_str();
  return result;
}

bool LightprobeAgent::GenerateLFDataFromImage(const std::string& path, int32_t mapTypeValue, float premultiply,
                                              float gamma, float bottomLightness, float bottomExponent,
                                              float amplitudeLimit, float yaw)
{
  _KERaytrace* raytrace = KmGetRaytrace();
  // Skipped once the ray tracer reports itself set up, so the view record holds the camera of the
  // binding call and later calls do not refill it. It is filled before SetUp receives its address.
  if (raytrace && !raytrace->IsSetUp()) {
    FillViewRec(RaytraceView(), KmGetLegacyRefs().view);
    raytrace->SetUp(KmGetProjCore(), &RaytraceView(), &KmGetVmScene(), &RaytraceView());
  }
  const LightprobeMapType mapType = LightprobeMapType(mapTypeValue);
  SkyState& sky = Sky();
  // The premultiplier scales the sky's pyramid, so a change of it reloads the image too.
  const bool reload = path != mPath || gamma != mGamma || premultiply != mPremultiply || !SameKind(mapType, mMapType);
  // Must be worked out before the shared state is overwritten below; compared afterwards, a new
  // yaw or bottom setting would look unchanged.
  const bool other = mapType != mMapType || amplitudeLimit != sky.amplitudeLimit || yaw != sky.yaw ||
                     bottomLightness != sky.mBottomReflLightness || bottomExponent != sky.mBottomReflLightnessIpExp;
  if (reload) {
    Bitmap<uint8_t> bitmap;
    if (LoadSkyDomeImage(bitmap, path) < 0) {
      gLog.SetAttr(12) << ("LightprobeAgent::GenerateLFDataFromSkydome: Failed to load sky dome image \"" + path +
                           "\"\n")
                              .c_str();
      gLog.SetAttr(7);
      KE_LOG_WARN("LightprobeAgent::GenerateLFDataFromSkydome: Failed to load sky dome image \"{}\"", path);
    } else if (raytrace && raytrace->mSky.Load(bitmap, mapType == LightprobeMapType::Dome ? 0 : 1, premultiply,
                                                 gamma, amplitudeLimit, nullptr) == 0) {
      if (!pyramidImageDir.empty()) {
        raytrace->mSky.DebugSavePyramid((pyramidImageDir + "/skyboxpyramid_1x.png").c_str(), 1.0f, 1.0f);
        raytrace->mSky.DebugSavePyramid((pyramidImageDir + "/skyboxpyramid_1x_degamma.png").c_str(), 1.0f, 0.45454544f);
      }
      // The request is remembered only after the sky's Load returned 0. A failed load keeps the
      // old path and settings, so asking for the same image again tries it again.
      ++imageLoads;
      mSkyLoaded = true;
      mPath = path;
      mMapType = mapType;
      mPremultiply = premultiply;
      mGamma = gamma;
      sky.mBottomReflLightness = bottomLightness;
      sky.mBottomReflLightnessIpExp = bottomExponent;
      sky.yaw = yaw;
    }
    if (bitmap.data && !bitmap.IsExternal()) bitmap.Create(0, 0, true, nullptr);
  }
  if (ProbeTexture().mCount == 0) {
    if (SetUpLightprobeManagement() < 0) return false;
  } else {
    // Shown at once, then after gaps of 60 s, 80 s, 100 s ...
    static double sLastShown = -1.0e300;
    static int32_t sGapSteps = 3;
    const double now = ScopeTimeGuard::Now();
    if (now - sLastShown >= sGapSteps * 20.0) {
      sLastShown = now;
      // Raised as the line is shown, so the first repeat waits at least 4 * 20 = 80 s and the next
      // one 100 s.
      ++sGapSteps;
      gLog << "LightprobeAgent::GenerateLFDataFromSkydome: Lightprobe texture already initialized\n";
      KE_LOG_DEBUG("LightprobeAgent::GenerateLFDataFromSkydome: Lightprobe texture already initialized");
    }
  }
  // Probes are traced against a sky the ray tracer took; without one nothing is recomputed.
  if (!mSkyLoaded) return false;
  // The result tells whether probes were recomputed, so a repeated, unchanged request returns
  // false without being an error.
  if (!reload && !other) return false;
  sky.yaw = yaw;
  sky.mBottomReflLightness = bottomLightness;
  sky.mBottomReflLightnessIpExp = bottomExponent;
  if (raytrace) {
    // The sky lookup reads these; the pyramid itself does not depend on them.
    raytrace->mSky.mYaw = yaw;
    raytrace->mSky.mBottomReflLightness = bottomLightness;
    raytrace->mSky.mBottomReflLightnessIpExp = bottomExponent;
  }
  sky.sphereMap = mapType == LightprobeMapType::Sphere;
  sky.amplitudeLimit = amplitudeLimit;
  const int32_t origin[3] = {0, 0, 0};
  // True only when the probes were traced and uploaded: a refused trace changed nothing.
  return PrepareDefaultLProbes(origin, ProbeTexture(), 0, LProbeTraceParams{}) == 0;
}

std::unique_ptr<ILightprobeAgent> MakeLightprobeAgent()
{
  return std::make_unique<LightprobeAgent>();
}

} // namespace ke::studio
