/*
 * Counts the voxels of layers per level of detail and logs totals and volumes, leaving out coarse
 * voxels where a finer level has a block. The object report runs that pass over the object's own
 * layer and seven material masks, derives a rock figure when the rock mask has no volume, and then
 * compares coarse blocks with their eight children. A separate report logs renderer sources that
 * have neither a voxel object nor an atom stream; its time window is one static value shared by
 * all calls.
 */
#include "KmVoxelMatterStats.h"

#include "Database/Private/BtIterator.h"
#include "Database/Private/LayerManager.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"
#include "game_core/Streaming/kmStreamingText.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>

using namespace ke::database;

namespace {

// Returns the 64 mask bits of octant i, which must be 0 to 7. memcpy puts no alignment demand on
// the mask.
uint64_t Word(const uint8_t* mask, int i)
{
  uint64_t w;
  std::memcpy(&w, mask + 8 * i, 8);
  return w;
}

// Octant bit 0 selects x, bit 1 y and bit 2 z, the same order as the words of the parent's mask.
// Octant 5 of {3, 0, -1} is {7, 0, -1}.
BtKey Child(const BtKey& k, int octant)
{
  return {2 * k.x + (octant & 1), 2 * k.y + (octant >> 1 & 1), 2 * k.z + (octant >> 2 & 1)};
}

bool ChildExists(const LayerLod& fine, const BtKey& key)
{
  ReadBtHandle h;
  fine.GetBt(h, key);
  return h.Exists();
}

void Line(const char* label, const _KmVoxelStats& s)
{
  uint64_t total = 0;
  for (uint64_t c : s.count) total += c;
  gLog << label << ": " << kmstreaming::FixedText(double(total) / 1e6, 2).c_str() << "M voxels; "
       << kmstreaming::FixedText(s.Volume(), 2).c_str() << "m^3\n";
}

// Layer name, then log label. KmGenerateVoxelMatterStats takes rock by its position, 1, so the
// order matters.
const char* const kMasks[7][2] = {{"sand mask", "SAND"},     {"rock mask", "ROCK"},       {"stone mask", "STONE"},
                                  {"mortar mask", "MORTAR"}, {"brick mask", "BRICK"},     {"plaster mask", "PLASTER"},
                                  {"concrete mask", "CONCRETE"}};

} // namespace

void _KmVoxelStats::Add(const _KmVoxelStats& a, _KmVoxelStats& out, const _KmVoxelStats& b)
{
  const _KmVoxelStats first = a, second = b; // out may be a or b
  out = first;
  for (int l = 0; l < 16; ++l) {
    out.count[l] += second.count[l];
    // One voxel's volume belongs to the level and is not summed; the larger value keeps the known
    // volume when the other record has 0 for a level it did not visit.
    out.volume[l] = std::max(out.volume[l], second.volume[l]);
  }
}

double _KmVoxelStats::Volume() const
{
  double v = 0.0;
  for (int l = 0; l < 16; ++l) v += double(count[l]) * double(volume[l]);
  return v;
}

void KmGenerateLayerVoxelStats(const ILayerManager& manager, uint32_t firstLod, uint32_t lastLod, _KmVoxelStats& out,
                               const char* layerName, const char* label)
{
  out = _KmVoxelStats();
  const ILayer* layer = layerName ? manager.FindLayer(layerName, kMatchExact) : nullptr;
  if (layer) {
    // Three limits: the caller's, the 16 slots of the record and the layer's last level. With
    // firstLod 2, lastLod 30 and 10 levels this is min(30, 17, 9) = 9. For a layer without levels,
    // 0 stands in for a subtraction that would wrap, and the loop condition then stops it.
    const uint32_t last = std::min({lastLod, firstLod + 15, layer->GetLodCount() ? layer->GetLodCount() - 1 : 0});
    for (uint32_t lod = firstLod; lod <= last && layer->GetLodCount(); ++lod) {
      const LayerLod* level = layer->GetLod(lod);
      if (!level) continue;
      const uint32_t slot = lod - firstLod;
      // Edge in metres: level 10 gives 1024 / 8192 = 0.125. The cap keeps the shift within 64
      // bits.
      const double edge = double(uint64_t(1) << std::min<uint32_t>(level->GetLevel(), 40)) / 8192.0;
      out.volume[slot] = float(edge * edge * edge);
      // Looked up even below firstLod, so a pass that starts at LOD 2 leaves out voxels whose
      // octant has a block at LOD 1.
      const LayerLod* finer = lod > 0 ? layer->GetLod(lod - 1) : nullptr;
      ReadBtIterator it;
      level->ReadBtIterator(it, false);
      for (; it.IsValid(); it.Next()) {
        const uint8_t* mask = it.GetMask();
        if (!mask) continue;
        const BtKey key = it.GetBtPosition();
        for (int o = 0; o < 8; ++o) {
          // One word covers a 4x4x4 octant of the block, exactly the space of one child block at
          // the finer level, so a single lookup decides for all 64 voxels.
          const uint64_t w = Word(mask, o);
          if (!w) continue;
          // Voxels a finer level holds are counted there.
          if (finer && ChildExists(*finer, Child(key, o))) continue;
          out.count[slot] += uint64_t(std::popcount(w));
        }
      }
    }
  }
  Line(label ? label : "", out);
}

