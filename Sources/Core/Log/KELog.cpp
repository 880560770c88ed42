/*
 * One registry on the heap holds values, texts, timers and log entries, each group under its own
 * mutex. Frame values gather in two side maps until PublishFrameValues moves them into the values
 * that readers see. Timers keep a start and a duration per name, and ScopeBegin and ScopeEnd also
 * note the scope when the recorded main thread passes. Entries enter a deque at the front with
 * rising ids, an order that both the trimming and GetEntriesSince rely on.
 */
#include "KELog.h"

#include "ThreadIdentity.h"
#include "km_t/KmTime.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace ke {
namespace {

// Lookups by string_view must not allocate once a name exists.
struct NameHash {
  using is_transparent = void;
  // The standard makes a string and a view of the same characters hash alike, which is what lets
  // string keys be found by view.
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <typename T>
using TNameMap = std::unordered_map<std::string, T, NameHash, NameEq>;

// start is a moment on the Now clock, time a duration in seconds. ScopeBegin on a known name
// renews start but keeps time, so that ScopeEndAccumulate can add to it.
struct TimerRecord {
  double start = 0.0;
  double time = 0.0;
};

struct Registry {
  std::mutex valueLock;
  TNameMap<float> values;
  // Sums since the last PublishFrameValues, which turns them into amounts per second.
  TNameMap<float> rateSums;
  // The last value set in the interval, published as it is, without division.
  TNameMap<float> intervalValues;

  std::mutex textLock;
  TNameMap<std::string> texts;

  std::mutex timerLock;
  TNameMap<TimerRecord> timers;
  std::string mainScopeName;
  double mainScopeTime = KELog::Now();
  bool mainWatchFlag = false;

