/*
 * Walks an entity's node graph and prints what it counted as indented text. CollectEntityNodeStats
 * starts a depth-0 walk at each root slot that holds a node, and AddTree enters every visited node
 * into the records before it descends. Nothing is cleared on the way, so repeated calls add up
 * until the caller resets the stats. Printing only reads the records; it sets stream attribute 12
 * for nonzero counts of out-of-range nodes and then goes back to 7.
 */
#include "kmRendNodeStats.h"
#include "kmRendKEVV.h"
#include "kmRendLog.h"
#include "kmRendNodeGraph.h"

#include "km_t/TLogStream.h"

#include <algorithm>
#include <bit>
#include <string>

namespace KERendVolume {

using detail::Grouped;

void NodeStatsRec::Add(const _RendKEVVGraphNode& node, int32_t d)
{
  const int32_t sdp = node.Sdp();
  // Clamped before narrowing: depth 200 is recorded as 127, where a plain cast would wrap to -56.
  const int8_t depth8 = int8_t(std::clamp(d, -128, 127));
  // The starting values 127 and -128 let the first node set both ends; a record without nodes
  // prints 127..-128.
  minDepth = std::min(minDepth, depth8);
  maxDepth = std::max(maxDepth, depth8);
  minSdp = std::min(minSdp, int8_t(sdp));
  maxSdp = std::max(maxSdp, int8_t(sdp));
  ++nodeC;
  const uint8_t mask = node.EmptyChildMask();
  // Counts flags whether or not the slot holds a child; the loop below counts only flags on
  // existing children. Mask 00000101 with only child 0 present adds 2 here and 1 to
  // validChildEmptyFlagC.
  emptyFlagC += uint32_t(std::popcount(mask));
  const uint32_t st = node.Status();
  if (st <= NODE_STATUS_DATA)
    ++statusC[st];
  else
    ++unknownStatusC;
  for (int i = 0; i < 8; ++i) {
    if (!node.child[i]) {
      ++nullChildObjC;
      continue;
    }
    ++validChildObjC;
    if (mask >> i & 1u) ++validChildEmptyFlagC;
  }
}

void NodeStatsRec::Print(TLogStream& out, const char* prefix) const
{
  const std::string p = prefix ? prefix : "";
  std::string t;
  t += p + "nodeC:          " + Grouped(nodeC) + "\n";
  t += p + "depthRange:     " + std::to_string(minDepth) + ".." + std::to_string(maxDepth) + "\n";
  t += p + "sdpRange:       " + std::to_string(minSdp) + ".." + std::to_string(maxSdp) + "\n";
  t += p + "emptyFlagC:     " + Grouped(emptyFlagC) + "\n";
  t += p + "nosurfFlagC:    " + Grouped(nosurfFlagC) + "\n";
  t += p + "nullChildObjC:  " + Grouped(nullChildObjC) + "\n";
  t += p + "validChildObjC: " + Grouped(validChildObjC) + "\n";
  t += p + "validChildEmptyFlagC: " + Grouped(validChildEmptyFlagC) + "\n";
  for (uint32_t s = 0; s <= NODE_STATUS_DATA; ++s)
    t += p + NodeStatusName(s, false) + " nodes: " + Grouped(statusC[s]) + "\n";
  t += p;
  out << t.c_str();
  // The prefix went out with the text above, so the attribute colours only this last line.
  out.SetAttr(unknownStatusC ? 12 : 7);
  out << ("unknown status nodes: " + Grouped(unknownStatusC) + "\n").c_str();
  out.SetAttr(7);
}

void _NodeStats::AddTree(const _RendKEVVGraphNode& node, int32_t d)
{
  // Bounds the index into depth. Deeper nodes stay out of the totals but still reach the status
  // records, so the status counts can sum to more than totals.nodeC.
  if (d < 32) {
    depth[d].Add(node, d);
    totals.Add(node, d);
  } else {
    ++outsideDepthC;
  }
  const uint32_t st = node.Status();
  (st <= NODE_STATUS_DATA ? status[st] : unknownStatus).Add(node, d);
  // The recursion ends only at null children, so the graph must be free of cycles.
  for (const _RendKEVVGraphNode* c : node.child)
    if (c) AddTree(*c, d + 1);
}

void _NodeStats::Print(TLogStream& out, bool printTotals, bool printPerDepth, bool printPerStatus,
                       const char* prefix) const
{
  const std::string p = prefix ? prefix : "", p1 = p + "  ", p2 = p1 + "  ";
  if (printTotals) {
    out << (p + "Node stats - totals:\n").c_str();
    totals.Print(out, p1.c_str());
  }
  if (printPerDepth) {
    out << (p + "Per depth stats:\n").c_str();
    for (int d = 0; d < 32; ++d) {
      if (!depth[d].nodeC) continue;
      out << (p1 + "Depth " + std::to_string(d) + ":\n").c_str();
      depth[d].Print(out, p2.c_str());
    }
    out.SetAttr(outsideDepthC ? 12 : 7);
    out << (p1 + "Nodes outside depth range: " + Grouped(outsideDepthC) + "\n").c_str();
    out.SetAttr(7);
  }
  if (printPerStatus) {
    out << (p + "Per node status stats:\n").c_str();
    for (uint32_t s = 0; s <= NODE_STATUS_DATA; ++s) {
      out << (p1 + "Status " + NodeStatusName(s, false) + ":\n").c_str();
      status[s].Print(out, p2.c_str());
    }
    out.SetAttr(unknownStatus.nodeC ? 12 : 7);
    out << (p1 + "Unknown status:\n").c_str();
    out.SetAttr(7);
    unknownStatus.Print(out, p2.c_str());
  }
}

int32_t _KEVVRenderer::CollectEntityNodeStats(int32_t entity, NodeStats& stats)
{
  const _Entity* e = GetEntity(entity);
  if (!e) return -1;
  // A box inverted on axis 0 counts as empty: nothing is walked, yet the call succeeds. Only an
  // unknown entity gives -1.
  if (e->mPreparedAabb.min[0] > e->mPreparedAabb.max[0]) return 0;
  for (const _RootSlot& slot : e->mRoots)
    if (slot.node) stats.AddTree(*static_cast<const _RendKEVVGraphNode*>(slot.node), 0);
  return 0;
}

} // namespace KERendVolume
