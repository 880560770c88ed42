// The OpenEXR reader of kmImport2D, over tinyexr.
#include "kmImport2D.h"

#include "km_t/TLogStream.h"

#include <tinyexr.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Frees tinyexr's records on every path out. A header is freed also after a failed parse,
// which leaves its channel lists behind; a failed image load frees its own buffers (given
// the channel count, see below) and leaves dangling pointers, so it is not freed again.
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

void ErrorText(const std::string& text)
{
  gLog.SetAttr(KM_ATTR_RED) << text.c_str();
  gLog.SetAttr(KM_ATTR_GREY);
}

// A library message as the legacy reader writes it; the message is freed.
void LibraryMessage(const char* err)
{
  if (!err) return;
  ErrorText(std::string("Error: TinyEXR: ") + err + ".\n");
  FreeEXRErrorMessage(err);
}

int32_t Refuse(int32_t code, const std::string& name, const std::string& why)
{
  ErrorText("Error: TinyEXR: " + why + " (" + name + ").\n");
  return code;
}

// Format codes of the bitmap's Fmt and FmtSrc fields.
uint32_t TypeCode(int type)
{
  switch (type) {
  case TINYEXR_PIXELTYPE_UINT: return 6;
  case TINYEXR_PIXELTYPE_HALF: return 10;
  case TINYEXR_PIXELTYPE_FLOAT: return 11;
  default: return 13;
  }
}

int ChannelBytes(int type) { return type == TINYEXR_PIXELTYPE_HALF ? 2 : 4; }

// Little-endian fields of the header, read only after their bytes were counted.
uint32_t ReadU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
int32_t ReadI32(const uint8_t* p) { return int32_t(ReadU32(p)); }

// Our own walk over the header before tinyexr sees it: the library asserts on some
// malformed headers (a "type" it does not know, a short tile record) and keeps parsing
// state it never frees on others, so only a header that holds together reaches it.
// Empty when the header is sound, else why not.
std::string CheckEXRHeader(const uint8_t* data, size_t size)
{
  if (size < 8 || ReadU32(data) != 20000630u) return "not an EXR image";
  if (data[4] != 2) return "EXR version " + std::to_string(data[4]) + " is not read";
  const uint8_t flags = data[5];
  if (flags & 0x1A) return "only single-part scanline EXR images are read";
  if ((flags & ~0x04) != 0 || data[6] != 0 || data[7] != 0) return "unknown EXR version flags";
  const size_t maxName = (flags & 0x04) ? 255 : 31;
  const uint8_t* p = data + 8;
  const uint8_t* const end = data + size;
  auto text = [&](const uint8_t*& at, std::string& out) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(at, 0, size_t(end - at)));
    if (!nul || nul == at || size_t(nul - at) > maxName) return false;
    out.assign(reinterpret_cast<const char*>(at), size_t(nul - at));
    at = nul + 1;
    return true;
  };
  enum : unsigned { kChannels = 1, kCompression = 2, kData = 4, kDisplay = 8, kOrder = 16, kAspect = 32,
                    kCentre = 64, kWidth = 128, kAll = 255 };
  unsigned seen = 0;
  int compression = 0;
  int64_t minY = 0, maxY = -1;
  for (int count = 0;; ++count) {
    if (p >= end) return "the header has no end";
    if (*p == 0) {
      ++p;
      break;
    }
    if (count >= 1024) return "more than 1024 header attributes";
    std::string name, type;
    if (!text(p, name) || !text(p, type) || end - p < 4) return "a malformed header attribute";
    const uint32_t length = ReadU32(p);
    p += 4;
    if (length > uint64_t(end - p)) return "the attribute '" + name + "' runs past the file";
    const uint8_t* value = p;
    p += length;
    auto expect = [&](const char* t, uint32_t n) { return type == t && length == n; };
    if (name == "channels") {
      if (type != "chlist") return "the channel list has the type '" + type + "'";
      const uint8_t* c = value;
      const uint8_t* const listEnd = value + length;
      int channels = 0;
      while (c < listEnd && *c != 0) {
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(c, 0, size_t(listEnd - c)));
        if (!nul || nul - c > 255 || listEnd - (nul + 1) < 16) return "a channel record is cut short";
        c = nul + 1;
        const int32_t pixel = ReadI32(c);
        if (pixel < TINYEXR_PIXELTYPE_UINT || pixel > TINYEXR_PIXELTYPE_FLOAT) return "a channel of an unknown pixel type";
        if (ReadI32(c + 8) < 1 || ReadI32(c + 12) < 1) return "a channel with a sampling below 1";
        c += 16;
        if (++channels > 1024) return "more than 1024 channels";
      }
      if (c >= listEnd || channels == 0) return "the channel list is empty or has no end";
      seen |= kChannels;
    } else if (name == "compression") {
      if (!expect("compression", 1)) return "a malformed compression attribute";
      compression = value[0];
      if (compression > TINYEXR_COMPRESSIONTYPE_PIZ) return "EXR compression " + std::to_string(compression) + " is not read";
      seen |= kCompression;
    } else if (name == "dataWindow" || name == "displayWindow") {
      if (!expect("box2i", 16)) return "a malformed " + name + " attribute";
      const int64_t x0 = ReadI32(value), y0 = ReadI32(value + 4), x1 = ReadI32(value + 8), y1 = ReadI32(value + 12);
      if (x1 < x0 || y1 < y0) return "an empty or inverted " + name;
      if (name == "dataWindow") {
        minY = y0;
        maxY = y1;
        seen |= kData;
      } else {
        seen |= kDisplay;
      }
    } else if (name == "lineOrder") {
      if (!expect("lineOrder", 1) || value[0] > 2) return "a malformed line order";
      seen |= kOrder;
    } else if (name == "pixelAspectRatio" || name == "screenWindowWidth") {
      if (!expect("float", 4)) return "a malformed " + name + " attribute";
      seen |= name == "pixelAspectRatio" ? kAspect : kWidth;
    } else if (name == "screenWindowCenter") {
      if (!expect("v2f", 8)) return "a malformed screenWindowCenter attribute";
      seen |= kCentre;
    } else if (name == "tiles") {
      return "only single-part scanline EXR images are read";
    } else if (name == "type") {
      if (type != "string" || std::string(reinterpret_cast<const char*>(value), length) != "scanlineimage")
        return "only single-part scanline EXR images are read";
    } else if (name == "chunkCount") {
      if (!expect("int", 4)) return "a malformed chunkCount attribute";
    }
  }
  if (seen != kAll) return "a required header attribute is missing";
  // One offset of 8 bytes per block of scan lines must follow the header.
  const int64_t linesPerBlock = compression == TINYEXR_COMPRESSIONTYPE_ZIP ? 16
                                : compression == TINYEXR_COMPRESSIONTYPE_PIZ ? 32 : 1;
  const int64_t blocks = (maxY - minY + linesPerBlock) / linesPerBlock;
  if (blocks > int64_t(end - p) / 8) return "the file is shorter than its offset table";
  return {};
}

} // namespace