  std::mutex entryLock;
  std::deque<KELog::LogEntry> entries;
  size_t entryBytes = 0; // the texts of entries, as bounded by kMaxEntriesBytes
  std::deque<std::string> recentErrors;
  // Ids start at 1, so 0 is free to mean "before the first entry" in GetEntriesSince and
  // GetNewestEntryIndex.
  uint64_t nextEntryId = 1;
};

// Never destroyed: objects with static lifetime publish statistics from their
// destructors at exit, after a plain static registry would already be gone.
Registry& R()
{
  static Registry* registry = new Registry();
  return *registry;
}

// Makes the registry before main, as the registry's readers expect it to exist.
[[maybe_unused]] const bool gRegistryMade = (R(), true);

// A new name starts from T{}, that is 0 for a number and empty for a text. The caller must hold
// the map's lock for as long as it uses the reference.
template <typename T>
T& FindOrCreate(TNameMap<T>& map, std::string_view name)
{
  auto it = map.find(name);
  if (it == map.end()) it = map.emplace(std::string(name), T{}).first;
  return it->second;
}

// substr shortens the count to fit, so a name shorter than the prefix simply compares unequal. An
// empty prefix matches every name.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The caller holds entryLock. Texts of the full 16 KB reach the byte bound first, at 128 entries
// (128 * 16 KB = 2 MB); short lines are stopped by the count of 500.
void PushEntry(Registry& r, std::string kept, uint8_t kind)
{
  // The size is added before the text is moved away, and taken off again below before the entry is
  // popped; entryBytes would drift otherwise.
  r.entryBytes += kept.size();
  r.entries.push_front(KELog::LogEntry{std::move(kept), r.nextEntryId++, kind});
  // The newest always stays: a kept text is far below the whole's bound.
  while (r.entries.size() > KELog::kMaxEntries ||
         (r.entries.size() > 1 && r.entryBytes > KELog::kMaxEntriesBytes)) {
    r.entryBytes -= r.entries.back().msg.size();
    r.entries.pop_back();
  }
}

} // namespace

double KELog::Now() { return static_cast<double>(KmSteadyClockNs() - gProcessTimeOrigin) / 1e9; }

void KELog::SetValue(std::string_view name, float value)
{
  Registry& r = R();
  std::lock_guard lock(r.valueLock);
  FindOrCreate(r.values, name) = value;
}

void KELog::AddValue(std::string_view name, float delta)
{
  Registry& r = R();
  std::lock_guard lock(r.valueLock);
  FindOrCreate(r.values, name) += delta;
}

float KELog::GetValue(std::string_view name, float defaultValue)
{
  Registry& r = R();
  std::lock_guard lock(r.valueLock);
  auto it = r.values.find(name);
  return it == r.values.end() ? defaultValue : it->second;
}

// The first call for a name registers value and returns false. Later, true means the registry
// holds something else, which goes into stored. With 1 registered and SetValue(name, 2) called
// since, passing 1 returns true with stored = 2, and does so again until the caller passes 2. The
// registry's value is not changed here.
bool KELog::GetChangedValue(std::string_view name, float value, float& stored)
{
  Registry& r = R();
  std::lock_guard lock(r.valueLock);
  auto it = r.values.find(name);
  if (it == r.values.end()) {
    r.values.emplace(std::string(name), value);
    return false;
  }
  if (it->second == value) return false;
  stored = it->second;
  return true;
}

std::vector<std::pair<std::string, float>> KELog::GetValues(std::string_view prefix)
{
  Registry& r = R();
  std::lock_guard lock(r.valueLock);
  std::vector<std::pair<std::string, float>> out;
  for (const auto& [name, value] : r.values)
    if (StartsWith(name, prefix)) out.emplace_back(name, value);
  return out;
}

void KELog::AddFrameValue(std::string_view name, float delta)
{
  Registry& r = R();
  std::lock_guard lock(r.valueLock);
  FindOrCreate(r.rateSums, name) += delta;
}

void KELog::SetFrameValue(std::string_view name, float value)
{
  Registry& r = R();
  std::lock_guard lock(r.valueLock);
  FindOrCreate(r.intervalValues, name) = value;
}

// elapsedSeconds is the divisor and must be above zero. Deltas of 10 and 20 over 0.5 s are
// published as 60 per second.
void KELog::PublishFrameValues(double elapsedSeconds)
{
  Registry& r = R();
  std::lock_guard lock(r.valueLock);
  // Sums are set to zero but keep their names, so a name with no deltas in the next interval is
  // published as 0 and does not hold its old rate. Adding to values is fine during the loop, as it
  // is a different map.
  for (auto& [name, sum] : r.rateSums) {
    FindOrCreate(r.values, name) = static_cast<float>(sum / elapsedSeconds);
    sum = 0.0f;
  }
  for (auto& [name, value] : r.intervalValues) {
    FindOrCreate(r.values, name) = value;
    value = 0.0f;
  }
}

void KELog::SetText(std::string_view name, std::string_view text)
{
  Registry& r = R();
  std::lock_guard lock(r.textLock);
  FindOrCreate(r.texts, name).assign(text);
}

std::string KELog::GetText(std::string_view name)
{
  Registry& r = R();
  std::lock_guard lock(r.textLock);
  auto it = r.texts.find(name);
  return it == r.texts.end() ? std::string() : it->second;
}

// The record belongs to the name, not to a thread or a nesting level: a second ScopeBegin before
// the end replaces start. The clock is read after the lock is taken, so waiting for the lock is
// not counted in the scope.
void KELog::ScopeBegin(std::string_view name)
{
  Registry& r = R();
  const bool onMain = IsRecordedMainThread();
  std::lock_guard lock(r.timerLock);
  const double now = Now();
  auto it = r.timers.find(name);
  if (it == r.timers.end())
    r.timers.emplace(std::string(name), TimerRecord{now, 0.0});
  else
    it->second.start = now;
  if (onMain) {
    r.mainScopeName.assign(name);
    r.mainScopeTime = now;
  }
}

// Replaces the last duration: begun at 2.0 and ended at 2.5, the scope reads 0.5. The main
// thread's mark is set before the lookup, so it moves even when the name has no timer and the
// result is 0.
double KELog::ScopeEnd(std::string_view name)
{
  Registry& r = R();
  const bool onMain = IsRecordedMainThread();
  std::lock_guard lock(r.timerLock);
  const double now = Now();
  if (onMain) {
    r.mainScopeName.assign(name);
    r.mainScopeTime = now;
  }
  auto it = r.timers.find(name);
  if (it == r.timers.end()) return 0.0;
  it->second.time = now - it->second.start;
  return it->second.time;
}

// Adds to time and leaves start alone, so each call needs its own ScopeBegin: begun at 1.0, calls
// at 1.2 and 1.5 would add 0.2 and then 0.5. ClearScopeTime starts the sum afresh.
double KELog::ScopeEndAccumulate(std::string_view name)
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  const double now = Now();
  auto it = r.timers.find(name);
  if (it == r.timers.end()) return 0.0;
  it->second.time += now - it->second.start;
  return it->second.time;
}

void KELog::SetScopeTime(std::string_view name, double seconds)
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  auto it = r.timers.find(name);
  if (it == r.timers.end()) it = r.timers.emplace(std::string(name), TimerRecord{Now(), 0.0}).first;
  it->second.time = seconds;
}

void KELog::AddScopeTime(std::string_view name, double seconds)
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  auto it = r.timers.find(name);
  if (it == r.timers.end()) it = r.timers.emplace(std::string(name), TimerRecord{Now(), 0.0}).first;
  it->second.time += seconds;
}

double KELog::GetScopeTime(std::string_view name)
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  auto it = r.timers.find(name);
  return it == r.timers.end() ? 0.0 : it->second.time;
}

void KELog::ClearScopeTime(std::string_view name)
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  auto it = r.timers.find(name);
  if (it != r.timers.end()) it->second.time = 0.0;
}

void KELog::CopyScope(std::string_view from, std::string_view to)
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  auto it = r.timers.find(from);
  if (it == r.timers.end()) return;
  // Copied by value first, because inserting the new name may rehash the map and invalidate the
  // iterator.
  const TimerRecord copy = it->second;
  FindOrCreate(r.timers, to) = copy;
}

void KELog::RemoveScope(std::string_view name)
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  auto it = r.timers.find(name);
  if (it != r.timers.end()) r.timers.erase(it);
}

