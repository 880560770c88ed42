// The client's application of scene sync records (object path, object removal): the
// input is a run of records as the client's sync processing reads them (u16 type, then
// the record). Every record is applied or stops with the load-failure text; the scene's
// registry stays in step with its tree and the root stays.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"

#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  ke::scene::Scene scene("ClientScene", nullptr, nullptr, false, nullptr);
  ke::XFile file(data, size);
  try {
    while (file.Remaining() >= 2) {
      const uint16_t type = file.ReadU16();
      if (type % 2 == 1) scene.ApplyObjectPath(file);
      else scene.ApplyObjectRemoved(file);
    }
  } catch (const std::runtime_error& e) {
    ke::fuzz::Require(std::string_view(e.what()) == "XFile: File data load failed.", "only the load failure is raised");
  }
  ke::fuzz::Require(scene.GetRootObject() != nullptr, "the root stays");
  ke::fuzz::Require(scene.GetObjectRegistry().size() == scene.GetRootObject()->CountObjects(),
                    "the registry holds exactly the tree");
  scene.ForceDestroyAllObjects();
  ke::fuzz::Require(scene.GetObjectRegistry().empty(), "a teardown withdraws every id");
  return 0;
}
