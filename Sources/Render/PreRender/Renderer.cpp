/*
 * Turns a renderer description into a live backend: the description is flattened into device
 * settings, the backend is created from them, and the device's capabilities are logged line by
 * line. Create wraps Init and turns its 0 into null, so its caller gets a renderer with a backend
 * or nothing.
 */
#include "Render/PreRender/Renderer.h"

#include "Core/Image/PixelFormatInfo.h"
#include "Core/Log/Log.h"

#include <fmt/format.h>

namespace ke::render {

namespace {

// Indexed by the value of BackendType, so the order must follow the enum.
constexpr const char* kBackendTypeNames[] = {"Unknown", "Null", "D3D", "GL", "Vulkan", "WebGPU"};

// The position is the bit number in DeviceCaps::drawingCommands; reordering the names would
// mislabel the report.
constexpr const char* kDrawingCommandNames[] = {"BaseVertex",      "BaseInstance",      "BaseVertexBaseInstance",
                                                "MultiBaseVertex", "MultiBaseInstance", "MultiBaseVertexBaseInstance"};

} // namespace

const char* BackendTypeName(BackendType type) noexcept
{
  const auto i = static_cast<uint32_t>(type);
  // A value past the table, such as 6, gives the empty string instead of reading beyond the end.
  return i < std::size(kBackendTypeNames) ? kBackendTypeNames[i] : "";
}

RenderDeviceSettings MakeDeviceSettings(const RendererDesc& desc)
{
  RenderDeviceSettings s;
  s.deviceKind = desc.backendType;
  s.debugLevel = desc.options.mDebugLevel;
  s.stateCache = desc.options.mStateCache ? 1 : 0;
  s.forceStateRefresh = desc.options.mForceGLStateRefresh ? 1 : 0;
  s.preferAsyncBufferTransfers = desc.options.mPreferAsyncBufferTransfers ? 1 : 0;
  // Passed on unchanged, so -1 still reaches the backend as the platform default.
  s.uploadStaging = desc.options.mUploadStaging;
  s.depthBufferMode = desc.options.mDepthBufferMode;
  s.vsyncMode = desc.options.mVSyncMode;
  s.refreshRateHint = desc.options.mRefreshRate;
  s.preferredDevice = desc.options.mPreferredDevice;
  s.shaderSources = desc.builtinShaderSources;
  s.sharedContext = desc.shaderTranslation;
  s.nativeWindow = reinterpret_cast<void*>(static_cast<uintptr_t>(desc.nativeWindow));
  s.nativeWords[0] = desc.window;
  s.nativeWords[1] = desc.nativeInstance;
  return s;
}

std::vector<std::string> AdapterReportLines(const DeviceCaps& caps)
{
  std::vector<std::string> lines;
  // The 6 covers the lines besides the formats: the heading, two for multi view, two for drawing
  // commands and one for the immutable buffer.
  lines.reserve(kCapabilityPixelFormats + 6);
  lines.emplace_back("Pixel formats supported by the initialized render device: ");
  for (uint32_t f = 0; f < kCapabilityPixelFormats; ++f) {
    const char* name = pixelformat::GetPixelFormatDescriptor(static_cast<PixelFormat>(f)).name;
    lines.push_back(fmt::format("  {}: {}", name ? name : "", caps.pixelFormats[f] != 0 ? "yes" : "no"));
  }
  const bool multiView = caps.multiview != 0;
  lines.push_back(fmt::format("Multi view rendering supported: {}", multiView));
  if (multiView) lines.push_back(fmt::format("Multi view rendering max views: {}", caps.maxMultiviewViews));
  lines.push_back(fmt::format("Supported drawing commands: {}", caps.drawingCommands != 0 ? "" : "(none)"));
  // A mask of 5 (bits 0 and 2) gives "BaseVertex BaseVertexBaseInstance". With a mask of 0 the
  // heading above already says "(none)", and this line is still added, empty.
  std::string names;
  for (uint32_t bit = 0; bit < std::size(kDrawingCommandNames); ++bit) {
    if ((caps.drawingCommands & (1u << bit)) == 0) continue;
    if (!names.empty()) names += ' ';
    names += kDrawingCommandNames[bit];
  }
  lines.push_back(std::move(names));
  lines.push_back(fmt::format("Immutable buffer: {}", caps.bufferStorage != 0));
  return lines;
}

Renderer::~Renderer() = default;

std::unique_ptr<Renderer> Renderer::Create(const RendererDesc& desc)
{
  auto renderer = std::make_unique<Renderer>();
  if (renderer->Init(desc) == 0) {
    KE_LOG_ERROR("Failed to initialize renderer");
    return nullptr;
  }
  return renderer;
}

int Renderer::Init(const RendererDesc& desc)
{
  const RendererDesc copy = desc;
  mBackend = CreateBackend(MakeDeviceSettings(copy));
  if (!mBackend) {
    KE_LOG_ERROR("Failed to initialize graphics adapter (type {}, debug level {}) - the adapter's own errors above "
                 "say why; rerun with --render-device-dbglvl 2 for driver-level detail",
                 BackendTypeName(copy.backendType), uint32_t(copy.options.mDebugLevel));
    return 0;
  }
  // Each line is passed as an argument and not as the format string, so braces in a name would not
  // be parsed.
  for (const std::string& line : AdapterReportLines(mBackend->Capabilities())) KE_LOG_INFO("{}", line);
  return 1;
}

} // namespace ke::render
