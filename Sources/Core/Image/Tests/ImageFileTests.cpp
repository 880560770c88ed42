// Round trips against independent tools: Pillow (through image_tool.py) and ImageMagick
// write the files we load, and Pillow reads the files we save, compared pixel by pixel
// within each format's tolerance. Skipped where a tool is missing.
#include "Core/Image/Image.h"

#include "Core/System/SystemServices.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using ke::Image;
using ke::PixelFormat;
namespace fs = std::filesystem;

// Both interpreters are named by absolute path, so PATH plays no part in finding them and
// fs::exists below can test the very file that gets run.
const std::string kPython = "/usr/bin/python3";
const std::string kConvert = "/usr/bin/convert";
// KE_SOURCE_ROOT has to come from the build as a string; the script is run from the source tree.
const std::string kTool = std::string(KE_SOURCE_ROOT) + "/Sources/Core/Image/Tests/image_tool.py";

// The static is initialised on the first call, so Python starts at most once per test process. The
// exists check comes first and short-circuits: with no interpreter there, no process is started.
bool HavePil()
{
  static const bool ok = fs::exists(kPython) && ke::system::RunProcessAndWait({kPython, "-c", "import PIL"}) == 0;
  return ok;
}
bool HaveMagick()
{
  static const bool ok = fs::exists(kConvert);
  return ok;
}

// A file that cannot be opened gives an empty vector, not an error, so it shows up later as a size
// or pixel mismatch in the caller.
std::vector<uint8_t> ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file, so a tool started on the next line reads it whole.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Smooth enough for lossy codecs, varied enough to catch swapped channels and rows.
std::vector<uint8_t> Pattern(uint32_t w, uint32_t h, uint32_t channels)
{
  // Widened before multiplying, so the product is formed in 64 bits. Callers must pass w and h of
  // at least 2, because the ramps below divide by w - 1 and h - 1, and at most 4 channels.
  std::vector<uint8_t> p(uint64_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = &p[(uint64_t(y) * w + x) * channels];
      // Channel 0 rises with x, channel 1 with y, channel 2 with both. At x = 1, y = 0 in a 37 x
      // 23 picture the values are 7, 0, 4 and 252. The fourth stays within 136 to 255, so alpha
      // never reaches zero.
      const uint8_t v[4] = {uint8_t(x * 255 / (w - 1)), uint8_t(y * 255 / (h - 1)),
                            uint8_t((x + y) * 255 / (w + h - 2)), uint8_t(255 - (x * 3 + y * 5) % 120)};
      // A single channel averages the two ramps, so it still changes along both axes and a flipped
      // or mirrored picture is noticed. The pixel above becomes (7 + 0) / 2 = 3.
      if (channels == 1) px[0] = uint8_t((v[0] + v[1]) / 2);
      else std::memcpy(px, v, channels);
    }
  return p;
}

// The largest single byte error and the average over all bytes. The first catches a local fault,
// the second a small shift spread over the whole picture, which the first alone would let pass in
// lossy formats.
struct Diff
{
  int max = 0;
  double mean = 0;
};

