/*
 * Runs the loader agent, which turns a head's layers into a flat entry list plus groups that refer
 * to runs of those entries. InitCollection empties the collection and copies the head's state;
 * _LoadCollectionLayers then appends entries in a fixed order, taking a layer from its slot or
 * finding it by name. A group holds its first entry, a span and a bit mask, so the tests read
 * groups back through Entries. InitCollection has to run before every load, as the Source fixture
 * does in Load.
 */
#include "TestSupport.h"
#include "kmVolumeAgentRCollection.h"

#include "Database/Private/VoxelMaterials.h"

using namespace gvtest;
using KEPlotterAgent::_RendCollectionLoaderAgent;

namespace {

// Holds the head, the collection and the agent together. The agent keeps pointers to the other two
// members, so a Source has to stay where it was constructed and must not be copied or moved.
struct Source
{
  Collection c{0};
  _RendCollection collection;
  _RendCollectionLoaderAgent agent;

  // Layers for the given plotter layer numbers, named as the head names them.
  explicit Source(const std::vector<int32_t>& slots, bool bindSlots = true)
  {
    for (int32_t k : slots) {
      const int32_t id = c.head->CreateLayer(c.head->GetSlotName(k).c_str(), 0, 1, 1, 4, 1);
      // With bindSlots false the layers exist in the manager but no slot refers to them, so only a
      // lookup by name can find them.
      if (bindSlots) c.head->mSlots[k] = id;
    }
    agent.mHead = c.head.get();
    agent.mCollection = &collection;
    agent.mCallerValue[0] = 5, agent.mCallerValue[1] = 6;
  }
  void Load(uint32_t byName = 0)
  {
    for (uint32_t& s : agent.mSwitch) s = 1;
    agent.mByName = byName;
    // Resetting first sets the entry count back to 0, so a second Load on the same Source starts
    // from an empty list.
    agent.InitCollection();
    agent._LoadCollectionLayers();
  }
  std::vector<int32_t> Entries(int group) const
  {
    std::vector<int32_t> out;
    const _RendCollection::Group& g = collection.groups[group];
    // Bits are indexed by the entry number modulo 32, not by the offset from first, and an empty
    // group has first = -1. Entry 5 is therefore bit 5, whatever entry the group starts at.
    for (int32_t i = g.first; g.first >= 0 && i < g.first + g.span; ++i)
      if (g.mask >> (i % 32) & 1) out.push_back(i);
    return out;
  }
  std::string NameOf(int32_t entry) const
  {
    const ILayer* l = collection.entries[entry].layer;
    return l ? l->GetName() : "(null)";
  }
};

// These 18 numbers give 16 entries in a load by slot. The other two layers, color8 and color2,
// appear only when colours are looked up by name.
const int32_t kAll[] = {0, 2, 3, 4, 5, 6, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22, 31, 34};

} // namespace

TEST(RendCollectionLoader, InitResetsAndKeepsTheCallerValues)
{
  Source s({0});
  s.c.head->mCurrentLevel = 3;
  // Leftover values are planted so that the reset can be seen to clear both the count and the
  // group.
  s.collection.entryCount = 9;
  s.collection.groups[4] = {2, 2, 3};
  s.agent.InitCollection();
  for (const _RendCollection::Group& g : s.collection.groups) {
    EXPECT_EQ(g.first, -1);
    EXPECT_EQ(g.span, 0);
    EXPECT_EQ(g.mask, 0u);
  }
  EXPECT_EQ(s.collection.entryCount, 0u);
  EXPECT_EQ(s.collection.layerManager, s.c.manager.get());
  EXPECT_EQ(s.collection.atlasGraph, &s.c.head->mAtlasGraph);
  EXPECT_EQ(s.collection.currentLevel, 3);
  EXPECT_EQ(s.collection.minusOne, -1);
  // The sum of the two caller values set by the fixture, 5 + 6.
  EXPECT_EQ(s.collection.callerSum, 11);
}

