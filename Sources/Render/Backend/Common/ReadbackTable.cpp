/*
 * Tracks readbacks in a fixed set of entries and sums the bytes they reserve. Reserve makes a free
 * entry pending, Complete makes it ready or failed, and ReleaseEntry frees it. Finished entries
 * stay occupied until released.
 */
#include "Render/Backend/Common/ReadbackTable.h"

#include <atomic>

namespace ke::render {

namespace {
std::atomic<uint64_t> gNextReadbackId{1};
} // namespace

void ReadbackTable::SetNextIdForTesting(uint64_t next) noexcept { gNextReadbackId.store(next); }

uint64_t ReadbackTable::Reserve(uint64_t size, uint32_t width, uint32_t height)
{
  // Twice the size is reserved: the staging copy and the result.
  if (size == 0 || size >= (uint64_t(1) << 62) || mReserved > 0x7FFFFFFFFFFFFFFFull - 2 * size) return 0;
  ReadbackEntry* free = nullptr;
  for (ReadbackEntry& e : mEntries)
    if (e.id == 0) {
      free = &e;
      break;
    }
  if (!free) return 0;
  // A failed exchange reloads id, so threads racing here get different ids. After the id 2^64 - 1
  // the counter wraps to 0, and the check refuses later requests.
  uint64_t id = gNextReadbackId.load();
  do {
    if (id == 0) return 0;
  } while (!gNextReadbackId.compare_exchange_weak(id, id + 1));
  free->id = id;
  free->state = 1;
  free->width = width;
  free->height = height;
  free->size = size;
  free->abandoned = 0;
  mReserved += 2 * size;
  return id;
}

ReadbackEntry* ReadbackTable::Find(uint64_t id) noexcept
{
  if (id == 0) return nullptr;
  for (ReadbackEntry& e : mEntries)
    if (e.id == id) return &e;
  return nullptr;
}

void ReadbackTable::Complete(uint64_t id, std::vector<uint8_t> bytes, bool success)
{
  ReadbackEntry* e = Find(id);
  if (!e || e->state != 1) return;
  if (e->abandoned) {
    ReleaseEntry(*e);
  } else if (!success || bytes.size() != e->size) {
    e->state = 3;
  } else {
    e->state = 2;
    e->result = std::move(bytes);
  }
}

void ReadbackTable::ReleaseEntry(ReadbackEntry& entry)
{
  // Must precede the reset, which clears size; it takes back exactly what Reserve added.
  mReserved -= 2 * entry.size;
  entry = ReadbackEntry();
}

uint32_t ReadbackTable::EntriesInUse() const noexcept
{
  uint32_t n = 0;
  for (const ReadbackEntry& e : mEntries) n += e.id != 0;
  return n;
}

} // namespace ke::render
