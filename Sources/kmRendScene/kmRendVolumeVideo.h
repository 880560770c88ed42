// The precompiled R-atom store: R-atom positions and the per-level position
// hash, the timelines and states of one stream, and the R-atom manager with
// its stream records and file records (files being read or written, or a
// network link). The world driver opens KEVV stream files through it, the
// renderer uses a stream record as a source and the client side keeps the
// R-atoms that arrive from the server in a stream record with a link.
//
// Threads: the manager's recursive mutex guards its table of stream records
// only; a stream record with its timelines and states is used by one thread
// at a time. Hash elements come from one pool shared by all streams, through
// per-thread caches.
#pragma once

#include "LegacyGraphics/KmCapacity.h"
#include "km_t/KmSlotTable.h"
#include "km_t/TSizedAllocator.h"
#include "km_t/tArray.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace KERendVolume {

// An R-atom position at its level (mSDP = SDP - 13), the entity it belongs
// to (65535: none, read back as -1) and a word carried for the caller.
struct _RAtomPos
{
  static constexpr uint16_t kNoEntity = 65535;

  int32_t x = -1, y = -1, z = -1;
  int8_t level = -1;
  uint16_t entityId = kNoEntity;
  uint64_t user = 0;

  _RAtomPos() = default;
  // Voxel coordinates shifted right (arithmetically) by sdp; level = sdp - 13.
  _RAtomPos(uint32_t entityId, int32_t vx, int32_t vy, int32_t vz, uint8_t sdp, uint64_t user);
  // The same, keeping the user word as it is.
  void Set(uint32_t entityId, int32_t vx, int32_t vy, int32_t vz, uint8_t sdp);

  // Stores id, or 65535 for -1. An id that does not fit is logged and stored
  // as "none" (false); the renderer never hands out such ids.
  bool SetEntityId(uint32_t id);
  uint32_t GetEntityId() const { return entityId == kNoEntity ? 0xFFFFFFFFu : entityId; }
  int32_t GetLevel() const { return level; }
  void SetLevel(uint8_t l) { level = int8_t(l); }
  bool Equals(const _RAtomPos& o) const
  {
    return x == o.x && y == o.y && z == o.z && level == o.level && GetEntityId() == o.GetEntityId();
  }
};
static_assert(sizeof(_RAtomPos) == 24);

struct _StreamRec;

// The position index of one stream: 64 chained tables, table k serving the
// levels whose value is k modulo 64, each mapping a position to a value.
struct RAtomPosHash
{
  struct HTElm
  {
    int32_t x, y, z;
    int32_t value;
    HTElm* next;
  };

  struct Table
  {
    uint32_t allocated = 0;
    uint32_t bucketCount = 0; // a power of two, 0 when empty
    HTElm** buckets = nullptr;
    uint32_t count = 0;
    uint32_t minBuckets = 16;
    uint8_t mayShrinkToZero = 1;
    uint8_t autoResize = 1;
    float growLoad = 0.8f;
    uint32_t growThreshold = 1;
    float shrinkLoad = 0.3f;
    uint32_t shrinkThreshold = 0;
  };

  Table tables[64];

  RAtomPosHash() = default;
  RAtomPosHash(const RAtomPosHash&) = delete;
  RAtomPosHash& operator=(const RAtomPosHash&) = delete;
  ~RAtomPosHash() { ClearAll(); }

  static uint32_t Hash(int32_t x, int32_t y, int32_t z)
  {
    return uint32_t(x) * 99277u + uint32_t(y) * 101209u + uint32_t(z) * 104729u;
  }
  static Table& TableOf(RAtomPosHash& h, int32_t level) { return h.tables[uint32_t(level) & 63u]; }

