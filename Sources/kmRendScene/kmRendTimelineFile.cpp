/*
 * Reads and writes KEVV files: a file header followed by "BLCK" blocks that hold either timelines
 * with their state headers, or states with their encoded payload. Loading runs from
 * _LoadFileHeader through _LoadFileDataBlocks to a loader per block type, and payload then goes
 * through _LoadDecodeData into the stream's I/O buffer, from which InsertFromBuffer fills the
 * state. A state's payload can also be fetched later by its recorded offset with
 * _SeekAndLoadRAtomStateData. The steps share the file record's position, the timeline table and
 * that one I/O buffer, so each step has to consume its bytes before the next one reads. Writing
 * appends the timelines after the state data, or moves the data up with MakeSpace and puts them in
 * front.
 */
#include "kmRendTimelineFile.h"

#include "kmRendLog.h"
#include "kmRendStateData.h"

#include "Database/Private/Lzma/LzmaOneCall.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <zstd.h>

namespace KERendVolume {

using namespace detail;

namespace {

// Per-thread scratch made on first use. A thread-local array would be zeroed, and held,
// by every thread of the process from its start, though only loading and saving use it.
template <size_t kBytes, int kTag>
uint8_t* ThreadScratch()
{
  // Each pair of size and tag gets its own block per thread. That matters where one user calls
  // another: the timeline records under tag 0 are still being walked while the state loader fills
  // tag 1. The contents start uninitialised and survive between calls, so a user must write before
  // it reads. A new user needs its own tag.
  thread_local std::unique_ptr<uint8_t[]> block;
  if (!block) block.reset(new uint8_t[kBytes]);
  return block.get();
}

// Builds the value byte by byte, so the stored order is little-endian on any host and the pointer
// needs no alignment: the bytes 01 02 00 00 give 0x0201 = 513.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
void Put32(uint8_t* p, uint32_t v)
{
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v)
{
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// True for exactly one caller per flag, even when several threads race, because exchange hands
// back the old value atomically. Relaxed order is enough, as no other data is published through
// the flag.
bool FirstTime(std::atomic<bool>& flag) { return !flag.exchange(true, std::memory_order_relaxed); }

constexpr const char* kManag = "_PrecompiledRAtomManag::";

void Fail(const std::string& what) { Error(std::string(kManag) + what + "\n"); }

// Bytes between the record's position and the end of the file being read.
int64_t BytesLeft(const _FileRec& rec)
{
  // Zero rather than negative when the position is past the end. The end is rec.fileSize, which
  // _LoadFileHeader lowers for a while to the timelines offset, so the size checks built on this
  // also stop there.
  return rec.fileSize > rec.position ? rec.fileSize - rec.position : 0;
}

// Applies the file's level offset to a stored level: a stored 3 with offset -1 becomes 2. Timeline
// keys read from a file go through this before the table lookup, so that both block types find the
// same timeline.
int8_t ShiftedLevel(const _FileRec& rec, int8_t level) { return int8_t(int32_t(level) + rec.levelOffset); }

// Both stored headers of a state header pass their rules, or the reason is logged.
bool ReadHeadersValid(const uint8_t h[52])
{
  // A state header is 52 bytes: begin at 0, end at 4, data offset at 8, the tsegm header at 16,
  // the geom header at 32 and the decoded geom size at 48. Both checks run before either result is
  // used, so a header with two bad parts logs both reasons.
  const bool tsegm = _TSegmData::IsHeaderValid(h + 16);
  const bool geom = _GeomData::IsHeaderValid(h + 32, int32_t(Get32(h + 48)));
  if (!tsegm) Fail("_CheckRAtomStateHeaderConsistency: RAtom state tsegm_data header read from file is corrupted.");
  if (!geom) Fail("_CheckRAtomStateHeaderConsistency: RAtom state geom_data header read from file is corrupted.");
  return tsegm && geom;
}

uint8_t* IOBytes(_StreamRec& stream) { return reinterpret_cast<uint8_t*>(stream.ioBuffer.data); }

int32_t Upsize(_StreamRec& stream, int64_t bytes)
{
  // Zero means success. Callers take IOBytes after this call, not before, because a buffer that
  // grows may get a new address.
  return stream.ioBuffer.Upsize(uint64_t(bytes), false, __FILE__, __LINE__, kKevvIOBufferWarnBytes);
}

_RAtomStateRec* StateAt(_StreamRec& stream, int32_t timeline, int32_t state)
{
  // The negative tests come first, since the casts to unsigned below would turn -1 into a huge
  // index. Null stands for an unused timeline or a state past its count.
  if (timeline < 0 || state < 0 || !stream.timelines.IsUsed(uint32_t(timeline))) return nullptr;
  _RAtomTimeline& tl = stream.timelines.slots[timeline];
  return uint32_t(state) < tl.count ? &tl.states[state] : nullptr;
}

} // namespace

// Returns whole items written, and the statistics and position follow that number. With 10 items
// of 52 bytes of which 7 get out, 364 bytes count as written, 156 as not written, and the position
// advances by 364. With no open file nothing is written and the full amount counts as not written.
size_t WriteFile(_FileRec& rec, const void* data, size_t itemSize, size_t itemCount)
{
  const size_t items = rec.file ? std::fwrite(data, itemSize, itemCount, rec.file) : 0;
  ++rec.stats.writeCalls;
  rec.stats.bytesWritten += items * itemSize;
  rec.stats.bytesNotWritten += (itemCount - items) * itemSize;
  rec.prevPosition = rec.position;
  rec.position += int64_t(items * itemSize);
  return items;
}

// ---- reading

int32_t _LoadFileHeader(_StreamRec& stream, uint8_t loadStatesData, uint32_t sibIdxMode)
{
  // Loads the files opened for reading, in order, and skips the others. The first failure ends the
  // whole call, while timelines added from earlier files stay in the stream.
  for (uint32_t i = 0; i < stream.fileCount; ++i) {
    _FileRec& rec = stream.files[i];
    if (rec.mode != STREAM_READ_FILE) continue;
    if (!rec.file) return -1;
    rec.fileSize = rec.ramSize > 0 ? rec.ramSize : rec.GetFileSize(false);
    if (rec.fileSize < 0 || rec.Seek(0) != 0) {
      Fail(std::string("_LoadFileHeader: Failed to read file header of file \"") + rec.path + "\"");
      return -1;
    }
    uint8_t h[kKevvHeaderBytes];
    if (rec.Read(h, 1, sizeof h) != sizeof h) {
      Fail(std::string("_LoadFileHeader: Failed to read file header of file \"") + rec.path + "\"");
      return -1;
    }
    if (std::memcmp(h, "KEVV", 4) != 0) {
      Fail(std::string("_LoadFileHeader: Corrupted header in file ") + rec.path);
      return -1;
    }
    rec.placement = Get32(h + 20);
    const uint64_t offset = Get64(h + 24);
    // An offset too large for a signed 64-bit position becomes -1, which the range test for
    // placement 2 then refuses. For other placements the value is not used here.
    rec.timelinesOffset = offset > uint64_t(INT64_MAX) ? -1 : int64_t(offset);
    uint32_t timing = Get32(h + 12), frameUs = Get32(h + 16);
    if (timing > TIMING_US) {
      Warning(std::string("Warning: ") + kManag +
              "_LoadFileHeader: KEVV timing mode in file seems to be corrupted, should be one of TimingMode, but "
              "the value is " + std::to_string(timing) + ".\n");
      timing = TIMING_FRAMES;
      frameUs = kKevvDefaultFrameUs;
    }
    // A zero duration would later divide by zero.
    if (frameUs == 0) {
      Warning(std::string("Warning: ") + kManag + "_LoadFileHeader: KEVV frame duration in file " + rec.path +
              " is 0, using " + std::to_string(kKevvDefaultFrameUs) + " us.\n");
      frameUs = kKevvDefaultFrameUs;
    }
    rec.SetTiming(timing, frameUs);

    // Placement 2 keeps its timelines at the recorded offset: they are read
    // first, and the state data in front of them afterwards, each state
    // checked against the header already read.
    const bool atEnd = rec.placement == PLACEMENT_AT_END && rec.timelinesOffset >= int64_t(kKevvHeaderBytes) &&
                       rec.timelinesOffset <= rec.fileSize;
    if (rec.placement == PLACEMENT_AT_END && !atEnd) {
      Fail(std::string("_LoadFileHeader: Timelines offset ") + std::to_string(offset) + " outside file " + rec.path +
           ".");
      return -1;
    }
    if (atEnd) {
      const int64_t dataEnd = rec.timelinesOffset;
      if (rec.Seek(dataEnd) != 0) return -1;
      // First pass, starting at the timelines with state data switched off. It registers timelines
      // and state headers, including the data offsets. If the caller wants no state data, these
      // offsets are what a later _SeekAndLoadRAtomStateData works from.
      const int32_t r = _LoadFileDataBlocks(stream, int32_t(i), 0, sibIdxMode);
      if (r < 0) return r;
      if (!loadStatesData) continue;
      if (rec.Seek(kKevvHeaderBytes) != 0) return -1;
      const int64_t fullSize = rec.fileSize;
      rec.fileSize = dataEnd; // the state data ends where the timelines begin
      const int32_t d = _LoadFileDataBlocks(stream, int32_t(i), loadStatesData, sibIdxMode);
      // Restored before the result is looked at, so that a failed pass does not leave the record
      // with the shortened size.
      rec.fileSize = fullSize;
      if (d < 0) return d;
      continue;
    }
    const int32_t r = _LoadFileDataBlocks(stream, int32_t(i), loadStatesData, sibIdxMode);
    if (r < 0) return r;
  }
  return 0;
}

// Walks blocks from the current position until the end of the data and returns how many it
// handled, or -1. Zero is a valid result for a file without blocks. The position must be at a
// block header on entry, and each block loader has to leave it at the next one.
int32_t _LoadFileDataBlocks(_StreamRec& stream, int32_t fileIndex, uint8_t loadStatesData, uint32_t sibIdxMode)
{
  _FileRec& rec = stream.files[fileIndex];
  int32_t handled = 0;
  for (;;) {
    if (rec.position >= rec.fileSize) return handled; // placement 2: the data ends at the timelines
    uint8_t h[kKevvBlockHeaderBytes];
    std::memset(h, 0xFF, sizeof h);
    const int64_t blockStart = rec.position;
    const size_t got = rec.Read(h, 1, sizeof h);
    // Nothing read is a regular end of file; a partial header, tested next, is an error.
    if (got == 0) return handled;
    if (got < sizeof h) {
      Fail("_LoadFileDataBlocks: Failed to read whole block header.");
      return -1;
    }
    if (std::memcmp(h, "BLCK", 4) != 0) {
      Fail("_LoadFileDataBlocks: Failed to read block header, header seems to be corrupted.");
      return -1;
    }
    const uint32_t type = Get32(h + 4);
    const uint32_t count = Get32(h + 16);
    if (type == BLOCK_TIMELINES) {
      const int32_t n = _LoadFileRAtomTimelinesBlock(stream, fileIndex, h);
      // The sign is tested first, because a negative n cast to unsigned would pass for a large
      // count.
      if (n < 0 || uint32_t(n) < count) {
        if (n >= 0)
          Warning(std::string("Warning: ") + kManag + "_LoadFileDataBlocks: Failed to load " +
                  std::to_string(count - uint32_t(n)) + " of " + std::to_string(count) + " RAtom timelines.\n");
        // A partly loaded block ends the file's load; what came before stays.
        return n < 0 ? -1 : handled;
      }
      ++rec.stats.timelineBlocksRead;
      ++rec.stats.blocksRead;
      ++handled;
    } else if (type == BLOCK_STATES_DATA) {
      // State data is not wanted, so the walk ends here and steps back to the block's header. The
      // position is then again at a block start, and a later call can pick up from there.
      if (!loadStatesData) return rec.Seek(blockStart) == 0 ? handled : -1;
      const int32_t n = _LoadFileRAtomStatesData(stream, fileIndex, h, sibIdxMode);
      if (n < 0 || uint32_t(n) < count) {
        if (n >= 0)
          Warning(std::string("Warning: ") + kManag + "_LoadFileDataBlocks: Failed to load " +
                  std::to_string(count - uint32_t(n)) + " of " + std::to_string(count) + " RAtom states.\n");
        // A partly loaded block ends the file's load; what came before stays.
        return n < 0 ? -1 : handled;
      }
      ++rec.stats.stateDataBlocksRead;
      ++rec.stats.blocksRead;
      ++handled;
    } else {
      // Padding and unknown blocks: the payload is skipped by its size (an
      // unknown block's payload read as block headers would misframe the
      // rest); only padding counts as a block handled.
      const uint64_t size = Get64(h + 8);
      const int64_t payload = rec.position;
      // The unsigned comparison comes before the cast. A size of all ones is larger than any
      // remainder and is refused, and once the test has passed, payload + size cannot exceed the
      // file size or overflow.
      if (size > uint64_t(BytesLeft(rec)) || rec.Seek(payload + int64_t(size)) != 0) {
        Fail("_LoadFileDataBlocks: Failed to skip " + std::to_string(size) + " bytes of " +
             (type == BLOCK_PADDING ? "padding" : "unknown") + " block at " + std::to_string(payload) + ".");
        return -1;
      }
      if (type == BLOCK_PADDING) {
        ++rec.stats.blocksRead;
        ++handled;
      }
    }
  }
}

int32_t _LoadFileRAtomTimelinesBlock(_StreamRec& stream, int32_t fileIndex, const uint8_t blockHeader[20])
{
  _FileRec& rec = stream.files[fileIndex];
  const uint32_t count = Get32(blockHeader + 16);
  // The scratch block below has room for exactly kKevvTimelinesPerBlock records, so a larger count
  // would run past it.
  if (count > kKevvTimelinesPerBlock) {
    Fail("_LoadFileRAtomTimelinesBlock: Timelines block holds " + std::to_string(count) + " records, more than " +
         std::to_string(kKevvTimelinesPerBlock) + ".");
    return -1;
  }
  uint8_t* const records = ThreadScratch<kKevvTimelinesPerBlock * kKevvTimelineRecordBytes, 0>();
  // The records of a block lie together, followed by the state headers of the first timeline, then
  // of the second, and so on. The records therefore have to be read as a whole before the loop
  // reads any states.
  const size_t whole = rec.Read(records, kKevvTimelineRecordBytes, count);
  for (size_t i = 0; i < whole; ++i) {
    const uint8_t* r = records + i * kKevvTimelineRecordBytes;
    const uint32_t states = Get32(r + 16);
    // Caps the state count given to GetOrAlloc by what the rest of the file can hold: with 5200
    // bytes left and 52-byte headers, at most 100, even if the record claims a billion. The loader
    // below still gets the claimed number and fails on the short read.
    const uint64_t fit = uint64_t(BytesLeft(rec)) / kKevvStateHeaderBytes;
    const int32_t tl = stream.timelines.GetOrAlloc(int32_t(Get32(r)), int32_t(Get32(r + 4)), int32_t(Get32(r + 8)),
                                                   ShiftedLevel(rec, int8_t(r[12])), uint32_t(std::min<uint64_t>(states, fit)));
    // Returns the number of timelines finished before the failing one. The caller compares it with
    // the block's count, warns about the difference and ends the load of this file.
    if (tl < 0 || _LoadFileRAtomTimelineStates(stream, fileIndex, tl, states) != 0) return int32_t(i);
  }
  return int32_t(whole);
}

int32_t _LoadFileRAtomTimelineStates(_StreamRec& stream, int32_t fileIndex, int32_t timeline, uint32_t stateCount)
{
  _FileRec& rec = stream.files[fileIndex];
  uint8_t* const headers = ThreadScratch<256 * kKevvStateHeaderBytes, 1>();
  // Headers are read in batches of up to 256, the size of the scratch block: 600 states come as
  // 256, 256 and 88.
  for (uint32_t left = stateCount; left > 0;) {
    const uint32_t n = std::min<uint32_t>(left, 256);
    const size_t got = rec.Read(headers, kKevvStateHeaderBytes, n);
    // A short read is a cut-off block: reported, and the timeline counts as
    // not loaded, so that the block's warning ends the file's load rather
    // than keep a timeline that silently lost states.
    if (got < n) {
      Fail("_LoadFileRAtomTimelineStates: Failed to read " + std::to_string(n - got) + " RAtom state headers.");
      return -1;
    }
    rec.stats.stateHeadersRead += got;
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* h = headers + size_t(k) * kKevvStateHeaderBytes;
      if (!ReadHeadersValid(h)) return -1;
      _RAtomTimeline& tl = stream.timelines.slots[timeline];
      // A state already there (read from the data blocks) is checked, not added again.
      const int32_t present = FindStateAtTime(tl, int32_t(Get32(h)));
      // The begin time is compared as well, because the state found for a time need not start at
      // that time. If it starts elsewhere, the header from the file is added as a state of its
      // own.
      if (present >= 0 && tl.states[present].begin == int32_t(Get32(h))) {
        if (_CheckRAtomStateHeaderConsistency(stream, tl.states[present], fileIndex, h) != 0) return -1;
        // A present state without a known data offset takes it from this header, which makes it
        // reachable for a later seek. A known offset stays as it is; the check above has already
        // made sure that the two do not conflict.
        if (tl.states[present].dataOffset == ~uint64_t(0)) tl.states[present].dataOffset = Get64(h + 8);
        continue;
      }
      if (AddRAtomStateHeader(stream, uint8_t(fileIndex), tl, h) < 0) return -1;
    }
    left -= n;
  }
  return 0;
}

int32_t _LoadFileRAtomStatesData(_StreamRec& stream, int32_t fileIndex, const uint8_t blockHeader[20],
                                 uint32_t sibIdxMode)
{
  _FileRec& rec = stream.files[fileIndex];
  const uint32_t count = Get32(blockHeader + 16);
  // No timeline yet, which forces a lookup for the first item. After that, a run of items with the
  // same position and level reuses the index and skips the search.
  int32_t timeline = -1;
  int32_t px = 0, py = 0, pz = 0;
  int8_t plevel = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t h[kKevvItemHeaderBytes];
    if (rec.Read(h, 1, sizeof h) != sizeof h) {
      Fail("_LoadFileRAtomStatesData: Failed to read ratom state aux info.");
      return -1;
    }
    const int32_t x = int32_t(Get32(h)), y = int32_t(Get32(h + 4)), z = int32_t(Get32(h + 8));
    const int8_t level = ShiftedLevel(rec, int8_t(h[12]));
    if (timeline < 0 || x != px || y != py || z != pz || level != plevel) {
      // One is added because the current item's header has already been read: if two more headers
      // fit into the rest of the file, at most three states can belong here. Like in the timelines
      // block, this keeps a corrupted count from asking for a huge table.
      const uint64_t fit = uint64_t(BytesLeft(rec)) / kKevvItemHeaderBytes + 1;
      timeline = stream.timelines.GetOrAlloc(x, y, z, level, uint32_t(std::min<uint64_t>(Get32(h + 16), fit)));
      if (timeline < 0) return -1;
      px = x, py = y, pz = z, plevel = level;
    }
    const uint8_t* sh = h + 20;
    if (!ReadHeadersValid(sh)) return -1;
    _RAtomTimeline& tl = stream.timelines.slots[timeline];
    // Unlike the timelines loader, this one does not compare begin times first. A state found here
    // has to agree with the item's header in full, or the load fails.
    int32_t state = FindStateAtTime(tl, int32_t(Get32(sh)));
    if (state < 0) {
      state = AddRAtomStateHeader(stream, uint8_t(fileIndex), tl, sh);
      if (state < 0) {
        Fail("_LoadFileRAtomStatesData: Failed to insert new ratom state.");
        return -1;
      }
    } else if (_CheckRAtomStateHeaderConsistency(stream, tl.states[state], fileIndex, sh) != 0) {
      return -1;
    }
    // The payload follows its item header directly. Loading it is also what moves the position on
    // to the next item, so it cannot be skipped without a seek.
    if (_LoadRAtomStateTSegmData(stream, fileIndex, timeline, state, sibIdxMode) != 0) return -1;
  }
  return int32_t(count);
}

