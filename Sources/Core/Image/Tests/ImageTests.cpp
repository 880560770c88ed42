#include "Core/Image/Image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace {

using ke::Image;
using ke::PixelFormat;

TEST(Image, Constructors)
{
  Image flat(Vec2ui(4, 4), PixelFormat::RGBA8888);
  ASSERT_EQ(flat.levels.size(), 1u);
  EXPECT_EQ(flat.pixels, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(flat.levels[0].width, 4u);
  EXPECT_EQ(flat.levels[0].depth, 1u);
  EXPECT_EQ(flat.levels[0].data, flat.pixels.data());
  EXPECT_EQ(flat.levels[0].size, 64u);
  EXPECT_TRUE(flat.IsValid());

  Image cube(Vec2ui(8, 8), 1, true, PixelFormat::RGB888);
  EXPECT_EQ(cube.pixels.size(), 1152u);
  EXPECT_EQ(cube.levels[0].size, 1152u);
  EXPECT_TRUE(cube.IsCubemap());

  Image volume(Vec2ui(3, 3), 3, false, PixelFormat::A8);
  EXPECT_EQ(volume.levels[0].depth, 3u);
  EXPECT_EQ(volume.pixels.size(), 27u);

  // A block image holds at least its whole blocks: a 2 x 2 DXT1 image is one 8-byte
  // block, not the 2 bytes that bits per pixel would give.
  Image small(Vec2ui(2, 2), PixelFormat::DXT1);
  EXPECT_EQ(small.levels[0].size, 8u);

  const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  Image given(Vec2ui(2, 1), bytes, 0, PixelFormat::RGB888);
  EXPECT_EQ(given.levels[0].size, 6u);
  EXPECT_EQ(given.pixels, std::vector<uint8_t>(bytes, bytes + 6));
  Image described(Vec2ui(16, 16), nullptr, 128, PixelFormat::DXT1);
  EXPECT_EQ(described.levels[0].data, nullptr);
  EXPECT_EQ(described.levels[0].size, 128u);
  EXPECT_EQ(described.GetDataSize(), 0u);

  // An image holds less than 2 GiB: a larger one is an allocation failure, not a size
  // that wraps in its 32-bit field.
  EXPECT_THROW(Image(Vec2ui(65536, 65536), PixelFormat::RGBA8888), std::bad_alloc);
  EXPECT_THROW(Image(Vec2ui(8192, 8192), 8, false, PixelFormat::RGBA8888), std::bad_alloc);

  Image unknown(Vec2ui(4, 4), PixelFormat::Unknown);
  EXPECT_EQ(unknown.levels[0].size, 0u);
  EXPECT_EQ(unknown.GetRowPitch(), 0u);
  EXPECT_FALSE(unknown.IsValid());
}

TEST(Image, RowPitch)
{
  EXPECT_EQ(Image(Vec2ui(256, 4), PixelFormat::DXT1).GetRowPitch(), 512u);
  EXPECT_EQ(Image(Vec2ui(2, 4), PixelFormat::DXT1).GetRowPitch(), 0u);
  EXPECT_EQ(Image(Vec2ui(10, 1), PixelFormat::RGB888).GetRowPitch(), 30u);
  EXPECT_EQ(Image().GetRowPitch(), 0u);
}

TEST(Image, ReleaseClearCopyMove)
{
  Image image(Vec2ui(4, 2), PixelFormat::RGBA8888);
  image.pixels[5] = 7;
  image.ReleasePixelData();
  EXPECT_EQ(image.GetDataSize(), 0u);
  EXPECT_TRUE(image.IsValid());
  EXPECT_EQ(image.levels[0].width, 4u);
  EXPECT_EQ(image.levels[0].data, nullptr);
  image.text = L"kept";
  image.Clear();
  EXPECT_FALSE(image.IsValid());
  EXPECT_TRUE(image.levels.empty());
  EXPECT_EQ(image.text, L"kept");

  auto source = std::make_unique<Image>(Vec2ui(2, 2), PixelFormat::RGB888);
  source->levels.push_back({1, 1, 1, source->pixels.data() + 9, 3}); // a view at an offset
  source->pixels[9] = 42;
  source->text = L"not copied";
  Image copy(*source);
  source.reset();
  EXPECT_EQ(copy.levels[1].data, copy.pixels.data() + 9);
  EXPECT_EQ(copy.levels[1].data[0], 42);
  EXPECT_TRUE(copy.text.empty());

  Image moved(std::move(copy));
  EXPECT_FALSE(copy.IsValid());
  EXPECT_TRUE(copy.levels.empty());
  EXPECT_EQ(moved.levels[1].data[0], 42);
  Image assigned(Vec2ui(1, 1), PixelFormat::A8);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.format, PixelFormat::RGB888);
  EXPECT_EQ(assigned.levels[1].data, assigned.pixels.data() + 9);
  Image copied;
  copied = assigned;
  EXPECT_EQ(copied.levels[1].data, copied.pixels.data() + 9);
  EXPECT_EQ(copied.GetDataSize(), 15u);
}

// A decoder's buffer becomes the image's pixels as it is, freed once by its own function
// when the image lets it go; one the limits refuse is freed at once.
int gReleased = 0;
void CountingRelease(void* p)
{
  ++gReleased;
  std::free(p);
}

TEST(Image, DecodedPixelsAreAdoptedNotCopied)
{
  gReleased = 0;
  auto* decoded = static_cast<uint8_t*>(std::malloc(2 * 3 * 4));
  for (int i = 0; i < 24; ++i) decoded[i] = uint8_t(i);
  Image image;
  ASSERT_TRUE(image.AdoptDecodedPixels(2, 3, 4, 1, decoded, &CountingRelease));
  EXPECT_EQ(image.format, PixelFormat::RGBA8888);
  EXPECT_EQ(image.pixels.data(), decoded);
  EXPECT_EQ(image.levels[0].data, decoded);
  EXPECT_EQ(image.levels[0].size, 24u);
  Image copy(image); // a copy owns its bytes
  EXPECT_NE(copy.pixels.data(), decoded);
  EXPECT_EQ(copy.pixels, image.pixels);
  Image moved(std::move(image));
  EXPECT_EQ(moved.pixels.data(), decoded);
  EXPECT_EQ(gReleased, 0);
  moved.Clear();
  EXPECT_EQ(gReleased, 1);

  Image refused;
  EXPECT_FALSE(refused.AdoptDecodedPixels(70000, 1, 1, 1, std::malloc(16), &CountingRelease));
  EXPECT_EQ(gReleased, 2);
  EXPECT_FALSE(refused.IsValid());
  EXPECT_TRUE(refused.pixels.empty());

  // Growing an adopted buffer keeps its bytes and frees it by its own function.
  ke::PixelBuffer buffer;
  buffer.Adopt(std::calloc(4, 1), 4, &CountingRelease);
  buffer[3] = 9;
  buffer.resize(6, 7);
  EXPECT_EQ(gReleased, 3);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 0, 0, 9, 7, 7}));
  buffer.assign(buffer.data() + 3, buffer.data() + 6); // a range of its own
  EXPECT_EQ(buffer, (std::vector<uint8_t>{9, 7, 7}));
}

} // namespace
