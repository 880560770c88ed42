// _KmTextureTable: the one table of legacy textures, indexed by texture id (a
// slot of the table's KmSlotTable; an id is valid below 32 times the mask
// words with its bit set). Each texture has a name, a renderer handle, an
// optional pixel buffer of its own and its picture as a bitmap (present when
// the bitmap's pixel pointer is set). Records come from the texture pool.
//
// The legacy scene's reset empties it (ReleaseAll); the material records'
// texture slots and the raytracer's sky read it. Frame thread only.
#pragma once

#include "LegacyGraphics/LegacyBitmap.h"
#include "km_t/KmSlotTable.h"
#include "km_t/TObjRef.h"

#include <cstdint>

struct _KmTexture
{
  uint64_t handle = 0; // the renderer's; also the pool's free-list link while free
  TObjRef name;
  void* buffer = nullptr; // malloc-allocated
  Bitmap<uint32_t> bitmap;
};

struct _KmTextureTable
{
  KmSlotTable slots; // _KmTexture*

  _KmTexture* Get(int32_t id) const
  {
    return slots.IsValid(id) ? static_cast<_KmTexture*>(slots.At(id)) : nullptr;
  }
  // Every texture goes back to its pool: handle zeroed, buffer freed, bitmap
  // emptied, name released, slot freed. The table keeps its arrays.
  void ReleaseAll();
};
using LegacyTextureTable = _KmTextureTable;

_KmTextureTable& KmGetTextureTable();
