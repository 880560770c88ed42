// The affine resampler: the three runtime choices (format, address mode, filter) are
// resolved once per call to one loop with the texel size, addressing and packing fixed.
#include "Core/Image/PixelSample.h"
#include "Core/Image/PixelUtils.h"
#include "Core/Log/Log.h"
#include "Core/Math/Matrix.h"

#include <cstring>
#include <stdexcept>

namespace ke {

namespace {

using pixelsample::Texel;

// Walks the destination pixel by pixel and maps each one back into the source, so every
// destination texel is written exactly once, whatever the scale. For pixel (i, j) the position is
// x = i * inv[0] + j * inv[3] + inv[6] and y = i * inv[1] + j * inv[4] + inv[7], built up by
// addition. The planes must not overlap, since source texels are still read after earlier rows
// have been written.
template <PixelFormat F, PixelAddressMode M, PixelFilter Filter>
void RunTransform(const PixelTransform2DJob& job)
{
  using T = Texel<F>;
  using C = typename T::Channel;
  const float* inv = job.matrix;
  // The border stays zero from the view's initialiser, so clamp-to-border reads all-zero texels
  // outside the plane; an empty source therefore fills the destination with zeros.
  PixelView2D view;
  view.width = job.srcWidth;
  view.height = job.srcHeight;
  view.rowPitch = job.srcRowPitch;
  view.data = job.srcData;
  float sx = inv[6], sy = inv[7];
  uint8_t* row = job.dstData;
  for (uint32_t j = 0; j < job.dstHeight; ++j) {
    float x = sx, y = sy;
    uint8_t* d = row;
    for (uint32_t i = 0; i < job.dstWidth; ++i, d += T::kBytes) {
      if constexpr (Filter == PixelFilter::Nearest) {
        // Floor, not rounding: with inv[0] = 0.5, pixels 0 to 3 sample x = 0, 0.5, 1, 1.5 and copy
        // texels 0, 0, 1, 1. A position of -0.25 gives index -1, which is outside the plane, where
        // truncation would give texel 0.
        const int32_t x0 = pixelsample::FloorToInt32(x), y0 = pixelsample::FloorToInt32(y);
        std::memcpy(d, pixelsample::TexelAddress<T::kBytes, M>(view, x0, y0), T::kBytes);
      } else {
        C c[4];
        // Taps outside the plane are blended in too: under clamp-to-border, x = -0.5, y = 0 beside
        // an edge value of 200 gives 100.
        SampleBilinear<F, M>(view, &c[0], &c[1], &c[2], &c[3], x, y);
        T::Encode(d, c);
      }
      // Rounding error grows along the row, so a change to i * inv[0] can alter output bytes.
      x = x + inv[0];
      y = y + inv[1];
    }
    row += job.dstRowPitch;
    // Steps from the row's saved start, not from x and y, which by now lie past the row's end.
    sx = sx + inv[3];
    sy = sy + inv[4];
  }
}

using JobFn = void (*)(const PixelTransform2DJob&);

// Ends every failed choice below; TransformPixels2D catches it and returns false.
[[noreturn]] void NoMatch() { throw std::runtime_error("Runtime argument did not match any value"); }

template <PixelFormat F, PixelAddressMode M>
JobFn PickFilter(PixelFilter filter)
{
  switch (filter) {
  case PixelFilter::Nearest: return &RunTransform<F, M, PixelFilter::Nearest>;
  case PixelFilter::Bilinear: return &RunTransform<F, M, PixelFilter::Bilinear>;
  }
  NoMatch();
}

template <PixelFormat F>
JobFn PickMode(PixelAddressMode mode, PixelFilter filter)
{
  switch (mode) {
  case PixelAddressMode::ClampToBorder: return PickFilter<F, PixelAddressMode::ClampToBorder>(filter);
  case PixelAddressMode::ClampToEdge: return PickFilter<F, PixelAddressMode::ClampToEdge>(filter);
  case PixelAddressMode::Repeat: return PickFilter<F, PixelAddressMode::Repeat>(filter);
  case PixelAddressMode::MirroredRepeat: return PickFilter<F, PixelAddressMode::MirroredRepeat>(filter);
  }
  NoMatch();
}

// sRGB formats share their linear twin's instance, and A8 that of UInt8, because the stored bytes
// are handled alike. Depth, half-float and block-compressed formats reach the default.
JobFn Pick(PixelFormat format, PixelAddressMode mode, PixelFilter filter)
{
  using P = PixelFormat;
  switch (format) {
  case P::RGB888: case P::SRGB888: return PickMode<P::RGB888>(mode, filter);
  case P::RGBA8888: case P::SRGB888A8: return PickMode<P::RGBA8888>(mode, filter);
  case P::BGR888: return PickMode<P::BGR888>(mode, filter);
  case P::BGRA8888: return PickMode<P::BGRA8888>(mode, filter);
  case P::RGB565: return PickMode<P::RGB565>(mode, filter);
  case P::RGBA5551: return PickMode<P::RGBA5551>(mode, filter);
  case P::RGBA4444: return PickMode<P::RGBA4444>(mode, filter);
  case P::RGB10A2: return PickMode<P::RGB10A2>(mode, filter);
  case P::A8: case P::UInt8: return PickMode<P::UInt8>(mode, filter);
  case P::LA88: return PickMode<P::LA88>(mode, filter);
  case P::RGB16U: return PickMode<P::RGB16U>(mode, filter);
  case P::RGBA16U: return PickMode<P::RGBA16U>(mode, filter);
  case P::R32f: return PickMode<P::R32f>(mode, filter);
  case P::RGB32f: return PickMode<P::RGB32f>(mode, filter);
  case P::RGBA32f: return PickMode<P::RGBA32f>(mode, filter);
  case P::Int8: return PickMode<P::Int8>(mode, filter);
  case P::Int16: return PickMode<P::Int16>(mode, filter);
  case P::Int32: return PickMode<P::Int32>(mode, filter);
  case P::UInt16: return PickMode<P::UInt16>(mode, filter);
  case P::UInt32: return PickMode<P::UInt32>(mode, filter);
  default: NoMatch();
  }
}

} // namespace

bool TransformPixels2D(uint8_t* dstData, uint32_t dstWidth, uint32_t dstHeight, uint64_t dstRowPitch,
                       const uint8_t* srcData, uint32_t srcWidth, uint32_t srcHeight, uint64_t srcRowPitch,
                       PixelFormat format, const TMatrix3<float>& matrix, PixelAddressMode addressMode,
                       PixelFilter filter)
{
  JobFn run = nullptr;
  try {
    run = Pick(format, addressMode, filter);
  } catch (...) {
    KE_LOG_ERROR("Unsupported pixel format");
    return false;
  }
  // Only the border mode can sample a plane without texels: the others would index one.
  if ((srcWidth == 0 || srcHeight == 0) && addressMode != PixelAddressMode::ClampToBorder) {
    KE_LOG_ERROR("TransformPixels2D: empty source plane ({} x {})", srcWidth, srcHeight);
    return false;
  }
  TMatrix3<float> inv;
  matrix.Inverse(inv);
  PixelTransform2DJob job{srcData, srcWidth, srcHeight, srcRowPitch, dstData, dstWidth, dstHeight, dstRowPitch, {}};
  // Row-major order puts the translation row at indices 6 and 7, where RunTransform reads it; the
  // third column is copied but not used.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) job.matrix[r * 3 + c] = inv(r, c);
  try {
    run(job);
  } catch (...) {
    KE_LOG_ERROR("Unsupported pixel format");
    return false;
  }
  return true;
}

} // namespace ke
