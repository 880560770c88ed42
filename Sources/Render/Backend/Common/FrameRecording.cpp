/*
 * Holds the storage behind one recorded frame: the table that interns resource handles, the byte
 * arena, the list of resource creations, the constant snapshots, the reusable draw slots and the
 * operation list. FrameState::BeginRecording clears a recording and stamps it from a ticket;
 * AppendOperation then copies payload bytes into the arena, appends the operation and drops cached
 * constant ranges that a buffer write or copy touches. An operation that has to be left out goes
 * through SkipOperation, which cuts the asset table back and logs once, while Fail marks the whole
 * frame. Finished contents move between recordings by Swap, which exchanges buffers instead of
 * copying them. Limits are process-wide and are read again on each append.
 */
#include "Render/Backend/Common/FrameRecording.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/LogOnce.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace ke::render {

namespace {
// Shared by every recording in the process. The getter returns a reference to this object, so a
// change made for a test is seen at the next check, even in a frame that is already recording.
FrameRecordingLimits gLimits;

// Both helpers return true on overflow and still write the wrapped result to `out`, so `out` must
// not be used after a true return. `out` may be the same variable as an operand, which the cost
// sums below rely on.
bool AddOverflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }
bool MulOverflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

// Indexed by the numeric value of the operation kind, so the order here has to follow the enum; a
// kind past the end reads as "unknown".
constexpr const char* kOperationKindNames[] = {
    "draw",         "buffer write",    "buffer copy",        "texture write",    "mipmap generation",
    "target clear", "colour clear",    "depth clear",        "target blit",      "colour copy",
    "fullscreen pass", "UI window",    "debug region begin", "debug region end", "debug marker",
};
} // namespace

const char* RecordedOperationKindName(uint32_t kind) noexcept
{
  return kind < std::size(kOperationKindNames) ? kOperationKindNames[kind] : "unknown";
}

const FrameRecordingLimits& GetFrameRecordingLimits() noexcept { return gLimits; }
void SetFrameRecordingLimitsForTesting(const FrameRecordingLimits& limits) noexcept { gLimits = limits; }

// Returns true once per key until the list holds kCapacity keys. From then on it returns false for
// new keys too, which bounds both the memory and the length of the linear search. Forget makes
// room again.
bool LogOnceFilter::FirstTime(const std::string& key)
{
  std::lock_guard lock(mMutex);
  if (mKeys.size() >= kCapacity) return false;
  if (std::find(mKeys.begin(), mKeys.end(), key) != mKeys.end()) return false;
  mKeys.push_back(key);
  return true;
}

void LogOnceFilter::Forget()
{
  std::lock_guard lock(mMutex);
  mKeys.clear();
}

// One filter serves the whole process, so a reason already logged by one recorder stays quiet for
// the others. It is not destroyed at exit, so code running during static destruction can still
// report.
LogOnceFilter& SkippedRecordingFilter()
{
  static LogOnceFilter* filter = new LogOnceFilter; // lives until the process ends
  return *filter;
}

// Null arguments count as empty text. The three parts are joined with line breaks so that
// different splits give different keys: "ab" with "c" and "a" with "bc" do not collide.
void ReportSkippedRecording(const char* what, const char* reason, const char* detail)
{
  LogOnceFilter* filter = &SkippedRecordingFilter();
  what = what ? what : "";
  reason = reason ? reason : "";
  detail = detail ? detail : "";
  std::string key = std::string(what) + '\n' + reason + '\n' + detail;
  if (!filter->FirstTime(key)) return;
  if (*detail)
    KE_LOG_WARN("RenderFrameRecording: {} skipped: {} ({}); the rest of the frame is kept", what, reason, detail);
  else
    KE_LOG_WARN("RenderFrameRecording: {} skipped: {}; the rest of the frame is kept", what, reason);
}

// ---------------------------------------------------------------------------------------
// Asset table

namespace {
// The stamp is part of the identity: one render target interned under two stamps takes two
// entries. Only the slot of the given class is compared, since an entry keeps one handle slot per
// class.
bool SameSlot(const FrameAsset& e, FrameAssetClass cls, const ResourceHandle& h, uint64_t stamp)
{
  const ResourceHandle& slot = e.handles[uint32_t(cls)];
  return slot.GetId() == h.GetId() && slot.GetOwner() == h.GetOwner() && e.targetStamp == stamp;
}
} // namespace

// The class goes into the top bits so that equal ids of different classes start at different
// places. The final shift folds high bits down, because the callers mask off everything but the
// low bits.
uint64_t FrameAssetTable::IndexHash(uint32_t cls, uint64_t id) noexcept
{
  uint64_t h = (id ^ (uint64_t(cls) << 59)) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 31);
}

