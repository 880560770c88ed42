// The sky: a half-float HDR pyramid of eight levels built from a DOME or
// SPHERICAL picture, its two loaders (a picture handed over, or the project's
// sky object followed to its texture) and its debug picture.
#include "KERaytrace.h"

#include "KmHalf.h"
#include "KmProjCore.h"

#include "Core/Log/Log.h"
#include "LegacyGraphics/KmTextureTable.h"
#include "kmLegacyScene/VmScene.h"
#include "km_t/KmBitmap.h"
#include "km_t/KmBmp.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"
#include "km_t/VmMaterialRecTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using _SkyProps = _KERaytrace::_SkyProps;

void Error(const char* text)
{
  gLog.SetAttr(KM_ATTR_RED);
  gLog << text;
  gLog.SetAttr(KM_ATTR_GREY);
}

int TexelCount(const Bitmap<KmHalf3>& b) { return b.width * b.height; }

// Bytes a pixel's three channel values are read from, by component kind; -1
// for a kind no importer writes.
int32_t ChannelBytes(uint32_t kind)
{
  // SourceFault adds this count to the offset of the last pixel, so it has to agree with what
  // ReadChannels touches: three 16-bit halves for kind 10, three 32-bit floats for kind 11, three
  // bytes for a kind not listed.
  switch (kind) {
  case 6: case 13: return 0; // nothing is read
  case 10: return 6;
  case 11: return 12;
  default: return 3; // 8-bit components, whatever else the kind says
  }
}

// Why a source picture cannot be read as it describes itself; null when it can.
const char* SourceFault(const _SkyProps::Source& s)
{
  const int32_t readBytes = ChannelBytes(s.Kind());
  if (!s.bytes) return "no pixels";
  const uint32_t ps = s.PixelSize();
  const int64_t sw = s.WidthInPixels();
  // Sides are bounded before the arithmetic below: with both at least 1 the subtractions cannot go
  // negative, and at 16384 at most the products stay far inside 64 bits.
  if (sw < 1 || s.height < 1 || sw > Bitmap<KmHalf3>::kMaxRows || s.height > Bitmap<KmHalf3>::kMaxRows)
    return "a side outside 1..16384";
  if (uint64_t(s.byteStride) < uint64_t(sw) * ps) return "row stride below the row";
  // End of the last bytes read, not of the last whole pixel. A 4 x 2 picture with 4-byte pixels
  // and a stride of 16 needs 16 + 12 + 3 = 31 bytes, so a buffer of 31 passes though the last
  // pixel's fourth byte is missing.
  const uint64_t last = uint64_t(s.height - 1) * s.byteStride + uint64_t(sw - 1) * ps + uint64_t(readBytes);
  if (last > s.bufferBytes) return "rows beyond the buffer";
  return nullptr;
}

// Fetches one pixel as three floats, 8-bit values scaled to 0..1 and kinds 6 and 13 answered with
// constants. It does no bounds check, so SourceFault must have accepted the source and x and y
// must lie inside it.
void ReadChannels(const _SkyProps::Source& s, uint32_t kind, uint32_t ps, int32_t x, int32_t y, float out[3])
{
  const uint8_t* p = s.bytes + size_t(y) * s.byteStride + size_t(x) * ps;
  switch (kind) {
  case 6: out[0] = out[1] = out[2] = 0.0f; return;
  case 13: out[0] = 1.0f; out[1] = out[2] = 0.0f; return;
  case 10:
    for (int c = 0; c < 3; ++c) {
      uint16_t h;
      std::memcpy(&h, p + 2 * c, 2);
      out[c] = KmHalfToFloat(h);
    }
    return;
  case 11: std::memcpy(out, p, 12); return;
  default:
    for (int c = 0; c < 3; ++c) out[c] = float(p[c]) * (1.0f / 255.0f);
  }
}

} // namespace

uint32_t _SkyProps::Source::PixelSize() const
{
  // The pixel step in bytes sits in bits 19 to 23 of flags. Values under 3 are raised to 3, since
  // the 8-bit path reads three bytes a pixel: 4 stays 4, 0 becomes 3.
  const uint32_t bpp = (flags >> 19) & 31;
  return bpp > 3 ? bpp : 3;
}

