// The render view's support routines: its statistics block cleared, its eight
// chain tables and its texture atlas released (twice, and when already empty), and
// the auxiliary record's initial values.
#include "kmRendScene/kmRendTextureAtlas.h"
#include "kmRendScene/kmRendVScene.h"

#include <gtest/gtest.h>

#include <memory>

using namespace KERendVolume;

TEST(RenderViewSupport, AuxRecordStartsWithItsFixedValues)
{
  ClientPassRecord record;
  record.logClosed[1] = true;
  _KmRendVScene::InitAuxRecord(record);
  EXPECT_EQ(record.first, 1);
  for (int32_t slot : record.slots) EXPECT_EQ(slot, -1);
  EXPECT_EQ(record.count, 40);
  EXPECT_EQ(record.scale, 2.0f);
  EXPECT_EQ(record.limit, 1500);
  EXPECT_EQ(record.width, 14);
  EXPECT_FALSE(record.logClosed[1]);
  for (const TLogStream& log : record.logs) EXPECT_EQ(log.mFlags & TLogStream::kConsoleOutput, 0u);
  // The context's own record takes the same values at construction.
  auto view = std::make_unique<_KmRendVScene>();
  EXPECT_EQ(view->clientPass.count, 40);
  EXPECT_EQ(view->clientPass.slots[31], -1);
}

TEST(RenderViewSupport, StatsAndChainTablesClearTwiceAndOnAnEmptyView)
{
  auto view = std::make_unique<_KmRendVScene>();
  view->ClearStats();
  view->ReleaseChainTables();
  view->drawStats = {3, 4, 5, 6, 7, 0.5f};
  for (DebugPrimitiveTable& t : view->debugPrimitives) ASSERT_NE(t.Add(1), nullptr);
  view->debugPrimitives[7].buckets.resize(4);
  view->ClearStats();
  EXPECT_EQ(view->drawStats.ratoms, 0u);
  EXPECT_EQ(view->drawStats.gelms, 0u);
  EXPECT_EQ(view->drawStats.chunks, 0u);
  EXPECT_EQ(view->drawStats.raVisits, 0u) << "the draw phase's visits and time too";
  EXPECT_EQ(view->drawStats.drawSeconds, 0.0f);
  for (int pass = 0; pass < 2; ++pass) {
    view->ReleaseChainTables();
    for (const DebugPrimitiveTable& t : view->debugPrimitives) EXPECT_TRUE(t.Empty());
  }
}

TEST(RenderViewSupport, AtlasTreeGoesBackToItsPool)
{
  using Node = _KETextureAtlas::_Node;
  TContOf<Node>* pool = Node::Pool();
  ASSERT_NE(pool, nullptr);
  const uint32_t before = pool->GetNumUsed();
  _KETextureAtlas atlas;
  atlas.Release(); // empty: nothing to do
  atlas.root = Node::New();
  ASSERT_NE(atlas.root, nullptr);
  // Two levels below the root: 1 + 4 + 4 nodes; child 2 of the root has none.
  for (int i : {0, 1, 3}) atlas.root->child[i] = Node::New();
  for (int i = 0; i < 4; ++i) atlas.root->child[0]->child[i] = Node::New();
  atlas.root->child[1]->child[2] = Node::New();
  EXPECT_EQ(pool->GetNumUsed(), before + 9);
  atlas.root->child[0]->ReleaseChildren();
  for (Node* c : atlas.root->child[0]->child) EXPECT_EQ(c, nullptr);
  EXPECT_EQ(pool->GetNumUsed(), before + 5);
  for (int pass = 0; pass < 2; ++pass) {
    atlas.Release();
    EXPECT_EQ(atlas.root, nullptr);
    EXPECT_EQ(pool->GetNumUsed(), before);
  }
}
