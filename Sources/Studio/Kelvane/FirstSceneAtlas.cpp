// Binding one atlas object as a renderer entity, and the light-occluding capsule that
// generated vehicle hulls get.
#include "FirstSceneAtlas.h"
#include "VoxelFirstScene.h"

#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Database/Private/LayerManager.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace ke::studio {

namespace {

// Gives null when no project core exists or id lies outside the registered heads. A slot inside
// the range can hold null as well, so callers test the result.
_KmVPlotterHead* HeadOf(int32_t id)
{
  _KmProjCore* core = KmGetProjCore();
  return core && id >= 0 && id < core->mHeads.mCount ? core->mHeads.mHeads[id] : nullptr;
}

// Sends the text to the console stream in yellow and to the application log. The attribute goes
// back to grey afterwards so that later console output isn't coloured too.
void Warn(const std::string& text)
{
  gLog.SetAttr(KM_ATTR_YELLOW) << ("Warning: " + text + "\n").c_str();
  gLog.SetAttr(KM_ATTR_GREY);
  KE_LOG_WARN("{}", text);
}

// Voxel units become metres at 8192 per metre: 0 to 16384 on an axis prints 2.00. The maximum is
// widened to double before the subtraction, so a box spanning most of the int range doesn't
// overflow.
std::string SizeInMetres(const Box3<int>& box)
{
  if (box.min.x > box.max.x || box.min.y > box.max.y || box.min.z > box.max.z) return "invalid";
  char text[96];
  std::snprintf(text, sizeof text, "(%.2f, %.2f, %.2f)", (double(box.max.x) - box.min.x) / 8192.0,
                (double(box.max.y) - box.min.y) / 8192.0, (double(box.max.z) - box.min.z) / 8192.0);
  return text;
}

} // namespace

// Copied with memcpy because the coordinates sit inside a plain byte array, where reading them
// through an int pointer would break aliasing rules.
KmAabbI AtlasElementBox(const _AtlasElm& element)
{
  KmAabbI box;
  std::memcpy(box.min, element.bytes + 4, 12);
  std::memcpy(box.max, element.bytes + 16, 12);
  return box;
}

// Counterpart of AtlasElementBox using the same two offsets. The state, entry sdp, depth and level
// bytes in front of the box stay as they are.
void SetAtlasElementBox(_AtlasElm& element, const KmAabbI& box)
{
  std::memcpy(element.bytes + 4, box.min, 12);
  std::memcpy(element.bytes + 16, box.max, 12);
}

