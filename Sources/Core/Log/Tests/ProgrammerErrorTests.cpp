// A broken caller's rule: fatal in the test configuration, one error line otherwise.
#include "Core/Log/ProgrammerError.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgrammerError, AbortsInTheTestConfigurationAndOnlyLogsWhenAskedTo)
{
  kmtest::ProcessLogCapture capture;
#ifndef NDEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(KE_PROGRAMMER_ERROR("must be called on {} thread", "receiving"),
               "programmer error: must be called on receiving thread");
#endif
  {
    ke::ScopedProgrammerErrorsLogged outer;
    {
      ke::ScopedProgrammerErrorsLogged inner;
    }
    // Still logged only while the outer scope lives.
    KE_PROGRAMMER_ERROR("client id assigned {}", "twice");
  }
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "client id assigned twice");
  EXPECT_EQ(entries[0].level, static_cast<int>(spdlog::level::err));
  EXPECT_NE(entries[0].file.find("ProgrammerErrorTests.cpp"), std::string::npos);
#ifndef NDEBUG
  EXPECT_DEATH(KE_PROGRAMMER_ERROR("invariant broken"), "programmer error: invariant broken");
#endif
}

} // namespace
