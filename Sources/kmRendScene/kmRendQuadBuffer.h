// The compiled quad buffer: bookkeeping of the GPU geometry buffers of 64-bit
// gelms. A buffer's gelm slots are cut into chunks of 1024; R-atom containers
// (the render context's _RAtomExtendedInfo records) are granted chains of
// chunks and give them back; a cache of 28 age classes decides whose chunks
// are taken back first when a buffer runs short. No GPU object is made here:
// the world driver creates the GPU buffer of the same byte budget, and the
// upload writes chunk c of buffer slot b at vertex c x 1024.
//
// Not locked: the load and upload phases and the driver's set-up use it from
// one thread at a time. Chunks, container records and buffer records come
// from element pools, so grants and releases allocate nothing once warm.
#pragma once

#include "km_t/KmSlotTable.h"
#include "kmRendGelm.h"
#include "km_t/TContLabel.h"

#include <cstdint>

namespace KERendVolume {

constexpr uint32_t kGElmsPerChunk = 1024;
constexpr uint32_t kAgeClasses = 28;
constexpr uint32_t kAttributeCount = 10;
constexpr uint32_t kActiveBuffers = 32;
constexpr uint8_t kNodeStatusInvalidated = 1;

struct _CompiledQuadChunk
{
  uint32_t word;  // bit 0 valid, bits 1-20 buffer slot, bits 21-31 gelms written
  uint32_t index; // bits 0-19: first gelm slot = index x 1024
  _CompiledQuadChunk* next;

  static uint32_t Free(uint32_t slot) { return 1u | (slot & 0xFFFFFu) << 1; }
  uint32_t BufferSlot() const { return (word >> 1) & 0xFFFFFu; }
};

struct _RAtomQuad;
struct _RAtomTransfRec;

// The GPU data of one loaded render node, in the render context's
// extended-info table (the node's vramResource is its index). The quad
// buffer bookkeeping touches its chunk chain, its content word (bits 17-22
// gchunks uploaded, 23-28 age class), its level word (bits 5-26 the 22-bit
// last-use stamp) and the status byte of the node that owns it, set to
// invalidated when its chunks are taken back so that the load phase brings
// the node's geometry back.
struct _RAtomExtendedInfo
{
  static constexpr uint32_t kTSegmsLoaded = 0x3Fu << 5;
  static constexpr uint32_t kGChunksUploaded = 0xFFFu << 11;

  uint32_t content = 0; // bits 0-4 level offset, 5-10 tsegms, 11-22 gchunks, 23-28 age class, 29-31 fade-in
  uint32_t level = 0;   // bits 0-4 node sdp, 5-26 last-use stamp
  uint32_t newestTSegm = 0; // index + 1, 0 = none; older ones chain through the tsegms
  uint16_t gelmCount = 0;
  uint16_t tsegmCount = 0;
  _RAtomQuad* quads = nullptr;
  _CompiledQuadChunk* chunks = nullptr;
  int32_t x = 0, y = 0, z = 0;
  uint8_t neighbourLinks[28] = {};
  int32_t neighbourPairs[4] = {-1, -1, -1, -1}; // light-probe links, -1 none
  _RAtomTransfRec* transform = nullptr;
  uint8_t* ownerNodeStatus = nullptr;

  uint32_t Stamp() const { return (level >> 5) & 0x3FFFFFu; }
  void SetStamp(int32_t stamp) { level = (level & ~(0x3FFFFFu << 5)) | (uint32_t(stamp) & 0x3FFFFFu) << 5; }
  uint32_t AgeClass() const { return (content >> 23) & 63u; }
  uint32_t FadeIn() const { return content >> 29; }
  void SetFadeIn(uint32_t n) { content = (content & 0x1FFFFFFFu) | (n & 7u) << 29; }
  int32_t Sdp() const { return int32_t(level & 31u); }
  // The "none" neighbour links of a freshly filled record.
  void ResetNeighbourLinks()
  {
    for (uint8_t& b : neighbourLinks) b = 0x80;
    neighbourLinks[0] = 0;
    for (int32_t& p : neighbourPairs) p = -1;
  }
};

// One chained quad record of an extended info; returned with it.
struct _RAtomQuad
{
  _RAtomQuad* next;
  uint32_t data[6];
};

// The copy of an entity's transform an extended info keeps when the entity
// is transformed.
struct _RAtomTransfRec
{
  void* poolLink;
  float matrix[16];
};

struct LRUCache
{
  struct TempGroup
  {
    struct _ContainerRec
    {
      uint32_t container;
      uint32_t chunks;
      _ContainerRec* next;
    };
    uint32_t classIndex;
    int32_t minAge, maxAge;
    _ContainerRec* first;
    uint32_t chunks;
    uint32_t records;
    uint32_t visits;
  };

