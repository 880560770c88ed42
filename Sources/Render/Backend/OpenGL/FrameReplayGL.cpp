// Frame admission, publication, replay and retirement of the GL backend.
#include "Render/Backend/OpenGL/FrameReplayGLImpl.h"

#include "Core/Log/Log.h"
#include "Core/UI/DisplayErrors.h"
#include "Render/Backend/Common/CapturedTargetCache.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/FrameMailbox.h"
#include "Render/Backend/Common/FramePublication.h"
#include "Render/Backend/Common/ReplayCore.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/OpenGL/FullscreenPipeline.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/OpenGL/UiPassGL.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>

namespace ke::render {

// A draw's index stream, in the form the backend's draws take it.
using IndexBinding = VertexStreamBinding;

namespace {

// The entries are function pointers that can be null when the context lacks them, so optional ones
// are tested before use.
const GLEntryPointTable& gl = GLEntryPoints;

constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
// DescribeTarget reports these two for an unset target reference. They differ from each other so
// that the window's colour and depth count as separate resources.
constexpr uint64_t kDefaultFramebufferIdentity = ~1ull; // -2
constexpr uint64_t kDefaultDepthIdentity = ~2ull;       // -3
constexpr uint32_t kUniformBufferTarget = 0;

// 64-bit FNV-1a: each byte is mixed in by exclusive or and then multiplied. An empty text gives
// the basis value.
uint64_t Fnv(std::string_view text) noexcept
{
  uint64_t h = kFnvBasis;
  for (unsigned char c : text) h = (h ^ c) * kFnvPrime;
  return h;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The kinds that still run when a frame's picture is dropped. Later frames may read the buffers
// and textures they write, while the dropped picture itself is not needed.
bool IsResourceWrite(RecordedOperationKind kind)
{
  return kind == RecordedOperationKind::BufferWrite || kind == RecordedOperationKind::BufferCopy ||
         kind == RecordedOperationKind::TextureWrite || kind == RecordedOperationKind::MipmapGeneration;
}

// Debug operations are left out of the timing slots and pass-time records, so a marker between two
// draws of one stage does not split that stage's measurement.
bool IsDebugKind(RecordedOperationKind kind)
{
  return kind == RecordedOperationKind::DebugRegionBegin || kind == RecordedOperationKind::DebugRegionEnd ||
         kind == RecordedOperationKind::DebugMarker;
}

#ifndef GL_GPU_DISJOINT_EXT
#define GL_GPU_DISJOINT_EXT 0x8FBB
#endif

// The slot an operation's GPU time goes to: its render stage for draws and fullscreen
// passes (stages past the table count as 0), the UI stage for windows, else the last slot.
uint32_t TimingSlotOf(const FrameRecording& frame, const RecordedOperation& op)
{
  auto stage = [](uint32_t s) { return s >= kOtherTimingSlot ? 0u : s; };
  switch (op.kind) {
    case RecordedOperationKind::Draw:
      return op.tableIndex < frame.mDraws.size() ? stage(frame.mDraws[op.tableIndex].renderStage) : kOtherTimingSlot;
    case RecordedOperationKind::FullscreenPass:
      return op.tableIndex < frame.mFullscreenPasses.size() ? stage(frame.mFullscreenPasses[op.tableIndex].renderStage)
                                                            : kOtherTimingSlot;
    case RecordedOperationKind::UiWindow: return kUiTimingSlot;
    default: return kOtherTimingSlot;
  }
}

// The pass-time record of an operation: its render stage for draws and fullscreen passes
// (one code space each), its kind otherwise.
uint32_t PassTimeCode(const FrameRecording& frame, const RecordedOperation& op, const char*& name)
{
  uint32_t stage = 0;
  if (op.kind == RecordedOperationKind::Draw && op.tableIndex < frame.mDraws.size())
    stage = frame.mDraws[op.tableIndex].renderStage;
  else if (op.kind == RecordedOperationKind::FullscreenPass && op.tableIndex < frame.mFullscreenPasses.size())
    stage = frame.mFullscreenPasses[op.tableIndex].renderStage;
  name = stage != 0 ? GetRenderStageName(stage) : RecordedOperationKindName(uint32_t(op.kind));
  // The kind fills the upper 16 bits and the stage the lower 16, so equal stage numbers of draws
  // and fullscreen passes stay apart. Kind 3 with stage 5 gives 0x30005.
  return uint32_t(op.kind) << 16 | (stage & 0xFFFFu);
}

// Counts capacity and not size, because a recycled vector keeps its memory after it is cleared.
template <typename T>
uint64_t Reserved(const std::vector<T>& v)
{
  return uint64_t(v.capacity()) * sizeof(T);
}

} // namespace

// Lists the attachments whose contents need not survive the pass, in the names
// glInvalidateFramebuffer expects: attachment points for a framebuffer object, GL_COLOR, GL_DEPTH
// and GL_STENCIL for the window. The list has room for four colours plus separate depth and
// stencil, the largest result. Returns how many entries were filled; 0 means there is nothing to
// invalidate.
uint32_t PassStoreAttachments(const DerivedPass& pass, bool toTarget, uint64_t attachmentSet,
                              std::array<uint32_t, 6>& list)
{
  uint32_t count = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if (pass.attachments[c].discardOnStore) list[count++] = toTarget ? GLenum(GL_COLOR_ATTACHMENT0 + c) : GL_COLOR;
  const bool depth = pass.attachments[kDerivedDepth].discardOnStore != 0;
  const bool stencil = pass.attachments[kDerivedStencil].discardOnStore != 0;
  if (!toTarget) {
    if (depth) list[count++] = GL_DEPTH;
    if (stencil) list[count++] = GL_STENCIL;
  } else if (attachmentSet & uint64_t(RTAttachmentFlags::DepthAndStencil)) {
    // When both halves of a combined attachment are discarded, one name covers them. If only one
    // half is discarded, only that half may be named, since the other must keep its contents.
    if (depth && stencil) list[count++] = GL_DEPTH_STENCIL_ATTACHMENT;
    else if (depth) list[count++] = GL_DEPTH_ATTACHMENT;
    else if (stencil) list[count++] = GL_STENCIL_ATTACHMENT;
  } else if ((attachmentSet & uint64_t(RTAttachmentFlags::Depth)) && depth) {
    list[count++] = GL_DEPTH_ATTACHMENT;
  }
  return count;
}

// Adds up the memory a recording holds: a fixed share, the capacity of its vectors and both
// arenas, then what each draw and each pending resource creation holds outside those vectors. It
// is an estimate, not an allocator count.
uint64_t EstimateRecordingBytes(const FrameRecording& f)
{
  uint64_t total = kFrameRecordFixedBytes + 128;
  total += Reserved(f.mTimingScopes) + Reserved(f.mAssets.Entries()) + Reserved(f.mFullscreenPasses) +
           Reserved(f.mPreparedFullscreenPasses) + Reserved(f.mUiWindows) + Reserved(f.mUiDrawCommands) +
           Reserved(f.mUiTextureEntries) + Reserved(f.mUiGeometry) + Reserved(f.mPreparedUiWindows) +
           Reserved(f.mLooseConstantBlocks) + Reserved(f.mOperations) + Reserved(f.mDraws) +
           Reserved(f.mSnapshots.snapshots) + f.mPayload.Capacity() + f.mSnapshots.arena.Capacity();
  for (const RecordedDraw& d : f.mDraws) total += d.RetainedBytes();
  for (const FrameResourceCreation& c : f.mCreations.Entries()) CreationHeldBytes(total, c);
  return total;
}

// ---------------------------------------------------------------------------------------
// Fence ring

bool FrameFenceRing::Reserve(uint64_t& value)
{
  // One value may be reserved at a time, and it needs a free ring slot. The last test stops the
  // counter before it wraps to 0, which stands for no fence.
  if (mFailed || mShutDown || mReserved != 0 || mCount >= kFenceRingSlots || mNext == ~0ull) return false;
  mReserved = ++mNext;
  value = mReserved;
  return true;
}

// Places a fence after the GL commands issued so far and flushes. The insertion and the flush are
// timed apart in the sink when there is one. Returns null when fences are not available or
// creation fails.
void* FrameFenceRing::InsertFence(BackendFrameStats* sink)
{
  if (!gl.glFenceSync) return nullptr;
  const auto start = std::chrono::steady_clock::now();
  GLsync sync = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  const auto fenced = std::chrono::steady_clock::now();
  // Polling in RetireHead passes no flush flag, so the fence has to be sent to the GPU here. Left
  // in the command queue, it might not be signalled however often it is polled.
  glFlush();
  if (sink) {
    sink->fenceInsertMilliseconds += std::chrono::duration<double, std::milli>(fenced - start).count();
    sink->flushMilliseconds += MillisecondsSince(fenced);
    ++sink->insertedFences;
    ++sink->flushes;
  }
  return sync;
}

// Turns the reserved value into a real fence at the tail of the ring. Only the value handed out by
// the last Reserve is accepted, so fences enter the ring in rising order. A failed insertion marks
// the whole ring as failed, because completion can no longer be proven for that value.
bool FrameFenceRing::Insert(uint64_t value, BackendFrameStats* sink)
{
  if (mShutDown || value == 0 || value != mReserved || mCount >= kFenceRingSlots) return false;
  // The reservation is used up even if the insertion below fails.
  mReserved = 0;
  void* sync = InsertFence(sink);
  if (!sync) {
    mFailed = 1;
    return false;
  }
  // The tail lies mCount slots after the head, modulo the ring size. With the head at the last
  // slot and one fence pending, the new one goes to slot 0.
  mSlots[(mHead + mCount) % kFenceRingSlots] = {value, sync};
  ++mCount;
  return !mFailed;
}

// Tests or waits for the oldest fence and removes it once signalled. The caller must make sure the
// ring is not empty. False means either not signalled yet or failed, and mFailed tells the two
// apart: a timeout leaves the slot as it was, so the call can be repeated.
bool FrameFenceRing::RetireHead(bool wait, uint64_t timeoutNs, BackendFrameStats* sink)
{
  Slot& slot = mSlots[mHead];
  const auto start = std::chrono::steady_clock::now();
  const GLenum r = gl.glClientWaitSync(GLsync(slot.sync), wait ? GL_SYNC_FLUSH_COMMANDS_BIT : 0,
                                       wait ? GLuint64(timeoutNs) : 0);
  // Only polls are counted here. WaitFor passes no sink, so its blocking waits do not appear in
  // these numbers.
  if (sink && !wait) {
    sink->fenceWaitMilliseconds += MillisecondsSince(start);
    ++sink->fencePolls;
  }
  if (r == GL_TIMEOUT_EXPIRED) return false;
  if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) {
    mFailed = 1;
    return false;
  }
  const auto deleteStart = std::chrono::steady_clock::now();
  gl.glDeleteSync(GLsync(slot.sync));
  if (sink) {
    sink->fenceDeleteMilliseconds += MillisecondsSince(deleteStart);
    ++sink->fenceDeletions;
  }
  // Fences retire in the order they were inserted, so one number is enough: each value up to
  // mLastCompleted that received a fence has been passed by the GPU.
  mLastCompleted = slot.value;
  slot = {};
  mHead = (mHead + 1) % kFenceRingSlots;
  --mCount;
  return true;
}

// Retires signalled fences from the head without waiting and stops at the first one still pending.
// A pending fence counts as success; false means the ring has failed or is shut down.
bool FrameFenceRing::Poll(BackendFrameStats* sink)
{
  if (mFailed || mShutDown) return false;
  while (mCount > 0)
    if (!RetireHead(false, 0, sink)) return !mFailed;
  return true;
}

// Blocks until the fence with this value has been passed. A completed value returns true even on a
// failed ring, and a value not yet reserved returns false at once instead of waiting for something
// that was not submitted.
bool FrameFenceRing::WaitFor(uint64_t value, uint64_t timeoutNs)
{
  if (value <= mLastCompleted) return true;
  if (mFailed || mShutDown || value > mNext) return false;
  // The timeout applies to each older fence in turn, not to the whole call: with three fences
  // ahead and 5 ms given, the call can take up to about 15 ms.
  while (mCount > 0 && mLastCompleted < value)
    if (!RetireHead(true, timeoutNs, nullptr)) return false;
  return mLastCompleted >= value;
}

// Deletes the remaining sync objects without waiting for them and closes the ring for good. A
// second call does nothing. mLastCompleted is left alone, so the fences dropped here do not count
// as completed.
void FrameFenceRing::Shutdown()
{
  if (mShutDown) return;
  mShutDown = 1;
  for (uint64_t i = 0; i < mCount; ++i) {
    Slot& slot = mSlots[(mHead + i) % kFenceRingSlots];
    if (slot.sync && gl.glDeleteSync) gl.glDeleteSync(GLsync(slot.sync));
    slot = {};
  }
  mCount = 0;
}

// ---------------------------------------------------------------------------------------
// Impl

RenderFrameReplayGL::Impl::~Impl()
{
  // A thread parked in the GL driver (it faulted on the lost display) would hold the
  // deletion for ever: the queries are left with the context.
  if (platform::IsDriverThreadParked()) return;
  // Queries still held by unread batches join the free ones, so that a single call deletes them
  // all.
  for (const GpuTimerBatch& b : timerBatches)
    for (const GpuTimerBatch::Query& q : b.queries) freeQueries.push_back(q.query);
  if (!freeQueries.empty() && gl.glDeleteQueries)
    gl.glDeleteQueries(GLsizei(freeQueries.size()), freeQueries.data());
  // The arena buffers go with their handles, through the buffer table's releases.
}

// Returns true the first time a combination of category, detail and key is seen, so that a problem
// repeated each frame is logged once. The keys are hashes kept in a plain list. When the list is
// full the answer is false for new combinations too, which bounds both memory and log output.
bool RenderFrameReplayGL::Impl::FirstReport(std::string_view category, std::string_view detail, uint64_t key)
{
  const uint64_t k = (Fnv(detail) * 31) ^ (key * kFnvPrime) ^ Fnv(category);
  if (logKeys.size() >= kMaxLogOnceKeys || std::find(logKeys.begin(), logKeys.end(), k) != logKeys.end())
    return false;
  logKeys.push_back(k);
  return true;
}

// Ends a ticket and, if a fence value was reserved for it, inserts that fence now. It is called
// after the frame's GL work, so the fence covers that work. A ticket without a reserved value
// retires successfully with no fence. False means the ticket is unknown, its value is not the
// current reservation, or the fence could not be made.
bool RenderFrameReplayGL::Impl::RetireTicket(uint64_t frameNumber)
{
  std::lock_guard lock(ticketMutex);
  TicketEntry* e = tickets.Find(frameNumber);
  if (!e) return false;
  // The value is read before the entry is cleared, which frees the entry for the next ticket
  // whatever happens to the fence.
  const uint64_t fence = e->fenceValue;
  *e = {};
  if (fence == 0) return true;
  if (fence != fences.Reserved()) return false;
  return fences.Insert(fence, stats);
}

// Gives the frame's ticket its fence value, or 0 if the frame may not start. Asking again for the
// same ticket returns the value it already has instead of reserving a second one.
uint64_t RenderFrameReplayGL::Impl::ReserveFence(const FrameRecording& frame)
{
  std::lock_guard lock(ticketMutex);
  if (tickets.closed || frame.mFrameNumber == 0) return 0;
  // An older ticket still open blocks this frame. Letting it go first would give the newer frame
  // the lower fence value and break the order the ring depends on.
  for (const TicketEntry& e : tickets.entries)
    if (e.frameNumber != 0 && e.frameNumber < frame.mFrameNumber) return 0;
  TicketEntry* e = tickets.Find(frame.mFrameNumber);
  if (!e) return 0;
  if (e->fenceValue) return e->fenceValue;
  uint64_t value = 0;
  if (!fences.Reserve(value)) return 0;
  e->fenceValue = value;
  return value;
}

// RetireTicket takes ticketMutex itself, so the lock for closing is taken after the loop. Once
// closed, no ticket is granted and no fence reserved.
void RenderFrameReplayGL::Impl::RetireAllTickets()
{
  for (TicketEntry& e : tickets.entries)
    if (e.frameNumber) RetireTicket(e.frameNumber);
  std::lock_guard lock(ticketMutex);
  tickets.closed = true;
}

// Polling comes first, so that a fence failure found there is known to the self-check.
void RenderFrameReplayGL::Impl::FinishExecution()
{
  PollFences();
  RunSelfCheck();
}

// Advances the completed fence value, releases what completed frames kept alive, and then reads
// GPU timers. The lock covers only the ring itself, and the releases run after it is given up.
void RenderFrameReplayGL::Impl::PollFences()
{
  // Every poll and deletion counts, also the present's poll outside a replay: the
  // backend's block is always there.
  BackendFrameStats* sink = stats ? stats : &backend.MutableFrameStats();
  bool polled = false;
  {
    std::lock_guard lock(ticketMutex);
    polled = fences.Poll(sink);
  }
  // The failure is latched and logged once. After it nothing more is released here: without
  // working fences there is no proof that the GPU is done with a resource.
  if (!polled && !fenceFailed) {
    fenceFailed = true;
    KE_LOG_ERROR("RenderFrameReplay: GPU fence failed; resources retained until adapter shutdown");
  }
  if (!fenceFailed) {
    const auto start = std::chrono::steady_clock::now();
    retirement.ReleaseCompleted(fences.LastCompleted());
    sink->retirementMilliseconds += MillisecondsSince(start);
  }
  HarvestGpuTimers();
}

// Decides once, at the first replay with statistics, whether timer queries can be used: -1 is
// undecided, 0 off and 1 on. Both the version or extension and the five entry points are required,
// since a driver can list an extension without supplying its functions.
void RenderFrameReplayGL::Impl::DecideTimerQueries()
{
  if (timerQueryMode != -1 || !stats) return;
  const bool desktop = backend.IsDesktopGL();
  const GLVersion& v = backend.Version();
  // Timer queries are core from desktop GL 3.3 on, so 3.3 and 4.0 pass without an extension while
  // 3.2 needs GL_ARB_timer_query.
  const bool core33 = desktop && (v.major > 3 || (v.major == 3 && v.minor >= 3));
  const bool on = ((desktop && (core33 || backend.HasExtension("GL_ARB_timer_query"))) ||
                   backend.HasExtension("GL_EXT_disjoint_timer_query") ||
                   backend.HasExtension("GL_EXT_disjoint_timer_query_webgl2")) &&
                  gl.glGenQueries && gl.glBeginQuery && gl.glEndQuery && gl.glGetQueryObjectuiv &&
                  gl.glGetQueryObjectui64v;
  timerQueryMode = on ? 1 : 0;
  // The disjoint flag belongs to the EXT extension, so desktop GL is not asked for it.
  disjointCheck = on && !desktop;
  KE_LOG_INFO("RenderGpuTimers: {} (desktop {}, query/timer extensions listed: {})",
              on ? "timer queries on" : "timer queries unavailable", desktop,
              backend.ListExtensionsContaining("query"));
}

// Picks the timing method for one replay. Queries are preferred, GPU-finish timing with the CPU
// clock is the fallback when the backend asks for it, and a dropped picture is not timed. The
// state left by the previous frame is reset before the first slot opens.
void RenderFrameReplayGL::Impl::BeginFrameTiming(bool drawPicture)
{
  DecideTimerQueries();
  timing = FrameTiming::None;
  if (drawPicture && stats && timerQueryMode == 1) timing = FrameTiming::Queries;
  else if (drawPicture && stats && backend.GpuFinishTiming()) timing = FrameTiming::Cpu;
  timingSlot = kNoSlot;
  openQuery = 0;
  timedSum = 0.0;
  frameQueries.clear();
  if (stats) stats->gpuTimingsValid = (timerQueryMode == 1 || timing == FrameTiming::Cpu) ? 1 : 0;
  if (timing == FrameTiming::Cpu) {
    // Waits until earlier GPU work is done, so that it is not charged to this frame's first slot.
    glFinish();
    slotStart = std::chrono::steady_clock::now();
  }
}

// Adds the time since slotStart to the open slot and to the frame's sum. The caller runs glFinish
// first; otherwise the clock would show only the time taken to issue the commands.
void RenderFrameReplayGL::Impl::CloseCpuSlot()
{
  if (timingSlot == kNoSlot) return;
  const double ms = MillisecondsSince(slotStart);
  stats->slotMilliseconds[timingSlot] += ms;
  ++stats->slotCounts[timingSlot];
  timedSum += ms;
}

// Moves the measurement to another slot. Consecutive operations of the same slot share one
// interval, so three draws of one stage cost a single query or a single glFinish. The CPU method
// closes the old slot by the clock, and the query method ends one query and begins the next.
void RenderFrameReplayGL::Impl::SwitchTimingSlot(uint32_t slot)
{
  if (timing == FrameTiming::None || slot == timingSlot) return;
  if (timing == FrameTiming::Cpu) {
    glFinish();
    CloseCpuSlot();
    timingSlot = slot;
    slotStart = std::chrono::steady_clock::now();
    return;
  }
  // GL allows one active GL_TIME_ELAPSED query at a time, so the open one must end before another
  // begins.
  if (openQuery) gl.glEndQuery(GL_TIME_ELAPSED);
  openQuery = 0;
  timingSlot = slot;
  uint32_t query = 0;
  // Query names are reused from finished batches and generated only when none is free.
  if (!freeQueries.empty()) {
    query = freeQueries.back();
    freeQueries.pop_back();
  } else {
    gl.glGenQueries(1, &query);
  }
  // Without a query name the slot stays unmeasured; openQuery is 0, so no later call ends a query
  // that was not begun.
  if (query == 0) return;
  gl.glBeginQuery(GL_TIME_ELAPSED, query);
  openQuery = query;
  frameQueries.push_back({query, slot});
}

// Closes the last slot. CPU times are complete and go to the statistics at once, while query
// results arrive later: the queries are stored as a batch with the frame's fence value for
// HarvestGpuTimers to read.
void RenderFrameReplayGL::Impl::EndFrameTiming(const FrameRecording& frame, uint64_t fenceValue)
{
  if (timing == FrameTiming::Cpu) {
    glFinish();
    CloseCpuSlot();
    stats->gpuFrameMilliseconds += timedSum;
    stats->lastTimedFrame = frame.mFrameIndex;
    ++stats->timedFrames;
    stats->cpuTimed = 1;
  } else if (timing == FrameTiming::Queries) {
    if (openQuery) gl.glEndQuery(GL_TIME_ELAPSED);
    // At the limit the oldest batch gives up its queries unread. This bounds the number of queries
    // when results are slow or nobody collects them.
    if (!frameQueries.empty()) {
      while (timerBatches.size() >= kMaxTimerBatches) DropOldestTimerBatch();
      timerBatches.push_back({fenceValue, frame.mFrameIndex, std::move(frameQueries)});
    }
  }
  frameQueries.clear();
  openQuery = 0;
  timingSlot = kNoSlot;
  timing = FrameTiming::None;
}

// Returns the batch's queries to the free list. Read the results before calling this, as the
// queries may be started again by the next frame.
void RenderFrameReplayGL::Impl::DropOldestTimerBatch()
{
  for (const GpuTimerBatch::Query& q : timerBatches.front().queries) freeQueries.push_back(q.query);
  timerBatches.erase(timerBatches.begin());
}

// Reads finished batches from the oldest on. A batch is looked at only after its frame's fence has
// completed and while statistics are attached; a poll outside a replay has none, so the batches
// wait for the next replay.
void RenderFrameReplayGL::Impl::HarvestGpuTimers()
{
  while (!timerBatches.empty() && timerBatches.front().fenceValue <= fences.LastCompleted() &&
         (stats || timerBatches.size() > kMaxTimerBatches)) {
    const GpuTimerBatch& b = timerBatches.front();
    bool available = true;
    for (const GpuTimerBatch::Query& q : b.queries) {
      GLuint ready = 0;
      // Asking for a result that is not ready would block until the GPU delivers it. Availability
      // is tested for each query of the batch first, and one missing result puts the whole batch
      // off.
      gl.glGetQueryObjectuiv(q.query, GL_QUERY_RESULT_AVAILABLE, &ready);
      if (!ready) {
        available = false;
        break;
      }
    }
    if (!available && timerBatches.size() <= kMaxTimerBatches) return;
    GLint disjoint = 0;
    // A disjoint event, such as a clock change, makes the elapsed times meaningless. The batch is
    // then dropped without being counted.
    if (available && disjointCheck) glGetIntegerv(GL_GPU_DISJOINT_EXT, &disjoint);
    if (available && disjoint == 0 && stats) {
      double sum = 0.0;
      for (const GpuTimerBatch::Query& q : b.queries) {
        GLuint64 ns = 0;
        gl.glGetQueryObjectui64v(q.query, GL_QUERY_RESULT, &ns);
        // Results are in nanoseconds: 2,500,000 becomes 2.5 ms.
        const double ms = double(ns) / 1e6;
        stats->slotMilliseconds[q.slot] += ms;
        ++stats->slotCounts[q.slot];
        sum += ms;
      }
      stats->gpuFrameMilliseconds += sum;
      stats->lastTimedFrame = b.frameIndex;
      ++stats->timedFrames;
    }
    DropOldestTimerBatch();
  }
}

// Captures a target and puts the draw and read framebuffer bindings back as they were. The two
// names are packed in one 64-bit word, draw in the low half and read in the high half. A name that
// is no longer a framebuffer is not bound again, as the capture may have released it.
ResourceRef RenderFrameReplayGL::Impl::CaptureKeepingBindings(RenderTargetBase& source)
{
  const uint64_t bound = backend.StateCache().Framebuffers();
  ResourceRef captured = capturedTargets.Capture(backend, source);
  auto restore = [&](uint64_t mask, uint32_t name) {
    if (name == 0 || (gl.glIsFramebuffer && gl.glIsFramebuffer(name))) backend.StateCache().BindFramebuffer(mask, name);
  };
  restore(kGLDrawFramebufferMask, uint32_t(bound & kGLDrawFramebufferMask));
  restore(kGLReadFramebufferMask, uint32_t(bound >> 32));
  return captured;
}

// Finds the backend storage behind an asset and stores it there, so that replay need not look the
// handle up again. The first valid handle in the order below decides; if its storage is missing
// the asset fails and the remaining handles are not tried. An asset already resolved is left as it
// is.
bool RenderFrameReplayGL::Impl::ResolveFrameAsset(FrameAsset& a)
{
  if (a.resolvedStorage) return true;
  static constexpr FrameAssetClass kOrder[] = {FrameAssetClass::Pipeline, FrameAssetClass::RenderTarget,
                                               FrameAssetClass::Buffer, FrameAssetClass::Texture,
                                               FrameAssetClass::Sampler};
  for (FrameAssetClass c : kOrder) {
    const ResourceHandle& h = a.handles[uint32_t(c)];
    if (!h.IsValid()) continue;
    // A buffer of this backend, the common asset, asks its table once for both answers.
    BackendHandleTable& buffers = backend.BufferTable();
    if (c == FrameAssetClass::Buffer && buffers.Owns(h)) {
      uint32_t state = 0;
      ResourceStorage* storage = buffers.StorageAndStateOf(h, state);
      if (state == 1 && backend.IsRenderOwnerThread()) {
        backend.DrainPendingQueue();
        // The pointer read above dates from before the queue ran, so the table is asked again.
        storage = buffers.StorageOf(h);
      }
      a.resolvedStorage = static_cast<BufferBase*>(storage);
      return a.resolvedStorage != nullptr;
    }
    // A resource still waiting in the creation queue is made now, on the owner thread.
    if (h.GetOwner()->GetState(h.GetId()) == 1 && backend.IsRenderOwnerThread()) backend.DrainPendingQueue();
    switch (c) {
      case FrameAssetClass::Pipeline: a.resolvedStorage = backend.PipelineStorageOf(h); break;
      case FrameAssetClass::RenderTarget:
        // A target recorded with a stamp resolves only while it still carries that stamp.
        if (RenderTargetBase* source = backend.RenderTargetStorageOf(h);
            source && (a.targetStamp == 0 || source->Description().word == a.targetStamp)) {
          ResourceRef captured = CaptureKeepingBindings(*source);
          a.resolvedStorage = captured.GetStorage();
          // The asset takes over the captured target's handle, which goes along with the storage
          // pointer set just before.
          a.extraHandle = std::move(captured.Handle());
        }
        break;
      case FrameAssetClass::Buffer: a.resolvedStorage = backend.BufferStorageOf(h); break;
      case FrameAssetClass::Texture: a.resolvedStorage = backend.TextureStorageOf(h); break;
      case FrameAssetClass::Sampler: a.resolvedStorage = backend.SamplerStorageOf(h); break;
    }
    return a.resolvedStorage != nullptr;
  }
  return false;
}

// Prepares a frame for validation and replay. Assets are resolved first, because the fullscreen
// and UI preparation reads their storage. An asset that cannot be resolved is logged once per kind
// and does not reject the frame; ValidateFrame later skips the operations that need it.
void RenderFrameReplayGL::Impl::OwnerStep(FrameRecording& frame)
{
  for (FrameAsset& a : frame.mAssets.Entries()) {
    const bool any = std::any_of(a.handles.begin(), a.handles.end(), [](const ResourceHandle& h) { return h.IsValid(); });
    if (!ResolveFrameAsset(a) && any) {
      const char* kind = ResourceRefKindName(a);
      if (FirstReport("unresolved asset", kind, 0))
        KE_LOG_WARN("RenderFrameReplay: a {} of frame {} is not available; operations using it are skipped", kind,
                    frame.mFrameIndex);
    }
  }
  // Publication has sized and zeroed the flags already, and resize leaves existing ones alone, so
  // skips set earlier survive. The preparations below write flags by operation index and need the
  // full length.
  skip.resize(frame.mOperations.size(), 0);
  PrepareFullscreenEffects(frame);
  PrepareUiPasses(frame);
}

bool RenderFrameReplayGL::Impl::PassBindBlocks(FrameRecording& f, const CapturedConstantBlock* b, size_t n)
{
  return BindBlocks(f, b, n);
}

// Tells whether a constant block still refers to the snapshot taken for it. The reference is an
// index counted from 1 plus the store's generation, so a reference from an earlier filling of the
// store fails even if its index is in range. Key, detail and size must agree as well, and the
// bytes must lie inside the arena.
bool RenderFrameReplayGL::Impl::SnapshotMatches(const FrameRecording& frame, const CapturedConstantBlock& b)
{
  const ConstantSnapshotStore& store = frame.mSnapshots;
  const uint32_t index = b.snapshot.low;
  if (b.size == 0 || index == 0 || b.snapshot.high != store.generation || index > store.snapshots.size())
    return false;
  const ConstantSnapshot& snap = store.snapshots[index - 1];
  // A block with a logical key is identified by that key and its detail. Without one, the buffer
  // reference and allocation offset take their place.
  const uint64_t key = b.logicalKey != 0 ? b.logicalKey : b.buffer.ToU64();
  const uint32_t detail = b.logicalKey != 0 ? b.keyDetail : b.allocationOffset;
  return snap.key == key && snap.keyDetail == detail && snap.size == b.size &&
         uint64_t(snap.arenaOffset) + snap.size <= store.arena.Length();
}

// Returns true when operations with this pipeline must be left out because the program is still
// linking or has failed to link. A missing pipeline or program returns false, so that the
// validation after it reports the problem instead.
bool RenderFrameReplayGL::Impl::WaitsForProgram(const PipelineGL* pipeline, uint64_t frameIndex)
{
  const ShaderProgramGL* program = pipeline ? pipeline->Program() : nullptr;
  if (!program || program->State() == ProgramState::Ready) return false;
  if (program->State() == ProgramState::Failed) {
    if (FirstReport("program failed", program->Name(), 0))
      KE_LOG_WARN("RenderFrameReplay: operations of shader program {} are left out, it failed to link",
                  program->Name());
    return true;
  }
  // Once per replay object, whichever programs are linking.
  if (FirstReport("program linking", "", 0))
    KE_LOG_INFO("RenderFrameReplay: frame {} leaves operations out while their shader programs link in the background",
                frameIndex);
  return true;
}

// Checks everything a draw refers to before it is allowed to run: counts, live storage, constant
// snapshots, payload ranges and the bytes its ranges read. It runs at publication and changes
// nothing. The order matters in places, for example the program must be known before the constant
// indices can be checked against it.
bool RenderFrameReplayGL::Impl::ValidateDraw(const FrameRecording& frame, const RecordedDraw& d) const
{
  const FrameAssetTable& t = frame.mAssets;
  if (d.streamCount > kMaxDrawStreams || d.rangeCount < 1 || d.rangeCount > kMaxDrawRanges ||
      d.rangeCount != d.ranges.size() || d.blocks.size() > 64 || d.textures.size() > 64 || d.values.size() > 512 ||
      d.payload.size() >= (uint64_t(1) << 32))
    return false;
  auto* pipeline = static_cast<PipelineGL*>(ResolveLiveStorageD(t, d.pipeline));
  if (!pipeline || !pipeline->Program()) return false;
  if (d.target.IsValid() && !ResolveLiveStorageC(t, d.target)) return false;
  for (const CapturedConstantBlock& b : d.blocks)
    if (!SnapshotMatches(frame, b)) return false;
  // Per-range blocks lie in one flat list: range r uses the entries from r times blocksPerRange
  // on. Three ranges with two blocks each need exactly six entries. ExecuteDraw computes its
  // positions from this layout.
  if (d.blocksPerRange > 8 || d.perRangeBlocks.size() != size_t(d.blocksPerRange) * d.rangeCount) return false;
  for (const CapturedConstantBlock& b : d.perRangeBlocks)
    if (!SnapshotMatches(frame, b)) return false;
  if (d.texturesPerRange > 8 || d.perRangeTextures.size() != size_t(d.texturesPerRange) * d.rangeCount) return false;
  for (const auto* list : {&d.textures, &d.perRangeTextures})
    for (const CapturedTextureBinding& b : *list)
      if (!ResolveLiveStorageB(t, b.texture) || !ResolveLiveStorageE(t, b.sampler)) return false;
  const size_t constants = pipeline->Program()->Constants().size();
  // The sum is taken in 64 bits, so an offset near the 32-bit limit cannot wrap to a small end.
  for (const CapturedConstantValue& v : d.values)
    if (v.constantIndex >= constants || uint64_t(v.offset) + v.size > d.payload.size()) return false;
  std::array<const BufferBase*, kMaxDrawStreams> streams{};
  for (uint32_t s = 0; s < d.streamCount; ++s) {
    streams[s] = static_cast<const BufferBase*>(ResolveLiveStorageA(t, d.vertexStreams[s].buffer));
    if (!streams[s]) return false;
  }
  const BufferBase* indexBuffer = nullptr;
  if (d.indexStream.buffer.IsValid()) {
    indexBuffer = static_cast<const BufferBase*>(ResolveLiveStorageA(t, d.indexStream.buffer));
    if (!indexBuffer) return false;
  }
  // Every range inside its buffers: GL reads past a buffer's end without complaint.
  for (const DrawRange& r : d.ranges) {
    // Vertex and instance ranges must end within 32 bits, and an empty range is refused as well.
    if (r.count == 0 || uint64_t(r.first) + r.count > 0xFFFFFFFFull ||
        uint64_t(r.firstInstance) + r.instanceCount > 0xFFFFFFFFull)
      return false;
    if (indexBuffer) {
      const DrawStreamBinding& ix = d.indexStream;
      const GfxVertexComponentFormat f = ix.attributes[0].format;
      if (ix.attributeCount != 1 || (f != GfxVertexComponentFormat::UInt8 && f != GfxVertexComponentFormat::UInt16 &&
                                     f != GfxVertexComponentFormat::UInt32))
        return false;
      // An index range starting at 6 with 3 indices of 16 bits ends at (6 + 3) * 2 = 18 bytes,
      // plus the stream's base offset. That end must not lie beyond the buffer.
      if ((uint64_t(r.first) + r.count) * VertexFormatSize(f) + ix.baseOffset > indexBuffer->Description().size)
        return false;
    }
    for (uint32_t s = 0; s < d.streamCount; ++s) {
      const DrawStreamBinding& v = d.vertexStreams[s];
      if (v.attributeCount < 1 || v.attributeCount > kMaxVertexAttributes || v.stride == 0) return false;
      uint64_t last = 0;
      // last is the highest element the range reads. Per-instance streams go by the instances, and
      // an instance count of 0 is treated as 1 so that the subtraction does not go below the first
      // instance.
      if (v.perInstance) last = uint64_t(r.firstInstance) + std::max<uint32_t>(r.instanceCount, 1) - 1;
      else if (!indexBuffer) last = uint64_t(r.first) + r.count - 1;
      else continue; // the indices decide which vertices an indexed draw reads
      for (uint32_t a = 0; a < v.attributeCount; ++a) {
        const uint64_t size = VertexFormatSize(v.attributes[a].format);
        // The last element has to fit only up to the end of the attribute, not to the full stride.
        // With stride 32, last 9 and a 12-byte attribute at offset 16, the buffer needs 288 + 12 +
        // 16 = 316 bytes.
        if (size == 0 || uint64_t(v.baseOffset) + uint64_t(v.stride) * last + size + v.attributes[a].offset >
                             streams[s]->Description().size)
          return false;
      }
    }
  }
  return true;
}

// Checks a frame whose assets are resolved and whose fullscreen and UI passes are prepared. An
// operation that does not validate is marked in skip and the rest still run. Only a bad structure
// or unbalanced debug regions make the result false, because those concern the frame as a whole.
bool RenderFrameReplayGL::Impl::ValidateFrame(const FrameRecording& frame)
{
  bool ok = ValidateFrameStructure(frame);
  if (!ok && FirstReport("layout", "", 0))
    KE_LOG_WARN("RenderFrameReplay: frame {} has invalid layout (viewport {}, scissor {}, operations {})",
                frame.mFrameIndex, frame.mViewport.width >= 1 && frame.mViewport.height >= 1,
                frame.mViewport.scissorWidth >= 1 && frame.mViewport.scissorHeight >= 1, frame.mOperations.size());
  skip.resize(frame.mOperations.size(), 0);
  const FrameAssetTable& t = frame.mAssets;
  const uint64_t arenaLength = frame.mPayload.Length();
  auto buffer = [&](FrameAssetRef r) { return static_cast<BufferBase*>(ResolveLiveStorageA(t, r)); };
  // The subtraction avoids an overflow that offset + size could have. Offset 90 with size 20 in a
  // total of 100 fails, since only 10 bytes remain.
  auto within = [](uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; };
  auto targetOrNull = [&](FrameAssetRef r) { return !r.IsValid() || ResolveLiveStorageC(t, r); };
  // Counting starts with the regions still open on the backend, and each begin and end moves it.
  uint64_t depth = openRegions;
  for (size_t i = 0; i < frame.mOperations.size(); ++i) {
    if (skip[i]) continue;
    const RecordedOperation& op = frame.mOperations[i];
    bool valid = false;
    switch (op.kind) {
      case RecordedOperationKind::Draw: {
        // mDrawsInUse is tested besides the vector's size, since the vector can hold more draws
        // than this frame uses.
        if (op.tableIndex >= frame.mDrawsInUse || op.tableIndex >= frame.mDraws.size()) break;
        const RecordedDraw& d = frame.mDraws[op.tableIndex];
        auto* pipeline = static_cast<PipelineGL*>(ResolveLiveStorageD(t, d.pipeline));
        // A draw with this flag does not wait for background linking: its program is finalized
        // here, so the check below no longer finds it linking.
        if (d.bakeFlag && pipeline && pipeline->Program() && pipeline->Program()->State() == ProgramState::Linking)
          backend.Programs().EnsureFinalized(*pipeline->Program());
        if (WaitsForProgram(pipeline, frame.mFrameIndex)) {
          skip[i] = 1;
          continue;
        }
        valid = ValidateDraw(frame, d);
        break;
      }
      case RecordedOperationKind::BufferWrite: {
        BufferBase* b = buffer(op.secondAsset);
        // A write marked noData has no payload, so only its destination is checked.
        valid = b && within(op.destinationOffset, op.size, b->Description().size) &&
                (op.noData || within(op.payloadOffset, op.size, arenaLength));
        break;
      }
      case RecordedOperationKind::BufferCopy: {
        BufferBase* a = buffer(op.firstAsset);
        BufferBase* b = buffer(op.secondAsset);
        valid = a && b && within(op.sourceOffset, op.size, a->Description().size) &&
                within(op.destinationOffset, op.size, b->Description().size);
        break;
      }
      case RecordedOperationKind::TextureWrite:
        valid = ResolveLiveStorageB(t, op.secondAsset) && within(op.payloadOffset, op.size, arenaLength);
        break;
      case RecordedOperationKind::MipmapGeneration: valid = ResolveLiveStorageB(t, op.secondAsset) != nullptr; break;
      case RecordedOperationKind::TargetClear:
      // An unset reference means the default framebuffer and is valid. The colour and depth clears
      // below accept no unset reference.
      case RecordedOperationKind::TargetBlit: valid = targetOrNull(op.firstAsset) && targetOrNull(op.secondAsset); break;
      case RecordedOperationKind::ColourClear:
      case RecordedOperationKind::DepthClear: valid = ResolveLiveStorageC(t, op.secondAsset) != nullptr; break;
      case RecordedOperationKind::ColourCopy:
        valid = ResolveLiveStorageC(t, op.firstAsset) && ResolveLiveStorageC(t, op.secondAsset);
        break;
      case RecordedOperationKind::FullscreenPass: {
        valid = op.tableIndex < frame.mFullscreenPasses.size() && op.tableIndex < frame.mPreparedFullscreenPasses.size() &&
                ResolveLiveStorageC(t, frame.mPreparedFullscreenPasses[op.tableIndex].outputTarget) &&
                ResolveLiveStorageC(t, op.firstAsset);
        if (!valid) break;
        // With a pipeline: it, its textures and its input targets live too.
        const RecordedFullscreenPass& pass = frame.mFullscreenPasses[op.tableIndex];
        const PreparedFullscreenPass& prepared = frame.mPreparedFullscreenPasses[op.tableIndex];
        // Without a pipeline the pass is a plain blit from source to output, and the two targets
        // checked above are all it uses.
        if (!pass.pipeline.IsValid()) break;
        valid = ResolveLiveStorageD(t, pass.pipeline) != nullptr;
        for (const FrameAssetRef& texture : {pass.texture1, pass.texture2})
          valid = valid && (!texture.IsValid() || ResolveLiveStorageB(t, texture));
        for (const FrameAssetRef& input : prepared.inputTargets)
          valid = valid && (!input.IsValid() || ResolveLiveStorageC(t, input));
        break;
      }
      case RecordedOperationKind::UiWindow:
        valid = op.tableIndex < frame.mUiWindows.size() && op.tableIndex < frame.mPreparedUiWindows.size() &&
                ResolveLiveStorageA(t, frame.mPreparedUiWindows[op.tableIndex].vertexBuffer) &&
                ResolveLiveStorageA(t, frame.mPreparedUiWindows[op.tableIndex].indexBuffer);
        break;
      case RecordedOperationKind::DebugRegionBegin:
        // The region name lies in the payload, so its range is checked too. The nesting limit of
        // 64 includes the regions that were open at the start.
        if (!(ok && depth < 64 && within(op.payloadOffset, op.size, arenaLength))) ok = false;
        ++depth;
        continue;
      case RecordedOperationKind::DebugRegionEnd:
        if (!ok || depth == 0) ok = false;
        if (depth > 0) --depth;
        continue;
      case RecordedOperationKind::DebugMarker: continue;
    }
    if (valid) continue;
    skip[i] = 1;
    const char* name = RecordedOperationKindName(uint32_t(op.kind));
    if (FirstReport("invalid operation", name, 0))
      KE_LOG_WARN("RenderFrameReplay: frame {} {} operation {} skipped, it does not validate (draw {}, offset {}, "
                  "size {})",
                  frame.mFrameIndex, name, i, op.tableIndex, op.destinationOffset, op.size);
  }
  // A depth other than 0 means that a region was left open, which fails the frame even if its
  // structure was valid.
  if (depth == 0) return ok;
  if (FirstReport("debug regions", "", 0))
    KE_LOG_WARN("RenderFrameReplay: frame {} has {} unclosed debug regions in {} operations", frame.mFrameIndex,
                depth, frame.mOperations.size());
  return false;
}

// Describes a target for the resource state tracking. An unset reference stands for the window: it
// gets the two reserved identities and the swap chain's size. The current frame must be set,
// because other references are looked up in its assets.
bool RenderFrameReplayGL::Impl::DescribeTarget(FrameAssetRef ref, TargetStateDescription& out)
{
  if (!ref.IsValid()) {
    SwapChainInfo info;
    backend.QuerySwapChainInfo(info);
    out.colour[0] = kDefaultFramebufferIdentity;
    out.depth = kDefaultDepthIdentity;
    out.depthHasStencil = 1;
    out.width = info.width, out.height = info.height;
    return true;
  }
  auto* target = static_cast<RenderTargetBase*>(ResolveLiveStorageC(current->mAssets, ref));
  if (!target) return false;
  DescribeTargetAttachments(*target, out);
  return true;
}

// Gives 0 for a texture that does not resolve.
uint64_t RenderFrameReplayGL::Impl::TextureIdentity(FrameAssetRef ref)
{
  auto* texture = static_cast<TextureBase*>(ResolveLiveStorageB(current->mAssets, ref));
  return texture ? texture->Identity() : 0;
}



bool ResourceStateCallbacksGL::DescribeTarget(FrameAssetRef target, TargetStateDescription& out)
{
  return replay.DescribeTarget(target, out);
}

uint64_t ResourceStateCallbacksGL::TextureIdentity(FrameAssetRef texture) { return replay.TextureIdentity(texture); }

// ---------------------------------------------------------------------------------------
// Constant arena

bool RenderFrameReplayGL::Impl::UploadFrameConstants(FrameRecording& frame, uint64_t fenceValue)
{
  // Packing is timed on its own inside the total. It is stopped early by hand, so the buffer work
  // after it counts only in the total.
  ScopedCpuTimer total(stats ? &stats->constantUploadMilliseconds : nullptr);
  ScopedCpuTimer packing(stats ? &stats->constantPackingMilliseconds : nullptr);
  const ConstantSnapshotStore& store = frame.mSnapshots;
  // One arena entry per snapshot, at the snapshot's index minus 1. An entry with snapshotIndex 0
  // was not packed, and BindBlocks refuses it.
  arena.assign(store.snapshots.size(), {});
  staging.clear();
  GLint alignment = 0;
  // GL accepts a uniform buffer range only at a multiple of this alignment. It is raised to at
  // least 1, so the rounding below cannot divide by 0.
  glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &alignment);
  const uint64_t align = uint64_t(std::max(alignment, 1));
  uint64_t length = 0;
  bool ok = true;
  // Appends one block's bytes to the staging memory at the next aligned offset and records where
  // they went. A block without a matching snapshot is passed over in silence; its binding fails
  // later and the operation with it.
  auto pack = [&](const CapturedConstantBlock& b) {
    const uint32_t index = b.snapshot.low;
    if (b.size == 0 || index == 0 || b.snapshot.high != store.generation || index > store.snapshots.size()) return;
    if (!SnapshotMatches(frame, b)) return;
    const ConstantSnapshot& snap = store.snapshots[index - 1];
    ArenaEntry& e = arena[index - 1];
    if (e.snapshotIndex != 0) return; // shared snapshots are packed once
    // Rounds up to the alignment: with a length of 100 and an alignment of 256 the block starts at
    // 256, which adds 156 bytes of padding.
    const uint64_t offset = (length + align - 1) / align * align;
    if (offset + b.size > 0xFFFFFFFFull) {
      ok = false;
      return;
    }
    if (stats) {
      stats->constantSnapshotBytes += b.size;
      stats->constantAlignmentPadding += offset - length;
      if (offset + b.size > staging.capacity()) ++stats->constantStagingGrowths;
    }
    // Fills the alignment gap with zeros, so that the insert below lands exactly at the computed
    // offset.
    staging.resize(offset);
    const uint8_t* bytes = store.arena.Data() + snap.arenaOffset;
    staging.insert(staging.end(), bytes, bytes + b.size);
    // The buffer name stays 0 until the upload has succeeded, which keeps BindBlocks from using
    // the entry before that.
    e = {index, b.snapshot.high, 0, uint32_t(offset), b.size};
    length = offset + b.size;
  };
  for (const RecordedDraw& d : frame.mDraws) {
    for (const CapturedConstantBlock& b : d.blocks) pack(b);
    for (const CapturedConstantBlock& b : d.perRangeBlocks) pack(b);
  }
  for (const PreparedFullscreenPass& p : frame.mPreparedFullscreenPasses)
    for (uint32_t i = 0; i < std::min(p.blockCount, kMaxFullscreenBlocks); ++i) pack(p.blocks[i]);
  for (const CapturedConstantBlock& b : frame.mLooseConstantBlocks) pack(b);
  packing.Stop();
  if (!ok) return false;
  // A frame without constants needs neither a buffer nor a fence.
  if (length == 0) return true;
  ++arenaFrames;
  if (fenceValue == 0) return false;

