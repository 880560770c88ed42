// Video start-up: the render device choice, the graphics options, the renderer and its
// attachment to the pre-render, the owner hook, the initial viewport scale, the seeded
// developer values and the first cascade shadow map; the studio's render targets; the
// automatic viewport scale; the release of the render stack at shut-down.
#include "Studio.h"

#include "Context.h"
#include "FpsThrottle.h"
#include "StudioOptions.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/System/SystemEnums.h"
#include "Core/Text/CommandLine.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/Common/ShaderTranslator.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/ShaderProgramCache.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/RenderTarget.h"
#include "Render/PreRender/Renderer.h"
#include "Render/PreRender/Scene/BuiltinShaderSources.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"
#include "Scene/SkyRenderPass.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Render/RenderPixelCheck.h"
#include "Studio/VR/VRDrive.h"

#include "Database/Private/VRGuiCanvas.h"
#include "km_t/TCont.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ke::studio {

void Studio::VRGuiCanvasRelease::operator()(_VRGuiCanvas* canvas) const
{
  canvas->mHandle.Release();
  TCont::Instance<_VRGuiCanvas>()->Free(canvas);
}

using render::BackendType;
using render::GraphicsOptions;
using render::PreRender;
using render::TextureType;

namespace {

// The platform this build runs on, as the render device options key it.
using system::System;
constexpr System kSystem = System::Linux;

const char* SystemName(System s)
{
  static const char* const names[] = {"Unknown", "Windows", "Linux", "WebBrowser",
                                      "MacOS",   "iOS",     "Android", "ChromeOS"};
  const auto i = static_cast<size_t>(s);
  return i < std::size(names) ? names[i] : "Unknown";
}

struct PlatformDefaults {
  GraphicsOptions defaults;
  std::unordered_map<std::string, GraphicsOptions> byPlatform;
};

PlatformDefaults BuildPlatformDefaults()
{
  PlatformDefaults table;
  GraphicsOptions& d = table.defaults;
  d.mDebugLevel = 1;
  d.mStateCache = true;
  d.mForceGLStateRefresh = false;
  d.mPreferAsyncBufferTransfers = false;
  d.mUploadStaging = -1;
  d.mDepthBufferMode = render::DepthBufferMode::None;
  d.mVSyncMode = render::VSyncMode::Enabled;
  d.mRefreshRate = 60;
  for (const char* key : {"Android_GL", "MacOS_GL", "iOS_GL"}) {
    GraphicsOptions o = d;
    o.mPreferAsyncBufferTransfers = true;
    table.byPlatform.emplace(key, o);
  }
  return table;
}

std::string EnumName(uint16_t type, int64_t value)
{
  const KETypeInfo* info = KETypeGetInfo(type);
  if (!info) return {};
  for (const auto& [name, v] : info->enumNameToValue)
    if (v == value) return name;
  return {};
}

// An enum option by its registered name: names match exactly; an unknown one keeps the
// default. The registry's lookup reports it with its own error line, and the option's
// warning names what is used instead.
template <typename E>
E EnumOption(const CommandLine& cmd, const char* option, uint16_t type, E value, const char* reader)
{
  if (!cmd.HasOption(option)) return value;
  const std::string text = cmd.GetOption(option, "");
  const KETypeInfo* info = KETypeGetInfo(type);
  if (!info) {
    kelogerr("KETypeStringToEnum: KEType not registered");
  } else if (const auto it = info->enumNameToValue.find(text); it != info->enumNameToValue.end()) {
    return static_cast<E>(it->second);
  } else {
    kelogerr("KETypeStringToEnum: Enum value not found. Enum: " + info->name + ", Value: " + text);
  }
  KE_LOG_WARN("{}: option -{} '{}' is not a {} name; using {}", reader, option, text, info ? info->name : "",
              EnumName(type, static_cast<int64_t>(value)));
  return value;
}

void InstallRenderBackends()
{
  // The render type registrars of the render subsystems join this block as they land.
  static std::once_flag once;
  std::call_once(once, [] {
    render::InstallBackendNull();
    render::InstallBackendGL();
    render::InstallBackendWebGPU();
  });
}

std::shared_ptr<render::ShaderTranslationService>& ProcessShaderTranslation()
{
  static std::shared_ptr<render::ShaderTranslationService> service;
  return service;
}

} // namespace

