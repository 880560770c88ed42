/*
 * Converts between float colours and packed forms, and also locates 16-bit voxels and keeps the
 * debug-line sink. A C4 cell holds two 5-6-5 end colours in its low 32 bits and sixteen 2-bit
 * palette indices above them. The decoder chooses the weights of the two middle colours by which
 * end is brighter, so the order of the ends carries information. The encoder uses this: it tries
 * the darkest and brightest input in one order, then usually in the other, and stores the order
 * with the smaller error.
 */
#include "KmColourTexels.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "km_t/KmRandTable.h"

#include <algorithm>
#include <atomic>
#include <cmath>

void KERendVolume::DecodeR11G11B10Unorm(uint32_t word, float out[4])
{
  out[0] = float(word & 0x7FFu) / 2047.0f;
  // Green stays in place and is divided by its mask instead of being shifted down: 2047 << 11 is
  // 4192256, so a full field gives 1.
  out[1] = float(word & 0x3FF800u) / 4192256.0f;
  out[2] = float(word >> 22) / 1023.0f;
  out[3] = 1.0f;
}

namespace {

inline void EndColour(uint32_t e, float out[3])
{
  out[0] = float(e & 31u) * (1.0f / 31.0f);
  // The field keeps its bit position and the divisor matches it, 63 << 5 = 2016; blue does the
  // same with 31 << 11 = 63488.
  out[1] = float(((e >> 5) & 63u) << 5) * (1.0f / 2016.0f);
  out[2] = float(((e >> 11) & 31u) << 11) * (1.0f / 63488.0f);
}

inline float Luma(const float c[3]) { return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2]; }

} // namespace

void KERendVolume::DecodeDXT1BlockColors(uint64_t cell, float palette[4][3])
{
  float e0[3], e1[3];
  EndColour(uint32_t(cell & 0xFFFF), e0);
  EndColour(uint32_t((cell >> 16) & 0xFFFF), e1);
  // The share of e1 in entries 1 and 2 is 8/27 and 19/27 when e1 is brighter, otherwise 10/27 and
  // 17/27. Equal luma takes the second set. Swapping the ends of a stored cell thus changes its
  // middle colours, not just their order.
  const bool brighter = Luma(e1) > Luma(e0);
  const float t1 = brighter ? 0.2962963f : 0.37037036f, t2 = brighter ? 0.70370376f : 0.6296296f;
  for (int c = 0; c < 3; ++c) {
    palette[0][c] = e0[c];
    palette[1][c] = e1[c] * t1 + e0[c] * (1.0f - t1);
    palette[2][c] = e1[c] * t2 + e0[c] * (1.0f - t2);
    palette[3][c] = e1[c];
  }
}

void KmDecodeC4Cell(uint64_t cell, float out[16][3])
{
  float palette[4][3];
  KERendVolume::DecodeDXT1BlockColors(cell, palette);
  for (int t = 0; t < 16; ++t) {
    // Voxel 5, for example, has its index in bits 42 and 43.
    const uint32_t i = uint32_t(cell >> (32 + 2 * t)) & 3u;
    out[t][0] = palette[i][0], out[t][1] = palette[i][1], out[t][2] = palette[i][2];
  }
}

// Rounds each channel up or down by comparing its fraction with a table value: red 0.5 scales to
// 15.5 and becomes 16 if the table value is below 0.5, otherwise 15. Each channel uses up one of
// the 4096 table entries, so a call advances the state by three. Taking the channels in another
// order than blue, green, red would change the output for the same state.
uint16_t KERendVolume::PackRGB565Dithered(DitherState& state, const float rgb[3], uint8_t minimum)
{
  auto channel = [&state](float c, int top) {
    const float t = _KmRandTable::sFloats[state.position & 4095u];
    state.position = (state.position + 1) & 4095u;
    const float v = c * float(top);
    // Clamp before truncating: a NaN or huge value must not reach the int cast.
    const float vc = std::clamp(std::isnan(v) ? 0.0f : v, -1.0f, float(top) + 1.0f);
    int q = int(vc);
    if (vc - float(q) > t) ++q;
    return std::clamp(q, 0, top);
  };
  const int b = channel(rgb[2], 31);
  const int g = channel(rgb[1], 63);
  const int r = channel(rgb[0], 31);
  const int word = (b << 11) | (g << 5) | r;
  // The floor applies to the whole word, not to each channel: with a minimum of 1, black becomes
  // the word 1, which is the lowest step of red.
  return uint16_t(std::max(word, int(minimum)));
}

