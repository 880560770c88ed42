// The renderer's set-up on the client side, the VRAM budget and its textures and geometry
// buffer, and the storage's release and reallocation when the server's texel format
// differs from the allocated one.
#include "VoxelFirstScene.h"

#include "FirstSceneDebugSink.h"
#include "KmStreaming.h"
#include "VPuzzleObject.h"
#include "kmLegacyScene/VmScene.h"

#include "Core/Image/Image.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendLegacyRecords.h"
#include "kmRendScene/kmRendSampleFormats.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/TLogStream.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <utility>

using KERendVolume::KevvRenderer;
using KERendVolume::RenderContext;

namespace ke::studio {

namespace {

// This is 67,108,864 texels. The first factor is widened so that the sizes derived from it stay in
// 64 bits.
constexpr uint64_t kTextureTexels = uint64_t(8192) * 8192;

std::string Thousands(uint64_t v)
{
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in front of a digit when the number of digits left is a multiple of three. For
    // 1234567 that is at positions 1 and 4, giving 1,234,567; the test of i keeps 123 from
    // starting with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The leading space belongs to the text, as it is appended directly to a number.
const char* AdapterText(bool nullAdapter) { return nullAdapter ? " of dummy (null graphics adapter!)" : " of VRAM"; }

// The format and the bits per texel below are two views of the same method number and have to
// agree, since sizes are computed from one and storage is made with the other.
PixelFormat TSegmPixelFormat(uint32_t method)
{
  switch (method) {
  case 1: return PixelFormat::DXT1_with_ALPHA;
  case 2: return PixelFormat::UInt32;
  case 3: return PixelFormat::ETC2_RGBA_PUNCHTHROUGH_ALPHA;
  default: return PixelFormat::RGBA8888;
  }
}

// Methods 1 and 3 are block-compressed at 4 bits per texel; the other two formats take 32.
uint32_t TSegmBitsPerTexel(uint32_t method) { return method == 1 || method == 3 ? 4 : 32; }

const char* MaterialText(uint32_t method)
{
  switch (method) {
  case 0: return "Adding tsegm-method-material for RGBA8888 texture #";
  case 2: return "Adding tsegm-method-material for Float32 (KE_PBR_FMT0) texture #";
  default: return "Adding tsegm-method-material for DXT1 texture #";
  }
}

} // namespace

uint64_t VoxelFirstScene::GetSizeOptionMiB(const char* name, uint64_t defaultValue) const
{
  const CommandLine* cmd = GetCommandLine();
  const std::string* text = cmd ? cmd->FindOption(name) : nullptr;
  if (!text) return defaultValue;
  // The number is parsed first, but counts only if the raw text passes the digit test.
  const uint64_t value = cmd->GetOptionUInt64(name, 0);
  // The text may hold digits only, so "-5", "1e3" and an empty value fall back to the default with
  // a warning. A plain 0 is accepted and returned; AllocVRAMResources reads it as no option given.
  const bool digits = !text->empty() && text->find_first_not_of("0123456789") == std::string::npos;
  if (!digits || value > kMaxSizeOptionMiB) {
    KE_LOG_WARN("VoxelFirstScene::GetSizeOptionMiB: option {} out of range ('{}'); using {}", name, *text,
                defaultValue);
    return defaultValue;
  }
  return value;
}

void ApplyCommandLineRenderFlags(const CommandLine& cmd, bool serverApp)
{
  KERendVolume::_KmRendVScene& rv = RenderContext();
  const bool pbr = cmd.HasOption("pbr"), grouping = cmd.HasOption("kevvrend-ra-sibling-grouping");
  // A server sets both modes in any case, so leaving an option out turns it off. A client writes a
  // mode only when its option is present and otherwise keeps what the render view holds.
  if (serverApp || pbr) rv.pbrMode = pbr ? 1u : 0u;
  if (serverApp || grouping) rv.raGroupingMode = uint32_t(cmd.GetOptionInt("kevvrend-ra-sibling-grouping", 0));
}

// ---- renderer set-up

void VoxelFirstScene::InitVolumeRenderer(bool fullBudget, bool allocateVRAM)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 3.0;
  guard.throttle = &sThrottle;
  guard.info = "InitVolumeRenderer";
  KERendVolume::_KEVVRenderer& renderer = KevvRenderer();
  // The renderer is initialised before the debug sink and the normals are set up, and before any
  // storage is allocated.
  renderer.Init(&RenderContext(), 0);
  auto sink = std::make_unique<FirstSceneDebugSink>(this);
  // The raw pointer is taken before ownership moves to the renderer below. It stays valid only as
  // long as the renderer keeps this sink.
  mLineHook = sink.get();
  FirstSceneDebugDraw::Install(mLineHook);
  renderer.SetDebugDraw(std::move(sink));
  KE_LOG_INFO("InitHUNormalsLUT");
  // The table data is static, so it stays in place after this call for whoever still refers to it.
  static _TSegmMethodData::_ShaderSharedData sShared;
  // The R-atom shaders read the HU normals from a texture, not a uniform block: the table
  // may take the largest subset the maps are built for (2^14 normals of 4 bytes).
  sShared.inputSize = 16384 * 4;
  // This path may name a file that does not exist yet, so the test for a shipped file below is
  // made separately; it decides only which message is logged.
  const FilePath huFile = HUSetFilePath(mSetup);
  if (FindShippedFile(mSetup, kHUSetFile).IsEmpty())
    KE_LOG_WARN("VoxelFirstScene::InitVolumeRenderer: no HU normal set in '{}' or '{}'; {}",
                mSetup.commonAssetsFolder.ToString(), mSetup.appDataFolder.ToString(),
                huFile.IsEmpty() ? std::string("one is generated for this run only")
                                 : "the one generated into '" + huFile.ToString() + "' is used");
  else
    KE_LOG_INFO("VoxelFirstScene::InitVolumeRenderer: HU normal set '{}'", huFile.ToString());
  // The loader takes a C string, so the text is held in a named variable that lives through the
  // call.
  const std::string hu = huFile.ToString();
  static constexpr float kHUDebugBlock[4] = {0.0f, 81920.0f, 0.0f, 40960.0f};
  _TSegmMethodData::_ShaderSharedData::_LoadHUNormalsLUT(sShared, hu.c_str(), true,
                                                         reinterpret_cast<const uint8_t*>(kHUDebugBlock));
  // The selector -1 takes the PBR mode from the render view, so that mode should be settled before
  // this call.
  if (allocateVRAM) AllocVRAMResources(fullBudget, -1);
}

int32_t VoxelFirstScene::InitGPUClientKEVVRenderer()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 1.0;
  guard.throttle = &sThrottle;
  guard.info = "InitGPUClientKEVVRenderer";
  const CommandLine* cmd = GetCommandLine();
  KERendVolume::_KEVVRenderer& renderer = KevvRenderer();
  KERendVolume::_KmRendVScene& rv = RenderContext();
  KmGetLegacyRefs() = {&rv, &KmGetVmScene()};
  // The same detail is stored in the legacy context and, as integer and float, in the render view;
  // the three have to change together.
  const int32_t detail = cmd ? cmd->GetOptionInt("kevvrend-detail", 400) : 400;
  KmRendLegacyContext().SetRenderDetail(detail);
  // The renderer reads its detail from the render view.
  rv.detailLevelI = detail;
  rv.detailLevel = float(detail);
  const float lodColour = cmd ? cmd->GetOptionFloat("kevvrend-lodcol-amount", 0.0f) : 0.0f;
  // Only a positive amount switches the debug mode on. A later AllocTextures sets the amount to
  // 0.25 but leaves the mode, so the option still decides whether the colours are used.
  if (lodColour > 0.0f) {
    rv.lodDebugColAmount = lodColour;
    rv.lodDebugMode = 3;
  }
  // These are the values for a client. InitServerDrawing calls this method and then overwrites
  // some of them, so its order of calls matters.
  renderer.serverStreaming = 0;
  renderer.clientStreaming = 1;
  // The width fills the low 32 bits and the height the high ones. Going through uint32_t first
  // keeps a negative width from spreading its sign into the height.
  const uint64_t viewport = uint64_t(uint32_t(rv.viewportWidth)) | (uint64_t(uint32_t(rv.viewportHeight)) << 32);
  // The two modes are read at this moment, so ApplyCommandLineRenderFlags has to run earlier for
  // its options to take effect here.
  renderer.SetCommonParams(0x20000, 1.7453293f, viewport, (uint64_t(23) << 32) | 17, rv.pbrMode.load(),
                           rv.raGroupingMode.load());
  renderer.freezeRoots = uint8_t(cmd ? cmd->GetOptionInt("fast-entity-root-scan", 1) != 0 : 1);
  renderer.separatePassRALists = uint8_t(cmd ? cmd->GetOptionInt("kevvrend-separate-pass-ra-lists", 1) != 0 : 1);
  // This switch is derived from separatePassRALists and has to follow it.
  renderer.renderPassArr.enabled = renderer.separatePassRALists != 0;
  renderer.comAngularPredictionFactor = cmd ? cmd->GetOptionFloat("kevvrend-rot-com-predict-cf", 0.0f) : 0.0f;
  renderer.angularPredictionFactor = cmd ? cmd->GetOptionFloat("kevvrend-rot-nocom-predict-cf", 1.0f) : 1.0f;
  _KmRendUpdateRecord& update = KmRendUpdateRecord();
  // The reset comes first, since it would undo the flags, limits and factors set after it.
  update.Reset();
  update.SetFlagA(true);
  update.SetLimits(20000.0f, 8000.0f);
  update.SetFlagB(true);
  update.SetFactors(4.0f, 0.2f);
  // View 0 is this client's own camera.
  renderer.clientCameras[0].localCamera = 1;
  renderer.clientIds[0] = KERendVolume::_KEVVRenderer::kLocalClientId;
  return 0;
}