// Probes linearly from the hash slot until an empty one. It doesn't stop at the first match but
// keeps the lowest entry number, so the answer is the same as a front-to-back scan of the entries,
// whatever order the index was filled in. Returns ~0u when nothing matches, which callers detect
// as a number past the end of the entries.
template <typename Match>
uint32_t FrameAssetTable::FindIndexed(uint32_t cls, uint64_t id, Match&& match) const
{
  constexpr uint32_t kNone = ~0u;
  if (mIndex.empty()) return kNone;
  const size_t mask = mIndex.size() - 1;
  uint32_t best = kNone;
  for (size_t i = size_t(IndexHash(cls, id)) & mask; mIndex[i] != 0; i = (i + 1) & mask) {
    // The index stores entry + 1, so that 0 can mean an empty slot.
    const uint32_t entry = mIndex[i] - 1;
    if (entry < mEntries.size() && entry < best && match(mEntries[entry])) best = entry;
  }
  return best;
}

// Expects the entry to be in mEntries already, because a rebuild reads it from there. The index is
// kept at most half full: with 64 slots and 32 used, the next add computes 33 * 2 = 66 and
// rebuilds. The free slots are what ends the probe loops.
void FrameAssetTable::AddToIndex(uint32_t cls, uint64_t id, uint32_t entry)
{
  if ((mIndexUsed + 1) * 2 > mIndex.size()) {
    RebuildIndex();
    return; // the rebuild took every entry, this one too
  }
  const size_t mask = mIndex.size() - 1;
  size_t i = size_t(IndexHash(cls, id)) & mask;
  while (mIndex[i] != 0) i = (i + 1) & mask;
  mIndex[i] = entry + 1;
  ++mIndexUsed;
  mIndexedEntries = mEntries.size();
}

// Recreates the index from the entries, counting the filled handle slots first. The size starts at
// 64 or the current size, whichever is larger, and doubles as needed, so it stays a power of two
// as the masking requires. With 33 filled slots, 34 * 2 = 68 exceeds 64 and the index grows to
// 128.
void FrameAssetTable::RebuildIndex()
{
  size_t used = 0;
  for (const FrameAsset& e : mEntries)
    for (const ResourceHandle& h : e.handles) used += (h.GetId() != 0 || h.GetOwner()) ? 1 : 0;
  size_t size = std::max<size_t>(mIndex.size(), 64);
  while (size < (used + 1) * 2) size *= 2;
  mIndex.assign(size, 0);
  const size_t mask = size - 1;
  for (uint32_t e = 0; e < uint32_t(mEntries.size()); ++e)
    for (uint32_t c = 0; c < kFrameAssetClassCount; ++c) {
      const ResourceHandle& h = mEntries[e].handles[c];
      if (h.GetId() == 0 && !h.GetOwner()) continue;
      size_t i = size_t(IndexHash(c, h.GetId())) & mask;
      while (mIndex[i] != 0) i = (i + 1) & mask;
      mIndex[i] = e + 1;
    }
  mIndexUsed = used;
  mIndexedEntries = mEntries.size();
}

FrameAssetRef FrameAssetTable::Intern(FrameAssetClass cls, const ResourceHandle& handle, uint64_t targetStamp)
{
  return InternHandle(cls, handle, targetStamp);
}

FrameAssetRef FrameAssetTable::Intern(FrameAssetClass cls, ResourceHandle&& handle, uint64_t targetStamp)
{
  return InternHandle(cls, std::move(handle), targetStamp);
}

// Looks at the last hit of the class first, then the index, and adds an entry only on a miss.
// Taking the handle as a forwarding reference means that an lvalue is copied only when it is
// really added. An invalid handle, a full table or a used-up serial gives an empty ref.
template <typename Handle>
FrameAssetRef FrameAssetTable::InternHandle(FrameAssetClass cls, Handle&& handle, uint64_t targetStamp)
{
  if (!handle.IsValid()) return {};
  const uint32_t c = uint32_t(cls);
  // The remembered position may be stale after a Truncate. That does no harm, as it is
  // bounds-checked and compared in full before use.
  const uint32_t hit = mLastHit[c];
  if (hit < mEntries.size() && SameSlot(mEntries[hit], cls, handle, targetStamp)) return mEntries[hit].ref;
  EnsureIndexCurrent();
  const uint32_t found =
      FindIndexed(c, handle.GetId(), [&](const FrameAsset& e) { return SameSlot(e, cls, handle, targetStamp); });
  if (found < mEntries.size()) {
    mLastHit[c] = found;
    return mEntries[found].ref;
  }
  if (mEntries.size() >= GetFrameRecordingLimits().maxAssets || mSerial == 0) return {};
  return AddEntry(c, ResourceHandle(std::forward<Handle>(handle)), targetStamp);
}

// Appends without searching, so a handle that is already in the table gets a second entry; lookups
// then return the lower one. The stamp is 0, which is the only stamp FindById accepts.
FrameAssetRef FrameAssetTable::InternFound(FrameAssetClass cls, ResourceHandle&& handle)
{
  if (!handle.IsValid() || mEntries.size() >= GetFrameRecordingLimits().maxAssets || mSerial == 0) return {};
  return AddEntry(uint32_t(cls), std::move(handle), 0);
}

