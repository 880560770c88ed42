// KmSlotTable: an id table of records (the renderer's entities, sources and
// stream records, the legacy shader programs). Ids are slot indices; a free slot holds the index of the next free one, so the most
// recently freed id is reused first and otherwise the lowest id never used.
// Grows by 256 (Grow, Alloc), 512 (GrowBy512) or 1024 (AllocBy1024) slots at a time, without bound; the
// callers bound their own ids. Not locked: the owners' frame thread only.
#pragma once

#include <cstdint>

struct KmSlotTable
{
  static constexpr uint32_t kNoFree = 0xFFFFFFFFu;

  uint32_t capacity = 0;
  uint32_t highWater = 0; // every used index is below it
  void** slots = nullptr;
  uint32_t bitWords = 0;
  uint32_t* bits = nullptr;
  uint32_t firstFree = kNoFree;
  uint32_t count = 0;

  KmSlotTable() = default;
  KmSlotTable(const KmSlotTable&) = delete;
  KmSlotTable& operator=(const KmSlotTable&) = delete;
  ~KmSlotTable() { Clear(); }

  // The index of a slot now marked used (nulled with clearSlot); -1 when
  // memory runs out.
  int32_t Grow(bool clearSlot) { return Take(256, clearSlot); }
  int32_t GrowBy512(bool clearSlot) { return Take(512, clearSlot); }
  // The same with a growth step of the caller's (the tsegm tables).
  int32_t GrowBy(uint32_t step, bool clearSlot) { return Take(step, clearSlot); }
  // The legacy physics' names: Alloc grows by 256, AllocBy1024 by 1024.
  int32_t Alloc(bool clearSlot) { return Take(256, clearSlot); }
  int32_t AllocBy1024(bool clearSlot) { return Take(1024, clearSlot); }
  // Marks a used slot free again; nothing for a free or unknown index.
  void Free(int32_t index);
  // Frees both arrays; the table is empty.
  void Clear();

  bool IsUsed(int32_t index) const
  {
    return index >= 0 && uint32_t(index) < bitWords * 32u && ((bits[index >> 5] >> (index & 31)) & 1u) != 0;
  }
  // Used and holding a pointer.
  bool IsValid(int32_t index) const { return IsUsed(index) && slots[index] != nullptr; }
  void* At(int32_t index) const { return slots[index]; }
  void Set(int32_t index, void* p) { slots[index] = p; }

private:
  int32_t Take(uint32_t step, bool clearSlot);
};
