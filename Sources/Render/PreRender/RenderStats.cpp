/*
 * Turns the backend's running totals into per-frame records and publishes them as read-only
 * snapshots. BeginFrame applies the control flags and queues the record a frame counts into;
 * PublishFrame copies the oldest queued record into a new snapshot and has AddFrameCounts add what
 * the backend counted since the previous publication. Those differences come from flattening the
 * backend block into two vectors in one fixed order, so the row tables, ReadTotals and the loops
 * that consume them must agree. Readers take the snapshot and the resource list under a lock each.
 * The frame queue and the live record have no lock, so BeginFrame, PublishFrame and Reset must not
 * overlap.
 */
#include "Render/PreRender/RenderStats.h"
#include "Render/PreRender/RenderStatsClock.h"

#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/ReplayStatistics.h"

#include <chrono>

namespace ke::render {

namespace {

// Snapshot times and RenderStatsClockNow both count from this point, so they can be compared
// directly. The steady clock keeps them from jumping when the system time is changed.
const auto kTimeOrigin = std::chrono::steady_clock::now();

// Frames begun and not yet published beyond this are dropped oldest first: the backend
// never has this many in flight, so a longer queue means the publications stopped.
constexpr size_t kMaxFramesInFlight = 16;

// Indexed by the numeric texture type, so the order matters. AddGpuMemoryStats walks all 8 entries
// with the same index it uses for the memory totals.
constexpr const char* kTextureTypeNames[] = {"Unknown", "1D", "1D Array", "2D", "2D Array", "3D", "Cube", "Cube Array"};
// Indexed by the numeric buffer kind; AddGpuMemoryStats walks all 7 entries.
constexpr const char* kBufferKindNames[] = {"Unknown", "Vertex", "Index", "Constant", "Storage",
                                            "Shader Binding Table", "Auto"};

// The backend block's totals a frame's record reports, and where.
template <typename TFrom, typename TTo>
struct TotalRow
{
  // Pointers to members let one loop per table move every figure; a new total needs only a new
  // row.
  TFrom BackendFrameStats::*from;
  TTo RenderStatsRecord::*to;
};

// Destinations here are 32 bits wide, so the growth is cut to uint32_t after the subtraction,
// never the running total itself.
constexpr TotalRow<uint64_t, uint32_t> kNarrowCounts[] = {
    {&BackendFrameStats::drawCalls, &RenderStatsRecord::drawCalls},
    {&BackendFrameStats::clears, &RenderStatsRecord::targetClears},
    {&BackendFrameStats::blits, &RenderStatsRecord::targetBlits},
    // GL's immediate constant binds query the program's constant table too.
    {&BackendFrameStats::constantBindings, &RenderStatsRecord::shaderConstantQueries},
    {&BackendFrameStats::bufferWrites, &RenderStatsRecord::bufferWrites},
    {&BackendFrameStats::textureWrites, &RenderStatsRecord::textureWrites},
    {&BackendFrameStats::stagedFrames, &RenderStatsRecord::stagedUploadFrames},
    {&BackendFrameStats::stagedCopies, &RenderStatsRecord::stagedBufferCopies},
    {&BackendFrameStats::stagedTextureWrites, &RenderStatsRecord::stagedTextureWrites},
    {&BackendFrameStats::pipelineSwitches, &RenderStatsRecord::pipelineSwitches},
    {&BackendFrameStats::textureBindings, &RenderStatsRecord::textureBindings},
    {&BackendFrameStats::samplerBindings, &RenderStatsRecord::samplerBindings},
    {&BackendFrameStats::uniformBufferBindings, &RenderStatsRecord::uniformBufferBindings},
};

// replayAttempts must stay at index 5, because AddFrameCounts finds its row by that position; new
// rows are best added at the end.
constexpr TotalRow<uint64_t, uint64_t> kCounts[] = {
    {&BackendFrameStats::verticesSubmitted, &RenderStatsRecord::vertices},
    {&BackendFrameStats::instances, &RenderStatsRecord::instances},
    {&BackendFrameStats::bufferWriteBytes, &RenderStatsRecord::bufferUploadBytes},
    {&BackendFrameStats::textureWriteBytes, &RenderStatsRecord::textureUploadBytes},
    {&BackendFrameStats::stagedBytes, &RenderStatsRecord::stagedUploadBytes},
    {&BackendFrameStats::replayAttempts, &RenderStatsRecord::replayAttempts},
    {&BackendFrameStats::replayFailures, &RenderStatsRecord::replayFailures},
    {&BackendFrameStats::recordingSkippedDraws, &RenderStatsRecord::skippedDraws},
    {&BackendFrameStats::recordingSkippedItems, &RenderStatsRecord::skippedItems},
    {&BackendFrameStats::skippedOperations, &RenderStatsRecord::skippedOperations},
    {&BackendFrameStats::droppedFrames, &RenderStatsRecord::droppedFrames},
    {&BackendFrameStats::operationsPlanned, &RenderStatsRecord::operationsPlanned},
    {&BackendFrameStats::operationsExecuted, &RenderStatsRecord::operationsExecuted},
    {&BackendFrameStats::derivedPasses, &RenderStatsRecord::derivedPasses},
    {&BackendFrameStats::passLoadClears, &RenderStatsRecord::foldedClears},
    {&BackendFrameStats::passesWithoutDraws, &RenderStatsRecord::standaloneClears},
    {&BackendFrameStats::resourceTransitions, &RenderStatsRecord::usageTransitions},
    {&BackendFrameStats::attachmentsNotStored, &RenderStatsRecord::attachmentsNotStored},
    {&BackendFrameStats::attachmentsInvalidated, &RenderStatsRecord::attachmentsInvalidated},
    {&BackendFrameStats::ownedPayloadBytes, &RenderStatsRecord::ownedReplayPayload},
    {&BackendFrameStats::ownedDrawPayloadBytes, &RenderStatsRecord::ownedDrawPayload},
    {&BackendFrameStats::errorQueries, &RenderStatsRecord::glGetErrorCalls},
    {&BackendFrameStats::apiErrors, &RenderStatsRecord::glErrors},
    {&BackendFrameStats::deferredDrawErrorChecks, &RenderStatsRecord::deferredDrawErrorChecks},
    {&BackendFrameStats::skippedErrorChecks, &RenderStatsRecord::skippedGlErrorChecks},
    {&BackendFrameStats::nativeFramebufferChecks, &RenderStatsRecord::nativeFramebufferChecks},
    {&BackendFrameStats::framebufferValidationCacheHits, &RenderStatsRecord::framebufferValidationCacheHits},
    {&BackendFrameStats::strictValidationReplays, &RenderStatsRecord::strictValidationReplays},
    {&BackendFrameStats::constantSnapshotBytes, &RenderStatsRecord::constantSnapshotBytes},
    {&BackendFrameStats::constantAlignmentPadding, &RenderStatsRecord::constantAlignmentPadding},
    {&BackendFrameStats::constantStagingGrowths, &RenderStatsRecord::constantStagingGrowths},
    {&BackendFrameStats::recordingResolvedConstantQueries, &RenderStatsRecord::resolvedConstantQueries},
    {&BackendFrameStats::recordingNamedConstantQueries, &RenderStatsRecord::namedConstantQueries},
    {&BackendFrameStats::recordingConstantBindingPlans, &RenderStatsRecord::constantBindingPlans},
};

// The constant queries the frames' recording made through the shader's constant lookup,
// added at consumption on both devices.
constexpr TotalRow<uint32_t, uint32_t> kRecordingCounts[] = {
    {&BackendFrameStats::recordingConstantQueries, &RenderStatsRecord::shaderConstantQueries},
};

// Both sides are doubles in milliseconds, so no conversion takes place.
constexpr TotalRow<double, double> kTimes[] = {
    {&BackendFrameStats::frameReplayMilliseconds, &RenderStatsRecord::cpuReplay},
    {&BackendFrameStats::ownerExecutionMilliseconds, &RenderStatsRecord::ownerExecution},
    {&BackendFrameStats::reservationMilliseconds, &RenderStatsRecord::replayReservation},
    {&BackendFrameStats::publicationMilliseconds, &RenderStatsRecord::frameValidation},
    {&BackendFrameStats::operationLoopMilliseconds, &RenderStatsRecord::operationLoop},
    {&BackendFrameStats::drawBindingMilliseconds, &RenderStatsRecord::drawBindings},
    {&BackendFrameStats::drawCallMilliseconds, &RenderStatsRecord::drawSubmission},
    {&BackendFrameStats::vertexInputMilliseconds, &RenderStatsRecord::vertexInputBinding},
    {&BackendFrameStats::nativeDrawMilliseconds, &RenderStatsRecord::nativeDrawWrappers},
    {&BackendFrameStats::frameSubmitMilliseconds, &RenderStatsRecord::frameSubmit},
    {&BackendFrameStats::constantUploadMilliseconds, &RenderStatsRecord::constantUpload},
    {&BackendFrameStats::constantPackingMilliseconds, &RenderStatsRecord::constantPacking},
    {&BackendFrameStats::gpuFrameMilliseconds, &RenderStatsRecord::gpuFrameTotal},
};

// The completion figures sit in the record's arrays: insertion (or queue-done request),
// flush, wait, deletion, then retirement and recycling; counts of insertions, flushes or
// submits, polls, deletions and pending polls. A backend that processes events instead of
// waiting on fences reports that time in the wait's place.
constexpr double BackendFrameStats::*kCompletionTimes[] = {
    &BackendFrameStats::fenceInsertMilliseconds, &BackendFrameStats::flushMilliseconds,
    &BackendFrameStats::fenceWaitMilliseconds,   &BackendFrameStats::fenceDeleteMilliseconds,
    &BackendFrameStats::retirementMilliseconds,  &BackendFrameStats::recyclingMilliseconds,
};
// The position in this array is the index in the record's completionCounts, so reordering the rows
// changes what readers of the record see.
constexpr uint64_t BackendFrameStats::*kCompletionCounts[] = {
    &BackendFrameStats::insertedFences, &BackendFrameStats::flushes,           &BackendFrameStats::fencePolls,
    &BackendFrameStats::fenceDeletions, &BackendFrameStats::pendingFencePolls,
};
// The completion arrays are filled by index, so their lengths must match the field lists exactly.
static_assert(std::size(kCompletionTimes) == std::tuple_size_v<decltype(RenderStatsRecord::completionTimings)>);
static_assert(std::size(kCompletionCounts) == std::tuple_size_v<decltype(RenderStatsRecord::completionCounts)>);
// Operation and stage figures are copied index by index between the backend's arrays and the
// record's.
static_assert(kTimedOperationKinds == kStatsOperationKinds && kTimedRenderStages == kStatsRenderStages);
// The GPU slots number one more than the render stages, so stageGpuTimings is filled by its own
// loop and not together with stageCpuTimings.
static_assert(kTimingSlotCount == kStatsRenderStages + 1);
// AddFrameCounts uses one index for both the backend's kind table and bufferWritesByKind.
static_assert(kUploadBufferKindSlots == std::tuple_size_v<decltype(RenderStatsRecord::bufferWritesByKind)>);

// Totals read in this order: the four count tables, the completion counts, the operation
// counts per kind, the timed frames; the two time tables, the event processing time, then
// operation times per kind, draw times per stage and GPU times per slot.
constexpr size_t kCountRows = std::size(kNarrowCounts) + std::size(kCounts) + std::size(kRecordingCounts) +
                              std::size(kCompletionCounts) + kTimedOperationKinds + 1;
// Must equal the number of times ReadTotals pushes. AddFrameCounts sizes the old totals with it
// and then indexes them in step with the new ones, so a missing term would read past their end.
constexpr size_t kTimeRows =
    std::size(kTimes) + std::size(kCompletionTimes) + 1 + kTimedOperationKinds + kTimedRenderStages + kTimingSlotCount;

// Flattens the block into one vector of counts and one of times. Position is the only link between
// a value and its meaning, so any change here has to be repeated in the loops of AddFrameCounts.
void ReadTotals(const BackendFrameStats& block, std::vector<uint64_t>& counts, std::vector<double>& times)
{
  counts.clear();
  times.clear();
  for (const auto& row : kNarrowCounts) counts.push_back(block.*row.from);
  for (const auto& row : kCounts) counts.push_back(block.*row.from);
  for (const auto& row : kRecordingCounts) counts.push_back(block.*row.from);
  for (const auto field : kCompletionCounts) counts.push_back(block.*field);
  counts.insert(counts.end(), block.operationKindCounts.begin(), block.operationKindCounts.end());
  counts.push_back(block.timedFrames);
  for (const auto& row : kTimes) times.push_back(block.*row.from);
  for (const auto field : kCompletionTimes) times.push_back(block.*field);
  times.push_back(block.eventProcessingMilliseconds);
  times.insert(times.end(), block.operationKindMilliseconds.begin(), block.operationKindMilliseconds.end());
  times.insert(times.end(), block.drawStageMilliseconds.begin(), block.drawStageMilliseconds.end());
  times.insert(times.end(), block.slotMilliseconds.begin(), block.slotMilliseconds.end());
}

// The upload table's growth since `before`, as write entries.
void AddUploadDelta(const UploadStatsEntry& now, const UploadStatsEntry* before, RenderStatsWriteEntry& out)
{
  // Each figure is judged on its own. With 10 uploads before and 14 now the result is 4; with 10
  // before and 3 now the total has started over and the result is 3. Without an earlier entry the
  // whole total counts. The test also keeps the unsigned subtraction from wrapping.
  const uint64_t uploads = before && now.uploads >= before->uploads ? now.uploads - before->uploads : now.uploads;
  const uint64_t bytes = before && now.bytes >= before->bytes ? now.bytes - before->bytes : now.bytes;
  const double ms = before && now.milliseconds >= before->milliseconds ? now.milliseconds - before->milliseconds
                                                                       : now.milliseconds;
  const uint64_t orphans = before && now.orphans >= before->orphans ? now.orphans - before->orphans : now.orphans;
  // Added and not assigned, so an entry that already holds figures keeps them.
  out.writes += uint32_t(uploads);
  out.bytes += bytes;
  out.cpuMs += ms;
  out.orphans += orphans;
  out.bufferKind = now.bufferKind;
}

// Walks only the names in the newer table; a name that has gone from it contributes nothing.
void AddUploadTable(const UploadStats& now, const UploadStats& before,
                    std::map<std::string, RenderStatsWriteEntry>& out)
{
  for (const auto& [name, entry] : now.entries) {
    const auto it = before.entries.find(name);
    const UploadStatsEntry* old = it != before.entries.end() ? &it->second : nullptr;
    // An unchanged entry is skipped before out[name] is evaluated, since that lookup would insert
    // an empty row for a resource nobody wrote this frame.
    if (old && old->uploads == entry.uploads && old->bytes == entry.bytes && old->milliseconds == entry.milliseconds &&
        old->orphans == entry.orphans)
      continue;
    AddUploadDelta(entry, old, out[name]);
  }
}

// The block's records of the frame it last replayed: passes, timing scopes and the
// values that describe them.
void CopyFrameRecords(const BackendFrameStats& block, RenderStatsRecord& record)
{
  // Lists and values here replace what the record held, unlike the totals, which are added. They
  // describe a single replayed frame, so there is nothing to subtract.
  record.passes.clear();
  for (const TargetPassRecord& p : block.targetPasses)
    record.passes.push_back({p.name, p.renderStage, p.targetWord, p.passCount, p.valueSum, p.width, p.height});
  record.drawTargetRuns = block.passesCounted;
  record.omittedPassPackets = block.overflowPasses;
  record.omittedPassRanges = block.overflowValueSum;
  record.explicitPasses.clear();
  for (const TimingScopeRecord& r : block.scopes)
    record.explicitPasses.push_back({r.scope.firstOperation, r.scope.scopeId, r.scope.targetWord, r.scope.width,
                                     r.scope.height, r.scope.scopeValue, r.draws, r.depth, r.closed != 0});
  record.openPasses = block.scopeDepth;
  record.explicitPassCount = block.scopesOpened;
  record.unscopedDraws = block.unscopedDraws;
  record.passEventErrors = block.scopeErrors;
}

} // namespace

// Seconds since kTimeOrigin, as a fraction.
double RenderStatsClockNow() noexcept
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - kTimeOrigin).count();
}

