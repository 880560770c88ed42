// Binding voxel-database collections to renderer sources and entities.
#include "VoxelFirstScene.h"

#include "FirstSceneSources.h"

#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Database/Private/LayerManager.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVolumeVideo.h"
#include "km_t/TLogStream.h"

#include <string>

namespace ke::studio {

namespace {

using KERendVolume::_Entity;
using KERendVolume::_Source;

// Null covers a missing project core, an id outside the table and an empty slot; both users below
// accept it.
_KmVPlotterHead* HeadOf(int32_t id)
{
  _KmProjCore* core = KmGetProjCore();
  return core && id >= 0 && id < core->mHeads.mCount ? core->mHeads.mHeads[id] : nullptr;
}

// The geometry layer of a collection with its finest and root levels; null when any is missing.
struct CollectionLevels
{
  _KmVPlotterHead* head = nullptr;
  database::LayerLod* finest = nullptr;
  database::LayerLod* root = nullptr;
};
// Finds the layer in the head's volume slot and takes its first and last level. With a single
// level, finest and root are the same object.
CollectionLevels Levels(_KmVPlotterHead* head)
{
  CollectionLevels out;
  if (!head || !head->GetLayerManager()) return out;
  // Set before the layer is looked up, so a non-null head doesn't prove that the levels exist.
  // Callers test finest and root instead.
  out.head = head;
  database::ILayer* layer = head->GetLayerManager()->GetLayerSafe(head->GetSlotLayerId(_KmVPlotterHead::kSlotVolume));
  // An empty layer is turned away here because count - 1 below would not be a valid index.
  if (!layer || layer->GetLodCount() == 0) return out;
  out.finest = layer->GetLod(0);
  out.root = layer->GetLod(layer->GetLodCount() - 1);
  return out;
}

// The guard keeps a pointer to the throttle, so the throttle must outlive it; the callers pass
// function-level statics. The info text may be null.
void StartGuard(ScopeTimeGuard& guard, ScopeTimeGuard::Throttle& throttle, const char* function, double maxTime,
                double interval, const char* info, uint64_t frame)
{
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = maxTime;
  guard.initialReportInterval = interval;
  guard.backoffFactor = 1.0;
  guard.throttle = &throttle;
  guard.function = function;
  guard.info = info;
  guard.frame = frame;
}

bool HasEncoder(int32_t encoder)
{
  return encoder >= 0 && KERendVolume::RAtomManager().GetFileRec(encoder) != nullptr;
}

} // namespace

// Returns the new source's index, or -1 when the collection lacks levels or no source slot is
// free. The levels are checked first, so a collection without them takes no slot. The encoder is
// in and out: -2 asks for a new file record, whose id is written back for the caller.
int32_t VoxelFirstScene::BindVoxelDBGeometryToSource(int32_t collectionId, int32_t& encoder, KmAabbI& box)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "BindVoxelDBGeometryToSource", 0.005, 0.5, nullptr, appFrame);
  const CollectionLevels levels = Levels(HeadOf(collectionId));
  if (!levels.finest || !levels.root) return -1;
  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  const int32_t source = renderer.AllocSource();
  if (source < 0) return -1;
  // The two bounds share one 64-bit value, low in the lower half and high in the upper. A finest
  // level of 13 and a root level of 20 give 6 and 11, packed as 0x0000000B00000006. Going through
  // uint32_t stops a negative low bound from sign-extending into the upper half.
  const uint32_t low = uint32_t(int32_t(levels.finest->GetLevel()) - 7);
  const uint32_t high = uint32_t(int32_t(levels.root->GetLevel()) - 9);
  const uint64_t range = uint64_t(low) | (uint64_t(high) << 32);
  renderer.SetDBSource(source, uint32_t(collectionId), levels.head, range, collectionId == 3, box);
  bool made = false;
  if (encoder == -2) {
    encoder = KERendVolume::RAtomManager().AllocFileRec();
    // True only for a record allocated here; an encoder handed in by the caller reaches
    // SetOutStream with false. If the allocation fails, the source is still returned and the
    // caller sees the negative encoder.
    made = encoder >= 0;
  }
  renderer.SetOutStream(source, encoder, made);
  return source;
}

