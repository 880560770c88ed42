// The voxel context's entity operations: checked wrappers around the renderer's entity
// table and the voxel object's intersection display; and the scene's debug-draw sink.
#include "VoxelFirstScene.h"

#include "FirstSceneDebugSink.h"
#include "KmStreaming.h"
#include "LinesObject.h"
#include "VPuzzleObject.h"

#include "kmRendScene/kmRendKEVV.h"

#include <cstring>

using KERendVolume::_Entity;
using KERendVolume::_Source;
using KERendVolume::KevvRenderer;

namespace ke::studio {

namespace {

// The renderer's lookup takes ids as unsigned: a negative one is out of range.
_Entity* Find(uint32_t id) { return id > uint32_t(INT32_MAX) ? nullptr : KevvRenderer().GetEntity(int32_t(id)); }

} // namespace

// False when there is no voxel object; otherwise the voxel object's own answer. The box and sphere
// setters below work the same way.
bool VoxelFirstScene::SetIntersectionTint(float r, float g, float b, float a)
{
  const float rgba[4] = {r, g, b, a};
  return voxelObject && voxelObject->SetIntersectionTint(rgba);
}

bool VoxelFirstScene::SetIntersectionBox(const Vec3f& centre, const Vec4f& rotation, const Vec3f& size)
{
  return voxelObject && voxelObject->SetIntersectionBox(centre, rotation, size);
}

bool VoxelFirstScene::SetIntersectionSphere(float x, float y, float z, float radius)
{
  const float sphere[4] = {x, y, z, radius};
  return voxelObject && voxelObject->SetIntersectionSphere(sphere);
}

// Returns 0 for every non-negative id, whether or not such an entity existed.
int32_t VoxelFirstScene::RemoveEntity(int32_t id)
{
  if (id < 0) return -1;
  KevvRenderer().RemoveEntity(id);
  // Forgets the terrain entity along with its removal, so the stored id cannot later name a
  // different entity.
  if (id == mTerrainEntity) mTerrainEntity = -1;
  return 0;
}

// Returns -1 for a negative id, -2 when no entity has the id and 0 when the bit was written. Other
// bits are kept: flags 5 become 7 with true, and 7 become 5 with false.
int32_t VoxelFirstScene::SetEntityFlagBit1(int32_t id, bool value)
{
  if (id < 0) return -1;
  _Entity* e = Find(uint32_t(id));
  if (!e) return -2;
  // Written directly: the entity is not marked changed.
  e->mRenderFlags = uint8_t(value ? (e->mRenderFlags | 2u) : (e->mRenderFlags & ~2u));
  return 0;
}

int32_t VoxelFirstScene::SetEntityFlagBit2(int32_t id, bool value)
{
  if (id < 0) return -1;
  _Entity* e = Find(uint32_t(id));
  if (!e) return -2;
  // Goes through the entity's setter, unlike bit 1 above, which is written straight into the
  // flags.
  e->SetFlagBit2(value);
  return 0;
}

void VoxelFirstScene::ApplyClientEntityState(_Entity* e, const ClientEntityState& state)
{
  if (!e) return;
  // Bit 1 of the render flags is the local visibility, bit 0 of the client flags the
  // outline the drawer gets with every draw; both written without marking the entity.
  e->mRenderFlags = uint8_t(state.visible ? (e->mRenderFlags | 2u) : (e->mRenderFlags & ~2u));
  e->mClientFlags = state.outline ? (e->mClientFlags | 1u) : (e->mClientFlags & ~1u);
  if (e->mOwnerId != state.owner) e->mOwnerId = state.owner;
  // Keep-transform bit: an entity that starts following the server again while owned
  // elsewhere falls back to the transform it last received.
  e->SetFlagBit3(state.followsServer, state.ownedElsewhere);
}

// Both failures are negative, so callers can test for below zero: -2 means this process is the
// streaming side, -1 that the index exceeds the signed range.
int32_t VoxelFirstScene::GetClientEntityIndex(uint32_t serverIndex)
{
  // While this process streams to clients, server indices are its own.
  if (KevvRenderer().serverStreaming || kmstreaming::KmGetStreaming().HasClients()) return -2;
  // A client's entities are its own: the server's index goes through the stream's map.
  return serverIndex > uint32_t(INT32_MAX) ? -1 : KevvRenderer().streaming.entityMap.GetClientIdx(int32_t(serverIndex));
}

void VoxelFirstScene::ListCommonCollectionEntities(std::vector<uint32_t>& out)
{
  out.clear();
  KERendVolume::_KEVVRenderer& r = KevvRenderer();
  // Ids below the high-water mark can have no entity, so the entity and its source are both
  // checked before use.
  for (uint32_t id = 0; id < r.EntityMan().slots.highWater; ++id) {
    _Entity* e = r.GetEntity(int32_t(id));
    _Source* s = e ? r.GetSource(e->mSourceId) : nullptr;
    if (s && s->dbCollectionIdx == 0) out.push_back(id);
  }
}

void VoxelFirstScene::ListKEVVStreamEntities(std::vector<uint32_t>& out)
{
  out.clear();
  KERendVolume::_KEVVRenderer& r = KevvRenderer();
  for (uint32_t id = 0; id < r.EntityMan().slots.highWater; ++id) {
    _Entity* e = r.GetEntity(int32_t(id));
    _Source* s = e ? r.GetSource(e->mSourceId) : nullptr;
    if (s && s->rAtomStream) out.push_back(id);
  }
}

// Without an entity or source the result is returned as constructed. With a source the box is
// copied even if it is not valid.
EntityBoxResult VoxelFirstScene::GetEntitySourceAabb(uint32_t id)
{
  EntityBoxResult result;
  _Entity* e = Find(id);
  _Source* s = e ? KevvRenderer().GetSource(e->mSourceId) : nullptr;
  if (!s) return result;
  std::memcpy(&result.box, s->sourceInfo.aabb, sizeof result.box);
  // Only the first axis is compared, minimum at index 0 against maximum at index 3: an inverted
  // box, as from 1 to -1, is reported as not valid.
  result.valid = s->sourceInfo.aabb[0] <= s->sourceInfo.aabb[3];
  return result;
}

EntityMatrixResult VoxelFirstScene::GetEntityMatrix(uint32_t id)
{
  EntityMatrixResult result;
  _Entity* e = Find(id);
  if (!e) return result;
  e->mTransformRec.xf.GetMatrix(result.matrix);
  result.valid = true;
  return result;
}

// Places the entity by the matrix, then shifts it by the centre of its own integer box. Returns -1
// if the entity is missing.
int32_t VoxelFirstScene::SetEntityTransformAtAabbCentre(uint32_t id, const TMatrix4<float>& matrix)
{
  _Entity* e = Find(id);
  if (!e) return -1;
  const KmAabbI& box = e->mBounds.aabb;
  _KmTransform xf;
  xf.SetMatrix(_KmTransform::kNoId, matrix);
  // The sum wraps in 32 bits as the renderer's integer boxes do, then halves.
  auto mid = [](int32_t a, int32_t b) { return float(int32_t(uint32_t(a) + uint32_t(b)) >> 1); };
  // The shift rounds down, not towards zero: 0 and 15 give 7, -3 and 0 give -2.
  const TVector3<float> centre{mid(box.min[0], box.max[0]), mid(box.min[1], box.max[1]), mid(box.min[2], box.max[2])};
  // Has to follow SetMatrix, since the shift applies to the transform the matrix has just filled.
  xf.TranslateLocal(centre);
  e->SetTransform(xf, true);
  return 0;
}

// Returns -1 for a missing entity, 1 when the value is already set and 0 when it was handed to the
// setter. The early return spares the entity a change that alters nothing. SetEntityLevelParam
// uses the same codes.
int32_t VoxelFirstScene::SetEntityParam(uint32_t id, float value)
{
  _Entity* e = Find(id);
  if (!e) return -1;
  if (e->mDetailDelta == value) return 1;
  e->SetIntParam(value);
  return 0;
}

int32_t VoxelFirstScene::SetEntityLevelParam(uint32_t id, float value)
{
  _Entity* e = Find(id);
  if (!e) return -1;
  if (e->mPredictionCf == value) return 1;
  e->SetLevelParam(value);
  return 0;
}

int32_t VoxelFirstScene::InvalidateEntityTransform(uint32_t id)
{
  _Entity* e = Find(id);
  if (!e) return -1;
  e->MarkTransformChanged();
  return 0;
}

// A missing entity gives the empty box, so the result alone does not tell it from an entity whose
// box is empty.
KmAabbI VoxelFirstScene::GetEntityAabb(uint32_t id)
{
  _Entity* e = Find(id);
  return e ? e->mBounds.aabb : KmAabbI::Empty();
}

// Here 1 is success, unlike the setters above that return 0. A 0 means either no entity or that
// SetAabb returned false.
int32_t VoxelFirstScene::SetEntityAabb(uint32_t id, const KmAabbI& box)
{
  _Entity* e = Find(id);
  return e && e->SetAabb(box) ? 1 : 0;
}

_Entity* VoxelFirstScene::GetEntity(uint32_t id) { return Find(id); }

// Leaves out untouched when it returns false.
bool VoxelFirstScene::GetEntityWorldBox(int32_t index, KmObb& out)
{
  const _Entity* entity = index < 0 ? nullptr : GetEntity(uint32_t(index));
  if (!entity) return false;
  out = KERendVolume::KevvRenderer().GetEntityWorldAabb(*entity);
  return true;
}

// Maps the server's index to a local one, then looks that up. Null also while this process streams
// to clients, because the mapping then answers -2.
_Entity* VoxelFirstScene::GetEntityOfServerIndex(int32_t serverIndex)
{
  if (serverIndex < 0) return nullptr;
  IVoxelContext& context = *this;
  const int32_t local = context.GetClientEntityIndex(uint32_t(serverIndex));
  return local < 0 ? nullptr : context.GetEntity(uint32_t(local));
}

// ---- the debug-draw sink

void FirstSceneDebugSink::AddLine(const float from[3], const float to[3], const float colourFrom[4],
                                  const float colourTo[4], float, uint32_t lifetime)
{
  if (owner && owner->debugLines) owner->debugLines->AddLine(from, to, colourFrom, colourTo, lifetime);
}

void FirstSceneDebugSink::AddCapsule(const KmCapsule& capsule, const float colour[4], float, uint32_t lifetime,
                                     uint32_t detail)
{
  if (!owner || !owner->debugLines) return;
  const float a[3] = {capsule.origin.x, capsule.origin.y, capsule.origin.z};
  const float d[3] = {capsule.dir.x, capsule.dir.y, capsule.dir.z};
  // Qualified because the member function of the same name hides the free one inside this class.
  ke::studio::AddCapsule(*owner->debugLines, a, d, capsule.length, capsule.radius, colour, lifetime,
                         int32_t(detail));
}

void FirstSceneDebugSink::AddShape(const float sphere[4], const float colour[4], float, uint32_t lifetime,
                                   uint32_t detail)
{
  if (owner && owner->debugLines)
    AddSphere(*owner->debugLines, sphere, colour, lifetime, int32_t(detail), true, true, nullptr);
}

void FirstSceneDebugSink::AddText(const float at[3], const char* text, const float rgb[3], uint32_t,
                                  uint32_t lifetime, const float*)
{
  if (!owner || !owner->debugText || !text) return;
  // The top byte starts full and red goes into the lowest byte. Channels are clamped to 0..1 and
  // truncated: (1, 0.5, 0) gives bytes 255, 127 and 0, so the result is 0xFF007FFF.
  uint32_t rgba = 0xFF000000u;
  for (int i = 0; i < 3; ++i) {
    const float c = rgb[i] < 0.0f ? 0.0f : (rgb[i] > 1.0f ? 1.0f : rgb[i]);
    rgba |= uint32_t(uint8_t(c * 255.0f)) << (8 * i);
  }
  // Labels are placed in metres, 8192 voxel units each, so 4096 becomes 0.5. The lines above pass
  // their coordinates on unscaled.
  const float metres[3] = {at[0] / 8192.0f, at[1] / 8192.0f, at[2] / 8192.0f};
  // Script texts are shown as they are: data, never a format.
  owner->debugText->AddLabel(metres, std::string(text), rgba, lifetime);
}

void FirstSceneDebugSink::DrawLine(const float from[3], const float to[3], const float fromColour[4],
                                   const float toColour[4], float width, int32_t lifetime)
{
  // Clamped before the cast: -1 would otherwise turn into 4294967295, a huge lifetime instead of
  // none.
  AddLine(from, to, fromColour, toColour, width, lifetime < 0 ? 0u : uint32_t(lifetime));
}

} // namespace ke::studio
