// The top of the render stack: creates the backend from the studio's description, writes
// the adapter report of what the device supports, and owns the backend until shutdown.
// No per-frame work.
#pragma once

#include "Render/Backend/Common/BackendBase.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ke::render {

class ShaderTranslationService; // the shared translation service, handed to the backend

struct GraphicsOptions
{
  uint8_t mDebugLevel = 0;
  bool mStateCache = false;
  bool mForceGLStateRefresh = false;
  bool mPreferAsyncBufferTransfers = false;
  int8_t mUploadStaging = -1; // -1 platform default, 0 off, other on
  DepthBufferMode mDepthBufferMode = DepthBufferMode::None;
  VSyncMode mVSyncMode = VSyncMode::Default;
  uint32_t mRefreshRate = 60;
  std::string mPreferredDevice; // empty: automatic
};

struct RendererDesc
{
  BackendType backendType = BackendType::Unknown;
  GraphicsOptions options;
  std::shared_ptr<const ShaderSourceSet> builtinShaderSources;
  std::shared_ptr<const ShaderTranslationService> shaderTranslation;
  uint64_t window = 0;
  uint64_t nativeWindow = 0;
  uint64_t nativeInstance = 0;
};

// What the renderer reads of the device: the backend's capability block.
using DeviceCaps = BackendCapabilities;

// The registered display name of a backend kind ("Unknown" .. "WebGPU"); "" out of range.
const char* BackendTypeName(BackendType type) noexcept;

// The device settings CreateBackend takes for a renderer description.
RenderDeviceSettings MakeDeviceSettings(const RendererDesc& desc);

class Renderer
{
public:
  Renderer() = default;
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // A renderer with its backend, or null (logged) when the backend cannot be made.
  static std::unique_ptr<Renderer> Create(const RendererDesc& desc);
  // 1 on success, 0 when no backend was created.
  int Init(const RendererDesc& desc);

  BackendBase* GetBackend() const noexcept { return mBackend.get(); }

private:
  std::unique_ptr<BackendBase> mBackend;
};

// The adapter report lines, in the order they are logged.
std::vector<std::string> AdapterReportLines(const DeviceCaps& caps);

} // namespace ke::render
