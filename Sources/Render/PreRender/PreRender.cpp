/*
 * Passes draws, copies, clears, viewport changes and markers on to whichever frame recorder is
 * active, through one process-wide object. Connect supplies the listener and the resource owner,
 * and Disconnect lets go of everything tied to them. Most recording calls first ask Skipped, and
 * when it is true they do nothing and those with a result report success. Target and viewport
 * state is stored in the object's own recorder even then. FillViewUniforms copies the top of the
 * view stack and the scene state into a frame's input.
 */
#include "Render/PreRender/PreRender.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/KEType.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/ViewConstants.h"
#include "Render/PreRender/RenderTarget.h"
#include "Render/PreRender/Renderer.h"

#include <cstring>

namespace ke::render {

namespace {

// Stands in for the default target.
const RenderTargetInfo kDefaultTarget{};

// Takes an array of exactly four words and copies their bits unconverted; bytes of the clear value
// beyond them stay zero.
template <typename T>
ClearValue PackWords(const T (&words)[4]) noexcept
{
  ClearValue v{};
  std::memcpy(v.data(), words, sizeof(words));
  return v;
}

} // namespace

ClearValue MakeColorClearValue(float r, float g, float b, float a) noexcept
{
  const float words[4] = {r, g, b, a};
  return PackWords(words);
}

ClearValue MakeDepthClearValue(float depth, uint32_t stencil) noexcept
{
  // Depth takes the first four bytes as a float and stencil the next four as an integer; the rest
  // stays zero.
  ClearValue v{};
  std::memcpy(v.data(), &depth, 4);
  std::memcpy(v.data() + 4, &stencil, 4);
  return v;
}

PreRender::PreRender() = default;
PreRender::~PreRender()
{
  // Explicit so that the draw state goes before the managed targets, whatever order the members
  // are declared in.
  mDrawState.reset();
  mManagedTargets.clear();
}

PreRender& PreRender::Get()
{
  // Made on the first call, which C++ guards against concurrent first use, and destroyed at
  // process exit.
  static PreRender instance;
  return instance;
}

// Keeps plain pointers and takes no ownership, so the listener and owner must live until
// Disconnect or another Connect.
void PreRender::Connect(ImmediateListener* listener, ResourceOwner* owner, uint64_t defaultTargetAttachments,
                        bool debugMarkersEnabled)
{
  mImmediateListener = listener;
  mResourceOwner = owner;
  mDefaultTargetAttachments = defaultTargetAttachments;
  mDebugMarkersEnabled = debugMarkersEnabled;
}

void PreRender::ConnectBackend(BackendBase& backend)
{
  Connect(backend.GetResourceFactory(), backend.GetResourceInfo(), backend.DefaultTargetAttachmentMask(),
          backend.IsDebugOutputEnabled());
}

void PreRender::Disconnect()
{
  // Lets go of the current target's handle before the managed targets are cleared.
  SetRenderTarget(nullptr);
  // The managed targets belong to the backend being dropped.
  mManagedTargets.clear();
  ReleaseResources();
  ssaoNoise = ResourceHandle();
  ssaoKernel = ResourceHandle();
  // Cleared only after the releases above, which therefore still run with the listener and owner
  // connected.
  mImmediateListener = nullptr;
  mResourceOwner = nullptr;
  // Repeated so that the recorder ends on the default target whatever the steps in between have
  // set.
  SetRenderTarget(nullptr);
}

void PreRender::SetRenderer(Renderer* renderer)
{
  // Counts gathered under the previous renderer do not carry over to the next one.
  mRenderStats.Reset();
  mRenderer = renderer;
  mBackend = renderer ? renderer->GetBackend() : nullptr;
  mBackendType = mBackend ? mBackend->DeviceKind() : BackendType::Unknown;
}

// True only when no frame is being recorded and a listener is connected that is not a GPU backend.
// With no listener it is false, so calls go on to the owner check or the recorder.
bool PreRender::Skipped()
{
  return !mRecorder.IsRecording() && mImmediateListener && !mImmediateListener->IsGpuBackend();
}

void PreRender::SetRenderTarget(const RenderTargetInfo* target)
{
  const RenderTargetInfo& effective = target ? *target : kDefaultTarget;
  // A handle copy takes a new count; it is empty when the owner no longer holds the id.
  if (!mCurrentTarget.SameResource(effective.handle)) mCurrentTarget = effective.handle;
  // The pointer is kept, not a copy, and RecordUiWindow reads through it later, so the caller's
  // object must stay alive until another target is set.
  mCurrentTargetInfo = target;
  // Passed on even when the handle is unchanged, because the rest of the target's description may
  // differ.
  mRecorder.SetRenderTarget(target, mDefaultTargetAttachments);
}

void PreRender::SetViewport(const Viewport& viewport)
{
  // The object's own recorder is updated even when the call is skipped, because SetScissor reads
  // the current viewport back from it. The active recorder can be the same object, and then the
  // second set is left out.
  mRecorder.SetViewport(viewport);
  if (Skipped()) return;
  FrameRecorder& active = mRecorder.ActiveRecorder();
  if (&active != &mRecorder) active.SetViewport(viewport);
}

// A whole-target pass switches the scissor box off and the next ordinary pass brings it back. For
// the passes box, whole, whole, box, the viewport is saved at the first whole, left alone at the
// second and restored at the last box.
void PreRender::SetScissor(const ScissorPass& pass)
{
  if (pass.wholeTarget) {
    const Viewport& current = mRecorder.GetViewport();
    // Only a scissor box cuts the pass: without one the viewport stays as it is.
    if (current.scissorEnabled && !mScissorRestore) {
      // Saved before the change and only while no restore is pending; otherwise a second
      // whole-target pass could replace the saved viewport.
      mScissorSavedViewport = current;
      mScissorRestore = true;
      Viewport whole = current;
      whole.scissorEnabled = 0;
      SetViewport(whole);
    }
  } else if (mScissorRestore) {
    mScissorRestore = false;
    // Goes through SetViewport so that the active recorder gets the restored box as well.
    SetViewport(mScissorSavedViewport);
  }
  mScissorPass = pass;
}

bool PreRender::ClearTarget(const RenderTargetInfo* target, uint64_t mask, std::span<const ClearValue> values)
{
  if (Skipped()) return true;
  // The default target's attachments go along because a null target has no description to take
  // them from.
  return mRecorder.ActiveRecorder().ClearTarget(target, mask, values, mDefaultTargetAttachments);
}

bool PreRender::BlitRenderTarget(const RenderTargetInfo* source, const std::array<int32_t, 4>& sourceRect,
                                 const RenderTargetInfo* destination, const std::array<int32_t, 4>& destinationRect,
                                 uint64_t mask)
{
  if (Skipped()) return true;
  return mRecorder.ActiveRecorder().BlitTarget(source, sourceRect, destination, destinationRect, mask);
}

bool PreRender::DebugOperation(RecordedOperationKind kind, const char* label)
{
  // Switched-off markers count as success, so callers can treat false as a real recording failure.
  if (!mDebugMarkersEnabled) return true;
  if (Skipped()) return true;
  return mRecorder.ActiveRecorder().DebugRegion(kind, label);
}

void PreRender::MarkPass(const PassMarker& marker)
{
  if (Skipped()) return;
  // The recorder fills the opening marker's target stamp and size, and counts a marker
  // whose operation index does not fit in 32 bits as dropped.
  mRecorder.ActiveRecorder().MarkTimingScope({marker.passKind, marker.passId, marker.opens});
}

void PreRender::MarkRenderStage(const RenderStageMarker& marker)
{
  if (Skipped()) return;
  mRecorder.ActiveRecorder().MarkTimingScope({marker.stage, marker.tag, marker.active});
}

bool PreRender::BeginDebugRegion(const char* label)
{
  return DebugOperation(RecordedOperationKind::DebugRegionBegin, label);
}

bool PreRender::EndDebugRegion()
{
  return DebugOperation(RecordedOperationKind::DebugRegionEnd, nullptr);
}

bool PreRender::InsertDebugMarker(const char* label)
{
  return DebugOperation(RecordedOperationKind::DebugMarker, label);
}

// Looks up the buffer's description first, so a buffer the owner cannot describe returns false
// without reaching the recorder.
bool PreRender::WriteBuffer(const ResourceHandle& buffer, uint64_t offset, const void* bytes, uint64_t size,
                            uint32_t flags)
{
  if (Skipped()) return true;
  if (!mResourceOwner) return false;
  BufferDescription description;
  if (!mResourceOwner->DescribeBuffer(buffer, description)) return false;
  return mRecorder.ActiveRecorder().WriteBuffer(buffer, description, offset, bytes, size, flags);
}

bool PreRender::WriteTexture(const ResourceHandle& texture, const std::array<uint32_t, 6>& region, uint32_t size,
                             const void* pixels, uint32_t flags)
{
  if (Skipped()) return true;
  if (!mResourceOwner) return false;
  TextureDescription description;
  if (!mResourceOwner->DescribeTexture(texture, description)) return false;
  // This overload takes the pixels to be in the texture's own format; the next one lets the caller
  // name the format of the data.
  return mRecorder.ActiveRecorder().WriteTexture(texture, description, region, description.format, pixels, size,
                                                 flags);
}

bool PreRender::WriteTexture(const ResourceHandle& texture, const std::array<uint32_t, 6>& region,
                             PixelFormat dataFormat, const void* pixels, uint64_t size, uint32_t flags)
{
  if (Skipped()) return true;
  if (!mResourceOwner) return false;
  TextureDescription description;
  if (!mResourceOwner->DescribeTexture(texture, description)) return false;
  return mRecorder.ActiveRecorder().WriteTexture(texture, description, region, dataFormat, pixels, size, flags);
}

bool PreRender::CopyBuffer(const ResourceHandle& source, uint64_t sourceOffset, const ResourceHandle& destination,
                           uint64_t destinationOffset, uint64_t size)
{
  if (Skipped()) return true;
  if (!mResourceOwner) return false;
  BufferDescription sourceDescription;
  BufferDescription destinationDescription;
  // Both ends must be described before anything is recorded; one unknown buffer fails the copy.
  if (!mResourceOwner->DescribeBuffer(source, sourceDescription) ||
      !mResourceOwner->DescribeBuffer(destination, destinationDescription))
    return false;
  return mRecorder.ActiveRecorder().CopyBuffer(source, sourceDescription, sourceOffset, destination,
                                               destinationDescription, destinationOffset, size);
}

// Not the opposite of Skipped: it ignores recording and is also false when no listener is
// connected.
bool PreRender::HasActiveImmediateListener()
{
  return mImmediateListener && mImmediateListener->IsGpuBackend();
}

bool PreRender::IsRecordingSuppressed()
{
  return Skipped();
}

bool PreRender::CanDrawSingleView()
{
  return HasActiveImmediateListener() && !HasStateFlags(uint64_t(RendererStateFlags::MultiView));
}

bool PreRender::IsPixelFormatSupported(PixelFormat format)
{
  // Without an owner no format is reported as supported, and the description queries below fail in
  // the same way.
  return mResourceOwner && mResourceOwner->IsPixelFormatSupported(format);
}

bool PreRender::GetTextureDesc(const ResourceHandle& texture, TextureDescription& out)
{
  return mResourceOwner && mResourceOwner->DescribeTexture(texture, out);
}

bool PreRender::GetShaderDesc(const ResourceHandle& shader, ShaderDescription& out)
{
  return mResourceOwner && mResourceOwner->DescribeShader(shader, out);
}

bool PreRender::GetSamplerDesc(const ResourceHandle& sampler, SamplerDescription& out)
{
  return mResourceOwner && mResourceOwner->DescribeSampler(sampler, out);
}

bool PreRender::ValidatePipelineInputs(const PipelineInputs& inputs)
{
  if (!mResourceOwner) return false;
  PipelineDescription description;
  // Only the shaders and the render target are filled in; the other fields keep their defaults, so
  // they are checked as such.
  description.shaders = inputs.shaders;
  description.renderTarget = inputs.renderTarget;
  return mResourceOwner->ValidatePipelineDescription(description);
}

bool PreRender::RecordDraw(const ResourceHandle& pipeline, ShaderConstantSource* provider,
                           const StreamDescription* indexStream, const StreamDescription* vertexStreams,
                           uint32_t streamCount, const render::DrawRange* ranges, uint32_t rangeCount, bool targetMode,
                           const RangeConstantSet* rangeSets)
{
  if (Skipped()) return true;
  if (!mResourceOwner) return false;
  DrawArguments arguments;
  // The arguments hold addresses of the caller's data, including the pipeline handle, and are
  // meant for this call alone.
  arguments.pipeline = &pipeline;
  arguments.provider = provider;
  arguments.indexStream = indexStream;
  arguments.vertexStreams = vertexStreams;
  arguments.streamCount = streamCount;
  arguments.ranges = ranges;
  arguments.rangeCount = rangeCount;
  // A null rangeSets gives an empty span; otherwise it must point to one set for each range,
  // rangeCount in all.
  const std::span<const RangeConstantSet> sets(rangeSets, rangeSets ? rangeCount : 0);
  return mRecorder.ActiveRecorder().RecordDraw(mResourceOwner, arguments, targetMode, sets);
}

bool PreRender::SetViewConstants(uint64_t viewIndex, const ViewConstants& c)
{
  // Writes to the top of the view stack, which must not be empty. An index past its views returns
  // false and changes nothing.
  std::vector<studio::ViewRecord>& views = viewStack.back();
  if (viewIndex >= views.size()) return false;
  studio::ViewRecord& v = views[viewIndex];
  v.viewportX = c.viewport.x;
  v.viewportY = c.viewport.y;
  v.viewportWidth = c.viewport.width;
  v.viewportHeight = c.viewport.height;
  v.eye = c.cameraWorld;
  v.eyeInv = c.view;
  v.projPersp = c.projection;
  v.projPerspInv = c.inverseProjection;
  v.viewProjPersp = c.viewProjection;
  v.viewProjPerspInv = c.inverseViewProjection;
  v.viewRotProjPersp = c.rotationViewProjection;
  v.hmd = c.auxiliary;
  v.hmdInv = c.inverseAuxiliary;
  v.frustum = c.frustum;
  v.distance = c.ScaleByPixelSize(1.0f); // "h_distanceToUpp": the world size of one pixel at unit distance
  return true;
}

bool PreRender::FillViewUniforms(RenderFrameInput& out)
{
  if (viewStack.empty()) return false;
  const std::vector<studio::ViewRecord>& views = viewStack.back();
  // The checks below come before the first write, so a false return leaves the output untouched.
  // They also keep the copies inside the output's fixed arrays.
  const ScenePassState& scene = scenePassState;
  if (views.empty() || views.size() > kMaxFrameViews || currentView >= views.size() ||
      scene.lightMatrices.size() > kMaxLightMatrices)
    return false;
  out.viewCount = views.size();
  out.currentView = currentView;
  // Only the first viewCount entries are written; later ones keep their former content, so readers
  // must go by the count. The light matrices work the same way.
  std::copy(views.begin(), views.end(), out.views.begin());
  out.lightMatrixCount = scene.lightMatrices.size();
  std::copy(scene.lightMatrices.begin(), scene.lightMatrices.end(), out.lightMatrices.begin());
  out.lightPosition = scene.lightPosition;
  out.lightDirection = scene.lightDirection;
  out.cascadeIntervals = scene.cascadeIntervals;
  out.sceneUniforms = scene.sceneUniforms;
  out.frameNumber = frameNumber;
  out.totalTime = totalTime;
  out.deltaTime = deltaTime;
  // The serial is read before the value, so a change made between the two reads again.
  const ConfigMapBasic& config = GlobalConfig::Get();
  const uint64_t serial = config.Serial();
  // The setting is looked up again only when the configuration's serial has moved, which spares a
  // lookup on each call.
  if (serial != mUserScaleSerial) {
    KEAny scale;
    // Reset first, so a setting that is missing or neither float nor double gives a scale of 1
    // instead of the last value read.
    mUserScale = 1.0f;
    if (config.GetValue(KE_SETTING("Camera/VR/UserScale"), scale)) {
      if (scale.GetType() == KETYPE_float) mUserScale = scale.As<float>();
      else if (scale.GetType() == KETYPE_double) mUserScale = float(scale.As<double>());
    }
    mUserScaleSerial = serial;
  }
  out.userScale = mUserScale;
  return true;
}

// Returns 0 when there is no draw state, no release callback or no valid target; otherwise the
// callback works on the draw state and its result is returned.
size_t PreRender::ReleaseRenderTargetPipelines(const ResourceHandle& target)
{
  if (!mDrawState || !mReleaseTargetPipelines || !target.IsValid()) return 0;
  return mReleaseTargetPipelines(*mDrawState, target);
}

} // namespace ke::render
