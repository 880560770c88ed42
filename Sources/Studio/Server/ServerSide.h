// ke::studio::ServerSide: the server side of the studio as the application shell drives it
// (created at start-up in a server build, stepped every frame, closed at shut-down).
// The concrete ke::studio::Server implements it and installs its maker with SetServerMaker; until
// then a server build runs without a server side and every server step is skipped.
#pragma once

#include "Core/File/ChangedFile.h"
#include "Core/File/FilePath.h"
#include "Core/Guid.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ke {
class LuaState;
}

namespace ke::studio {

class FirstScene;
struct CaptureTargetBounds;
struct MemoryStatsRecord;

class ServerSide {
public:
  virtual ~ServerSide() = default;

  virtual bool Init() = 0;
  virtual void OnClose() = 0;

  virtual void EarlyUpdate() = 0;
  virtual void FixedUpdate() = 0;
  virtual void Update() = 0;
  virtual void LateUpdate() = 0;

  virtual void CreateScene(FirstScene& world) = 0;
  virtual void ScheduleLoadPlexa() = 0;
  virtual uint64_t GetClientCount() const = 0;
  virtual void StartVoxelServerBenchmark() = 0;
  // The server's own watcher's changes (empty when none) and their handling.
  virtual ChangedFileList GetChangedFiles() = 0;
  virtual void HandleChangedFiles(const ChangedFileList& files) = 0;
  // A script's metadata changed (its sidecar): the script reaches the clients once the
  // assets its metadata names have reached them.
  virtual void QueueScriptMetadataUpdate(const std::string& /*scriptPath*/) {}

  // The two stream listeners: whether each is up and the port it listens on.
  virtual bool IsUIStreamListening() const = 0;
  virtual bool IsVoxelStreamListening() const = 0;
  virtual uint16_t GetUIStreamPort() const = 0;
  virtual uint16_t GetVoxelStreamPort() const = 0;
  // Disconnects every client of both streams with the reason.
  virtual void DisconnectAllClients(const std::string& reason) = 0;
  // Records the server's view of the scene for one view (a server with a renderer).
  virtual void RenderFrame(uint32_t /*view*/) {}

  // The capture view copied into the server's scene every update.
  virtual void SetCaptureView(bool overrideCamera, const Vec3f& position, const Vec3f& angles) = 0;

  // The server's scene: whether one exists, the bounds of a capture target in it, its
  // memory statistics, and the send-queue lengths of the connected clients summed.
  virtual bool HasScene() const { return false; }
  virtual bool FindCaptureTarget(const Guid& /*id*/, float /*hintRadius*/, bool /*useFallback*/,
                                 const Vec3f& /*fallbackPosition*/, CaptureTargetBounds& /*out*/,
                                 std::string& /*error*/)
  {
    return false;
  }
  virtual void AddSceneMemoryStats(MemoryStatsRecord& /*record*/) {}
  virtual uint64_t GetClientSendQueueTotal() const { return 0; }
  // A captured thumbnail was stored under the asset id: clients are to get it.
  virtual void NoteAssetForClients(const Guid& /*id*/) {}
  // The session of the client in this process, which leaves its voxel stream at the
  // acknowledgment: the voxel stream's deadline spares it.
  virtual void SpareOwnClientSession(const Guid& /*session*/) {}

  // What the engine script table reads of the server: its Lua state (null while closed)
  // and its folders (plexa, voxels, system scripts).
  virtual LuaState* GetLuaState() { return nullptr; }
  virtual FilePath GetPlexaFolder() const { return {}; }
  virtual FilePath GetVoxelFolder() const { return {}; }
  virtual FilePath GetSysScriptsFolder() const { return {}; }
};

using ServerMaker = std::function<std::unique_ptr<ServerSide>()>;

// The maker the start-up uses to construct the server side; empty until installed.
inline ServerMaker& GetServerMaker()
{
  static ServerMaker maker;
  return maker;
}
inline void SetServerMaker(ServerMaker maker) { GetServerMaker() = std::move(maker); }

} // namespace ke::studio
