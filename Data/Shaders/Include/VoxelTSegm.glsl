// The voxel R-atom's tsegm texture. RGBA8888, DXT1 and ETC2 tiles sample as colour with
// alpha. With PBR on the tiles are PBR0 words in a UInt32 texture, sampled as integers:
// 5-bit red, green and blue at bits 16, 21 and 26, the surface level at 13-15, the
// direction below; a zero word is a hole.
#ifdef KE_ENABLE_PBR
uniform usampler2D VPuzzleTex;

float TSegmChannel5(uint v) { return float((v << 3) | (v >> 2)) / 255.0; }

vec4 TSegmTexel(vec2 uv)
{
  uint w = texture(VPuzzleTex, uv).r;
  if (w == 0u) return vec4(0.0);
  return vec4(TSegmChannel5((w >> 16) & 31u), TSegmChannel5((w >> 21) & 31u), TSegmChannel5((w >> 26) & 31u), 1.0);
}
#else
uniform sampler2D VPuzzleTex;

vec4 TSegmTexel(vec2 uv) { return texture(VPuzzleTex, uv); }
#endif

vec2 TSegmSize() { return vec2(textureSize(VPuzzleTex, 0)); }
