/*
 * Limits how often the same log text is written, using a mutex-guarded table that maps each text
 * to its last write time and the number held back since. The warning and information functions ask
 * the table first and log only what it lets through, with that number added.
 */
#include "RepeatedLines.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace ke::network {

namespace {

struct Seen
{
  double written = 0.0;
  uint64_t suppressed = 0;
};

// Lines that vary without end (a connection number in each) would grow the table: it
// starts again past this many texts.
constexpr size_t kMaxTexts = 512;

} // namespace

bool RepeatedLineAllowed(const std::string& line, uint64_t& suppressed, double interval)
{
  static std::mutex sMutex;
  static std::unordered_map<std::string, Seen> sSeen;
  const double now = GetAppTime();
  std::lock_guard lock(sMutex);
  // Clearing also forgets the counts held back so far; a text already in the table never causes
  // it.
  if (sSeen.size() >= kMaxTexts && !sSeen.count(line)) sSeen.clear();
  auto [it, first] = sSeen.try_emplace(line);
  Seen& seen = it->second;
  // With an interval of 15, a line written at 100 is held back at 114.9 and written again at 115.
  if (!first && now - seen.written < interval) {
    ++seen.suppressed;
    return false;
  }
  suppressed = std::exchange(seen.suppressed, 0);
  seen.written = now;
  return true;
}

std::string WithSuppressedCount(const std::string& line, uint64_t suppressed)
{
  return suppressed ? line + " (" + std::to_string(suppressed) + " more like it)" : line;
}

void WarnRepeatedLine(const std::string& line)
{
  uint64_t suppressed = 0;
  if (RepeatedLineAllowed(line, suppressed)) KE_LOG_WARN("{}", WithSuppressedCount(line, suppressed));
}

void InfoRepeatedLine(const std::string& line)
{
  uint64_t suppressed = 0;
  if (RepeatedLineAllowed(line, suppressed)) KE_LOG_INFO("{}", WithSuppressedCount(line, suppressed));
}

} // namespace ke::network