void VoxelFirstScene::InitServerDrawing()
{
  // The storage is allocated at once and with the ordinary budget, not the full one.
  InitVolumeRenderer(false, true);
  InitGPUClientKEVVRenderer();
  // The server reads its own stream files: no client-side streaming.
  KERendVolume::_KEVVRenderer& renderer = KevvRenderer();
  // This and the client id below replace what InitGPUClientKEVVRenderer has just set, so they must
  // stay after that call.
  renderer.clientStreaming = 0;
  // Record 0 is this server's own view: the renderer draws with record 0's camera and
  // render state, so remote clients take the records after it. A server hosting the voxel
  // stream streams from its first frame on.
  kmstreaming::_KmStreaming& streaming = kmstreaming::KmGetStreaming();
  renderer.clientIds[0] = KERendVolume::_KEVVRenderer::kServerClientId;
  renderer.serverStreaming = streaming.HostsServer() ? 1 : 0;
  streaming.mFirstClientCtx = 1;
}

namespace {

// "env-image-type": 0..3 or the map type's name; anything else keeps the sphere.
int32_t MapTypeOption(const CommandLine* cmd)
{
  if (!cmd || !cmd->HasOption("env-image-type")) return 2;
  const std::string text = cmd->GetOptionText("env-image-type", "");
  static const char* const kNames[4] = {"None", "Dome", "Sphere", "Cube"};
  // The name has to match in case: "Cube" and "3" both give 3, while "cube" gets the warning and
  // the sphere.
  for (int32_t i = 0; i < 4; ++i)
    if (text == kNames[i] || text == std::to_string(i)) return i;
  KE_LOG_WARN("VoxelFirstScene::InitPBRLighting: env-image-type '{}' is not 0..3 or a map type name; using Sphere",
              text);
  return 2;
}

} // namespace

