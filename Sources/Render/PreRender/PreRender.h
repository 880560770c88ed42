// The per-frame pass driver of the render front end: one process-wide object that holds
// the renderer state flags, the frame's timing, the current render target, and turns each
// state or recording request into an operation of the frame its recorder records.
//
// The backend lends it two interfaces at video start-up: the immediate listener (the
// backend's resource factory, active exactly for the GPU backends, which consume recorded
// work) and the resource owner (descriptions of existing resources). Between frames, with
// a listener that is not active, recording operations do nothing and report success.
#pragma once

#include "Core/Math/Matrix.h"
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/RecordedDraw.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/PreRender/BuiltinPasses.h"
#include "Render/PreRender/FullscreenPassRecord.h"
#include "Render/PreRender/PointLights.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/RenderStats.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <span>
#include <vector>

namespace ke::render {

class BackendBase;
class Renderer;
struct DirectConstantValues;
class DirectValueMapCache;
struct ObjectConstantBatch;
struct RangeConstantSet;
class ShaderConstantSource;

struct SamplerParams;
class RenderTarget;
struct SsaoPassSources;
struct SsaoSettings;
struct DepthOfFieldParams;
struct FxaaParams;
struct GodRaysParams;
struct OutlineParams;
struct ScreenColorParams;
struct SsrParams;
struct TwoPassSources;
struct UiDrawRange;
struct UiWindowTexture;
class UiWindowMesh;

// One attachment of a render target: its bit, its texture and the texture's description.
struct RenderTargetAttachmentInfo
{
  uint64_t attachmentBit = 0;
  ResourceHandle texture;
  TextureDescription description;
};

// The front end's description of a render target: the recorder's record (handle, size,
// attachment mask, the word passed when a frame registers it) first.
struct RenderTargetInfo : RenderTargetRecord
{
  uint32_t layers = 1; // the first of the backend description's further words
  uint32_t word = 0;
  bool resizable = false;
  std::vector<RenderTargetAttachmentInfo> attachmentInfos; // one per set bit, lowest first
};

// The size record of a creation from attachments.
struct RenderTargetSize
{
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t word = 0;
  uint64_t attachmentMask = 0;
};

// One chunk of a texture's initial data: the recorder's chunk record.
using TextureUploadChunk = TextureDataChunk;

// Above this many bytes a recorded creation's initial data travels in chunks.
inline constexpr uint64_t kChunkedUploadThreshold = 67108864;

// Cuts a recorded texture creation's initial data into chunks of at most 4 MiB of whole
// rows, level by level, slice by slice; false when the layout does not allow it or the
// chunks do not take the whole data.
bool PlanTextureUploadChunks(const TextureDescription& description, PixelFormat dataFormat, bool generateMips,
                             std::span<const uint8_t> data, std::vector<TextureDataChunk>& out);

// The largest mip chain of a size: floor(log2(largest side)) + 1.
uint32_t FullMipChain(uint32_t width, uint32_t height, uint32_t depth = 1) noexcept;

using ImmediateListener = RenderResourceFactory;
using ResourceOwner = RenderResourceInfo;

// One clear value: four 32-bit words (depth, depth and stencil, or RGBA).
using ClearValue = std::array<uint8_t, 16>;
ClearValue MakeColorClearValue(float r, float g, float b, float a) noexcept;
ClearValue MakeDepthClearValue(float depth, uint32_t stencil = 0) noexcept;

// The shader handles and the optional target a pipeline is built against.
struct PipelineInputs
{
  std::vector<ResourceHandle> shaders;
  ResourceHandle renderTarget; // empty when the pipeline names no target
};

// A pass marker: opens a pass (pass kind, pass id) or closes one (zeros, pass id -1). The
// target stamp and size are filled from the current target or viewport when it opens.
struct PassMarker
{
  uint32_t reserved = 0;
  uint32_t passKind = 0;
  uint64_t targetStamp = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t passId = -1;
  bool opens = false;
};

// The per-frame scene inputs: what the studio's lighting set-up, the voxel world and the sky
// pass write and the built-in uniforms and the pass recorders read. Lists start empty.
struct ScenePassState
{
  SceneUniformBlock sceneUniforms;
  TVector3<float> lightPosition{0.0f};
  TVector3<float> lightDirection{0.0f};
  std::vector<TMatrix4<float>> lightMatrices; // at most 8 are captured
  std::vector<float> cascadeSplits;
  TVector4<float> cascadeIntervals{0.0f}; // three split distances and the shadow intensity
  PointLightGrid pointLights;
  std::vector<studio::ViewRecord> shadowViews;
  uint32_t setupCount = 1;
  std::vector<RenderTargetInfo> voxelPassTargets;
  std::shared_ptr<RenderTarget> shadowMapTarget;   // its Depth attachment is "c_shadowMap"
  std::shared_ptr<RenderTarget> pointShadowTarget; // "c_pointShadowMap", else the shadow map's
  std::vector<studio::ViewRecord> pointShadowViews;
  std::vector<uint32_t> pointShadowLayers;
  std::vector<TMatrix4<float>> pointShadowMatrices;
  std::vector<TVector4<float>> pointShadowOrigins;
  uint8_t shadowViewsActive = 0;
  const RenderTargetInfo* sceneTarget = nullptr; // not owned
  ResourceHandle skyTexture;
  uint64_t skyTextureFrame = ~uint64_t(0);
  float skyFactor = 1.0f;
};

// What the voxel renderer's constant paths hand to the capture besides the pipeline:
// direct constant values and the cache of their maps (either may be null).
struct ObjectConstantInputs
{
  const DirectConstantValues* directValues = nullptr;
  DirectValueMapCache* cache = nullptr;
};

class Material;
class VertexBuffer;
struct ViewConstants;

// The pass a renderer's draws record into, as the voxel world's passes announce it: the
// whole target (no scissor cut), the pass kind (1 colour, 2 shadow; 0 none) and the pass
// index (-1 none). The neutral record ends the pass.
struct ScissorPass
{
  bool wholeTarget = false;
  uint32_t passKind = 0;
  int32_t passIndex = -1;
};

class PreRender
{
public:
  PreRender();
  ~PreRender();
  PreRender(const PreRender&) = delete;
  PreRender& operator=(const PreRender&) = delete;

