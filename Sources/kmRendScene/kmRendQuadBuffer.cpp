/*
 * Tracks which 1024-gelm chunks of a geometry buffer belong to which container. The manager keeps
 * buffer records in a slot table; AllocBuffers sizes one from a byte budget and cuts it into a
 * free chain. GrantChunks moves chunks from that chain to a container and files a record in an age
 * class, first taking back chunks of the longest unused containers if too few are free.
 * ReleaseChunks undoes a grant. A container's age class bits must name the group that holds its
 * record, because ReleaseChunks searches only there. AdvanceFrame moves the stamp from which ages
 * are measured.
 */
#include "kmRendQuadBuffer.h"

#include "kmRendLog.h"

#include "km_t/TCont.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace KERendVolume {

using namespace detail;

namespace {

using ContainerRec = LRUCache::TempGroup::_ContainerRec;

TContOf<_CompiledQuadChunk>* ChunkPool() { return TCont::Instance<_CompiledQuadChunk>(); }
TContOf<ContainerRec>* RecPool() { return TCont::Instance<ContainerRec>(); }
TContOf<_CompiledQuadBuffer>* BufferPool() { return TCont::Instance<_CompiledQuadBuffer>(); }

// Null-safe: a pool is gone once static destruction has passed it.
template <typename Pool>
auto* Take(Pool* pool)
{
  return pool ? pool->Alloc() : nullptr;
}
template <typename Pool, typename T>
void Give(Pool* pool, T* element)
{
  if (pool) pool->Free(element);
}

ContainerRec* NewRec(uint32_t container, uint32_t chunks)
{
  ContainerRec* r = Take(RecPool());
  if (!r) return nullptr;
  r->container = container;
  r->chunks = chunks;
  r->next = nullptr;
  return r;
}

// Gives chunks back to the element pool, whereas ReturnChain keeps them in the buffer. The next
// pointer is read first, because the chunk is no longer ours after Give.
void FreeChain(_CompiledQuadChunk* c)
{
  while (c) {
    _CompiledQuadChunk* next = c->next;
    Give(ChunkPool(), c);
    c = next;
  }
}

// Marks a chain free (valid, nothing written) and puts it in front of the
// buffer's free chain; its length.
uint32_t ReturnChain(_CompiledQuadBuffer& b, _CompiledQuadChunk* c)
{
  if (!c) return 0;
  uint32_t n = 1;
  _CompiledQuadChunk* last = c;
  for (;; last = last->next, ++n) {
    // Rewriting the word also clears the count of gelms written, while the buffer slot is kept for
    // ReleaseChunks to find the buffer by.
    last->word = _CompiledQuadChunk::Free(last->BufferSlot());
    if (!last->next) break;
  }
  last->next = b.cache.freeChunks;
  b.cache.freeChunks = c;
  b.cache.freeCount += n;
  return n;
}

_RAtomExtendedInfo* Container(KmSlotTable& t, int32_t index)
{
  return t.IsValid(index) ? static_cast<_RAtomExtendedInfo*>(t.At(index)) : nullptr;
}

int32_t AgeOf(const _CompiledQuadBuffer& b, const _RAtomExtendedInfo& info)
{
  // Stamps are 22 bits wide: ages count modulo 2^22 frames.
  return int32_t((uint32_t(b.cache.stamp) - info.Stamp()) & 0x3FFFFFu);
}

// Takes a container's chunks back: the chain returns to the free chain and
// the owner's node must load its geometry again.
void TakeBack(_CompiledQuadBuffer& b, _RAtomExtendedInfo& info)
{
  ReturnChain(b, info.chunks);
  info.chunks = nullptr;
  info.content &= ~(0x3Fu << 17);
  // The status is the low nibble of the node's flags byte; the depth bits above it stay.
  if (info.ownerNodeStatus) *info.ownerNodeStatus = uint8_t((*info.ownerNodeStatus & 0xF0u) | kNodeStatusInvalidated);
}

// Re-files every record by its container's age now, the oldest at the head
// of each class, so that taking back starts with the least recently used.
void Reclassify(_CompiledQuadBuffer& b, KmSlotTable& t)
{
  // Kept between calls so that its storage is reused; it must be cleared on entry.
  static thread_local std::vector<std::pair<int32_t, ContainerRec*>> sRecs;
  sRecs.clear();
  for (LRUCache::TempGroup& g : b.cache.groups) {
    for (ContainerRec* r = g.first; r;) {
      ContainerRec* next = r->next;
      const _RAtomExtendedInfo* info = Container(t, int32_t(r->container));
      // A record whose container is gone gets the highest age, lands in the last class and is
      // dropped first.
      sRecs.emplace_back(info ? AgeOf(b, *info) : INT32_MAX, r);
      r = next;
    }
    g.first = nullptr;
    g.chunks = g.records = 0;
  }
  // Ascending order together with insertion at the head leaves the oldest record in front: ages 7
  // and 9 share class 4, and 9 ends up first.
  std::stable_sort(sRecs.begin(), sRecs.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
  for (const auto& [age, r] : sRecs) {
    const uint32_t k = b.cache.ClassOf(age);
    LRUCache::TempGroup& g = b.cache.groups[k];
    r->next = g.first;
    g.first = r;
    g.chunks += r->chunks;
    ++g.records;
    // The container must learn its new class, or ReleaseChunks would look for the record in the
    // wrong group.
    if (_RAtomExtendedInfo* info = Container(t, int32_t(r->container)))
      info->content = (info->content & ~(63u << 23)) | k << 23;
  }
}

} // namespace

// ---- age classes

void LRUCache::Init()
{
  int64_t max = 0;
  for (uint32_t k = 0; k < kAgeClasses; ++k) {
    TempGroup& g = groups[k];
    g.classIndex = k;
    g.first = nullptr;
    g.chunks = g.records = g.visits = 0;
    if (k == 0) {
      g.minAge = INT32_MIN;
      g.maxAge = 0;
      continue;
    }
    // Classes 1 to 5 get widths 1, 2, 3, 4 and 6 and so cover ages 1, 2-3, 4-6, 7-10 and 11-16.
    // The last class is open up to INT32_MAX, so the ranges leave no gap.
    const int64_t width = k % 2 == 0 ? int64_t(1) << (k / 2) : (3 * (int64_t(1) << ((k - 1) / 2))) / 2;
    g.minAge = int32_t(max + 1);
    max = k == kAgeClasses - 1 ? INT32_MAX : max + width;
    g.maxAge = int32_t(max);
  }
}

uint32_t LRUCache::ClassOf(int32_t age) const
{
  for (uint32_t k = 0; k < kAgeClasses; ++k)
    if (age >= groups[k].minAge && age <= groups[k].maxAge) return k;
  return 0;
}

// ---- buffers

constexpr uint32_t _CompiledQuadBuffer::kAttributeBytes[kAttributeCount];

// Expects a zeroed or previously set up record, because FreeBuffers follows its pointers first.
// Returns 0, or -1 with the record zeroed.
int32_t _CompiledQuadBuffer::SetupBuffers(_CompiledQuadBuffer& b, uint32_t slot, uint32_t mask, int64_t budget,
                                          bool round, bool verbose)
{
  // This zeroes the whole record, so the slot can only be stored afterwards.
  FreeBuffers(b);
  b.slot = slot;
  int64_t limit = INT32_MAX;
  uint32_t size[kAttributeCount] = {};
  bool any = false;
  for (uint32_t i = 0; i < kAttributeCount; ++i) {
    if (!((mask >> i) & 1u)) continue;
    any = true;
    size[i] = kAttributeBytes[i];
    if (round)
      while (size[i] & (size[i] - 1)) size[i] += size[i] & -size[i];
    if (verbose) Plain("attr[" + std::to_string(i) + "] total size:" + std::to_string(size[i]) + "\n");
    // The budget applies to each attribute separately, so the widest one decides the capacity. At
    // 8 bytes, a budget of 1000000 gives 125000 gelm slots.
    limit = std::min<int64_t>(limit, std::max<int64_t>(budget, 0) / size[i]);
  }
  if (!any || limit < 4) {
    std::memset(static_cast<void*>(&b), 0, sizeof b);
    return -1;
  }
  b.capacity = uint32_t(limit & ~int64_t(3));
  for (uint32_t i = 0; i < kAttributeCount; ++i) {
    if (!size[i]) continue;
    const int64_t bytes = int64_t(size[i]) * b.capacity;
    // The stored size saturates at INT32_MAX; only the log line shows the full value.
    b.attributes[i].totalBytes = bytes > INT32_MAX ? INT32_MAX : int32_t(bytes);
    if (verbose)
      Plain("attr[" + std::to_string(i) + "] total size:" + std::to_string(size[i]) +
            "\tVBO: Setting things up as if a VBO was allocated here of " + Grouped(bytes) + "B size.\n");
  }
  // The attribute mask occupies bits 1 to 11, just below FLAG_ROUNDED. FLAG_STORAGE makes
  // GetTotalBytes count the sizes although no GPU handle is set.
  b.flags = FLAG_SET_UP | (mask & 0x7FFu) << 1 | (round ? uint32_t(FLAG_ROUNDED) : 0u) | FLAG_ALLOCATED | FLAG_STORAGE;
  if (BuildChunks(b) != 0) {
    FreeBuffers(b);
    return -1;
  }
  b.cache.Init();
  b.cache.stamp = 0;
  return 0;
}

int32_t _CompiledQuadBuffer::BuildChunks(_CompiledQuadBuffer& b)
{
  FreeChain(b.cache.freeChunks);
  b.cache.freeChunks = nullptr;
  b.cache.freeCount = 0;
  uint32_t c = 0;
  // Only whole chunks are made: 125000 slots give 122 chunks, and the last 72 slots stay unused.
  // The 64-bit product cannot overflow.
  for (; uint64_t(c + 1) * kGElmsPerChunk <= b.capacity; ++c) {
    _CompiledQuadChunk* chunk = Take(ChunkPool());
    if (!chunk) {
      FreeChain(b.cache.freeChunks);
      b.cache.freeChunks = nullptr;
      b.cache.freeCount = 0;
      return -1;
    }
    chunk->word = _CompiledQuadChunk::Free(b.slot);
    chunk->index = c & 0xFFFFFu;
    // Each chunk goes in front, so a fresh buffer grants its highest indices first.
    chunk->next = b.cache.freeChunks;
    b.cache.freeChunks = chunk;
  }
  // chunkCount stays the total for the buffer's life, while freeCount falls and rises with grants
  // and returns.
  b.chunkCount = b.cache.freeCount = c;
  return 0;
}

// Chunks still granted are not reached from here. They stay with their containers, and
// ReleaseChunks hands them straight to the pool while their slot holds no allocated buffer.
void _CompiledQuadBuffer::FreeBuffers(_CompiledQuadBuffer& b)
{
  for (uint32_t i = 0; i < kAttributeCount; ++i) std::free(b.cpu[i].data);
  FreeChain(b.cache.freeChunks);
  for (LRUCache::TempGroup& g : b.cache.groups)
    for (ContainerRec* r = g.first; r;) {
      ContainerRec* next = r->next;
      Give(RecPool(), r);
      r = next;
    }
  std::memset(static_cast<void*>(&b), 0, sizeof b);
}

// Gives a container that holds no chunks a chain of exactly n, or returns -1 and gives it none.
int32_t _CompiledQuadBuffer::GrantChunks(_CompiledQuadBuffer& b, KmSlotTable& t, int32_t index, int32_t n)
{
  static uint32_t sBadCalls = 0;
  if (n <= 0) {
    // Logs the first bad call and then every hundredth, so a repeated mistake does not flood the
    // log.
    if (sBadCalls++ % 100 == 0)
      Line(KM_ATTR_YELLOW, "WARN: Bad param 'chunk_c=" + std::to_string(n) +
                               "' when calling _CompiledQuadBuffer::GrantChunks!\n");
    return -1;
  }
  // The record is made last, after chunks may have been taken back: make
  // sure one can be had before anything moves.
  if (ContainerRec* probe = Take(RecPool()))
    Give(RecPool(), probe);
  else
    return -1;
  if (!b.IsAllocated()) return -1;
  _RAtomExtendedInfo* info = Container(t, index);
  if (!info || info->chunks) return -1;
  if (b.cache.freeCount < uint32_t(n)) {
    // More than the whole buffer can never be granted: refuse before taking
    // anyone's chunks back, rather than after emptying every class.
    if (uint32_t(n) > b.chunkCount) return -1;
    // Records are filed by their age at grant time, which is out of date by now, so they are
    // sorted again before the oldest are picked.
    Reclassify(b, t);
    // Runs from the oldest class down to class 0, so even containers used in this frame can lose
    // their chunks if nothing older is enough.
    for (int32_t k = int32_t(kAgeClasses) - 1; k >= 0 && b.cache.freeCount < uint32_t(n); --k) {
      LRUCache::TempGroup& g = b.cache.groups[k];
      while (g.first && b.cache.freeCount < uint32_t(n)) {
        ContainerRec* r = g.first;
        g.first = r->next;
        // A record whose container is gone or already empty frees no chunks and is simply dropped.
        if (_RAtomExtendedInfo* owner = Container(t, int32_t(r->container)); owner && owner->chunks)
          TakeBack(b, *owner);
        g.chunks -= std::min(g.chunks, r->chunks);
        --g.records;
        Give(RecPool(), r);
      }
    }
    if (b.cache.freeCount < uint32_t(n)) return -1;
  }
  _CompiledQuadChunk* first = b.cache.freeChunks;
  _CompiledQuadChunk* last = first;
  // The first chunk is already counted, so n = 3 takes two steps and last becomes the third chunk,
  // where the chain is cut.
  for (int32_t i = 1; i < n; ++i) last = last->next;
  b.cache.freeChunks = last->next;
  last->next = nullptr;
  b.cache.freeCount -= uint32_t(n);
  info->chunks = first;
  // The class comes from the age before Touch renews the stamp. The same k goes into the content
  // word and selects the group below, which keeps the two in step.
  const uint32_t k = b.cache.ClassOf(AgeOf(b, *info));
  info->content = (info->content & ~(63u << 23)) | k << 23;
  Touch(b, *info);
  ContainerRec* r = NewRec(uint32_t(index), uint32_t(n));
  if (!r) {
    // Undoes the grant, since chunks without a record could never be taken back by a later grant.
    ReturnChain(b, first);
    info->chunks = nullptr;
    return -1;
  }
  LRUCache::TempGroup& g = b.cache.groups[k];
  r->next = g.first;
  g.first = r;
  g.chunks += uint32_t(n);
  ++g.records;
  ++g.visits;
  return 0;
}

int64_t _CompiledQuadBuffer::GetTotalBytes(const _CompiledQuadBuffer& b, bool gpu, bool cpu)
{
  if (!b.IsAllocated()) return 0;
  int64_t total = 0;
  for (uint32_t i = 0; i < kAttributeCount; ++i) {
    if (gpu && (b.attributes[i].gpuHandle || ((b.flags & FLAG_STORAGE) && b.attributes[i].totalBytes > 0)))
      total += b.attributes[i].totalBytes;
    if (cpu && b.cpu[i].data) {
      total += b.cpu[i].bytes;
      Plain(std::to_string(b.cpu[i].bytes) + " ");
    }
  }
  return total;
}

// ---- manager

_CompiledQuadBufferMan::~_CompiledQuadBufferMan() { Release(); }

// Drops the table pointers without freeing them, so it fits only a new manager or the end of
// Release.
void _CompiledQuadBufferMan::Init()
{
  // Made before any manager, so they outlive a static one at exit.
  ChunkPool();
  RecPool();
  BufferPool();
  capacity = highWater = bitWords = usedCount = 0;
  mSlots = nullptr;
  mBits = nullptr;
  mBitWords = 0;
  mFreeHead = 0xFFFFFFFFu;
  mask = 0;
  round = 0;
  activeCount = 0;
}

void _CompiledQuadBufferMan::SetDefaults()
{
  // Selects attribute 9 alone, which has 8 bytes per gelm.
  mask = 512;
  round = 0;
}

// Empties every buffer but keeps its record and slot. The active list is rebuilt because the
// emptied buffers no longer belong in it.
void _CompiledQuadBufferMan::Configure(uint32_t m, bool r)
{
  for (uint32_t s = 0; s < highWater; ++s)
    if (_CompiledQuadBuffer* b = At(s)) _CompiledQuadBuffer::FreeBuffers(*b);
  UpdateActiveList();
  mask = m;
  round = r ? 1 : 0;
}

// Configure must run first, while the records can still be reached through the table. Init then
// clears the pointers, so the destructor may follow an explicit call without freeing twice.
void _CompiledQuadBufferMan::Release()
{
  Configure(0, false);
  for (uint32_t s = 0; s < highWater; ++s)
    if (_CompiledQuadBuffer* b = At(s)) Give(BufferPool(), b);
  std::free(mSlots);
  std::free(mBits);
  Init();
}

int32_t _CompiledQuadBufferMan::AllocBuffers(int64_t budget, bool verbose)
{
  if (mask == 0) return -1;
  // Any bytes already held refuse the call, so a new size needs a Configure first.
  const int64_t have = GetTotalBytes(true, true);
  if (have >= 1) {
    if (verbose)
      Line(KM_ATTR_YELLOW, "Warning: A buffer has been allocated already - actual buffer size=" + Grouped(have) +
                               " -> skipping\n");
    return -1;
  }
  // The record must come zeroed, because SetupBuffers begins by freeing what it points to.
  const int32_t s = AllocSlot(true);
  if (s < 0) return -1;
  const int32_t r = _CompiledQuadBuffer::SetupBuffers(*At(uint32_t(s)), uint32_t(s), mask, budget, round != 0, verbose);
  if (r != 0) return r;
  if (verbose) Plain("Allocated buffer(s) of " + Grouped(GetTotalBytes(true, true)) + " total bytes.\n");
  UpdateActiveList();
  return 0;
}

int32_t _CompiledQuadBufferMan::ReleaseChunks(KmSlotTable& t, int32_t index)
{
  _RAtomExtendedInfo* info = Container(t, index);
  if (!info) return -1;
  // Cleared even when the container holds no chunks and the call returns -1.
  info->content &= ~(0x3Fu << 17);
  if (!info->chunks) return -1;
  _CompiledQuadBuffer* b = At(info->chunks->BufferSlot());
  if (b && b->IsAllocated()) {
    // The class field is 6 bits wide and could name up to 63, so it is held to the last group.
    LRUCache::TempGroup& g = b->cache.groups[std::min<uint32_t>(info->AgeClass(), kAgeClasses - 1)];
    // Walking the links instead of the records lets the head and a middle record be unlinked in
    // the same way.
    for (ContainerRec** at = &g.first; *at; at = &(*at)->next) {
      ++g.visits;
      if ((*at)->container == uint32_t(index)) {
        ContainerRec* r = *at;
        *at = r->next;
        g.chunks -= std::min(g.chunks, r->chunks);
        --g.records;
        Give(RecPool(), r);
        break;
      }
    }
    ReturnChain(*b, info->chunks);
  } else {
    FreeChain(info->chunks);
  }
  info->chunks = nullptr;
  return 0;
}

int32_t _CompiledQuadBufferMan::GetChunkCount(int32_t gelms) const
{
  // Rounds up to whole chunks: 1024 gelms need 1, 1025 need 2, zero or less need 0. Without an
  // active buffer the answer is -1.
  for (uint32_t i = 0; i < activeCount; ++i)
    if (const _CompiledQuadBuffer* b = At(active[i]); b && b->IsAllocated())
      return int32_t((int64_t(std::max(gelms, 0)) + kGElmsPerChunk - 1) / kGElmsPerChunk);
  return -1;
}

int64_t _CompiledQuadBufferMan::GetTotalBytes(bool gpu, bool cpu) const
{
  int64_t total = 0;
  for (uint32_t s = 0; s < highWater; ++s)
    if (const _CompiledQuadBuffer* b = At(s); b && b->IsAllocated()) total += _CompiledQuadBuffer::GetTotalBytes(*b, gpu, cpu);
  return total;
}

void _CompiledQuadBufferMan::AdvanceFrame()
{
  for (uint32_t i = 0; i < activeCount; ++i)
    if (_CompiledQuadBuffer* b = At(active[i])) _CompiledQuadBuffer::AdvanceStamp(*b);
}

// Adds 32 slots and one word of use bits. On failure it returns null and leaves the old table
// intact; AllocSlot links the new slots.
uint64_t* _CompiledQuadBufferMan::GrowSlots()
{
  const uint32_t cap = capacity + 32;
  auto* slots = static_cast<uint64_t*>(std::calloc(cap, sizeof(uint64_t)));
  if (!slots) return nullptr;
  if (mSlots) std::memcpy(slots, mSlots, size_t(capacity) * sizeof(uint64_t));
  const uint32_t words = (cap + 31) / 32;
  if (words > mBitWords) {
    auto* bits = static_cast<uint32_t*>(std::calloc(words, sizeof(uint32_t)));
    if (!bits) {
      std::free(slots);
      return nullptr;
    }
    if (mBits) std::memcpy(bits, mBits, size_t(mBitWords) * sizeof(uint32_t));
    std::free(mBits);
    mBits = bits;
    mBitWords = bitWords = words;
  }
  std::free(mSlots);
  mSlots = slots;
  capacity = cap;
  return mSlots;
}

// A free slot holds the index of the next free one and a used slot holds its record's pointer; the
// use bit tells which. At therefore checks the bit before reading.
int32_t _CompiledQuadBufferMan::AllocSlot(bool zero)
{
  if (!mSlots || mFreeHead == 0xFFFFFFFFu) {
    const uint32_t s = highWater;
    if (!GrowSlots()) return -1;
    // The free list is empty here, so only the new slots are chained: at first 0 to 1 and so on up
    // to 31, which ends the list.
    for (uint32_t i = s; i < capacity; ++i) mSlots[i] = i + 1 < capacity ? i + 1 : 0xFFFFFFFFu;
    mFreeHead = s;
  }
  const uint32_t slot = mFreeHead;
  mFreeHead = uint32_t(mSlots[slot]);
  mBits[slot >> 5] |= 1u << (slot & 31);
  highWater = std::max(highWater, slot + 1);
  ++usedCount;
  _CompiledQuadBuffer* b = Take(BufferPool());
  if (!b) {
    // Takes back each step so that the slot heads the free list again and its bit never covers an
    // index in place of a pointer.
    mBits[slot >> 5] &= ~(1u << (slot & 31));
    --usedCount;
    mSlots[slot] = mFreeHead;
    mFreeHead = slot;
    if (slot + 1 == highWater) --highWater;
    return -1;
  }
  if (zero) std::memset(static_cast<void*>(b), 0, sizeof *b);
  mSlots[slot] = reinterpret_cast<uint64_t>(b);
  return int32_t(slot);
}

// Must run after a buffer is set up or freed, because GetChunkCount and AdvanceFrame see only
// listed buffers. The list stops at kActiveBuffers entries.
void _CompiledQuadBufferMan::UpdateActiveList()
{
  activeCount = 0;
  for (uint32_t s = 0; s < highWater && activeCount < kActiveBuffers; ++s) {
    _CompiledQuadBuffer* b = At(s);
    if (!b) continue;
    b->activeIndex = -1;
    if (b->IsAllocated()) {
      b->activeIndex = int32_t(activeCount);
      active[activeCount++] = s;
    }
  }
}

} // namespace KERendVolume
