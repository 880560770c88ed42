// _TDoublyLinkedList: the renderer's intrusive list of pooled records (the
// entity manager's delayed removals, the node manager's camera records). A
// record type carries its own prev and next links; records come from the
// type's TCont pool. Not locked: the owner's thread only.
#pragma once

#include "km_t/TCont.h"

#include <cstdint>

template <typename T>
struct _TDoublyLinkedList
{
  T* head = nullptr;
  T* tail = nullptr;
  uint32_t count = 0;

  // A new record from the pool, linked at the tail; null when the pool gives none.
  T* AllocBack(const T& value)
  {
    auto* pool = TCont::Instance<T>();
    T* rec = pool ? pool->Alloc() : nullptr;
    if (!rec) return nullptr;
    *rec = value;
    rec->prev = tail;
    rec->next = nullptr;
    (tail ? tail->next : head) = rec;
    tail = rec;
    ++count;
    return rec;
  }

  // Unlinks a record and gives it back to its pool.
  void Free(T* rec)
  {
    (rec->prev ? rec->prev->next : head) = rec->next;
    (rec->next ? rec->next->prev : tail) = rec->prev;
    --count;
    if (auto* pool = TCont::Instance<T>()) pool->Free(rec);
  }

  void FreeAll()
  {
    while (head) Free(head);
  }
};