  // Buffers of a bucket are reused once the GPU passed the fence they were last used for.
  ArenaBucket& bucket = buckets[fenceValue % kArenaBuckets];
  if (bucket.fenceValue != fenceValue) {
    // The GPU may still read the bucket's buffers. The upload fails instead of overwriting them or
    // waiting.
    if (bucket.fenceValue > fences.LastCompleted()) return false;
    bucket.fenceValue = fenceValue;
    for (ArenaBuffer& a : bucket.buffers) a.used = 0;
  }
  ArenaBuffer* target = nullptr;
  uint64_t offset = 0;
  // Takes the first buffer with room after what this fence value has used already. The frame's
  // constants go into one buffer as a single piece.
  for (ArenaBuffer& a : bucket.buffers) {
    const uint64_t at = (a.used + align - 1) / align * align;
    if (at + length <= a.capacity) {
      target = &a, offset = at;
      break;
    }
  }
  if (!target) {
    // No buffer has room, so a new one is made. Its size doubles from the first capacity until the
    // data fits, so later frames of similar size can reuse it. The size is held below 4 GiB,
    // because the entries store 32-bit offsets.
    uint64_t capacity = kArenaFirstCapacity;
    while (capacity < length && capacity <= 0x7FFFFFFFull) capacity *= 2;
    if (capacity < length) return false;
    capacity = std::min<uint64_t>(capacity, 0xFFFFFFFFull);
    if (capacity < length) return false;
    BufferDescription d;
    d.name = "Recorded frame constants";
    d.size = capacity;
    d.type = 3; // constant buffer
    d.usage = ResourceUsage::Dynamic;
    d.usageFlags = uint32_t(GfxIBufferUsage::UsageUniformBufferBIT) | uint32_t(GfxIBufferUsage::UsageTransferDstBIT);
    ArenaBuffer created;
    created.handle = backend.CreateBuffer(d, nullptr, "Recorded frame constants", 0);
    if (!created.handle.IsValid()) return false;
    created.storage = backend.BufferStorageOf(created.handle);
    auto* glBuffer = dynamic_cast<BufferGL*>(created.storage);
    // BindBlocks binds by GL name, so a buffer without one cannot be used here.
    if (!glBuffer || !glBuffer->GLName()) return false;
    created.glName = glBuffer->GLName();
    created.capacity = capacity;
    bucket.buffers.push_back(std::move(created));
    target = &bucket.buffers.back();
    ++arenaAllocations;
  }
  if (!backend.WriteBufferOnOwner(target->storage, offset, staging.data(), length, 0)) return false;
  for (ArenaEntry& e : arena) {
    if (e.snapshotIndex == 0) continue;
    e.buffer = target->glName;
    // Moves the entries from offsets within this frame's data to offsets within the buffer. The
    // base is aligned too, so the sums stay aligned: base 512 and entry 256 give 768.
    e.offset += uint32_t(offset);
  }
  target->used = offset + length;
  return true;
}

