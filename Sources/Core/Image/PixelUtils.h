// Pixel utilities of the image layer: the row kernels that convert planes between pixel
// formats (one kernel per supported destination/source pair, looked up in a fixed
// table), the bilinear texel samplers (PixelSample.h) and the affine resampler of 2D
// planes. Format conversion of whole images (Image::ConvertOrCopyImageFormat) runs on
// the kernels; texture arrays fit their layers with the resampler; the sky-box
// conversion samples panoramas with the samplers.
//
// Everything here is a pure function of its arguments and the two planes it is given:
// any thread may call it, several at once on different destinations.
#pragma once

#include "Core/Image/PixelFormat.h"

#include <cstdint>

template <typename T>
struct TMatrix3;

namespace ke {

// --- Conversion kernels --------------------------------------------------------------

// destination, its row and slice pitch, source, its row and slice pitch, the bytes of
// each source row to convert, row count, slice count. Pixels per row are the row length
// over the source's bytes per pixel, rounded down. Buffers must not overlap.
using PixelConvertFn = void (*)(uint8_t* dst, uint64_t dstRowPitch, uint64_t dstSlicePitch, const uint8_t* src,
                                uint64_t srcRowPitch, uint64_t srcSlicePitch, uint64_t rowLength, uint32_t rowCount,
                                uint32_t sliceCount);

// The kernel of a pair, or null (also for format values of 47 or more).
PixelConvertFn GetPixelConverter(uint32_t dstFormat, uint32_t srcFormat);

// Runs the pair's kernel; false, nothing written, when the pair has none.
bool ConvertPixels(uint8_t* dst, uint32_t dstFormat, uint64_t dstRowPitch, uint64_t dstSlicePitch, const uint8_t* src,
                   uint32_t srcFormat, uint64_t srcRowPitch, uint64_t srcSlicePitch, uint64_t rowLength,
                   uint32_t rowCount, uint32_t sliceCount);

// The diagonal of the table: copies rowLength bytes of every row of every slice.
void CopyPixelRows(uint8_t* dst, uint64_t dstRowPitch, uint64_t dstSlicePitch, const uint8_t* src,
                   uint64_t srcRowPitch, uint64_t srcSlicePitch, uint64_t rowLength, uint32_t rowCount,
                   uint32_t sliceCount);

// The BC1 entries of the table (RGBA8888 <-> DXT1_with_ALPHA), one slice each; the
// voxel database's format adapters reach the same two functions.
// Decoding: width = (row length / 8) x 4 pixels (a row of 8-byte blocks), no wider than
// the destination row pitch holds, height = row count pixel rows, rows at the
// destination row pitch in bytes. Pixels outside that rectangle are not written.
// Encoding: width = row length / 4, height = row count, source pitch = source row pitch
// / 4 pixels; ceil(width / 4) x ceil(height / 4) blocks packed from dst, by the fast
// encoder. The slice arguments are not used.
namespace ImageUtils {
// The diagonal entry under the table's own name; the same function, not a copy.
using ke::CopyPixelRows;
void DecodeDXT1WithAlphaToRGBA8888(uint8_t* dst, uint64_t dstRowPitch, uint64_t dstSlicePitch, const uint8_t* src,
                                   uint64_t srcRowPitch, uint64_t srcSlicePitch, uint64_t rowLength, uint32_t rowCount,
                                   uint32_t sliceCount);
void EncodeRGBA8888ToDXT1WithAlpha(uint8_t* dst, uint64_t dstRowPitch, uint64_t dstSlicePitch, const uint8_t* src,
                                   uint64_t srcRowPitch, uint64_t srcSlicePitch, uint64_t rowLength, uint32_t rowCount,
                                   uint32_t sliceCount);
} // namespace ImageUtils

// The packed-format kernels into 32-bit words (RGBA8888, RGB10A2) take 8 pixels at a
// time with SSE4.1 when the processor has SSE4.2 (detected once at start); both paths
// give identical bytes. Tests and benchmarks switch the vector path off to compare; it
// cannot be switched on where the processor lacks it.
bool PixelSimdAvailable() noexcept;
void SetPixelSimdEnabled(bool enabled) noexcept;
bool PixelSimdEnabled() noexcept;

// --- Samplers and resampling -----------------------------------------------------------

// What a sample outside the plane reads, in the image layer's own numbering.
enum class PixelAddressMode : uint32_t { ClampToBorder = 0, ClampToEdge = 1, Repeat = 2, MirroredRepeat = 3 };
enum class PixelFilter : uint8_t { Nearest = 0, Bilinear = 1 };

// A non-owning view of one 2D plane. Texel (i, j) starts at data + j * rowPitch + i *
// texel bytes; border is the texel that clamp-to-border reads outside the plane.
struct PixelView2D
{
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t rowPitch = 0;
  const uint8_t* data = nullptr;
  uint8_t border[16] = {};
};

// What TransformPixels2D hands to the chosen instance.
struct PixelTransform2DJob
{
  const uint8_t* srcData;
  uint32_t srcWidth;
  uint32_t srcHeight;
  uint64_t srcRowPitch;
  uint8_t* dstData;
  uint32_t dstWidth;
  uint32_t dstHeight;
  uint64_t dstRowPitch;
  float matrix[9];
};

// Resamples the source plane into the destination plane of the same format through the
// affine map of matrix (a source position as a row vector times the matrix gives the
// destination position; destination pixels are mapped back through its inverse, with no
// half-pixel offset). False, with one "Unsupported pixel format" line and nothing
// written, for a format, address mode or filter without an instance, and for an empty
// source plane under an address mode that would have to read one of its texels.
bool TransformPixels2D(uint8_t* dstData, uint32_t dstWidth, uint32_t dstHeight, uint64_t dstRowPitch,
                       const uint8_t* srcData, uint32_t srcWidth, uint32_t srcHeight, uint64_t srcRowPitch,
                       PixelFormat format, const TMatrix3<float>& matrix, PixelAddressMode addressMode,
                       PixelFilter filter);

} // namespace ke
