#include "Dispatcher.h"

#include "Core/Log/ThreadIdentity.h"
#include "km_t/KmTime.h"

#include <future>

namespace ke {
namespace {

thread_local Dispatcher* tPhaseDispatcher = nullptr;

double Microseconds(int64_t ns) { return static_cast<double>(ns) / 1e9 * 1e6; }

double MicrosecondsSince(int64_t startNs) { return Microseconds(KmSteadyClockNs() - startNs); }

} // namespace

// Errors are logged under the qualified name of the operation that refuses, whichever
// helper of it detects the case.
#define KE_DISPATCHER_ERROR(func, ...) \
  ::ke::Log(__FILE__, __LINE__, func, static_cast<uint32_t>(::ke::CoreMessageLevel::Error), __VA_ARGS__)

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

void Dispatcher::QueuedTaskPolicy::Insert(ItemRing<QueuedTask>& items, QueuedTask&& item)
{
  if (!item.ordered) {
    items.push_back(std::move(item));
    return;
  }
  const uint32_t order = item.Order();
  size_t pos = 0;
  while (pos < items.size() && items[pos].Order() <= order) ++pos;
  items.insert(pos, std::move(item));
}

Dispatcher::PhaseScope::PhaseScope(Dispatcher& dispatcher) : mPrevious(tPhaseDispatcher)
{
  tPhaseDispatcher = &dispatcher;
}

Dispatcher::PhaseScope::~PhaseScope() { tPhaseDispatcher = mPrevious; }

Dispatcher::Dispatcher(std::string name, bool ordering, bool blocking, Kind kind)
  : mName(std::move(name)), mOrdering(ordering), mQueue(blocking), mStartEvent(2, blocking), mKind(kind)
{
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

void Dispatcher::Post(const char* name, std::function<void()> work) { PostWork(name, 0, std::move(work)); }

void Dispatcher::Post(const char* name, uint32_t order, std::function<void()> work)
{
  PostWork(name, order, std::move(work));
}

void Dispatcher::PostWork(const char* name, uint32_t order, std::function<void()> work)
{
  if (!name) name = "";
  if (mKind == Kind::Frame) {
    KE_DISPATCHER_ERROR("ke::Dispatcher::RunAsync", "Frame dispatcher rejected task '{}'", name);
    return;
  }
  QueuedTask item;
  item.work = std::move(work);
  item.name = name;
  item.order = order;
  item.ordered = mOrdering;
  mQueue.Push(std::move(item), false);
}

bool Dispatcher::Call(const char* name, uint32_t order, std::function<void()> work)
{
  return RunSync(MakeTask(name, order, std::move(work)));
}

void Dispatcher::RunAsync(std::shared_ptr<Task> task)
{
  if (mKind == Kind::Frame) {
    KE_DISPATCHER_ERROR("ke::Dispatcher::RunAsync", "Frame dispatcher rejected task '{}'", task->name);
    return;
  }
  QueuedTask item;
  item.name = task->name;
  item.ordered = task->owner && task->owner->mOrdering;
  item.shared = std::move(task);
  mQueue.Push(std::move(item), false);
}

bool Dispatcher::RunSync(std::shared_ptr<Task> task)
{
  if (mKind == Kind::Frame) {
    KE_DISPATCHER_ERROR("ke::Dispatcher::RunSync", "Frame dispatcher rejected synchronous task '{}'", task->name);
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
  QueuedTask item;
  item.name = carrier->name;
  item.shared = std::move(carrier);
  mQueue.Push(std::move(item), false);
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

// Kept for speed: a task that follows the previous one without a wait is timed from that
// run's end (one clock read per task instead of two), and its record waits in `pending`
// until the pass ends, so the statistics lock is taken once per pass, not per task. A run
// time then also holds the step from one task to the next (within a batch, next to
// nothing); the counts are the same (BM_DispatcherPost in bench/core_platform).
int64_t Dispatcher::RunQueued(QueuedTask& item, int64_t start, bool& again, PendingRecords& pending)
{
  if (item.shared) {
    // Shared tasks may carry a repeat check and a dispatcher work; they keep
    // their own timing, and their record follows the pending ones.
    FlushRecords(pending);
    again = item.shared->Execute(*this);
    RecordTask(*item.shared);
    return -1;
  }
  again = false;
  if (start < 0) start = KmSteadyClockNs();
  item.work(); // an empty work throws std::bad_function_call
  const int64_t end = KmSteadyClockNs();
  pending.ring.Push(TaskRecord{item.name, Microseconds(end - start), 0.0});
  ++pending.count;
  return end;
}

void Dispatcher::FlushRecords(PendingRecords& pending)
{
  if (pending.count == 0) return;
  std::lock_guard lock(mStatsMutex);
  mExecuted += pending.count;
  for (size_t i = pending.ring.items.size(); i-- > 0;) {
    mRecords.Push(pending.ring.Newest(i));
    if (mRecordCount < kMaxRecords) ++mRecordCount;
  }
  pending.count = 0;
  pending.ring.Clear();
}

void Dispatcher::RecordTask(Task& task)
{
  {
    std::lock_guard lock(mStatsMutex);
    ++mExecuted;
    mRecords.Push(TaskRecord{task.name, task.runTime, task.repeatCheckTime});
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
    KE_DISPATCHER_ERROR("ke::Dispatcher::RunQueueOnThisThread", "Frame dispatcher cannot execute queued tasks");
    return;
  }
  if (mKind == Kind::UpdatePhase && tPhaseDispatcher != this) {
    KE_DISPATCHER_ERROR("ke::Dispatcher::RunQueueOnThisThread", "Update tasks require an explicit execution phase");
    return;
  }
  int64_t start = -1;
  PendingRecords pending;
  for (QueuedTask& item : mQueue.PopAll()) {
    bool again = false;
    // One throwing task must not drop the rest of the pass.
    try {
      start = RunQueued(item, start, again, pending);
    } catch (const std::exception& e) {
      LogEscaped(e.what());
      start = -1;
    } catch (...) {
      LogEscaped(nullptr);
      start = -1;
    }
    if (again) mQueue.Push(std::move(item), false);
  }
  FlushRecords(pending);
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
    KE_DISPATCHER_ERROR("ke::Dispatcher::RunThread", "Update-phase dispatcher cannot run a background loop");
    return false;
  }
  if (mThread.Joinable()) {
    KE_DISPATCHER_ERROR("ke::Dispatcher::RunThread", "Dispatcher '{}' already runs a thread", mName);
    return false;
  }
  // The caller waits at the start rendezvous until the thread has recorded itself as the
  // owner, started the queue and run its init (none counts as success).
  mThread = Thread(mName.c_str(), [this, init = std::move(init), deinit = std::move(deinit),
                                   function = std::move(function)]() mutable { ThreadBody(init, deinit, function); });
  mStartEvent.Wait();
  return mInitResult;
}

void Dispatcher::InstallIdleFunction(std::function<void(Dispatcher&)>& function)
{
  if (!function) return;
  auto idle = MakeTask("idle function", 0, nullptr);
  idle->dispatcherWork = std::move(function);
  QueuedTask item;
  item.name = idle->name;
  item.shared = std::move(idle);
  mQueue.SetIdleItem(std::move(item));
}

void Dispatcher::ThreadBody(std::function<bool()>& init, std::function<void(bool)>& deinit,
                            std::function<void(Dispatcher&)>& function)
{
  mOwnerThreadId.store(GetCurrentOsThreadId(), std::memory_order_release);
  if (mKind == Kind::Frame) {
    mFrameFunction = std::move(function);
    mRunning.store(1);
  } else {
    InstallIdleFunction(function);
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
    KE_DISPATCHER_ERROR("ke::Dispatcher::Loop", "Frame dispatcher requires a frame function");
    return;
  }
  while (mRunning.load()) mFrameFunction(*this);
}

void Dispatcher::Loop()
{
  // Without ordering a task posted meanwhile goes to the back anyway, so the
  // loop may take everything queued at once: one queue lock per pass instead
  // of one per task, and the poster rarely meets the loop at the lock.
  if (!mOrdering) {
    BatchLoop();
    return;
  }
  QueuedTask item;
  PendingRecords pending;
  int64_t start = -1; // end of the previous run while tasks follow back to back
  bool waited = false;
  while (mQueue.Pop(item, &waited)) {
    if (waited) start = -1;
    bool again = false;
    // A throwing task is logged and the dispatcher keeps serving; ending the
    // thread would leave every later task accepted and never run.
    try {
      start = RunQueued(item, start, again, pending);
    } catch (const std::exception& e) {
      LogEscaped(e.what());
      start = -1;
    } catch (...) {
      LogEscaped(nullptr);
      start = -1;
    }
    FlushRecords(pending);
    if (again) mQueue.Push(std::move(item), true);
    // Let go of what the task captured before waiting for the next one.
    item.work = nullptr;
    item.shared.reset();
  }
}

void Dispatcher::BatchLoop()
{
  ItemRing<QueuedTask> batch; // swapped with the queue's, so both keep their room
  PendingRecords pending;
  int64_t start = -1;
  bool waited = false;
  while (mQueue.PopBatch(batch, &waited)) {
    if (waited) start = -1;
    while (!batch.empty()) {
      if (mQueue.BatchDropped()) {
        mQueue.DropBatch(batch);
        break;
      }
      // Run in place; the item leaves the batch once it has run.
      QueuedTask& item = batch.front();
      mQueue.BatchItemTaken();
      bool again = false;
      try {
        start = RunQueued(item, start, again, pending);
      } catch (const std::exception& e) {
        LogEscaped(e.what());
        start = -1;
      } catch (...) {
        LogEscaped(nullptr);
        start = -1;
      }
      if (again) mQueue.Push(std::move(item), true);
      batch.pop_front();
    }
    FlushRecords(pending);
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
  for (size_t i = 0; i < mRecordCount; ++i) stats.records.push_back(mRecords.Newest(i));
  mRecordCount = 0;
  return stats;
}

uint64_t Dispatcher::GetSize() { return mQueue.GetSize(); }

} // namespace ke
