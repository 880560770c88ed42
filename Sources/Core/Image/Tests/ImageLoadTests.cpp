// The container readers on hand-made headers (valid, odd and hostile), the decoder's
// refusals and messages, and the savers' box fit and refusals.
#include "Core/Image/PixelFormatInfo.h"
#include "Core/Image/Image.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <unistd.h>

namespace {

using ke::Image;
using ke::PixelFormat;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

struct Dds
{
  uint32_t width = 4, height = 4, mips = 0, flags = 0x1007, pfFlags = 0x41, fourCC = 0, bits = 32;
  uint32_t masks[4] = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
  uint32_t caps = 0x1000, caps2 = 0;
  int dxgi = -1; // >= 0: the extended header with this format

  std::vector<uint8_t> Header() const
  {
    std::vector<uint8_t> b(dxgi >= 0 ? 148 : 128, 0);
    std::memcpy(b.data(), "DDS ", 4);
    Put32(b, 4, 124);
    Put32(b, 8, flags);
    Put32(b, 12, height);
    Put32(b, 16, width);
    Put32(b, 28, mips);
    Put32(b, 76, 32);
    Put32(b, 80, dxgi >= 0 ? 0x4 : pfFlags);
    Put32(b, 84, dxgi >= 0 ? 0x30315844 : fourCC);
    Put32(b, 88, bits);
    for (int i = 0; i < 4; ++i) Put32(b, 92 + 4 * i, masks[i]);
    Put32(b, 108, caps);
    Put32(b, 112, caps2);
    if (dxgi >= 0) Put32(b, 128, uint32_t(dxgi));
    return b;
  }
};

bool LoadBytes(Image& image, std::vector<uint8_t> bytes, bool dds)
{
  image.Clear();
  image.pixels = std::move(bytes);
  return dds ? image.LoadDDSFromMemory() : image.LoadPVRFromMemory(image.pixels.size() >= 4 && image.pixels[3] == 3);
}

TEST(ImageLoadDDS, LevelsRowsAndCubeMaps)
{
  // A 4 x 2 RGBA8888 file: the first row in the image is the file's first row.
  Dds d;
  d.height = 2;
  std::vector<uint8_t> file = d.Header();
  for (int i = 0; i < 32; ++i) file.push_back(uint8_t(i));
  Image image;
  ASSERT_TRUE(LoadBytes(image, file, true));
  EXPECT_EQ(image.format, PixelFormat::RGBA8888);
  ASSERT_EQ(image.levels.size(), 1u);
  EXPECT_EQ(image.levels[0].data, image.pixels.data() + 128);
  EXPECT_EQ(image.levels[0].data[0], 0);
  EXPECT_EQ(image.levels[0].size, 32u);

  // A count of 0 with the count flag set reads as one level.
  d.flags |= 0x20000;
  d.mips = 0;
  file = d.Header();
  file.resize(file.size() + 32);
  ASSERT_TRUE(LoadBytes(image, file, true));
  EXPECT_EQ(image.levels.size(), 1u);

  // The extended header: data after 148 bytes.
  Dds x;
  x.dxgi = 71; // BC1
  x.width = x.height = 8;
  file = x.Header();
  file.resize(148 + 32);
  ASSERT_TRUE(LoadBytes(image, file, true));
  EXPECT_EQ(image.format, PixelFormat::DXT1);
  EXPECT_EQ(image.levels[0].data, image.pixels.data() + 148);

  // A cube map with 3 levels: the file holds each face's chain in turn, the image each
  // level's six faces together.
  Dds c;
  c.width = c.height = 64;
  c.flags |= 0x20000;
  c.mips = 3;
  c.caps = 0x1008;
  c.caps2 = 0xFE00;
  file = c.Header();
  const uint32_t sizes[3] = {16384, 4096, 1024};
  for (int f = 0; f < 6; ++f)
    for (int l = 0; l < 3; ++l) file.insert(file.end(), sizes[l], uint8_t(f * 16 + l));
  ASSERT_TRUE(LoadBytes(image, file, true));
  EXPECT_TRUE(image.IsCubemap());
  ASSERT_EQ(image.levels.size(), 3u);
  const uint32_t expected[3] = {98304, 24576, 6144};
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(image.levels[l].size, expected[l]);
    for (int f = 0; f < 6; ++f) EXPECT_EQ(image.levels[l].data[f * sizes[l]], f * 16 + l) << l << " " << f;
  }
  EXPECT_EQ(image.levels[1].data, image.levels[0].data + 98304);
}

TEST(ImageLoadDDS, FormatsFromHeaders)
{
  const struct { Dds d; PixelFormat f; } cases[] = {
      {{.pfFlags = 0x4, .fourCC = 0x31545844}, PixelFormat::DXT1},
      {{.pfFlags = 0x5, .fourCC = 0x31545844}, PixelFormat::DXT1_with_ALPHA},
      {{.pfFlags = 0x4, .fourCC = 0x35545844}, PixelFormat::DXT5},
      {{.pfFlags = 0x4, .fourCC = 0x50435445}, PixelFormat::ETC2_RGBA_PUNCHTHROUGH_ALPHA},
      {{.pfFlags = 0x4, .fourCC = 0x20435441}, PixelFormat::ATC_RGB},
      {{.pfFlags = 0x41, .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}}, PixelFormat::BGRA8888},
      {{.pfFlags = 0x40, .bits = 24, .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0}}, PixelFormat::BGR888},
      {{.pfFlags = 0x40, .bits = 16, .masks = {0xF800, 0x07E0, 0x001F, 0}}, PixelFormat::RGB565},
      {{.pfFlags = 0x41, .bits = 16, .masks = {0xF800, 0x07C0, 0x003E, 0x0001}}, PixelFormat::RGBA5551},
      {{.pfFlags = 0x40, .bits = 16, .masks = {0x7C00, 0x03E0, 0x001F, 0}}, PixelFormat::Unknown},
      {{.dxgi = 29}, PixelFormat::SRGB888A8},
      {{.dxgi = 115}, PixelFormat::RGBA4444},
      {{.dxgi = 3}, PixelFormat::Unknown},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> h = c.d.Header();
    EXPECT_EQ(Image::PixelFormatFromDDSHeader(h.data(), h.size()), c.f) << ke::pixelformat::GetPixelFormatDescriptor(c.f).name;
  }
}