// The common end of both intern paths. The handle is moved into a local and checked again before
// the table changes, so a refusal here leaves no half-made entry.
FrameAssetRef FrameAssetTable::AddEntry(uint32_t c, ResourceHandle&& handle, uint64_t targetStamp)
{
  // Read before the move, since the index still needs the id afterwards.
  const uint64_t id = handle.GetId();
  ResourceHandle own(std::move(handle));
  if (!own.IsValid()) return {};
  // The retirement list takes the vector away every frame: grow a fresh one once.
  if (mEntries.empty() && mEntries.capacity() < mPeakEntries) mEntries.reserve(mPeakEntries);
  FrameAsset& e = mEntries.emplace_back();
  mPeakEntries = std::max(mPeakEntries, mEntries.size());
  // The low word is the one-based position with the top bit set: the first entry gets 0x80000001.
  // The high part is a serial that goes up with every entry, so two entries that occupy the same
  // position at different times within a frame have different refs.
  e.ref = {uint32_t(mEntries.size()) | 0x80000000u, mSerial};
  e.handles[c] = std::move(own);
  e.targetStamp = targetStamp;
  ++mSerial;
  mLastHit[c] = uint32_t(mEntries.size() - 1);
  AddToIndex(c, id, uint32_t(mEntries.size() - 1));
  return e.ref;
}

// Finds an entry from a bare id and serial, without a handle, and adds nothing on a miss. Entries
// whose owner table is gone or that carry a target stamp don't match, so a stamped render target
// can't be found this way.
FrameAssetRef FrameAssetTable::FindById(FrameAssetClass cls, ResourceIdPair idPair)
{
  if (!ResourceHandle::IsIdValid(idPair.id) || idPair.serial == 0) return {};
  const uint32_t c = uint32_t(cls);
  auto matches = [&](const FrameAsset& e) {
    const ResourceHandle& slot = e.handles[c];
    return slot.IsOwnerAlive() && slot.GetId() == idPair.id && slot.GetSerial() == idPair.serial &&
           e.targetStamp == 0;
  };
  if (mLastHit[c] < mEntries.size() && matches(mEntries[mLastHit[c]])) return mEntries[mLastHit[c]].ref;
  EnsureIndexCurrent();
  const uint32_t found = FindIndexed(c, idPair.id, matches);
  if (found < mEntries.size()) {
    mLastHit[c] = found;
    return mEntries[found].ref;
  }
  return {};
}

// Removes the entries added since `count` was taken. The index is rebuilt because clearing single
// slots would break linear probe chains. The serial isn't wound back, so refs to the removed
// entries fail in Find even after their positions are filled again.
void FrameAssetTable::Truncate(size_t count)
{
  if (count < mEntries.size()) {
    mEntries.erase(mEntries.begin() + std::ptrdiff_t(count), mEntries.end());
    RebuildIndex();
  }
}

// Keeps the index's size, the peak entry count and the serial, so that the next fill needs fewer
// allocations and refs from before the reset don't match new entries.
void FrameAssetTable::Reset()
{
  mEntries.clear();
  std::fill(mIndex.begin(), mIndex.end(), 0u);
  mIndexUsed = mIndexedEntries = 0;
  mLastHit = {};
}

// Compares the whole ref, serial included, and not just the position. The pointer is into the
// entry vector, so the next intern may invalidate it.
const FrameAsset* FrameAssetTable::Find(FrameAssetRef ref) const noexcept
{
  if (!ref.IsValid() || (ref.low & 0x80000000u) == 0) return nullptr;
  const uint32_t index = ref.Index();
  if (index >= mEntries.size() || mEntries[index].ref != ref) return nullptr;
  return &mEntries[index];
}

void FrameAssetTable::Swap(FrameAssetTable& other) noexcept
{
  mEntries.swap(other.mEntries);
  mIndex.swap(other.mIndex);
  std::swap(mPeakEntries, other.mPeakEntries);
  std::swap(mIndexUsed, other.mIndexUsed);
  std::swap(mIndexedEntries, other.mIndexedEntries);
  std::swap(mSerial, other.mSerial);
  std::swap(mLastHit, other.mLastHit);
}

// ---------------------------------------------------------------------------------------
// Arena