// Resolves the object to its atlas reference, the reference to its element, and the element to a
// level and a content box, then hands the result to the renderer. Returns 0 when bound and -1
// otherwise; each failure returns before the entity is changed, and BindVoxelDBGeometrySource then
// removes that entity.
int32_t VoxelFirstScene::BindVoxelAtlasObjectEntity(int32_t entityId, const GeometrySpec& spec, int32_t)
{
  // The throttle is static so that its state lasts from one call to the next, while the guard
  // itself lives for one call.
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 0.005;
  guard.initialReportInterval = 0.1;
  guard.backoffFactor = 1.0;
  guard.throttle = &sThrottle;
  guard.function = "BindVoxelAtlasObjectEntity";
  guard.frame = appFrame;
  KE_LOG_DEBUG("BindVoxelAtlasObjectEntity: Binding {}", spec.pathname.empty() ? "<pathname not set>" : spec.pathname);

  const LegacyAtlasObject* object = legacyObjects ? legacyObjects->GetObject(spec.atlasObjectIndex) : nullptr;
  if (!object) return -1;
  const _AtlasElmRef* ref = nullptr;
  for (const _KmLegacyObjExtension* e = object->object.extensions; e; e = e->next)
    if (e->tag == KEPlotterAgent::_AtlasGraphAgent::kAtlasRefTag) {
      ref = static_cast<const _AtlasElmRef*>(e->data);
      break;
    }
  if (!ref) return -1;

  _KmVPlotterHead* head = HeadOf(ref->collectionId);
  const database::ILayerManager* manager = head ? head->GetLayerManager() : nullptr;
  // Without a head or layer manager an empty element stands in, so the state test below covers
  // that case too. The code after that test uses head and manager without checking them again, so
  // an empty element must not read as kPresent.
  const _AtlasElm element =
      manager ? KEPlotterAgent::_AtlasGraphAgent::GetAtlasElmCopy(*ref, *head, 0) : _AtlasElm{};
  if (element.State() != _AtlasElm::kPresent) {
    const char* text = "_PrimVolumeIsectAgent::_GetIsect(..): db_segm_ptr points to non-existent atlas elm!";
    gLog.SetAttr(KM_ATTR_RED) << "Error: " << text << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KE_LOG_WARN("{}", text);
    return -1;
  }
  const KmAabbI elementBox = AtlasElementBox(element);
  // A mismatch is only reported. Binding goes on with the element's own box, while the header
  // built further down keeps the position from the reference.
  if (elementBox.min[0] != ref->x || elementBox.min[1] != ref->y || elementBox.min[2] != ref->z)
    Warn("BindVoxelAtlasObjectEntity: ag_elm AABB position doesn't match that of the db_segm_ptr - was the ag_elm AABB "
         "already shrunk to match the geometry inside?");

  const int32_t level = element.TerminalLod();
  const database::ILayer* levelLayer = manager->GetLayerSafe(level);
  if (!levelLayer) {
    KE_LOG_ERROR("BindVoxelAtlasObjectEntity: the element's level {} names no layer of collection #{} ({})", level,
                 ref->collectionId, -1);
    return -1;
  }
  const uint32_t levelLimit = levelLayer->GetLodCount() + 6;

  // Three levels above the terminal level, but at most the element's depth byte minus three. With
  // terminal level 2, depth 12 gives min(5, 9) = 5 and depth 7 gives min(5, 4) = 4.
  const int32_t scanLevel = std::min(level + 3, int32_t(element.bytes[2]) - 3);
  const auto scanStart = std::chrono::steady_clock::now();
  Box3<int> content(true);
  head->GetContentAABBDcFast(content, scanLevel, scanLevel, true, nullptr, false);
  const double scanSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - scanStart).count();
  KE_LOG_DEBUG("BindVoxelAtlasObjectEntity: ph->GetContentAABB per-voxel scan at lod#{} took {} and AABB size is {}[m]",
               scanLevel, scanSeconds, SizeInMetres(content));

  // About the element's centre, as far as the content reaches on either side; an element
  // without content at the scan level keeps its own box.
  KmAabbI box = elementBox;
  const bool hasContent = content.min.x <= content.max.x && content.min.y <= content.max.y &&
                          content.min.z <= content.max.z;
  if (hasContent) {
    const int32_t cmin[3] = {content.min.x, content.min.y, content.min.z};
    const int32_t cmax[3] = {content.max.x, content.max.y, content.max.z};
    for (int k = 0; k < 3; ++k) {
      // Summed in 64 bits because two large int32 corners can overflow. For an element from 0 to
      // 8192 with content from 1000 to 5000, the centre is 4096, half is max(3096, 904) = 3096 and
      // the box becomes 1000 to 7192.
      const int64_t centre = (int64_t(elementBox.min[k]) + int64_t(elementBox.max[k])) / 2;
      const int64_t half = std::max(centre - cmin[k], int64_t(cmax[k]) - centre);
      // Mirroring the farther side can pass the int32 range even when both inputs fit, hence the
      // clamp before narrowing. As the content's minimum doesn't exceed its maximum here, half is
      // never negative and the box can't turn inside out.
      box.min[k] = int32_t(std::clamp<int64_t>(centre - half, INT32_MIN, INT32_MAX));
      box.max[k] = int32_t(std::clamp<int64_t>(centre + half, INT32_MIN, INT32_MAX));
    }
  }

  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  KERendVolume::_Entity* entity = renderer.GetEntity(entityId);
  if (!entity) return -1;
  const database::ILayer* volume = manager->GetLayerSafe(head->GetSlotLayerId(_KmVPlotterHead::kSlotVolume));
  const int32_t rootSdp = renderer.CalculateOptimalAtlasEntityRootNodeSdp(volume, element.bytes, box, false);
  // The object's transform is the entity's scene transform; the renderer keeps its own.
  entity->SetExternalTransform(object->transform);
  _KmTransformRec header;
  header.pos = TVector3<int>(ref->x, ref->y, ref->z);
  header.collection_id = ref->collectionId;
  header.lod_i = ref->lodIndex;
  KERendVolume::_EntityBounds bounds{};
  bounds.boundsKind = KERendVolume::_EntityBounds::kExplicitBox;
  bounds.nodeSdpMaxHint = uint8_t(entity->mNodeSdpMax);
  // Just the low seven bits of the level fit here; UpdateEntity also receives the full level as
  // its own argument.
  bounds.termLodBits = uint8_t(level & 0x7F);
  bounds.aabb = box;
  // The root sdp is raised to at least 0 before the cast, since a negative value would wrap to a
  // huge unsigned number.
  renderer.UpdateEntity(entityId, uint32_t(spec.atlasObjectIndex), header, bounds, level, levelLimit,
                        uint32_t(std::max(rootSdp, 0)), true);
  // The occluder gets the content's true extent, not the box mirrored about the centre: 1000 to
  // 5000 in the example above, not 1000 to 7192. Without content both are the element's box.
  KmAabbI contentBox = box;
  if (hasContent)
    contentBox = {{content.min.x, content.min.y, content.min.z}, {content.max.x, content.max.y, content.max.z}};
  UpdateVoxelAtlasObjectAsLightOccluder(uint32_t(entityId), spec.atlasObjectIndex, contentBox);
  return 0;
}