TEST(ImageLoadDDS, HostileHeadersAreRefused)
{
  ke::test::LogCapture log;
  Image image;
  auto refuse = [&](std::vector<uint8_t> file, const std::string& text) {
    log.Reset();
    EXPECT_FALSE(LoadBytes(image, std::move(file), true)) << text;
    EXPECT_FALSE(image.IsValid());
    EXPECT_TRUE(image.levels.empty());
    ASSERT_EQ(log.Texts().size(), 1u) << text;
    EXPECT_EQ(log.Texts()[0], text);
  };
  refuse(std::vector<uint8_t>(100, 0), "Image::LoadDDSFromMemory: 100 bytes are too few for a DDS header");
  Dds x;
  x.dxgi = 28;
  std::vector<uint8_t> shortExt = x.Header();
  shortExt.resize(140);
  refuse(shortExt, "Image::LoadDDSFromMemory: 140 bytes are too few for the extended DDS header");

  Dds wide;
  wide.width = 70000;
  refuse(wide.Header(), "Image::LoadDDSFromMemory: image size 70000 x 4 out of range (1..65536 per side)");
  // 65536 x 65536 RGBA would be 16 GiB: sized in 64 bits, it cannot wrap to a small number.
  Dds huge;
  huge.width = huge.height = 65536;
  refuse(huge.Header(), "Image::LoadDDSFromMemory: the levels need 17179869184 bytes after byte 128, the file holds 128");
  Dds many;
  many.flags |= 0x20000;
  many.mips = 0xFFFFFFFF;
  refuse(many.Header(), "Image::LoadDDSFromMemory: 4294967295 mip levels (at most 32)");
  // One byte short of the last level.
  Dds chain;
  chain.flags |= 0x20000;
  chain.mips = 3;
  std::vector<uint8_t> file = chain.Header();
  file.resize(128 + 64 + 16 + 4 - 1);
  refuse(file, "Image::LoadDDSFromMemory: the levels need 84 bytes after byte 128, the file holds 211");
  // A cube map's six chains must all be there.
  Dds cube;
  cube.caps = 0x1008;
  cube.caps2 = 0xFE00;
  file = cube.Header();
  file.resize(128 + 64 * 5);
  refuse(file, "Image::LoadDDSFromMemory: the levels need 384 bytes after byte 128, the file holds 448");
  Dds unknown;
  unknown.bits = 8;
  refuse(unknown.Header(), "Unsupported pixel format in DDS file");
}

std::vector<uint8_t> Pvr3(uint64_t pixelFormat, uint32_t w, uint32_t h, uint32_t mips, uint32_t meta,
                          uint32_t colourSpace = 0, uint32_t channelType = 0)
{
  std::vector<uint8_t> b(52, 0);
  Put32(b, 0, 0x03525650);
  Put32(b, 8, uint32_t(pixelFormat));
  Put32(b, 12, uint32_t(pixelFormat >> 32));
  Put32(b, 16, colourSpace);
  Put32(b, 20, channelType);
  Put32(b, 24, h);
  Put32(b, 28, w);
  Put32(b, 44, mips);
  Put32(b, 48, meta);
  return b;
}

std::vector<uint8_t> Pvr2(uint32_t w, uint32_t h, uint32_t mips, uint32_t flags)
{
  std::vector<uint8_t> b(52, 0);
  Put32(b, 0, 52);
  Put32(b, 4, h);
  Put32(b, 8, w);
  Put32(b, 12, mips);
  Put32(b, 16, flags);
  Put32(b, 44, 0x21525650);
  return b;
}

constexpr uint64_t kRGBA8 = 0x61626772ull | 0x08080808ull << 32; // "rgba", 8 bits each