  // The value stored for the position, or -1.
  int32_t Find(int32_t x, int32_t y, int32_t z, int32_t level) const;
  // Inserts without looking for an equal position; false when no element or
  // bucket array can be had.
  bool Insert(int32_t x, int32_t y, int32_t z, int32_t level, int32_t value);
  // The removed value, or -1 when the position is absent.
  int32_t Remove(int32_t x, int32_t y, int32_t z, int32_t level);
  // 0, or -1 when the bucket array cannot be had (the table is unchanged).
  static int32_t Rehash(Table& t, uint32_t n);
  static void Clear(Table& t);
  void ClearAll();
};

// One state of a timeline: a time range (end exclusive) with its data.
struct _RAtomStateRec
{
  // The stored tsegm header (byte 5 the sample format, the high nibble of
  // byte 6 the storage form) and its data in memory.
  struct _TSegmData
  {
    uint8_t header[16];
    void* data; // list head (kmRendStateData.h) or, storage form 1/2, an encoded buffer

    static bool IsHeaderValid(const uint8_t header[16]);
  };
  struct _GeomData
  {
    uint8_t header[16];
    int32_t decodedSize;
    void* data;

    static bool IsHeaderValid(const uint8_t header[16], int32_t decodedSize);
  };

  int32_t begin;
  int32_t end;
  uint8_t fileIndex; // 255: none
  uint8_t loaded;
  uint8_t spareByte;
  int32_t spareInt;
  uint64_t dataOffset;
  _TSegmData tsegm;
  _GeomData geom;

  bool IsLoaded() const { return loaded == 1; }
  // The empty values: times all ones, no file, not loaded, no data.
  void SetEmpty();
};

// One position's states in begin-time order.
struct _RAtomTimeline
{
  int32_t x, y, z;
  int8_t level;
  uint32_t capacity;
  uint32_t count;
  _RAtomStateRec* states;

  // The state array after growing to hold wanted states (a wanted capacity
  // below 1 grows by the usual step), or null when it cannot grow.
  _RAtomStateRec* ReserveStates(bool zeroNew, int64_t wanted);
  // Inserts a state for the range (begin in the low 32 bits, end in the high)
  // at its place by begin time; its index, or -1.
  int32_t InsertAndGet(uint64_t range);
  // Previous, containing and next state of time t; all ones when absent.
  void FindNeighbours(int32_t t, uint32_t out[3]) const;
  // Releases every state, last to first, and frees the array.
  void ReleaseStates(_StreamRec& stream);
};

// The state index that holds time t, or -1.
int32_t FindStateAtTime(const _RAtomTimeline& timeline, int32_t t);

// The timelines of one stream in a slot array, found by position.
struct _RAtomTimelineMan
{
  static constexpr uint32_t kNoFree = 0xFFFFFFFFu;
  static constexpr uint32_t kGrowSlots = 16384;

  uint32_t capacity = 0;
  uint32_t highWater = 0;
  _RAtomTimeline* slots = nullptr;
  uint32_t bitWords = 0;
  uint32_t* bits = nullptr;
  uint32_t freeHead = kNoFree; // the free list runs through the x field of free slots
  uint32_t used = 0;
  RAtomPosHash hash;

  _RAtomTimelineMan() = default;
  _RAtomTimelineMan(const _RAtomTimelineMan&) = delete;
  _RAtomTimelineMan& operator=(const _RAtomTimelineMan&) = delete;
  ~_RAtomTimelineMan();

  bool IsUsed(uint32_t slot) const { return slot < bitWords * 32u && ((bits[slot >> 5] >> (slot & 31)) & 1u) != 0; }
  // A new timeline without states; its slot or -1.
  int32_t Alloc(int32_t x, int32_t y, int32_t z, int8_t level);
  // The timeline of the position, made when missing, with room for reserve
  // more states; its slot or -1.
  int32_t GetOrAlloc(int32_t x, int32_t y, int32_t z, int8_t level, uint32_t reserve);
  // The slot back on the free list; its hash element and states are the caller's.
  void FreeSlot(uint32_t slot);
  void ReleaseAll(_StreamRec& stream);
};

// Adds a state from a 52-byte stored state header; its index, or -1.
int32_t AddRAtomStateHeader(_StreamRec& stream, uint8_t fileIndex, _RAtomTimeline& timeline,
                            const uint8_t header[52]);
