// Completion of replayed frames on the WebGPU backend: one queue fence per frame in a ring
// of 16, the leases that keep a frame's assets alive until its fence retires, and the
// self-check over the first 120 fenced production frames.
#include "Core/Log/Log.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

namespace ke::render {

using namespace wgpu;

// ---------------------------------------------------------------------------------------
// Fence ring

uint64_t FrameFenceRingWebGPU::Reserve() noexcept
{
  // Only one serial can be reserved at a time, and Append must use it up before the next. 0 means
  // refusal, so the counter stops at its maximum instead of wrapping round to 0.
  if (mFailed || mClosed || mReserved != 0 || mCount >= kWebGPUFenceRingSlots || mIssued == ~0ull) return 0;
  mReserved = ++mIssued;
  return mReserved;
}

// Marks the fence done whatever the status, and failed only for the error status. The ring
// normally deletes the state; once it has been abandoned, this callback is the last user and
// deletes it.
void FrameFenceRingWebGPU::OnQueueWorkDone(uint32_t status, WGPUStringView, void* userdata, void*)
{
  auto* state = static_cast<QueueFenceState*>(userdata);
  if (!state) return;
  state->done = 1;
  if (status == kQueueWorkDoneError) state->failed = 1;
  if (state->abandoned) delete state;
}

QueueFenceState* FrameFenceRingWebGPU::CreateFence()
{
  if (!mBackend.Queue()) return nullptr;
  ScopedCpuTimer timer(Sink() ? &Sink()->fenceInsertMilliseconds : nullptr);
  // The fence covers everything recorded so far.
  mBackend.SubmitFrameEncoder();
  // Lives on the heap because the callback may come after the ring has let go of it.
  auto* state = new QueueFenceState;
  WGPUQueueWorkDoneCallbackInfo info;
  info.mode = CallbackMode::AllowProcessEvents;
  info.callback = &FrameFenceRingWebGPU::OnQueueWorkDone;
  info.userdata1 = state;
  mBackend.Api().QueueOnSubmittedWorkDone(mBackend.Queue(), info);
  if (Sink()) {
    ++Sink()->insertedFences;
    ++Sink()->fenceSubmits;
    // The completion submit is this device's flush of the frame's fence.
    ++Sink()->flushes;
  }
  return state;
}

bool FrameFenceRingWebGPU::Append(uint64_t serial)
{
  if (mClosed || serial == 0 || serial != mReserved || mCount >= kWebGPUFenceRingSlots) return false;
  // The reservation is used up even if making the fence fails, and that failure then stays in
  // mFailed.
  mReserved = 0;
  QueueFenceState* state = CreateFence();
  if (!state) {
    mFailed = true;
    return false;
  }
  // The free slot follows the newest entry, wrapping round: head 14 with 3 entries gives 17 % 16 =
  // 1.
  mEntries[(mHead + mCount) % kWebGPUFenceRingSlots] = {serial, state};
  ++mCount;
  return !mFailed;
}

// Retires fences strictly from the oldest on, so mCompleted moves in serial order and a finished
// fence waits behind an unfinished older one. False means failed or closed; true may still leave
// fences pending.
bool FrameFenceRingWebGPU::Poll()
{
  if (mFailed || mClosed) return false;
  while (mCount > 0) {
    Entry& head = mEntries[mHead];
    if (!head.state) {
      mFailed = true;
      return false;
    }
    {
      ScopedCpuTimer timer(Sink() ? &Sink()->eventProcessingMilliseconds : nullptr);
      if (mBackend.Instance()) mBackend.Api().InstanceProcessEvents(mBackend.Instance());
    }
    if (Sink()) ++Sink()->fencePolls;
    if (!head.state->done) {
      if (Sink()) ++Sink()->pendingFencePolls;
      return true;
    }
    if (head.state->failed) {
      // The failed entry stays at the head and mCompleted is not advanced, so leases tied to this
      // serial are held. Abandon disposes of the state later.
      mFailed = true;
      return false;
    }
    delete head.state;
    if (Sink()) ++Sink()->fenceDeletions;
    mCompleted = head.serial;
    head = {};
    mHead = (mHead + 1) % kWebGPUFenceRingSlots;
    --mCount;
  }
  return true;
}

void FrameFenceRingWebGPU::Abandon() noexcept
{
  if (mClosed) return;
  for (Entry& e : mEntries) {
    if (!e.state) continue;
    // A state whose callback has run is deleted here. Otherwise the callback still holds the
    // pointer, so ownership passes to it.
    if (e.state->done) delete e.state;
    else e.state->abandoned = 1;
    if (Sink()) ++Sink()->fenceDeletions;
    e = {};
  }
  mCount = 0;
  mClosed = true;
}

// ---------------------------------------------------------------------------------------
// Tickets and completion steps of the replay

uint64_t RenderFrameReplayWebGPU::Impl::ReserveFrameFence(const FrameRecording& frame) noexcept
{
  if (ticketsClosed || frame.mFrameNumber == 0) return 0;
  FrameTicketEntry* own = nullptr;
  for (FrameTicketEntry& t : tickets) {
    if (t.id != 0 && t.id < frame.mFrameNumber) return 0; // an older frame is still unsettled
    if (t.id == frame.mFrameNumber) own = &t;
  }
  if (!own) return 0;
  // Asking again for the same frame returns the serial it already has. If the ring refuses, the 0
  // stays and a later call can try again.
  if (own->fenceSerial == 0) own->fenceSerial = fences.Reserve();
  return own->fenceSerial;
}

bool RenderFrameReplayWebGPU::Impl::SignalTicket(uint64_t id)
{
  FrameTicketEntry* t = FindTicket(id);
  if (!t) return false;
  // Read before the slot is emptied; the ticket is spent from here on, even if its fence then
  // fails.
  const uint64_t serial = t->fenceSerial;
  *t = {};
  if (serial == 0) return true;
  // Fences are appended only for the ring's current reservation, which keeps them in serial order.
  if (serial != fences.Reserved()) return false;
  if (!fences.Append(serial)) {
    fences.SetFailed();
    return false;
  }
  return !fences.Failed();
}

void RenderFrameReplayWebGPU::Impl::CloseTickets()
{
  for (FrameTicketEntry& t : tickets) {
    // Only the ticket that holds the current reservation gets a fence; the others are just
    // emptied.
    if (t.id != 0 && t.fenceSerial != 0 && t.fenceSerial == fences.Reserved() && !fences.Append(t.fenceSerial))
      fences.SetFailed();
    t = {};
  }
  ticketsClosed = true;
}

void RenderFrameReplayWebGPU::Impl::Poll()
{
  // Nothing is polled before GrantFrameTicket has been called once, as that sets ownerBound.
  if (!ownerBound) return;
  if (!fences.Poll() && !replayFailed) {
    replayFailed = true;
    if (!fenceFailureLogged) {
      fenceFailureLogged = true;
      KE_LOG_ERROR("RenderFrameReplay: GPU fence failed; resources retained until adapter shutdown");
    }
  }
  {
    ScopedCpuTimer timer(stats ? &stats->retirementMilliseconds : nullptr);
    // After a failure the completed serial stands still, so nothing more is released.
    leases.ReleaseCompleted(fences.Completed());
  }
  CollectPassTimestamps();
}

void RenderFrameReplayWebGPU::Impl::FinishExecution()
{
  Poll();
  // The self-check runs once, when enough production frames have been settled. A failure sets
  // replayFailed, after which GrantFrameTicket answers Failed.
  if (!productionReplay || reportDone || fencedFrames < kWebGPUWholeFrameCheck) return;
  const FrameMailbox::Counts c = mailbox->GetCounts();
  size_t pooled = 0;
  {
    std::lock_guard lock(poolMutex);
    pooled = pool.size();
  }
  const bool clean = c.published == c.taken && c.queued == 0 && c.outstanding == 0 && c.bytesInUse == 0 &&
                     c.peakOutstanding <= 2 && pooled <= kWebGPUMaxPooledFrames;
  reportDone = true;
  if (!clean) replayFailed = true;
  if (replayFailed) {
    KE_LOG_ERROR("RenderFrameReplayFrames: FAILED");
    return;
  }
  const auto& t = frameTotals;
  KE_LOG_INFO("RenderFrameReplayFrames: PASSED (120 production frames; {} packets, {} ordered ranges, {} block "
              "uploads, {} unchanged blocks, {} owned bytes; {} color, {} depth, {} instanced; {} asset leases "
              "awaiting GPU completion; one fence per frame)",
              t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], leases.RetainedAssets());
}

bool RenderFrameReplayWebGPU::Impl::ConsumeAndReplayTimed(FrameResult& result, uint64_t keyA, uint64_t keyB)
{
  BackendFrameStats& block = backend.ReplayStats();
  ScopedCpuTimer timer(&block.ownerExecutionMilliseconds);
  struct SinkScope
  {
    BackendFrameStats*& sink;
    // Clears the statistics pointer on every way out, so later calls outside a timed replay do not
    // count into this block.
    ~SinkScope() { sink = nullptr; }
  } scope{stats};
  stats = &block;
  // By the time this returns the frame has been settled and its fence requested, so
  // FinishExecution can already poll that fence.
  const bool ok = ConsumeAndReplay(result, keyA, keyB);
  FinishExecution();
  return ok;
}

} // namespace ke::render