const char* StatsTextureTypeName(uint32_t type) noexcept
{
  // A type beyond the table gives an empty text and never a null pointer, so the result can go
  // straight into a std::string.
  return type < std::size(kTextureTypeNames) ? kTextureTypeNames[type] : "";
}

const char* StatsBufferKindName(uint32_t kind) noexcept
{
  return kind < std::size(kBufferKindNames) ? kBufferKindNames[kind] : "";
}

// --- BackendBaseDiagnostics

BackendBaseDiagnostics::BackendBaseDiagnostics(BackendBase& backend) : mBackend(backend)
{
  // What the backend counted before the diagnostics existed belongs to no published frame.
  if (const BackendFrameStats* block = mBackend.CountedFrameStats()) {
    // Fills the vectors that the first AddFrameCounts subtracts. If the backend has no block yet
    // they stay empty, and AddFrameCounts extends them with zeros.
    ReadTotals(*block, mCountsBefore, mTimesBefore);
    mUploadsBefore.bufferUploadsByKind = block->bufferUploadsByKind;
    mUploadsBefore.bufferUploads = block->bufferUploads;
    mUploadsBefore.textureUploads = block->textureUploads;
  }
}

// Adds the growth since the previous call to `record`. A null record discards that growth but
// still moves the old totals forward, so figures counted while statistics are off do not show up
// in a later frame.
void BackendBaseDiagnostics::AddFrameCounts(RenderStatsRecord* record)
{
  const BackendFrameStats* block = mBackend.CountedFrameStats();
  if (!block) return;
  std::vector<uint64_t> counts;
  std::vector<double> times;
  ReadTotals(*block, counts, times);
  // Matters on the first call when the constructor found no block: the vectors are empty then, and
  // zeros make the whole total count as growth. On later calls the size already fits.
  mCountsBefore.resize(kCountRows, 0);
  mTimesBefore.resize(kTimeRows, 0.0);
  if (record) {
    // Totals only grow; a backend that starts over from 0 reports from there.
    const auto delta = [&](size_t i) {
      // For example, 100 before and 130 now gives 30, while 100 before and 12 now gives 12.
      return counts[i] >= mCountsBefore[i] ? counts[i] - mCountsBefore[i] : counts[i];
    };
    const auto deltaTime = [&](size_t i) {
      return times[i] >= mTimesBefore[i] ? times[i] - mTimesBefore[i] : times[i];
    };
    // Whether a frame was replayed since the last call: only then do the frame's records
    // belong to this frame.
    const size_t attemptsRow = std::size(kNarrowCounts) + 5;
    // Guards the 5 in the line above. With the 13 rows of kNarrowCounts in front, the attempts are
    // at position 18 of the flattened counts.
    static_assert(kCounts[5].from == &BackendFrameStats::replayAttempts);
    const bool replayed = delta(attemptsRow) > 0;
    // From here i and t step through the vectors in the order ReadTotals wrote them. Every loop
    // must consume its full table, even for figures of no interest, or all later values land in
    // the wrong fields.
    size_t i = 0;
    for (const auto& row : kNarrowCounts) record->*row.to += uint32_t(delta(i++));
    for (const auto& row : kCounts) record->*row.to += delta(i++);
    // shaderConstantQueries also receives constantBindings from kNarrowCounts, which is why the
    // loops add: 3 bindings and 2 recording queries give 5 on top of what the record held.
    for (const auto& row : kRecordingCounts) record->*row.to += uint32_t(delta(i++));
    for (size_t k = 0; k < std::size(kCompletionCounts); ++k) record->completionCounts[k] += delta(i++);
    for (size_t k = 0; k < kTimedOperationKinds; ++k) record->operationCounts[k] += delta(i++);
    record->gpuTimedFrames += uint32_t(delta(i++));
    size_t t = 0;
    for (const auto& row : kTimes) record->*row.to += deltaTime(t++);
    for (size_t k = 0; k < std::size(kCompletionTimes); ++k) record->completionTimings[k] += deltaTime(t++);
    // The event processing time goes into index 2, the fence wait, on top of the value the loop
    // before has just added there.
    record->completionTimings[2] += deltaTime(t++);
    for (size_t k = 0; k < kTimedOperationKinds; ++k) record->operationTimings[k] += deltaTime(t++);
    for (size_t k = 0; k < kTimedRenderStages; ++k) record->stageCpuTimings[k] += deltaTime(t++);
    for (size_t k = 0; k < kTimingSlotCount; ++k) record->stageGpuTimings[k] += deltaTime(t++);

    // The GPU timing state is taken as it stands now, whether or not a frame was replayed since
    // the last call.
    record->gpuTimedFrame = block->lastTimedFrame;
    record->gpuTimingAvailable = block->gpuTimingsValid != 0;
    record->gpuTimingByFinish = block->cpuTimed != 0;
    // Without a replay the block still holds the lists of an earlier frame, and copying them would
    // report those passes twice.
    if (replayed) CopyFrameRecords(*block, *record);

    for (size_t k = 0; k < kUploadBufferKindSlots; ++k)
      if (block->bufferUploadsByKind[k].uploads != mUploadsBefore.bufferUploadsByKind[k].uploads)
        AddUploadDelta(block->bufferUploadsByKind[k], &mUploadsBefore.bufferUploadsByKind[k],
                       record->bufferWritesByKind[k]);
    // An unchanged revision means nothing was counted, which saves walking every resource name
    // each frame.
    if (block->bufferUploads.revision != mUploadsBefore.bufferUploads.revision)
      AddUploadTable(block->bufferUploads, mUploadsBefore.bufferUploads, record->bufferWritesByResource);
    if (block->textureUploads.revision != mUploadsBefore.textureUploads.revision)
      AddUploadTable(block->textureUploads, mUploadsBefore.textureUploads, record->textureWritesByResource);
  }
  // Done for a null record too; the new totals are what the next call subtracts.
  mCountsBefore.swap(counts);
  mTimesBefore.swap(times);
  // The tables are copied only when something was counted into them (the kind table moves
  // with the buffer names).
  if (block->bufferUploads.revision != mUploadsBefore.bufferUploads.revision) {
    mUploadsBefore.bufferUploadsByKind = block->bufferUploadsByKind;
    mUploadsBefore.bufferUploads = block->bufferUploads;
  }
  if (block->textureUploads.revision != mUploadsBefore.textureUploads.revision)
    mUploadsBefore.textureUploads = block->textureUploads;
}

