// The voxel renderer's developer settings: once per frame the values the studio's panels
// wrote into the statistics registry go into the renderer, its render view, this object
// and the pre-render's sky-lighting constants, and a few values and summaries go back.
// A mirrored key registers the setting's current value and takes over a panel's change.
#include "VPuzzleObject.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Render/PreRender/PreRender.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cmath>
#include <fmt/format.h>

namespace ke::studio {

namespace {

const char* GazeSourceName(uint32_t source)
{
  static const char* const kNames[4] = {"Center", "Mouse", "Gaze/Mouse", "invalid"};
  return kNames[source & 3u];
}

// Registers current; true with the panel's value in out when it differs.
bool Mirror(const char* key, float current, float& out) { return KELog::SetValueIfChanged(key, current, out); }

template <typename TInt> void MirrorInt(const char* key, TInt& target)
{
  float v = 0.0f;
  if (Mirror(key, float(target), v) && std::isfinite(v)) target = TInt(int64_t(v));
}

void MirrorFloat(const char* key, float& target)
{
  float v = 0.0f;
  if (Mirror(key, target, v) && std::isfinite(v)) target = v;
}

template <typename TFlag> void MirrorSwitchIsOne(const char* key, TFlag& target)
{
  float v = 0.0f;
  if (Mirror(key, target ? 1.0f : 0.0f, v)) target = TFlag(v == 1.0f ? 1 : 0);
}

// The value's low bits (count, from bit 0 of the value) replace bits [shift, shift+count) of word.
void MirrorBits(const char* key, uint32_t& word, uint32_t shift, uint32_t count)
{
  const uint32_t mask = ((1u << count) - 1u) << shift;
  float v = 0.0f;
  if (Mirror(key, float((word & mask) >> shift), v) && std::isfinite(v))
    word = (word & ~mask) | ((uint32_t(int64_t(v)) << shift) & mask);
}

// One bit of word taken from bit 0 of the value.
void MirrorBit(const char* key, uint32_t& word, uint32_t bit)
{
  float v = 0.0f;
  if (Mirror(key, float((word >> bit) & 1u), v) && std::isfinite(v))
    word = (word & ~(1u << bit)) | ((uint32_t(int64_t(v)) & 1u) << bit);
}

double SteadySeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A near or far plane in renderer units and the values derived from both.
void SetDepthRange(KERendVolume::_RendView& rv, float nearUnits, float farUnits)
{
  rv.nearDist = nearUnits;
  rv.farDist = farUnits;
  rv.zNear = nearUnits;
  rv.zFar = farUnits;
  rv.invNear = std::fabs(nearUnits) < 1e-10f ? 1.0f : 1.0f / nearUnits;
  rv.depthRange = farUnits - nearUnits;
  rv.invDepthRange = std::fabs(rv.depthRange) < 1e-10f ? 1.0f : 1.0f / rv.depthRange;
}

} // namespace

void VPuzzleObject::PushGazeRecord(KERendVolume::_KEVVRenderer& renderer, const KERendVolume::_KmRendVScene& rv,
                                   uint32_t source, bool trackerGaze, const TVector3<float>& trackerDirection)
{
  // The view's gaze vector is its camera's back axis (the negated view direction), so the
  // ray looks along the view direction; the tracker's pose is negated the same way.
  float direction[3] = {rv.viewDir[0], rv.viewDir[1], rv.viewDir[2]};
  if (source == 2) {
    if (trackerGaze)
      direction[0] = -trackerDirection.x, direction[1] = -trackerDirection.y, direction[2] = -trackerDirection.z;
  } else if (source != 0) {
    static bool sWarned = false;
    if (!sWarned) {
      sWarned = true;
      KE_LOG_WARN("foveated mode '{}' not handled", GazeSourceName(source));
    }
  }
  float record[12] = {};
  std::memcpy(record, rv.viewParams.cameraToWorld + 12, 3 * sizeof(float));
  std::memcpy(record + 3, direction, sizeof direction);
  record[6] = 0.5f, record[7] = 0.5f; // the screen point
  renderer.foveationState.PushGaze(record);
}

void VPuzzleObject::UpdateSettingsFromUi()
{
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  float v = 0.0f;

  Mirror("Dev/RendVol/Quailty Predef", 3.0f, v);
  if (Mirror("Dev/RendVol/Detail Level", rv.detailLevel, v) && std::isfinite(v) && v > 0.0f) {
    rv.detailLevel = v;
    rv.detailLevelI = int32_t(v);
  }
  MirrorInt("Dev/RendVol/LOD debug mode", rv.lodDebugMode);
  MirrorFloat("Dev/RendVol/LOD debug col amount", rv.lodDebugColAmount);
  MirrorInt("Dev/RendVol/Lit Faces Mode", rv.litFacesMode);
  // Geometry compile stays off only where the renderer can take compiled buffers.
  const bool capable = renderer.geometrySwitches.nonLegacy != 0;
  if (Mirror("Dev/RendVol/Geom Buffer Hint", rv.geomBufferHint ? 1.0f : 0.0f, v)) {
    rv.geomBufferHint = v > 0.0f;
    rv.geomCompileVA = (rv.geomCompileVA == 0 && capable) ? 0 : 1;
  }
  if (Mirror("Dev/RendVol/Geom Compile VA", rv.geomBufferHint ? 1.0f : 0.0f, v)) {
    rv.geomBufferHint = v > 0.0f || rv.geomBufferHint;
    rv.geomCompileVA = (v <= 0.0f || !capable) ? 1 : 0;
  }
  if (Mirror("Dev/RendVol/Motion Blur FrmCnt", float(std::max(rv.motionBlurFrames, 1)), v) && std::isfinite(v))
    rv.motionBlurFrames = std::max(int32_t(v), 1);
  MirrorBit("Dev/RendVol/Perspective Quality", rv.quality, 1);
  MirrorBit("Dev/RendVol/Texel Quality", rv.quality, 0);
  MirrorInt("Dev/RendVol/Quad Const Col Dim", rv.quadConstColDim);
  MirrorInt("Dev/RendVol/Semi Dyn AO", rv.semiDynAO);
  MirrorInt("Dev/RendVol/Semi Dyn AO dbg", rv.semiDynAODebug);

  if (Mirror("Dev/Lighting/SkyIBL/Enabled", skyIblEnabled ? 1.0f : 0.0f, v)) skyIblEnabled = v > 0.5f;
  render::SceneUniformBlock& uniforms = render::PreRender::Get().scenePassState.sceneUniforms;
  MirrorFloat("Dev/Lighting/SkyIBL/SkyGain", uniforms.skyIBL.x);
  MirrorFloat("Dev/Lighting/SkyIBL/SunGain", uniforms.skyIBL.y);
  MirrorFloat("Dev/Lighting/SkyIBL/Gamma", uniforms.skyIBL.z);
  MirrorFloat("Dev/Lighting/SkyIBL/SunSharpness", uniforms.skyIBL.w);

  // Read every frame: the registry is their only source once the object has published them.
  const float prepareMs = KELog::GetValue("DevRend/RAPrepareMs", 0.0f);
  if (std::isfinite(prepareMs) && std::fabs(prepareMs) < 1e9f) raPrepareUs = int64_t(prepareMs) * 1000;
  const float compileMax = KELog::GetValue("DevRend/RACompileNodesMax", 0.0f);
  if (std::isfinite(compileMax) && std::fabs(compileMax) < 2e9f) raCompileNodesMax = int32_t(compileMax);

  if (Mirror("DevRend/Reload Geometry", 0.0f, v)) {
    KELog::SetValue("DevRend/Reload Geometry", 0.0f);
    ++geometryReloads;
    const uint64_t masks[2] = {~uint64_t(0), ~uint64_t(0)};
    renderer.InvalidateEntityData(KmAabbI{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX}, 0, masks,
                                  0, false);
  }
  if (Mirror("DevRend/Z-Near", rv.nearDist / 8192.0f, v) && std::isfinite(v)) SetDepthRange(rv, v * 8192.0f, rv.farDist);
  if (Mirror("DevRend/Z-Far", rv.farDist / 8192.0f, v) && std::isfinite(v)) SetDepthRange(rv, rv.nearDist, v * 8192.0f);
  KELog::SetValue("DevRend/Aspect Ratio",
                  float(rv.viewportWidth) / float(rv.viewportHeight < 2 ? 1 : rv.viewportHeight));
  MirrorBits("DevRend/Stereo Mode", rv.stereoEntries[0].flags, 0, 2);

  // Foveation: the per-preset keys address the preset selected when this pass starts.
  KERendVolume::FoveatedSettings& fove = rv.foveated;
  const uint32_t preset = fove.mode;
  MirrorInt("DevRend/Fove/Predef", fove.mode);
  if (fove.mode > 3) fove.mode = preset <= 3 ? preset : 0;
  if (preset <= 3) {
    KERendVolume::FoveatedSettings::Level& level = fove.levels[preset];
    MirrorBits("DevRend/Fove/Mode", level.flags, 0, 2);
    MirrorBits("DevRend/Fove/Gaze Ray Dir", level.flags, 2, 2);
    MirrorBits("DevRend/Fove/Blur Mode", level.flags, 4, 2);
    MirrorFloat("DevRend/Fove/Area[%w]", level.values[0]);
    MirrorFloat("DevRend/Fove/Periphery Bias", level.values[1]);
    MirrorFloat("DevRend/Fove/Periphery d-LOD", level.values[2]);
    MirrorFloat("DevRend/Fove/Map Samples", level.values[3]);
    MirrorFloat("DevRend/Fove/Map Density Pow", level.values[4]);
  }
  // Display only: how much of the depth-of-field range the in-focus width covers.
  Mirror("DevRend/Fove/DoF Coverage", rv.dofWidth * 100.0f / std::max(rv.dofRange, 0.001f), v);
  if (Mirror("DevRend/Fove/Debug Mode", (fove.debug & 7u) ? 1.0f : 0.0f, v) && std::isfinite(v))
    fove.debug = (fove.debug & ~7u) | (uint32_t(int64_t(v)) & 7u);
  vrGazeValid = false;
  VR* vr = vrDevice.Device();
  if (vr && vr->IsFeatureSupported(VRFeature::EyeTracking)) {
    const VRPose& gaze = vr->GetEyeGazePose();
    if (gaze.valid) {
      vrGazeDirection = {gaze.matrix(2, 0), gaze.matrix(2, 1), gaze.matrix(2, 2)};
      vrGazeValid = true;
    }
  }
  if (vr && preset <= 3 && (fove.levels[preset].flags & 3u) != 0)
    PushGazeRecord(renderer, rv, (fove.levels[preset].flags >> 2) & 3u, vrGazeValid, vrGazeDirection);

  Mirror("DevRend/KEVV/Playback speed", 100.0f, v);
  Mirror("DevRend/KEVV/Paused", 0.0f, v);
  MirrorInt("DevRend/KEVV/Debug Mask", renderer.debugDrawFlags);

  // The renderer clock moves every frame: offering it as the current value would take the
  // registered (last frame's) value back each frame and stop the clock. Publish it, and
  // take over only a value a panel wrote since the last publication.
  {
    const float registered = KELog::GetValue("Frame Idx", frameIdxPublished);
    if (frameIdxKnown && registered != frameIdxPublished && std::isfinite(registered) && registered >= 0.0f &&
        registered < 9.2e18f)
      renderer.frameInfo.frameTime = uint64_t(int64_t(registered));
    frameIdxPublished = float(int64_t(renderer.frameInfo.frameTime));
    frameIdxKnown = true;
    KELog::SetValue("Frame Idx", frameIdxPublished);
  }

  MirrorSwitchIsOne("Dev/RAPrep/ShowNodePrioListSizes", renderer.showNodePrioListSizes);
  MirrorSwitchIsOne("Dev/RAPrep/DepthBucketAffinityColor", renderer.depthBucketAffinityColor);
  MirrorSwitchIsOne("Dev/RAPrep/ShowShadowMapsFrustums", renderer.showShadowMapsFrustums);
  MirrorInt("Dev/RAPrep/ShowShadowSubpassRAIndex", renderer.showShadowSubpassRAIndex);

  // The panel's two keys make the whole debug word.
  uint32_t& cd = renderer.cdLogSettings.debugFlags;
  cd = (KELog::GetValue("Dev/Collisions/VVCDDebugLines", 0.0f) != 0.0f ? 0x39u : 0u) |
       (KELog::GetValue("Dev/Collisions/PrintVVCDResult", 0.0f) != 0.0f ? 0x40u : 0u);

  static double sShadowsSummaryTime = SteadySeconds() - 0.3;
  const double now = SteadySeconds();
  if (now - sShadowsSummaryTime >= 0.3) {
    sShadowsSummaryTime = now;
    // The shell's record of the cascade map it applied last.
    const ShadowStatistics& stats = GetShadowStatistics();
    KELog::SetText("Renderer/Shadows/Summary",
                   fmt::format("Shadows:\nEnabled:{}\nQuality:{}\nMaps:{}\nVoxel/Texel:{:.2f}\nMap Size:{}",
                               stats.enabled, stats.quality, stats.maps, stats.voxelsPerTexel, stats.mapSize));
  }

  // The scan phase's per-entity costs for the statistics display.
  static double sScanSummaryTime = -1.0; // the first call publishes
  if (sScanSummaryTime < 0.0 || now - sScanSummaryTime >= 1.0) {
    sScanSummaryTime = now;
    std::string costs;
    renderer.PrintEntityCosts(costs);
    KELog::SetText("Renderer/ScanPhaseSummary", costs);
  }
}

} // namespace ke::studio
