// The render-update worker: the update body (and, for the recording backends, the
// pre-render) on a second thread while the frame thread, the render owner, services the
// worker's owner requests; the hand-off and the two runners that reach the owner.
#include "Studio.h"

#include "AppStartupProfiler.h"
#include "Context.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Log/ProgrammerError.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/Dispatcher.h"
#include "Core/Thread/Thread.h"
#include "Render/PreRender/Renderer.h"
#include "Studio/Client/ClientSide.h"

#include <system_error>

namespace ke::studio {

using render::PreRender;

// Runs the frame's update on a second thread while the frame thread keeps ownership of rendering.
// UpdateFrame hands over one work item, replays the previous frame if one is pending, then waits
// in WaitUpdateWorker, where it also runs calls the worker sends back. Those calls pass through a
// channel that holds one request at a time and blocks the worker until it is answered. Worker and
// channel each have a mutex; when both are needed, the channel's is taken first. Any failure stops
// the worker and leaves updates on the frame thread.
const char* WorkerModeText(uint8_t mode)
{
  switch (mode) {
  case kWorkerSynchronous:
    return "synchronous frame boundary";
  case kWorkerOverlap:
    return "bounded previous-frame replay overlap";
  default:
    return "";
  }
}

// A request still waiting is answered with false so that its sender wakes. One already being
// serviced is left to finish, and ServiceOneOwnerRequest then turns its result into false because
// the channel is closed.
void OwnerRequestChannel::Close()
{
  std::lock_guard lock(mutex);
  closed = true;
  if (state == kPending) {
    result = false;
    state = kDone;
  }
  wake.notify_all();
}

// Works only from kStopped, so the thread member is never assigned over a running thread. The
// mutex is held throughout, which keeps Body at its first lock until the state is settled. If no
// thread can be created, everything is rolled back and a later Start may try again.
bool UpdateWorker::Start(std::function<void()> workItem, std::function<void()> done)
{
  std::lock_guard lock(mutex);
  if (state != kStopped) return false;
  work = std::move(workItem);
  onDone = std::move(done);
  state = kIdle;
  try {
    thread = std::thread([this] { Body(); });
  } catch (const std::system_error&) {
    state = kStopped;
    work = nullptr;
    onDone = nullptr;
    return false;
  }
  return true;
}

// One item moves the state from kRequested through kRunning to kCompleted or kFailed. The loop
// then sleeps until the frame thread sets kIdle and later kRequested again.
void UpdateWorker::Body()
{
  {
    std::lock_guard lock(mutex);
    workerId = std::this_thread::get_id();
    // The lowest bit is forced on so the id is never 0, the value Stop leaves when there is no
    // worker.
    workerThreadId = static_cast<uint32_t>(std::hash<std::thread::id>{}(workerId)) | 1u;
    wake.notify_all();
  }
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return state == kRequested || state == kStopRequested; });
      if (state == kStopRequested) return;
      state = kRunning;
      item = work;
    }
    bool ok = true;
    try {
      if (item) item();
    } catch (...) {
      ok = false;
    }
    std::function<void()> done;
    {
      std::lock_guard lock(mutex);
      // A stop that arrived during the item wins: the result isn't counted and the done callable
      // isn't run.
      if (state == kStopRequested) return;
      state = ok ? kCompleted : kFailed;
      if (ok) ++completed;
      done = onDone;
      wake.notify_all();
    }
    // Outside the worker mutex: the done callable takes the channel's mutex.
    if (done) done();
  }
}

