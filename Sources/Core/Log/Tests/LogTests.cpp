#include "Core/Log/Log.h"
#include "Core/Log/Logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

struct CountsFormatting
{
  int* count;
};

} // namespace

template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<int>
{
  auto format(const CountsFormatting& c, fmt::format_context& ctx) const
  {
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};

TEST(Log, CallsBeforeInitAndAfterShutdownDoNothing)
{
  int formatted = 0;
  ke::SetLogLevel(5); // no logger yet: no effect
  KE_LOG_ERROR("before init {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);

  ASSERT_TRUE(ke::InitLogger("test", 3, false, 1));
  KE_LOG_DEBUG("below level {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0) << "a dropped level must not format";
  KE_LOG_INFO("at level {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);

  ke::SetLogLevel(6); // off
  KE_LOG_CRITICAL("off {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);

  ke::ShutdownLogger();
  KE_LOG_CRITICAL("after shutdown {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
}
