#include "Core/Image/ImageUtils.h"

#include <gtest/gtest.h>

namespace {

struct FakeImage
{
  ke::PixelFormat format = ke::PixelFormat::RGBA8888;
  bool convertResult = true;
  int conversions = 0;
  ke::PixelFormat GetPixelFormat() const { return format; }
  bool ConvertOrCopyImageFormat(ke::PixelFormat f)
  {
    ++conversions;
    if (convertResult) format = f;
    return convertResult;
  }
};

TEST(ImageUtils, ConvertsOnlyWhenTheFormatDiffers)
{
  FakeImage same;
  EXPECT_TRUE(ke::ImageUtils::ConvertImageFormatIfNeeded(same, ke::PixelFormat::RGBA8888));
  EXPECT_EQ(same.conversions, 0);

  FakeImage other;
  EXPECT_TRUE(ke::ImageUtils::ConvertImageFormatIfNeeded(other, ke::PixelFormat::RGB888));
  EXPECT_EQ(other.conversions, 1);
  EXPECT_EQ(other.format, ke::PixelFormat::RGB888);

  FakeImage failing;
  failing.convertResult = false;
  EXPECT_FALSE(ke::ImageUtils::ConvertImageFormatIfNeeded(failing, ke::PixelFormat::DXT1));
  EXPECT_EQ(failing.format, ke::PixelFormat::RGBA8888);
}

} // namespace