// Lets the current item finish, then joins. The join happens without the mutex because Body needs
// it to leave its loop. A worker blocked on an owner request would never get there, so the channel
// has to be closed first, as StopUpdateWorker does.
void UpdateWorker::Stop()
{
  {
    std::lock_guard lock(mutex);
    if (state == kStopped) return;
    state = kStopRequested;
    wake.notify_all();
  }
  if (thread.joinable()) {
    // A thread can't join itself. The state stays kStopRequested, so the loop still ends after
    // this item, but Start refuses until another thread completes the stop.
    if (thread.get_id() == std::this_thread::get_id()) {
      KE_PROGRAMMER_ERROR("UpdateWorker::Stop: called from the worker itself ({})", "resource deadlock");
      return;
    }
    thread.join();
  }
  std::lock_guard lock(mutex);
  state = kStopped;
  work = nullptr;
  onDone = nullptr;
  workerThreadId = 0;
  workerId = {};
  wake.notify_all();
}

uint8_t UpdateWorker::State()
{
  std::lock_guard lock(mutex);
  return state;
}

bool UpdateWorker::IsWorkerThread()
{
  std::lock_guard lock(mutex);
  return state != kStopped && workerId == std::this_thread::get_id();
}

uint64_t Studio::GetOwnerRequestsServiced()
{
  std::lock_guard lock(mChannel.mutex);
  return mChannel.serviced;
}

// ---------------------------------------------------------------------------------------
// Start and hand-off

bool Studio::StartUpdateWorker()
{
  const CommandLine& cmd = *mCommandLine;
  // VR stops a running worker and also settles the decision, so the worker doesn't start later
  // even if the device goes away.
  if (mClient && mClient->HasVRDevice()) {
    if (mWorkerRunning) StopUpdateWorker();
    if (!mWorkerDecisionMade && cmd.HasOption("render-update-worker"))
      KE_LOG_INFO("RenderUpdateWorker: VR uses synchronous updates until its platform gate is validated");
    mWorkerDecisionMade = true;
    return false;
  }
  if (mWorkerRunning) return true;
  // The choice is made once. After a failed start or a stop, later frames come through here and
  // stay synchronous.
  if (mWorkerDecisionMade) return false;
  mWorkerDecisionMade = true;
  const bool gpu = mBackendType == render::BackendType::GL || mBackendType == render::BackendType::WebGPU;
  // By default only a client without a server, on GL or WebGPU, gets the worker. When several
  // options are given, synchronous beats overlap, which beats worker.
  uint8_t mode = (mClient && !mServer && gpu) ? kWorkerOverlap : kWorkerOff;
  if (cmd.HasOption("render-update-synchronous")) mode = kWorkerOff;
  else if (cmd.HasOption("render-update-overlap")) mode = kWorkerOverlap;
  else if (cmd.HasOption("render-update-worker")) mode = kWorkerSynchronous;
  mWorkerMode = mode;
  if (mode == kWorkerOff) return false;
  {
    // The channel is reopened before the thread exists, since the first item may send a request at
    // once. The serviced count carries on from earlier.
    std::lock_guard lock(mChannel.mutex);
    mChannel.closed = false;
    mChannel.threw = false;
    mChannel.state = OwnerRequestChannel::kIdle;
  }
  const bool started = mWorker.Start([this] { RunUpdateWorker(); },
                                     [this] {
                                       // WaitUpdateWorker sleeps on the channel, not on the
                                       // worker's own condition. Taking the channel's mutex before
                                       // notifying means the signal can't fall between its check
                                       // of the worker state and its sleep, where it would be
                                       // lost.
                                       std::lock_guard lock(mChannel.mutex);
                                       mChannel.wake.notify_all();
                                     });
  if (!started) {
    KE_LOG_ERROR("RenderUpdateWorker: failed to start; using synchronous updates");
    mWorkerMode = kWorkerOff;
    return false;
  }
  mWorkerRunning = true;
  KE_LOG_INFO("RenderUpdateWorker: enabled separate update thread ({})", WorkerModeText(mode));
  return true;
}