TEST(RendCollectionLoader, OrderGroupsAndLookups)
{
  KE_VOLUME_MAT::gBaseMatTable.InitBuiltIn();
  Source s(std::vector<int32_t>(std::begin(kAll), std::end(kAll)));
  // No "rend/ao4": the AO group still covers its entries as one run.
  s.Load();
  const std::vector<std::string> expected = {
    "surface0/volume", "surface0/rend/color32", "surface0/rend/color16", "surface0/rend/color4",
    "surface0/rend/n16", "surface0/rend/ao8", "surface0/rend/ao2", "surface0/rend/ao1",
    "surface0/metallicity4", "surface0/roughness4", "surface0/lprobeconfig", "surface0/lprobedata",
    "surface0/rend/fog", "surface0/rend/shine", "surface0/rend/shadedyn", "surface0/rend/iidyn"};
  ASSERT_EQ(s.collection.entryCount, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s.NameOf(int32_t(i)), expected[i]) << i;
  EXPECT_EQ(s.Entries(_RendCollection::GROUP_BASE), std::vector<int32_t>{0});
  EXPECT_EQ(s.Entries(_RendCollection::GROUP_COLOUR), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(s.Entries(_RendCollection::GROUP_NORMALS), std::vector<int32_t>{4});
  const _RendCollection::Group& ao = s.collection.groups[_RendCollection::GROUP_AO];
  EXPECT_EQ(ao.first, 5);
  EXPECT_EQ(ao.span, 3);
  // Entries 5, 6 and 7 set bits 5 to 7, which is 0xE0. The missing ao4 leaves no gap because only
  // layers that exist get an entry.
  EXPECT_EQ(ao.mask, 0xE0u);
  EXPECT_EQ(s.Entries(_RendCollection::GROUP_PROBES), (std::vector<int32_t>{10, 11}));
  EXPECT_EQ(s.Entries(_RendCollection::GROUP_II_DYN), std::vector<int32_t>{15});
  EXPECT_EQ(s.collection.groups[12].first, -1);
  // The precedence switch is on, but no layer carries a material's name, so the group stays empty.
  EXPECT_EQ(s.collection.groups[_RendCollection::GROUP_PRECEDENCE].first, -1);

  // By name: five colour layers, found by their names' ends.
  s.Load(_RendCollectionLoaderAgent::kByNameColour);
  EXPECT_EQ(s.Entries(_RendCollection::GROUP_COLOUR), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(s.NameOf(3), "surface0/rend/color8");
  EXPECT_EQ(s.NameOf(5), "surface0/rend/color2");

  // Switches off add nothing but the base entry.
  for (uint32_t& sw : s.agent.mSwitch) sw = 0;
  s.agent.InitCollection();
  s.agent._LoadCollectionLayers();
  EXPECT_EQ(s.collection.entryCount, 1u);
}

TEST(RendCollectionLoader, MissingAndForeignIndicesAreRefusedByTheCheckedLookup)
{
  // Slots unbound: the base entry stays with a null layer, everything else is skipped.
  Source s({0, 6, 11}, false);
  // The id is set but matches no layer, so it has to be skipped just like an unbound slot.
  s.c.head->mSlots[6] = 12345; // a stale id
  s.Load();
  ASSERT_EQ(s.collection.entryCount, 1u);
  EXPECT_EQ(s.collection.entries[0].layer, nullptr);
  EXPECT_EQ(s.Entries(_RendCollection::GROUP_BASE), std::vector<int32_t>{0});
  // By name they are found even so.
  s.Load(_RendCollectionLoaderAgent::kByNameColour | _RendCollectionLoaderAgent::kByNameNormals);
  // The base entry, color32 and n16.
  EXPECT_EQ(s.collection.entryCount, 3u);
}

TEST(RendCollectionLoader, PrecedenceLayersAndTheMissWarningCadence)
{
  KE_VOLUME_MAT::_BaseMatTable& table = KE_VOLUME_MAT::gBaseMatTable;
  table.InitBuiltIn();
  const std::vector<int32_t>& order = table.GetRenderPrecedence();
  ASSERT_GE(order.size(), 3u);
  Source s({0});
  // Every precedence material but the second has its layer.
  for (size_t i = 0; i < order.size(); ++i)
    if (i != 1) s.c.head->CreateLayer(table.GetMaterial(order[i])->name, 0, 1, 1, 4, 1);
  // With the other switches off, the precedence materials are the only source of entries besides
  // the base one.
  for (uint32_t& sw : s.agent.mSwitch) sw = 0;
  s.agent.mSwitch[_RendCollectionLoaderAgent::kPrecedenceMats] = 1;
  s.agent.InitCollection();
  LogCapture log;
  s.agent._LoadCollectionLayers();
  const std::vector<int32_t> entries = s.Entries(_RendCollection::GROUP_PRECEDENCE);
  ASSERT_EQ(entries.size(), order.size() - 1);
  const uint32_t m = uint32_t(order[2]);
  // The second material has no layer, so entries[1] belongs to order[2]. Its index is stored
  // twice, 7 bits apart; for m = 5 the word is 1310720 + 167772160 = 169082880.
  EXPECT_EQ(s.collection.entries[entries[1]].word, (m << 18) | (m << 25));
  EXPECT_EQ(s.NameOf(entries[1]), table.GetMaterial(order[2])->name);
  // One warning in any run of 991 misses: two in 1982.
  for (int i = 1; i < 1982; ++i) {
    s.agent.InitCollection();
    s.agent._LoadCollectionLayers();
  }
  const std::string text = std::string("_RendCollectionLoaderAgent::_LoadCollectionLayers: Warning: A precedence "
                                       "table mat #1 which is base mat #") +
                           std::to_string(order[1]) + " `" + table.GetMaterial(order[1])->name +
                           "` layer not found in ph 'surface0'\n";
  EXPECT_EQ(log.Count(text), 2u);
}
