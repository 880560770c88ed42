// Gelms: the 64-bit geometry word of an R-atom (one GPU vertex record), the
// sibling-index bits that tag which sibling R-atom a gelm belongs to, the
// splits those narrower size fields need, and the serialised form in which a
// gelm names a tsegm of its own state instead of an atlas position.
//
// Word layout (w0 = bits 0-31, w1 = bits 32-63): w0 x 0-5, y 6-11, z 12-17,
// bit 18 flag A / sibling bit 0, size0-1 19-23 (bit 23 sibling bit 1 in
// grouping mode 2), orientation 24-25, normal sign 26, 27-31 carried; w1 u
// 0-12, v 13-25, size1-1 26-30 (bit 30 a sibling bit in modes 1 and 2),
// bit 31 flag B / sibling bit.
#pragma once

#include "km_t/tArray.h"

#include <cstdint>

struct _KmBitmap;

namespace KERendVolume {

enum class EncodingSibIdxMode : uint32_t {
  ENCODE_ONLY = 0,
  ENCODE_AND_ADD_NEW = 1,
  ENCODE_AND_ADD_ALL = 2,
  COUNT_NEW = 3,
  COUNT_ALL = 4,
};

// A gelm decoded for drawing and collision: position in the brick, normal,
// in-plane axes and extents as in effect for the grouping mode, and the
// brick's world origin with its level shift.
struct DecodedGElm
{
  int32_t x, y, z;
  int32_t normalPositive;
  int32_t normalAxis[3];
  int32_t axis0[3];
  int32_t axis1[3];
  int32_t size0, size1;
  uint32_t levelShift;
  uint32_t posX, posY, posZ;
  // The fields the collision queries read besides.
  uint8_t flagA, flagB;
  int32_t size0Narrow, size1Narrow;
  int32_t orientation;
  int32_t u, v;
  int32_t tsegmX, tsegmY, tsegmIndex; // the serialised texel code read with a tsegm edge of 64
  uint8_t siblingIndex, sib3, sib4;
  uint8_t flip; // 1 when normalPositive equals (orientation == 2)
  int32_t normal[3];
  uint32_t planeWordA[2], planeWordB[2];
  uint8_t upperX, upperY, upperZ;
};

// Fills every field from the gelm words (w0 low, w1 high), the base level of
// the brick (6), the node's position and SDP and the sibling grouping mode.
void DecodeGElm(DecodedGElm& out, const uint32_t words[2], uint32_t baseLevel, const int32_t nodePos[3],
                uint32_t nodeSdp, int32_t groupingMode);

struct GElmF3
{
  float x, y, z;
};
struct GElmU3
{
  uint32_t x, y, z;
};

struct _CompiledQuadBuffer;

// The gelm word's helpers; the word itself is a plain uint64_t everywhere.
struct _PtRendVertex
{
  uint64_t word;

  static uint32_t X(uint64_t g) { return uint32_t(g) & 63u; }
  static uint32_t Y(uint64_t g) { return (uint32_t(g) >> 6) & 63u; }
  static uint32_t Z(uint64_t g) { return (uint32_t(g) >> 12) & 63u; }
  static uint32_t Orientation(uint64_t g) { return (uint32_t(g) >> 24) & 3u; }
  static uint32_t NormalSign(uint64_t g) { return (uint32_t(g) >> 26) & 1u; }
  static uint32_t U(uint64_t g) { return uint32_t(g >> 32) & 8191u; }
  static uint32_t V(uint64_t g) { return uint32_t(g >> 45) & 8191u; }
  // Extents as the grouping mode leaves them (1..32 or 1..16).
  static uint32_t Size0(uint64_t g, uint32_t groupingMode)
  {
    return ((uint32_t(g) >> 19) & (groupingMode == 2 ? 15u : 31u)) + 1;
  }
  static uint32_t Size1(uint64_t g, uint32_t groupingMode)
  {
    return (uint32_t(g >> 58) & (groupingMode >= 1 ? 15u : 31u)) + 1;
  }
  // A plain gelm (grouping mode 0, flags clear); false when a field does not
  // fit or orientation is outside 0..2.
  static bool Make(uint64_t& out, uint32_t x, uint32_t y, uint32_t z, uint32_t orientation, uint32_t normalSign,
                   uint32_t size0, uint32_t size1, uint32_t u, uint32_t v);

