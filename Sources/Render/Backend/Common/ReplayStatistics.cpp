/*
 * Gathers per-frame rendering statistics into a BackendFrameStats block: passes per target, pass
 * times, uploads, and draws per timing scope. StartFrameRecords resets the target pass and scope
 * records, after which the counting calls must arrive in replay order, since passes are told apart
 * by comparison with the previous call and scopes are tracked on a stack. Record lists are
 * bounded, and what exceeds a bound goes to an overflow counter, a shared catch-all entry or no
 * record at all. ScopedCpuTimer measures elapsed time and adds it to up to two accumulators.
 */
#include "Render/Backend/Common/ReplayStatistics.h"

#include <chrono>
#include <functional>
#include <string_view>

namespace ke::render {

void ReplayStatistics::CountTargetPass(BackendFrameStats& block, uint64_t targetWord, const char* name,
                                       uint32_t width, uint32_t height, uint64_t value, uint32_t renderStage)
{
  // A pass lasts while consecutive calls keep the same target and stage, so targets A, B, A count
  // as three passes. The test for zero is needed because the reset values, target 0 and stage 0,
  // would otherwise match a first pass on the default framebuffer.
  const bool newPass =
      block.passesCounted == 0 || block.lastTargetWord != targetWord || block.lastStage != renderStage;
  if (newPass) {
    ++block.passesCounted;
    block.lastTargetWord = targetWord;
    block.lastStage = renderStage;
    if (block.targetPasses.size() < kMaxTargetPassRecords) {
      TargetPassRecord& r = block.targetPasses.emplace_back();
      std::string_view text = name && *name ? name : targetWord != 0 ? "Unnamed target" : "Default framebuffer";
      r.name.assign(text.substr(0, kMaxTargetNameBytes));
      r.renderStage = renderStage;
      r.targetWord = targetWord;
      r.width = width;
      r.height = height;
    }
  }
  // Once the records are full, further passes go to the overflow sums, not to the last record.
  // Both branches step once per call: three calls in a row on one target give one record with a
  // passCount of 3.
  if (block.passesCounted > kMaxTargetPassRecords) {
    ++block.overflowPasses;
    block.overflowValueSum += value;
  } else if (!block.targetPasses.empty()) {
    ++block.targetPasses.back().passCount;
    block.targetPasses.back().valueSum += value;
  }
}

void ReplayStatistics::AddPassTime(BackendFrameStats& block, uint32_t kindCode, uint64_t targetIdentity,
                                   const char* kindName, const char* targetName, double milliseconds,
                                   uint64_t operations)
{
  // Keyed by the target's name, not its identity: targets made anew each frame (a sky
  // face, a captured target) add to one record.
  const std::string_view named = targetName && *targetName ? targetName : targetIdentity ? "" : "\x01";
  // The kind is combined with the name's hash, so one target used by two kinds gets two records.
  // An unnamed target hashes an empty string and the default framebuffer "\x01", which keeps these
  // two apart.
  const uint64_t key = (uint64_t(kindCode) << 32) ^ std::hash<std::string_view>{}(named);
  auto& list = block.passTimes;
  PassTimeRecord* record = nullptr;
  // Tries the record used last before searching the list. The bounds test covers an empty list.
  if (block.lastPassTime < list.size() && list[block.lastPassTime].key == key) record = &list[block.lastPassTime];
  for (uint32_t i = 0; !record && i < list.size(); ++i)
    if (list[i].key == key) {
      record = &list[i];
      block.lastPassTime = i;
    }
  if (!record && list.size() < kMaxPassTimeRecords) {
    PassTimeRecord& r = list.emplace_back();
    r.key = key;
    // The new record is already counted in size(), so the one that fills the list becomes the
    // catch-all. Later keys without a record are added to it through list.back().
    r.name = list.size() == kMaxPassTimeRecords ? std::string("(other passes)")
                                                 : std::string(kindName ? kindName : "?") + " > " +
                                                     (targetName && *targetName ? targetName
                                                      : targetIdentity ? "Unnamed target"
                                                                       : "Default framebuffer");
    block.lastPassTime = uint32_t(list.size() - 1);
    record = &r;
  }
  if (!record) record = &list.back();
  record->operations += operations;
  record->milliseconds += milliseconds;
}

// Pass times and upload tables are not touched here, so they keep adding up across frames. The
// scope stack needs no clearing, because a slot is written on opening before it is read.
void ReplayStatistics::StartFrameRecords(BackendFrameStats& block)
{
  block.targetPasses.clear();
  block.passesCounted = 0;
  block.lastTargetWord = 0;
  block.lastStage = 0;
  block.overflowPasses = 0;
  block.overflowValueSum = 0;
  block.scopes.clear();
  block.scopeDepth = 0;
  block.scopesOpened = 0;
  block.scopeErrors = 0;
  block.unscopedDraws = 0;
}

void ReplayStatistics::AddRegionDraws(BackendFrameStats& block, uint64_t draws)
{
  if (block.scopeDepth == 0) {
    block.unscopedDraws += draws;
    return;
  }
  // A scope past the stack or the record bound has no record: its draws are not listed.
  if (block.scopeDepth > kTimingScopeStackDepth) return;
  // Draws are credited to the innermost open scope only; enclosing scopes do not include them.
  const uint32_t index = block.scopeStack[block.scopeDepth - 1];
  if (index < block.scopes.size()) block.scopes[index].draws += draws;
}

namespace {
void AddUpload(UploadStatsEntry& e, uint64_t bytes, double milliseconds, uint64_t stagedBytes)
{
  ++e.uploads;
  e.bytes += bytes;
  e.stagedBytes += stagedBytes;
  e.milliseconds += milliseconds;
}
} // namespace

void ReplayStatistics::CountBufferUpload(BackendFrameStats& block, uint32_t bufferKind, const char* name,
                                         uint64_t bytes, double milliseconds, uint64_t stagedBytes)
{
  // Kinds beyond the table share the last slot, whose bufferKind then shows the latest one
  // counted.
  const uint32_t slot = bufferKind < kUploadBufferKindSlots - 1 ? bufferKind : kUploadBufferKindSlots - 1;
  UploadStatsEntry& byKind = block.bufferUploadsByKind[slot];
  byKind.bufferKind = bufferKind;
  AddUpload(byKind, bytes, milliseconds, stagedBytes);
  // The same upload is booked by kind and by name, so adding the two tables together would count
  // it twice.
  UploadStatsEntry& byName = UploadStats::EntryForName(block.bufferUploads, name);
  byName.bufferKind = bufferKind;
  AddUpload(byName, bytes, milliseconds, stagedBytes);
}

void ReplayStatistics::CountTextureUpload(BackendFrameStats& block, const char* name, uint64_t bytes,
                                          double milliseconds, uint64_t stagedBytes)
{
  AddUpload(UploadStats::EntryForName(block.textureUploads, name), bytes, milliseconds, stagedBytes);
}

void ReplayStatistics::ApplyTimingScope(BackendFrameStats& block, const RecordedTimingScope& scope)
{
  if (scope.opens) {
    ++block.scopesOpened;
    // A scope past the record bound has no record; its stack slot says so, so that its
    // close and its draws do not land on an older scope's record.
    uint32_t index = UINT32_MAX;
    if (block.scopes.size() < kMaxTimingScopeRecords) {
      index = uint32_t(block.scopes.size());
      // The depth is stored before it is raised, so an outermost scope has depth 0.
      block.scopes.push_back({scope, block.scopeDepth, 0, 0});
    }
    if (block.scopeDepth < kTimingScopeStackDepth) block.scopeStack[block.scopeDepth] = index;
    else ++block.scopeErrors; // past the stack's depth, with or without a record
    // Raised even when the stack is full, so that each later close still pairs with its own open.
    ++block.scopeDepth;
    return;
  }
  // A close without an open counts as an error and leaves the depth at 0, which would otherwise
  // wrap.
  if (block.scopeDepth == 0) {
    ++block.scopeErrors;
    return;
  }
  --block.scopeDepth;
  if (block.scopeDepth < kTimingScopeStackDepth) {
    const uint32_t index = block.scopeStack[block.scopeDepth];
    if (index < block.scopes.size()) block.scopes[index].closed = 1;
  }
}

// The caller keeps the cursor between calls and must ask for operations in ascending order without
// skipping one that has scopes. The cursor stops at the first entry for another operation, so a
// skipped entry would block all those after it.
void ReplayStatistics::ApplyTimingScopesAt(size_t& cursor, const FrameRecording& frame, uint32_t operation,
                                           BackendFrameStats& block)
{
  while (cursor < frame.mTimingScopes.size() && frame.mTimingScopes[cursor].firstOperation == operation)
    ApplyTimingScope(block, frame.mTimingScopes[cursor++]);
}

UploadStatsEntry& UploadStats::EntryForName(UploadStats& map, const char* name)
{
  // Raised on every call, including when the entry already exists, because the caller is about to
  // change its figures.
  ++map.revision;
  const std::string_view key = name && *name ? name : "(unnamed)";
  if (auto it = map.entries.find(key); it != map.entries.end()) return it->second;
  if (map.entries.size() < kMaxNames) return map.entries.emplace(std::string(key), UploadStatsEntry{}).first->second;
  // With the table full, new names share this entry, so the map can hold one more than kMaxNames.
  return map.entries["(other resources)"];
}

// Uses the steady clock, which never runs backwards, so a later reading minus an earlier one
// cannot wrap.
uint64_t ScopedCpuTimer::NowNs() noexcept
{
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Without an accumulator the clock is not read at all.
ScopedCpuTimer::ScopedCpuTimer(double* first, double* second) noexcept
    : mFirst(first), mSecond(second), mStartNs(first || second ? NowNs() : 0), mArmed(first || second)
{}

// Ends the previous timer and starts this one with a single clock reading, so adjacent sections
// neither overlap nor leave a gap.
ScopedCpuTimer::ScopedCpuTimer(ScopedCpuTimer& previous, double* first, double* second) noexcept
    : mFirst(first), mSecond(second), mArmed(first || second)
{
  if (!mArmed && !previous.mArmed) return;
  const uint64_t now = NowNs();
  previous.StopAt(now);
  mStartNs = now;
}

void ScopedCpuTimer::Stop() noexcept
{
  if (mArmed) StopAt(NowNs());
}

void ScopedCpuTimer::StopAt(uint64_t nowNs) noexcept
{
  if (!mArmed) return;
  // Disarming makes a second stop do nothing, so the time is added once.
  mArmed = false;
  if (mStopStamp) *mStopStamp = nowNs;
  const double ms = double(nowNs - mStartNs) / 1e6;
  if (mFirst) *mFirst += ms;
  // When both pointers name the same accumulator, the time is added once. 2,500,000 ns adds 2.5.
  if (mSecond && mSecond != mFirst) *mSecond += ms;
}

// The table's order sets the priority: an asset with both a pipeline and a buffer handle is a
// "pipeline". "sampler" is the fallback, also returned when no handle is valid.
const char* ResourceRefKindName(const FrameAsset& asset) noexcept
{
  static constexpr struct
  {
    FrameAssetClass cls;
    const char* name;
  } kOrder[] = {{FrameAssetClass::Pipeline, "pipeline"},
                {FrameAssetClass::RenderTarget, "target"},
                {FrameAssetClass::Buffer, "buffer"},
                {FrameAssetClass::Texture, "texture"}};
  for (const auto& k : kOrder)
    if (asset.handles[uint32_t(k.cls)].IsValid()) return k.name;
  return "sampler";
}

} // namespace ke::render
