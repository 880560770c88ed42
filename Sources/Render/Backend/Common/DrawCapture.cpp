/*
 * Copies draw calls, and the constants their shaders read, into records held by the frame being
 * recorded. RecordDraws resolves the pipeline, fills the frame's single pending draw through
 * CaptureDraw, and CommitDraw swaps it into the draw list. Blocks that change per object can be
 * captured beforehand into a RangeConstantSet, one object at a time or from a batch prepared in
 * the same frame, and handed to RecordDraws with the ranges. These paths share the FrameState: a
 * scratch buffer, an asset table that is cut back on failure, and a snapshot arena with a range
 * cache.
 */
#include "Render/Backend/Common/DrawCapture.h"

#include "Core/Log/Log.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

namespace ke::render {

namespace {

// Held per thread: CaptureDraw stores the value of the thread it runs on, so setting the flag
// elsewhere does not affect that draw.
thread_local uint8_t tProceduralBake = 0;

constexpr uint32_t kMaxU32 = 0xFFFFFFFFu;

// The values are direct indices into CaptureStatistics::constantCounters, so renumbering them
// moves the counts.
enum ConstantCounter : uint32_t { kQueries = 0, kPlannedReads = 1, kGenericReads = 2, kPlansBuilt = 3 };

// A null stats pointer turns counting off, which lets a ConstantQuery be built without statistics.
void Count(CaptureStatistics* stats, ConstantCounter counter)
{
  if (stats) ++stats->constantCounters[counter];
}

// These types hold one byte per component before widening, which is why callers can use
// ConstantTypeSize as their component count.
bool IsBoolType(uint32_t type) { return type >= 1 && type <= 4; }

// Bytes a constant takes inside a constant block: bools widen to a word per component.
uint64_t BlockBytes(const PipelineConstant& c)
{
  // An array count below 1 gives 0 bytes, which the block captures treat as a failure. For two
  // three-component bools the result is 2 * 3 * 4 = 24 bytes, although the unwidened read fills
  // just 6.
  const uint64_t count = c.arrayCount < 1 ? 0 : uint64_t(c.arrayCount);
  const uint64_t element = ConstantTypeSize(c.type);
  return IsBoolType(c.type) ? count * element * 4 : count * element;
}

ResourceIdPair ReadIdPair(const uint8_t* bytes)
{
  // Needs 16 readable bytes: the id in the first 8 and the serial in the next 8. They are copied
  // because the source pointer carries no alignment promise.
  ResourceIdPair pair;
  std::memcpy(&pair.id, bytes, 8);
  std::memcpy(&pair.serial, bytes + 8, 8);
  return pair;
}

bool FrameIsCapturable(const FrameState& state)
{
  // The recording must belong to the frame now running, and frame number 0 is refused even when
  // both numbers agree.
  return state.mIsRecording && !state.mFailed && state.mFrameNumber != 0 &&
         state.mFrameNumber == state.mRecording.mFrameNumber;
}

void GrowScratch(FrameState& state, uint32_t capacity)
{
  // The scratch grows but does not shrink here. A resize can move the storage, so take
  // mScratch.data() after this call, not before.
  if (state.mScratch.size() < capacity) state.mScratch.resize(capacity);
}

uint64_t DrawCost(const RecordedDraw& d)
{
  // Measures the elements in use, not vector capacity, so the result depends on the draw's
  // contents alone and not on buffers it inherited from an earlier swap.
  return sizeof(RecordedDraw) + sizeof(DrawRange) * d.ranges.size() +
         sizeof(CapturedConstantBlock) * (d.blocks.size() + d.perRangeBlocks.size()) +
         sizeof(CapturedConstantValue) * d.values.size() +
         sizeof(CapturedTextureBinding) * (d.textures.size() + d.perRangeTextures.size()) + d.payload.size();
}

} // namespace

// Returns the size of one array element as a reader delivers it, before bools are widened. An
// unknown type gives 0, and the capture paths turn that into a refusal instead of reading zero
// bytes.
uint32_t ConstantTypeSize(uint32_t t) noexcept
{
  if (t >= 1 && t <= 4) return t;
  // The size repeats in groups of four: type 5 gives 4 bytes, type 8 gives 16, and type 9 starts
  // again at 4.
  if (t >= 5 && t <= 16) return ((t - 1) % 4) * 4 + 4;
  // Nine shapes, two to four by two to four, with four-byte components: type 17 gives 2 * 2 * 4 =
  // 16, type 21 gives 3 * 3 * 4 = 36 and type 25 gives 4 * 4 * 4 = 64.
  if (t >= 17 && t <= 25) return (2 + (t - 17) / 3) * (2 + (t - 17) % 3) * 4;
  // One to four eight-byte components: type 26 gives 208 - 200 = 8 and type 29 gives 232 - 200 =
  // 32.
  if (t >= 26 && t <= 29) return t * 8 - 200;
  // The same nine shapes with eight-byte components, from 32 bytes for type 30 to 128 for type 38.
  if (t >= 30 && t <= 38) return (2 + (t - 30) / 3) * (2 + (t - 30) % 3) * 8;
  if (t == kShaderDataTypeTexture) return kTextureConstantBytes;
  return 0;
}

uint8_t GetProceduralBakeFlag() noexcept { return tProceduralBake; }
void SetProceduralBakeFlag(uint8_t flag) noexcept { tProceduralBake = flag; }

// Expands in place, so data must have room for components * 4 bytes although only the first
// components bytes are input. Nonzero bytes become 1: {1, 0, 5} turns into the words 1, 0, 1.
void WidenBoolConstant(uint8_t* data, uint32_t components) noexcept
{
  // From the last component down, so no byte is overwritten before it is read.
  for (uint32_t i = components; i-- > 0;) {
    const uint32_t word = data[i] != 0 ? 1u : 0u;
    std::memcpy(data + 4 * size_t(i), &word, 4);
  }
}

std::shared_ptr<const DirectValueMap> DirectValueMapCache::Get(const std::shared_ptr<const PipelineLayout>& layout,
                                                               const DirectConstantValues& values)
{
  auto it = mMaps.find(layout.get());
  // The map is looked up by layout address, but each stored map also owns its layout, so that
  // address cannot be reused by another layout while the entry exists. The name table is compared
  // by pointer, not by content, so a table must keep its names as long as its address is used
  // here.
  if (it != mMaps.end() && it->second->layout == layout && it->second->names == values.names) return it->second;
  // A full cache is emptied outright instead of evicting one entry. Maps already handed out
  // survive through their shared_ptr, and later calls rebuild what they need.
  if (mMaps.size() >= 64) mMaps.clear();
  auto map = std::make_shared<const DirectValueMap>(DirectValueMap::Build(layout, values));
  mMaps[layout.get()] = map;
  return map;
}

DirectValueMap DirectValueMap::Build(const std::shared_ptr<const PipelineLayout>& layout,
                                     const DirectConstantValues& values)
{
  DirectValueMap map;
  map.layout = layout;
  map.names = values.names;
  // Without a layout the index list stays empty, and readers check its size before indexing.
  if (!layout) return map;
  map.indices.assign(layout->constants.size(), int16_t(-1));
  // The cap keeps every stored index within int16_t, where -1 means that the constant has no
  // direct value. Names beyond the first 32767 are not considered.
  const uint32_t count = values.names ? std::min<uint32_t>(values.count, 0x7FFF) : 0;
  for (size_t i = 0; i < layout->constants.size(); ++i)
    for (uint32_t n = 0; n < count; ++n)
      if (values.names[n] == layout->constants[i].name) {
        map.indices[i] = int16_t(n);
        break;
      }
  return map;
}

// ---------------------------------------------------------------------------------------
// Constant reads

bool ConstantQuery::Query(uint32_t index, uint8_t& implicitState, void* destination) const
{
  // The index is not checked here, so callers must pass one that is below
  // layout->constants.size().
  const PipelineConstant& constant = layout->constants[index];
  // A direct value takes precedence over both the binding plan and the provider. The index is
  // compared with the current count because the map may have been built from a longer list that
  // used the same name table.
  if (directMap && directValues && directValues->values && index < directMap->indices.size() &&
      directMap->indices[index] >= 0 && uint32_t(directMap->indices[index]) < directValues->count) {
    const DirectConstantValue& value = directValues->values[directMap->indices[index]];
    const uint64_t full = uint64_t(std::max(constant.arrayCount, 0)) * ConstantTypeSize(constant.type);
    // An unusable direct value fails the read; it does not fall back to the provider.
    if (!value.data || value.size == 0 || value.size > full) return false;
    // Copies value.size bytes, which may be less than the whole constant. The remainder of
    // destination is left untouched, so callers that accept short values clear it first.
    std::memcpy(destination, value.data, value.size);
    implicitState = 0;
    Count(statistics, kPlannedReads);
    if (directValues->verify) VerifyDirectConstant(*this, constant, value, destination);
    return true;
  }
  // An entry without a handler counts as no entry, and the read goes straight to the provider.
  const ConstantBindingPlanEntry* entry =
      plan && index < plan->entries.size() && plan->entries[index].handler ? &plan->entries[index] : nullptr;
  // This counts how the read was planned, not who performs it: an entry that has a handler but is
  // not valid is still called below, yet is counted as a generic read.
  Count(statistics, entry && entry->valid ? kPlannedReads : kGenericReads);
  if (entry)
    return entry->handler(*provider, entry->context, constant, constant.type, constant.arrayCount, implicitState,
                          destination);
  return provider->GetShaderConstant(constant, constant.type, constant.arrayCount, implicitState, destination);
}

// Reads the constant again from the provider and compares it with what was copied. A mismatch is
// logged once per constant name for the life of the process, and the capture's result does not
// change.
void ConstantQuery::VerifyDirectConstant(const ConstantQuery& query, const PipelineConstant& constant,
                                         const DirectConstantValue& value, const void* copied)
{
  static std::mutex mutex;
  static bool announced = false;
  static std::set<std::string>* reported = new std::set<std::string>; // lives until the process ends
  const uint64_t full = uint64_t(std::max(constant.arrayCount, 0)) * ConstantTypeSize(constant.type);
  std::vector<uint8_t> fresh(full, 0);
  uint8_t implicitState = 0;
  // The provider is asked before the lock is taken, so the mutex guards just the announcement flag
  // and the set of reported names.
  const bool ok = full != 0 && query.provider->GetShaderConstant(constant, constant.type, constant.arrayCount,
                                                                 implicitState, fresh.data());
  // Compares only the bytes the direct value supplied. Query has already ensured that value.size
  // does not exceed the full size, so the comparison stays inside fresh.
  const bool same = ok && std::memcmp(fresh.data(), copied, value.size) == 0;
  std::lock_guard lock(mutex);
  if (!announced) {
    announced = true;
    KE_LOG_INFO("RenderDrawRangeConstants: verifying direct constants against the provider");
  }
  if (same || !reported->insert(constant.name).second) return;
  KE_LOG_WARN("RenderDrawRangeConstants: direct value of '{}' ({} bytes) differs from the provider's (query {})",
              constant.name, value.size, ok ? "ok" : "failed");
}

// ---------------------------------------------------------------------------------------
// Pieces of a capture

void FrameDrawRecording::ResetPendingDraw(RecordedDraw& draw) noexcept { draw.ResetPending(); }

// Cuts the asset table back to an earlier size. Snapshots, the range cache and the statistics are
// left as they are.
void FrameDrawRecording::RollbackAssets(FrameState& state, size_t count) { state.mRecording.mAssets.Truncate(count); }

FrameAssetRef FrameDrawRecording::ResolveCurrentTarget(DrawCaptureContext& context)
{
  FrameRecorder& recorder = context.GetRecorder();
  const ResourceHandle& target = recorder.GetTargetHandle();
  // An empty reference is returned both when no target is bound and when one cannot be resolved,
  // so CaptureDraw tests the handle again to tell the two apart.
  if (!target.IsOwnerAlive() || !ResourceHandle::IsIdValid(target.GetId())) return {};
  return context.RenderTargetAsset(target, recorder.GetTargetStamp());
}

// Returns null on success or a fixed reason text on failure, the convention shared by the Capture
// helpers that return const char*. A failed call may leave the binding partly filled, which is
// harmless to the frame because the pending draw is reset.
const char* FrameDrawRecording::CaptureStream(DrawCaptureContext& context, const StreamDescription* stream,
                                              DrawStreamBinding& binding)
{
  // The attribute limit protects the fixed-size array that is copied into below, and the stride
  // limit keeps the narrowing to 32 bits exact.
  if (!stream || !ResourceHandle::IsIdValid(stream->buffer.id) || stream->buffer.serial == 0 ||
      stream->attributeCount < 1 || stream->attributeCount > kMaxVertexAttributes || !stream->attributes ||
      stream->stride > kMaxU32)
    return "invalid stream";
  binding.buffer = context.BufferAsset(stream->buffer);
  binding.baseOffset = stream->baseOffset;
  binding.stride = uint32_t(stream->stride);
  binding.streamWord = stream->streamWord;
  binding.attributeCount = stream->attributeCount;
  binding.perInstance = stream->perInstance;
  std::copy_n(stream->attributes, stream->attributeCount, binding.attributes.begin());
  if (!binding.buffer.IsValid()) return "unresolved stream buffer";
  return nullptr;
}

void FrameDrawRecording::ReserveSnapshots(ConstantSnapshotStore& store)
{
  std::vector<ConstantSnapshot>& list = store.snapshots;
  if (list.size() < list.capacity()) return;
  // Doubles the list with a floor of 64 and a ceiling of countLimit. With a limit of 100, an empty
  // list reserves 64 entries and a full list of 64 then reserves 100. At the limit nothing is
  // reserved.
  const uint64_t grown = std::min<uint64_t>(std::max<uint64_t>(2 * list.size(), 64), store.countLimit);
  if (grown > list.size()) list.reserve(grown);
}

// Turns a snapshot reference back into bytes, or null if it does not match. The key must be the
// one the snapshot was stored under: the logical key for keyed blocks, or the buffer reference and
// allocation offset for blocks that have none. The pointer leads into the arena, so look it up
// again after further captures.
const uint8_t* FrameDrawRecording::FindSnapshotBytes(const ConstantSnapshotStore& store, FrameAssetRef ref,
                                                     const ConstantRangeKey& key) noexcept
{
  // The low half of a reference is the snapshot index plus one, so 0 means none, and the high half
  // is the store's generation. A reference from another generation is refused before it can index
  // the list.
  if (store.generation == 0 || ref.high != store.generation || ref.low == 0 || ref.low > store.snapshots.size())
    return nullptr;
  const ConstantSnapshot& s = store.snapshots[ref.low - 1];
  if (s.key != key.key || s.keyDetail != key.keyDetail || s.size != key.size) return nullptr;
  // The sum is formed in 64 bits so that a large offset plus size cannot wrap and pass the test.
  if (uint64_t(s.arenaOffset) + s.size > store.arena.Length()) return nullptr;
  return store.arena.Data() + s.arenaOffset;
}

// Captures one block as a reference to a byte snapshot, sharing an existing snapshot where
// possible. The block is identified by the provider's logical key or, failing that, by a buffer
// range obtained from the provider. Null means success. The caller must have grown the scratch
// already, because this method overwrites it but does not resize it.
const char* FrameDrawRecording::CaptureConstantBlock(DrawCaptureContext& context, const ConstantQuery& query,
                                                     const PipelineConstantBlock& block,
                                                     CapturedConstantBlock& record)
{
  FrameState& state = context.GetFrameState();
  FrameRecording& frame = state.mRecording;
  if (block.size > state.mScratch.size()) return "constant block does not fit the recording scratch";
  record = {};
  record.bindingSlot = block.bindingSlot;
  record.size = block.size;
  uint64_t key = 0;
  uint32_t keyDetail = 0;
  // With a logical key no buffer is allocated at all: the record keeps the key, and its buffer
  // reference stays empty.
  const bool hasKey = query.provider->GetBlockKey(block.blockId, block.updateFrequency, key, keyDetail);
  bool reused = false;
  if (hasKey) {
    record.logicalKey = key;
    record.keyDetail = keyDetail;
    ++frame.mStatistics.logicalBlocks;
  } else {
    Count(query.statistics, kQueries);
    ResourceIdPair buffer;
    uint32_t offset = 0;
    if (!query.provider->AllocateConstantBlock(block.blockId, block.size, block.updateFrequency, reused, buffer,
                                               offset) ||
        !ResourceHandle::IsIdValid(buffer.id) || buffer.serial == 0)
      return "no allocation for constant block";
    record.allocationOffset = offset;
    record.buffer = context.BufferAsset(buffer);
    if (!record.buffer.IsValid()) return "unresolved constant buffer";
  }
  const ConstantRangeKey cacheKey = hasKey ? ConstantRangeKey{key, keyDetail, block.size}
                                           : ConstantRangeKey{record.buffer.ToU64(), record.allocationOffset, block.size};
  ConstantSnapshotStore& store = frame.mSnapshots;
  // A range that was newly allocated skips the lookup even if the same offset was captured before,
  // because its contents are about to be written anew.
  if (hasKey || reused) {
    auto it = store.rangeCache.find(cacheKey);
    // An entry can exist and still be empty: it is created further down before the arena
    // allocation, which can fail. Such an entry counts as a miss.
    if (it != store.rangeCache.end() && it->second.IsValid()) {
      record.snapshot = it->second;
      record.newSnapshot = 0;
      return nullptr;
    }
  }
  record.newSnapshot = 1;
  uint8_t* scratch = state.mScratch.data();
  // Clearing gives padding between constants, and the tail behind a short direct value, a fixed
  // value. Otherwise leftovers from the previous scratch user would end up in the snapshot.
  std::memset(scratch, 0, block.size);
  for (int32_t index : block.constantIndices) {
    if (index < 0 || size_t(index) >= query.layout->constants.size()) return "constant block query failed";
    const PipelineConstant& c = query.layout->constants[size_t(index)];
    // A constant whose bytes would reach past its block fails rather than overrun the scratch.
    const uint64_t bytes = BlockBytes(c);
    if (bytes == 0 || uint64_t(c.offset) + bytes > block.size) return "constant block query failed";
    Count(query.statistics, kQueries);
    uint8_t implicitState = 0;
    // A constant that depends on implicit state is refused like a failed read, since the snapshot
    // would not describe it completely.
    if (!query.Query(uint32_t(index), implicitState, scratch + c.offset) || implicitState)
      return "constant block query failed";
    // Widening comes after the read because readers deliver one byte per component. The room for
    // it was checked above, as BlockBytes already counts the widened size.
    if (IsBoolType(c.type)) WidenBoolConstant(scratch + c.offset, uint32_t(c.arrayCount) * ConstantTypeSize(c.type));
  }
  // Testing the arena length against the limit first keeps the subtraction from wrapping below
  // zero. If a condition fails, the record keeps an empty snapshot and the capture is refused
  // below.
  if (store.generation != 0 && cacheKey.key != 0 && block.size != 0 && store.snapshots.size() < store.countLimit &&
      store.arena.Length() <= store.byteLimit && block.size <= store.byteLimit - store.arena.Length()) {
    ReserveSnapshots(store);
    FrameAssetRef& cached = store.rangeCache[cacheKey];
    // The length before the append is recorded as the snapshot's offset, which relies on the bytes
    // being placed exactly at the end of the arena.
    const uint64_t before = store.arena.Length();
    if (store.arena.TryAllocate(scratch, block.size, 1, store.byteLimit)) {
      store.snapshots.push_back({cacheKey.key, cacheKey.keyDetail, block.size, uint32_t(before)});
      // The size after push_back is the new index plus one, the form FindSnapshotBytes expects:
      // the first snapshot gets low value 1.
      cached = {uint32_t(store.snapshots.size()), store.generation};
    }
    record.snapshot = cached;
  }
  if (!record.snapshot.IsValid()) return "constant snapshot capture failed";
  return nullptr;
}

// Moves the pending draw into the frame and appends the operation that refers to it. The capacity
// checks come before the first change, so false leaves both the frame and the pending draw as they
// were. A draw with no ranges succeeds without being recorded.
bool FrameDrawRecording::CommitDraw(FrameState& state)
{
  RecordedDraw& pending = state.mPendingDraw;
  if (pending.rangeCount == 0) return true;
  FrameRecording& frame = state.mRecording;
  const uint64_t maxOperations = std::min<uint64_t>(GetFrameRecordingLimits().maxOperations, kMaxU32);
  if (frame.mOperations.size() >= maxOperations || frame.mDrawsInUse >= kMaxU32) return false;
  // Measured before the swap, because afterwards pending holds whatever the slot contained.
  const uint64_t cost = DrawCost(pending);
  if (cost > ~uint64_t(0) - frame.mDrawPayloadBytes) return false;
  const size_t slot = size_t(frame.mDrawsInUse);
  // mDraws can be longer than mDrawsInUse. Existing slots are reused, and the swap hands their old
  // buffers to the pending draw, which saves allocating them again.
  if (frame.mDraws.size() <= slot) {
    frame.mDraws.resize(slot + 1);
    frame.mDraws[slot].ResetPending(); // the reset state the swap relies on
  }
  frame.mDraws[slot].Swap(pending);
  frame.mDrawPayloadBytes += cost;
  RecordedOperation op;
  op.kind = RecordedOperationKind::Draw;
  op.tableIndex = uint32_t(slot);
  frame.mOperations.push_back(op);
  ++frame.mDrawsInUse;
  return true;
}

// ---------------------------------------------------------------------------------------
// The draw

const char* FrameDrawRecording::CaptureDraw(DrawCaptureContext& context, FrameAssetRef pipelineRef,
                                            const std::shared_ptr<const PipelineLayout>& layout,
                                            ShaderConstantSource* provider, const StreamDescription* indexStream,
                                            const StreamDescription* vertexStreams, uint32_t streamCount,
                                            const DrawRange* ranges, uint32_t rangeCount,
                                            std::span<const RangeConstantSet> rangeSets, std::string& detail)
{
  FrameState& state = context.GetFrameState();
  RecordedDraw& draw = state.mPendingDraw;
  ResetPendingDraw(draw);
  draw.renderStage = GetCurrentRenderStage();
  draw.bakeFlag = GetProceduralBakeFlag();
  detail.clear();

  if (!layout || !provider || (streamCount != 0 && (!vertexStreams || streamCount > kMaxDrawStreams)) || !ranges ||
      rangeCount == 0 || rangeCount > kMaxDrawRanges)
    return "invalid draw arguments";
  for (uint32_t i = 0; i < rangeCount; ++i) {
    const DrawRange& r = ranges[i];
    // End positions must fit in 32 bits. A range with first 0xFFFFFFF0 and count 0xF passes, while
    // count 0x10 reaches 0x100000000 and is refused. Empty ranges are not checked because they are
    // dropped.
    if (r.count != 0 && (uint64_t(r.first) + r.count > kMaxU32 || uint64_t(r.firstInstance) + r.instanceCount > kMaxU32))
      return "invalid draw ranges";
  }
  for (uint32_t i = 0; i < rangeCount; ++i)
    if (ranges[i].count != 0) {
      draw.ranges.push_back(ranges[i]);
      ++draw.rangeCount;
    }
  // With nothing to draw this is a success, reached before the pipeline, target or constants are
  // looked at.
  if (draw.rangeCount == 0) return nullptr;

  draw.pipeline = pipelineRef;
  draw.target = ResolveCurrentTarget(context);
  if (!pipelineRef.IsValid()) return "unresolved pipeline";
  const ResourceHandle& currentTarget = context.GetRecorder().GetTargetHandle();
  // Drawing with no target bound is accepted. The capture fails only if a live target exists but
  // could not be turned into an asset.
  if (currentTarget.IsOwnerAlive() && ResourceHandle::IsIdValid(currentTarget.GetId()) && !draw.target.IsValid())
    return "unresolved target";

  draw.viewport = context.GetRecorder().GetViewport();
  draw.attachmentMask = context.GetRecorder().GetAttachmentMask();
  draw.streamCount = streamCount;
  for (uint32_t i = 0; i < streamCount; ++i)
    if (const char* reason = CaptureStream(context, &vertexStreams[i], draw.vertexStreams[i])) return reason;
  if (indexStream)
    if (const char* reason = CaptureStream(context, indexStream, draw.indexStream)) return reason;

  FrameRecording& frame = state.mRecording;
  std::shared_ptr<const ConstantBindingPlan> plan;
  bool builtNow = false;
  provider->GetBindingPlan(plan, layout, builtNow);
  if (builtNow) Count(&frame.mStatistics, kPlansBuilt);
  // Plan entries are looked up by constant index, so a plan made for another layout would send
  // reads to the wrong handlers.
  if (plan && (plan->layout != layout || plan->entries.size() != layout->constants.size()))
    return "constant binding plan does not match the pipeline";
  GrowScratch(state, context.ScratchCapacity());

  // No direct values are attached here, so these reads go through the plan or the provider.
  const ConstantQuery query{layout.get(), plan.get(), provider, &frame.mStatistics, nullptr, nullptr};
  // A set list that was given but ran out still counts as given (it then fails to cover).
  const bool perRange = rangeSets.data() != nullptr;
  uint32_t perRangeTextures = 0;
  uint8_t* scratch = state.mScratch.data();
  const uint64_t scratchSize = state.mScratch.size();
  for (uint32_t i = 0; i < layout->constants.size(); ++i) {
    const PipelineConstant& c = layout->constants[i];
    if (!c.used) continue;
    const bool texture = c.type == kShaderDataTypeTexture;
    // In per-range mode textures come from the range sets. Here their array elements are merely
    // counted, so that the sets can be checked against the total.
    if (perRange && texture) {
      perRangeTextures += uint32_t(std::max(c.arrayCount, 0));
      continue;
    }
    detail = c.name;
    const uint32_t element = ConstantTypeSize(c.type);
    // Dividing the scratch size avoids the overflow that multiplying the element size by the count
    // could cause.
    if (element == 0 || c.arrayCount < 1 || uint64_t(c.arrayCount) > scratchSize / element)
      return "constant does not fit the recording scratch";
    Count(&frame.mStatistics, kQueries);
    uint8_t implicitState = 0;
    if (!query.Query(i, implicitState, scratch)) return "constant query failed";
    if (implicitState) return "constant depends on implicit state";
    if (texture) {
      // Checked for the whole array before the first element is added, in 64 bits so that a large
      // count cannot wrap.
      if (draw.textures.size() + uint64_t(c.arrayCount) > kMaxDrawTextures) return "too many textures";
      for (int32_t j = 0; j < c.arrayCount; ++j) {
        // An element holds the texture's id pair in its first 16 bytes and the sampler's in the
        // next 16.
        const uint8_t* element32 = scratch + size_t(j) * kTextureConstantBytes;
        CapturedTextureBinding binding;
        binding.texture = context.TextureAsset(ReadIdPair(element32));
        if (!binding.texture.IsValid()) return "unresolved texture";
        binding.sampler = context.SamplerAsset(ReadIdPair(element32 + 16));
        if (!binding.sampler.IsValid()) return "unresolved sampler";
        // Array elements take consecutive slots: with base slot 3, element 2 is bound to slot 5.
        binding.bindingSlot = c.baseSlot + uint32_t(j);
        draw.textures.push_back(binding);
      }
      continue;
    }
    const uint64_t size = uint64_t(element) * uint64_t(c.arrayCount);
    // Offsets and sizes in the payload are 32-bit, so the payload as a whole must stay within that
    // range.
    if (size == 0 || size > kMaxU32 - draw.payload.size()) return "draw constant payload is full";
    // The offset is the payload length before the append, so this line has to come before the
    // insert.
    draw.values.push_back({i, uint32_t(draw.payload.size()), uint32_t(size)});
    draw.payload.insert(draw.payload.end(), scratch, scratch + size);
  }

  detail.clear();
  std::array<uint32_t, kMaxRangeBlocks> perObjectSlots{};
  uint32_t perObjectCount = 0;
  for (const PipelineConstantBlock& block : layout->blocks) {
    detail = block.name;
    const bool perObject =
        block.updateFrequency == kConstantUpdateObjectFrame || block.updateFrequency == kConstantUpdateObjectDraw;
    if (perRange && perObject) {
      if (perObjectCount == kMaxRangeBlocks) return "too many per-object blocks for per-range binding";
      // Keeps the slots in layout order. CaptureObjectConstants and CaptureObjectConstantBatch
      // walk the blocks in that same order, so their sets can be compared position by position.
      perObjectSlots[perObjectCount++] = block.bindingSlot;
      continue;
    }
    CapturedConstantBlock record;
    // An invalid record must not reach the draw, so it is filled in a local first and added after
    // success.
    if (const char* reason = CaptureConstantBlock(context, query, block, record)) return reason;
    draw.blocks.push_back(record);
  }

  if (perRange) {
    detail = "per-range constants";
    if (perRangeTextures > kMaxRangeTextures) return "too many standalone textures for per-range binding";
    draw.blocksPerRange = perObjectCount;
    draw.texturesPerRange = perRangeTextures;
    // One set per input range; a short list cannot cover the ranges.
    if (rangeSets.size() < rangeCount) return "per-range constant sets do not cover the ranges";
    for (uint32_t i = 0; i < rangeCount; ++i) {
      // Sets are matched to the input ranges, not to the compacted list. For counts 6, 0, 3 the
      // draw keeps ranges 0 and 2 together with sets 0 and 2, and set 1 is ignored.
      if (ranges[i].count == 0) continue;
      const RangeConstantSet& set = rangeSets[i];
      if (set.blockCount != perObjectCount || set.textureCount != perRangeTextures)
        return "per-range constant set does not match the pipeline";
      for (uint32_t j = 0; j < set.blockCount; ++j)
        if (set.blocks[j].bindingSlot != perObjectSlots[j] || !set.blocks[j].snapshot.IsValid())
          return "per-range constant set does not match the pipeline";
      for (uint32_t j = 0; j < set.textureCount; ++j)
        if (!set.textures[j].texture.IsValid() || !set.textures[j].sampler.IsValid())
          return "per-range texture set does not match the pipeline";
      // The sets are stored end to end, so block j of kept range r lies at r * blocksPerRange + j,
      // and textures follow the same pattern with texturesPerRange.
      draw.perRangeBlocks.insert(draw.perRangeBlocks.end(), set.blocks.begin(), set.blocks.begin() + set.blockCount);
      draw.perRangeTextures.insert(draw.perRangeTextures.end(), set.textures.begin(),
                                   set.textures.begin() + set.textureCount);
    }
    if (draw.perRangeBlocks.size() != uint64_t(draw.rangeCount) * perObjectCount ||
        draw.perRangeTextures.size() != uint64_t(draw.rangeCount) * perRangeTextures)
      return "per-range constant sets do not cover the ranges";
  }
  detail.clear();
  return nullptr;
}

bool FrameDrawRecording::RecordDraws(DrawCaptureContext& context, const DrawArguments& a,
                                     std::span<const RangeConstantSet> rangeSets)
{
  // Too many ranges for one draw are split into several recorded draws. A batch is within the
  // limit, so the recursion is one level deep. If a batch fails, the batches before it stay
  // recorded although the call returns false.
  if (a.ranges && a.rangeCount > kMaxDrawRanges) {
    for (uint32_t first = 0; first < a.rangeCount; first += kMaxDrawRanges) {
      DrawArguments batch = a;
      batch.ranges = a.ranges + first;
      batch.rangeCount = std::min(kMaxDrawRanges, a.rangeCount - first);
      // Sets advance together with the ranges. The start is clamped because subspan requires an
      // offset no larger than the span.
      std::span<const RangeConstantSet> sets =
          rangeSets.data() ? rangeSets.subspan(std::min<size_t>(first, rangeSets.size())) : rangeSets;
      if (!RecordDraws(context, batch, sets)) return false;
    }
    return true;
  }

  FrameState& state = context.GetFrameState();
  if (!FrameIsCapturable(state)) return false;
  FrameRecording& frame = state.mRecording;
  // Taken before the pipeline is resolved, so a failed draw also gives up an asset entry added for
  // its pipeline.
  const size_t rollback = frame.mAssets.Size();
  std::shared_ptr<const PipelineLayout> layout;
  const FrameAssetRef pipelineRef =
      a.pipeline ? context.PipelineAsset(*a.pipeline, layout) : FrameAssetRef{};
  if (!pipelineRef.IsValid() || !layout) {
    // A pipeline still being made has no layout yet: its draws wait, unlogged and uncounted.
    RollbackAssets(state, rollback);
    return false;
  }

  const uint64_t arenaBefore = frame.mSnapshots.arena.Length();
  std::string detail;
  const char* reason = CaptureDraw(context, pipelineRef, layout, a.provider, a.indexStream, a.vertexStreams,
                                   a.streamCount, a.ranges, a.rangeCount, rangeSets, detail);
  if (!reason) {
    // These figures are read before CommitDraw, whose swap leaves the pending draw holding the
    // slot's old contents.
    const RecordedDraw& draw = state.mPendingDraw;
    const uint32_t ranges = draw.rangeCount;
    const uint8_t colour = layout->flags & 8;
    const uint64_t newBlocks =
        std::count_if(draw.blocks.begin(), draw.blocks.end(), [](const CapturedConstantBlock& b) { return b.newSnapshot; });
    const uint64_t blocks = draw.blocks.size();
    const uint64_t payload = draw.payload.size();
    // The first kept range decides for the whole draw; later ranges are not examined.
    const bool instanced = ranges != 0 && draw.ranges[0].instanceCount != 0;
    if (CommitDraw(state)) {
      // A draw whose ranges were all empty still returns true, but it adds nothing to the
      // statistics.
      if (a.countStatistics && ranges != 0) {
        CaptureStatistics& s = frame.mStatistics;
        ++s.packets;
        s.orderedRanges += ranges;
        s.blockUploads += newBlocks;
        s.unchangedBlocks += blocks - newBlocks;
        // Counts the growth of the arena, not the block sizes, so blocks that reused a snapshot
        // cost nothing here.
        s.ownedBytes += frame.mSnapshots.arena.Length() - arenaBefore + payload;
        ++(colour ? s.colour : s.depth);
        if (instanced) ++s.instanced;
      }
      return true;
    }
    reason = "frame draw capacity exhausted";
    detail.clear();
  }
  // The pending draw is shared by the draws of the frame, so a half-filled one is cleared before
  // the next capture.
  ResetPendingDraw(state.mPendingDraw);
  RollbackAssets(state, rollback);
  ++frame.mStatistics.skippedDraws;
  ReportSkippedRecording("draw", reason, detail.c_str());
  return false;
}

// ---------------------------------------------------------------------------------------
// Per-object constants

namespace {

// Sums build up over captures until TakeObjectConstantTimings reads and zeroes them. There is no
// lock, so both sides must run on the same thread.
ObjectConstantTimings gObjectTimings; // frame thread only

// Seconds on a steady clock with an arbitrary starting point: only differences between two results
// mean something.
double Now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The pipeline's layout and the provider's binding plan for it; false when the pipeline has
// no layout or the plan was made for another one.
bool ResolveObjectLayout(DrawCaptureContext& context, const ObjectConstantArguments& a, FrameRecording& frame,
                         std::shared_ptr<const PipelineLayout>& layout, std::shared_ptr<const ConstantBindingPlan>& plan)
{
  if (!context.PipelineAsset(*a.pipeline, layout).IsValid() || !layout) return false;
  bool builtNow = false;
  a.provider->GetBindingPlan(plan, layout, builtNow);
  if (builtNow) Count(&frame.mStatistics, kPlansBuilt);
  // A missing plan is acceptable, because reads then go to the provider directly.
  return !plan || (plan->layout == layout && plan->entries.size() == layout->constants.size());
}

} // namespace

ObjectConstantTimings TakeObjectConstantTimings() noexcept
{
  const ObjectConstantTimings taken = gObjectTimings;
  gObjectTimings = {};
  return taken;
}

// Captures one object's standalone textures and per-object blocks into a.set, for use as one
// range's set in RecordDraws. The set is cleared first and again on failure, so false leaves it
// empty. It holds references into the current frame's asset table and snapshot store, which ties
// it to that frame.
bool FrameDrawRecording::CaptureObjectConstants(DrawCaptureContext& context, const ObjectConstantArguments& a)
{
  if (!a.set) return false;
  RangeConstantSet& set = *a.set;
  set.Clear();
  const double start = Now();
  FrameState& state = context.GetFrameState();
  if (!FrameIsCapturable(state) || !a.pipeline || !a.provider) return false;
  FrameRecording& frame = state.mRecording;
  std::shared_ptr<const PipelineLayout> layout;
  std::shared_ptr<const ConstantBindingPlan> plan;
  if (!ResolveObjectLayout(context, a, frame, layout, plan)) return false;
  // Taken after the pipeline was resolved, so a failure here does not remove an asset entry made
  // for the pipeline.
  const size_t rollback = frame.mAssets.Size();
  GrowScratch(state, context.ScratchCapacity());

  // Direct values take part only when a cache is supplied. Without one the map stays null and
  // reads go to the plan or provider, which VerifyBatchedCapture uses to get an independent
  // reference.
  std::shared_ptr<const DirectValueMap> map;
  if (a.directValues && a.directValues->names && a.directValues->values && a.cache)
    map = a.cache->Get(layout, *a.directValues);
  const ConstantQuery query{layout.get(), plan.get(), a.provider, &frame.mStatistics, map.get(),
                            map ? a.directValues : nullptr};

  std::string detail;
  const char* reason = nullptr;
  const double texturesStart = Now();
  uint8_t* scratch = state.mScratch.data();
  for (uint32_t i = 0; i < layout->constants.size() && !reason; ++i) {
    const PipelineConstant& c = layout->constants[i];
    if (!c.used || c.type != kShaderDataTypeTexture) continue;
    detail = c.name;
    // The check covers the whole array up front, which keeps the writes to set.textures below
    // within its fixed size.
    if (c.arrayCount < 1 || set.textureCount + uint64_t(c.arrayCount) > kMaxRangeTextures) {
      reason = "too many standalone textures for per-range binding";
      break;
    }
    if (uint64_t(c.arrayCount) * kTextureConstantBytes > state.mScratch.size()) {
      reason = "constant does not fit the recording scratch";
      break;
    }
    Count(&frame.mStatistics, kQueries);
    // A direct value may be shorter than the array: the rest reads as empty references.
    std::memset(scratch, 0, size_t(c.arrayCount) * kTextureConstantBytes);
    uint8_t implicitState = 0;
    if (!query.Query(i, implicitState, scratch) || implicitState) {
      reason = "constant query failed";
      break;
    }
    for (int32_t j = 0; j < c.arrayCount; ++j) {
      const uint8_t* element = scratch + size_t(j) * kTextureConstantBytes;
      CapturedTextureBinding& binding = set.textures[set.textureCount];
      binding.texture = context.TextureAsset(ReadIdPair(element));
      if (!binding.texture.IsValid()) {
        reason = "unresolved texture";
        break;
      }
      binding.sampler = context.SamplerAsset(ReadIdPair(element + 16));
      if (!binding.sampler.IsValid()) {
        reason = "unresolved sampler";
        break;
      }
      binding.bindingSlot = c.baseSlot + uint32_t(j);
      // Advanced after both references resolved, so the count does not include a half-filled
      // binding.
      ++set.textureCount;
    }
  }
  const double blocksStart = Now();
  if (!reason)
    for (const PipelineConstantBlock& block : layout->blocks) {
      if (block.updateFrequency != kConstantUpdateObjectFrame && block.updateFrequency != kConstantUpdateObjectDraw)
        continue;
      detail = block.name;
      if (set.blockCount == kMaxRangeBlocks) {
        reason = "too many per-object blocks for per-range binding";
        break;
      }
      // The assignment is intended: a null reason means success and the loop goes on. On failure
      // blockCount is not advanced over the partly written entry.
      if ((reason = CaptureConstantBlock(context, query, block, set.blocks[set.blockCount]))) break;
      ++set.blockCount;
    }
  const double end = Now();
  // Failures found while reading textures or blocks are timed too; the early returns above add
  // nothing.
  gObjectTimings.setUp += texturesStart - start;
  gObjectTimings.textures += blocksStart - texturesStart;
  gObjectTimings.blocks += end - blocksStart;
  if (!reason) return true;
  set.Clear();
  RollbackAssets(state, rollback);
  ReportSkippedRecording("object constants", reason, detail.c_str());
  return false;
}

// ---------------------------------------------------------------------------------------
// Batched per-object constants

void ObjectConstantBatch::Clear() noexcept
{
  layout.reset();
  plan.reset();
  pipeline = {};
  blocks.clear();
  textures.clear();
  frameNumber = 0;
  valid = 0;
}

// Clears just the flag that CaptureBatchedObjectConstants tests. The batch keeps its contents and
// memory until the next preparation clears it.
void FrameDrawRecording::InvalidateBatch(ObjectConstantBatch& batch) { batch.valid = 0; }

namespace {

bool IsPerObjectBlock(const PipelineConstantBlock& block)
{
  return block.updateFrequency == kConstantUpdateObjectFrame || block.updateFrequency == kConstantUpdateObjectDraw;
}

// The direct value of a constant, or null when the map gives it none.
const DirectConstantValue* DirectValueOf(const DirectConstantValues* values, int16_t index)
{
  if (!values || !values->values || index < 0 || uint32_t(index) >= values->count) return nullptr;
  return &values->values[index];
}

// A reference that still names its own entry of the frame's asset table.
bool IsCurrent(const FrameAssetTable& table, FrameAssetRef ref) { return table.Find(ref) != nullptr; }

} // namespace

// Does once the work that objects with the same pipeline have in common. Shared textures are
// resolved, and each per-object block gets a byte template plus a list of patches for the parts
// that differ. CaptureBatchedObjectConstants then copies the template and applies the patches. The
// direct values passed here fix the patch sizes, so they must be representative of the objects
// that follow.
bool FrameDrawRecording::CaptureObjectConstantBatch(DrawCaptureContext& context, ObjectConstantBatch& batch,
                                                    const ObjectConstantArguments& a)
{
  batch.Clear();
  FrameState& state = context.GetFrameState();
  if (!FrameIsCapturable(state) || !a.pipeline || !a.provider) return false;
  FrameRecording& frame = state.mRecording;
  std::shared_ptr<const PipelineLayout> layout;
  std::shared_ptr<const ConstantBindingPlan> plan;
  if (!ResolveObjectLayout(context, a, frame, layout, plan)) return false;
  const size_t rollback = frame.mAssets.Size();
  GrowScratch(state, context.ScratchCapacity());

  std::shared_ptr<const DirectValueMap> map;
  // Unlike CaptureObjectConstants, a missing cache does not disable direct values here; the map is
  // built for this one batch.
  if (a.directValues && a.directValues->names && a.directValues->values)
    map = a.cache ? a.cache->Get(layout, *a.directValues)
                  : std::make_shared<const DirectValueMap>(DirectValueMap::Build(layout, *a.directValues));
  const auto directIndex = [&](uint32_t c) -> int16_t {
    return map && c < map->indices.size() ? map->indices[c] : int16_t(-1);
  };
  // Reads at preparation come from the provider; direct values are applied per object.
  const ConstantQuery query{layout.get(), plan.get(), a.provider, &frame.mStatistics, nullptr, nullptr};

  std::string detail;
  const char* reason = nullptr;
  uint8_t* scratch = state.mScratch.data();
  uint32_t textureCount = 0;
  for (uint32_t i = 0; i < layout->constants.size() && !reason; ++i) {
    const PipelineConstant& c = layout->constants[i];
    if (!c.used || c.type != kShaderDataTypeTexture) continue;
    detail = c.name;
    const int16_t d = directIndex(i);
    // A direct texture is limited to a single element, because the per-object step reads exactly
    // one binding from its value.
    if (c.arrayCount < 1 || (d >= 0 && c.arrayCount != 1) || textureCount + uint64_t(c.arrayCount) > kMaxRangeTextures) {
      reason = "too many standalone textures for per-range binding";
      break;
    }
    BatchTextureConstant entry;
    entry.constantIndex = i;
    entry.baseSlot = c.baseSlot;
    entry.directIndex = d;
    // Without a direct value the texture is shared by the whole batch and resolved now. One with a
    // direct value is left without bindings and resolved per object.
    if (d < 0) {
      if (uint64_t(c.arrayCount) * kTextureConstantBytes > state.mScratch.size()) {
        reason = "constant does not fit the recording scratch";
        break;
      }
      Count(&frame.mStatistics, kQueries);
      std::memset(scratch, 0, size_t(c.arrayCount) * kTextureConstantBytes);
      uint8_t implicitState = 0;
      if (!query.Query(i, implicitState, scratch) || implicitState) {
        reason = "constant query failed";
        break;
      }
      for (int32_t j = 0; j < c.arrayCount && !reason; ++j) {
        const uint8_t* element = scratch + size_t(j) * kTextureConstantBytes;
        CapturedTextureBinding binding;
        binding.texture = context.TextureAsset(ReadIdPair(element));
        binding.sampler = binding.texture.IsValid() ? context.SamplerAsset(ReadIdPair(element + 16)) : FrameAssetRef{};
        binding.bindingSlot = c.baseSlot + uint32_t(j);
        if (!binding.texture.IsValid()) reason = "unresolved texture";
        else if (!binding.sampler.IsValid()) reason = "unresolved sampler";
        else entry.bindings.push_back(binding);
      }
      if (reason) break;
    }
    // Direct textures are counted as well, so the batch as a whole is known to fit the fixed array
    // in a RangeConstantSet.
    textureCount += uint32_t(c.arrayCount);
    batch.textures.push_back(std::move(entry));
  }
  for (size_t b = 0; b < layout->blocks.size() && !reason; ++b) {
    const PipelineConstantBlock& block = layout->blocks[b];
    if (!IsPerObjectBlock(block)) continue;
    detail = block.name;
    if (batch.blocks.size() == kMaxRangeBlocks) {
      reason = "too many per-object blocks for per-range binding";
      break;
    }
    if (block.size > state.mScratch.size()) {
      reason = "constant block does not fit the recording scratch";
      break;
    }
    BatchConstantBlock entry;
    entry.bindingSlot = block.bindingSlot;
    entry.size = block.size;
    entry.blockId = block.blockId;
    entry.updateFrequency = block.updateFrequency;
    // Zeroes become the template's padding, and they remain behind a direct value that is shorter
    // than its constant.
    entry.bytes.assign(block.size, 0);
    for (int32_t index : block.constantIndices) {
      if (index < 0 || size_t(index) >= layout->constants.size()) {
        reason = "constant block query failed";
        break;
      }
      const uint32_t ci = uint32_t(index);
      const PipelineConstant& c = layout->constants[ci];
      const uint64_t bytes = BlockBytes(c);
      if (bytes == 0 || uint64_t(c.offset) + bytes > block.size) {
        reason = "constant block query failed";
        break;
      }
      if (const int16_t d = directIndex(ci); d >= 0) {
        const DirectConstantValue* value = DirectValueOf(a.directValues, d);
        // The count is at least 1 here, since BlockBytes returned nonzero, so the cast cannot turn
        // a negative number into a huge one.
        const uint64_t full = uint64_t(c.arrayCount) * ConstantTypeSize(c.type);
        if (!value || !value->data || value->size == 0 || value->size > full) {
          reason = "direct constant does not fit";
          break;
        }
        // The template keeps zeroes at this place, and the object's own value is copied in later.
        // Its current size becomes the minimum that later objects must supply.
        entry.patches.push_back({ci, c.offset, value->size, d});
        continue;
      }
      Count(&frame.mStatistics, kQueries);
      uint8_t implicitState = 0;
      if (!query.Query(ci, implicitState, entry.bytes.data() + c.offset) || implicitState) {
        reason = "constant block query failed";
        break;
      }
      if (IsBoolType(c.type)) WidenBoolConstant(entry.bytes.data() + c.offset, uint32_t(c.arrayCount) * ConstantTypeSize(c.type));
      // The value just read serves as the template's content, and index -1 tells the per-object
      // step to ask the provider again. The size is the widened one, so the later bounds check
      // leaves room for widening bools.
      if (a.provider->IsPerObjectConstant(c)) entry.patches.push_back({ci, c.offset, uint32_t(bytes), -1});
    }
    if (reason) break;
    batch.blocks.push_back(std::move(entry));
  }
  if (reason) {
    batch.Clear();
    RollbackAssets(state, rollback);
    ReportSkippedRecording("object constant batch", reason, detail.c_str());
    return false;
  }
  batch.layout = layout;
  batch.plan = plan;
  // The handle is used by VerifyBatchedCapture for its reference capture; per-object captures work
  // from the stored layout and plan.
  if (a.pipeline->IsOwnerAlive()) batch.pipeline = *a.pipeline;
  // Ties the batch to this frame, whose asset table its texture references belong to.
  batch.frameNumber = state.mFrameNumber;
  // Set last, after everything the flag vouches for is in place.
  batch.valid = 1;
  return true;
}

// Builds one object's set from a prepared batch, without resolving the pipeline again. False
// leaves the set empty and the batch usable for the next object. The batch is not const because
// its direct textures remember the last binding they resolved.
bool FrameDrawRecording::CaptureBatchedObjectConstants(DrawCaptureContext& context, ObjectConstantBatch& batch,
                                                       const ObjectConstantArguments& a)
{
  if (!a.set) return false;
  RangeConstantSet& set = *a.set;
  set.Clear();
  FrameState& state = context.GetFrameState();
  FrameRecording& frame = state.mRecording;
  // The batch must come from the frame being recorded; an older one holds references into another
  // frame's tables.
  if (!batch.valid || !batch.layout || !state.mIsRecording || state.mFailed || batch.frameNumber != state.mFrameNumber ||
      batch.frameNumber != frame.mFrameNumber || !a.directValues || !a.directValues->values || !a.provider)
    return false;
  const size_t rollback = frame.mAssets.Size();
  GrowScratch(state, context.ScratchCapacity());
  const PipelineLayout& layout = *batch.layout;
  const ConstantQuery query{&layout, batch.plan.get(), a.provider, &frame.mStatistics, nullptr, nullptr};

  std::string detail;
  const char* reason = nullptr;
  for (BatchTextureConstant& t : batch.textures) {
    detail = t.constantIndex < layout.constants.size() ? layout.constants[t.constantIndex].name : std::string();
    if (t.directIndex < 0) {
      for (const CapturedTextureBinding& b : t.bindings) {
        if (!IsCurrent(frame.mAssets, b.texture) || !IsCurrent(frame.mAssets, b.sampler)) {
          reason = "shared texture lease lost";
          break;
        }
        // No limit check is needed for shared bindings, because preparation already bounded the
        // total number of textures.
        set.textures[set.textureCount++] = b;
      }
      if (reason) break;
      continue;
    }
    const DirectConstantValue* value = DirectValueOf(a.directValues, t.directIndex);
    if (!value || !value->data || value->size != kTextureConstantBytes) {
      reason = "direct texture value is not a binding";
      break;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(value->data);
    // Consecutive objects often use the same texture, so equal binding bytes skip both lookups.
    // The references are tested as well: if an object caches a texture and then fails on a block,
    // the rollback removes the new entry, and the next object must resolve it again.
    const bool cached = std::memcmp(t.cachedTexture.data(), bytes, 16) == 0 &&
                        std::memcmp(t.cachedSampler.data(), bytes + 16, 16) == 0 &&
                        IsCurrent(frame.mAssets, t.cachedTextureRef) && IsCurrent(frame.mAssets, t.cachedSamplerRef);
    if (!cached) {
      t.cachedTextureRef = context.TextureAsset(ReadIdPair(bytes));
      t.cachedSamplerRef = t.cachedTextureRef.IsValid() ? context.SamplerAsset(ReadIdPair(bytes + 16)) : FrameAssetRef{};
      std::memcpy(t.cachedTexture.data(), bytes, 16);
      std::memcpy(t.cachedSampler.data(), bytes + 16, 16);
      t.cachedSlot = t.baseSlot;
      if (!t.cachedTextureRef.IsValid() || !t.cachedSamplerRef.IsValid()) {
        reason = t.cachedTextureRef.IsValid() ? "unresolved sampler" : "unresolved texture";
        t.cachedTextureRef = t.cachedSamplerRef = {}; // never reused
        break;
      }
    }
    if (set.textureCount == kMaxRangeTextures) {
      reason = "too many standalone textures for per-range binding";
      break;
    }
    set.textures[set.textureCount++] = {t.cachedTextureRef, t.cachedSamplerRef, t.baseSlot};
  }
  ConstantSnapshotStore& store = frame.mSnapshots;
  for (size_t j = 0; j < batch.blocks.size() && !reason; ++j) {
    const BatchConstantBlock& block = batch.blocks[j];
    detail = "per-object block";
    uint64_t key = 0;
    uint32_t keyDetail = 0;
    // This path does not allocate buffer ranges, so a logical key is required; blocks without one
    // have to go through CaptureObjectConstants.
    if (!a.provider->GetBlockKey(block.blockId, block.updateFrequency, key, keyDetail) || key == 0) {
      reason = "no logical key for constant block";
      break;
    }
    ++frame.mStatistics.logicalBlocks;
    if (block.size > state.mScratch.size() || block.bytes.size() != block.size) {
      reason = "constant block does not fit the recording scratch";
      break;
    }
    uint8_t* scratch = state.mScratch.data();
    // The template is copied and patched in the scratch, which leaves block.bytes unchanged for
    // the next object.
    std::memcpy(scratch, block.bytes.data(), block.size);
    for (const BatchConstantPatch& patch : block.patches) {
      if (uint64_t(patch.offset) + patch.size > block.size || patch.constantIndex >= layout.constants.size()) {
        reason = "constant block query failed";
        break;
      }
      if (patch.directIndex >= 0) {
        const DirectConstantValue* value = DirectValueOf(a.directValues, patch.directIndex);
        // A larger value than at preparation is accepted, but only patch.size bytes of it are
        // used. A smaller one fails, because part of the previous layout of bytes would be
        // missing.
        if (!value || !value->data || value->size < patch.size) {
          reason = "direct constant value missing";
          break;
        }
        std::memcpy(scratch + patch.offset, value->data, patch.size);
        Count(&frame.mStatistics, kPlannedReads);
        continue;
      }
      const PipelineConstant& c = layout.constants[patch.constantIndex];
      Count(&frame.mStatistics, kQueries);
      uint8_t implicitState = 0;
      // This query carries no direct values, so the constant is read afresh for the current object
      // through the plan or the provider.
      if (!query.Query(patch.constantIndex, implicitState, scratch + patch.offset) || implicitState) {
        reason = "constant block query failed";
        break;
      }
      if (IsBoolType(c.type)) WidenBoolConstant(scratch + patch.offset, uint32_t(c.arrayCount) * ConstantTypeSize(c.type));
    }
    if (reason) break;
    // A snapshot of its own: the object's values never enter the constant-range cache.
    FrameAssetRef snapshot;
    // The same limits as in CaptureConstantBlock, in the same order, so the remaining-space
    // subtraction cannot wrap.
    if (store.generation != 0 && block.size != 0 && store.snapshots.size() < store.countLimit &&
        store.arena.Length() <= store.byteLimit && block.size <= store.byteLimit - store.arena.Length()) {
      ReserveSnapshots(store);
      const uint64_t before = store.arena.Length();
      if (store.arena.TryAllocate(scratch, block.size, 1, store.byteLimit)) {
        store.snapshots.push_back({key, keyDetail, block.size, uint32_t(before)});
        snapshot = {uint32_t(store.snapshots.size()), store.generation};
      }
    }
    if (!snapshot.IsValid()) {
      reason = "constant snapshot capture failed";
      break;
    }
    CapturedConstantBlock& record = set.blocks[set.blockCount++];
    // The caller's set is reused between objects, so old fields are wiped. Buffer and allocation
    // offset stay empty, as for other blocks with a logical key.
    record = {};
    record.snapshot = snapshot;
    record.logicalKey = key;
    record.keyDetail = keyDetail;
    record.bindingSlot = block.bindingSlot;
    record.size = block.size;
    record.newSnapshot = 1;
  }
  if (reason) {
    set.Clear();
    RollbackAssets(state, rollback);
    ReportSkippedRecording("object constants (batched)", reason, detail.c_str());
    return false;
  }
  if (a.directValues->verify) VerifyBatchedCapture(context, batch, a.provider, a.directValues, set);
  return true;
}

// Captures the same object a second time through CaptureObjectConstants and logs the first
// difference found. It does not alter the batched set or the result returned for it, but the extra
// capture does add to the frame's statistics, assets and snapshots.
void VerifyBatchedCapture(DrawCaptureContext& context, const ObjectConstantBatch& batch, ShaderConstantSource* provider,
                          const DirectConstantValues* directValues, const RangeConstantSet& batched)
{
  static std::mutex callMutex;
  static uint64_t calls = 0;
  {
    std::lock_guard lock(callMutex);
    if (calls++ == 0) KE_LOG_INFO("RenderDrawRangeConstants: verifying batched captures against the per-object path");
  }
  RangeConstantSet reference;
  // The null cache keeps direct values out of the reference capture, so they are checked against
  // what the provider reports.
  const ObjectConstantArguments args{&batch.pipeline, provider, &reference, directValues, nullptr};
  std::string difference;
  if (!FrameDrawRecording{}.CaptureObjectConstants(context, args)) {
    difference = "reference capture failed";
  } else if (reference.blockCount != batched.blockCount || reference.textureCount != batched.textureCount) {
    difference = "block or texture count";
  } else {
    const ConstantSnapshotStore& store = context.GetFrameState().mRecording.mSnapshots;
    for (uint32_t j = 0; j < batched.blockCount && difference.empty(); ++j) {
      const CapturedConstantBlock& x = batched.blocks[j];
      const CapturedConstantBlock& y = reference.blocks[j];
      if (x.bindingSlot != y.bindingSlot || x.size != y.size || x.keyDetail != y.keyDetail) {
        difference = "block " + std::to_string(j) + " slot, size or binding";
        break;
      }
      // Both lookups happen after the second capture has finished, so growth of the arena during
      // it cannot leave either pointer dangling.
      const uint8_t* a = FrameDrawRecording::FindSnapshotBytes(store, x.snapshot, {x.logicalKey, x.keyDetail, x.size});
      const uint8_t* b = FrameDrawRecording::FindSnapshotBytes(store, y.snapshot, {y.logicalKey, y.keyDetail, y.size});
      if (!a || !b) {
        difference = "block " + std::to_string(j) + " snapshot unresolved";
        break;
      }
      for (uint32_t k = 0; k < x.size; ++k)
        if (a[k] != b[k]) {
          difference = "block slot " + std::to_string(x.bindingSlot) + " bytes (first difference at " +
                       std::to_string(k) + ")";
          break;
        }
    }
    for (uint32_t k = 0; k < batched.textureCount && difference.empty(); ++k) {
      const CapturedTextureBinding& x = batched.textures[k];
      const CapturedTextureBinding& y = reference.textures[k];
      if (x.texture != y.texture || x.sampler != y.sampler || x.bindingSlot != y.bindingSlot)
        difference = "texture " + std::to_string(k) + " lease";
    }
  }
  // Reports are kept unique by their text. Since the text contains slots and byte positions, the
  // same block can be reported again when it first differs at another byte.
  if (difference.empty()) return;
  static std::mutex reportMutex;
  static std::set<std::string>* reported = new std::set<std::string>; // lives until the process ends
  std::lock_guard lock(reportMutex);
  if (reported->insert(difference).second)
    KE_LOG_WARN("RenderDrawRangeConstants: batched capture differs from the per-object path: {}", difference);
}

} // namespace ke::render
