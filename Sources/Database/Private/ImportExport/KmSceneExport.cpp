/*
 * Writes a voxel scene as tagged records, gathered into compressed blocks, under a temporary name
 * that replaces the target once the data is on disk. Records take one path: WritePart collects an
 * atom, Write commits it whole to the file or to the source buffer of the current format, and
 * FlushPendingBlock encodes that buffer into a block. Plain bytes and blocks share one file
 * position, so StartEncoding settles what is pending before it changes the format.
 * KmIEKmExportVScene sets the order: headers, dictionary, layers, end tags, then Close and the
 * rename. Status codes are joined with |=, so a nonzero value means that some step failed.
 */
#include "KmSceneExport.h"

#include "Database/Private/BtStorage/BtMaskStore.h"
#include "Core/Log/Log.h"
#include "KmPrint.h"
#include "KmSceneFormat.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/Lzma/LzmaOneCall.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <new>
#include <unistd.h>
#include <zstd.h>

namespace ke::database {

namespace {

// Limit for one atom, the run of parts that has to stay together in the same block or the same
// plain stretch.
constexpr size_t kAtomCapacity = 65536;

// Process-wide, so a scene with many oversized atoms reports the first one and stays quiet about
// the rest.
std::atomic<bool> gAtomFullReported{false};
// The zstd block lines print at most once a second, process-wide.
std::atomic<int64_t> gZstdLastPrintUs{INT64_MIN};
// Counts the printed block lines; the running totals are added to the 1st, 11th, 21st and so on.
std::atomic<uint64_t> gZstdPrinted{0};
// Counts failures in the whole process; the 1st, 1001st, 2001st and so on are printed.
std::atomic<uint64_t> gZstdFailures{0};

int64_t NowUs()
{
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// text may have at most 8 characters. Shorter ones are padded with zeros, and one of exactly 8 has
// no terminator.
void CopyTag(uint8_t out[8], const char* text)
{
  std::memset(out, 0, 8);
  std::memcpy(out, text, std::strlen(text));
}

// Turns a failed allocation into false, so the encoder can report it as a status. The vector keeps
// its old size and contents then.
bool Resize(std::vector<uint8_t>& v, size_t size)
{
  try {
    v.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

} // namespace

// The value-initialization clears the fields that are not set below, so they do not reach a file
// with stray contents.
KmSceneHeaderRecord KmSceneHeaderRecord::Default()
{
  KmSceneHeaderRecord r{};
  r.scene.version = r.voxelManager.version = r.layerManager.version = r.layer.version = r.lod.version = 1.0f;
  CopyTag(r.scene.tag, "KMSCENE");
  CopyTag(r.voxelManager.tag, "KMVMAN");
  CopyTag(r.layerManager.tag, "VLMAN");
  CopyTag(r.layer.tag, "VLAYER");
  CopyTag(r.lod.tag, "KMVLOD");
  return r;
}

// Picks a factor per axis whose product is n rounded up to a power of two, at least 1 and at most
// 512, with the larger factors on the later axes. For n = 16 the factors are 2, 2, 4, so an extent
// of (8, 8, 8) becomes (16, 16, 32).
void ScaleExtentByCellCount(int32_t out[3], const int32_t in[3], int32_t n)
{
  int32_t f[3];
  if (n < 2) f[0] = 1, f[1] = 1, f[2] = 1;
  else if (n == 2) f[0] = 1, f[1] = 1, f[2] = 2;
  else if (n <= 4) f[0] = 1, f[1] = 2, f[2] = 2;
  else if (n <= 8) f[0] = 2, f[1] = 2, f[2] = 2;
  else if (n <= 16) f[0] = 2, f[1] = 2, f[2] = 4;
  else if (n <= 32) f[0] = 2, f[1] = 4, f[2] = 4;
  else if (n <= 64) f[0] = 4, f[1] = 4, f[2] = 4;
  else if (n <= 128) f[0] = 4, f[1] = 4, f[2] = 8;
  else if (n <= 256) f[0] = 4, f[1] = 8, f[2] = 8;
  else f[0] = 8, f[1] = 8, f[2] = 8;
  // Plain 32-bit multiplication, wrapping like the callers expect.
  for (int i = 0; i < 3; ++i) out[i] = int32_t(uint32_t(in[i]) * uint32_t(f[i]));
}

// ---- block encoder ------------------------------------------------------------------------

KmEncExporter::KmEncExporter(const KmExportSettings& settings) : mSettings(settings)
{
  // Allocated once at full size; WritePart moves mAtom.used and leaves the vector's size alone.
  mAtom.data.resize(kAtomCapacity);
  // The importer refuses blocks above a few times this size, so never write one it would refuse.
  if (mSettings.blockSize > int64_t(kKmMaxExportBlockSize)) {
    KE_LOG_WARN("_KmEncExporter: block size {} above the largest written, {} used", mSettings.blockSize,
                kKmMaxExportBlockSize);
    mSettings.blockSize = int64_t(kKmMaxExportBlockSize);
  }
}

KmEncExporter::~KmEncExporter()
{
  // A temporary file that was never renamed into place goes with the encoder.
  Discard();
  if (mZstd) ZSTD_freeCCtx(mZstd);
}

// Returns -1 while a file is still open. After a failed open, mTemporaryPath holds the name that
// was tried, so the caller can show it; it is empty when no name could be made.
int32_t KmEncExporter::OpenTemporary(const std::string& target)
{
  if (mFile) return -1;
  mWriteFailed = false;
  mWriteError = 0;
  mTemporaryPath.clear();
  // A fresh name beside the target, created here and never through a link:
  // whatever a folder holds under a predictable name is left alone. The file takes the
  // user's usual mode (0666 less the umask), as any file the user writes does.
  constexpr int kLetters = 15;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = target + "~";
    // The suffix is '~' and 15 letters. One call to getrandom may yield too few usable bytes, so
    // the loop asks again until the name is long enough.
    while (name.size() < target.size() + 1 + kLetters) {
      unsigned char bytes[32];
      const ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      // 234 = 9 x 26: only bytes below it keep the letters uniform.
      for (ssize_t i = 0; i < n && name.size() < target.size() + 1 + kLetters; ++i)
        if (bytes[i] < 234) name.push_back(char('A' + bytes[i] % 26));
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // The name is taken: another one is drawn, up to 100 times in all.
      if (errno == EEXIST) continue;
      mTemporaryPath = name;
      return -1;
    }
    mFile = ::fdopen(fd, "wb");
    if (!mFile) {
      // close and unlink can overwrite errno, and the caller reports the reason from it.
      const int e = errno;
      ::close(fd);
      ::unlink(name.c_str());
      errno = e;
      mTemporaryPath = name;
      return -1;
    }
    mTemporaryPath = std::move(name);
    // From here on Discard, and with it the destructor, deletes the file.
    mOwnsTemporary = true;
    return 0;
  }
  errno = EEXIST;
  return -1;
}

void KmEncExporter::Discard()
{
  if (mFile) {
    std::fclose(mFile);
    mFile = nullptr;
  }
  // mTemporaryPath may also name a file this encoder did not create, left there for a message, so
  // the flag decides and not the path.
  if (mOwnsTemporary) ::unlink(mTemporaryPath.c_str());
  mOwnsTemporary = false;
}

int32_t KmEncExporter::WriteFile(const void* data, size_t size)
{
  if (!mFile) return -1;
  if (size && std::fwrite(data, 1, size, mFile) != size) {
    // Keeps the reason of the first failure, since later ones are often just its consequences.
    // mWriteFailed stays set, so Close fails even if the caller dropped this status.
    if (!mWriteFailed) mWriteError = errno ? errno : EIO;
    mWriteFailed = true;
    return -1;
  }
  return 0;
}

// Appends to the open atom without committing it; the next Write does that. A part that does not
// fit is refused whole: with 65000 bytes used, 536 are left and a part of 600 is turned down.
int32_t KmEncExporter::WritePart(const void* data, uint64_t size)
{
  if (kAtomCapacity - mAtom.used < size) {
    if (!gAtomFullReported.exchange(true))
      KmPrint(12, "_KmEncExporter::WritePart: atom_buf full! This atomic data is going to be too big and must be "
                  "skipped.");
    return -1;
  }
  if (size) std::memcpy(mAtom.data.data() + mAtom.used, data, size_t(size));
  mAtom.used += size_t(size);
  return 0;
}

// Commits one atom: the pending parts followed by data, or data alone when nothing is pending. A
// size of 0 commits the pending parts as they are. Returns 0 when done, 1 when a direct file write
// failed, and -1 for most other failures.
int32_t KmEncExporter::Write(const void* data, int64_t size)
{
  if (size < 0) return -1;
  if (mAtom.used && size > 0) {
    if (const int32_t r = WritePart(data, uint64_t(size)); r != 0) {
      KmPrint(12, "Error: _KmEncExporter::Write: Failed to append new data to atom_buf.\n");
      return r;
    }
  }
  // With nothing pending, data is used in place. It may then be larger than the atom buffer,
  // because that limit applies to joined parts.
  const uint8_t* part = static_cast<const uint8_t*>(data);
  size_t partSize = size_t(size);
  if (mAtom.used) {
    part = mAtom.data.data();
    partSize = mAtom.used;
  } else if (size == 0) {
    return 0;
  }

  // Format 0 has no block buffer; the atom goes to the file as it is.
  if (mFormat == 0) {
    const int32_t r = WriteFile(part, partSize);
    ++mCounters.plainWrites;
    mCounters.sourceBytes += partSize;
    mCounters.writtenBytes += partSize;
    mAtom.used = 0;
    return r == 0 ? 0 : 1;
  }
  if (mFormat != 2 && mFormat != 3) return -1;

  const bool lzma = mFormat == 2;
  Buffer& source = lzma ? mLzmaSource : mZstdSource;
  const size_t blockSize = size_t(mSettings.blockSize);
  if (source.data.size() < blockSize && !Resize(source.data, blockSize)) {
    if (lzma) KmPrint(12, "Error: _KmEncExporter::Write: Failed to reallocate encoder's src_buf.\n");
    else KmPrint(12, "Error: _KmEncExporter::Write: Failed to reallocate ZSTD encoder's src_buf.\n");
    return -1;
  }
  // An atom is not split between two blocks. With a buffer of 1000 bytes and 900 used, an atom of
  // 200 first sends the 900 out as a block and then starts the next one.
  if (source.used + partSize > source.data.size()) {
    if (const int32_t r = FlushPendingBlock(); r != 0) return r;
  }
  if (partSize <= source.data.size() - source.used) {
    std::memcpy(source.data.data() + source.used, part, partSize);
    source.used += partSize;
    mAtom.used = 0;
    return 0;
  }
  // The atom is larger than a whole block. The pending block was flushed above, so writing the
  // atom plain keeps the file in order.
  if (mOptions & 2) {
    const int32_t r = WriteFile(part, partSize);
    ++mCounters.plainWrites;
    mCounters.sourceBytes += partSize;
    mCounters.writtenBytes += partSize;
    mAtom.used = 0;
    return r == 0 ? 0 : 1;
  }
  KmPrint(12, "Error: _KmEncExporter::Write: Failed to write data to {}encoder's buf - data size is {}B, buffer size "
              "is {}B.\n",
          lzma ? "" : "ZSTD ", partSize, source.data.size());
  return -1;
}

// At most one of the two buffers holds bytes, because StartEncoding flushes before it changes the
// format.
int32_t KmEncExporter::FlushPendingBlock()
{
  if (mLzmaSource.used) return FlushLzmaBlock();
  if (mZstdSource.used) return FlushZstdBlock();
  return 0;
}

// Accepts 0, 2 and 3. Format 1 is refused because raw blocks are chosen block by block in
// WriteBlock, not for a stretch of the stream.
int32_t KmEncExporter::StartEncoding(int32_t format)
{
  if (format == 1 || format > 3 || format < 0) return -1;
  if (format == mFormat) return 0;
  // Without a block size the format stays 0, and the call still succeeds: the scene is written
  // uncompressed.
  if (mSettings.blockSize <= 0) {
    KE_LOG_WARN("_KmEncExporter::StartEncoding: Encoding was set to one of the encoding formats but "
                "enc_block_max_size is <= 0, therefore compression won't be used.");
    return 0;
  }
  // Both steps belong to the old format. The pending atom goes first, as it may land in the block
  // that is flushed next.
  if (const int32_t r = Write(nullptr, 0); r != 0) return r;
  if (const int32_t r = FlushPendingBlock(); r != 0) return r;
  mFormat = format;
  return 0;
}

// Writes the layout that KmEncImporter::LoadBlock reads: tag, source size, encoded size and
// payload, or for a raw block tag, size and payload.
int32_t KmEncExporter::WriteBlock(uint32_t tag, const Buffer& source, const uint8_t* encoded, uint64_t encodedSize)
{
  const uint64_t s = source.used;
  int32_t r = 0;
  // Compares whole blocks, headers included: 20 bytes for an encoded one, 12 for a raw one. With
  // option bit 1 set, a ratio of 1 and 1000 source bytes the limit is 1012, so 990 encoded bytes
  // (1010) are kept and 992 (1012) give way to a raw block.
  const bool encode = !(mOptions & 1) || float(encodedSize + 20) < float(s + 12) * mRawRatio;
  if (encode) {
    uint8_t header[20];
    std::memcpy(header, &tag, 4);
    std::memcpy(header + 4, &s, 8);
    std::memcpy(header + 12, &encodedSize, 8);
    r |= WriteFile(header, 20);
    r |= WriteFile(encoded, size_t(encodedSize));
    mCounters.writtenBytes += 20 + encodedSize;
  } else {
    uint8_t header[12];
    std::memcpy(header, &kKmBlockRaw, 4);
    std::memcpy(header + 4, &s, 8);
    r |= WriteFile(header, 12);
    r |= WriteFile(source.data.data(), size_t(s));
    mCounters.writtenBytes += 12 + s;
    ++mCounters.encodeSkipped;
  }
  // WriteFile has already recorded the error; the callers get a plain 1.
  return r ? 1 : 0;
}

int32_t KmEncExporter::FlushLzmaBlock()
{
  const size_t s = mLzmaSource.used;
  mCounters.sourceBytes += s;
  KmPrint(7, "LZMA Block: src,dst used/size -> src,dst used/size: {}/{}, {}/{}", s, mLzmaSource.data.size(),
          mLzmaDest.used, mLzmaDest.data.size());
  // Room for data that grows when encoded: 3000 source bytes reserve 3000 + 133 + 1000 = 4133.
  const size_t need = s + 133 + s / 3;
  if (mLzmaDest.data.size() < need && !Resize(mLzmaDest.data, need)) {
    KmPrint(12, "Error LZMA encoding buf of size {} with error code {}\n", s, -1);
    ++mCounters.failedEncodes;
    return -1;
  }
  // The properties take the front of the buffer and the stream follows, as the importer expects.
  // streamLen goes in as the room left and comes back as the length written.
  size_t streamLen = mLzmaDest.data.size() - KE_LZMA_PROPS_SIZE;
  size_t propsLen = KE_LZMA_PROPS_SIZE;
  const int code = LzmaCompress(mLzmaDest.data.data() + KE_LZMA_PROPS_SIZE, &streamLen, mLzmaSource.data.data(), s,
                                mLzmaDest.data.data(), &propsLen, 1, 65536, 3, 0, 2, 32, 2);
  const uint64_t e = KE_LZMA_PROPS_SIZE + streamLen;
  if (code != 0 || e <= 4) {
    KmPrint(12, "Error LZMA encoding buf of size {} with error code {}\n", s, code);
    ++mCounters.failedEncodes;
    return -1;
  }
  mLzmaDest.used = size_t(e);
  KmPrint(7, " -> {}/{}, {}/{} ({:.1f}%)\n", s, mLzmaSource.data.size(), e, mLzmaDest.data.size(),
          double(e) * 100.0 / double(s ? s : 1));
  ++mCounters.encodedBlocks;
  const int32_t r = WriteBlock(kKmBlockLzma, mLzmaSource, mLzmaDest.data.data(), e);
  // The buffer is emptied even if the file write failed, so a later flush does not write the block
  // a second time. Close still reports the failure.
  mLzmaSource.used = 0;
  mLzmaDest.used = 0;
  return r;
}

int32_t KmEncExporter::FlushZstdBlock()
{
  const size_t s = mZstdSource.used;
  mCounters.sourceBytes += s;
  const int64_t now = NowUs();
  int64_t last = gZstdLastPrintUs.load();
  // INT64_MIN, meaning nothing printed yet, is tested first because subtracting it would overflow.
  // The exchange lets a single thread win when several encoders flush at the same moment.
  const bool print = (last == INT64_MIN || now - last >= 1000000) && gZstdLastPrintUs.compare_exchange_strong(last, now);
  if (print)
    KmPrint(7, "ZSTD Block: src,dst used/size -> src,dst used/size: {}/{}, {}/{}", s, mZstdSource.data.size(),
            mZstdDest.used, mZstdDest.data.size());
  // Created at the first zstd block and reused until the destructor, so exports without zstd do
  // not pay for it.
  if (!mZstd && !(mZstd = ZSTD_createCCtx())) {
    KmPrint(12, "_KmEncExporter::_FlushZSTDEncBuffer: Failed to create one-time-allocated ZSTD compression "
                "context.\n");
    return -1;
  }
  // The bound is the worst case for s bytes, rounded up to a multiple of 8: 1001 becomes 1008.
  const size_t cap = (ZSTD_compressBound(s) + 7) & ~size_t(7);
  if (mZstdDest.data.size() < cap && !Resize(mZstdDest.data, cap)) {
    KmPrint(12, "Error resizing destination ZSTD encoding buf for source data of size {} with error code {}\n", s,
            -1);
    ++mCounters.failedEncodes;
    return -1;
  }
  // Maps quality in percent to a zstd level with integer division: 100 gives 9 and 50 gives 4.
  // Below 12 the result is 0, which zstd takes as its default level.
  const int level = mSettings.zstdQuality * 9 / 100;
  const size_t e = ZSTD_compressCCtx(mZstd, mZstdDest.data.data(), mZstdDest.data.size(), mZstdSource.data.data(), s,
                                     level);
  if (ZSTD_isError(e) || e == 0 || e > mZstdDest.data.size()) {
    ++mCounters.failedEncodes;
    if (gZstdFailures.fetch_add(1) % 1000 == 0)
      KmPrint(14, "Warning: _KmEncExporter::_FlushZSTDEncBuffer: ZSTD compression failed with source data size={} "
                  "and max compressed data size={}.\n",
              s, mZstdDest.data.size());
    return -1;
  }
  ++mCounters.encodedBlocks;
  // Uses the decision made above, so both halves of a line appear or neither does.
  if (print) {
    KmPrint(7, " -> {}/{}, {}/{} ({:.1f}%)", s, mZstdSource.data.size(), e, mZstdDest.data.size(),
            double(e) * 100.0 / double(s ? s : 1));
    if (gZstdPrinted.fetch_add(1) % 10 == 0)
      KmPrint(7, "\nProcessed so far: {}B;  Written so far: {}B; Ratio: {:.6f}", mCounters.sourceBytes,
              mCounters.writtenBytes,
              double(mCounters.writtenBytes) * 100.0 / double(mCounters.sourceBytes ? mCounters.sourceBytes : 1));
    KmPrint(7, "\n");
  }
  const int32_t r = WriteBlock(kKmBlockZstd, mZstdSource, mZstdDest.data.data(), e);
  mZstdSource.used = 0;
  mZstdDest.used = 0;
  return r;
}

// Flushes the last block, forces the data to disk and closes the file. A second call finds no file
// and returns 0, so an error path may call it after a failed Close. The temporary file stays where
// it is.
int32_t KmEncExporter::Close()
{
  if (!mFile) return 0;
  int32_t r = FlushPendingBlock() == 0 ? 0 : -1;
  // The data must be on disk before the rename makes it the file.
  auto failed = [&] {
    // An error recorded earlier is kept, as it is closer to the cause.
    if (!mWriteFailed && !mWriteError) mWriteError = errno ? errno : EIO;
    r = -1;
  };
  // Cleared so that an old errno from an unrelated call is not reported as the reason.
  errno = 0;
  if (std::fflush(mFile) != 0 || ::fsync(fileno(mFile)) != 0) failed();
  errno = 0;
  if (std::fclose(mFile) != 0) failed();
  mFile = nullptr;
  // Catches write errors from earlier calls whose status was not passed on.
  if (mWriteFailed) r = -1;
  const uint64_t source = mCounters.sourceBytes;
  KmPrint(7, "_KmEncExporter wrote {} bytes in {} enc blocks, {} enc-skipped blocks, {} no-enc blocks, {} enc-fail "
             "blocks\nsource was {} ({}%).\n",
          KmSep(mCounters.writtenBytes), KmSep(mCounters.encodedBlocks), KmSep(mCounters.encodeSkipped),
          KmSep(mCounters.plainWrites), KmSep(mCounters.failedEncodes), KmSep(source),
          mCounters.writtenBytes * 100 / (source ? source : 1));
  return r;
}

// Tag and value form one atom of 8 bytes, so a block boundary cannot fall between them. Parts
// already pending go in front of them.
int32_t KmEncExporter::WriteTag(uint32_t tag, uint32_t value)
{
  if (WritePart(&tag, 4) != 0) return -1;
  return Write(&value, 4);
}

// Stores the float's bit pattern, not a converted number: 1.0f is written as 0x3F800000.
int32_t KmEncExporter::WriteTagF(uint32_t tag, float value)
{
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return WriteTag(tag, bits);
}

int32_t KmEncExporter::WriteSectionTag(const uint8_t tag[8])
{
  return Write(tag, 8);
}

// For tags that stand alone, such as the end tags.
int32_t KmEncExporter::WriteTag4(uint32_t tag)
{
  return Write(&tag, 4);
}

// ---- section writers ----------------------------------------------------------------------

int32_t KmEncVSceneExporter::WriteVMan(const BtMaskStore& dictionary, const KmSceneHeaderRecord& header,
                                       bool sceneHeader, bool vmanHeader, bool templateBts, bool endOfFile)
{
  // The flags choose which pieces are written, so a caller that has written the headers itself, as
  // KmIEKmExportVScene does, can ask for the dictionary alone.
  int32_t r = 0;
  if (sceneHeader) {
    r |= WriteSectionTag(header.scene.tag);
    r |= WriteTagF(1, header.scene.version);
    // The scene tag and its version stand plain in the file; blocks may start after them.
    r |= StartEncoding(2);
  }
  if (vmanHeader) {
    r |= WriteSectionTag(header.voxelManager.tag);
    r |= WriteTagF(1, header.voxelManager.version);
    r |= WriteTag(2, 3);
  }
  if (r != 0) {
    KmPrint(12, "Error: Failed to write vman header to file!\n");
    // The caller has handed over the end of the file, so it is closed on this early return too.
    if (endOfFile) Close();
    return -1;
  }
  if (templateBts) {
    const uint64_t n = dictionary.GetDictionaryCount();
    KE_LOG_INFO("writing {} tbts", n);
    // The count includes indices without a mask. Those write tag 4 alone, which is why an entry
    // with a mask names its index in tag 5.
    r |= WriteTag(3, uint32_t(n));
    for (uint64_t i = 0; i < n && r == 0; ++i) {
      r |= WriteTag(4, 2);
      if (const uint8_t* mask = dictionary.GetMask(uint32_t(i))) {
        r |= WriteTag(5, uint32_t(i));
        uint32_t tag = 6;
        // The tag is held back as a part, so that it and the 64 mask bytes form one atom of 68
        // bytes.
        r |= WritePart(&tag, 4);
        r |= Write(mask, 64);
      }
    }
    r |= WriteTag4(kKmEndVoxelManager);
    if (r != 0) KmPrint(12, "Error: Failed to write vman data to file!\n");
  }
  if (endOfFile) {
    // Leaves the block format before the end tag, so the tag stands plain behind the last block.
    // The importer needs those 4 bytes when it looks for a further block.
    int32_t e = StartEncoding(0);
    e |= WriteTag4(kKmEndScene);
    if (e != 0) KmPrint(12, "Error: Failed to write file footer to file!\n");
    r |= e;
    if (Close() != 0) r = -1;
  }
  return r == 0 ? 0 : -1;
}

int32_t KmEncVSceneExporter::WriteLayer(ILayerManager& manager, int32_t id)
{
  ILayer* layer = manager.GetLayerSafe(id);
  // An empty slot or a layer whose method B is 0 writes nothing and counts as success.
  if (!layer || layer->GetLodMethodB() == 0) return 0;
  // Ends the block in progress, so the layer's records do not share one with what came before.
  int32_t r = FlushPendingBlock();
  if (mVerbose) KmPrint(7, "Writing layer '{}'\n", layer->GetName());
  const KmSceneHeaderRecord header = KmSceneHeaderRecord::Default();
  r |= WriteSectionTag(header.layer.tag);
  uint32_t versionBits;
  std::memcpy(&versionBits, &header.layer.version, 4);
  r |= WriteTag(2, versionBits);
  r |= WriteTag(3, 1);
  const std::string& name = layer->GetName();
  // An unnamed layer has no name record at all. Otherwise tag, length and characters go out as one
  // atom, without a terminator.
  if (!name.empty()) {
    const uint32_t tag = 5, length = uint32_t(name.size());
    r |= WritePart(&tag, 4);
    r |= WritePart(&length, 4);
    r |= Write(name.data(), int64_t(name.size()));
  }
  r |= WriteTag(6, layer->GetLodMethodA());
  r |= WriteTag(7, layer->GetLodMethodB());
  r |= WriteTag(8, layer->GetDataType());
  r |= WriteTag(9, layer->GetAttribBitExponent());
  r |= WriteTag(10, 3);
  const uint32_t methodB = layer->GetLodMethodB();
  const uint32_t count = layer->GetLodCount();
  // For methods 1 and 2 the layer is written without LOD records.
  if (methodB != 1 && methodB != 2 && count) {
    // A negative bound leaves that end open. With 5 LODs, firstLod 1 and lastLod -1 the range is 1
    // to 4; LOD 0 still gets its header records, but no BTs.
    const int64_t first = mSettings.firstLod < 0 ? 0 : mSettings.firstLod;
    const int64_t last = mSettings.lastLod < 0 ? int64_t(count) - 1 : mSettings.lastLod;
    for (uint32_t i = 0; i < count; ++i) r |= WriteLod(*layer, i, first <= i && i <= last);
  }
  r |= WriteTag4(kKmEndLayer);
  return r;
}

int32_t KmEncVSceneExporter::WriteLod(ILayer& layer, uint32_t index, bool withBts)
{
  LayerLod* lod = layer.GetLod(index);
  if (!lod) return 0;
  const KmSceneHeaderRecord header = KmSceneHeaderRecord::Default();
  int32_t r = WriteSectionTag(header.lod.tag);
  r |= WriteTag(1, 2);
  r |= WriteTag(2, index);
  // The difference may be negative and is stored as its 32-bit pattern: level 10 gives -3, written
  // as 0xFFFFFFFD.
  r |= WriteTag(3, uint32_t(int32_t(lod->GetLevel()) - 13));
  r |= WriteTag(6, 2);
  if (withBts && layer.GetLodMethodB() == 4 && r == 0) {
    ReadBtIterator it;
    const Box3<int>& box = mSettings.exportBox;
    // A box with min.x above max.x counts as no box, and the whole LOD is read.
    if (box.min.x <= box.max.x) {
      const int32_t e = int32_t(lod->GetBtEdge());
      // Widens the box to whole BTs; the masks need an edge that is a power of two. With an edge
      // of 32, a minimum of -5 becomes -32 and a maximum of 33 becomes 64.
      int32_t mn[3] = {box.min.x & ~(e - 1), box.min.y & ~(e - 1), box.min.z & ~(e - 1)};
      int32_t mx[3] = {(box.max.x + e - 1) & ~(e - 1), (box.max.y + e - 1) & ~(e - 1),
                       (box.max.z + e - 1) & ~(e - 1)};
      const int32_t n = 1 << lod->GetAttribBitExponent();
      // These are the counts whose y and z factors differ. For n = 16, (0, 32, 64) is swapped to
      // (0, 64, 32) and then scaled by 2, 2, 4 to (0, 128, 128).
      if (n == 2 || n == 16 || n == 128) std::swap(mn[1], mn[2]), std::swap(mx[1], mx[2]);
      int32_t smn[3], smx[3];
      ScaleExtentByCellCount(smn, mn, n);
      ScaleExtentByCellCount(smx, mx, n);
      Box3<int> scaled;
      scaled.min = {smn[0], smn[1], smn[2]};
      scaled.max = {smx[0], smx[1], smx[2]};
      lod->ReadBtIteratorAabb(it, &scaled, false);
    } else {
      lod->ReadBtIterator(it, false);
    }
    const bool byTemplate = layer.GetLodMethodA() != 0;
    KmPackedElement element;
    bool open = false, withFlags = false;
    uint8_t bytes[kKmPackedElementMaxSize];
    // Writes the open element as one atom, and does nothing when none is open, so calling it
    // before the first BT or for an empty LOD is harmless.
    auto flush = [&]() -> int32_t {
      if (!open) return 0;
      const uint32_t size = KmWritePackedElement(element, withFlags, bytes);
      open = false;
      return Write(bytes, size);
    };
    for (; it.IsValid() && r == 0; it.Next()) {
      if (!it.Exists()) continue;
      const BtKey k = it.GetBtPosition();
      // Clearing the lowest bit gives the even corner of a group of 2 x 2 x 2 BTs, for negative
      // positions too: -3 becomes -4.
      const int32_t gx = k.x & ~1, gy = k.y & ~1, gz = k.z & ~1;
      // Neighbours share an element while the iterator delivers them one after another; a change
      // of corner closes the element.
      if (!open || gx != element.x || gy != element.y || gz != element.z) {
        r |= flush();
        element.x = gx, element.y = gy, element.z = gz;
        element.states = 0;
        withFlags = false;
        open = true;
      }
      // Place within the group, with x as bit 0, y as bit 1 and z as bit 2. Key (5, 2, 7) has
      // corner (4, 2, 6) and c = 1 + 0 + 4 = 5.
      const int c = (k.x & 1) | (k.y & 1) << 1 | (k.z & 1) << 2;
      element.flags[c] = it.GetFlags();
      if (element.flags[c]) withFlags = true;
      // states has two bits per place: 0 for no BT, 1 for a template index, 2 for a mask of its
      // own. Place 5 uses bits 10 and 11. Masks and indices of an earlier element may remain in
      // the struct, so states tells which are valid.
      element.states &= uint16_t(~(3u << (2 * c)));
      // A mask is stored by index if the layer works with templates and this mask is shared;
      // otherwise its 64 bytes are copied.
      if (!byTemplate || !layer.IsBtMaskShared(it)) {
        element.states |= uint16_t(2u << (2 * c));
        std::memcpy(element.masks[c], it.GetMask(), 64);
      } else {
        element.states |= uint16_t(1u << (2 * c));
        element.templateIndex[c] = layer.GetBtStateWord(it);
      }
    }
    // The loop closes an element when the next one begins, so the last one is still open here.
    r |= flush();
  }
  r |= WriteTag4(kKmEndLod);
  return r;
}

// ---- the file ---------------------------------------------------------------------------

int32_t KmIEKmExportVScene(ILayerManager& manager, const char* path, const KmSceneHeaderRecord* header,
                           const KmExportSettings* settings)
{
  if (!path || !*path) {
    KE_LOG_ERROR("KmIEKmExportVScene: no path given");
    return -1;
  }
  auto* layerManager = dynamic_cast<LayerManager*>(&manager);
  if (!layerManager) {
    KE_LOG_ERROR("KmIEKmExportVScene: the manager has no BT dictionary to write");
    return -1;
  }
  const KmSceneHeaderRecord h = header ? *header : KmSceneHeaderRecord::Default();
  const KmExportSettings s = settings ? *settings : KmExportSettings::ExportDefaults();
  // Checked before the temporary file is created, so a bad setting leaves nothing behind.
  if (s.format == 1 || s.format > 3) {
    KE_LOG_ERROR("KmIEKmExportVScene: encoding format {} is not one of 0, 2, 3", s.format);
    return -1;
  }
  KmEncVSceneExporter out(s);
  const std::string target = path;
  if (out.OpenTemporary(target) != 0) {
    const std::string& temporary = out.GetTemporaryPath();
    KmPrint(12, "ERROR: failed to open file '{}' for writing vman header!\n", temporary.empty() ? target : temporary);
    KE_LOG_ERROR("KmIEKmExportVScene: cannot create a temporary file beside '{}' ({})", target, std::strerror(errno));
    return -1;
  }
  const std::string temporary = out.GetTemporaryPath();
  KmPrint(7, "Saving to \"{}\", will rename to \"{}\" when done.\n", temporary, target);
  KE_LOG_INFO("Saving to \"{}\", will rename to \"{}\" when done", temporary, target);
  // A failed export leaves its temporary file as far as it was written and the
  // target as it was. The temporary name is unique to this export, so the next
  // one never overwrites what a failed one left. Every failure returns -1: the
  // writers' status 1 (a failed file write) would read as success to callers
  // that take 0 or more as done.
  auto fail = [&](const char* what) {
    // Close comes before GetWriteError because the last flush can be what fails. An error code of
    // 0 then means that no file write went wrong and the encoder itself gave up.
    out.Close();
    out.ReleaseTemporary();
    const int e = out.GetWriteError();
    KE_LOG_ERROR("KmIEKmExportVScene: {} '{}' failed; '{}' is left as it was ({})", what, temporary, target,
                 e ? std::strerror(e) : "the encoder failed");
    return -1;
  };

  int32_t r = out.WriteSectionTag(h.scene.tag);
  r |= out.WriteTagF(1, h.scene.version);
  r |= out.StartEncoding(int32_t(s.format));
  r |= out.WriteSectionTag(h.voxelManager.tag);
  r |= out.WriteTagF(1, h.voxelManager.version);
  r |= out.WriteTag(2, 3);
  if (r != 0) {
    KmPrint(12, "ERROR: Failed to write vman header to '{}'!\n", temporary);
    return fail("writing the header to");
  }
  // The headers are written above and the end of the file comes later, so just the dictionary is
  // asked for. It precedes the layers, whose elements may refer to templates by index.
  r = out.WriteVMan(layerManager->GetBtDictionary(), h, false, false, true, false);
  if (r != 0) {
    KmPrint(12, "ERROR: Failed to write vman to '{}'!\n", temporary);
    return fail("writing the dictionary to");
  }
  r = out.WriteSectionTag(h.layerManager.tag);
  r |= out.WriteTagF(1, h.layerManager.version);
  if (r != 0) {
    KmPrint(12, "Error: Failed to write layman header to file!\n");
    KmPrint(12, "ERROR: failed to write layman to '{}'!\n", temporary);
    return fail("writing the layers to");
  }
  const uint64_t slots = manager.GetLayerSlotCount();
  // Slot numbers can have gaps; WriteLayer passes over the empty ones. The loop stops at the first
  // failure.
  for (uint64_t id = 0; id < slots && r == 0; ++id) r |= out.WriteLayer(manager, int32_t(id));
  r |= out.WriteTag4(kKmEndLayerManager);
  if (r != 0) {
    KmPrint(12, "Error: Failed to write layman data to file!\n");
    KmPrint(12, "ERROR: failed to write layman to '{}'!\n", temporary);
    return fail("writing the layers to");
  }
  // Flushes the last block, so the scene's end tag follows it as plain bytes.
  r = out.StartEncoding(0);
  r |= out.WriteTag4(kKmEndScene);
  if (r != 0) {
    KmPrint(12, "Error: Failed to write file footer to file!\n");
    KmPrint(12, "ERROR: failed to write layman to '{}'!\n", temporary);
    return fail("writing the footer to");
  }
  if (out.Close() != 0) return fail("writing");

  // rename(2) replaces the target in one step (a link there is replaced, not
  // followed): a reader sees the old file or the new one. Deleting the old file
  // first would lose it when the rename then fails; and a failed rename is
  // reported, or a scene that never reached its name would count as saved.
  KmPrint(7, "Renaming \"{}\" to \"{}\".\n", temporary, target);
  KE_LOG_INFO("Renaming \"{}\" to \"{}\"", temporary, target);
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const int e = errno;
    out.ReleaseTemporary();
    KE_LOG_ERROR("KmIEKmExportVScene: renaming '{}' to '{}' failed ({})", temporary, target, std::strerror(e));
    return -1;
  }
  out.ReleaseTemporary();
  // The rename itself is made durable by syncing the folder.
  const size_t slash = target.find_last_of('/');
  // "scene.km" gives ".", "/scene.km" gives "/" and "/a/scene.km" gives "/a".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  // The scene already has its name here, so a folder that cannot be opened or synced does not turn
  // the export into a failure.
  if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return 0;
}

// Exports with the default header and reports success as a bool. seconds may be null; otherwise it
// receives the elapsed time, for a failed export as well.
bool ExportSceneFile(ILayerManager& manager, const char* path, const KmExportSettings* settings, float* seconds)
{
  const auto start = std::chrono::high_resolution_clock::now();
  const KmSceneHeaderRecord header = KmSceneHeaderRecord::Default();
  const int32_t r = KmIEKmExportVScene(manager, path, &header, settings);
  const auto end = std::chrono::high_resolution_clock::now();
  if (seconds) *seconds = float(double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9);
  return r >= 0;
}

} // namespace ke::database
