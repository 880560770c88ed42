/*
 * Exercises invalidation of a box of space in the render graph, then the making and release of its
 * tables. Several tests build the same small tree, one entity with a root and a single child,
 * sweep a box over it and read back the graph's counters and the nodes' fields. The visit counter
 * is the main probe: 0 means the root was rejected, 1 that only the root was reached, 2 that the
 * child was reached too.
 */
#include "KmDemoRendGraph.h"

#include <gtest/gtest.h>

using Graph = _VRendGraphRGBA8888;
using Node = Graph::Node;

namespace {

Graph::IntBox Box(int x0, int y0, int z0, int x1, int y1, int z1)
{
  Graph::IntBox b;
  b.min = {x0, y0, z0};
  b.max = {x1, y1, z1};
  return b;
}

Node* MakeNode(uint32_t state, uint32_t levelShift, Node* parent = nullptr, int childIndex = 0)
{
  Node* n = Graph::AllocNode();
  // Replaces just the state and level shift bits, so the rest of what AllocNode left in stateLevel
  // survives. The state is not masked here and must fit kStateMask, or it would spill into other
  // fields.
  n->stateLevel = (n->stateLevel & ~(Node::kStateMask | Node::kLevelShiftMask)) | state |
                  (levelShift << Node::kLevelShiftBit);
  if (parent) {
    parent->child[childIndex] = n;
    n->parent = parent;
  }
  return n;
}

// One entity of layer set 0 with one root of box [0, 64)^3 (step 2^levelShift)
// and the root's first child.
struct OneEntity
{
  Graph graph;
  Graph::_Entity* e = Graph::AllocEntity();
  Node* root;
  Node* child;

  explicit OneEntity(uint32_t rootState = 1, uint32_t levelShift = 2)
  {
    e->source = 0;
    e->levelShift = levelShift;
    e->contentBox = Box(0, 0, 0, 64, 64, 64);
    root = MakeNode(rootState, levelShift);
    child = MakeNode(1, 1, root, 0);
    e->roots[0].box = Box(0, 0, 0, 64, 64, 64);
    e->roots[0].node = root;
    // A constructor cannot use ASSERT_TRUE, which returns a value-less result, so a failed
    // SetEntity is reported but the test goes on.
    EXPECT_TRUE(graph.SetEntity(0, e));
  }
  void Sweep(const Graph::IntBox& b, uint64_t mask = 1) { graph.InvalidateBox(b.min, b.max, mask, 3); }
};

} // namespace

TEST(DemoRendGraph, EmptyGraphSweepResetsOnlyTheMaskedPyramids)
{
  Graph g;
  for (Graph::LayerSet& s : g.mSets) {
    ASSERT_EQ(s.pyramid.Init(_KmVolumePyramid::PackRange(0, 1)), 0);
    // Non-zero seeds in both sets tell a reset pyramid from an untouched one; the mask 1 << 1
    // below selects set 1 alone.
    s.pyramid.mLevels[1].mCells[9].marker = 1;
    s.pyramid.mLevels[1].mOrigin[0] = 5;
  }
  g.InvalidateBox({0, 0, 0}, {8, 8, 8}, uint64_t(1) << 1, 3);
  EXPECT_EQ(g.mSets[0].pyramid.mLevels[1].mCells[9].marker, 1);
  EXPECT_EQ(g.mSets[0].pyramid.mLevels[1].mOrigin[0], 5);
  EXPECT_EQ(g.mSets[1].pyramid.mLevels[1].mCells[9].marker, 0);
  EXPECT_EQ(g.mSets[1].pyramid.mLevels[1].mOrigin[0], INT32_MAX);
  EXPECT_EQ(g.mSets[1].pyramid.mLevels[1].mCellsInitialised, 256u);
  EXPECT_EQ(g.mNodesVisited, 0u);
  EXPECT_FALSE(g.mSets[0].TablesMade() || g.mSets[1].TablesMade()) << "a sweep never makes the tables";
}

TEST(DemoRendGraph, NodeStatesUnderTheSweep)
{
  for (uint32_t state = 0; state <= 8; ++state) {
    SCOPED_TRACE(state);
    OneEntity t(state);
    Graph::KindTable& kind = t.graph.mKinds[3];
    // An empty free list has the head 0xFFFFFFFF. The root holds kind 3 in the low byte and slot 5
    // from bit 8, so invalidating it must push slot 5 as the new head and raise the count to 1.
    kind.slots.assign(8, 0xFFFFFFFFu);
    t.root->kindSlot = 3u | (5u << 8);
    t.root->segm = Graph::AllocSegment();
    t.Sweep(Box(8, 8, 8, 16, 16, 16));
    const bool invalidated = state == 2 || state == 4 || state == 5 || state == 6;
    EXPECT_EQ(t.root->State(), invalidated ? 1u : state);
    EXPECT_EQ(t.root->Kind(), invalidated ? Node::kNoKind : 3);
    EXPECT_EQ(kind.freeCount, invalidated ? 1u : 0u);
    EXPECT_EQ(kind.freeHead, invalidated ? 5u : 0xFFFFFFFFu);
    EXPECT_EQ(t.root->segm == nullptr, invalidated);
    EXPECT_EQ(t.graph.mNodesVisited, 2u) << "the child inside the box is visited whatever the root's state";
  }
}

