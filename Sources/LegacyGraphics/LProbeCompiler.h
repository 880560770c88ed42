// _LProbeCompiler: the texels of a light probe. It ray traces the shell of a
// specular probe block through the ray run below, fills the inner shells and
// a diffuse probe from it (LProbeSubprobes.h), darkens the lower half on
// request, and releases the probe references of a render segment. Free
// functions on caller-owned probe texel blocks, frame thread only; the only
// state is four once-only warnings and a failure budget.
//
// The ray run is the offline raytracer's, which stands higher up: it installs
// its entry into KmRaytraceRun at start-up. Until it does, a run traces
// nothing and answers -1.
#pragma once

#include <cstdint>

struct _LProbeTexture;

// One ray: origin x, y, z; unit direction x, y, z; maximum distance; start
// offset; five values the tracer keeps for itself. After the run the first
// three hold the traced colour (1.0 = full intensity).
struct KmRayRecord
{
  float v[13] = {};
};

struct KmRaytraceRun
{
  static constexpr int32_t kMaxRays = 1024;
  static constexpr int32_t kJobBytes = 53808;

  // The tracer's entry: rays traced in place, settings passed through as given.
  using Fn = int32_t (*)(KmRayRecord* rays, int32_t count, const void* settings);
  static Fn& Installed();

  // Counts outside 1..kMaxRays are refused with one logged line per process;
  // -1 then and while no tracer is installed, else the tracer's result.
  static int32_t Run(KmRayRecord* rays, int32_t count, const void* settings);
};

// The light-field record of one render segment; its owner is the renderer
// client, which embeds it in the segment record.
struct SegmLFInfo
{
  uint8_t kind = 0;        // 0 .. 8: how many references are in use
  uint8_t cells[27];       // neutral 0x80
  int32_t refs[27];        // probe instance indices, -1 none
  uint8_t payload[27][16];

  SegmLFInfo() { Reset(); }
  void Reset();
  // The references in use for a kind (0 for an unknown kind).
  static int32_t RefCount(uint8_t kind);
};

// One probe instance of the renderer client's light-probe manager.
struct _LProbeInstance
{
  uint16_t field0 = 0;
  uint16_t field1 = 0;
  uint16_t refCount = 0;
  uint16_t field3 = 0;
};

struct _LProbeInstanceTable
{
  int32_t count = 0;
  _LProbeInstance* instances = nullptr;
};

struct _LProbeDefaults
{
  int32_t specular = -1;
  int32_t diffuse = -1;
};

struct _LProbeCompiler
{
  // Returns the previous default slots to their free lists, then takes a
  // diffuse slot (pair 0's resolution) and a specular one (pair 1's), each
  // off every list, and fills the two default descriptors. Both -1 on failure.
  static _LProbeDefaults AllocDefaultLProbes(_LProbeTexture& atlas);

  // The shell of an N-block (N = 3, 4, 7, 8) traced from centre, the block
  // spanning 2^level world units. Inner texels are not written. 0, or -1 for
  // another resolution or a run that traced nothing (the block unchanged).
  static int32_t RaytraceLProbe(const int32_t centre[3], uint32_t level, uint32_t* block, int32_t N, uint32_t flags,
                                const int32_t centre2[3], const void* settings);
  // The inner texels of a specular block (a 4-block keeps its inner 2^3).
  static void ReconstructSpecLProbe(uint32_t* block, int32_t N, uint8_t noDiffuse, uint32_t flags,
                                    const int32_t centre[3], uint32_t level, uint8_t keepInner);
  // The shell of a diffuse block (D = 3 or 4) from a specular block.
  static void ReconstructDiffLProbe(uint32_t* dst, int32_t D, const uint32_t* src, int32_t S, uint32_t flags,
                                    const int32_t centre[3], uint32_t level);
  // Blends the shell texels of the lower half toward lightness, the more the
  // further down they look.
  static void DarkenSpecLProbeBottom(uint32_t* block, int32_t N, float lightness, float exponent);
  // Releases the segment's probe references and resets its record. A
  // reference out of range, or one whose count is already 0, is a failure:
  // the first is logged, then every 100th.
  static void CleanupSegmLFInfo(_LProbeInstanceTable& table, SegmLFInfo& info);
};
