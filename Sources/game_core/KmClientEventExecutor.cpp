/*
 * Sets and clears the streaming object's interact handler, a closure that fills the shared
 * interact context and passes the event to DemoExecuteClientInteractEvent. A missing project core
 * gives -1, and both that and a negative result add one to refused.
 */
#include "KmClientEventExecutor.h"

#include "KmProjCore.h"
#include "game_core/Edit/KmClientInteract.h"
#include "game_core/Streaming/kmStreaming.h"
#include "kmRendScene/kmRendVScene.h"

void KmInstallClientEventExecutor(kmstreaming::_KmStreaming& streaming, KERendVolume::_KEVVRenderer* renderer,
                                  const KERendVolume::_KmRendVScene& aoContext, uint64_t* refused)
{
  streaming.mInteractHandler = [renderer, &aoContext, refused](int64_t clientId,
                                                               const kmstreaming::ClientInteractEvent& event, int32_t,
                                                               uint8_t*) {
    _KmProjCore* core = KmGetProjCore();
    if (!core) {
      if (refused) ++*refused;
      return -1;
    }
    // The AO values are read per event: the render settings may change between frames.
    KmClientInteractContext& ctx = KmClientInteract();
    ctx.renderer = renderer;
    ctx.semiDynAO = aoContext.semiDynAO;
    ctx.semiDynAODebug = aoContext.semiDynAODebug;
    const int32_t done = DemoExecuteClientInteractEvent(core, uint64_t(clientId), &event);
    // Only the renderer is taken back; the two AO values stay in the shared context until the next
    // event overwrites them.
    ctx.renderer = nullptr;
    if (done < 0 && refused) ++*refused;
    return done;
  };
}

void KmRemoveClientEventExecutor(kmstreaming::_KmStreaming& streaming) { streaming.mInteractHandler = nullptr; }
