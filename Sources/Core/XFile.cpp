/*
 * Builds the variable-length forms, record headers, patches and zstd helpers on the fixed-width
 * reads and writes of the class. Writers append to `data` and leave `readPos` alone. Readers take
 * a length or count first, compare it with Remaining(), and only then copy and advance, so fields
 * must be read in the order they were written. A throwing read does not rewind: the length already
 * taken stays consumed.
 */
#include "Core/XFile.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <zstd.h>

namespace ke {

namespace {

constexpr uint64_t kMaxLength32 = std::numeric_limits<uint32_t>::max();
// Largest content a compressed buffer may declare.
constexpr uint64_t kMaxDecompressedSize = uint64_t{1} << 32;

} // namespace

XFile::XFile(const void* bytes, size_t count)
{
  if (bytes && count) data.assign(static_cast<const char*>(bytes), count);
}

void XFile::Clear()
{
  // Swapping with a temporary gives the storage back, which clear() need not do.
  std::string().swap(data);
  readPos = 0;
}

void XFile::ThrowLoadFailed()
{
  throw std::runtime_error("XFile: File data load failed.");
}

void XFile::WriteString(std::string_view text)
{
  const uint64_t n = std::min<uint64_t>(text.size(), kMaxLength32);
  // 255 itself needs the long form because 0xFF is the marker: 254 bytes of text take 255 in the
  // buffer, 255 bytes take 260.
  if (n < 255) {
    WriteU8(static_cast<uint8_t>(n));
  } else {
    WriteU8(0xFF);
    WriteU32(static_cast<uint32_t>(n));
  }
  WriteRaw(text.data(), static_cast<size_t>(n));
}

void XFile::ReadString(std::string& out)
{
  uint64_t length = ReadU8();
  if (length == 255) length = ReadU32();
  if (length > Remaining()) ThrowLoadFailed();
  out.assign(data.data() + readPos, static_cast<size_t>(length));
  readPos += length;
}

void XFile::SaveStringVector(const std::vector<std::string>& list)
{
  WriteU32(static_cast<uint32_t>(std::min<uint64_t>(list.size(), kMaxLength32)));
  // Stops at the same limit as the count above, so the count always matches the strings that
  // follow.
  for (size_t i = 0; i < list.size() && i < kMaxLength32; ++i) WriteString(list[i]);
}

void XFile::LoadStringVector(std::vector<std::string>& out)
{
  const uint32_t count = ReadU32();
  // Every string takes at least its length byte: a larger count is damaged or hostile
  // data, refused before it can size the vector.
  if (count > Remaining()) ThrowLoadFailed();
  out.resize(count);
  // A string that fails here throws with `out` already resized and partly filled.
  for (std::string& s : out) ReadString(s);
}

bool XFile::WriteBytes(std::string_view bytes)
{
  // Refused rather than cut as WriteString does.
  if (bytes.size() > kMaxLength32) return false;
  WriteU32(static_cast<uint32_t>(bytes.size()));
  WriteRaw(bytes.data(), bytes.size());
  return true;
}

void XFile::ReadBytes(std::string& out)
{
  const uint32_t length = ReadU32();
  // Checked before sizing, so a forged length cannot make us allocate gigabytes.
  if (length > Remaining()) ThrowLoadFailed();
  out.assign(data.data() + readPos, length);
  readPos += length;
}

void XFile::PatchU16(uint64_t offset, uint16_t value)
{
  // Testing the offset first keeps the unsigned subtraction from wrapping. With 10 bytes, offset 8
  // takes a u16, but a u32 there is ignored.
  if (offset > data.size() || data.size() - offset < sizeof(value)) return;
  std::memcpy(data.data() + offset, &value, sizeof(value));
}

void XFile::PatchU32(uint64_t offset, uint32_t value)
{
  if (offset > data.size() || data.size() - offset < sizeof(value)) return;
  std::memcpy(data.data() + offset, &value, sizeof(value));
}

uint16_t XFile::LoadTypeVer(uint16_t expectedType, uint16_t currentVersion)
{
  if (ReadU16() != expectedType) throw std::runtime_error("XFile: LoadTypeVer: Serializable type mismatch.");
  const uint16_t version = ReadU16();
  if (version > currentVersion) throw std::runtime_error("XFile: LoadTypeVer: Serializable version mismatch.");
  // Older versions pass, so the caller can branch on the layout it has to read.
  return version;
}

namespace {

bool IsHeader(const char* bytes)
{
  // Plain char may be signed, and then 0xFF would compare as -1.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return b[0] == 0xFF && b[1] == 0xC7 && b[2] == 0xFF && (b[3] == 0x00 || b[3] == 0x01);
}

} // namespace

bool XFile::ReadHeader()
{
  if (Remaining() < 8) return true;
  const bool valid = IsHeader(data.data() + readPos);
  if (!valid) {
    Clear();
    return false;
  }
  readPos += 4;
  return true;
}

bool XFile::IsXFileData(std::string_view bytes)
{
  return bytes.size() >= 8 && IsHeader(bytes.data());
}

bool XFile::CompressZstd(std::string_view source, XFile& destination, int level)
{
  // Frees the old storage, so `source` must not point into `destination`.
  destination.Clear();
  if (source.empty()) return true;
  // The bound covers the worst case; the excess is cut off below.
  destination.data.resize(ZSTD_compressBound(source.size()));
  const size_t size =
      ZSTD_compress(destination.data.data(), destination.data.size(), source.data(), source.size(), level);
  if (ZSTD_isError(size)) {
    destination.Clear();
    return false;
  }
  destination.data.resize(size);
  return true;
}

bool XFile::DecompressZstd(std::string_view source, XFile& destination)
{
  destination.Clear();
  if (source.empty()) return true;
  const unsigned long long declared = ZSTD_getFrameContentSize(source.data(), source.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR || declared > kMaxDecompressedSize)
    return false;

  // The output grows as the frame really produces it, so a header that lies about its
  // size cannot make us reserve gigabytes up front.
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (!stream) return false;
  ZSTD_inBuffer in{source.data(), source.size(), 0};
  std::string& out = destination.data;
  size_t produced = 0;
  bool ok = true;
  size_t ret = 1;
  while (ok) {
    if (produced == out.size()) {
      if (produced > declared) {
        ok = false;
        break;
      }
      const uint64_t grow = std::max<uint64_t>(ZSTD_DStreamOutSize(), produced);
      // Room at least doubles, up to one byte past the declared size. With 128 KiB steps, 300000
      // declared bytes give 131072, 262144, then 300001; filling that last byte proves the frame
      // too long.
      out.resize(static_cast<size_t>(std::min<uint64_t>(produced + grow, declared + 1)));
    }
    // Rebuilt each round because resize may move the storage; starting at `produced` continues
    // after the earlier output.
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    ret = ZSTD_decompressStream(stream, &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(ret)) {
      ok = false;
    } else if (ret == 0) {
      break; // frame complete
    } else if (in.pos == in.size && ob.pos < ob.size) {
      // With output room left, the decoder has nothing more to flush, so another round could not
      // progress.
      ok = false; // input ended inside the frame
    }
  }
  ZSTD_freeDStream(stream);
  // Also catches a frame that ends short of its declared size.
  if (!ok || produced != declared) {
    destination.Clear();
    return false;
  }
  out.resize(produced);
  return true;
}

} // namespace ke