bool FrameArena::TryAllocate(const void* source, uint64_t length, uint32_t alignment, uint64_t limit)
{
  // Checking mLength against the limit first keeps `limit - mLength` below from wrapping.
  if (alignment == 0 || mLength > limit) return false;
  // An empty block succeeds even with a null source and adds no padding.
  if (length == 0) return true;
  if (!source) return false;
  // Aligns the offset within the arena, not the memory address. With 10 bytes used and alignment
  // 16, the remainder is 10 and the padding 6, so the data starts at offset 16.
  const uint64_t rem = mLength % alignment;
  const uint64_t padding = rem == 0 ? 0 : alignment - rem;
  // Written as subtractions because adding the three lengths could overflow for a huge `length`.
  if (padding > limit - mLength || length > limit - mLength - padding) return false;
  const uint64_t newLength = mLength + padding + length;
  if (newLength > mCapacity) {
    // Doubles the capacity, with a floor of 4096 and a cap at the limit; the last max covers a
    // block larger than the doubling. newLength was shown to fit the limit above, so the result
    // stays within it.
    uint64_t capacity = mCapacity <= limit / 2 ? mCapacity * 2 : limit;
    capacity = std::max<uint64_t>(capacity, 4096);
    capacity = std::min(capacity, limit);
    capacity = std::max(capacity, newLength);
    // Allocates before touching any member, so that running out of memory leaves the arena as it
    // was. Growth moves the bytes, which is why operations keep offsets and not pointers.
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
    if (!grown) return false;
    if (mLength) std::memcpy(grown.get(), mData.get(), mLength);
    mData = std::move(grown);
    mCapacity = capacity;
  }
  // Zeroes the gap so that the arena's contents don't depend on leftover memory.
  std::memset(mData.get() + mLength, 0, padding);
  std::memcpy(mData.get() + mLength + padding, source, length);
  mLength = newLength;
  return true;
}

// ---------------------------------------------------------------------------------------
// Creations

FrameResourceCreation& FrameResourceCreation::operator=(FrameResourceCreation&& other) noexcept
{
  // The creation being overwritten is given up first, and marked failed if it wasn't carried out.
  // Without the self check, Forget would drop the handle that is about to be kept.
  if (this != &other) {
    Forget();
    mHandle = std::move(other.mHandle);
    mDescription = std::move(other.mDescription);
    mCarriedOut = other.mCarriedOut;
  }
  return *this;
}

FrameResourceCreation::~FrameResourceCreation() { Forget(); }

// A creation dropped before it was carried out marks its id as failed in the owning table, since
// the handle was handed out at recording time and others may still hold it. Once carried out, only
// the reference is released.
void FrameResourceCreation::Forget() noexcept
{
  if (!mCarriedOut && mHandle.GetOwner() && mHandle.GetId() != 0) mHandle.GetOwner()->MarkFailed(mHandle.GetId());
  mHandle.Reset();
}

namespace {
// Computes the bytes a description is charged against the list's total, or kInvalidCreationCost
// when the sum overflows or, for render targets, when the description contradicts itself.
struct CostOf
{
  uint64_t operator()(const BufferDescription& d) const
  {
    // A 5-byte name, 100 bytes of initial data and two chunks cost 32 + 5 + 100 + 128 = 265. A
    // chunk is charged a flat 64; its data is counted separately by DataBytes.
    uint64_t c = 32, t;
    if (AddOverflows(c, d.name.size(), c) || AddOverflows(c, d.initialData.size(), c) ||
        MulOverflows(64, d.chunks.size(), t) || AddOverflows(c, t, c))
      return kInvalidCreationCost;
    return c;
  }
  uint64_t operator()(const SamplerDescription& d) const { return 32 + d.name.size(); }
  uint64_t operator()(const TextureDescription& d) const
  {
    uint64_t c = 44, t;
    if (AddOverflows(c, d.name.size(), c) || AddOverflows(c, d.initialData.size(), c) ||
        MulOverflows(64, d.chunks.size(), t) || AddOverflows(c, t, c))
      return kInvalidCreationCost;
    return c;
  }
  uint64_t operator()(const RenderTargetDescription& d) const
  {
    if (d.width == 0 || d.height == 0 || d.attachments.empty() || d.attachments.size() != d.attachmentHandles.size())
      return kInvalidCreationCost;
    uint64_t c;
    if (MulOverflows(88, d.attachments.size() + 1, c) || AddOverflows(c, d.name.size(), c)) return kInvalidCreationCost;
    return c;
  }
  uint64_t operator()(const RenderTargetFromAttachmentsDescription& d) const
  {
    const size_t count = d.attachmentHandles.size();
    // There must be one handle per set bit of the mask: 0b1011 needs three. Words and layers are
    // optional, but when present they must match that count.
    if (d.width == 0 || d.height == 0 || count != size_t(__builtin_popcountll(d.attachmentMask)) ||
        !(d.attachmentWords.empty() || d.attachmentWords.size() == count) ||
        !(d.attachmentLayers.empty() || d.attachmentLayers.size() == count))
      return kInvalidCreationCost;
    // Three attachments with words, no layers and a 4-byte name: inner is 48 + 3 = 51, times 4 is
    // 204, and 104 + 4 + 204 gives 312.
    uint64_t inner, t, c = 104;
    if (MulOverflows(16, count, inner) || AddOverflows(inner, d.attachmentWords.size(), inner) ||
        AddOverflows(inner, d.attachmentLayers.size(), inner) ||
        MulOverflows(4, inner, t) || AddOverflows(c, d.name.size(), c) || AddOverflows(c, t, c))
      return kInvalidCreationCost;
    return c;
  }
  uint64_t operator()(const PipelineDescription& d) const
  {
    // The sum is doubled at the end. An 8-byte name, one stream with three attributes and two
    // shaders make 328 + 8 + 40 + 64 + 48 = 488, so the cost is 976.
    uint64_t c = 328, t;
    if (AddOverflows(c, d.name.size(), c) || MulOverflows(40, d.vertexStreams.size(), t) || AddOverflows(c, t, c) ||
        MulOverflows(32, d.shaders.size(), t) || AddOverflows(c, t, c))
      return kInvalidCreationCost;
    for (const PipelineVertexStream& s : d.vertexStreams)
      if (MulOverflows(16, s.attributes.size(), t) || AddOverflows(c, t, c)) return kInvalidCreationCost;
    if (MulOverflows(2, c, c)) return kInvalidCreationCost;
    return c;
  }
  uint64_t operator()(const ShaderDescription& d) const
  {
    uint64_t c = 4;
    if (AddOverflows(c, d.source.size(), c) || AddOverflows(c, d.name.size(), c)) return kInvalidCreationCost;
    return c;
  }
};
} // namespace