TEST(ImageLoadPVR, Versions3And2)
{
  Image image;
  std::vector<uint8_t> file = Pvr3(kRGBA8, 2, 2, 1, 8);
  file.resize(52 + 8 + 16, 7);
  ASSERT_TRUE(LoadBytes(image, file, false));
  EXPECT_EQ(image.format, PixelFormat::RGBA8888);
  EXPECT_EQ(image.levels[0].data, image.pixels.data() + 60); // after the metadata
  EXPECT_EQ(Image::PixelFormatFromPVR3Header(Pvr3(kRGBA8, 1, 1, 1, 0, 1).data()), PixelFormat::SRGB888A8);
  EXPECT_EQ(Image::PixelFormatFromPVR3Header(Pvr3(0x00000072ull | 0x10ull << 32, 1, 1, 1, 0, 0, 12).data()),
            PixelFormat::R16f);
  EXPECT_EQ(Image::PixelFormatFromPVR3Header(Pvr3(0x00626772ull | 0x101010ull << 32, 1, 1, 1, 0, 0, 6).data()),
            PixelFormat::RGB16U);
  EXPECT_EQ(Image::PixelFormatFromPVR3Header(Pvr3(3, 1, 1, 1, 0).data()), PixelFormat::PVRTC4_RGBA);
  EXPECT_EQ(Image::PixelFormatFromPVR3Header(Pvr3(0x61726762ull | 0x08080808ull << 32, 1, 1, 1, 0).data()),
            PixelFormat::BGRA8888);

  // A count of 0 gives one level, as in DDS files, not a valid image without levels.
  file = Pvr3(kRGBA8, 2, 2, 0, 0);
  file.resize(52 + 16);
  ASSERT_TRUE(LoadBytes(image, file, false));
  EXPECT_EQ(image.levels.size(), 1u);

  // Legacy header, flags 0x8119: PVRTC4 with alpha, count + 1 levels of whole blocks.
  file = Pvr2(8, 8, 2, 0x8119);
  file.resize(52 + 32 + 8 + 8);
  ASSERT_TRUE(LoadBytes(image, file, false));
  EXPECT_EQ(image.format, PixelFormat::PVRTC4_RGBA);
  ASSERT_EQ(image.levels.size(), 3u);
  EXPECT_EQ(image.levels[0].size, 32u);
  EXPECT_EQ(image.levels[2].size, 8u); // a 2 x 2 level is one block
  EXPECT_FALSE(image.IsCubemap());
  EXPECT_EQ(Image::DetectContainerFormat(file.data(), file.size()), Image::ContainerKind::PVR2);
  EXPECT_EQ(Image::DetectContainerFormat(file.data(), 47), Image::ContainerKind::Other);
}

TEST(ImageLoadPVR, HostileHeadersAreRefused)
{
  ke::test::LogCapture log;
  Image image;
  auto refuse = [&](std::vector<uint8_t> file, const std::string& text) {
    log.Reset();
    EXPECT_FALSE(LoadBytes(image, std::move(file), false)) << text;
    EXPECT_TRUE(image.levels.empty());
    ASSERT_EQ(log.Texts().size(), 1u) << text;
    EXPECT_EQ(log.Texts()[0], text);
  };
  refuse(std::vector<uint8_t>{0x50, 0x56, 0x52, 0x03, 0, 0}, "Image::LoadPVRFromMemory: 6 bytes are too few for a PVR header");
  refuse(Pvr3(kRGBA8, 2, 2, 1, 0xFFFFFFFF),
         "Image::LoadPVRFromMemory: the levels need 16 bytes after byte 4294967347, the file holds 52");
  refuse(Pvr3(kRGBA8, 0x10000000, 0x10000000, 1, 0),
         "Image::LoadPVRFromMemory: image size 268435456 x 268435456 out of range (1..65536 per side)");
  refuse(Pvr2(4, 4, 0xFFFFFFFF, 0x8119), "Image::LoadPVRFromMemory: 4294967296 mip levels (at most 32)");
  refuse(Pvr3(0x00000078ull | 0x08ull << 32, 2, 2, 1, 0), "Unsupported pixel format in PVR3 file");
  refuse(Pvr2(4, 4, 0, 0x00FF), "Unsupported pixel format in PVR file");
}

class TempFiles : public ::testing::Test
{
protected:
  void SetUp() override
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ke-imgload-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    mDir = tmpl;
  }
  void TearDown() override
  {
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
  {
    const std::string path = mDir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  std::string mDir;
};

std::vector<uint8_t> PngOf(uint32_t w, uint32_t h, PixelFormat f)
{
  std::vector<uint8_t> bytes(uint64_t(w) * h * (f == PixelFormat::RGB888 ? 3 : 4));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + 7);
  std::vector<uint8_t> png;
  EXPECT_TRUE(Image(Vec2ui(w, h), bytes.data(), uint32_t(bytes.size()), f).SaveAsPNG(0, 0, png));
  return png;
}

// A PNG signature and header chunk that claim a size (the decoder never gets that far).
std::vector<uint8_t> PngHeader(uint32_t w, uint32_t h, uint8_t depth)
{
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  for (uint8_t v : {depth, uint8_t(6), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0)})
    b.push_back(v);
  b.resize(b.size() + 64, 0);
  return b;
}