void InstallStudioRenderBackends() { InstallRenderBackends(); }

const std::shared_ptr<render::ShaderTranslationService>& Studio::GetShaderTranslation()
{
  return ProcessShaderTranslation();
}

bool Studio::CreateRendererFor(BackendType type, void* nativeWindow, void* nativeInstance,
                               std::shared_ptr<const render::ShaderSourceSet> shaderSources)
{
  render::RendererDesc desc;
  desc.backendType = type;
  desc.options = mGraphicsOptions;
  if (type != BackendType::Null) {
    // The Studio sets the swap interval itself once the device is up, so that it learns
    // whether the driver took it (ApplySwapInterval).
    desc.options.mVSyncMode = render::VSyncMode::Default;
    desc.nativeWindow = reinterpret_cast<uintptr_t>(nativeWindow);
    desc.nativeInstance = reinterpret_cast<uintptr_t>(nativeInstance);
    desc.builtinShaderSources = std::move(shaderSources);
  }
  desc.shaderTranslation = ProcessShaderTranslation();
  // GL programs reflect their sources only in a process that hosts the client.
  render::SetProgramSourceReflectionWanted(Context::IsClientApp());
  mRenderer = render::Renderer::Create(desc);
  if (!mRenderer || !mRenderer->GetBackend()) return false;
  PreRender::Get().SetRenderer(mRenderer.get());
  return true;
}