void Studio::UpdateFrame()
{
  KELog::ScopeBegin("SUFi/Update Handoff");
  const double start = mRenderTiming.IsActive() ? GetAppTime() : 0.0;
  mUpdateRanOnWorker = false;
  if (mSurface.state == kSurfaceRunning) {
    CreateVoxelSceneIfReady();
    bool synchronous = true;
    if (mBackend && StartUpdateWorker()) {
      const uint64_t frameNumber = CurrentFrameNumber();
      const uint64_t generation = mSurface.generation;
      // Read before the hand-off, so it tells whether the previous frame still has to be replayed.
      const bool overlappedWasPending = mOverlapped.IsPending();
      mOverlapped.SetDelayedPresentDone(false);
      bool handedOff = false;
      if (BeginWorkerPreRenderFrame()) {
        std::lock_guard lock(mWorker.mutex);
        if (mWorker.state == UpdateWorker::kIdle) {
          mWorker.state = UpdateWorker::kRequested;
          ++mWorker.requested;
          mWorker.wake.notify_all();
          handedOff = true;
        }
      }
      bool consumed = true;
      if (overlappedWasPending) {
        // This replay overlaps with the update just handed over. If it fails, the channel is
        // closed so the worker can't block on a request.
        consumed = ConsumeOverlappedFrame(frameNumber, generation, true);
        if (!consumed) mChannel.Close();
      }
      // The wait comes before the test of consumed, so a worker that took an item is waited for
      // even when the replay failed.
      if (handedOff && WaitUpdateWorker() && consumed) {
        EndOwnerFrame();
        if (mOverlapped.IsDelayedPresentDone() && mClient && !mFirstScreenReported) {
          GetAppStartupProfiler().OnInitialClientScreenPresented();
          // The flag is set only once the profiler has finished, so the presentation may be
          // reported on several frames.
          mFirstScreenReported = GetAppStartupProfiler().IsFinished();
        }
        if (overlappedWasPending && mDiagnostics) PreRender::Get().GetRenderStats().PublishFrame(*mDiagnostics);
        mUpdateRanOnWorker = true;
        synchronous = false;
      } else {
        KE_LOG_ERROR("RenderUpdateWorker: update handoff failed; continuing with synchronous updates");
        // The worker is joined here, so the recorder below is no longer shared with it. Because
        // synchronous is still true, this frame's update then runs on this thread.
        StopUpdateWorker();
        render::FrameRecorder& recorder = PreRender::Get().GetRecorder();
        // A pre-render that failed halfway leaves the recorder recording. That frame is marked
        // failed, published and applied so that it is closed before the synchronous update.
        if (mWorkerPreRenderRan && !mWorkerPreRenderResult && recorder.IsRecording()) {
          recorder.FailFrame();
          recorder.PublishFrame(*mBackend);
          render::FrameBuilder::Apply(recorder, mBackend->GetFrameResultSource(), mFrameBeginA, mFrameBeginB);
        }
        mWorkerPreRenderRan = false;
        bool threw = false;
        {
          std::lock_guard lock(mChannel.mutex);
          threw = mChannel.threw;
        }
        if (mCommandLine->HasOption("render-update-owner-failure-test") && threw &&
            mWorker.State() == UpdateWorker::kStopped)
          KE_LOG_INFO("RenderUpdateOwnerFailureTest: PASSED (owner exception completed producer, worker joined, "
                      "synchronous updates continue)");
      }
    }
    if (synchronous) UpdateFrameBody();
  }
  if (mRenderTiming.IsActive()) mRenderTiming.SetUpdateTime(GetAppTime() - start);
  KELog::ScopeEnd("SUFi/Update Handoff");
}

