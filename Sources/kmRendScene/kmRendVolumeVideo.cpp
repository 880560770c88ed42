/*
 * Manages streamed volume states: a stream record owns its files and a pool of timelines, each an
 * array of time ranges for one cell at one level. A position hash maps a cell to its slot in that
 * pool. File headers become states through AddRAtomStateHeader, lookups by time use binary search,
 * and missing coarser cells can be added afterwards. Closing a stream first writes timelines still
 * pending in files opened for writing, then releases states and buffers. The manager hands out
 * stream records by id under a mutex.
 */
#include "kmRendVolumeVideo.h"

#include "kmRendLog.h"
#include "kmRendStateData.h"
#include "kmRendTimelineFile.h"

#include "km_t/TCont.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zstd.h>

namespace KERendVolume {

using namespace detail;

namespace {

using HTElm = RAtomPosHash::HTElm;

TContOf<HTElm, true>* ElmPool() { return TCont::Instance<HTElm, true>(); }

// Assembles a little-endian value byte by byte, so p needs no alignment and the host's byte order
// does not matter. Bytes 1, 2, 0, 0 give 513.
uint32_t HeaderBytes32(const uint8_t* p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t HeaderBytes64(const uint8_t* p) { return uint64_t(HeaderBytes32(p)) | uint64_t(HeaderBytes32(p + 4)) << 32; }

} // namespace

// ---- positions

_RAtomPos::_RAtomPos(uint32_t id, int32_t vx, int32_t vy, int32_t vz, uint8_t sdp, uint64_t u)
{
  // Sets the first 16 bytes to ones, so bits that no assignment below touches still have a fixed
  // value.
  std::memset(static_cast<void*>(this), 0xFF, 16);
  user = 0;
  SetEntityId(id);
  // The shift turns a fine coordinate into a cell index, rounding down for negatives too: with sdp
  // 13, 8192 becomes 1 and -1 stays -1. The mask keeps the shift count below 32.
  x = vx >> (sdp & 31);
  y = vy >> (sdp & 31);
  z = vz >> (sdp & 31);
  user = u;
  SetLevel(uint8_t(sdp - 13));
}

// Unlike the constructor, this leaves user as it was.
void _RAtomPos::Set(uint32_t id, int32_t vx, int32_t vy, int32_t vz, uint8_t sdp)
{
  x = vx >> (sdp & 31);
  y = vy >> (sdp & 31);
  z = vz >> (sdp & 31);
  // Level 0 corresponds to sdp 13; finer cells get negative levels, so sdp 10 is stored as -3.
  level = int8_t(sdp - 13);
  SetEntityId(id);
}

// All ones is the caller's way of asking for no entity and counts as success. Other values from
// kNoEntity upwards do not fit and return false, with the position also marked as having no
// entity.
bool _RAtomPos::SetEntityId(uint32_t id)
{
  if (id == 0xFFFFFFFFu) {
    entityId = kNoEntity;
    return true;
  }
  if (id >= kNoEntity) {
    // Reported as critical but not ending the process: a bad id is input,
    // and the position is marked "none" instead.
    entityId = kNoEntity;
    KmLog("kmRendScene/kmRendVolumeVideo", __LINE__, "KERendVolume::_PrecompiledRAtomManag::_RAtomPos::SetEntityId",
          KmLogLevel::Critical,
          "_PrecompiledRAtomManag::_RAtomPos::SetEntityId failed to store entity id - entity ID too large for "
          "storing in this sub-32bit member?");
    return false;
  }
  entityId = uint16_t(id);
  return true;
}

// ---- position hash

int32_t RAtomPosHash::Find(int32_t x, int32_t y, int32_t z, int32_t level) const
{
  // Each level has its own table, and negative levels wrap, so -3 uses table 61. Elements carry no
  // level, so the levels in use must lie within a span of 64.
  const Table& t = tables[uint32_t(level) & 63u];
  if (!t.buckets) return -1;
  // Masking with bucketCount - 1 replaces a modulo, which requires the bucket count to be a power
  // of two.
  for (const HTElm* e = t.buckets[Hash(x, y, z) & (t.bucketCount - 1)]; e; e = e->next)
    if (e->x == x && e->y == y && e->z == z) return e->value;
  return -1;
}

// Moves the existing elements into a new bucket array by relinking them, so nothing is taken from
// the pool. n must be a power of two, or 0 to empty the table. On failure the old table stays as
// it was.
int32_t RAtomPosHash::Rehash(Table& t, uint32_t n)
{
  if (n == t.bucketCount) return 0;
  if (n == 0) {
    Clear(t);
    return 0;
  }
  auto** fresh = static_cast<HTElm**>(std::calloc(n, sizeof(HTElm*)));
  if (!fresh) return -1;
  for (uint32_t b = 0; b < t.bucketCount; ++b) {
    for (HTElm* e = t.buckets[b]; e;) {
      // The link must be saved before the element is pushed onto its new chain, which overwrites
      // next.
      HTElm* next = e->next;
      HTElm*& head = fresh[Hash(e->x, e->y, e->z) & (n - 1)];
      e->next = head;
      head = e;
      e = next;
    }
  }
  std::free(t.buckets);
  t.buckets = fresh;
  t.allocated = t.bucketCount = n;
  // At the largest bucket count the threshold goes to the maximum, since doubling again would
  // overflow. Otherwise a growLoad of 0.75, for example, gives 12 for 16 buckets.
  t.growThreshold = n == 0x80000000u ? 0xFFFFFFFFu : uint32_t(double(n) * double(t.growLoad));
  t.shrinkThreshold = uint32_t(double(n) * double(t.shrinkLoad));
  // Small tables do not shrink by halves: a threshold of 1 triggers only once the table is empty,
  // and 0 turns shrinking off.
  if (t.shrinkThreshold <= t.minBuckets) t.shrinkThreshold = t.mayShrinkToZero ? 1 : 0;
  return 0;
}

// Does not look for an existing entry: a duplicate goes to the head of its chain and hides the
// older one from Find. Callers search first.
bool RAtomPosHash::Insert(int32_t x, int32_t y, int32_t z, int32_t level, int32_t value)
{
  Table& t = tables[uint32_t(level) & 63u];
  if (t.autoResize && t.count + 1 >= t.growThreshold && t.bucketCount < 0x80000000u) {
    const uint32_t n = t.bucketCount == 0 ? 16 : std::max(t.minBuckets, 2 * t.bucketCount);
    // A failed growth is tolerated while a bucket array exists; the chains only get longer.
    if (Rehash(t, n) != 0 && !t.buckets) return false;
  }
  auto* pool = ElmPool();
  if (!t.buckets || !pool) return false;
  HTElm* e = pool->Alloc();
  if (!e) return false;
  *e = {x, y, z, value, nullptr};
  HTElm*& head = t.buckets[Hash(x, y, z) & (t.bucketCount - 1)];
  e->next = head;
  head = e;
  ++t.count;
  return true;
}

int32_t RAtomPosHash::Remove(int32_t x, int32_t y, int32_t z, int32_t level)
{
  Table& t = tables[uint32_t(level) & 63u];
  if (!t.buckets) return -1;
  // Walks the links rather than the elements, so removing the head of a chain needs no special
  // case.
  for (HTElm** link = &t.buckets[Hash(x, y, z) & (t.bucketCount - 1)]; *link; link = &(*link)->next) {
    HTElm* e = *link;
    if (e->x != x || e->y != y || e->z != z) continue;
    *link = e->next;
    // The value is copied first because the element returns to the pool on the next line.
    const int32_t value = e->value;
    if (auto* pool = ElmPool()) pool->Free(e);
    --t.count;
    if (t.autoResize && t.count < t.shrinkThreshold)
      Rehash(t, (t.count == 0 && t.mayShrinkToZero) ? 0 : std::max(t.minBuckets, t.bucketCount / 2));
    return value;
  }
  return -1;
}

// Gives the elements back to the pool and frees the buckets, but keeps the table's load factors
// and resize settings.
void RAtomPosHash::Clear(Table& t)
{
  if (t.buckets) {
    auto* pool = ElmPool();
    for (uint32_t b = 0; b < t.bucketCount; ++b) {
      for (HTElm* e = t.buckets[b]; e;) {
        HTElm* next = e->next;
        if (pool) pool->Free(e);
        e = next;
      }
    }
    std::free(t.buckets);
  }
  t.buckets = nullptr;
  t.allocated = t.bucketCount = 0;
  t.count = 0;
  // A threshold of 1 makes the next insertion with autoResize on allocate buckets, since 0 + 1
  // already reaches it.
  t.growThreshold = 1;
  t.shrinkThreshold = 0;
}

void RAtomPosHash::ClearAll()
{
  for (Table& t : tables) Clear(t);
}

// ---- states and timelines

void _RAtomStateRec::SetEmpty()
{
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  // Both ends at -1 make an empty range, and 255 means no file.
  begin = end = -1;
  fileIndex = 255;
  spareInt = -1;
}

// A wanted value below 1 asks for the next growth step; the array is never shrunk. Growing moves
// the states, so pointers and references into the array become stale. On failure null comes back
// and the old array stays in place.
_RAtomStateRec* _RAtomTimeline::ReserveStates(bool zeroNew, int64_t wanted)
{
  const int64_t newCapacity = wanted < 1 ? KmRoundUpCapacity(std::max<int64_t>(capacity, 2) + 1)
                                         : KmRoundUpCapacity(wanted);
  if (newCapacity <= int64_t(capacity)) return states;
  if (newCapacity > int64_t(UINT32_MAX)) return nullptr;
  auto* fresh = static_cast<_RAtomStateRec*>(std::malloc(size_t(newCapacity) * sizeof(_RAtomStateRec)));
  if (!fresh) return nullptr;
  if (count) std::memcpy(static_cast<void*>(fresh), states, size_t(count) * sizeof(_RAtomStateRec));
  for (int64_t i = count; i < newCapacity; ++i) {
    if (zeroNew)
      std::memset(static_cast<void*>(&fresh[i]), 0, sizeof(_RAtomStateRec));
    else
      fresh[i].SetEmpty();
  }
  std::free(states);
  states = fresh;
  capacity = uint32_t(newCapacity);
  return states;
}

// Writes the index of the state before t, the one containing t and the one after it, with all ones
// for none. Ranges are half-open and must be in time order. For [0,10) and [20,30) with t = 15,
// the search records 0 as before and 1 as after, and nothing contains t.
void _RAtomTimeline::FindNeighbours(int32_t t, uint32_t out[3]) const
{
  out[0] = out[1] = out[2] = 0xFFFFFFFFu;
  if (count == 0) return;
  if (count == 1) {
    if (t >= states[0].end)
      out[0] = 0;
    else if (t < states[0].begin)
      out[2] = 0;
    else
      out[1] = 0;
    return;
  }
  int64_t lo = 0, hi = int64_t(count) - 1;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const _RAtomStateRec& s = states[mid];
    // Each miss narrows the search towards t, so the last index recorded on a side is the nearest
    // neighbour there.
    if (s.begin > t) {
      out[2] = uint32_t(mid);
      hi = mid - 1;
    } else if (s.end <= t) {
      out[0] = uint32_t(mid);
      lo = mid + 1;
    } else {
      out[1] = uint32_t(mid);
      out[0] = mid == 0 ? 0xFFFFFFFFu : uint32_t(mid - 1);
      out[2] = uint32_t(mid) + 1 == count ? 0xFFFFFFFFu : uint32_t(mid + 1);
      return;
    }
  }
}

int32_t _RAtomTimeline::InsertAndGet(uint64_t range)
{
  // The low half of range is the begin time and the high half the end time.
  const int32_t b = int32_t(uint32_t(range)), e = int32_t(uint32_t(range >> 32));
  uint32_t index;
  // Fast path for states arriving in time order: one that begins at or after the last end is
  // appended without a search.
  if (count == 0 || states[count - 1].end <= b) {
    if (count == capacity && !ReserveStates(false, 0)) {
      Error("_PrecompiledRAtomManag::_LoadFileRAtomTimeline: Failed to add RAtom state.\n");
      return -1;
    }
    index = count;
  } else {
    uint32_t n[3];
    FindNeighbours(b, n);
    // The new state goes right after its earlier neighbour. With [0,10) and [20,30), a begin of 15
    // finds state 0 before it and gets index 1; a begin ahead of all states gets index 0.
    index = n[0] != 0xFFFFFFFFu ? n[0] + 1 : n[1] != 0xFFFFFFFFu ? n[1] + 1 : n[2] != 0xFFFFFFFFu ? n[2] : 0;
    if (count == capacity && !ReserveStates(false, 0)) {
      Error("Error: _RAtomTimeline::InsertAndGet: Failed to insert new RAtom state.\n");
      return -1;
    }
    // Opens a gap of one state. Source and destination overlap, hence memmove, and the reserve
    // above guarantees room for the shifted tail.
    std::memmove(static_cast<void*>(&states[index + 1]), &states[index],
                 size_t(count - index) * sizeof(_RAtomStateRec));
  }
  ++count;
  _RAtomStateRec& s = states[index];
  s.SetEmpty();
  s.begin = b;
  s.end = e;
  return int32_t(index);
}

// State data must be released before the array, because the records hold the only pointers used
// here to reach it.
void _RAtomTimeline::ReleaseStates(_StreamRec& stream)
{
  for (uint32_t i = count; i-- > 0;) {
    ReleaseStateData(stream, states[i], true);
    states[i].SetEmpty();
  }
  std::free(states);
  states = nullptr;
  capacity = count = 0;
}

// Returns the state whose half-open range holds t, or -1 outside the timeline or in a gap. With
// [0,10) and [20,30), 9 gives 0, 15 gives -1 and 20 gives 1. The first and last states are tested
// before the search.
int32_t FindStateAtTime(const _RAtomTimeline& tl, int32_t t)
{
  const uint32_t n = tl.count;
  const _RAtomStateRec* s = tl.states;
  if (n == 0 || t < s[0].begin || t >= s[n - 1].end) return -1;
  if (t >= s[n - 1].begin) return int32_t(n - 1);
  if (t < s[0].end) return 0;
  int64_t lo = 0, hi = int64_t(n) - 1;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    if (s[mid].begin <= t) {
      if (t < s[mid].end) return int32_t(mid);
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

// Frees only the state arrays, since releasing state data needs the stream. CloseFiles does that
// through ReleaseAll, after which nothing is left here.
_RAtomTimelineMan::~_RAtomTimelineMan()
{
  for (uint32_t i = 0; i < highWater; ++i)
    if (IsUsed(i)) std::free(slots[i].states);
  std::free(slots);
  std::free(bits);
}

// Takes a slot from the free list, growing the pool when the list is empty, and enters it in the
// hash. The caller must have checked that the cell is not there yet.
int32_t _RAtomTimelineMan::Alloc(int32_t x, int32_t y, int32_t z, int8_t level)
{
  if (!slots || freeHead == kNoFree) {
    if (capacity > UINT32_MAX - kGrowSlots - 1) return -1;
    const uint32_t newCapacity = capacity + kGrowSlots;
    // Growing can move every timeline, so references into slots do not survive a call to Alloc.
    auto* fresh = static_cast<_RAtomTimeline*>(std::realloc(slots, size_t(newCapacity) * sizeof(_RAtomTimeline)));
    if (!fresh) return -1;
    // Stored at once because realloc has given up the old block. If the bit array then fails to
    // grow, capacity is still the old one and a later call can try again.
    slots = fresh;
    std::memset(static_cast<void*>(slots + capacity), 0, size_t(kGrowSlots) * sizeof(_RAtomTimeline));
    // One bit per slot, rounded up to whole words and then to 512 words: 1000 slots need 32 words
    // and get 512, enough for 16384 slots.
    const uint32_t words = ((newCapacity + 31) / 32 + 511) / 512 * 512;
    if (words > bitWords) {
      auto* newBits = static_cast<uint32_t*>(std::realloc(bits, size_t(words) * sizeof(uint32_t)));
      if (!newBits) return -1;
      std::memset(newBits + bitWords, 0, size_t(words - bitWords) * sizeof(uint32_t));
      bits = newBits;
      bitWords = words;
    }
    // A free slot stores the index of the next free one in its x, and the last new slot ends the
    // list.
    for (uint32_t i = highWater; i < newCapacity; ++i) slots[i].x = int32_t(i + 1 < newCapacity ? i + 1 : kNoFree);
    freeHead = highWater;
    capacity = newCapacity;
  }
  const uint32_t slot = freeHead;
  // The next free index must be read before x receives the cell's position below.
  freeHead = uint32_t(slots[slot].x);
  bits[slot >> 5] |= 1u << (slot & 31);
  ++used;
  highWater = std::max(highWater, slot + 1);
  _RAtomTimeline& t = slots[slot];
  t.capacity = t.count = 0;
  t.states = nullptr;
  t.x = x, t.y = y, t.z = z, t.level = level;
  if (!hash.Insert(x, y, z, level, int32_t(slot))) {
    FreeSlot(slot);
    return -1;
  }
  return int32_t(slot);
}

// Finds the cell's timeline or creates it, then makes room for reserve states beyond those it
// already holds. A failure undoes only what this call created, so an existing timeline is kept.
int32_t _RAtomTimelineMan::GetOrAlloc(int32_t x, int32_t y, int32_t z, int8_t level, uint32_t reserve)
{
  static const char* const kFailed = "_PrecompiledRAtomManag::_RAtomTimelineMan::GetOrAlloc: Failed to create RAtom timeline.\n";
  int32_t slot = hash.Find(x, y, z, level);
  const bool made = slot < 0;
  if (made) slot = Alloc(x, y, z, level);
  if (slot < 0) {
    Error(kFailed);
    return -1;
  }
  if (reserve > 0) {
    _RAtomTimeline& t = slots[slot];
    if (!t.ReserveStates(true, int64_t(t.count) + reserve)) {
      Error(kFailed);
      if (made) {
        // The hash entry goes first; otherwise a later Find would lead to a slot already on the
        // free list.
        hash.Remove(x, y, z, level);
        FreeSlot(uint32_t(slot));
      }
      return -1;
    }
  }
  return slot;
}

// Only returns the slot to the free list; the states and the hash entry are the caller's to deal
// with. A slot not in use is ignored, which keeps a double free from linking the list into a loop.
void _RAtomTimelineMan::FreeSlot(uint32_t slot)
{
  if (!IsUsed(slot)) return;
  bits[slot >> 5] &= ~(1u << (slot & 31));
  --used;
  slots[slot].x = int32_t(freeHead);
  freeHead = slot;
}

void _RAtomTimelineMan::ReleaseAll(_StreamRec& stream)
{
  // Resizing is switched off so the removals below do not rehash shrinking tables over and over;
  // ClearAll frees the buckets afterwards.
  for (auto& t : hash.tables) t.autoResize = 0;
  for (uint32_t i = 0; i < highWater; ++i) {
    if (!IsUsed(i)) continue;
    _RAtomTimeline& t = slots[i];
    // Must precede FreeSlot, which overwrites x with the free-list link and so destroys the hash
    // key.
    hash.Remove(t.x, t.y, t.z, t.level);
    t.ReleaseStates(stream);
    FreeSlot(i);
  }
  hash.ClearAll();
  std::free(slots);
  std::free(bits);
  slots = nullptr;
  bits = nullptr;
  capacity = highWater = bitWords = used = 0;
  freeHead = kNoFree;
}

// Unpacks a 52-byte header: time range at 0, data offset at 8, the two 16-byte sub-headers at 16
// and 32, and the decoded geometry size at 48. The data itself is not read, so the state is marked
// as not loaded. The returned index holds only until another insertion shifts the states.
int32_t AddRAtomStateHeader(_StreamRec&, uint8_t fileIndex, _RAtomTimeline& timeline, const uint8_t header[52])
{
  const uint64_t range = uint64_t(HeaderBytes32(header)) | uint64_t(HeaderBytes32(header + 4)) << 32;
  const int32_t i = timeline.InsertAndGet(range);
  if (i < 0) {
    Error("_PrecompiledRAtomManag::AddRAtomStateHeader: Failed to add RAtom state.\n");
    return -1;
  }
  _RAtomStateRec& s = timeline.states[i];
  s.fileIndex = fileIndex;
  s.loaded = 0;
  s.dataOffset = HeaderBytes64(header + 8);
  std::memcpy(s.tsegm.header, header + 16, 16);
  // Only the low four bits of this byte are kept, as with byte 11 of the geometry header below.
  s.tsegm.header[6] &= 0x0F;
  std::memcpy(s.geom.header, header + 32, 16);
  s.geom.header[11] &= 0x0F;
  s.geom.decodedSize = int32_t(HeaderBytes32(header + 48));
  s.tsegm.data = nullptr;
  s.geom.data = nullptr;
  return i;
}

// Gives every timeline a chain of coarser parents up to highest and returns how many were added,
// or -1 on failure. Parents added before a failure remain.
int32_t _AddMissingParentTimelines(_StreamRec& stream, int32_t highest)
{
  Plain("Filling gaps in RAtom hierarchies:\n");
  _RAtomTimelineMan& man = stream.timelines;
  // The end is fixed before anything is added. Timelines appended past it need no visit, since the
  // loop that made them goes on to add their own parents.
  const uint32_t end = man.highWater;
  int32_t added = 0;
  for (uint32_t i = 0; i < end; ++i) {
    if (!man.IsUsed(i)) continue;
    // Copies, not references, because Alloc below may move the slots.
    int32_t x = man.slots[i].x, y = man.slots[i].y, z = man.slots[i].z;
    for (int32_t level = man.slots[i].level + 1; level <= highest && level <= INT8_MAX; ++level) {
      // Each coarser level halves the coordinates, rounding down: 5 becomes 2, then 1, while -1
      // stays -1.
      x >>= 1, y >>= 1, z >>= 1;
      // An existing parent ends the climb, as its own chain is completed by its own pass or was by
      // an earlier climb.
      if (man.hash.Find(x, y, z, level) >= 0) break;
      if (man.Alloc(x, y, z, int8_t(level)) < 0) {
        Error("Error: _PrecompiledRAtomManag::_AddMissingParentTimelines: Failed to add a parent to fill incomplete "
              "RAtom timeline hierarchy.\n");
        return -1;
      }
      ++added;
    }
  }
  return added;
}

// ---- file records

void _FileRec::SetOpened()
{
  // Overwrites the file handle and the RAM copy pointers without freeing them, so an open record
  // must go through Close first.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  frameDurationUs = 40000;
  spare[2] = 19;
  prevPosition = -1;
  timelinesOffset = -1;
}

// Works like fread and returns the number of whole items, but serves them from the RAM copy when a
// file in read mode has one. Both sources advance the same position and counters.
size_t _FileRec::Read(void* buffer, size_t itemSize, size_t itemCount)
{
  size_t items = 0;
  if (mode == STREAM_READ_FILE && ramSize > 0) {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t at = position;
    // Stops before an item that would run past the end, so the RAM path copies no partial item.
    while (items < itemCount && itemSize > 0 && at >= 0 && int64_t(itemSize) <= ramSize - at) {
      for (size_t done = 0; done < itemSize;) {
        const int64_t block = at / kRamBlock, offset = at % kRamBlock;
        // An item may straddle blocks: 16 bytes starting 6 before a block's end are copied as 6
        // and then 10.
        const size_t n = std::min(itemSize - done, size_t(kRamBlock - offset));
        std::memcpy(out + done, ramBlocks[block] + offset, n);
        done += n;
        at += int64_t(n);
      }
      out += itemSize;
      ++items;
    }
  } else if (file) {
    items = std::fread(buffer, itemSize, itemCount, file);
  }
  ++stats.readCalls;
  stats.bytesRead += items * itemSize;
  stats.bytesNotRead += (itemCount - items) * itemSize;
  prevPosition = position;
  position += int64_t(items * itemSize);
  return items;
}

// Needs an open file even when reads come from the RAM copy, which follows position. A failed seek
// leaves position unchanged.
int32_t _FileRec::Seek(int64_t target)
{
  if (!file || fseeko(file, off_t(target), SEEK_SET) != 0) return -1;
  prevPosition = position;
  position = target;
  return 0;
}

// Measures by seeking to the end and leaves the file there, so a caller must seek before reading
// on. A failed flush is logged, but the size is still measured.
int64_t _FileRec::GetFileSize(bool flush)
{
  if (!file) return -1;
  if (flush && std::fflush(file) != 0)
    Error("Error: _PrecompiledRAtomManag::_FileRec::GetFileSize: Failed to flush file being written.\n");
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  const int64_t size = ftello(file);
  if (size >= 0) {
    prevPosition = position;
    position = size;
  }
  return size;
}

void _FileRec::FreeRAMCopy()
{
  for (uint32_t i = ramBlockCount; i-- > 0;) std::free(ramBlocks[i]);
  std::free(ramBlocks);
  ramBlocks = nullptr;
  ramBlockCapacity = ramBlockCount = 0;
  ramSize = 0;
}

// Loads the whole file into fixed-size blocks, replacing an earlier copy. Errors are logged and
// leave no copy behind, so Read goes on using the file.
void _FileRec::MakeRAMCopy()
{
  Plain("Going to make a file RAM copy..\n");
  FreeRAMCopy();
  if (!file) {
    Error("Error: _PrecompiledRAtomManag::_FileRec::MakeRAMCopy: Trying to load file to RAM but the file isn't open.\n");
    return;
  }
  const int64_t size = GetFileSize(mode != STREAM_READ_FILE);
  if (size < 1) {
    Error("Error: _PrecompiledRAtomManag::_FileRec::MakeRAMCopy: File seems to be empty or an error occured before "
          "reading it's content.\n");
    return;
  }
  // GetFileSize left the file at its end.
  if (Seek(0) != 0) return;
  // Rounds up, so a last partial block counts as one.
  const int64_t blocks = (size + kRamBlock - 1) / kRamBlock;
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t offset = b * kRamBlock;
    const std::string at = std::to_string(b) + " (at " + Grouped(offset) + "B)";
    if (ramBlockCount == ramBlockCapacity) {
      const int64_t cap = KmRoundUpCapacity(std::max<int64_t>(ramBlockCapacity, 2) + 1);
      auto* grown = cap <= INT32_MAX ? static_cast<uint8_t**>(std::realloc(ramBlocks, size_t(cap) * sizeof(uint8_t*)))
                                     : nullptr;
      if (!grown) {
        Error("Error: _PrecompiledRAtomManag::_FileRec::MakeRAMCopy: Failed to resize file RAM copy array before "
              "allocating block #" + at + ".\n");
        FreeRAMCopy();
        return;
      }
      ramBlocks = grown;
      ramBlockCapacity = uint32_t(cap);
    }
    const size_t n = size_t(std::min<int64_t>(kRamBlock, size - offset));
    auto* block = static_cast<uint8_t*>(std::malloc(kRamBlock));
    if (!block) {
      Error("Error: _PrecompiledRAtomManag::_FileRec::MakeRAMCopy: Failed to allocate block #" + at +
            " for file RAM copy.\n");
      FreeRAMCopy();
      return;
    }
    // Counted before the read, so that FreeRAMCopy also frees this block if the read fails.
    ramBlocks[ramBlockCount++] = block;
    if (std::fread(block, 1, n, file) != n) {
      Error("Error: _PrecompiledRAtomManag::_FileRec::MakeRAMCopy: Failed to read file to file RAM copy block #" + at +
            ".\n");
      FreeRAMCopy();
      return;
    }
  }
  // Set only once every block is filled. Read uses the copy only when ramSize is positive, so a
  // partly loaded one is not served.
  ramSize = size;
  Plain("Successfully read " + Grouped(size) + " bytes to file RAM copy.\n");
  Seek(0);
}

void _FileRec::PrintIOStats() const
{
  const IOStats& s = stats;
  auto g = [](uint64_t v) { return Grouped(int64_t(v)); };
  Plain("Read ops:" + g(s.readCalls) + " Bytes read:" + g(s.bytesRead) + " (failed:" + g(s.bytesNotRead) +
        ") Blocks read:" + g(s.blocksRead) + "\n");
  Plain("Read RAtom state: Header blocks:" + g(s.timelineBlocksRead) + " Headers:" + g(s.stateHeadersRead) +
        " Data blocks:" + g(s.stateDataBlocksRead) + " Data:" + g(s.statesLoaded) + "\n");
  Plain("Write ops:" + g(s.writeCalls) + " Bytes written:" + g(s.bytesWritten) + " (failed:" + g(s.bytesNotWritten) +
        ") Blocks written:" + g(s.blocksWritten) + "\n");
  Plain("Write RAtom state: Header blocks:" + g(s.timelineBlocksWritten) + " Headers:" + g(s.stateHeadersWritten) +
        " Data blocks:" + g(s.stateDataBlocksWritten) + " Data:" + g(s.stateDataWritten) + "\n");
}

// Also works without an open file; the counters are printed either way.
void _FileRec::Close()
{
  if (file) std::fclose(file);
  file = nullptr;
  FreeRAMCopy();
  PrintIOStats();
}

// ---- stream records

_StreamRec::~_StreamRec() { CloseFiles(*this); }

// Returns the index of a fresh record, or -1. The array may move, so references to file records
// must be taken again after this call.
int32_t _StreamRec::AppendFileRec()
{
  if (fileCount == fileCapacity) {
    const int64_t cap = KmRoundUpCapacity(std::max<int64_t>(fileCapacity, 2) + 1);
    if (cap > 255) return -1; // a state names its file in one byte, 255 meaning none
    auto* grown = static_cast<_FileRec*>(std::realloc(static_cast<void*>(files), size_t(cap) * sizeof(_FileRec)));
    if (!grown) return -1;
    std::memset(static_cast<void*>(grown + fileCapacity), 0, size_t(cap - fileCapacity) * sizeof(_FileRec));
    files = grown;
    fileCapacity = uint32_t(cap);
  }
  files[fileCount].SetOpened();
  return int32_t(fileCount++);
}

namespace {

// Only the stored bits of the opening flags: bits 0 and 1 as they are, bit 3
// as bit 2.
uint32_t StoredFlags(uint32_t flags) { return (flags & 0x3u) | ((flags >> 1) & 0x4u); }

} // namespace

// Checks every argument before adding a record, so a refused call leaves the stream unchanged.
// Returns the record's index or -1.
int32_t OpenFile(_StreamRec& stream, const char* path, int32_t mode, uint32_t flags, uint8_t userByte)
{
  const bool writes = mode >= int32_t(PLACEMENT_AT_START) && mode <= int32_t(PLACEMENT_INTERLEAVED);
  const bool reads = mode == int32_t(STREAM_READ_FILE);
  const bool ramAllowed = mode == int32_t(STREAM_READ_FILE) || mode == int32_t(PLACEMENT_AT_START);
  const char* direction = writes ? "writing" : "reading";
  if (!path) path = "";
  // The count stops at kPathSize, so a result equal to it means the path and its terminator do not
  // fit.
  const size_t length = strnlen(path, _FileRec::kPathSize);
  Line(KM_ATTR_WHITE, std::string("Going to open file \"") + std::string(path, length) + "\" for streaming (" +
                          direction + ").\n");
  if (!writes && !reads) {
    Error("_PrecompiledRAtomManag::OpenFile: Invalid streaming mode specified.\n");
    return -1;
  }
  if ((flags & OPEN_REWRITE) && !writes) {
    Error("_PrecompiledRAtomManag::OpenFile: Can't rewrite file if not writing to file.\n");
    return -1;
  }
  // Refused rather than cut: a shortened path would open another file.
  if (length >= size_t(_FileRec::kPathSize)) {
    Error("_PrecompiledRAtomManag::OpenFile: Path too long (" + std::to_string(std::strlen(path)) +
          " bytes, at most 511).\n");
    return -1;
  }
  if (flags & ~uint32_t(OPEN_KNOWN_FLAGS)) {
    Error("_PrecompiledRAtomManag::OpenFile: Unknown file mode flags (" + std::string(TmpStrHex(&flags, 4, 8, true)) +
          ").\n");
    return -1;
  }
  const int32_t index = stream.AppendFileRec();
  if (index < 0) {
    Error("_PrecompiledRAtomManag::OpenFile: Failed to create file record.\n");
    return -1;
  }
  _FileRec& rec = stream.files[index];
  // Without OPEN_REWRITE a file opened for writing must already exist, since r+b does not create
  // one, whereas w+b creates it or empties it.
  rec.file = std::fopen(path, writes ? ((flags & OPEN_REWRITE) ? "w+b" : "r+b") : "rb");
  if (!rec.file) {
    // Takes back the record just appended, so a failed open uses up no file index.
    std::memset(static_cast<void*>(&rec), 0, sizeof rec);
    if (uint32_t(index) + 1 == stream.fileCount) --stream.fileCount;
    return -1;
  }
  rec.mode = uint32_t(mode);
  rec.flags = StoredFlags(flags);
  rec.userByte = userByte;
  std::memcpy(rec.path, path, length + 1);
  Line(KM_ATTR_WHITE, std::string("Successfully opened \"") + rec.path + "\" for streaming (" + direction + ").\n");
  // The outcome is not checked: without a RAM copy the file is still open and usable.
  if ((flags & OPEN_RAM_COPY) && ramAllowed) stream.files[index].MakeRAMCopy();
  return index;
}

// Prepares a record that has a name but no file handle. Read on it yields no items and Seek fails,
// and CloseFiles passes over it. The mode is stored unchecked.
int32_t OpenLink(_StreamRec& stream, const char* name, uint32_t mode, uint32_t flags, uint8_t userByte)
{
  if (!name) name = "";
  const size_t length = strnlen(name, _FileRec::kPathSize);
  if (length >= size_t(_FileRec::kPathSize)) {
    Error("_PrecompiledRAtomManag::OpenLink: Name too long (" + std::to_string(std::strlen(name)) +
          " bytes, at most 511).\n");
    return -1;
  }
  if (flags & ~uint32_t(OPEN_KNOWN_FLAGS)) {
    Error("_PrecompiledRAtomManag::OpenLink: Unknown file mode flags (" + std::string(TmpStrHex(&flags, 4, 8, true)) +
          ").\n");
    return -1;
  }
  const int32_t index = stream.AppendFileRec();
  if (index < 0) {
    Error("_PrecompiledRAtomManag::OpenLink: Failed to create file record.\n");
    return -1;
  }
  _FileRec& rec = stream.files[index];
  rec.mode = mode;
  // Bit 0 is dropped for links; bits 1 and 2 of the stored flags are kept.
  rec.flags = StoredFlags(flags) & 0x6u;
  rec.userByte = userByte;
  std::memcpy(rec.path, name, length + 1);
  Plain("_PrecompiledRAtomManag::OpenLink: Successfully prepared for streaming in.\n");
  return index;
}

// Timelines have to be written while their states and the file are still there, so this comes
// before any release. Counts and pointers are reset, so the later call from the destructor finds
// no files or timelines left.
void CloseFiles(_StreamRec& stream)
{
  for (uint32_t i = 0; i < stream.fileCount; ++i) {
    _FileRec& rec = stream.files[i];
    if (rec.file && rec.mode >= PLACEMENT_AT_START && rec.mode <= PLACEMENT_INTERLEAVED && rec.timelinesState == 0)
      _WriteFileRAtomTimelines(stream, int32_t(i), false);
    if (!rec.file) continue;
    rec.Close();
    rec.SetOpened();
  }
  std::free(stream.files);
  stream.files = nullptr;
  stream.fileCapacity = stream.fileCount = 0;
  stream.timelines.ReleaseAll(stream);
  std::free(stream.sdpTable.entries);
  stream.sdpTable = {};
  stream.ioBuffer.Free();
  // ZSTD_freeDCtx accepts null, so a stream that has no decoder context needs no check.
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(stream.zstdContext));
  stream.zstdContext = nullptr;
}

// Walks every timeline in use and fills out. Without detailed only the summary is gathered, from
// the first and last state of each timeline; with it, each state is examined and counted per level
// and in total.
StreamInfo& GetStreamInfo(const _StreamRec& stream, StreamInfo& out, bool detailed)
{
  auto emptyStats = [](StreamInfo::LevelStats& l) {
    std::memset(static_cast<void*>(&l), 0, sizeof l);
    // Inverted limits let the first merge set both ends; a stream without states keeps them.
    l.timeFrom = INT_MAX, l.timeTo = INT_MIN;
    for (int a = 0; a < 3; ++a) l.aabb[a] = INT_MAX, l.aabb[3 + a] = INT_MIN;
  };
  std::memset(static_cast<void*>(&out), 0, sizeof out);
  StreamInfo::Summary& s = out.summary;
  s.timeFrom = s.mSdpMin = INT_MAX;
  s.timeTo = s.mSdpMax = INT_MIN;
  for (int a = 0; a < 3; ++a) s.aabb[a] = INT_MAX, s.aabb[3 + a] = INT_MIN;
  for (auto& l : out.perSdp) emptyStats(l);
  emptyStats(out.total);
  // Takes the counts of levels that fall outside the 32 entries of perSdp, so the code below needs
  // no special case.
  StreamInfo::LevelStats scratch;
  emptyStats(scratch);

  auto mergeTime = [](int32_t& from, int32_t& to, int32_t b, int32_t e) {
    from = std::min(from, b);
    to = std::max(to, e);
  };
  auto mergeBox = [](int32_t* box, const int32_t* b) {
    for (int a = 0; a < 3; ++a) box[a] = std::min(box[a], b[a]), box[3 + a] = std::max(box[3 + a], b[3 + a]);
  };

  const _RAtomTimelineMan& man = stream.timelines;
  for (uint32_t i = 0; i < man.highWater; ++i) {
    if (!man.IsUsed(i)) continue;
    const _RAtomTimeline& t = man.slots[i];
    if (uint8_t(t.level) == 0x80) continue;
    const int32_t sdp = t.level + 13;
    StreamInfo::LevelStats& ls = (sdp >= 0 && sdp < 32) ? out.perSdp[sdp] : scratch;
    // A cell's edge is 2 to the power sdp: 8192 units at level 0, where x = -1 spans -8192 to 0.
    // The products are formed in 64 bits and clamped to the int32 range.
    const int64_t edge = int64_t(1) << std::clamp(sdp, 0, 62);
    int32_t box[6];
    for (int a = 0; a < 3; ++a) {
      const int64_t c = (&t.x)[a];
      box[a] = int32_t(std::clamp<int64_t>(c * edge, INT_MIN, INT_MAX));
      box[3 + a] = int32_t(std::clamp<int64_t>((c + 1) * edge, INT_MIN, INT_MAX));
    }
    if (t.count == 0) {
      ++s.emptyTimelines;
      if (detailed) ++ls.emptyTimelines, ++out.total.emptyTimelines;
    } else {
      ++s.geomTimelines;
      s.states += t.count;
      bool corrupt = false;
      if (!detailed) {
        mergeTime(s.timeFrom, s.timeTo, t.states[0].begin, t.states[t.count - 1].end);
        corrupt = t.states[0].begin < 0 || t.states[0].begin >= t.states[0].end;
      } else {
        ++ls.geomTimelines, ++out.total.geomTimelines;
        for (uint32_t k = 0; k < t.count; ++k) {
          const _RAtomStateRec& st = t.states[k];
          // The size is read as signed, and a negative value counts as 0 instead of turning into a
          // huge unsigned number.
          const uint64_t tsegmBytes = uint64_t(std::max(int32_t(HeaderBytes32(st.tsegm.header + 12)), 0));
          const bool hasData = tsegmBytes > 0 || st.geom.decodedSize > 0;
          for (StreamInfo::LevelStats* l : {&ls, &out.total}) {
            ++(hasData ? l->statesWithData : l->statesWithoutData);
            if (st.begin < 0 || st.end < 0) ++l->negativeTimeStates;
            if (st.begin >= st.end) ++l->emptyRangeStates;
            // Only neighbouring states with the same byte 5 in their segment headers are compared
            // for overlap.
            if (k > 0 && t.states[k - 1].tsegm.header[5] == st.tsegm.header[5] && t.states[k - 1].end > st.begin)
              ++l->overlappingStates;
            l->decodedBytes += tsegmBytes + uint64_t(std::max(st.geom.decodedSize, 0));
            l->encodedBytes += uint64_t(HeaderBytes32(st.tsegm.header + 8)) + HeaderBytes32(st.geom.header + 12);
            mergeTime(l->timeFrom, l->timeTo, st.begin, st.end);
          }
          if (st.begin < 0 || st.end < 0 || st.begin >= st.end ||
              (k > 0 && t.states[k - 1].tsegm.header[5] == st.tsegm.header[5] && t.states[k - 1].end > st.begin))
            corrupt = true;
          mergeTime(s.timeFrom, s.timeTo, st.begin, st.end);
        }
        mergeBox(ls.aabb, box);
        mergeBox(out.total.aabb, box);
      }
      if (corrupt) {
        ++s.corruptTimelines;
        if (detailed) ++ls.corruptTimelines, ++out.total.corruptTimelines;
      }
    }
    s.mSdpMin = std::min<int32_t>(s.mSdpMin, t.level);
    s.mSdpMax = std::max<int32_t>(s.mSdpMax, t.level);
    // Only cells with no child at the next finer level widen the summary box, as a coarse cell
    // could reach well beyond the finer ones inside it. The eight children sit at twice the
    // coordinates plus 0 or 1 per axis: c = 5 adds 1, 0, 1.
    bool finest = true;
    for (int c = 0; c < 8 && finest; ++c)
      if (man.hash.Find(2 * t.x + (c & 1), 2 * t.y + ((c >> 1) & 1), 2 * t.z + (c >> 2), t.level - 1) >= 0)
        finest = false;
    if (finest) mergeBox(s.aabb, box);
  }
  // The first file's timing stands for the whole stream.
  if (stream.fileCount > 0) {
    s.timingMode = stream.files[0].timingMode;
    s.frameDurationUs = stream.files[0].frameDurationUs;
  }
  return out;
}

void PrintStreamInfo(const StreamInfo& info)
{
  static const char* const kModes[] = {"TIMING_FRAMES", "TIMING_MS", "TIMING_US", "TIMING_BY_CHANGE"};
  const StreamInfo::Summary& s = info.summary;
  auto range = [](int64_t a, int64_t b) { return "(" + std::to_string(a) + "," + std::to_string(b) + ")"; };
  auto g = [](uint64_t v) { return Grouped(int64_t(v)); };
  Plain("Stream info:\n");
  Plain(std::string("  Timing mode:  ") + (s.timingMode < 4 ? kModes[s.timingMode] : "invalid") + "\n");
  Plain("  Frame [Us]:   " + std::to_string(s.frameDurationUs) + "\n");
  // An empty or negative range, including the inverted limits of a stream without states, is
  // printed as a warning.
  const std::string time = "  Time range:   " + range(s.timeFrom, s.timeTo) + "\n";
  (s.timeFrom >= 0 && s.timeFrom < s.timeTo) ? Plain(time) : Warning(time);
  Plain("  mSDP range:   " + range(s.mSdpMin, s.mSdpMax) + "\n");
  Plain("  geom RATLs:   " + g(s.geomTimelines) + "\n");
  const std::string empty = "  empty RATLs:  " + g(s.emptyTimelines) + "\n";
  s.emptyTimelines ? Warning(empty) : Plain(empty);
  const std::string corrupt = "  corrupt RATLs:" + g(s.corruptTimelines) + "\n";
  s.corruptTimelines ? Error(corrupt) : Plain(corrupt);
  Plain("  RASTs:        " + g(s.states) + "\n");
  std::string dc = "  AABBDC:       ", m = "  AABBDC[m]:    ";
  for (int a = 0; a < 3; ++a) {
    dc += range(s.aabb[a], s.aabb[3 + a]);
    // The factor is 1/8192, so 8192 units print as 1.000.
    m += "(" + std::string(TmpStrDoublePrec(s.aabb[a] * 0.00012207031, 3, false)) + "," +
         TmpStrDoublePrec(s.aabb[3 + a] * 0.00012207031, 3, false) + ")";
  }
  Plain(dc + "\n");
  Plain(m + "\n");
}

// ---- manager

// The hash-element pool outlives the manager, whose destructor gives elements back.
// The pools are made first so that they outlive the manager at exit.
_PrecompiledRAtomManag::_PrecompiledRAtomManag()
{
  ElmPool();
  TCont::Instance<_TSegmListElm, true>();
  TCont::Instance<_GChunkListElm, true>();
}

_PrecompiledRAtomManag::~_PrecompiledRAtomManag() { ReleaseAllStreamRecs(); }

// Returns the id of a new stream record, or -1. The record is built before an id is reserved, so a
// failed allocation takes no id.
int32_t _PrecompiledRAtomManag::AllocStreamRec()
{
  std::lock_guard lock(mMutex);
  auto* rec = new (std::nothrow) _StreamRec;
  if (!rec) return -1;
  const int32_t id = mRecs.GrowBy(32, false);
  if (id < 0) {
    delete rec;
    return -1;
  }
  rec->manager = this;
  mRecs.Set(id, rec);
  return id;
}

// The lock covers only the lookup. The pointer stays usable until the record is released, and
// callers must make sure that does not happen while they use it.
_StreamRec* _PrecompiledRAtomManag::GetStreamRec(int32_t id)
{
  std::lock_guard lock(mMutex);
  return mRecs.IsUsed(id) ? static_cast<_StreamRec*>(mRecs.At(id)) : nullptr;
}

void _PrecompiledRAtomManag::ReleaseStreamRec(int32_t id)
{
  _StreamRec* rec;
  {
    std::lock_guard lock(mMutex);
    if (!mRecs.IsUsed(id)) return;
    rec = static_cast<_StreamRec*>(mRecs.At(id));
    // Freeing the id under the lock means no other thread can look the record up or release it a
    // second time before the delete.
    mRecs.Free(id);
  }
  // Closing files prints and may write: outside the table lock.
  delete rec;
}

// Unlike ReleaseStreamRec, this deletes the records with the lock held, so other threads wait
// until all files are closed.
void _PrecompiledRAtomManag::ReleaseAllStreamRecs()
{
  std::lock_guard lock(mMutex);
  for (uint32_t id = mRecs.highWater; id-- > 0;)
    if (mRecs.IsUsed(int32_t(id))) delete static_cast<_StreamRec*>(mRecs.At(int32_t(id)));
  mRecs.Clear();
}

TSizedElmMan* _PrecompiledRAtomManag::GetElmMan(_StreamRec&, uint32_t elementSize)
{
  // Larger sizes would turn negative when narrowed to int32, so they get null.
  return elementSize > INT32_MAX ? nullptr : mAllocator.GetSizedElmMan(int32_t(elementSize), true);
}

// Fills page size, entry count, pages in use and bytes in use, in that order, and zeroes the other
// four values.
void _PrecompiledRAtomManag::GetMemoryStats(uint64_t out[8])
{
  const uint64_t used = mAllocator.mPageAllocator.GetNumPages();
  out[0] = kPageSize;
  out[1] = mAllocator.mPageAllocator.GetNumEntries();
  out[2] = used;
  out[3] = kPageSize * used;
  out[4] = out[5] = out[6] = out[7] = 0;
  // Once per stream slot: waits out a slot operation under way; adds nothing.
  for (uint32_t id = 0; id < mRecs.capacity; ++id) std::lock_guard lock(mMutex);
}

uint64_t _PrecompiledRAtomManag::GetUsedPages() { return mAllocator.mPageAllocator.GetNumPages(); }

void _PrecompiledRAtomManag::DebugTestAllocator()
{
  TSizedAllocator::DebugTestSizedElmManHashFunc(kPageSize, 2, 47, 53);
  mAllocator.DebugTestUsedSizedElmManHashFunc();
  mAllocator.DebugFindSizedElmManHashFuncPrimes();
}

// The manager is built on the first call, which the language makes safe across threads, and
// destroyed at exit, releasing the remaining streams.
_PrecompiledRAtomManag& RAtomManager()
{
  static _PrecompiledRAtomManag sManager;
  return sManager;
}

} // namespace KERendVolume