  // The process-wide pre-render.
  static PreRender& Get();

  // --- lifecycle
  void Connect(ImmediateListener* listener, ResourceOwner* owner, uint64_t defaultTargetAttachments,
               bool debugMarkersEnabled);
  // Connect with the backend's own interfaces and its default target's attachments.
  void ConnectBackend(BackendBase& backend);
  // Drops the backend interfaces and makes the default target current.
  void Disconnect();
  // Binds the pre-render to the renderer (null at shut-down): resets the render
  // statistics and keeps the renderer, its backend and the backend's type.
  void SetRenderer(Renderer* renderer);
  Renderer* GetRenderer() const noexcept { return mRenderer; }
  BackendBase* GetBackend() const noexcept { return mBackend; }
  BackendType GetBackendType() const noexcept { return mBackendType; }
  // The renderer's built-in shader texts (null on the Null device). A shader reload swaps
  // in a new set while other threads may be reading the current one.
  void SetBuiltinShaderSources(std::shared_ptr<const ShaderSourceSet> set)
  {
    mBuiltinShaderSources.store(std::move(set));
  }
  std::shared_ptr<const ShaderSourceSet> GetBuiltinShaderSources() const { return mBuiltinShaderSources.load(); }

  // --- state flags (RendererStateFlags bits)
  void SetStateFlags(uint64_t mask) noexcept { mStateFlags |= mask; }
  void ClearStateFlags(uint64_t mask) noexcept { mStateFlags &= ~mask; }
  void SetStateFlag(uint64_t mask, bool on) noexcept { on ? SetStateFlags(mask) : ClearStateFlags(mask); }
  bool HasStateFlags(uint64_t mask) const noexcept { return (mStateFlags & mask) != 0; }
  uint64_t GetStateFlags() const noexcept { return mStateFlags; }