// Adds the missing parents of every timeline up to level highest; the number
// added, or -1.
int32_t _AddMissingParentTimelines(_StreamRec& stream, int32_t highest);

// Stream timing modes.
enum TimingMode : uint32_t { TIMING_FRAMES = 0, TIMING_MS = 1, TIMING_US = 2, TIMING_BY_CHANGE = 3 };

// Streaming modes of a file record.
enum : uint32_t {
  PLACEMENT_AT_START = 1,
  PLACEMENT_AT_END = 2,
  PLACEMENT_INTERLEAVED = 3,
  STREAM_READ_FILE = 16,
  STREAM_LINK = 17,
};

// Opening flags of a file record.
enum : uint32_t {
  OPEN_REWRITE = 0x1,
  OPEN_FULL_TIME_RANGES = 0x2,
  OPEN_FLAG_BIT3 = 0x8,
  OPEN_RAM_COPY = 0x100,
  OPEN_KNOWN_FLAGS = OPEN_REWRITE | OPEN_FULL_TIME_RANGES | OPEN_FLAG_BIT3 | OPEN_RAM_COPY,
};

// One file being read or written, or a link.
struct _FileRec
{
  static constexpr int kPathSize = 512;
  static constexpr int32_t kRamBlock = 65536;

  struct IOStats
  {
    uint64_t readCalls, bytesRead, bytesNotRead, blocksRead, stateHeadersRead, timelineBlocksRead, statesLoaded,
        stateDataBlocksRead;
    uint64_t writeCalls, bytesWritten, bytesNotWritten, blocksWritten, stateHeadersWritten, timelineBlocksWritten,
        stateDataWritten, stateDataBlocksWritten;
  };

  FILE* file;
  uint32_t mode;
  uint32_t timelinesState;
  uint32_t timingMode;
  uint32_t frameDurationUs;
  int32_t spare[3];
  uint8_t userByte;
  uint32_t flags; // bit 0 rewrite, bit 1 full time ranges, bit 2 opening flag bit 3
  int64_t prevPosition;
  int64_t position;
  uint32_t placement;
  int64_t timelinesOffset;
  int8_t levelOffset;
  IOStats stats;
  uint32_t ramBlockCapacity;
  uint32_t ramBlockCount;
  uint8_t** ramBlocks;
  int64_t ramSize;
  int64_t fileSize; // of a file being read, taken when its header is loaded
  char path[kPathSize];

  // The values a record has right after opening (no file, no path).
  void SetOpened();
  void SetTiming(uint32_t mode, uint32_t frameDuration)
  {
    timingMode = mode;
    frameDurationUs = frameDuration;
  }
  // Items read; from the RAM copy when there is one (reading mode).
  size_t Read(void* buffer, size_t itemSize, size_t itemCount);
  // 0 or -1.
  int32_t Seek(int64_t position);
  int64_t GetFileSize(bool flush);
  void Close();
  void PrintIOStats() const;
  void MakeRAMCopy();
  void FreeRAMCopy();
};

// The stream summary.
struct StreamInfo
{
  struct Summary
  {
    uint32_t timingMode;
    int64_t frameDurationUs;
    int32_t timeFrom, timeTo;
    int32_t mSdpMin, mSdpMax;
    int32_t aabb[6]; // min x, y, z, exclusive max x, y, z in DC units
    uint64_t geomTimelines, emptyTimelines, corruptTimelines, states;
  };
  struct LevelStats
  {
    int32_t timeFrom, timeTo;
    int32_t aabb[6];
    uint64_t geomTimelines, emptyTimelines, corruptTimelines, statesWithData, statesWithoutData, negativeTimeStates,
        emptyRangeStates, overlappingStates, decodedBytes, encodedBytes;
  };

  Summary summary;
  LevelStats perSdp[32];
  LevelStats total;
};
static_assert(sizeof(StreamInfo::Summary) == 88);

class _PrecompiledRAtomManag;

