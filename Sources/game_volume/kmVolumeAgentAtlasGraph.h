// The atlas graph agent: copies of the 256-bit atlas elements that legacy
// voxel objects (or bare element references) point to in an atlas plotter
// head's atlas graph layer; and the small record the raytracer and the
// interaction code build before their volume queries.
#pragma once

#include "km_t/KmLegacyScene.h"

#include <cstdint>

class _KmVPlotterHead;

namespace ke::database {
class LayerLod;
}

// Where an atlas element lives: finest-voxel position, the atlas head's
// collection id and the position in the atlas graph layer's LOD list.
struct _AtlasElmRef
{
  int32_t x, y, z;
  int16_t collectionId;
  int8_t lodIndex;
};

// One atlas element as stored; all zero when none was found.
struct _AtlasElm
{
  static constexpr uint8_t kPresent = 2;
  uint8_t bytes[32];

  uint8_t State() const { return bytes[0]; }
  // Byte 3's low 7 bits, signed.
  int32_t TerminalLod() const { return int32_t(bytes[3] & 0x3F) - int32_t(bytes[3] & 0x40); }
};

// A legacy voxel object as far as the agent reads it: its extension list (the legacy
// scene's extension records).
struct _KmLegacyVoxelObject
{
  _KmLegacyObjExtension* extensions;
};

namespace KEPlotterAgent {

class _AtlasGraphAgent
{
public:
  // The extension whose payload is the object's element reference.
  static constexpr uint32_t kAtlasRefTag = 0x0076786D;

  // Verbosity 1 writes failures to the formatted logger, 2 also to the log stream.
  static _AtlasElm GetAtlasElmCopy(const _KmLegacyVoxelObject& object, const _KmVPlotterHead& atlas,
                                   int32_t verbosity);
  static _AtlasElm GetAtlasElmCopy(const _AtlasElmRef& ref, const _KmVPlotterHead& atlas, int32_t verbosity);
  static _AtlasElm GetAtlasElmCopy(const ke::database::LayerLod& lod, const _AtlasElmRef& ref, int32_t verbosity);
};

struct _VolumeQueryRec
{
  const void* object;
  int32_t index;
  uint32_t flags;
  int32_t limit;
  int32_t minusOne;
  uint64_t counters[4];
  int32_t fields[4];

  _VolumeQueryRec(const void* queried, int32_t i)
    : object(queried), index(i), flags(3), limit(2147483647), minusOne(-1), counters{}, fields{}
  {
  }
};

} // namespace KEPlotterAgent