// An entity gets either a source of its own or, for an atlas object, the first default database
// source, which it shares. Without createEntity only the checks and the optional replacement run.
// Returns 0 or -1, and entityId is written only once an entity has been bound completely.
int32_t VoxelFirstScene::BindVoxelDBGeometrySource(const GeometrySpec& spec, int32_t* entityId)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "BindVoxelDBGeometrySource", 0.03, 0.5, "May take long if entity is large", appFrame);
  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  const int32_t id = spec.collectionId;
  const std::string quoted = "\"" + spec.pathname + "\"";

  // Replacement comes before the collection is checked, so a bind that fails further down has
  // already removed the old entities and sources.
  if (spec.replaceCollectionEntities) {
    // The remembered terrain index would otherwise point at an entity removed below.
    if (id == 0) mTerrainEntity = -1;
    const KmSlotTable& sources = renderer.SourceTable();
    for (uint32_t s = 0; s < sources.highWater; ++s) {
      _Source* source = renderer.GetSource(int32_t(s));
      if (!source || source->dbCollectionIdx != id) continue;
      // Entities refer to their source by index, so those using it go before the source is
      // released and its index can be given out again.
      for (uint32_t e = 0; e < renderer.EntityMan().slots.highWater; ++e) {
        _Entity* entity = renderer.GetEntity(int32_t(e));
        if (entity && entity->mSourceId == int32_t(s)) renderer.RemoveEntity(int32_t(e));
      }
      renderer.ReleaseSource(int32_t(s));
    }
  }

  _KmVPlotterHead* head = HeadOf(id);
  if (!head || !head->GetLayerManager()) {
    KE_LOG_ERROR("BindVoxelDBGeometrySource: Failed to fetch collection #{} when binding {} - ph, vman or lman not "
                 "initialized",
                 id, spec.pathname);
    gLog << ("Error: BindVoxelDBGeometrySource: Failed to fetch collection #" + std::to_string(id) +
             " when binding " + quoted + " - ph, vman or lman not initialized.\n")
                .c_str();
    return -1;
  }
  // Tested apart from the missing head above so that the log tells an unregistered collection from
  // one without usable levels.
  const CollectionLevels levels = Levels(head);
  if (!levels.finest || !levels.root) {
    KE_LOG_ERROR("BindVoxelDBGeometrySource: Failed to fetch vlod #0 or root vlod in collection #{} when binding {}",
                 id, spec.pathname);
    gLog << ("Error: BindVoxelDBGeometrySource: Failed to fetch vlod #0 or root vlod in collection #" +
             std::to_string(id) + " when binding " + quoted + "\n")
                .c_str();
    return -1;
  }

  // Starts inverted, with the largest int as minimum and the smallest as maximum, which marks it
  // as empty. Only collection 2 has its extent computed; the others pass the empty box on.
  KmAabbI box = {{0x7fffffff, 0x7fffffff, 0x7fffffff}, {int32_t(0x80000000), int32_t(0x80000000), int32_t(0x80000000)}};
  if (id == 2) GetCollectionAABBi(box, *head, true, 0, 100000, true);

  int32_t encoder = spec.outStreamEncoder;
  int32_t source = -1;
  int32_t kind = -1;
  // Without an entity, source and kind stay -1 and the encoder test below looks at the value from
  // the spec.
  if (!spec.createEntity) {
  } else if (spec.ownSource) {
    kind = id;
    source = BindVoxelDBGeometryToSource(id, encoder, box);
  } else if (spec.atlasObjectIndex >= 0) {
    // An atlas entity counts as collection 3 whatever the spec names, and takes over the shared
    // source's encoder when that source exists.
    kind = 3;
    source = renderer.FindFirstDefaultDbSource();
    if (_Source* s = renderer.GetSource(source)) encoder = s->outStreamId;
  }

  // A negative encoder only causes a warning and binding goes on, whereas an index without a file
  // record ends the call with -1.
  if (encoder < 0) {
    KE_LOG_WARN("BindVoxelDBGeometrySource: Out-stream encoder not specified or set up for colection #{}  when "
                "binding \"{}\".",
                id, spec.pathname);
    gLog << ("Warning: BindVoxelDBGeometrySource: Out-stream encoder not specified or set up for colection #" +
             std::to_string(id) + " when binding " + quoted + "\n")
                .c_str();
  } else if (!HasEncoder(encoder)) {
    KE_LOG_WARN("BindVoxelDBGeometrySource: Failed to fetch out-stream encoder #{} when binding {}", encoder,
                spec.pathname);
    gLog << ("Error: BindVoxelDBGeometrySource: Failed to fetch out-stream encoder #" + std::to_string(encoder) +
             " when binding " + quoted + "\n")
                .c_str();
    return -1;
  }

  if (spec.createEntity) {
    const int32_t entity = renderer.CreateEntityForSource(source, kind == 0 ? renderer.rootSdpMin : renderer.rootSdpMax);
    if (entity < 0) return -1;
    // An atlas entity whose object did not bind would show the whole atlas source: it goes again.
    if (spec.atlasObjectIndex >= 0 && BindVoxelAtlasObjectEntity(entity, spec, renderer.rootSdpMax) != 0) {
      renderer.RemoveEntity(entity);
      return -1;
    }
    _Entity* e = renderer.GetEntity(entity);
    if (e) {
      _Source* s = renderer.GetSource(source);
      const int32_t low = s ? s->sourceInfo.mSdpMin : 0;
      const int32_t high = s ? s->sourceInfo.mSdpMax : 0;
      // The offset of 13 keeps sdp values down to -13 non-negative in an unsigned byte: -6 is
      // stored as 7. Without a source both bytes are 13.
      e->SetByteParamPair(uint8_t(low + 13), uint8_t(high + 13));
      e->SetByteParam(0);
      e->SetCollectionIdx(uint16_t(kind));
      // Separates an entity whose source was bound just for it from an atlas entity on the shared
      // one; the other flag bits are kept.
      e->mFlags = spec.ownSource ? (e->mFlags | _Entity::ownsSource) : (e->mFlags & ~_Entity::ownsSource);
      e->SetFlagBit0(kind == 0);
    }
    // Recorded last, so a terrain bind that failed on the way never leaves its index here.
    if (kind == 0) mTerrainEntity = entity;
    if (entityId) *entityId = entity;
  }
  return 0;
}

// Calling it again replaces the terrain instead of adding a second one. The remaining choices come
// from GeometrySpec's defaults. The caller gets no entity index; mTerrainEntity holds it, and
// stays -1 if the bind fails.
int32_t VoxelFirstScene::BindDefaultTerrainGeometry()
{
  GeometrySpec spec;
  spec.replaceCollectionEntities = true;
  spec.collectionId = 0;
  return BindVoxelDBGeometrySource(spec, nullptr);
}

} // namespace ke::studio