bool Studio::InitVideo()
{
  Context& context = GetContext();
  CommandLine& cmd = *mCommandLine;
  InstallRenderBackends();
  KE_LOG_INFO("Initializing video");

  // Backend choice.
  BackendType requested = EnumOption(cmd, "render-device", KETYPE_BackendType, BackendType::WebGPU, "Studio::InitVideo");
  BackendType chosen = requested;
  if (requested != BackendType::Null && requested != BackendType::GL && requested != BackendType::WebGPU) {
    KE_LOG_WARN("The {} render device is not available in this build; using GL instead",
                EnumName(KETYPE_BackendType, static_cast<int64_t>(requested)));
    chosen = BackendType::GL;
  }

  BackendType recordType = BackendType::Unknown;
  void* nativeWindow = nullptr;
  void* nativeInstance = nullptr;
  mGraphicsOptions = GraphicsOptions{};
  mGraphicsOptions.mRefreshRate = 60;
  bool haveWindow = !context.mWindowless && mAppWindow && mAppWindow->HasWindow();
  if (haveWindow && !mAppWindow->GetNativeWindowParams(nativeWindow, nativeInstance)) {
    // A video driver without native handles (SDL's dummy driver) still runs the frame path.
    KE_LOG_ERROR("Failed to get params of the native window");
    KE_LOG_WARN("Studio::InitVideo: no native window for a GPU render device; using the Null render device");
    haveWindow = false;
  }
  context.mNativeWindowHandle = haveWindow ? reinterpret_cast<uint64_t>(nativeWindow) : 0;
  if (haveWindow) {
    const PlatformDefaults table = BuildPlatformDefaults();
    mGraphicsOptions = table.defaults;
    const std::string system = SystemName(kSystem);
    const std::string adapter = EnumName(KETYPE_BackendType, static_cast<int64_t>(chosen));
    const std::string key = system + "_" + adapter;
    KE_LOG_INFO("system: {}", system);
    KE_LOG_INFO("adapter: {}", adapter);
    KE_LOG_INFO("platform: {}", key);
    if (auto it = table.byPlatform.find(key); it != table.byPlatform.end()) mGraphicsOptions = it->second;
    recordType = chosen;

    mGraphicsOptions.mDebugLevel =
      static_cast<uint8_t>(cmd.GetOptionUInt("render-device-dbglvl", mGraphicsOptions.mDebugLevel) & 0xFFu);
    mGraphicsOptions.mPreferredDevice =
      cmd.GetOption("render-device-preferred-device", mGraphicsOptions.mPreferredDevice);
    const int32_t staging = cmd.GetOptionInt("render-upload-staging", mGraphicsOptions.mUploadStaging);
    mGraphicsOptions.mUploadStaging = static_cast<int8_t>(std::clamp(staging, -1, 1));
  } else {
    recordType = BackendType::Null;
  }

  ConfigMapBasic& config = GlobalConfig::Get();
  const int storedVSync =
    config.Get<int>(KE_SETTING("Renderer/VSyncMode"), static_cast<int>(mGraphicsOptions.mVSyncMode));
  if (storedVSync >= 0 && storedVSync <= 3)
    mGraphicsOptions.mVSyncMode = static_cast<render::VSyncMode>(storedVSync);
  else
    KE_LOG_WARN("Studio::InitVideo: setting Renderer/VSyncMode {} is not a vsync mode (0 Default, 1 Enabled, "
                "2 Disabled, 3 Adaptive); using {}",
                storedVSync, EnumName(KETYPE_VSyncMode, static_cast<int64_t>(mGraphicsOptions.mVSyncMode)));
  mGraphicsOptions.mVSyncMode = EnumOption(cmd, "render-device-vsyncmode", KETYPE_VSyncMode,
                                           mGraphicsOptions.mVSyncMode, "Studio::InitVideo");
  mGraphicsOptions.mRefreshRate = cmd.GetOptionUInt("render-device-refreshrate", mGraphicsOptions.mRefreshRate);

  const GraphicsOptions& o = mGraphicsOptions;
  const char* staging = o.mUploadStaging < 0 ? "platform default" : o.mUploadStaging == 0 ? "off" : "on";
  KE_LOG_INFO("Graphics Options - debug level                   : {}", uint32_t(o.mDebugLevel));
  KE_LOG_INFO("Graphics Options - state cache                   : {}", o.mStateCache);
  KE_LOG_INFO("Graphics Options - force GL state refresh        : {}", o.mForceGLStateRefresh);
  KE_LOG_INFO("Graphics Options - prefer async buffer transfers : {}", o.mPreferAsyncBufferTransfers);
  KE_LOG_INFO("Graphics Options - upload staging                : {}", staging);
  KE_LOG_INFO("Graphics Options - depth buffer mode             : {}",
              EnumName(KETYPE_DepthBufferMode, static_cast<int64_t>(o.mDepthBufferMode)));
  KE_LOG_INFO("Graphics Options - vsync mode                    : {}",
              EnumName(KETYPE_VSyncMode, static_cast<int64_t>(o.mVSyncMode)));
  KE_LOG_INFO("Graphics Options - refresh rate hint             : {}", o.mRefreshRate);
  KE_LOG_INFO("Graphics Options - preferred device              : {}",
              o.mPreferredDevice.empty() ? std::string("(auto)") : o.mPreferredDevice);

  // The shader search path, and the built-in shader texts for the GPU devices: ShaderFile
  // assets of the app data source, resolved by id (the loader names a missing one).
  PreRender& preRender = PreRender::Get();
  render::ShaderFileLoader::Get().SetIncludeDirectories({context.mAppDataPath.Join("Shaders")});
  std::shared_ptr<const render::ShaderSourceSet> shaderSources;
  if (recordType == BackendType::GL || recordType == BackendType::WebGPU) {
    shaderSources = render::LoadBuiltinShaderSources(render::ShaderFileLoader::Get());
    if (!shaderSources) return false;
  }
  preRender.SetBuiltinShaderSources(shaderSources);

  // One shader translation service for the process: a device made again later (and the
  // client) keep the translations already done. Local translation needs the translator
  // library, which the service checks itself: without it the service asks the server, and
  // unless remote translation was asked for it also gives the SPIR-V modules WebGPU takes
  // where no server translates.
  if (!ProcessShaderTranslation())
    ProcessShaderTranslation() = render::ShaderTranslationService::Create(!cmd.HasOption("shader-translation-remote"));

  // Renderer. A GPU device that cannot be made leaves the studio on the Null device, so a
  // machine without a usable GL driver still runs with the whole frame path.
  if (!CreateRendererFor(recordType, nativeWindow, nativeInstance, shaderSources)) {
    if (recordType == BackendType::Null) {
      KE_LOG_ERROR("Failed to initialize renderer");
      return false;
    }
    KE_LOG_WARN("Studio::InitVideo: the {} render device could not be created; using the Null render device",
                EnumName(KETYPE_BackendType, static_cast<int64_t>(recordType)));
    preRender.SetBuiltinShaderSources(nullptr);
    if (!CreateRendererFor(BackendType::Null, nullptr, nullptr, nullptr)) {
      KE_LOG_ERROR("Failed to initialize renderer");
      return false;
    }
  }
  mBackend = mRenderer->GetBackend();
  // WebGPU falls back to GL inside the backend factory: the device says what it is.
  mBackendType = mBackend->DeviceKind();
  // On a display without OpenGL only a device that draws without it (WebGPU over Vulkan)
  // shows anything: a window that would never draw ends the start, as a display that
  // cannot be opened does.
  if (!mWindowWithoutGL.empty() && haveWindow && mBackendType == BackendType::Null) {
    const bool webGPU = recordType == BackendType::WebGPU;
    const std::string message = fmt::format(
      "Cannot draw in a window on the display '{}': it has no OpenGL ({}), {}. Start it on a display with OpenGL, {}, "
      "or pass -windowless to run without a window",
      DisplayNameForMessages(), mWindowWithoutGL,
      webGPU ? "and the WebGPU render device, which draws without it, could not be made there (see the log)"
             : "which the GL render device needs",
      webGPU ? "give WebGPU a Vulkan driver" : "name a device that draws without it (-render-device WebGPU)");
    KE_LOG_CRITICAL("{}", message);
    TellOnStandardError(message);
    return false;
  }
  preRender.ConnectBackend(*mBackend);
  preRender.InitDrawState();
  render::EnvironmentLighting::CreateInstance(mBackendType, &preRender, &render::ShaderFileLoader::Get());
  mDiagnostics = std::make_unique<render::BackendBaseDiagnostics>(*mBackend);
  const bool gpuType = mBackendType == BackendType::GL || mBackendType == BackendType::WebGPU;
  mRecordingBackend = gpuType && mBackend->GetFrameAdmission() != nullptr;
  if (gpuType && !mRecordingBackend)
    KE_LOG_INFO("Studio::InitVideo: the {} render device replays no recorded frames yet; frames are presented "
                "without a recording",
                render::BackendTypeName(mBackendType));
  KE_LOG_INFO("Render device: {}", render::BackendTypeName(mBackendType));

  mDisplayPaceFps = 0;
  if (mBackendType != BackendType::Null) ApplySwapInterval(mGraphicsOptions.mVSyncMode, true);

  // The backend's frame report switch comes with the backend's statistics.
  mBackend->SetRunOnOwnerHook(this, &Studio::RenderOwnerHook);

  // Initial viewport scale.
  const Vec2f configured = FiniteSetting(config.Get<Vec2f>(KE_SETTING("Renderer/ViewportScale"), Vec2f{1.0f, 1.0f}),
                                         Vec2f{1.0f, 1.0f}, "Renderer/ViewportScale", "Studio::InitVideo");
  const bool explicitScale = cmd.HasOption("renderer-viewport-scale") || cmd.HasOption("renderer-viewport-scale-x") ||
                             cmd.HasOption("renderer-viewport-scale-y");
  const bool automatic = explicitScale ? false : config.Get<bool>(KE_SETTING("Renderer/ViewportScaleAuto"), false);
  // Written back when an option decides it or a read would give another value: every
  // store saves the user config.
  if (explicitScale || config.Get<bool>(KE_SETTING("Renderer/ViewportScaleAuto"), false) != automatic)
    config.Set("Renderer/ViewportScaleAuto", automatic, KETYPE_bool);
  Vec2f scale;
  if (automatic) {
    scale = ComputeAutoViewportScale(static_cast<int32_t>(context.mScreenSize.x),
                                     static_cast<int32_t>(context.mScreenSize.y));
  } else {
    // A refused value falls back to the configured axis (one warning for both axes).
    const char* reader = "Studio::InitVideo";
    const double bx = FiniteOption(cmd, "renderer-viewport-scale", configured.x, reader);
    const bool both = ParseFiniteNumber(cmd.GetOption("renderer-viewport-scale", "")).has_value();
    const double by = both ? bx : configured.y;
    scale.x = static_cast<float>(std::clamp(FiniteOption(cmd, "renderer-viewport-scale-x", bx, reader), 0.25, 4.0));
    scale.y = static_cast<float>(std::clamp(FiniteOption(cmd, "renderer-viewport-scale-y", by, reader), 0.25, 4.0));
  }
  context.mPixelScale = scale;
  if (!(config.Get<Vec2f>(KE_SETTING("Renderer/ViewportScale"), Vec2f{1.0f, 1.0f}) == scale))
    config.Set("Renderer/ViewportScale", scale, KETYPE_Vec2f);
  KE_LOG_INFO("Initial Renderer Viewport Scale: {} ({})", fmt::format("({}, {})", scale.x, scale.y),
              automatic ? "auto: mobile pixel budget" : "configured");

  KELog::SetValue("Dev/SunAzimuth", 45.0f);
  KELog::SetValue("Dev/SunAltitude", 45.0f);
  KELog::SetValue("Dev/ShadowIntensity", 0.93f);

  // The client's VR device, made now that the backend exists; it decides multiview.
  if (mClient && mClient->CreateVRFromCommandLine()) {
    VR* vr = mClient->GetVRDrive()->Device();
    KE_LOG_INFO("Multi view rendering enabled: {}", vr->IsMultiviewEnabled());
    preRender.SetStateFlag(4, vr->IsMultiviewEnabled());
    preRender.SetStateFlags(64);
    vr->AttachNativeWindow(context.mNativeWindowHandle);
    // The interface panel shown in VR, from its own pool (a reused record keeps its old
    // state, hence the reset): its mode cycle starts on the hand.
    mVRGuiCanvas.reset(TCont::Instance<_VRGuiCanvas>()->Alloc());
    if (mVRGuiCanvas) mVRGuiCanvas->Reset();
  }

  mShadows.cascadeMapSize = 2048;
  SkyBakeSettings& sky = GetSkyBakeSettings();
  const int32_t cap = cmd.GetOptionInt("sky-bake-max-resolution", sky.maxResolution);
  sky.maxResolution = cap > 0 ? cap : 0;
  sky.facesPerFrame = std::clamp(cmd.GetOptionInt("sky-bake-faces-per-frame", sky.facesPerFrame), 0, 6);
  KE_LOG_INFO("SkyRenderPass: bake cap {} (0 = asset resolution), {} preview face(s) per frame (0 = 6, 1 on phones)",
              sky.maxResolution, sky.facesPerFrame);
  // The scenes' sky passes read their own copy.
  scene::GetSkyBakeOptions() = {sky.maxResolution, sky.facesPerFrame};
  KELog::SetValue("Dev/ShadowQuality", static_cast<float>(cmd.GetOptionInt("cascade-shadow-quality", 0)));

  mShadows.appliedCascadeQuality = -1;
  ApplyShadowQualitySetting();
  ServiceShadowMaps();
  return true;
}

