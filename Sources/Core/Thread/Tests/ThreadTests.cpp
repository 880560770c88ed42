/*
 * Runs the thread wrapper, the sleeps, the time stamp text and the two-party rendezvous on real
 * threads. Workers leave their results in locals captured by reference, and the test reads them
 * after Join, which orders the writes before the reads. What the wrapper logs is checked through
 * the captured log text.
 */
#include "Core/Thread/SyncEvent.h"
#include "Core/Thread/Thread.h"
#include "Core/Log/ThreadIdentity.h"
#include "LogCapture.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <vector>

namespace ke {
namespace {

using Clock = std::chrono::steady_clock;

class ThreadTest : public test::LoggedTest {};

TEST_F(ThreadTest, MainThreadRecord)
{
  // Before SetMainThread no thread is the main thread (this test runs first
  // in its process only when filtered; the record cannot be reset, so check
  // the rule from a fresh thread instead).
  bool otherIsMain = true;
  Thread other("probe", [&] { otherIsMain = Thread::IsMainThread(); });
  other.Join();
  EXPECT_FALSE(otherIsMain);
  Thread::SetMainThread();
  EXPECT_TRUE(Thread::IsMainThread());
  Thread again("probe", [&] { otherIsMain = Thread::IsMainThread(); });
  again.Join();
  EXPECT_FALSE(otherIsMain);
}

TEST_F(ThreadTest, NamesAreKeptWhole)
{
  std::string seen, seenDefault;
  // At 33 bytes the name is longer than the system holds, so this passes because the full copy
  // kept per thread is returned.
  Thread named("a_very_long_thread_name_beyond_15", [&] { seen = Thread::GetCurrentThreadName(); });
  Thread unnamed(nullptr, [&] { seenDefault = Thread::GetCurrentThreadName(); });
  named.Join();
  unnamed.Join();
  EXPECT_EQ(seen, "a_very_long_thread_name_beyond_15");
  EXPECT_EQ(seenDefault, "default thread name");
}

TEST_F(ThreadTest, EscapingExceptionsAreLogged)
{
  uint32_t id = 0;
  Thread a("pool_0", [&] {
    id = GetCurrentOsThreadId();
    throw std::runtime_error("x");
  });
  a.Join();
  Thread b("pool_0", [&] {
    id = GetCurrentOsThreadId();
    throw 5;
  });
  b.Join();
  // b has overwritten the id that a stored, so the exact id is checked for b, and the match for a
  // stops at the bracket.
  const uint32_t idB = id;
  Thread c("empty", std::function<void()>());
  c.Join();
  const std::string log = Logged();
  EXPECT_NE(log.find("[critical]"), std::string::npos) << log;
  EXPECT_NE(log.find("Unhandled std::exception 'x' in thread pool_0("), std::string::npos) << log;
  EXPECT_NE(log.find("Unhandled default exception in thread pool_0(" + std::to_string(idB) + ")"), std::string::npos)
    << log;
  EXPECT_NE(log.find("in thread empty("), std::string::npos) << log; // an empty work counts as bad_function_call
}

TEST(ThreadSleep, NonPositiveReturnsAtOnceAndPositiveSleeps)
{
  // -1e300 seconds has no nanosecond count that fits, so the sign has to be tested before any
  // conversion.
  for (double s : {0.0, -1.0, -1e300}) {
    const auto t0 = Clock::now();
    Thread::SleepFor(s);
    Thread::PreciseSleep(s);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(50)) << s;
  }
  for (auto sleep : {&Thread::SleepFor, &Thread::PreciseSleep}) {
    const auto t0 = Clock::now();
    sleep(0.02);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
  }
}

TEST(ThreadTimeStamp, Format)
{
  EXPECT_TRUE(std::regex_match(GetTimeStampString(), std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d)")));
}

TEST(SyncEvent, TwoCyclesReleaseEachPairOnce)
{
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking);
    SyncEvent event(2, blocking);
    std::atomic<int> otherTrue{0};
    Thread other("other", [&] {
      // Wait returns true to the party that arrives last. Which thread that is varies from run to
      // run, so the sum over both is checked.
      for (int i = 0; i < 2; ++i) otherTrue += event.Wait();
    });
    int mineTrue = 0;
    for (int i = 0; i < 2; ++i) mineTrue += event.Wait();
    other.Join();
    EXPECT_EQ(mineTrue + otherTrue.load(), 2); // exactly one completer per cycle
  }
}

} // namespace
} // namespace ke
