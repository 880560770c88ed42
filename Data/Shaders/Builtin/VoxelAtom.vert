// Voxel R-atom vertex text: one instance per 8-byte gelm of vertex stream 0 (two 32-bit
// components, v_position0 the low word and v_position1 the high one), expanded into a
// quad from gl_VertexID 0..3 (the geometry buffer draws triangle strips).
//
// The contract with the voxel loader, which sets these per R-atom (directly or as
// material properties, under the same names):
//   VPuzzleTex       the R-atom's tsegm texture and its sampler; RGBA8888, DXT1 and ETC2
//                    tiles sample as colour with alpha, holes below half alpha; with PBR
//                    on, PBR0 words of a UInt32 texture (Include/VoxelTSegm.glsl)
//   cs_wc_xyzr       a clip sphere, always zero (unused)
//   ratom_dc2wc_tm   the entity transform in renderer units (kept in h_modelViewProjPersp)
//   ratom_lo_dc_sdp  the R-atom's corner x, y, z in renderer units and its level
//   rgb_cf_bias_arr  27 multiply then 27 add colour words (uniform tints use the first)
//   rgb_cf_bias      the first multiply and add colour words, RGBA8, red in the low byte
//   ra_light_idx     up to 32 point-light indices, two 16-bit halves per word
//   ra_light_count   how many of them hold
// The model-view-projection, the corner and the colour words are members of the per-draw
// block VoxelAtomObjectDraw (std140 offsets 0, 64 and 80), so every range of a batched
// draw gets its own; the model-view-projection carries the R-atom's object matrix
// (renderer units to metres, 8192 a metre, with the entity transform). A gelm: w0 cell x 0-5, y 6-11,
// z 12-17, side 0 - 1 at 19-23, orientation 24-25 (0 normal z, 1 y, 2 x), normal sign 26;
// w1 texel u 0-12, v 13-25, side 1 - 1 at 26-30. A cell is 2^(level - 6) units, one
// texel per cell. The colour effects write Color0, the shadow effect depth only.
#include <Include/KeCommon.glsl>
#include <Include/VoxelTSegm.glsl>

layout(std140) uniform VoxelAtomObjectDraw
{
  mat4 h_modelViewProjPersp;
  ivec4 ratom_lo_dc_sdp; // the R-atom's corner x, y, z and its level
  uvec2 rgb_cf_bias;     // the first multiply and add colour words, RGBA8
};

KE_LOCATION(0) in uint v_position0;
KE_LOCATION(1) in uint v_position1;

out vec2 tsegmUv;
flat out vec4 mulColour;
flat out vec4 addColour;
flat out vec3 faceNormal; // object space, towards the face's open side (sky-lit effect)

vec4 UnpackRgba8(uint w)
{
  return vec4(float(w & 255u), float((w >> 8) & 255u), float((w >> 16) & 255u), float(w >> 24)) / 255.0;
}

void main()
{
  uint w0 = v_position0;
  uint w1 = v_position1;
  vec3 cell = vec3(float(w0 & 63u), float((w0 >> 6) & 63u), float((w0 >> 12) & 63u));
  float size0 = float(((w0 >> 19) & 31u) + 1u);
  float size1 = float(((w1 >> 26) & 31u) + 1u);
  uint o = (w0 >> 24) & 3u;
  float positive = float((w0 >> 26) & 1u);
  // Cells are 2^(level - 6) units: a brick is 64 cells along each axis.
  int level = ratom_lo_dc_sdp.w;
  float unit = level > 6 ? exp2(float(level - 6)) : 1.0;
  vec3 a0 = vec3(o == 0u ? 1.0 : 0.0, 0.0, o == 0u ? 0.0 : 1.0);
  vec3 a1 = vec3(o == 1u ? 1.0 : 0.0, o == 1u ? 0.0 : 1.0, 0.0);
  vec3 n = vec3(o >= 2u ? 1.0 : 0.0, o == 1u ? 1.0 : 0.0, o == 0u ? 1.0 : 0.0);
  vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
  vec3 p = vec3(ratom_lo_dc_sdp.xyz) + (cell + n * positive + a0 * corner.x * size0 + a1 * corner.y * size1) * unit;
  // One tsegm texel per cell, from the gelm's texel corner (u, v).
  vec2 uv = vec2(float(w1 & 8191u), float((w1 >> 13) & 8191u)) + corner * vec2(size0, size1);
  tsegmUv = uv / TSegmSize();
  mulColour = UnpackRgba8(rgb_cf_bias.x);
  addColour = UnpackRgba8(rgb_cf_bias.y);
  faceNormal = n * (positive * 2.0 - 1.0);
  gl_Position = h_modelViewProjPersp * vec4(p, 1.0);
}
