// The look a particle system is drawn with: its render mode and, for the quad modes, its
// blend mode. The values are stored in scene files and sync messages as one byte each and
// must not change. The particle component owns them; the studio's drawing reads them from
// here, which is why this header stands alone and includes only standard headers.
#pragma once

#include <cstdint>

namespace ke::scene {

enum class ParticleRenderMode : uint8_t {
  Sphere = 0,
  Billboard = 1,
  Cube = 2,
  Stretched = 3,
};

// Applies to Billboard and Stretched quads only.
enum class ParticleBlendMode : uint8_t {
  Alpha = 0,
  Additive = 1,
  Premultiplied = 2,
  Screen = 3,
  Multiply = 4,
};

} // namespace ke::scene