void KmGenerateLayerVoxelStats(const KmVoxelStatsContext& context, _KmVoxelStats& out, const char* layerName,
                               int32_t objectIdx, const char* label)
{
  out = _KmVoxelStats();
  KmPlotterHeadSet* world = context.world;
  // An invalid object leaves the record empty and, unlike a missing layer, writes no log line.
  if (!world || objectIdx < 0 || objectIdx >= world->mCount || !world->mHeads[objectIdx] ||
      !world->mHeads[objectIdx]->GetLayerManager())
    return;
  KmGenerateLayerVoxelStats(*world->mHeads[objectIdx]->GetLayerManager(), context.firstLod, context.lastLod, out,
                            layerName, label);
}

void KmCountChildBlockFill(uint64_t counters[4], const ILayerManager& manager, int32_t layerId, uint32_t fineLod,
                           const uint8_t parentMask[64], int32_t bx, int32_t by, int32_t bz)
{
  const ILayer* layer = manager.GetLayer(layerId);
  const LayerLod* fine = layer ? layer->GetLod(fineLod) : nullptr;
  // The counters add up over many calls, so a missing level leaves them as they are.
  if (!fine) return;
  bool allTemplates = true, allTemplatesOrFull = true, allUpsampled = true;
  uint64_t replaceable = 0;
  int existing = 0;
  for (int o = 0; o < 8; ++o) {
    ReadBtHandle h;
    fine->GetBt(h, Child({bx, by, bz}, o));
    if (!h.Exists()) continue;
    ++existing;
    const uint8_t* mask = h.GetMask();
    const bool full = h.IsFull();
    // A template is a full block whose mask is shared.
    const bool templ = full && h.IsMaskShared();
    bool upsampled = mask != nullptr;
    const uint64_t word = Word(parentMask, o);
    // Byte b of the child covers the 2x2x2 voxels under bit b of the parent's octant word, so it
    // must be all ones or all zeros. For a word of 0x5, bytes 0 and 2 must be 0xFF and the other
    // 62 must be 0x00. A child without a mask fails.
    for (int b = 0; b < 64 && upsampled; ++b) upsampled = mask[b] == ((word >> b & 1) ? 0xFF : 0x00);
    allTemplates = allTemplates && templ;
    allTemplatesOrFull = allTemplatesOrFull && (templ || full);
    allUpsampled = allUpsampled && upsampled;
    // Counted per child, so one call can add up to 8, while each of the other counters grows by at
    // most 1.
    replaceable += !templ && upsampled;
  }
  // "All eight" needs eight children.
  counters[0] += existing == 8 && allTemplates;
  counters[1] += existing == 8 && allTemplatesOrFull;
  counters[2] += existing == 8 && allUpsampled;
  counters[3] += replaceable;
}

