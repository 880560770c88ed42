// Frame admission, publication and consumption of the WebGPU backend.
#include "Render/Backend/WebGPU/FrameReplayWebGPU.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/CapturedTargetCache.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/FramePublication.h"
#include "Render/Backend/Common/LogOnce.h"
#include "Render/Backend/Common/ReplayCore.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/Common/ShaderBindingPlan.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace ke::render {

namespace {

// Carries a recorded frame from admission to reuse. GrantFrameTicket admits it while a fence slot
// can be promised, PublishSealedFrame validates it and puts it in the mailbox, and
// ReplayPendingFrame takes it out, replays it and settles it. Settling signals the ticket's fence,
// hands the frame's assets to the leases under that serial and returns the recording to a pool for
// TakeRecycledRecording. PollCompletion later releases leases whose fences have passed. Only one
// published frame may be pending, and each ticket has to end in a replay, a refusal or
// ReleaseFrameTicket.
constexpr uint64_t kDefaultColourIdentity = ~1ull;
// Both values stand for the window's own colour and depth, which DescribeTarget reports when no
// render target is referenced. They lie just below the top of the 64-bit range and differ from
// each other and from 0, which TextureIdentity uses for no texture.
constexpr uint64_t kDefaultDepthIdentity = ~2ull;

double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

template <typename T>
uint64_t Reserved(const std::vector<T>& v)
{
  // Counts capacity rather than size, so memory that a vector holds but does not fill is included.
  return uint64_t(v.capacity()) * sizeof(T);
}

} // namespace

uint64_t EstimateFrameBytesWebGPU(const FrameRecording& f)
{
  return kFrameRecordFixedBytes + Reserved(f.mOperations) + Reserved(f.mDraws) + Reserved(f.mFullscreenPasses) +
         Reserved(f.mUiWindows) + Reserved(f.mUiDrawCommands) + f.mPayload.Capacity() + f.mDrawPayloadBytes;
}

// ---------------------------------------------------------------------------------------
// Impl

RenderFrameReplayWebGPU::Impl::~Impl()
{
  DestroyTimestampSets();
  // The ring buffers go with their handles, through the backend.
}

bool RenderFrameReplayWebGPU::Impl::LogOnce(std::string_view category, std::string_view detail, uint64_t id)
{
  // This is 64-bit FNV-1a, which mixes in each byte before multiplying.
  const auto fnv = [](std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return h;
  };
  // The factor 31 keeps the two text hashes from cancelling out when category and detail are
  // equal. With id 0 the middle term vanishes, so such callers get one message per pair of texts.
  const uint64_t key = fnv(detail) * 31u ^ id * 0x100000001b3ull ^ fnv(category);
  return logged.FirstTime(std::to_string(key));
}

FrameTicketEntry* RenderFrameReplayWebGPU::Impl::FindTicket(uint64_t id) noexcept
{
  // An id of 0 marks an empty slot, so without this test a lookup of 0 would return a free entry
  // as if it were a ticket.
  if (id == 0) return nullptr;
  for (FrameTicketEntry& t : tickets)
    if (t.id == id) return &t;
  return nullptr;
}

bool RenderFrameReplayWebGPU::Impl::DescribeTarget(FrameAssetRef ref, TargetStateDescription& out)
{
  // An invalid reference means the window: size comes from the swap chain, identities from the two
  // constants above, and a stencil is always reported.
  if (!ref.IsValid()) {
    SwapChainInfo info;
    backend.QuerySwapChainInfo(info);
    out.colour[0] = kDefaultColourIdentity;
    out.depth = kDefaultDepthIdentity;
    out.depthHasStencil = 1;
    out.width = info.width, out.height = info.height;
    return true;
  }
  // References are resolved against the assets of the current frame, so this works only while
  // OwnerStep or PublishSealedFrame has set it.
  if (!current) return false;
  auto* target = static_cast<RenderTargetBase*>(ResolveLiveStorageC(current->mAssets, ref));
  if (!target) return false;
  DescribeTargetAttachments(*target, out);
  return true;
}

uint64_t RenderFrameReplayWebGPU::Impl::TextureIdentity(FrameAssetRef ref)
{
  // Gives 0 both when no frame is current and when the texture cannot be resolved.
  auto* texture = current ? static_cast<TextureBase*>(ResolveLiveStorageB(current->mAssets, ref)) : nullptr;
  return texture ? texture->Identity() : 0;
}

bool StateCallbacksWebGPU::DescribeTarget(FrameAssetRef target, TargetStateDescription& out)
{
  return replay.DescribeTarget(target, out);
}

