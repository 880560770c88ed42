/*
 * Covers LayerManager mainly on in-memory storage: finding layers by name, slot reuse, factory
 * failures, LODs and data types, and the rebuild of the dictionary of shared BT masks. Each test
 * starts from a manager of its own, so no layers, limits or dictionary entries carry over. Within
 * a test the steps build on one another, so moving a line can change the expected ids or counts
 * below it. Where messages matter, a LogCapture is opened before the calls and its texts are
 * compared in order.
 */
#include "BtStorage/BtMaskStore.h"
#include "Core/File/FilePath.h"
#include "Core/Tests/LogCapture.h"
#include "LayerManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace ke::database;

namespace {

std::unique_ptr<LayerManager> NewManager()
{
  auto m = LayerManager::CreateInMemory(LayerManager::kMemoryStorageVersion);
  EXPECT_NE(m, nullptr);
  return m;
}

// Ids count up from 0 on a new manager, so the callers can write the expected ids as plain numbers
// in call order.
int32_t AddNamed(LayerManager& m, const char* name)
{
  const int32_t id = int32_t(m.AddLayer());
  m.GetLayer(id)->SetName(name);
  m.GetLayer(id)->AddLod(3, 0);
  return id;
}

} // namespace

TEST(LayerManager, FindLayerIdModes)
{
  auto m = NewManager();
  AddNamed(*m, "ab b");
  AddNamed(*m, "a/b");
  AddNamed(*m, "gold mask");
  struct Case
  {
    const char* arg;
    uint32_t mode;
    int32_t expected;
  };
  // When several names match, the lowest id wins: "a" is a prefix of ids 0 and 1 and gives 0.
  // "xgold mask" is one character longer than the name it resembles, so it must not count as a
  // suffix. The word "b" gives 1, not 0: in "ab b" the first b follows an a, and the lone b after
  // it does not count. Mode 5 finds nothing, even for an exact name.
  const Case cases[] = {
    {"a/b", kMatchExact, 1},       {"a/", kMatchExact, -1},         {"gold", kMatchPrefix, 2},
    {"d m", kMatchContains, 2},    {"mask", kMatchSuffix, 2},       {"xgold mask", kMatchSuffix, -1},
    {"b", kMatchWord, 1},          {"mask", kMatchWord, 2},         {"ask", kMatchWord, -1},
    {"ab", kMatchWord, 0},         {"gold mask", 5, -1},            {"a", kMatchPrefix, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + " mode " + std::to_string(c.mode));
    EXPECT_EQ(m->FindLayerId(c.arg, c.mode), c.expected);
    EXPECT_EQ(m->FindLayer(c.arg, c.mode), c.expected < 0 ? nullptr : m->GetLayer(c.expected));
    // No layer has been removed here, so index and id are expected to be the same number.
    EXPECT_EQ(m->FindLayerIndex(c.arg, c.mode), c.expected);
  }
  EXPECT_EQ(m->FindLayerId(nullptr, kMatchExact), -1);
}

TEST(LayerManager, SlotsAndRemoval)
{
  auto m = NewManager();
  EXPECT_EQ(m->AddLayer(), 0u);
  EXPECT_EQ(m->AddLayer(), 1u);
  EXPECT_EQ(m->AddLayer(), 2u);
  // Slot 1 stays behind as a hole, so two layers span three slots and id 2 keeps its meaning.
  m->RemoveLayer(1);
  EXPECT_EQ(m->GetLayerCount(), 2u);
  EXPECT_EQ(m->GetLayerSlotCount(), 3u);
  EXPECT_EQ(m->GetLayer(1), nullptr);
  // Removing the highest id drops the empty slots before it too.
  m->RemoveLayer(2);
  EXPECT_EQ(m->GetLayerSlotCount(), 1u);
  // The freed id 1 is handed out again, so an id kept after its layer is removed can come to mean
  // another layer.
  EXPECT_EQ(m->AddLayer(), 1u);

  ke::test::LogCapture log;
  for (int32_t bad : {-1, 7, 5}) m->RemoveLayerSafe(bad);
  // The first call removes the layer just added again as id 1 and logs nothing; the second finds
  // the slot gone. Five calls therefore leave four messages.
  m->RemoveLayerSafe(1);
  m->RemoveLayerSafe(1);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Cannot remove layer: Invalid Layer ID: -1",
                                                    "Cannot remove layer: Invalid Layer ID: 7",
                                                    "Cannot remove layer: Invalid Layer ID: 5",
                                                    "Cannot remove layer: Invalid Layer ID: 1"}));
  EXPECT_EQ(m->GetLayerSafe(-1), nullptr);
  EXPECT_EQ(m->GetLayer(99), nullptr);
  m->RemoveAllLayers();
  EXPECT_EQ(m->GetLayerCount(), 0u);
  EXPECT_EQ(m->GetLayerSlotCount(), 0u);
}

