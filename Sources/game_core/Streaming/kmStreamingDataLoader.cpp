/*
 * Stores received messages in fixed-size chunks cut from one block, with a table of records
 * describing them. A load takes a free record, copies the payload into a chain of free chunks and
 * returns the record's index, which later reads and releases use. Free chunks and free records
 * each form a linked list threaded through their own unused fields, so those fields mean something
 * else once the item is in use. Links are indices rather than pointers, which lets both stores
 * move when they grow. A per-sender chunk tally is kept in step on load and free. No method here
 * takes a lock.
 */
#include "kmStreamingDataLoader.h"

#include "Core/Log/Log.h"
#include "Core/Log/ProgrammerError.h"
#include "LegacyGraphics/KmCapacity.h"
#include "km_t/TLogStream.h"

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace kmstreaming {

MessageLoader::MessageLoader(uint64_t capacityBytes)
{
  // Rounds down to whole chunks. A capacity below one chunk reserves nothing, and loads that carry
  // bytes are then refused until ReserveChunks is called.
  const uint64_t chunks = capacityBytes / kChunkBytes;
  if (chunks) ReserveChunks(uint32_t(std::min<uint64_t>(chunks, INT32_MAX)));
}

MessageLoader::~MessageLoader()
{
  if (mChunks) {
    std::memset(mChunks, 0, size_t(mChunksAllocated) * kChunkBytes);
    std::free(mChunks);
  }
  std::fill(mRecords.begin(), mRecords.end(), Record());
}

// Raises the number of free chunks to at least count; it does not add count more. With 50 chunks
// created and 30 free, asking for 100 makes 70 new ones, for 120 created. Returns the number
// added, 0 if enough were free, or -1 with nothing changed.
int64_t MessageLoader::ReserveChunks(uint32_t count)
{
  if (mFreeChunks >= count) return 0;
  const uint64_t missing = count - mFreeChunks;
  const uint64_t need = uint64_t(mChunksCreated) + missing;
  // Chunk indices travel as i32.
  if (need > uint64_t(INT32_MAX)) return -1;
  if (need > mChunksAllocated) {
    const int64_t rounded = std::min<int64_t>(KmRoundUpCapacity(int64_t(need)), INT32_MAX);
    auto* fresh = static_cast<uint8_t*>(std::calloc(size_t(rounded), kChunkBytes));
    if (!fresh) return -1;
    // The block is copied whole and keeps its indices, so chains and the free list stay valid, but
    // any ChunkHead pointer taken earlier dangles.
    if (mChunks) {
      std::memcpy(fresh, mChunks, size_t(mChunksAllocated) * kChunkBytes);
      std::memset(mChunks, 0, size_t(mChunksAllocated) * kChunkBytes);
      std::free(mChunks);
    }
    mChunks = fresh;
    mChunksAllocated = uint32_t(rounded);
  }
  for (uint64_t k = 0; k < missing; ++k) {
    const int32_t i = int32_t(mChunksCreated++);
    ChunkHead* c = Chunk(i);
    c->used = uint32_t(mFreeChunkHead); // a free chunk's first word links the list
    c->next = -1;
    mFreeChunkHead = i;
    ++mFreeChunks;
  }
  return int64_t(missing);
}

bool MessageLoader::IsUsed(int32_t i) const
{
  // The range test must come first, since it keeps the mask lookup inside the vector. Record 37 is
  // bit 5 of word 1.
  return i >= 0 && uint32_t(i) < mRecordsUsed && (mMask[size_t(i) / 32] >> (uint32_t(i) % 32) & 1u);
}

// Pops the head of the free record list, growing the table when the list is empty. Growth may move
// mRecords, so record pointers and references do not survive it.
int32_t MessageLoader::TakeRecord()
{
  if (mFreeRecordHead < 0) {
    const size_t old = mRecords.size();
    if (old + kRecordGrowth > size_t(INT32_MAX)) return -1;
    mRecords.resize(old + kRecordGrowth);
    const size_t words = (mRecords.size() + 31) / 32;
    // Mask words are allocated in multiples of 16: 600 records need 19 words and get 32.
    mMask.resize((words + 15) / 16 * 16, 0u);
    // A free record keeps the index of the next free one in senderId, and -1 ends the list.
    for (size_t i = mRecordsUsed; i < mRecords.size(); ++i)
      mRecords[i].senderId = i + 1 < mRecords.size() ? int64_t(i + 1) : -1;
    mFreeRecordHead = int32_t(mRecordsUsed);
  }
  const int32_t i = mFreeRecordHead;
  // A head past the table, or on a record in use, is a broken list: nothing is taken.
  if (size_t(i) >= mRecords.size() || IsUsed(i)) {
    KE_LOG_ERROR("MessageLoader::TakeRecord: the free record list is corrupt (head {} of {} records)", i,
                 mRecords.size());
    // The records past the high-water mark were never used: the next take starts there.
    mFreeRecordHead = -1;
    return -1;
  }
  const int64_t next = mRecords[size_t(i)].senderId;
  // The link is checked before it becomes the head, so a bad value is not carried into the next
  // take.
  if (next < -1 || next >= int64_t(mRecords.size())) {
    KE_LOG_ERROR("MessageLoader::TakeRecord: the free record list is corrupt (record {} links to {})", i, next);
    mFreeRecordHead = -1;
    return -1;
  }
  mFreeRecordHead = int32_t(next);
  mMask[size_t(i) / 32] |= 1u << (uint32_t(i) % 32);
  if (uint32_t(i) + 1 > mRecordsUsed) mRecordsUsed = uint32_t(i) + 1;
  ++mRecordsInUse;
  // Wipes the list link out of senderId along with whatever the previous message left behind.
  mRecords[size_t(i)] = Record();
  return i;
}

void MessageLoader::FreeChain(int32_t chunk)
{
  // A chain cannot be longer than the chunks created, so this bound ends the walk even if the
  // links form a loop.
  uint32_t guard = mChunksCreated;
  while (chunk >= 0 && uint32_t(chunk) < mChunksCreated && guard-- > 0) {
    ChunkHead* c = Chunk(chunk);
    const int32_t next = c->next;
    c->used = uint32_t(mFreeChunkHead);
    c->next = -1;
    mFreeChunkHead = chunk;
    ++mFreeChunks;
    chunk = next;
  }
}

// The caller must have checked that i is in use. The sender's tally has to be settled first,
// because it needs senderId and payloadSize, which are overwritten further down.
void MessageLoader::FreeRecord(int32_t i)
{
  Record& r = mRecords[size_t(i)];
  if (auto it = mSenderChunks.find(r.senderId); it != mSenderChunks.end()) {
    const uint32_t held = ChunksFor(r.payloadSize);
    // A sender's entry goes once nothing is left, and the comparison also keeps the unsigned
    // subtraction from wrapping.
    if (it->second <= held)
      mSenderChunks.erase(it);
    else
      it->second -= held;
  }
  FreeChain(r.firstChunk);
  r.firstChunk = -1;
  r.payloadSize = 0;
  mMask[size_t(i) / 32] &= ~(1u << (uint32_t(i) % 32));
  --mRecordsInUse;
  r.senderId = mFreeRecordHead;
  mFreeRecordHead = i;
}

// Replaces only the list heads and leaves the counts alone, so the next load runs into the
// corruption checks.
void MessageLoader::CorruptFreeListsForTest(int32_t chunkHead, int32_t recordHead)
{
  mFreeChunkHead = chunkHead;
  mFreeRecordHead = recordHead;
}

void MessageLoader::ReportRefusal(uint64_t size)
{
  const auto now = std::chrono::steady_clock::now();
  const double since = std::chrono::duration<double>(now - mLastReport).count();
  // The wait between reports grows by 0.3 seconds with each one: after ten reports, the next needs
  // at least 3 seconds of quiet.
  if (mReportedOnce && since < mReportCount * 0.3) return;
  const std::string text = fmt::format(
      "Not enough space available to load message (size={}) to MessageLoader!\nAvailable capacity: {} chunks\nUsed "
      "capacity: {} chunks\nTotal capacity: {} chunks\nMax data in chunk: {} bytes\nMessages loaded: {}\nMessages "
      "capacity: {}",
      size, mFreeChunks, mChunksCreated - mFreeChunks, mChunksCreated, kChunkPayload, mRecordsInUse, mRecordsUsed);
  KE_LOG_ERROR("{}", text);
  gLog << "Error: " << text.c_str() << "\n";
  mLastReport = now;
  mReportedOnce = true;
  ++mReportCount;
  mLoaderFull = true;
}

uint32_t MessageLoader::SenderChunks(int64_t senderId) const
{
  const auto it = mSenderChunks.find(senderId);
  return it == mSenderChunks.end() ? 0 : it->second;
}

int32_t MessageLoader::LoadSenderMessage(uint64_t arrival, int64_t senderId, const void* bytes, uint64_t size,
                                         const double times[8], uint64_t arrivalTime, uint32_t loadArg,
                                         uint32_t shareChunks)
{
  // A share of 0 means no limit per sender. With a share of 10 and 8 chunks held, a message
  // needing 2 fits and one needing 3 is refused.
  if (shareChunks && uint64_t(SenderChunks(senderId)) + ChunksFor(size) > shareChunks) {
    ReportRefusal(size);
    return -1;
  }
  return LoadMessageFromNetLayer(arrival, senderId, bytes, size, times, arrivalTime, loadArg);
}

int32_t MessageLoader::LoadMessageFromNetLayer(uint64_t arrival, int64_t senderId, const void* bytes, uint64_t size,
                                               const double times[8], uint64_t arrivalTime, uint32_t loadArg)
{
  // Loading never grows the chunk storage, so the whole message must fit in the free chunks up
  // front. An empty message may come with null bytes and still takes a record.
  if (size > uint64_t(mFreeChunks) * kChunkPayload || (size && !bytes)) {
    ReportRefusal(size);
    return -1;
  }
  const int32_t idx = TakeRecord();
  if (!IsUsed(idx)) {
    KE_LOG_CRITICAL("MessageLoader::LoadMessageFromNetLayer: Failed to create message record as loader is out of "
                    "resources - was the client stalling for too long while receiving too many messages from server? "
                    "This is a critical error, must stop execution here.");
    return -1;
  }
  Record& r = mRecords[size_t(idx)];
  r.senderId = senderId;
  r.arrival = arrival;
  r.payloadSize = size;
  if (times) std::memcpy(r.times, times, sizeof(r.times));
  r.arrivalTime = arrivalTime;
  r.loadArg = loadArg;
  // Counted before the copy: a failed copy frees the record, which takes the count back.
  if (size) mSenderChunks[senderId] += ChunksFor(size);
  const auto* src = static_cast<const uint8_t*>(bytes);
  uint64_t left = size;
  int32_t prev = -1;
  while (left) {
    if (mFreeChunkHead < 0) {
      // The size was checked against the free count above: an empty list here means the count lies.
      KE_PROGRAMMER_ERROR("MessageLoader::LoadMessageFromNetLayer: the free chunk list ended with {} chunks counted free",
                          mFreeChunks);
      FreeRecord(idx);
      return -1;
    }
    const int32_t c = mFreeChunkHead;
    if (uint32_t(c) >= mChunksCreated) {
      // A link past the chunks made would be read and written outside the storage.
      KE_LOG_ERROR("MessageLoader::LoadMessageFromNetLayer: the free chunk list is corrupt (chunk {} of {}); the "
                   "message (size={}) is refused",
                   c, mChunksCreated, size);
      // The list is dropped before the record is freed, so the chunks this message already took
      // start a new list and are counted from zero.
      mFreeChunkHead = -1;
      mFreeChunks = 0;
      FreeRecord(idx);
      return -1;
    }
    ChunkHead* head = Chunk(c);
    // The link must be read before the same word is overwritten with the byte count.
    mFreeChunkHead = int32_t(head->used);
    --mFreeChunks;
    const uint32_t n = uint32_t(std::min<uint64_t>(left, kChunkPayload));
    std::memcpy(reinterpret_cast<uint8_t*>(head) + 8, src, n);
    head->used = n;
    // Ending the chain at every step keeps a half-loaded message valid for FreeRecord on the
    // failure paths.
    head->next = -1;
    if (prev < 0)
      r.firstChunk = c;
    else
      Chunk(prev)->next = c;
    prev = c;
    src += n;
    left -= n;
  }
  return idx;
}

// The destination must have room for the record's payloadSize bytes; no size is passed in to check
// against.
bool MessageLoader::ReadPayload(int32_t recordIdx, void* dest, bool release, int64_t* senderId)
{
  if (!IsUsed(recordIdx)) return false;
  Record& r = mRecords[size_t(recordIdx)];
  auto* out = static_cast<uint8_t*>(dest);
  uint64_t left = r.payloadSize;
  int32_t c = r.firstChunk;
  while (c >= 0 && uint32_t(c) < mChunksCreated && left) {
    const ChunkHead* head = Chunk(c);
    const uint32_t n = uint32_t(std::min<uint64_t>(head->used, left));
    std::memcpy(out, reinterpret_cast<const uint8_t*>(head) + 8, n);
    out += n;
    left -= n;
    c = head->next;
  }
  // Must be read before the release, which turns senderId into a free list link.
  if (senderId) *senderId = r.senderId;
  if (release) FreeRecord(recordIdx);
  return true;
}

bool MessageLoader::PeekHeader(int32_t recordIdx, void* dest, uint32_t bytes) const
{
  if (!IsUsed(recordIdx)) return false;
  const Record& r = mRecords[size_t(recordIdx)];
  // Only the first chunk is read, so the request must fit in one chunk's payload. A shorter
  // message fails without a partial copy.
  if (r.payloadSize < bytes || bytes > kChunkPayload || r.firstChunk < 0 || uint32_t(r.firstChunk) >= mChunksCreated)
    return false;
  std::memcpy(dest, reinterpret_cast<const uint8_t*>(Chunk(r.firstChunk)) + 8, bytes);
  return true;
}

bool MessageLoader::Release(int32_t recordIdx)
{
  // A second release of the same index is refused, which keeps the record from entering the free
  // list twice. Once the index has been handed out again, it names the new message.
  if (!IsUsed(recordIdx)) return false;
  FreeRecord(recordIdx);
  return true;
}

void MessageLoader::ReleaseAll()
{
  // mRecordsUsed is a high-water mark that freeing does not lower, so the loop bound holds while
  // records are released.
  for (uint32_t i = 0; i < mRecordsUsed; ++i)
    if (IsUsed(int32_t(i))) FreeRecord(int32_t(i));
}

const MessageLoader::Record* MessageLoader::GetRecord(int32_t i) const
{
  // The pointer goes into the record table and is good only until a load makes that table grow.
  return IsUsed(i) ? &mRecords[size_t(i)] : nullptr;
}
MessageLoader::Record* MessageLoader::GetRecord(int32_t i) { return IsUsed(i) ? &mRecords[size_t(i)] : nullptr; }

int32_t MessageLoader::NextChunk(int32_t chunk) const
{
  // Gives -1 both at the end of a chain and for an index out of range, so a walk from a record's
  // firstChunk stops in either case.
  return chunk >= 0 && uint32_t(chunk) < mChunksCreated ? Chunk(chunk)->next : -1;
}

// Counts storage held, whether or not messages occupy it. Entries are appended to the list, which
// may be null when only the total is wanted.
uint64_t MessageLoader::GetMemoryUsage(std::vector<MemoryEntry>* list) const
{
  const uint64_t upsz = upsz_buff.capacity * 8;
  const uint64_t chunks = uint64_t(mChunksAllocated) * kChunkBytes;
  const uint64_t msgs = uint64_t(mRecords.size()) * sizeof(Record) + uint64_t(mMask.size()) * 4;
  if (list) {
    list->push_back({"km_streaming.mMessageLoader.upsz_buff", upsz});
    list->push_back({"km_streaming.mMessageLoader.chunk_man", chunks});
    list->push_back({"km_streaming.mMessageLoader.msg_man", msgs});
  }
  return upsz + chunks + msgs;
}

} // namespace kmstreaming
