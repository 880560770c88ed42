// Small records of the volume plotter and of the physics object store whose
// reset lives beside the transform record: the plotter head embeds a
// KmPlotterWorkRec and resets it when it is constructed and when it is set up
// for a collection; the object store initialises its KmLockedSlotTable. The
// meaning of the fields belongs to their owners; only the reset values are
// fixed here.
#pragma once

#include "km_t/KmBase.h"

#include <cstdint>
#include <mutex>

struct KmPlotterWorkRec
{
  struct Key
  {
    uint32_t v[4];
  };
  struct Stamp
  {
    uint32_t counter;
    uint32_t mask;
    uint8_t byte;
  };

  uint16_t flags;
  Box3<int> box;
  Key key;
  uint32_t words[2];
  Stamp stamp;

  KmPlotterWorkRec() noexcept { Reset(); }

  // flags 0, the empty box, the key and stamp reset, both words all ones.
  void Reset() noexcept;
  // All ones in the first three words, then 1.
  static void ResetKey(Key& key) noexcept;
  // counter 0 then one increment (1), mask 0x0000FF00, byte 0xFF.
  static void ResetStamp(Stamp& stamp) noexcept;
};

struct KmLockedSlotTable
{
  static constexpr int kSlotCount = 32;
  struct Slot
  {
    uint64_t fields[4];
  };

  // Set up with the record; Init leaves it alone (it may be held).
  std::recursive_mutex mutex;
  uint64_t head[5];
  Slot slots[kSlotCount];

  // The five leading fields to 0; with clear also the slots' fields.
  void Init(bool clear) noexcept;
};
