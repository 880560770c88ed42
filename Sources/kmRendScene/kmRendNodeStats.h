// Node statistics of one entity's node graph (totals, per depth, per node status),
// gathered by _KEVVRenderer::CollectEntityNodeStats and written to a legacy text log
// stream. Diagnostics only: nothing here changes the renderer.
#pragma once

#include <cstdint>

class TLogStream;

namespace KERendVolume {

struct _RendKEVVGraphNode;

struct NodeStatsRec
{
  int8_t minDepth = 127, maxDepth = -128;
  int8_t minSdp = 127, maxSdp = -128;
  uint32_t nodeC = 0;
  uint32_t emptyFlagC = 0;
  uint32_t nosurfFlagC = 0; // printed; adding a node leaves it
  uint32_t statusC[9] = {};
  uint32_t unknownStatusC = 0;
  uint32_t nullChildObjC = 0;
  uint32_t validChildObjC = 0;
  uint32_t validChildEmptyFlagC = 0;

  void Add(const _RendKEVVGraphNode& node, int32_t depth);
  void Print(TLogStream& out, const char* prefix) const;
};

// 32 per-depth records, the totals, 9 per-status records, the unknown-status record,
// and the nodes at depth 32 or more.
struct _NodeStats
{
  NodeStatsRec depth[32];
  NodeStatsRec totals;
  NodeStatsRec status[9];
  NodeStatsRec unknownStatus;
  uint32_t outsideDepthC = 0;

  void Reset() { *this = _NodeStats(); }
  // The node and, recursively, its children one depth further.
  void AddTree(const _RendKEVVGraphNode& node, int32_t depth);
  // prefix null: "".
  void Print(TLogStream& out, bool printTotals, bool printPerDepth, bool printPerStatus, const char* prefix) const;
};

} // namespace KERendVolume