void VoxelFirstScene::InitPBRLighting()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 0.5;
  guard.throttle = &sThrottle;
  guard.info = "InitPBRLighting";
  const double t0 = ScopeTimeGuard::Now();
  const CommandLine* cmd = GetCommandLine();
  // Where neither folder holds the sky, the common assets one is asked for: the agent's
  // failure then names the first place looked.
  FilePath defaultSky = FindShippedFile(mSetup, kDefaultSkyFile);
  // The fallback path is known to be missing, so it serves only to be named in an error, unless
  // the option below replaces it.
  if (defaultSky.IsEmpty()) defaultSky = mSetup.commonAssetsFolder.Join(kDefaultSkyFile);
  const std::string path =
      cmd ? cmd->GetPathOption("env-image-pathname", defaultSky).ToString() : defaultSky.ToString();
  const int32_t type = MapTypeOption(cmd);
  const float premultiply = cmd ? cmd->GetOptionFloat("env-image-premultiply", 1.0f) : 1.0f;
  const float gamma = cmd ? cmd->GetOptionFloat("env-image-gamma", 2.2f) : 2.2f;
  const float amplitudeLimit = cmd ? cmd->GetOptionFloat("env-image-to-lp-max", 100.0f) : 100.0f;
  // Without an agent nothing is generated and the voxel object's light settings stay untouched;
  // the closing time message is written either way.
  const bool generated = lightprobeAgent && lightprobeAgent->GenerateLFDataFromImage(
                                                path, type, premultiply, gamma, 0.2f, 0.2f, amplitudeLimit, 0.0f);
  // The grid scale is set here only. Later changes through ChangeServerPBRLightingParams renew the
  // probe parameters but not the scale.
  if (generated && voxelObject) {
    voxelObject->SetLightProbeGridScale();
    voxelObject->SetDefaultLProbeParams();
  }
  gLog << fmt::format("PBR lighting data initialized in {:.3f}s.\n", ScopeTimeGuard::Now() - t0).c_str();
}