  // --- recording
  void SetRenderTarget(const RenderTargetInfo* target);
  void SetViewport(const Viewport& viewport);
  // A whole-target pass switches a scissor box of the current viewport off for its draws;
  // the next pass record that is not whole-target puts that viewport back.
  void SetScissor(const ScissorPass& pass);
  const ScissorPass& GetScissor() const noexcept { return mScissorPass; }
  bool ClearTarget(const RenderTargetInfo* target, uint64_t mask, std::span<const ClearValue> values);
  bool BlitRenderTarget(const RenderTargetInfo* source, const std::array<int32_t, 4>& sourceRect,
                        const RenderTargetInfo* destination, const std::array<int32_t, 4>& destinationRect,
                        uint64_t mask);
  // A render-stage span from the next recorded operation on (stage, tag -1 for none); the
  // recorder fills an active marker's current target and size.
  struct RenderStageMarker
  {
    uint32_t stage = 0;
    int32_t tag = -1;
    bool active = false;
  };
  void MarkRenderStage(const RenderStageMarker& marker);
  bool BeginDebugRegion(const char* label);
  bool EndDebugRegion();
  bool InsertDebugMarker(const char* label);
  // Appends the marker to the frame's marker list at the next operation's index.
  void MarkPass(const PassMarker& marker);
  bool WriteBuffer(const ResourceHandle& buffer, uint64_t offset, const void* bytes, uint64_t size, uint32_t flags);
  // `size` is the byte length of `pixels`, in the texture's own format over every level.
  bool WriteTexture(const ResourceHandle& texture, const std::array<uint32_t, 6>& region, uint32_t size,
                    const void* pixels, uint32_t flags);
  // The same with pixels in their own format, which may differ from the storage's (an
  // RGB888 image into RGBA8888 storage); `size` is their byte length in that format.
  bool WriteTexture(const ResourceHandle& texture, const std::array<uint32_t, 6>& region, PixelFormat dataFormat,
                    const void* pixels, uint64_t size, uint32_t flags);
  bool CopyBuffer(const ResourceHandle& source, uint64_t sourceOffset, const ResourceHandle& destination,
                  uint64_t destinationOffset, uint64_t size);

  // --- resource creation (an empty handle on failure): recorded into the frame for a
  // listener that consumes recorded work, else handed to the listener directly
  // `data` must hold exactly the initial data of the description in `dataFormat`.
  ResourceHandle CreateTexture(const TextureDescription& description, PixelFormat dataFormat,
                               std::span<const uint8_t> data, bool generateMips, const char* name);
  // A texture without data; layers x 6 for cubes, a mip count of all ones is the full chain.
  ResourceHandle CreateTextureAsset(TextureType type, PixelFormat format, uint32_t width, uint32_t height,
                                    uint32_t depth, uint32_t layers, uint32_t mips, uint32_t usage, const char* name);
  ResourceHandle CreateBuffer(const BufferDescription& description, std::span<const uint8_t> data, const char* name,
                              uint32_t flags);
  ResourceHandle CreateSampler(const SamplerParams& params, const char* name);
  ResourceHandle CreateShader(uint32_t stage, const char* source, uint64_t size, const char* name);
  ResourceHandle CreatePipeline(const PipelineDescription& description, const std::vector<ResourceHandle>& shaders,
                                const char* name);
  ResourceHandle CreateRenderTarget(const RenderTargetDescription& description,
                                    const std::vector<ResourceHandle>& textures, const char* name);
  RenderTargetInfo CreateRenderTargetFromAttachments(const RenderTargetSize& size,
                                                     const std::vector<ResourceHandle>& textures, const char* name,
                                                     const std::vector<uint32_t>* attachmentWords = nullptr,
                                                     const std::vector<uint32_t>* attachmentLayers = nullptr);
  RenderTargetInfo GetRenderTargetInfo(const ResourceHandle& target);
  bool ResizeRenderTarget(RenderTargetInfo& info, uint32_t width, uint32_t height);
  // A layered target with Texture2DArray attachments, kept alive in the managed list until
  // released; empty without a connected backend or when creation fails.
  std::shared_ptr<RenderTarget> CreateManagedRenderTarget(const std::string& name, uint32_t width, uint32_t height,
                                                          uint32_t layerCount, std::span<const uint32_t> formats);
  // Drops the first list entry for `target`; nothing when it is not listed.
  void ReleaseManagedRenderTarget(const RenderTarget* target);
  const std::vector<std::shared_ptr<RenderTarget>>& GetManagedRenderTargets() const noexcept
  {
    return mManagedTargets;
  }