uint64_t CreationCost(const FrameResourceCreation::Description& d) noexcept { return std::visit(CostOf{}, d); }
uint64_t CreationCost(const BufferDescription& d) noexcept { return CostOf{}(d); }
uint64_t CreationCost(const SamplerDescription& d) noexcept { return CostOf{}(d); }
uint64_t CreationCost(const TextureDescription& d) noexcept { return CostOf{}(d); }
uint64_t CreationCost(const RenderTargetDescription& d) noexcept { return CostOf{}(d); }
uint64_t CreationCost(const RenderTargetFromAttachmentsDescription& d) noexcept { return CostOf{}(d); }
uint64_t CreationCost(const PipelineDescription& d) noexcept { return CostOf{}(d); }
uint64_t CreationCost(const ShaderDescription& d) noexcept { return CostOf{}(d); }

uint64_t FrameResourceCreation::Cost() const noexcept { return CreationCost(mDescription); }

// Sums the chunk data of a buffer or texture; other kinds give 0. An overflow saturates at
// UINT64_MAX instead of wrapping to a small number.
uint64_t FrameResourceCreation::DataBytes() const noexcept
{
  uint64_t total = 0;
  auto sum = [&](const auto& chunks) {
    for (const auto& c : chunks)
      if (AddOverflows(total, c.data.size(), total)) total = UINT64_MAX;
  };
  if (auto* b = std::get_if<BufferDescription>(&mDescription)) sum(b->chunks);
  if (auto* t = std::get_if<TextureDescription>(&mDescription)) sum(t->chunks);
  return total;
}

// Counts the in-flight entries and bytes along with the listed ones. The total must stay within
// the signed 64-bit range, a tighter bound than the overflow checks alone.
bool FrameResourceCreationList::FitsCost(uint64_t cost) const noexcept
{
  const uint64_t maxEntries = mEntries.max_size();
  if (mEntries.size() + mInFlightEntries >= maxEntries) return false;
  uint64_t total;
  if (AddOverflows(mDescriptionBytes, mInFlightBytes, total) || AddOverflows(total, cost, total)) return false;
  return total <= 0x7FFFFFFFFFFFFFFFull;
}

bool FrameResourceCreationList::Append(FrameResourceCreation&& creation)
{
  if (!Fits(creation)) return false;
  // Both sizes are taken before the move below empties the description.
  const uint64_t cost = creation.Cost();
  const uint64_t data = creation.DataBytes();
  mEntries.push_back(std::move(creation));
  mDescriptionBytes += cost;
  mDataBytes = (data > UINT64_MAX - mDataBytes) ? UINT64_MAX : mDataBytes + data;
  return true;
}

// Destroying the entries runs Forget on each, so creations not carried out are marked failed here.
// The in-flight counters are left alone.
void FrameResourceCreationList::Clear() noexcept
{
  mEntries.clear();
  mDescriptionBytes = 0;
  mDataBytes = 0;
}

void FrameResourceCreationList::Swap(FrameResourceCreationList& other) noexcept
{
  mEntries.swap(other.mEntries);
  std::swap(mDescriptionBytes, other.mDescriptionBytes);
  std::swap(mDataBytes, other.mDataBytes);
  std::swap(mInFlightBytes, other.mInFlightBytes);
  std::swap(mInFlightEntries, other.mInFlightEntries);
}

// ---------------------------------------------------------------------------------------
// Constant snapshot store

size_t ConstantRangeKeyHash::operator()(const ConstantRangeKey& k) const noexcept
{
  // FNV-1a over the eight bytes of the key, low byte first, with the detail and size mixed in
  // afterwards.
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 8; ++i) {
    h ^= (k.key >> (8 * i)) & 0xFF;
    h *= 0x100000001b3ull;
  }
  h ^= uint64_t(k.keyDetail) * 16777619ull;
  h ^= k.size;
  return size_t(h);
}

ConstantSnapshotStore::ConstantSnapshotStore() : rangeCache(8)
{
  rangeCache.max_load_factor(1.0f);
}

