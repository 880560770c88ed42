/*
 * Exercises the renderer's node graph through its own entry points. A fixture builds one source
 * and one entity with a grid of 512 root nodes; the tests then hang children below a root, give
 * them camera records and take subtrees away again. A node's camera mask, its records in the
 * per-camera tables and priority lists, and the entity's node count have to agree, so they are
 * checked side by side. Order matters: a root gets its cameras from activeClientMask before a
 * child can take one, and a node freed without disposal waits in freedNodes. Status names,
 * statistics text and pool names are tested without the fixture.
 */
#include "kmRendScene/kmRendKEVV.h"

#include "kmRendScene/kmRendQuadBuffer.h"
#include "km_t/TCont.h"
#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

using Node = _RendKEVVGraphNode;

class NodeGraphTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    r = std::make_unique<_KEVVRenderer>();
    r->rootSdpMax = 16;
    source = r->AllocSource();
    // mSDP -3..2: nodeSdpMin 10, nodeSdpMax 15.
    r->SetSource(source, 3, nullptr, (uint64_t(2) << 32) | uint32_t(-3), 0, KmAabbI::Empty());
    // Roots of sdp 16 lie one above the nodeSdpMax of 15, which is why they come out as supernodes
    // while their children do not.
    entity = r->CreateEntity(source, 16);
    e = r->GetEntity(entity);
    // The placeholders of the prepared grid wait for the load phase's return.
    EXPECT_EQ(r->nodeMan.freedNodes.size(), 512u);
    // Emptying the queue here lets later checks expect freedNodes to be empty or to hold just the
    // node they freed themselves.
    r->FreeFreedNodes();
  }

  // The count shares mFlags with other bits, so it has to be masked out before it is compared.
  uint32_t NodeCount() const { return e->mFlags & _Entity::kNodeCountMask; }
  Node* Root(int slot = 0) const { return static_cast<Node*>(e->mRoots[slot].node); }
  // A child of parent at octant i, with the voxel-database verdict mask.
  Node* Child(Node* parent, int i, uint8_t grandchildren = 0, uint64_t cameras = 0)
  {
    // Bit 0 of i picks the upper half in x, bit 1 in y, bit 2 in z. Below a parent of sdp 16 half
    // is 1 << 15 = 32768, so octant 3 lies 32768 further in x and y and keeps the parent's z.
    const int32_t half = 1 << (parent->Sdp() - 1);
    const int32_t pos[3] = {parent->x + (i & 1) * half, parent->y + ((i >> 1) & 1) * half, parent->z + (i >> 2) * half};
    const int32_t range[2] = {-1, -1};
    // Zero means the child was made. Any other result, such as an exhausted pool, becomes null
    // here, so callers can test the pointer alone.
    if (r->_CreateChildNode(*e, r->GetSource(source), parent, i, pos, -1, -1, range, cameras, grandchildren) != 0)
      return nullptr;
    return parent->child[i];
  }

  std::unique_ptr<_KEVVRenderer> r;
  int32_t source = -1, entity = -1;
  // Borrowed from the renderer, so it must not be used once RemoveEntity has run.
  _Entity* e = nullptr;
};