TEST(DemoRendGraph, RootAndChildReach)
{
  // Root [0, 64)^3 grown by its step 4; child 0 is [0, 32)^3 grown by 2.
  struct Case
  {
    const char* name;
    Graph::IntBox box;
    uint64_t visits;
  };
  // Grown, the root spans [-4, 68) and the child [-2, 34) on each axis. Shared faces do not count:
  // a box ending at x = -2 misses the child, and one ending at -4 misses the root as well.
  const Case cases[] = {
    {"inside both", Box(1, 1, 1, 2, 2, 2), 2},
    {"in the root's margin only", Box(-4, 10, 10, -2, 12, 12), 1},
    {"in the child's margin", Box(33, 1, 1, 34, 2, 2), 2},
    {"past the child's margin", Box(35, 1, 1, 36, 2, 2), 1},
    {"touching the grown root", Box(-10, 10, 10, -4, 12, 12), 0},
    {"other collection", Box(1, 1, 1, 2, 2, 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneEntity t;
    t.Sweep(c.box, std::string(c.name) == "other collection" ? 2 : 1);
    EXPECT_EQ(t.graph.mNodesVisited, c.visits);
  }
}

TEST(DemoRendGraph, FilterAndTransform)
{
  {
    OneEntity t;
    t.e->filter = 10;
    t.e->filterBox = Box(100, 100, 100, 200, 200, 200);
    t.Sweep(Box(1, 1, 1, 2, 2, 2));
    EXPECT_EQ(t.graph.mNodesVisited, 0u) << "a root outside the filter box is skipped";
  }
  // Translated by (1000, 0, 0): the root's sphere (centre 1032, radius half
  // the grown diagonal, 62) is what the box must meet.
  struct Case
  {
    Graph::IntBox box;
    bool visited;
  };
  // The grown root is 72 wide, so half its diagonal is 36 * sqrt(3), cut to 62, and the sphere
  // ends at x = 1094. A box from 1093 meets it, one from 1095 does not; the box near the origin
  // shows that the untranslated position is not used.
  const Case cases[] = {{Box(1000, 30, 30, 1001, 31, 31), true},
                        {Box(1, 1, 1, 2, 2, 2), false},
                        {Box(1093, 32, 32, 1100, 33, 33), true},
                        {Box(1095, 32, 32, 1100, 33, 33), false}};
  for (const Case& c : cases) {
    OneEntity t;
    t.e->transform.SetMatrix(1, TMatrix4<float>(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1000, 0, 0, 1));
    t.Sweep(c.box);
    EXPECT_EQ(t.graph.mNodesVisited > 0, c.visited) << c.box.min.x;
  }
}

TEST(DemoRendGraph, BoxTouchesSphereAtTheLimit)
{
  const Graph::IntBox b = Box(0, 0, 0, 10, 10, 10);
  // Below a minimum the distance may equal the radius; above a maximum it may not.
  EXPECT_TRUE(Graph::_BoxTouchesSphere(b, {-3, 5, 5}, 3));
  EXPECT_FALSE(Graph::_BoxTouchesSphere(b, {13, 5, 5}, 3));
  EXPECT_TRUE(Graph::_BoxTouchesSphere(b, {12, 5, 5}, 3));
  // The distance from 0 down to INT32_MIN is 2^31, one more than a 32-bit int or this radius can
  // hold; wrapped arithmetic could report a touch.
  EXPECT_FALSE(Graph::_BoxTouchesSphere(b, {INT32_MIN, INT32_MIN, INT32_MIN}, INT32_MAX)) << "no overflow";
}

TEST(DemoRendGraph, TablesOnFirstUseAndRelease)
{
  OneEntity t;
  // The entity lies in set 0, so using set 1 shows that the tables are made by their accessors
  // without any entity there.
  Graph::LayerSet& s = t.graph.mSets[1];
  EXPECT_FALSE(s.TablesMade());
  ASSERT_NE(s.NodeImages(), nullptr);
  EXPECT_EQ(s.NodeImages()[65535].images[9].mPixels, nullptr);
  ASSERT_NE(s.Materials(), nullptr);
  const float want[8] = {0.2f, 0.2f, 0.2f, 0, 0, 0, 0.5f, 1.0f};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(s.Materials()[12345].v[i], want[i]);
  ASSERT_NE(s.Table(), nullptr);
  EXPECT_EQ(s.Table()[262143], 0);

  t.graph.Release();
  EXPECT_FALSE(s.TablesMade());
  EXPECT_EQ(t.graph.mEntityUsed, 0u);
  EXPECT_EQ(t.graph.mEntities[0], nullptr);
  EXPECT_EQ(t.graph.mNodesReleased, 0u) << "Release ends with Clear";
  // Released twice (the exit path after the studio's): nothing left to give back.
  t.graph.Release();
}
