// Baked lighting of the procedural demo volumes: the colour falloff and the
// height-map coverage the plotter kernels sample per voxel, the least of the
// game core's shadow maps and light set that the shading reads, and the
// voxel shading itself.
#pragma once

#include "kmVolumePlotterHead.h"

#include <cstdint>

struct _DemoColorFalloff
{
  float centre[3] = {0, 0, 0};
  float inverseRadius[3] = {0, 0, 0};
  float exponent = 2.0f;
  float strength = 0.0f;

  // a moved toward b by the point's ellipsoid distance from the centre.
  static TVector3<float>& Blend(const _DemoColorFalloff& f, TVector3<float>& out, const TVector3<float>& point,
                                const TVector3<float>& a, const TVector3<float>& b);
};

struct _DemoHeightMap
{
  float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  int32_t width = 0;
  int32_t depth = 0;
  int32_t rowStride = 0;
  const int16_t* heights = nullptr;
  float softnessScale = 1.0f;
  int32_t levelStep = 0;

  // 1 fully below the map, 0 above (squared), -1 outside it.
  static float Coverage(const _DemoHeightMap& map, const TVector3<int>& point, uint32_t level, float softness);
};

struct _DemoShadowMap
{
  // Row-major 3x4: voxel position to map space in 1/256 texels (x, y) and depth (z).
  float matrix[12] = {256, 0, 0, 0, 0, 256, 0, 0, 0, 0, 1, 0};
  int32_t width = 0;
  int32_t height = 0;
  const uint16_t* depths = nullptr;
  float biasPerLevel = 0.0f;
  float softScale = 1.0f;

  // Visibility in 0..1, or -1 outside the map.
  static float Sample(const _DemoShadowMap& map, const TVector3<int>& p, uint32_t level, float softness);
};

struct _DemoLightSet
{
  struct Entry
  {
    uint32_t flags = 0; // bit 0 in use, bit 2 alternative set
    int32_t levelOffset = 0;
    float direction[3] = {0, -1, 0};
    float colour[3] = {1, 1, 1};
    float altColour[3] = {1, 1, 1};
    float ambient[3] = {0, 0, 0}; // read from the first entry only
    int32_t shadowMapCount = 0;
    const _DemoShadowMap* shadowMaps = nullptr;
  };
  int32_t count = 0;
  const Entry* entries = nullptr;
  float farColour[3] = {0, 0, 0};
  _DemoColorFalloff falloff;
};

// The caller's jitter draw state: counter and period (0 becomes 4007).
struct KmDemoJitter
{
  uint16_t counter = 0;
  uint16_t period = 0;
  float Draw();
};

void KmDemoShadeVoxel(const _KmVPlotterHead::LodRecord& record, TVector3<float>& out, const _DemoLightSet& lights,
                      const TVector3<float>& albedo, const TVector3<int>& position0, const TVector3<int>& position1,
                      const TVector3<float>& normal0, const TVector3<float>& normal1, KmDemoJitter& jitter,
                      bool useNormal, bool useShadows, float softness);
