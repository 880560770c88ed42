// ke::studio::SceneRendering: the studio's own render objects and passes, held by the
// global context. The start-up calls Init, the update body UpdateDebugObject, shut-down
// Release. Studio rendering fills the passes in; until then the object holds only the
// state the shell sets and the calls do no rendering work.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ke::render {
class Texture;
}

namespace ke::studio {

// The immediate-draw objects and post effects the client's scripts fill. Each keeps the
// entries of the current frame; drawing and dropping them is studio rendering's.
struct SphereEntry {
  float position[3];
  float radius;
  float colour[4];
  uint32_t shade;
};
class SphereObject {
public:
  void Add(const SphereEntry& entry, uint32_t value)
  {
    entries.push_back(entry);
    values.push_back(value);
  }
  std::vector<SphereEntry> entries;
  std::vector<uint32_t> values;
};
using BillboardSphereObject = SphereObject;
using PointSpriteSphereObject = SphereObject;

struct BillboardEntry {
  float position[3];
  uint32_t atlasIndex;
  float halfDiagonal;
  float sine;
  float cosine;
  float zero;
  float colour[4];
};
class BillboardObject {
public:
  std::vector<BillboardEntry> entries;
};

struct BillboardTextureEntry {
  std::shared_ptr<render::Texture> texture;
  float position[3];
  float zero0;
  float halfDiagonal;
  float sine;
  float cosine;
  float zero1;
  float colour[4];
};
class BillboardTextureObject {
public:
  std::vector<BillboardTextureEntry> entries;
};

class ScreenTransitionEffect {
public:
  void SetMode(uint32_t value) { mode = value; }
  void RestartAnimation(const uint8_t colour[4], double now)
  {
    for (int i = 0; i < 4; ++i) fadeColour[i] = colour[i];
    progress = 0.0f;
    startTime = now;
  }
  uint32_t mode = 0;
  float duration = 0.0f;
  uint32_t direction = 1; // 1 fade in, 0 fade out
  float progress = 0.0f;
  double startTime = 0.0;
  uint8_t fadeColour[4] = {0, 0, 0, 0};
};

class OutlineEffect {
public:
  float outlineColour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float highlightColour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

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

  // Each absent until studio rendering makes it (start-up options can leave some out).
  std::unique_ptr<BillboardSphereObject> mBillboardSpheres;
  std::unique_ptr<PointSpriteSphereObject> mPointSpriteSpheres;
  std::unique_ptr<BillboardObject> mBillboards;
  std::unique_ptr<BillboardTextureObject> mBillboardTextures;
  std::unique_ptr<ScreenTransitionEffect> mScreenTransition;
  std::unique_ptr<OutlineEffect> mOutline;
  uint64_t GetClientValue() const { return mClientValue; }

private:
  uint64_t mClientValue = 0;
  bool mInitialized = false;
};

} // namespace ke::studio
