/*
 * Empties the texture table and hands out its single instance, which is built on the first call of
 * KmGetTextureTable.
 */
#include "KmTextureTable.h"

#include "km_t/TCont.h"

#include <cstdlib>

void _KmTextureTable::ReleaseAll()
{
  auto* pool = TCont::Instance<_KmTexture>();
  for (int32_t id = int32_t(slots.highWater) - 1; id >= 0; --id) {
    if (!slots.IsUsed(id)) continue;
    if (auto* texture = static_cast<_KmTexture*>(slots.At(id))) {
      texture->handle = 0;
      std::free(texture->buffer);
      texture->buffer = nullptr;
      texture->bitmap.Create(0, 0, true, nullptr);
      texture->name.Release();
      // The pool reuses handle as its free-list link, so the record's members are torn down before
      // this call.
      if (pool) pool->Free(texture);
    }
    slots.Free(id);
  }
}

_KmTextureTable& KmGetTextureTable()
{
  static _KmTextureTable sTable;
  return sTable;
}
