// The front end's only way to put work into a frame. The pre-render driver holds one
// recorder and sends every clear, blit, copy, upload, fullscreen pass, UI window, debug
// region, timing scope, resource creation and draw to ActiveRecorder(). Each request is
// checked, its resources interned into the frame's asset table, its bytes copied into the
// frame's arena and one operation appended. The recorder never calls the GPU.
//
// Requests made while no frame records go to a scratch recorder whose frame the next
// frame that begins takes over. One thread uses a recorder; it takes no locks.
#pragma once

#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecording.h"
#include "Render/Backend/Common/RenderResourceInterfaces.h"
#include "Render/Backend/Common/RenderTypes.h"

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>

namespace ke::render {

struct DrawArguments;         // draw capture's arguments
struct RangeConstantSet;      // per-range constants of a draw
struct ObjectConstantBatch;   // per-object constant capture's batch
struct ObjectConstantArguments;

inline constexpr uint32_t kRecordingScratchCapacity = 262144;

// How draw capture calls back into the recorder. The recorder builds its contexts on its
// own stack; entries 2 to 6 intern into the active recorder's frame.
class DrawCaptureContext
{
public:
  DrawCaptureContext(FrameRecorder& recorder, RenderResourceInfo* resolver) : mRecorder(recorder), mResolver(resolver)
  {}
  virtual ~DrawCaptureContext() = default;
  virtual FrameState& GetFrameState();
  virtual FrameAssetRef RenderTargetAsset(const ResourceHandle& target, uint64_t targetStamp);
  virtual FrameAssetRef SamplerAsset(ResourceIdPair idPair);
  virtual FrameAssetRef TextureAsset(ResourceIdPair idPair);
  virtual FrameAssetRef BufferAsset(ResourceIdPair idPair);
  virtual FrameAssetRef PipelineAsset(const ResourceHandle& pipeline, std::shared_ptr<const PipelineLayout>& layout);
  virtual FrameRecorder& GetRecorder() { return mRecorder; }
  virtual uint32_t ScratchCapacity() const { return kRecordingScratchCapacity; }

  RenderResourceInfo* GetResolver() const { return mResolver; }

private:
  FrameAssetRef ById(FrameAssetClass cls, ResourceIdPair idPair);

  FrameRecorder& mRecorder;
  RenderResourceInfo* mResolver;
};

// Draw and constant capture, installed by the front end that owns it.
class DrawCaptureService
{
public:
  virtual ~DrawCaptureService() = default;
  virtual bool RecordDraws(DrawCaptureContext& context, const DrawArguments& arguments,
                           std::span<const RangeConstantSet> rangeSets) = 0;
  virtual bool CaptureObjectConstantBatch(DrawCaptureContext& context, ObjectConstantBatch& batch,
                                          const ObjectConstantArguments& arguments) = 0;
  virtual bool CaptureObjectConstants(DrawCaptureContext& context, const ObjectConstantArguments& arguments) = 0;
  virtual bool CaptureBatchedObjectConstants(DrawCaptureContext& context, ObjectConstantBatch& batch,
                                             const ObjectConstantArguments& arguments) = 0;
  // Marks a batch as not valid before it is prepared.
  virtual void InvalidateBatch(ObjectConstantBatch& batch) = 0;
};
void SetDrawCaptureService(DrawCaptureService* service) noexcept;
DrawCaptureService* GetDrawCaptureService() noexcept;

// A timing scope marker as the front end gives it.
struct TimingScopeMarker
{
  uint32_t scopeId = 0;
  int32_t scopeValue = 0;
  bool opens = false;
};

#if defined(__cpp_lib_source_location)
using RecorderSourceLocation = std::source_location;
#else
// Clang 14 with libstdc++ 12 (the fuzzing build) has no std::source_location; the same
// builtins give the caller's place.
struct RecorderSourceLocation
{
  static constexpr RecorderSourceLocation current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                                                  uint32_t column = __builtin_COLUMN()) noexcept
  {
    return RecorderSourceLocation{file, line, column};
  }
  constexpr const char* file_name() const noexcept { return mFile; }
  constexpr uint32_t line() const noexcept { return mLine; }
  constexpr uint32_t column() const noexcept { return mColumn; }

