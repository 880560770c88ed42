// One frame's recorded GPU work. The front end never draws while it walks the scene: every
// operation that would touch the GPU is appended here with everything it needs at replay
// time (its resources kept alive by handle, its bytes, the resources created during the
// frame, the side tables of passes and windows). The recorder's FrameState owns the
// recording while it fills; it is sealed and handed to the backend whole, replayed there
// and comes back empty for reuse. Nothing in it is locked: one thread at a time.
#pragma once

#include "Render/Backend/Common/FrameAssetRef.h"
#include "Render/Backend/Common/RecordedDraw.h"
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/Backend/Common/ResourceHandle.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ke::render {

enum class RecordedOperationKind : uint32_t {
  Draw = 0,
  BufferWrite = 1,
  BufferCopy = 2,
  TextureWrite = 3,
  MipmapGeneration = 4,
  TargetClear = 5,
  ColourClear = 6,
  DepthClear = 7,
  TargetBlit = 8,
  ColourCopy = 9,
  FullscreenPass = 10,
  UiWindow = 11,
  DebugRegionBegin = 12,
  DebugRegionEnd = 13,
  DebugMarker = 14,
};

// "draw" .. "debug marker"; "unknown" for any other value.
const char* RecordedOperationKindName(uint32_t kind) noexcept;

// The limits of one recording. The defaults are the recording's; tests narrow them to
// reach the refusals without filling gigabytes.
struct FrameRecordingLimits
{
  uint64_t maxOperations = 0xFFFFFFFFu;   // an append needs fewer operations than this
  uint64_t uploadBudget = 0xFFFFFFFFu;    // payload arena bytes
  uint64_t maxAssets = 0x7FFFFFFFu;       // asset table entries
};
const FrameRecordingLimits& GetFrameRecordingLimits() noexcept;
void SetFrameRecordingLimitsForTesting(const FrameRecordingLimits& limits) noexcept;

inline constexpr uint32_t kMaxDebugLabelBytes = 1023;

// One record of fixed layout for every kind; each field is meaningful only for the kinds
// its comment names. Every builder starts from an all-zero record.
struct RecordedOperation
{
  RecordedOperationKind kind = RecordedOperationKind::Draw;
  FrameAssetRef firstAsset;   // 8: source target; 10: the pass's output target
  FrameAssetRef secondAsset;  // 1, 2: destination buffer; 3: texture; 5: target (0 default); 8: destination; 11: window target
  uint64_t sourceOffset = 0;      // 2
  uint64_t destinationOffset = 0; // 1, 2
  uint64_t size = 0;              // 1, 2: bytes written or copied; 3: payload bytes; 12, 14: label bytes with its zero
  uint64_t attachmentMask = 0;    // 5, 8
  uint32_t userWord = 0;          // 1, 3
  uint32_t payloadOffset = 0;     // 1 (with data), 3, 12, 14
  uint32_t tableIndex = 0;        // 0, 10, 11
  uint32_t levelCount = 0;        // 3
  uint32_t dataFormat = 0;        // 3
  std::array<uint32_t, 6> region{};             // 3: x begin, x end, y begin, y end, z begin, z end
  std::array<int32_t, 4> sourceRect{};          // 8: x, y, width, height
  std::array<int32_t, 4> destinationRect{};     // 8
  std::array<std::array<uint8_t, 16>, kMaxClearValues> clearValues{}; // 5: one per set mask bit, in bit order
  uint8_t noData = 0;             // 1: written from nothing
};

enum class FrameAssetClass : uint32_t { Buffer = 0, Texture = 1, Sampler = 2, RenderTarget = 3, Pipeline = 4 };
inline constexpr uint32_t kFrameAssetClassCount = 5;

struct FrameAsset
{
  FrameAssetRef ref;
  std::array<ResourceHandle, kFrameAssetClassCount> handles; // buffer, texture, sampler, render target, pipeline
  uint64_t targetStamp = 0;
  void* resolvedStorage = nullptr; // the replay's owner step fills it
  ResourceHandle extraHandle;      // never filled by the recorder
};

class FrameAssetTable
{
public:
  // The reference of the entry holding this handle (same id, owner and stamp) in the class,
  // adding one that takes its own count of the handle; 0 when the handle is not valid or the
  // table cannot grow.
  FrameAssetRef Intern(FrameAssetClass cls, const ResourceHandle& handle, uint64_t targetStamp);
  // The same, and a new entry takes the caller's count of the handle instead of its own.
  FrameAssetRef Intern(FrameAssetClass cls, ResourceHandle&& handle, uint64_t targetStamp);
  // The entry of a buffer, sampler or texture by its id and serial; 0 when none.
  FrameAssetRef FindById(FrameAssetClass cls, ResourceIdPair idPair);
  // Intern of a handle just acquired for an id and serial FindById did not find: no entry
  // can hold it (an entry's count keeps the id from being reused), so none is searched for.
  FrameAssetRef InternFound(FrameAssetClass cls, ResourceHandle&& handle);
  // Drops the entries after the first `count`, releasing their handles.
  void Truncate(size_t count);
  // Releases every handle and empties the table; the serial keeps its value.
  void Reset();

  size_t Size() const noexcept { return mEntries.size(); }
  const std::vector<FrameAsset>& Entries() const noexcept { return mEntries; }
  std::vector<FrameAsset>& Entries() noexcept { return mEntries; }
  const FrameAsset* Find(FrameAssetRef ref) const noexcept;
  // The replay's name for Find: the entry of a reference, or null.
  const FrameAsset* Lookup(FrameAssetRef ref) const noexcept { return Find(ref); }
  FrameAsset* Lookup(FrameAssetRef ref) noexcept { return const_cast<FrameAsset*>(Find(ref)); }
  uint32_t Serial() const noexcept { return mSerial; }
  void SetSerial(uint32_t serial) noexcept { mSerial = serial; }
  const std::array<uint32_t, kFrameAssetClassCount>& LastHits() const noexcept { return mLastHit; }

  void Swap(FrameAssetTable& other) noexcept;

private:
  // Open-addressed index of the entries by class and id (entry index + 1; 0 is empty), so
  // that a frame of many distinct resources does not search the table once per lookup. A
  // slot only names a candidate: the caller's own test decides, and the earliest entry wins.
  static uint64_t IndexHash(uint32_t cls, uint64_t id) noexcept;
  template <typename Match>
  uint32_t FindIndexed(uint32_t cls, uint64_t id, Match&& match) const;
  template <typename Handle>
  FrameAssetRef InternHandle(FrameAssetClass cls, Handle&& handle, uint64_t targetStamp);
  FrameAssetRef AddEntry(uint32_t cls, ResourceHandle&& handle, uint64_t targetStamp);
  void AddToIndex(uint32_t cls, uint64_t id, uint32_t entry);
  void RebuildIndex();
  // The retirement list takes the entries away by swapping the vector: fewer entries than
  // the index covered means it is stale.
  void EnsureIndexCurrent()
  {
    if (mEntries.size() < mIndexedEntries) RebuildIndex();
  }

  std::vector<FrameAsset> mEntries;
  std::vector<uint32_t> mIndex;
  size_t mPeakEntries = 0;    // the most entries a frame held: a fresh frame reserves them
  size_t mIndexUsed = 0;      // filled slots
  size_t mIndexedEntries = 0; // entries the index was last brought up to
  uint32_t mSerial = 1;
  std::array<uint32_t, kFrameAssetClassCount> mLastHit{};
};

// Growable bytes with 32-bit offsets: the payload of buffer and texture writes and the
// labels of debug operations.
class FrameArena
{
public:
  FrameArena() = default;
  FrameArena(const FrameArena&) = delete;
  FrameArena& operator=(const FrameArena&) = delete;

  // Appends `length` bytes after zeroed padding up to `alignment`; the payload starts at
  // Length() - length. Refuses a length without bytes, a zero alignment and anything that
  // would pass `limit`.
  bool TryAllocate(const void* source, uint64_t length, uint32_t alignment, uint64_t limit);

  uint64_t Length() const noexcept { return mLength; }
  uint64_t Capacity() const noexcept { return mCapacity; }
  const uint8_t* Data() const noexcept { return mData.get(); }
  // Length 0; the memory is kept.
  void Rewind() noexcept { mLength = 0; }
  void Swap(FrameArena& other) noexcept
  {
    mData.swap(other.mData);
    std::swap(mLength, other.mLength);
    std::swap(mCapacity, other.mCapacity);
  }

private:
  std::unique_ptr<uint8_t[]> mData;
  uint64_t mLength = 0;
  uint64_t mCapacity = 0;
};

struct RecordedTimingScope
{
  uint32_t firstOperation = 0;
  uint32_t scopeId = 0;
  uint64_t targetWord = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t scopeValue = 0;
  uint8_t opens = 0;
};

// A fullscreen pass's constant areas: one limit for the front end's records and every
// replay, the largest area the front end's layout check admits.
inline constexpr uint32_t kFullscreenMainAreaWords = 128;
inline constexpr uint32_t kFullscreenSmallAreaWords = 16;
// Words of a fullscreen pass's parameter block: the main area, then the small area.
inline constexpr uint32_t kFullscreenParameterWords = kFullscreenMainAreaWords + kFullscreenSmallAreaWords;

// Fullscreen pass flags.
inline constexpr uint32_t kFullscreenCopyBack = 1;    // copy the output's colour back into the source
inline constexpr uint32_t kFullscreenStencil = 2;     // scratch colour with the source's depth-stencil
inline constexpr uint32_t kFullscreenClearOutput = 4; // clear the output's colour 0 to zero first
inline constexpr uint32_t kFullscreenTexelSize = 8;   // 1/width, 1/height as the first two floats
inline constexpr uint32_t kFullscreenBake = 16;       // finalise a still-linking program at once

// Input kinds: 0 none, 1 source colour 0, 2 source colour 1, 3 source depth-stencil,
// 4-7 scratch output 0-3, 8 texture 1, 9 texture 2. Output kinds: 0-3 scratch, 4 source.
inline constexpr uint8_t kFullscreenOutputSource = 4;

// A fullscreen pass as the front end describes it, kept as given.
struct RecordedFullscreenPass
{
  FrameAssetRef outputTarget; // the source target the pass reads (and writes for output 4); must be valid
  FrameAssetRef pipeline;     // 0 when none
  uint32_t effectKind = 0;
  std::array<FrameAssetRef, 8> inputs{};
  std::array<uint32_t, kFullscreenParameterWords> parameters{};
  FrameAssetRef texture1;     // input kind 8
  FrameAssetRef texture2;     // input kind 9
  uint32_t renderStage = 0;
  uint32_t flags = 0;         // kFullscreen* bits
  uint64_t attachmentMask = 0; // what the pass draws into; the derived pass takes it
  std::array<uint8_t, 4> inputKinds{};
  uint8_t outputKind = 0;
};

// A UI window as the UI renderer describes it; the recorder fills the five list fields.
struct RecordedUiWindow
{
  uint64_t target = 0; // its first word: also the operation's second asset
  uint64_t nearestPipeline = 0; // draws the ranges whose texture entry's lowest flag byte is 0
  uint64_t linearPipeline = 0;  // ... and is 1
  float effectTime = 0.0f;
  uint32_t firstDrawCommand = 0;
  uint32_t drawCommandCount = 0;
  uint32_t firstTextureEntry = 0;
  uint32_t textureEntryCount = 0;
  uint32_t geometryIndex = 0;
  Viewport viewport;
  std::array<uint32_t, 16> windowWords{}; // the window's transform (mat4)
};

struct RecordedUiDrawCommand
{
  uint32_t firstIndex = 0;
  uint32_t indexCount = 0;
  uint32_t textureEntryIndex = 0;
  std::array<uint32_t, 84> constantWords{}; // clip meta (vec4), four clip and one hole mat4
};

struct RecordedUiTextureEntry
{
  FrameAssetRef texture;
  uint32_t flags = 0; // lowest byte selects the window's second pipeline
};

// A UI window's vertex and index data, shared with the UI renderer that made it.
struct UiGeometry
{
  std::vector<uint8_t> vertices;
  std::vector<uint8_t> indices;
};

inline constexpr uint32_t kMaxFullscreenBlocks = 4;

// What the replay prepares for a published frame; zeroed when a pass cannot be prepared.
struct PreparedFullscreenPass
{
  std::vector<uint8_t> state; // the backend's own
  FrameAssetRef geometry;
  FrameAssetRef outputTarget;
  std::array<FrameAssetRef, 4> inputTargets{};
  std::array<CapturedConstantBlock, kMaxFullscreenBlocks> blocks{};
  uint32_t blockCount = 0;
};
struct PreparedUiWindow
{
  std::vector<uint8_t> state; // the backend's own
  FrameAssetRef vertexBuffer;
  FrameAssetRef indexBuffer;
  uint32_t indexCount = 0;
  uint32_t firstBlock = 0;
  uint32_t blockCount = 0;
};

inline constexpr uint32_t kNoDerivedPass = 0xFFFFFFFFu;

// One attachment of a derived pass: colour 0-3, depth, stencil.
struct DerivedAttachment
{
  uint8_t clear = 0;
  uint8_t discardOnStore = 0;
  std::array<uint32_t, 4> clearValue{}; // four floats for colour; the depth as a float; stencil in word 1
};
inline constexpr uint32_t kDerivedDepth = 4;
inline constexpr uint32_t kDerivedStencil = 5;

struct DerivedPass
{
  FrameAssetRef target; // 0: the default framebuffer
  uint32_t attachmentMask = 0;
  uint32_t firstOperation = 0;
  uint32_t operationCount = 0;
  uint32_t loadCount = 0;
  uint32_t drawCount = 0; // draws, fullscreen passes and UI windows
  std::array<DerivedAttachment, 6> attachments{};
};
struct DerivedPasses
{
  std::vector<DerivedPass> passes;
  std::vector<uint32_t> operationPass; // kNoDerivedPass for none
  std::vector<uint8_t> passLoad;       // 1: this clear runs as its pass's load
  uint32_t counters[2] = {0, 0};       // pass-load operations, passes without draws
};

enum class ResourceUseKind : uint8_t {
  None = 0,
  ColourAttachment = 1,
  DepthAttachment = 2,
  Sampled = 3,
  TransferSource = 4,
  TransferDestination = 5,
  MipmapGeneration = 6,
  Present = 7,
};
struct ResourceUse
{
  uint64_t identity = 0;
  ResourceUseKind kind = ResourceUseKind::None;
  uint32_t operation = 0;
  uint8_t wholeWrite = 0;
};
struct ResourceTransition
{
  uint64_t identity = 0;
  ResourceUseKind from = ResourceUseKind::None;
  ResourceUseKind to = ResourceUseKind::None;
  uint32_t operation = 0;
};
struct DerivedResourceStates
{
  std::vector<ResourceUse> uses;
  std::vector<ResourceTransition> transitions;
  uint64_t discards = 0;
};

// One resource created while the frame records: the issued handle and its description.
// An entry that is destroyed before the backend carried it out makes its owner forget the id.
class FrameResourceCreation
{
public:
  using Description = std::variant<BufferDescription, SamplerDescription, TextureDescription, RenderTargetDescription,
                                   RenderTargetFromAttachmentsDescription, PipelineDescription, ShaderDescription>;

  FrameResourceCreation(ResourceHandle handle, Description description)
      : mHandle(std::move(handle)), mDescription(std::move(description))
  {}
  FrameResourceCreation(FrameResourceCreation&& other) noexcept = default;
  FrameResourceCreation& operator=(FrameResourceCreation&& other) noexcept;
  ~FrameResourceCreation();

  const ResourceHandle& Handle() const noexcept { return mHandle; }
  const Description& GetDescription() const noexcept { return mDescription; }
  Description& GetDescription() noexcept { return mDescription; }
  uint32_t Alternative() const noexcept { return uint32_t(mDescription.index()); }
  // The backend calls it once it made the storage; the id is then no longer forgotten.
  void MarkCarriedOut() noexcept { mCarriedOut = true; }

  // Budget cost in bytes; kInvalidCreationCost for an invalid description or an overflow.
  uint64_t Cost() const noexcept;
  // Bytes of initial data (buffers and textures).
  uint64_t DataBytes() const noexcept;

private:
  void Forget() noexcept;

  ResourceHandle mHandle;
  Description mDescription;
  bool mCarriedOut = false;
};

inline constexpr uint64_t kInvalidCreationCost = 0x8000000000000000ull;

// Budget cost of a creation description in bytes; kInvalidCreationCost when invalid.
uint64_t CreationCost(const FrameResourceCreation::Description& description) noexcept;
uint64_t CreationCost(const BufferDescription& d) noexcept;
uint64_t CreationCost(const SamplerDescription& d) noexcept;
uint64_t CreationCost(const TextureDescription& d) noexcept;
uint64_t CreationCost(const RenderTargetDescription& d) noexcept;
uint64_t CreationCost(const RenderTargetFromAttachmentsDescription& d) noexcept;
uint64_t CreationCost(const PipelineDescription& d) noexcept;
uint64_t CreationCost(const ShaderDescription& d) noexcept;

class FrameResourceCreationList
{
public:
  // Appends when the entry count and the byte budget allow it (an invalid cost never fits).
  bool Append(FrameResourceCreation&& creation);
  bool Fits(const FrameResourceCreation& creation) const noexcept { return FitsCost(creation.Cost()); }
  bool FitsCost(uint64_t cost) const noexcept;
  void Clear() noexcept;

  std::vector<FrameResourceCreation>& Entries() noexcept { return mEntries; }
  const std::vector<FrameResourceCreation>& Entries() const noexcept { return mEntries; }
  uint64_t DescriptionBytes() const noexcept { return mDescriptionBytes; }
  uint64_t DataBytes() const noexcept { return mDataBytes; }
  uint64_t mInFlightBytes = 0;
  uint64_t mInFlightEntries = 0;

  void Swap(FrameResourceCreationList& other) noexcept;

private:
  std::vector<FrameResourceCreation> mEntries;
  uint64_t mDescriptionBytes = 0;
  uint64_t mDataBytes = 0;
};

// Key of the constant-range cache: (key, key detail, size).
struct ConstantRangeKey
{
  uint64_t key = 0;
  uint32_t keyDetail = 0;
  uint32_t size = 0;
  friend bool operator==(const ConstantRangeKey&, const ConstantRangeKey&) = default;
};
struct ConstantRangeKeyHash
{
  size_t operator()(const ConstantRangeKey& k) const noexcept;
};

struct ConstantSnapshotStore
{
  uint32_t byteLimit = 0xFFFFFFFFu;
  uint32_t countLimit = 0xFFFFFFFFu;
  uint32_t generation = 1; // 0 disables snapshots
  std::vector<ConstantSnapshot> snapshots;
  FrameArena arena;
  std::unordered_map<ConstantRangeKey, FrameAssetRef, ConstantRangeKeyHash> rangeCache;

  ConstantSnapshotStore();
  void Clear() noexcept;
  // Drops the cached ranges of this buffer key that overlap [offset, offset + size).
  void InvalidateRange(uint64_t bufferKey, uint64_t offset, uint64_t size);
  void Swap(ConstantSnapshotStore& other) noexcept;
};

struct CaptureStatistics
{
  uint64_t packets = 0;
  uint64_t orderedRanges = 0;
  uint64_t blockUploads = 0;
  uint64_t unchangedBlocks = 0;
  uint64_t ownedBytes = 0;
  uint64_t colour = 0;
  uint64_t depth = 0;
  uint64_t instanced = 0;
  uint64_t logicalBlocks = 0;
  uint64_t skippedDraws = 0;
  uint64_t skippedOperations = 0;
  uint32_t constantCounters[4] = {0, 0, 0, 0};
  uint64_t constantTotal = 0;
};

// Above this many retained bytes the draw list's records are freed at Reset.
inline constexpr uint64_t kDrawListRetainLimit = 16777216;

class FrameRecording
{
public:
  FrameRecording() = default;
  FrameRecording(const FrameRecording&) = delete;
  FrameRecording& operator=(const FrameRecording&) = delete;
  ~FrameRecording() = default;

  // Empties the frame after replay: every list, the asset table (its serial kept), the
  // arena (its memory kept), the creations (forgetting the ones never carried out).
  void Reset();
  // Reset, then the snapshot store, the asset serial and the frame's identity.
  void Clear();
  void Swap(FrameRecording& other) noexcept;

  uint64_t mPublicationId = 0;
  uint64_t mFrameNumber = 0;
  uint64_t mSerial = 0;
  uint64_t mFrameIndex = 0;
  uint64_t mBeginValueA = 0;
  uint64_t mBeginValueB = 0;
  Viewport mViewport;
  uint8_t mViewportSet = 0;
  uint8_t mFailed = 0;
  const char* mFailFile = nullptr;
  uint32_t mFailLine = 0;
  std::vector<RecordedTimingScope> mTimingScopes;
  uint64_t mDroppedScopeMarkers = 0;
  FrameAssetTable mAssets;
  std::vector<RecordedFullscreenPass> mFullscreenPasses;
  std::vector<PreparedFullscreenPass> mPreparedFullscreenPasses;
  std::vector<RecordedUiWindow> mUiWindows;
  std::vector<RecordedUiDrawCommand> mUiDrawCommands;
  std::vector<RecordedUiTextureEntry> mUiTextureEntries;
  std::vector<std::shared_ptr<const UiGeometry>> mUiGeometry;
  std::vector<PreparedUiWindow> mPreparedUiWindows;
  std::vector<CapturedConstantBlock> mLooseConstantBlocks;
  DerivedPasses mDerivedPasses;
  DerivedResourceStates mDerivedStates;
  FrameResourceCreationList mCreations;
  std::vector<RecordedOperation> mOperations;
  std::vector<RecordedDraw> mDraws;
  FrameArena mPayload;
  CaptureStatistics mStatistics;
  ConstantSnapshotStore mSnapshots;
  uint64_t mDrawsInUse = 0;
  uint64_t mDrawPayloadBytes = 0;
  // Why the replay drops this frame's picture (its resource writes still run); null: none.
  const char* mDropReason = nullptr;
  // One byte per operation, 1 where the replay leaves the operation out; a replay that
  // keeps its verdict with the frame fills it at publication.
  std::vector<uint8_t> mSkipFlags;
};

struct FrameTicket;

// The recorder's per-frame state around the recording it fills.
class FrameState
{
public:
  static std::unique_ptr<FrameState> Create();

  // Starts recording a frame from a granted ticket, then clears the ticket.
  bool BeginRecording(FrameTicket& ticket);
  // Appends an operation with its payload; draws are committed by draw capture only.
  bool AppendOperation(const RecordedOperation& operation, const void* payload, uint64_t payloadLength);
  // Kinds 12 and 14 with a label (cut at 1023 bytes), kind 13 without.
  bool RecordDebugOperation(RecordedOperationKind kind, const char* label);
  // Drops the operation being built: its asset entries go, the skip is counted and logged
  // once per text pair. The frame is kept and not failed. Always false.
  bool SkipOperation(size_t assetCountAtStart, const char* what, const char* reason);
  // Fails the frame; the first failure's site is kept.
  void Fail(const char* function, const char* file, uint32_t line, uint32_t column) noexcept;

  FrameRecording mRecording;
  RecordedDraw mPendingDraw;
  std::vector<uint8_t> mScratch;
  std::unique_ptr<FrameRecording> mSpare;
  uint64_t mFrameNumber = 0;
  uint64_t mSerial = 1;
  uint64_t mNextPublicationId = 1;
  uint64_t mPendingPublicationId = 0;
  uint8_t mIsRecording = 0;
  uint8_t mFailed = 0;
  uint8_t mDeferred = 0;
  uint32_t mFailLine = 0;
  uint32_t mFailColumn = 0;
  const char* mFailFile = "";
  const char* mFailFunction = "";
};

// Logs "RenderFrameRecording: {} skipped: {}; the rest of the frame is kept" (with the
// detail in brackets when given) once per distinct (what, reason, detail); at most 256
// distinct texts are remembered, after which nothing new is logged.
void ReportSkippedRecording(const char* what, const char* reason, const char* detail);

} // namespace ke::render
