// The voxel object's shadow views turned into the renderer's pass views: a
// cascade from its projection and camera matrices, a local light from the
// six planes of its volume.
#pragma once

#include "VPuzzleObject.h"

#include "kmRendScene/kmRendPassViews.h"

#include <cstdint>

namespace ke::studio {

// The pass view of one description; convert: metres to internal units.
void BuildPassView(const ShadowViewDesc& desc, KERendVolume::RenderPassView& out, bool convert, bool isCascade);

// The pass view of slot k when the studio described that slot in this frame;
// false (out untouched) for a slot outside the list or one left from an
// earlier frame, so that the caller skips the pass. The studio describes the
// views while it renders, after the scene update that asks for them.
bool BuildShadowPassView(const VPuzzleObject& object, int32_t k, uint64_t frame, KERendVolume::RenderPassView& out,
                         bool convert, bool isCascade);

} // namespace ke::studio
