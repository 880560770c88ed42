#include "VoxelAccess.h"

#include "LayerManager.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>

namespace ke::database {

namespace {

constexpr uint32_t Spread(uint32_t v, uint32_t axis)
{
  uint32_t r = 0;
  for (uint32_t i = 0; i < 6; ++i)
    if (v & (1u << i)) r |= 1u << (3 * i + axis);
  return r;
}

template <uint32_t TAxis>
struct SpreadTable
{
  uint32_t v[64];
  constexpr SpreadTable() : v()
  {
    for (uint32_t i = 0; i < 64; ++i) v[i] = Spread(i, TAxis);
  }
};

constexpr SpreadTable<0> kX;
constexpr SpreadTable<1> kY;
constexpr SpreadTable<2> kZ;

// Each thread's cached handles, per accessor; dropped when the thread ends.
thread_local std::unordered_map<const LayerLod*, std::shared_ptr<BtHandleSlot>> tWriters;
thread_local std::unordered_map<const LayerLod*, std::shared_ptr<ReadBtHandleSlot>> tReaders;
// The last two accessors each thread asked for (an occupancy LOD and an
// attribute LOD are often used in turn), so most requests skip the map.
template <typename TSlot>
struct RecentSlots
{
  const LayerLod* lod[2] = {nullptr, nullptr};
  TSlot* slot[2] = {nullptr, nullptr};
  uint32_t next = 0;

