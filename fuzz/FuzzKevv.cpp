// The R-atom timeline file ("KEVV") as the stream reader takes it: the input
// is the whole file, read through a memory stream. It is loaded with its
// state data at once, then again index-only with every state loaded on
// demand (item headers checked). No size or count in the file may make the
// reader read outside it, size anything from it beyond its bytes, or keep
// state data that disagrees with the state's header.
#include "FuzzCommon.h"

#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendTimelineFile.h"

#include <cstdio>
#include <vector>

namespace {

using namespace KERendVolume;

void CheckStates(_StreamRec& stream)
{
  for (uint32_t i = 0; i < stream.timelines.highWater; ++i) {
    if (!stream.timelines.IsUsed(i)) continue;
    const _RAtomTimeline& t = stream.timelines.slots[i];
    for (uint32_t k = 0; k < t.count; ++k) {
      const _RAtomStateRec& s = t.states[k];
      if (!s.loaded) continue;
      uint32_t n = 0;
      for (auto* e = static_cast<const _TSegmListElm*>(s.tsegm.data); e; e = e->next) ++n;
      ke::fuzz::Require(n == TSegmHeader::Count(s.tsegm.header), "a loaded state holds its tsegm count");
      n = 0;
      for (auto* e = static_cast<const _GChunkListElm*>(s.geom.data); e; e = e->next) ++n;
      ke::fuzz::Require(n == GeomHeader::ChunkCount(s.geom.header), "a loaded state holds its gchunk count");
    }
  }
}

bool Open(_StreamRec& stream, std::vector<uint8_t>& copy)
{
  if (copy.empty()) copy.push_back(0); // fmemopen refuses a size of 0
  FILE* f = fmemopen(copy.data(), copy.size(), "rb");
  if (!f) return false;
  const int32_t i = stream.AppendFileRec();
  if (i < 0) {
    std::fclose(f);
    return false;
  }
  stream.files[i].file = f;
  stream.files[i].mode = STREAM_READ_FILE;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  {
    std::vector<uint8_t> copy(data, data + size);
    _StreamRec stream;
    if (Open(stream, copy)) {
      _LoadFileHeader(stream, 1, size % 3);
      CheckStates(stream);
    }
  }
  {
    std::vector<uint8_t> copy(data, data + size);
    _StreamRec stream;
    if (Open(stream, copy) && _LoadFileHeader(stream, 0, 0) == 0) {
      uint32_t loads = 0;
      for (uint32_t i = 0; i < stream.timelines.highWater && loads < 4096; ++i) {
        if (!stream.timelines.IsUsed(i)) continue;
        for (uint32_t k = 0; k < stream.timelines.slots[i].count && loads < 4096; ++k, ++loads)
          _SeekAndLoadRAtomStateData(stream, 0, int32_t(i), int32_t(k), true, 0);
      }
      CheckStates(stream);
    }
  }
  return 0;
}