void BackendBaseDiagnostics::SetStatsTarget(std::shared_ptr<RenderStatsRecord> target, bool strictValidation,
                                            bool gpuFinishTiming)
{
  // Holding the shared pointer keeps the record alive while it is the target. The backend itself
  // gets a null block along with the two flags; its figures reach a snapshot through
  // AddFrameCounts.
  mTarget = std::move(target);
  mBackend.SetFrameStatsBlock(nullptr, strictValidation, gpuFinishTiming);
}

void BackendBaseDiagnostics::SetErrorChecksEnabled(bool enabled)
{
  mBackend.SetErrorChecksEnabled(enabled);
}

BackendType BackendBaseDiagnostics::GetBackendType()
{
  return mBackend.DeviceKind();
}

std::string BackendBaseDiagnostics::GetPlatformText()
{
  return mBackend.DeviceKind() == BackendType::GL ? std::string() : mBackend.NativeApiName();
}

// Live totals, not growth since the last frame. A backend without resource statistics yields the
// default totals.
RenderMemoryTotals BackendBaseDiagnostics::GetMemoryTotals()
{
  RenderMemoryTotals m;
  const ResourceStats* s = mBackend.ResourceStatistics();
  if (!s) return m;
  for (size_t i = 0; i < m.textureCounts.size(); ++i) {
    // Each counter is loaded on its own, so a count and its byte size may come from slightly
    // different moments while resources are being created.
    m.textureCounts[i] = s->textureCount[i].load(std::memory_order_relaxed);
    m.textureBytes[i] = s->textureBytes[i].load(std::memory_order_relaxed);
  }
  for (size_t i = 0; i < m.bufferCounts.size(); ++i) {
    m.bufferCounts[i] = s->bufferCount[i].load(std::memory_order_relaxed);
    m.bufferBytes[i] = s->bufferBytes[i].load(std::memory_order_relaxed);
  }
  for (size_t i = 0; i < m.shaderCounts.size(); ++i) m.shaderCounts[i] = s->shaderCount[i].load();
  m.pipelineCount = s->pipelineCount.load();
  m.targetCount = s->renderTargetCount.load();
  m.samplerCount = s->samplerCount.load();
  return m;
}