uint64_t StateCallbacksWebGPU::TextureIdentity(FrameAssetRef texture) { return replay.TextureIdentity(texture); }

void RenderFrameReplayWebGPU::Impl::OwnerStep(FrameRecording& frame)
{
  for (FrameAsset& a : frame.mAssets.Entries()) {
    const bool any =
        std::any_of(a.handles.begin(), a.handles.end(), [](const ResourceHandle& h) { return h.IsValid(); });
    // Entries without a valid handle are passed over silently; only an asset that names something
    // and still fails to resolve is reported.
    if (!any || ResolveFrameAsset(a)) continue;
    const ResourceHandle& pipeline = a.handles[uint32_t(FrameAssetClass::Pipeline)];
    // A pipeline that is still being created is expected for a while, so it gets an information
    // message instead of the warning below.
    if (pipeline.IsValid() && pipeline.GetOwner() && pipeline.GetOwner()->GetState(pipeline.GetId()) == 1) {
      if (LogOnce("pending pipeline", "", 0))
        KE_LOG_INFO("RenderFrameReplay: frame {} leaves operations out while their pipelines are created",
                    frame.mFrameIndex);
      continue;
    }
    const char* kind = ResourceRefKindName(a);
    if (LogOnce("unresolved asset", kind, 0))
      KE_LOG_WARN("RenderFrameReplay: a {} of frame {} is not available; operations using it are skipped", kind,
                  frame.mFrameIndex);
  }
  FrameRecording* previous = current;
  // The preparation steps need the frame as current for their lookups. The previous value is put
  // back afterwards, because PublishSealedFrame may already have set one.
  current = &frame;
  PrepareFullscreenEffects(frame);
  PrepareUiPasses(frame);
  current = previous;
}

bool RenderFrameReplayWebGPU::Impl::ValidateFrame(const FrameRecording& frame)
{
  // The publication hands over the frame it is checking; its skip flags are written here.
  if (current != &frame) return false;
  // Goes through current because the parameter is const and validation writes to the frame.
  return ValidateRecording(*current);
}

void RenderFrameReplayWebGPU::Impl::RecycleFrame(FrameLease& lease, uint64_t fenceSerial)
{
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<FrameRecording> frame = lease.Release();
  // An empty lease has nothing to recycle, so a repeated call ends here.
  if (!frame) return;
  // The frame's assets stay alive until the GPU has passed its fence; without one they go now.
  if (frame->mAssets.Size() != 0) leases.Retain(fenceSerial, frame->mAssets.Entries());
  // Must follow Retain, which needs the asset entries, and is done before the lock so that other
  // pool users do not wait for it.
  frame->Clear();
  {
    std::lock_guard lock(poolMutex);
    // The limit bounds the memory kept for reuse, and the shutdown flag stops frames from entering
    // a pool that the destructor has emptied.
    if (!shuttingDown && pool.size() < kWebGPUMaxPooledFrames) {
      pool.push_back(std::move(frame));
      ++recycledTotal;
    }
  }
  frame.reset(); // a frame the pool does not take is destroyed here
  if (stats) stats->recyclingMilliseconds += MillisecondsSince(start);
}

