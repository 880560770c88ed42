// Small records of the voxel streaming layer: the record that ties received
// geometry to its R-atom file and the timeline lookup in that file, the
// message record pool's block access and release, and the reset of the record
// the streaming side keeps for each client.
#pragma once

#include "LegacyGraphics/LegacyBitmap.h"

#include "Core/Math/Vector.h"

#include <cstdint>
#include <vector>

namespace KERendVolume {
struct _StreamRec;
}

// Received geometry and the R-atom file it goes to (null when no file has the id).
struct KmStreamGeomRec
{
  KERendVolume::_StreamRec* file = nullptr;
  void* user = nullptr;
  uint64_t timestamp = 0;
};

// Fills the record from the process-wide R-atom manager's file of that id.
void KmStreamGeomRecord(KmStreamGeomRec& out, int32_t fileId, void* user, uint64_t timestamp);

// The index of the timeline at the position and level in the record's file:
// without create the position lookup, with create the timeline manager's
// get-or-create (a made timeline has room for one state); -1 when absent, when
// it cannot be made, without a file, or
// for a level beyond the position index's 64 levels.
int32_t KmStreamGeomTimeline(const KmStreamGeomRec& record, const TVector3<int>& position, uint32_t level,
                             bool create);

// The streaming layer's message record pool: message records in a slot table
// with a used-bit set, payloads in chains of 2048-byte blocks (u32 size, u32
// next block index, data) in one block array with a free-block list. The
// streaming side fills the tables; this part gives access and release.
struct _KmMsgRecPool
{
  static constexpr uint32_t kBlockBytes = 2048;

  // blockCount zero-filled blocks, none of them on the free list.
  explicit _KmMsgRecPool(uint32_t blockCount = 0);
  ~_KmMsgRecPool() { Release(); }
  _KmMsgRecPool(const _KmMsgRecPool&) = delete;
  _KmMsgRecPool& operator=(const _KmMsgRecPool&) = delete;

  // The block's first byte; null, with a log line, for an index at or above
  // the block count (block indices travel in chains a peer's frames fed).
  uint8_t* GetBlock(uint32_t index);
  // Zeroes the blocks before they go, so no payload outlives the pool, and
  // frees every table; the pool is then empty. The destructor runs it.
  void Release();

  uint32_t mBlockCount = 0;
  uint8_t* mBlocks = nullptr;
  uint32_t mFreeBlockCount = 0;
  int32_t mFreeBlockHead = -1;
  std::vector<uint8_t> mRecords; // laid out by the streaming side
  std::vector<uint32_t> mRecordUsed;
  std::vector<uint32_t> mFurther;
};

// The record the streaming side keeps for each client, as far as its reset goes.
struct KmStreamClientRec
{
  struct Entry
  {
    Bitmap<uint32_t> bitmaps[2];
    double value = 0.0;
    int64_t stamp = 0;
  };

  std::vector<uint8_t> buffers[3];
  double value = 0.0;
  int64_t stamp = 0;
  Entry entries[16];

  KmStreamClientRec() = default;
  KmStreamClientRec(const KmStreamClientRec&) = delete;
  KmStreamClientRec& operator=(const KmStreamClientRec&) = delete;
  ~KmStreamClientRec();
};

// Frees the buffers and the bitmaps' pixels and zeroes the values, member by
// member: the record holds objects with destructors, which a byte fill would
// leave pointing at freed memory or leak.
void KmStreamClientRecReset(KmStreamClientRec& record);
