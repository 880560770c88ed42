// Memory footprints and asset-link collection of the built-in values.
#include "Core/AssetLink.h"
#include "Core/ConfigMapBasic.h"
#include "Core/KEAny.h"
#include "Core/KETypeStubs.h"
#include "Core/Tests/TestRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

using ke::AssetLink;
using ke::Guid;
using ke::KEAny;

AssetLink Link(Guid id, uint16_t type)
{
  AssetLink link;
  link.mId = id;
  link.mType = type;
  return link;
}

TEST(Footprint, ConfigMapCountsEntriesAndNestedValues)
{
  ke::test::EnsureBuiltinTypes();
  KEAny map;
  ASSERT_TRUE(map.CreateDefault(KETYPE_ConfigMapBasic));
  EXPECT_EQ(map.GetMemoryFootprint(), 312u);
  auto& values = *map.AsRef<ke::ConfigMapBasic>();
  values.Set("ab", 5); // an int32 has no footprint of its own
  EXPECT_EQ(map.GetMemoryFootprint(), 312u + 66u);

  KEAny inner;
  ASSERT_TRUE(inner.CreateDefault(KETYPE_ConfigMapBasic));
  inner.AsRef<ke::ConfigMapBasic>()->Set("x", 1);
  values.SetValue("nested", inner);
  EXPECT_EQ(map.GetMemoryFootprint(), 312u + 66u + (64u + 6u) + (312u + 65u));
}

TEST(Footprint, ResourcesAndValuesWithoutAHandler)
{
  ke::test::EnsureBuiltinTypes();
  using BinData = ke::typestub::TStubClass<KETYPE_BinData>::type;
  using AudioFile = ke::typestub::TStubClass<KETYPE_AudioFile>::type;
  using Image = ke::typestub::TStubClass<KETYPE_Image>::type;

  auto bin = std::make_shared<BinData>();
  bin->data.reserve(16);
  bin->data.resize(10);
  EXPECT_EQ(KETypeGetInfo(KETYPE_BinData)->GetFootprint(&bin), 40u);

  auto audio = std::make_shared<AudioFile>();
  audio->data.reserve(100);
  EXPECT_EQ(KETypeGetInfo(KETYPE_AudioFile)->GetFootprint(&audio), 132u);
  for (uint16_t file : {KETYPE_FontFile, KETYPE_ShaderFile}) {
    std::shared_ptr<AudioFile> none;
    EXPECT_EQ(KETypeGetInfo(file)->GetFootprint(&none), 0u) << file;
  }

  auto image = std::make_shared<Image>();
  image->mips = {std::vector<uint8_t>(64), std::vector<uint8_t>(16)};
  EXPECT_EQ(KETypeGetInfo(KETYPE_Image)->GetFootprint(&image), 80u);
  std::shared_ptr<Image> empty;
  EXPECT_EQ(KETypeGetInfo(KETYPE_Image)->GetFootprint(&empty), 0u);

  KEAny number;
  number.Set<int32_t>(5, KETYPE_int32);
  EXPECT_EQ(number.GetMemoryFootprint(), 0u);
  EXPECT_EQ(KEAny().GetMemoryFootprint(), 0u);
}

TEST(AssetLinks, CollectedByIdFirstOneKept)
{
  ke::test::EnsureBuiltinTypes();
  KEAssetLinkSet links;

  KEAny list;
  list.Set(std::vector<AssetLink>{Link({2, 0}, KETYPE_Image), Link({1, 5}, KETYPE_Image), Link({2, 0}, KETYPE_BinData)},
           KETYPE_BufAssetLink);
  list.CollectAssetLinks(links);
  ASSERT_EQ(links.size(), 2u); // two links to one id: one element
  EXPECT_EQ(links.begin()->mId, Guid(1, 5));
  EXPECT_EQ(links.rbegin()->mType, KETYPE_Image); // the first of the id stays

  KEAny again;
  again.Set(Link({1, 5}, KETYPE_FontFile), KETYPE_AssetLink);
  again.CollectAssetLinks(links);
  EXPECT_EQ(links.size(), 2u);
  EXPECT_EQ(links.begin()->mType, KETYPE_Image);

  KEAny empty;
  empty.Set(AssetLink(), KETYPE_AssetLink);
  empty.CollectAssetLinks(links);
  ASSERT_EQ(links.size(), 3u); // the zero id is a link like any other
  EXPECT_TRUE(links.begin()->mId.IsEmpty());

  // Ordering: the first word decides, the second breaks ties.
  KEAssetLinkSet ordered;
  for (Guid id : {Guid(1, 9), Guid(0, 20), Guid(1, 2)}) {
    KEAny a;
    a.Set(Link(id, 0), KETYPE_AssetLink);
    a.CollectAssetLinks(ordered);
  }
  std::vector<Guid> ids;
  for (const AssetLink& l : ordered) ids.push_back(l.mId);
  EXPECT_EQ(ids, (std::vector<Guid>{Guid(0, 20), Guid(1, 2), Guid(1, 9)}));

  std::set<Guid> idSet;
  list.CollectAssetIds(idSet);
  EXPECT_EQ(idSet, (std::set<Guid>{Guid(1, 5), Guid(2, 0)}));

  // Values that refer to no asset add nothing; an Asset without its object neither.
  KEAssetLinkSet none;
  KEAny number;
  number.Set(1.5f, KETYPE_float);
  number.CollectAssetLinks(none);
  KEAny asset;
  ASSERT_TRUE(asset.CreateDefault(KETYPE_Asset));
  asset.CollectAssetLinks(none);
  EXPECT_TRUE(none.empty());
}

} // namespace
