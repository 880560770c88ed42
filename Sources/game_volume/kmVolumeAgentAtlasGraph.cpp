/*
 * Resolves a reference to an atlas element into a 32-byte copy of it, narrowing the target step by
 * step. The object overload finds the reference in the extension list, the next one checks the
 * collection id and looks up the LOD, and the last one reads the BT mask. A failure at any step
 * goes to Report and yields a zeroed element, so callers can tell it by State().
 */
#include "kmVolumeAgentAtlasGraph.h"
#include "kmVolumePlotterHead.h"

#include "Core/Log/Log.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "km_t/TLogStream.h"

#include <cstring>
#include <string>

namespace KEPlotterAgent {

namespace {

void Report(int32_t verbosity, bool error, const std::string& text)
{
  if (verbosity >= 1) {
    if (error) KE_LOG_ERROR("{}", text);
    else KE_LOG_WARN("{}", text);
  }
  if (verbosity >= 2) {
    gLog.SetAttr(error ? 12 : 14) << ((error ? "Error: " : "") + text + "\n").c_str();
    gLog.SetAttr(7);
  }
}

const char* YesNo(bool v) { return v ? "Yes" : "No"; }

} // namespace

_AtlasElm _AtlasGraphAgent::GetAtlasElmCopy(const _KmLegacyVoxelObject& object, const _KmVPlotterHead& atlas,
                                            int32_t verbosity)
{
  for (const _KmLegacyObjExtension* e = object.extensions; e; e = e->next) {
    if (e->tag != kAtlasRefTag) continue;
    // The first tagged extension decides, even with a null payload.
    if (e->data) return GetAtlasElmCopy(*static_cast<const _AtlasElmRef*>(e->data), atlas, verbosity);
    break;
  }
  Report(verbosity, false,
         "_AtlasGraphAgent::GetAtlasElmCopy: Legacy object doesn't reference an atlas elm - does it have any voxels?");
  return _AtlasElm{};
}

_AtlasElm _AtlasGraphAgent::GetAtlasElmCopy(const _AtlasElmRef& ref, const _KmVPlotterHead& atlas, int32_t verbosity)
{
  // Positions and LOD indices mean something only within their own collection; without this test a
  // foreign reference would read an unrelated element.
  if (ref.collectionId != atlas.mCollectionIndex) {
    Report(verbosity, true,
           "_AtlasGraphAgent::GetAtlasElmCopy: dbSegmPtr (collectionId=" + std::to_string(ref.collectionId) +
             ") does not reference the provided phAtlas (collectionId=" + std::to_string(atlas.mCollectionIndex) +
             ")");
    return _AtlasElm{};
  }
  const ke::database::ILayerManager* m = atlas.GetLayerManager();
  const ke::database::ILayer* layer = m ? m->GetLayer(atlas.mAtlasGraphLayerIndex) : nullptr;
  // The sign is tested before the cast, since a negative index would become a huge unsigned one.
  const ke::database::LayerLod* lod = layer && ref.lodIndex >= 0 ? layer->GetLod(uint32_t(ref.lodIndex)) : nullptr;
  if (lod) return GetAtlasElmCopy(*lod, ref, verbosity);
  Report(verbosity, true,
         std::string("_AtlasGraphAgent::GetAtlasElmCopy: Legacy object points to atlas that is not set up correctly! "
                     "atlasGraph:Yes layerInfo:") +
           YesNo(atlas.mAtlasGraphLayerIndex >= 0) + ", agLayer:" + YesNo(layer != nullptr) + " agLod:No");
  return _AtlasElm{};
}

_AtlasElm _AtlasGraphAgent::GetAtlasElmCopy(const ke::database::LayerLod& lod, const _AtlasElmRef& ref,
                                            int32_t verbosity)
{
  _AtlasElm out{};
  // These bounds keep the shifts below within 0 to 31.
  const uint32_t sdp = lod.GetBtEdgeExponent(), level = lod.GetLevel();
  // Two 256-bit elements per BT, side by side along x.
  if (sdp >= 3 && sdp < 34 && level < 32) {
    // An element is half a BT wide in x, hence the larger x shift. With edge exponent 5 and level
    // 2, x = 13 gives BT 1 and, as (13 >> 2) & 1 is 1, bytes 32 to 63.
    const ke::database::BtKey key{ref.x >> (sdp - 2), ref.y >> (sdp - 3), ref.z >> (sdp - 3)};
    ke::database::ReadBtHandle& h = ke::database::VoxelReader::GetCachedBt(lod, key);
    const uint8_t* mask = h.Exists() ? h.GetMask() : nullptr;
    if (mask) {
      std::memcpy(out.bytes, mask + 32 * ((ref.x >> level) & 1), 32);
      // A BT can exist while this half of it holds no present element; that case is reported like
      // a missing BT.
      if (out.State() == _AtlasElm::kPresent) return out;
    }
  }
  Report(verbosity, true,
         "_AtlasGraphAgent::GetAtlasElmCopy: _AtlasGraphAgent::GetAtlasElmCopy: Pos points to non-existent atlas "
         "elm at pos= " +
           std::to_string(ref.x) + ", " + std::to_string(ref.y) + ", " + std::to_string(ref.z));
  return _AtlasElm{};
}

} // namespace KEPlotterAgent
