/*
 * Checks how the scheduler numbers its groups, what Stop and WaitIdle do with waiting and running
 * calls, and what the destructor logs. The tests place calls straight into the groups' waiting and
 * running containers, so the expected counts are known exactly. Ending a running call takes two
 * steps, erasing it under Mutex() and then calling NotifyCallEnded, and WaitIdle is tested against
 * that sequence.
 */
#include "Core/Log/Logger.h"
#include "Core/Thread/AsyncCallScheduler.h"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <thread>

using ke::AsyncCallScheduler;

namespace {

// Keeps level, text and function of each record in arrival order. base_sink holds its mutex around
// sink_it_, so appending needs no lock here.
class SchedulerLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<std::tuple<spdlog::level::level_enum, std::string, std::string>> lines;

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override
  {
    // The payload is a view into the logger's buffer, valid only during this call, so it is
    // copied. A record without a source location has a null funcname, stored as an empty string.
    lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()),
                       msg.source.funcname ? msg.source.funcname : "");
  }
  void flush_() override {}
};

std::unique_ptr<AsyncCallScheduler::Call> MakeCall(const char* name)
{
  auto call = std::make_unique<AsyncCallScheduler::Call>();
  call->name = name;
  call->work = [] {};
  return call;
}

} // namespace

TEST(AsyncCallScheduler, GroupsAreNumberedFromTheDefaultGroup)
{
  AsyncCallScheduler scheduler;
  EXPECT_EQ(scheduler.Groups().size(), 1u);
  EXPECT_EQ(scheduler.GetDefaultGroupId(), 0u);
  EXPECT_EQ(scheduler.Groups()[0]->value, 2u);
  EXPECT_EQ(scheduler.AddCallGroup(0), 1u);
  EXPECT_EQ(scheduler.AddCallGroup(0), 2u);
  EXPECT_EQ(scheduler.Groups()[2]->value, 0u);
}

TEST(AsyncCallScheduler, StopDropsWaitingCallsOnlyWhenAsked)
{
  AsyncCallScheduler scheduler;
  const uint32_t scene = scheduler.AddCallGroup(0);
  auto& groups = scheduler.Groups();
  groups[scene]->waiting.push_back(MakeCall("a"));
  groups[0]->waiting.push_back(MakeCall("b"));
  groups[scene]->running.emplace(7, MakeCall("r"));

  scheduler.Stop(false);
  EXPECT_TRUE(scheduler.IsStopped());
  EXPECT_EQ(groups[scene]->waiting.size(), 1u);
  scheduler.Stop(true);
  EXPECT_TRUE(groups[scene]->waiting.empty());
  EXPECT_TRUE(groups[0]->waiting.empty());
  EXPECT_EQ(groups[scene]->running.size(), 1u);
  // Nothing will end this call, and the destructor logs an error for calls still running, so it is
  // removed by hand.
  groups[scene]->running.clear();
}

TEST(AsyncCallScheduler, WaitIdleWaitsForRunningCallsOnly)
{
  AsyncCallScheduler scheduler;
  scheduler.Groups()[0]->waiting.push_back(MakeCall("waiting"));
  scheduler.WaitIdle(); // only waiting calls: returns at once

  {
    std::lock_guard lock(scheduler.Mutex());
    scheduler.Groups()[0]->running.emplace(1, MakeCall("running"));
  }
  bool ended = false;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(scheduler.Mutex());
    scheduler.Groups()[0]->running.erase(1);
    // Set in the same locked section as the erase, so a waiter that finds no running call under
    // this mutex also sees it.
    ended = true;
    scheduler.NotifyCallEnded();
  });
  scheduler.WaitIdle();
  EXPECT_TRUE(ended);
  worker.join();
}

TEST(AsyncCallScheduler, DestructionReportsLeftoverCalls)
{
  ke::InitLogger("test", 5, false, 0);
  auto sink = std::make_shared<SchedulerLogSink>();
  ke::GetLogger()->sinks().push_back(sink);
  {
    // The inner scope destroys the scheduler while the logger still exists. Its totals span the
    // groups: one running call in each makes 2.
    AsyncCallScheduler scheduler;
    const uint32_t scene = scheduler.AddCallGroup(0);
    auto& groups = scheduler.Groups();
    groups[0]->running.emplace(1, MakeCall("r1"));
    groups[scene]->running.emplace(2, MakeCall("r2"));
    for (const char* name : {"w1", "w2", "w3"}) groups[scene]->waiting.push_back(MakeCall(name));
  }
  ke::ShutdownLogger();
  using L = spdlog::level::level_enum;
  const decltype(sink->lines) expected = {
      {L::info, "Destroying AsyncCallScheduler", "ke::AsyncCallScheduler::~AsyncCallScheduler"},
      {L::err, "2 async calls are still running", "ke::AsyncCallScheduler::~AsyncCallScheduler"},
      {L::err, "3 async calls are still in the queue of waiting calls", "ke::AsyncCallScheduler::~AsyncCallScheduler"},
  };
  EXPECT_EQ(sink->lines, expected);
}