// The image's level 0 against top-first reference pixels of `channels` bytes each;
// bottomFirst says the image stores rows bottom first.
Diff Compare(const Image& image, const std::vector<uint8_t>& expected, uint32_t w, uint32_t h, uint32_t channels,
             bool bottomFirst)
{
  Diff d;
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns a Diff. The early returns of 999 stand in for it: no byte difference exceeds 255,
  // so the caller's limit fails as well.
  EXPECT_EQ(image.levels.size() >= 1, true);
  if (image.levels.empty()) return {999, 999};
  const Image::Level& l = image.levels[0];
  EXPECT_EQ(l.width, w);
  EXPECT_EQ(l.height, h);
  // This must come before the loop, which reads w * h * channels bytes through a raw pointer: 37 x
  // 23 x 3 is 2553. The expected pixels must hold as many; that is left to the caller.
  if (l.width != w || l.height != h || l.size < uint64_t(w) * h * channels) return {999, 999};
  uint64_t sum = 0;
  for (uint32_t y = 0; y < h; ++y) {
    // Rows are taken as tightly packed, 111 bytes for 37 RGB pixels with no padding. With
    // bottomFirst and h = 23, the reference's row 0 is matched with stored row 22, at byte 2442.
    const uint8_t* row = l.data + uint64_t(bottomFirst ? h - 1 - y : y) * w * channels;
    for (uint64_t i = 0; i < uint64_t(w) * channels; ++i) {
      // The comparison is by bytes, also for 16-bit samples, whose callers pass 2 or 8 as
      // channels. An error of 1 in a high byte is 256 in the sample, so those callers ask for a
      // difference of exactly 0.
      const int e = std::abs(int(row[i]) - int(expected[uint64_t(y) * w * channels + i]));
      d.max = std::max(d.max, e);
      sum += e;
    }
  }
  d.mean = double(sum) / double(uint64_t(w) * h * channels);
  return d;
}

// Gives each test a fresh temporary folder. The helpers reuse fixed names in it (in.raw, ours.bin,
// out.raw), so a call overwrites what the previous one left, and calls within a test must run one
// after another.
class ImageFiles : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and mDir can
    // be taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "ke-image-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    mDir = tmpl;
  }
  void TearDown() override
  {
    // The error_code overload does not throw, so a failed clean-up cannot turn a passing test into
    // a failing one.
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }
  std::string Path(const std::string& name) const { return mDir + "/" + name; }

  // Pillow writes the raw pixels (top row first) as the file named out.
  bool PilEncode(const std::vector<uint8_t>& raw, uint32_t w, uint32_t h, const std::string& mode,
                 const std::string& out, std::vector<std::string> opts = {})
  {
    // The raw bytes carry no header, so size and mode travel as arguments and must agree with raw.
    // True means the tool exited with 0.
    WriteFile(Path("in.raw"), raw);
    std::vector<std::string> args = {kPython, kTool, "encode", Path("in.raw"), std::to_string(w), std::to_string(h),
                                     mode, Path(out)};
    args.insert(args.end(), opts.begin(), opts.end());
    return ke::system::RunProcessAndWait(args) == 0;
  }
  // Pillow reads a file we wrote: its pixels top row first, with its size and mode.
  bool PilDecode(const std::vector<uint8_t>& file, std::vector<uint8_t>& raw, uint32_t& w, uint32_t& h,
                 std::string& mode)
  {
    WriteFile(Path("ours.bin"), file);
    // On failure the outputs keep their earlier values, so callers must assert the result before
    // looking at them.
    if (ke::system::RunProcessAndWait({kPython, kTool, "decode", Path("ours.bin"), Path("out.raw")}) != 0) return false;
    raw = ReadFile(Path("out.raw"));
    // The tool leaves width, height and mode as text beside the pixels. The file is read once for
    // the pointer and once for the length; both temporaries live to the end of this declaration,
    // so the string has copied the bytes before they are freed.
    std::istringstream info(std::string(reinterpret_cast<const char*>(ReadFile(Path("out.raw.info")).data()),
                                        ReadFile(Path("out.raw.info")).size()));
    info >> w >> h >> mode;
    return true;
  }
  // ImageMagick: `convert -size WxH -depth D <map>:in.raw <options...> out`.
  bool Magick(const std::vector<uint8_t>& raw, uint32_t w, uint32_t h, int depth, const std::string& map,
              std::vector<std::string> options, const std::string& out)
  {
    WriteFile(Path("in.raw"), raw);
    // Order matters to convert: settings before the input describe the headerless raw pixels,
    // those after it shape the output. So "-depth 4" among the options still reads 8-bit samples
    // and writes 4-bit ones. LSB means 16-bit samples are given low byte first.
    std::vector<std::string> args = {kConvert, "-size", std::to_string(w) + "x" + std::to_string(h), "-depth",
                                     std::to_string(depth), "-endian", "LSB", map + ":" + Path("in.raw")};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(Path(out));
    return ke::system::RunProcessAndWait(args) == 0;
  }

  std::string mDir;
};