  // Cuts `data` into consecutive chunks of at most 4 MiB; false for empty data or a
  // non-empty output.
  static bool SplitUploadChunks(std::span<const uint8_t> data, std::vector<BufferDataChunk>& out);

  // --- queries
  bool HasActiveImmediateListener();
  bool IsRecordingSuppressed();
  bool CanDrawSingleView();
  bool IsPixelFormatSupported(PixelFormat format);
  bool GetTextureDesc(const ResourceHandle& texture, TextureDescription& out);
  bool GetShaderDesc(const ResourceHandle& shader, ShaderDescription& out);
  bool GetSamplerDesc(const ResourceHandle& sampler, SamplerDescription& out);
  bool ValidatePipelineInputs(const PipelineInputs& inputs);

  // --- built-in fullscreen passes (BuiltinPasses.cpp)
  // The pipeline to draw pass `passIndex` (0-20) with: the current one, or the one being
  // built when there is no current yet; may be empty (the pass is then skipped). New
  // sources start a build that replaces the current pipeline once the backend has it ready.
  const ResourceHandle& GetBuiltinPassPipeline(uint32_t passIndex, std::string_view vertexSource,
                                               std::string_view fragmentSource);
  // Drops the scratch recorder, empties every built-in pass record and destroys the draw
  // state with the managed targets; also done on Disconnect.
  void ReleaseResources();

  // --- draws (the draw state's type and InitDrawState are Scene/DrawState.*; material
  // binding and the draws of vertex buffers are Resources/DrawRecording.cpp)
  // The pipeline description, pipeline-state cache and built-in uniform provider: made once
  // at video start-up, replacing an old one.
  struct DrawState;
  void InitDrawState();
  DrawState* GetDrawState() const noexcept { return mDrawState.get(); }
  // Fills the pipeline description from the material's effect, the vertex buffer and the
  // current target, points the uniform provider at the material and `model`, and writes
  // the cached pipeline (owned by the cache) to `pipeline`; false records nothing.
  bool BindMaterial(const VertexBuffer& vertexBuffer, Material* material, const TMatrix4<float>& model,
                    const ResourceHandle*& pipeline);
  // Hands a bound draw to the active recorder. `targetMode` is the recorder's voxel flag
  // (the draw is counted in the capture statistics and staged by its target's kind); `rangeSets` is null or holds
  // one per-object constant set per range.
  bool RecordDraw(const ResourceHandle& pipeline, ShaderConstantSource* provider, const StreamDescription* indexStream,
                  const StreamDescription* vertexStreams, uint32_t streamCount, const render::DrawRange* ranges,
                  uint32_t rangeCount, bool targetMode, const RangeConstantSet* rangeSets);
  bool DrawWithMaterial(const VertexBuffer& vertexBuffer, Material* material, const render::DrawRange* ranges,
                        uint32_t rangeCount, const TMatrix4<float>& model, bool targetMode);
  bool Draw(const VertexBuffer& vertexBuffer, Material* material, const render::DrawRange& range,
            const TMatrix4<float>& model);
  // One range over the whole buffer: its index count, else its vertex count.
  bool DrawVertexBuffer(const VertexBuffer& vertexBuffer, Material* material, const TMatrix4<float>& model);
  bool DrawRange(const VertexBuffer& vertexBuffer, Material* material, const render::DrawRange* ranges,
                 uint32_t rangeCount, const RangeConstantSet* rangeSets, bool targetMode);
  // The resource state of the pipeline the material binds to (2 ready), 0 on failure.
  uint32_t GetMaterialPipelineState(const VertexBuffer* vertexBuffer, Material* material);
  // The voxel renderer's constant paths; a draw dropped by the skip rule reports false.
  bool RecordObjectConstantBatch(const VertexBuffer& vertexBuffer, Material* material, const TMatrix4<float>& model,
                                 const ObjectConstantInputs& inputs, ObjectConstantBatch& result);
  bool RecordObjectConstants(const VertexBuffer& vertexBuffer, Material* material, const TMatrix4<float>& model,
                             RangeConstantSet& result, const ObjectConstantInputs* inputs);
  bool RecordBatchedObjectConstants(ObjectConstantBatch& batch, const TMatrix4<float>& model,
                                    const ObjectConstantInputs& inputs, RangeConstantSet& result);
  // Copies the innermost view list, the light data, the scene uniform block, the frame's
  // times and the "Camera/VR/UserScale" setting into `out`; false for an empty list or one
  // of more than 8 views, a current view past its end or more than 8 light matrices.
  bool FillViewUniforms(RenderFrameInput& out);
  // Copies a view's constants into slot `viewIndex` of the current (innermost) view list;
  // the caller sizes the list first. False past its end.
  bool SetViewConstants(uint64_t viewIndex, const ViewConstants& constants);
  // Drops every cached pipeline built for `target` (releasing them) and makes the next
  // draw look its pipeline up again; the number dropped.
  size_t ReleaseRenderTargetPipelines(const ResourceHandle& target);

