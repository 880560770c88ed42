// Capsules that darken voxel geometry near them (a soft contact shadow), and
// the scan's probe for the render node nearest a point. Voxel units.
#pragma once

#include "Shared/KmRendShared.h"

#include "Core/Math/Matrix.h"

#include <cstdint>
#include <vector>

struct _KmTransform;

namespace KERendVolume {

struct _RendKEVVGraphNode;

struct LightOccluderCapsule
{
  float start[3] = {0, 0, 0};
  float direction[3] = {0, 1, 0};
  float length = 0;
  float radius = 0;
};

struct _LightOccluders
{
  float direction[3] = {0, -1, 0};
  std::vector<LightOccluderCapsule> capsules;
  float radiusBias = 0.0f;
  float radiusScale = 1.5f;
  float spare = 0.2f;
  float maxDarkening = 0.8f;
  float falloffBias = 4096.0f;
  float falloffScale = 0.5f;

  // A capsule along the box's longest axis (z when none is strictly
  // longest), its radius from the x and z extents.
  LightOccluderCapsule MakeCapsuleFromAabb(const int32_t box[6]) const;
  bool AnyCapsuleNearSphere(const float centre[3], float radius) const;
  // 27 grey factors over the node cube (z outermost, then y, then x); 1
  // when written, 0 when no capsule is near (nothing written). Only the
  // centre of the rough sphere test goes through the transform.
  uint32_t ComputeNodeOcclusion(const int32_t position[3], int32_t size, uint32_t out[27],
                                const _KmTransform* transform) const;
};

struct _NearestNodeProbe
{
  int32_t point[3] = {0, 0, 0};
  float sphere[4] = {0, 0, 0, 0};
  uint32_t bestEntity = 0xFFFFFFFFu;
  float bestPoint[3] = {0, 0, 0};
  float bestDistance = 0;
  uint32_t bestLevel = 0;
  bool bestFlag = false;
  TMatrix4<float> bestTransform;
  int32_t bestBox[6] = {0, 0, 0, 0, 0, 0};
  float bestWorldBox[4][3] = {}; // origin, then the three edge vectors
  _RendKEVVGraphNode* bestNode = nullptr;

  // Keeps the node when the probe sphere touches its box and it is strictly
  // nearer the probe point than the best so far.
  void Consider(uint32_t entityId, bool entityFlag, const _KmTransform& transform, _RendKEVVGraphNode* node,
                uint32_t level, const int32_t nodeBox[6]);
};

// The integer box (min x, y, z, max x, y, z) through the row-vector matrix as
// an oriented box: its origin, then its three edge vectors.
void KmTransformIntPoint(float out[4][3], const int32_t box[6], const TMatrix4<float>& m);

} // namespace KERendVolume