TEST(NodeStatus, Names)
{
  // The short form is an abbreviation of its own, not just the long name without its prefix:
  // INVALIDATED becomes INV. The value 9 has no name and must give the same text in both forms.
  const struct
  {
    uint32_t status;
    const char* longName;
    const char* shortName;
  } cases[] = {{NODE_STATUS_NEW, "NODE_STATUS_NEW", "NEW"},
               {NODE_STATUS_INVALIDATED, "NODE_STATUS_INVALIDATED", "INV"},
               {NODE_STATUS_SUPERNODE, "NODE_STATUS_SUPERNODE", "SUPER"},
               {NODE_STATUS_NON_TERM_DATA, "NODE_STATUS_NON_TERM_DATA", "NON-TERMDT"},
               {NODE_STATUS_DATA, "NODE_STATUS_DATA", "DATA"},
               {9, "unknown", "unknown"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(NodeStatusName(c.status, false), c.longName);
    EXPECT_STREQ(NodeStatusName(c.status, true), c.shortName);
  }
}

TEST_F(NodeGraphTest, AllocationAndTheRootGridOfANewEntity)
{
  EXPECT_EQ(NodeCount(), 512u) << "every slot of the grid holds a root";
  const Node* root = Root();
  EXPECT_EQ(root->Status(), NODE_STATUS_SUPERNODE);
  EXPECT_EQ(root->Sdp(), 16);
  EXPECT_EQ(root->Depth(), 0u);
  EXPECT_EQ(root->entityId, entity);
  EXPECT_EQ(r->stats.nodesAllocated, 1024u) << "the placeholders, then the placed roots";
  EXPECT_EQ(r->stats.rootsPrepared, 1u);

  Node* n = r->_AllocNode();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->entityId, -1);
  // A node straight from the pool has -2 here, whereas a child placed in the tree has -1, as the
  // next test checks.
  EXPECT_EQ(n->vramResource, -2);
  EXPECT_EQ(n->timelineIdx, -2);
  EXPECT_EQ(n->stateBegin, -1);
  EXPECT_EQ(n->index, -1);
  EXPECT_EQ(n->Priority(), 255u);
  EXPECT_EQ(n->RawPriority(), 255u);
  EXPECT_EQ(n->Status(), NODE_STATUS_NEW);
  EXPECT_EQ(n->id, 1024u) << "ids run on from the grid's";
  Node* parentless = n;

  // Exhausted pool: null, counted, and a child is simply not made.
  r->nodeMan.nodeLimit = r->nodeMan.liveNodes;
  EXPECT_EQ(r->_AllocNode(), nullptr);
  // Read before the failing Child call below, so that the count covers the direct request alone.
  EXPECT_EQ(r->stats.nodesAllocFailed, 1u);
  EXPECT_EQ(Child(Root(), 0), nullptr);
  EXPECT_EQ(Root()->child[0], nullptr);
  r->nodeMan.nodeLimit = -1;
  // Cleanup lowers the count of the entity that entityId names. The stray node therefore borrows
  // this entity's id, and 512 becomes 511.
  parentless->entityId = entity;
  r->_CleanupNode(parentless, true, true, -1);
  EXPECT_EQ(NodeCount(), 511u) << "the stray node was never counted; freeing it takes one off";
}

TEST_F(NodeGraphTest, ChildStatusesAndEmptyMasks)
{
  Node* root = Root();
  // With the root at the origin a child's position is simply its octant offset.
  root->x = root->y = root->z = 0;
  Node* s15 = Child(root, 3);
  ASSERT_NE(s15, nullptr);
  EXPECT_EQ(s15->Sdp(), 15);
  EXPECT_EQ(s15->Depth(), 1u);
  EXPECT_EQ(s15->parent, root);
  EXPECT_EQ(s15->x, 1 << 15);
  EXPECT_EQ(s15->IndexInParent(), 3);
  EXPECT_EQ(s15->Status(), NODE_STATUS_INVALIDATED) << "sdp 15 is not above nodeSdpMax";
  EXPECT_EQ(s15->vramResource, -1);

  // The database verdict becomes the child's empty-child mask.
  Node* s14 = Child(s15, 0, 0x5A);
  EXPECT_EQ(s14->EmptyChildMask(), 0x5A);
  // At or below nodeSdpMin a node gets every bit, so it never has children.
  Node* s13 = Child(s14, 0);
  Node* s12 = Child(s13, 0);
  Node* s11 = Child(s12, 0);
  Node* s10 = Child(s11, 1);
  // The mask passed for both nodes is 0. At sdp 11 it is kept, since 11 is above the nodeSdpMin of
  // 10; one level down, at sdp 10, it turns into 255.
  EXPECT_EQ(s11->EmptyChildMask(), 0);
  EXPECT_EQ(s10->EmptyChildMask(), 255);

  // A no-surface mark makes the node count as loaded with nothing to draw.
  _Source* src = r->GetSource(source);
  // The key must match the child made below: octant 4 has only bit 2 set, so the child lies 1 <<
  // 10 above s11 in z and has sdp 10. The mark has to be in the table before the child is created,
  // because its status is read straight afterwards.
  _RAtomPos key(uint32_t(entity), s11->x, s11->y, s11->z + (1 << 10), 10, _KEVVRenderer::kDbUserWord);
  src->noSurfaceMarks.Setup(8, true, true, 0.8f, 0.3f);
  src->noSurfaceMarks.Resize(8);
  src->noSurfaceMarks.InsertHead(key);
  Node* marked = Child(s11, 4);
  EXPECT_EQ(marked->Status(), NODE_STATUS_TERM_DATA);
  // Octant 2 of s12 lies 1 << 11 further in y and has sdp 11. That is still above nodeSdpMin, so
  // the marked node becomes DATA, not TERM_DATA as at sdp 10.
  _RAtomPos deeper(uint32_t(entity), s12->x, s12->y + (1 << 11), s12->z, 11, _KEVVRenderer::kDbUserWord);
  src->noSurfaceMarks.InsertHead(deeper);
  EXPECT_EQ(Child(s12, 2)->Status(), NODE_STATUS_DATA);
  // Six nodes from s15 down to s10, plus the two marked ones.
  EXPECT_EQ(NodeCount(), 512u + 8);
}