  // --- fullscreen pass recording (FullscreenPasses.cpp)
  // Checks the pass against the target's Color0 attachment and appends it; fills the
  // record's target and pipeline references.
  FullscreenPassResult RecordFullscreenPass(const RenderTargetInfo& target, const ResourceHandle& pipeline,
                                            FullscreenPassRecord& record);
  // The BRDF lookup pass into the target itself.
  FullscreenPassResult RecordFullscreenShaderPass(const RenderTargetInfo& target, std::string_view vertexText,
                                                  std::string_view fragmentText);
  // One face of an environment convolution: variant 0 diffuse, 1 specular.
  FullscreenPassResult RecordCubeFacePass(const RenderTargetInfo& target, const ResourceHandle& environmentTexture,
                                          uint32_t face, uint8_t variant, float roughness,
                                          std::string_view vertexText, std::string_view fragmentText);
  // Publishes the constant timings accumulated since the last frame number published
  // (once per frame number) and returns the emptied block the draw recorders add to.
  static ConstantTimingBlock& PublishConstantTimings(uint64_t frameNumber);

  // --- ambient occlusion and fog composite (AmbientOcclusion.cpp): the evaluation at half
  // size, two blurs and the composite; clears compositeRecorded first
  FullscreenPassResult RenderSSAO(const RenderTargetInfo& target, const SsaoPassSources& sources,
                                  const SsaoSettings& settings);

  // --- post-processing recorders and the UI window pass (PostProcessPasses.cpp)
  FullscreenPassResult RecordTonemapping(const RenderTargetInfo& target, std::string_view vertexText,
                                         std::string_view fragmentText, float brightness, float contrast);
  // selector 0 "Screen transition", 1 "Screen color"
  FullscreenPassResult RecordScreenColor(const RenderTargetInfo& target, uint32_t selector,
                                         std::string_view vertexText, std::string_view fragmentText,
                                         const ScreenColorParams& params);
  FullscreenPassResult RecordFxaa(const RenderTargetInfo& target, std::string_view vertexText,
                                  std::string_view fragmentText, const FxaaParams& params);
  FullscreenPassResult RecordDepthOfField(const RenderTargetInfo& target, std::string_view vertexText,
                                          std::string_view fragmentText, const DepthOfFieldParams& params);
  FullscreenPassResult RecordSeparableBlur(const RenderTargetInfo& target, std::string_view vertexText,
                                           std::string_view fragmentText);
  FullscreenPassResult RecordScreenSpaceReflections(const RenderTargetInfo& target, const TwoPassSources& sources,
                                                    const SsrParams& params);
  FullscreenPassResult RecordOutline(const RenderTargetInfo& target, const TwoPassSources& sources,
                                     const OutlineParams& params);
  FullscreenPassResult RecordGodRays(const RenderTargetInfo& target, std::string_view raysVertex,
                                     std::string_view raysFragment, std::string_view compositeVertex,
                                     std::string_view compositeFragment, const ResourceHandle& skyCube,
                                     const GodRaysParams& params);
  // Into the current target (the default one when none) at the current viewport.
  FullscreenPassResult RecordUiWindow(const std::shared_ptr<const UiWindowMesh>& mesh,
                                      const TMatrix4<float>& transform, float effectTime,
                                      std::span<const UiWindowTexture> textures, std::span<const UiDrawRange> ranges,
                                      std::string_view vertexText, std::string_view fragmentText);