TEST(LayerManager, FactoriesAndFreshState)
{
  ke::test::LogCapture log;
  EXPECT_EQ(LayerManager::CreateInMemory(12), nullptr);
  EXPECT_EQ(LayerManager::CreateTemporary(1 << 20, ke::FilePath("/nonexistent/kelvane")), nullptr);
  EXPECT_EQ(LayerManager::LoadFromFile(ke::FilePath("/tmp/none.kedb"), 1 << 20), nullptr);
  // The first refusal logs one message, the temporary file three and the load one, so the random
  // name sits in texts[1]. Its fixed part is 68 characters long, and the min keeps resize from
  // padding a shorter message with null characters.
  std::vector<std::string> texts = log.Texts();
  // The temporary name is random: its message is compared up to the name.
  if (texts.size() > 1) texts[1].resize(std::min<size_t>(texts[1].size(), 68));
  EXPECT_EQ(texts, (std::vector<std::string>{
                           "LayerManager::CreateInMemory: no in-memory storage of version 12 (only 13)",
                           "FilePath::MakeTempPath: cannot create '/nonexistent/kelvane/kelvane_",
                           "FileAccess::MakeTempPath: no temporary file in '/nonexistent/kelvane'",
                           "Failed to create storage interface for temporary file",
                           "Failed to create storage interface for /tmp/none.kedb"}));

  auto m = NewManager();
  BtMaskStore& dict = m->GetBtDictionary();
  // A new dictionary already holds the empty mask as entry 0 and the full mask as entry 1.
  // Stopping here on a wrong count keeps the loop from reading entries that are not there.
  ASSERT_EQ(dict.GetDictionaryCount(), 2u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(dict.GetMask(0)[i], 0x00);
    EXPECT_EQ(dict.GetMask(1)[i], 0xFF);
  }
  EXPECT_EQ(m->GetLoadLimit(), ~0ull);
  m->SetPreferredLoad(1234);
  EXPECT_EQ(m->GetLoadLimit(), 1234u);

  PageStats p{};
  m->GetPageStats(p);
  // NaN never compares equal, not even to itself, so the ratios need isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(p.hitRatio));
  EXPECT_TRUE(std::isnan(p.missRatio));
  uint64_t stats[13];
  m->GetStorageStats(stats);
  // Two dictionary masks of 64 bytes each make 128.
  EXPECT_EQ(stats[12], 128u);
}

