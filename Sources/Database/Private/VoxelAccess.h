// Single-voxel reads and writes from any thread through one cached writable
// and one cached read-only handle per thread and LOD accessor, re-bound to the
// BT of each request. Also the mapping of a voxel position to its BT and to
// the element index in the BT's 64-byte block for every element width.
#pragma once

#include "BtStorage/BtStorage.h"

#include <cstdint>

namespace ke::database {

class LayerLod;

// The cell a thread's cached handle lives in; the accessor's registry shares
// it so the accessor can delete the handle when it dies. Beside the handle,
// the owning thread keeps a peek at the BT the voxel functions last bound it
// to, so voxels of the same BT skip the handle; handing the handle out
// (GetCachedBt) drops the peek, since the caller may do anything with it.
template <typename THandle>
struct TBtHandleSlot
{
  THandle* mHandle = nullptr;
  BtKey mKey{};
  bool mPeeked = false;   // mPeek is of the BT at mKey
  bool mWritable = false; // and its mask was handed out for writing through the handle
  BtPeek mPeek;
};
struct BtHandleSlot : TBtHandleSlot<BtHandle>
{
};
struct ReadBtHandleSlot : TBtHandleSlot<ReadBtHandle>
{
};

// Morton spread tables, inputs 0..63: x to bits 3i, y to 3i + 1, z to 3i + 2.
extern const uint32_t kMortonSpreadX[64];
extern const uint32_t kMortonSpreadY[64];
extern const uint32_t kMortonSpreadZ[64];

inline uint32_t MortonIndex(uint32_t x, uint32_t y, uint32_t z)
{
  return kMortonSpreadX[x & 63] + kMortonSpreadY[y & 63] + kMortonSpreadZ[z & 63];
}

// Where a voxel's element of 2^exponent bits lies, in a LOD of level l and BT
// edge exponent s.
struct VoxelAddress
{
  BtKey bt;
  uint32_t element;
};
VoxelAddress LocateVoxel(int32_t x, int32_t y, int32_t z, uint32_t level, uint32_t btEdgeExponent,
                         uint32_t elementExponent);

namespace VoxelWriter {
// The thread's writable handle of the accessor, bound to the BT.
BtHandle& GetCachedBt(const LayerLod& lod, const BtKey& bt);
// Sets the occupancy bit; 0, or -1 when the position cannot hold a BT.
int32_t SetVoxel(const LayerLod& lod, int32_t x, int32_t y, int32_t z);
} // namespace VoxelWriter

namespace VoxelReader {
ReadBtHandle& GetCachedBt(const LayerLod& lod, const BtKey& bt);
bool IsVoxelSet(const LayerLod& lod, int32_t x, int32_t y, int32_t z);
uint32_t GetAttrib4(const LayerLod& lod, int32_t x, int32_t y, int32_t z, uint32_t defaultValue);
uint16_t GetAttrib16(const LayerLod& lod, int32_t x, int32_t y, int32_t z, uint16_t defaultValue);
uint32_t GetAttrib32(const LayerLod& lod, int32_t x, int32_t y, int32_t z, uint32_t defaultValue);
uint64_t GetAttrib64(const LayerLod& lod, int32_t x, int32_t y, int32_t z, uint64_t defaultValue);
} // namespace VoxelReader

} // namespace ke::database