// Reads size bytes to the given offset in the I/O buffer. The amount is held against the rest of
// the file before the buffer grows, so a corrupted size costs no memory.
int32_t _LoadData(_StreamRec& stream, int32_t fileIndex, int64_t size, int64_t offset)
{
  _FileRec& rec = stream.files[fileIndex];
  if (size > BytesLeft(rec)) {
    Fail("_LoadData: Failed to read data of size " + std::to_string(size) + "B total.");
    return -1;
  }
  // A negative size slips through the test above and is caught here. The range tests stand before
  // Upsize so that it is called only with a sane sum.
  if (size < 0 || offset < 0 || size > kKevvMaxStatePart || Upsize(stream, offset + size) != 0) {
    Fail("_LoadData: Failed to upsize file I/O helper buffer to approx " + std::to_string(offset + size) + "B.");
    return -1;
  }
  // Read as a single item, so a result of 1 means that all bytes arrived. A size of zero skips the
  // read, which would otherwise report zero items and look like a failure.
  if (size > 0 && rec.Read(IOBytes(stream) + offset, size_t(size), 1) != 1) {
    Fail("_LoadData: Failed to read data of size " + std::to_string(size) + "B total.");
    return -1;
  }
  return 0;
}

// On success the decoded bytes stand at the start of the I/O buffer, and they stay valid until the
// next load uses the buffer. Raw data is read straight to that place, by its decoded size and
// without regard to the encoded one.
int32_t _LoadDecodeData(_StreamRec& stream, int32_t fileIndex, uint32_t encoding, int64_t encoded, int64_t decoded)
{
  if (decoded < 0 || decoded > kKevvMaxStatePart) return -1;
  if (encoding == ENCODING_RAW) return _LoadData(stream, fileIndex, decoded, 0);
  if (encoding != ENCODING_LZMA && encoding != ENCODING_ZSTD) return -1;
  _FileRec& rec = stream.files[fileIndex];
  // Output and input share one buffer, with the encoded bytes behind the decoded ones. The sum
  // rounds down to a multiple of 8 and leaves 128 to 135 bytes between them: 1000 decoded bytes
  // put the input at 1128, and 1001 put it at 1136.
  const int64_t gap = (decoded + 135) & ~int64_t(7);
  if (encoded > BytesLeft(rec)) {
    Fail("_LoadDecodeData: Failed to read encoded data of size " + std::to_string(encoded) + "B total.");
    return -1;
  }
  if (encoded < 1 || encoded > kKevvMaxStatePart || Upsize(stream, gap + encoded) != 0) {
    Fail("_LoadDecodeData: Failed to upsize file I/O helper buffer for dec+enc data to approx " +
         std::to_string(gap + encoded) + "B.");
    return -1;
  }
  uint8_t* buf = IOBytes(stream);
  if (rec.Read(buf + gap, size_t(encoded), 1) != 1) {
    Fail("_LoadDecodeData: Failed to read encoded data of size " + std::to_string(encoded) + "B total.");
    return -1;
  }
  if (encoding == ENCODING_LZMA) {
    // The encoded data begins with the LZMA properties, and the compressed stream follows them.
    // Without this test the subtraction below would go negative and turn into a huge input size.
    if (encoded < KE_LZMA_PROPS_SIZE) {
      Fail("_LoadDecodeData: Failed to decode LZMA encoded file data.");
      return -1;
    }
    // Both are in-out values: they go in as capacity and input length and come back as the bytes
    // produced and consumed.
    size_t out = size_t(decoded), in = size_t(encoded - KE_LZMA_PROPS_SIZE);
    const int r = LzmaUncompress(buf, &out, buf + gap + KE_LZMA_PROPS_SIZE, &in, buf + gap, KE_LZMA_PROPS_SIZE);
    // An input that ends before the output is full decoded to fewer bytes.
    if (r != 0 && !(r == 6 /* SZ_ERROR_INPUT_EOF */ && out < size_t(decoded))) {
      Fail("_LoadDecodeData: Failed to decode LZMA encoded file data.");
      return -1;
    }
    if (out != size_t(decoded)) {
      Fail("_LoadDecodeData: LZMA encoded data decoding fail - data block size mismatch.");
      return -1;
    }
    return 0;
  }
  // Created on first need and kept in the stream, so that later states reuse it.
  if (!stream.zstdContext) {
    stream.zstdContext = ZSTD_createDCtx();
    if (!stream.zstdContext) {
      Fail("_LoadDecodeData: Failed to create one-time-allocated ZSTD decompression context.");
      return -1;
    }
  }
  // A frame that states its size can be refused before any decoding. When the size is unknown or
  // unreadable, the decision is left to the decoder and to the comparison after it.
  const unsigned long long stated = ZSTD_getFrameContentSize(buf + gap, size_t(encoded));
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR && stated != uint64_t(decoded)) {
    Fail("_LoadDecodeData: ZSTD encoded data decoding fail - data block size mismatch.");
    return -1;
  }
  const size_t r = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(stream.zstdContext), buf, size_t(decoded),
                                       buf + gap, size_t(encoded));
  if (ZSTD_isError(r)) {
    Fail("_LoadDecodeData: Failed to decode ZSTD encoded file data.");
    return -1;
  }
  if (r != size_t(decoded)) {
    Fail("_LoadDecodeData: ZSTD encoded data decoding fail - data block size mismatch.");
    return -1;
  }
  return 0;
}

