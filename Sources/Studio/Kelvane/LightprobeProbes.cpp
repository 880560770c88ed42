// The light-probe agent's texture side: the built-in light-probe texture asset, the probe
// slots carved from it, the two default probes traced and reconstructed by the light-probe
// compiler, and their upload through the agent's staging images.
#include "LightprobeAgent.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Guid.h"
#include "Core/Image/Image.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "LegacyGraphics/LProbeTexture.h"
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Textures/LightProbeTexture.h"
#include "kmRendScene/kmRendSampleFormats.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

// Fills the seam with lambdas that capture nothing, which is what lets them convert to plain
// function pointers. The tracing entry also turns the params reference into the address
// RaytraceLProbe takes. The darkening function is stored directly, so its signature has to match
// the seam's pointer type exactly.
LProbeCompilerSeam LProbeCompilerSeam::CompilerEntries()
{
  LProbeCompilerSeam seam;
  seam.raytrace = [](const int32_t position[3], uint32_t level, uint32_t* block, int32_t res, uint32_t flags,
                     const int32_t origin[3], const LProbeTraceParams& params) {
    return _LProbeCompiler::RaytraceLProbe(position, level, block, res, flags, origin, &params);
  };
  seam.reconstructSpec = [](uint32_t* block, int32_t res, bool noDiffuse, uint32_t flags, const int32_t position[3],
                            uint32_t level, bool keepInner) {
    _LProbeCompiler::ReconstructSpecLProbe(block, res, noDiffuse, flags, position, level, keepInner);
  };
  seam.reconstructDiff = [](uint32_t* diffuse, int32_t diffuseRes, const uint32_t* specular, int32_t specularRes,
                            uint32_t flags, const int32_t position[3], uint32_t level) {
    _LProbeCompiler::ReconstructDiffLProbe(diffuse, diffuseRes, specular, specularRes, flags, position, level);
  };
  seam.darkenBottom = &_LProbeCompiler::DarkenSpecLProbeBottom;
  return seam;
}

// The table is filled on the first call and handed out as a mutable reference, so an entry
// replaced or set to null here takes effect at the next PrepareDefaultLProbes.
LProbeCompilerSeam& LProbeCompilerSeam::Get()
{
  static LProbeCompilerSeam sSeam = CompilerEntries();
  return sSeam;
}