TEST_F(NodeGraphTest, CameraRecordsAndRequests)
{
  _NodeMan& man = r->nodeMan;
  Node* root = Root();
  Node* n = Child(root, 0);
  EXPECT_EQ(man.AddNodeCameraRecord(n, 5, 255, 0), -1) << "priority 255 is no list";
  EXPECT_EQ(man.GetNodeCameraRecord(n, 5), nullptr);

  // The camera's table: the last removal frees the buckets, the next
  // insertion grows them to 32.
  NodeCameraRecordHashTable& table = man.tables[5];
  EXPECT_EQ(table.bucketCount, 0u);
  ASSERT_EQ(man.AddNodeCameraRecord(n, 5, 40, 41), 0);
  EXPECT_EQ(table.bucketCount, 32u);
  NodeCameraRecord* rec = man.GetNodeCameraRecord(n, 5);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->List(), 40u);
  EXPECT_EQ(rec->RawPriority(), 41u);
  // One record is linked both into camera 5's table and into list 40, so removing it has to undo
  // both.
  EXPECT_EQ(man.lists[40].head, rec);
  man.RemoveNodeCameraRecord(rec);
  EXPECT_EQ(table.bucketCount, 0u);
  EXPECT_EQ(man.lists[40].count, 0u);

  // Requests. A camera the parent lacks cannot enter the child.
  r->activeClientMask = 1;
  // Gives the root camera 0 but not camera 1. That is why the first request below leaves the
  // child's mask at 0 and the second one gets in.
  r->_SyncNodeCameraMask(root);
  r->_SetNodeCameraRequest(n, 1, 0, 50, 50);
  EXPECT_EQ(n->belongsToCamMask, 0u);
  r->_SetNodeCameraRequest(n, 0, 1, 50, 60);
  EXPECT_EQ(n->belongsToCamMask, 1u);
  rec = man.GetNodeCameraRecord(n, 0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->List(), 50u);
  Node* other = Child(root, 1);
  r->_SetNodeCameraRequest(other, 0, 0, 50, 50);
  EXPECT_EQ(man.lists[50].head, man.GetNodeCameraRecord(other, 0)) << "new records go to the head";

  const uint64_t changes = r->stats.priorityChanges;
  r->_SetNodeCameraRequest(n, 0, 0, 50, 77);
  EXPECT_EQ(rec->List(), 50u);
  EXPECT_EQ(rec->RawPriority(), 77u);
  EXPECT_EQ(r->stats.priorityChanges, changes) << "a raw priority alone keeps the record in its list";
  r->_SetNodeCameraRequest(n, 0, 0, 20, 20);
  EXPECT_EQ(rec->List(), 20u);
  EXPECT_EQ(man.lists[20].head, rec);
  // The record of n has moved to list 20, which leaves only the one of other in list 50.
  EXPECT_EQ(man.lists[50].count, 1u);
  EXPECT_EQ(r->stats.priorityChanges, changes + 1);

  // Collapse drops the camera; a second collapse changes nothing.
  r->_SetNodeCameraRequest(n, 0, 2, 20, 20);
  EXPECT_EQ(n->belongsToCamMask, 0u);
  EXPECT_EQ(man.GetNodeCameraRecord(n, 0), nullptr);
  r->_SetNodeCameraRequest(n, 0, 2, 20, 20);
  EXPECT_EQ(n->belongsToCamMask, 0u);

  // A root keeps the priority of its first record.
  r->activeClientMask = 0b101;
  r->_SyncNodeCameraMask(root);
  EXPECT_EQ(root->belongsToCamMask, 0b101u);
  // Syncing the mask also creates the record for the newly added camera 2, and puts it in list 0.
  ASSERT_NE(man.GetNodeCameraRecord(root, 2), nullptr);
  EXPECT_EQ(man.GetNodeCameraRecord(root, 2)->List(), 0u);
  r->_SetNodeCameraRequest(root, 2, 0, 90, 90);
  EXPECT_EQ(man.GetNodeCameraRecord(root, 2)->List(), 0u);
}