RenderReadbackFigures BackendBaseDiagnostics::GetReadbackFigures()
{
  const ReadbackStatistics r = mBackend.GetReadbackStatistics();
  // The values are matched by position, so their order has to follow the field order of
  // RenderReadbackFigures.
  return {r.requests, r.reserved, r.staging, r.results};
}

void BackendBaseDiagnostics::ListResources(std::vector<RenderResourceEntry>& out)
{
  std::vector<LiveTextureInfo> textures;
  mBackend.ListTextures(textures);
  // Appends to `out` without clearing it; PublishFrame passes a new list each time.
  for (const LiveTextureInfo& t : textures) out.push_back({t.name, StatsTextureTypeName(uint32_t(t.type)), t.byteSize});
}

// --- RenderStats

RenderStats::RenderStats()
{
  Reset();
}

RenderStats::~RenderStats() = default;

// Returns to the initial state: statistics off, backend error checks off, frame numbers starting
// again. The constructor relies on it to set up the pointers, so after construction the snapshot
// and the list are never null.
void RenderStats::Reset()
{
  mControl.store(kErrorChecksOff);
  mActive = false;
  mFrameCounter = 0;
  mResourceListRequested.store(0);
  mLive = std::make_shared<RenderStatsRecord>();
  mInFlight.clear();
  auto empty = std::make_shared<const RenderStatsSnapshot>();
  auto emptyList = std::make_shared<const std::vector<RenderResourceEntry>>();
  {
    std::lock_guard lock(mSnapshotLock);
    // The swap leaves the old snapshot in `empty`, which is released at the end of the function,
    // after the lock has gone.
    mSnapshot.swap(empty);
  }
  {
    std::lock_guard lock(mResourceListLock);
    mResourceList.swap(emptyList);
  }
}

