/*
 * Zeroes the renderer's work counters and turns them into a readable report. Text joins six groups
 * with the chosen separator, and Print builds that text once and hands the same string to both
 * outputs. Only the plain output gets a closing line end, and only in the multi-line form.
 */
#include "kmRendStats.h"

#include "kmRendLog.h"

#include <cstring>

namespace KERendVolume {

using detail::Grouped;

// Overwrites the raw bytes, so every member must stay a plain integer for which zero bytes are a
// valid start value.
void _Stats::Reset() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

std::string _Stats::Text(bool multiLine) const
{
  const char* sep = multiLine ? "\n" : ", ";
  auto g = [](uint64_t v) { return Grouped(int64_t(v)); };
  std::string s = "Roots prepare/pos_call:updated:skipped/kill=" + g(rootsPrepared) + " / " + g(rootPosCalls) + ":" +
                  g(rootsUpdated) + ":" + g(rootsSkipped) + " / " + g(rootsKilled);
  // The brackets build a std::string first; without them two char pointers would be added.
  s += sep + ("Nodes scan/withData=" + g(nodesScanned) + " / " + g(nodesScannedWithData));
  s += sep + ("Nodes alloc/alloc_fail=" + g(nodesAllocated) + " / " + g(nodesAllocFailed));
  s += sep + ("      RenderStart:Pass:End/RenderGraph/RenderNode calls=" + g(renderStartCalls) + ":" +
              g(renderPassCalls) + ":" + g(renderEndCalls) + " / " + g(renderGraphCalls) + " / " +
              g(renderNodeCalls));
  s += sep + ("      DrawNode calls=" + g(drawNodeCalls));
  s += sep + ("VResource segm_alloc/realloc/alloc_fail/search=" + g(vresourceSegmAllocs) + " / " +
              g(vresourceReallocs) + " / " + g(vresourceAllocFails) + " / " + g(vresourceSearches));
  return s;
}

void _Stats::Print(bool multiLine) const
{
  const std::string text = Text(multiLine);
  detail::Plain(multiLine ? text + "\n" : text);
  KM_REND_LOG(Debug, "{}", text);
}

} // namespace KERendVolume