// Puts the links and settings back to their defaults but leaves the texels in mLevels alone;
// Release empties those before it calls this. Ids of -1 or 0xFFFFFFFF stand for none, and clearing
// mReady sends _SkyLookup to its fallback colour.
void _SkyProps::Reset()
{
  mSkyObjectId = -1;
  mSkyObject = nullptr;
  mMaterialIndex = 0xFFFFFFFFu;
  mMaterial = nullptr;
  mTextureId = 0xFFFFFFFFu;
  mTexture = nullptr;
  mSourceBitmap = nullptr;
  mSpherical = 0;
  mBelowHorizonColor[0] = mBelowHorizonColor[1] = mBelowHorizonColor[2] = 0.1f;
  mAmplitudeLimit = 100.0f;
  mBottomReflLightness = 1.0f;
  mBottomReflLightnessIpExp = 0.2f;
  mMip64 = 0;
  mMip4096 = 0;
  mReady = 0;
}

void _SkyProps::Release()
{
  for (Bitmap<KmHalf3>& level : mLevels) level.Create(0, 0, true, nullptr);
  Reset();
}

int32_t _SkyProps::Load(const Source& bitmap, int32_t type, float premultiplier, float gamma, float amplitudeLimit,
                        const char* debugPath)
{
  mSkyObjectId = -1;
  mMaterialIndex = 0xFFFFFFFFu;
  mTextureId = 0xFFFFFFFFu;
  mSkyObject = nullptr;
  mMaterial = nullptr;
  mTexture = nullptr;
  mSourceBitmap = nullptr;

  // The unsigned compare refuses negative types too: -1 turns into 4294967295.
  const bool wrongType = uint32_t(type) > 1;
  if (wrongType) {
    Error("_KERaytrace::_SkyProps::Load: Wrong source image type - can load DOME and SPHERICAL maps only.\n");
    KE_LOG_WARN("_KERaytrace::_SkyProps::Load: Wrong source image type - can load DOME and SPHERICAL maps only");
  } else {
    // The result can be ignored: with a bitmap given, GenHDRPyramid clears mReady before it builds
    // and sets it again only once all levels are done, so mReady below tells the outcome.
    GenHDRPyramid(bitmap.WidthInPixels(), bitmap.height, &bitmap, type, premultiplier, gamma, amplitudeLimit);
  }
  if (debugPath) DebugSavePyramid(debugPath, 10.0f, 0.45454544f);

  // A refused picture is no load, even while an earlier sky stays ready.
  if (mReady && !wrongType) {
    gLog << "_KERaytrace::_SkyProps::Load: Skybox loaded.\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KE_LOG_INFO("_KERaytrace::_SkyProps::Load: Skybox loaded.");
    return 0;
  }
  Error("Error: _KERaytrace::_SkyProps::Load: Failed to load skybox!\n");
  KE_LOG_WARN("_KERaytrace::_SkyProps::Load: Failed to load skybox!");
  return -1;
}

// Builds level 0 from the source and then each further level from the one before. A null bitmap
// stands for mSourceBitmap; without that either, it returns -1 before touching mReady, so an
// earlier pyramid stays in use. Once building has begun, a failure leaves mReady at 0.
int32_t _SkyProps::GenHDRPyramid(int32_t width, int32_t height, const Source* bitmap, int32_t type,
                                 float premultiplier, float gamma, float amplitudeLimit)
{
  Source fromTexture;
  if (!bitmap) {
    if (!mSourceBitmap || !mSourceBitmap->data) return -1;
    fromTexture = Source::Of(*mSourceBitmap);
    bitmap = &fromTexture;
  }
  // Lookups must never meet a half-rebuilt pyramid.
  mReady = 0;
  // _GenHDRMipmap compares each new level with the best one so far, so both searches must start at
  // level 0.
  mMip64 = 0;
  mMip4096 = 0;
  if (const int32_t r = _GenHDRBitmap0(width, height, bitmap, premultiplier, gamma); r < 0) return r;
  for (int32_t n = 1; n < kLevels; ++n)
    if (const int32_t r = _GenHDRMipmap(n); r < 0) return r;

  const Bitmap<KmHalf3>& mip = mLevels[mMip64];
  gLog << "_KERaytrace::_SkyProps::GenHDRPyramid: SkyBox HDR pyramid generated with 16x4 mipmap #" << mMip64
       << " resolution=" << mip.width << "x" << mip.height << ".\n";
  KE_LOG_INFO("_KERaytrace::_SkyProps::GenHDRPyramid: SkyBox HDR pyramid generated with 16x4 mipmap #{}, "
              "resolution={}x{}",
              mMip64, mip.width, mip.height);
  mSpherical = type == SPHERICAL ? 1 : 0;
  mReady = 1;
  mAmplitudeLimit = amplitudeLimit;
  return 0;
}

