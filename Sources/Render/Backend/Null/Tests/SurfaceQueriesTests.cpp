// The window surface queries: the Win32 ones through answers installed in place of the
// system's (this system has none, and its built-in answers fail), and the window layer's
// pixel size.
#include "Render/Backend/Null/SurfaceQueries.h"
#include "Render/Backend/Null/Win32SurfaceApi.h"

#include "Core/Tests/LogCapture.h"
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/SystemWindow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ke::render {
namespace {

// Ignores the handles it is given, so the tests can pass any pointer. The fields start out as a
// working window, and each test changes only the answers it needs.
class FakeSurfaceApi : public win32::SurfaceApi
{
public:
  bool GetClientRect(void*, win32::Rect& out) override
  {
    // Filled in even when the call is to fail, so a query that ignored the return value would pick
    // up a believable size.
    out = rect;
    return rectOk;
  }
  int32_t GetPixelFormat(void*) override { return format; }
  bool DescribePixelFormat(void*, int32_t f, win32::PixelFormatDescriptor& out) override
  {
    out = descriptor;
    // Succeeds only for the index GetPixelFormat gave out, so the query has to pass that index on.
    return describeOk && f == format;
  }
  uint32_t GetLastError() override { return error; }

  win32::Rect rect{0, 0, 640, 480};
  bool rectOk = true;
  int32_t format = 7;
  win32::PixelFormatDescriptor descriptor{win32::kPixelTypeRgba, 8, 8, 8, 8};
  bool describeOk = true;
  uint32_t error = 1400; // ERROR_INVALID_WINDOW_HANDLE
};

class SurfaceQueriesTest : public ::testing::Test
{
protected:
  void SetUp() override { win32::SetSurfaceApi(&api); }
  // The installed pointer is global and not owned. It is cleared here, before the fixture and its
  // api member are destroyed, so that no later test reaches a dead object.
  void TearDown() override { win32::SetSurfaceApi(nullptr); }

  FakeSurfaceApi api;
  ke::test::LogCapture log;
};

TEST_F(SurfaceQueriesTest, ChannelBitsMapToTheirFormats)
{
  struct Case
  {
    uint8_t pixelType, r, g, b, a;
    PixelFormat format;
  };
  // Alpha takes part in the match: 5/5/5 maps with 1 alpha bit but not with 0. The last row has
  // the bits of RGBA8888 and fails on its pixel type alone.
  const Case cases[] = {
      {win32::kPixelTypeRgba, 8, 8, 8, 0, PixelFormat::RGB888},
      {win32::kPixelTypeRgba, 8, 8, 8, 8, PixelFormat::RGBA8888},
      {win32::kPixelTypeRgba, 5, 6, 5, 0, PixelFormat::RGB565},
      {win32::kPixelTypeRgba, 5, 5, 5, 1, PixelFormat::RGBA5551},
      {win32::kPixelTypeRgba, 4, 4, 4, 4, PixelFormat::RGBA4444},
      {win32::kPixelTypeRgba, 10, 10, 10, 2, PixelFormat::RGB10A2},
      {win32::kPixelTypeRgba, 5, 5, 5, 0, PixelFormat::Unknown},
      {win32::kPixelTypeRgba, 16, 16, 16, 16, PixelFormat::Unknown},
      {win32::kPixelTypeRgba, 8, 8, 8, 24, PixelFormat::Unknown},
      {win32::kPixelTypeColorIndex, 8, 8, 8, 8, PixelFormat::Unknown},
  };
  for (const Case& c : cases) {
    // to_string turns the uint8_t values into numbers; streamed directly they would print as
    // characters.
    SCOPED_TRACE(std::to_string(c.pixelType) + ": " + std::to_string(c.r) + "/" + std::to_string(c.g) + "/" +
                 std::to_string(c.b) + "/" + std::to_string(c.a));
    api.descriptor = {c.pixelType, c.r, c.g, c.b, c.a};
    EXPECT_EQ(utils::QuerySurfceFormatWin32(&api), c.format);
  }
  // A format without a match is an answer and not a failed call, so it logs nothing.
  EXPECT_TRUE(log.Texts().empty());
}

TEST_F(SurfaceQueriesTest, FailedCallsLogTheirErrorCode)
{
  uint32_t width = 1, height = 1;
  ASSERT_TRUE(utils::QuerySurfceSizeWin32(&api, width, height));
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 480u);

  api.rectOk = false;
  EXPECT_FALSE(utils::QuerySurfceSizeWin32(&api, width, height));
  api.describeOk = false;
  EXPECT_EQ(utils::QuerySurfceFormatWin32(&api), PixelFormat::Unknown);
  // Index 0 means GetPixelFormat itself failed, and the query stops there: describeOk is still
  // false, yet only the GetPixelFormat message is expected.
  api.format = 0;
  api.error = 6; // ERROR_INVALID_HANDLE
  EXPECT_EQ(utils::QuerySurfceFormatWin32(&api), PixelFormat::Unknown);
  // Without installed answers every call fails as not implemented.
  win32::SetSurfaceApi(nullptr);
  EXPECT_FALSE(utils::QuerySurfceSizeWin32(&api, width, height));
  EXPECT_EQ(utils::QuerySurfceFormatWin32(&api), PixelFormat::Unknown);
  // One message for each failed query, in call order; the successful first one adds none. The last
  // two carry 120, kErrorCallNotImplemented from the built-in answers.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"GetClientRect failed: 1400", "DescribePixelFormat failed: 1400",
                                                   "GetPixelFormat failed: 6", "GetClientRect failed: 120",
                                                   "GetPixelFormat failed: 120"}));
}

// The window layer's pixel size of a window; no window gives 0 x 0.
TEST(SurfaceQueries, WindowPixelSize)
{
  // Set before the subsystems start, because SDL picks its video driver at that point; the
  // offscreen one needs no display.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
  {
    SystemWindow window("Surface", false, false, {320, 200});
    ASSERT_TRUE(window.HasWindow()) << platform::GetError();
    uint32_t width = 0, height = 0;
    EXPECT_TRUE(utils::QueryWindowPixelSize(window.mWindow, width, height));
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 200u);
    // The variables still hold 320 and 200, so the zeros below prove that the query writes them.
    // No window counts as success.
    EXPECT_TRUE(utils::QueryWindowPixelSize(nullptr, width, height));
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
  }
  // Comes after the inner scope, so the window is destroyed while its subsystem is still running.
  platform::Shutdown();
}

} // namespace
} // namespace ke::render