// Returns the record the new frame counts into, or null while statistics are off. The pointer is
// not owning; the queue and mLive keep the record alive.
RenderStatsRecord* RenderStats::BeginFrame(BackendDiagnostics& diag)
{
  // Reads the flags and clears the reset request in one atomic step, so a request is acted on once
  // and one arriving just afterwards waits for the next frame.
  const uint8_t control = mControl.fetch_and(uint8_t(~kResetRequested));
  const bool strict = (control & kStrictValidation) != 0;
  const bool finishTiming = (control & kGpuFinishTiming) != 0;
  // The flag is stored inverted: a set bit turns the checks off.
  diag.SetErrorChecksEnabled((control & kErrorChecksOff) == 0);

  const bool enabled = (control & kEnabled) != 0;
  bool fresh = false;
  if (enabled != mActive) {
    // Only switching on asks for a new record; switching off leaves the flag false.
    fresh = enabled;
    mActive = enabled;
  }
  // A reset gives the frame a record of its own; the previous frame keeps counting into
  // the one it began with until it is published.
  if ((control & kResetRequested) != 0) fresh = true;
  if (fresh && mActive) mLive = std::make_shared<RenderStatsRecord>();
  diag.SetStatsTarget(mActive ? mLive : nullptr, strict, finishTiming);
  if (!mActive) return nullptr;
  // The queue shares ownership, so a record that mLive no longer points to survives until its
  // frame is published or dropped. On the 17th unpublished frame the first is dropped.
  mInFlight.push_back(mLive);
  while (mInFlight.size() > kMaxFramesInFlight) mInFlight.pop_front();
  return mLive.get();
}