int32_t _SkyProps::_GenHDRBitmap0(int32_t width, int32_t height, const Source* bitmap, float premultiplier,
                                  float gamma)
{
  Source fromTexture;
  if (!bitmap && mSourceBitmap) {
    fromTexture = Source::Of(*mSourceBitmap);
    bitmap = &fromTexture;
  }
  // The picture comes with plexa data: it is checked before anything is allocated.
  const char* fault = bitmap ? SourceFault(*bitmap) : "no source";
  if (fault) {
    Error(TmpStrCat3("Error: _KERaytrace::_SkyProps::_GenHDRBitmap0: refused the source picture (", fault, ").\n"));
    KE_LOG_ERROR("_KERaytrace::_SkyProps::_GenHDRBitmap0: refused the source picture ({})", fault);
    return -1;
  }
  Bitmap<KmHalf3>& level = mLevels[0];
  if (width < 1 || height < 1 || level.Create(width, height, true, nullptr) != 0) {
    if (level.data) level.Create(0, 0, true, nullptr);
    Error("Error: _KERaytrace::_SkyProps::_GenHDRBitmap0: Failed to allocate sky bitmap pyramid bitmap #0.\n");
    KE_LOG_ERROR("_KERaytrace::_SkyProps::_GenHDRBitmap0: Failed to allocate sky bitmap pyramid bitmap #0.");
    return -1;
  }
  const Source& s = *bitmap;
  const uint32_t ps = s.PixelSize(), kind = s.Kind();
  const int32_t sw = s.WidthInPixels(), sh = s.height;
  const bool bytes = ChannelBytes(kind) == 3;
  // 8-bit channels take one of 256 values: their mapping is computed once.
  float mapped[256];
  // The mapping comes before the blend, so texels are averaged as mapped values. With
  // premultiplier 1 and gamma 2.2, byte 128 becomes (128 / 255) ^ 2.2, about 0.22.
  if (bytes)
    for (int v = 0; v < 256; ++v) mapped[v] = std::pow(float(v) * (1.0f / 255.0f) * premultiplier, gamma);

  const float fw = float(width), fh = float(height), fsw = float(sw), fsh = float(sh);
  for (int32_t j = 0; j < height; ++j) {
    // Positions are scaled without a half-texel shift: from 8 rows to 4, row 1 reads at 2.0, so y0
    // is 2 and fy is 0. At equal sizes each texel is practically copied.
    const float v = float(j) / fh * fsh;
    const int32_t y0 = std::min(int32_t(v), sh - 1);
    const float fy = v - float(y0);
    const int32_t y1 = (y0 + 1) % sh;
    KmHalf3* row = level.data + size_t(level.stride) * size_t(j);
    for (int32_t i = 0; i < width; ++i) {
      const float u = float(i) / fw * fsw;
      const int32_t x0 = std::min(int32_t(u), sw - 1);
      const float fx = u - float(x0);
      // Columns wrap, since the picture closes on itself around the horizon; _SkyLookup wraps its
      // columns the same way.
      const int32_t x1 = (x0 + 1) % sw;
      float q[4][3];
      // Texel order: 0 and 1 are left and right in row y0, 2 and 3 the same in row y1. The blend
      // below relies on it.
      const int32_t xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
      for (int k = 0; k < 4; ++k) {
        if (bytes) {
          // The source stride counts bytes, whereas the stride of a level counts texels.
          const uint8_t* p = s.bytes + size_t(ys[k]) * s.byteStride + size_t(xs[k]) * ps;
          for (int c = 0; c < 3; ++c) q[k][c] = mapped[p[c]];
        } else {
          ReadChannels(s, kind, ps, xs[k], ys[k], q[k]);
          for (int c = 0; c < 3; ++c) q[k][c] = std::pow(q[k][c] * premultiplier, gamma);
        }
      }
      float out[3];
      for (int c = 0; c < 3; ++c)
        out[c] = fy * (fx * q[3][c] + (1.0f - fx) * q[2][c]) + (1.0f - fy) * (fx * q[1][c] + (1.0f - fx) * q[0][c]);
      KmHalf3FromVec3(row[i].c, out);
    }
  }
  return 0;
}

