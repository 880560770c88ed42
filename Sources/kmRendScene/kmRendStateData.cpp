/*
 * Stores and converts the data of an RAtom state: its tsegms and its geometry elements (gelms,
 * grouped in gchunks). Each kind is a linked list of small pool records, and each record's handle
 * names one fixed-size element in a TSizedElmMan; compressed forms hold a single malloc block in
 * the same data pointer instead. The 16-byte headers carry counts and sizes that have to move in
 * step with the lists, which is why the add and remove functions take updateCounts. The insert
 * functions fill lists from a buffer, the serialise functions write them out in list order, and
 * the stream functions at the end look a state up, pick the element manager by element size and
 * release or encode its data. The lists themselves take no lock here.
 */
#include "kmRendStateData.h"

#include "kmRendLog.h"

#include "km_t/KmBitmap.h"
#include "km_t/TCont.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace KERendVolume {

using namespace detail;

namespace {

// Both pool getters can give null, so the callers test the result before they allocate or free a
// record.
TContOf<_TSegmListElm, true>* TSegmPool() { return TCont::Instance<_TSegmListElm, true>(); }
TContOf<_GChunkListElm, true>* GChunkPool() { return TCont::Instance<_GChunkListElm, true>(); }

// The exchange sets the flag and returns its old value in one step, so one caller gets true even
// when several threads arrive together. Relaxed order is enough because no other data is published
// through the flag.
bool FirstTime(std::atomic<bool>& flag) { return !flag.exchange(true, std::memory_order_relaxed); }

// Read byte by byte, low byte first, so neither the alignment of the header nor the byte order of
// the machine matters: bytes 1, 2, 0, 0 give 513.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// Keeps the low 16 bits, so a count stored through it has to stay below 65536.
void Put16(uint8_t* p, uint32_t v)
{
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v)
{
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void* ElmAddress(TSizedElmMan& man, int32_t handle) { return man.GetElmLocked(handle); }

// Returned by reference, so that assigning to the head changes td.data itself. The pointer is a
// list head just in the list forms (tsegm form 0, geometry forms other than 1 and 2); test the
// form before walking it.
_TSegmListElm*& TSegmHead(_TSegmData& td) { return reinterpret_cast<_TSegmListElm*&>(td.data); }
_GChunkListElm*& GChunkHead(_GeomData& gd) { return reinterpret_cast<_GChunkListElm*&>(gd.data); }
const _TSegmListElm* TSegmHead(const _TSegmData& td) { return static_cast<const _TSegmListElm*>(td.data); }
const _GChunkListElm* GChunkHead(const _GeomData& gd) { return static_cast<const _GChunkListElm*>(gd.data); }

bool IsTSegmRes(uint32_t r) { return r == 32 || r == 36 || r == 64; }
bool IsSampleBits(uint32_t b) { return b == 4 || b == 8 || b == 16 || b == 32; }

// A texel field of 1..32 bits inside the gelm that does not cross a 64-bit word.
bool FieldFits(uint32_t offset, uint32_t width, uint32_t gelmSize)
{
  // The width is tested first because offset + width - 1 would wrap for 0 and 0. An offset of 60
  // with a width of 8 fails, since bits 60 and 67 lie in different words; offset 64 with width 16
  // passes in a 16-byte gelm.
  return width >= 1 && width <= 32 && offset + width <= 8 * gelmSize && (offset >> 6) == ((offset + width - 1) >> 6);
}

} // namespace

namespace TSegmHeader {
uint32_t EncodedSize(const uint8_t* h) { return Get32(h + 8); }
int32_t DecodedSize(const uint8_t* h) { return int32_t(Get32(h + 12)); }
void SetCount(uint8_t* h, uint32_t n) { Put16(h + 2, n); }
// The decoded size of tsegms lives in header bytes 12 to 15, where a geometry header has its
// encoded size.
void SetDecodedSize(uint8_t* h, int32_t n) { Put32(h + 12, uint32_t(n)); }
} // namespace TSegmHeader

namespace GeomHeader {
// A geometry header has no decoded size; that one is the separate decodedSize member, which has to
// be updated and checked beside the header.
uint32_t EncodedSize(const uint8_t* h) { return Get32(h + 12); }
void SetChunkCount(uint8_t* h, uint32_t n) { Put16(h, n); }
void SetGElmCount(uint8_t* h, uint32_t n) { Put16(h + 4, n); }
} // namespace GeomHeader

// Every header of a file or a stream passes here before its sizes are used:
// a tsegm edge among 32, 36 and 64, a sample width among 4, 8, 16 and 32
// bits, and a decoded size that is exactly count x tsegm bytes.
bool _RAtomStateRec::_TSegmData::IsHeaderValid(const uint8_t h[16])
{
  using namespace TSegmHeader;
  const uint32_t n = Count(h);
  const int32_t decoded = DecodedSize(h);
  // An empty header passes whatever its edge and sample bits say, so code behind this check can
  // still meet a width that is none of the three edges.
  if (n == 0 && decoded == 0) return true;
  if (n == 0 || n > 32767 || Width(h) != Height(h) || !IsTSegmRes(Width(h)) || !IsSampleBits(Bits(h))) return false;
  // Widened to 64 bits before multiplying, so a large count cannot wrap round to a size that
  // happens to match.
  return int64_t(decoded) == int64_t(n) * int64_t(ElmBytes(h));
}

// Takes the decoded size as an argument because the header does not hold it. Besides the sizes it
// checks the two texel fields, given as offset and width in bytes 7 and 8 and in bytes 9 and 10.
bool _RAtomStateRec::_GeomData::IsHeaderValid(const uint8_t h[16], int32_t decoded)
{
  using namespace GeomHeader;
  const uint32_t gelms = GElmCount(h), chunks = ChunkCount(h), per = PerChunk(h), size = GElmSize(h);
  if (gelms == 0 && chunks == 0 && decoded == 0) return true;
  // The test of per against 0 has to come before the division below.
  if (chunks > 32767 || decoded < 0 || (size != 8 && size != 16) || per == 0) return false;
  if (!FieldFits(h[7], h[8], size) || !FieldFits(h[9], h[10], size)) return false;
  // The chunk count must be the gelm count divided by the chunk capacity, rounded up: 130 gelms at
  // 64 a chunk need (130 + 63) / 64 = 3 chunks.
  if ((gelms + per - 1) / per != chunks) return false;
  return int64_t(decoded) == int64_t(gelms) * int64_t(size);
}

// ---- tsegms

int32_t AddTSegm(_TSegmData& td, TSizedElmMan& man, const void* src, int32_t bytes, uint64_t atlasPos,
                 bool updateCounts)
{
  // A piece may be shorter than an element but not longer, as it is copied into exactly one. Both
  // allocations are made before the list or the header is touched, so a return of -1 leaves the
  // state as it was.
  if (bytes < 0 || bytes > man.elemSize) return -1;
  const int32_t handle = man.AllocElm();
  if (handle < 0) return -1;
  auto* pool = TSegmPool();
  _TSegmListElm* e = pool ? pool->Alloc() : nullptr;
  if (!e) {
    // Without a record nothing would refer to the element any more, so it goes back to its
    // manager.
    man.FreeElm(handle);
    return -1;
  }
  e->handle = handle;
  // The atlas position packs u in the low half and v from bit 32 up: (72, 36) is 36 << 32 | 72.
  // InsertFromBuffer passes all ones, which makes both 65535.
  e->u = uint16_t(atlasPos);
  e->v = uint16_t(atlasPos >> 32);
  // New records go to the front, so the list runs opposite to the order of the calls.
  e->next = TSegmHead(td);
  TSegmHead(td) = e;
  std::memcpy(ElmAddress(man, handle), src, size_t(bytes));
  if (updateCounts) {
    TSegmHeader::SetCount(td.header, TSegmHeader::Count(td.header) + 1);
    TSegmHeader::SetDecodedSize(td.header, TSegmHeader::DecodedSize(td.header) + bytes);
  }
  return 0;
}

// Takes off the most recently added tsegm and returns both its element and its record; does
// nothing on an empty list.
void RemoveFirst(_TSegmData& td, TSizedElmMan& man, bool updateCounts)
{
  _TSegmListElm* e = TSegmHead(td);
  if (!e) return;
  // Unlinked first, and the handle is read before the record goes back to the pool, because a
  // freed record may be reused at once.
  TSegmHead(td) = e->next;
  man.FreeElm(e->handle);
  if (auto* pool = TSegmPool()) pool->Free(e); // none once the pools are gone at exit
  if (updateCounts) {
    const uint32_t n = TSegmHeader::Count(td.header);
    TSegmHeader::SetCount(td.header, n ? n - 1 : 0);
    const int32_t d = TSegmHeader::DecodedSize(td.header);
    // Subtracts the size of one whole tsegm, held to what is left so the size stays at or above
    // zero: with 4096-byte tsegms, 12288 becomes 8192.
    TSegmHeader::SetDecodedSize(td.header, d - std::min<int32_t>(d, int32_t(TSegmHeader::ElmBytes(td.header))));
  }
}

// Cuts the buffer into pieces of one element each and puts them in front of what the list already
// holds. Returns 0 on success, also for an empty buffer, and -1 on failure.
int32_t InsertFromBuffer(_TSegmData& td, TSizedElmMan& man, const void* src, int32_t bytes, bool updateCounts)
{
  const int64_t e = man.elemSize;
  if (e <= 0 || bytes < 0) return -1;
  if (bytes == 0) return 0;
  // Rounded up, so the last piece takes the remainder: 10000 bytes at 4096 an element make 3
  // pieces, the last of 1808 bytes.
  const int64_t pieces = (bytes + e - 1) / e;
  const auto* p = static_cast<const uint8_t*>(src);
  // Runs from the last piece to the first because AddTSegm inserts at the front; the list then
  // ends up in buffer order.
  for (int64_t i = pieces; i-- > 0;) {
    const int64_t n = i == pieces - 1 ? bytes - i * e : e;
    if (AddTSegm(td, man, p + i * e, int32_t(n), ~uint64_t(0), updateCounts) != 0) {
      // The pieces added so far sit at the front, so removing the same number takes off exactly
      // those. If piece 0 of 3 fails, k runs over 2 and 1 and two records go.
      for (int64_t k = pieces - 1; k > i; --k) RemoveFirst(td, man, updateCounts);
      return -1;
    }
  }
  return 0;
}

// Frees the data according to the form: a malloc block needs no manager, a list does. With
// updateCounts the block case clears the decoded size but leaves the tsegm count in the header.
void Release(_TSegmData& td, TSizedElmMan* man, bool updateCounts)
{
  if (TSegmHeader::Form(td.header) != 0) {
    std::free(td.data);
    td.data = nullptr;
    if (updateCounts) TSegmHeader::SetDecodedSize(td.header, 0);
    return;
  }
  if (!man) {
    // A list cannot be freed without the manager that owns its elements, so it is reported and
    // left in place.
    if (td.data) Error("Error: _TSegmData::Release: tsegms held without an element manager.\n");
    return;
  }
  while (TSegmHead(td)) RemoveFirst(td, *man, updateCounts);
}

namespace {

// Grows the map to hold cell (cx, cy); new cells -1. False when no memory.
bool GrowIdxMap(_KmBitmap& map, uint32_t cx, uint32_t cy)
{
  // Smallest power of two not below v, which keeps the number of regrowths low as tiles further
  // out arrive.
  auto pow2 = [](uint64_t v) {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
  };
  // The larger of the old and the needed size, so neither edge shrinks. A 64 x 64 map asked for
  // cell (70, 3) becomes 128 x 64.
  const uint64_t w = std::max<uint64_t>(uint64_t(std::max(map.mWidth, 0)), pow2(uint64_t(cx) + 1));
  const uint64_t h = std::max<uint64_t>(uint64_t(std::max(map.mHeight, 0)), pow2(uint64_t(cy) + 1));
  // Caps the map at 2^26 cells, which is 256 MiB of 32-bit cells.
  if (w * h > (uint64_t(1) << 26)) return false;
  auto* px = static_cast<uint32_t*>(std::malloc(size_t(w * h) * sizeof(uint32_t)));
  // The old pixels are still untouched here, so a failed allocation leaves the map usable.
  if (!px) return false;
  std::memset(px, 0xFF, size_t(w * h) * sizeof(uint32_t));
  // Copied row by row because the old stride and the new width differ in general; the stride
  // counts cells, not bytes.
  for (int32_t r = 0; r < map.mHeight && map.mPixels; ++r)
    std::memcpy(px + size_t(r) * w, map.mPixels + size_t(r) * size_t(map.mStride), size_t(map.mWidth) * 4);
  // The map's pixels must therefore be null or come from malloc. A map over other memory, such as
  // the one in VirtualAtlas, must not get here.
  std::free(map.mPixels);
  map.mPixels = px;
  map.mWidth = int32_t(w);
  map.mHeight = int32_t(h);
  map.mStride = int32_t(w);
  return true;
}

// Logs once per flag, so each caller's own flag gives it one message for the whole run.
void NotInMemory(std::atomic<bool>& flag, const char* what)
{
  if (FirstTime(flag))
    Error(std::string("Error: _PrecompiledRAtomManag::_RAtomStateRec::") + what +
          ": tried to serialize data that is not loaded to memory - this requires fixing\nthe pipeline that called "
          "serialize on data that has been released for some reason. This bug results in occassional colorful "
          "glitching RAtoms - not\nmuch harm beyond that..\n");
}

} // namespace

// Writes the tsegms back to back in list order and, when a map is given, notes each one's running
// index at its atlas tile. The destination must have room for the decoded size. Returns -1 when
// the map cannot grow, with the tsegms up to that point already written.
int32_t SerializeTo(const _TSegmData& td, TSizedElmMan& man, uint8_t* dst, _KmBitmap* map)
{
  static std::atomic<bool> sNotLoaded{false}, sGrowFailed{false};
  const int32_t decoded = TSegmHeader::DecodedSize(td.header);
  const _TSegmListElm* e = TSegmHead(td);
  if (decoded <= 0 || !e || TSegmHeader::Form(td.header) != 0) {
    // A state that is empty on both counts is normal and stays silent; a size without a list, or
    // data in another form, is reported.
    if (decoded != 0 || e) NotInMemory(sNotLoaded, "_TSegmData::SerializeTo");
    return 0;
  }
  const int64_t one = TSegmHeader::ElmBytes(td.header);
  if (one <= 0) return 0;
  int64_t remaining = decoded;
  for (uint32_t k = 0; e; e = e->next, ++k) {
    // Held to what the header still promises, so a list longer than the decoded size does not
    // write past the destination.
    const int64_t n = std::min(remaining, one);
    if (n > 0) std::memcpy(dst, ElmAddress(man, e->handle), size_t(n));
    remaining -= n;
    dst += one;
    if (!map) continue;
    // Atlas position to tile: with an edge of 36, (72, 36) is tile (2, 1).
    const uint32_t cx = e->u / TSegmHeader::Width(td.header), cy = e->v / TSegmHeader::Height(td.header);
    if (cx >= uint32_t(std::max(map->mWidth, 0)) || cy >= uint32_t(std::max(map->mHeight, 0))) {
      if (!GrowIdxMap(*map, cx, cy)) {
        if (FirstTime(sGrowFailed))
          Error("Error: _PrecompiledRAtomManag::_RAtomStateRec::_TSegmData::SerializeTo: Failed to assign serialized "
                "index to tsegm with tsegm_uv0=(" + std::to_string(e->u) + "," + std::to_string(e->v) +
                ") and tsegm_i2=(" + std::to_string(cx) + "," + std::to_string(cy) +
                ") with resolution of tsegm_idx_map=(" + std::to_string(map->mWidth) + "," +
                std::to_string(map->mHeight) + ").\n");
        return -1;
      }
    }
    // The index is the tsegm's place in the written data. Where two tsegms share a tile, the later
    // one in the list wins.
    map->mPixels[size_t(cy) * size_t(map->mStride) + cx] = k;
  }
  return 0;
}

// ---- gchunks

int32_t _AddGChunk(_GeomData& gd, TSizedElmMan& man, const void* src, int32_t bytes, bool append, bool updateCounts)
{
  static std::atomic<bool> sNoList{false};
  if (bytes < 0 || bytes > man.elemSize) return -1;
  const int32_t handle = man.AllocElm();
  if (handle < 0) return -1;
  auto* pool = GChunkPool();
  _GChunkListElm* e = pool ? pool->Alloc() : nullptr;
  if (!e) {
    man.FreeElm(handle);
    if (FirstTime(sNoList))
      Error(std::string("Error: _GeomData::_AddGChunk: Failed to allocate and ") + (append ? "append" : "insert") +
            " new gchunk.\n");
    return -1;
  }
  e->handle = handle;
  e->next = nullptr;
  if (append) {
    // Walks the links rather than the records, so an empty list needs no case of its own: the link
    // to fill is then the head itself. The cost grows with the length of the list.
    _GChunkListElm** at = &GChunkHead(gd);
    while (*at) at = &(*at)->next;
    *at = e;
  } else {
    e->next = GChunkHead(gd);
    GChunkHead(gd) = e;
  }
  auto* p = static_cast<uint8_t*>(ElmAddress(man, handle));
  std::memcpy(p, src, size_t(bytes));
  // Clears the unused end of a partly filled chunk, so no bytes of an earlier user remain behind
  // its gelms.
  std::memset(p + bytes, 0, size_t(man.elemSize - bytes));
  if (updateCounts) {
    gd.decodedSize += bytes;
    GeomHeader::SetChunkCount(gd.header, GeomHeader::ChunkCount(gd.header) + 1);
    const uint32_t size = GeomHeader::GElmSize(gd.header);
    // Counts whole gelms: 160 bytes of 8-byte gelms add 20. A header without a gelm size is
    // skipped, as it would divide by zero.
    if (size) GeomHeader::SetGElmCount(gd.header, GeomHeader::GElmCount(gd.header) + uint32_t(bytes) / size);
  }
  return 0;
}

// Assumes the chunk taken off is full unless it is the last one. With 64 gelms a chunk, a count of
// 130 goes to 66, then 2, then 0.
void RemoveFirst(_GeomData& gd, TSizedElmMan& man, bool updateCounts)
{
  _GChunkListElm* e = GChunkHead(gd);
  if (!e) return;
  GChunkHead(gd) = e->next;
  man.FreeElm(e->handle);
  if (auto* pool = GChunkPool()) pool->Free(e);
  if (updateCounts) {
    const uint32_t chunks = GeomHeader::ChunkCount(gd.header), gelms = GeomHeader::GElmCount(gd.header);
    const uint32_t per = GeomHeader::PerChunk(gd.header);
    GeomHeader::SetChunkCount(gd.header, chunks ? chunks - 1 : 0);
    GeomHeader::SetGElmCount(gd.header, gelms - std::min(per, gelms));
    gd.decodedSize -= std::min<int32_t>(gd.decodedSize, int32_t(GeomHeader::ElmBytes(gd.header)));
  }
}

// Works like the tsegm version: pieces of one element, last to first as each is inserted at the
// front, and on failure the ones already inserted are taken off again.
int32_t InsertFromBuffer(_GeomData& gd, TSizedElmMan& man, const void* src, uint32_t bytes, bool updateCounts)
{
  const int64_t e = man.elemSize;
  if (e <= 0) return -1;
  if (bytes == 0) return 0;
  const int64_t pieces = (int64_t(bytes) + e - 1) / e;
  const auto* p = static_cast<const uint8_t*>(src);
  for (int64_t i = pieces; i-- > 0;) {
    const int64_t n = i == pieces - 1 ? int64_t(bytes) - i * e : e;
    if (_AddGChunk(gd, man, p + i * e, int32_t(n), false, updateCounts) != 0) {
      for (int64_t k = pieces - 1; k > i; --k) RemoveFirst(gd, man, updateCounts);
      return -1;
    }
  }
  return 0;
}

// Adds 64-bit gelms behind the existing ones, first into the free end of the last chunk, then into
// new chunks. Returns the number of new chunks, not of gelms, so 0 is a success in which
// everything fitted. The total is limited to 65535 by the 16-bit count in the header.
int32_t AppendGElms(_GeomData& gd, TSizedElmMan& man, const uint64_t* gelms, int32_t count)
{
  const uint32_t per = GeomHeader::PerChunk(gd.header), size = GeomHeader::GElmSize(gd.header);
  const uint32_t have = GeomHeader::GElmCount(gd.header);
  if (count < 0 || per == 0 || size != 8 || GeomHeader::Form(gd.header) == 1 || GeomHeader::Form(gd.header) == 2 ||
      int64_t(have) + count > 65535)
    return -1;
  if (count == 0) return 0;
  const auto* src = reinterpret_cast<const uint8_t*>(gelms);
  uint32_t left = uint32_t(count);
  // Relies on every chunk but the last being full. With 130 gelms at 64 a chunk, 2 are used in the
  // last; of 100 new gelms 62 go there and 38 into one new chunk.
  const uint32_t used = have % per;
  if (used > 0) {
    _GChunkListElm* last = GChunkHead(gd);
    while (last && last->next) last = last->next;
    // The header counts gelms but there is no chunk to hold them, so the two disagree and nothing
    // is written.
    if (!last) return -1;
    const uint32_t n = std::min(left, per - used);
    std::memcpy(static_cast<uint8_t*>(ElmAddress(man, last->handle)) + size_t(used) * size, src, size_t(n) * size);
    src += size_t(n) * size;
    left -= n;
    // Updated by hand because no chunk is added here; the chunk count stays as it is.
    gd.decodedSize += int32_t(n * size);
    GeomHeader::SetGElmCount(gd.header, have + n);
  }
  int32_t added = 0;
  while (left > 0) {
    const uint32_t n = std::min(left, per);
    // On failure the gelms placed so far stay in the list and in the counts, so the state is
    // consistent but holds just part of the input.
    if (_AddGChunk(gd, man, src, int32_t(n * size), true, true) != 0) return -1;
    src += size_t(n) * size;
    left -= n;
    ++added;
  }
  return added;
}

// Forms 1 and 2 are malloc blocks; the remaining forms, including the one that marks encoded
// sibling indices, are chunk lists and need the manager.
void Release(_GeomData& gd, TSizedElmMan* man, bool updateCounts)
{
  const uint32_t form = GeomHeader::Form(gd.header);
  if (form == 1 || form == 2) {
    std::free(gd.data);
    gd.data = nullptr;
    if (updateCounts) gd.decodedSize = 0;
    return;
  }
  if (!man) {
    if (gd.data) Error("Error: _GeomData::Release: gchunks held without an element manager.\n");
    return;
  }
  while (GChunkHead(gd)) RemoveFirst(gd, *man, updateCounts);
}

// Counting sort of the gelms by a 6-bit key, in ascending order and stable for equal keys. The
// result is written back into the same chunks, so the list and the header do not change.
int32_t SortGElmsByOcclusion(_GeomData& gd, TSizedElmMan& man, uint8_t flip)
{
  static std::atomic<bool> sEncoded{false}, sSize{false};
  const uint32_t form = GeomHeader::Form(gd.header);
  if (form == 1 || form == 2) {
    if (FirstTime(sEncoded))
      Warning("Warning: _PrecompiledRAtomManag::_RAtomStateRec::_GeomData::SortGElmsByOcclusion: Cannot sort encoded "
              "(compressed) GElms.\n");
    return -1;
  }
  if (GeomHeader::GElmSize(gd.header) != 8) {
    if (FirstTime(sSize))
      Warning("Warning: _PrecompiledRAtomManag::_RAtomStateRec::_GeomData::SortGElmsByOcclusion: Cannot sort other "
              "than 64bit GElms.\n");
    return -1;
  }
  const uint32_t total = GeomHeader::GElmCount(gd.header), per = GeomHeader::PerChunk(gd.header);
  if (total == 0 || per == 0) return 0;
  auto* sorted = static_cast<uint64_t*>(std::malloc(size_t(total) * 8));
  auto* keys = static_cast<uint8_t*>(std::malloc(total));
  if (!sorted || !keys) {
    std::free(sorted);
    std::free(keys);
    return -1;
  }
  // Each key is counted one slot further on, so that the running sum below leaves in start[k] the
  // first output place of key k. Keys 2, 0, 2 give the starts 0 for key 0 and 1 for key 2.
  uint32_t start[65] = {};
  // First pass: count per key; the gelms are read again in the second.
  uint32_t seen = 0;
  for (const _GChunkListElm* e = GChunkHead(gd); e && seen < total; e = e->next) {
    const auto* g = static_cast<const uint64_t*>(ElmAddress(man, e->handle));
    for (uint32_t i = 0; i < per && seen < total; ++i, ++seen) {
      const uint32_t a = _PtRendVertex::Orientation(g[i]);
      // Picks one of three 6-bit fields by orientation: a shift of 12 for 0, of 6 for 1, and of 0
      // for 2 and above.
      uint32_t key = uint32_t(g[i] >> ((2 - std::min(a, 2u)) * 6)) & 63u;
      // Mirrors the key for one of the two normal signs, so those gelms sort in the opposite
      // direction: 10 becomes 53.
      if (_PtRendVertex::NormalSign(g[i]) == flip) key = 63 - key;
      keys[seen] = uint8_t(key);
      ++start[key + 1];
    }
  }
  for (int k = 0; k < 64; ++k) start[k + 1] += start[k];
  seen = 0;
  for (const _GChunkListElm* e = GChunkHead(gd); e && seen < total; e = e->next) {
    const auto* g = static_cast<const uint64_t*>(ElmAddress(man, e->handle));
    for (uint32_t i = 0; i < per && seen < total; ++i, ++seen) sorted[start[keys[seen]]++] = g[i];
  }
  uint32_t out = 0;
  // Bounded by the gelms actually read, which are fewer than the header's count if the list is
  // short; unset entries of the sorted array are then not copied.
  for (const _GChunkListElm* e = GChunkHead(gd); e && out < seen; e = e->next) {
    const uint32_t n = std::min(per, seen - out);
    std::memcpy(ElmAddress(man, e->handle), sorted + out, size_t(n) * 8);
    out += n;
  }
  std::free(sorted);
  std::free(keys);
  return 0;
}

// Writes the chunks in list order, passing them through SerializeGelms when a map is given and
// copying them as they are otherwise. Returns the sum of what SerializeGelms reports, so a plain
// copy gives 0.
int32_t _SerializeTo(const _GeomData& gd, TSizedElmMan& man, uint8_t* dst, uint32_t r, const _KmBitmap* map,
                     uint32_t groupingMode)
{
  static std::atomic<bool> sNotLoaded[6];
  const GElmLayout layout = GeomHeader::Layout(gd.header);
  const int64_t chunkBytes = int64_t(GeomHeader::ElmBytes(gd.header));
  int64_t remaining = gd.decodedSize;
  const _GChunkListElm* e = GChunkHead(gd);
  if (remaining == 0 && !e) return 0;
  const uint32_t form = GeomHeader::Form(gd.header);
  if (remaining <= 0 || !e || chunkBytes <= 0 || form == 1 || form == 2) {
    // One flag per pair of edge and gelm size: edge 36 with 16-byte gelms is slot 1 * 2 + 1 = 3.
    const int slot = (r == 32 ? 0 : r == 36 ? 1 : 2) * 2 + (layout.gelmSize == 8 ? 0 : 1);
    NotInMemory(sNotLoaded[slot], "_GeomData::_SerializeTo");
    return 0;
  }
  int32_t defects = 0;
  for (; e; e = e->next) {
    const int64_t n = std::min(remaining, chunkBytes);
    if (n > 0) {
      const auto* src = static_cast<const uint8_t*>(ElmAddress(man, e->handle));
      if (map)
        defects += SerializeGelms(layout, r, src, dst, uint64_t(n), map);
      else
        std::memcpy(dst, src, size_t(n));
      // Sent gelms carry no sibling index; 16-byte gelms keep their word 0
      // sibling bits in the same places.
      if (groupingMode != 0)
        for (int64_t g = 0; g + int64_t(layout.gelmSize) <= n; g += layout.gelmSize) {
          // Goes through a local word because the destination need not be aligned for 64-bit
          // access.
          uint64_t w;
          std::memcpy(&w, dst + g, 8);
          _PtRendVertex::SplitAndEncode(w, 0, groupingMode, nullptr);
          std::memcpy(dst + g, &w, 8);
        }
    }
    dst += chunkBytes;
    remaining -= n;
  }
  return defects;
}

// Rejects edges other than 32, 36 and 64 before any byte is written. The rejection also returns 0,
// so the result alone does not tell that the gelms were written.
int32_t SerializeGeom(const _GeomData& gd, TSizedElmMan& man, uint8_t* dst, uint8_t resX, uint8_t resY,
                      const _KmBitmap* map, uint32_t groupingMode)
{
  static std::atomic<bool> sBadRes{false};
  if (resX != resY || !IsTSegmRes(resX)) {
    if (FirstTime(sBadRes))
      Error("Error: Cannot serialize goemetry chunks with tsegm_res==(" + std::to_string(resX) + "," +
            std::to_string(resY) + ").\n");
    return 0;
  }
  return _SerializeTo(gd, man, dst, resX, map, groupingMode);
}

// ---- states of a stream

namespace {
// A stream without a manager of its own uses the shared one.
_PrecompiledRAtomManag& ManagerOf(_StreamRec& stream) { return stream.manager ? *stream.manager : RAtomManager(); }

// Gives null for a negative or unused timeline and for a state beyond its count; *tlOut is then
// left untouched, so callers set it beforehand.
_RAtomStateRec* FindState(_StreamRec& stream, int32_t timeline, int32_t state, _RAtomTimeline** tlOut = nullptr)
{
  if (timeline < 0 || state < 0 || !stream.timelines.IsUsed(uint32_t(timeline))) return nullptr;
  _RAtomTimeline& tl = stream.timelines.slots[timeline];
  if (uint32_t(state) >= tl.count) return nullptr;
  if (tlOut) *tlOut = &tl;
  return &tl.states[state];
}
} // namespace

// The manager is chosen by the byte size of one element. The header must therefore still describe
// the elements as they were allocated; a size of zero gives null.
TSizedElmMan* TSegmElmMan(_StreamRec& stream, const _TSegmData& td)
{
  const uint32_t bytes = TSegmHeader::ElmBytes(td.header);
  return bytes ? ManagerOf(stream).GetElmMan(stream, bytes) : nullptr;
}

TSizedElmMan* GChunkElmMan(_StreamRec& stream, const _GeomData& gd)
{
  const uint32_t bytes = GeomHeader::ElmBytes(gd.header);
  return bytes ? ManagerOf(stream).GetElmMan(stream, bytes) : nullptr;
}

// Block forms are released with a null manager, since Release does not use it for them.
void ReleaseStateData(_StreamRec& stream, _RAtomStateRec& s, bool updateCounts)
{
  if (s.tsegm.data) Release(s.tsegm, TSegmHeader::Form(s.tsegm.header) ? nullptr : TSegmElmMan(stream, s.tsegm), updateCounts);
  if (s.geom.data) {
    const uint32_t form = GeomHeader::Form(s.geom.header);
    Release(s.geom, form == 1 || form == 2 ? nullptr : GChunkElmMan(stream, s.geom), updateCounts);
  }
}

int32_t _ReleaseRAtomStateStorableData(_StreamRec& stream, int32_t timeline, int32_t state, bool updateCounts)
{
  static std::atomic<bool> sNote{false};
  _RAtomStateRec* s = FindState(stream, timeline, state);
  if (!s) return -1;
  // Noted before the release, which clears the pointers: 1 for geometry, 2 for tsegms, 3 for both.
  // A result of 0 means there was nothing to release, -1 that the state does not exist.
  const int32_t bits = (s->geom.data ? 1 : 0) | (s->tsegm.data ? 2 : 0);
  ReleaseStateData(stream, *s, updateCounts);
  if (FirstTime(sNote))
    Note("Note: _PrecompiledRAtomManag::_ReleaseRAtomStateStorableData: Needs to remove data from client memory if it "
         "wasn't removed automatically when copied to local memory (if applicable in _PrecompiledRAtomManag).\n");
  s->loaded = 0;
  return bits;
}

// Place of an RAtom within its group: mode 1 groups 2 x 2 x 2 (0 to 7), mode 2 groups 4 x 2 x 2 (0
// to 15), any other mode gives 0. At (5, 3, 2) with shift 0, mode 1 gives 1 + 2 = 3 and mode 2
// gives 1 + 4 = 5.
uint32_t RAtomSiblingIdx(int32_t x, int32_t y, int32_t z, uint32_t shift, int32_t groupingMode)
{
  x >>= (shift & 31u), y >>= (shift & 31u), z >>= (shift & 31u);
  if (groupingMode == 1) return uint32_t((x & 1) + 2 * (y & 1) + 4 * (z & 1));
  if (groupingMode == 2) return uint32_t((x & 3) + 4 * (y & 1) + 8 * (z & 1));
  return 0;
}

namespace {

// Tsegm L of a state at atlas tile (L mod w, L / w) for edge r: the base
// table and the tile map of that placement, made once per edge.
struct VirtualAtlas
{
  // The base and the map below point into these two vectors, which must not be resized once they
  // are set.
  std::vector<uint64_t> entries;
  std::vector<uint32_t> cells;
  TSegmBase base{};
  _KmBitmap map{};
};

// Builds the atlas for an edge on first use, under the lock. The reference stays usable after the
// lock is released, because the array is static and a filled entry is not changed again.
const VirtualAtlas& VirtualAtlasFor(uint32_t r)
{
  static std::mutex sMutex;
  static VirtualAtlas sAtlas[3];
  // An edge outside the three shares the atlas of edge 32; the index and r have to agree on that.
  const int i = r == 36 ? 1 : r == 64 ? 2 : 0;
  if (r != 32 && r != 36 && r != 64) r = 32;
  std::lock_guard lock(sMutex);
  VirtualAtlas& a = sAtlas[i];
  if (a.entries.empty()) {
    const uint32_t w = 8192 / r;
    a.entries.resize(size_t(w) * w);
    a.cells.resize(size_t(w) * w);
    for (uint32_t L = 0; L < w * w; ++L) {
      // With edge 36 there are 8192 / 36 = 227 tiles a row, so tsegm 230 lies at tile (3, 1),
      // which is u = 108 and v = 36.
      a.entries[L] = uint64_t(L % w) * r | uint64_t(L / w) * r << 32;
      a.cells[L] = L;
    }
    a.base = TSegmBase{a.entries.data(), uint32_t(a.entries.size())};
    a.map = _KmBitmap{int32_t(w), int32_t(w), int32_t(w), a.cells.data()};
  }
  return a;
}

// Steps 1-3 shared by the encode and the count: 1 means go on, else *result.
bool SibIdxPrelude(const _RAtomStateRec& s, uint32_t m, uint32_t e, int32_t& result)
{
  // A state without any data gives 0 for modes 3 and 4 and -1 for the others.
  if (TSegmHeader::DecodedSize(s.tsegm.header) < 1 && s.geom.decodedSize < 1) {
    result = e == 3 || e == 4 ? 0 : -1;
    return false;
  }
  const uint32_t form = GeomHeader::Form(s.geom.header);
  if (form != 0) {
    // Compressed geometry cannot be encoded and gives -1. A list whose form is already set gives 0
    // for a nonzero grouping mode, which keeps a second call from encoding the same gelms again.
    result = m == 0 || form == 1 || form == 2 ? -1 : 0;
    return false;
  }
  if (m == 0) {
    result = 0;
    return false;
  }
  return true;
}

} // namespace

// Writes the state's sibling index into its gelms, chunk by chunk in place, and returns the sum of
// what EncodeSibIdx reports. Gelms split off on the way collect in the added array;
// ENCODE_AND_ADD_NEW then appends them to the state, while ENCODE_AND_ADD_ALL leaves them to the
// caller.
int32_t EncodeRAtomSiblingIdx(_StreamRec& stream, int32_t timeline, int32_t state, uint32_t m,
                              EncodingSibIdxMode mode, tArray<uint64_t>* added)
{
  _RAtomTimeline* tl = nullptr;
  _RAtomStateRec* s = FindState(stream, timeline, state, &tl);
  if (!s) return -1;
  const uint32_t e = uint32_t(mode);
  if (e > 4) return -1;
  int32_t result = 0;
  if (!SibIdxPrelude(*s, m, e, result)) return result;
  if (GeomHeader::GElmSize(s->geom.header) != 8) return -1; // the encoding is of 64-bit gelms
  tArray<uint64_t> local;
  if (!added) {
    using Clock = std::chrono::steady_clock;
    static std::mutex sMutex;
    static Clock::time_point sLast{};
    static bool sOnce = false;
    if (mode == EncodingSibIdxMode::ENCODE_AND_ADD_ALL) {
      std::lock_guard lock(sMutex);
      const auto now = Clock::now();
      // At most one warning in 30 seconds. The separate flag lets the first one through, as the
      // clock may itself have started less than 30 seconds ago.
      if (!sOnce || now - sLast >= std::chrono::seconds(30)) {
        sOnce = true;
        sLast = now;
        const char* text = "Warning: _PrecompiledRAtomManag::EncodeRAtomSiblingIdx: Encoding mode is "
                           "EncodingSibIdxMode::ENCODE_AND_ADD_ALL but addedGElmsArr was not provided - all gelms "
                           "will be thrown away!";
        KmLog("kmRendScene/kmRendVolumeVideo", __LINE__, "KERendVolume::_PrecompiledRAtomManag::EncodeRAtomSiblingIdx",
              KmLogLevel::Warn, "{}", text);
        Warning(std::string(text) + "\n");
      }
    }
    added = &local;
  }
  TSizedElmMan* man = GChunkElmMan(stream, s->geom);
  if (!man) return -1;
  const uint32_t sib = RAtomSiblingIdx(tl->x, tl->y, tl->z, 0, int32_t(m));
  const uint32_t per = GeomHeader::PerChunk(s->geom.header);
  // The caller's array may already hold gelms; just those behind this mark belong to this state.
  const uint64_t startUsed = added->used;
  uint32_t left = GeomHeader::GElmCount(s->geom.header);
  int64_t sum = 0;
  // Stored gelms are serialised: their texel fields hold a tsegm code, not
  // an atlas position, so a split's advance of v would not land on the next
  // texel row. They are split in a virtual atlas (tsegm L at tile L) and
  // serialised back, fragments included.
  const uint32_t r = TSegmHeader::Width(s->tsegm.header);
  // The modes that need real atlas positions; in the others the gelms are encoded as stored.
  const bool moves = mode == EncodingSibIdxMode::ENCODE_AND_ADD_NEW || mode == EncodingSibIdxMode::ENCODE_AND_ADD_ALL;
  const VirtualAtlas* atlas = moves ? &VirtualAtlasFor(r) : nullptr;
  const GElmLayout layout = GeomHeader::Layout(s->geom.header);
  for (_GChunkListElm* c = GChunkHead(s->geom); c && left > 0; c = c->next) {
    const uint32_t n = std::min(per, left);
    auto* g = static_cast<uint64_t*>(ElmAddress(*man, c->handle));
    auto* bytes = reinterpret_cast<uint8_t*>(g);
    const uint64_t before = added->used;
    if (atlas) DeserializeGelms(layout, r, bytes, bytes, uint64_t(n) * 8, atlas->base);
    const int32_t k = _PtRendVertex::EncodeSibIdx(g, int32_t(n), m, sib, added, mode);
    if (atlas) {
      // Done before the result is tested, so the chunk is back in its stored form even when the
      // encoding failed.
      SerializeGelms(layout, r, bytes, bytes, uint64_t(n) * 8, &atlas->map);
      if (k >= 0 && added->used > before) {
        // Addressed by index after the call, because the array may have moved while it grew.
        auto* fresh = reinterpret_cast<uint8_t*>(added->data + before);
        SerializeGelms(layout, r, fresh, fresh, (added->used - before) * 8, &atlas->map);
      }
    }
    if (k < 0) return -1;
    sum += k;
    left -= n;
  }
  if (sum > INT32_MAX) return -1;
  if (mode == EncodingSibIdxMode::ENCODE_AND_ADD_NEW) {
    // Appended after the loop, so the walk above does not meet the new gelms and encode them a
    // second time.
    const int32_t a = AppendGElms(s->geom, *man, added->data + startUsed, int32_t(added->used - startUsed));
    if (a < 0 || !_GeomData::IsHeaderValid(s->geom.header, s->geom.decodedSize)) {
      Error("_PrecompiledRAtomManag::EncodeRAtomSiblingIdx: Error when adding newly created split-off gchunks when "
            "encoding sibIdx\n");
    }
    // The gelms in place carry their sibling indices either way, so the form says so.
    s->geom.header[11] = uint8_t((s->geom.header[11] & 0x0F) | 0x40);
    // Split-off gelms that could not be appended are lost: the caller hears of it
    // rather than getting a count of gelms the state does not hold.
    if (a < 0) return -1;
  } else if (mode == EncodingSibIdxMode::ENCODE_ONLY) {
    // The high four bits take the mark and the low four are kept. SibIdxPrelude sees the changed
    // form on the next call.
    s->geom.header[11] = uint8_t((s->geom.header[11] & 0x0F) | 0x40);
  }
  return int32_t(sum);
}

// Takes the same path as the encode but with COUNT_ALL, with no array for split-off gelms and no
// change to the header.
int32_t CountRAtomSiblingIdxGElms(_StreamRec& stream, int32_t timeline, int32_t state, int32_t m)
{
  _RAtomStateRec* s = FindState(stream, timeline, state);
  if (!s) return -1;
  int32_t result = 0;
  // Passes 4 as the mode, so a state without data counts as 0 rather than as an error.
  if (!SibIdxPrelude(*s, uint32_t(m), 4, result)) return result;
  if (GeomHeader::GElmSize(s->geom.header) != 8) return -1;
  TSizedElmMan* man = GChunkElmMan(stream, s->geom);
  if (!man) return -1;
  _RAtomTimeline& tl = stream.timelines.slots[timeline];
  const uint32_t sib = RAtomSiblingIdx(tl.x, tl.y, tl.z, 0, m);
  const uint32_t per = GeomHeader::PerChunk(s->geom.header);
  uint32_t left = GeomHeader::GElmCount(s->geom.header);
  int64_t sum = 0;
  for (_GChunkListElm* c = GChunkHead(s->geom); c && left > 0; c = c->next) {
    const uint32_t n = std::min(per, left);
    sum += _PtRendVertex::EncodeSibIdx(static_cast<uint64_t*>(ElmAddress(*man, c->handle)), int32_t(n), uint32_t(m),
                                       sib, nullptr, EncodingSibIdxMode::COUNT_ALL);
    left -= n;
  }
  // Summed in 64 bits, so a total too large for the return type is reported as -1 instead of
  // wrapping.
  return sum > INT32_MAX ? -1 : int32_t(sum);
}

} // namespace KERendVolume