int32_t _LoadRAtomStateTSegmData(_StreamRec& stream, int32_t fileIndex, int32_t timeline, int32_t state,
                                 uint32_t sibIdxMode)
{
  // The file position must be at the state's tsegm payload on entry. On success it is behind the
  // geom payload, if there is one.
  _RAtomStateRec* s = StateAt(stream, timeline, state);
  if (!s) return -1;
  // Data loaded before (the same state read twice) goes first: no element leaks. Until
  // the new data is in, the state is not loaded.
  ReleaseStateData(stream, *s, false);
  s->loaded = 0;
  // Zero means that the state has no tsegm part and that no bytes for it are in the file, so
  // reading goes straight on to the geom part.
  const int32_t tsegmBytes = TSegmHeader::DecodedSize(s->tsegm.header);
  if (tsegmBytes > 0) {
    if (_LoadDecodeData(stream, fileIndex, TSegmHeader::Encoding(s->tsegm.header),
                        TSegmHeader::EncodedSize(s->tsegm.header), tsegmBytes) != 0) {
      Fail("_LoadRAtomStateTSegmData: Failed to load RAtom state tsegm data of size " + std::to_string(tsegmBytes) +
           "B total.");
      return -1;
    }
    TSizedElmMan* man = TSegmElmMan(stream, s->tsegm);
    // Looked up again after calls that work on the stream, so that no state pointer is carried
    // across them.
    s = StateAt(stream, timeline, state);
    if (!man || InsertFromBuffer(s->tsegm, *man, IOBytes(stream), tsegmBytes, false) != 0) {
      Fail("_LoadRAtomStateTSegmData: Failed to insert tsegms.");
      return -1;
    }
  }
  // The geom payload comes right after the tsegm payload in the file, so this order is fixed. A
  // failure in either part returns before the loaded flag is set.
  if (s->geom.decodedSize > 0 && _LoadRAtomStateGChunkData(stream, fileIndex, timeline, state, sibIdxMode) != 0)
    return -1;
  s = StateAt(stream, timeline, state);
  s->loaded = 1;
  // States with no data at all are marked as loaded too, but do not count in the statistics.
  if (tsegmBytes > 0 || s->geom.decodedSize > 0) ++stream.files[fileIndex].stats.statesLoaded;
  return 0;
}