// One R-atom stream.
struct _StreamRec
{
  uint32_t fileCapacity = 0;
  uint32_t fileCount = 0;
  _FileRec* files = nullptr;
  _RAtomTimelineMan timelines;
  // Initialised and reset only; no reader of it exists yet.
  struct SdpTable
  {
    uint32_t header[5] = {0, 1, 0, 4, 2147483647};
    uint32_t entryCount = 0;
    void* entries = nullptr;
    struct Entry
    {
      int64_t offset = -1;
      uint32_t value = 0;
    } sdp[32];
  } sdpTable;
  _PrecompiledRAtomManag* manager = nullptr;
  tArray<uint64_t> ioBuffer;
  void* zstdContext = nullptr; // made on the first zstd state, freed when the files close

  _StreamRec() = default;
  _StreamRec(const _StreamRec&) = delete;
  _StreamRec& operator=(const _StreamRec&) = delete;
  ~_StreamRec();

  // A new file record at the end; its index or -1.
  int32_t AppendFileRec();
};

// Opens a file of the stream; the file index or -1.
int32_t OpenFile(_StreamRec& stream, const char* path, int32_t mode, uint32_t flags, uint8_t userByte);
// Prepares a network link; the file index or -1.
int32_t OpenLink(_StreamRec& stream, const char* name, uint32_t mode, uint32_t flags, uint8_t userByte);
void CloseFiles(_StreamRec& stream);
StreamInfo& GetStreamInfo(const _StreamRec& stream, StreamInfo& out, bool detailed);
void PrintStreamInfo(const StreamInfo& info);

// The single store of precompiled R-atom streams.
class _PrecompiledRAtomManag
{
public:
  static constexpr uint64_t kPageSize = 1048576;

  // The record types under the manager's name.
  using _StreamRec = KERendVolume::_StreamRec;
  using _FileRec = KERendVolume::_FileRec;
  using _RAtomTimelineMan = KERendVolume::_RAtomTimelineMan;
  using _RAtomTimeline = KERendVolume::_RAtomTimeline;
  using _RAtomStateRec = KERendVolume::_RAtomStateRec;
  using _RAtomPos = KERendVolume::_RAtomPos;

  _PrecompiledRAtomManag();
  ~_PrecompiledRAtomManag();
  _PrecompiledRAtomManag(const _PrecompiledRAtomManag&) = delete;
  _PrecompiledRAtomManag& operator=(const _PrecompiledRAtomManag&) = delete;

  int32_t AllocStreamRec();
  _StreamRec* GetStreamRec(int32_t id);
  void ReleaseStreamRec(int32_t id);
  void ReleaseAllStreamRecs();
  TSizedElmMan* GetElmMan(_StreamRec& stream, uint32_t elementSize);
  void GetMemoryStats(uint64_t out[8]);
  uint64_t GetUsedPages();
  // The allocator's size-to-manager hash self-test; it only logs.
  void DebugTestAllocator();

  uint32_t HighWater() const { return mRecs.highWater; }

  // The world driver's and game core's names.
  int32_t AllocFileRec() { return AllocStreamRec(); }
  _StreamRec* GetFileRec(int32_t id) { return GetStreamRec(id); }
  void CloseAll() { ReleaseAllStreamRecs(); }
  uint64_t GetNumUsedPages() { return GetUsedPages(); }
  // The streaming mode in the low byte of flagWord, the opening flags above it.
  static int32_t OpenFile(_StreamRec& stream, const char* path, uint32_t flagWord, int32_t userByte)
  {
    return KERendVolume::OpenFile(stream, path, int32_t(flagWord & 0xFFu), flagWord & ~0xFFu, uint8_t(userByte));
  }

private:
  TSizedAllocator mAllocator{kPageSize};
  KmSlotTable mRecs; // of _StreamRec*, under mMutex
  std::recursive_mutex mMutex;
};

// The process-wide manager.
_PrecompiledRAtomManag& RAtomManager();

} // namespace KERendVolume
