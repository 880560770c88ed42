// The client's apply of point-light sync payloads (the block of a sync item 9): the input
// is one payload. It applies whole or throws the load-failure text, and a refused payload
// leaves the remote lights as they were.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Scene/PointLight.h"
#include "Scene/Scene.h"

#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  ke::scene::Scene scene("ClientScene", nullptr, nullptr, false, nullptr);
  // One known light first, so a refused payload has something to keep.
  ke::XFile seed;
  ke::scene::PointLightRecord known;
  known.componentUid = ke::Guid(1, 2);
  ke::scene::PointLight::WriteSync(seed, true, {known}, {});
  scene.ApplyPointLightSync(seed);
  ke::XFile file(data, size);
  try {
    scene.ApplyPointLightSync(file);
  } catch (const std::runtime_error& e) {
    ke::fuzz::Require(std::string_view(e.what()) == "XFile: File data load failed.", "only the load failure is raised");
    ke::fuzz::Require(scene.GetRemotePointLights().size() == 1, "a refused payload keeps the remote lights");
  }
  ke::fuzz::Require(scene.GetRemotePointLights().size() <= size / 72 + 1, "no more lights than the payload holds");
  scene.ForceDestroyAllObjects();
  return 0;
}
