/*
 * Sets up the server and client variants of Scene, binds the server's debug settings to Lua and
 * passes the state of client voxel objects to the voxel context. On the client, VoxelSystemHookA
 * leads to SyncVoxelTransforms, which first gathers the VoxelData components below the root
 * object, then sends visibility, outline and ownership for those with a render entity, and last a
 * matrix for the ones that do not receive their transform. The client id affects only the
 * ownership flag, so an object counts as the client's own only once SetClientId has been called.
 */
#include "Scene/ServerScene.h"

#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Transform.h"
#include "Scene/VoxelApi/IVoxelContext.h"

namespace ke::scene {

ServerScene::ServerScene(const std::string& name, LuaState* lua, bool voxelFlag, CommandLine* commandLine,
                         CameraState* camera)
    : Scene(name, lua, camera, voxelFlag, commandLine), mSettings(std::make_shared<ServerSceneSettings>())
{
}

// mSettings stays null on this path, so code that calls GetSettings on such a scene must test the
// pointer first.
ServerScene::ServerScene()
{
  SetVoxelFlag(true);
}

// Drops this scene's reference before the Scene destructor runs; a holder that copied the pointer
// from GetSettings keeps the settings alive.
ServerScene::~ServerScene() { mSettings.reset(); }

void ServerScene::OnCommonCollectionReload() { KE_LOG_INFO("ServerScene::OnCommonCollectionReload"); }

void ServerScene::RunVoxelServerBenchmark() { KE_LOG_INFO("RunVoxelServerBenchmark"); }

void ServerScene::LuaReg(lua_State* L, bool create)
{
  if (!create) return;
  auto ut = Lua::NewUsertype<ServerScene>(L, "ServerScene", kType);
  ut.template Base<Scene>();
  // Every member is the base class's and documented there: the class has no record.
}

void ServerSceneSettings::LuaReg(lua_State* L, bool create)
{
  using S = ServerSceneSettings;
  // The flag guards the binding alone: the documentation below is registered on either call,
  // unlike in ServerScene::LuaReg, which returns at once when create is false.
  if (create) {
    auto ut = Lua::NewUsertype<S>(L, "ServerSceneSettings", kType);
    ut.Prop("voxelCacheWarningCount", &S::voxelCacheWarningCount)
        .Prop("enableLuaVoxelOpCallstack", &S::enableLuaVoxelOpCallstack)
        .Prop("enableVoxelOpBoundsDraw", &S::enableVoxelOpBoundsDraw)
        .Prop("voxelOpBoundsDrawDuration", &S::voxelOpBoundsDrawDuration)
        .Prop("voxelOpBoundsShowVMask", &S::voxelOpBoundsShowVMask)
        .Prop("voxelOpBoundsShowAlbedo", &S::voxelOpBoundsShowAlbedo)
        .Prop("voxelOpBoundsShowColor", &S::voxelOpBoundsShowColor)
        .Prop("voxelOpBoundsShowNormal", &S::voxelOpBoundsShowNormal)
        .Prop("voxelOpBoundsShowRoughness", &S::voxelOpBoundsShowRoughness)
        .Prop("voxelOpBoundsShowMetallicity", &S::voxelOpBoundsShowMetallicity)
        .Prop("voxelOpBoundsShowMaterials", &S::voxelOpBoundsShowMaterials)
        .Prop("enableVoxelCacheDraw", &S::enableVoxelCacheDraw)
        .Prop("enableVoxelObjectBoundsDraw", &S::enableVoxelObjectBoundsDraw)
        .Prop("voxelCacheDrawDuration", &S::voxelCacheDrawDuration);
  }
  static const LuaDocPropLine kDoc[] = {
      {"voxelCacheWarningCount : int",
       "VoxelCache count above which a voxel op logs a 'suspiciously high VC count' warning. Defaults to 2000; 0 "
       "disables the warning."},
      {"enableLuaVoxelOpCallstack : bool", "If true, enables callstack capture for Lua voxel operations."},
      {"enableVoxelOpBoundsDraw : bool", "If true, enables drawing of voxel operation bounds."},
      {"voxelOpBoundsDrawDuration : float", "Duration in seconds for which voxel operation bounds are drawn."},
      {"voxelOpBoundsShowVMask : bool", "If true, shows the voxel mask in the voxel operation bounds visualization."},
      {"voxelOpBoundsShowAlbedo : bool", "If true, shows the albedo in the voxel operation bounds visualization."},
      {"voxelOpBoundsShowColor : bool", "If true, shows the color in the voxel operation bounds visualization."},
      {"voxelOpBoundsShowNormal : bool", "If true, shows the normal in the voxel operation bounds visualization."},
      {"voxelOpBoundsShowRoughness : bool",
       "If true, shows the roughness in the voxel operation bounds visualization."},
      {"voxelOpBoundsShowMetallicity : bool",
       "If true, shows the metallicity in the voxel operation bounds visualization."},
      {"voxelOpBoundsShowMaterials : bool",
       "If true, shows the materials in the voxel operation bounds visualization."},
      {"enableVoxelCacheDraw : bool", "If true, enables drawing of the voxel cache."},
      {"enableVoxelObjectBoundsDraw : bool", "If true, enables drawing of voxel object bounds."},
      {"voxelCacheDrawDuration : float", "Duration in seconds for which the voxel cache is drawn."},
  };
  LuaDocClass("ServerSceneSettings", true, false, false).AddProperties(kDoc).Register(L);
}

ClientScene::ClientScene(LuaState* lua, CameraState* camera, CommandLine* commandLine)
    : Scene("ClientScene", lua, camera, false, commandLine)
{
}

namespace {

// Walks depth first, an object's own components before those of its children, and skips null
// slots. The pointers in out own nothing and hold only as long as the components live.
void CollectVoxelData(Object& o, std::vector<VoxelData*>& out)
{
  for (const auto& c : o.mComponents)
    if (c && c->GetType() == VoxelData::kType) out.push_back(static_cast<VoxelData*>(c.get()));
  for (const auto& child : o.mChildren)
    if (child) CollectVoxelData(*child, out);
}

} // namespace

// Sends the full state again on each call and keeps no record of what was sent before.
void ClientScene::SyncVoxelTransforms()
{
  studio::IVoxelContext* voxels = GetVoxelContext();
  if (!voxels || !GetRootObject()) return;
  std::vector<VoxelData*> all;
  CollectVoxelData(*GetRootObject(), all);
  for (VoxelData* vd : all) {
    Object* o = vd->GetObject();
    if (!o) continue;
    // An object without a render entity is passed over for this call only; the next call asks
    // again.
    KERendVolume::_Entity* entity = voxels->GetObjectRenderEntity(o->mEntityId);
    if (!entity) continue;
    studio::IVoxelContext::ClientEntityState state;
    state.visible = vd->IsActiveInHierarchy();
    state.outline = vd->GetOutline();
    state.owner = o->mOwner;
    state.followsServer = o->mReceiveTransform;
    // False only when the owner is nonzero and equals the client id. Owner 7 with client id 7
    // gives false; owner 7 with id 3 gives true, and so does owner 0 with id 0, which the nonzero
    // test keeps from counting as a match.
    state.ownedElsewhere = !(o->mOwner != 0 && o->mOwner == mClientId);
    voxels->ApplyClientEntityState(entity, state);
    // Placed after the state call, so objects that receive their transform still get visibility
    // and outline, but no matrix from here.
    if (o->mReceiveTransform) continue;
    Transform* t = o->GetTransform();
    const TMatrix4<float> world = t ? t->GetWorldMatrix() : TMatrix4<float>();
    TMatrix4<float> m;
    // Copies the rotation and scale part as it is and clears the fourth column. Together with the
    // last row set below, all 16 elements are written.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m(r, c) = world(r, c);
      m(r, 3) = 0;
    }
    // Translation sits in row 3 and is the only part multiplied: 1.5 becomes 12288. Scaling the
    // 3x3 part as well would enlarge the object itself.
    for (int c = 0; c < 3; ++c) m(3, c) = world(3, c) * 8192.0f;
    m(3, 3) = 1;
    voxels->SetEntityTransformAtAabbCentre(uint32_t(o->mEntityId), m);
  }
}

} // namespace ke::scene
