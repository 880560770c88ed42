/*
 * Turns a scene file that mixes plain bytes with raw, LZMA and zstd blocks into one continuous
 * byte stream. Read serves from the current slot while mCurrent is set and from the read buffer
 * otherwise; when a slot runs out, NextBlock frees it, loads further blocks into free slots and
 * takes the oldest loaded one. The file, the read buffer and the slot lists have no lock and
 * belong to one reader thread, while decode tasks work on their own slot and the atomic counters.
 * A slot's future hands its result back, so a queued slot must be left alone until TakeNextDecoded
 * has collected it.
 */
#include "KmEncImporter.h"

#include "Core/Log/Log.h"
#include "Core/Thread/ThreadPool.h"
#include "KmPrint.h"
#include "Database/Private/Lzma/LzmaOneCall.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <zstd.h>

namespace ke::database {

namespace {

constexpr int kLzmaInputEof = 6; // SZ_ERROR_INPUT_EOF: the stream ended before the output was full
// Process-wide, so the message in Fill prints once and not once per importer.
std::atomic<bool> gZeroBufferReported{false};

int64_t NowUs()
{
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

} // namespace

KmEncImporter::KmEncImporter(ke::ThreadPool* pool, size_t readBufferSize)
  : mPool(pool ? pool : &ke::GetLongThreadPool())
{
  // Fill needs room for at least the 4 bytes of a block tag, so a requested size of 0 must not get
  // through.
  mBuffer.resize(std::max<size_t>(readBufferSize, 64));
  // A pool without threads still gets one slot: decoding then runs inline.
  const int64_t threads = mPool->GetThreadCount();
  // 0 threads give 1 slot, 6 give 6, and 48 give 32.
  mSlotCount = uint32_t(std::clamp<int64_t>(threads, 1, kMaxSlots));
  mSlots = std::make_unique<Slot[]>(mSlotCount);
  for (uint32_t i = 0; i < mSlotCount; ++i) {
    mSlots[i].zstd = ZSTD_createDCtx();
    mFree.push_back(i);
  }
}

KmEncImporter::~KmEncImporter()
{
  for (uint32_t i = 0; i < mSlotCount; ++i) {
    Slot& s = mSlots[i];
    // A queued task holds this and writes into its slot, so it has to end before the slot's
    // context and buffers go.
    if (s.task.valid()) s.task.wait();
    if (s.zstd) ZSTD_freeDCtx(s.zstd);
  }
}

void KmEncImporter::SetFile(FILE* file)
{
  mFile = file;
  // ~0 stands for an unknown size, as with a pipe; FileBytesLeft then reports no limit.
  mFileSize = ~0ull;
  struct stat st;
  if (file && ::fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode)) mFileSize = uint64_t(st.st_size);
}

KmEncImporter::Statistics KmEncImporter::GetStatistics() const
{
  Statistics s;
  s.served = mServed;
  s.fileBytes = mFileBytes;
  s.readOps = mReadOps;
  s.readTimeUs = mReadTimeUs;
  s.compressedBlocks = mCompressed;
  s.rawBlocks = mRaw;
  // Pool tasks may still be adding to these three, so they are a snapshot; the counters above
  // change in the reader.
  s.decodedBytes = mDecodedBytes.load();
  s.decodeTimeUs = mDecodeTimeUs.load();
  s.failedDecodes = mFailedDecodes.load();
  return s;
}

// Bytes buffered but not yet used still count as left. With a file of 1000 bytes, 600 of them read
// and 100 of those unused, the result is 400 + 100 = 500.
uint64_t KmEncImporter::FileBytesLeft() const
{
  const uint64_t buffered = mFilled - mPos;
  if (mFileSize == ~0ull) return ~0ull;
  return (mFileSize > mFileBytes ? mFileSize - mFileBytes : 0) + buffered;
}

bool KmEncImporter::Fill(size_t want)
{
  if (mFilled - mPos >= want) return true;
  // The unused tail moves to the front so that fread can append behind it. This invalidates
  // pointers that Peek gave into the buffer.
  if (mPos) {
    std::memmove(mBuffer.data(), mBuffer.data() + mPos, mFilled - mPos);
    mFilled -= mPos;
    mPos = 0;
  }
  if (mFilled == mBuffer.size()) {
    if (!gZeroBufferReported.exchange(true))
      KmPrint(12, "Error: _KmEncImporter::Read: fread_buf wasn't initialized properly. Its size is zero.\n");
    return false;
  }
  while (mFile && mFilled < want) {
    const int64_t t0 = NowUs();
    // Asks for the whole free room rather than just want, so that small records cost few reads.
    const size_t got = std::fread(mBuffer.data() + mFilled, 1, mBuffer.size() - mFilled, mFile);
    mReadTimeUs += uint64_t(NowUs() - t0);
    ++mReadOps;
    mFileBytes += got;
    mFilled += got;
    if (got == 0) break;
  }
  return mFilled >= want;
}

// Reads block headers and payloads. These are not bytes of the served stream, so mServed stays as
// it is. On -1 the destination may be partly filled.
int32_t KmEncImporter::ReadPlain(void* destination, uint64_t size)
{
  uint8_t* d = static_cast<uint8_t*>(destination);
  while (size) {
    if (mPos < mFilled) {
      const size_t take = size_t(std::min<uint64_t>(size, mFilled - mPos));
      std::memcpy(d, mBuffer.data() + mPos, take);
      mPos += take;
      d += take;
      size -= take;
      continue;
    }
    // The branch above has drained the buffer by now, so reading past it keeps the bytes in file
    // order.
    if (size >= 64 && mFile) {
      // Large payloads go straight into their destination.
      const int64_t t0 = NowUs();
      const size_t got = std::fread(d, 1, size_t(size), mFile);
      mReadTimeUs += uint64_t(NowUs() - t0);
      ++mReadOps;
      mFileBytes += got;
      d += got;
      size -= got;
      if (got == 0) return -1;
      continue;
    }
    if (!Fill(1)) return -1;
  }
  return 0;
}

int32_t KmEncImporter::Read(void* destination, uint64_t size)
{
  uint8_t* d = static_cast<uint8_t*>(destination);
  while (size) {
    if (mCurrent >= 0) {
      Slot& s = mSlots[mCurrent];
      // An empty block gives take = 0 and leads straight on to the next one.
      const uint64_t take = std::min(size, s.decodedSize - s.readPos);
      if (take) std::memcpy(d, s.decoded.get() + s.readPos, size_t(take));
      s.readPos += take;
      d += take;
      size -= take;
      mServed += take;
      // Moves on as soon as the block is used up, even when size has reached 0, so that Peek finds
      // the bytes that follow.
      if (s.readPos == s.decodedSize && NextBlock(0) < 0) return -1;
      continue;
    }
    if (mPos < mFilled) {
      const size_t take = size_t(std::min<uint64_t>(size, mFilled - mPos));
      std::memcpy(d, mBuffer.data() + mPos, take);
      mPos += take;
      d += take;
      size -= take;
      mServed += take;
      continue;
    }
    if (!Fill(1)) return -1;
  }
  return 0;
}

// Keeps the zstd context and normal-sized buffers for the next block. The slot's task must have
// been collected before.
void KmEncImporter::FreeSlot(uint32_t slot)
{
  Slot& s = mSlots[slot];
  s.state = 0;
  s.sequence = ~0ull;
  s.result = -1;
  s.expectedSize = ~0ull;
  s.decodedSize = 0;
  s.readPos = 0;
  s.error.clear();
  // Buffers are reused, but one a hostile header made huge is not kept.
  if (s.decodedCapacity > kKeptBufferSize) s.decoded.reset(), s.decodedCapacity = 0;
  // clear() would keep the capacity; swapping with an empty vector gives the memory back.
  if (s.encoded.capacity() > kKeptBufferSize) std::vector<uint8_t>().swap(s.encoded);
  mFree.push_back(slot);
}

// tag is a block tag the caller has already consumed, or 0 to look for one at the read position.
// The result is also 0 when no block follows: mCurrent is then -1 and Read goes on with plain
// bytes.
int32_t KmEncImporter::NextBlock(uint32_t tag)
{
  if (mCurrent >= 0) {
    const Slot& s = mSlots[mCurrent];
    // A block tag met inside a block's content is a record boundary there.
    if (s.readPos < s.decodedSize) return 0;
    FreeSlot(uint32_t(mCurrent));
    mCurrent = -1;
  }
  if (const int32_t r = ReadDecodeDataBlocksAhead(tag); r < 0) return r;
  if (const int32_t r = TakeNextDecoded(); r < 0) return r;
  return 0;
}

// Returns the encoding number of the loaded block, 0 when the tag is not a block's, or -1 on
// failure. A peeked tag that is not a block's stays in the buffer, because it belongs to the plain
// stream.
int32_t KmEncImporter::LoadBlock(uint32_t slot, uint32_t tag)
{
  bool peeked = false;
  if (tag == 0) {
    // Every file's stream goes on after a block (at least with the end tag): fewer than
    // 4 bytes left mean the file was cut short.
    if (!Fill(4)) return -1;
    std::memcpy(&tag, mBuffer.data() + mPos, 4);
    peeked = true;
  }
  const KmBlockEncoding encoding = KmBlockEncodingOf(tag);
  if (encoding == KmBlockEncoding::None) return 0;
  if (peeked) mPos += 4;

  Slot& s = mSlots[slot];
  KmBlockHeader header;
  header.encoding = encoding;
  // A raw block carries one size, as its payload is its content; the other encodings put the
  // decoded size first.
  if (encoding != KmBlockEncoding::Raw && ReadPlain(&header.decodedSize, 8) != 0) {
    KE_LOG_ERROR("KmEncImporter::LoadBlock: block header cut short");
    return -1;
  }
  if (ReadPlain(&header.payloadSize, 8) != 0) {
    KE_LOG_ERROR("KmEncImporter::LoadBlock: block header cut short");
    return -1;
  }
  if (KmCheckBlockHeader(header, FileBytesLeft()) != 0) return -1;

  const uint64_t n = header.payloadSize;
  s.sequence = mSequence++;
  // Raw content is read straight into the buffer that Read serves from, without a detour through
  // encoded.
  if (encoding == KmBlockEncoding::Raw) {
    if (s.decodedCapacity < n) {
      s.decoded.reset(new (std::nothrow) uint8_t[size_t(n)]);
      s.decodedCapacity = s.decoded ? n : 0;
      if (!s.decoded) {
        KE_LOG_ERROR("KmEncImporter::LoadBlock: no memory for a raw block of {} bytes", n);
        return -1;
      }
    }
    if (n && ReadPlain(s.decoded.get(), n) != 0) {
      KE_LOG_ERROR("KmEncImporter::LoadBlock: raw block of {} bytes cut short", n);
      return -1;
    }
    s.decodedSize = n;
    s.readPos = 0;
    s.expectedSize = n;
    s.state = 3;
    s.encoding = 1;
    s.decodeTimeUs = 0;
    s.result = 0;
    ++mRaw;
    return 1;
  }
  try {
    s.encoded.resize(size_t(n));
  } catch (const std::bad_alloc&) {
    KE_LOG_ERROR("KmEncImporter::LoadBlock: no memory for a block payload of {} bytes", n);
    return -1;
  }
  if (ReadPlain(s.encoded.data(), n) != 0) {
    KE_LOG_ERROR("KmEncImporter::LoadBlock: block payload of {} bytes cut short", n);
    return -1;
  }
  if (encoding == KmBlockEncoding::Zstd && KmCheckZstdFrame(s.encoded.data(), n, header.decodedSize) != 0) return -1;
  s.expectedSize = header.decodedSize;
  s.decodedSize = 0;
  s.readPos = 0;
  s.state = 1;
  s.encoding = uint32_t(encoding);
  ++mCompressed;
  return int32_t(encoding);
}

// Fills free slots in file order and starts their decoding. tag belongs to the first block alone;
// later rounds look for their own.
int32_t KmEncImporter::ReadDecodeDataBlocksAhead(uint32_t tag)
{
  const size_t rounds = mFree.size();
  for (size_t i = 0; i < rounds; ++i) {
    // Bound the decoded bytes held ahead; the first block always goes.
    if (!mLoaded.empty() && mInFlight + kKmMaxDecodedBlockSize > kReadAheadBudget) return 0;
    const uint32_t slot = mFree.back();
    const int32_t r = LoadBlock(slot, i == 0 ? tag : 0);
    if (r < 0) {
      KmPrint(12, "Error: _KmEncImporter::ReadDecodeDataBlocksAhead: Failed to load data block, code={}\n", r);
      return r;
    }
    // The run of blocks ends here. Those in mLoaded are served first, and the plain bytes behind
    // them wait at mPos.
    if (r == 0) return 1;
    // The slot leaves mFree after a successful load, so the returns above have nothing to undo.
    mFree.pop_back();
    mLoaded.push_back(slot);
    Slot& s = mSlots[slot];
    mInFlight += s.expectedSize;
    if (s.state == 3) continue; // raw: nothing to decode
    s.state = 2;
    if (mSlotCount == 1) {
      s.result = DecodeDataBlock(slot);
    } else {
      try {
        s.task = mPool->TaskWithResult([this, slot] { return DecodeDataBlock(slot); });
      } catch (const std::exception& e) {
        KE_LOG_ERROR("KmEncImporter::ReadDecodeDataBlocksAhead: cannot queue a decode ({})", e.what());
        // The future stays invalid here, which makes TakeNextDecoded use this result as it is.
        s.result = DecodeDataBlock(slot);
      }
    }
  }
  return 0;
}

// Tasks may finish in any order; waiting for the front of mLoaded keeps the stream in file order.
// Returns 0 with a new current block, 1 when none is loaded, -1 on failure.
int32_t KmEncImporter::TakeNextDecoded()
{
  if (mCurrent >= 0) return -1;
  if (mLoaded.empty()) return 1;
  const uint32_t slot = mLoaded.front();
  mLoaded.pop_front();
  Slot& s = mSlots[slot];
  if (s.task.valid()) {
    try {
      // get() makes the task's writes visible to this thread and empties the future, so a later
      // inline decode in this slot is not taken for a task.
      s.result = s.task.get();
    } catch (const std::exception& e) {
      // A stopped pool drops the task: its promise is broken.
      KE_LOG_ERROR("KmEncImporter::TakeNextDecoded: block decode did not run ({})", e.what());
      s.result = -1;
    }
  }
  mInFlight -= std::min(mInFlight, s.expectedSize);
  if (!s.error.empty()) KmPrint(12, "{}", s.error);
  if (s.result >= 0) {
    mCurrent = int32_t(slot);
    s.readPos = 0;
    return 0;
  }
  FreeSlot(slot);
  return -1;
}

// Runs on a pool thread, or in the reader when decoding is inline. Messages go into s.error so
// that they come out in block order.
int32_t KmEncImporter::DecodeDataBlock(uint32_t slot)
{
  Slot& s = mSlots[slot];
  if (s.encoding == 1) return 0;
  if (s.encoding != 2 && s.encoding != 3) {
    mFailedDecodes.fetch_add(1);
    s.error = fmt::format("Error: _KmEncImporter::DecodeDataBlock: Unknown block encoding format ({}) detected!\n",
                          s.encoding);
    return -1;
  }
  if (s.decodedCapacity < s.expectedSize) {
    s.decoded.reset(new (std::nothrow) uint8_t[size_t(s.expectedSize)]);
    s.decodedCapacity = s.decoded ? s.expectedSize : 0;
    if (!s.decoded) {
      mFailedDecodes.fetch_add(1);
      s.error = fmt::format("Error: _KmEncImporter::DecodeDataBlock: no memory for {} decoded bytes\n",
                            KmSep(s.expectedSize));
      return -1;
    }
  }
  const int64_t t0 = NowUs();
  bool failed = false;
  uint64_t size = 0;
  if (s.encoding == 2) {
    size_t destLen = size_t(s.expectedSize);
    // The payload opens with the LZMA properties, and the stream follows them.
    size_t srcLen = s.encoded.size() - kKmLzmaPropsSize;
    const int code = LzmaUncompress(s.decoded.get(), &destLen, s.encoded.data() + kKmLzmaPropsSize, &srcLen,
                                    s.encoded.data(), kKmLzmaPropsSize);
    // Input that ran out is let through here and settled by the size check below: 900 bytes of an
    // expected 1000 still fail there.
    failed = code != 0 && code != kLzmaInputEof;
    size = destLen;
  } else {
    const size_t r = ZSTD_decompressDCtx(s.zstd, s.decoded.get(), size_t(s.expectedSize), s.encoded.data(),
                                         s.encoded.size());
    failed = !s.zstd || ZSTD_isError(r);
    size = failed ? 0 : r;
  }
  s.decodeTimeUs = float(NowUs() - t0);
  s.state = 3;
  if (failed) {
    mFailedDecodes.fetch_add(1);
    s.error = "Error: _KmEncImporter::DecodeDataBlock: Block decoding failed!\n";
    return -1;
  }
  if (size != s.expectedSize) {
    mFailedDecodes.fetch_add(1);
    s.error = fmt::format("Error: _KmEncImporter::DecodeDataBlock: Decoded data size is {} of expected {} bytes!\n",
                          KmSep(size), KmSep(s.expectedSize));
    return -1;
  }
  s.decodedSize = size;
  mDecodeTimeUs.fetch_add(uint64_t(s.decodeTimeUs));
  mDecodedBytes.fetch_add(size);
  return 0;
}

} // namespace ke::database