  // Writes sibling index s into the mode's sibling bits; nothing else changes.
  static void WriteSibIdx(uint64_t& g, uint32_t s, uint32_t groupingMode);
  // Splits g along axis 1, dst receiving the far half.
  static void SplitAxis1(uint64_t& src, uint64_t& dst, uint32_t groupingMode);
  static void SplitAxis0(uint64_t& src, uint64_t& dst);
  // Splits for the grouping mode when fragments (room for 3) is given and
  // writes the index into g and each fragment; the fragments written (0, 1, 3).
  static int32_t SplitAndEncode(uint64_t& g, uint32_t sibIdx, uint32_t groupingMode, uint64_t* fragments);
  // The extra fragments a split of g would make (0, 1 or 3).
  static int32_t SplitCount(uint64_t g, uint32_t groupingMode);
  static int32_t EncodeSibIdx(uint64_t* gelms, int32_t count, uint32_t groupingMode, uint32_t sibIdx,
                              tArray<uint64_t>* newGElmFragments, EncodingSibIdxMode mode);

  static GElmF3 GetBrickOrigin(const DecodedGElm& g);
  static void GetBrickCorners(const DecodedGElm& g, GElmF3 out[4]);
  static void GetWorldCorners(const DecodedGElm& g, GElmU3 out[4]);
};

// Appends n gelms to the vector; false when it cannot grow.
bool AppendGElms(tArray<uint64_t>& v, const uint64_t* gelms, uint64_t n);

// ---- serialised gelms

// The layout of a state's gelms: size 8 or 16 bytes and the two serialised
// texel fields (bit offsets from bit 0 of the gelm, widths in bits).
struct GElmLayout
{
  uint32_t gelmSize;
  uint32_t xOffset, xWidth, yOffset, yWidth;
};

// Atlas positions of a state's tsegms, in list order: column in the low 32
// bits, row in the high.
struct TSegmBase
{
  const uint64_t* entries;
  uint32_t count;
};

// The serial tsegm index of each atlas tile (-1 none), cell at row * stride + column.
uint32_t DecodeAtlasTile(const _KmBitmap* map, uint32_t r, uint32_t u, uint32_t v, uint32_t& tx, uint32_t& ty);

// Serialises n whole gelms from src to dst (may be equal) at tsegm edge r
// (32, 36 or 64); the gelms whose tile the map does not resolve.
int32_t SerializeGelms(const GElmLayout& layout, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                       const _KmBitmap* map);
// The members by layout: 8-byte gelms, 16-byte gelms with both texel fields
// in one 64-bit word, or in two.
int32_t SerializeGelms8(const GElmLayout& layout, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                        const _KmBitmap* map);
int32_t SerializeGelms16OneWord(const GElmLayout& layout, uint32_t r, const uint8_t* src, uint8_t* dst,
                                uint64_t bytes, const _KmBitmap* map);
int32_t SerializeGelms16TwoWords(const GElmLayout& layout, uint32_t r, const uint8_t* src, uint8_t* dst,
                                 uint64_t bytes, const _KmBitmap* map);
// One gelm's atlas tile: the tsegm index the map holds there (all ones when
// outside), with the texel inside the tile.
uint32_t DecodeAtlasTile8(const GElmLayout& layout, uint32_t r, const uint8_t* gelm, const _KmBitmap* map,
                          uint32_t& tx, uint32_t& ty);
uint32_t DecodeAtlasTile16OneWord(const GElmLayout& layout, uint32_t r, const uint8_t* gelm, const _KmBitmap* map,
                                  uint32_t& tx, uint32_t& ty);
uint32_t DecodeAtlasTile16TwoWords(const GElmLayout& layout, uint32_t r, const uint8_t* gelm, const _KmBitmap* map,
                                   uint32_t& tx, uint32_t& ty);
int32_t DeserializeGelms8(const GElmLayout& layout, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                          const TSegmBase& base);
int32_t DeserializeGelms16OneWord(const GElmLayout& layout, uint32_t r, const uint8_t* src, uint8_t* dst,
                                  uint64_t bytes, const TSegmBase& base);
int32_t DeserializeGelms16TwoWords(const GElmLayout& layout, uint32_t r, const uint8_t* src, uint8_t* dst,
                                   uint64_t bytes, const TSegmBase& base);

// The reverse, against the atlas positions of the state's tsegms; defects are
// tsegm indices not below base.count (base 0 used).
int32_t DeserializeGelms(const GElmLayout& layout, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                         const TSegmBase& base);
// Dispatch on a state's resolution pair and layout; 0 and a message (once per
// run) for an unsupported pair.
int32_t DeserializeGelmsForState(const uint8_t tsegmHeader[16], const uint8_t geomHeader[16], uint8_t* dst,
                                 const uint8_t* src, uint64_t bytes, const uint64_t* base, uint32_t baseCount);
// "(" x "," y ")" with each byte as a signed 8-bit number.
const char* FormatTSegmRes(uint8_t x, uint8_t y, char out[16]);

} // namespace KERendVolume