TEST_F(TempFiles, FilesAndMemoryFailures)
{
  ke::test::LogCapture log;
  Image image;
  const std::string missing = mDir + "/missing.png";
  EXPECT_FALSE(image.LoadFromFile(ke::FilePath(missing)));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Image file '" + missing + "' cannot be loaded, failed to open file."});
  log.Reset();
  const std::string empty = Write("empty.png", {});
  EXPECT_FALSE(image.LoadFromFile(ke::FilePath(empty)));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Image file '" + empty +
                                                  "' of size 0 bytes cannot be loaded, invalid data or locked"});
  // A TIFF signature over nothing: libtiff refuses the file, the image stays invalid.
  log.Reset();
  EXPECT_FALSE(image.LoadFromFile(ke::FilePath(Write("bad.tif", {'I', 'I', 42, 0, 9, 9, 9, 9}))));
  EXPECT_FALSE(image.IsValid());

  // A DDS file given to the memory loader is named, as are OpenEXR and KTX.
  const struct { std::vector<uint8_t> bytes; const char* name; } named[] = {
      {{0x76, 0x2F, 0x31, 0x01, 0, 0, 0, 0}, "OpenEXR"},
      {{0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB, 0, 0, 0, 0}, "KTX2"},
      {{0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, 0, 0, 0, 0}, "KTX"},
      {{'D', 'D', 'S', ' ', 0, 0, 0, 0}, "DDS"},
  };
  for (const auto& n : named) {
    log.Reset();
    Image m;
    EXPECT_FALSE(m.LoadFromMemory(n.bytes.data(), uint32_t(n.bytes.size()), 0));
    ASSERT_EQ(log.Texts().size(), 1u);
    EXPECT_EQ(log.Texts()[0], std::string(n.name) +
                                  " image skipped: this format is not supported by the built-in image loader "
                                  "(stb_image). Convert the texture to PNG/JPG/HDR, or route it through KmImportEXR "
                                  "for .exr.");
  }
  log.Reset();
  const std::vector<uint8_t> junk(40, 0x5A);
  EXPECT_FALSE(Image().LoadFromMemory(junk.data(), uint32_t(junk.size()), 0));
  ASSERT_EQ(log.Texts().size(), 1u);
  EXPECT_EQ(log.Texts()[0].rfind("Failed to load image from memory due to: ", 0), 0u);

  // Sizes a header claims are refused before anything is reserved for them: a side
  // over the cap, and 12000 x 12000 RGBA of 16 bits (1.07 GB), which the decoder itself
  // would accept.
  for (auto [w, h, depth] : {std::tuple<uint32_t, uint32_t, uint8_t>{100000, 4, 8}, {12000, 12000, 16}}) {
    log.Reset();
    const std::vector<uint8_t> png = PngHeader(w, h, depth);
    EXPECT_FALSE(Image().LoadFromMemory(png.data(), uint32_t(png.size()), 0));
    ASSERT_EQ(log.Texts().size(), 1u);
    EXPECT_NE(log.Texts()[0].find("out of range"), std::string::npos) << log.Texts()[0];
  }
  // A TGA header (no signature: the ".tga" path) claiming 20000 x 20000 x 4 bytes.
  std::vector<uint8_t> tga(18 + 64, 0);
  tga[2] = 2;
  tga[12] = uint8_t(20000 & 0xFF), tga[13] = uint8_t(20000 >> 8), tga[14] = tga[12], tga[15] = tga[13];
  tga[16] = 32;
  EXPECT_FALSE(image.LoadFromFile(ke::FilePath(Write("huge.tga", tga))));
  EXPECT_FALSE(image.IsValid());

  log.Reset();
  const std::vector<uint8_t> webp = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 1, 2, 3};
  EXPECT_FALSE(Image().LoadFromMemory(webp.data(), uint32_t(webp.size()), 0));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Failed to load WebP image: corrupt or truncated header"});
}

// Tiny files whose headers claim up to 1 GiB of pixels. Each must be refused from its
// header, before anything is reserved for the pixels.
struct Bomb
{
  const char* name; // the file name: TGA is chosen by its extension
  std::vector<uint8_t> bytes;
  const char* refusal; // in the one log line
};