  TSlot* Find(const LayerLod* l) const
  {
    if (lod[0] == l && slot[0]->mHandle) return slot[0];
    if (lod[1] == l && slot[1]->mHandle) return slot[1];
    return nullptr;
  }
  void Remember(const LayerLod* l, TSlot* s)
  {
    const uint32_t i = lod[0] == l ? 0 : lod[1] == l ? 1 : (next++ & 1);
    lod[i] = l;
    slot[i] = s;
  }
};
thread_local RecentSlots<BtHandleSlot> tRecentWriters;
thread_local RecentSlots<ReadBtHandleSlot> tRecentReaders;

} // namespace

#define KE_COPY_TABLE(name, src) \
  const uint32_t name[64] = {src.v[0],  src.v[1],  src.v[2],  src.v[3],  src.v[4],  src.v[5],  src.v[6],  src.v[7],  \
                             src.v[8],  src.v[9],  src.v[10], src.v[11], src.v[12], src.v[13], src.v[14], src.v[15], \
                             src.v[16], src.v[17], src.v[18], src.v[19], src.v[20], src.v[21], src.v[22], src.v[23], \
                             src.v[24], src.v[25], src.v[26], src.v[27], src.v[28], src.v[29], src.v[30], src.v[31], \
                             src.v[32], src.v[33], src.v[34], src.v[35], src.v[36], src.v[37], src.v[38], src.v[39], \
                             src.v[40], src.v[41], src.v[42], src.v[43], src.v[44], src.v[45], src.v[46], src.v[47], \
                             src.v[48], src.v[49], src.v[50], src.v[51], src.v[52], src.v[53], src.v[54], src.v[55], \
                             src.v[56], src.v[57], src.v[58], src.v[59], src.v[60], src.v[61], src.v[62], src.v[63]}
KE_COPY_TABLE(kMortonSpreadX, kX);
KE_COPY_TABLE(kMortonSpreadY, kY);
KE_COPY_TABLE(kMortonSpreadZ, kZ);
#undef KE_COPY_TABLE

VoxelAddress LocateVoxel(int32_t x, int32_t y, int32_t z, uint32_t level, uint32_t s, uint32_t e)
{
  // m Morton bits per BT: x takes ceil(m / 3), y ceil((m - 1) / 3), z ceil((m - 2) / 3).
  const int32_t m = 9 - int32_t(e > 9 ? 9 : e);
  const uint32_t bx = uint32_t((m + 2) / 3), by = uint32_t(m >= 1 ? (m + 1) / 3 : 0),
                 bz = uint32_t(m >= 2 ? m / 3 : 0);
  // The BT edge exponent already counts the 3 bits of a full occupancy axis.
  const uint32_t base = s >= 3 ? s - 3 : 0;
  VoxelAddress a;
  a.bt = {x >> (base + bx), y >> (base + by), z >> (base + bz)};
  const uint32_t lx = uint32_t(x >> level) & ((1u << bx) - 1), ly = uint32_t(y >> level) & ((1u << by) - 1),
                 lz = uint32_t(z >> level) & ((1u << bz) - 1);
  a.element = MortonIndex(lx, ly, lz);
  return a;
}

namespace {

// The thread's slot of the accessor with its handle bound to the BT; the
// slot's peek still describes the BT it was taken of when that is the BT asked for.
template <typename TSlot, typename THandle, typename TRecent, typename TMap>
TSlot& BindSlot(const LayerLod& lod, const BtKey& bt, TRecent& recent, TMap& map)
{
  TSlot* slot = recent.Find(&lod);
  if (!slot) {
    std::shared_ptr<TSlot>& owned = map[&lod];
    if (!owned) owned = std::make_shared<TSlot>();
    slot = owned.get();
    recent.Remember(&lod, slot);
    if (!slot->mHandle) {
      auto* h = new THandle;
      if constexpr (std::is_same_v<THandle, BtHandle>)
        lod.GetBtForWrite(*h, bt);
      else
        lod.GetBt(*h, bt);
      slot->mHandle = h;
      slot->mPeeked = false;
      const_cast<LayerLod&>(lod).RegisterSlot(owned);
      return *slot;
    }
  }
  if (!(slot->mKey == bt)) slot->mPeeked = false;
  slot->mHandle->MoveTo(bt);
  return *slot;
}

BtHandleSlot& BindWriter(const LayerLod& lod, const BtKey& bt)
{
  return BindSlot<BtHandleSlot, BtHandle>(lod, bt, tRecentWriters, tWriters);
}

ReadBtHandleSlot& BindReader(const LayerLod& lod, const BtKey& bt)
{
  return BindSlot<ReadBtHandleSlot, ReadBtHandle>(lod, bt, tRecentReaders, tReaders);
}

// The peek of the slot when it is of the BT and still current.
template <typename TSlot>
const BtPeek* CurrentPeek(const TSlot* slot, const BtKey& bt)
{
  if (!slot || !slot->mPeeked || !(slot->mKey == bt) || !slot->mPeek.IsCurrent()) return nullptr;
  return &slot->mPeek;
}

template <typename TSlot>
void Remember(TSlot& slot, const BtKey& bt, const BtPeek& peek, bool writable)
{
  slot.mKey = bt;
  slot.mPeek = peek;
  slot.mPeeked = true;
  slot.mWritable = writable;
}

// The BT's mask for reading, null when the BT is absent. A first look at a
// BT takes no hold on its node (a scattered read costs one lock, and nothing
// when the handle moves on); a second look in a row holds it, so the peek can
// be kept for the voxels that follow.
template <typename TSlot>
const uint8_t* ReadMask(TSlot& slot, const BtKey& bt)
{
  const bool again = slot.mKey == bt;
  slot.mKey = bt;
  slot.mPeeked = false;
  BtPeek peek;
  if (slot.mHandle->Peek(peek, again)) {
    if (peek.state) Remember(slot, bt, peek, false);
    return peek.mask;
  }
  return slot.mHandle->Exists() ? slot.mHandle->GetMask() : nullptr;
}

const uint8_t* WriterMask(const LayerLod& lod, const BtKey& bt)
{
  if (const BtPeek* p = CurrentPeek(tRecentWriters.Find(&lod), bt)) return p->mask;
  return ReadMask(BindWriter(lod, bt), bt);
}

const uint8_t* ReaderMask(const LayerLod& lod, const BtKey& bt)
{
  if (const BtPeek* p = CurrentPeek(tRecentReaders.Find(&lod), bt)) return p->mask;
  return ReadMask(BindReader(lod, bt), bt);
}

} // namespace

BtHandle& VoxelWriter::GetCachedBt(const LayerLod& lod, const BtKey& bt)
{
  BtHandleSlot& slot = BindWriter(lod, bt);
  slot.mPeeked = false;
  return *slot.mHandle;
}

ReadBtHandle& VoxelReader::GetCachedBt(const LayerLod& lod, const BtKey& bt)
{
  ReadBtHandleSlot& slot = BindReader(lod, bt);
  slot.mPeeked = false;
  return *slot.mHandle;
}

namespace {

VoxelAddress Locate(const LayerLod& lod, int32_t x, int32_t y, int32_t z, uint32_t e)
{
  return LocateVoxel(x, y, z, lod.GetLevel(), lod.GetBtEdgeExponent(), e);
}

} // namespace

bool VoxelReader::IsVoxelSet(const LayerLod& lod, int32_t x, int32_t y, int32_t z)
{
  const VoxelAddress a = Locate(lod, x, y, z, 0);
  const uint8_t* m = WriterMask(lod, a.bt);
  return m && ((m[a.element >> 3] >> (a.element & 7)) & 1);
}

int32_t VoxelWriter::SetVoxel(const LayerLod& lod, int32_t x, int32_t y, int32_t z)
{
  const VoxelAddress a = Locate(lod, x, y, z, 0);
  const uint32_t byte = a.element >> 3;
  const uint8_t bit = uint8_t(1u << (a.element & 7));
  BtHandleSlot* recent = tRecentWriters.Find(&lod);
  if (const BtPeek* p = CurrentPeek(recent, a.bt)) {
    // A set bit needs no copy-on-write and no modified mark.
    if (p->mask && (p->mask[byte] & bit)) return 0;
    if (recent->mWritable) {
      const_cast<uint8_t*>(p->mask)[byte] |= bit;
      return 0;
    }
  }
  BtHandleSlot& slot = BindWriter(lod, a.bt);
  slot.mKey = a.bt;
  slot.mPeeked = false;
  // A write is likely, so the node is held from the first look.
  BtPeek peek;
  const bool kept = slot.mHandle->Peek(peek, true) && peek.state;
  const uint8_t* current = kept ? peek.mask : slot.mHandle->Exists() ? slot.mHandle->GetMask() : nullptr;
  if (current && (current[byte] & bit)) {
    if (kept) Remember(slot, a.bt, peek, false);
    return 0;
  }
  uint8_t* m = slot.mHandle->GetMaskForWrite();
  if (!m) return -1;
  m[byte] |= bit;
  // The node stays held, so the state word seen before still is this BT's.
  if (kept) {
    peek.mask = m;
    peek.stateSeen = *peek.state;
    Remember(slot, a.bt, peek, true);
  }
  return 0;
}

uint32_t VoxelReader::GetAttrib4(const LayerLod& lod, int32_t x, int32_t y, int32_t z, uint32_t defaultValue)
{
  const VoxelAddress a = Locate(lod, x, y, z, 2);
  const uint8_t* m = ReaderMask(lod, a.bt);
  if (!m) return defaultValue;
  const uint8_t b = m[a.element >> 1];
  return (a.element & 1) ? b >> 4 : b & 15;
}

#define KE_ATTRIB_READ(Name, T, e)                                                                       \
  T VoxelReader::Name(const LayerLod& lod, int32_t x, int32_t y, int32_t z, T defaultValue)               \
  {                                                                                                      \
    const VoxelAddress a = Locate(lod, x, y, z, e);                                                      \
    const uint8_t* m = WriterMask(lod, a.bt);                                                            \
    if (!m) return defaultValue;                                                                         \
    T v;                                                                                                 \
    std::memcpy(&v, m + a.element * sizeof(T), sizeof(T));                                               \
    return v;                                                                                            \
  }
KE_ATTRIB_READ(GetAttrib16, uint16_t, 4)
KE_ATTRIB_READ(GetAttrib32, uint32_t, 5)
KE_ATTRIB_READ(GetAttrib64, uint64_t, 6)
#undef KE_ATTRIB_READ

} // namespace ke::database
