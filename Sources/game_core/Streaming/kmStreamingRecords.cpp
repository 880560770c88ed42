// The streaming object's own records: the per-frame R-atom compression cache,
// the collected R-atom lists and the memory report of its buffers.
#include "kmStreaming.h"

#include "LegacyGraphics/KmCapacity.h"

#include <cstdlib>
#include <cstring>

namespace kmstreaming {

// Clears the whole table whatever n is, and caps n at kMaxEntries. Entries below count keep their
// buffers for reuse, while those beyond it give them up.
void CompressedRACache::Init(uint32_t n)
{
  count = n > kMaxEntries ? kMaxEntries : n;
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    Entry& e = entries[i];
    e.used = 0;
    e.msgType = 0xFFFF;
    e.dataSize = e.uncomprDataSizeHint = 0;
    e.pos = KERendVolume::_RAtomPos();
    if (i >= count) e.data.Free();
  }
}

// Empties the entries in use without freeing memory, so the next fill can reuse the buffers.
// Unlike Init it leaves pos as it was; `used` tells whether an entry counts.
void CompressedRACache::Reset()
{
  for (uint32_t i = 0; i < count; ++i) {
    Entry& e = entries[i];
    e.used = 0;
    e.msgType = 0xFFFF;
    e.dataSize = e.uncomprDataSizeHint = 0;
    e.data.used = 0;
  }
}

uint64_t CompressedRACache::GetMemorySize() const
{
  uint64_t bytes = 0;
  for (const Entry& e : entries) bytes += e.data.capacity * sizeof(uint64_t);
  return bytes;
}

void CompressedRACache::Release()
{
  for (Entry& e : entries) e.data.Free();
  Reset();
}

// Returns false when the list cannot grow, with the old items, count and capacity untouched. pos
// must not point into this list, because growing frees the old block before pos is read.
bool RAtomPosList::Append(const KERendVolume::_RAtomPos& pos)
{
  if (count == capacity) {
    const int64_t grown = KmRoundUpCapacity(int64_t(capacity < 2 ? 2 : capacity) + 1);
    // Refuses a rounded capacity that did not grow, and one whose size in bytes would overflow
    // size_t.
    if (grown <= int64_t(capacity) || uint64_t(grown) > SIZE_MAX / sizeof(KERendVolume::_RAtomPos)) return false;
    auto* fresh = static_cast<KERendVolume::_RAtomPos*>(std::malloc(size_t(grown) * sizeof(KERendVolume::_RAtomPos)));
    if (!fresh) return false;
    if (count) std::memcpy(static_cast<void*>(fresh), items, size_t(count) * sizeof(KERendVolume::_RAtomPos));
    std::memset(static_cast<void*>(fresh + count), 0, size_t(uint64_t(grown) - count) * sizeof(KERendVolume::_RAtomPos));
    std::free(items);
    items = fresh;
    capacity = uint64_t(grown);
  }
  items[count++] = pos;
  return true;
}

void RAtomPosList::Release()
{
  std::free(items);
  items = nullptr;
  capacity = count = 0;
}

// Returns the total in bytes and, if list is given, appends one entry per buffer. The message
// buffers count capacity in 8-byte words, hence the factor. mLock covers only the loader's part.
uint64_t _KmStreaming::GetMemoryUsage(std::vector<MemoryEntry>* list)
{
  uint64_t lists = 0;
  for (const RAtomPosList& l : rast_to_render_arr) lists += l.capacity * sizeof(KERendVolume::_RAtomPos);
  const MemoryEntry own[] = {
      {"km_streaming.msgComprBuff", msgComprBuff.capacity * 8},
      {"km_streaming.msgDecomprBuff", msgDecomprBuff.capacity * 8},
      {"km_streaming.msg_assembly_buff", msg_assembly_buff.capacity * 8},
      {"km_streaming.compressedRACache", compressedRACache.GetMemorySize()},
      {"km_streaming.msg_ordering_arr", uint64_t(msg_ordering_arr.capacity) * sizeof(OrderingEntry)},
      {"km_streaming.rast_to_render_arr", lists},
  };
  uint64_t total = 0;
  for (const MemoryEntry& e : own) {
    total += e.bytes;
    if (list) list->push_back(e);
  }
  std::lock_guard<std::recursive_mutex> lock(mLock);
  return total + Loader().GetMemoryUsage(list);
}

} // namespace kmstreaming
