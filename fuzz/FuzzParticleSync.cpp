// The client's apply of the particle sync message: the input is one message. It applies
// or throws the load-failure text, never keeps more systems than the message names or the
// client's caps allow, and the replicas then replay what was queued without harm.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Scene/Particles/Particles.h"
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
  ke::fuzz::Require(scene.GetRemoteParticles().size() <= ke::scene::Scene::kMaxRemoteParticleSystems,
                    "no more systems than the cap");
  uint64_t pools = 0;
  for (const auto& [id, entry] : scene.GetRemoteParticles()) {
    if (!entry.system) continue;
    pools += entry.system->maxParticles;
    entry.system->ApplyRemoteFrames();
    ke::fuzz::Require(entry.system->pool.count <= entry.system->pool.capacity, "the replay stays in its pool");
    ke::fuzz::Require(entry.system->remoteStates.empty() && entry.system->remoteSnapshot.empty(),
                      "the replay takes everything queued");
  }
  ke::fuzz::Require(pools <= ke::scene::Scene::kMaxRemoteParticles + ke::scene::Scene::kMaxRemoteParticleSystems,
                    "the remote pools stay within their budget");
  scene.ForceDestroyAllObjects();
  return 0;
}