bool VoxelFirstScene::OpenReportWindow(double& start, double now, double length)
{
  // A negative start means that no window was opened yet. With a start of 100 and a length of 5, a
  // call at 104.9 is refused, and one at 105 is accepted and becomes the new start.
  if (start >= 0.0 && now - start < length) return false;
  start = now;
  return true;
}

void VoxelFirstScene::ChangeServerPBRLightingParams(const std::string* path, const int32_t* mapType,
                                                    const float* premultiply, const float* gamma,
                                                    const float* amplitudeLimit, const float* yaw)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 0.5;
  guard.initialReportInterval = 10.0;
  guard.throttle = &sThrottle;
  guard.info = "ChangeServerPBRLightingParams";
  guard.legacyLog = true;
  const double t0 = ScopeTimeGuard::Now();
  // Without an agent there is nothing to regenerate: the lighting stays.
  if (!lightprobeAgent) return;
  // Each argument is optional: a null pointer keeps the agent's current value. The two bottom
  // settings cannot be changed through this method and are passed back as they are.
  const ILightprobeAgent::Settings current = lightprobeAgent->GetSettings();
  const bool generated = lightprobeAgent->GenerateLFDataFromImage(
      path ? *path : current.path, mapType ? *mapType : current.mapType,
      premultiply ? *premultiply : current.premultiply, gamma ? *gamma : current.gamma, current.bottomLightness,
      current.bottomExponent, amplitudeLimit ? *amplitudeLimit : current.amplitudeLimit, yaw ? *yaw : current.yaw);
  if (generated && voxelObject) voxelObject->SetDefaultLProbeParams();
  const double now = ScopeTimeGuard::Now(), elapsed = now - t0;
  // The elapsed time is tested first, so an update of half a millisecond or less does not open a
  // window and hide a slower one that follows within five seconds.
  if (elapsed > 0.0005 && OpenReportWindow(mPbrUpdateReportStart, now, 5.0))
    gLog << fmt::format("PBR lighting data updated in {:.3f}s.\n", elapsed).c_str();
}

// ---- shipped files

FilePath VoxelFirstScene::FindShippedFile(const VoxelWorldSetup& setup, const char* relative)
{
  // The order of the list is the order of preference: a file in the common assets hides one of the
  // same name in the app data. Unset folders are skipped, and an empty path means that neither
  // holds the file.
  for (const FilePath* folder : {&setup.commonAssetsFolder, &setup.appDataFolder}) {
    if (folder->IsEmpty()) continue;
    FilePath file = folder->Join(relative);
    if (file.IsFile()) return file;
  }
  return {};
}

FilePath VoxelFirstScene::HUSetFilePath(const VoxelWorldSetup& setup)
{
  FilePath shipped = FindShippedFile(setup, kHUSetFile);
  if (!shipped.IsEmpty() || setup.userDataFolder.IsEmpty()) return shipped;
  // A place for a generated file, which need not exist yet. An empty result, when there is no user
  // data folder either, tells the caller that nothing can be kept between runs.
  return setup.userDataFolder.Join(kGeneratedHUSetFile);
}

// ---- VRAM budget

