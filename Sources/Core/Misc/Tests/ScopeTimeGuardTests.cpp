/*
 * Checks when a scope guard reports an overlong scope, what the report says and how a shared
 * throttle spaces reports out. Tests pass made-up times to Finish, so results don't depend on real
 * elapsed time. The fixture diverts the global log's console output into file-level buffers,
 * cleared before each test. Because the guard's destructor measures too, against the real clock,
 * each test moves start to Now() before its guard dies.
 */
#include "Core/Misc/ScopeTimeGuard.h"
#include "km_t/TLogStream.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string gCaptured;
std::vector<uint16_t> gAttrsSeen;

void Capture(const char* text)
{
  gCaptured += text;
  // Sampled during the write, because the attribute is back to grey once Finish returns.
  gAttrsSeen.push_back(gLog.mAttr);
}

class ScopeTimeGuardTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    mPrevious = gLog.mConsoleWriter;
    gLog.mConsoleWriter = Capture;
    gCaptured.clear();
    gAttrsSeen.clear();
  }
  void TearDown() override { gLog.mConsoleWriter = mPrevious; }
  TLogConsoleWriter mPrevious = nullptr;
};

ke::ScopeTimeGuard MakeGuard(double start, double maxTime, ke::ScopeTimeGuard::Throttle* throttle = nullptr)
{
  ke::ScopeTimeGuard g{start, maxTime, 1.0, 2.0, throttle, "Client::ReceiveUIandSyncMessages", "", true,
                       ke::ScopeTimeGuard::kNoFrame, 2754, "example.src", "ReceiveUIandSyncMessages"};
  return g;
}

} // namespace

TEST_F(ScopeTimeGuardTest, ScopeWithinItsLimitReportsNothing)
{
  // Outlives the inner block, so the checks below also cover what the destructor did.
  ke::ScopeTimeGuard::Throttle throttle;
  {
    auto g = MakeGuard(10.0, 0.5, &throttle);
    EXPECT_FALSE(g.Finish(10.2));
    g.start = ke::ScopeTimeGuard::Now(); // the destructor measures from now: well within 0.5 s
  }
  EXPECT_EQ(gCaptured, "");
  EXPECT_EQ(throttle.lastReportTime, -1000000.0);
  EXPECT_EQ(throttle.interval, -1.0);
}

TEST_F(ScopeTimeGuardTest, ReportTextAndLogAttributes)
{
  auto g = MakeGuard(0.0, 0.5);
  EXPECT_TRUE(g.Finish(0.6));
  EXPECT_EQ(gCaptured, "Execution time anomaly of scope starting on line 2754 in func `ReceiveUIandSyncMessages`: "
                       "time=0.60000s > maxTime=0.50000s info: Client::ReceiveUIandSyncMessages "
                       "file:'example.src' \n");
  for (uint16_t attr : gAttrsSeen) EXPECT_EQ(attr, KM_ATTR_YELLOW);
  EXPECT_EQ(gLog.mAttr, KM_ATTR_GREY);

  g.frame = 42;
  // With info null the report falls back to infoText; with both empty the "info:" label goes too,
  // leaving two spaces.
  g.info = nullptr;
  g.infoText = "extra";
  EXPECT_EQ(g.FormatReport(0.6).substr(0, 51), "Execution time anomaly in frame 42 of scope startin");
  EXPECT_NE(g.FormatReport(0.6).find("s info: extra file:"), std::string::npos);
  g.infoText.clear();
  EXPECT_NE(g.FormatReport(0.6).find("maxTime=0.50000s  file:'example.src' "), std::string::npos);

  gCaptured.clear();
  g.legacyLog = false;
  EXPECT_TRUE(g.Finish(0.6));
  EXPECT_EQ(gCaptured, "");
  g.start = ke::ScopeTimeGuard::Now();
}

TEST_F(ScopeTimeGuardTest, ThrottleBacksOffBetweenReports)
{
  ke::ScopeTimeGuard::Throttle throttle;
  const struct {
    double end;
    // Doubling from 1 s, the reports at 10.0, 12.5 and 17.5 leave intervals of 2, 4 and 8; gaps of
    // 2.5 and 5 pass, 0.5 doesn't.
    bool reported;
  } cases[] = {{10.0, true}, {10.5, false}, {12.5, true}, {13.0, false}, {17.5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    auto g = MakeGuard(c.end - 1.0, 0.5, &throttle);
    g.legacyLog = false;
    EXPECT_EQ(g.Finish(c.end), c.reported);
    g.start = ke::ScopeTimeGuard::Now();
  }
  EXPECT_EQ(throttle.interval, 8.0);

  // A gap of exactly one interval is not enough.
  ke::ScopeTimeGuard::Throttle fixed;
  auto g = MakeGuard(0.0, 0.5, &fixed);
  g.backoffFactor = 1.0;
  g.legacyLog = false;
  EXPECT_TRUE(g.Finish(5.0));
  EXPECT_FALSE(g.Finish(6.0));
  // The gap counts from the report at 5.0, not the refused call at 6.0: 1.5 s exceeds the constant
  // 1 s interval.
  EXPECT_TRUE(g.Finish(6.5));
  g.start = ke::ScopeTimeGuard::Now();
}
