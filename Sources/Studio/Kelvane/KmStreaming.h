// kmstreaming::_KmStreaming as the voxel world sees it: the initial-server-info
// notification (emitted on the frame thread after the message's render flags were
// applied), whether this process streams to clients, and the buffer release of the
// world's destruction. The voxel stream itself is not here: this object has no
// clients and no buffers until the stream joins it.
#pragma once

#include "Core/TSignal.h"

#include <cstdint>

struct _KmProjCore;

namespace kmstreaming {

class _KmStreaming
{
public:
  ke::TSignal<> initialServerInfoReceived;

  bool HasClients() const { return mClientCount != 0; }
  uint32_t GetClientCount() const { return mClientCount; }
  void ReleaseBuffers() { ++mReleaseCount; }
  uint32_t GetReleaseCount() const { return mReleaseCount; }

private:
  uint32_t mClientCount = 0;
  uint32_t mReleaseCount = 0;
};

_KmStreaming& KmGetStreaming();

// The matter statistics of one collection (per-material voxel counts and volumes, block
// fullness) on the legacy log. They belong to the voxel stream's diagnostics, which
// install their routine here when they join; until then the call writes one note.
using MatterStatsRoutine = void (*)(_KmProjCore* core, int32_t collectionId, int32_t unused);
void SetMatterStatsRoutine(MatterStatsRoutine routine);
void KmGenerateVoxelMatterStats(_KmProjCore* core, int32_t collectionId, int32_t unused);
// The world driver's name for it.
inline void KmGenerateMatterStats(_KmProjCore* core, int32_t collectionId, int32_t unused)
{
  KmGenerateVoxelMatterStats(core, collectionId, unused);
}

} // namespace kmstreaming