int32_t _LoadRAtomStateGChunkData(_StreamRec& stream, int32_t fileIndex, int32_t timeline, int32_t state,
                                  uint32_t sibIdxMode)
{
  _RAtomStateRec* s = StateAt(stream, timeline, state);
  if (!s) return -1;
  // The caller has already made sure that this is above zero, which is why the cast to unsigned
  // further down is harmless.
  const int32_t bytes = s->geom.decodedSize;
  if (_LoadDecodeData(stream, fileIndex, GeomHeader::Encoding(s->geom.header), GeomHeader::EncodedSize(s->geom.header),
                      bytes) != 0) {
    Fail("_LoadRAtomStateGChunkData: Failed to load RAtom state gchunk data of size " + std::to_string(bytes) +
         "B total.");
    return -1;
  }
  TSizedElmMan* man = GChunkElmMan(stream, s->geom);
  if (!man || InsertFromBuffer(s->geom, *man, IOBytes(stream), uint32_t(bytes), false) != 0) {
    Fail("_LoadRAtomStateGChunkData: Failed to insert gchunks.");
    return -1;
  }
  // Runs only after the chunks have been inserted, as it works on the state's stored geometry.
  // Mode 0 turns it off, and geometry already in form 4 is left as it is.
  if (sibIdxMode != 0 && GeomHeader::Form(s->geom.header) != 4)
    EncodeRAtomSiblingIdx(stream, timeline, state, sibIdxMode, EncodingSibIdxMode::ENCODE_AND_ADD_NEW, nullptr);
  return 0;
}

