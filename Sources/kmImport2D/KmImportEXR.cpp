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

// What the header walk learnt that the chunk walk needs.
struct EXRLayout
{
  bool tiled = false;
  int compression = 0;
  int lineOrder = 0;
  int64_t minX = 0, maxX = -1, minY = 0, maxY = -1;
  int64_t pixelBytes = 0; // one pixel of every channel, as stored in the file
  int64_t tileX = 0, tileY = 0;
  int64_t chunkCount = -1; // -1: no chunkCount attribute
  size_t tableAt = 0;      // where the offset table starts
};

// Our own walk over the header before tinyexr sees it: the library asserts on some
// malformed headers (a "type" it does not know, a short tile record) and keeps parsing
// state it never frees on others, so only a header that holds together reaches it.
// Empty when the header is sound, else why not.
std::string CheckEXRHeader(const uint8_t* data, size_t size, EXRLayout& layout)
{
  if (size < 8 || ReadU32(data) != 20000630u) return "not an EXR image";
  if (data[4] != 2) return "EXR version " + std::to_string(data[4]) + " is not read";
  const uint8_t flags = data[5];
  if (flags & 0x18) return "only single-part EXR images are read";
  if ((flags & ~0x06) != 0 || data[6] != 0 || data[7] != 0) return "unknown EXR version flags";
  layout.tiled = (flags & 0x02) != 0;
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
                    kCentre = 64, kWidth = 128, kAll = 255, kTiles = 256 };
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
        layout.pixelBytes += ChannelBytes(pixel);
        c += 16;
        if (++channels > 1024) return "more than 1024 channels";
      }
      if (c >= listEnd || channels == 0) return "the channel list is empty or has no end";
      seen |= kChannels;
    } else if (name == "compression") {
      if (!expect("compression", 1)) return "a malformed compression attribute";
      compression = value[0];
      layout.compression = compression;
      if (compression > TINYEXR_COMPRESSIONTYPE_PIZ) return "EXR compression " + std::to_string(compression) + " is not read";
      seen |= kCompression;
    } else if (name == "dataWindow" || name == "displayWindow") {
      if (!expect("box2i", 16)) return "a malformed " + name + " attribute";
      const int64_t x0 = ReadI32(value), y0 = ReadI32(value + 4), x1 = ReadI32(value + 8), y1 = ReadI32(value + 12);
      if (x1 < x0 || y1 < y0) return "an empty or inverted " + name;
      if (name == "dataWindow") {
        minY = y0;
        maxY = y1;
        layout.minX = x0;
        layout.maxX = x1;
        layout.minY = y0;
        layout.maxY = y1;
        seen |= kData;
      } else {
        seen |= kDisplay;
      }
    } else if (name == "lineOrder") {
      if (!expect("lineOrder", 1) || value[0] > 2) return "a malformed line order";
      layout.lineOrder = value[0];
      seen |= kOrder;
    } else if (name == "pixelAspectRatio" || name == "screenWindowWidth") {
      if (!expect("float", 4)) return "a malformed " + name + " attribute";
      seen |= name == "pixelAspectRatio" ? kAspect : kWidth;
    } else if (name == "screenWindowCenter") {
      if (!expect("v2f", 8)) return "a malformed screenWindowCenter attribute";
      seen |= kCentre;
    } else if (name == "tiles") {
      if (!expect("tiledesc", 9)) return "a malformed tiles attribute";
      if (!layout.tiled) return "a tiles attribute in a scanline image";
      layout.tileX = ReadU32(value);
      layout.tileY = ReadU32(value + 4);
      if (layout.tileX < 1 || layout.tileY < 1 || layout.tileX > kKmImportMaxSide || layout.tileY > kKmImportMaxSide)
        return "a tile size outside 1.." + std::to_string(kKmImportMaxSide);
      // Mip-mapped and rip-mapped files carry levels below the image, which are not read.
      if ((value[8] & 0x0F) != 0) return "only single-level tiled EXR images are read";
      seen |= kTiles;
    } else if (name == "type") {
      const std::string text(reinterpret_cast<const char*>(value), length);
      if (type != "string" || text != (layout.tiled ? "tiledimage" : "scanlineimage"))
        return "only single-part scanline or tiled EXR images are read";
    } else if (name == "chunkCount") {
      if (!expect("int", 4)) return "a malformed chunkCount attribute";
      layout.chunkCount = ReadI32(value);
    }
  }
  if ((seen & kAll) != kAll) return "a required header attribute is missing";
  if (layout.tiled && !(seen & kTiles)) return "a tiled image without its tiles attribute";
  layout.tableAt = size_t(p - data);
  // The library turns the rows of a tile upside down in any other line order.
  if (layout.tiled && layout.lineOrder != 0) return "only tiled EXR images in increasing line order are read";
  // Tiled images: their offset table is counted by the chunk walk.
  if (layout.tiled) return {};
  // One offset of 8 bytes per block of scan lines must follow the header.
  const int64_t linesPerBlock = compression == TINYEXR_COMPRESSIONTYPE_ZIP ? 16
                                : compression == TINYEXR_COMPRESSIONTYPE_PIZ ? 32 : 1;
  const int64_t blocks = (maxY - minY + linesPerBlock) / linesPerBlock;
  if (blocks > int64_t(end - p) / 8) return "the file is shorter than its offset table";
  return {};
}