void PutLE(std::vector<uint8_t>& b, uint64_t v, int n)
{
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutBE(std::vector<uint8_t>& b, uint64_t v, int n)
{
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> TgaHeader(uint8_t type, uint16_t w, uint16_t h, uint8_t bits)
{
  std::vector<uint8_t> b = {0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutLE(b, w, 2);
  PutLE(b, h, 2);
  b.push_back(bits);
  b.push_back(bits == 32 ? 8 : 0);
  return b;
}

// One strip of `data` after a nine-entry directory; the total is 122 + data bytes.
std::vector<uint8_t> Tiff(uint32_t w, uint32_t h, uint16_t bits, uint16_t compression, uint16_t photometric,
                          std::vector<uint8_t> data)
{
  std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const uint32_t dataAt = 8 + 2 + 9 * 12 + 4;
  const struct { uint16_t tag, type; uint32_t value; } entries[] = {
      {256, 4, w},        {257, 4, h},      {258, 3, bits},         {259, 3, compression}, {262, 3, photometric},
      {273, 4, dataAt},   {277, 3, 1},      {278, 4, h},            {279, 4, uint32_t(data.size())}};
  PutLE(b, 9, 2);
  for (const auto& e : entries) {
    PutLE(b, e.tag, 2);
    PutLE(b, e.type, 2);
    PutLE(b, 1, 4);
    PutLE(b, e.value, 4);
  }
  PutLE(b, 0, 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::vector<uint8_t> Text(const std::string& header, size_t tail)
{
  std::vector<uint8_t> b(header.begin(), header.end());
  b.resize(b.size() + tail, 0x41);
  return b;
}

std::vector<Bomb> Bombs()
{
  std::vector<Bomb> bombs;
  bombs.push_back({"tga-18-bytes-claim-16384x16384.tga", TgaHeader(2, 16384, 16384, 32),
                   "needs 1073741824 bytes of pixels, the file holds 18"});
  std::vector<uint8_t> rle = TgaHeader(10, 16384, 16384, 32);
  rle.insert(rle.end(), {0xFF, 1, 2, 3, 4});
  bombs.push_back({"tga-rle-23-bytes-claim-16384x16384.tga", rle,
                   "TGA (RLE) of 16384 x 16384 would decode to 1073741824 bytes from 23"});
  bombs.push_back({"tiff-158-bytes-claim-32768x32768.tif", Tiff(32768, 32768, 8, 1, 1, std::vector<uint8_t>(36, 0)),
                   "needs 1073741824 bytes of pixels, the file holds 158"});
  bombs.push_back({"tiff-fax-150-bytes-claim-27000x27000.tif",
                   Tiff(27000, 27000, 1, 4, 0, std::vector<uint8_t>(28, 0x55)),
                   "TIFF (compressed) of 27000 x 27000 would decode to 729000000 bytes from 150"});

  std::vector<uint8_t> bmp = {'B', 'M'};
  PutLE(bmp, 54, 4);
  PutLE(bmp, 0, 4);
  PutLE(bmp, 54, 4);
  PutLE(bmp, 40, 4);
  PutLE(bmp, 16384, 4);
  PutLE(bmp, 16384, 4);
  PutLE(bmp, 1, 2);
  PutLE(bmp, 32, 2);
  bmp.resize(54, 0);
  bombs.push_back({"bmp-54-bytes-claim-16384x16384.bmp", bmp, "needs 1073741824 bytes of pixels, the file holds 54"});
  bombs.push_back({"ppm-23-bytes-claim-16384x16384.ppm", Text("P6\n16384 16384\n255\n", 4),
                   "needs 805306368 bytes of pixels, the file holds 23"});
  bombs.push_back({"pgm16-25-bytes-claim-16384x16384.pgm", Text("P5\n16384 16384\n65535\n", 4),
                   "needs 536870912 bytes of pixels, the file holds 25"});

  bombs.push_back({"png-97-bytes-claim-16384x16384.png", PngHeader(16384, 16384, 8),
                   "PNG of 16384 x 16384 would decode to 1073741824 bytes"});
  // A 1 x 1 frame on a 16384 x 16384 screen: the decoder composes the whole screen.
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
  PutLE(gif, 16384, 2);
  PutLE(gif, 16384, 2);
  gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, ';'});
  bombs.push_back({"gif-1x1-frame-on-16384x16384-screen.gif", gif,
                   "GIF of 16384 x 16384 would decode to 1073741824 bytes"});
  std::vector<uint8_t> jpg = {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8};
  PutBE(jpg, 16384, 2);
  PutBE(jpg, 16384, 2);
  jpg.insert(jpg.end(), {3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0, 0xFF, 0xD9});
  bombs.push_back({"jpeg-23-bytes-claim-16384x16384.jpg", jpg,
                   "JPEG of 16384 x 16384 would decode to 805306368 bytes"});
  // Lengths inside the data that the decoder trusts: a PNG chunk longer than the file (the
  // decoder grew its buffer to 2 GiB for it) and a Huffman table of more than 256 codes
  // (it wrote past its size table).
  std::vector<uint8_t> idat = PngHeader(1, 1, 8);
  idat.resize(33);
  PutBE(idat, 0x7F00001A, 4);
  idat.insert(idat.end(), {'I', 'D', 'A', 'T'});
  idat.resize(83, 0);
  bombs.push_back({"png-83-bytes-idat-claims-2130706458.png", idat,
                   "PNG chunk at 33 says 2130706458 bytes, the file holds 38 after it"});
  std::vector<uint8_t> dht = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0, 0xFF, 0xC4};
  PutBE(dht, 2 + 17 + 300, 2);
  dht.push_back(0x00);
  for (int i = 1; i <= 16; ++i) dht.push_back(i == 15 ? 45 : i == 16 ? 255 : 0);
  dht.resize(dht.size() + 300, 0);
  dht.insert(dht.end(), {0xFF, 0xD9});
  bombs.push_back({"jpeg-huffman-table-of-300-codes.jpg", dht, "JPEG Huffman table at 19 lists 300 codes, at most 256 exist"});
  std::vector<uint8_t> psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3};
  PutBE(psd, 16384, 4);
  PutBE(psd, 16384, 4);
  psd.insert(psd.end(), {0, 8, 0, 3});
  psd.resize(psd.size() + 12 + 2 + 4, 0);
  bombs.push_back({"psd-44-bytes-claim-16384x16384.psd", psd, "PSD of 16384 x 16384 would decode to 1073741824 bytes"});
  bombs.push_back({"hdr-59-bytes-claim-8192x8192.hdr",
                   Text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8192 +X 8192\n", 8),
                   "HDR of 8192 x 8192 would decode to 805306368 bytes"});
  // A lossless WebP header (VP8L) of 16384 x 16384 with alpha.
  std::vector<uint8_t> webp = {'R', 'I', 'F', 'F', 26, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 14, 0, 0, 0,
                               0x2F, 0xFF, 0xFF, 0xFF, 0x1F};
  webp.resize(webp.size() + 9, 0);
  bombs.push_back({"webp-34-bytes-claim-16384x16384.webp", webp,
                   "WebP of 16384 x 16384 would decode to 1073741824 bytes from 34"});
  return bombs;
}

TEST_F(TempFiles, DecompressionBombsAreRefusedFromTheirHeaders)
{
  ke::test::LogCapture log;
  // KE_WRITE_IMAGE_BOMBS=<folder> writes the files, the image fuzz target's kept inputs.
  if (const char* keep = std::getenv("KE_WRITE_IMAGE_BOMBS"))
    for (const Bomb& bomb : Bombs())
      std::ofstream(std::string(keep) + "/" + bomb.name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bomb.bytes.data()), std::streamsize(bomb.bytes.size()));
  for (const Bomb& bomb : Bombs()) {
    SCOPED_TRACE(bomb.name);
    log.Reset();
    Image image;
    EXPECT_FALSE(image.LoadFromFile(ke::FilePath(Write(bomb.name, bomb.bytes))));
    EXPECT_FALSE(image.IsValid());
    EXPECT_TRUE(image.levels.empty());
    EXPECT_TRUE(image.pixels.empty());
    ASSERT_EQ(log.Texts().size(), 1u);
    EXPECT_NE(log.Texts()[0].find(bomb.refusal), std::string::npos) << log.Texts()[0];
    EXPECT_EQ(log.Lines()[0].level, spdlog::level::err);
    // The memory path (all but TIFF) applies the same rule, whatever channel count is asked.
    if (std::string(bomb.name).ends_with(".tif")) continue;
    for (uint32_t channels : {0u, 4u}) {
      log.Reset();
      EXPECT_FALSE(Image().LoadFromMemory(bomb.bytes.data(), uint32_t(bomb.bytes.size()), channels));
      ASSERT_EQ(log.Texts().size(), 1u);
      if (channels == 0) {
        EXPECT_NE(log.Texts()[0].find(bomb.refusal), std::string::npos) << log.Texts()[0];
      }
    }
  }
}

