// The client's apply of the particle sync message: the input is one message. It applies
// or throws the load-failure text, and never keeps more systems than the message names.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Scene/Scene.h"

#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  ke::scene::Scene scene("ClientScene", nullptr, nullptr, false, nullptr);
  ke::XFile file(data, size);
  try {
    scene.ApplyRemoteParticles(file);
  } catch (const std::runtime_error& e) {
    ke::fuzz::Require(std::string_view(e.what()) == "XFile: File data load failed.", "only the load failure is raised");
  }
  ke::fuzz::Require(scene.GetRemoteParticles().size() <= size / 61, "no more systems than the message holds");
  scene.ForceDestroyAllObjects();
  return 0;
}
