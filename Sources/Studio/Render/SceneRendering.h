// ke::studio::SceneRendering: the studio's own render objects and the two studio passes
// that record them once per view, held as the first member of the global context. Studio
// rendering (this folder) sits on the render front end and is driven by the shell: Init at
// start-up, the effects-and-auxiliary-objects pass after the scene, the objects-over-UI pass
// after the UI, Update once per frame, Deinit at shut-down. Nothing here includes the shell.
//
// It also holds the switches and view state the effects read: the post-process switches,
// the outline frame, the channel count, the background colour and the view camera.
#pragma once

#include "Core/Math/Frustum.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace ke {
class CommandLine;
}

namespace ke::studio {

class VR;
class SceneRenderObject;
class BillboardObject;
class BillboardTextureObject;
class SphereSpriteObject;
class ParticleCubeObject;
class ParticleBillboardObject;
class OutlineEffect;
class ScreenColorEffect;
class ScreenTransitionEffect;

class SceneRendering {
public:
  // The owning slots, in the order Deinit destroys them.
  enum Slot : uint32_t {
    kBillboardSphereSlot = 0,
    kPointSpriteSphereSlot = 1,
    kSsaoSlot = 2,
    kBillboardSlot = 3,
    kBillboardTextureSlot = 4,
    kParticleBillboardSlot = 5,
    kParticleCubeSlot = 6,
    kGodRaysSlot = 7,
    kSsrSlot = 8,
    kDofSlot = 9,
    kToneMappingSlot = 10,
    kOutlineSlot = 11,
    kFxaaSlot = 12,
    kScreenTransitionSlot = 13,
    kScreenColorSlot = 14,
    kDebugSlot = 15,
    kSlotCount = 16,
  };

  SceneRendering();
  ~SceneRendering();
  SceneRendering(const SceneRendering&) = delete;
  SceneRendering& operator=(const SceneRendering&) = delete;

  // Creates the studio's objects as the options say (presence only). vrDevice is the
  // client's VR device, null without VR; options null reads as no options.
  void Init(VR* vrDevice, const CommandLine* options);
  // Once per rendered view: after the scene, before the blit and the UI.
  void AddEffectsAndAuxiliaryObjectsPass(uint32_t view);
  // Once per rendered view, after the UI pass.
  void AddObjectsOverUIPass(uint32_t view);
  // Once per frame at the end of the update body: lets the debug object age its items.
  void Update();
  void UpdateDebugObject() { Update(); }
  // Appends to the effects list and keeps the object among the owned ones.
  void AddOwnedObject(std::unique_ptr<SceneRenderObject> object);
  // Appends a non-owned object to the objects-over-UI list (it must outlive its entry).
  void AddObjectOverUI(SceneRenderObject* object);
  // Empties both lists and destroys every object, slots first.
  void Deinit();
  void Release() { Deinit(); }

  SceneRenderObject* GetSlot(uint32_t slot) const { return slot < kSlotCount ? mSlots[slot].get() : nullptr; }
  BillboardObject* GetBillboards() const;
  BillboardTextureObject* GetBillboardTextures() const;
  SphereSpriteObject* GetBillboardSpheres() const;
  SphereSpriteObject* GetPointSpriteSpheres() const;
  ParticleCubeObject* GetParticleCubes() const;
  ParticleBillboardObject* GetParticleBillboards() const;
  OutlineEffect* GetOutline() const;
  ScreenColorEffect* GetScreenColor() const;
  ScreenTransitionEffect* GetScreenTransition() const;
  const std::vector<SceneRenderObject*>& GetEffectsAndAuxiliaryObjects() const { return mEffectsAndAuxiliaryObjects; }
  const std::vector<SceneRenderObject*>& GetObjectsOverUI() const { return mObjectsOverUI; }
  size_t GetOwnedObjectCount() const { return mOwnedObjects.size(); }

  // The effect switches (mirrored in "Dev/..." developer values by the effects).
  uint32_t mChannelRendering = 0; // 0 off, else the channel count
  bool mEnableSSAO = false;
  bool mEnableDOF = false;
  bool mEnableToneMapping = false;
  bool mEnableOutline = true;
  bool mEnableScreenTransition = true;
  bool mEnableScreenColor = true;
  // The last frame in which the voxel world drew an outlined object; no frame matches the
  // initial value.
  uint64_t mOutlineFrame = ~uint64_t(0);
  uint8_t mBGColor[4] = {0, 0, 0, 0};
  CameraState mViewCamera;

private:
  void Place(uint32_t slot, std::unique_ptr<SceneRenderObject> object);
  void RunPass(const char* region, const std::vector<SceneRenderObject*>& list, uint32_t view);

  std::array<std::unique_ptr<SceneRenderObject>, kSlotCount> mSlots;
  std::vector<std::unique_ptr<SceneRenderObject>> mOwnedObjects;
  std::vector<SceneRenderObject*> mEffectsAndAuxiliaryObjects;
  std::vector<SceneRenderObject*> mObjectsOverUI;
};

} // namespace ke::studio