// Hand-made JPEG segments for the structure walks: a 5 x 5 grey baseline picture whose one
// 8 x 8 block is coded in two bits (DC difference 0, end of block), and its parts.
using Bytes = std::vector<uint8_t>;
Bytes Cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Segment(uint8_t marker, const Bytes& body)
{
  Bytes b = {0xFF, marker, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// One table of `counts` codes per length (1 to 16) and `values` values after them.
Bytes Table(uint8_t classAndId, std::vector<uint8_t> counts, size_t values)
{
  counts.resize(16, 0);
  Bytes b = {classAndId};
  b.insert(b.end(), counts.begin(), counts.end());
  b.resize(b.size() + values, 0);
  return b;
}
const Bytes kSoi = {0xFF, 0xD8}, kEoi = {0xFF, 0xD9};
const Bytes kDqt = Segment(0xDB, Cat({{0}, Bytes(64, 1)}));
Bytes Frame(uint8_t marker) { return Segment(marker, {8, 0, 5, 0, 5, 1, 1, 0x11, 0}); }
const Bytes kDcTable = Segment(0xC4, Table(0x00, {1}, 1)), kAcTable = Segment(0xC4, Table(0x10, {1}, 1));
// One component with its DC and AC table ids, spectral range and successive approximation.
Bytes Scan(uint8_t tables, uint8_t start, uint8_t end, uint8_t approximation)
{
  return Cat({Segment(0xDA, {1, 1, tables, start, end, approximation}), {0x00}});
}
const Bytes kBaselineScan = Scan(0x00, 0, 63, 0);

// Lengths and references inside the data that the decoder trusts, found before it reads a
// byte, on each route (the header query reads the tables before the frame too).
TEST_F(TempFiles, HostileStructuresAreRefusedBeforeTheDecoderReadsThem)
{
  const Bytes table300 = Segment(0xC4, Table(0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 45, 255}, 300));
  Bytes cutIdat = PngHeader(1, 1, 8);
  cutIdat.resize(33);
  cutIdat.insert(cutIdat.end(), {0x7F, 0, 0, 0x1A, 'I', 'D', 'A', 'T'});
  const struct
  {
    const char* name;
    Bytes bytes;
    const char* refusal; // null: the picture loads
  } cases[] = {
      {"jpeg-baseline-5x5.jpg", Cat({kSoi, kDqt, Frame(0xC0), kDcTable, kAcTable, kBaselineScan, kEoi}), nullptr},
      // A progressive DC scan uses no AC table, and its refinement no table at all.
      {"jpeg-progressive-dc-only.jpg",
       Cat({kSoi, kDqt, Frame(0xC2), kDcTable, Scan(0x00, 0, 0, 0x01), Scan(0x33, 0, 0, 0x10), kEoi}), nullptr},
      {"jpeg-scan-uses-undefined-ac-table.jpg", Cat({kSoi, kDqt, Frame(0xC0), kDcTable, kBaselineScan, kEoi}),
       "JPEG scan at 106 uses AC Huffman table 0, which no table before it defines"},
      {"jpeg-scan-uses-undefined-dc-table.jpg", Cat({kSoi, kDqt, Frame(0xC0), kAcTable, kBaselineScan, kEoi}),
       "JPEG scan at 106 uses DC Huffman table 0, which no table before it defines"},
      {"jpeg-scan-uses-dc-table-1.jpg",
       Cat({kSoi, kDqt, Frame(0xC0), kDcTable, kAcTable, Scan(0x10, 0, 63, 0), kEoi}),
       "JPEG scan at 128 uses DC Huffman table 1, which no table before it defines"},
      {"jpeg-progressive-ac-scan-without-table.jpg",
       Cat({kSoi, kDqt, Frame(0xC2), kDcTable, Scan(0x00, 0, 0, 0), Scan(0x00, 1, 63, 0), kEoi}),
       "JPEG scan at 117 uses AC Huffman table 0, which no table before it defines"},
      // Tables of more than 256 codes before the frame, which the header query reads.
      {"jpeg-510-codes-before-the-frame.jpg",
       Cat({kSoi, Segment(0xC4, Table(0x00, {255, 255}, 510)), Frame(0xC0), kEoi}),
       "JPEG Huffman table at 6 lists 510 codes, at most 256 exist"},
      {"jpeg-300-codes-after-padding.jpg", Cat({kSoi, kDqt, {0x00}, table300, Frame(0xC0), kEoi}),
       "JPEG Huffman table at 76 lists 300 codes, at most 256 exist"},
      {"jpeg-300-codes-after-fill-bytes.jpg", Cat({{0xFF, 0xFF}, kSoi, table300, Frame(0xC0), kEoi}),
       "JPEG Huffman table at 8 lists 300 codes, at most 256 exist"},
      // The decoder reads a DHT table by table, past the segment's stated end and the file's.
      {"jpeg-dht-cut-by-the-file.jpg", Cat({kSoi, {0xFF, 0xC4, 0xFF, 0xFF, 0x00}, Bytes(16, 0xFF)}),
       "JPEG Huffman table at 6 lists 4080 codes, at most 256 exist"},
      {"jpeg-table-header-past-the-dht.jpg",
       Cat({kSoi, Segment(0xC4, Cat({Table(0x00, {1}, 1), {0x01}})), Bytes(16, 0x20), Frame(0xC0), kEoi}),
       "JPEG Huffman table at 24 lists 512 codes, at most 256 exist"},
      {"png-chunk-header-cut-before-its-check.png", cutIdat,
       "PNG chunk at 33 says 2130706458 bytes, the file holds 0 after it"},
  };
  ke::test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t channels : {0u, 1u}) {
      log.Reset();
      Image image;
      EXPECT_EQ(image.LoadFromMemory(c.bytes.data(), uint32_t(c.bytes.size()), channels), c.refusal == nullptr);
      if (!c.refusal) {
        if (image.levels.size() != 1u) continue;
        EXPECT_EQ(image.levels[0].width, 5u);
        EXPECT_EQ(image.pixels[0], 128) << "a DC difference of 0 is mid grey";
        EXPECT_TRUE(log.Texts().empty());
        continue;
      }
      EXPECT_TRUE(image.pixels.empty());
      EXPECT_EQ(log.Texts(), std::vector<std::string>{std::string("Image::LoadFromMemory: ") + c.refusal});
    }
    log.Reset();
    Vec2ui size;
    PixelFormat format;
    EXPECT_EQ(Image::ReadInfoFromMemory(c.bytes.data(), int32_t(c.bytes.size()), size, format), c.refusal == nullptr);
    if (c.refusal) {
      EXPECT_EQ(log.Texts(), std::vector<std::string>{std::string("Image::ReadInfoFromMemory: ") + c.refusal});
    }
  }
  // KE_WRITE_IMAGE_BOMBS=<folder> writes the refused files too, for the fuzz target.
  if (const char* keep = std::getenv("KE_WRITE_IMAGE_BOMBS"))
    for (const auto& c : cases)
      if (c.refusal)
        std::ofstream(std::string(keep) + "/" + c.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
}