uint32_t ReadU16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// A PIZ block's inner lengths against the block, as the library's PIZ step reads them
// (it trusts each): the range of its value bitmap, the length of its Huffman section, that
// section's 20-byte header, and the packed code table at its start, whose last run count
// the library reads one byte after checking for room. A block as long as its pixels is
// stored raw. Empty when the block holds together, else why not; where the library refuses
// a field before reading on, so does this walk, with nothing to say.
std::string CheckPizBlock(const uint8_t* b, uint64_t n, uint64_t rawBytes)
{
  if (n == rawBytes) return {};
  if (n < 4) return "'s PIZ header is cut short";
  const uint32_t minNonZero = ReadU16(b), maxNonZero = ReadU16(b + 2);
  if (maxNonZero >= 8192) return {};
  uint64_t at = 4;
  if (minNonZero <= maxNonZero) at += maxNonZero - minNonZero + 1;
  if (at + 4 > n) return "'s PIZ bitmap runs past the block";
  const int32_t length = ReadI32(b + at);
  at += 4;
  if (length < 0 || uint64_t(length) > n - at) return "'s PIZ Huffman section runs past the block";
  if (length == 0) return {};
  if (length < 20) return "'s PIZ Huffman section is shorter than its header";
  const uint8_t* h = b + at;
  const int64_t first = ReadI32(h), last = ReadI32(h + 4);
  if (first < 0 || first > 65536 || last < 0 || last > 65536) return {};
  // The code table: six bits a code length; 63 is followed by eight bits of a zero run.
  const uint8_t* t = h + 20;
  const int64_t room = length - 20;
  int64_t p = 0;
  uint32_t c = 0;
  int lc = 0;
  auto get = [&](int count) {
    while (lc < count) {
      c = ((c << 8) | t[p++]) & 0xFFFF;
      lc += 8;
    }
    lc -= count;
    return int64_t((c >> lc) & ((1u << count) - 1));
  };
  for (int64_t i = first; i <= last; ++i) {
    if (p >= room) return {};
    const int64_t l = get(6);
    int64_t run = 0;
    if (l == 63) {
      if (lc < 8 && p >= room) return "'s PIZ code table runs past its section";
      run = get(8) + 6;
    } else if (l >= 59) {
      run = l - 59 + 2;
    }
    if (run > 0) {
      if (i + run > last + 1) return {};
      i += run - 1;
    }
  }
  return {};
}

