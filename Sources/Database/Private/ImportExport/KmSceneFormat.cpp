/*
 * Converts packed elements, block headers and names between the bytes of a ".km" file and memory,
 * and rejects sizes that cannot be right before they are used. The element writer, both element
 * readers and the size function share one layout: a 64-bit position, 16 bits of child states, then
 * a payload for children in state 1 or 2. The writer puts a 4-byte tag in front, which the readers
 * expect to be consumed already. The functions share no state; failures are logged and returned as
 * -1.
 */
#include "KmSceneFormat.h"

#include "Core/Log/Log.h"

#include <cstring>
#include <zstd.h>

namespace ke::database {

namespace {

// Three 21-bit fields fill bits 0 to 62 of a packed position, so bit 63 stays zero.
constexpr uint64_t kField = (uint64_t(1) << 21) - 1;

// Moves bit 20, the field's sign, up to bit 31 so that the arithmetic shift back copies it
// downwards: 0x1FFFFF becomes 0xFFFFF800 and then -1.
int32_t SignExtend21(uint64_t v)
{
  return int32_t(uint32_t(v << 11)) >> 11;
}

// Writes the low byte first whatever the host's byte order, and advances the caller's pointer.
template<typename T>
void Put(uint8_t*& p, T v)
{
  for (size_t i = 0; i < sizeof(T); ++i) *p++ = uint8_t(uint64_t(v) >> (8 * i));
}

// Counterpart of Put; v keeps its old value when the read fails.
template<typename T>
bool Get(IKmRecordSource& source, T& v)
{
  uint8_t b[sizeof(T)];
  if (source.Read(b, sizeof b) != 0) return false;
  uint64_t r = 0;
  for (size_t i = 0; i < sizeof(T); ++i) r |= uint64_t(b[i]) << (8 * i);
  v = T(r);
  return true;
}

} // namespace

// An unknown tag gives None, which KmCheckBlockHeader refuses.
KmBlockEncoding KmBlockEncodingOf(uint32_t tag)
{
  switch (tag) {
    case kKmBlockRaw: return KmBlockEncoding::Raw;
    case kKmBlockLzma: return KmBlockEncoding::Lzma;
    case kKmBlockZstd: return KmBlockEncoding::Zstd;
    default: return KmBlockEncoding::None;
  }
}

// Each coordinate must lie in -1048576..1048575; higher bits are dropped, so 1048576 would come
// back as -1048576. Example: (-1, 2, 0) packs to 0x1FFFFF | 0x400000 = 0x5FFFFF.
uint64_t KmPackBtPosition(int32_t x, int32_t y, int32_t z)
{
  return (uint64_t(uint32_t(x)) & kField) | (uint64_t(uint32_t(y)) & kField) << 21 |
         (uint64_t(uint32_t(z)) & kField) << 42;
}

void KmUnpackBtPosition(uint64_t packed, int32_t& x, int32_t& y, int32_t& z)
{
  x = SignExtend21(packed & kField);
  y = SignExtend21((packed >> 21) & kField);
  z = SignExtend21((packed >> 42) & kField);
}

// The result counts the 4-byte tag, unlike KmPackedElementSize. out needs room for up to 534
// bytes: 4 + 10 + 8 * 65, when all children carry masks and flags.
uint32_t KmWritePackedElement(const KmPackedElement& element, bool withFlags, uint8_t* out)
{
  uint8_t* p = out;
  Put<uint32_t>(p, withFlags ? 12 : 10);
  Put<uint64_t>(p, KmPackBtPosition(element.x, element.y, element.z));
  Put<uint16_t>(p, element.states);
  for (int c = 0; c < 8; ++c) {
    const uint32_t state = element.ChildState(c);
    if (state == 1) {
      Put<uint32_t>(p, element.templateIndex[c]);
    } else if (state == 2) {
      std::memcpy(p, element.masks[c], 64);
      p += 64;
    } else {
      // Other states store nothing, not even a flag byte; the readers and the size function must
      // skip them the same way.
      continue;
    }
    if (withFlags) *p++ = element.flags[c];
  }
  return uint32_t(p - out);
}

// On failure the element is left partly filled. Children without a payload keep whatever index,
// mask and flag the caller's element held before.
int32_t KmReadPackedElement(IKmRecordSource& source, bool withFlags, KmPackedElement& element)
{
  uint64_t packed = 0;
  if (!Get(source, packed) || !Get(source, element.states)) {
    KE_LOG_ERROR("KmReadPackedElement: the element's position and child states are cut short");
    return -1;
  }
  KmUnpackBtPosition(packed, element.x, element.y, element.z);
  for (int c = 0; c < 8; ++c) {
    const uint32_t state = element.ChildState(c);
    if (state == 1) {
      if (!Get(source, element.templateIndex[c])) {
        KE_LOG_ERROR("KmReadPackedElement: child {} template index cut short", c);
        return -1;
      }
      if (element.templateIndex[c] > kKmMaxTemplateIndex) {
        KE_LOG_ERROR("KmReadPackedElement: child {} template index {} above the cap {}", c,
                     element.templateIndex[c], kKmMaxTemplateIndex);
        return -1;
      }
    } else if (state == 2) {
      if (source.Read(element.masks[c], 64) != 0) {
        KE_LOG_ERROR("KmReadPackedElement: child {} mask cut short", c);
        return -1;
      }
    } else {
      continue;
    }
    if (withFlags && !Get(source, element.flags[c])) {
      KE_LOG_ERROR("KmReadPackedElement: child {} flag byte cut short", c);
      return -1;
    }
  }
  return 0;
}

// Two bits per child, child 0 lowest. States 0x0009 mean child 0 in state 1 and child 1 in state
// 2: 10 + 5 + 65 = 80 bytes with flags, 78 without.
uint32_t KmPackedElementSize(uint16_t states, bool withFlags)
{
  uint32_t size = 10;
  for (int c = 0; c < 8; ++c) {
    const uint32_t state = (states >> (2 * c)) & 3u;
    if (state == 1) size += withFlags ? 5 : 4;
    else if (state == 2) size += withFlags ? 65 : 64;
  }
  return size;
}

// Does no bounds checking: bytes must hold the whole element, whose length KmPackedElementSize
// gives from the states at offset 8. Masks are not copied but point into bytes, so that buffer
// must outlive the view.
int32_t KmParsePackedElement(const uint8_t* bytes, bool withFlags, KmPackedElementView& element)
{
  const uint8_t* p = bytes;
  uint64_t packed;
  // Elements vary in length, so fields may be unaligned; hence memcpy.
  std::memcpy(&packed, p, 8);
  KmUnpackBtPosition(packed, element.x, element.y, element.z);
  element.states = uint16_t(p[8] | p[9] << 8);
  p += 10;
  for (int c = 0; c < 8; ++c) {
    const uint32_t state = element.ChildState(c);
    if (state == 1) {
      std::memcpy(&element.templateIndex[c], p, 4);
      p += 4;
      if (element.templateIndex[c] > kKmMaxTemplateIndex) {
        KE_LOG_ERROR("KmReadPackedElement: child {} template index {} above the cap {}", c,
                     element.templateIndex[c], kKmMaxTemplateIndex);
        return -1;
      }
      element.masks[c] = nullptr;
    } else if (state == 2) {
      element.templateIndex[c] = 0;
      element.masks[c] = p;
      p += 64;
    } else {
      element.templateIndex[c] = 0;
      element.masks[c] = nullptr;
      element.flags[c] = 0;
      continue;
    }
    element.flags[c] = withFlags ? *p++ : 0;
  }
  // Bytes consumed, at least 10, which leads to the next element.
  return int32_t(p - bytes);
}

int32_t KmCheckBlockHeader(const KmBlockHeader& header, uint64_t bytesLeft)
{
  // A raw block is stored as is, so its payload size counts and its decodedSize field is ignored.
  const uint64_t d = header.encoding == KmBlockEncoding::Raw ? header.payloadSize : header.decodedSize;
  if (header.encoding == KmBlockEncoding::None) {
    KE_LOG_ERROR("KmCheckBlockHeader: not a block encoding");
    return -1;
  }
  if (header.payloadSize > bytesLeft) {
    KE_LOG_ERROR("KmCheckBlockHeader: payload of {} bytes with {} bytes left in the file", header.payloadSize,
                 bytesLeft);
    return -1;
  }
  if (header.encoding != KmBlockEncoding::Raw && d == 0) {
    KE_LOG_ERROR("KmCheckBlockHeader: compressed block with a decoded size of 0");
    return -1;
  }
  // Comes before the bound below, so that arithmetic only sees sizes up to the cap.
  if (d > kKmMaxDecodedBlockSize) {
    KE_LOG_ERROR("KmCheckBlockHeader: decoded size {} above the cap {}", d, kKmMaxDecodedBlockSize);
    return -1;
  }
  if (header.encoding == KmBlockEncoding::Lzma && header.payloadSize < kKmLzmaPropsSize) {
    KE_LOG_ERROR("KmCheckBlockHeader: LZMA payload of {} bytes has no properties", header.payloadSize);
    return -1;
  }
  // The encoders' own output bounds (the LZMA one as the exporter sizes its output).
  const uint64_t bound = header.encoding == KmBlockEncoding::Zstd ? uint64_t(ZSTD_compressBound(size_t(d)))
                         : header.encoding == KmBlockEncoding::Lzma ? d + d / 3 + 133 + kKmLzmaPropsSize
                                                                    : d;
  // For LZMA with 300 decoded bytes the limit is 300 + 100 + 133 plus the properties. A raw
  // block's bound is its own payload size, so it passes here.
  if (header.payloadSize > bound) {
    KE_LOG_ERROR("KmCheckBlockHeader: payload of {} bytes for {} decoded bytes (at most {})", header.payloadSize, d,
                 bound);
    return -1;
  }
  return 0;
}

int32_t KmCheckZstdFrame(const uint8_t* payload, uint64_t payloadSize, uint64_t decodedSize)
{
  const unsigned long long stated = ZSTD_getFrameContentSize(payload, payloadSize);
  if (stated == ZSTD_CONTENTSIZE_ERROR) {
    KE_LOG_ERROR("KmCheckZstdFrame: payload is not a zstd frame");
    return -1;
  }
  // A frame may omit its content size; it is accepted here, so the decoded length still has to be
  // compared after decompression. Only the frame header is examined.
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != decodedSize) {
    KE_LOG_ERROR("KmCheckZstdFrame: frame states {} bytes, block header {}", stated, decodedSize);
    return -1;
  }
  return 0;
}

int32_t KmCheckNameLength(int32_t length, uint64_t bytesLeft)
{
  // Negative lengths are accepted and must return before the cast below, which would turn them
  // into huge unsigned values.
  if (length < 0) return 0;
  if (length > kKmMaxNameLength || uint64_t(length) > bytesLeft) {
    KE_LOG_ERROR("KmCheckNameLength: name of {} bytes with a cap of {} and {} bytes left", length, kKmMaxNameLength,
                 bytesLeft);
    return -1;
  }
  return 0;
}

} // namespace ke::database
