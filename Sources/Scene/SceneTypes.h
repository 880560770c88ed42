// Small shared types of the scene layer: the id hash of the registries and the id maps
// that binding and id regeneration build.
#pragma once

#include "Core/Guid.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>

namespace ke::scene {

class Component;
class Object;

// With a and b the id's two words in their binary order (the second word is written
// first): a ^ (b + golden + (a << 6) + (a >> 2)).
struct GuidHash
{
  size_t operator()(const Guid& id) const noexcept
  {
    const uint64_t a = id.second;
    const uint64_t b = id.first;
    return static_cast<size_t>(a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2)));
  }
};

using ObjectsById = std::unordered_map<Guid, std::shared_ptr<Object>, GuidHash>;
using ComponentsById = std::unordered_map<Guid, std::shared_ptr<Component>, GuidHash>;
using UidRemap = std::unordered_map<Guid, Guid, GuidHash>;
using AssetIdSet = std::set<Guid>;

// Opaque records of the render hooks; no component gives the hooks a body.
struct SceneDrawEntry;
struct SceneRenderContext;

} // namespace ke::scene