// ---- C4 cell encoder

namespace {

// Has the weights of Luma but adds green first. Float sums depend on their order, so using one
// function for both could tip close comparisons.
inline float LumaEnc(const float* c) { return 0.587f * c[1] + 0.299f * c[0] + 0.114f * c[2]; }

inline int Quant(float v, int top) { return std::max(int(float(top) * v + 0.5f), 0); }

struct Pass
{
  float palette[4][3];
  uint32_t index[16];
  float error;
};

// Squared difference with each channel weighted as in the luma. The leading factor rises from 2
// for a black input to 3 for a white one. It is the same for all four entries of one input, so it
// never changes the chosen index, only how much that input counts when two passes are compared.
float EntryError(const float* entry, const float* c, float lc)
{
  const float dr = entry[0] - c[0], dg = entry[1] - c[1], db = entry[2] - c[2];
  const float a = 0.587f * dg, b = 0.299f * dr, d = 0.114f * db;
  return (3.0f - (1.0f - lc) * (1.0f - lc)) * (a * a + b * b + d * d);
}

bool IsBlack256(const float* entry)
{
  for (int c = 0; c < 3; ++c)
    if (std::clamp(int(256.0f * entry[c]), 0, 255) != 0) return false;
  return true;
}

void RunPass(Pass& p, const float* rgb, const float* luma, int n, bool guard)
{
  p.error = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float* c = rgb + 3 * i;
    uint32_t best = 0;
    float bestError = EntryError(p.palette[0], c, luma[i]);
    for (uint32_t j = 1; j < 4; ++j) {
      const float e = EntryError(p.palette[j], c, luma[i]);
      // The strict comparison keeps the lowest index on a tie.
      if (e < bestError) bestError = e, best = j;
    }
    // With the guard on, an input that would land on a black entry moves to a middle one, 0 to 1
    // and 3 to 2. The error is taken again so that the pass comparison includes the cost of the
    // move.
    if (guard && IsBlack256(p.palette[best])) {
      static constexpr uint32_t kInwards[4] = {1, 2, 1, 2};
      best = kInwards[best];
      bestError = EntryError(p.palette[best], c, luma[i]);
    }
    p.index[i] = best;
    p.error += bestError;
  }
}

void MakePalette(Pass& p, const float a[3], const float b[3], float wa1, float wb1, float wa2, float wb2)
{
  for (int c = 0; c < 3; ++c) {
    p.palette[0][c] = a[c];
    p.palette[1][c] = a[c] * wa1 + b[c] * wb1;
    p.palette[2][c] = a[c] * wa2 + b[c] * wb2;
    p.palette[3][c] = b[c];
  }
}

} // namespace