std::optional<render::VSyncMode> Studio::ApplySwapInterval(render::VSyncMode mode, bool leaveDefault)
{
  using render::VSyncMode;
  if (!mBackend) return std::nullopt;
  std::optional<VSyncMode> inForce;
  if ((mode == VSyncMode::Default && leaveDefault) || mBackend->SetSwapInterval(mode)) inForce = mode;
  else if (mode == VSyncMode::Adaptive && mBackend->SetSwapInterval(VSyncMode::Enabled)) inForce = VSyncMode::Enabled;
  // The Null device paces its presents itself.
  const bool asked = mode == VSyncMode::Enabled || mode == VSyncMode::Adaptive;
  mDisplayPaceFps = mBackendType == BackendType::Null
                      ? 0
                      : DisplayPaceFps(asked, inForce.has_value(), GetContext().mDisplay.currentMode.refreshRate,
                                       mGraphicsOptions.mRefreshRate);
  if (mDisplayPaceFps > 0)
    KE_LOG_INFO("Studio::ApplySwapInterval: the driver does not pace presents; the frame loop paces itself to {} "
                "frames per second",
                mDisplayPaceFps);
  return inForce;
}

bool Studio::CanEnableIBL()
{
  const CommandLine& cmd = *mCommandLine;
  if (cmd.HasOption("no-ibl")) return false;
  const Context& context = GetContext();
  // The voxel world's defaults; the premultiplier, gamma and probe limit are not used here.
  FilePath defaultImage;
  int32_t defaultType = 0;
  float defaultValues[3] = {};
  FirstScene::GetDefaultEnvironmentImage(context.mAppDataPath, defaultImage, defaultType, defaultValues);
  // The voxel world takes the common assets folder's sky before the shipped one.
  if (!context.mCommonAssetsPath.IsEmpty()) {
    FilePath common;
    FirstScene::GetDefaultEnvironmentImage(context.mCommonAssetsPath, common, defaultType, defaultValues);
    if (common.IsFile()) defaultImage = common;
  }
  const render::LightprobeMapType type = EnumOption(cmd, "env-image-type", KETYPE_LightprobeMapType,
                                                    render::LightprobeMapType(defaultType), "Studio::CanEnableIBL");
  if (type == render::LightprobeMapType::None) {
    KE_LOG_ERROR("Cannot enable IBL unknown env image type");
    return false;
  }
  const FilePath image = cmd.GetPathOption("env-image-pathname", defaultImage);
  if (!image.Exists()) {
    KE_LOG_ERROR("Cannot enable IBL valid env image path required");
    return false;
  }
  return true;
}