std::vector<std::string> KELog::CollectByPrefix(std::string_view prefix)
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  std::vector<std::string> out;
  for (const auto& entry : r.timers)
    if (StartsWith(entry.first, prefix)) out.push_back(entry.first);
  return out;
}

// With the watch flag off the time returned is the present, so the scope's age comes out near zero
// however long the main thread has stayed in it.
std::pair<std::string, double> KELog::GetMainThreadScope()
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  return {r.mainScopeName, r.mainWatchFlag ? r.mainScopeTime : Now()};
}

// The empty name is the sign that no scope was passed yet; mainScopeTime cannot tell, as it starts
// at the registry's creation.
double KELog::GetMainThreadLastMove()
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  return r.mainScopeName.empty() ? -1.0 : r.mainScopeTime;
}

void KELog::SetMainThreadWatchFlag(bool flag)
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  r.mainWatchFlag = flag;
}

bool KELog::GetMainThreadWatchFlag()
{
  Registry& r = R();
  std::lock_guard lock(r.timerLock);
  return r.mainWatchFlag;
}

std::string KELog::KeptEntryText(std::string_view text)
{
  if (text.size() <= kMaxEntryBytes) return std::string(text);
  const std::string mark = " [cut: " + std::to_string(text.size()) + " bytes]";
  // A text of 20000 bytes gets a 19-byte mark, so keep starts at 16384 - 19 = 16365. text[keep] is
  // the first byte dropped; while it is a UTF-8 continuation byte (10xxxxxx) the cut moves back,
  // so a split character is left out whole.
  size_t keep = kMaxEntryBytes - mark.size();
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep; // whole characters
  std::string kept;
  kept.reserve(keep + mark.size());
  kept.append(text.substr(0, keep)).append(mark);
  return kept;
}

// The cut is made before the lock: copying a huge text under it would hold every logging
// thread for as long.
void KELog::AddEntry(std::string_view text)
{
  std::string kept = KeptEntryText(text);
  Registry& r = R();
  std::lock_guard lock(r.entryLock);
  PushEntry(r, std::move(kept), kEntryMessage);
}

void KELog::AddErrorEntry(std::string_view text)
{
  std::string kept = KeptEntryText(text);
  // The second copy is made before kept is moved from, and outside the lock.
  std::string error = kept;
  Registry& r = R();
  std::lock_guard lock(r.entryLock);
  PushEntry(r, std::move(kept), kEntryError);
  // Errors have a list of their own, so a flood of plain messages that pushes them out of entries
  // does not remove them here.
  r.recentErrors.push_front(std::move(error));
  while (r.recentErrors.size() > kMaxRecentErrors) r.recentErrors.pop_back();
}

// Ids fall from front to back, so the loop can stop at the first one already known. The result is
// turned round to oldest first: with 7, 6, 5 kept, id 5 gives 6, 7. Entries trimmed since the last
// call are not returned.
std::vector<KELog::LogEntry> KELog::GetEntriesSince(uint64_t id)
{
  Registry& r = R();
  std::lock_guard lock(r.entryLock);
  std::vector<LogEntry> out;
  for (const LogEntry& e : r.entries) {
    if (e.id <= id) break;
    out.push_back(e);
  }
  return {out.rbegin(), out.rend()};
}

uint64_t KELog::GetNewestEntryIndex()
{
  Registry& r = R();
  std::lock_guard lock(r.entryLock);
  return r.nextEntryId - 1;
}

std::vector<std::string> KELog::GetRecentErrors()
{
  Registry& r = R();
  std::lock_guard lock(r.entryLock);
  return {r.recentErrors.begin(), r.recentErrors.end()};
}

// The locks are taken one after another, so the totals are no snapshot of a single moment. The
// byte count is an estimate: a flat amount per element plus the lengths of its texts.
void KELog::CollectMemoryUsage(std::map<std::string, uint64_t>& memoryTable,
                               std::map<std::string, uint64_t>& countTable)
{
  Registry& r = R();
  uint64_t bytes = sizeof(Registry);
  uint64_t series = 0;
  uint64_t entryCount = 0;
  {
    std::lock_guard lock(r.valueLock);
    for (const auto* map : {&r.values, &r.rateSums, &r.intervalValues}) {
      for (const auto& entry : *map) bytes += 48 + entry.first.size();
      series += map->size();
    }
  }
  {
    std::lock_guard lock(r.textLock);
    for (const auto& [name, text] : r.texts) bytes += 48 + name.size() + text.size();
    series += r.texts.size();
  }
  {
    std::lock_guard lock(r.timerLock);
    for (const auto& entry : r.timers) bytes += 64 + entry.first.size();
    series += r.timers.size();
  }
  {
    std::lock_guard lock(r.entryLock);
    for (const LogEntry& e : r.entries) bytes += 48 + e.msg.size();
    for (const std::string& e : r.recentErrors) bytes += 32 + e.size();
    entryCount = r.entries.size();
  }
  // Added, not assigned, so amounts already in the caller's tables are kept.
  memoryTable["Log System"] += bytes;
  countTable["Log Entries"] += entryCount;
  countTable["Log Series"] += series;
}

} // namespace ke
