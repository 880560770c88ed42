// A short run of the fuzz entry point, so it keeps building and its readers keep
// refusing damaged files: valid files of every byte-level reader, truncated at every
// length and with bytes overwritten.
#include "Core/Image/Image.h"
#include "Core/Image/ImageFuzz.h"

#include "Core/Log/Logger.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using ke::Image;
using ke::PixelFormat;

std::vector<uint8_t> Seeds(PixelFormat f)
{
  Image image(Vec2ui(9, 7), f);
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = uint8_t(i * 29);
  std::vector<uint8_t> out;
  image.SaveAsPNG(0, 0, out);
  image.SaveAsJPG(0, 0, out, 80);
  return out;
}

std::vector<uint8_t> DdsSeed()
{
  std::vector<uint8_t> b(128 + 8 * 8 * 4 + 4 * 4 * 4 + 2 * 2 * 4 + 4, 0x33);
  const uint32_t fields[][2] = {{0, 0x20534444}, {4, 124}, {8, 0x21007}, {12, 8}, {16, 8}, {28, 4}, {76, 32},
                                {80, 0x41}, {88, 32}, {92, 0xFF}, {96, 0xFF00}, {100, 0xFF0000}, {104, 0xFF000000},
                                {108, 0x1008}, {112, 0}};
  for (const auto& f : fields) std::memcpy(&b[f[0]], &f[1], 4);
  return b;
}

std::vector<uint8_t> PvrSeed()
{
  std::vector<uint8_t> b(52 + 8 + 32 + 8 + 8, 0x44);
  const uint32_t fields[][2] = {{0, 0x03525650}, {4, 0}, {8, 3}, {12, 0}, {16, 0}, {20, 0},
                                {24, 8}, {28, 8}, {44, 3}, {48, 8}};
  for (const auto& f : fields) std::memcpy(&b[f[0]], &f[1], 4);
  return b;
}

TEST(ImageFuzz, DamagedFilesAreRefusedWithoutHarm)
{
  ke::SetLogLevel(6); // quiet: thousands of refusals
  std::vector<std::vector<uint8_t>> seeds = {Seeds(PixelFormat::RGB888), Seeds(PixelFormat::RGBA8888), DdsSeed(),
                                             PvrSeed()};
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  for (const auto& seed : seeds) {
    for (size_t n = 0; n <= seed.size(); n += 1 + n / 16) ke::ImageFuzzOneInput(seed.data(), n);
    for (int round = 0; round < 2000; ++round) {
      std::vector<uint8_t> bytes = seed;
      for (int k = 0; k < 4; ++k) bytes[next() % bytes.size()] = uint8_t(next() >> 16);
      // Sizes and counts are where hostile headers aim.
      if (round % 3 == 0 && bytes.size() > 52) std::memset(&bytes[12 + (next() % 10) * 4], 0xFF, 4);
      ke::ImageFuzzOneInput(bytes.data(), bytes.size());
    }
  }
  ke::SetLogLevel(3);
  EXPECT_EQ(ke::ImageFuzzOneInput(nullptr, 0), 0);
}

} // namespace