TEST_F(TempFiles, DesiredChannelsAndRowOrder)
{
  const std::vector<uint8_t> png = PngOf(3, 2, PixelFormat::RGBA8888);
  Image rgba(png.data(), uint32_t(png.size()), 0);
  EXPECT_EQ(rgba.format, PixelFormat::RGBA8888);
  Image rgb;
  ASSERT_TRUE(rgb.LoadFromMemory(png.data(), uint32_t(png.size()), 3));
  EXPECT_EQ(rgb.format, PixelFormat::RGB888);
  EXPECT_EQ(rgb.pixels[3], rgba.pixels[4]);
  Image odd;
  ASSERT_TRUE(odd.LoadFromMemory(png.data(), uint32_t(png.size()), 7)); // counts as 0
  EXPECT_EQ(odd.format, PixelFormat::RGBA8888);
  Image grey;
  ASSERT_TRUE(grey.LoadFromMemory(png.data(), uint32_t(png.size()), 1));
  EXPECT_EQ(grey.format, PixelFormat::A8);
  EXPECT_EQ(grey.levels[0].size, 6u);

  // A second load replaces the first (no level left pointing into a freed buffer), also
  // when the file bytes are the image's own.
  ASSERT_TRUE(grey.LoadFromMemory(png.data(), uint32_t(png.size()), 0));
  ASSERT_EQ(grey.levels.size(), 1u);
  EXPECT_EQ(grey.levels[0].data, grey.pixels.data());
  Image own;
  own.pixels = png;
  ASSERT_TRUE(own.LoadFromMemory(own.pixels.data(), uint32_t(own.pixels.size()), 0));
  EXPECT_EQ(own.pixels, rgba.pixels);

  // Saved and loaded again, an image is the same: both directions flip.
  std::vector<uint8_t> made(24);
  for (size_t i = 0; i < made.size(); ++i) made[i] = uint8_t(i * 31 + 7);
  EXPECT_EQ(rgba.pixels, made);

  // The flip is the image loader's alone: stb read directly on this thread afterwards
  // gives the file's own row order, top row first.
  int w = 0, h = 0, n = 0;
  stbi_uc* direct = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 4);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(std::memcmp(direct, rgba.pixels.data() + 12, 12), 0) << "the file's top row first";
  stbi_image_free(direct);
}

// Found by the fuzz driver: a 16-bit PPM decoded to another channel count.
TEST(ImageLoadMemory, SixteenBitChannelCounts)
{
  std::string text = "P6\n2 1\n65535\n";
  std::vector<uint8_t> ppm(text.begin(), text.end());
  for (uint16_t v : {0x1000, 0x2000, 0x3000, 0xFFFF, 0x0000, 0x8000}) ppm.push_back(uint8_t(v >> 8)), ppm.push_back(uint8_t(v));
  Image grey;
  ASSERT_TRUE(grey.LoadFromMemory(ppm.data(), uint32_t(ppm.size()), 1));
  EXPECT_EQ(grey.format, PixelFormat::UInt16);
  ASSERT_EQ(grey.levels[0].size, 4u);
  auto word = [](const Image& im, size_t i) { return uint32_t(im.pixels[2 * i]) | uint32_t(im.pixels[2 * i + 1]) << 8; };
  EXPECT_EQ(word(grey, 0), (0x1000u * 77 + 0x2000u * 150 + 0x3000u * 29) >> 8);
  EXPECT_EQ(word(grey, 1), (0xFFFFu * 77 + 0x8000u * 29) >> 8);
  Image rgba;
  ASSERT_TRUE(rgba.LoadFromMemory(ppm.data(), uint32_t(ppm.size()), 4));
  EXPECT_EQ(rgba.format, PixelFormat::RGBA16U);
  ASSERT_EQ(rgba.levels[0].size, 16u);
  EXPECT_EQ(word(rgba, 0), 0x1000u);
  EXPECT_EQ(word(rgba, 3), 0xFFFFu);
  EXPECT_EQ(word(rgba, 4), 0xFFFFu);
  Image rgb;
  ASSERT_TRUE(rgb.LoadFromMemory(ppm.data(), uint32_t(ppm.size()), 3));
  EXPECT_EQ(rgb.format, PixelFormat::RGB16U);
  EXPECT_EQ(word(rgb, 5), 0x8000u);
}