Vec2f Studio::ComputeAutoViewportScale(int32_t width, int32_t height)
{
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  double budget = 2500000.0;
  KEAny stored;
  if (GlobalConfig::Get().GetValue(KE_SETTING("Renderer/MobileScenePixelBudget"), stored)) {
    if (stored.GetType() == KETYPE_float) budget = stored.As<float>();
    else if (stored.GetType() == KETYPE_double) budget = stored.As<double>();
  }
  if (!(pixels > 0.0) || !(budget > 0.0)) return {1.0f, 1.0f};
  double s = std::clamp(std::sqrt(budget / pixels), 0.5, 1.0);
  s = std::floor(s * 100.0) / 100.0;
  return {static_cast<float>(s), static_cast<float>(s)};
}

// ---------------------------------------------------------------------------------------
// Render targets

namespace {

constexpr uint32_t kDepthUsage = 1 | 2 | 4 | 32;
constexpr uint32_t kColorUsage = 1 | 2 | 4 | 16;

render::ResourceHandle MakeAttachment(PreRender& preRender, TextureType type, PixelFormat format, uint32_t usage,
                                      uint32_t width, uint32_t height, uint32_t layers, const char* name)
{
  render::TextureDescription d;
  d.type = type;
  d.format = format;
  // The usage bits have their own field: the word after the mip count is the mip
  // generation word, which a fullscreen pass's colour texture must keep at 0 or 1.
  d.usageFlags = usage;
  d.width = width;
  d.height = height;
  d.depth = 1;
  d.layers = layers;
  d.levelCount = 1;
  return preRender.CreateTexture(d, PixelFormat::Unknown, {}, false, name);
}

} // namespace

