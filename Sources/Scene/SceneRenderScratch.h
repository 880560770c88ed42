// The scene's reusable merge buffers for static batch builds.
#pragma once

#include "Scene/Mesh.h"
#include "Scene/Scene.h"

#include <cstdint>
#include <vector>

namespace ke::scene {

struct Scene::BatchScratch
{
  std::vector<MeshVertex> vertices;
  std::vector<uint32_t> indices;
};

} // namespace ke::scene