TEST(ImageSave, BoxFitQualityAndRefusals)
{
  auto sizeOf = [](const std::vector<uint8_t>& file, size_t from = 0) {
    Vec2ui size;
    PixelFormat f;
    EXPECT_TRUE(Image::ReadInfoFromMemory(file.data() + from, int32_t(file.size() - from), size, f));
    return size;
  };
  std::vector<uint8_t> out;
  ASSERT_TRUE(Image(Vec2ui(1920, 1080), PixelFormat::RGBA8888).SaveAsPNG(256, 256, out));
  EXPECT_EQ(sizeOf(out), Vec2ui(256, 144));
  out.clear();
  ASSERT_TRUE(Image(Vec2ui(100, 50), PixelFormat::RGB888).SaveAsJPG(1000, 1000, out, 92));
  EXPECT_EQ(sizeOf(out), Vec2ui(100, 50));
  out.clear();
  ASSERT_TRUE(Image(Vec2ui(4000, 10), PixelFormat::RGB888).SaveAsPNG(100, 0, out));
  EXPECT_EQ(sizeOf(out), Vec2ui(100, 1));
  out.clear();
  ASSERT_TRUE(Image(Vec2ui(10, 4000), PixelFormat::RGB888).SaveAsPNG(0, 100, out));
  EXPECT_EQ(sizeOf(out), Vec2ui(1, 100));

  std::vector<uint8_t> q0, q1, q150, q100;
  Image photo(Vec2ui(16, 16), PixelFormat::RGB888);
  for (size_t i = 0; i < photo.pixels.size(); ++i) photo.pixels[i] = uint8_t(i * 13);
  ASSERT_TRUE(photo.SaveAsJPG(0, 0, q0, 0));
  ASSERT_TRUE(photo.SaveAsJPG(0, 0, q1, 1));
  ASSERT_TRUE(photo.SaveAsJPG(0, 0, q150, 150));
  ASSERT_TRUE(photo.SaveAsJPG(0, 0, q100, 100));
  EXPECT_EQ(q0, q1);
  EXPECT_EQ(q150, q100);
  EXPECT_NE(q1, q100);

  // Two saves into one array: both files, one after the other.
  std::vector<uint8_t> both;
  ASSERT_TRUE(photo.SaveAsPNG(0, 0, both));
  const size_t first = both.size();
  ASSERT_TRUE(photo.SaveAsPNG(8, 8, both));
  EXPECT_EQ(sizeOf(both), Vec2ui(16, 16));
  EXPECT_EQ(sizeOf(both, first), Vec2ui(8, 8));

  ke::test::LogCapture log;
  std::vector<uint8_t> none;
  EXPECT_FALSE(Image().SaveAsPNG(0, 0, none));
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_FALSE(Image(Vec2ui(2, 2), PixelFormat::RGBA16U).SaveAsPNG(0, 0, none));
  EXPECT_FALSE(Image(Vec2ui(2, 2), PixelFormat::BGRA8888).SaveAsJPG(0, 0, none, 90));
  Image released(Vec2ui(2, 2), PixelFormat::RGB888);
  released.ReleasePixelData();
  EXPECT_FALSE(released.SaveAsJPG(0, 0, none, 90));
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                             "Image::SaveAsPNG - Image must be in RGB888 or RGBA8888 format to save as PNG",
                             "Image::SaveAsJPG - Image must be in RGB888 or RGBA8888 format to save as JPG",
                             "Image::SaveAsJPG - Image has no data to save as JPG"}));
  EXPECT_TRUE(none.empty());

  // JPEG holds 16-bit sides; PNG does not.
  log.Reset();
  const Image wide(Vec2ui(70000, 1), PixelFormat::RGB888);
  EXPECT_FALSE(wide.SaveAsJPG(0, 0, none, 90));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Image::SaveAsJPG - level 0 (70000 x 1, 210000 bytes) cannot be "
                                                  "encoded as JPG"});
  EXPECT_TRUE(wide.SaveAsPNG(0, 0, none));
  EXPECT_EQ(sizeOf(none), Vec2ui(70000, 1));
}

TEST(ImageSave, ContainerImagesEncodeLevelZero)
{
  // An image read from a DDS file holds the whole file, header first: the saver
  // encodes level 0's pixels, not the header.
  Dds d;
  d.width = 3;
  d.height = 2;
  std::vector<uint8_t> file = d.Header();
  for (int i = 0; i < 24; ++i) file.push_back(uint8_t(10 * i + 1));
  Image dds;
  ASSERT_TRUE(LoadBytes(dds, file, true));
  std::vector<uint8_t> png;
  ASSERT_TRUE(dds.SaveAsPNG(0, 0, png));
  Image back(png.data(), uint32_t(png.size()), 0);
  ASSERT_EQ(back.format, PixelFormat::RGBA8888);
  EXPECT_EQ(back.pixels, std::vector<uint8_t>(file.begin() + 128, file.end()));
}

} // namespace