int32_t _SeekAndLoadRAtomStateData(_StreamRec& stream, int32_t fileIndex, int32_t timeline, int32_t state,
                                   bool check, uint32_t sibIdxMode)
{
  // One flag per kind of failure for the whole process. A damaged file can fail for a great many
  // states, and this keeps the log to one line of each kind.
  static std::atomic<bool> sSeek{false}, sAux{false};
  if (fileIndex < 0 || uint32_t(fileIndex) >= stream.fileCount) return -1;
  _RAtomStateRec* s = StateAt(stream, timeline, state);
  if (!s) return -1;
  // A state without data needs no file access and is simply marked as loaded. This comes before
  // the offset is looked at, because such a state may carry the all-ones offset.
  if (TSegmHeader::DecodedSize(s->tsegm.header) < 1 && s->geom.decodedSize < 1) {
    s->loaded = 1;
    return 0;
  }
  _FileRec& rec = stream.files[fileIndex];
  // The size may still be unset when the file's header was never loaded through _LoadFileHeader.
  // BytesLeft would then return zero, and each read of payload would be refused.
  if (rec.fileSize <= 0) rec.fileSize = rec.ramSize > 0 ? rec.ramSize : rec.GetFileSize(false);
  // The offset points at the payload. With check on, reading starts one item header earlier, so
  // that the stored header can be compared first; reading it brings the position back to the
  // payload. An all-ones offset becomes -1, and an offset smaller than the item header becomes
  // negative; both are refused below.
  const int64_t at = s->dataOffset > uint64_t(INT64_MAX) ? -1 : int64_t(s->dataOffset) - (check ? kKevvItemHeaderBytes : 0);
  if (at < 0 || at > rec.fileSize || rec.Seek(at) != 0) {
    if (FirstTime(sSeek))
      Fail("_SeekAndLoadRAtomStateData: Failed to seek to " + std::to_string(at) +
           " in file before reading RAtom state data.");
    return -1;
  }
  if (check) {
    uint8_t h[kKevvItemHeaderBytes];
    if (rec.Read(h, 1, sizeof h) != sizeof h) {
      if (FirstTime(sAux)) Fail("_SeekAndLoadRAtomStateData: Failed to read ratom state aux info.");
      return -1;
    }
    h[12] = uint8_t(ShiftedLevel(rec, int8_t(h[12])));
    if (_CheckRAtomStateHeaderConsistency(stream, *s, fileIndex, h + 20) != 0) return -1;
  }
  return _LoadRAtomStateTSegmData(stream, fileIndex, timeline, state, sibIdxMode);
}

