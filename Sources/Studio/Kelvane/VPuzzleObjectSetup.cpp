// The voxel object's construction from the command line (built-in materials,
// diagnostics, camera options, preparation windows, the player bubble, the developer
// values it publishes), the renderer cameras it can hand over and its GPU memory report.
#include "VPuzzleObject.h"

#include "Core/Image/Image.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "km_t/TLogStream.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>

namespace ke::studio {

// The constructor turns command-line options into fields that the camera choice and the per-frame
// update read later, and publishes a few values to the registry. The camera setup writes the
// process-wide render view and renderer instead of returning a camera, taking its pose from the
// object's own fields; the preset variant fills those fields first and then runs the same setup.
// The memory report adds into maps owned by the caller and moves this object's GPU share out of
// the 2D totals, so those totals have to be entered before it runs.
const Guid VPuzzleObject::kBaseMaterialId{0x1F1601E0767D41D0ull, 0xE65DEEB15C31A4F0ull};
const Guid VPuzzleObject::kAuxMaterialId{0x757B74B1C4408C1Dull, 0x0A91FA9008866AE4ull};
const Guid VPuzzleObject::kShadowMaterialId{0xA958EE22975D0FB2ull, 0x619765C5141AE015ull};
const Guid VPuzzleObject::kIntersectionMaterialId{0x58183C45B29926F3ull, 0xA9DAF48EE279FC40ull};
const Guid VPuzzleObject::kSkyIblMaterialId{0xBE8B7207C3DDCA1Full, 0x53B9C9DB08C941B0ull};

namespace {

// A present option without a usable number counts as 1.
bool Switch(const CommandLine* cmd, const char* name)
{
  // Tested first because the default of 1 on the next line would otherwise turn an absent option
  // on.
  if (!cmd || !cmd->FindOption(name)) return false;
  return cmd->GetOptionInt(name, 1) != 0;
}

// The result is 64-bit so that callers can scale milliseconds to microseconds: 3,000,000 ms times
// 1000 is 3,000,000,000, which no longer fits in 32 bits.
int64_t IntOption(const CommandLine* cmd, const char* name, int32_t def)
{
  return cmd ? cmd->GetOptionInt(name, def) : def;
}

float FloatOption(const CommandLine* cmd, const char* name, float def)
{
  return cmd ? cmd->GetOptionFloat(name, def) : def;
}

} // namespace

VPuzzleObject::VPuzzleObject(const CommandLine* cmd, bool nullRenderer)
    : SceneRenderObject("VPuzzleObject", render::GetMaterialAsset(kBaseMaterialId))
{
  nullRendererInUse = nullRenderer;
  // Seconds on the steady clock, so a change of the wall clock cannot move the starting point.
  stopwatchStart =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const float tint[4] = {0.8f, 1.0f, 8.0f, 1.0f};
  std::memcpy(intersectionTint, tint, sizeof tint);
  auxMaterial = render::GetMaterialAsset(kAuxMaterialId);
  shadowMaterial = render::GetMaterialAsset(kShadowMaterialId);
  intersectionMaterial = render::GetMaterialAsset(kIntersectionMaterialId);
  skyIblMaterial = render::GetMaterialAsset(kSkyIblMaterialId);
  currentMaterial = material;

  skipVoxelDraws = cmd && cmd->HasOption("diag-skip-voxel-draws");
  skipShadowPasses = cmd && cmd->HasOption("diag-skip-shadow-passes");
  if (skipVoxelDraws || skipShadowPasses)
    KE_LOG_INFO("VPuzzleObject: diagnostics - skip voxel draws {}, skip shadow passes {}", skipVoxelDraws,
                skipShadowPasses);

  const bool dummyOption = Switch(cmd, "dummy-kevvrend-cam");
  enforceContextCamera = Switch(cmd, "enforce-use-context-cam");
  cameraFromClient = Switch(cmd, "dummy-kevvrend-cam-by-client");
  cameraPreset = int32_t(IntOption(cmd, "dummy-kevvrend-cam-preset", 0));
  // Enforcing the context camera overrides every reason for the dummy one, the null renderer
  // included. Preset 0 means none, so a negative number also selects the dummy camera. The
  // by-client switch alone does not.
  dummyCameraInUse = !enforceContextCamera && (nullRenderer || dummyOption || cameraPreset != 0);
  if (dummyCameraInUse) {
    const char* reason = nullRenderer ? "Null-renderer used"
                                      : "dummy camera enforced via '--dummy-kevvrend-cam' or "
                                        "'--dummy-kevvrend-cam-preset' cmdline arg";
    KE_LOG_INFO("Dummy kevv_rend camera used because {}", reason);
    gLog << "Using dummy kevv_rend camera because " << reason << "\n";
  } else {
    KE_LOG_INFO("Dummy kevv_rend camera not used");
    gLog << "Dummy kevv_rend camera not used\n";
  }

  // A negative value stands for "not given": the default of -1 becomes -1000, so the older option
  // name is tried next and finally 50000 µs, which is 50 ms. An explicit 0 is kept as a window of
  // zero.
  raPrepareUs = IntOption(cmd, "ra-prepare-ms", -1) * 1000;
  if (raPrepareUs < 0) raPrepareUs = IntOption(cmd, "ra-compile-ms", -1) * 1000;
  if (raPrepareUs < 0) raPrepareUs = 50000;
  raPrepareDynCamUs = IntOption(cmd, "ra-prepare-dyn-cam-ms", 8) * 1000;
  raCompileNodesMax = int32_t(IntOption(cmd, "ra-compile-nodes-max", 50));
  kevvLoadNodesMax = int32_t(IntOption(cmd, "kevv-load-nodes-max", 1000));
  bubbleCapsuleRadius = FloatOption(cmd, "player-lod-bubble-capsule-radius", 0.0f);
  bubbleCapsuleHeight = FloatOption(cmd, "player-lod-bubble-capsule-height", 0.0f);
  bubbleMaxVoxelSize = FloatOption(cmd, "player-lod-bubble-max-voxel-size", 0.15f);

  // Published after the fallbacks, so the registry shows the window in effect, converted back to
  // milliseconds: 50000 µs appears as 50.
  KELog::SetValue("DevRend/RAPrepareMs", float(raPrepareUs) / 1000.0f);
  KELog::SetValue("DevRend/RACompileNodesMax", float(raCompileNodesMax));
  KELog::SetValue("Dev/RAPrep/ShowShadowSubpassRAIndex", -1.0f);
  KELog::SetValue("Dev/Phys/Phys/ShowCDPrimitivesDetail", 1.0f);
}

// Each threshold lies midway between neighbouring factors, so a slightly inexact scale still gets
// the nearest label: 1.9 gives "2x2" and 1.6 gives "1.5". The tests must run from the largest
// down, since the first match wins. Below 1.25, or for a NaN, the label is empty.
const char* VPuzzleObject::SupersamplingLabel(float s)
{
  if (s >= 3.5f) return "4x4";
  if (s >= 2.5f) return "3x3";
  if (s >= 1.75f) return "2x2";
  if (s >= 1.25f) return "1.5";
  return "";
}

void VPuzzleObject::SetupDummyCamera()
{
  KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  KERendVolume::_KEVVRenderer& r = KERendVolume::KevvRenderer();
  // The render view and the renderer each hold a viewport size, and both must be given the same
  // one.
  rv.viewportWidth = 1280;
  rv.viewportHeight = 720;
  r.viewportSize[0] = 1280;
  r.viewportSize[1] = 720;
  rv.scaleCode = 0; // no supersampling
  std::memcpy(rv.eulerAngles, cameraAngles, sizeof cameraAngles);
  std::memcpy(rv.position, cameraPos, sizeof cameraPos);
  // This is 1280 / 720 written out, so it has to change together with the viewport size above.
  const float aspect = 1.7777778f;
  rv.SetFov(60.0f, aspect, true);
  // A value too close to zero is replaced by 1, so the result is 1 rather than infinity. The fixed
  // distances below never reach that case.
  const auto reciprocal = [](float v) { return 1.0f / (std::fabs(v) < 1e-10f ? 1.0f : v); };
  rv.nearDist = 819.2f;
  rv.farDist = 8388608.0f;
  rv.invNear = reciprocal(rv.nearDist);
  rv.invFar = reciprocal(rv.farDist);
  rv.depthRange = rv.farDist - rv.nearDist;
  rv.invDepthRange = reciprocal(rv.depthRange);
  rv.SetCameraInfo(true, aspect, nullptr);
}

// The preset overwrites the object's own pose for good: the previous position and angles are not
// kept, and later calls of SetupDummyCamera use the preset too.
void VPuzzleObject::SetupPresetCamera()
{
  std::memcpy(cameraPos, presetCameraPos, sizeof cameraPos);
  std::memcpy(cameraAngles, presetCameraAngles, sizeof cameraAngles);
  SetupDummyCamera();
}

// Everything is added to what the maps already hold, so several objects can report into the same
// maps, but calling this twice for one object counts it twice.
void VPuzzleObject::GetGPUResourceUsage(std::map<std::string, uint64_t>& bytes, std::map<std::string, uint64_t>& counts)
{
  uint64_t host = helperTSegmImage ? helperTSegmImage->GetDataSize() : 0;
  for (const auto& t : textures)
    if (t) host += t->GetMemoryFootprint();
  bytes["VPuzzle Textures"] += host;
  counts["VPuzzle Textures"] += textures.size();
  bytes["GPU VPuzzle GElm Buffer"] += geometryBuffer ? geometryBuffer->GetSizeInBytes() : 0;

  // A texture counts as live when its handle is valid and the pre-render can still describe it.
  // The description serves only as that test; the size comes from the texture itself.
  uint64_t gpu = 0, live = 0;
  render::PreRender& pre = render::PreRender::Get();
  for (const auto& t : textures) {
    if (!t || !t->handle.IsValid()) continue;
    render::TextureDescription d;
    if (!pre.GetTextureDesc(t->handle, d)) continue;
    gpu += t->gpuByteSize;
    ++live;
  }
  // Leaves before the lines below would create zero entries in the maps. Live textures with a size
  // of 0 are still reported through their count.
  if (gpu == 0 && live == 0) return;
  bytes["GPU Textures (VPuzzle)"] += gpu;
  counts["GPU Textures (VPuzzle)"] += live;
  // Taken out of the 2D total that already counted them, never below zero.
  if (auto it = bytes.find("GPU Textures (2D)"); it != bytes.end()) it->second -= std::min(it->second, gpu);
  // The lookup uses find so that a missing 2D entry is not created. The values are unsigned:
  // taking 5 from 3 would wrap to a huge number, while the minimum takes 3 and leaves 0.
  if (auto it = counts.find("GPU Textures (2D)"); it != counts.end()) it->second -= std::min(it->second, live);
}

} // namespace ke::studio