// The cache goes together with the snapshots and arena it was built from. Raising the generation
// lets a holder of the old number notice the change; a generation of 0 stays 0.
void ConstantSnapshotStore::Clear() noexcept
{
  snapshots.clear();
  arena.Rewind();
  rangeCache.clear();
  if (generation != 0) ++generation;
}

// Drops cached ranges of the buffer that overlap the half-open range [offset, offset + size). For
// a write at 64 of 32 bytes, a range at 80 goes, while one at 96, or one of 16 bytes at 48, only
// touches the edge and stays. The whole cache is scanned, since the hash finds exact keys only.
void ConstantSnapshotStore::InvalidateRange(uint64_t bufferKey, uint64_t offset, uint64_t size)
{
  const uint64_t end = offset + size;
  std::erase_if(rangeCache, [&](const auto& entry) {
    const ConstantRangeKey& k = entry.first;
    return k.key == bufferKey && k.keyDetail < end && offset < uint64_t(k.keyDetail) + k.size;
  });
}

void ConstantSnapshotStore::Swap(ConstantSnapshotStore& other) noexcept
{
  std::swap(byteLimit, other.byteLimit);
  std::swap(countLimit, other.countLimit);
  std::swap(generation, other.generation);
  snapshots.swap(other.snapshots);
  arena.Swap(other.arena);
  rangeCache.swap(other.rangeCache);
}

// ---------------------------------------------------------------------------------------
// Draw records

void RecordedDraw::ResetPending() noexcept
{
  pipeline = {};
  target = {};
  renderStage = 0;
  bakeFlag = 0;
  // Streams past streamCount, and attributes past each count, are in the reset state: a
  // slot starts reset whole, a capture writes within the counts, a swap keeps both sides so.
  const uint32_t used = streamCount < kMaxDrawStreams ? streamCount : kMaxDrawStreams;
  for (uint32_t i = 0; i < used; ++i) vertexStreams[i].ResetUsed();
  indexStream.ResetUsed();
  ranges.clear();
  streamCount = 0;
  rangeCount = 0;
  viewport = {};
  blocks.clear();
  values.clear();
  textures.clear();
  payload.clear();
  perRangeBlocks.clear();
  blocksPerRange = 0;
  perRangeTextures.clear();
  texturesPerRange = 0;
  attachmentMask = 0;
}

namespace {
// Attributes past both counts are in the reset state on both sides (a pending draw is reset
// whole, a new table slot too): they stay where they are.
void SwapUsed(DrawStreamBinding& a, DrawStreamBinding& b) noexcept
{
  std::swap(a.buffer, b.buffer);
  std::swap(a.baseOffset, b.baseOffset);
  std::swap(a.stride, b.stride);
  std::swap(a.streamWord, b.streamWord);
  std::swap(a.perInstance, b.perInstance);
  // Takes the larger count so that both sides' attributes move: with 2 and 5, the first five are
  // exchanged. The counts themselves are swapped afterwards.
  const uint32_t n = std::min<uint32_t>(std::max(a.attributeCount, b.attributeCount), kMaxVertexAttributes);
  std::swap_ranges(a.attributes.begin(), a.attributes.begin() + n, b.attributes.begin());
  std::swap(a.attributeCount, b.attributeCount);
}
// The five words are baseOffset, stride, streamWord, perInstance and attributeCount. A field that
// changes the layout stops the build here, as a reminder to extend the swap.
static_assert(offsetof(DrawStreamBinding, attributes) == sizeof(FrameAssetRef) + 5 * sizeof(uint32_t) &&
                  sizeof(DrawStreamBinding) == offsetof(DrawStreamBinding, attributes) +
                                                   sizeof(std::array<VertexAttribute, kMaxVertexAttributes>),
              "SwapUsed swaps every field of DrawStreamBinding");
} // namespace

void RecordedDraw::Swap(RecordedDraw& o) noexcept
{
  std::swap(pipeline, o.pipeline);
  std::swap(target, o.target);
  std::swap(renderStage, o.renderStage);
  std::swap(bakeFlag, o.bakeFlag);
  // Streams past both counts are never read: they stay where they are.
  const uint32_t used = std::min<uint32_t>(std::max(streamCount, o.streamCount), kMaxDrawStreams);
  for (uint32_t i = 0; i < used; ++i) SwapUsed(vertexStreams[i], o.vertexStreams[i]);
  SwapUsed(indexStream, o.indexStream);
  ranges.swap(o.ranges);
  std::swap(streamCount, o.streamCount);
  std::swap(rangeCount, o.rangeCount);
  std::swap(viewport, o.viewport);
  blocks.swap(o.blocks);
  values.swap(o.values);
  textures.swap(o.textures);
  payload.swap(o.payload);
  perRangeBlocks.swap(o.perRangeBlocks);
  std::swap(blocksPerRange, o.blocksPerRange);
  perRangeTextures.swap(o.perRangeTextures);
  std::swap(texturesPerRange, o.texturesPerRange);
  std::swap(attachmentMask, o.attachmentMask);
}

