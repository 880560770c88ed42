// Image import into bitmaps on small files written by the test (PNG through
// the images core, DDS headers by hand, OpenEXR with tinyexr's writer), the
// format conversions, the EXR layouts and their refusals, and hostile files.
#include "kmImport2D/kmImport2D.h"

#include "Core/Image/Image.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <tinyexr.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Stores v least significant byte first, the order DDS and EXR files use, so 0x1007 becomes 07 10
// 00 00. It overwrites bytes in place and never grows b, so b must already reach at + 4.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// An uncompressed DDS file of w x h pixels with the given channel masks.
std::vector<uint8_t> Dds(uint32_t w, uint32_t h, uint32_t bits, const uint32_t masks[4], uint8_t fill)
{
  // The 4-byte magic and the 124-byte header, zeroed so that the header fields not set below read
  // as zero.
  std::vector<uint8_t> b(128, 0);
  std::memcpy(b.data(), "DDS ", 4);
  Put32(b, 4, 124);
  Put32(b, 8, 0x1007);
  Put32(b, 12, h);
  Put32(b, 16, w);
  Put32(b, 76, 32);
  // The fourth mask is alpha. When it is zero the flags must not announce an alpha channel: the
  // BGRA masks used below give 0x41, the RGB565 masks 0x40.
  Put32(b, 80, masks[3] ? 0x41 : 0x40);
  Put32(b, 88, bits);
  for (int i = 0; i < 4; ++i) Put32(b, 92 + 4 * i, masks[i]);
  Put32(b, 108, 0x1000);
  // resize gives fill only to the bytes it adds, so the header stays as written and the pixel
  // bytes are all equal. 2 x 2 pixels add 16 bytes at 32 bits and 8 bytes at 16 bits.
  b.resize(128 + size_t(w) * h * bits / 8, fill);
  return b;
}

// One channel list written as an EXR image in memory.
std::vector<uint8_t> WriteEXR(const std::vector<std::string>& names, int type, int w, int h,
                              const std::vector<float>& values, int compression = TINYEXR_COMPRESSIONTYPE_NONE)
{
  EXRHeader header;
  InitEXRHeader(&header);
  EXRImage image;
  InitEXRImage(&image);
  const int n = int(names.size());
  // The planes own the pixel data and the library is handed bare pointers into them, so they must
  // stay alive and unresized until the save call returns.
  std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(n));
  std::vector<unsigned char*> pointers;
  for (int c = 0; c < n; ++c) {
    planes[size_t(c)].resize(size_t(w) * size_t(h) * 4);
    for (int i = 0; i < w * h; ++i) {
      // The values repeat when there are fewer than w * h of them, and the channel's index is
      // added so that swapped channels show up. With {0.5f} and the names A, B, G, R a pixel holds
      // A 0.5, B 1.5, G 2.5 and R 3.5.
      const float v = values[size_t(i % int(values.size()))] + float(c);
      if (type == TINYEXR_PIXELTYPE_UINT) {
        const uint32_t u = uint32_t(v);
        std::memcpy(&planes[size_t(c)][size_t(i) * 4], &u, 4);
      } else {
        std::memcpy(&planes[size_t(c)][size_t(i) * 4], &v, 4);
      }
    }
    pointers.push_back(planes[size_t(c)].data());
  }
  image.images = pointers.data();
  image.width = w;
  image.height = h;
  image.num_channels = n;
  std::vector<EXRChannelInfo> infos(static_cast<size_t>(n));
  // pixel_types describes the planes in memory, while requested_pixel_types below names the type
  // stored in the file. For a half file the planes therefore hold 4-byte floats, which the library
  // narrows while saving.
  std::vector<int> types(size_t(n), type == TINYEXR_PIXELTYPE_UINT ? TINYEXR_PIXELTYPE_UINT : TINYEXR_PIXELTYPE_FLOAT);
  std::vector<int> stored(size_t(n), type);
  // The infos start zeroed, so a name cut at 255 characters still ends in a zero.
  for (int c = 0; c < n; ++c) std::strncpy(infos[size_t(c)].name, names[size_t(c)].c_str(), 255);
  header.num_channels = n;
  header.channels = infos.data();
  header.pixel_types = types.data();
  header.requested_pixel_types = stored.data();
  header.compression_type = compression;
  unsigned char* memory = nullptr;
  const char* err = nullptr;
  const size_t size = SaveEXRImageToMemory(&image, &header, &memory, &err);
  if (err) FreeEXRErrorMessage(err);
  // The library returns a malloc'ed buffer that the caller must free, so the bytes are copied out
  // first.
  std::vector<uint8_t> out(memory, memory + size);
  free(memory);
  return out;
}

// Where the offset table of an EXR file begins: after the header's closing zero.
size_t TableAt(const std::vector<uint8_t>& b)
{
  // Attributes start after the 4-byte magic and the 4-byte version field. Each has a
  // zero-terminated name, a zero-terminated type, a 4-byte length and then the value; an empty
  // name ends the list. The walk relies on b holding a complete header.
  size_t at = 8;
  while (b[at] != 0) {
    at += std::strlen(reinterpret_cast<const char*>(&b[at])) + 1;
    at += std::strlen(reinterpret_cast<const char*>(&b[at])) + 1;
    uint32_t len = 0;
    std::memcpy(&len, &b[at], 4);
    at += 4 + len;
  }
  return at + 1;
}