bool VoxelFirstScene::IsSoftwareRasteriser(const std::string& deviceName)
{
  std::string lower = deviceName;
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values, which a plain char may hold for non-ASCII bytes.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* name : {"llvmpipe", "softpipe", "swrast"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

VRAMBudget VoxelFirstScene::ComputeVRAMBudget(bool full, bool pbr, bool dxt1, bool nullAdapter, uint64_t optionMiB,
                                              bool softwareDevice)
{
  VRAMBudget b;
  // The PBR format wins over DXT1 support, and only methods 0 to 2 are chosen here.
  b.method = pbr ? 2 : (dxt1 ? 1 : 0);
  b.bitsPerTexel = TSegmBitsPerTexel(b.method);
  // The choices are ranked: the full budget ignores the option, and the option overrides the
  // software default. The full budget is halved for 4-bit texels, so 3072 becomes 1536.
  if (full) b.budgetMiB = (nullAdapter ? 6144 : 3072) >> (b.bitsPerTexel < 8 ? 1 : 0);
  else if (optionMiB > 0) b.budgetMiB = optionMiB;
  else if (softwareDevice) b.budgetMiB = kSoftwareDeviceBudgetMiB;
  else b.budgetMiB = b.bitsPerTexel < 8 ? 1280 : 2560;
  // One texture takes 256 MiB at 32 bits per texel and 32 MiB at 4 bits.
  b.textureBytes = uint64_t(b.bitsPerTexel) * (kTextureTexels / 8);
  // 64-bit sums throughout: a budget past 512 MiB overflows 32 bits once shifted.
  b.textureCount = ((b.budgetMiB << 20) + b.textureBytes - 1) / b.textureBytes;
  // Shifting by 23 turns MiB into bits, so the quotient is the number of texels the budget holds:
  // 2560 MiB at 32 bits gives 671,088,640.
  b.unroundedGeometryBytes = (b.budgetMiB << 23) / b.bitsPerTexel;
  // The shifts round down to a multiple of 4 MiB. Continuing with 671,088,640: divided by 20 it is
  // 33,554,432, shifted right by 19 it is 64, and shifted left by 22 it is 268,435,456 bytes, or
  // 256 MiB. At 4 bits with 1280 MiB the divisor 40 leads to 512 MiB.
  b.geometryBytes = ((b.unroundedGeometryBytes / (b.bitsPerTexel > 8 ? 20 : 40)) >> 19) << 22;
  return b;
}

void VoxelFirstScene::AllocVRAMResources(bool full, int32_t pbrSelector)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 2.0;
  guard.throttle = &sThrottle;
  guard.info = "AllocVRAMResources";
  // A negative selector follows the render view; 0 and 1 force the format whatever the view says.
  const bool pbr = pbrSelector < 0 ? RenderContext().pbrMode.load() == 1 : pbrSelector != 0;
  // A server on the Null device draws nothing: its storage is the device's dummy kind at the
  // default budget, whatever a client's budget option says (a huge one would only make it
  // count out dummy textures for minutes).
  const bool drawsNothing = mSetup.nullBackend && voxelObject && voxelObject->serverSide;
  const uint64_t optionMiB = drawsNothing ? 0 : GetSizeOptionMiB("client-vram-mb", 0);
  // The notice below flips its flag last in its condition, so the flag is used up only when the
  // message is really logged.
  const bool software = !mSetup.nullBackend && IsSoftwareRasteriser(mSetup.deviceName);
  const VRAMBudget b = ComputeVRAMBudget(full, pbr, mSetup.dxt1Supported, mSetup.nullBackend, optionMiB, software);
  // A software rasteriser keeps the whole budget in system memory from the start.
  if (software && !full && optionMiB == 0 && !std::exchange(mSoftwareBudgetNoticed, true))
    KE_LOG_INFO("AllocVRAMResources: '{}' is a software rasteriser, whose VRAM is system memory: the voxel texture "
                "budget defaults to {} MB (set it with -client-vram-mb <MB>)",
                mSetup.deviceName, kSoftwareDeviceBudgetMiB);
  const char* adapter = AdapterText(mSetup.nullBackend);
  const std::string first =
      "AllocVRAMResources: allocating " + Thousands(b.budgetMiB) + adapter + " MBytes for TSegms";
  KE_LOG_INFO("{}", first);
  gLog << first.c_str() << "\n";
  KE_LOG_INFO("AllocTextures");
  const double t0 = ScopeTimeGuard::Now();
  const uint64_t textureBytes = AllocTextures(b.method, b.budgetMiB);
  // Both failures end the same way: drawing is suspended before the exit is requested, so nothing
  // is drawn from incomplete storage while the program is still running.
  auto fail = [&](const char* reason) {
    if (voxelObject) voxelObject->voxelDrawsSuspended = 1;
    if (mSetup.requestExit) mSetup.requestExit(reason);
  };
  if (textureBytes == 0) return fail("voxel texture allocation failed");
  KE_LOG_DEBUG("AllocTextures time: {}s", ScopeTimeGuard::Now() - t0);
  const std::string adapterWord = mSetup.nullBackend ? "dummy (null graphics adapter!)" : "VRAM";
  const std::string done = fmt::format("AllocVRAMResources: allocated {} MBytes of {} for TSegms in {} textures "
                                       "(requested {} MBytes)",
                                       textureBytes >> 20, adapterWord, voxelObject ? voxelObject->textures.size() : 0,
                                       b.budgetMiB);
  KE_LOG_INFO("{}", done);
  gLog << done.c_str() << "\n";
  KE_LOG_INFO("AllocGElmBuffers");
  const std::string gtext = "AllocVRAMResources: allocating " + Thousands(b.geometryBytes) + adapter + " Bytes for GChunks";
  KE_LOG_INFO("{}", gtext);
  gLog << gtext.c_str() << "\n";
  const double t1 = ScopeTimeGuard::Now();
  // The geometry comes after the textures, and a failure here does not release the textures
  // already made.
  const uint64_t geometryBytes = AllocGElmBuffers(false, b.unroundedGeometryBytes, b.geometryBytes);
  if (geometryBytes == 0) return fail("voxel geometry allocation failed");
  KE_LOG_DEBUG("AllocGElmBuffers time: {}s", ScopeTimeGuard::Now() - t1);
  const std::string gdone =
      fmt::format("AllocVRAMResources: allocated {} MBytes of {} for GChunks ({} Bytes, requested {} Bytes)",
                  geometryBytes >> 20, adapterWord, geometryBytes, b.geometryBytes);
  KE_LOG_INFO("{}", gdone);
  gLog << gdone.c_str() << "\n";
  // The format is recorded only after both allocations succeeded. OnInitialServerInfoReceived
  // compares it with the server's format to decide whether the storage can be reused.
  allocatedPbr = pbr;
  // A failed upload's suspension of voxel draws lasts until the scene is made again, fresh
  // VRAM or not.
}

uint64_t VoxelFirstScene::AllocTextures(uint32_t method, uint64_t budgetMiB)
{
  const uint64_t textureBytes = uint64_t(TSegmBitsPerTexel(method)) * (kTextureTexels / 8);
  // The same rounding up as in ComputeVRAMBudget: a budget of 300 MiB at 32 bits gives two
  // textures of 256 MiB, so more than the request may be allocated.
  const uint64_t count = ((budgetMiB << 20) + textureBytes - 1) / textureBytes;
  const PixelFormat format = TSegmPixelFormat(method);
  // Zero is the failure value for the caller, so a missing voxel object counts as a failed
  // allocation.
  if (!voxelObject) return 0;
  voxelObject->tsegmTextureDesc = {uint32_t(format), 8192, 8192, uint32_t(count)};
  VPuzzleTextureArray::preferredPixelFormat = uint32_t(format);
  VPuzzleTextureArray::preferredDimensions[0] = 8192;
  VPuzzleTextureArray::preferredDimensions[1] = 8192;
  VPuzzleTextureArray::preferredDimensions[2] = uint32_t(count);
  voxelObject->tsegmTextureCounter = 0;
  // The upload tile takes the new textures' format on the next upload.
  voxelObject->helperTSegmImage.reset();
  KmTSegmTextureSetDesc request;
  request.width = 8192;
  request.height = 8192;
  request.pixelFormat = uint32_t(format);
  request.count = uint32_t(count);
  CreateTSegmTextures(request);
  if (!request.success) {
    KE_LOG_ERROR("RenderVoxelAllocation: texture allocation failed");
    return 0; // the textures made so far go with the request
  }
  std::vector<std::unique_ptr<render::Texture>>& made = request.textures;
  uint64_t total = 0;
  KERendVolume::_KmRendVScene& rv = RenderContext();
  for (uint64_t i = 0; i < count; ++i) {
    gLog << "Allocating texture #" << std::to_string(i).c_str() << " of " << std::to_string(count).c_str() << "\n";
    gLog << MaterialText(method) << std::to_string(i).c_str() << "\n";
    // The material refers to its texture by index, and the current size is the index the texture
    // gets in the push_back below. The material therefore has to be added first.
    const int32_t material = rv.tsegmMan.AddTextureMaterial({64, 64, 1}, int32_t(voxelObject->textures.size()),
                                                            int32_t(method), {8192.0f, 8192.0f, 1.0f});
    // A failed material is only logged and the texture is kept, so the later indexes still match.
    if (material < 0) gLog << "Error: Failed to allocate tsegm-manag material!\n";
    voxelObject->textures.push_back(std::move(made[size_t(i)]));
    total += textureBytes;
  }
  // Tuning for the allocated set: the colouring mode stays as the options left it.
  KmRendLegacyContext().flagWord |= _KmRendContext::kTSegmTexturesAllocated;
  rv.tsegmMethodParams = {0, 16, 2.0f, 2};
  gLog << "Note: All-plates-param is extreme now - recommended only with fast camera movement.\n";
  // This overwrites the amount from the kevvrend-lodcol-amount option if the textures are
  // allocated after it was read.
  rv.lodDebugColAmount = 0.25f;
  static constexpr float kLodPalette[8][3] = {{1.0f, 0.1f, 0.1f}, {1.0f, 0.5f, 0.1f}, {1.0f, 1.0f, 0.1f},
                                              {0.1f, 1.0f, 0.1f}, {0.1f, 1.0f, 1.0f}, {0.1f, 0.1f, 1.0f},
                                              {1.0f, 0.1f, 1.0f}, {1.0f, 0.5f, 0.5f}};
  // Eight colours fill sixteen entries, so entry 9 repeats colour 1. The fourth component has no
  // palette value and is set to zero.
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < 4; ++c) rv.lodDebugPalette[i][c] = c < 3 ? kLodPalette[i % 8][c] : 0.0f;
  return total;
}