// Call once per finished frame, in the order the frames were begun, because each call takes one
// entry from the front of the queue.
void RenderStats::PublishFrame(BackendDiagnostics& diag)
{
  auto s = std::make_shared<RenderStatsSnapshot>();
  // The first snapshot after a reset has number 1; frames published while statistics are off are
  // numbered too.
  s->frameNumber = ++mFrameCounter;
  s->time = std::chrono::duration<double>(std::chrono::steady_clock::now() - kTimeOrigin).count();
  s->backendType = diag.GetBackendType();
  s->platformText = diag.GetPlatformText();
  s->active = mActive;
  if (mActive && !mInFlight.empty()) {
    // The oldest frame begun is the one whose execution just finished.
    static_cast<RenderStatsRecord&>(*s) = *mInFlight.front();
    mInFlight.pop_front();
    // The growth goes into the snapshot's copy, so the record that recording writes to never
    // receives backend totals.
    diag.AddFrameCounts(s.get());
  } else {
    diag.AddFrameCounts(nullptr);
  }
  // Memory and readback figures are filled in even when statistics are off, which lets
  // AddGpuMemoryStats work without them.
  s->memory = diag.GetMemoryTotals();
  s->readback = diag.GetReadbackFigures();
  // From here the snapshot is const; readers that hold an older one keep it unchanged.
  std::shared_ptr<const RenderStatsSnapshot> published = std::move(s);
  {
    std::lock_guard lock(mSnapshotLock);
    mSnapshot.swap(published);
  }
  published.reset(); // the old snapshot goes outside the lock

  // Listing every texture is done only on request, and several requests between two publications
  // cost one listing.
  if (mResourceListRequested.exchange(0) == 1) {
    auto list = std::make_shared<std::vector<RenderResourceEntry>>();
    diag.ListResources(*list);
    std::shared_ptr<const std::vector<RenderResourceEntry>> next = std::move(list);
    {
      std::lock_guard lock(mResourceListLock);
      mResourceList.swap(next);
    }
  }
}