// Runs as the work item. The frame thread changes mWorkerCompletions only after this item has
// completed, so it can be read here without a lock.
void Studio::RunUpdateWorker()
{
  Context& context = GetContext();
  Dispatcher::PhaseScope phase(*context.mLoadingResultsDispatcher);
  mWorkerPreRenderRan = false;
  mWorkerPreRenderResult = false;
  const CommandLine& cmd = *mCommandLine;
  // The 181st update tests the failure path: the callback throws on the frame thread, the channel
  // closes, and UpdateFrame falls back to synchronous updates.
  if (mWorkerCompletions == 180 && cmd.HasOption("render-update-owner-failure-test")) {
    KE_LOG_INFO("RenderUpdateOwnerFailureTest: injecting expected owner callback exception");
    if (OnFrameThread()) throw 180;
    if (mWorkerRunning && mWorker.IsWorkerThread())
      RequestOwnerCall(nullptr, [](uint64_t) -> uint64_t { throw 180; }, 1, true);
    mUpdateEndTime.store(GetAppTime(), std::memory_order_release);
    return;
  }
  mUpdateStartTime.store(GetAppTime(), std::memory_order_release);
  // Delays the first four updates of every eight, so both slow and fast workers meet the replay.
  if (cmd.HasOption("render-update-overlap-stress") && (mWorkerCompletions & 7) < 4) Thread::PreciseSleep(0.003);
  UpdateFrameBody();
  if (mRecordingBackend && !cmd.HasOption("render-prerender-owner")) {
    const double t0 = mRenderTiming.IsActive() ? GetAppTime() : 0.0;
    // Set before the pre-render starts, because RequestOwnerCall uses it to name the scope its
    // wait is counted under.
    mWorkerPreRenderRan = true;
    mWorkerPrepared = PreparedFrame{};
    mWorkerPreRenderResult = PreRenderFrameNow(mWorkerPrepared);
    // The frame thread waits for this update before it reads the record.
    if (mRenderTiming.IsActive()) {
      mWorkerPreRenderTime = GetAppTime() - t0;
      mRenderTiming.SetRenderTime(mWorkerPreRenderTime);
    }
  }
  mUpdateEndTime.store(GetAppTime(), std::memory_order_release);
}

// Alternates between sleeping and servicing until the worker completes. Servicing must happen
// here, since the worker can't finish while its request is unanswered. False means the worker
// failed or stopped, or an owner callback threw.
bool Studio::WaitUpdateWorker()
{
  struct Scope {
    Scope() { KELog::ScopeBegin("SUFi/Update Worker Wait and Services"); }
    ~Scope() { KELog::ScopeEnd("SUFi/Update Worker Wait and Services"); }
  } scope;
  ServiceUpdateOwnerRequest();
  for (;;) {
    const uint8_t state = mWorker.State();
    if (state == UpdateWorker::kCompleted) break;
    if (state == UpdateWorker::kStopped || state == UpdateWorker::kFailed) return false;
    KELog::ScopeBegin("SUFi/Wait for Update and PreRender");
    {
      std::unique_lock lock(mChannel.mutex);
      mChannel.wake.wait(lock, [&] {
        if (mChannel.state == OwnerRequestChannel::kPending) return true;
        // Channel mutex held while the worker's is taken: the permitted order.
        const uint8_t s = mWorker.State();
        return s == UpdateWorker::kStopped || s == UpdateWorker::kCompleted || s == UpdateWorker::kFailed;
      });
    }
    KELog::ScopeEndAccumulate("SUFi/Wait for Update and PreRender");
    ServiceUpdateOwnerRequest();
  }
  ServiceUpdateOwnerRequest();
  {
    std::lock_guard lock(mWorker.mutex);
    if (mWorker.state != UpdateWorker::kCompleted) return false;
    // Back to kIdle, the only state from which UpdateFrame hands over the next item.
    mWorker.state = UpdateWorker::kIdle;
  }
  uint64_t serviced = 0;
  {
    std::lock_guard lock(mChannel.mutex);
    if (mChannel.threw) return false;
    serviced = mChannel.serviced;
  }
  ++mWorkerCompletions;
  const bool report = mCommandLine->HasOption("render-report");
  if (report && mWorkerCompletions == 120) {
    if (mWorkerPreRenderRan && mWorkerPreRenderResult)
      KE_LOG_INFO("RenderWorkerPreRenderFrames: PASSED (120 Update/PreRender worker completions, owner "
                  "publication/replay)");
    KE_LOG_INFO("RenderUpdateWorkerFrames: PASSED (120 updates on worker, ordered extraction boundary, {} owner "
                "requests)",
                serviced);
  }
  if (report && mWorkerCompletions == 1200) {
    bool ordered = false;
    {
      std::lock_guard lock(mWorker.mutex);
      // Every request must have completed and been accepted here, so all three counts have to be
      // 1200.
      ordered = mWorker.requested == mWorker.completed && mWorker.completed == mWorkerCompletions;
    }
    if (ordered)
      KE_LOG_INFO("RenderUpdateWorkerStreamingTest: PASSED (1200 ordered worker updates, {} synchronous owner services)",
                  serviced);
    else KE_LOG_ERROR("RenderUpdateWorkerStreamingTest: FAILED");
  }
  return true;
}

