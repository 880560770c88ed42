// The store between the network thread that receives voxel stream frames and
// the frame thread that consumes them: a fixed budget of 2048-byte chunks for
// the bytes, a table of message records, and the buffer a frame is read into.
// It takes no lock: every caller holds the streaming object's message lock.
#pragma once

#include "km_t/tArray.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kmstreaming {

// The streaming layer's growable buffer: 64-bit elements, 2 MiB steps.
using StreamBuffer = _tNonShrinkingBuffer<uint64_t, 262144, uint64_t>;
// Every streaming buffer warns above this size.
inline constexpr uint64_t kStreamBufferWarnBytes = 20000000;

struct MemoryEntry
{
  std::string name;
  uint64_t bytes = 0;
  uint64_t counters[2] = {1, 1};
};

class MessageLoader
{
public:
  static constexpr uint32_t kChunkBytes = 2048;
  static constexpr uint32_t kChunkPayload = 2040;
  static constexpr uint32_t kRecordGrowth = 512;

  struct Record
  {
    int64_t senderId = -1; // -2: the server, as a client sees it
    int32_t reserved0 = -2;
    uint32_t loadArg = 0; // the message-index test's result
    uint64_t arrival = 0;
    uint64_t arrivalTime = ~uint64_t(0);
    int32_t firstChunk = -1;
    uint64_t payloadSize = 0;
    uint64_t accounted = 0; // set once the flow control has seen the frame
    double times[8] = {-1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0};
  };
  static_assert(sizeof(Record) == 120);

  // capacity / 2048 chunks.
  explicit MessageLoader(uint64_t capacityBytes = 0);
  ~MessageLoader();
  MessageLoader(const MessageLoader&) = delete;
  MessageLoader& operator=(const MessageLoader&) = delete;

  // At least count free chunks; the number created, 0 when enough were free,
  // -1 when memory runs out.
  int64_t ReserveChunks(uint32_t count);
  // The record index, or -1 when refused.
  int32_t LoadMessageFromNetLayer(uint64_t arrival, int64_t senderId, const void* bytes, uint64_t size,
                                  const double times[8], uint64_t arrivalTime, uint32_t loadArg);
  // The same with a cap on the chunks one sender may hold at once: a sender past its
  // share is refused while the others keep theirs. 0 is no cap.
  int32_t LoadSenderMessage(uint64_t arrival, int64_t senderId, const void* bytes, uint64_t size,
                            const double times[8], uint64_t arrivalTime, uint32_t loadArg, uint32_t shareChunks);
  // Chunks a payload of this size takes.
  static uint32_t ChunksFor(uint64_t size)
  {
    return uint32_t(std::min<uint64_t>((size + kChunkPayload - 1) / kChunkPayload, UINT32_MAX));
  }
  // Chunks held by the stored frames of one sender.
  uint32_t SenderChunks(int64_t senderId) const;
  // Copies the frame (dest holds the payload size) and frees it with release.
  // false for an index that holds no record.
  bool ReadPayload(int32_t recordIdx, void* dest, bool release, int64_t* senderId = nullptr);
  bool Release(int32_t recordIdx);
  // The first bytes of a stored frame (at most one chunk's); false for an index that holds no record.
  bool PeekHeader(int32_t recordIdx, void* dest, uint32_t bytes) const;
  // Frees every stored record.
  void ReleaseAll();
  uint64_t GetMemoryUsage(std::vector<MemoryEntry>* list) const;

  // null for an index that holds no record.
  const Record* GetRecord(int32_t recordIdx) const;
  Record* GetRecord(int32_t recordIdx);
  uint32_t FreeChunks() const { return mFreeChunks; }
  uint32_t CreatedChunks() const { return mChunksCreated; }
  int32_t FreeChunkHead() const { return mFreeChunkHead; }
  uint32_t RecordsInUse() const { return mRecordsInUse; }
  uint32_t RecordHighWater() const { return mRecordsUsed; }
  int32_t FreeRecordHead() const { return mFreeRecordHead; }
  int32_t NextChunk(int32_t chunk) const;
  // Sets the heads of the free lists as given: the refusal of a corrupt list is tested.
  void CorruptFreeListsForTest(int32_t chunkHead, int32_t recordHead);

  bool mLoaderFull = false; // set when a refusal is reported; the client frame clears it
  StreamBuffer upsz_buff;

private:
  struct ChunkHead
  {
    uint32_t used;
    int32_t next;
  };
  ChunkHead* Chunk(int32_t i) const { return reinterpret_cast<ChunkHead*>(mChunks + size_t(i) * kChunkBytes); }
  bool IsUsed(int32_t recordIdx) const;
  int32_t TakeRecord();
  void FreeRecord(int32_t recordIdx);
  void FreeChain(int32_t chunk);
  void ReportRefusal(uint64_t size);

  // chunk_man
  uint32_t mChunksAllocated = 0;
  uint32_t mChunksCreated = 0;
  uint8_t* mChunks = nullptr;
  uint32_t mFreeChunks = 0;
  int32_t mFreeChunkHead = -1;
  // msg_man
  std::vector<Record> mRecords;
  uint32_t mRecordsUsed = 0;
  std::vector<uint32_t> mMask;
  int32_t mFreeRecordHead = -1;
  uint32_t mRecordsInUse = 0;
  std::unordered_map<int64_t, uint32_t> mSenderChunks;
  // Refusal reports come at growing gaps: count x 0.3 s after the last one.
  uint32_t mReportCount = 1;
  std::chrono::steady_clock::time_point mLastReport{};
  bool mReportedOnce = false;
};

} // namespace kmstreaming
