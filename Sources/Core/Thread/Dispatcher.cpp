#include "Dispatcher.h"

#include "Core/Log/ThreadIdentity.h"
#include "km_t/KmTime.h"

#include <future>

namespace ke {
namespace {

thread_local Dispatcher* tPhaseDispatcher = nullptr;

double MicrosecondsSince(int64_t startNs) { return static_cast<double>(KmSteadyClockNs() - startNs) / 1e9 * 1e6; }

} // namespace

bool Dispatcher::Task::Execute(Dispatcher& dispatcher)
{
  int64_t start = KmSteadyClockNs();
  if (dispatcherWork)
    dispatcherWork(dispatcher);
  else
    work(); // an empty work throws std::bad_function_call
  runTime = MicrosecondsSince(start);
  if (!repeatCheck) return false;
  start = KmSteadyClockNs();
  const bool again = repeatCheck();
  repeatCheckTime = MicrosecondsSince(start);
  return again;
}

void Dispatcher::Task::Insert(std::deque<std::shared_ptr<Task>>& items, std::shared_ptr<Task> task)
{
  if (!task->owner || !task->owner->mOrdering) {
    items.push_back(std::move(task));
    return;
  }
  auto it = items.begin();
  while (it != items.end() && (*it)->order <= task->order) ++it;
  items.insert(it, std::move(task));
}

Dispatcher::PhaseScope::PhaseScope(Dispatcher& dispatcher) : mPrevious(tPhaseDispatcher)
{
  tPhaseDispatcher = &dispatcher;
}

Dispatcher::PhaseScope::~PhaseScope() { tPhaseDispatcher = mPrevious; }

Dispatcher::Dispatcher(std::string name, bool ordering, bool blocking, Kind kind)
  : mName(std::move(name)), mOrdering(ordering), mQueue(blocking), mStartEvent(2, blocking), mKind(kind)
{
  mRecords.resize(kMaxRecords);
  KELog::AddValue("Threads/Dispatchers", 1.0f);
}

Dispatcher::~Dispatcher() { KELog::AddValue("Threads/Dispatchers", -1.0f); }

std::shared_ptr<Dispatcher::Task> Dispatcher::MakeTask(const char* name, uint32_t order, std::function<void()> work)
{
  auto task = std::make_shared<Task>();
  task->owner = this;
  task->name = name ? name : "";
  task->work = std::move(work);
  task->order = order;
  return task;
}

void Dispatcher::Post(const char* name, std::function<void()> work) { RunAsync(MakeTask(name, 0, std::move(work))); }

void Dispatcher::Post(const char* name, uint32_t order, std::function<void()> work)
{
  RunAsync(MakeTask(name, order, std::move(work)));
}

bool Dispatcher::Call(const char* name, uint32_t order, std::function<void()> work)
{
  return RunSync(MakeTask(name, order, std::move(work)));
}

void Dispatcher::RunAsync(std::shared_ptr<Task> task)
{
  if (mKind == Kind::Frame) {
    KE_LOG_ERROR("Frame dispatcher rejected task '{}'", task->name);
    return;
  }
  mQueue.Push(std::move(task), false);
}

bool Dispatcher::RunSync(std::shared_ptr<Task> task)
{
  if (mKind == Kind::Frame) {
    KE_LOG_ERROR("Frame dispatcher rejected synchronous task '{}'", task->name);
    return false;
  }
  if (IsDispatcherThread()) {
    const bool again = task->Execute(*this);
    RecordTask(*task);
    return again;
  }
  return RunWaiting(std::move(task));
}

// A carrier task runs the caller's task on the dispatcher and completes the
// caller's own promise, so overlapping callers never share a result, and a
// refused or dropped carrier (its promise abandoned) or a throwing task ends
// the wait instead of leaving the caller blocked.
bool Dispatcher::RunWaiting(std::shared_ptr<Task> task)
{
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> result = promise->get_future();
  auto carrier = MakeTask(task->name, 0, nullptr);
  carrier->work = [this, task = std::move(task), promise]() mutable {
    try {
      const bool again = task->Execute(*this);
      RecordTask(*task);
      promise->set_value(again);
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    task.reset();
  };
  promise.reset(); // only the carrier holds it now: destroying it unrun breaks the future
  mQueue.Push(std::move(carrier), false);
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

void Dispatcher::RecordTask(Task& task)
{
  {
    std::lock_guard lock(mStatsMutex);
    ++mExecuted;
    mRecordHead = (mRecordHead + kMaxRecords - 1) % kMaxRecords;
    mRecords[mRecordHead] = TaskRecord{task.name, task.runTime, task.repeatCheckTime};
    if (mRecordCount < kMaxRecords) ++mRecordCount;
  }
  task.runTime = 0.0;
  task.repeatCheckTime = 0.0;
}

void Dispatcher::LogEscaped(const char* what) const
{
  const std::string thread = Thread::GetCurrentThreadName();
  if (what)
    KE_LOG_CRITICAL("Unhandled std::exception '{}' in thread {}({})", what, thread, GetCurrentOsThreadId());
  else
    KE_LOG_CRITICAL("Unhandled default exception in thread {}({})", thread, GetCurrentOsThreadId());
}

void Dispatcher::RunQueueOnThisThread()
{
  if (mKind == Kind::Frame) {
    KE_LOG_ERROR("Frame dispatcher cannot execute queued tasks");
    return;
  }
  if (mKind == Kind::UpdatePhase && tPhaseDispatcher != this) {
    KE_LOG_ERROR("Update tasks require an explicit execution phase");
    return;
  }
  for (std::shared_ptr<Task>& task : mQueue.PopAll()) {
    bool again = false;
    // One throwing task must not drop the rest of the pass.
    try {
      again = task->Execute(*this);
      RecordTask(*task);
    } catch (const std::exception& e) {
      LogEscaped(e.what());
    } catch (...) {
      LogEscaped(nullptr);
    }
    if (again) mQueue.Push(std::move(task), false);
  }
}

bool Dispatcher::IsDispatcherThread() const
{
  if (mKind == Kind::UpdatePhase) return tPhaseDispatcher == this;
  return mOwnerThreadId.load(std::memory_order_acquire) == GetCurrentOsThreadId();
}

bool Dispatcher::RunThread(std::function<bool()> init, std::function<void(bool)> deinit,
                           std::function<void(Dispatcher&)> function)
{
  if (mKind == Kind::UpdatePhase) {
    KE_LOG_ERROR("Update-phase dispatcher cannot run a background loop");
    return false;
  }
  if (mThread.Joinable()) {
    KE_LOG_ERROR("Dispatcher '{}' already runs a thread", mName);
    return false;
  }
  mThread = Thread(mName.c_str(), [this, init = std::move(init), deinit = std::move(deinit),
                                   function = std::move(function)]() mutable { ThreadBody(init, deinit, function); });
  mStartEvent.Wait();
  return mInitResult;
}

void Dispatcher::ThreadBody(std::function<bool()>& init, std::function<void(bool)>& deinit,
                            std::function<void(Dispatcher&)>& function)
{
  mOwnerThreadId.store(GetCurrentOsThreadId(), std::memory_order_release);
  if (mKind == Kind::Frame) {
    mFrameFunction = std::move(function);
    mRunning.store(1);
  } else if (function) {
    auto idle = MakeTask("idle function", 0, nullptr);
    idle->dispatcherWork = std::move(function);
    mQueue.SetIdleItem(std::move(idle));
  }
  mQueue.Start();
  bool ok = true;
  if (init) {
    // An init that throws counts as failed; RunThread must still be released.
    try {
      ok = init();
    } catch (const std::exception& e) {
      LogEscaped(e.what());
      ok = false;
    } catch (...) {
      LogEscaped(nullptr);
      ok = false;
    }
  }
  mInitResult = ok;
  mStartEvent.Wait();
  if (ok) {
    if (mKind == Kind::Frame)
      FrameLoop();
    else
      Loop();
  }
  if (deinit) deinit(ok);
}

void Dispatcher::FrameLoop()
{
  if (!mFrameFunction) {
    KE_LOG_ERROR("Frame dispatcher requires a frame function");
    return;
  }
  while (mRunning.load()) mFrameFunction(*this);
}

void Dispatcher::Loop()
{
  std::shared_ptr<Task> task;
  while (mQueue.Pop(task)) {
    bool again = false;
    // A throwing task is logged and the dispatcher keeps serving; ending the
    // thread would leave every later task accepted and never run.
    try {
      again = RunSync(task);
    } catch (const std::exception& e) {
      LogEscaped(e.what());
    } catch (...) {
      LogEscaped(nullptr);
    }
    if (again) mQueue.Push(std::move(task), true);
    task.reset();
  }
}

void Dispatcher::BindToThisThread()
{
  mOwnerThreadId.store(GetCurrentOsThreadId(), std::memory_order_release);
  mQueue.Start();
}

void Dispatcher::Stop(bool drop)
{
  mRunning.store(0);
  mQueue.Stop(drop);
}

void Dispatcher::JoinThread()
{
  if (mThread.Joinable()) mThread.Join();
}

Dispatcher::Stats Dispatcher::GetStats()
{
  std::lock_guard lock(mStatsMutex);
  const auto snapshot = mQueue.GetSnapshot();
  Stats stats;
  stats.running = !snapshot.stopped;
  stats.idle = snapshot.idle;
  stats.queued = snapshot.size;
  stats.highWater = snapshot.highWater;
  stats.insertions = snapshot.insertions;
  stats.executed = mExecuted;
  stats.records.reserve(mRecordCount);
  for (size_t i = 0; i < mRecordCount; ++i) stats.records.push_back(mRecords[(mRecordHead + i) % kMaxRecords]);
  mRecordCount = 0;
  return stats;
}

uint64_t Dispatcher::GetSize() { return mQueue.GetSize(); }

} // namespace ke
