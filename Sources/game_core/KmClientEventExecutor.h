// The server's executor of its clients' queued tool events, installed into the streaming
// object once per server world. Each event runs on the process's project core through the
// editing tools (DemoExecuteClientInteractEvent), with the renderer and the semi-dynamic AO values
// of the volume render context lent to the tools for that event only. It lives at the top of
// game_core because it joins Streaming and Edit, neither of which knows the other's side.
// Frame thread only, like the streaming executor that calls it.
#pragma once

#include <cstdint>

namespace kmstreaming {
class _KmStreaming;
}
namespace KERendVolume {
class _KEVVRenderer;
class _KmRendVScene;
} // namespace KERendVolume

// renderer, aoContext and refused (when not null: the count of events refused, for want of
// a project core or by the tools' checks) must outlive the installation.
void KmInstallClientEventExecutor(kmstreaming::_KmStreaming& streaming, KERendVolume::_KEVVRenderer* renderer,
                                  const KERendVolume::_KmRendVScene& aoContext, uint64_t* refused);
// Takes the executor out again, before what it borrows goes away.
void KmRemoveClientEventExecutor(kmstreaming::_KmStreaming& streaming);
