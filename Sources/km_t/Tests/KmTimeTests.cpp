/*
 * Tests the process clock, the pausable _KmTimer built on it, and the tables that own pooled
 * timers and I/O responses. Timing checks sleep for real, so lower bounds are exact while upper
 * bounds leave slack for a loaded machine. The table test counts pool records before and after to
 * show that destroying a table gives back what was added to it.
 */
#include "KmTime.h"
#include "KmTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(KmClock, OriginIsTakenBeforeMainAndClocksAgree)
{
  // The origin is already set when the test runs, without a call here to set it.
  EXPECT_GT(gProcessTimeOrigin, 0);
  EXPECT_LE(gProcessTimeOrigin, KmSteadyClockNs());
  EXPECT_GE(TimeSinceStartMs(), 0);
  EXPECT_LT(TimeSinceStartMs(), 10 * 60 * 1000);

  const int64_t us = TimeNowUs();
  const uint64_t ns = TimeNowNs();
  EXPECT_TRUE(gKmTimerClock.ready);
  EXPECT_TRUE(gKmTimerClock.highResolution);
  EXPECT_EQ(gKmTimerClock.ticksPerSecond, 1000000000);
  EXPECT_DOUBLE_EQ(gKmTimerClock.secondsPerTick, 1e-9);
  // ns was read after us, so in whole microseconds it cannot be smaller.
  EXPECT_GE(int64_t(ns / 1000), us);
  EXPECT_LT(int64_t(ns / 1000) - us, 100000); // same unit and origin; slack for a loaded machine
}

TEST(KmTimer, FirstReadingStartsIt)
{
  _KmTimer timer;
  // A timer starts at its first reading rather than at construction, so this one is close to zero.
  EXPECT_LT(timer.GetElapsedUs(), 1000);
  EXPECT_TRUE(timer.mFlags & _KmTimer::kStarted);
  SleepMs(5);
  const int64_t us = timer.GetElapsedUs();
  EXPECT_GE(us, 5000);
  EXPECT_EQ(timer.mElapsedUs, us);
}

TEST(KmTimer, PauseFreezesAndResumeLeavesThePauseOut)
{
  _KmTimer timer;
  timer.GetElapsedUs();
  SleepMs(5);
  const int64_t frozen = timer.Pause();
  EXPECT_EQ(timer.Pause(), frozen); // a second pause changes nothing
  const int64_t reading = timer.GetElapsedUs();
  SleepMs(30);
  EXPECT_EQ(timer.GetElapsedUs(), reading);
  timer.Resume();
  const int64_t after = timer.GetElapsedUs();
  EXPECT_GE(after, reading);
  // Had the pause been counted, the reading would have grown by at least 30000.
  EXPECT_LT(after, reading + 25000); // the 30 ms pause is not counted
  const int64_t start = timer.mStart;
  EXPECT_EQ(timer.Resume(), start); // resume without pause changes nothing
}

TEST(KmTimer, AddUsShiftsRunningButNotPausedTimers)
{
  _KmTimer running;
  running.GetElapsedUs();
  running.AddUs(1000000);
  // AddUs updates the stored reading at once, before another GetElapsedUs.
  EXPECT_GE(running.mElapsedUs, 1000000);
  EXPECT_GE(running.GetElapsedUs(), 1000000);
  EXPECT_LT(running.GetElapsedUs(), 1500000);

  _KmTimer paused;
  paused.GetElapsedUs();
  const int64_t frozen = paused.Pause();
  paused.AddUs(1000000);
  paused.Resume();
  // Pause returns a finer unit, hence the division by 1000. If the added second had counted, the
  // result would exceed the bound by about half a second.
  EXPECT_LT(paused.GetElapsedUs(), frozen / 1000 + 500000);

  _KmTimer copy;
  copy.CopyTimesFrom(running);
  EXPECT_EQ(copy.mStart, running.mStart);
  EXPECT_EQ(copy.mFlags, 0u);
}

TEST(KmTimerTable, TeardownReturnsRecordsAndReleasesHandles)
{
  auto* timers = TCont::Instance<_KmTimer>();
  auto* responses = TCont::Instance<_KmUserIoResponse>();
  auto* nodes = TCont::Instance<_KmUserIoResponse::Chain>();
  const uint32_t usedTimers = timers->GetNumUsed();
  {
    // The tables live in an inner scope so that their destructors run before the pools are
    // counted.
    _KmTimerTable table;
    for (int i = 0; i < 40; ++i) {
      _KmTimer* t = timers->Alloc();
      t->mFlags = 0;
      t->mName.Set("game-clock");
      EXPECT_EQ(table.Add(t), i);
    }
    EXPECT_STREQ(table.Get(39)->mName.Get(), "game-clock");
    EXPECT_EQ(table.Get(40), nullptr);
    EXPECT_EQ(table.Get(-1), nullptr);

    _KmUserIoResponseTable ioTable;
    _KmUserIoResponse* r = responses->Alloc();
    r->mChains[0] = nullptr; // held the free-list link
    for (TObjRef& n : r->mNames) n.Set("response");
    // Taking each head by reference lets the loop push nodes onto the record's own chain; two
    // chains of three make the 6 nodes expected below.
    for (auto*& chain : r->mChains)
      for (int i = 0; i < 3; ++i) {
        auto* node = nodes->Alloc();
        node->next = chain;
        chain = node;
      }
    ioTable.Add(r);
    EXPECT_EQ(nodes->GetNumUsed(), 6u);
  }
  EXPECT_EQ(timers->GetNumUsed(), usedTimers);
  EXPECT_EQ(responses->GetNumUsed(), 0u);
  EXPECT_EQ(nodes->GetNumUsed(), 0u);
}

} // namespace