// Averages 2 x 2 texels of level n - 1 into one of level n, so levels must be built in rising
// order. An odd side is halved downwards: 5 columns give 2, made from columns 0 to 3.
int32_t _SkyProps::_GenHDRMipmap(int32_t n)
{
  if (n < 1 || n >= kLevels) return -1;
  const Bitmap<KmHalf3>& src = mLevels[n - 1];
  Bitmap<KmHalf3>& dst = mLevels[n];
  const int32_t w = src.width, h = src.height;
  if (!src.data || dst.Create(std::max(w / 2, 1), std::max(h / 2, 1), true, nullptr) != 0) {
    if (dst.data) dst.Create(0, 0, true, nullptr);
    Error(TmpStrCat3("Error: _KERaytrace::_SkyProps::_GenHDRMipmap: Failed to allocate sky bitmap pyramid bitmap #",
                     TmpStrInt(n, 0, '0', 0), ".\n"));
    KE_LOG_ERROR("_KERaytrace::_SkyProps::_GenHDRMipmap: Failed to allocate sky bitmap pyramid bitmap #{}", n);
    return -1;
  }
  const int m = TexelCount(dst);
  // Keeps the level whose texel count is nearest 64, and on the next line the one nearest 4096; on
  // a tie the strict compare keeps the finer one. A 1024 x 256 level 0 gives 128 x 32 = 4096 at
  // level 3 and 16 x 4 = 64 at level 6.
  if (std::abs(m - 64) < std::abs(TexelCount(mLevels[mMip64]) - 64)) mMip64 = n;
  if (std::abs(m - 4096) < std::abs(TexelCount(mLevels[mMip4096]) - 4096)) mMip4096 = n;

  for (int32_t j = 0; j < dst.height; ++j) {
    // Clamped: a level one texel high or wide averages its last row or column with itself.
    const int32_t r0 = std::min(2 * j, h - 1), r1 = std::min(2 * j + 1, h - 1);
    const KmHalf3* a0 = src.data + size_t(src.stride) * size_t(r0);
    const KmHalf3* a1 = src.data + size_t(src.stride) * size_t(r1);
    KmHalf3* out = dst.data + size_t(dst.stride) * size_t(j);
    for (int32_t i = 0; i < dst.width; ++i) {
      const int32_t c0 = std::min(2 * i, w - 1), c1 = std::min(2 * i + 1, w - 1);
      for (int c = 0; c < 3; ++c) {
        // The two pair sums and their total are each rounded to half before the quarter is taken:
        // texels 1, 2, 3 and 4 give 3 and 7, then 10, then 2.5.
        const uint16_t a = KmFloatToHalf(KmHalfPairSum(a0[c0].c[c], a0[c1].c[c]));
        const uint16_t b = KmFloatToHalf(KmHalfPairSum(a1[c0].c[c], a1[c1].c[c]));
        const uint16_t sum = KmFloatToHalf(KmHalfPairSum(a, b));
        out[i].c[c] = KmFloatToHalf(KmHalfToFloat(sum) * 0.25f);
      }
    }
  }
  return 0;
}

// Lays the levels out in one picture, level 0 on top and the others side by side beneath it, each
// texel divided by divisor and raised to gamma. Returns -1 when level 0 is empty or the extension
// is neither BMP nor PNG.
int32_t _SkyProps::DebugSavePyramid(const char* path, float divisor, float gamma) const
{
  if (!path) return -1;
  const Bitmap<KmHalf3>& l0 = mLevels[0];
  if (std::min(l0.width, l0.height) <= 0 || !l0.data) {
    gLog << "Error: _KERaytrace::_SkyProps::DebugSavePyramid: Pyramid not set up properly!\n";
    return -1;
  }
  Bitmap<ke::Colori> picture;
  // Room for one-pixel gaps: 1024 x 256 gives 1037 x 387. Level 1 starts at row 258 and ends at
  // 385, and levels 1 to 7 take 1016 columns plus 8 for the gaps.
  const int32_t pw = l0.width + 13, ph = (3 * l0.height) / 2 + 3;
  if (picture.Create(pw, ph, true, nullptr) != 0) {
    if (picture.data) picture.Create(0, 0, true, nullptr);
    gLog << "Error: _KERaytrace::_SkyProps::DebugSavePyramid: Failed to allocate output bitmap!\n";
    return -1;
  }
  uint32_t* px = reinterpret_cast<uint32_t*>(picture.data);
  std::fill(px, px + size_t(pw) * size_t(ph), 0xFF777777u);

  auto toByte = [](float v) {
    const float s = v * 255.0f + 0.5f;
    if (!(s > 0.0f)) return 0u; // negative and NaN
    return s >= 255.0f ? 255u : uint32_t(s);
  };
  int32_t row1 = 1, left = 1;
  for (int32_t n = 0; n < kLevels; ++n) {
    const Bitmap<KmHalf3>& level = mLevels[n];
    if (!level.data || level.width <= 0 || level.height <= 0) continue;
    int32_t top = 1, x0 = 1;
    if (n == 0) {
      row1 = level.height + 2;
    } else {
      top = row1;
      x0 = left;
      left += level.width + 1;
    }
    for (int32_t r = 0; r < level.height; ++r) {
      const int32_t y = top + r;
      if (y >= ph) break;
      // Drawn upside down: row 0 of a dome is the horizon in _SkyLookup, so the flip puts the
      // zenith at the top.
      const KmHalf3* src = level.data + size_t(level.stride) * size_t(level.height - 1 - r);
      for (int32_t i = 0; i < level.width && x0 + i < pw; ++i) {
        float ch[3];
        for (int c = 0; c < 3; ++c) {
          const float q = KmHalfToFloat(KmFloatToHalf(KmHalfToFloat(src[i].c[c]) / divisor));
          ch[c] = std::pow(q, gamma);
        }
        const uint32_t a = std::max({ch[0], ch[1], ch[2]}) > 0.0f ? 255u : 0u;
        px[size_t(y) * size_t(pw) + size_t(x0 + i)] =
            toByte(ch[0]) | toByte(ch[1]) << 8 | toByte(ch[2]) << 16 | a << 24;
      }
    }
  }

  int32_t result = -1;
  const char* dot = std::strrchr(path, '.');
  if (dot && (std::strncmp(dot, ".bmp", 4) == 0 || std::strncmp(dot, ".BMP", 4) == 0)) {
    _KmBitmap view;
    view.mWidth = pw;
    view.mHeight = ph;
    view.mStride = pw;
    view.mPixels = px;
    result = KmSaveBMP(view, path, false, false);
  } else if (dot && (std::strncmp(dot, ".png", 4) == 0 || std::strncmp(dot, ".PNG", 4) == 0)) {
    result = KmSavePNG(picture, path) != 0 ? -1 : 0;
  }
  if (result < 0)
    gLog << "Error: _KERaytrace::_SkyProps::DebugSavePyramid: Failed to save output bitmap as '" << path << "'!\n";
  picture.Create(0, 0, true, nullptr);
  return result;
}