// The unrounded size is accepted but not used; only the rounded byte count decides the allocation.
uint64_t VoxelFirstScene::AllocGElmBuffers(bool keep, uint64_t, uint64_t bytes)
{
  if (!voxelObject) return 0;
  KmGElmVertexBufferDesc request;
  request.bytes = bytes;
  CreateGElmVertexBuffer(request);
  if (!request.success) {
    KE_LOG_ERROR("RenderVoxelAllocation: geometry allocation failed");
    return 0;
  }
  // The capacity is read before the move below, which leaves request.buffer empty. It is the size
  // really made and may be smaller than the one asked for.
  const uint64_t size = request.buffer->dataStreams[0]->capacity;
  voxelObject->geometryBuffer = std::move(request.buffer);
  voxelObject->geometryBufferWord = 3;
  // Keeping the quad buffers skips their set-up; otherwise they are laid out anew for the same
  // number of bytes.
  if (!keep) {
    KERendVolume::_CompiledQuadBufferMan& quads = RenderContext().quadBuffers;
    quads.SetBufferParams(512, true);
    quads.AllocBuffers(int64_t(bytes), true);
  }
  KERendVolume::_KEVVRenderer::GeometrySwitches& sw = KevvRenderer().geometrySwitches;
  // The ready switch is set only after the new buffer is in the voxel object.
  sw.bufferReady = 1;
  sw.nonLegacy = mSetup.legacyFlag ? 0 : 1;
  sw.paramsOwnedHere = keep ? 0 : 1;
  sw.modeWord &= ~3u;
  sw.level = 13;
  return size;
}