void KmGenerateVoxelMatterStats(KmPlotterHeadSet& world, int32_t objectIdx, int32_t)
{
  if (objectIdx < 0 || objectIdx >= world.mCount) return;
  _KmVPlotterHead* head = world.mHeads[objectIdx];
  ILayerManager* manager = head ? head->GetLayerManager() : nullptr;
  if (!manager) return;
  const int32_t ownId = head->GetSlotLayerId(0);
  const ILayer* own = ownId >= 0 ? manager->GetLayer(ownId) : nullptr;
  if (!own || own->GetLodCount() == 0) return;
  const std::string& name = own->GetName();
  gLog << "Generating stats for ph[" << objectIdx << "]='" << head->GetName().c_str() << "' ..\n";
  _KmVoxelStats all, masks[7], sum;
  KmGenerateLayerVoxelStats(*manager, 0, 15, all, name.c_str(), "all");
  for (int m = 0; m < 7; ++m) KmGenerateLayerVoxelStats(*manager, 0, 15, masks[m], kMasks[m][0], kMasks[m][1]);
  for (int m = 0; m < 7; ++m) _KmVoxelStats::Add(sum, sum, masks[m]);
  _KmVoxelStats& rock = masks[1];
  // With no volume in the rock mask, rock becomes what the masks leave unclaimed: 100 voxels in
  // all and 70 in masks give 30. Overlapping masks can sum to more than the layer holds; the
  // comparison then yields 0 where the unsigned subtraction would wrap.
  if (rock.Volume() == 0.0) {
    for (int l = 0; l < 16; ++l) {
      rock.count[l] = all.count[l] > sum.count[l] ? all.count[l] - sum.count[l] : 0;
      rock.volume[l] = std::max(all.volume[l], sum.volume[l]);
    }
  }
  // The mask loop logged ROCK before the fallback above could change it, so this line carries the
  // final figures.
  Line("ROCK", rock);
  uint64_t counters[4] = {};
  // Starts at 1 because each coarse block is compared with its children at coarse - 1.
  for (uint32_t coarse = 1; coarse <= 4 && coarse < own->GetLodCount(); ++coarse) {
    const LayerLod* level = own->GetLod(coarse);
    ReadBtIterator it;
    level->ReadBtIterator(it, false);
    for (; it.IsValid(); it.Next()) {
      const uint8_t* mask = it.GetMask();
      if (!mask) continue;
      const BtKey k = it.GetBtPosition();
      KmCountChildBlockFill(counters, *manager, ownId, coarse - 1, mask, k.x, k.y, k.z);
    }
  }
  // Each downsamplable block stands for one 64-byte mask, so 1000 of them are reported as 64000
  // bytes.
  gLog << "Full templ BT elms: " << counters[0] << " out of " << counters[1] << " full elms.\n"
       << "downsamplable elms: " << counters[2] << "\n"
       << "downsamplable BTs: " << counters[3] << " (" << kmstreaming::GroupedNumber(int64_t(counters[3] * 64)).c_str()
       << "B)\n";
}

int32_t KmScanGraphsReport(KERendVolume::_KEVVRenderer& r)
{
  // INT64_MIN means nothing has been reported yet. It is tested first, so the subtraction that
  // would overflow with it is not evaluated.
  static int64_t sLastMs = INT64_MIN;
  const int64_t nowMs = r.WallClockMs();
  int32_t lost = 0;
  // A clock set back (the renderer given another wall clock) opens a new window.
  const bool due = sLastMs == INT64_MIN || nowMs < sLastMs || nowMs - sLastMs >= 10000;
  for (uint32_t i = 0; i < r.SourceTable().highWater; ++i) {
    const KERendVolume::_Source* s = r.GetSource(int32_t(i));
    if (!s || s->dbCollection || s->rAtomStream) continue;
    // Counted before the window test, so the result is complete even when the log stays silent.
    ++lost;
    if (!due) continue;
    const _RendCollection& rc = s->rendCollection;
    const int16_t first = rc.groups[_RendCollection::GROUP_BASE].first;
    // The base group's first entry may be negative or past the end; the layer is then logged as
    // null instead of being read out of range.
    const void* layer = rc.layerManager && first >= 0 && uint32_t(first) < rc.entryCount ? rc.entries[first].layer : nullptr;
    gLog.SetAttr(KM_ATTR_RED) << "Error: _KEVVRenderer::ScanGraphs: " << "Source #" << i
                              << " has no ph - was it partially released recently? "
                              << "Source coder=" << fmt::format("{:08x}", uint32_t(s->rAtomStreamId)).c_str()
                              << " collection=" << s->dbCollectionIdx << " is_atlas=" << (s->defaultDbSource ? "Yes" : "No")
                              << " vscheme=" << (s->sourceInfo.mSdpMin <= s->sourceInfo.mSdpMax ? "Valid" : "Invalid")
                              << " lman=" << fmt::format("{:08x}", uint32_t(uintptr_t(rc.layerManager))).c_str()
                              << " vLay=" << fmt::format("{:08x}", uint32_t(uintptr_t(layer))).c_str() << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
  }
  // The window starts only when something was logged, so the first loss after a quiet spell is
  // reported at once.
  if (due && lost) sLastMs = nowMs;
  // The graphs themselves are scanned once a frame, by the renderer's scan phase
  // that the caller runs next; scanning them here too would walk them twice.
  return lost;
}