TEST(LayerManager, LayersLodsAndDataTypes)
{
  auto m = NewManager();
  ILayer* layer = m->GetLayer(int32_t(m->AddLayer()));
  EXPECT_EQ(layer->GetName(), " ");
  EXPECT_TRUE(layer->IsEmpty()); // no LODs
  EXPECT_EQ(layer->GetLod(0), nullptr);

  struct TypeCase
  {
    uint32_t code;
    uint32_t exponent;
  };
  const TypeCase types[] = {{26, 0}, {11, 1}, {110, 2}, {40, 3}, {22, 4}, {15, 5}, {16, 6}, {120, 7}, {99, 7}};
  for (const TypeCase& t : types) {
    layer->SetDataType(t.code, true);
    EXPECT_EQ(layer->GetAttribBitExponent(), t.exponent) << t.code;
  }
  // With false the exponent is left alone: 7 is what code 99, the last row of the table, set
  // before.
  layer->SetDataType(10, false);
  EXPECT_EQ(layer->GetAttribBitExponent(), 7u);
  EXPECT_EQ(layer->GetDataType(), 10u);
  {
    ke::test::LogCapture log;
    EXPECT_FALSE(layer->SetAttribBitExponent(10));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Layer::SetAttribBitExponent: element exponent 10 out of range (0..9)"});
  }
  EXPECT_TRUE(layer->SetAttribBitExponent(9));
  layer->SetAttribBitExponent(0);

  EXPECT_EQ(layer->AddLod(3, 0), 0u);
  // The return value is not the new level: it is 0 for the second and the third LOD alike.
  EXPECT_EQ(layer->AddNextLod(), 0u);
  EXPECT_EQ(layer->AddNextLod(), 0u);
  // The level comes first and the layer id second. Each level adds one to the edge exponent, so
  // level 2 has 3 + 2 = 5 and an edge of 1 << 5 = 32.
  LayerLod* lod2 = m->GetLayerLod(2, 0);
  ASSERT_NE(lod2, nullptr);
  EXPECT_EQ(lod2->GetLevel(), 2u);
  EXPECT_EQ(lod2->GetBtEdgeExponent(), 5u);
  EXPECT_EQ(lod2->GetBtEdge(), 32u);
  EXPECT_TRUE(layer->IsEmpty());

  BtHandle h;
  layer->GetBtForWrite(h, 1, {0, 0, 0});
  h.GetMaskForWrite()[0] = 1;
  EXPECT_FALSE(layer->IsEmpty());
  EXPECT_EQ(m->GetLayerLod(1, 0)->Clear(), 1u);
  EXPECT_TRUE(layer->IsEmpty());
}

TEST(LayerManager, RebuildDictionaryKeepsEveryMask)
{
  auto m = NewManager();
  const int32_t id = AddNamed(*m, "colour");
  ILayer* layer = m->GetLayer(id);
  BtMask common;
  common.fill(0x3C);
  BtMask rare;
  rare.fill(0x01);
  {
    BtHandle h;
    layer->GetBtForWrite(h, 0, {0, 0, 0});
    // BTs 0 to 4 of the row get the common mask and BT 5 the rare one; with the full BT at y = 1
    // that makes seven.
    for (int32_t x = 0; x < 6; ++x) {
      h.MoveTo({x, 0, 0});
      std::memcpy(h.GetMaskForWrite(), (x < 5 ? common : rare).data(), 64);
    }
    h.MoveTo({0, 1, 0});
    std::memset(h.GetMaskForWrite(), 0xFF, 64);
  }
  m->RebuildBtDictionary();
  BtMaskStore& dict = m->GetBtDictionary();
  // Entries 0 and 1 are built in, so the repeated mask becomes entry 2. The rare mask occurs once
  // and stays with its own BT.
  ASSERT_EQ(dict.GetDictionaryCount(), 3u);
  EXPECT_EQ(dict.FindInDictionary(common.data()), 2u);
  EXPECT_EQ(layer->GetSharedBtCount(0), 6u); // five common and the full one
  EXPECT_EQ(layer->GetBtCount(0), 7u);
  ReadBtHandle r;
  layer->GetBt(r, 0, {5, 0, 0});
  EXPECT_FALSE(r.IsMaskShared());
  EXPECT_EQ(std::memcmp(r.GetMask(), rare.data(), 64), 0);
  r.MoveTo({2, 0, 0});
  // For a shared mask the state word is the dictionary index, here the entry that the five common
  // BTs refer to.
  EXPECT_EQ(r.GetStateWord(), 2u);
  EXPECT_EQ(dict.GetRefCount(2), 5u);

  uint64_t stats[13];
  m->GetStorageStats(stats);
  EXPECT_EQ(stats[12], 3u * 64);
}
