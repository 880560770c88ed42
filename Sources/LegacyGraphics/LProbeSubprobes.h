// Subprobes of a specular light probe: the nested cubes inside a probe block
// hold ever blurrier copies of the ray-traced shell. This file holds the
// process-wide tables that reconstruction reads (a short weighted sample list
// per texel, and the solid angle each shell texel stands for) and the
// reconstructions themselves: inner specular shells from the sample tables,
// and the cosine-weighted (MDR) pass that builds diffuse texels. Everything
// works in place on caller-owned probe texel blocks (LProbeTexture.h) on the
// frame thread. The solid angles are counted over the hyperuniform direction
// set (km_t/tSampleAttr.h), which the renderer's start-up fills first.
#pragma once

#include <cstdint>

struct _LProbeSample
{
  int8_t dx = 0, dy = 0, dz = 0; // source texel offset from the texel being built
  uint8_t reserved = 0;
  float weight = 0.0f;
};

// Sorted by weight, largest first; the weights sum to 1 once built.
struct _LProbeSampleEntry
{
  static constexpr int kMaxSamples = 12;
  _LProbeSample samples[kMaxSamples];
  int32_t count = 0;
};

struct _LProbeSubprobeTables
{
  static constexpr int kKernelSide = 17; // MakeGaussKernel3D(8)

  uint8_t initialised = 0;
  int32_t searchRadius = 3;           // the largest per-axis offset of a sample
  _LProbeSampleEntry odd[7 * 7 * 7];  // a 7-probe's texels, (z * 7 + y) * 7 + x
  _LProbeSampleEntry even[8 * 8 * 8]; // an 8-probe's texels
  float oddWeights[9 * 9 * 9] = {};   // centred odd shells 1..9 of a 9-cube, each summing to 1
  float evenWeights[10 * 10 * 10] = {}; // even shells 2..10 of a 10-cube
  float kernel[kKernelSide * kKernelSide * kKernelSide] = {};

  // The one process-wide instance.
  static _LProbeSubprobeTables& Get();
  // Builds every table once; later calls do nothing.
  static void Init();
  // Init when not yet done; every reconstruction calls it first.
  static void EnsureInit();

  // Fills the entries of the texels of shell s of an N-probe (7 or 8) from
  // the next outer shell; w is the kernel half-width in texels.
  void BuildSubprobeSampleTable(int32_t N, int32_t s, float w);
  // One shell of a weight grid (G = 9 or 10).
  void BuildShellSolidAngles(int32_t G, int32_t s);
};

// Shell size of texel (x, y, z) in an N-block: 2 max|a - h| + 1 for odd N
// (h = N / 2), the even analogue for even N.
int32_t LProbeShellSize(int32_t N, int32_t x, int32_t y, int32_t z);

// 2r + 1 values of the fixed Gaussian profile (Catmull-Rom over 13 samples),
// summing to 1.
void MakeGaussKernel1D(float* out, int32_t r);
// (2r + 1)^3 values: the product of three 1D kernels, summing to 1.
void MakeGaussKernel3D(float* out, int32_t r);
// Trilinear lookup of a 17^3 kernel at u in [0, 1]^3; grid points outside
// the kernel read 0.
float SampleKernelLUT(const float* kernel, const float u[3]);

// One texel of an N-probe (7 or 8) from its sample-table entry.
void ReconstructSubprobeTexel(uint32_t* block, int32_t N, int32_t x, int32_t y, int32_t z);
// The centre texel of a 3-probe: the average of its 26 shell texels.
void ReconstructSpecSubprobes3(uint32_t* block);
// The inner shells of a 7- or 8-probe. noDiffuse: the innermost shell is the
// cosine-weighted level (unless keepInner keeps it as it is).
void ReconstructSpecSubprobes7(uint32_t* block, uint8_t noDiffuse, uint32_t step, uint8_t keepInner);
void ReconstructSpecSubprobes8(uint32_t* block, uint8_t noDiffuse, uint32_t step, uint8_t keepInner);
// Texel p of the D-block and its opposite from a shell of the S-block; the
// pairs (D, S) are 3 or 4 from 3, 4, 7, 8, and 7 from 7, 8 from 8. false for
// any other pair (nothing written).
bool ReconstructTexelMDR(uint32_t* dst, int32_t D, int32_t x, int32_t y, int32_t z, const uint32_t* src, int32_t S,
                         uint32_t param);
// The whole shell of a diffuse block (D = 3 or 4) from a specular block of
// size 3, 4, 7 or 8; any other source size writes nothing and warns once per
// destination size.
void ReconstructDiffuseSubprobeMDR(uint32_t* dst, int32_t D, const uint32_t* src, int32_t S, uint32_t param);
