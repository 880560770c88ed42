// ke::Dispatcher: a named place where work runs. Kind Queue runs posted tasks
// on its own thread (or inline when called from it); kind Frame calls a frame
// function on its own thread until stopped (the main loop); kind UpdatePhase
// holds tasks until its owner drains them inside a PhaseScope. Other threads
// post (RunAsync) or call and wait for the result (RunSync).
#pragma once

#include "SyncEvent.h"
#include "SynchronizedQueue.h"
#include "Thread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ke {

class Dispatcher {
public:
  enum class Kind : uint32_t { Queue = 0, Frame = 1, UpdatePhase = 2 };

  struct Task {
    Dispatcher* owner = nullptr;
    const char* name = ""; // not copied: callers pass text that outlives the task
    std::function<void()> work;
    std::function<void(Dispatcher&)> dispatcherWork; // run instead of work when set
    std::function<bool()> repeatCheck;               // true queues the task again
    uint32_t order = 0;
    double runTime = 0.0;         // microseconds
    double repeatCheckTime = 0.0; // microseconds

    // Runs the work (an empty one throws std::bad_function_call) and the
    // repeat check; returns the check's result, false without one.
    bool Execute(Dispatcher& dispatcher);
    // The queue's insertion policy: ordered by `order` when the owner has
    // ordering on (equal orders keep their arrival order), else at the back.
    static void Insert(std::deque<std::shared_ptr<Task>>& items, std::shared_ptr<Task> task);
  };

  struct TaskRecord {
    const char* name = "";
    double runTime = 0.0;
    double repeatCheckTime = 0.0;
  };

  struct Stats {
    bool running = false;
    bool idle = false;
    uint64_t queued = 0;
    uint64_t highWater = 0;
    uint64_t insertions = 0;
    uint64_t executed = 0;
    std::vector<TaskRecord> records; // newest first
  };

  // Makes the calling thread's current phase dispatcher `dispatcher` until
  // the scope ends; scopes nest.
  class PhaseScope {
  public:
    explicit PhaseScope(Dispatcher& dispatcher);
    ~PhaseScope();
    PhaseScope(const PhaseScope&) = delete;
    PhaseScope& operator=(const PhaseScope&) = delete;

  private:
    Dispatcher* mPrevious;
  };

  static constexpr size_t kMaxRecords = 256;

  Dispatcher(std::string name, bool ordering, bool blocking, Kind kind);
  // The owner stops and joins first; a joinable thread here ends the process.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Post(const char* name, std::function<void()> work);
  void Post(const char* name, uint32_t order, std::function<void()> work);
  bool Call(const char* name, uint32_t order, std::function<void()> work);

  void RunAsync(std::shared_ptr<Task> task);
  // Runs the task (inline on the dispatcher's own thread or phase, otherwise
  // on it while the caller waits) and returns its repeat check's result. Each
  // waiting call has its own promise: it returns false when the dispatcher
  // refuses or drops the task, and rethrows what the task threw.
  bool RunSync(std::shared_ptr<Task> task);
  void RunQueueOnThisThread();
  bool IsDispatcherThread() const;

  // Starts the dispatcher's thread and returns the init result once init has
  // run there (without an init, true once the thread has started its queue).
  // For kind Frame `function` is the frame function;
  // otherwise an idle function run whenever the queue is empty (it paces
  // itself).
  bool RunThread(std::function<bool()> init, std::function<void(bool)> deinit,
                 std::function<void(Dispatcher&)> function);
  void BindToThisThread();
  void Stop(bool drop);
  void JoinThread();

  Stats GetStats(); // empties the record list
  uint64_t GetSize();
  const std::string& GetName() const { return mName; }
  Kind GetKind() const { return mKind; }
  bool IsOrdering() const { return mOrdering; }

private:
  // What the queue holds. Posted work is held by value (its std::function
  // keeps small callables inline), so a post allocates nothing of its own
  // and the dispatcher's thread frees nothing the poster allocated; tasks
  // handed over as shared tasks (RunAsync, carriers of synchronous calls,
  // the idle task) ride along by pointer.
  struct QueuedTask {
    std::shared_ptr<Task> shared;
    std::function<void()> work; // when shared is empty
    const char* name = "";
    uint32_t order = 0;
    bool ordered = false; // the posting dispatcher has ordering on

    uint32_t Order() const { return shared ? shared->order : order; }
  };
  // The queue's insertion policy, the same as Task::Insert's.
  struct QueuedTaskPolicy {
    static void Insert(ItemRing<QueuedTask>& items, QueuedTask&& item);
  };

  // The newest kMaxRecords records: recording is a store, not a shift of the
  // whole list. Its room grows with use: most dispatchers (a connection's
  // sender) run a few tasks between looks at their statistics.
  struct RecordRing {
    std::vector<TaskRecord> items;
    size_t next = 0; // once full, the oldest, overwritten next

    void Push(const TaskRecord& record)
    {
      if (items.size() < kMaxRecords) {
        items.push_back(record);
        return;
      }
      items[next] = record;
      next = (next + 1) % kMaxRecords;
    }
    // 0 is the newest; i < items.size().
    const TaskRecord& Newest(size_t i) const { return items[(next + items.size() - 1 - i) % items.size()]; }
    void Clear()
    {
      items.clear();
      next = 0;
    }
  };

  // Records of runs not yet written to the statistics: a pass over many
  // tasks takes the statistics mutex once, not once per task.
  struct PendingRecords {
    uint64_t count = 0; // runs, including those whose record fell off
    RecordRing ring;
  };

  void PostWork(const char* name, uint32_t order, std::function<void()> work);
  // Runs one queued item on this thread; `start` is when its run began (the
  // end of the previous run when the thread went straight on), and the end
  // of this run is returned, so back-to-back tasks read the clock once each.
  // `again` says whether a shared task asked to be queued again. Posted work
  // is recorded into `pending`; a shared task flushes it and records itself.
  int64_t RunQueued(QueuedTask& item, int64_t start, bool& again, PendingRecords& pending);
  void FlushRecords(PendingRecords& pending);
  void BatchLoop();
  std::shared_ptr<Task> MakeTask(const char* name, uint32_t order, std::function<void()> work);
  bool RunWaiting(std::shared_ptr<Task> task);
  void RecordTask(Task& task);
  void Loop();
  void FrameLoop();
  void InstallIdleFunction(std::function<void(Dispatcher&)>& function);
  void ThreadBody(std::function<bool()>& init, std::function<void(bool)>& deinit,
                  std::function<void(Dispatcher&)>& function);
  void LogEscaped(const char* what) const;

  std::string mName;
  bool mOrdering;
  Thread mThread;
  std::atomic<uint32_t> mOwnerThreadId{0};
  SynchronizedQueue<QueuedTask, QueuedTaskPolicy, ItemRing<QueuedTask>> mQueue;
  SyncEvent mStartEvent;
  bool mInitResult = false;
  std::mutex mStatsMutex;
  uint64_t mExecuted = 0;
  RecordRing mRecords;
  size_t mRecordCount = 0; // the newest records not yet taken by GetStats
  Kind mKind;
  std::atomic<uint32_t> mRunning{0};
  std::function<void(Dispatcher&)> mFrameFunction;
};

} // namespace ke