int32_t KmImportEXRFromMemory(Bitmap<uint8_t>& bitmap, const uint8_t* data, size_t size, bool halfToFloat,
                              const std::string& name)
{
  if (!data || size == 0) return Refuse(TINYEXR_ERROR_INVALID_ARGUMENT, name, "no data");
  EXRVersion version;
  const int versionCode = ParseEXRVersionFromMemory(&version, data, size);
  if (versionCode != TINYEXR_SUCCESS) {
    ErrorText("Error: TinyEXR: Invalid EXR header.\n");
    return versionCode;
  }
  if (version.multipart || version.non_image) {
    ErrorText("Error: TinyEXR: Loading multipart or DeepImage is not supported in KmImportEXR() API.\n");
    return -4;
  }
  // The library asserts on some malformed headers and leaks on others: only a header
  // that holds together reaches it.
  if (const std::string why = CheckEXRHeader(data, size); !why.empty())
    return Refuse(why.find("only single-part") == 0 ? TINYEXR_ERROR_UNSUPPORTED_FEATURE : TINYEXR_ERROR_INVALID_HEADER,
                  name, why);

  EXRHeaderGuard h;
  const char* err = nullptr;
  const int headerCode = ParseEXRHeaderFromMemory(&h.header, &version, data, size, &err);
  LibraryMessage(err);
  err = nullptr;
  if (headerCode != TINYEXR_SUCCESS) return headerCode;
  EXRHeader& header = h.header;
  if (header.tiled || header.multipart)
    return Refuse(TINYEXR_ERROR_UNSUPPORTED_FEATURE, name, "only single-part scanline EXR images are read");

  // The load rewrites the header's pixel types to the requested ones; keep the file's.
  std::vector<int> fileTypes(header.pixel_types, header.pixel_types + std::max(header.num_channels, 0));
  int requestedType = -1;
  bool consistent = true;
  for (int c = 0; c < header.num_channels; ++c) {
    const EXRChannelInfo& info = header.channels[c];
    if (info.x_sampling != 1 || info.y_sampling != 1)
      return Refuse(TINYEXR_ERROR_UNSUPPORTED_FEATURE, name, "subsampled channels are not read");
    int t = header.pixel_types[c];
    if (t == TINYEXR_PIXELTYPE_HALF && halfToFloat) t = TINYEXR_PIXELTYPE_FLOAT;
    header.requested_pixel_types[c] = t;
    if (requestedType >= 0 && t != requestedType) consistent = false;
    requestedType = t;
  }
  if (!consistent) {
    ErrorText("Error: Components data formats in EXR file are inconsistent (ie one is float, some other is UINT or "
              "similar).\n");
    return -999;
  }

  const int64_t width = int64_t(header.data_window.max_x) - header.data_window.min_x + 1;
  const int64_t height = int64_t(header.data_window.max_y) - header.data_window.min_y + 1;
  if (width < 1 || height < 1 || width > kKmImportMaxSide || height > kKmImportMaxSide) {
    ErrorText("Error: EXR image of " + std::to_string(width) + "x" + std::to_string(height) +
              " pixels is refused (each side 1 to " + std::to_string(kKmImportMaxSide) + ").\n");
    return -999;
  }

  EXRImageGuard image;
  // A failed decode frees the image it began through its channel count, which it sets only
  // on success: with the count given first, the channel planes go too.
  image.image.num_channels = header.num_channels;
  const int loadCode = LoadEXRImageFromMemory(&image.image, &header, data, size, &err);
  LibraryMessage(err);
  if (loadCode != TINYEXR_SUCCESS) return loadCode;
  image.loaded = true;
  if (!image.image.images || image.image.width != width || image.image.height != height)
    return Refuse(TINYEXR_ERROR_INVALID_DATA, name, "the decoded image does not match its header");

  int order[4] = {-1, -1, -1, -1}; // R, G, B, A
  for (int c = 0; c < header.num_channels; ++c) {
    const char* n = header.channels[c].name;
    const int slot = !std::strcmp(n, "R") ? 0 : !std::strcmp(n, "G") ? 1 : !std::strcmp(n, "B") ? 2
                     : !std::strcmp(n, "A") ? 3 : -1;
    if (slot >= 0) order[slot] = c;
  }
  int channels = 0;
  int first = 0;
  if (order[0] < 0) {
    if (order[3] != 0 || order[1] >= 0 || order[2] >= 0) {
      ErrorText("Error: TinyEXR: R channel not found.\n");
      return -4;
    }
    order[0] = 0;
    channels = 1;
  } else {
    if (order[1] < 0) {
      ErrorText("Error: TinyEXR: G channel not found.\n");
      return -4;
    }
    if (order[2] < 0) {
      ErrorText("Error: TinyEXR: B channel not found.\n");
      return -4;
    }
    channels = order[3] >= 0 ? 4 : 3;
    first = order[0];
  }
  const int type = header.requested_pixel_types[first];
  const size_t e = size_t(ChannelBytes(type));
  const int64_t rowBytes = int64_t(e) * channels * width;
  if (rowBytes > Bitmap<uint8_t>::kMaxSide || bitmap.Create(int32_t(rowBytes), int32_t(height), true, nullptr) != 0 ||
      !bitmap.data) {
    ErrorText("Error: Failed to allocate bmp data of " + std::to_string(width) + "x" + std::to_string(height) + "x" +
              std::to_string((e == 2 ? 16 : 32) * channels) + "bit for loading EXR file pixels.\n");
    return -999;
  }
  bitmap.SetTrueComponentC(uint32_t(channels));
  bitmap.SetUCharsPerPixel(uint32_t(e) * uint32_t(channels));
  bitmap.SetFmtSrc(TypeCode(fileTypes[size_t(first)]));
  bitmap.SetFmt(TypeCode(type));
  const size_t pixelBytes = e * size_t(channels);
  for (int64_t y = 0; y < height; ++y) {
    uint8_t* row = bitmap.data + size_t(bitmap.stride) * size_t(y);
    std::memset(row, 0, size_t(rowBytes));
    for (int64_t x = 0; x < width; ++x)
      for (int i = 0; i < channels; ++i)
        std::memcpy(row + size_t(x) * pixelBytes + size_t(i) * e,
                    image.image.images[order[i]] + (size_t(y) * size_t(width) + size_t(x)) * e, e);
  }
  return 0;
}

int32_t KmImportEXR(Bitmap<uint8_t>& bitmap, const std::string& path, bool halfToFloat)
{
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Refuse(TINYEXR_ERROR_CANT_OPEN_FILE, path, "cannot open the file");
  const std::streamoff size = in.tellg();
  if (size <= 0 || uint64_t(size) > kKmImportMaxEXRFileBytes)
    return Refuse(TINYEXR_ERROR_INVALID_FILE, path,
                  "a file of " + std::to_string(int64_t(size)) + " bytes, outside 1.." +
                      std::to_string(kKmImportMaxEXRFileBytes));
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
    return Refuse(TINYEXR_ERROR_CANT_OPEN_FILE, path, "cannot read the file");
  return KmImportEXRFromMemory(bitmap, bytes.data(), bytes.size(), halfToFloat, path);
}
