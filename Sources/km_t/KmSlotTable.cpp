/*
 * Hands out slot indices from a free list threaded through the slot array itself, with a bit per
 * slot telling used slots from links. Taking pops the list head, growing both arrays when it is
 * empty; freeing pushes the slot back.
 */
#include "KmSlotTable.h"

#include <cstdlib>
#include <cstring>

int32_t KmSlotTable::Take(uint32_t step, bool clearSlot)
{
  if (firstFree == kNoFree) {
    // Keeps every index within int32_t, so -1 can only mean failure.
    if (capacity > 0x7FFFFFFFu - step) return -1;
    const uint32_t newCapacity = capacity + step;
    auto* newSlots = static_cast<void**>(std::realloc(slots, size_t(newCapacity) * sizeof(void*)));
    if (!newSlots) return -1;
    slots = newSlots;
    const uint32_t words = (newCapacity + 31) / 32;
    if (words > bitWords) {
      auto* newBits = static_cast<uint32_t*>(std::realloc(bits, size_t(words) * sizeof(uint32_t)));
      if (!newBits) return -1; // the slot array keeps its larger size; capacity is unchanged
      std::memset(newBits + bitWords, 0, size_t(words - bitWords) * sizeof(uint32_t));
      bits = newBits;
      bitWords = words;
    }
    // Chains the new slots upwards: growing from 0 by 256 makes slot 0 hold 1 and slot 255 hold
    // kNoFree.
    for (uint32_t i = capacity; i < newCapacity; ++i)
      slots[i] = reinterpret_cast<void*>(uintptr_t(i + 1 < newCapacity ? i + 1 : kNoFree));
    firstFree = capacity;
    capacity = newCapacity;
  }
  const uint32_t index = firstFree;
  // The link must be read before the slot is cleared; without clearSlot it stays there until Set
  // replaces it.
  firstFree = uint32_t(reinterpret_cast<uintptr_t>(slots[index]));
  bits[index >> 5] |= 1u << (index & 31);
  if (index + 1 > highWater) highWater = index + 1;
  ++count;
  if (clearSlot) slots[index] = nullptr;
  return int32_t(index);
}

void KmSlotTable::Free(int32_t index)
{
  if (!IsUsed(index) || uint32_t(index) >= capacity) return;
  bits[index >> 5] &= ~(1u << (index & 31));
  --count;
  slots[index] = reinterpret_cast<void*>(uintptr_t(firstFree));
  firstFree = uint32_t(index);
  // Steps down by one at most, so highWater is a bound, not the exact end: from 5, freeing 3 and
  // then 4 leaves 4.
  if (highWater == uint32_t(index) + 1) --highWater;
}

void KmSlotTable::Clear()
{
  std::free(slots);
  std::free(bits);
  slots = nullptr;
  bits = nullptr;
  capacity = highWater = bitWords = count = 0;
  firstFree = kNoFree;
}