  _CompiledQuadChunk* freeChunks;
  uint32_t freeCount;
  TempGroup groups[kAgeClasses];
  int32_t stamp;

  // Class ranges: class 0 up to age 0, then widths 1, 1, 2, 3, 4, 6, 8, 12 ...
  void Init();
  // The first class whose range holds age (0 when none does).
  uint32_t ClassOf(int32_t age) const;
};

struct _CompiledQuadBuffer
{
  using _PtRendVertex = KERendVolume::_PtRendVertex;

  static constexpr uint32_t kAttributeBytes[kAttributeCount] = {12, 16, 8, 8, 12, 8, 4, 4, 4, 8};
  enum : uint32_t {
    FLAG_SET_UP = 1u << 0,
    FLAG_ROUNDED = 1u << 12,
    FLAG_ALLOCATED = 1u << 13,
    FLAG_STORAGE = 1u << 14,
  };

  uint32_t slot;
  int32_t activeIndex;
  uint32_t flags;
  uint32_t capacity; // gelm slots, a multiple of 4
  uint32_t chunkCount;
  LRUCache cache;
  struct Attribute
  {
    int32_t totalBytes;
    uint32_t gpuHandle;
  } attributes[kAttributeCount];
  struct CpuArray
  {
    void* data;
    uint32_t bytes;
  } cpu[kAttributeCount];

  bool IsAllocated() const { return (flags & FLAG_ALLOCATED) != 0; }

  static int32_t SetupBuffers(_CompiledQuadBuffer& b, uint32_t slot, uint32_t mask, int64_t budget, bool round,
                              bool verbose);
  static void FreeBuffers(_CompiledQuadBuffer& b);
  static int32_t BuildChunks(_CompiledQuadBuffer& b);
  static int32_t GrantChunks(_CompiledQuadBuffer& b, KmSlotTable& containers, int32_t index, int32_t count);
  static int64_t GetTotalBytes(const _CompiledQuadBuffer& b, bool gpu, bool cpu);
  // One frame on: every later grant measures its container's age from here.
  static void AdvanceStamp(_CompiledQuadBuffer& b) { ++b.cache.stamp; }
  // Marks the container used now (the draw path and every grant).
  static void Touch(const _CompiledQuadBuffer& b, _RAtomExtendedInfo& info) { info.SetStamp(b.cache.stamp); }
};

class _CompiledQuadBufferMan
{
public:
  _CompiledQuadBufferMan() { Init(); }
  ~_CompiledQuadBufferMan();
  _CompiledQuadBufferMan(const _CompiledQuadBufferMan&) = delete;
  _CompiledQuadBufferMan& operator=(const _CompiledQuadBufferMan&) = delete;

  void Init();
  void SetDefaults();
  void Configure(uint32_t mask, bool round);
  int32_t AllocBuffers(int64_t budget, bool verbose);
  int32_t ReleaseChunks(KmSlotTable& containers, int32_t index);
  int32_t GetChunkCount(int32_t gelms) const;
  int64_t GetTotalBytes(bool gpu, bool cpu) const;
  int32_t AllocSlot(bool zero);
  uint64_t* GrowSlots();
  void UpdateActiveList();
  // Advances every allocated buffer's stamp; called once per frame.
  void AdvanceFrame();
  // The owner's tear-down: Configure(0, 0), every record back to its pool,
  // the slot table freed.
  void Release();

  // Aliases of the world driver's set-up and release.
  void SetBufferParams(uint32_t mask, bool round) { Configure(mask, round); }
  void ResetStorage() { Configure(0, false); }

  _CompiledQuadBuffer* At(uint32_t slot) const
  {
    return IsUsed(slot) ? reinterpret_cast<_CompiledQuadBuffer*>(mSlots[slot]) : nullptr;
  }
  bool IsUsed(uint32_t slot) const { return slot < mBitWords * 32u && ((mBits[slot >> 5] >> (slot & 31)) & 1u) != 0; }

  uint32_t capacity = 0, highWater = 0, bitWords = 0, usedCount = 0;
  uint32_t mask = 0;
  uint8_t round = 0;
  uint32_t active[kActiveBuffers] = {};
  uint32_t activeCount = 0;

private:
  uint64_t* mSlots = nullptr;
  uint32_t mBitWords = 0;
  uint32_t* mBits = nullptr;
  uint32_t mFreeHead = 0xFFFFFFFFu;
};

// The manager reset under the table's name.
struct _CompiledQuadBufferTable
{
  static void Reset(_CompiledQuadBufferMan& man) { man.Configure(0, false); }
};

} // namespace KERendVolume

// The transform copies' pool name in its hazard and leak lines.
template <>
struct TContLabel<KERendVolume::_RAtomTransfRec>
{
  static constexpr const char* kName = "_RAtomExtendedInfo::TransfRec";
};