bool RenderFrameReplayWebGPU::Impl::ConsumeAndReplay(FrameResult& result, uint64_t keyA, uint64_t keyB)
{
  // The result must be unused: a publication id other than 0 means it already describes a frame.
  if (!pending || result.publicationId != 0) return false;
  FrameLease lease = mailbox->TakeNext();
  if (!lease) return false;
  pending = false;
  FrameRecording& frame = *lease.Frame();
  result.publicationId = frame.mPublicationId;
  result.frameNumber = frame.mFrameNumber;
  result.serial = frame.mSerial;

  // Whatever happens below, the frame is settled and recycled.
  struct Settlement
  {
    Impl& replay;
    FrameLease& lease;
    FrameRecording& frame;
    ~Settlement()
    {
      // The flags and the drop reason belong to this replay alone and must not follow the
      // recording into its next use.
      frame.mSkipFlags.clear();
      frame.mDropReason = nullptr;
      uint64_t fenceSerial = 0;
      if (frame.mFrameNumber != 0) {
        const FrameTicketEntry* t = replay.FindTicket(frame.mFrameNumber);
        // Read before SignalTicket empties the slot; RecycleFrame needs the serial to tie the
        // assets to the right fence.
        fenceSerial = t ? t->fenceSerial : 0;
        if (!replay.SignalTicket(frame.mFrameNumber)) replay.replayFailed = true;
        ++replay.fencedFrames;
      }
      if (replay.ownerRecreationNeeded) replay.capturedTargets.Clear();
      // GrantFrameTicket refuses serials up to this one: after serial 8 has been consumed, a
      // request for 8 or less is refused.
      replay.highestConsumedSerial = std::max(replay.highestConsumedSerial, frame.mSerial);
      // Comes last because the recording may be pooled or destroyed here, and the steps above
      // still read from it.
      replay.RecycleFrame(lease, fenceSerial);
    }
  } settle{*this, lease, frame};

  const CaptureStatistics& cs = frame.mStatistics;
  // The order is fixed by the log line in FinishExecution, which prints the first eight totals by
  // index.
  const uint64_t counters[9] = {cs.packets, cs.orderedRanges, cs.blockUploads, cs.unchangedBlocks, cs.ownedBytes,
                                cs.colour,  cs.depth,         cs.instanced,   cs.logicalBlocks};
  for (size_t i = 0; i < 9; ++i) frameTotals[i] += counters[i];
  if (stats) {
    stats->recordingSkippedDraws += cs.skippedDraws;
    stats->recordingSkippedItems += cs.skippedOperations;
    stats->recordingConstantQueries += cs.constantCounters[0];
    stats->recordingResolvedConstantQueries += cs.constantCounters[1];
    stats->recordingNamedConstantQueries += cs.constantCounters[2];
    stats->recordingConstantBindingPlans += cs.constantCounters[3];
    stats->recordingConstantTotal += cs.constantTotal;
  }
  // A key of 0 switches its check off. With keyA 7 and a frame begun at 6 the frame is stale; with
  // both keys 0 no frame is.
  const bool stale = (keyA != 0 && keyA != frame.mBeginValueA) || (keyB != 0 && keyB != frame.mBeginValueB);
  // A drop reason set earlier wins over staleness, and then the warning below is not logged.
  const char* reason = frame.mDropReason ? frame.mDropReason : stale ? "it is stale" : nullptr;
  if (stale && !frame.mDropReason && LogOnce("dropped picture", reason, 0))
    KE_LOG_WARN("RenderWholeFrame: frame {} picture dropped because {}; its resource writes still run",
                frame.mFrameIndex, reason);
  bool replayed = true;
  bool drewPicture = false;
  if (replay) {
    // An installed function takes the place of ReplayRecording. The second argument says whether
    // the picture is wanted; a dropped frame is still replayed, for its resource writes.
    replayed = replay(frame, reason == nullptr);
  } else {
    replayed = ReplayRecording(frame, reason == nullptr);
  }
  drewPicture = replayed;
  const bool complete = replayed && drewPicture && reason == nullptr;
  // Counts only complete frames, and testing for equality logs the message once, at the 120th.
  if (complete && ++completeFrames == kWebGPUWholeFrameCheck)
    KE_LOG_INFO("RenderWholeFrameFrames: PASSED (120 complete ordered frames, owned uploads and draw values, "
                "retained resource/target handles)");
  if (reason && stats) ++stats->droppedFrames;
  result.success = complete ? 1 : 0;
  if (!replayed) {
    // From now on GrantFrameTicket answers Failed, and the settlement at the end of this call
    // clears the captured targets.
    ownerRecreationNeeded = true;
    KE_LOG_ERROR("RenderWholeFrame: frame {} could not start on the GPU timeline; rendering needs owner recreation "
                 "(operations {}, draws {}, assets {}, upload bytes {}, draw bytes {}, pending fences {}, retiring "
                 "leases {})",
                 frame.mFrameIndex, frame.mOperations.size(), frame.mDraws.size(), frame.mAssets.Size(),
                 frame.mPayload.Length(), frame.mDrawPayloadBytes, fences.Count(), leases.RetainedAssets());
  }
  // False also covers a frame that replayed without error but whose picture was dropped.
  return complete;
}

// ---------------------------------------------------------------------------------------
// The replay

RenderFrameReplayWebGPU::RenderFrameReplayWebGPU(BackendWebGPU& backend) : mImpl(std::make_unique<Impl>(backend)) {}