// Returns whether a request was taken, not whether it succeeded. The request is copied out and run
// without the mutex, so a callback can take as long as it needs without holding the channel.
bool Studio::ServiceOneOwnerRequest()
{
  OwnerRequest request;
  {
    std::lock_guard lock(mChannel.mutex);
    if (mChannel.state != OwnerRequestChannel::kPending) return false;
    request = mChannel.request;
    mChannel.state = OwnerRequestChannel::kServicing;
  }
  bool result = false;
  bool threw = false;
  KELog::ScopeBegin("SUFi/Render Owner Services");
  try {
    // A request that needs video is refused, not postponed, when the surface isn't running.
    if (request.needsVideo && mSurface.state != kSurfaceRunning) {
      result = false;
    } else if (request.callback) {
      request.callback(request.argument);
      result = true;
    } else if (request.platformRequest) {
      result = ApplyPlatformRequest(*request.platformRequest);
      RefreshWindowMetrics();
    }
  } catch (...) {
    // The exception is kept from the frame loop and recorded instead. The request still reaches
    // kDone below, or the worker would wait forever.
    threw = true;
  }
  KELog::ScopeEndAccumulate("SUFi/Render Owner Services");
  std::lock_guard lock(mChannel.mutex);
  if (threw) {
    mChannel.threw = true;
    mChannel.closed = true;
  }
  mChannel.result = result && !mChannel.closed;
  mChannel.state = OwnerRequestChannel::kDone;
  ++mChannel.serviced;
  mChannel.wake.notify_all();
  return true;
}

bool Studio::ServiceUpdateOwnerRequest()
{
  const bool serviced = ServiceOneOwnerRequest();
  if (!serviced) return false;
  bool threw = false;
  uint64_t count = 0;
  {
    std::lock_guard lock(mChannel.mutex);
    threw = mChannel.threw;
    count = mChannel.serviced;
  }
  if (threw)
    KE_LOG_ERROR("RenderUpdateWorker: owner callback threw; closing requests and stopping after worker completion");
  else if (count == 1 && mCommandLine->HasOption("render-report"))
    KE_LOG_INFO("RenderUpdateOwnerServiceTest: PASSED (first worker request completed on graphics owner)");
  return true;
}

// The order matters: closing the channel frees a blocked worker, which lets the join finish, and
// only then is the owner's frame ended. A pending overlapped frame is consumed under its own frame
// number and generation if the surface is still running. Without a surface it is just dropped.
void Studio::StopUpdateWorker()
{
  if (!mWorkerDecisionMade) return;
  mChannel.Close();
  mWorker.Stop();
  EndOwnerFrame();
  if (mOverlapped.IsPending() && mSurface.state == kSurfaceRunning)
    ConsumeOverlappedFrame(mOverlapped.GetFrameNumber(), mOverlapped.GetGeneration(), false);
  mOverlapped.ClearPending();
  mWorkerRunning = false;
}