// Every chunk the library will decode, checked against the file before it sees one:
// tinyexr reads an uncompressed block or tile at the size the header implies, whatever
// length the chunk states, and rebuilds a table with a bad offset by walking the chunks
// unchecked. So each offset must lead to a chunk that is the one its table slot names,
// whose stated length lies inside the file and, uncompressed, holds all its pixels.
// Empty when every chunk holds together, else why not.
std::string CheckEXRChunks(const uint8_t* data, size_t size, const EXRLayout& l)
{
  const int64_t width = l.maxX - l.minX + 1, height = l.maxY - l.minY + 1;
  const int64_t tableRoom = int64_t(size - l.tableAt) / 8;
  int64_t linesPerBlock = 1, tilesX = 0, count = 0;
  if (l.tiled) {
    tilesX = (width + l.tileX - 1) / l.tileX;
    const int64_t tilesY = (height + l.tileY - 1) / l.tileY;
    if (tilesX > tableRoom || tilesY > tableRoom / tilesX) return "the file is shorter than its offset table";
    count = tilesX * tilesY;
  } else {
    linesPerBlock = l.compression == TINYEXR_COMPRESSIONTYPE_ZIP ? 16 : l.compression == TINYEXR_COMPRESSIONTYPE_PIZ ? 32 : 1;
    count = (height + linesPerBlock - 1) / linesPerBlock;
    if (count > tableRoom) return "the file is shorter than its offset table";
  }
  // The library sizes its table by this count when it is given.
  if (l.chunkCount >= 0 && l.chunkCount != count) return "a chunkCount that does not match the image";
  const uint64_t firstChunk = uint64_t(l.tableAt) + uint64_t(count) * 8;
  const uint64_t chunkHead = l.tiled ? 20 : 8;
  for (int64_t i = 0; i < count; ++i) {
    uint64_t offset = 0;
    for (int b = 7; b >= 0; --b) offset = offset << 8 | data[l.tableAt + size_t(i) * 8 + size_t(b)];
    const std::string which = (l.tiled ? "tile " : "block ") + std::to_string(i);
    if (offset < firstChunk || offset > size || size - offset < chunkHead) return which + " lies outside the file";
    const uint8_t* c = data + offset;
    int64_t pixels = 0;
    int64_t length = 0;
    if (l.tiled) {
      const int64_t tx = i % tilesX, ty = i / tilesX;
      if (ReadI32(c) != tx || ReadI32(c + 4) != ty || ReadI32(c + 8) != 0 || ReadI32(c + 12) != 0)
        return which + " is not the tile its table names";
      length = ReadI32(c + 16);
      pixels = std::min(l.tileX, width - tx * l.tileX) * std::min(l.tileY, height - ty * l.tileY);
    } else {
      const int64_t y = l.minY + i * linesPerBlock;
      if (ReadI32(c) != y) return which + " is not the block its table names";
      length = ReadI32(c + 4);
      pixels = std::min(linesPerBlock, l.maxY + 1 - y) * width;
    }
    if (length < 1 || uint64_t(length) > size - offset - chunkHead) return which + " runs past the file";
    if (l.compression == TINYEXR_COMPRESSIONTYPE_NONE && length < pixels * l.pixelBytes)
      return which + " is shorter than its pixels";
    if (l.compression == TINYEXR_COMPRESSIONTYPE_PIZ)
      if (const std::string why = CheckPizBlock(c + chunkHead, uint64_t(length), uint64_t(pixels * l.pixelBytes));
          !why.empty())
        return which + why;
  }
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
  EXRLayout layout;
  if (const std::string why = CheckEXRHeader(data, size, layout); !why.empty())
    return Refuse(why.find("only ") == 0 ? TINYEXR_ERROR_UNSUPPORTED_FEATURE : TINYEXR_ERROR_INVALID_HEADER, name,
                  why);

  EXRHeaderGuard h;
  const char* err = nullptr;
  const int headerCode = ParseEXRHeaderFromMemory(&h.header, &version, data, size, &err);
  LibraryMessage(err);
  err = nullptr;
  if (headerCode != TINYEXR_SUCCESS) return headerCode;
  EXRHeader& header = h.header;
  if (header.multipart || bool(header.tiled) != layout.tiled || (layout.tiled && header.tile_level_mode != 0))
    return Refuse(TINYEXR_ERROR_UNSUPPORTED_FEATURE, name, "only single-part single-level EXR images are read");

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

  if (const std::string why = CheckEXRChunks(data, size, layout); !why.empty())
    return Refuse(TINYEXR_ERROR_INVALID_DATA, name, why);

  EXRImageGuard image;
  // A failed decode frees the image it began through its channel count, which it sets only
  // on success: with the count given first, the channel planes go too.
  image.image.num_channels = header.num_channels;
  const int loadCode = LoadEXRImageFromMemory(&image.image, &header, data, size, &err);
  LibraryMessage(err);
  if (loadCode != TINYEXR_SUCCESS) return loadCode;
  image.loaded = true;
  const EXRImage& img = image.image;
  const bool planes = layout.tiled ? img.tiles != nullptr && img.num_tiles >= 0 : img.images != nullptr;
  if (!planes || img.width != width || img.height != height)
    return Refuse(TINYEXR_ERROR_INVALID_DATA, name, "the decoded image does not match its header");
  // Each tile's place and size, clipped to the image; a tile outside it is refused.
  for (int t = 0; layout.tiled && t < img.num_tiles; ++t) {
    const EXRTile& tile = img.tiles[t];
    const int64_t x0 = int64_t(tile.offset_x) * layout.tileX, y0 = int64_t(tile.offset_y) * layout.tileY;
    if (!tile.images || tile.offset_x < 0 || tile.offset_y < 0 || x0 >= width || y0 >= height || tile.width < 0 ||
        tile.height < 0 || tile.width > layout.tileX || tile.height > layout.tileY)
      return Refuse(TINYEXR_ERROR_INVALID_DATA, name, "a decoded tile lies outside the image");
  }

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
  for (int64_t y = 0; y < height; ++y)
    std::memset(bitmap.data + size_t(bitmap.stride) * size_t(y), 0, size_t(rowBytes));
  // planes[c] holds w x h values of channel c, rows stride values apart; they land at
  // (x0, y0), rows and columns beyond the image clipped.
  auto copy = [&](unsigned char* const* src, int64_t x0, int64_t y0, int64_t w, int64_t h, int64_t stride) {
    const int64_t cw = std::min(w, width - x0), ch = std::min(h, height - y0);
    for (int64_t y = 0; y < ch; ++y) {
      uint8_t* row = bitmap.data + size_t(bitmap.stride) * size_t(y0 + y) + size_t(x0) * pixelBytes;
      for (int64_t x = 0; x < cw; ++x)
        for (int i = 0; i < channels; ++i)
          std::memcpy(row + size_t(x) * pixelBytes + size_t(i) * e, src[order[i]] + (size_t(y * stride + x)) * e, e);
    }
  };
  if (!layout.tiled) {
    copy(img.images, 0, 0, width, height, width);
    return 0;
  }
  for (int t = 0; t < img.num_tiles; ++t) {
    const EXRTile& tile = img.tiles[t];
    copy(tile.images, int64_t(tile.offset_x) * layout.tileX, int64_t(tile.offset_y) * layout.tileY, tile.width,
         tile.height, layout.tileX);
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