  const char* mFile = "";
  uint32_t mLine = 0;
  uint32_t mColumn = 0;
};
#endif

class FrameRecorder
{
public:
  using Location = RecorderSourceLocation;

  FrameRecorder();
  ~FrameRecorder();
  FrameRecorder(const FrameRecorder&) = delete;
  FrameRecorder& operator=(const FrameRecorder&) = delete;

  // --- state and routing
  bool IsRecording() const noexcept { return mState->mIsRecording != 0; }
  // This recorder while it records, else the scratch recorder (made on first use),
  // refreshed with this recorder's viewport and target on every call.
  FrameRecorder& ActiveRecorder();
  void DropScratchRecorder() noexcept;
  bool HasScratchRecorder() const noexcept { return mScratch != nullptr; }
  void Reset();
  bool CanAppend(Location loc = Location::current());
  bool Append(const RecordedOperation& operation, Location loc = Location::current());
  void FailFrame(Location loc = Location::current());

  // --- current state
  void SetViewport(const Viewport& viewport);
  bool SetRenderTarget(const RenderTargetRecord* target, uint64_t defaultMask);
  void MarkTimingScope(const TimingScopeMarker& marker);

  // --- operations (false when refused; a refusal is logged with its reason)
  // `clearValues` holds one 16-byte value per bit of `requestedMask`, lowest bit first;
  // the values of bits the target lacks are dropped.
  bool ClearTarget(const RenderTargetRecord* target, uint64_t requestedMask,
                   std::span<const std::array<uint8_t, 16>> clearValues, uint64_t defaultMask,
                   Location loc = Location::current());
  bool BlitTarget(const RenderTargetRecord* source, const std::array<int32_t, 4>& sourceRect,
                  const RenderTargetRecord* destination, const std::array<int32_t, 4>& destinationRect,
                  uint64_t attachmentMask, Location loc = Location::current());
  bool CopyBuffer(const ResourceHandle& source, const BufferDescription& sourceDescription, uint64_t sourceOffset,
                  const ResourceHandle& destination, const BufferDescription& destinationDescription,
                  uint64_t destinationOffset, uint64_t size, Location loc = Location::current());
  // `bytes` null writes the whole buffer from nothing.
  bool WriteBuffer(const ResourceHandle& buffer, const BufferDescription& description, uint64_t offset,
                   const void* bytes, uint64_t size, uint32_t userWord, Location loc = Location::current());
  // `length` must be the region's byte size over every level of the texture.
  bool WriteTexture(const ResourceHandle& texture, const TextureDescription& description,
                    const std::array<uint32_t, 6>& region, PixelFormat dataFormat, const void* bytes, uint64_t length,
                    uint32_t userWord, Location loc = Location::current());
  FrameAssetRef PassResource(FrameAssetClass cls, const ResourceHandle& resource, uint64_t targetStamp,
                             Location loc = Location::current());
  bool FullscreenPass(const RecordedFullscreenPass& pass, Location loc = Location::current());
  bool UiWindow(const RecordedUiWindow& window, std::span<const RecordedUiDrawCommand> drawCommands,
                std::span<const RecordedUiTextureEntry> textureEntries, std::shared_ptr<const UiGeometry> geometry,
                Location loc = Location::current());
  bool DebugRegion(RecordedOperationKind kind, const char* label, Location loc = Location::current());