namespace ke::studio {

namespace {

// GL_RGB10_A2: the split is told this format whatever the texture's own.
constexpr uint32_t kProbeInternalFormat = 0x8059;
// The level exponent the default probes are traced and reconstructed at.
constexpr uint32_t kDefaultProbeLevel = 13;

// Writes one red line and puts the stream back to grey, so that the colour does not carry over to
// whatever is logged next.
void ErrorLine(const std::string& text)
{
  gLog.SetAttr(KM_ATTR_RED) << text.c_str();
  gLog.SetAttr(KM_ATTR_GREY);
}

struct TextureAsset
{
  std::mutex mutex;
  // Tells a search that found nothing from one not made yet; a missing asset is therefore not
  // searched for on every call. The mutex guards this flag and the reference together.
  bool lookedUp = false;
  AssetPtr asset;
};
TextureAsset& BuiltinTextureAsset()
{
  // Allocated and never deleted, so neither the mutex nor the asset reference is torn down while
  // other static objects are being destroyed at exit.
  static TextureAsset* sAsset = new TextureAsset; // the process keeps its reference
  return *sAsset;
}

// Names the formats SetUpLightprobeManagement accepts; a format added to its test needs a name
// here too, or the log will call it unsuitable.
const char* FormatName(PixelFormat format)
{
  switch (format) {
  case PixelFormat::RGBA8888: return "RGBA8888";
  case PixelFormat::RGB10A2: return "RGB10A2";
  default: return "*unsuitable_format*";
  }
}

} // namespace

// GenerateLFDataFromImage reads mCount == 0 in this object as not split yet and then calls
// SetUpLightprobeManagement.
_LProbeTexture& LightprobeAgent::ProbeTexture()
{
  static _LProbeTexture sTexture;
  return sTexture;
}

// Only the search runs under the lock; loading happens after it is released. The holder's
// reference keeps the asset alive for the raw pointer used here, and the pointer returned does not
// own the texture.
render::LightProbeTexture* LightprobeAgent::GetLightProbeTexture()
{
  TextureAsset& holder = BuiltinTextureAsset();
  Asset* asset = nullptr;
  {
    std::lock_guard<std::mutex> lock(holder.mutex);
    if (!holder.lookedUp) {
      // Set before the search, so a miss is remembered as well.
      holder.lookedUp = true;
      holder.asset = Assets::Get().FindAssetById(Guid::FromString(kLightProbeTextureId));
    }
    asset = holder.asset.get();
  }
  if (!asset) return nullptr;
  if (!asset->mResource.HasValue()) asset->Load();
  // Checked after the load attempt: a failed load leaves no value, and a resource of another type
  // must not reach the typed cast below.
  if (asset->mResource.GetType() != KETYPE_LightProbeTexture || !asset->mResource.HasValue()) return nullptr;
  return asset->mResource.AsRef<render::LightProbeTexture>().get();
}

void LightprobeAgent::ForgetLightProbeTextureAsset()
{
  TextureAsset& holder = BuiltinTextureAsset();
  std::lock_guard<std::mutex> lock(holder.mutex);
  holder.lookedUp = false;
  holder.asset.reset();
}

int32_t LightprobeAgent::SetUpLightprobeManagement()
{
  render::LightProbeTexture* texture = GetLightProbeTexture();
  if (!texture) {
    ErrorLine("Light probe texture not pre-initialized, cannot continue.\n");
    return -1;
  }
  // Storage has to exist before the description is queried, because the size and format that
  // decide the split are read back from the texture itself.
  if (!texture->storageCreated) texture->CreateStorage();
  render::TextureDescription info;
  if (!render::PreRender::Get().GetTextureDesc(texture->texture, info)) {
    KE_LOG_ERROR("LightprobeAgent::SetUpLightprobeManagement: the light probe texture has no storage ({})", -1);
    return -1;
  }
  const int32_t w = int32_t(info.width), h = int32_t(info.height), d = int32_t(info.depth);
  const std::string name = FormatName(info.format);
  const std::string size = std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(d);
  const bool usable = info.format == PixelFormat::RGBA8888 || info.format == PixelFormat::RGB10A2;
  // The shortest side decides, so 64x64x3 is refused although two sides are ample.
  if (std::min(w, std::min(h, d)) >= 4 && usable) {
    gLog << ("Setting up light probes management; Queried light probe texture is " + size + " of " + name +
             " texels.\n")
                .c_str();
    KE_LOG_INFO("Setting up light probes management; Queried light probe texture is {}x{}x{} of {} texels", w, h, d,
                name);
    // This set is dropped on return; the slots that last are those written through the
    // ProbeTexture pointer.
    LightProbeSet set;
    return SplitLightProbes(set, &ProbeTexture(), w, h, d, kProbeInternalFormat, nullptr);
  }
  ErrorLine("Error: Invalid or unsuitable light probe texture pre-initialized with " + size + " of " + name +
            " texels.\n");
  KE_LOG_ERROR("Invalid or unsuitable light probe texture pre-initialized with {}x{}x{} of {} texels", w, h, d, name);
  return -1;
}

// Works on blocks in memory and touches the texture only at the end, so a failed allocation, a
// missing compiler entry or a refused trace returns -1 with the old texels in place. The order is
// trace, reconstruct specular, derive diffuse, darken, upload.
int32_t LightprobeAgent::PrepareDefaultLProbes(const int32_t position[3], _LProbeTexture& texture, uint32_t traceFlags,
                                               const LProbeTraceParams& params)
{
  const _LProbeDefaults defaults = _LProbeCompiler::AllocDefaultLProbes(texture);
  // Gives up only when both slots are missing; with one of them the work goes on and the upload of
  // the other is skipped below.
  if (defaults.specular < 0 && defaults.diffuse < 0) {
    ErrorLine("Error: Failed to prepare default LProbes.\n");
    return -1;
  }
  // A diffuse resolution of 0 means there is no separate diffuse probe: its block is empty, its
  // steps are skipped and the specular reconstruction is told so.
  const int32_t s = texture.mSpecularDefault.mRes, r = texture.mDiffuseDefault.mRes;
  const LProbeCompilerSeam& compiler = LProbeCompilerSeam::Get();
  if (!compiler.raytrace || !compiler.reconstructSpec || !compiler.reconstructDiff || !compiler.darkenBottom) {
    KE_LOG_WARN("LightprobeAgent::PrepareDefaultLProbes: no light-probe compiler without the ray tracer; the default "
                "probes keep their texels ({})",
                -1);
    return -1;
  }
  // Both blocks start zeroed, one word per texel: a resolution of 8 takes 512 words.
  std::vector<uint32_t> specular(size_t(s) * size_t(s) * size_t(s)), diffuse(size_t(r) * size_t(r) * size_t(r));
  if (compiler.raytrace(position, kDefaultProbeLevel, specular.data(), s, traceFlags, position, params) < 0) {
    KE_LOG_WARN("LightprobeAgent::PrepareDefaultLProbes: tracing the specular probe failed; nothing is uploaded ({})",
                -1);
    return -1;
  }
  compiler.reconstructSpec(specular.data(), s, r == 0, traceFlags, position, kDefaultProbeLevel, false);
  // The diffuse probe is derived before the darkening below, so the bottom settings affect the
  // specular probe alone. Moving this step down would darken the diffuse light too.
  if (r != 0)
    compiler.reconstructDiff(diffuse.data(), r, specular.data(), s, traceFlags, position, kDefaultProbeLevel);
  const SkyState& sky = Sky();
  // A lightness of exactly 1 skips the darkening, whatever the exponent is.
  if (sky.mBottomReflLightness != 1.0f) {
    KE_LOG_INFO("LightprobeAgent::PrepareDefaultLProbes: Darkening the bottom part of the specular lightprobe with "
                "mBottomReflLightness={} and mBottomReflLightnessIpExp={}",
                sky.mBottomReflLightness, sky.mBottomReflLightnessIpExp);
    compiler.darkenBottom(specular.data(), s, sky.mBottomReflLightness, sky.mBottomReflLightnessIpExp);
    // Darkening changed the block, so it is reconstructed again, this time with keepInner set.
    compiler.reconstructSpec(specular.data(), s, r == 0, traceFlags, position, kDefaultProbeLevel, true);
  }
  if (s != 0 && defaults.specular >= 0) UploadLProbeToTexture(texture, defaults.specular, specular.data(), s);
  // When both defaults share one slot, a second upload would overwrite the specular texels just
  // written.
  if (r != 0 && defaults.diffuse >= 0 && defaults.diffuse != defaults.specular)
    UploadLProbeToTexture(texture, defaults.diffuse, diffuse.data(), r);
  return 0;
}

bool LightprobeAgent::UploadLProbeToTexture(_LProbeTexture& texture, int32_t probeIndex, const uint32_t* texels,
                                            int32_t res)
{
  // Tested first, because the record is read by this index straight afterwards.
  if (!texture.IsValidIndex(probeIndex)) {
    KE_LOG_ERROR("LightprobeAgent::UploadLProbeToTexture: no probe {} among {}", probeIndex, texture.mCount);
    return false;
  }
  const _LProbeRec& rec = texture.mRecords[probeIndex];
  // Resolutions 5, 6 and 9 have staging images but are refused here. The error is printed once per
  // process, not once per resolution.
  if ((res != 3 && res != 4 && res != 7 && res != 8) || !texels) {
    static bool sReported = false;
    if (!sReported) {
      sReported = true;
      ErrorLine("Error: LightprobeAgent::UploadLProbeToTexture: Can't upload a LP with lpRes=" + std::to_string(res) +
                " to texture.\n");
    }
    return false;
  }
  // The image is shared by all uploads of this resolution, and each upload overwrites its texels.
  Image& staging = *mStagingByRes[res];
  uint8_t* out = staging.levels[0].data;
  const size_t count = size_t(res) * size_t(res) * size_t(res);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t w = texels[i];
    // Each word holds three 10-bit channels from the top down and 2 bits of alpha at the bottom.
    // The shifts keep the upper 8 bits of each channel, and alpha moves to the top of its byte, so
    // 3 becomes 192 rather than 255. For example 0xFFC00003 is stored as 255, 0, 0, 192.
    out[i * 4 + 0] = uint8_t(w >> 24);
    out[i * 4 + 1] = uint8_t(w >> 14);
    out[i * 4 + 2] = uint8_t(w >> 4);
    out[i * 4 + 3] = uint8_t((w & 3u) << 6);
  }
  render::LightProbeTexture* target = GetLightProbeTexture();
  // A missing texture and a refused update take the same failure path below.
  if (target && target->UpdateByImage(&staging, rec.mX, rec.mY, rec.mZ)) {
    // At most two lines per window; a window opens with the first success 60 s after the last one opened.
    static double sWindowStart = -1.0e300;
    static int32_t sInWindow = 0;
    const double now = ScopeTimeGuard::Now();
    if (now - sWindowStart >= 60.0) {
      sWindowStart = now;
      sInWindow = 0;
    }
    if (sInWindow++ < 2)
      gLog << ("LightprobeAgent::UploadLProbeToTexture: Successfully uploaded LP (Image) with lpRes=" +
               std::to_string(res) + " to texture.\n")
                  .c_str();
    return true;
  }
  static bool sFailReported = false;
  if (!sFailReported) {
    sFailReported = true;
    ErrorLine("Error: LightprobeAgent::UploadLProbeToTexture: Failed to upload LP (Image) with lpRes=" +
              std::to_string(res) + " to texture.\n");
  }
  return false;
}

} // namespace ke::studio
