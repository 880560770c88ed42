// The voxel world reaches the process's voxel streaming object through this
// header: the initial-server-info notification, whether this process streams
// to clients, and the buffer release of the world's destruction.
#pragma once

#include "game_core/Streaming/kmStreaming.h"

#include <cstdint>
#include <string>

struct _KmProjCore;

namespace kmstreaming {

// The matter statistics of one collection (per-material voxel counts and volumes, block
// fullness) on the legacy log, by the game core's walk of the collection's layers; a test
// may install its own routine in its place (null puts the walk back).
using MatterStatsRoutine = void (*)(_KmProjCore* core, int32_t collectionId, int32_t unused);
void SetMatterStatsRoutine(MatterStatsRoutine routine);
void KmGenerateVoxelMatterStats(_KmProjCore* core, int32_t collectionId, int32_t unused);
// The world driver's name for it.
inline void KmGenerateMatterStats(_KmProjCore* core, int32_t collectionId, int32_t unused)
{
  KmGenerateVoxelMatterStats(core, collectionId, unused);
}

// The voxel stream as the world's per-frame steps and reports reach it. The default
// forwards to the process's streaming object; a test installs its own to record what
// reaches the stream, and the streaming object's own clients join behind the default.
class VoxelStreamSeam
{
public:
  virtual ~VoxelStreamSeam() = default;
  virtual void SendDebugTextMessage(int32_t client, const std::string& text, bool log, bool legacyLog);
  virtual void DebugEvalCtorToInitTime(const char* prefix);
  virtual void DebugEvalCtorToFrameTime(const char* prefix);
  virtual bool FrameTimeMeasured();
  virtual void DoServerClientStreaming(bool isServer, uint64_t frame);
  virtual void ExecuteClientInteracionEventsMessages();
  // The per-tick entity messages (transforms and dynamics) to every client in use.
  virtual void SendPerTickEntityMessagesToAllClients(uint64_t frame, bool flag);
  virtual void PrintStats();
  virtual void PublishStats();
  // The R-atom manager's page store: page size in bytes, page slots, used pages.
  virtual void GetPageStore(uint64_t& pageSize, uint64_t& slots, uint64_t& used);
};
VoxelStreamSeam& GetVoxelStreamSeam();
// Null puts the default back.
void SetVoxelStreamSeam(VoxelStreamSeam* seam);

} // namespace kmstreaming
