// Level-of-detail priority bubbles: a few capsules a client marks around its
// player, inside which the scan draws the volumes in fine detail first. The
// client fills its bubble (LodPriorityBubbleSystem) and sends it; the server
// keeps one per client slot in the renderer, moves the capsules on between
// updates and asks which bubbles touch an entity's box. The bubble record is
// also the wire form, copied byte for byte; a received one is bounded first.
#pragma once

#include <cstdint>

struct KmObb;

namespace KERendVolume {

// One capsule, lengths in finest voxels (velocity in metres per second).
struct PlayerBubbleShape
{
  float start[3];
  float dir[3];
  float length;
  float radius;
  float vel[3];
  float aux[3];
  float damping;
  float targetSize;
  float last;
};
static_assert(sizeof(PlayerBubbleShape) == 68);

struct PlayerBubble
{
  static constexpr int32_t kMaxShapes = 8;

  uint64_t time;
  int32_t count;
  PlayerBubbleShape shapes[kMaxShapes];
  uint8_t trailing[4];

  void Clear();
  // The index the shape went to (sorted by targetSize, after equal ones), or -1.
  int32_t AddShape(const float capsule[8], const float velocity[3], float targetSize);
  // The first shape touching the box, or -1.
  int32_t FindShapeTouching(const KmObb& box) const;
  // Brings a bubble from a peer into range: 0..8 shapes, non-finite shapes
  // dropped, damping in [0, 1]. False when anything had to change.
  bool Sanitize();
};
static_assert(sizeof(PlayerBubble) == 560);

// The sending side: one per client application.
struct LodPriorityBubbleSystem
{
  uint8_t ok = 1;
  PlayerBubble bubble{};

  void Clear()
  {
    bubble.Clear();
    ok = 1;
  }
  int32_t AddPlayerBubbleShape(const float capsule[8], const float velocity[3], float targetSize)
  {
    const int32_t i = bubble.AddShape(capsule, velocity, targetSize);
    ok = i >= 0;
    return i;
  }
};

// The capsule test of the bubbles: the box grown by the radius on every side
// against the capsule's segment.
bool CapsuleIntersectsBox(const float capsule[8], const KmObb& box);

} // namespace KERendVolume
