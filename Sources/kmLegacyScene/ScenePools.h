// The folder's own access to its record pools: a record is null when the pool
// is gone (process exit), cannot grow, or a test refuses it; a record given
// back after its pool is gone is dropped with its block.
#pragma once

#include "km_t/TCont.h"

#include <new>

struct SceneCell;
struct _VmObj2_;

namespace kmscene {

bool Refused(const TCont* pool);

template <typename T, bool ThreadSafe = false>
T* Take()
{
  auto* pool = TCont::Instance<T, ThreadSafe>();
  if (!pool || Refused(pool)) return nullptr;
  try {
    return pool->Alloc();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

template <typename T, bool ThreadSafe = false>
void Give(T* record)
{
  if (!record) return;
  if (auto* pool = TCont::Instance<T, ThreadSafe>()) pool->Free(record);
}

using CellChain = _TSimpleChain_<SceneCell*>;

// Pushes cell at the head of list; false when no node can be had.
bool PushCell(CellChain*& list, SceneCell* cell);

// Takes obj out of every cell it was entered into.
void LeaveCells(_VmObj2_* obj);

} // namespace kmscene