// Estimates the memory held by capacity, not by size, because clearing a draw keeps its buffers.
// Ten blocks, 100 values and 256 payload bytes give 480 + 1200 + 256 = 1936. The `ranges` list
// isn't counted.
uint64_t RecordedDraw::RetainedBytes() const noexcept
{
  return 48 * (blocks.capacity() + perRangeBlocks.capacity()) + 12 * values.capacity() +
         20 * (textures.capacity() + perRangeTextures.capacity()) + payload.capacity();
}

// ---------------------------------------------------------------------------------------
// Recording

void FrameRecording::Reset()
{
  mTimingScopes.clear();
  mDroppedScopeMarkers = 0;
  mCreations.Clear();
  mOperations.clear();
  mFullscreenPasses.clear();
  mPreparedFullscreenPasses.clear();
  mUiWindows.clear();
  mUiDrawCommands.clear();
  mUiTextureEntries.clear();
  mUiGeometry.clear();
  mPreparedUiWindows.clear();
  mLooseConstantBlocks.clear();
  mDerivedPasses.passes.clear();
  mDerivedPasses.operationPass.clear();
  mDerivedPasses.passLoad.clear();
  mDerivedPasses.counters[0] = mDerivedPasses.counters[1] = 0;
  mDerivedStates.uses.clear();
  mDerivedStates.transitions.clear();
  mDerivedStates.discards = 0;
  mDropReason = nullptr;
  mSkipFlags.clear();
  mAssets.Reset();
  mPayload.Rewind();
  // The draw slots stay in mDraws with their buffers for reuse; only the count in use goes to
  // zero. They are freed below when together they hold more than kDrawListRetainLimit, so one
  // heavy frame doesn't pin its memory.
  mDrawsInUse = 0;
  mDrawPayloadBytes = 0;
  mStatistics = {};
  mFailed = 0;
  mFailFile = nullptr;
  mFailLine = 0;
  uint64_t retained = 0;
  for (const RecordedDraw& d : mDraws) retained += d.RetainedBytes();
  if (retained > kDrawListRetainLimit) mDraws.clear();
}

// Restarting the asset serial at 1 means that refs repeat from frame to frame, the first entry
// getting the same one each time. Refs therefore must not outlive a Clear, and the snapshot cache,
// whose keys are matched against asset refs, has to be emptied with it.
void FrameRecording::Clear()
{
  Reset();
  mSnapshots.Clear();
  mAssets.SetSerial(1);
  mPublicationId = 0;
  mFrameNumber = 0;
  mSerial = 0;
  mFrameIndex = 0;
  mBeginValueA = 0;
  mBeginValueB = 0;
  mViewport = {};
  mViewportSet = 0;
}

// Exchanges the two recordings field by field. A member added to FrameRecording needs a line here,
// or it stays behind with the wrong frame.
void FrameRecording::Swap(FrameRecording& o) noexcept
{
  std::swap(mPublicationId, o.mPublicationId);
  std::swap(mFrameNumber, o.mFrameNumber);
  std::swap(mSerial, o.mSerial);
  std::swap(mFrameIndex, o.mFrameIndex);
  std::swap(mBeginValueA, o.mBeginValueA);
  std::swap(mBeginValueB, o.mBeginValueB);
  std::swap(mViewport, o.mViewport);
  std::swap(mViewportSet, o.mViewportSet);
  std::swap(mFailed, o.mFailed);
  std::swap(mFailFile, o.mFailFile);
  std::swap(mFailLine, o.mFailLine);
  mTimingScopes.swap(o.mTimingScopes);
  std::swap(mDroppedScopeMarkers, o.mDroppedScopeMarkers);
  mAssets.Swap(o.mAssets);
  mFullscreenPasses.swap(o.mFullscreenPasses);
  mPreparedFullscreenPasses.swap(o.mPreparedFullscreenPasses);
  mUiWindows.swap(o.mUiWindows);
  mUiDrawCommands.swap(o.mUiDrawCommands);
  mUiTextureEntries.swap(o.mUiTextureEntries);
  mUiGeometry.swap(o.mUiGeometry);
  mPreparedUiWindows.swap(o.mPreparedUiWindows);
  mLooseConstantBlocks.swap(o.mLooseConstantBlocks);
  std::swap(mDerivedPasses, o.mDerivedPasses);
  std::swap(mDerivedStates, o.mDerivedStates);
  std::swap(mDropReason, o.mDropReason);
  mSkipFlags.swap(o.mSkipFlags);
  mCreations.Swap(o.mCreations);
  mOperations.swap(o.mOperations);
  mDraws.swap(o.mDraws);
  mPayload.Swap(o.mPayload);
  std::swap(mStatistics, o.mStatistics);
  mSnapshots.Swap(o.mSnapshots);
  std::swap(mDrawsInUse, o.mDrawsInUse);
  std::swap(mDrawPayloadBytes, o.mDrawPayloadBytes);
}

// ---------------------------------------------------------------------------------------
// FrameState

