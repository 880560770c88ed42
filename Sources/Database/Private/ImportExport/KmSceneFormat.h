// The encoded voxel scene file (".km"): tags, the packed BT position, the
// packed 2x2x2 element and the data block headers, with the caps every
// reader applies. Scene files travel with plexas, so each count, index and
// size read here is checked against its cap and the bytes left before
// anything is sized by it. The exporter and importer of this folder build
// on it; the block reader serves it the record stream.
#pragma once

#include <cstdint>
#include <string_view>

namespace ke::database {

// A four-character tag: its ASCII bytes in order, zero-padded.
constexpr uint32_t KmTag(std::string_view s)
{
  uint32_t tag = 0;
  for (size_t i = 0; i < 4 && i < s.size(); ++i) tag |= uint32_t(uint8_t(s[i])) << (8 * i);
  return tag;
}

// Eight-character section tags are read as two words.
struct KmSectionTag
{
  uint32_t first, second;
};
inline constexpr KmSectionTag kKmScene{KmTag("KMSC"), KmTag("ENE")};
inline constexpr KmSectionTag kKmVoxelManager{KmTag("KMVM"), KmTag("AN")};
inline constexpr KmSectionTag kKmLayerManager{KmTag("VLMA"), KmTag("N")};
inline constexpr KmSectionTag kKmLayer{KmTag("VLAY"), KmTag("ER")};
inline constexpr KmSectionTag kKmLod{KmTag("KMVL"), KmTag("OD")};

inline constexpr uint32_t kKmEndScene = KmTag("FIL<");
inline constexpr uint32_t kKmEndVoxelManager = KmTag("VMA<");
inline constexpr uint32_t kKmEndLayerManager = KmTag("VLM<");
inline constexpr uint32_t kKmEndLayer = KmTag("VLA<");
inline constexpr uint32_t kKmEndLod = KmTag("VLO<");

inline constexpr uint32_t kKmBlockRaw = KmTag("NOEN");
inline constexpr uint32_t kKmBlockLzma = KmTag("ENC");
inline constexpr uint32_t kKmBlockZstd = KmTag("ENC1");

// Block encodings as the block reader numbers them.
enum class KmBlockEncoding : uint32_t { None = 0, Raw = 1, Lzma = 2, Zstd = 3 };
KmBlockEncoding KmBlockEncodingOf(uint32_t tag);

// Caps. The exporter's blocks hold at most its block size of stream, 1 MiB
// at the largest it is given; a block stating more than a few of those is
// refused unread, so a small file cannot make the reader allocate much.
inline constexpr uint64_t kKmMaxExportBlockSize = uint64_t(1) << 20;
inline constexpr uint64_t kKmMaxDecodedBlockSize = 4 * kKmMaxExportBlockSize;
inline constexpr uint32_t kKmLzmaPropsSize = 5;
inline constexpr int32_t kKmMaxNameLength = 4096;
// File template indices stay below the dictionary's private-mask base.
inline constexpr uint32_t kKmMaxTemplateIndex = 0x40000000u - 1;
inline constexpr uint32_t kKmPackedElementMaxSize = 4 + 8 + 2 + 8 * 65;

// x | y << 21 | z << 42, 21-bit two's complement fields; bit 63 stays clear.
uint64_t KmPackBtPosition(int32_t x, int32_t y, int32_t z);
void KmUnpackBtPosition(uint64_t packed, int32_t& x, int32_t& y, int32_t& z);

// The record stream as the parser sees it: Read copies the next n bytes,
// 0 on success, -1 when they cannot all be had.
class IKmRecordSource
{
public:
  virtual ~IKmRecordSource() = default;
  virtual int32_t Read(void* destination, uint64_t size) = 0;
};

// One 2x2x2 group (tag 10, or tag 12 with flag bytes). Child states:
// 0 absent, 1 template reference, 2 explicit mask, 3 skipped unread.
struct KmPackedElement
{
  int32_t x = 0, y = 0, z = 0;
  uint16_t states = 0;
  uint32_t templateIndex[8] = {};
  uint8_t masks[8][64] = {};
  uint8_t flags[8] = {};

  uint32_t ChildState(int c) const { return (states >> (2 * c)) & 3u; }
};

// The same element read in place: masks point into the stream bytes.
struct KmPackedElementView
{
  int32_t x = 0, y = 0, z = 0;
  uint16_t states = 0;
  uint32_t templateIndex[8] = {};
  const uint8_t* masks[8] = {};
  uint8_t flags[8] = {};

  uint32_t ChildState(int c) const { return (states >> (2 * c)) & 3u; }
};

// Bytes of an element after its tag: position, child states and what the
// states say follows.
uint32_t KmPackedElementSize(uint16_t states, bool withFlags);

// Parses an element after its tag in place from bytes that hold at least
// KmPackedElementSize of it, setting every field, so that a view can serve
// element after element; returns that size, or -1 on a template index above
// kKmMaxTemplateIndex, as KmReadPackedElement.
int32_t KmParsePackedElement(const uint8_t* bytes, bool withFlags, KmPackedElementView& element);

// Writes tag 10 (12 with flags) and the element into out, which holds at
// least kKmPackedElementMaxSize bytes; returns the bytes written.
uint32_t KmWritePackedElement(const KmPackedElement& element, bool withFlags, uint8_t* out);

// Reads one element after its tag; -1 on a short read or a template index
// above kKmMaxTemplateIndex.
int32_t KmReadPackedElement(IKmRecordSource& source, bool withFlags, KmPackedElement& element);

// A data block header after its tag; payloadSize is N.
struct KmBlockHeader
{
  KmBlockEncoding encoding = KmBlockEncoding::None;
  uint64_t decodedSize = 0;
  uint64_t payloadSize = 0;
};

// 0 when the header may be read on: a known encoding, a payload within the
// bytes left in the file, a decoded size that is not 0 and within the cap
// (a raw block's payload is its decoded size), room for the LZMA properties,
// and a compressed payload no larger than its encoder makes of that size.
int32_t KmCheckBlockHeader(const KmBlockHeader& header, uint64_t bytesLeft);

// A zstd payload must be one frame whose stated size, when it states one,
// is the block's decoded size; the decoder stays bounded by that size anyway.
int32_t KmCheckZstdFrame(const uint8_t* payload, uint64_t payloadSize, uint64_t decodedSize);

// A layer name record's length: -1 when above the cap or the bytes left;
// a negative length is the empty name and reads no bytes.
int32_t KmCheckNameLength(int32_t length, uint64_t bytesLeft);

} // namespace ke::database
