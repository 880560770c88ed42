/*
 * Turns in-memory images into uncompressed BMP files. Both savers check the image, compute the
 * padded row size and build the header in memory before opening the file, so a refused image
 * leaves an existing file untouched. Rows go out from the bottom of the picture upwards, the BMP
 * order for a positive height.
 */
#include "KmBmp.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void Put16(unsigned char* p, uint32_t v)
{
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void Put32(unsigned char* p, uint32_t v)
{
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Many fields, such as the file size at offset 2, are not aligned for their width, which the
// byte-wise writes allow. Fields not set here stay zero from the memset; zero compression means
// uncompressed.
void FillHeader(unsigned char* h, uint32_t w, uint32_t hgt, uint32_t imageSize, uint32_t dataOffset, uint16_t bpp,
                uint32_t colours)
{
  std::memset(h, 0, 54);
  h[0] = 'B';
  h[1] = 'M';
  Put32(h + 2, imageSize + dataOffset);
  Put32(h + 10, dataOffset);
  Put32(h + 14, 40);
  Put32(h + 18, w);
  Put32(h + 22, hgt);
  Put16(h + 26, 1);
  Put16(h + 28, bpp);
  Put32(h + 34, imageSize);
  Put32(h + 38, 256);
  Put32(h + 42, 256);
  Put32(h + 46, colours);
  Put32(h + 50, colours);
}

// The header holds 16 bits of each side and 32 bits of the file size; larger
// images, or ones without pixels to read, are refused before any file is created.
bool Writable(int32_t width, int32_t height, int32_t stride, const void* pixels)
{
  if (width < 0 || height < 0 || width > 0xFFFF || height > 0xFFFF) return false;
  // An empty image passes even with null pixels. With a single row the stride is only multiplied
  // by 0, so any non-negative value will do.
  if (width > 0 && height > 0 && (!pixels || stride < 0 || (height > 1 && stride < width))) return false;
  return true;
}

int32_t Finish(FILE* file, bool ok, bool flush)
{
  if (ok && flush && std::fflush(file) != 0) ok = false;
  // Closing writes out what is still buffered, so its failure also fails the save. It runs after
  // earlier errors too, to release the stream.
  if (std::fclose(file) != 0) ok = false;
  return ok ? 0 : -1;
}

} // namespace

int32_t KmSaveBMP8(const _KmBitmap8& image, const char* path, bool flush, bool bottomUp)
{
  if (!path || !Writable(image.mWidth, image.mHeight, image.mStride, image.mPixels)) return -1;
  const uint32_t w = uint32_t(image.mWidth);
  const uint32_t h = uint32_t(image.mHeight);
  // BMP rows fill a multiple of 4 bytes: w = 5 gives 8, so 3 zeros follow each row.
  const uint32_t rowBytes = (w + 3) & ~3u;
  if (uint64_t(rowBytes) * h + 1078 > UINT32_MAX) return -1;
  unsigned char header[54 + 1024];
  FillHeader(header, w, h, rowBytes * h, 1078, 8, 256);
  for (int i = 0; i < 256; ++i) {
    unsigned char* entry = header + 54 + 4 * i;
    entry[0] = entry[1] = entry[2] = uint8_t(i);
    entry[3] = 0;
  }
  FILE* file = std::fopen(path, "w+b");
  if (!file) return -1;
  bool ok = std::fwrite(header, 1, sizeof(header), file) == sizeof(header);
  static const unsigned char kZeros[4] = {};
  for (int32_t r = int32_t(h) - 1; ok && r >= 0; --r) {
    // For h = 3 the file takes image rows 2, 1, 0, or 0, 1, 2 with bottomUp.
    const int32_t source = bottomUp ? int32_t(h) - 1 - r : r;
    const uint8_t* row = image.mPixels + size_t(source) * size_t(image.mStride);
    ok = std::fwrite(row, 1, w, file) == w;
    if (ok && rowBytes != w) ok = std::fwrite(kZeros, 1, rowBytes - w, file) == rowBytes - w;
  }
  return Finish(file, ok, flush);
}

int32_t KmSaveBMP24(const _KmBitmap& image, const char* path, bool flush, bool bottomUp)
{
  if (!path || !Writable(image.mWidth, image.mHeight, image.mStride, image.mPixels)) return -1;
  const uint32_t w = uint32_t(image.mWidth);
  const uint32_t h = uint32_t(image.mHeight);
  // Rounds 3 * w up to a multiple of 4: w = 1 gives 6 & ~3 = 4, w = 2 gives 8.
  const uint32_t rowBytes = ((w + 1) * 3) & ~3u;
  // Computed in 64 bits, since 65535 rows of 196608 bytes would wrap in 32.
  if (uint64_t(rowBytes) * h + 54 > UINT32_MAX) return -1;
  unsigned char header[54];
  FillHeader(header, w, h, rowBytes * h, 54, 24, 16777216);
  FILE* file = std::fopen(path, "w+b");
  if (!file) return -1;
  bool ok = std::fwrite(header, 1, sizeof(header), file) == sizeof(header);
  // A row buffer of our own per call: two saves may run at the same time, and
  // the fill bytes are written as zeros.
  std::vector<unsigned char> line(rowBytes, 0);
  for (int32_t r = int32_t(h) - 1; ok && r >= 0; --r) {
    const int32_t source = bottomUp ? int32_t(h) - 1 - r : r;
    const uint32_t* row = image.mPixels + size_t(source) * size_t(image.mStride);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t px = row[x];
      line[3 * x] = uint8_t(px >> 16);
      line[3 * x + 1] = uint8_t(px >> 8);
      line[3 * x + 2] = uint8_t(px);
    }
    ok = std::fwrite(line.data(), 1, rowBytes, file) == rowBytes;
  }
  return Finish(file, ok, flush);
}
