/*
 * Reads an EXR image and interleaves its separate channel planes into the rows of a byte bitmap.
 * The file entry point only bounds the size and loads the bytes; the memory entry point does all
 * the decoding. There the steps build on each other: version, header, choice of channels, common
 * type, size check, decoding, copy. The caller's bitmap is first touched after the decoding has
 * succeeded, so a refusal up to then leaves it as it was.
 */
#include "KmImportEXR.h"

#include "Core/Log/Log.h"

#include <tinyexr.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace ke::studio {

namespace {

// Frees tinyexr's records on every path out. A header is freed also after a failed parse,
// which leaves its channel lists behind; a failed image load frees its own buffers.
struct EXRHeaderGuard
{
  EXRHeader header;
  EXRHeaderGuard() { InitEXRHeader(&header); }
  ~EXRHeaderGuard() { FreeEXRHeader(&header); }
};
struct EXRImageGuard
{
  EXRImage image;
  bool loaded = false;
  EXRImageGuard() { InitEXRImage(&image); }
  ~EXRImageGuard()
  {
    if (loaded) FreeEXRImage(&image);
  }
};

// Takes over the message from tinyexr: the text is copied first and the original freed after, so
// err must not be used again. A null message is allowed.
std::string TakeError(const char* err)
{
  std::string text = err ? err : "no reason given";
  if (err) FreeEXRErrorMessage(err);
  return text;
}

// Logs the reason and returns the failure code, so that a caller can refuse in a single return
// statement.
int32_t Refuse(const std::string& name, const std::string& what)
{
  KE_LOG_ERROR("KmImportEXR: {} ({})", what, name);
  return -1;
}

// Half takes 2 bytes; the other two pixel types, float and unsigned integer, both take 4.
int ChannelBytes(int type)
{
  return type == TINYEXR_PIXELTYPE_HALF ? 2 : 4;
}

} // namespace