int32_t _CheckRAtomStateHeaderConsistency(_StreamRec&, const _RAtomStateRec& p, int32_t fileIndex,
                                          const uint8_t h[52])
{
  // Validates both sides, the state in memory and the header from the file, before any field is
  // compared. The loop below logs each bad part rather than just the first.
  const bool v[4] = {_TSegmData::IsHeaderValid(p.tsegm.header), _GeomData::IsHeaderValid(p.geom.header, p.geom.decodedSize),
                     _TSegmData::IsHeaderValid(h + 16), _GeomData::IsHeaderValid(h + 32, int32_t(Get32(h + 48)))};
  static const char* kWhat[4] = {"Currently present RAtom state tsegm_data header is corrupted.",
                                 "Currently present RAtom state geom_data header is corrupted.",
                                 "RAtom state tsegm_data header read from file is corrupted.",
                                 "RAtom state geom_data header read from file is corrupted."};
  bool ok = true;
  for (int i = 0; i < 4; ++i)
    if (!v[i]) {
      Fail(std::string("_CheckRAtomStateHeaderConsistency: ") + kWhat[i]);
      ok = false;
    }
  if (!ok) return -1;
  // A time of -1 on either side means unknown and agrees with anything: -1 and 100 match, 100 and
  // 101 do not. Data offsets are treated the same way, with all ones as the unknown value. The
  // remaining fields have to be equal.
  auto agree32 = [](int32_t a, int32_t b) { return a == -1 || b == -1 || a == b; };
  const uint64_t off = Get64(h + 8);
  const uint8_t* t = h + 16;
  const uint8_t* g = h + 32;
  const bool same = agree32(p.begin, int32_t(Get32(h))) && agree32(p.end, int32_t(Get32(h + 4))) &&
                    (p.dataOffset == ~uint64_t(0) || off == ~uint64_t(0) || p.dataOffset == off) &&
                    p.fileIndex == uint32_t(fileIndex) && p.geom.header[6] == g[6] &&
                    std::memcmp(p.geom.header + 7, g + 7, 4) == 0 && p.geom.decodedSize == int32_t(Get32(h + 48)) &&
                    GeomHeader::GElmCount(p.geom.header) == GeomHeader::GElmCount(g) &&
                    TSegmHeader::DecodedSize(p.tsegm.header) == TSegmHeader::DecodedSize(t) &&
                    std::memcmp(p.tsegm.header, t, 6) == 0;
  if (!same) {
    Fail("_CheckRAtomStateHeaderConsistency: Inconsistent RAtom state properties in file.");
    return -1;
  }
  return 0;
}

// ---- writing