std::unique_ptr<FrameState> FrameState::Create() { return std::make_unique<FrameState>(); }

// Starts a frame only from an idle state: not recording, no pending publication, no frame number
// and no operations left over. The ticket needs nonzero begin values, serial and frame number; its
// frame index may be 0. It is emptied on success and left untouched on refusal, so the caller can
// use it again.
bool FrameState::BeginRecording(FrameTicket& ticket)
{
  if (mIsRecording || mPendingPublicationId != 0 || mFrameNumber != 0 || !mRecording.mOperations.empty()) return false;
  if (ticket.beginValueA == 0 || ticket.beginValueB == 0 || ticket.serial == 0 || ticket.frameNumber == 0)
    return false;
  // Has to come before the assignments below, because it zeroes the same fields.
  mRecording.Clear();
  mPendingDraw.ResetPending();
  mRecording.mFrameNumber = ticket.frameNumber;
  mRecording.mSerial = ticket.serial;
  mFrameNumber = ticket.frameNumber;
  mSerial = ticket.serial;
  mRecording.mFrameIndex = ticket.frameIndex;
  mRecording.mBeginValueA = ticket.beginValueA;
  mRecording.mBeginValueB = ticket.beginValueB;
  mIsRecording = 1;
  mFailed = 0;
  mDeferred = 0;
  ticket = {};
  return true;
}

// Checks the limits and copies the payload before it appends, so a refused operation isn't added
// to the list. Draws are refused here.
bool FrameState::AppendOperation(const RecordedOperation& operation, const void* payload, uint64_t payloadLength)
{
  const FrameRecordingLimits& limits = GetFrameRecordingLimits();
  FrameRecording& rec = mRecording;
  if (rec.mOperations.size() >= limits.maxOperations) return false;
  const uint64_t arenaLength = rec.mPayload.Length();
  // A first check without padding; TryAllocate repeats it with the padding included.
  if (arenaLength > limits.uploadBudget || payloadLength > limits.uploadBudget - arenaLength) return false;
  if ((payloadLength != 0 && !payload) || operation.kind == RecordedOperationKind::Draw) return false;
  RecordedOperation op = operation;
  if (payloadLength != 0) {
    const bool aligned =
        operation.kind == RecordedOperationKind::BufferWrite || operation.kind == RecordedOperationKind::TextureWrite;
    if (!rec.mPayload.TryAllocate(payload, payloadLength, aligned ? 16 : 1, limits.uploadBudget)) return false;
    // Counted back from the new end, which steps over the padding: a 20-byte buffer write into an
    // arena of 10 bytes ends at 36, so its offset is 16.
    op.payloadOffset = uint32_t(rec.mPayload.Length() - payloadLength);
  }
  rec.mOperations.push_back(op);
  // Constants captured before this write hold the old bytes. Dropping the overlapping ranges keeps
  // later draws from reusing them.
  if ((op.kind == RecordedOperationKind::BufferWrite || op.kind == RecordedOperationKind::BufferCopy) && op.size != 0)
    rec.mSnapshots.InvalidateRange(op.secondAsset.ToU64(), op.destinationOffset, op.size);
  return true;
}

// A region end carries no payload and ignores the label; a begin or a marker needs one, and other
// kinds are refused.
bool FrameState::RecordDebugOperation(RecordedOperationKind kind, const char* label)
{
  RecordedOperation op{};
  op.kind = kind;
  if (kind == RecordedOperationKind::DebugRegionEnd) return AppendOperation(op, nullptr, 0);
  if (kind != RecordedOperationKind::DebugRegionBegin && kind != RecordedOperationKind::DebugMarker) return false;
  if (!label) return false;
  // Longer labels are cut at kMaxDebugLabelBytes, and the bounded scan reads no further than that.
  // The terminator is stored and counted, so "clear" has size 6.
  const size_t length = strnlen(label, kMaxDebugLabelBytes);
  char buffer[kMaxDebugLabelBytes + 1];
  std::memcpy(buffer, label, length);
  buffer[length] = 0;
  op.size = length + 1;
  return AppendOperation(op, buffer, length + 1);
}

// Takes back the assets interned since the caller noted the table's size, so a skipped operation
// keeps no resources referenced. The counter rises on each skip, though the log line appears once.
// The result is false in every case, so a caller can return it directly.
bool FrameState::SkipOperation(size_t assetCountAtStart, const char* what, const char* reason)
{
  mRecording.mAssets.Truncate(assetCountAtStart);
  ++mRecording.mStatistics.skippedOperations;
  ReportSkippedRecording(what, reason, nullptr);
  return false;
}

// Keeps the place of the first failure, as later ones often follow from it. BeginRecording clears
// the flag.
void FrameState::Fail(const char* function, const char* file, uint32_t line, uint32_t column) noexcept
{
  if (!mFailed) {
    mFailFunction = function;
    mFailFile = file;
    mFailLine = line;
    mFailColumn = column;
  }
  mFailed = 1;
}

} // namespace ke::render
