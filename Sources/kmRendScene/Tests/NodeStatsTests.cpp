// Node statistics of a node graph and their legacy-stream printout.
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendNodeStats.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KERendVolume;

namespace {

// Packs the status into the low bits and the sdp from bit 9 up: status 8 with sdp 20 gives 8 + 20
// * 512 = 10248. The children start out null.
_RendKEVVGraphNode MakeNode(uint32_t status, int32_t sdp, uint8_t emptyMask)
{
  _RendKEVVGraphNode n{};
  n.flags = status | uint32_t(sdp) << 9;
  n.childFlags = emptyMask;
  return n;
}

std::string Printed(const NodeStatsRec& r, const char* prefix)
{
  rendtest::LogCapture log;
  r.Print(gLog, prefix);
  return log.Text();
}

} // namespace

TEST(NodeStats, RecordsCountDepthsStatusesAndChildren)
{
  // A chain of 34 nodes (depths 0..33), status 8 but for one of status 12 at depth 1;
  // the root has one more child at depth 1 with its empty bit set.
  std::vector<_RendKEVVGraphNode> chain(34);
  // The sdp runs from 20 down to 13 and starts over, which gives the minimum and maximum expected
  // below.
  for (size_t i = 0; i < chain.size(); ++i) chain[i] = MakeNode(NODE_STATUS_DATA, 20 - int32_t(i % 8), 0);
  // Replaces the four status bits only, so the node keeps its sdp.
  chain[1].flags = (chain[1].flags & ~15u) | 12u;
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i].child[0] = &chain[i + 1];
  _RendKEVVGraphNode side = MakeNode(NODE_STATUS_EMPTY, 19, 0);
  chain[0].child[3] = &side;
  chain[0].childFlags = 0x0B; // bits 0, 1, 3: children 0 and 3 present and marked
  _NodeStats stats;
  stats.AddTree(chain[0], 0);
  EXPECT_EQ(stats.totals.nodeC, 33u) << "32 chain nodes and the side node";
  EXPECT_EQ(stats.outsideDepthC, 2u);
  EXPECT_EQ(stats.totals.maxDepth, 31);
  EXPECT_EQ(stats.totals.minSdp, 13);
  EXPECT_EQ(stats.totals.maxSdp, 20);
  EXPECT_EQ(stats.totals.emptyFlagC, 3u);
  // Bit 1 is set but has no child behind it, so only bits 0 and 3 count.
  EXPECT_EQ(stats.totals.validChildEmptyFlagC, 2u);
  // Each of the 32 counted chain nodes has its successor as a child, the last one's lying outside
  // the depth range; the side node makes 33. The other slots of the 33 counted nodes are null.
  EXPECT_EQ(stats.totals.validChildObjC, 33u);
  EXPECT_EQ(stats.totals.nullChildObjC, 33u * 8 - 33);
  EXPECT_EQ(stats.totals.unknownStatusC, 1u);
  // All 34 chain nodes except the one with status 12.
  EXPECT_EQ(stats.status[NODE_STATUS_DATA].nodeC, 33u) << "deeper nodes still count by status";
  EXPECT_EQ(stats.unknownStatus.nodeC, 1u);
  EXPECT_EQ(stats.depth[1].nodeC, 2u);
  EXPECT_EQ(stats.totals.nosurfFlagC, 0u);

  _KEVVRenderer r;
  // The new renderer has no entities, so index 5 must be refused.
  EXPECT_EQ(r.CollectEntityNodeStats(5, stats), -1);
}

TEST(NodeStats, PrintTexts)
{
  NodeStatsRec rec;
  const std::string fresh = Printed(rec, nullptr);
  // The ranges start inverted, at the ends of a signed byte, so that the first node added sets
  // both limits.
  EXPECT_EQ(fresh.substr(0, fresh.find("NODE_STATUS_NEW")),
            "nodeC:          0\ndepthRange:     127..-128\nsdpRange:       127..-128\nemptyFlagC:     0\n"
            "nosurfFlagC:    0\nnullChildObjC:  0\nvalidChildObjC: 0\nvalidChildEmptyFlagC: 0\n");
  rec.nodeC = 1234567;
  rec.statusC[8] = 2000;
  const std::string t = Printed(rec, "  ");
  EXPECT_NE(t.find("  nodeC:          1,234,567\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  NODE_STATUS_DATA nodes: 2,000\n  unknown status nodes: 0\n"), std::string::npos) << t;

  _NodeStats stats;
  _RendKEVVGraphNode n = MakeNode(NODE_STATUS_DATA, 16, 0);
  stats.AddTree(n, 0);
  rendtest::LogCapture log;
  stats.Print(gLog, true, true, true, nullptr);
  const std::string all = log.Text();
  // Position 0, not merely found: the totals must open the output.
  EXPECT_EQ(all.find("Node stats - totals:\n  nodeC:          1\n"), 0u) << all;
  EXPECT_NE(all.find("Per depth stats:\n  Depth 0:\n    nodeC:          1\n"), std::string::npos);
  EXPECT_EQ(all.find("Depth 1:"), std::string::npos) << "empty depths are left out";
  EXPECT_NE(all.find("  Nodes outside depth range: 0\nPer node status stats:\n  Status NODE_STATUS_NEW:\n"),
            std::string::npos);
  EXPECT_NE(all.find("  Unknown status:\n    nodeC:          0\n"), std::string::npos);
}