TEST_F(ImageFiles, WeReadWhatPillowWrites)
{
  if (!HavePil()) GTEST_SKIP() << "Pillow is not installed";
  // Neither side is a multiple of 4 or 8, which brings out row padding and partial blocks: a BMP
  // row of 111 bytes is padded to 112, and a JPEG's last block column has 5 real pixels.
  constexpr uint32_t W = 37, H = 23;
  struct Case
  {
    const char* name;
    const char* mode;
    uint32_t channels;
    std::vector<std::string> opts;
    PixelFormat format;
    bool bottomFirst;
    // Both limits are 0 for the lossless files, which must match byte for byte. Lossy ones get a
    // wide limit on a single byte and a tight one on the average.
    int maxErr;
    double meanErr;
  };
  const Case cases[] = {
      {"rgb.png", "RGB", 3, {}, PixelFormat::RGB888, true, 0, 0},
      {"rgba.png", "RGBA", 4, {}, PixelFormat::RGBA8888, true, 0, 0},
      {"grey.png", "L", 1, {}, PixelFormat::A8, true, 0, 0},
      {"rgb.jpg", "RGB", 3, {"quality=95"}, PixelFormat::RGB888, true, 24, 2.0},
      {"grey.jpg", "L", 1, {"quality=95"}, PixelFormat::A8, true, 12, 1.5},
      {"rgb.bmp", "RGB", 3, {}, PixelFormat::RGB888, true, 0, 0},
      {"rgb.TGA", "RGB", 3, {}, PixelFormat::RGB888, true, 0, 0}, // the extension is compared lower-cased
      {"rgba.tga", "RGBA", 4, {"rle"}, PixelFormat::RGBA8888, true, 0, 0},
      {"rgb.ppm", "RGB", 3, {}, PixelFormat::RGB888, true, 0, 0},
      {"grey.pgm", "L", 1, {}, PixelFormat::A8, true, 0, 0},
      {"grey.tif", "L", 1, {}, PixelFormat::UInt8, false, 0, 0},
      {"rgb.webp", "RGB", 3, {"lossless"}, PixelFormat::RGB888, true, 0, 0},
      {"rgba.webp", "RGBA", 4, {"lossless"}, PixelFormat::RGBA8888, true, 0, 0},
      {"lossy.webp", "RGB", 3, {"quality=90"}, PixelFormat::RGB888, true, 40, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> raw = Pattern(W, H, c.channels);
    // A failed assertion here ends the whole test, later cases included; there would be no file to
    // load.
    ASSERT_TRUE(PilEncode(raw, W, H, c.mode, c.name, c.opts));
    Image image;
    ASSERT_TRUE(image.LoadFromFile(ke::FilePath(Path(c.name))));
    EXPECT_EQ(image.format, c.format);
    const Diff d = Compare(image, raw, W, H, c.channels, c.bottomFirst);
    EXPECT_LE(d.max, c.maxErr);
    EXPECT_LE(d.mean, c.meanErr);

    // The size and format without decoding (TIFF is not an in-memory format).
    if (c.format != PixelFormat::UInt8) {
      const std::vector<uint8_t> file = ReadFile(Path(c.name));
      Vec2ui size;
      PixelFormat f;
      EXPECT_TRUE(Image::ReadInfoFromMemory(file.data(), int32_t(file.size()), size, f));
      EXPECT_EQ(size, Vec2ui(W, H));
      EXPECT_EQ(f, c.format);
    }
  }

  // RGB TIFF goes through libtiff's RGBA conversion, in file row order.
  {
    const std::vector<uint8_t> raw = Pattern(W, H, 3);
    ASSERT_TRUE(PilEncode(raw, W, H, "RGB", "rgb.tif"));
    Image image(ke::FilePath(Path("rgb.tif")));
    EXPECT_EQ(image.format, PixelFormat::RGBA8888);
    std::vector<uint8_t> rgba;
    // The conversion adds an opaque alpha to a picture that has none, so the reference gets 255
    // after each RGB triple.
    for (size_t i = 0; i < raw.size(); i += 3) rgba.insert(rgba.end(), {raw[i], raw[i + 1], raw[i + 2], 255});
    EXPECT_EQ(Compare(image, rgba, W, H, 4, false).max, 0);
  }
  // A GIF decodes to four channels; a grey picture keeps its levels exactly.
  {
    // A GIF palette holds up to 256 colours, enough for all 8-bit grey levels, which is why an
    // exact match can be asked for.
    const std::vector<uint8_t> grey = Pattern(W, H, 1);
    ASSERT_TRUE(PilEncode(grey, W, H, "L", "grey.gif"));
    Image image(ke::FilePath(Path("grey.gif")));
    EXPECT_EQ(image.format, PixelFormat::RGBA8888);
    std::vector<uint8_t> rgba;
    for (uint8_t v : grey) rgba.insert(rgba.end(), {v, v, v, 255});
    EXPECT_EQ(Compare(image, rgba, W, H, 4, true).max, 0);
  }
  // 16-bit grey: UInt16 from PNG (bottom first) and TIFF (file order), exact.
  {
    std::vector<uint8_t> raw(W * H * 2);
    // Low byte first, with the two bytes following different rules so that a swap shows. For i =
    // 100 they are 188 and 162, the sample 41660.
    for (uint32_t i = 0; i < W * H; ++i) raw[2 * i] = uint8_t(i * 7), raw[2 * i + 1] = uint8_t(i * 13 >> 3);
    for (const char* name : {"grey16.png", "grey16.tif"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(PilEncode(raw, W, H, "I;16", name));
      Image image(ke::FilePath(Path(name)));
      EXPECT_EQ(image.format, PixelFormat::UInt16);
      EXPECT_EQ(Compare(image, raw, W, H, 2, !std::string(name).ends_with(".tif")).max, 0);
    }
  }
  // 1-bit TIFF: UInt8 holding 0 and 255.
  {
    std::vector<uint8_t> bits(W * H);
    // Only 0 and 255 occur, so the reduction to one bit loses nothing. The first eight pixels are
    // 0, six times 255, then 0.
    for (uint32_t i = 0; i < W * H; ++i) bits[i] = (i * 7 / 5) % 3 ? 255 : 0;
    ASSERT_TRUE(PilEncode(bits, W, H, "1", "mono.tif"));
    Image image(ke::FilePath(Path("mono.tif")));
    EXPECT_EQ(image.format, PixelFormat::UInt8);
    EXPECT_EQ(Compare(image, bits, W, H, 1, false).max, 0);
  }
  // Grey with alpha has no pixel format: the load succeeds, the image is not valid.
  {
    ASSERT_TRUE(PilEncode(Pattern(W, H, 2), W, H, "LA", "la.png"));
    Image image;
    EXPECT_TRUE(image.LoadFromFile(ke::FilePath(Path("la.png"))));
    EXPECT_FALSE(image.IsValid());
    const std::vector<uint8_t> file = ReadFile(Path("la.png"));
    // Both outputs start with plausible values, so the checks below prove that a refused query
    // resets them and does not just leave them alone.
    Vec2ui size(1, 1);
    PixelFormat f = PixelFormat::RGB888;
    EXPECT_FALSE(Image::ReadInfoFromMemory(file.data(), int32_t(file.size()), size, f));
    EXPECT_EQ(size, Vec2ui(0, 0));
    EXPECT_EQ(f, PixelFormat::Unknown);
  }
}

TEST_F(ImageFiles, WeReadWhatImageMagickWrites)
{
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  constexpr uint32_t W = 37, H = 23;
  const std::vector<uint8_t> rgba = Pattern(W, H, 4), rgb = Pattern(W, H, 3);

  // Uncompressed DDS: 32-bit with alpha is stored B, G, R, A; file row order.
  {
    ASSERT_TRUE(Magick(rgba, W, H, 8, "rgba", {"-define", "dds:compression=none", "-define", "dds:mipmaps=0"}, "a.dds"));
    Image image(ke::FilePath(Path("a.dds")));
    EXPECT_EQ(image.format, PixelFormat::BGRA8888);
    std::vector<uint8_t> bgra(rgba);
    // Swapping bytes 0 and 2 of each pixel turns the R, G, B, A reference into B, G, R, A; green
    // and alpha keep their places.
    for (size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    EXPECT_EQ(Compare(image, bgra, W, H, 4, false).max, 0);
  }
  // A mip chain: each level half the previous one, sized in 64 bits and checked.
  {
    std::vector<uint8_t> big = Pattern(64, 32, 4);
    ASSERT_TRUE(Magick(big, 64, 32, 8, "rgba", {"-define", "dds:compression=none", "-define", "dds:mipmaps=3"},
                       "mips.dds"));
    Image image(ke::FilePath(Path("mips.dds")));
    // Three mipmaps on top of the base make four levels. The assertion guards the indexing below.
    ASSERT_EQ(image.levels.size(), 4u);
    const uint32_t sizes[] = {64 * 32 * 4, 32 * 16 * 4, 16 * 8 * 4, 8 * 4 * 4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(image.levels[i].size, sizes[i]) << i;
    EXPECT_EQ(image.levels[1].width, 32u);
    // Levels lie back to back in one buffer: level 3 starts right where level 2's 512 bytes end.
    EXPECT_EQ(image.levels[3].data, image.levels[2].data + sizes[2]);
  }
  // DXT1: whole blocks, ceil(37 / 4) x ceil(23 / 4) of 8 bytes.
  {
    ASSERT_TRUE(Magick(rgb, W, H, 8, "rgb", {"-define", "dds:compression=dxt1", "-define", "dds:mipmaps=0"}, "c.dds"));
    Image image(ke::FilePath(Path("c.dds")));
    // Either DXT1 variant will do, as both use 8-byte blocks and the size below holds for both: 10
    // x 6 blocks, 480 bytes. The pixels are not compared.
    EXPECT_TRUE(image.format == PixelFormat::DXT1 || image.format == PixelFormat::DXT1_with_ALPHA);
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_EQ(image.levels[0].size, 10u * 6u * 8u);
  }
  // Radiance HDR: 32-bit floats within the shared-exponent precision.
  {
    ASSERT_TRUE(Magick(rgb, W, H, 8, "rgb", {}, "a.hdr"));
    Image image(ke::FilePath(Path("a.hdr")));
    ASSERT_EQ(image.format, PixelFormat::RGB32f);
    const auto* f = reinterpret_cast<const float*>(image.levels[0].data);
    // Shared-exponent encoding: each channel within 1/128 of its pixel's largest one.
    int outside = 0;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        const uint8_t* want = &rgb[(y * W + x) * 3];
        const float* got = &f[((H - 1 - y) * W + x) * 3];
        const double top = std::max({want[0], want[1], want[2]});
        // Byte 255 corresponds to 1.0. A pixel whose largest channel is 255 may be off by about 3,
        // a black one by 1. Misses are counted so that a bad picture gives one failure, not
        // thousands.
        for (int c = 0; c < 3; ++c) outside += std::abs(got[c] * 255.0 - want[c]) > top / 128.0 + 1.0;
      }
    EXPECT_EQ(outside, 0);
    const std::vector<uint8_t> file = ReadFile(Path("a.hdr"));
    Vec2ui size;
    PixelFormat pf;
    EXPECT_TRUE(Image::ReadInfoFromMemory(file.data(), int32_t(file.size()), size, pf));
    EXPECT_EQ(pf, PixelFormat::RGB32f);
  }
  // PSD and 16-bit RGBA PNG.
  {
    ASSERT_TRUE(Magick(rgb, W, H, 8, "rgb", {}, "a.psd"));
    Image image(ke::FilePath(Path("a.psd")));
    ASSERT_TRUE(image.format == PixelFormat::RGB888 || image.format == PixelFormat::RGBA8888);
    // The loader may return the picture with or without alpha; the reference is built to match
    // whichever it was, with opaque alpha in the second case.
    const uint32_t n = image.format == PixelFormat::RGB888 ? 3 : 4;
    std::vector<uint8_t> expect;
    for (size_t i = 0; i < rgb.size(); i += 3) {
      expect.insert(expect.end(), {rgb[i], rgb[i + 1], rgb[i + 2]});
      if (n == 4) expect.push_back(255);
    }
    EXPECT_EQ(Compare(image, expect, W, H, n, true).max, 0);

    std::vector<uint8_t> wide(W * H * 8);
    // i * 29 alone would repeat every 256 bytes, or 32 pixels. The shifted term breaks that: byte
    // 0 is 0, byte 256 is 2.
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = uint8_t(i * 29 + (i >> 7));
    WriteFile(Path("in.raw"), wide);
    // Run directly because the output needs the "png64:" prefix, which asks for 16-bit RGBA, in
    // front of the full path. Magick() would put the folder before it.
    ASSERT_TRUE(ke::system::RunProcessAndWait({kConvert, "-size", std::to_string(W) + "x" + std::to_string(H),
                                               "-depth", "16", "-endian", "LSB", "rgba:" + Path("in.raw"),
                                               "png64:" + Path("wide.png")}) == 0);
    Image w16(ke::FilePath(Path("wide.png")));
    EXPECT_EQ(w16.format, PixelFormat::RGBA16U);
    EXPECT_EQ(Compare(w16, wide, W, H, 8, true).max, 0);

    // 16-bit PGM samples are big-endian in the file.
    std::vector<uint8_t> grey16(W * H * 2);
    for (size_t i = 0; i < grey16.size(); ++i) grey16[i] = uint8_t(i * 13 + (i >> 5));
    ASSERT_TRUE(Magick(grey16, W, H, 16, "gray", {}, "g16.pgm"));
    Image g16(ke::FilePath(Path("g16.pgm")));
    EXPECT_EQ(g16.format, PixelFormat::UInt16);
    // The reference is low byte first, so this passes only if the loader has swapped the file's
    // byte order.
    EXPECT_EQ(Compare(g16, grey16, W, H, 2, true).max, 0);
  }
  // TIFF 4-bit grey (values scaled by 17), tiled grey (tiles land at their columns) and
  // separate colour planes.
  {
    std::vector<uint8_t> grey(W * H);
    // Multiples of 17 from 0 to 255 are just the values that four bits can carry. At x = 5, y = 4:
    // (5 + 12) % 16 = 1, giving 17.
    for (uint32_t i = 0; i < W * H; ++i) grey[i] = uint8_t(((i % W) + (i / W) * 3) % 16 * 17);
    ASSERT_TRUE(Magick(grey, W, H, 8, "gray", {"-depth", "4"}, "g4.tif"));
    Image g4(ke::FilePath(Path("g4.tif")));
    EXPECT_EQ(g4.format, PixelFormat::UInt8);
    EXPECT_EQ(Compare(g4, grey, W, H, 1, false).max, 0);

    const std::vector<uint8_t> g8 = Pattern(W, H, 1);
    // 37 columns take three tiles, the last with 5 real columns; 23 rows take two, the last with
    // 7. The padding in those edge tiles must not reach the image.
    ASSERT_TRUE(Magick(g8, W, H, 8, "gray", {"-define", "tiff:tile-geometry=16x16"}, "tiled.tif"));
    Image tiled(ke::FilePath(Path("tiled.tif")));
    EXPECT_EQ(tiled.format, PixelFormat::UInt8);
    EXPECT_EQ(Compare(tiled, g8, W, H, 1, false).max, 0);

    ASSERT_TRUE(Magick(rgb, W, H, 8, "rgb", {"-interlace", "plane"}, "planes.tif"));
    Image planes(ke::FilePath(Path("planes.tif")));
    EXPECT_EQ(planes.format, PixelFormat::RGBA8888);
    std::vector<uint8_t> expect;
    for (size_t i = 0; i < rgb.size(); i += 3) expect.insert(expect.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    EXPECT_EQ(Compare(planes, expect, W, H, 4, false).max, 0);
  }
}

// The size rules refuse what a file cannot hold, never a real image: small files of each
// format load exactly, and flat colour, which compresses best, loads at 4096 x 4096.
TEST_F(ImageFiles, RealImagesPassTheSizeRules)
{
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  constexpr uint32_t W = 37, H = 23;
  const std::vector<uint8_t> rgb = Pattern(W, H, 3), grey = Pattern(W, H, 1);
  const struct
  {
    const char* out;
    std::vector<std::string> options;
    bool colour;
    PixelFormat format;
    int rows; // 1: bottom row first, 0: file order, -1: not compared
  } small[] = {
      {"rgb.png", {"-define", "png:color-type=2"}, true, PixelFormat::RGB888, 1},
      {"rgb.bmp", {}, true, PixelFormat::RGB888, 1},
      // ImageMagick writes a TGA's top row first under a bottom-left origin.
      {"rgb.tga", {"-compress", "None"}, true, PixelFormat::RGB888, -1},
      {"rle.tga", {"-compress", "RLE"}, true, PixelFormat::RGB888, -1},
      {"rgb.ppm", {}, true, PixelFormat::RGB888, 1},
      {"grey.pgm", {}, false, PixelFormat::A8, 1},
      {"rgb.webp", {"-define", "webp:lossless=true"}, true, PixelFormat::RGB888, 1},
      {"grey.tif", {"-compress", "None"}, false, PixelFormat::UInt8, 0},
      {"lzw.tif", {"-compress", "LZW"}, false, PixelFormat::UInt8, 0},
  };
  for (const auto& c : small) {
    SCOPED_TRACE(c.out);
    ASSERT_TRUE(Magick(c.colour ? rgb : grey, W, H, 8, c.colour ? "rgb" : "gray", c.options, c.out));
    Image image(ke::FilePath(Path(c.out)));
    EXPECT_EQ(image.format, c.format);
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_EQ(image.levels[0].width, W);
    EXPECT_EQ(image.levels[0].height, H);
    // Where the row order is not compared, format, level count and size are still checked above.
    if (c.rows >= 0) {
      EXPECT_EQ(Compare(image, c.colour ? rgb : grey, W, H, c.colour ? 3 : 1, c.rows == 1).max, 0);
    }
  }

  // As RGB this is 50331648 bytes of pixels from a very small file, the kind of ratio a size rule
  // could mistake for a false claim.
  constexpr uint32_t S = 4096;
  const struct
  {
    const char* out;
    std::vector<std::string> options;
    PixelFormat format;
    int first; // the first byte, within 2
  } flat[] = {
      {"flat.png", {}, PixelFormat::RGB888, 0x40}, // written as a 1-bit palette
      {"flat.webp", {"-define", "webp:lossless=true"}, PixelFormat::RGB888, 0x40},
      {"flat.gif", {}, PixelFormat::RGBA8888, 0x40},
      {"flat.jpg", {"-quality", "50"}, PixelFormat::RGB888, 0x40},
      {"flat.tga", {"-compress", "RLE"}, PixelFormat::RGB888, 0x40},
      {"fax.tif", {"-monochrome", "-compress", "Group4"}, PixelFormat::UInt8, 0}, // 0 is white
  };
  const std::string size = std::to_string(S) + "x" + std::to_string(S);
  for (const auto& c : flat) {
    SCOPED_TRACE(c.out);
    // Group4 stores one bit per pixel, so the fax case uses plain white. The others share a colour
    // whose red, the first byte, is 0x40.
    const std::string colour = std::string(c.out) == "fax.tif" ? "xc:white" : "xc:#4080c0";
    std::vector<std::string> args = {kConvert, "-size", size, colour};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(Path(c.out));
    ASSERT_EQ(ke::system::RunProcessAndWait(args), 0);
    Image image(ke::FilePath(Path(c.out)));
    EXPECT_EQ(image.format, c.format);
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_EQ(image.levels[0].width, S);
    EXPECT_EQ(image.levels[0].height, S);
    // One byte is enough for a flat picture. The margin is for JPEG at quality 50: with 64
    // expected, 62 to 66 passes.
    EXPECT_LE(std::abs(int(image.levels[0].data[0]) - c.first), 2);
  }
}

TEST_F(ImageFiles, PillowReadsWhatWeSave)
{
  if (!HavePil()) GTEST_SKIP() << "Pillow is not installed";
  constexpr uint32_t W = 41, H = 19;
  for (uint32_t channels : {3u, 4u}) {
    SCOPED_TRACE(channels);
    // Our image is bottom row first: its last row is the file's top row.
    const std::vector<uint8_t> topFirst = Pattern(W, H, channels);
    std::vector<uint8_t> stored(topFirst.size());
    // Turns the picture upside down: row 0 goes to row 18, at byte 2214 for RGB.
    for (uint32_t y = 0; y < H; ++y)
      std::memcpy(&stored[uint64_t(H - 1 - y) * W * channels], &topFirst[uint64_t(y) * W * channels], W * channels);
    const Image image(Vec2ui(W, H), stored.data(), uint32_t(stored.size()),
                      channels == 3 ? PixelFormat::RGB888 : PixelFormat::RGBA8888);

    std::vector<uint8_t> png;
    ASSERT_TRUE(image.SaveAsPNG(0, 0, png));
    std::vector<uint8_t> raw;
    uint32_t w = 0, h = 0;
    std::string mode;
    ASSERT_TRUE(PilDecode(png, raw, w, h, mode));
    EXPECT_EQ(mode, channels == 3 ? "RGB" : "RGBA");
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
    EXPECT_EQ(raw, topFirst);

    std::vector<uint8_t> jpg;
    ASSERT_TRUE(image.SaveAsJPG(0, 0, jpg, 92));
    ASSERT_TRUE(PilDecode(jpg, raw, w, h, mode));
    // JPEG has no alpha here: the RGBA image must come back as three channels too.
    EXPECT_EQ(mode, "RGB");
    ASSERT_EQ(raw.size(), size_t(W) * H * 3);
    int worst = 0;
    // The strides differ: 3 bytes per pixel in Pillow's output, `channels` in ours, so alpha is
    // stepped over for RGBA.
    for (size_t p = 0; p < size_t(W) * H; ++p)
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(raw[p * 3 + c]) - int(topFirst[p * channels + c])));
    EXPECT_LE(worst, 24);

    // Shrunk into a box: Pillow sees the box size.
    std::vector<uint8_t> small;
    // A height of 0 leaves that side unlimited, and the proportions are kept: 19 * 20 / 41 is
    // 9.27, hence 9 rows.
    ASSERT_TRUE(image.SaveAsPNG(20, 0, small));
    ASSERT_TRUE(PilDecode(small, raw, w, h, mode));
    EXPECT_EQ(w, 20u);
    EXPECT_EQ(h, 9u);
  }
}

} // namespace