TEST_F(NodeGraphTest, RestrictingCamerasClearsTheSubtree)
{
  r->activeClientMask = 0b11;
  Node* root = Root();
  r->_SyncNodeCameraMask(root);
  Node* a = Child(root, 0);
  Node* b = Child(a, 7);
  // Parent before child: b can take a camera only once a has it.
  for (Node* n : {a, b}) {
    r->_SetNodeCameraRequest(n, 0, 0, 30, 30);
    r->_SetNodeCameraRequest(n, 1, 0, 30, 30);
    // Camera 1 alone is set, so that restricting to camera 0 has something to clear: 0b10 & 0b01 =
    // 0 for streamedToMask.
    n->refineMask = n->coarseMask = n->outsideMask = n->streamedToMask = 0b10;
  }
  r->_RestrictNodeCameras(root, 0b01);
  EXPECT_EQ(b->belongsToCamMask, 0b01u);
  EXPECT_EQ(r->nodeMan.GetNodeCameraRecord(b, 1), nullptr);
  EXPECT_NE(r->nodeMan.GetNodeCameraRecord(b, 0), nullptr);
  EXPECT_EQ(b->streamedToMask, 0u);
  EXPECT_EQ(b->visitFlags & Node::kVisitRefine, 0u);

  r->_RestrictNodeCameras(root, 0);
  for (Node* n : {root, a, b}) {
    EXPECT_EQ(n->belongsToCamMask, 0u);
    EXPECT_EQ(r->nodeMan.GetNodeCameraRecord(n, 0), nullptr);
    // These two flags say that the coarse or outside mask covers the node's whole camera mask.
    // With no cameras left 0 equals 0, so both come out set.
    EXPECT_EQ(n->visitFlags & (Node::kVisitCoarse | Node::kVisitOutside), Node::kVisitCoarse | Node::kVisitOutside)
        << "empty masks equal the empty mask";
  }
}

TEST_F(NodeGraphTest, CollapseAndCleanupReturnSubtrees)
{
  r->activeClientMask = 1;
  Node* root = Root();
  r->_SyncNodeCameraMask(root);
  Node* top = Child(root, 0);
  // A child of sdp 15 starts as INVALIDATED, and the cleanup action leaves nodes without data
  // alone. The status is raised so that the collapse has work to do.
  top->SetStatusBits(NODE_STATUS_DATA);
  // Three children, one with a grandchild.
  Node* c0 = Child(top, 0);
  Child(top, 2);
  Child(top, 5);
  Node* g = Child(c0, 1);
  // From the top down again, since each node needs its parent to have camera 0 first.
  for (Node* n : {top, c0, g}) r->_SetNodeCameraRequest(n, 0, 0, 10, 10);
  ASSERT_NE(r->nodeMan.GetNodeCameraRecord(g, 0), nullptr);
  EXPECT_EQ(NodeCount(), 512u + 5);
  const int64_t live = r->nodeMan.liveNodes;
  // The collapse warning is written once per process, so its own process shows it written to
  // the log stream, and once for two collapses; the child's exit code is the count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child process starts the program afresh and runs this test up to
  // here, so a warning already written by an earlier test cannot spoil the count. The collapse
  // touches the child's memory only: here top still has its data and its subtree for the checks
  // below.
  EXPECT_EXIT(
    {
      LogCapture own;
      r->_HandleCleanupAction(top);
      r->_HandleCleanupAction(top);
      std::_Exit(int(own.Count(
        "Warn: _KEVVRenderer::_HandleCleanupAction: The following \"NODE_STATUS_**_DATA\" test is not sufficient "
        "because some node could have KEVV data in a coder loaded while still not uploaded to VRAM - such coder data "
        "may need to be invalidated as well if invalidation is triggered!\n")));
    },
    ::testing::ExitedWithCode(1), "");
  LogCapture log;
  kmtest::ProcessLogCapture logger;
  r->_HandleCleanupAction(top);
  EXPECT_EQ(top->Status(), NODE_STATUS_INVALIDATED);
  for (Node* c : top->child) EXPECT_EQ(c, nullptr);
  EXPECT_EQ(NodeCount(), 512u + 1) << "the subtrees leave the count";
  // Four nodes go: the three children and g. The node top itself stays.
  EXPECT_EQ(r->nodeMan.liveNodes, live - 4) << "and go straight back to the pool";
  EXPECT_TRUE(r->nodeMan.freedNodes.empty());
  EXPECT_EQ(r->nodeMan.tables[0].count, 2u) << "only root 0 and top keep records";
  r->_HandleCleanupAction(top);
  EXPECT_EQ(top->Status(), NODE_STATUS_INVALIDATED) << "a node without data is left alone";

  // Cleanup without free keeps the node in the tree, without records.
  Node* d = Child(top, 6);
  r->_SetNodeCameraRequest(d, 0, 0, 10, 10);
  r->_CleanupNode(d, false, false, -1);
  EXPECT_EQ(top->child[6], d);
  EXPECT_EQ(d->belongsToCamMask, 0u);
  EXPECT_EQ(r->nodeMan.GetNodeCameraRecord(d, 0), nullptr);
  // With free but not disposeNow it waits as FREED for the load phase.
  r->_CleanupNode(d, true, false, -1);
  EXPECT_EQ(top->child[6], nullptr);
  EXPECT_EQ(d->Status(), NODE_STATUS_FREED);
  ASSERT_EQ(r->nodeMan.freedNodes.size(), 1u);
  r->LoadRenderData(nullptr);
  EXPECT_TRUE(r->nodeMan.freedNodes.empty());
  EXPECT_EQ(log.Count("discrepancy"), 0u);

  // A record the mask does not know of is reported (at most every 3 s) and
  // still removed, so that no record outlives its node.
  Node* lost = Child(top, 7);
  // This goes past the node's camera mask, where bit 9 stays clear. A cleanup that followed the
  // mask alone would miss the record and leave table 9 and list 5 pointing at a freed node.
  r->nodeMan.AddNodeCameraRecord(lost, 9, 5, 5);
  r->_CleanupNode(lost, true, true, -1);
  EXPECT_EQ(r->nodeMan.tables[9].count, 0u);
  EXPECT_EQ(r->nodeMan.lists[5].count, 0u);
}