// A tiled single-level float EXR of w x h pixels in tiles of t x t: channel c of pixel
// (x, y) holds x + 10 y + 100 c.
std::vector<uint8_t> WriteTiledEXR(const std::vector<std::string>& names, int w, int h, int t)
{
  // Both tile counts round up, so a partly covered last column or row still gets tiles: 5 x 3
  // pixels with t = 2 give 3 x 2 = 6 tiles.
  const int n = int(names.size()), tilesX = (w + t - 1) / t, tilesY = (h + t - 1) / t;
  std::vector<std::vector<float>> planes;
  std::vector<std::vector<unsigned char*>> pointers(size_t(tilesX * tilesY));
  std::vector<EXRTile> tiles(size_t(tilesX * tilesY));
  for (int ty = 0; ty < tilesY; ++ty)
    for (int tx = 0; tx < tilesX; ++tx) {
      EXRTile& tile = tiles[size_t(ty * tilesX + tx)];
      tile.offset_x = tx;
      tile.offset_y = ty;
      tile.level_x = tile.level_y = 0;
      // A tile at the right or bottom edge is cut to the image: with w = 5 and t = 2 the third
      // tile is 5 - 4 = 1 pixel wide.
      tile.width = std::min(t, w - tx * t);
      tile.height = std::min(t, h - ty * t);
      for (int c = 0; c < n; ++c) {
        // A cut tile still gets a full t x t plane, because its rows lie t values apart whatever
        // its width.
        std::vector<float> plane(size_t(t * t), 0.0f);
        // Positions inside the tile are turned into image coordinates. In tile (1, 0) with t = 2,
        // local pixel (1, 1) is image pixel (3, 1), which holds 13 in channel 0 and 213 in channel
        // 2.
        for (int y = 0; y < tile.height; ++y)
          for (int x = 0; x < tile.width; ++x)
            plane[size_t(y * t + x)] = float(tx * t + x + 10 * (ty * t + y) + 100 * c);
        // Moving a vector keeps its heap buffer, so the pointer taken on the next line stays valid
        // when planes grows later.
        planes.push_back(std::move(plane));
        pointers[size_t(ty * tilesX + tx)].push_back(reinterpret_cast<unsigned char*>(planes.back().data()));
      }
    }
  // Done after the loops, because a push_back into a pointer list may move the array that data()
  // returns.
  for (size_t i = 0; i < tiles.size(); ++i) tiles[i].images = pointers[i].data();
  EXRImage image;
  InitEXRImage(&image);
  image.tiles = tiles.data();
  image.num_tiles = int(tiles.size());
  image.width = w;
  image.height = h;
  image.num_channels = n;
  EXRHeader header;
  InitEXRHeader(&header);
  std::vector<EXRChannelInfo> infos(static_cast<size_t>(n));
  std::vector<int> types(size_t(n), TINYEXR_PIXELTYPE_FLOAT);
  for (int c = 0; c < n; ++c) std::strncpy(infos[size_t(c)].name, names[size_t(c)].c_str(), 255);
  header.num_channels = n;
  header.channels = infos.data();
  header.pixel_types = types.data();
  // The same list serves as memory type and file type, so floats are stored without conversion.
  header.requested_pixel_types = types.data();
  header.compression_type = TINYEXR_COMPRESSIONTYPE_NONE;
  // The window's corners are inclusive, so the maximum is one less than the size.
  header.data_window = {0, 0, w - 1, h - 1};
  header.display_window = header.data_window;
  header.tiled = 1;
  header.tile_size_x = header.tile_size_y = t;
  header.tile_level_mode = TINYEXR_TILE_ONE_LEVEL;
  unsigned char* memory = nullptr;
  const char* err = nullptr;
  const size_t size = SaveEXRImageToMemory(&image, &header, &memory, &err);
  if (err) FreeEXRErrorMessage(err);
  std::vector<uint8_t> out(memory, memory + size);
  free(memory);
  return out;
}

// Where chunk i of an EXR file begins, from its offset table at tableAt.
size_t ChunkAt(const std::vector<uint8_t>& b, size_t tableAt, size_t i)
{
  // A table entry is 8 bytes, least significant first, so the loop runs from byte 7 down to byte
  // 0, shifting each one in. Entry i starts 8 * i bytes into the table.
  uint64_t o = 0;
  for (int k = 7; k >= 0; --k) o = o << 8 | b[tableAt + 8 * i + size_t(k)];
  return size_t(o);
}

