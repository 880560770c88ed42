/*
 * Ties received geometry to an R-atom file and finds or makes its timelines, hands out blocks of
 * the message pool, and resets client records. A geometry record must be filled first, since the
 * timeline lookup works on the file pointer stored in it. Release and the client reset leave their
 * objects empty and can be run again, which lets the destructors call them at any time.
 */
#include "KmStreamRecords.h"

#include "kmRendScene/kmRendVolumeVideo.h"

#include "Core/Log/Log.h"

#include <cstring>
#include <new>

void KmStreamGeomRecord(KmStreamGeomRec& out, int32_t fileId, void* user, uint64_t timestamp)
{
  out.file = KERendVolume::RAtomManager().GetFileRec(fileId);
  out.user = user;
  out.timestamp = timestamp;
}

int32_t KmStreamGeomTimeline(const KmStreamGeomRec& record, const TVector3<int>& position, uint32_t level,
                             bool create)
{
  if (!record.file) return -1;
  // The position index keeps 64 levels; a larger level would alias a smaller one.
  if (level > 63) {
    KE_LOG_ERROR("KmStreamGeomTimeline: level out of range ({})", level);
    return -1;
  }
  KERendVolume::_RAtomTimelineMan& timelines = record.file->timelines;
  if (!create) return timelines.hash.Find(position.x, position.y, position.z, int32_t(level));
  // Room for the state the caller stores next.
  return timelines.GetOrAlloc(position.x, position.y, position.z, int8_t(level), 1);
}

_KmMsgRecPool::_KmMsgRecPool(uint32_t blockCount)
{
  if (blockCount == 0) return;
  // The size is computed as size_t because 2097152 blocks of 2048 bytes would already wrap a
  // 32-bit product to 0.
  mBlocks = new uint8_t[size_t(blockCount) * kBlockBytes]();
  mBlockCount = blockCount;
}

void _KmMsgRecPool::Release()
{
  if (mBlocks) std::memset(mBlocks, 0, size_t(mBlockCount) * kBlockBytes);
  delete[] mBlocks;
  mBlocks = nullptr;
  mBlockCount = 0;
  mFreeBlockCount = 0;
  mFreeBlockHead = -1;
  // Swapping with an empty vector gives the memory back, while clear would keep the capacity.
  std::vector<uint8_t>().swap(mRecords);
  std::vector<uint32_t>().swap(mRecordUsed);
  std::vector<uint32_t>().swap(mFurther);
}

uint8_t* _KmMsgRecPool::GetBlock(uint32_t index)
{
  // An empty pool has a count of 0, so this refuses every index before the null array is used.
  if (index >= mBlockCount) {
    KE_LOG_ERROR("_KmMsgRecPool::GetBlock: block index out of range ({})", index);
    return nullptr;
  }
  return mBlocks + size_t(index) * kBlockBytes;
}

KmStreamClientRec::~KmStreamClientRec() { KmStreamClientRecReset(*this); }

void KmStreamClientRecReset(KmStreamClientRec& record)
{
  for (std::vector<uint8_t>& buffer : record.buffers) std::vector<uint8_t>().swap(buffer);
  record.value = 0.0;
  record.stamp = 0;
  for (KmStreamClientRec::Entry& entry : record.entries) {
    for (Bitmap<uint32_t>& bitmap : entry.bitmaps) bitmap.Create(0, 0, true, nullptr);
    entry.value = 0.0;
    entry.stamp = 0;
  }
}