void VoxelFirstScene::CreateTSegmTextures(KmTSegmTextureSetDesc& request)
{
  // Success is set at the very end, so leaving the loop early reports a failure without further
  // work.
  request.success = false;
  request.textures.reserve(request.textures.size() + request.count);
  const PixelFormat format = PixelFormat(request.pixelFormat);
  for (uint32_t i = 0; i < request.count; ++i) {
    render::SamplerParams sampler; // anisotropy 1.0, compare always
    // The image has a size and a format but a null data pointer, so no texels are supplied here.
    auto texture = std::make_unique<render::Texture>(
        "ke_puzzle", sampler, 0, Image(Vec2ui{request.width, request.height}, nullptr, 0, format), false, false);
    // Storage without pixel data: the renderer fills the cells as tsegms arrive.
    texture->Update(false);
    // The textures made before the failure stay in the request, which owns them and frees them
    // when it goes out of scope.
    if (!texture->GetResourceHandle().IsValid()) return;
    request.textures.push_back(std::move(texture));
  }
  request.success = true;
}

void VoxelFirstScene::CreateGElmVertexBuffer(KmGElmVertexBufferDesc& request)
{
  // Two 32-bit attributes per 8-byte element; a constant table, built once.
  static const std::vector<render::VertexStreamLayoutEntry> layout{
      {2, uint32_t(render::GfxVertexComponentFormat::UInt32), 0, 0},
      {3, uint32_t(render::GfxVertexComponentFormat::UInt32), 4, 0}};
  // Each element is one instance of a four-vertex quad strip (the voxel shaders expand it).
  auto buffer = std::make_unique<render::VertexBuffer>("ke_vpuzzle");
  buffer->topology = uint32_t(render::PrimitiveTopology::TriangleStrip);
  // The size is rounded down to whole 8-byte elements, so 1005 becomes 1000. The result 0 is
  // compared before dataStreams[0] is touched, because that entry is there only once the stream
  // was added.
  request.success = buffer->AddDataStream(request.bytes / 8 * 8, 8, 0, false, true, layout, nullptr) == 0 &&
                    buffer->dataStreams[0]->storage.IsValid();
  // On failure the buffer is not handed over and is destroyed when this method returns.
  if (request.success) request.buffer = std::move(buffer);
}