RenderFrameReplayWebGPU::~RenderFrameReplayWebGPU()
{
  Impl& m = *mImpl;
  // Closed first, ahead of the pool and the fences that a published frame depends on.
  m.mailbox->Close();
  {
    std::lock_guard lock(m.poolMutex);
    if (!m.shuttingDown) {
      m.shuttingDown = true;
      m.pool.clear();
    }
  }
  // A last completion step: fences the GPU has passed retire and release their leases.
  m.FinishExecution();
  m.DestroyTimestampSets();
  // Held tickets still request their fences; then pending fences are left to their
  // callbacks and the leases go without waiting.
  m.CloseTickets();
  m.capturedTargets.Clear();
  // Must come after CloseTickets, because a closed ring refuses to append the fences those tickets
  // still request.
  m.fences.Abandon();
  m.leases.ReleaseCompleted(~0ull);
}

FrameAdmissionStatus RenderFrameReplayWebGPU::GrantFrameTicket(const FrameTicket& request, FrameTicket& ticket)
{
  Impl& m = *mImpl;
  m.ownerBound = true;
  // These failures, like an outdated serial, are answered at once, without retiring any leases.
  if (m.replayFailed || m.ownerRecreationNeeded) return FrameAdmissionStatus::Failed;
  if (request.serial <= m.highestConsumedSerial) return FrameAdmissionStatus::Refused;
  // From here every answer first retires the leases whose fences have completed.
  const auto retire = [&] { m.leases.ReleaseCompleted(m.fences.Completed()); };
  const auto refuse = [&](FrameAdmissionStatus status) {
    retire();
    return status;
  };
  if (m.ticketsClosed) return refuse(FrameAdmissionStatus::Failed);
  // The frame number must be 0 on entry, so a ticket that is still held cannot be overwritten and
  // lost.
  if (request.beginValueA == 0 || request.beginValueB == 0 || request.serial == 0 || ticket.frameNumber != 0)
    return refuse(FrameAdmissionStatus::Refused);
  FrameTicketEntry* free = nullptr;
  uint32_t unfenced = 0;
  for (FrameTicketEntry& t : m.tickets) {
    // A frame serial can hold only one ticket at a time.
    if (t.id != 0 && t.frameSerial == request.serial) return refuse(FrameAdmissionStatus::Refused);
    if (t.id == 0 && !free) free = &t;
    // Tickets without a serial have yet to claim a ring slot, so they are counted as future
    // fences.
    if (t.id != 0 && t.fenceSerial == 0) ++unfenced;
  }
  const auto busy = [&] {
    retire();
    return m.fences.Failed() ? FrameAdmissionStatus::Failed : FrameAdmissionStatus::Deferred;
  };
  if (!free || m.lastTicketId == ~0ull) return busy();
  if (!m.fences.Poll() || m.fences.Failed() || m.fences.Closed()) return busy();
  // Every granted frame must find a fence when it is submitted.
  const uint32_t capacity = m.fences.Reserved() != 0 ? kWebGPUFenceRingSlots - 1 : kWebGPUFenceRingSlots;
  // A ticket with the reserved serial is not in unfenced, so its slot comes off the capacity. With
  // 3 unfenced and 12 in flight the sum is 15: granted when nothing is reserved (limit 16),
  // deferred when something is (limit 15).
  if (unfenced + m.fences.Count() >= capacity) return refuse(FrameAdmissionStatus::Deferred);
  retire();
  *free = {++m.lastTicketId, 0, request.serial};
  ticket = request;
  // The assignment above copied the request's 0, so the number that marks the ticket as held is
  // written after it.
  ticket.frameNumber = m.lastTicketId;
  return FrameAdmissionStatus::Granted;
}

void RenderFrameReplayWebGPU::ReleaseFrameTicket(FrameTicket& ticket)
{
  // If a fence was reserved for the ticket it is still appended, which frees the reservation for
  // the next frame.
  if (ticket.frameNumber != 0) mImpl->SignalTicket(ticket.frameNumber);
  ticket = {};
}

std::unique_ptr<FrameRecording> RenderFrameReplayWebGPU::TakeRecycledRecording()
{
  std::lock_guard lock(mImpl->poolMutex);
  // Null tells the caller that there is nothing to reuse.
  if (mImpl->pool.empty()) return nullptr;
  std::unique_ptr<FrameRecording> frame = std::move(mImpl->pool.back());
  mImpl->pool.pop_back();
  ++mImpl->reuseTotal;
  return frame;
}

