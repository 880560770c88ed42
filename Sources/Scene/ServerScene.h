// The two sides' scenes. ke::scene::ServerScene (613) carries the voxel-operation debug
// settings (610) scripts reach through the server table; ke::scene::ClientScene hands the
// poses of locally animated voxel objects to the voxel renderer every frame.
#pragma once

#include "Core/Math/Frustum.h"
#include "Scene/Scene.h"

#include <cstdint>
#include <memory>

struct lua_State;

namespace ke::scene {

// Nothing in the engine reads these besides the script API.
struct ServerSceneSettings
{
  static constexpr uint16_t kType = 610;

  int32_t voxelCacheWarningCount = 2000;
  bool enableLuaVoxelOpCallstack = false;
  bool enableVoxelOpBoundsDraw = false;
  int32_t voxelOpBoundsDrawDuration = 2000;
  bool voxelOpBoundsShowVMask = true;
  bool voxelOpBoundsShowAlbedo = true;
  bool voxelOpBoundsShowColor = true;
  bool voxelOpBoundsShowNormal = true;
  bool voxelOpBoundsShowRoughness = true;
  bool voxelOpBoundsShowMetallicity = true;
  bool voxelOpBoundsShowMaterials = true;
  bool enableVoxelCacheDraw = false;
  bool enableVoxelObjectBoundsDraw = false;
  int32_t voxelCacheDrawDuration = 2000;

  static void LuaReg(lua_State* L, bool create);
};

class ServerScene : public Scene
{
public:
  static constexpr uint16_t kType = 613;

  ServerScene(const std::string& name, LuaState* lua, bool voxelFlag, CommandLine* commandLine, CameraState* camera);
  // The type registry's: no name (so not the server kind), no settings.
  ServerScene();
  ~ServerScene() override;

  void OnCommonCollectionReload() override;
  void RunVoxelServerBenchmark();
  const std::shared_ptr<ServerSceneSettings>& GetSettings() const { return mSettings; }

  static void LuaReg(lua_State* L, bool create);

private:
  std::shared_ptr<ServerSceneSettings> mSettings;
  CameraState mOwnCamera;
};

class ClientScene : public Scene
{
public:
  ClientScene(LuaState* lua, CameraState* camera, CommandLine* commandLine);

  void VoxelSystemHookA() override { SyncVoxelTransforms(); }
  void SyncVoxelTransforms();
  // The client's own id; 0 until the client core knows it.
  void SetClientId(uint32_t id) { mClientId = id; }
  uint32_t GetClientId() const { return mClientId; }

private:
  uint32_t mClientId = 0;
};

} // namespace ke::scene
