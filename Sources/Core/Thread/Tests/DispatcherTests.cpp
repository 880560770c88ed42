/*
 * Exercises the three kinds of Dispatcher: Queue runs tasks on its own thread, UpdatePhase runs
 * them on the bound thread inside a PhaseScope, and Frame refuses tasks and calls a frame function
 * repeatedly. Tasks enter through Post and RunAsync, or through Call and RunSync, which block
 * until the task has run or been refused. Outcomes are read from captured variables, GetStats and
 * logged text. A Queue dispatcher is started by RunThread and ended by Stop followed by
 * JoinThread; the join, or a returned Call, is what makes plain captured variables readable from
 * the test thread.
 */
#include "Core/Thread/Dispatcher.h"
#include "LogCapture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ke {
namespace {

using Kind = Dispatcher::Kind;

class DispatcherTest : public test::LoggedTest {};

// A Queue dispatcher with its own thread, stopped and joined at scope end.
struct Running {
  explicit Running(std::function<void(Dispatcher&)> idle = nullptr) : d("worker", false, true, Kind::Queue)
  {
    EXPECT_TRUE(d.RunThread(nullptr, nullptr, std::move(idle)));
  }
  // Stop has to come first, because the loop of a Queue dispatcher runs until it is stopped and
  // the join would otherwise wait forever. A test may already have done both, so repeating them
  // must do no harm.
  ~Running()
  {
    d.Stop(false);
    d.JoinThread();
  }
  Dispatcher d;
};

TEST_F(DispatcherTest, RunSyncOnQueueFromOwnAndOtherThreads)
{
  Running r;
  std::thread::id ranOn;
  EXPECT_FALSE(r.d.Call("remote", 0, [&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_NE(ranOn, std::this_thread::get_id());

  // From inside a task: runs inline, no deadlock.
  bool inner = false;
  r.d.Call("outer", 0, [&] { r.d.Call("inner", 0, [&] { inner = true; }); });
  EXPECT_TRUE(inner);

  auto again = std::make_shared<Dispatcher::Task>();
  // Call is bypassed here, so the owner is filled in by hand.
  again->owner = &r.d;
  again->name = "checked";
  again->work = [] {};
  int checks = 0;
  // True on the first evaluation only. If the check ran twice and the later result were returned,
  // RunSync would give false.
  again->repeatCheck = [&] { return ++checks == 1; };
  EXPECT_TRUE(r.d.RunSync(again)); // the check's result comes back
  // A synchronous call leaves its carrier's record and the task's own.
  const auto stats = r.d.GetStats();
  EXPECT_GE(std::count_if(stats.records.begin(), stats.records.end(),
                          [](const Dispatcher::TaskRecord& t) { return std::string(t.name) == "remote"; }),
            2);
}

TEST_F(DispatcherTest, RunSyncOnQueueSurvivesThrowAndStop)
{
  Running r;
  // Call carries the exception back to the waiting caller, so this one does not end up in the log
  // as unhandled.
  EXPECT_THROW(r.d.Call("throws", 0, [] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The dispatcher keeps serving after a throwing task.
  bool ran = false;
  // An int is not a std::exception, and a posted task has no caller to rethrow to, so this ends in
  // the catch-all message counted below.
  r.d.Post("plain throw", [] { throw 3; });
  // Also serves as a barrier: tasks run in order, so when this returns the throwing task before it
  // has been dealt with and its message can be counted.
  r.d.Call("after", 0, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(CountLogged("Unhandled default exception in thread worker("), 1u);

  // Overlapping callers each get their own result.
  std::atomic<int> sum{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) r.d.Call("overlap", 0, [&, i] { sum += i; });
    });
  for (auto& t : callers) t.join();
  // 0 to 7 add up to 28, and 50 calls from each caller make 1400.
  EXPECT_EQ(sum.load(), 50 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));

  r.d.Stop(false);
  r.d.JoinThread();
  EXPECT_FALSE(r.d.Call("late", 0, [] { ADD_FAILURE(); })); // refused: returns, does not hang
}

TEST_F(DispatcherTest, UpdatePhase)
{
  Dispatcher phase("update loading results", false, true, Kind::UpdatePhase);
  EXPECT_FALSE(phase.RunThread(nullptr, nullptr, nullptr));
  EXPECT_EQ(CountLogged("Update-phase dispatcher cannot run a background loop"), 1u);
  // Binding names the thread that will run the phase, but it is not enough to run tasks: that also
  // takes a PhaseScope.
  phase.BindToThisThread();

  // Both calls block on their own threads until the phase below runs them, which is why they are
  // started with std::async. The short timeout confirms that the first has not returned early.
  auto result = std::async(std::launch::async, [&] { return phase.Call("remote", 0, [] {}); });
  auto thrown = std::async(std::launch::async, [&] { phase.Call("bad", 0, [] { throw std::logic_error("bad"); }); });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  // The refusal must leave the queue alone, since a remote call may already be in it and still has
  // to be run by the phase below.
  phase.RunQueueOnThisThread(); // outside its phase: refused
  EXPECT_EQ(CountLogged("Update tasks require an explicit execution phase"), 1u);
  while (phase.GetSize() < 2) std::this_thread::yield();
  {
    // Both remote calls are queued by now. Inside the scope this thread counts as the dispatcher's
    // own, so the inline call runs at once, ahead of the two that were queued before it.
    Dispatcher::PhaseScope scope(phase);
    EXPECT_TRUE(phase.IsDispatcherThread());
    bool inline_ = false;
    phase.Call("inline", 0, [&] { inline_ = true; });
    EXPECT_TRUE(inline_);
    phase.RunQueueOnThisThread();
  }
  EXPECT_FALSE(phase.IsDispatcherThread());
  // Call returns false for a task without a repeat check even though the task ran, so false alone
  // does not mean a refusal.
  EXPECT_FALSE(result.get());
  // The exception travels twice: out of the phase into the blocked Call, then through the
  // std::async future to here.
  EXPECT_THROW(thrown.get(), std::logic_error);

  phase.Stop(false);
  EXPECT_FALSE(phase.Call("stopped", 0, [] {}));
  EXPECT_GE(CountLogged("Queue is stopped, item ignored"), 1u);
}

TEST_F(DispatcherTest, IdleFunctionRunsBetweenTasks)
{
  // Declared before the dispatcher so that it is destroyed after it: the idle function keeps
  // incrementing it until the destructor of Running has joined the thread.
  std::atomic<int> idleRuns{0};
  Running r([&](Dispatcher&) {
    ++idleRuns;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  while (idleRuns < 3) std::this_thread::yield();
  bool ran = false;
  r.d.Call("task", 0, [&] { ran = true; });
  EXPECT_TRUE(ran);
  // Waiting for two more runs shows that the loop went back to its idle function after serving the
  // task.
  const int seen = idleRuns;
  while (idleRuns < seen + 2) std::this_thread::yield();
  EXPECT_TRUE(r.d.GetStats().idle);
}

TEST_F(DispatcherTest, StopDrainsOrDrops)
{
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    Dispatcher d("d", false, true, Kind::Queue);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    EXPECT_TRUE(d.RunThread(nullptr, nullptr, nullptr));
    std::atomic<int> ran{0};
    // Holds the worker so that the three counting tasks are still pending when Stop is called.
    // With drop the gate itself may be discarded if the thread has not reached it yet; the count
    // is 0 either way.
    d.Post("gate", [open] { open.wait(); });
    for (int i = 0; i < 3; ++i) d.Post("count", [&] { ++ran; });
    // Must return without waiting for the running task, because the gate opens only on the next
    // line.
    d.Stop(drop);
    gate.set_value();
    d.JoinThread();
    EXPECT_EQ(ran.load(), drop ? 0 : 3);
  }
}

// Without an init RunThread still meets its thread at the start: what is posted and
// stopped at once is served there, as its own, and deinit hears success.
TEST_F(DispatcherTest, WithoutInitTasksPostedBeforeTheThreadRunsAreServedOnIt)
{
  // Covers both the plain queue and the one that sorts tasks by order.
  for (bool ordering : {false, true}) {
    SCOPED_TRACE(ordering);
    Dispatcher d("d", ordering, true, Kind::Queue);
    // Optional, so that a deinit that was never called differs from one called with false.
    std::optional<bool> deinitGot;
    std::thread::id deinitOn, ranOn;
    bool own = false;
    EXPECT_TRUE(d.RunThread(nullptr, [&](bool ok) {
      deinitGot = ok;
      deinitOn = std::this_thread::get_id();
    }, nullptr));
    d.Post("first", [&] {
      ranOn = std::this_thread::get_id();
      own = d.IsDispatcherThread();
    });
    // May come before the thread has looked at its queue at all. Stopping without dropping still
    // has to serve the task already accepted.
    d.Stop(false);
    d.JoinThread();
    EXPECT_EQ(deinitGot, std::optional<bool>(true));
    EXPECT_TRUE(own);
    EXPECT_EQ(ranOn, deinitOn);
    EXPECT_NE(ranOn, std::this_thread::get_id());
  }
}

TEST_F(DispatcherTest, InitAndDeinit)
{
  Dispatcher d("d", false, true, Kind::Queue);
  std::optional<bool> deinitGot;
  // RunThread reports the result of init, so it has to wait for the new thread to run it. After a
  // failed init, deinit is still called and receives false.
  EXPECT_FALSE(d.RunThread([] { return false; }, [&](bool ok) { deinitGot = ok; }, nullptr));
  // A failed start still leaves a thread to join, and deinitGot may be read only after that.
  d.JoinThread();
  EXPECT_EQ(deinitGot, std::optional<bool>(false));

  Dispatcher t("t", false, true, Kind::Queue);
  // An exception in init comes back as false instead of reaching the caller or leaving it waiting
  // for a result.
  EXPECT_FALSE(t.RunThread([]() -> bool { throw std::runtime_error("init"); }, nullptr, nullptr)); // no hang
  t.JoinThread();
}

TEST_F(DispatcherTest, FrameDispatcher)
{
  Dispatcher frame("frame dispatcher", false, true, Kind::Frame);
  // Refusals need no running thread. Post only logs, while Call also returns false instead of
  // waiting for a task that would never run.
  frame.Post("x", [] {});
  EXPECT_FALSE(frame.Call("y", 0, [] {}));
  frame.RunQueueOnThisThread();
  EXPECT_EQ(CountLogged("Frame dispatcher rejected task 'x'"), 1u);
  EXPECT_EQ(CountLogged("Frame dispatcher rejected synchronous task 'y'"), 1u);
  EXPECT_EQ(CountLogged("Frame dispatcher cannot execute queued tasks"), 1u);

  int frames = 0;
  std::thread::id deinitOn, frameOn;
  EXPECT_TRUE(frame.RunThread(nullptr, [&](bool) { deinitOn = std::this_thread::get_id(); },
                              [&](Dispatcher& self) {
                                frameOn = std::this_thread::get_id();
                                // The frame function may stop its own dispatcher. The stop takes
                                // effect before a fourth call, so the count ends at exactly 3, and
                                // deinit then runs on the same thread.
                                if (++frames == 3) self.Stop(false);
                              }));
  frame.JoinThread();
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(deinitOn, frameOn);

  Dispatcher bare("bare", false, true, Kind::Frame);
  bool deinitRan = false;
  // A missing frame function does not make RunThread fail. The thread logs the error, runs deinit
  // and ends by itself, so the join returns without a Stop.
  EXPECT_TRUE(bare.RunThread(nullptr, [&](bool) { deinitRan = true; }, nullptr));
  bare.JoinThread();
  EXPECT_TRUE(deinitRan);
  EXPECT_EQ(CountLogged("Frame dispatcher requires a frame function"), 1u);
}

// Each refusal is logged under the qualified name of the operation refused.
TEST_F(DispatcherTest, ErrorsAreLoggedUnderTheOperationsQualifiedName)
{
  // LoggedTest searches message texts only. This sink also keeps the function name from the
  // record's source location.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::pair<std::string, std::string>> lines; // text, function
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
      lines.emplace_back(std::string(msg.payload.data(), msg.payload.size()),
                         msg.source.funcname ? msg.source.funcname : "");
    }
    void flush_() override {}
  };
  auto sink = std::make_shared<Sink>();
  GetLogger()->sinks().push_back(sink);
  Dispatcher frame("frame dispatcher", false, true, Kind::Frame);
  Dispatcher phase("update", false, true, Kind::UpdatePhase);
  frame.Post("p", [] {});
  auto task = std::make_shared<Dispatcher::Task>();
  task->name = "a";
  task->work = [] {};
  frame.RunAsync(task);
  frame.Call("s", 0, [] {});
  frame.RunQueueOnThisThread();
  phase.RunQueueOnThisThread();
  EXPECT_FALSE(phase.RunThread(nullptr, nullptr, nullptr));
  EXPECT_TRUE(frame.RunThread(nullptr, nullptr, nullptr)); // no frame function: the loop ends at once
  // The last expected line is logged on the dispatcher's thread. The join makes sure it has
  // arrived, and that nothing is logging while the sink list is changed.
  frame.JoinThread();
  GetLogger()->sinks().pop_back();
  // Post and Call do not appear under their own names: their refusals are logged by RunAsync and
  // RunSync, which they go through.
  const std::vector<std::pair<std::string, std::string>> expected = {
    {"Frame dispatcher rejected task 'p'", "ke::Dispatcher::RunAsync"},
    {"Frame dispatcher rejected task 'a'", "ke::Dispatcher::RunAsync"},
    {"Frame dispatcher rejected synchronous task 's'", "ke::Dispatcher::RunSync"},
    {"Frame dispatcher cannot execute queued tasks", "ke::Dispatcher::RunQueueOnThisThread"},
    {"Update tasks require an explicit execution phase", "ke::Dispatcher::RunQueueOnThisThread"},
    {"Update-phase dispatcher cannot run a background loop", "ke::Dispatcher::RunThread"},
    {"Frame dispatcher requires a frame function", "ke::Dispatcher::Loop"},
  };
  EXPECT_EQ(sink->lines, expected);
}

TEST_F(DispatcherTest, RecordsAndStats)
{
  Dispatcher d("d", false, true, Kind::UpdatePhase);
  // An UpdatePhase dispatcher has no thread of its own; it reports running once it has been bound
  // and its phase entered.
  EXPECT_FALSE(d.GetStats().running);
  d.BindToThisThread();
  static const char* const kNames[] = {"first", "other"};
  d.Post(kNames[0], [] {});
  // With "first" this makes 257 tasks queued before the pass, hence the high-water mark of 257,
  // one more than the 256 records kept.
  for (int i = 0; i < 256; ++i) d.Post(kNames[1], [] {});
  Dispatcher::PhaseScope scope(d);
  d.RunQueueOnThisThread();
  const auto stats = d.GetStats();
  EXPECT_TRUE(stats.running);
  EXPECT_EQ(stats.executed, 257u);
  ASSERT_EQ(stats.records.size(), 256u);
  EXPECT_STREQ(stats.records.back().name, "other"); // the oldest, "first", was dropped
  EXPECT_EQ(stats.highWater, 257u);
  // Reading the statistics takes the records out, so a second look finds none.
  EXPECT_TRUE(d.GetStats().records.empty());
}

// The newest records, newest first, across passes that overrun the ring within
// themselves and between two looks at the statistics.
TEST_F(DispatcherTest, RecordsKeepTheNewestAcrossPasses)
{
  // One name per task: the passes below post 3 + 300 + 5 = 308. Being static, the strings outlive
  // the dispatcher and its records.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (int i = 0; i < 308; ++i) names.push_back("t" + std::to_string(i));
    return names;
  }();
  Dispatcher d("d", false, true, Kind::UpdatePhase);
  d.BindToThisThread();
  Dispatcher::PhaseScope scope(d);
  int posted = 0;
  // posted runs on across passes, so a task's name gives its place in the whole sequence.
  auto pass = [&](int count) {
    for (int i = 0; i < count; ++i, ++posted) d.Post(kNames[posted].c_str(), [] {});
    d.RunQueueOnThisThread();
  };
  // Index 0 is the newest record: after the first pass, newest = 2 expects t2, t1, t0. A failed
  // ASSERT leaves only this lambda, not the test.
  auto expectNewest = [&](const Dispatcher::Stats& stats, int newest, size_t count) {
    ASSERT_EQ(stats.records.size(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(stats.records[i].name, kNames[newest - i]) << i;
  };
  pass(3);
  expectNewest(d.GetStats(), 2, 3);
  pass(300);
  pass(5);
  const auto stats = d.GetStats();
  // Counts all three passes although the records were taken out in between: GetStats empties the
  // records, not the counters.
  EXPECT_EQ(stats.executed, 308u);
  // With 256 records kept, this runs from t307 down to t52.
  expectNewest(stats, 307, Dispatcher::kMaxRecords);
  EXPECT_TRUE(d.GetStats().records.empty());
}

// The loop takes everything queued at once. Tasks queued before the loop
// starts (from init, on the dispatcher's thread) form one pass: while its first
// task runs the others still count as queued, a dropping stop discards them,
// and the records keep their order, shared tasks included.
TEST_F(DispatcherTest, QueuedTasksTakenTogetherStayQueuedAndDroppable)
{
  Dispatcher d("pass", false, true, Kind::Queue);
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> later{0};
  ASSERT_TRUE(d.RunThread(
    [&] {
      d.Post("blocker", [&] {
        started.set_value();
        released.wait();
      });
      d.Post("later", [&] { ++later; });
      d.Post("later", [&] { ++later; });
      return true;
    },
    nullptr, nullptr));
  // From here the blocker is known to be running, so it no longer counts as queued and the size is
  // 2, not 3.
  started.get_future().wait();
  EXPECT_EQ(d.GetSize(), 2u);
  EXPECT_EQ(d.GetStats().queued, 2u);
  d.Stop(true);
  release.set_value();
  d.JoinThread();
  EXPECT_EQ(later.load(), 0);
  const auto stats = d.GetStats();
  // Discarded tasks count neither as executed nor as queued, and they leave no record.
  EXPECT_EQ(stats.executed, 1u);
  EXPECT_EQ(stats.queued, 0u);
  ASSERT_EQ(stats.records.size(), 1u);
  EXPECT_STREQ(stats.records[0].name, "blocker");
  EXPECT_GE(stats.records[0].runTime, 0.0);

  Dispatcher e("order", false, true, Kind::Queue);
  ASSERT_TRUE(e.RunThread(
    [&] {
      e.Post("posted 1", [] {});
      auto shared = std::make_shared<Dispatcher::Task>();
      shared->owner = &e;
      shared->name = "shared";
      shared->work = [] {};
      e.RunAsync(shared);
      e.Post("throws", [] { throw std::runtime_error("in a pass"); });
      e.Post("posted 2", [] {});
      return true;
    },
    nullptr, nullptr));
  e.Stop(false); // a stop without dropping still runs what was queued
  e.JoinThread();
  const auto order = e.GetStats();
  // Four tasks were queued. The one that throws is logged and left out of the count, and the task
  // after it still runs.
  EXPECT_EQ(order.executed, 3u); // the throwing task leaves no record
  ASSERT_EQ(order.records.size(), 3u);
  EXPECT_STREQ(order.records[0].name, "posted 2");
  EXPECT_STREQ(order.records[1].name, "shared");
  EXPECT_STREQ(order.records[2].name, "posted 1");
  EXPECT_EQ(CountLogged("Unhandled std::exception 'in a pass'"), 1u);
}

TEST_F(DispatcherTest, ManyProducersEveryTaskRunsOnceInEachPostersOrder)
{
  constexpr int kProducers = 4;
  constexpr int kPosts = 5000;
  Dispatcher d("many", false, true, Kind::Queue);
  ASSERT_TRUE(d.RunThread(nullptr, nullptr, nullptr));
  // Starts at -1 so that a producer's first task, i = 0, finds the expected i - 1.
  std::vector<int> last(kProducers, -1); // touched only on the dispatcher's thread
  int outOfOrder = 0;
  int ran = 0;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPosts; ++i)
        d.Post("many", [&, p, i] {
          // Compares a task only with the previous one of the same producer, since tasks of
          // different producers may interleave freely. If last[p] is 4 and i is 6, one is added.
          outOfOrder += last[p] != i - 1;
          last[p] = i;
          ++ran;
        });
    });
  // The producers must finish before Stop, because later posts would be refused and the total
  // would fall short of 4 * 5000 = 20000.
  for (auto& t : producers) t.join();
  d.Stop(false);
  d.JoinThread();
  EXPECT_EQ(ran, kProducers * kPosts);
  EXPECT_EQ(outOfOrder, 0);
  const auto stats = d.GetStats();
  EXPECT_EQ(stats.executed, uint64_t(kProducers * kPosts));
  EXPECT_EQ(stats.insertions, uint64_t(kProducers * kPosts));
  EXPECT_EQ(stats.records.size(), Dispatcher::kMaxRecords);
}

// Each post lands at a different point of the worker's look-then-sleep; one
// left unrun would hang the test.
TEST_F(DispatcherTest, PostAsTheWorkerGoesToSleepIsRun)
{
  Running r;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3000; ++i) {
    // Busy delay of 0 to 9800 steps, growing over 50 rounds and then starting again. The fence
    // emits no hardware barrier but keeps the compiler from removing the loop.
    for (int spin = 0; spin < (i % 50) * 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    std::promise<void> done;
    r.d.Post("wake", [&] {
      ++ran;
      done.set_value();
    });
    done.get_future().wait();
  }
  EXPECT_EQ(ran.load(), 3000);
}

TEST_F(DispatcherTest, StopWhileProducersPost)
{
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    Dispatcher d("stopping", false, true, Kind::Queue);
    ASSERT_TRUE(d.RunThread(nullptr, nullptr, nullptr));
    // The producers capture it by reference and only the tasks copy it, so its use count tells how
    // many task objects are still alive.
    auto token = std::make_shared<int>(0); // every task holds a copy
    std::atomic<int> ran{0};
    std::atomic<int> posted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
      producers.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          d.Post("racing", [&, token] { ++ran; });
          ++posted;
        }
      });
    while (posted.load() < 200) std::this_thread::yield();
    // Comes after at least 200 of the 900 posts have returned, so those were accepted. The rest
    // race with the stop and may be refused.
    d.Stop(drop);
    for (auto& t : producers) t.join();
    d.JoinThread();
    const auto stats = d.GetStats();
    EXPECT_EQ(stats.executed, uint64_t(ran.load()));
    if (drop)
      EXPECT_LE(uint64_t(ran.load()), stats.insertions);
    else
      EXPECT_EQ(uint64_t(ran.load()), stats.insertions); // everything accepted ran
    EXPECT_GE(stats.insertions, 200u);
    EXPECT_EQ(stats.queued, 0u);
    // Checked while the dispatcher still exists, so a task left in its queue would show up as an
    // extra owner.
    EXPECT_EQ(token.use_count(), 1); // run, dropped or refused: no task is kept
  }
}

} // namespace
} // namespace ke
