/*
 * Manages volume textures cut into equal cells and hands those cells out, least recently used
 * first. AddMat validates a texture, creates its record and has BuildTSegmGrid link every cell it
 * makes into chain 0. Taking or touching a cell moves it to the tail and releasing it moves it to
 * the head, so the head is the next candidate for reuse. Slot tables hold pointers to pooled
 * records, so teardown must free both the record and its slot.
 */
#include "kmRendTSegmMan.h"

#include "kmRendLog.h"

#include "km_t/TCont.h"
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace KERendVolume {

namespace {

constexpr uint32_t kTSegmGrowth = 8192;
constexpr uint32_t kMatGrowth = 512;

// Returns null when there is no pool or the allocation fails. Records start as plain zero bytes,
// and since 0 is a valid cell index, callers must set link fields to kTSegmNone themselves.
template <typename T>
T* AllocZeroed()
{
  auto* pool = TCont::Instance<T>();
  if (!pool) return nullptr;
  try {
    T* record = pool->Alloc();
    std::memset(static_cast<void*>(record), 0, sizeof(T));
    return record;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

template <typename T>
void FreeRecord(T* record)
{
  if (auto* pool = TCont::Instance<T>()) pool->Free(record);
}

std::string Fixed2(float v)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", double(v));
  return text;
}

} // namespace

_RAtomTSegmMan::~_RAtomTSegmMan()
{
  // Must run before the tables are cleared, because it finds the records through their slots.
  Clear();
  tsegms.Clear();
  mats.Clear();
}

void _RAtomTSegmMan::Init()
{
  tsegms.Clear();
  mats.Clear();
  currentMat = 0;
}

// Materials go first, and each takes its chained cells with it. The second sweep frees cells still
// in use in the table but not reached through a chain. The signed 64-bit counters let an empty
// table start at -1 and skip the loop.
void _RAtomTSegmMan::Clear()
{
  for (int64_t m = int64_t(mats.highWater) - 1; m >= 0; --m)
    if (mats.IsUsed(int32_t(m))) FreeMatSlot(int32_t(m));
  for (int64_t c = int64_t(tsegms.highWater) - 1; c >= 0; --c) {
    if (!tsegms.IsUsed(int32_t(c))) continue;
    FreeRecord(static_cast<_RAtomTSegm*>(tsegms.At(int32_t(c))));
    tsegms.Free(int32_t(c));
  }
}

int32_t _RAtomTSegmMan::AddMat(int32_t texture, int32_t format, TSegmFloat3 size, TSegmInt3 cell)
{
  // Quotients as the grid would have them; a zero cell size gives no grid.
  const auto quotient = [](float s, int32_t c) -> int64_t { return c > 0 ? int64_t(s / float(c)) : 0; };
  // Multiplied in 64 bits so the limit test sees the true count. A 512 x 256 x 64 texture with
  // cells of 8 has 64 * 32 * 8 = 16384 cells.
  const int64_t cells =
      quotient(size.z, cell.z) * quotient(size.y, cell.y) * quotient(size.x, cell.x);
  if (cells <= 0 || cells > INT32_MAX) {
    detail::Error("Error: _RAtomTSegmMan::AddMat: Framework texture #" + std::to_string(texture) +
                  " has bad dimensions (" + Fixed2(size.x) + "," + Fixed2(size.y) + "," + Fixed2(size.z) + ")!\n");
    return -1;
  }
  const int32_t index = mats.GrowBy(kMatGrowth, true);
  _Mat* m = index >= 0 ? AllocZeroed<_Mat>() : nullptr;
  if (!m) {
    // The slot was reserved before the record, so it has to be given back when the record cannot
    // be allocated.
    if (index >= 0) mats.Free(index);
    detail::Error("Error: _RAtomTSegmMan::AddMat: Failed to allocate new volume material!\n");
    return -1;
  }
  for (auto& chain : m->chains) chain = {kTSegmNone, kTSegmNone, 0};
  m->manager = this;
  m->texture = texture;
  m->format = format;
  m->reserved[0] = -1;
  m->reserved[1] = 0;
  m->reserved[2] = -1;
  m->width = int32_t(size.x);
  m->height = int32_t(size.y);
  m->depth = int32_t(size.z);
  m->cellWidth = cell.x;
  m->cellHeight = cell.y;
  m->cellDepth = cell.z;
  // The record must be in its slot before the grid is built, because BuildTSegmGrid looks it up by
  // index.
  mats.Set(index, m);
  BuildTSegmGrid(index, {m->width, m->height, m->depth}, cell);
  return index;
}

// Replaces the material's cells with a new grid. It returns -1 when the material is missing or not
// even one cell fits, and in both cases existing cells stay untouched. If allocation fails midway
// it returns 0 and keeps the cells made so far, so total is the figure to rely on.
int32_t _RAtomTSegmMan::BuildTSegmGrid(int32_t material, TSegmInt3 size, TSegmInt3 cell)
{
  _Mat* m = Mat(material);
  if (!m) return -1;
  const auto max1 = [](int32_t v) { return v > 1 ? v : 1; };
  // Division drops partial cells: a width of 100 with cells of 8 gives 12 columns and leaves 4
  // texels unused.
  const int32_t nx = max1(size.x) / max1(cell.x), ny = max1(size.y) / max1(cell.y), nz = max1(size.z) / max1(cell.z);
  if (int64_t(nx) * ny * nz < 1) return -1;
  ClearMatTSegms(material, false);
  m->cellWidth = cell.x;
  m->cellHeight = cell.y;
  m->cellDepth = cell.z;
  uint32_t made = 0;
  for (int32_t z = 0; z < nz; ++z)
    for (int32_t y = 0; y < ny; ++y)
      for (int32_t x = 0; x < nx; ++x) {
        const int32_t c = tsegms.GrowBy(kTSegmGrowth, true);
        _RAtomTSegm* t = c >= 0 ? AllocZeroed<_RAtomTSegm>() : nullptr;
        if (!t) {
          if (c >= 0) tsegms.Free(c);
          detail::Error("Error: Failed allocating a tsegm!\n");
          m->total = made;
          return 0;
        }
        t->material = uint16_t(material);
        t->column = uint16_t(x & 0x1FF);
        // Row in the low 9 bits, layer in the 14 bits above: row 5 in layer 3 is stored as 5 + 3 *
        // 512 = 1541.
        t->rowLayer = uint32_t(y & 0x1FF) | uint32_t(z & 0x3FFF) << 9;
        t->prevOfOwner = t->owner = t->stamp = -1;
        t->lruPrev = t->lruNext = kTSegmNone;
        // Stored first, since AppendTail resolves the cell through the table.
        tsegms.Set(c, t);
        AppendTail(*m, uint32_t(c));
        ++m->chains[0].count;
        ++made;
      }
  m->total = made;
  return 0;
}

// With freeRecord set, the material record goes too and its slot is nulled. The slot itself stays
// reserved until FreeMatSlot releases it.
void _RAtomTSegmMan::ClearMatTSegms(int32_t material, bool freeRecord)
{
  _Mat* m = Mat(material);
  if (!m) return;
  for (auto& chain : m->chains) {
    for (uint32_t c = chain.head; c != kTSegmNone;) {
      _RAtomTSegm* t = TSegm(c);
      if (!t) break;
      // Read before the record is freed, as the link lives inside it.
      const uint32_t next = t->lruNext;
      FreeRecord(t);
      tsegms.Free(int32_t(c));
      c = next;
    }
    chain = {kTSegmNone, kTSegmNone, 0};
  }
  m->total = m->used = 0;
  if (freeRecord) {
    FreeRecord(m);
    mats.Set(material, nullptr);
  }
}

void _RAtomTSegmMan::FreeMatSlot(int32_t material)
{
  if (!mats.IsUsed(material)) return;
  ClearMatTSegms(material, true);
  mats.Free(material);
}

int32_t _RAtomTSegmMan::FindFirstUsableMat() const
{
  for (uint32_t i = 0; i < mats.highWater; ++i) {
    const _Mat* m = Mat(int32_t(i));
    if (m && m->format != -1 && int64_t(m->width) * m->height * m->depth > 0) return int32_t(i);
  }
  return -1;
}

int32_t _RAtomTSegmMan::FindMatWithFreeTSegms(uint32_t n) const
{
  for (uint32_t i = 0; i < mats.highWater; ++i)
    if (MatHasFreeTSegms(int32_t(i), n)) return int32_t(i);
  return -1;
}

// On a tie the later material wins. The result may have no free cells at all, and -1 means there
// are no materials.
int32_t _RAtomTSegmMan::FindMatWithMostFreeTSegms() const
{
  int32_t best = -1;
  uint32_t most = 0;
  for (uint32_t i = 0; i < mats.highWater; ++i) {
    const _Mat* m = Mat(int32_t(i));
    if (m && (best < 0 || m->FreeCount() >= most)) {
      best = int32_t(i);
      most = m->FreeCount();
    }
  }
  return best;
}

bool _RAtomTSegmMan::MatHasFreeTSegms(int32_t material, uint32_t n) const
{
  const _Mat* m = Mat(material);
  return m && m->FreeCount() >= n;
}

// Detaches a cell from chain 0 without changing any count. A missing neighbour means the cell was
// at that end, so the head or tail moves instead. Callers must link the cell back in afterwards.
void _RAtomTSegmMan::Unlink(_Mat& m, uint32_t cell)
{
  _RAtomTSegm* t = TSegm(cell);
  _RAtomTSegm* prev = TSegm(t->lruPrev);
  _RAtomTSegm* next = TSegm(t->lruNext);
  if (prev) prev->lruNext = t->lruNext;
  else m.chains[0].head = t->lruNext;
  if (next) next->lruPrev = t->lruPrev;
  else m.chains[0].tail = t->lruPrev;
  t->lruPrev = t->lruNext = kTSegmNone;
}

void _RAtomTSegmMan::AppendTail(_Mat& m, uint32_t cell)
{
  _RAtomTSegm* t = TSegm(cell);
  t->lruPrev = m.chains[0].tail;
  t->lruNext = kTSegmNone;
  if (_RAtomTSegm* tail = TSegm(m.chains[0].tail)) tail->lruNext = cell;
  else m.chains[0].head = cell;
  m.chains[0].tail = cell;
}

void _RAtomTSegmMan::InsertHead(_Mat& m, uint32_t cell)
{
  _RAtomTSegm* t = TSegm(cell);
  t->lruPrev = kTSegmNone;
  t->lruNext = m.chains[0].head;
  if (_RAtomTSegm* head = TSegm(m.chains[0].head)) head->lruPrev = cell;
  else m.chains[0].tail = cell;
  m.chains[0].head = cell;
}

// Examines only the head. If its stamp is above the limit the call fails: stamp 120 against limit
// 100 returns -1, unless force lifts the limit. The cell keeps its old stamp and owner, which are
// left to the caller.
int32_t _RAtomTSegmMan::TakeTSegm(int32_t material, int32_t stampLimit, bool force)
{
  _Mat* m = Mat(material);
  if (!m) return -1;
  const uint32_t h = m->chains[0].head;
  _RAtomTSegm* t = TSegm(h);
  if (!t) return -1;
  if (t->stamp > (force ? INT32_MAX : stampLimit)) return -1;
  if (m->chains[0].tail != h) {
    Unlink(*m, h);
    AppendTail(*m, h);
  }
  // A recycled cell that was still in use is already counted, so used rises only for free ones.
  if (!t->InUse()) {
    t->flags |= _RAtomTSegm::FLAG_IN_USE;
    ++m->used;
  }
  return int32_t(h);
}

// Marks a cell as recently used. The stamp is updated even when the cell is already at the tail.
void _RAtomTSegmMan::TouchTSegm(uint32_t cell, int32_t stamp)
{
  _RAtomTSegm* t = TSegm(cell);
  if (!t) return;
  if (_Mat* m = Mat(t->material); m && m->chains[0].tail != cell) {
    Unlink(*m, cell);
    AppendTail(*m, cell);
  }
  t->stamp = stamp;
}

void _RAtomTSegmMan::ReleaseTSegm(uint32_t cell)
{
  _RAtomTSegm* t = TSegm(cell);
  if (!t) return;
  _Mat* m = Mat(t->material);
  // A cell released twice must not count its material's use down twice.
  if (t->InUse() && m && m->used > 0) --m->used;
  t->flags &= ~_RAtomTSegm::FLAG_IN_USE;
  // A stamp of -1 lets the cell pass any limit from -1 upward, and the head position below makes
  // it the next one taken.
  t->prevOfOwner = t->owner = t->stamp = -1;
  if (m && m->chains[0].head != cell) {
    Unlink(*m, cell);
    InsertHead(*m, cell);
  }
}

const char* _RAtomTSegmMan::FormatName(int32_t format, bool shortName)
{
  switch (format) {
  case -1: return shortName ? "NONE" : "NOT_SET";
  case 0: return shortName ? "RGBA" : "TEXTURE_RGBA8888";
  case 1: return shortName ? "DXT1wA" : "TEXTURE_DXT1_with_ALPHA";
  case 2: return shortName ? "PBR0" : "TEXTURE_PBR_FMT0";
  case 3: return shortName ? "ETC2ptA" : "TEXTURE_ETC2_PTALPHA";
  default: return "INVALID";
  }
}

// A 16 x 16 cell takes 1024 bytes at 32 bits per texel and 128 bytes at 4. Unknown formats give
// -1, which callers must check before computing sizes.
int32_t _RAtomTSegmMan::FormatBitsPerTexel(int32_t format)
{
  switch (format) {
  case 0:
  case 2: return 32;
  case 1:
  case 3: return 4;
  default: return -1;
  }
}

} // namespace KERendVolume