render::RenderTargetInfo Studio::CreateRenderTarget(uint32_t width, uint32_t height)
{
  PreRender& preRender = PreRender::Get();
  const PixelFormat depthFormat = preRender.IsPixelFormatSupported(PixelFormat::Depth24Stencil8)
                                    ? PixelFormat::Depth24Stencil8
                                    : PixelFormat::Depth32Stencil8X24;
  std::vector<render::ResourceHandle> attachments;
  attachments.push_back(
    MakeAttachment(preRender, TextureType::Texture2D, depthFormat, kDepthUsage, width, height, 1, "Depth Attachment"));
  if (!attachments.back().IsValid()) {
    KE_LOG_ERROR("Failed to create depth attachment");
    return {};
  }
  attachments.push_back(MakeAttachment(preRender, TextureType::Texture2D, PixelFormat::RGBA8888, kColorUsage, width,
                                       height, 1, "Color 0 Attachment"));
  if (!attachments.back().IsValid()) {
    KE_LOG_ERROR("Failed to create color attachment");
    return {};
  }
  attachments.push_back(MakeAttachment(preRender, TextureType::Texture2D, PixelFormat::RGBA16f, kColorUsage, width,
                                       height, 1, "Normal 0 Attachment"));
  if (!attachments.back().IsValid()) {
    KE_LOG_ERROR("Failed to create normal attachment");
    return {};
  }
  render::RenderTargetSize size;
  size.width = width;
  size.height = height;
  size.attachmentMask = 4 | 8 | 16;
  return preRender.CreateRenderTargetFromAttachments(size, attachments, "Main Render Target");
}

