// ke::studio::VRPointerObject: a short ribbon pointing forward from one VR hand controller,
// drawn by the base Render with the controller's pose as its transform. It follows the VR
// device through the device's process-wide created and destroyed signals and draws only
// while a device is known, the view accepts it and the hand's pose is valid.
#pragma once

#include "Core/Guid.h"
#include "Core/TSignal.h"
#include "Render/PreRender/Resources/SceneRenderObject.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include <cstdint>
#include <string>

namespace ke::studio {

class VR;

inline constexpr Guid kVRPointerMaterialId{0x99506c9ea6cf690dull, 0x8b0159d80482b0feull};

class VRPointerObject final : public SceneRenderObject
{
public:
  // hand 0 left, 1 right; the device may be null.
  VRPointerObject(uint32_t hand, VR* device, std::string objectName);
  ~VRPointerObject() override;

  void OnVRDeviceCreated(VR* device);
  void OnVRDeviceDestroyed();

  bool UseViewViewport(uint64_t view) override;
  render::VertexBuffer* GetVertexBuffer() override { return &mVertexBuffer; }

  uint32_t GetHand() const { return mHand; }
  VR* GetDevice() const { return mDevice; }

private:
  uint32_t mHand;
  VR* mDevice;
  render::VertexBuffer mVertexBuffer;
  TSignal<VR*>::Connection mCreated = 0;
  TSignal<>::Connection mDestroyed = 0;
};

} // namespace ke::studio