// The object's name alone decides what happens, and the match is case-sensitive. Names without
// "generated_apc" leave the entity's occluder values untouched, as does a missing object or
// entity.
void VoxelFirstScene::UpdateVoxelAtlasObjectAsLightOccluder(uint32_t entityId, int32_t atlasObjectIndex,
                                                            const KmAabbI& box)
{
  KE_LOG_DEBUG("HACK: FirstScene::BindVoxelAtlasObjectEntity: automatically adds a light-occluding capsule for "
               "generated APC(s) - this should be replaced with something more universal");
  const LegacyAtlasObject* object = legacyObjects ? legacyObjects->GetObject(atlasObjectIndex) : nullptr;
  KERendVolume::_Entity* entity = KERendVolume::KevvRenderer().GetEntity(int32_t(entityId));
  if (!object || !entity) return;
  const std::string& name = object->name;
  if (name.find("generated_apc") == std::string::npos) return;
  if (name.find("turret") != std::string::npos || name.find("cannon") != std::string::npos ||
      name.find("wheel") != std::string::npos) {
    // For these parts only the radius entry is overwritten, with a negative value; the entries for
    // start, direction and length are not written.
    entity->mLightOccluder[7] = -8192.0f;
    return;
  }
  const int32_t corners[6] = {box.min[0], box.min[1], box.min[2], box.max[0], box.max[1], box.max[2]};
  const KERendVolume::LightOccluderCapsule fit =
      KERendVolume::KevvRenderer().lightOccluders.MakeCapsuleFromAabb(corners);
  double start[3], end[3], d[3];
  for (int k = 0; k < 3; ++k) {
    // The axis is cut by 4096 units (0.5 m) at the start and 5734.4 (0.7 m) at the end. With a
    // unit direction, a fit of 40960 units (5 m) runs from 4096 to 35225.6 and keeps 31129.6 (3.8
    // m).
    start[k] = double(fit.start[k]) + double(fit.direction[k]) * 4096.0;
    end[k] = double(fit.start[k]) + double(fit.direction[k]) * (double(fit.length) - 5734.4);
    d[k] = end[k] - start[k];
  }
  const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  float* c = entity->mLightOccluder;
  // Entries 0 to 2 hold the start, 3 to 5 the unit direction, 6 the length and 7 the radius. The
  // shift of 0.7 m towards lower y comes after direction and length were derived, so it moves the
  // whole axis without tilting it.
  c[0] = float(start[0]);
  c[1] = float(start[1] - 5734.4);
  c[2] = float(start[2]);
  // A zero length gives a zero direction instead of a division by zero.
  for (int k = 0; k < 3; ++k) c[3 + k] = len > 0.0 ? float(d[k] / len) : 0.0f;
  c[6] = float(len);
  // The fitted radius grows by 0.5 m.
  c[7] = fit.radius + 4096.0f;
}

} // namespace ke::studio