int32_t _WriteFileRAtomTimelines(_StreamRec& stream, int32_t fileIndex, bool close)
{
  if (fileIndex < 0 || uint32_t(fileIndex) >= stream.fileCount) return -1;
  _FileRec& rec = stream.files[fileIndex];
  if (!rec.file) return -1;
  auto finish = [&](int32_t result) {
    if (close) rec.Close();
    return result;
  };
  // State 2 means that the timelines are already in the file. Without this test a second call in
  // the at-start mode would insert the space again and move the data a second time.
  if (rec.timelinesState == 2) return finish(0);
  if (rec.mode == PLACEMENT_INTERLEAVED) {
    Warning(std::string("Warning: ") + kManag +
            "_WriteFileRAtomTimelines: RAtom timelines not written after all work has been done in the "
            "PLACEMENT_INTERLEAVED mode.\n");
    return finish(0);
  }
  if (rec.mode != PLACEMENT_AT_START && rec.mode != PLACEMENT_AT_END) return -1;
  uint8_t h[kKevvHeaderBytes] = {'K', 'E', 'V', 'V'};
  Put32(h + 4, 0);
  Put32(h + 8, 1);
  Put32(h + 12, rec.timingMode);
  Put32(h + 16, rec.frameDurationUs);
  // Writes the header at position 0 and leaves the position right behind it. In the at-start mode
  // it therefore runs before the blocks, which continue from there; in the at-end mode it runs
  // after them, once the start of the blocks is recorded.
  auto writeHeader = [&](uint32_t placement, uint64_t offset) {
    Put32(h + 20, placement);
    Put64(h + 24, offset);
    if (rec.Seek(0) != 0 || WriteFile(rec, h, 1, sizeof h) != sizeof h) {
      Fail(std::string("_WriteFileRAtomTimelines: Failed to write file header of file \"") + rec.path + "\"");
      return false;
    }
    return true;
  };
  const _RAtomTimelineMan& man = stream.timelines;
  int64_t shift = 0, blocksAt = 0;
  if (rec.mode == PLACEMENT_AT_START) {
    uint64_t used = 0, states = 0;
    for (uint32_t i = 0; i < man.highWater; ++i)
      if (man.IsUsed(i)) ++used, states += man.slots[i].count;
    // The exact number of bytes that the header and all timeline blocks will take: 20 per
    // timeline, 20 per block header with the block count rounded up, and 52 per state. Two
    // timelines in one block with three states in total need the header plus 40 + 20 + 156 = 216
    // bytes. If a record layout changes, this sum must change with it, or the blocks will overrun
    // the moved data or leave a gap before it.
    shift = int64_t(kKevvHeaderBytes + 20 * used + 20 * ((used + kKevvTimelinesPerBlock - 1) / kKevvTimelinesPerBlock) +
                    52 * states);
    if (MakeSpace(rec, 0, shift, int64_t(4194304)) < 0) return finish(-1);
    if (!writeHeader(PLACEMENT_AT_START, 0)) return finish(-1);
  } else {
    // The blocks go where the state data ended. Nothing moves in this mode, so shift stays 0 and
    // the data offsets are stored unchanged.
    blocksAt = rec.position;
    if (rec.Seek(blocksAt) != 0) return finish(-1);
  }
  // The next table slot to look at, carried from block to block. The loop ends when a block finds
  // no used slot any more and returns 0.
  uint32_t next = 0;
  int32_t written = 0, result = 0;
  for (int32_t block = 0;; ++block) {
    const int32_t n = _WriteFileRAtomTimelinesBlock(stream, fileIndex, block, next, shift);
    if (n < 0) {
      result = -1;
      break;
    }
    if (n == 0) break;
    written += n;
  }
  if (rec.mode == PLACEMENT_AT_END && !writeHeader(PLACEMENT_AT_END, uint64_t(blocksAt))) return finish(-1);
  rec.timelinesState = 2;
  if (rec.file) std::fflush(rec.file);
  return finish(result < 0 ? -1 : written);
}

int32_t _WriteFileRAtomTimelinesBlock(_StreamRec& stream, int32_t fileIndex, int32_t blockNumber, uint32_t& next,
                                      int64_t shift)
{
  _FileRec& rec = stream.files[fileIndex];
  const _RAtomTimelineMan& man = stream.timelines;
  uint32_t picked[kKevvTimelinesPerBlock];
  uint32_t count = 0;
  // Skips free slots and leaves next behind the last slot examined, so the following block starts
  // with the first one not yet considered.
  for (; next < man.highWater && count < kKevvTimelinesPerBlock; ++next)
    if (man.IsUsed(next)) picked[count++] = next;
  if (count == 0) return 0;
  uint8_t* const out = ThreadScratch<kKevvBlockHeaderBytes + kKevvTimelinesPerBlock * kKevvTimelineRecordBytes, 2>();
  std::memcpy(out, "BLCK", 4);
  Put32(out + 4, BLOCK_TIMELINES);
  // No size is recorded for this block type. The loader does not need one: it finds the end by
  // walking the records and their state counts.
  Put64(out + 8, ~uint64_t(0));
  Put32(out + 16, count);
  for (uint32_t i = 0; i < count; ++i) {
    const _RAtomTimeline& t = man.slots[picked[i]];
    uint8_t* r = out + kKevvBlockHeaderBytes + i * kKevvTimelineRecordBytes;
    Put32(r, uint32_t(t.x));
    Put32(r + 4, uint32_t(t.y));
    Put32(r + 8, uint32_t(t.z));
    r[12] = uint8_t(t.level);
    r[13] = r[14] = r[15] = 0;
    Put32(r + 16, t.count);
  }
  const size_t bytes = kKevvBlockHeaderBytes + size_t(count) * kKevvTimelineRecordBytes;
  if (WriteFile(rec, out, 1, bytes) != bytes) {
    Fail("_WriteFileRAtomTimelinesBlock: Failed to write timeline records in file block #" +
         std::to_string(blockNumber) + ".");
    return -1;
  }
  // The state headers have to follow in the order of the picked records, since the loader assigns
  // them to timelines by order and count alone.
  if (_WriteFileRAtomTimelinesBlockRAtomStates(stream, fileIndex, blockNumber, picked, count, shift) != 0) return -1;
  ++rec.stats.timelineBlocksWritten;
  return int32_t(count);
}