// ---------------------------------------------------------------------------------------
// Draws

bool RenderFrameReplayGL::Impl::BindTextures(FrameRecording& frame, const CapturedTextureBinding* bindings,
                                            size_t count)
{
  // Binds texture and sampler as a pair on each unit. A missing one ends the call, and the units
  // bound before it stay bound, so the caller must then give up the draw.
  for (size_t i = 0; i < count; ++i) {
    auto* texture = static_cast<TextureGL*>(ResolveLiveStorageB(frame.mAssets, bindings[i].texture));
    auto* sampler = static_cast<SamplerGL*>(ResolveLiveStorageE(frame.mAssets, bindings[i].sampler));
    if (!texture || !sampler) return false;
    const uint32_t unit = bindings[i].bindingSlot;
    backend.StateCache().BindTextureOnUnit(unit, uint32_t(TextureTypeIndex(*texture)),
                                           texture->GLName());
    backend.StateCache().BindSampler(unit, sampler->GLName());
  }
  return true;
}

bool RenderFrameReplayGL::Impl::BindBlocks(FrameRecording&, const CapturedConstantBlock* blocks, size_t count)
{
  // Binds each block's range of the arena buffer. The entry must carry the same index, generation
  // and size as the block and have a buffer name, so a failed constant upload fails the operations
  // with constants and leaves the others alone.
  for (size_t i = 0; i < count; ++i) {
    const CapturedConstantBlock& b = blocks[i];
    const uint32_t index = b.snapshot.low;
    if (index == 0 || index > arena.size()) return false;
    const ArenaEntry& e = arena[index - 1];
    if (e.snapshotIndex != index || e.generation != b.snapshot.high || !e.buffer || e.size != b.size) return false;
    backend.StateCache().BindBufferRange(kUniformBufferTarget, b.bindingSlot, e.buffer, e.offset, e.size);
  }
  return true;
}