std::vector<render::RenderTargetInfo> Studio::CreateChannelRenderTarget(uint32_t width, uint32_t height,
                                                                        uint32_t layers)
{
  PreRender& preRender = PreRender::Get();
  std::vector<render::RenderTargetInfo> targets;
  render::ResourceHandle depth = MakeAttachment(preRender, TextureType::Texture2DArray, PixelFormat::Depth24,
                                                kDepthUsage, width, height, layers, "Channel Depth Attachment");
  if (!depth.IsValid()) {
    KE_LOG_ERROR("Failed to create depth attachment");
    return {};
  }
  render::ResourceHandle colour = MakeAttachment(preRender, TextureType::Texture2DArray, PixelFormat::RGBA8888,
                                                 kColorUsage, width, height, layers, "Channel Color 0 Attachment");
  if (!colour.IsValid()) {
    KE_LOG_ERROR("Failed to create color attachment");
    return {};
  }
  render::RenderTargetSize size;
  size.width = width;
  size.height = height;
  size.attachmentMask = 2 | 8;
  for (uint32_t i = 0; i < layers; ++i) {
    const std::string name = fmt::format("Channel rendertarget {}", i);
    // Layer i of both arrays, at mip level 0.
    const std::vector<uint32_t> layer{i, i};
    targets.push_back(preRender.CreateRenderTargetFromAttachments(size, {depth, colour}, name.c_str(), nullptr, &layer));
  }
  return targets;
}

void Studio::ReleaseVideo()
{
  if (!mRenderer) return;
  PreRender& preRender = PreRender::Get();
  // The check's resources go while the device is still there.
  mPixelCheck.reset();
  mProbeBuffer.Release();
  mRender.Reset();
  // The scene-pass state shares the shadow maps: they go with the device too.
  preRender.scenePassState.shadowMapTarget.reset();
  preRender.scenePassState.pointShadowTarget.reset();
  preRender.scenePassState.sceneTarget = nullptr;
  preRender.GetRecorder().DropScratchRecorder();
  render::EnvironmentLighting::DestroyInstance();
  preRender.ReleaseResources();
  preRender.Disconnect();
  if (mBackend) mBackend->SetRunOnOwnerHook(nullptr, nullptr);
  mBackend = nullptr;
  mDiagnostics.reset();
  preRender.SetRenderer(nullptr);
  preRender.SetBuiltinShaderSources(nullptr);
  mRenderer.reset();
  mBackendType = BackendType::Unknown;
  mRecordingBackend = false;
}

} // namespace ke::studio