// Gives each test an empty folder of its own, so that files with the same name in different tests
// cannot meet, and removes it with its contents afterwards. The helpers return full paths that can
// go straight into the import functions.
class ImportTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The process id keeps test programs running side by side apart, and the counter does so for
    // the tests within one process.
    static std::atomic<int> counter{0};
    mDir = fs::temp_directory_path() / ("ke-import2d-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(mDir);
  }
  void TearDown() override
  {
    // With an error code remove_all reports failure without throwing, so a failed clean-up does
    // not fail the test.
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
  {
    const std::string path = (mDir / name).string();
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before an import opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  std::string WritePng(const std::string& name, uint32_t w, uint32_t h, ke::PixelFormat format,
                       const std::vector<uint8_t>& pixels)
  {
    ke::Image image(Vec2ui{w, h}, pixels.data(), uint32_t(pixels.size()), format);
    std::vector<uint8_t> png;
    EXPECT_TRUE(image.SaveAsPNG(0, 0, png));
    return Write(name, png);
  }
  static std::vector<uint8_t> Bytes(const Bitmap<uint8_t>& b)
  {
    // width is in bytes, so width * height covers the picture as long as the rows have no padding.
    // The caller checks that stride equals width first.
    return std::vector<uint8_t>(b.data, b.data + size_t(b.width) * size_t(b.height));
  }
  fs::path mDir;
};

TEST_F(ImportTest, AnRGBImageIsStoredBottomRowFirstWithItsFlags)
{
  // The file's rows top first: the picture's last (bottom) row must come first.
  const std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  const std::string path = (mDir / "rgb.png").string();
  ASSERT_NE(stbi_write_png(path.c_str(), 3, 2, 3, px.data(), 9), 0);
  Bitmap<uint8_t> b;
  ASSERT_EQ(KmImportImage(b, path), 0);
  // Three pixels of three bytes: the width of an imported bitmap is its row length in bytes, not
  // its pixel count.
  EXPECT_EQ(b.width, 9);
  EXPECT_EQ(b.height, 2);
  EXPECT_EQ(b.stride, 9);
  EXPECT_EQ(b.UCharsPerPixel(), 3u);
  EXPECT_EQ(b.TrueComponentC(), 3u);
  // The importer records 4 as the source code for 3 bytes per pixel. Fmt is 4 as well, but it has
  // that value for every pixel size on this route.
  EXPECT_EQ(b.FmtSrc(), 4u);
  EXPECT_EQ(b.Fmt(), 4u);
  EXPECT_EQ(b.flags & 0x1F, 3u) << "width log2 of 9";
  // The second row, bytes 9 to 17, goes in front of the first. The image has two different rows,
  // so a missing or doubled flip would fail the comparison.
  std::vector<uint8_t> flipped(px.begin() + 9, px.end());
  flipped.insert(flipped.end(), px.begin(), px.begin() + 9);
  EXPECT_EQ(Bytes(b), flipped);
  EXPECT_STREQ(KmImport2DLastStatus(), "KmImport2D: OK");

  // A smaller image into the larger buffer keeps the buffer and its recorded size.
  uint8_t* buffer = b.data;
  // 2 x 2 RGB pixels need 6 * 2 = 12 bytes, which fit in the 18 already held, so the importer
  // changes the dimensions without calling Create.
  const std::string small = WritePng("small.png", 2, 2, ke::PixelFormat::RGB888, std::vector<uint8_t>(12, 77));
  ASSERT_EQ(KmImportImage(b, small), 0);
  EXPECT_EQ(b.data, buffer);
  EXPECT_EQ(b.size, 18u);
  EXPECT_EQ(b.width, 6);
  EXPECT_EQ(b.stride, 6);
  EXPECT_EQ(b.height, 2);
  // Creating a 0 x 0 bitmap gives up the buffer. The tests do this after each import that may have
  // succeeded, which the leak check further down depends on.
  b.Create(0, 0, true, nullptr);
}

TEST_F(ImportTest, OtherFormatsAreConvertedByTheirComponentCount)
{
  const uint32_t bgra[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  const uint32_t rgb565[4] = {0xF800, 0x07E0, 0x001F, 0};
  struct Case
  {
    const char* name;
    std::vector<uint8_t> file;
    // The end of the log line. The info line about the conversion and the warning about its
    // refusal share it, so one string checks both.
    const char* line;
    uint32_t bpp;
    int32_t result;
  };
  // A packed 16-bit format counts as one component; the images core has no RGB565 to A8
  // kernel, so that conversion is refused.
  const Case cases[] = {
      {"bgra.dds", Dds(2, 2, 32, bgra, 0x40), "from PixelFormat::BGRA8888 to PixelFormat::RGBA8888 format", 4, 0},
      {"rgb565.dds", Dds(2, 2, 16, rgb565, 0x21), "from PixelFormat::RGB565 to PixelFormat::A8 format", 1, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.name, c.file);
    // The capture has to exist before the import, since the conversion is logged during the call.
    kmtest::ProcessLogCapture log;
    Bitmap<uint8_t> b;
    ASSERT_EQ(KmImportImage(b, path), c.result);
    EXPECT_TRUE(log.Contains("Converting " + path + " " + c.line)) << c.line;
    if (c.result == 0) {
      EXPECT_EQ(b.UCharsPerPixel(), c.bpp);
      EXPECT_EQ(b.width, int32_t(2 * c.bpp));
      // Every pixel byte in the file is 0x40, so this holds whatever the order of channels or
      // rows; it shows that pixel data arrived at all.
      EXPECT_EQ(b.data[0], 0x40);
    } else {
      EXPECT_TRUE(log.Contains("KmImportImage: Can't convert " + path + " " + c.line));
      EXPECT_EQ(b.data, nullptr);
    }
    b.Create(0, 0, true, nullptr);
  }
}

TEST_F(ImportTest, RefusalsLeaveTheBitmapUntouched)
{
  struct Case
  {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
  };
  const Case cases[] = {
      {"text.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, -2},
      {"empty.png", {}, -2},
  };
  // One bitmap goes through all the refusals, so a change made by an earlier one would still show
  // in the later checks.
  Bitmap<uint8_t> b;
  EXPECT_EQ(KmImportImage(b, (mDir / "missing.png").string()), -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KmImportImage(b, Write(c.name, c.bytes)), c.result);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.flags, 0x40u);
  }
  // A side beyond the limit is refused before a bitmap is made.
  const std::vector<uint8_t> row(16385, 9);
  const std::string widePath = (mDir / "wide.png").string();
  ASSERT_NE(stbi_write_png(widePath.c_str(), 16385, 1, 1, row.data(), 16385), 0);
  kmtest::ProcessLogCapture log;
  EXPECT_EQ(KmImportImage(b, widePath), -2);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_TRUE(log.Contains("beyond 16384 pixels"));
}

// Rows are bytes in an imported bitmap: wide images whose rows pass 16384 bytes still fit.
TEST_F(ImportTest, WideImagesWithRowsOfMoreThan16384BytesImport)
{
  // 4097 pixels of 4 bytes make a row of 16388 bytes, just over 16384, while the pixel count stays
  // far below the limit.
  const std::vector<uint8_t> rgba(size_t(4097) * 4, 200);
  const std::string png = (mDir / "wide-rgba.png").string();
  ASSERT_NE(stbi_write_png(png.c_str(), 4097, 1, 4, rgba.data(), 4097 * 4), 0);
  // Four floats take 16 bytes per pixel, so 4096 pixels make a row of 65536 bytes.
  const std::string exr = Write("wide.exr", WriteEXR({"A", "B", "G", "R"}, TINYEXR_PIXELTYPE_FLOAT, 4096, 1, {0.5f}));
  const struct {
    std::string path;
    bool exr;
    int32_t rowBytes;
  } cases[] = {{png, false, 4097 * 4}, {exr, true, 4096 * 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Bitmap<uint8_t> b;
    // The EXR file goes through KmImportEXR because the 8-bit import would shrink its row to 4096
    // * 4 = 16384 bytes, which is no longer above the mark being tested.
    ASSERT_EQ(c.exr ? KmImportEXR(b, c.path, false) : KmImportImage(b, c.path), 0);
    EXPECT_EQ(b.width, c.rowBytes);
    EXPECT_EQ(b.height, 1);
    b.Create(0, 0, true, nullptr);
  }
}

TEST_F(ImportTest, OnlyAThreeLetterExrExtensionTakesTheEXRRoute)
{
  const std::vector<uint8_t> exr = WriteEXR({"B", "G", "R"}, TINYEXR_PIXELTYPE_FLOAT, 2, 1, {0.5f});
  const std::vector<uint8_t> png = [&] {
    ke::Image image(Vec2ui{1, 1}, ke::PixelFormat::RGB888);
    std::vector<uint8_t> out;
    image.SaveAsPNG(0, 0, out);
    return out;
  }();
  struct Case
  {
    const char* name;
    bool exrBytes;
    int32_t result;
  };
  // The extension must be exactly three letters, in either case. PNG bytes named .exr2 or .ex go
  // to the images core and load there, while EXR bytes named .exr2b also go there and come back
  // with -2.
  const Case cases[] = {{"sky.Exr", true, 0}, {"sky.EXR", true, 0}, {"pic.exr2", false, 0}, {"pic.ex", false, 0},
                        {"pic.exr2b", true, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap<uint8_t> b;
    EXPECT_EQ(KmImportImage(b, Write(c.name, c.exrBytes ? exr : png)), c.result);
    if (c.result == 0) {
      // The EXR and the PNG both have three channels, so the same count is right for either route.
      EXPECT_EQ(b.TrueComponentC(), 3u);
    }
    b.Create(0, 0, true, nullptr);
  }
}

TEST_F(ImportTest, EXRFloatsBecomeClampedBytesBottomRowFirst)
{
  // NaN is among the inputs because it compares false with everything, so a plain clamp by
  // comparisons could let it through to the byte conversion.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Channels are stored B, G, R: channel c holds value + c, so R (c 2) = value + 2.
  const std::vector<float> values = {0.5f - 2, 1.0f - 2, 3.0f - 2, -1.0f - 2, nan, 0.25f - 2};
  const std::string path = Write("v.exr", WriteEXR({"B", "G", "R"}, TINYEXR_PIXELTYPE_FLOAT, 3, 2, values));
  Bitmap<uint8_t> b;
  ASSERT_EQ(KmImportEXRTo8Bit(b, path), 0);
  EXPECT_EQ(b.width, 9);
  EXPECT_EQ(b.height, 2);
  EXPECT_EQ(b.UCharsPerPixel(), 3u);
  EXPECT_EQ(b.TrueComponentC(), 3u);
  // Bitmap row 0 is the file's last row: pixels 3..5 whose R is -1, NaN, 0.25.
  EXPECT_EQ(b.data[0], 0);
  EXPECT_EQ(b.data[3], 0);
  // Pixels are three bytes apart with R first. 0.25 * 255 + 0.5 is 64.25, which is cut to 64;
  // likewise 0.5 gives exactly 128.
  EXPECT_EQ(b.data[6], 64);
  // Row 1 is the first row: R = 0.5, 1.0, 3.0.
  EXPECT_EQ(b.data[9 + 0], 128);
  EXPECT_EQ(b.data[9 + 3], 255);
  // 3.0 must stop at 255 like 1.0 and not wrap around in the byte.
  EXPECT_EQ(b.data[9 + 6], 255);
  b.Create(0, 0, true, nullptr);
}

TEST_F(ImportTest, EXRLayoutsAndTheirRefusals)
{
  // Half RGBA kept at half precision.
  {
    const std::string path = Write("half.exr", WriteEXR({"A", "B", "G", "R"}, TINYEXR_PIXELTYPE_HALF, 2, 2, {0.5f}));
    Bitmap<uint8_t> b;
    // With false the file's own type is kept, so four 2-byte halves make 8 bytes per pixel. The
    // second import passes true and gets four 4-byte floats.
    ASSERT_EQ(KmImportEXR(b, path, false), 0);
    EXPECT_EQ(b.UCharsPerPixel(), 8u);
    EXPECT_EQ(b.TrueComponentC(), 4u);
    EXPECT_EQ(b.Fmt(), 10u);
    EXPECT_EQ(b.FmtSrc(), 10u);
    b.Create(0, 0, true, nullptr);
    ASSERT_EQ(KmImportEXR(b, path, true), 0);
    EXPECT_EQ(b.UCharsPerPixel(), 16u);
    EXPECT_EQ(b.Fmt(), 11u) << "widened";
    EXPECT_EQ(b.FmtSrc(), 10u) << "the file's type";
    float px[4];
    std::memcpy(px, b.data, sizeof px);
    EXPECT_EQ(std::vector<float>(px, px + 4), (std::vector<float>{3.5f, 2.5f, 1.5f, 0.5f})) << "R, G, B, A";
    b.Create(0, 0, true, nullptr);
  }
  // One "A" channel alone.
  {
    Bitmap<uint8_t> b;
    // A lone channel is accepted when it is called A, whereas the lone Y in the table below is
    // refused. Four pixels of one float make a row of 16 bytes.
    ASSERT_EQ(KmImportEXR(b, Write("a.exr", WriteEXR({"A"}, TINYEXR_PIXELTYPE_FLOAT, 4, 1, {0.25f})), true), 0);
    EXPECT_EQ(b.width, 16);
    EXPECT_EQ(b.TrueComponentC(), 1u);
    EXPECT_EQ(b.UCharsPerPixel(), 4u);
    b.Create(0, 0, true, nullptr);
  }
  struct Case
  {
    const char* name;
    std::vector<std::string> channels;
    int type;
    // The 8-bit import hands on KmImportEXR's code, so a missing channel gives -4 from both.
    // Unsigned integer channels load in KmImportEXR, but their format is not float, so the 8-bit
    // import answers -3.
    int32_t exr, to8; // KmImportEXR and KmImportEXRTo8Bit
    const char* line;
  };
  const Case cases[] = {
      {"rg.exr", {"G", "R"}, TINYEXR_PIXELTYPE_FLOAT, -4, -4, "Error: TinyEXR: B channel not found.\n"},
      {"rb.exr", {"B", "R"}, TINYEXR_PIXELTYPE_FLOAT, -4, -4, "Error: TinyEXR: G channel not found.\n"},
      {"y.exr", {"Y"}, TINYEXR_PIXELTYPE_FLOAT, -4, -4, "Error: TinyEXR: R channel not found.\n"},
      {"uint.exr", {"B", "G", "R"}, TINYEXR_PIXELTYPE_UINT, 0, -3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.name, WriteEXR(c.channels, c.type, 2, 2, {1.0f}));
    kmtest::GLogCapture legacy;
    kmtest::ProcessLogCapture log;
    Bitmap<uint8_t> b;
    EXPECT_EQ(KmImportEXR(b, path, true), c.exr);
    if (c.line) {
      // Counted before the 8-bit import below, which reads the same file through KmImportEXR again
      // and would log the line a second time.
      EXPECT_EQ(legacy.Count(c.line), 1u) << legacy.Text();
      EXPECT_EQ(b.data, nullptr);
    }
    b.Create(0, 0, true, nullptr);
    EXPECT_EQ(KmImportEXRTo8Bit(b, path), c.to8);
    EXPECT_EQ(b.data, nullptr);
    if (c.to8 == -3) {
      EXPECT_TRUE(log.Contains("KmImportImage: " + path + " has non-float .exr components, not supported"));
    }
  }
}

// Hostile files: each refused with its message, nothing left allocated.
TEST_F(ImportTest, MalformedEXRBytesAreRefusedWithoutAbortOrLeak)
{
  const std::vector<uint8_t> good = WriteEXR({"B", "G", "R"}, TINYEXR_PIXELTYPE_FLOAT, 5, 3, {0.5f});
  ASSERT_GT(good.size(), 100u);
  // The length is passed explicitly because the bytes contain zeros, at which a plain C string
  // would end. The same goes for the other literals here.
  const std::string magic("\x76\x2f\x31\x01\x02\0\0\0", 8);
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::vector<uint8_t> noOrder = good;
  const std::string order = "lineOrder";
  const auto at = std::search(noOrder.begin(), noOrder.end(), order.begin(), order.end());
  ASSERT_NE(at, noOrder.end());
  // Turns lineOrder into lineOrdeX. The length stays the same, so the header still parses to its
  // end and only the required name is gone.
  at[8] = 'X';
  // Puts a type attribute in front of the others, right after the 8 bytes of magic and version.
  // The length is written as one byte and three zeros, so value must stay short; "tiledimage" has
  // 10 characters.
  auto withType = [&](const std::string& value) {
    std::vector<uint8_t> out(good.begin(), good.begin() + 8);
    const std::string attr = std::string("type\0string\0", 12) + char(value.size()) + std::string(3, '\0') + value;
    out.insert(out.end(), attr.begin(), attr.end());
    out.insert(out.end(), good.begin() + 8, good.end());
    return out;
  };
  struct Case
  {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t code;
    const char* line;
  };
  const Case cases[] = {
      // 19 bytes naming an unknown type, which once reached an assertion in the library.
      {"unknown type, 19 bytes", bytes(magic + std::string("type\0\0\x01\0\0\0x", 11)), TINYEXR_ERROR_INVALID_HEADER,
       "Error: TinyEXR: a malformed header attribute (unknown type, 19 bytes).\n"},
      {"a type of tiles", withType("tiledimage"), TINYEXR_ERROR_UNSUPPORTED_FEATURE,
       "Error: TinyEXR: only single-part scanline or tiled EXR images are read (a type of tiles).\n"},
      {"text", bytes("not an exr"), TINYEXR_ERROR_INVALID_MAGIC_NUMBER, "Error: TinyEXR: Invalid EXR header.\n"},
      {"multipart", bytes(std::string("\x76\x2f\x31\x01\x02\x10\0\0", 8) + std::string(8, '\0')), -4,
       "Error: TinyEXR: Loading multipart or DeepImage is not supported in KmImportEXR() API.\n"},
      {"attribute past the end", bytes(magic + std::string("a\0b\0\xff\xff\0\0xx", 10)), TINYEXR_ERROR_INVALID_HEADER,
       "Error: TinyEXR: the attribute 'a' runs past the file (attribute past the end).\n"},
      {"a missing line order", noOrder, TINYEXR_ERROR_INVALID_HEADER,
       "Error: TinyEXR: a required header attribute is missing (a missing line order).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kmtest::GLogCapture legacy;
    Bitmap<uint8_t> b;
    // The case's name is passed as the source name, which the reader puts in brackets at the end
    // of some messages, as the expected lines show.
    EXPECT_EQ(KmImportEXRFromMemory(b, c.bytes.data(), c.bytes.size(), true, c.name), c.code);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(legacy.Count(c.line), 1u) << legacy.Text();
  }
  // Every proper prefix of a good file has to fail, from one byte up to the file without its last
  // byte, and has to leave no buffer behind.
  for (size_t n = 1; n < good.size(); ++n) {
    Bitmap<uint8_t> b;
    EXPECT_NE(KmImportEXRFromMemory(b, good.data(), n, true, "cut"), 0) << n << " bytes";
    EXPECT_EQ(b.data, nullptr);
  }
  // A changed byte near the end may still give a loadable image, so the result is not checked.
  // What counts is that the call returns and that a buffer it made can be released.
  for (size_t i = good.size() - 40; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0xA5;
    Bitmap<uint8_t> b;
    KmImportEXRFromMemory(b, bad.data(), bad.size(), true, "changed");
    b.Create(0, 0, true, nullptr);
  }
  // A side beyond the limit: -999 before anything is allocated.
  std::vector<uint8_t> wide = WriteEXR({"B", "G", "R"}, TINYEXR_PIXELTYPE_FLOAT, 1, 1, {0.5f});
  const std::string window = "dataWindow";
  auto dw = std::search(wide.begin(), wide.end(), window.begin(), window.end());
  ASSERT_NE(dw, wide.end());
  // Skips the name with its zero, the 6 bytes of "box2i" with its zero, and the 4-byte size, and
  // so lands on the box itself: xMin, yMin, xMax, yMax, 4 bytes each.
  const size_t box = size_t(dw - wide.begin()) + window.size() + 1 + 6 + 4; // name, "box2i", size
  // xMax lies 8 bytes into the box. With xMin at 0, setting it to 20000 declares 20001 pixels
  // across, though the file holds data for one.
  Put32(wide, box + 8, 20000);
  Bitmap<uint8_t> b;
  EXPECT_EQ(KmImportEXRFromMemory(b, wide.data(), wide.size(), true, "wide"), -999);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(KmImportEXR(b, (mDir / "missing.exr").string(), true), TINYEXR_ERROR_CANT_OPEN_FILE);
#if defined(__SANITIZE_ADDRESS__)
  // Asks for a leak report now without ending the process, so a buffer lost in any refusal above
  // fails this test and not just the exit of the program.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST_F(ImportTest, TiledEXRImagesAreCopiedTileByTileClippedToTheImage)
{
  // 5 x 3 pixels in 2 x 2 tiles: the last column and row of tiles are cut by the image.
  const std::vector<uint8_t> file = WriteTiledEXR({"A", "B", "G", "R"}, 5, 3, 2);
  // An empty or very short file would mean that the writer failed, and the import would then prove
  // nothing about tiles.
  ASSERT_GT(file.size(), 100u);
  Bitmap<uint8_t> b;
  ASSERT_EQ(KmImportEXRFromMemory(b, file.data(), file.size(), true, "tiled"), 0);
  ASSERT_EQ(b.width, 5 * 16);
  ASSERT_EQ(b.height, 3);
  EXPECT_EQ(b.TrueComponentC(), 4u);
  EXPECT_EQ(b.Fmt(), 11u);
  // The file's channels are A, B, G, R (c = 0..3); the bitmap's pixels are R, G, B, A.
  const int fileChannel[4] = {3, 2, 1, 0};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      for (int i = 0; i < 4; ++i) {
        float v = 0;
        // Rows are found through the stride and come in the file's own order, top first, as
        // KmImportEXR does not flip them. A pixel is 16 bytes, a channel 4.
        std::memcpy(&v, b.data + size_t(b.stride) * size_t(y) + size_t(x) * 16 + size_t(i) * 4, 4);
        // Each position and channel has its own value, so a misplaced tile or swapped channel is
        // caught. The R of pixel (4, 2), from the 1 x 1 corner tile, is 4 + 20 + 300 = 324.
        EXPECT_EQ(v, float(x + 10 * y + 100 * fileChannel[i])) << x << "," << y << " channel " << i;
      }
}

TEST_F(ImportTest, EveryChunkIsCheckedAgainstTheFileBeforeTheLibraryReadsIt)
{
  // A scan-line file whose only block says 4 bytes where its 8 pixels of three floats need
  // 96: the library would read the whole block past the end of the data.
  std::ifstream in(std::string(KE_TEST_DATA_DIR) + "/short_block.exr", std::ios::binary);
  const std::vector<uint8_t> shortBlock((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(shortBlock.size(), 200u);

  const std::vector<uint8_t> tiled = WriteTiledEXR({"B", "G", "R"}, 5, 3, 2);
  const std::string tiles = "tiles";
  const auto desc = std::search(tiled.begin(), tiled.end(), tiles.begin(), tiles.end());
  ASSERT_NE(desc, tiled.end());
  // The offset of the level mode byte, which follows the two 4-byte tile sizes. The constants 6
  // and 9 include the closing zeros of the name and the type.
  const size_t mode = size_t(desc - tiled.begin()) + 6 + 9 + 4 + 8; // name, "tiledesc", size, x and y
  const size_t tableAt = TableAt(tiled);
  // The file has 3 x 2 tiles, so 5 is the last one. A tile chunk starts with tile x, tile y, level
  // x and level y, 4 bytes each; its byte count is at 16 and its pixels start at 20. The edits in
  // the table below use these offsets.
  const size_t first = ChunkAt(tiled, tableAt, 0), last = ChunkAt(tiled, tableAt, 5);
  ASSERT_LT(last + 20, tiled.size());
  // Copies the good file with a single 32-bit field replaced, so a refusal can only come from that
  // field. On an 8-byte table entry it sets the low half; the high half is already zero in a file
  // this small.
  auto changed = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> out = tiled;
    Put32(out, at, value);
    return out;
  };
  std::vector<uint8_t> mipmapped = tiled;
  // Mode 1 declares mip-map levels, while WriteTiledEXR wrote the file with a single level.
  mipmapped[mode] = 1;

  // A PIZ file of 4 x 2 pixels in three half channels whose one block is made by hand.
  const std::vector<uint8_t> piz =
      WriteEXR({"B", "G", "R"}, TINYEXR_PIXELTYPE_HALF, 4, 2, {0.5f}, TINYEXR_COMPRESSIONTYPE_PIZ);
  const size_t pizBlock = ChunkAt(piz, TableAt(piz), 0);
  ASSERT_LT(pizBlock + 8, piz.size());
  // Keeps the file up to and including the block's 8-byte head, line number and byte count, then
  // sets the count to the new data's size and appends the data. The count is therefore true, and
  // the damage lies inside the PIZ data.
  auto pizWith = [&](std::vector<uint8_t> data) {
    std::vector<uint8_t> out(piz.begin(), piz.begin() + std::ptrdiff_t(pizBlock) + 8);
    Put32(out, pizBlock + 4, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  // The value bitmap's range (0 to 48: 49 bytes), the Huffman section's length, its
  // 20-byte header and its packed code table, whose last code (63, a long zero run) wants
  // a run length after the section's end.
  const std::vector<uint8_t> huffmanHead = {0, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The first four bytes are the bitmap's lowest and highest index as 16-bit numbers. Lowest 1
  // above highest 0 means that no bitmap bytes follow, so the section length comes next: 21, the
  // 20-byte header and one byte of code table.
  std::vector<uint8_t> tablePastSection = {1, 0, 0, 0, 21, 0, 0, 0};
  tablePastSection.insert(tablePastSection.end(), huffmanHead.begin(), huffmanHead.end());
  // 0xFC is 11111100 in binary. Its first six bits are the code 63, and the two bits left are too
  // few for the 8-bit run length that must follow.
  tablePastSection.push_back(0xFC);

  struct Case
  {
    // Appears in the expected message. A name that starts with "piz-" can also become a file name
    // further down, so it should contain nothing a path cannot hold.
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t code;
    const char* why;
  };
  const Case cases[] = {
      {"short block", shortBlock, TINYEXR_ERROR_INVALID_DATA, "block 0 is shorter than its pixels"},
      // The last tile is 1 x 1 pixel of 12 bytes.
      {"short tile", changed(last + 16, 11), TINYEXR_ERROR_INVALID_DATA, "tile 5 is shorter than its pixels"},
      {"tile past the end", changed(first + 16, uint32_t(tiled.size())), TINYEXR_ERROR_INVALID_DATA,
       "tile 0 runs past the file"},
      {"another tile's place", changed(first, 1), TINYEXR_ERROR_INVALID_DATA, "tile 0 is not the tile its table names"},
      {"a level below", changed(first + 8, 1), TINYEXR_ERROR_INVALID_DATA, "tile 0 is not the tile its table names"},
      {"offset past the end", changed(tableAt + 8, uint32_t(tiled.size())), TINYEXR_ERROR_INVALID_DATA,
       "tile 1 lies outside the file"},
      {"offset into the table", changed(tableAt + 8, uint32_t(tableAt)), TINYEXR_ERROR_INVALID_DATA,
       "tile 1 lies outside the file"},
      {"mip-mapped", mipmapped, TINYEXR_ERROR_UNSUPPORTED_FEATURE, "only single-level tiled EXR images are read"},
      {"piz-bitmap-past-the-block", pizWith({0, 0, 48, 0, 7, 7}), TINYEXR_ERROR_INVALID_DATA,
       "block 0's PIZ bitmap runs past the block"},
      {"piz-negative-huffman-length", pizWith({1, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF}), TINYEXR_ERROR_INVALID_DATA,
       "block 0's PIZ Huffman section runs past the block"},
      {"piz-huffman-header-cut", pizWith({1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}), TINYEXR_ERROR_INVALID_DATA,
       "block 0's PIZ Huffman section is shorter than its header"},
      {"piz-code-table-past-its-section", pizWith(tablePastSection), TINYEXR_ERROR_INVALID_DATA,
       "block 0's PIZ code table runs past its section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kmtest::GLogCapture legacy;
    Bitmap<uint8_t> b;
    // A buffer of exactly the file's size, so a read past the file is a read past the heap block.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
    std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    // Passing true asks for widened floats, but each of these files has to be refused before that
    // matters, with its own code and no buffer.
    EXPECT_EQ(KmImportEXRFromMemory(b, exact.get(), c.bytes.size(), true, c.name), c.code);
    EXPECT_EQ(b.data, nullptr);
    // Exactly one message is expected, naming the reason, so a file refused for some other fault
    // than the one planted in it fails here.
    EXPECT_EQ(legacy.Count(std::string("Error: TinyEXR: ") + c.why + " (" + c.name + ").\n"), 1u) << legacy.Text();
  }
  // KE_WRITE_EXR_FINDINGS=<folder> writes the PIZ blocks, kept inputs of the EXR fuzz target.
  if (const char* keep = std::getenv("KE_WRITE_EXR_FINDINGS"))
    for (const Case& c : cases)
      if (std::string(c.name).starts_with("piz-"))
        std::ofstream(std::string(keep) + "/" + c.name + ".exr", std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
  // Sound PIZ files still load: one stored raw, one of two blocks truly compressed.
  const std::vector<float> values = {0.25f, 0.5f, 0.75f, 1.0f, 1.5f};
  for (const auto& [w, h] : {std::pair{4, 2}, std::pair{64, 40}}) {
    SCOPED_TRACE(w);
    const std::vector<uint8_t> file =
        WriteEXR({"B", "G", "R"}, TINYEXR_PIXELTYPE_HALF, w, h, values, TINYEXR_COMPRESSIONTYPE_PIZ);
    const size_t block = ChunkAt(file, TableAt(file), 0);
    uint32_t length = 0;
    std::memcpy(&length, &file[block + 4], 4);
    // Three halves make 6 bytes per pixel and a PIZ block holds up to 32 lines. The 4 x 2 image
    // needs 48 bytes and is stored raw; the first block of 64 x 40 needs 12288 and must come out
    // smaller. This makes sure that both ways are really tested.
    EXPECT_EQ(length < uint32_t(w * std::min(h, 32) * 6), w > 4) << "stored raw or compressed";
    Bitmap<uint8_t> b;
    ASSERT_EQ(KmImportEXRFromMemory(b, file.data(), file.size(), true, "piz"), 0);
    EXPECT_EQ(b.height, h);
    float v = 0;
    std::memcpy(&v, b.data, 4);
    // R is channel 2, so WriteEXR stored 0.25 + 2 = 2.25. A half holds that exactly, which allows
    // a plain comparison.
    EXPECT_EQ(v, values[0] + 2) << "R of the first pixel";
    b.Create(0, 0, true, nullptr);
  }
  // The sky loader's road: the picture import refuses it with the reader's code.
  Bitmap<uint8_t> b;
  // The .exr name leads KmImportImage to the 8-bit import, which returns KmImportEXR's code
  // unchanged.
  EXPECT_EQ(KmImportImage(b, Write("sky.exr", shortBlock)), TINYEXR_ERROR_INVALID_DATA);
  EXPECT_EQ(b.data, nullptr);
}

} // namespace
