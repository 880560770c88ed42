// The statistics display's per-entity cost listing and the memory estimate.
#include "kmRendScene/kmRendKEVV.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KERendVolume;

namespace {

// Gives the listing its three outcomes: id 7 exists with a name and path, id 8 exists but returns
// empty strings for both, and no other id exists.
class Objects : public LegacyObjectMover
{
public:
  bool Exists(uint32_t id) const override { return id == 7 || id == 8; }
  bool IsExternallyDriven(uint32_t) const override { return false; }
  void KmLegacyObjectSetTransform(uint32_t, const float*, uint8_t, bool) override {}
  void SetObjectFlags(uint32_t, uint32_t) override {}
  std::string ObjectName(uint32_t id) const override { return id == 7 ? "Crate" : ""; }
  std::string ObjectPath(uint32_t id) const override { return id == 7 ? "Props/Crate.vox" : ""; }
};

class EntityCostsTest : public ::testing::Test
{
protected:
  // One test calls this again halfway through. The assignment then destroys the old renderer, so
  // entity ids start from 0 again and references from Add no longer hold.
  void SetUp() override
  {
    r = std::make_unique<_KEVVRenderer>();
    source = r->AllocSource();
    // The cast to uint32_t keeps -3 in the low half. Without it the sign would extend over the
    // upper 32 bits and overwrite the 4.
    r->SetSource(source, 3, nullptr, (uint64_t(4) << 32) | uint32_t(-3), 1, KmAabbI::Empty());
  }
  // The cost goes straight into counter 0, so no scan has to run. Callers keep the returned
  // reference across later calls, which relies on entity records staying in place when another is
  // created.
  _Entity& Add(uint16_t cost)
  {
    const int32_t id = r->CreateEntity(source, 20);
    _Entity& e = *r->GetEntity(id);
    e.mScanStats[0] = cost;
    return e;
  }
  // Splits what follows the heading into lines and drops any tail without a newline. Bound
  // entities print over several lines, so one entry would come back as several; use this for
  // unbound entities only.
  std::vector<std::string> RankedLines()
  {
    std::string text;
    r->PrintEntityCosts(text);
    std::vector<std::string> lines;
    const size_t at = text.find("Highest Cost:\n");
    // 14 is the length of the heading with its newline.
    size_t p = at + 14;
    for (size_t q; (q = text.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(text.substr(p, q - p));
    return lines;
  }

  std::unique_ptr<_KEVVRenderer> r;
  int32_t source = -1;
};

TEST_F(EntityCostsTest, ListingRanksByCostWithCountersSizeAndBinding)
{
  Add(5);
  _Entity& b = Add(9);
  Add(5);
  b.mScanStats[1] = 512;
  b.mScanStats[2] = 70;
  // The count shares mFlags with flag bits, so only the masked bits are replaced. Entity #0 below
  // shows 512, the count a new entity starts with.
  b.mFlags = (b.mFlags & ~_Entity::kNodeCountMask) | 1234u | _Entity::kInvisible; // flags above the count are not printed
  // At 8192 units to the metre this prints as 1.00, 2.00 and 0.50.
  b.SetAabb({{0, 0, 0}, {8192, 16384, 4096}});
  std::string text;
  r->PrintEntityCosts(text);
  // This first list runs in slot order, 5 9 5; only the lines after the heading are ranked.
  EXPECT_EQ(text.substr(0, text.find("Highest")), "All 3 E's [us]:  5 9 5 \n");
  const std::vector<std::string> lines = RankedLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "9:  Entity #1 RN/N/N:512/70/1234 sz[m]=(1.00,2.00,0.50) <unknown data source>");
  EXPECT_EQ(lines[1], "5:  Entity #0 RN/N/N:0/0/512 <invalid AABB> <unknown data source>") << "equal costs keep slot order";
  EXPECT_EQ(lines[2].substr(0, 13), "5:  Entity #2");

  r->GetSource(source)->name = std::make_unique<std::string>("Terrain");
  EXPECT_NE(RankedLines()[0].find(" VV='Terrain'"), std::string::npos);
}

TEST_F(EntityCostsTest, LegacyObjectBindingsAndTheClientSide)
{
  Objects objects;
  r->SetLegacyObjects(&objects);
  const std::pair<uint32_t, const char*> cases[] = {
      {7, " bound to: legacy obj #7\n    name='Crate'\n    path='Props/Crate.vox'"},
      {8, " bound to: legacy obj #8 <no name>\n    <no path>"},
      {9, " bound to: legacy obj #9 <no legacy obj>"},
  };
  uint16_t cost = 30;
  // Costs fall 30, 29, 28, so entity #0 ranks first, which the client-side checks below rely on.
  for (const auto& c : cases) Add(cost--).mTransformRec.xf.id = c.first;
  std::string text;
  r->PrintEntityCosts(text);
  for (const auto& c : cases) EXPECT_NE(text.find(c.second), std::string::npos) << c.second << "\n" << text;

  r->clientStreaming = 1;
  // Maps server id 41 to local entity 1. The listing needs the reverse, local to server, and
  // entity 0 has no mapping, so it prints -1.
  r->streaming.entityMap.Set(41, 1);
  // The same string is passed again, so the "bound to" check also requires the call to replace the
  // old text, not append to it.
  r->PrintEntityCosts(text);
  EXPECT_NE(text.find("29:  Entity #1 serv:#41 RN/N/N"), std::string::npos) << text;
  EXPECT_NE(text.find("30:  Entity #0 serv:#-1 RN/N/N"), std::string::npos);
  EXPECT_EQ(text.find("bound to"), std::string::npos) << "the binding is the server's";
}

TEST_F(EntityCostsTest, FirstFiftyCostsAndTheRankingListsLength)
{
  // Rising costs: each new entity ranks first and the shift keeps 20.
  for (uint16_t c = 1; c <= 52; ++c) Add(c);
  std::string text;
  r->PrintEntityCosts(text);
  const std::string head = text.substr(0, text.find("\nHighest"));
  EXPECT_NE(head.find(" 19 20\n21 "), std::string::npos) << "a line end after every 20th";
  EXPECT_NE(head.find(" 49 50 ..."), std::string::npos);
  EXPECT_EQ(head.find(" 51"), std::string::npos);
  std::vector<std::string> lines = RankedLines();
  ASSERT_EQ(lines.size(), 20u);
  // Entity n costs n + 1, so the 20 highest costs, 52 down to 33, belong to entities 51 down to
  // 32.
  EXPECT_EQ(lines.front().substr(0, 15), "52:  Entity #51");
  EXPECT_EQ(lines.back().substr(0, 15), "33:  Entity #32");

  // Falling costs: each new entity ranks below all and is appended, past 20.
  SetUp();
  for (uint16_t c = 25; c >= 1; --c) Add(c);
  lines = RankedLines();
  EXPECT_EQ(lines.size(), 25u);
  EXPECT_EQ(RankedLines().size(), 25u) << "the list is cleared at each call";
}

TEST_F(EntityCostsTest, MemoryEstimateGrowsWithEntitiesAndDetail)
{
  const uint64_t before = r->GetMemoryUsage(true);
  Add(1);
  EXPECT_GT(r->GetMemoryUsage(true), before);
  // The detailed figure must exceed the plain one by at least the record of the single entity plus
  // 3512 bytes.
  EXPECT_GE(r->GetMemoryUsage(true) - r->GetMemoryUsage(false), sizeof(_Entity) + 3512);
  // Six 8-byte words per render node in use.
  const uint64_t withNodes = r->GetMemoryUsage(false);
  // Only the counter is raised, no node is allocated, so it has to be put back before the renderer
  // is destroyed. The estimate must grow by 10 x 6 x 8 = 480 bytes.
  r->nodeMan.liveNodes += 10;
  const uint64_t more = r->GetMemoryUsage(false) - withNodes;
  r->nodeMan.liveNodes -= 10;
  EXPECT_EQ(more, 10u * 6 * 8);
}

} // namespace
