// What the voxel world calls on the studio's debug drawing once the shell attaches it: the
// text label list its debug texts go to and the debug primitives object, both drawn with
// its own objects and aged once per update. Studio rendering implements both; the world sees
// only these two interfaces.
#pragma once

#include "Render/PreRender/Resources/SceneRenderObject.h"

#include <cstdint>
#include <string>

namespace ke::studio {

// Text labels of the studio's rendering: the world's debug texts go there once attached.
// Drawn as a render object; each label is dropped once its lifetime has passed.
class TextLabelObject : public SceneRenderObject
{
public:
  using SceneRenderObject::SceneRenderObject;
  // Position in metres, colour packed RGBA8, lifetime in milliseconds.
  virtual void AddLabel(const float position[3], const std::string& text, uint32_t rgba, uint32_t lifetime) = 0;
  // Drops the labels whose lifetime has run out; once per update.
  virtual void ExpireLabels() = 0;
};

// Time-limited debug primitives: drawn as a render object, aged one step per update.
class DebugPrimitivesObject : public SceneRenderObject
{
public:
  using SceneRenderObject::SceneRenderObject;
  virtual void ExpireItems() = 0;
};

} // namespace ke::studio
