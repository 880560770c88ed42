/*
 * Builds a four-vertex ribbon once, in the constructor, and from then on changes only where it is
 * drawn. The created and destroyed signals keep mDevice current, and UseViewViewport reads that
 * pointer for each view it is asked about, copying the hand's pose into the transform. A false
 * return leaves the previous transform in place.
 */
#include "VRPointerObject.h"

#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/Resources/Material.h"
#include "Studio/VR/VR.h"

#include <vector>

namespace ke::studio {

namespace {

struct RibbonVertex
{
  float position[3];
  float normal0[3];
  float normal1[3];
  float texCoord[2];
};
// Eleven floats of four bytes, without padding; RibbonLayout's summed offsets 0, 12, 24 and 36
// rely on it.
static_assert(sizeof(RibbonVertex) == 44);

const std::vector<render::VertexStreamLayoutEntry>& RibbonLayout()
{
  // Built once (thread-safe) and shared by every pointer; each offset is the sum of the
  // sizes before it.
  static const std::vector<render::VertexStreamLayoutEntry> layout = [] {
    using C = render::GfxVertexComponent;
    using F = render::GfxVertexComponentFormat;
    const std::pair<C, F> attributes[] = {
      {C::Position0, F::FloatVec3}, {C::Normal0, F::FloatVec3}, {C::Normal1, F::FloatVec3},
      {C::TexCoord0, F::FloatVec2}};
    std::vector<render::VertexStreamLayoutEntry> out;
    uint32_t offset = 0;
    for (const auto& [component, format] : attributes) {
      out.push_back({uint32_t(component), uint32_t(format), offset, 1});
      // Knows two sizes only: a format other than FloatVec2 counts as 12 bytes, so an attribute of
      // another size needs its own case.
      offset += format == F::FloatVec2 ? 8 : 12;
    }
    return out;
  }();
  return layout;
}

// One unit long, from the origin to -z. Both vertices of an end share a position, so the positions
// alone span no area; the sides differ in normal0's x, -0.5 or 0.5, and in the second texture
// coordinate.
constexpr RibbonVertex kRibbon[4] = {{{0, 0, -1}, {-0.5f, 0, 0}, {0, 0, 1}, {0, 1}},
                                     {{0, 0, -1}, {0.5f, 0, 0}, {0, 0, 1}, {0, 0}},
                                     {{0, 0, 0}, {-0.5f, 0, 0}, {0, 0, 1}, {1, 1}},
                                     {{0, 0, 0}, {0.5f, 0, 0}, {0, 0, 1}, {1, 0}}};
constexpr uint16_t kRibbonIndices[6] = {1, 0, 2, 1, 2, 3};

} // namespace

VRPointerObject::VRPointerObject(uint32_t hand, VR* device, std::string objectName)
  : SceneRenderObject(std::move(objectName), render::GetMaterialAsset(kVRPointerMaterialId)), mHand(hand),
    mDevice(device), mVertexBuffer("VR pointer")
{
  mVertexBuffer.topology = uint32_t(render::PrimitiveTopology::Triangles);
  const uint32_t stream = mVertexBuffer.AddDataStream(sizeof kRibbon, sizeof(RibbonVertex), 0, false, false,
                                                      RibbonLayout(), nullptr);
  if (stream != ~0u) mVertexBuffer.UpdateStreamRaw(stream, 0, kRibbon, sizeof kRibbon, true);
  if (mVertexBuffer.AddIndexStream(sizeof kRibbonIndices, 2, uint32_t(render::GfxVertexComponentFormat::UInt16), 0,
                                   nullptr) &&
      mVertexBuffer.indexStream)
    mVertexBuffer.indexStream->UpdateRaw(0, kRibbonIndices, sizeof kRibbonIndices, true);
  mCreated = VR::OnCreated.Connect([this](VR* created) { OnVRDeviceCreated(created); });
  mDestroyed = VR::OnDestroyed.Connect([this] { OnVRDeviceDestroyed(); });
}

VRPointerObject::~VRPointerObject()
{
  // The connected lambdas capture this, so neither may outlive the object.
  VR::OnCreated.Disconnect(mCreated);
  VR::OnDestroyed.Disconnect(mDestroyed);
}

void VRPointerObject::OnVRDeviceCreated(VR* device)
{
  // A null or uninitialised device leaves the current one in place; only the destroyed signal
  // clears it.
  if (device && device->IsInitialized()) mDevice = device;
}

void VRPointerObject::OnVRDeviceDestroyed() { mDevice = nullptr; }

bool VRPointerObject::UseViewViewport(uint64_t view)
{
  if (!mDevice || !SceneRenderObject::UseViewViewport(view)) return false;
  const VRPose& pose = mDevice->GetControllerPose(mHand);
  if (!pose.valid) return false;
  transform = pose.matrix;
  return true;
}

} // namespace ke::studio
