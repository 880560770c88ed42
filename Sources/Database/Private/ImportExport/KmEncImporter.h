// The ".km" block reader: serves the record stream to the scene parser as one
// byte stream (Read), whether the bytes stand plain in the file or come from
// data blocks, which it reads ahead and decodes on the long-task pool, in
// file order. Every block header is checked against the bytes left in the
// file and the decoded-size cap before anything is sized by it.
#pragma once

#include "KmSceneFormat.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

struct ZSTD_DCtx_s;

namespace ke {
class ThreadPool;
}

namespace ke::database {

class KmEncImporter : public IKmRecordSource
{
public:
  static constexpr uint32_t kMaxSlots = 32;
  static constexpr size_t kReadBufferSize = 524288;
  // Decoded bytes waiting in read-ahead slots, in blocks at the cap; more
  // blocks wait their turn. With the current block the reader holds at most
  // nine capped blocks, however many threads decode.
  static constexpr uint64_t kReadAheadBudget = 8 * kKmMaxDecodedBlockSize;
  // Slot buffers up to this size stay allocated for the next block.
  static constexpr uint64_t kKeptBufferSize = kKmMaxDecodedBlockSize;

  // pool null: the platform's long-task pool. Its thread count sizes the
  // slots (at least one, at most 32); with one slot decoding runs inline.
  explicit KmEncImporter(ke::ThreadPool* pool = nullptr, size_t readBufferSize = kReadBufferSize);
  ~KmEncImporter() override;
  KmEncImporter(const KmEncImporter&) = delete;
  KmEncImporter& operator=(const KmEncImporter&) = delete;

  // Takes the file (closed by the caller); its size bounds every block.
  void SetFile(FILE* file);
  int32_t Read(void* destination, uint64_t size) override;
  // The next size stream bytes in place when they stand together in the
  // current block or the read buffer, else null. Skip consumes them; they stay
  // valid until the next Read or NextBlock, which moves on from a block Skip
  // has used up.
  const uint8_t* Peek(uint64_t size)
  {
    if (mCurrent >= 0) {
      const Slot& s = mSlots[mCurrent];
      return s.decodedSize - s.readPos >= size ? s.decoded.get() + s.readPos : nullptr;
    }
    return mFilled - mPos >= size ? mBuffer.data() + mPos : nullptr;
  }
  void Skip(uint64_t size)
  {
    mServed += size;
    if (mCurrent < 0) mPos += size_t(size);
    else mSlots[mCurrent].readPos += size;
  }
  int32_t NextBlock(uint32_t tag);
  int32_t ReadDecodeDataBlocksAhead(uint32_t tag);
  int32_t DecodeDataBlock(uint32_t slot);
  uint32_t GetSlotCount() const { return mSlotCount; }
  bool InBlock() const { return mCurrent >= 0; }

  struct Statistics
  {
    uint64_t served = 0, fileBytes = 0, readOps = 0, readTimeUs = 0, compressedBlocks = 0, rawBlocks = 0;
    uint64_t decodedBytes = 0, decodeTimeUs = 0, failedDecodes = 0;
  };
  Statistics GetStatistics() const;

protected:
  struct Slot
  {
    uint32_t state = 0; // 0 free, 1 loaded, 2 queued, 3 decoded
    uint32_t encoding = 0;
    uint64_t sequence = ~0ull;
    uint64_t expectedSize = ~0ull;
    float decodeTimeUs = 0;
    int32_t result = -1;
    std::future<int32_t> task;
    std::vector<uint8_t> encoded;
    std::unique_ptr<uint8_t[]> decoded;
    uint64_t decodedCapacity = 0, decodedSize = 0, readPos = 0;
    ZSTD_DCtx_s* zstd = nullptr;
    std::string error; // set by the decode task, printed by the reader
  };

  uint64_t FileBytesLeft() const;
  // Refills the read buffer so that at least want bytes are buffered (or the file ends).
  bool Fill(size_t want);
  int32_t ReadPlain(void* destination, uint64_t size);
  int32_t LoadBlock(uint32_t slot, uint32_t tag);
  int32_t TakeNextDecoded();
  void FreeSlot(uint32_t slot);

  FILE* mFile = nullptr;
  uint64_t mFileSize = 0;
  std::vector<uint8_t> mBuffer;
  size_t mFilled = 0, mPos = 0;
  uint32_t mSlotCount = 1;
  std::unique_ptr<Slot[]> mSlots;
  std::vector<uint32_t> mFree;
  std::deque<uint32_t> mLoaded;
  int32_t mCurrent = -1;
  uint64_t mSequence = 0;
  uint64_t mInFlight = 0;
  ke::ThreadPool* mPool = nullptr;

  uint64_t mServed = 0, mFileBytes = 0, mReadOps = 0, mReadTimeUs = 0, mCompressed = 0, mRaw = 0;
  std::atomic<uint64_t> mDecodedBytes{0}, mDecodeTimeUs{0}, mFailedDecodes{0};
};

} // namespace ke::database