bool Studio::RequestOwnerCall(const PlatformRequest* platformRequest, std::function<uint64_t(uint64_t)> callback,
                              uint64_t argument, bool needsVideo)
{
  // Exactly one of the two must be given; both or neither is refused.
  if ((platformRequest != nullptr) == static_cast<bool>(callback)) return false;
  if (callback && argument == 0) return false;
  const char* scope = mWorkerPreRenderRan ? "SUFi/PreRender Owner Wait" : "SUFi/Update Owner Wait";
  KELog::ScopeBegin(scope);
  bool result = false;
  {
    std::unique_lock lock(mChannel.mutex);
    if (mChannel.closed || mChannel.state != OwnerRequestChannel::kIdle) {
      lock.unlock();
      KELog::ScopeEndAccumulate(scope);
      return false;
    }
    mChannel.request = OwnerRequest{};
    mChannel.request.needsVideo = needsVideo;
    if (platformRequest) mChannel.request.platformRequest = *platformRequest;
    mChannel.request.callback = std::move(callback);
    mChannel.request.argument = argument;
    mChannel.state = OwnerRequestChannel::kPending;
    mChannel.wake.notify_all();
    // The sender sleeps until the owner answers or Close does, so a callback may safely refer to
    // the sender's local variables.
    mChannel.wake.wait(lock, [&] { return mChannel.state == OwnerRequestChannel::kDone; });
    result = mChannel.result;
    mChannel.request = OwnerRequest{};
    // The sender, not the owner, sets kIdle, because the result has to be read before the next
    // request can reuse the channel.
    mChannel.state = OwnerRequestChannel::kIdle;
    mChannel.wake.notify_all();
  }
  KELog::ScopeEndAccumulate(scope);
  return result;
}

// The low byte of the return value says whether the callback ran, and the callback's own low byte
// is lost. A result of 0x1234 comes back as 0x1201, a result of 0 as 1, and a plain 0 means it
// didn't run. Threads other than the frame thread and the worker get 0.
uint64_t Studio::RunOnFrameThread(const std::function<uint64_t(uint64_t)>& callback, uint64_t argument)
{
  if (!callback || argument == 0) return 0;
  if (OnFrameThread()) return (callback(argument) & ~uint64_t{0xFF}) | 1u;
  if (mWorkerRunning && mWorker.IsWorkerThread()) {
    uint64_t value = 0;
    const bool ran = RequestOwnerCall(
      nullptr, [&](uint64_t a) { return value = callback(a); }, argument, false);
    return ran ? ((value & ~uint64_t{0xFF}) | 1u) : 0;
  }
  return 0;
}

// Uses the same return encoding as RunOnFrameThread, but the callback runs only while the surface
// is running. The frame thread checks that directly; for the worker, the needsVideo flag makes the
// owner check it when servicing.
uint64_t Studio::RunOnRenderOwner(const std::function<uint64_t(uint64_t)>& callback, uint64_t argument)
{
  if (!callback || argument == 0) return 0;
  if (OnFrameThread()) {
    if (mSurface.state != kSurfaceRunning) return 0;
    return (callback(argument) & ~uint64_t{0xFF}) | 1u;
  }
  if (mWorkerRunning && mWorker.IsWorkerThread()) {
    uint64_t value = 0;
    const bool ran = RequestOwnerCall(
      nullptr, [&](uint64_t a) { return value = callback(a); }, argument, true);
    return ran ? ((value & ~uint64_t{0xFF}) | 1u) : 0;
  }
  return 0;
}

bool Studio::RenderOwnerHook(void* studio, void (*thunk)(void*), void* closure)
{
  auto* self = static_cast<Studio*>(studio);
  if (!self || !thunk) return false;
  // The backend's closures run once; the argument only has to be non-zero.
  const uint64_t ran = self->RunOnRenderOwner(
    [&](uint64_t) -> uint64_t {
      thunk(closure);
      return 0;
    },
    1);
  // The lambda returns 0, so a completed call yields 1 and the low byte alone tells whether the
  // thunk ran.
  return (ran & 0xFF) != 0;
}

} // namespace ke::studio
