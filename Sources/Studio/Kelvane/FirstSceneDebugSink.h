// ke::studio::FirstSceneDebugSink: the scene's debug-draw sink. The renderer owns it (set
// up with the renderer); it turns the renderer's lines, capsules and spheres into lines
// of the scene's lines object and its texts into labels of the scene's text object, and
// it is also the line hook of the volume agents (game_volume's FirstSceneDebugDraw).
// Every operation does nothing while the scene or its target object is missing.
#pragma once

#include "kmRendScene/Shared/KmColourTexels.h"
#include "kmRendScene/kmRendDebugDraw.h"

namespace ke::studio {

class VoxelFirstScene;

class FirstSceneDebugSink final : public KERendVolume::_KEVVRenderer::_DebugDraw, public FirstSceneDebugDraw
{
public:
  explicit FirstSceneDebugSink(VoxelFirstScene* scene) : owner(scene) {}

  void AddLine(const float from[3], const float to[3], const float colourFrom[4], const float colourTo[4],
               float width, uint32_t lifetime) override;
  void AddCapsule(const KmCapsule& capsule, const float colour[4], float width, uint32_t lifetime,
                  uint32_t detail) override;
  void AddShape(const float sphere[4], const float colour[4], float width, uint32_t lifetime,
                uint32_t detail) override;
  void AddText(const float at[3], const char* text, const float rgb[3], uint32_t flags, uint32_t lifetime,
               const float background[4]) override;

  // The volume agents' lines: a negative lifetime is taken as none.
  void DrawLine(const float from[3], const float to[3], const float fromColour[4], const float toColour[4],
                float unused, int32_t lifetime) override;
  using KERendVolume::_KEVVRenderer::_DebugDraw::DrawLine;

  VoxelFirstScene* owner;
};

} // namespace ke::studio