int32_t KmImportEXRFromMemory(Bitmap<uint8_t>& bitmap, const uint8_t* data, size_t size, bool widenHalf,
                              const std::string& name)
{
  if (!data || size == 0) return Refuse(name, "no data");
  EXRVersion version;
  if (ParseEXRVersionFromMemory(&version, data, size) != TINYEXR_SUCCESS) return Refuse(name, "not an EXR image");
  if (version.multipart || version.non_image || version.tiled)
    return Refuse(name, "only single-part scanline EXR images are read");
  EXRHeaderGuard h;
  const char* err = nullptr;
  if (ParseEXRHeaderFromMemory(&h.header, &version, data, size, &err) != TINYEXR_SUCCESS)
    return Refuse(name, "bad EXR header: " + TakeError(err));
  const EXRHeader& header = h.header;
  if (header.tiled || header.multipart) return Refuse(name, "only single-part scanline EXR images are read");

  // Colour channels by name (the file keeps them sorted), or the only channel.
  int order[4] = {-1, -1, -1, -1};
  int channels = 0;
  for (int c = 0; c < header.num_channels; ++c) {
    const char* n = header.channels[c].name;
    // order maps output position to file index: a file listing A, B, G, R gives {3, 2, 1, 0}.
    // Channels with other names, such as depth, get no slot and are ignored.
    const int slot = !std::strcmp(n, "R") ? 0 : !std::strcmp(n, "G") ? 1 : !std::strcmp(n, "B") ? 2
                     : !std::strcmp(n, "A") ? 3 : -1;
    if (slot >= 0) order[slot] = c;
  }
  if (order[0] >= 0 && order[1] >= 0 && order[2] >= 0) {
    channels = order[3] >= 0 ? 4 : 3;
  } else if (header.num_channels == 1) {
    order[0] = 0;
    channels = 1;
  } else {
    return Refuse(name, "no R, G and B channels among " + std::to_string(header.num_channels));
  }
  int type = -1;
  for (int i = 0; i < channels; ++i) {
    const EXRChannelInfo& info = header.channels[order[i]];
    if (info.x_sampling != 1 || info.y_sampling != 1) return Refuse(name, "subsampled channels are not read");
    int t = header.pixel_types[order[i]];
    // The type is compared as it will be after decoding, so half and float channels may be mixed
    // when widenHalf is set and are refused otherwise.
    if (t == TINYEXR_PIXELTYPE_HALF && widenHalf) t = TINYEXR_PIXELTYPE_FLOAT;
    if (type >= 0 && t != type) return Refuse(name, "the colour channels differ in type");
    type = t;
  }
  // Has to be set before the image is loaded, since the decoder then writes 4-byte values; the
  // copy below steps by that size.
  for (int c = 0; c < header.num_channels; ++c)
    if (header.pixel_types[c] == TINYEXR_PIXELTYPE_HALF && widenHalf)
      header.requested_pixel_types[c] = TINYEXR_PIXELTYPE_FLOAT;

  // The data window includes both ends, so 0 to 1023 is 1024 pixels. The 64-bit arithmetic keeps
  // extreme corners from overflowing.
  const int64_t width = int64_t(header.data_window.max_x) - header.data_window.min_x + 1;
  const int64_t height = int64_t(header.data_window.max_y) - header.data_window.min_y + 1;
  const int64_t pixelBytes = int64_t(channels) * ChannelBytes(type);
  // The limit applies to the row in bytes, because that is the bitmap's width: 1024 RGBA float
  // pixels make 16384.
  if (width < 1 || height < 1 || width * pixelBytes > Bitmap<uint8_t>::kMaxSide ||
      height > Bitmap<uint8_t>::kMaxSide)
    return Refuse(name, "an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
                            std::to_string(pixelBytes) + " bytes exceeds " +
                            std::to_string(Bitmap<uint8_t>::kMaxSide) + " bytes per row and rows");

  EXRImageGuard image;
  if (LoadEXRImageFromMemory(&image.image, &header, data, size, &err) != TINYEXR_SUCCESS)
    return Refuse(name, "bad EXR data: " + TakeError(err));
  // Set ahead of the next check, so that a refusal there still frees the decoded image.
  image.loaded = true;
  if (!image.image.images || image.image.width != width || image.image.height != height)
    return Refuse(name, "the decoded image does not match its header");

  if (bitmap.Create(int32_t(width * pixelBytes), int32_t(height), true, nullptr) != 0) return -1;
  bitmap.SetUCharsPerPixel(uint32_t(pixelBytes));
  bitmap.SetTrueComponentC(uint32_t(channels));
  bitmap.SetFmtSrc(type == TINYEXR_PIXELTYPE_FLOAT ? 11u : type == TINYEXR_PIXELTYPE_HALF ? 10u : 6u);
  const size_t bytes = size_t(ChannelBytes(type));
  for (int64_t y = 0; y < height; ++y) {
    // Rows are found through the stride, which need not equal the bytes of the pixels.
    uint8_t* row = bitmap.data + size_t(bitmap.stride) * size_t(y);
    // For RGBA floats, green of pixel 2 goes to byte 2 * 16 + 4 = 36 of the row and comes from
    // value y * width + 2 of the green plane.
    for (int64_t x = 0; x < width; ++x)
      for (int i = 0; i < channels; ++i)
        std::memcpy(row + size_t(x * pixelBytes) + size_t(i) * bytes,
                    image.image.images[order[i]] + (size_t(y) * size_t(width) + size_t(x)) * bytes, bytes);
  }
  return 0;
}

int32_t KmImportEXR(Bitmap<uint8_t>& bitmap, const std::string& path, const void*, const void*, bool widenHalf)
{
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Refuse(path, "cannot open the file");
  // The file was opened at its end, so the position is its size. A failed query gives -1 and is
  // refused with the empty file, before any buffer is allocated.
  const std::streamoff size = in.tellg();
  if (size <= 0 || uint64_t(size) > kMaxEXRFileBytes)
    return Refuse(path, "a file of " + std::to_string(int64_t(size)) + " bytes, outside 1.." +
                            std::to_string(kMaxEXRFileBytes));
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // Back to the start, or the read would begin at the end and fail.
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return Refuse(path, "cannot read the file");
  return KmImportEXRFromMemory(bitmap, bytes.data(), bytes.size(), widenHalf, path);
}

} // namespace ke::studio