// Adds to the caller's maps, so values already under the same label are kept and summed. The
// figures are those of the last publication, not of this moment.
void RenderStats::AddGpuMemoryStats(std::map<std::string, uint64_t>& bytes,
                                    std::map<std::string, uint64_t>& counts) const
{
  const std::shared_ptr<const RenderStatsSnapshot> s = GetSnapshot();
  for (uint32_t t = 0; t < 8; ++t) {
    // Empty types get no label. A type with index 3 and any textures appears as "GPU Textures
    // (2D)".
    if (s->memory.textureCounts[t] == 0 && s->memory.textureBytes[t] == 0) continue;
    const std::string label = std::string("GPU Textures (") + kTextureTypeNames[t] + ")";
    bytes[label] += s->memory.textureBytes[t];
    counts[label] += s->memory.textureCounts[t];
  }
  for (uint32_t k = 0; k < 7; ++k) {
    if (s->memory.bufferCounts[k] == 0 && s->memory.bufferBytes[k] == 0) continue;
    const std::string label = std::string("GPU Buffers (") + kBufferKindNames[k] + ")";
    bytes[label] += s->memory.bufferBytes[k];
    counts[label] += s->memory.bufferCounts[k];
  }
  // These three labels are created even when their value is 0.
  bytes["GPU Readback Staging"] += s->readback.readbackStagingBytes;
  bytes["Renderer Readback Results"] += s->readback.readbackResultBytes;
  counts["Renderer Readback Requests"] += s->readback.readbackRequests;
}

// The lock covers only the copying of the pointer; the caller's share keeps the snapshot alive
// after later publications replace it.
std::shared_ptr<const RenderStatsSnapshot> RenderStats::GetSnapshot() const
{
  std::lock_guard lock(mSnapshotLock);
  return mSnapshot;
}

std::shared_ptr<const std::vector<RenderResourceEntry>> RenderStats::GetResourceList()
{
  // Asks the next PublishFrame for a new list and returns the one at hand, so the first call after
  // a reset normally gets an empty list. Callers that want current data have to ask again after a
  // publication.
  mResourceListRequested.store(1);
  std::lock_guard lock(mResourceListLock);
  return mResourceList;
}

} // namespace ke::render