bool RenderFrameReplayWebGPU::PublishSealedFrame(std::unique_ptr<FrameRecording>& frame)
{
  Impl& m = *mImpl;
  // A frame rejected here keeps its ticket, unlike the refusals further down, which settle it.
  if (!frame || frame->mPublicationId == 0 || frame->mFrameNumber == 0 || !m.FindTicket(frame->mFrameNumber))
    return false;
  // Assets, creations and fullscreen passes touch GPU resources, so such a frame may only be
  // published on the render owner thread; other frames are exempt.
  const bool resourceWork =
      frame->mAssets.Size() != 0 || !frame->mCreations.Entries().empty() || !frame->mFullscreenPasses.empty();
  const char* refusal = nullptr;
  if (m.pending) refusal = "another frame is pending";
  else if (resourceWork && (!m.ownerBound || !m.backend.IsRenderOwnerThread())) refusal = "no resource owner";
  if (!refusal) {
    // One flag per operation, all starting as not skipped; validation sets them through current.
    frame->mSkipFlags.assign(frame->mOperations.size(), 0);
    m.current = frame.get();
    // "Publish: frame validation" times the validation and derivations alone, not the
    // resource creations and preparation before them.
    const MailboxPublishResult r =
        CheckAndPlaceFrame(m.backend, *m.mailbox, frame, m, &m.backend.ReplayStats().publicationMilliseconds);
    m.current = nullptr;
    // On success the ticket stays open until the replay settles it. On rejection it is signalled
    // at once, so it does not keep later frames from reserving a fence.
    if (r == MailboxPublishResult::Accepted) {
      m.pending = true;
      return true;
    }
    if (frame) frame->mSkipFlags.clear();
    m.SignalTicket(frame ? frame->mFrameNumber : 0);
    return false;
  }
  if (m.LogOnce("refused", refusal, 0))
    KE_LOG_ERROR("RenderFrameReplay: frame {} refused ({}); it is dropped", frame->mFrameIndex, refusal);
  // The caller still owns the frame, but its ticket is spent, so publishing it again under that
  // number fails.
  m.SignalTicket(frame->mFrameNumber);
  return false;
}

bool RenderFrameReplayWebGPU::ReplayPendingFrame(FrameResult& result, uint64_t beginValueA, uint64_t beginValueB)
{
  Impl& m = *mImpl;
  // Leaves result untouched when nothing has been published.
  if (!m.pending) return false;
  return m.ConsumeAndReplayTimed(result, beginValueA, beginValueB);
}

void RenderFrameReplayWebGPU::PollCompletion() { mImpl->Poll(); }
uint64_t RenderFrameReplayWebGPU::LeasedAssets() const noexcept { return mImpl->leases.RetainedAssets(); }
uint32_t RenderFrameReplayWebGPU::FencesInFlight() const noexcept { return mImpl->fences.Count(); }
uint64_t RenderFrameReplayWebGPU::CompletedFenceSerial() const noexcept { return mImpl->fences.Completed(); }

bool RenderFrameReplayWebGPU::HasPendingFrame() const noexcept { return mImpl->pending; }
// Without this the 120-frame self-check in FinishExecution does not run.
void RenderFrameReplayWebGPU::EnableProductionReplay() noexcept { mImpl->productionReplay = true; }
bool RenderFrameReplayWebGPU::ProductionReplay() const noexcept { return mImpl->productionReplay; }
void RenderFrameReplayWebGPU::PurgeCapturedTargets() { mImpl->capturedTargets.Sweep(); }
size_t RenderFrameReplayWebGPU::CapturedTargets() const noexcept { return mImpl->capturedTargets.Size(); }
uint64_t RenderFrameReplayWebGPU::CompleteFrames() const noexcept { return mImpl->completeFrames; }
uint64_t RenderFrameReplayWebGPU::HighestConsumedSerial() const noexcept { return mImpl->highestConsumedSerial; }
FrameMailbox::Counts RenderFrameReplayWebGPU::MailboxCounts() const { return mImpl->mailbox->GetCounts(); }
void RenderFrameReplayWebGPU::SetReplayFunction(ReplayFunction replay) { mImpl->replay = std::move(replay); }
// Has the same effect as a failed fence: no further tickets are granted.
void RenderFrameReplayWebGPU::MarkReplayFailed() noexcept { mImpl->replayFailed = true; }

size_t RenderFrameReplayWebGPU::PooledFrames() const
{
  // The pool and its counters are shared under this mutex, so even a plain read takes it.
  std::lock_guard lock(mImpl->poolMutex);
  return mImpl->pool.size();
}

uint64_t RenderFrameReplayWebGPU::RecycledFrames() const
{
  std::lock_guard lock(mImpl->poolMutex);
  return mImpl->recycledTotal;
}

} // namespace ke::render
