// Taking records from and giving them back to their pools the way the legacy
// physics does: a pool that cannot grow (or is gone at exit) gives null
// instead of throwing.
#pragma once

#include "km_t/TCont.h"

#include <new>

template <typename T>
T* KmPhysTake() noexcept
{
  auto* pool = TCont::Instance<T>();
  if (!pool) return nullptr;
  try {
    return pool->Alloc();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

template <typename T>
void KmPhysGive(T* record) noexcept
{
  if (auto* pool = TCont::Instance<T>()) pool->Free(record);
}