  // --- members the studio's frame loop and the passes read and write
  FrameRecorder& GetRecorder() noexcept { return mRecorder; }
  RenderStats& GetRenderStats() noexcept { return mRenderStats; }
  ImmediateListener* GetImmediateListener() const noexcept { return mImmediateListener; }
  ResourceOwner* GetResourceOwner() const noexcept { return mResourceOwner; }
  uint64_t GetDefaultTargetAttachments() const noexcept { return mDefaultTargetAttachments; }
  bool AreDebugMarkersEnabled() const noexcept { return mDebugMarkersEnabled; }
  const ResourceHandle& GetCurrentTarget() const noexcept { return mCurrentTarget; }
  const RenderTargetInfo* GetCurrentTargetInfo() const noexcept { return mCurrentTargetInfo; }

  uint64_t frameNumber = 0;
  double totalTime = 0.0;
  double deltaTime = 0.0;
  bool drawsSuppressed = false;
  bool compositeRecorded = false;
  uint64_t currentView = 0;
  ScenePassState scenePassState;
  // The frame's views; the innermost (last) list is current. Starts with one default view.
  std::deque<std::vector<studio::ViewRecord>> viewStack{std::vector<studio::ViewRecord>(1)};
  std::array<BuiltinPassRecord, kBuiltinPassCount> builtinPasses;
  ResourceHandle ssaoNoise;  // "SSAO noise", made on first use
  ResourceHandle ssaoKernel; // "SSAO kernel", made on first use

private:
  // True when the operation is to be dropped as a success: no frame records and the
  // listener does not consume recorded work.
  bool Skipped();
  bool DebugOperation(RecordedOperationKind kind, const char* label);
  bool Recorded() { return mImmediateListener && mImmediateListener->IsGpuBackend(); }

  // The draw state's type is only known above this library (it holds the pipeline-state
  // object and the uniform provider of Scene), so InitDrawState installs the deleter and
  // the cache walk with it; this library destroys and asks it only through those.
  using DrawStateDeleter = void (*)(DrawState*);
  using TargetPipelineRelease = size_t (*)(DrawState&, const ResourceHandle&);
  std::unique_ptr<DrawState, DrawStateDeleter> mDrawState{nullptr, nullptr};
  TargetPipelineRelease mReleaseTargetPipelines = nullptr;

  // "Camera/VR/UserScale" as last read from the settings store and the store's serial then:
  // a capture reads the store again only after it changed.
  float mUserScale = 1.0f;
  uint64_t mUserScaleSerial = ~uint64_t(0);

  Renderer* mRenderer = nullptr;
  std::atomic<std::shared_ptr<const ShaderSourceSet>> mBuiltinShaderSources;
  BackendBase* mBackend = nullptr;
  BackendType mBackendType = BackendType::Unknown;
  uint64_t mDefaultTargetAttachments = 0;
  bool mDebugMarkersEnabled = false;
  ImmediateListener* mImmediateListener = nullptr;
  ResourceOwner* mResourceOwner = nullptr;
  uint64_t mStateFlags = 0;
  ScissorPass mScissorPass;
  // The viewport a whole-target pass replaced, put back when the pass ends.
  Viewport mScissorSavedViewport;
  bool mScissorRestore = false;
  FrameRecorder mRecorder;
  ResourceHandle mCurrentTarget;
  const RenderTargetInfo* mCurrentTargetInfo = nullptr;
  std::vector<std::shared_ptr<RenderTarget>> mManagedTargets;
  RenderStats mRenderStats; // after the members above, destroyed before them
};

} // namespace ke::render