// ---- storage on server info

bool VoxelFirstScene::IsVRAMAllocated() const
{
  // Either kind of storage is enough, so a set left half made by a failed allocation counts too
  // and can be released.
  return voxelObject && (voxelObject->geometryBuffer || !voxelObject->textures.empty());
}

void VoxelFirstScene::OnInitialServerInfoReceived()
{
  const bool pbr = RenderContext().pbrMode.load() == 1;
  if (IsVRAMAllocated()) {
    // Storage made ahead of time is kept when the guess of the format was right.
    if (pbr == allocatedPbr) {
      KE_LOG_INFO("AllocVRAMResources: server info received, reusing existing storage (PBR {})", pbr);
      return;
    }
    KE_LOG_INFO("AllocVRAMResources: stream format changed, releasing and reallocating storage");
    // The release has to come before the new allocation, since AllocTextures appends to the
    // texture list and would otherwise leave the old textures in front.
    ReleaseVRAMResources();
  }
  AllocVRAMResources(false, -1);
}

void VoxelFirstScene::PreallocClientVRAMIfIdle()
{
  // Frames before the thirtieth return without setting the flag, so the question is asked again
  // until then; after that it is settled once.
  if (idlePreallocDone || !voxelObject || voxelObject->serverSide || appFrame < 30) return;
  idlePreallocDone = true;
  const CommandLine* cmd = GetCommandLine();
  // The option is off by default. Storage that has arrived in the meantime is left alone.
  if (cmd && cmd->GetOptionInt("client-prealloc-vram", 0) != 0 && !IsVRAMAllocated()) {
    KE_LOG_INFO("AllocVRAMResources: preallocating while idle, assuming the PBR texel format every current server "
                "streams");
    // The selector 1 forces the PBR format without changing the view's mode. If the server then
    // streams another format, OnInitialServerInfoReceived replaces this storage.
    AllocVRAMResources(false, 1);
  }
}

void VoxelFirstScene::ReleaseVRAMResources()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 0.1;
  guard.throttle = &sThrottle;
  guard.info = "ReleaseVRAMResources";
  KERendVolume::_KmRendVScene& rv = RenderContext();
  // Release is followed by Init, so the quad buffers are ready to be set up again by
  // AllocGElmBuffers.
  rv.quadBuffers.Release();
  rv.quadBuffers.Init();
  // Everything laid out for the old format goes: materials pointing at old textures
  // would otherwise survive into the new storage.
  rv.tsegmMan.Clear();
  // The textures go after the materials that refer to them by index. With both lists empty,
  // IsVRAMAllocated turns false and the next allocation counts from zero.
  if (voxelObject) {
    voxelObject->textures.clear();
    voxelObject->tsegmTextureCounter = 0;
    voxelObject->tsegmTextureDesc = {};
    voxelObject->geometryBuffer.reset();
    voxelObject->geometryBufferWord = 0;
  }
}

} // namespace ke::studio