// Turns a recorded draw into backend calls. The order is streams, viewport, program, textures,
// loose constants, blocks and then the draw itself. A false result may leave some of the state
// bound; the next operation sets its own.
bool RenderFrameReplayGL::Impl::ExecuteDraw(FrameRecording& frame, const RecordedDraw& d)
{
  const FrameAssetTable& t = frame.mAssets;
  auto* pipeline = static_cast<PipelineGL*>(ResolveLiveStorageD(t, d.pipeline));
  auto* target = d.target.IsValid() ? static_cast<RenderTargetGL*>(ResolveLiveStorageC(t, d.target)) : nullptr;
  // A target that was recorded but no longer resolves must fail. With the null pointer alone, the
  // draw would look like one to the default framebuffer.
  if (!pipeline || (d.target.IsValid() && !target)) return false;
  ShaderProgramGL* program = pipeline->Program();
  if (!program || !backend.Programs().EnsureFinalized(*program)) return false;

  // Fills a backend stream from a recorded one. The elements pointer refers to the attributes
  // inside the recording, so the binding is valid only while the frame is.
  auto stream = [&](const DrawStreamBinding& s, VertexStreamBinding& out) {
    const FrameAsset* asset = t.Lookup(s.buffer);
    if (!asset) return false;
    const ResourceHandle& h = asset->handles[uint32_t(FrameAssetClass::Buffer)];
    out.buffer = {h.GetId(), h.GetSerial()};
    // The owner step resolved the buffer asset to this backend's storage, a BufferGL.
    out.storage = h.IsValid() ? static_cast<BufferGL*>(static_cast<BufferBase*>(asset->resolvedStorage)) : nullptr;
    out.baseOffset = s.baseOffset;
    out.elements = s.attributes.data();
    out.elementCount = std::min<uint32_t>(s.attributeCount, kMaxVertexAttributes);
    out.stride = s.stride;
    out.streamWord = s.streamWord;
    out.perInstance = s.perInstance != 0;
    return true;
  };
  std::array<VertexStreamBinding, kMaxDrawStreams> streams{};
  const uint32_t streamCount = std::min<uint32_t>(d.streamCount, kMaxDrawStreams);
  for (uint32_t s = 0; s < streamCount; ++s)
    if (!stream(d.vertexStreams[s], streams[s])) return false;
  IndexBinding index;
  const bool indexed = d.indexStream.buffer.IsValid();
  if (indexed && !stream(d.indexStream, index)) return false;

  ScopedCpuTimer binding(stats ? &stats->drawBindingMilliseconds : nullptr);
  ViewportRecordGL vp;
  vp.viewport = {d.viewport.x, d.viewport.y, d.viewport.width, d.viewport.height};
  backend.SetViewportAndScissor(vp, false);
  backend.StateCache().UseProgram(program->GLProgram());
  if (!BindTextures(frame, d.textures.data(), d.textures.size())) return false;
  const auto& constants = program->Constants();
  for (const CapturedConstantValue& v : d.values) {
    if (v.constantIndex >= constants.size() || uint64_t(v.offset) + v.size > d.payload.size()) return false;
    if (!backend.BindConstant(constants[v.constantIndex], d.payload.data() + v.offset, v.size)) return false;
  }
  if (!BindBlocks(frame, d.blocks.data(), d.blocks.size())) return false;
  // Takes over from the binding timer, so binding and draw call are measured as neighbouring
  // spans. The stop time goes to drawStopNs, which ReplayRecording uses as the end of the
  // operation.
  ScopedCpuTimer drawing(binding, stats ? &stats->drawCallMilliseconds : nullptr);
  drawing.SetStopStamp(&drawStopNs);
  const uint32_t rangeCount = std::min<uint32_t>(d.rangeCount, uint32_t(d.ranges.size()));
  // When no binding changes between the ranges, all of them go to the backend in one call.
  if (d.blocksPerRange == 0 && d.texturesPerRange == 0)
    return backend.Draw(pipeline, target, indexed ? &index : nullptr, streams.data(), streamCount, d.ranges.data(),
                        rangeCount);
  // Each range has its own textures or blocks, so bindings and draws alternate. Range 2 with 3
  // textures per range uses the entries 6 to 8. If a range fails, the earlier ones have already
  // been drawn.
  for (uint32_t r = 0; r < rangeCount; ++r) {
    const size_t tb = size_t(r) * d.texturesPerRange, bb = size_t(r) * d.blocksPerRange;
    if (tb + d.texturesPerRange > d.perRangeTextures.size() || bb + d.blocksPerRange > d.perRangeBlocks.size())
      return false;
    if (!BindTextures(frame, d.perRangeTextures.data() + tb, d.texturesPerRange)) return false;
    if (!BindBlocks(frame, d.perRangeBlocks.data() + bb, d.blocksPerRange)) return false;
    if (!backend.Draw(pipeline, target, indexed ? &index : nullptr, streams.data(), streamCount, &d.ranges[r], 1))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Fullscreen passes and UI windows

namespace {

// The preparation site of a pass whose program is still linking: left out without a word.
constexpr const char* kProgramWait = "program wait";
constexpr uint32_t kMaxFullscreenBlockBytes = 512;

// Output divisors of the scratch outputs 0-3 and the source itself (4).
constexpr uint32_t kOutputDivisor[5] = {1, 2, 2, 8, 1};

bool SourceFormatUsable(PixelFormat f)
{
  return f == PixelFormat::RGBA8888 || f == PixelFormat::A8 || f == PixelFormat::RGBA32f ||
         f == PixelFormat::RGBA16f;
}

} // namespace

// Prepares a fullscreen pass at publication: checks source and inputs, makes sure the output
// exists, and snapshots the constants. Returns null on success, else a short name of the place
// that failed, which the caller puts in the log. Nothing is drawn here; ExecuteFullscreenEffect
// uses the prepared record during replay.
const char* RenderFrameReplayGL::Impl::PrepareFullscreenPass(FrameRecording& frame, const RecordedOperation& op,
                                                            RecordedFullscreenPass& pass,
                                                            PreparedFullscreenPass& prepared)
{
  pass.outputTarget = op.firstAsset;
  prepared = {};
  auto* source = static_cast<RenderTargetBase*>(ResolveLiveStorageC(frame.mAssets, pass.outputTarget));
  const uint8_t output = pass.outputKind;
  const bool toSource = output == kFullscreenOutputSource;
  TextureBase* colour = source ? source->AttachmentTexture(uint64_t(RTAttachmentFlags::Color0)) : nullptr;
  if (!colour) return "source";
  const TextureDescription& cd = colour->Description();
  if (!SourceFormatUsable(cd.format) || cd.flags > 1) return "source";
  // A pass that writes to a scratch output needs a plain 2D source texture with one layer and one
  // level. A pass that writes to the source itself is exempt.
  if (!toSource && (cd.type != TextureType::Texture2D || cd.layers > 1 || cd.levelCount > 1)) return "source";
  const RenderTargetStorageDescription& sd = source->Description();
  if (sd.width == 0 || sd.height == 0 || sd.width > 0x7FFFFFFFu || sd.height > 0x7FFFFFFFu || sd.layers != 1)
    return "size";
  if (!toSource && (sd.width != cd.width || sd.height != cd.height)) return "size";
  // This test must come before the divisor table is read with the same value.
  if (output > kFullscreenOutputSource) return "output";
  // The size of one texel in texture coordinates overwrites the first two parameters. It depends
  // on the source's size, which is known once the target is resolved.
  if (pass.flags & kFullscreenTexelSize) {
    const float texel[2] = {1.0f / float(sd.width), 1.0f / float(sd.height)};
    std::memcpy(pass.parameters.data(), texel, sizeof texel);
  }
  // Output 3 of a 1920x1080 source is 240x135. A source too small for its divisor would give a
  // size of 0 and is refused.
  const uint32_t ow = sd.width / kOutputDivisor[output], oh = sd.height / kOutputDivisor[output];
  if (ow == 0 || oh == 0) return "size";
  if ((pass.flags & (kFullscreenCopyBack | kFullscreenStencil)) && output != 0) return "copy-back";
  FrameAssetRef outputRef;
  if (toSource) {
    if (!pass.pipeline.IsValid()) return "target output";
    outputRef = pass.outputTarget;
  } else {
    const PixelFormat format = output == 3 ? PixelFormat::R32f : PixelFormat::RGBA8888;
    // Scratch outputs are kept between frames and belong to this object. Output 3 holds one float
    // channel, the others RGBA8.
    if (!EnsureFullscreenOutputTarget(backend, scratchOutputs[output], ow, oh, format)) return "output";
    const ResourceRef* target = &scratchOutputs[output];
    if (pass.flags & kFullscreenStencil)
      if (const char* site = PrepareStencilOutputGL(backend, *source, *target, target))
        return site;
    // Interning enters the target in the frame's assets, so it is found and kept alive in the same
    // way as a recorded one.
    outputRef = InternRenderTargetRef(frame.mAssets, *target);
    if (!outputRef.IsValid()) return "retention";
  }
  prepared.outputTarget = outputRef;
  if (!pass.pipeline.IsValid()) {
    if ((pass.flags & kFullscreenCopyBack) || output == 0) return "blit";
    return nullptr;
  }
  auto* pipeline = static_cast<PipelineGL*>(ResolveLiveStorageD(frame.mAssets, pass.pipeline));
  const SampledPipelineLayout* layout = pipeline ? pipeline->SampledLayout() : nullptr;
  if (!layout) return "pipeline";
  // A pass with this flag has its program finalized now instead of waiting for the background
  // link.
  if ((pass.flags & kFullscreenBake) && pipeline->Program() && pipeline->Program()->State() == ProgramState::Linking)
    backend.Programs().EnsureFinalized(*pipeline->Program());
  if (WaitsForProgram(pipeline, frame.mFrameIndex)) return kProgramWait;
  auto* texture1 = static_cast<TextureBase*>(ResolveLiveStorageB(frame.mAssets, pass.texture1));
  auto* texture2 = static_cast<TextureBase*>(ResolveLiveStorageB(frame.mAssets, pass.texture2));
  // Each used input is checked against the output and resolved once, so that a pass with a bad
  // input is dropped here and not in the middle of the frame.
  for (uint32_t i = 0; i < 4; ++i) {
    const uint8_t kind = pass.inputKinds[i];
    if (kind == 0) continue;
    const bool scratch = kind >= 4 && kind <= 7;
    // A texture must not be read while the same pass writes to it. Kinds 4 to 7 name the scratch
    // outputs 0 to 3, so kind 6 is refused for a pass that writes to output 2.
    if ((toSource && kind <= 3) || ((pass.flags & kFullscreenStencil) && kind == 3) ||
        (scratch && !toSource && kind - 4u == output))
      return "input is the output";
    RenderTargetBase* input = nullptr;
    if (scratch) {
      const uint32_t slot = kind - 4u;
      input = static_cast<RenderTargetBase*>(scratchOutputs[slot].GetStorage());
      // A scratch output is usable as input only if it has the size that belongs to this source.
      // One left over from a source of another size is refused.
      if (!input || input->Description().width != sd.width / kOutputDivisor[slot] ||
          input->Description().height != sd.height / kOutputDivisor[slot])
        return "scratch input";
      prepared.inputTargets[i] = InternRenderTargetRef(frame.mAssets, scratchOutputs[slot]);
      if (!prepared.inputTargets[i].IsValid()) return "retention";
    }
    // An input needs a sampler of the layout to be read through.
    TextureBase* texture = FullscreenInputSource(source, input, texture1, texture2, kind);
    if (!texture || !layout->samplerStorages[i]) return "input";
    if (!InputFilterableGL(*texture, layout->samplerStorages[i])) return "format";
  }
  // The parameters form two areas, and kinds 1 and 3 read from the small one. Each constant must
  // end inside its own area: word offset 4 with 16 bytes ends at byte 32. The copies below rely on
  // this check.
  for (const SampledPipelineConstant& c : layout->constants) {
    const bool small = c.kind == 1 || c.kind == 3;
    const uint64_t end = uint64_t(c.sourceWordOffset) * 4 + c.byteSize;
    if (end > (small ? kFullscreenSmallAreaWords : kFullscreenMainAreaWords) * 4ull) return "constant layout";
  }
  if (!fullscreenTriangle.IsValid()) {
    // Position and texture coordinate interleaved. The corners (-1,-1), (3,-1) and (-1,3) cover
    // the whole clip square, and the coordinates reach 2 so that they run from 0 to 1 over the
    // visible part.
    constexpr float kTriangle[12] = {-1, -1, 0, 0, 3, -1, 2, 0, -1, 3, 0, 2};
    BufferDescription bd;
    bd.name = "Fullscreen triangle";
    bd.size = sizeof kTriangle;
    bd.usageFlags = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
    ResourceHandle handle = backend.CreateBuffer(bd, kTriangle, "Fullscreen triangle", 0);
    BufferBase* storage = handle.IsValid() ? backend.BufferStorageOf(handle) : nullptr;
    if (!storage) return "geometry";
    fullscreenTriangle = ResourceRef(std::move(handle), storage);
  }
  prepared.geometry = InternBufferRef(frame.mAssets, fullscreenTriangle);
  if (!prepared.geometry.IsValid()) return "retention";
  if (layout->blocks.size() > kMaxFullscreenBlocks) return "constant blocks";
  for (const auto& [binding, size] : layout->blocks) {
    if (size == 0 || size > kMaxFullscreenBlockBytes) return "constant blocks";
    // The block is built on the stack from zeros, so bytes that no constant covers have a fixed
    // value.
    std::array<uint8_t, kMaxFullscreenBlockBytes> bytes{};
    for (const SampledPipelineConstant& c : layout->constants) {
      if (c.blockBinding != int32_t(binding)) continue;
      const bool small = c.kind == 1 || c.kind == 3;
      // The small area lies directly after the main one.
      const uint8_t* area = reinterpret_cast<const uint8_t*>(pass.parameters.data()) +
                            (small ? kFullscreenMainAreaWords * 4u : 0u);
      // The constant must also fit into its block. Source and destination are separate limits.
      if (uint64_t(c.blockOffset) + c.byteSize > size) return "constant layout";
      std::memcpy(bytes.data() + c.blockOffset, area + uint64_t(c.sourceWordOffset) * 4, c.byteSize);
    }
    // The snapshot is filed under pipeline, binding and size. The block below repeats these
    // values, because SnapshotMatches compares them before the bytes are uploaded.
    const ConstantRangeKey key{pass.pipeline.ToU64(), binding, size};
    const FrameAssetRef snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, key, bytes.data());
    if (!snapshot.IsValid()) return "constants";
    CapturedConstantBlock& b = prepared.blocks[prepared.blockCount++];
    b.logicalKey = key.key, b.keyDetail = binding, b.bindingSlot = binding, b.size = size, b.snapshot = snapshot;
  }
  return nullptr;
}

// Prepares the passes in the order of the operations, so a scratch output exists before a later
// pass reads it. A pass that fails is reset and its operation skipped, and the others go on.
void RenderFrameReplayGL::Impl::PrepareFullscreenEffects(FrameRecording& frame)
{
  if (frame.mFullscreenPasses.empty()) return;
  frame.mPreparedFullscreenPasses.assign(frame.mFullscreenPasses.size(), PreparedFullscreenPass{});
  for (size_t i = 0; i < frame.mOperations.size(); ++i) {
    const RecordedOperation& op = frame.mOperations[i];
    if (op.kind != RecordedOperationKind::FullscreenPass || op.tableIndex >= frame.mFullscreenPasses.size()) continue;
    RecordedFullscreenPass& pass = frame.mFullscreenPasses[op.tableIndex];
    PreparedFullscreenPass& prepared = frame.mPreparedFullscreenPasses[op.tableIndex];
    const char* site = PrepareFullscreenPass(frame, op, pass, prepared);
    if (!site) continue;
    // Clears what a partly prepared pass has filled in, so that it does not look usable.
    prepared = {};
    skip[i] = 1;
    if (site != kProgramWait && FirstReport("fullscreen pass", site, pass.renderStage))
      KE_LOG_WARN("RenderFullscreen: {} skipped, publication failed at {}", GetRenderStageName(pass.renderStage), site);
  }
}

void RenderFrameReplayGL::Impl::PrepareUiPasses(FrameRecording& frame)
{
  PrepareUiPassesGL(backend, *this, frame);
}

// Runs one prepared pass: a blit when it has no pipeline, else a drawn triangle, and then the
// optional copy of the result back to the source. The timing scope is opened before the work and
// closed after it even if the work fails, which keeps the scope statistics balanced.
bool RenderFrameReplayGL::Impl::ExecuteFullscreenEffect(FrameRecording& frame, const RecordedFullscreenPass& pass,
                                                       const PreparedFullscreenPass& prepared)
{
  auto* source = static_cast<RenderTargetBase*>(ResolveLiveStorageC(frame.mAssets, pass.outputTarget));
  auto* output = static_cast<RenderTargetBase*>(ResolveLiveStorageC(frame.mAssets, prepared.outputTarget));
  if (!source || !output || pass.outputKind > kFullscreenOutputSource) return false;
  const uint32_t sw = source->Description().width, sh = source->Description().height;
  const uint32_t ow = sw / kOutputDivisor[pass.outputKind], oh = sh / kOutputDivisor[pass.outputKind];
  if (stats) {
    RecordedTimingScope open;
    open.scopeId = pass.renderStage, open.targetWord = output->Identity(), open.width = ow, open.height = oh;
    open.scopeValue = -1, open.opens = 1;
    ReplayStatistics::ApplyTimingScope(*stats, open);
  }
  bool ok = false;
  if (!pass.pipeline.IsValid()) {
    // The two rectangles can differ in size, so this blit also does the reduction to a half or an
    // eighth.
    ok = backend.BlitRenderTargetOnOwner(source, {0, 0, int32_t(sw), int32_t(sh)}, output,
                                         {0, 0, int32_t(ow), int32_t(oh)}, uint64_t(RTAttachmentFlags::Color0),
                                         kBlitOptionsNone);
    if (!ok) KE_LOG_ERROR("RenderFullscreen: {} blit failed", GetRenderStageName(pass.renderStage));
  } else {
    ok = DrawFullscreenEffect(frame, pass, prepared, *source, *output, ow, oh);
    if (!ok) KE_LOG_ERROR("RenderFullscreen: {} prepared draw failed", GetRenderStageName(pass.renderStage));
  }
  if (stats) {
    if (ok)
      ReplayStatistics::CountTargetPass(*stats, output->Identity(), output->Name(), ow, oh, 1, pass.renderStage);
    RecordedTimingScope close;
    close.scopeId = pass.renderStage, close.targetWord = output->Identity(), close.width = ow, close.height = oh;
    close.scopeValue = -1, close.opens = 0;
    ReplayStatistics::ApplyTimingScope(*stats, close);
  }
  // Runs after the draw has succeeded, and the result of the copy becomes the result of the pass.
  // Preparation allows this flag only for output 0, which has the size of the source, so one
  // rectangle serves both sides.
  if (ok && pass.pipeline.IsValid() && (pass.flags & kFullscreenCopyBack)) {
    const TargetRect rect{0, 0, int32_t(ow), int32_t(oh)};
    return backend.CopyColorOnOwner(output, source, rect, rect);
  }
  return ok;
}

// Draws the fullscreen triangle into the output. The viewport has the output's size, not the
// source's. State is bound in the same order as in ExecuteDraw, but the textures come from the
// pipeline's sampled layout instead of recorded bindings.
bool RenderFrameReplayGL::Impl::DrawFullscreenEffect(FrameRecording& frame, const RecordedFullscreenPass& pass,
                                                    const PreparedFullscreenPass& prepared, RenderTargetBase& source,
                                                    RenderTargetBase& output, uint32_t width, uint32_t height)
{
  const FrameAssetTable& t = frame.mAssets;
  auto* pipeline = static_cast<PipelineGL*>(ResolveLiveStorageD(t, pass.pipeline));
  const SampledPipelineLayout* layout = pipeline ? pipeline->SampledLayout() : nullptr;
  ShaderProgramGL* program = pipeline ? pipeline->Program() : nullptr;
  if (!layout || !program || !backend.Programs().EnsureFinalized(*program)) return false;
  auto* texture1 = static_cast<TextureBase*>(ResolveLiveStorageB(t, pass.texture1));
  auto* texture2 = static_cast<TextureBase*>(ResolveLiveStorageB(t, pass.texture2));
  if ((pass.flags & kFullscreenClearOutput) &&
      !backend.ClearTargetOnOwner(&output, uint64_t(RTAttachmentFlags::Color0), nullptr))
    return false;
  ViewportRecordGL vp;
  vp.viewport = {0, 0, int32_t(width), int32_t(height)};
  backend.SetViewportAndScissor(vp, false);
  backend.StateCache().UseProgram(program->GLProgram());
  for (uint32_t i = 0; i < 4; ++i) {
    const uint8_t kind = pass.inputKinds[i];
    if (kind == 0) continue;
    // Only scratch inputs have an entry in inputTargets. For the other kinds input stays null and
    // the texture comes from the source or the two recorded textures.
    auto* input = prepared.inputTargets[i].IsValid()
                      ? static_cast<RenderTargetBase*>(ResolveLiveStorageC(t, prepared.inputTargets[i]))
                      : nullptr;
    auto* texture = static_cast<TextureGL*>(FullscreenInputSource(&source, input, texture1, texture2, kind));
    auto* sampler = static_cast<SamplerGL*>(layout->samplerStorages[i]);
    if (!texture || !sampler) return false;
    const uint32_t unit = layout->textureUnits[i];
    backend.StateCache().BindTextureOnUnit(unit, uint32_t(TextureTypeIndex(*texture)),
                                           texture->GLName());
    backend.StateCache().BindSampler(unit, sampler->GLName());
  }
  const auto& constants = program->Constants();
  const auto* words = reinterpret_cast<const uint8_t*>(pass.parameters.data());
  for (const SampledPipelineConstant& c : layout->constants) {
    // Constants with a block binding were packed into snapshots during preparation. Only those
    // with binding -1 are sent one by one.
    if (c.blockBinding != -1) continue;
    if (c.constantIndex >= constants.size()) return false;
    const bool small = c.kind == 1 || c.kind == 3;
    const uint64_t offset = (small ? kFullscreenMainAreaWords * 4ull : 0) + uint64_t(c.sourceWordOffset) * 4;
    if (offset + c.byteSize > sizeof pass.parameters) return false;
    bool sent = false;
    // Kind 3 is stored as a 32-bit word and sent as a single byte of 0 or 1, so any nonzero word,
    // 256 for instance, counts as true. Taking the first byte instead would turn 256 into 0.
    if (c.kind == 3) {
      uint32_t word = 0;
      std::memcpy(&word, words + offset, 4);
      const uint8_t value = word != 0 ? 1 : 0;
      sent = backend.BindConstant(constants[c.constantIndex], &value, 1);
    } else {
      sent = backend.BindConstant(constants[c.constantIndex], words + offset, c.byteSize);
    }
    if (!sent) return false;
  }
  if (!BindBlocks(frame, prepared.blocks.data(), std::min(prepared.blockCount, kMaxFullscreenBlocks))) return false;
  const FrameAsset* geometry = t.Lookup(prepared.geometry);
  if (!geometry) return false;
  const ResourceHandle& h = geometry->handles[uint32_t(FrameAssetClass::Buffer)];
  // Matches the layout of the triangle: two floats of position at byte 0, two of texture
  // coordinate at byte 8, 16 bytes per vertex.
  static const VertexStreamElement kElements[2] = {
      {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec2, 0, 0},
      {VertexSemantic::TexCoord0, GfxVertexComponentFormat::FloatVec2, 8, 0}};
  VertexStreamBinding stream;
  stream.buffer = {h.GetId(), h.GetSerial()};
  stream.elements = kElements;
  stream.elementCount = 2;
  stream.stride = 16;
  const DrawRange range{0, 3, 0, 1, 0}; // three vertices, one instance
  auto* target = static_cast<RenderTargetGL*>(&output);
  return backend.Draw(pipeline, target, nullptr, &stream, 1, &range, 1);
}

// ---------------------------------------------------------------------------------------
// Operations

bool RenderFrameReplayGL::Impl::RunOperation(FrameRecording& frame, const RecordedOperation& op, bool stagedUploads)
{
  // Carries out one operation and tells whether it succeeded. Table indices and payload ranges
  // were checked by ValidateFrame, and operations that failed there carry a skip flag, so this
  // relies on being called only for those that passed. References are still resolved again, and a
  // missing one fails the operation.
  const FrameAssetTable& t = frame.mAssets;
  auto buffer = [&](FrameAssetRef r) { return static_cast<BufferBase*>(ResolveLiveStorageA(t, r)); };
  auto texture = [&](FrameAssetRef r) { return static_cast<TextureBase*>(ResolveLiveStorageB(t, r)); };
  // Reference 0 is the default framebuffer; a set reference must resolve.
  auto target = [&](FrameAssetRef r, bool& ok) {
    // A null result has two meanings, the window or a failed lookup, and the flag tells them
    // apart.
    auto* storage = r.IsValid() ? static_cast<RenderTargetBase*>(ResolveLiveStorageC(t, r)) : nullptr;
    ok = !r.IsValid() || storage;
    return storage;
  };
  const uint8_t* arenaBytes = frame.mPayload.Data();
  // Without a payload the source pointer is null, and the backend's write receives that null. The
  // address is not computed from an empty arena.
  const bool hasSource = frame.mPayload.Length() > 0 && !(op.kind == RecordedOperationKind::BufferWrite && op.noData);
  const uint8_t* source = hasSource ? arenaBytes + op.payloadOffset : nullptr;
  bool ok = true;
  switch (op.kind) {
    case RecordedOperationKind::Draw: return ExecuteDraw(frame, frame.mDraws[op.tableIndex]);
    case RecordedOperationKind::BufferWrite: {
      BufferBase* b = buffer(op.secondAsset);
      if (!b) return false;
      // With staging active the payload is already on the GPU side, so a buffer copy by payload
      // offset is tried first. If that is not possible, the bytes are written from the recording
      // instead.
      if (stagedUploads && source && backend.CopyStagedToBuffer(b, op.destinationOffset, op.payloadOffset, op.size))
        return true;
      return backend.WriteBufferOnOwner(b, op.destinationOffset, source, op.size, op.userWord);
    }
    case RecordedOperationKind::BufferCopy: {
      BufferBase* a = buffer(op.firstAsset);
      BufferBase* b = buffer(op.secondAsset);
      return a && b && backend.CopyBufferOnOwner(a, op.sourceOffset, b, op.destinationOffset, op.size);
    }
    case RecordedOperationKind::TextureWrite: {
      TextureBase* tex = texture(op.secondAsset);
      if (!tex) return false;
      const PixelFormat format = PixelFormat(op.dataFormat);
      // As with buffers, the staged path is tried first and the direct write is the fallback.
      if (stagedUploads && source &&
          backend.WriteTextureFromStaging(tex, op.region, 0, op.levelCount, format, op.payloadOffset, op.size))
        return true;
      return backend.WriteTextureOnOwner(tex, op.region, 0, op.levelCount, format, source, op.userWord);
    }
    case RecordedOperationKind::MipmapGeneration: {
      TextureBase* tex = texture(op.secondAsset);
      return tex && backend.GenerateMipmapsOnOwner(tex);
    }
    case RecordedOperationKind::TargetClear: {
      RenderTargetBase* rt = target(op.secondAsset, ok);
      if (!ok) return false;
      std::array<std::array<uint32_t, 4>, kMaxClearValues> values{};
      // A clear value is 16 raw bytes, copied without conversion, since the attachment decides
      // whether they are floats or integers.
      for (size_t v = 0; v < kMaxClearValues; ++v) std::memcpy(values[v].data(), op.clearValues[v].data(), 16);
      return backend.ClearTargetOnOwner(rt, op.attachmentMask, values.data());
    }
    case RecordedOperationKind::ColourClear: {
      RenderTargetBase* rt = target(op.secondAsset, ok);
      std::array<float, 4> colour{};
      std::memcpy(colour.data(), op.clearValues[0].data(), 16);
      return ok && backend.ClearColorOnOwner(rt, colour);
    }
    case RecordedOperationKind::DepthClear: {
      RenderTargetBase* rt = target(op.secondAsset, ok);
      float depth = 0;
      std::memcpy(&depth, op.clearValues[0].data(), 4);
      return ok && backend.ClearDepthOnOwner(rt, depth);
    }
    case RecordedOperationKind::TargetBlit: {
      // Each side gets its own flag, because a shared one would be overwritten by the second
      // lookup.
      bool okB = true;
      RenderTargetBase* a = target(op.firstAsset, ok);
      RenderTargetBase* b = target(op.secondAsset, okB);
      return ok && okB &&
             backend.BlitRenderTargetOnOwner(a, op.sourceRect, b, op.destinationRect, op.attachmentMask,
                                             kBlitOptionsNone);
    }
    case RecordedOperationKind::ColourCopy: {
      bool okB = true;
      RenderTargetBase* a = target(op.firstAsset, ok);
      RenderTargetBase* b = target(op.secondAsset, okB);
      return ok && okB && backend.CopyColorOnOwner(a, b, op.destinationRect, op.destinationRect);
    }
    case RecordedOperationKind::FullscreenPass:
      if (op.tableIndex >= frame.mFullscreenPasses.size() || op.tableIndex >= frame.mPreparedFullscreenPasses.size())
        return false;
      return ExecuteFullscreenEffect(frame, frame.mFullscreenPasses[op.tableIndex],
                                     frame.mPreparedFullscreenPasses[op.tableIndex]);
    case RecordedOperationKind::UiWindow:
      return op.tableIndex < frame.mUiWindows.size() && op.tableIndex < frame.mPreparedUiWindows.size() &&
             ExecuteUiPassGL(backend, *this, frame, frame.mUiWindows[op.tableIndex],
                             frame.mPreparedUiWindows[op.tableIndex]);
    case RecordedOperationKind::DebugRegionBegin:
      backend.BeginRegionOnOwner(reinterpret_cast<const char*>(arenaBytes + op.payloadOffset));
      // openRegions counts what is open on the backend. ConsumeAndReplay closes the rest, so a
      // frame cannot leave a region open for the next one.
      ++openRegions;
      return true;
    case RecordedOperationKind::DebugRegionEnd:
      backend.EndRegionOnOwner();
      if (openRegions) --openRegions;
      return true;
    case RecordedOperationKind::DebugMarker:
      backend.InsertMarkerOnOwner(reinterpret_cast<const char*>(arenaBytes + op.payloadOffset));
      return true;
  }
  return false;
}

// Runs the clears that form a pass's load step at the start of the pass, wherever they stand among
// its operations. The main loop passes over them later, so each runs once. The search ends when
// loadCount of them have been found.
void RenderFrameReplayGL::Impl::RunPassLoads(FrameRecording& frame, const DerivedPass& pass)
{
  const DerivedPasses& dp = frame.mDerivedPasses;
  uint32_t remaining = pass.loadCount;
  for (uint32_t i = pass.firstOperation; remaining > 0 && i < pass.firstOperation + pass.operationCount; ++i) {
    if (i >= dp.passLoad.size() || !dp.passLoad[i]) continue;
    // Counts skipped loads too, since loadCount includes them.
    --remaining;
    if (i < skip.size() && skip[i]) continue;
    const RecordedOperation& op = frame.mOperations[i];
    // Only clears are expected as loads. Anything else marked as one is counted and reported as a
    // failure.
    const bool clear = op.kind == RecordedOperationKind::TargetClear ||
                       op.kind == RecordedOperationKind::ColourClear || op.kind == RecordedOperationKind::DepthClear;
    if (clear && RunOperation(frame, op, false)) {
      if (stats) {
        ++stats->operationsExecuted;
        ++stats->operationKindCounts[uint32_t(op.kind) % kTimedOperationKinds];
      }
      continue;
    }
    if (stats) ++stats->replayFailures;
    const char* name = RecordedOperationKindName(uint32_t(op.kind));
    if (FirstReport("replay", name, 0))
      KE_LOG_WARN("RenderFrameReplay: frame {} {} operation {} (a pass load) failed and was skipped",
                  frame.mFrameIndex, name, i);
  }
}

// Tells the driver at the end of a pass which attachments need not be stored, which saves memory
// traffic on tiled GPUs. This is a hint only: without the entry point, or with nothing to discard,
// the call does nothing and the picture is the same.
void RenderFrameReplayGL::Impl::StorePass(FrameRecording& frame, const DerivedPass& pass)
{
  if (!gl.glInvalidateFramebuffer) return;
  RenderTargetGL* target = nullptr;
  if (pass.target.IsValid()) {
    target = static_cast<RenderTargetGL*>(ResolveLiveStorageC(frame.mAssets, pass.target));
    // A target that was set but no longer resolves must not fall through to the window, whose
    // contents would then be discarded.
    if (!target) return;
  }
  std::array<uint32_t, 6> list{};
  const GLsizei count =
      GLsizei(PassStoreAttachments(pass, target != nullptr, target ? target->Description().attachmentMask : 0, list));
  if (count == 0) return;
  // The binding below changes the framebuffer behind the draw memo, so the memo must be dropped or
  // the next draw could trust a stale binding.
  backend.DropDrawBindingMemo();
  backend.StateCache().BindFramebuffer(kGLBothFramebuffersMask,
                                       target ? target->Framebuffer() : backend.DefaultFramebuffer());
  // Our own framebuffer stands in for the window's when headless: name its attachments.
  if (!target && backend.DefaultFramebuffer() != 0) {
    for (GLsizei i = 0; i < count; ++i)
      list[size_t(i)] = list[size_t(i)] == GL_COLOR   ? GL_COLOR_ATTACHMENT0
                        : list[size_t(i)] == GL_DEPTH ? GL_DEPTH_ATTACHMENT
                                                      : GL_STENCIL_ATTACHMENT;
  }
  gl.glInvalidateFramebuffer(GL_FRAMEBUFFER, count, list.data());
  if (stats) stats->attachmentsInvalidated += uint64_t(count);
}

// Replays a frame in order: reserve a fence value, upload constants, then walk the operations with
// pass loads, stores and timing around them. With drawPicture false only the resource writes run.
// It returns false only if no fence value could be reserved, and then nothing has been executed;
// single operations that fail are counted and skipped.
bool RenderFrameReplayGL::Impl::ReplayRecording(FrameRecording& frame, bool drawPicture)
{
  const auto start = std::chrono::steady_clock::now();
  if (stats) {
    ReplayStatistics::StartFrameRecords(*stats);
    ++stats->framesInReplay;
    stats->lastReplayedFrame = frame.mFrameIndex;
    ++stats->replayAttempts;
    stats->operationsPlanned += frame.mOperations.size();
    stats->ownedPayloadBytes += frame.mPayload.Length();
    stats->ownedDrawPayloadBytes += frame.mDrawPayloadBytes;
  }
  if (!frame.mOperations.empty()) {
    ++replayedFrames;
    assetLeases += frame.mAssets.Size();
  }
  current = &frame;
  const auto reserveStart = std::chrono::steady_clock::now();
  // The value is needed before any GL work, because the constant buffers and timer batches are
  // filed under it. The fence itself is inserted later by RetireTicket.
  const uint64_t fenceValue = ReserveFence(frame);
  if (stats) stats->reservationMilliseconds += MillisecondsSince(reserveStart);
  if (fenceValue == 0) {
    arena.clear();
    current = nullptr;
    if (stats) {
      --stats->framesInReplay;
      stats->frameReplayMilliseconds += MillisecondsSince(start);
    }
    return false;
  }
  // A failed upload does not stop the frame. The arena entries keep a buffer name of 0, so just
  // the operations that bind blocks fail.
  if (drawPicture && !UploadFrameConstants(frame, fenceValue) && FirstReport("constant arena", "", 0))
    KE_LOG_WARN("RenderFrameReplay: frame {} constant arena upload failed; operations using constants are skipped",
                frame.mFrameIndex);
  const auto loopStart = std::chrono::steady_clock::now();
  // Scope markers the recorder could not keep leave their scopes unbalanced.
  if (stats) stats->scopeErrors += frame.mDroppedScopeMarkers;
  // Work done between frames may have changed the viewport and bindings, so what was remembered
  // about them is dropped before the first operation.
  backend.InvalidateViewportCache();
  backend.DropDrawBindingMemo();
  BeginFrameTiming(drawPicture);
  const DerivedPasses& dp = frame.mDerivedPasses;
  if (drawPicture && stats) {
    stats->derivedPasses += dp.passes.size();
    stats->passLoadClears += dp.counters[0];
    stats->passesWithoutDraws += dp.counters[1];
    stats->resourceTransitions += frame.mDerivedStates.transitions.size();
    stats->attachmentsNotStored += frame.mDerivedStates.discards;
  }
  // The whole payload is staged once, before the loop. If this fails, the writes fall back to the
  // recording's memory.
  const bool staged = backend.IsUploadStagingOn() && frame.mPayload.Length() > 0 &&
                      backend.BeginStagedUploads(frame.mPayload.Data(), frame.mPayload.Length());
  size_t scopeCursor = 0;
  // Applies the scope markers recorded at this operation index. Each way through the loop calls
  // it, also the skipping ones, so that the cursor does not fall behind.
  auto scopes = [&](uint32_t at) {
    if (stats) ReplayStatistics::ApplyTimingScopesAt(scopeCursor, frame, at, *stats);
  };
  auto passOf = [&](size_t i) { return i < dp.operationPass.size() ? dp.operationPass[i] : kNoDerivedPass; };
  // A pass is a run of neighbouring operations. One that starts at 4 with 3 operations has its
  // last at index 6.
  auto lastOfPass = [&](size_t i) {
    const uint32_t p = passOf(i);
    return p != kNoDerivedPass && p < dp.passes.size() &&
           dp.passes[p].firstOperation + dp.passes[p].operationCount == i + 1;
  };
  // Each operation's time goes to the record of its stage or kind and its pass's target;
  // with GPU-finish timing each change of record first waits for the previous one's work.
  struct PassTimeLabel
  {
    uint32_t code = 0;
    uint64_t target = 0;
    const char* kindName = nullptr;
    const char* targetName = nullptr;
  };
  const bool finishEachPass = stats && drawPicture && backend.GpuFinishTiming();
  PassTimeLabel label, finishing;
  uint32_t labelPass = kNoDerivedPass;
  bool labelResolved = false, finishPending = false;
  // Waits for the GPU and charges the waiting time to the record that issued the work, not to the
  // one about to start. The count of 0 adds time without adding another operation.
  auto finishPassWork = [&] {
    if (!finishPending) return;
    const uint64_t waitStart = ScopedCpuTimer::NowNs();
    glFinish();
    ReplayStatistics::AddPassTime(*stats, finishing.code, finishing.target, finishing.kindName, finishing.targetName,
                                  double(ScopedCpuTimer::NowNs() - waitStart) / 1e6, 0);
    finishPending = false;
  };
  const size_t count = frame.mOperations.size();
  for (size_t i = 0; i < count; ++i) {
    const RecordedOperation& op = frame.mOperations[i];
    // The previous pass is stored before the next one loads. This stands ahead of the skip tests,
    // so a pass is stored even when its last operation was skipped.
    if (drawPicture && i > 0 && lastOfPass(i - 1)) StorePass(frame, dp.passes[passOf(i - 1)]);
    const uint32_t pass = passOf(i);
    // The loads run at the first index of the pass, again before the skip tests, since the first
    // operation may itself be skipped.
    if (drawPicture && pass != kNoDerivedPass && pass < dp.passes.size() && dp.passes[pass].firstOperation == i)
      RunPassLoads(frame, dp.passes[pass]);
    const bool skipped = (i < skip.size() && skip[i]) || (!drawPicture && !IsResourceWrite(op.kind));
    if (skipped) {
      if (drawPicture && stats) ++stats->skippedOperations;
      scopes(uint32_t(i));
      continue;
    }
    // RunPassLoads has dealt with this operation already, so only its scope markers are left.
    if (drawPicture && i < dp.passLoad.size() && dp.passLoad[i]) {
      scopes(uint32_t(i));
      continue;
    }
    if (stats) {
      // A blit lies outside the derived passes: it is named by its destination.
      const bool blit = op.kind == RecordedOperationKind::TargetBlit;
      // The target's name and identity are looked up once per pass and reused for its other
      // operations. A blit has its own destination, so it resolves again and makes the operation
      // after it do the same.
      if (blit || !labelResolved || labelPass != pass) {
        labelResolved = !blit;
        labelPass = pass;
        const bool ownTarget = blit || pass == kNoDerivedPass || pass >= dp.passes.size();
        const FrameAssetRef target = blit ? op.secondAsset : ownTarget ? FrameAssetRef{} : dp.passes[pass].target;
        label.target = 0;
        label.targetName = !blit && ownTarget ? "(no pass)" : nullptr;
        if (target.IsValid())
          if (const auto* rt = static_cast<const RenderTargetBase*>(ResolveLiveStorageC(frame.mAssets, target))) {
            label.target = rt->Identity();
            label.targetName = rt->Name();
          }
      }
      label.code = PassTimeCode(frame, op, label.kindName);
      // Consecutive operations with the same code and target share one wait. The wait comes before
      // the new operation starts, so its time is not mixed with the old work.
      if (finishEachPass && !IsDebugKind(op.kind) &&
          (finishing.code != label.code || finishing.target != label.target))
        finishPassWork();
    }
    if (!IsDebugKind(op.kind)) SwitchTimingSlot(TimingSlotOf(frame, op));
    const uint64_t opStartNs = stats ? ScopedCpuTimer::NowNs() : 0;
    scopes(uint32_t(i));
    // The memo lets neighbouring draws leave out bindings they share. Other operations may change
    // those bindings, so they drop it first; strict validation drops it before each draw as well.
    if (op.kind != RecordedOperationKind::Draw || backend.StrictValidation()) backend.DropDrawBindingMemo();
    // Reset per operation, so a draw that fails before its draw-call timer does not take over the
    // stop time of an earlier draw.
    drawStopNs = 0;
    const bool ran = RunOperation(frame, op, staged);
    if (stats) {
      // A draw that reached its draw-call timer ends there: that read closes both spans.
      const uint64_t opEndNs =
          op.kind == RecordedOperationKind::Draw && drawStopNs ? drawStopNs : ScopedCpuTimer::NowNs();
      const double ms = double(opEndNs - opStartNs) / 1e6;
      // The modulo keeps an unexpected kind inside the array.
      stats->operationKindMilliseconds[uint32_t(op.kind) % kTimedOperationKinds] += ms;
      if (op.kind == RecordedOperationKind::Draw && op.tableIndex < frame.mDraws.size())
        stats->drawStageMilliseconds[frame.mDraws[op.tableIndex].renderStage % kTimedRenderStages] += ms;
      if (!IsDebugKind(op.kind)) {
        ReplayStatistics::AddPassTime(*stats, label.code, label.target, label.kindName, label.targetName, ms);
        finishing = label;
        finishPending = finishEachPass;
      }
    }
    if (ran) {
      if (stats) {
        ++stats->operationsExecuted;
        ++stats->operationKindCounts[uint32_t(op.kind) % kTimedOperationKinds];
        if (op.kind == RecordedOperationKind::Draw) {
          const RecordedDraw& d = frame.mDraws[op.tableIndex];
          const auto* rt = d.target.IsValid()
                               ? static_cast<RenderTargetBase*>(ResolveLiveStorageC(frame.mAssets, d.target))
                               : nullptr;
          ReplayStatistics::CountTargetPass(*stats, rt ? rt->Identity() : 0, rt ? rt->Name() : nullptr,
                                            rt ? rt->Description().width : uint32_t(d.viewport.width),
                                            rt ? rt->Description().height : uint32_t(d.viewport.height),
                                            d.rangeCount, d.renderStage);
        }
      }
      continue;
    }
    if (stats) ++stats->replayFailures;
    const char* name = RecordedOperationKindName(uint32_t(op.kind));
    if (FirstReport("replay", name, 0))
      KE_LOG_WARN("RenderFrameReplay: frame {} {} operation {} failed and was skipped", frame.mFrameIndex, name, i);
  }
  // The loop stores a pass when it reaches the following operation, so a pass that ends with the
  // frame is stored here.
  if (drawPicture && count > 0 && lastOfPass(count - 1)) StorePass(frame, dp.passes[passOf(count - 1)]);
  // The last record's GPU work has no successor to trigger the wait.
  finishPassWork();
  scopes(uint32_t(count));
  if (stats) stats->operationLoopMilliseconds += MillisecondsSince(loopStart);
  EndFrameTiming(frame, fenceValue);
  // The entries belong to this frame's constants. Once they are cleared, a later bind fails on its
  // index instead of using an old range.
  arena.clear();
  // The draws have set viewports of their own, so the frame's recorded viewport is set again at
  // the end.
  if (count > 0 && frame.mViewportSet) {
    ViewportRecordGL vp;
    vp.viewport = {frame.mViewport.x, frame.mViewport.y, frame.mViewport.width, frame.mViewport.height};
    backend.SetViewportAndScissor(vp, false);
  }
  if (staged) backend.EndStagedUploads();
  current = nullptr;
  if (stats) {
    --stats->framesInReplay;
    stats->frameReplayMilliseconds += MillisecondsSince(start);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Consumption and retirement

void RenderFrameReplayGL::Impl::RetireFrame(FrameLease& lease, uint64_t fenceValue)
{
  std::unique_ptr<FrameRecording> frame = lease.Release();
  if (!frame) return;
  // Must run before Clear, which would otherwise drop the assets while the GPU may still use them.
  retirement.Retain(fenceValue, frame->mAssets.Entries());
  frame->Clear();
  std::lock_guard lock(poolMutex);
  if (!poolClosed && pool.size() < kMaxRecycledRecordings) pool.push_back(std::move(frame));
}

// Takes the pending frame from the mailbox, replays it and retires its ticket and resources,
// whatever the outcome. True means that the whole picture was replayed. A result that already
// carries a publication id is refused, so that one result describes one frame.
bool RenderFrameReplayGL::Impl::ConsumeAndReplay(FrameResult& result, uint64_t beginA, uint64_t beginB)
{
  if (!framePending || result.publicationId != 0) return false;
  FrameLease lease = mailbox->TakeNext();
  if (!lease) return false;
  framePending = false;
  FrameRecording& frame = *lease.Frame();
  result.publicationId = frame.mPublicationId;
  result.frameNumber = frame.mFrameNumber;
  result.serial = frame.mSerial;
  const CaptureStatistics& cs = frame.mStatistics;
  const uint64_t capture[9] = {cs.packets, cs.orderedRanges, cs.blockUploads, cs.unchangedBlocks, cs.ownedBytes,
                               cs.colour,  cs.depth,         cs.instanced,   cs.logicalBlocks};
  // The order of the array fixes the indices that RunSelfCheck prints, so the two must change
  // together.
  for (size_t i = 0; i < 9; ++i) captureTotals[i] += capture[i];
  if (stats) {
    stats->recordingSkippedDraws += cs.skippedDraws;
    stats->recordingSkippedItems += cs.skippedOperations;
    stats->recordingConstantQueries += cs.constantCounters[0];
    stats->recordingResolvedConstantQueries += cs.constantCounters[1];
    stats->recordingNamedConstantQueries += cs.constantCounters[2];
    stats->recordingConstantBindingPlans += cs.constantCounters[3];
    stats->recordingConstantTotal += cs.constantTotal;
  }
  // A begin value of 0 means the caller does not check it. With 7 passed and 6 recorded, the frame
  // was begun for an earlier state and its picture is dropped.
  const bool stale = (beginA != 0 && beginA != frame.mBeginValueA) || (beginB != 0 && beginB != frame.mBeginValueB);
  const char* reason = frame.mDropReason ? frame.mDropReason : stale ? "it is stale" : nullptr;
  if (stale && FirstReport("dropped picture", reason, 0))
    KE_LOG_WARN("RenderWholeFrame: frame {} picture dropped because {}; its resource writes still run",
                frame.mFrameIndex, reason);
  // A picture that is stale or has a drop reason is replayed without drawing, so its uploads still
  // take place and later frames find their resources filled.
  const bool replayed = ReplayRecording(frame, reason == nullptr);
  const bool success = replayed && !reason;
  if (reason && stats) ++stats->droppedFrames;
  if (!replayed) {
    // No fence value could be had, so nothing more can be ordered against the GPU. From here on
    // GrantFrameTicket answers Failed.
    ownerLost = true;
    capturedTargets.Clear();
    KE_LOG_ERROR("RenderWholeFrame: frame {} could not start on the GPU timeline; rendering needs owner recreation "
                 "(operations {}, draws {}, assets {}, upload bytes {}, draw bytes {}, pending fences {}, retiring "
                 "leases {})",
                 frame.mFrameIndex, frame.mOperations.size(), frame.mDraws.size(), frame.mAssets.Size(),
                 frame.mPayload.Length(), frame.mDrawPayloadBytes, fences.Count(), retirement.RetainedAssets());
  } else if (success && ++wholeFrames == 120) {
    KE_LOG_INFO("RenderWholeFrameFrames: PASSED (120 complete ordered frames, owned uploads and draw values, "
                "retained resource/target handles)");
  }
  result.success = success ? 1 : 0;
  skip.clear();
  uint64_t fenceValue = 0;
  if (frame.mFrameNumber != 0) {
    {
      std::lock_guard lock(ticketMutex);
      // Read before RetireTicket clears the entry; RetireFrame needs the value afterwards.
      if (TicketEntry* e = tickets.Find(frame.mFrameNumber)) fenceValue = e->fenceValue;
    }
    if (!RetireTicket(frame.mFrameNumber)) fenceFailed = true;
    ++retiredTickets;
  }
  // The maximum keeps the serial from going back. GrantFrameTicket refuses tickets at or below it.
  lastConsumedSerial.store(std::max(lastConsumedSerial.load(), frame.mSerial));
  // Closes the debug regions the frame left open, for example because an end operation did not
  // run.
  for (; openRegions > 0; --openRegions) backend.EndRegionOnOwner();
  const auto recycleStart = std::chrono::steady_clock::now();
  RetireFrame(lease, fenceValue);
  if (stats) stats->recyclingMilliseconds += MillisecondsSince(recycleStart);
  return success;
}

// Checks once, after 120 retired tickets, that nothing has leaked: the mailbox must be empty with
// as many frames taken as published, and both its peak and the recording pool must be small. A
// failure sets fenceFailed, so the replay grants no more tickets.
void RenderFrameReplayGL::Impl::RunSelfCheck()
{
  if (!selfCheckArmed || selfCheckFinished || retiredTickets < 120) return;
  const FrameMailbox::Counts c = mailbox->GetCounts();
  size_t available = 0;
  {
    std::lock_guard lock(poolMutex);
    available = pool.size();
  }
  // Fewer than 3 outstanding frames and fewer than 4 pooled recordings are the bounds expected of
  // a steady run.
  const bool pass = c.published == c.taken && c.queued == 0 && c.outstanding == 0 && c.bytesInUse == 0 &&
                    c.peakOutstanding < 3 && available < 4;
  selfCheckFinished = true;
  if (!pass || fenceFailed) {
    fenceFailed = true;
    KE_LOG_ERROR("RenderFrameReplayFrames: FAILED");
    return;
  }
  const auto& t = captureTotals;
  KE_LOG_INFO("RenderFrameReplayFrames: PASSED (120 production frames; {} packets, {} ordered ranges, {} block "
              "uploads, {} unchanged blocks, {} owned bytes; {} color, {} depth, {} instanced; {} asset leases "
              "awaiting GPU completion; one fence per frame)",
              t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], retirement.RetainedAssets());
  if (t[8] != 0 && arenaFrames != 0)
    KE_LOG_INFO("RenderConstantArenaFrames: PASSED ({} logical blocks, {} arena frames, {} bounded arena allocations; "
                "producer GPU allocations avoided)",
                t[8], arenaFrames, arenaAllocations);
  if (replayedFrames != 0 && assetLeases != 0)
    KE_LOG_INFO("RenderReplayAssetFrames: PASSED ({} replayed frames, {} frame asset leases; producer retention "
                "avoided)",
                replayedFrames, assetLeases);
  if (c.published != 0)
    KE_LOG_INFO("RenderFrameMailboxFrames: PASSED ({} production frames, peak {} bytes, peak {} outstanding, {} "
                "recycled shells available)",
                c.published, c.peakBytes, c.peakOutstanding, available);
}

// ---------------------------------------------------------------------------------------
// RenderFrameReplayGL

RenderFrameReplayGL::RenderFrameReplayGL(BackendGL& backend) : mImpl(std::make_unique<Impl>(backend)) {}

// Shuts down in a fixed order. Mailbox and pool close first so that no frame comes in, then the
// fences are polled, the tickets retired and the ring closed. The retained resources go last.
RenderFrameReplayGL::~RenderFrameReplayGL()
{
  Impl& m = *mImpl;
  m.mailbox->Close();
  {
    std::lock_guard lock(m.poolMutex);
    m.poolClosed = true;
    // Closing and emptying the pool under one lock means that a recording retired later is
    // destroyed and not kept.
    m.pool.clear();
  }
  FinishFrame();
  m.RetireAllTickets();
  m.capturedTargets.Clear();
  {
    std::lock_guard lock(m.ticketMutex);
    m.fences.Shutdown();
  }
  // The largest value covers any fence value, so everything still retained is released whether or
  // not its fence was seen to complete.
  m.retirement.ReleaseCompleted(~0ull);
}

// Decides whether a new frame may be recorded. Failed is final, Refused means that the request
// itself is not acceptable, and Deferred means there is no room at present, so the same request
// can be made again later. A granted ticket has to end in RetireTicket, through replay, a refused
// publication or ReleaseFrameTicket.
FrameAdmissionStatus RenderFrameReplayGL::GrantFrameTicket(const FrameTicket& request, FrameTicket& ticket)
{
  Impl& m = *mImpl;
  if (m.fenceFailed || m.ownerLost) return FrameAdmissionStatus::Failed;
  if (request.serial <= m.lastConsumedSerial) return FrameAdmissionStatus::Refused;
  // The fence ring and the retirement list are GL-context state: only a call on the owner
  // thread polls the ring and releases what completed frames kept alive; elsewhere the
  // room check reads the ring as the last poll left it.
  const bool onOwner = m.backend.IsRenderOwnerThread();
  struct ReleaseCompleted
  {
    Impl& m;
    bool onOwner;
    // The guard is declared before the lock and so destroyed after it: the releases run without
    // ticketMutex held, on each way out that follows.
    ~ReleaseCompleted()
    {
      if (onOwner) m.retirement.ReleaseCompleted(m.fences.LastCompleted());
    }
  } releaseOnReturn{m, onOwner};
  std::lock_guard lock(m.ticketMutex);
  if (m.tickets.closed) return FrameAdmissionStatus::Failed;
  if (request.beginValueA == 0 || request.beginValueB == 0 || request.serial == 0 || ticket.frameNumber != 0)
    return FrameAdmissionStatus::Refused;
  Impl::TicketEntry* free = nullptr;
  uint64_t inFlight = 0;
  for (Impl::TicketEntry& e : m.tickets.entries) {
    // One serial can hold one open ticket, so a repeated request is refused and does not take a
    // second slot.
    if (e.frameNumber != 0 && e.serial == request.serial) return FrameAdmissionStatus::Refused;
    if (e.frameNumber == 0 && !free) free = &e;
    // Tickets with no fence value yet will each need a ring slot later. Those with a reserved
    // value are covered by Reserved() below.
    if (e.frameNumber != 0 && e.fenceValue == 0) ++inFlight;
  }
  const bool polled = free && m.tickets.lastIssued != ~0ull && (!onOwner || m.fences.Poll(&m.backend.MutableFrameStats()));
  // The slots left after the pending fences and the reservation. With 8 slots, 5 pending and 1
  // reserved, 2 remain, so a ticket is granted only while fewer than 2 others wait for a fence.
  const uint64_t room = kFenceRingSlots - m.fences.Count() - (m.fences.Reserved() ? 1 : 0);
  if (polled && !m.fences.Failed() && !m.fences.IsShutDown() && inFlight < room) {
    *free = {++m.tickets.lastIssued, 0, request.serial};
    ticket = request;
    ticket.frameNumber = m.tickets.lastIssued;
    return FrameAdmissionStatus::Granted;
  }
  return m.fences.Failed() ? FrameAdmissionStatus::Failed : FrameAdmissionStatus::Deferred;
}

// For a frame that will not be published. Its ticket retires without a fence if none was reserved,
// and clearing the caller's copy makes a second call harmless.
void RenderFrameReplayGL::ReleaseFrameTicket(FrameTicket& ticket)
{
  if (ticket.frameNumber != 0) mImpl->RetireTicket(ticket.frameNumber);
  ticket = {};
}

// Takes the recording returned last and passes ownership to the caller. Null means that the pool
// is empty and the caller has to make its own.
std::unique_ptr<FrameRecording> RenderFrameReplayGL::TakeRecycledRecording()
{
  std::lock_guard lock(mImpl->poolMutex);
  if (mImpl->pool.empty()) return nullptr;
  std::unique_ptr<FrameRecording> frame = std::move(mImpl->pool.back());
  mImpl->pool.pop_back();
  return frame;
}

// Checks a finished recording and places it in the mailbox. On success the mailbox owns the frame
// and the ticket stays open until replay. On a refusal after the ticket was found, the ticket is
// retired here; the first two returns leave it as it was.
bool RenderFrameReplayGL::PublishSealedFrame(std::unique_ptr<FrameRecording>& frame)
{
  Impl& m = *mImpl;
  if (!frame || frame->mPublicationId == 0 || frame->mFrameNumber == 0) return false;
  {
    std::lock_guard lock(m.ticketMutex);
    if (!m.tickets.Find(frame->mFrameNumber)) return false;
  }
  const char* refusal = nullptr;
  // Only a frame with resources to resolve or create, or fullscreen passes to prepare,
  // needs the owner's thread.
  const bool ownerWork = frame->mAssets.Size() > 0 || !frame->mCreations.Entries().empty() ||
                         !frame->mFullscreenPasses.empty();
  // One frame may wait at a time, because the skip flags belong to this object and describe the
  // pending frame only.
  if (m.framePending) refusal = "another frame is pending";
  else if (ownerWork && !m.backend.IsRenderOwnerThread()) refusal = "no resource owner";
  if (!refusal) {
    const auto start = std::chrono::steady_clock::now();
    // Set up before the checks, since preparation and validation write the flags and look targets
    // up through current.
    m.skip.assign(frame->mOperations.size(), 0);
    m.current = frame.get();
    const MailboxPublishResult r = CheckAndPlaceFrame(m.backend, *m.mailbox, frame, m);
    m.current = nullptr;
    // Publication runs outside a replay: its time goes to the backend's block directly.
    m.backend.MutableFrameStats().publicationMilliseconds += MillisecondsSince(start);
    // From here on the flags are kept, because the replay of this frame reads them.
    if (r == MailboxPublishResult::Accepted) {
      m.framePending = true;
      return true;
    }
    m.skip.clear();
    refusal = kRefusedByMailbox;
  }
  if (m.FirstReport("refused", refusal, 0))
    KE_LOG_ERROR("RenderFrameReplay: frame {} refused ({}); it is dropped", frame->mFrameIndex, refusal);
  m.RetireTicket(frame->mFrameNumber);
  return false;
}

// Replays the pending frame and polls the fences afterwards. The statistics block is attached only
// for the length of this call, which is why code reached from other calls tests stats for null.
// The return value tells whether the picture was replayed completely.
bool RenderFrameReplayGL::ReplayPendingFrame(FrameResult& result, uint64_t beginValueA, uint64_t beginValueB)
{
  Impl& m = *mImpl;
  if (!m.framePending) return false;
  const auto start = std::chrono::steady_clock::now();
  m.stats = &m.backend.MutableFrameStats();
  const bool ok = m.ConsumeAndReplay(result, beginValueA, beginValueB);
  // Must run while stats is still set, as HarvestGpuTimers reads finished batches only then.
  m.FinishExecution();
  m.stats->ownerExecutionMilliseconds += MillisecondsSince(start);
  m.stats = nullptr;
  return ok;
}

bool RenderFrameReplayGL::IsFramePending() const noexcept { return mImpl->framePending; }

void RenderFrameReplayGL::Poll() { mImpl->PollFences(); }

void RenderFrameReplayGL::FinishFrame() { mImpl->FinishExecution(); }

void RenderFrameReplayGL::EnableSelfCheck() noexcept { mImpl->selfCheckArmed = true; }

// Waits for a fence value with ticketMutex held, so ticket calls from other threads block for as
// long as the wait lasts.
bool RenderFrameReplayGL::WaitForFence(uint64_t fenceValue, uint64_t timeoutNs)
{
  bool ok = false;
  {
    std::lock_guard lock(mImpl->ticketMutex);
    ok = mImpl->fences.WaitFor(fenceValue, timeoutNs);
  }
  // WaitFor moves only the completed value. This poll releases what those frames had kept alive,
  // and it takes the mutex itself, so the lock above has to end first.
  mImpl->PollFences();
  return ok;
}

const FrameFenceRing& RenderFrameReplayGL::Fences() const noexcept { return mImpl->fences; }
uint64_t RenderFrameReplayGL::RetainedAssets() const noexcept { return mImpl->retirement.RetainedAssets(); }
// Meant to be called at regular intervals: a captured target is dropped when it was not used
// between two calls.
void RenderFrameReplayGL::SweepCapturedTargets() { mImpl->capturedTargets.Sweep(); }
size_t RenderFrameReplayGL::CapturedTargets() const noexcept { return mImpl->capturedTargets.Size(); }

int32_t RenderFrameReplayGL::TimerQueryMode() const noexcept { return mImpl->timerQueryMode; }
size_t RenderFrameReplayGL::PendingTimerBatches() const noexcept { return mImpl->timerBatches.size(); }
// Setting 0 also counts as decided, so DecideTimerQueries does not turn the queries on again.
void RenderFrameReplayGL::DisableTimerQueriesForTest() noexcept { mImpl->timerQueryMode = 0; }

uint64_t RenderFrameReplayGL::RecycledCount() const noexcept
{
  // The pool is changed by other calls under the same mutex, so even reading its size takes the
  // lock.
  std::lock_guard lock(mImpl->poolMutex);
  return mImpl->pool.size();
}

}  // namespace ke::render