  // --- resource creation while recording (empty handle when refused)
  ResourceHandle CreateBuffer(RenderResourceFactory& factory, BufferDescription description);
  ResourceHandle CreateSampler(RenderResourceFactory& factory, SamplerDescription description);
  ResourceHandle CreateTexture(RenderResourceFactory& factory, TextureDescription description);
  ResourceHandle CreateRenderTarget(RenderResourceFactory& factory, RenderTargetDescription description);
  ResourceHandle CreateRenderTargetFromAttachments(RenderResourceFactory& factory,
                                                   RenderTargetFromAttachmentsDescription description);
  ResourceHandle CreatePipeline(RenderResourceFactory& factory, PipelineDescription description);
  ResourceHandle CreateShader(RenderResourceFactory& factory, ShaderDescription description);

  // --- draws and constants, through the installed draw capture
  bool RecordDraw(RenderResourceInfo* resolver, const DrawArguments& arguments, bool voxel,
                  std::span<const RangeConstantSet> rangeSets);
  bool PrepareObjectConstantBatch(RenderResourceInfo* resolver, ObjectConstantBatch& batch,
                                  const ObjectConstantArguments& arguments);
  bool CaptureObjectConstants(RenderResourceInfo* resolver, const ObjectConstantArguments& arguments);
  bool CaptureBatchedObjectConstants(RenderResourceInfo* resolver, ObjectConstantBatch& batch,
                                     const ObjectConstantArguments& arguments);

  // --- frame publication (FrameBuilder.cpp)
  bool AdmitFrame(FrameAdmission* admission, uint64_t frameIndex, uint64_t beginValueA, uint64_t beginValueB);
  bool IsFrameDeferred() const noexcept;
  bool BeginFrame(uint64_t frameIndex, uint64_t beginValueA, uint64_t beginValueB);
  void ReleaseFrameTicket(FrameAdmission* admission);
  bool PublishFrame(FrameBackend& backend, Location loc = Location::current());
  bool DeferResult();

  // --- inspection
  FrameState& GetFrameState() noexcept { return *mState; }
  const FrameState& GetFrameState() const noexcept { return *mState; }
  const Viewport& GetViewport() const noexcept { return mViewport; }
  const ResourceHandle& GetTargetHandle() const noexcept { return mTarget; }
  uint64_t GetTargetStamp() const noexcept { return mTargetStamp; }
  uint64_t GetAttachmentMask() const noexcept { return mAttachmentMask; }
  const FrameTicket* GetTicket() const noexcept { return mTicket.get(); }
  const PendingPublication* GetDeferredPublication() const noexcept { return mDeferredPublication.get(); }
  bool IsTicketHeld() const noexcept { return mTicket && mTicket->frameNumber != 0; }

private:
  friend class FrameBuilder;
  friend class DrawCaptureContext;

  // The layout the resolver last gave for a pipeline: a run of draws of one pipeline asks
  // once. Only a layout is kept, and only while the handle's table is alive.
  struct PipelineLayoutMemo
  {
    const RenderResourceInfo* resolver = nullptr;
    const ResourceHandleTable* owner = nullptr;
    uint64_t id = 0;
    uint64_t serial = 0;
    std::shared_ptr<const PipelineLayout> layout;
  };

  void Fail(const char* function, const Location& loc) noexcept;
  bool Refuse(const char* method, const std::string& reason);
  template <typename TDescription>
  ResourceHandle Create(RenderResourceFactory& factory, TDescription&& description);

  Viewport mViewport;
  ResourceHandle mTarget;
  uint64_t mTargetStamp = 0;
  uint64_t mAttachmentMask = 0;
  uint32_t mTargetWidth = 0;
  uint32_t mTargetHeight = 0;
  std::unique_ptr<FrameState> mState;
  std::unique_ptr<FrameRecorder> mScratch;
  std::unique_ptr<FrameTicket> mTicket;
  std::unique_ptr<PendingPublication> mDeferredPublication;
  PipelineLayoutMemo mLayoutMemo;
};

// The bytes a texture write of `region` takes over every level of the texture, in the
// data format; 0 when the region does not compute (outside the texture, bad level count,
// overflow). Block counts round up.
uint64_t TextureWritePayloadSize(const TextureDescription& description, const std::array<uint32_t, 6>& region,
                                 PixelFormat dataFormat) noexcept;

} // namespace ke::render
