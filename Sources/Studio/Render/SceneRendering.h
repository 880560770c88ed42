// ke::studio::SceneRendering: the studio's own render objects and passes, held by the
// global context. The start-up calls Init, the update body UpdateDebugObject, shut-down
// Release. Studio rendering fills the passes in; until then the object holds only the
// state the shell sets and the calls do no rendering work.
#pragma once

#include <cstdint>

namespace ke::studio {

class SceneRendering {
public:
  // clientValue: the 64-bit value the client side keeps for scene rendering, 0 without one.
  void Init(uint64_t clientValue)
  {
    mClientValue = clientValue;
    mInitialized = true;
  }
  // Expires the debug-draw object's timed items.
  void UpdateDebugObject() {}
  void Release()
  {
    mInitialized = false;
    mClientValue = 0;
  }

  bool IsInitialized() const { return mInitialized; }
  uint64_t GetClientValue() const { return mClientValue; }

private:
  uint64_t mClientValue = 0;
  bool mInitialized = false;
};

} // namespace ke::studio
