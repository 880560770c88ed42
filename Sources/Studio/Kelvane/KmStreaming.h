// kmstreaming::_KmStreaming as the voxel world sees it: the initial-server-info
// notification (emitted on the frame thread after the message's render flags were
// applied), whether this process streams to clients, and the buffer release of the
// world's destruction. The voxel stream itself is not here: this object has no
// clients and no buffers until the stream joins it.
#pragma once

#include "Core/TSignal.h"

#include <cstdint>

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

} // namespace kmstreaming
