// The legacy vehicle control: the users' control records (this computer's filled from
// the studio's input, the clients' taken in from the voxel stream), the binding of
// vehicles to users, the per-frame vehicle step with the automatic drive of idle
// vehicles, the selection flash and the camera that follows the server user's vehicle.
#include "FirstSceneLegacy.h"
#include "VoxelFirstScene.h"

#include <cmath>

namespace ke::studio {

bool LegacyDriveAccumulator::Driven() const
{
  return pickRayFlag || std::fabs(left) + std::fabs(right) + std::fabs(forward) + std::fabs(backward) > 0.01f;
}

bool SanitizeLegacyPickRay(LegacyPickRay& ray)
{
  const float* values[] = {ray.origin, ray.direction, &ray.length};
  const int counts[] = {3, 3, 1};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < counts[i]; ++k)
      if (!std::isfinite(values[i][k])) return false;
  if (ray.length < 0.0f) return false;
  const double d = std::sqrt(double(ray.direction[0]) * ray.direction[0] + double(ray.direction[1]) * ray.direction[1] +
                             double(ray.direction[2]) * ray.direction[2]);
  if (!(d > 1e-6) || !std::isfinite(d)) return false;
  for (float& c : ray.direction) c = float(c / d);
  return true;
}

bool AcceptClientLegacyControl(LegacyClientControlState& state, uint64_t gid, const LegacyUserControl& fromClient)
{
  if (state.gid != gid) {
    // Another client took the index: nothing of the previous one's binding carries over.
    state = LegacyClientControlState{};
    state.gid = gid;
  }
  LegacyUserControl& own = state.control;
  for (int i = 0; i < 4; ++i) own.keys[i] = fromClient.keys[i];
  own.follow = fromClient.follow ? 1u : 0u;
  own.valid = 1;
  LegacyPickRay ray = fromClient.pickRay;
  if (!SanitizeLegacyPickRay(ray)) {
    own.pickRay = LegacyPickRay{};
    return false;
  }
  own.pickRay = ray;
  return true;
}

LegacyUserControl* VoxelFirstScene::GetUserLegacyControl(int32_t user)
{
  if (user == kLegacyServerUser) return &localLegacyControl;
  if (uint32_t(user) < uint32_t(kLegacyMaxClients) && legacyClients[user].InUse()) return &legacyClients[user].control;
  return nullptr;
}

uint64_t VoxelFirstScene::GetUserGid(int32_t user) const
{
  if (user == kLegacyServerUser) return kLegacyServerGid;
  if (uint32_t(user) < uint32_t(kLegacyMaxClients)) return legacyClients[user].gid;
  return kLegacyFreeGid;
}

bool VoxelFirstScene::ReceiveClientLegacyControl(int32_t client, uint64_t gid, const LegacyUserControl& record)
{
  // A GID of the free or reserved kind names no client; the server user is not a client.
  if (uint32_t(client) >= uint32_t(kLegacyMaxClients) || gid >= kLegacyServerGid) return false;
  return AcceptClientLegacyControl(legacyClients[client], gid, record);
}

void VoxelFirstScene::SetClientLegacyPermission(int32_t client, ClientPermission permission)
{
  if (uint32_t(client) < uint32_t(kLegacyMaxClients)) legacyClients[client].permission = permission;
}

} // namespace ke::studio