int32_t _WriteFileRAtomTimelinesBlockRAtomStates(_StreamRec& stream, int32_t fileIndex, int32_t blockNumber,
                                                 const uint32_t* timelines, uint32_t count, int64_t shift)
{
  _FileRec& rec = stream.files[fileIndex];
  uint8_t* const out = ThreadScratch<256 * kKevvStateHeaderBytes, 3>();
  for (uint32_t i = 0; i < count; ++i) {
    const _RAtomTimeline& t = stream.timelines.slots[timelines[i]];
    for (uint32_t first = 0; first < t.count; first += 256) {
      const uint32_t n = std::min<uint32_t>(256, t.count - first);
      for (uint32_t k = 0; k < n; ++k) {
        const _RAtomStateRec& s = t.states[first + k];
        uint8_t* h = out + size_t(k) * kKevvStateHeaderBytes;
        // With this flag set, a state is written with the time range 0 to INT32_MAX instead of its
        // own begin and end.
        const bool full = (rec.flags & 0x2u) != 0;
        Put32(h, uint32_t(full ? 0 : s.begin));
        Put32(h + 4, uint32_t(full ? INT32_MAX : s.end));
        // All ones marks a state without data: it stays so, never moved by the shift.
        Put64(h + 8, s.dataOffset == ~uint64_t(0) ? s.dataOffset : s.dataOffset + uint64_t(shift));
        std::memcpy(h + 16, s.tsegm.header, 16);
        std::memcpy(h + 32, s.geom.header, 16);
        Put32(h + 48, uint32_t(s.geom.decodedSize));
      }
      if (WriteFile(rec, out, kKevvStateHeaderBytes, n) != n) {
        Fail("_WriteFileRAtomTimelinesBlockRAtomStates: Failed to write " + std::to_string(n) + " timeline #" +
             std::to_string(timelines[i]) + "'s RAtom state records #" + std::to_string(first) + ".." +
             std::to_string(first + n - 1) + " in file block #" + std::to_string(blockNumber) + ".");
        return -1;
      }
      rec.stats.stateHeadersWritten += n;
    }
  }
  return 0;
}

// Moves the bytes from p to the end of the file up by s, in chunks of at most c bytes. Returns the
// number of bytes moved, 0 if there was nothing to move, or -1. The opened range keeps its old
// contents until the caller writes over it. After a failure midway, the tail of the file has been
// moved and the rest has not.
int64_t MakeSpace(_FileRec& rec, int64_t p, int64_t s, int64_t c)
{
  TLogBlock block(gLog, 1, "_PrecompiledRAtomManag::_FileRec::MakeSpace");
  Plain("KEVV writing stopped at " + Grouped(rec.position) + " bytes.\n");
  Plain("Going to insert " + Grouped(s) + " bytes at " + Grouped(p) + ", total file size will be " +
        Grouped(rec.position + s) + " bytes.\n");
  if (p < 0 || s < 0 || c < 1) return -1;
  const int64_t F = rec.GetFileSize(true);
  if (F < 0) return -1;
  Plain("Detected file size now is " + Grouped(F) + " bytes and it should match the position writing stopped at.\n");
  // Also guarantees that F - p is above zero, which the percentage below divides by.
  if (F <= p || s == 0) return 0;
  auto* buf = static_cast<uint8_t*>(std::malloc(size_t(c)));
  if (!buf) return -1;
  auto progress = [&](int64_t moved) {
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.1f", 100.0 * double(moved) / double(F - p));
    return "Moved " + Grouped(moved) + " of " + Grouped(F - p) + " bytes (" + pct + "%).  ";
  };
  int64_t moved = 0, nextReport = 134217728;
  const std::string quoted = std::string("\"") + rec.path + "\"";
  // Works from the end towards p, because the target lies above the source: going forward would
  // overwrite bytes not yet read. Chunks begin at multiples of c, except that the lowest one is
  // cut at p. With F = 10, c = 4 and p = 3, the ranges are 8-10, 4-8 and 3-4, ends excluded.
  for (int64_t boundary = (F - 1) / c * c;; boundary -= c) {
    const int64_t start = std::max(boundary, p), end = std::min(boundary + c, F);
    if (start >= end) break;
    const size_t n = size_t(end - start);
    if (rec.Seek(start) != 0) {
      Fail("_FileRec::MakeSpace: Failed to seek to position " + std::to_string(start) + " in file " + quoted +
           " to read data to be moved!");
      moved = -1;
      break;
    }
    if (std::fread(buf, 1, n, rec.file) != n) {
      Fail("_FileRec::MakeSpace: Failed to read " + std::to_string(n) + "B from position " + std::to_string(start) +
           " in file " + quoted + "!");
      moved = -1;
      break;
    }
    // Needed for the target position, and also because C stdio requires a repositioning call
    // between reading and writing on the same stream.
    if (rec.Seek(start + s) != 0) {
      Fail("_FileRec::MakeSpace: Failed to seek to position " + std::to_string(start + s) + " in file " + quoted +
           " to store data that's being moved!");
      moved = -1;
      break;
    }
    if (WriteFile(rec, buf, 1, n) != n) {
      Fail("_FileRec::MakeSpace: Failed to write " + std::to_string(n) + "B at position " + std::to_string(start + s) +
           " in file " + quoted + ", disk full?");
      moved = -1;
      break;
    }
    moved += int64_t(n);
    if (moved >= nextReport) {
      const std::string text = progress(moved);
      // The backspaces put the cursor back at the start of the text, so the next report overwrites
      // this one. A report appears about every 128 MiB.
      Plain(text + std::string(text.size(), '\b'));
      nextReport += 134217728;
    }
    // The chunk that starts at p is the last one. With p = 0, going on would take the boundary
    // below zero.
    if (start == p) break;
  }
  if (moved >= 0) Plain(progress(moved));
  std::free(buf);
  return moved;
}

} // namespace KERendVolume