uint64_t KmCompressC4Cell(const float* rgb, int n)
{
  n = std::clamp(n, 0, 16);
  if (n == 0) return 0;
  float luma[16];
  for (int i = 0; i < n; ++i) luma[i] = LumaEnc(rgb + 3 * i);
  const float black[3] = {0, 0, 0};
  const float* dark = black;
  const float* bright = black;
  float darkL = 1.0f, brightL = 0.0f;
  for (int i = 0; i < n; ++i) {
    if (luma[i] < darkL) darkL = luma[i], dark = rgb + 3 * i;
    if (luma[i] > brightL) brightL = luma[i], bright = rgb + 3 * i;
  }
  int q[2][3] = {{Quant(dark[0], 31), Quant(dark[1], 63), Quant(dark[2], 31)},
                 {Quant(bright[0], 31), Quant(bright[1], 63), Quant(bright[2], 31)}};
  // Quant limits values only from below, so an end colour above 1 shows up here: red 1.05 becomes
  // 33, and the whole cell is given up as 0.
  for (const auto& e : q)
    if (e[0] > 31 || e[1] > 63 || e[2] > 31) return 0;
  // With both ends black the guard would have no other entry to move to. One step of blue is
  // enough: even the weaker middle colour gives 256 * 0.2963 / 31, about 2.4, and no longer counts
  // as black.
  if (q[0][0] + q[0][1] + q[0][2] + q[1][0] + q[1][1] + q[1][2] == 0) q[1][2] = 1;
  const bool guard = q[0][0] + q[0][1] + q[0][2] == 0 || q[1][0] + q[1][1] + q[1][2] == 0;
  float fd[3] = {float(q[0][0]) / 31.0f, float(q[0][1]) / 63.0f, float(q[0][2]) / 31.0f};
  float fb[3] = {float(q[1][0]) / 31.0f, float(q[1][1]) / 63.0f, float(q[1][2]) / 31.0f};
  const float ld = LumaEnc(fd), lb = LumaEnc(fb);
  auto pack = [](const float* c) {
    return uint32_t(Quant(c[0], 31)) | uint32_t(Quant(c[1], 63)) << 5 | uint32_t(Quant(c[2], 31)) << 11;
  };

  Pass a;
  // The darker end goes first here, so the decoder will find the second end brighter and use 8/27
  // and 19/27. The second pass reverses the ends and uses the other weights. Weights and order
  // must be changed together with the decoder's.
  const float* a0 = ld > lb ? fb : fd;
  const float* a1 = ld > lb ? fd : fb;
  MakePalette(a, a0, a1, 0.7037037f, 0.2962963f, 0.29629624f, 0.70370376f);
  RunPass(a, rgb, luma, n, guard);
  const float* w0 = a0;
  const float* w1 = a1;
  const Pass* win = &a;
  Pass b;
  if (std::fabs(ld - lb) >= 0.0001f) {
    const float* b0 = lb > ld ? fb : fd;
    const float* b1 = lb > ld ? fd : fb;
    MakePalette(b, b0, b1, 0.6296296f, 0.37037036f, 0.3703704f, 0.6296296f);
    RunPass(b, rgb, luma, n, guard);
    if (b.error < a.error) win = &b, w0 = b0, w1 = b1;
  }
  uint64_t indices = 0;
  for (int i = 0; i < n; ++i) indices |= uint64_t(win->index[i]) << (2 * i);
  return uint64_t(pack(w0)) | uint64_t(pack(w1)) << 16 | indices << 32;
}

// ---- 16-bit voxel locate

KmBTVolume::Located KmBTVolume::LocateVoxel(const ke::database::LayerLod& lod, const TVector3<int>& p)
{
  const ke::database::VoxelAddress a =
    ke::database::LocateVoxel(p.x, p.y, p.z, lod.GetLevel(), lod.GetBtEdgeExponent(), 4);
  ke::database::ReadBtHandle& h = ke::database::VoxelReader::GetCachedBt(lod, a.bt);
  // The handle is returned even when there is no element, so callers must test the element and not
  // the handle.
  if (!h.Exists() || h.HasNoMaskData()) return {&h, nullptr, 0};
  return {&h, reinterpret_cast<const uint16_t*>(h.GetMask()) + a.element, 0};
}

// ---- debug-line sink

namespace {
// Holds a pointer without owning it: Install replaces the sink and does not delete the old one.
// Being atomic protects the pointer, not the lifetime of the object it points to.
std::atomic<ke::studio::FirstSceneDebugDraw*> gDebugDraw{nullptr};
}

ke::studio::FirstSceneDebugDraw* ke::studio::FirstSceneDebugDraw::Get() { return gDebugDraw.load(); }
void ke::studio::FirstSceneDebugDraw::Install(FirstSceneDebugDraw* sink) { gDebugDraw.store(sink); }