// Follows the project's sky object to its material, the material to the texture in slot 0 and the
// texture to its bitmap, then builds the pyramid from that bitmap as a dome. A missing link sets
// the later ones to null or to an id meaning none, so no pointer from an earlier call survives it.
void _KERaytrace::_LoadSkyboxInfo(const char* debugPath)
{
  _SkyProps& sky = mSky;
  sky.mSkyObjectId = mProjCore ? mProjCore->mSkyObjectId : -1;
  sky.mSkyObject = mWorld ? mWorld->GetObject(sky.mSkyObjectId) : nullptr;
  sky.mMaterialIndex = sky.mSkyObject ? sky.mSkyObject->materialId : 0xFFFFFFFFu;

  const VmMaterialRecTable* materials = mWorld ? mWorld->materials.get() : nullptr;
  // Material records are read only below the scene's count.
  if (materials && sky.mMaterialIndex < uint32_t(std::max(materials->count, 0)) &&
      sky.mMaterialIndex < uint32_t(VmMaterialRecTable::kCapacity)) {
    sky.mMaterial = &materials->records[sky.mMaterialIndex];
    sky.mTextureId = uint32_t(KmMatGetTexture(*sky.mMaterial, 0));
  } else {
    sky.mMaterial = nullptr;
    sky.mTextureId = 0xFFFFFFFFu;
  }

  // An id of -1 became 0xFFFFFFFF in the cast above, so this one compare keeps negative ids away
  // from the texture table.
  sky.mTexture = sky.mTextureId <= uint32_t(INT32_MAX) ? KmGetTextureTable().Get(int32_t(sky.mTextureId)) : nullptr;
  if (!sky.mTexture || !sky.mTexture->bitmap.data) {
    sky.mSourceBitmap = nullptr;
  } else {
    sky.mSourceBitmap = &sky.mTexture->bitmap;
    const _SkyProps::Source source = _SkyProps::Source::Of(*sky.mSourceBitmap);
    sky.GenHDRPyramid(source.WidthInPixels(), source.height, &source, _SkyProps::DOME, 1.0f, 2.2f, 100.0f);
    const char* path = debugPath;
    if (!path && mDataFolder[0]) path = TmpStrCat2(mDataFolder, "/skybox_pyramid.jpg");
    if (path) sky.DebugSavePyramid(TmpStrDup(path), 10.0f, 0.45454544f);
  }

  if (sky.mReady) {
    const char* name = sky.mTexture ? sky.mTexture->name.Get() : nullptr;
    gLog << "Skybox '" << (name && name[0] ? name : "?") << "' loaded.\n";
    gLog.SetAttr(KM_ATTR_GREY);
  } else {
    Error("Error: _KERaytrace::_LoadSkyboxInfo: Failed to load skybox!\n");
  }
}