TEST_F(NodeGraphTest, ReleasingTheRootsEmptiesTheGrid)
{
  // A child and a grandchild below one root show that the release reaches whole subtrees and not
  // just the roots.
  Child(Child(Root(7), 1), 2);
  const uint64_t kills = r->stats.rootsKilled;
  r->RemoveEntity(entity);
  EXPECT_EQ(r->nodeMan.liveNodes, 0);
  // The release of the grid counts once, not once for each of its 512 roots.
  EXPECT_EQ(r->stats.rootsKilled, kills + 1);
  EXPECT_EQ(r->nodeMan.tables[0].count, 0u);
}

TEST(RendererStats, PrintForms)
{
  _Stats s;
  EXPECT_EQ(s.Text(false), "Roots prepare/pos_call:updated:skipped/kill=0 / 0:0:0 / 0, Nodes scan/withData=0 / 0, "
                           "Nodes alloc/alloc_fail=0 / 0,       RenderStart:Pass:End/RenderGraph/RenderNode "
                           "calls=0:0:0 / 0 / 0,       DrawNode calls=0, VResource "
                           "segm_alloc/realloc/alloc_fail/search=0 / 0 / 0 / 0");
  // Chosen to show the digit grouping: values from a thousand up get commas, 999 does not.
  s.rootsPrepared = 1234567;
  s.nodesScanned = 1000;
  s.drawNodeCalls = 999;
  s.vresourceSearches = 42;
  s.renderPassCalls = 5;
  const std::string multi = s.Text(true);
  // Same text as the single line, with each ", " between groups replaced by a line end. The six
  // leading blanks of the two indented groups are there in both forms.
  EXPECT_EQ(multi, "Roots prepare/pos_call:updated:skipped/kill=1,234,567 / 0:0:0 / 0\n"
                   "Nodes scan/withData=1,000 / 0\n"
                   "Nodes alloc/alloc_fail=0 / 0\n"
                   "      RenderStart:Pass:End/RenderGraph/RenderNode calls=0:5:0 / 0 / 0\n"
                   "      DrawNode calls=999\n"
                   "VResource segm_alloc/realloc/alloc_fail/search=0 / 0 / 0 / 42");
  LogCapture log;
  s.Print(true);
  EXPECT_EQ(log.Text(), multi + "\n");
  log.Clear();
  s.Print(false);
  EXPECT_EQ(log.Text(), s.Text(false)) << "the single line ends without a line end";
  s.Reset();
  EXPECT_EQ(s.rootsPrepared, 0u);
}

} // namespace

// Pool names are set apart from the C++ type names, as the three strings differ from the types
// they stand for. Comparing the text keeps a rename of a type from silently changing the pool
// lines.
TEST(NodePools, NodesAndTransformCopiesAreNamedInTheirPoolLines)
{
  EXPECT_STREQ(TCont::Instance<_RendKEVVGraphNode>()->mName, "RendKEVVGraphNode");
  EXPECT_STREQ(TCont::Instance<_RAtomTransfRec>()->mName, "_RAtomExtendedInfo::TransfRec");
  EXPECT_STREQ(TCont::Instance<_Entity>()->mName, "_KEVVRenderer::Entity");
}
