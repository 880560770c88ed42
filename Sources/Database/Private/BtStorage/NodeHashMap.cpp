/*
 * An open-addressing hash table with linear probing over a power-of-two slot array, plus the key
 * hash and byte-counting allocator it uses. Callers pass the hash with the key, and it must be
 * HashNodeKey(key), because Rehash and Erase recompute it to find an entry's home slot. Growth at
 * three quarters full keeps an empty slot in the array, which is what ends each probe loop.
 */
#include "NodeHashMap.h"

#include "LoadLimiter.h"

#include <cstdlib>
#include <new>

namespace ke::database {

void* CountingAllocator::Allocate(uint64_t bytes) const
{
  void* p = ::operator new(bytes);
  if (mBytes) mBytes->fetch_add(bytes, std::memory_order_relaxed);
  if (mLimiter) mLimiter->AddMemory(int64_t(bytes));
  return p;
}

// The byte count must be the one given to Allocate, or the shared totals drift.
void CountingAllocator::Deallocate(void* p, uint64_t bytes) const
{
  if (!p) return;
  ::operator delete(p);
  if (mBytes) mBytes->fetch_sub(bytes, std::memory_order_relaxed);
  if (mLimiter) mLimiter->AddMemory(-int64_t(bytes));
}

uint64_t HashNodeKey(uint64_t key) noexcept
{
  // Each field is below 2^21 and each factor below 2^32, so the sum stays under 2^55 and cannot
  // overflow.
  const uint64_t x = key & 0x1FFFFF, y = (key >> 21) & 0x1FFFFF, z = (key >> 42) & 0x1FFFFF;
  const uint64_t h = (x * 3037850854ull + y * 1071689350ull + z * 1578499417ull) % 4294967311ull;
  // The table's own mix: a 128-bit multiply folded to 64 bits.
  const unsigned __int128 m = static_cast<unsigned __int128>(h) * 0xDE5FB9D2630458E9ull;
  return static_cast<uint64_t>(m) + static_cast<uint64_t>(m >> 64);
}

NodeHashMap::~NodeHashMap() { Clear(); }

void NodeHashMap::Clear() noexcept
{
  mAllocator.Deallocate(mSlots, mCapacity * sizeof(Slot));
  mSlots = nullptr;
  mCapacity = mSize = 0;
}

void* NodeHashMap::Find(uint64_t key, uint64_t hash) const noexcept
{
  if (!mCapacity) return nullptr;
  for (uint64_t i = hash & (mCapacity - 1);; i = (i + 1) & (mCapacity - 1)) {
    if (mSlots[i].key == key) return mSlots[i].value;
    if (mSlots[i].key == kEmpty) return nullptr;
  }
}

void NodeHashMap::Rehash(uint64_t capacity)
{
  Slot* old = mSlots;
  const uint64_t oldCapacity = mCapacity;
  // Allocate runs before mCapacity changes, so if it throws the old table is still intact.
  mSlots = static_cast<Slot*>(mAllocator.Allocate(capacity * sizeof(Slot)));
  mCapacity = capacity;
  for (uint64_t i = 0; i < capacity; ++i) mSlots[i] = {kEmpty, nullptr};
  for (uint64_t i = 0; i < oldCapacity; ++i) {
    if (old[i].key == kEmpty) continue;
    uint64_t j = HashNodeKey(old[i].key) & (capacity - 1);
    while (mSlots[j].key != kEmpty) j = (j + 1) & (capacity - 1);
    mSlots[j] = old[i];
  }
  mAllocator.Deallocate(old, oldCapacity * sizeof(Slot));
}

void NodeHashMap::Insert(uint64_t key, uint64_t hash, void* value)
{
  // With 8 slots the sixth key still fits (24 > 24 fails); the seventh gives 28 > 24 and doubles
  // the table to 16.
  if ((mSize + 1) * 4 > mCapacity * 3) Rehash(mCapacity ? mCapacity * 2 : 8);
  uint64_t i = hash & (mCapacity - 1);
  while (mSlots[i].key != kEmpty) i = (i + 1) & (mCapacity - 1);
  mSlots[i] = {key, value};
  ++mSize;
}

void NodeHashMap::Erase(uint64_t key, uint64_t hash) noexcept
{
  if (!mCapacity) return;
  uint64_t i = hash & (mCapacity - 1);
  while (mSlots[i].key != key) {
    if (mSlots[i].key == kEmpty) return;
    i = (i + 1) & (mCapacity - 1);
  }
  // Backward-shift deletion keeps every probe run unbroken without tombstones.
  for (uint64_t j = i;;) {
    j = (j + 1) & (mCapacity - 1);
    if (mSlots[j].key == kEmpty) break;
    const uint64_t home = HashNodeKey(mSlots[j].key) & (mCapacity - 1);
    // An entry moves into the hole only if its home is not past the hole. With the hole at 2 and
    // an entry at 3, home 2 moves and home 3 stays; masking keeps this right across the wrap.
    if (((j - home) & (mCapacity - 1)) >= ((j - i) & (mCapacity - 1))) {
      mSlots[i] = mSlots[j];
      i = j;
    }
  }
  mSlots[i] = {kEmpty, nullptr};
  --mSize;
}

} // namespace ke::database
