// The built-in device classes, stored in their fixed order when the registry is first
// used. Registering from here, not from each device's file, keeps the devices linked into
// every program that uses the registry.
#include "Studio/VR/OculusVR.h"
#include "Studio/VR/OpenVR.h"
#include "Studio/VR/OpenXR.h"
#include "Studio/VR/VR.h"

#include <unordered_map>

namespace ke::studio {

void RegisterBuiltInVRClasses(std::unordered_map<std::string, VR::Factory>& registry)
{
  registry["OpenVR"] = [] { return static_cast<VR*>(new OpenVR()); };
  registry["OpenXR"] = [] { return static_cast<VR*>(new OpenXR()); };
  registry["OculusVR"] = [] { return static_cast<VR*>(new OculusVR()); };
}

} // namespace ke::studio
