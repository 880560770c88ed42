// The data of an R-atom state in the manager's element storage: its tsegms
// and gchunks as fixed-size elements of the shared allocator, reached through
// singly linked lists off the state record. Filled from decoded file data or
// received data, appended to by the sibling-index splits, serialised for
// sending, sorted for drawing, released element by element.
//
// Storage form (high nibble of tsegm byte 6 and geometry byte 11): 0 element
// lists; 1 and 2 one opaque encoded heap buffer, only ever freed here; 4
// (geometry) element lists whose gelms carry sibling indices.
#pragma once

#include "kmRendGelm.h"
#include "kmRendVolumeVideo.h"

#include <cstdint>

struct _KmBitmap;

namespace KERendVolume {

struct _TSegmListElm
{
  int32_t handle;
  uint16_t u, v; // atlas position, 65535 while not placed
  _TSegmListElm* next;
};
struct _GChunkListElm
{
  int32_t handle;
  _GChunkListElm* next;
};

// Header fields by name (little-endian bytes of the stored headers).
namespace TSegmHeader {
inline uint32_t Width(const uint8_t* h) { return h[0]; }
inline uint32_t Height(const uint8_t* h) { return h[1]; }
inline uint32_t Count(const uint8_t* h) { return uint32_t(h[2]) | uint32_t(h[3]) << 8; }
inline uint32_t Bits(const uint8_t* h) { return h[4]; }
inline uint32_t Encoding(const uint8_t* h) { return h[6] & 15u; }
inline uint32_t Form(const uint8_t* h) { return h[6] >> 4; }
uint32_t EncodedSize(const uint8_t* h);
int32_t DecodedSize(const uint8_t* h);
void SetCount(uint8_t* h, uint32_t n);
void SetDecodedSize(uint8_t* h, int32_t n);
// Bytes of one tsegm (width x height x bits / 8).
inline uint32_t ElmBytes(const uint8_t* h) { return Width(h) * Height(h) * Bits(h) / 8; }
} // namespace TSegmHeader

namespace GeomHeader {
inline uint32_t ChunkCount(const uint8_t* h) { return uint32_t(h[0]) | uint32_t(h[1]) << 8; }
inline uint32_t PerChunk(const uint8_t* h) { return uint32_t(h[2]) | uint32_t(h[3]) << 8; }
inline uint32_t GElmCount(const uint8_t* h) { return uint32_t(h[4]) | uint32_t(h[5]) << 8; }
inline uint32_t GElmSize(const uint8_t* h) { return h[6]; }
inline uint32_t Encoding(const uint8_t* h) { return h[11] & 15u; }
inline uint32_t Form(const uint8_t* h) { return h[11] >> 4; }
uint32_t EncodedSize(const uint8_t* h);
void SetChunkCount(uint8_t* h, uint32_t n);
void SetGElmCount(uint8_t* h, uint32_t n);
inline uint32_t ElmBytes(const uint8_t* h) { return PerChunk(h) * GElmSize(h); }
inline GElmLayout Layout(const uint8_t* h) { return {h[6] == 8 ? 8u : 16u, h[7], h[8], h[9], h[10]}; }
} // namespace GeomHeader

using _TSegmData = _RAtomStateRec::_TSegmData;
using _GeomData = _RAtomStateRec::_GeomData;

// ---- tsegms
int32_t AddTSegm(_TSegmData& td, TSizedElmMan& man, const void* src, int32_t bytes, uint64_t atlasPos,
                 bool updateCounts);
void RemoveFirst(_TSegmData& td, TSizedElmMan& man, bool updateCounts);
int32_t InsertFromBuffer(_TSegmData& td, TSizedElmMan& man, const void* src, int32_t bytes, bool updateCounts);
// man may be null for encoded or empty data.
void Release(_TSegmData& td, TSizedElmMan* man, bool updateCounts);
// Copies the tsegms one after the other to dst; with a map, records the k-th
// tsegm's serial index k in its atlas tile, growing the map. 0 or -1.
int32_t SerializeTo(const _TSegmData& td, TSizedElmMan& man, uint8_t* dst, _KmBitmap* tsegmIdxMap);

// ---- gchunks
int32_t _AddGChunk(_GeomData& gd, TSizedElmMan& man, const void* src, int32_t bytes, bool append, bool updateCounts);
void RemoveFirst(_GeomData& gd, TSizedElmMan& man, bool updateCounts);
int32_t InsertFromBuffer(_GeomData& gd, TSizedElmMan& man, const void* src, uint32_t bytes, bool updateCounts);
// Gchunks added, or -1.
int32_t AppendGElms(_GeomData& gd, TSizedElmMan& man, const uint64_t* gelms, int32_t count);
void Release(_GeomData& gd, TSizedElmMan* man, bool updateCounts);
int32_t SortGElmsByOcclusion(_GeomData& gd, TSizedElmMan& man, uint8_t flip);
// Serialises the state's gelms to dst (gchunk by gchunk, each taking its
// full gchunk bytes); with no map they are copied and, for a grouping mode
// above 0, their sibling bits cleared. The defects.
int32_t _SerializeTo(const _GeomData& gd, TSizedElmMan& man, uint8_t* dst, uint32_t r, const _KmBitmap* map,
                     uint32_t groupingMode);
// Dispatch on the resolution pair (32, 36 or 64, both equal).
int32_t SerializeGeom(const _GeomData& gd, TSizedElmMan& man, uint8_t* dst, uint8_t resX, uint8_t resY,
                      const _KmBitmap* map, uint32_t groupingMode);

// ---- states of a stream
TSizedElmMan* TSegmElmMan(_StreamRec& stream, const _TSegmData& td);
TSizedElmMan* GChunkElmMan(_StreamRec& stream, const _GeomData& gd);
// Gives a state's data back to the element storage (headers stay).
void ReleaseStateData(_StreamRec& stream, _RAtomStateRec& state, bool updateCounts);
// Bit 0: the state held geometry, bit 1: tsegms; -1 for a bad index.
int32_t _ReleaseRAtomStateStorableData(_StreamRec& stream, int32_t timeline, int32_t state, bool updateCounts);
uint32_t RAtomSiblingIdx(int32_t x, int32_t y, int32_t z, uint32_t shift, int32_t groupingMode);
int32_t EncodeRAtomSiblingIdx(_StreamRec& stream, int32_t timeline, int32_t state, uint32_t groupingMode,
                              EncodingSibIdxMode mode, tArray<uint64_t>* added);
int32_t CountRAtomSiblingIdxGElms(_StreamRec& stream, int32_t timeline, int32_t state, int32_t groupingMode);

} // namespace KERendVolume
