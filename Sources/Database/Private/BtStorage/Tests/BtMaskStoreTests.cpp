#include "BtMaskStore.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ke::database;

namespace {

BtMask Filled(uint8_t v)
{
  BtMask m;
  m.fill(v);
  return m;
}

class VectorMasks final : public IBtMaskIterator
{
public:
  explicit VectorMasks(std::vector<BtMask> m) : mMasks(std::move(m)) {}
  bool IsValid() const override { return mI < mMasks.size(); }
  const uint8_t* Get() const override { return mMasks[mI].data(); }
  void Next() override { ++mI; }

private:
  std::vector<BtMask> mMasks;
  size_t mI = 0;
};

} // namespace

TEST(BtMaskStore, DictionaryLookupAndSharing)
{
  BtMaskStore store({Filled(0), Filled(0xFF), Filled(0x5A)});
  EXPECT_EQ(store.FindInDictionary(Filled(0).data()), 0u);
  EXPECT_EQ(store.FindInDictionary(Filled(0xFF).data()), 1u);
  EXPECT_EQ(store.FindInDictionary(Filled(0x5A).data()), 2u);
  EXPECT_EQ(store.FindInDictionary(Filled(0x01).data()), kNoMask);
  EXPECT_EQ(store.GetDictionaryCount(), 3u);
  EXPECT_EQ(store.GetLiveCount(), 3u);

  // MakePrivate of an entry copies it and drops one reference.
  store.AddDictionaryRef(1);
  store.AddDictionaryRef(1);
  const uint32_t p = store.MakePrivate(1);
  EXPECT_TRUE(store.IsPrivateIndex(p));
  EXPECT_EQ(std::memcmp(store.GetMask(p), Filled(0xFF).data(), 64), 0);
  EXPECT_EQ(store.GetRefCount(1), 1u);
  EXPECT_EQ(store.GetRefCount(p), 1u);
  EXPECT_EQ(store.MakePrivate(p), p);

  // Deduplicate gives the private copy back and shares the entry again.
  EXPECT_EQ(store.Deduplicate(p), 1u);
  EXPECT_EQ(store.GetRefCount(1), 2u);
  EXPECT_EQ(store.GetLiveCount(), 3u);

  // A private mask that matches no entry stays as it is.
  const uint32_t q = store.AllocMask();
  store.GetMaskForWrite(q)[3] = 7;
  EXPECT_EQ(store.Deduplicate(q), q);
  EXPECT_EQ(store.DuplicateMask(2), 2u);
  EXPECT_EQ(store.GetRefCount(2), 1u);
  const uint32_t q2 = store.DuplicateMask(q);
  EXPECT_NE(q2, q);
  EXPECT_EQ(store.GetMask(q2)[3], 7);

  // Releasing an entry with no reference leaves its count at zero.
  store.ReleaseMask(0);
  EXPECT_EQ(store.GetRefCount(0), 0u);
  EXPECT_EQ(store.GetMask(uint32_t(store.GetElementCount())), nullptr);
}

TEST(BtMaskStore, ShardsHandOutInTurn)
{
  BtMaskStore store(uint64_t(0));
  const uint32_t expected[] = {0, 16, 32, 48, 1, 17, 33, 49, 2};
  for (uint32_t e : expected) EXPECT_EQ(store.AllocMask(), e);
  EXPECT_EQ(store.GetLiveCount(), 9u);

  // A long run refills the shards 16 at a time; every mask comes zeroed and distinct.
  std::vector<uint32_t> taken;
  for (int i = 0; i < 500; ++i) {
    const uint32_t m = store.AllocMask();
    const uint8_t* p = store.GetMask(m);
    ASSERT_NE(p, nullptr);
    for (int b = 0; b < 64; ++b) ASSERT_EQ(p[b], 0);
    std::memset(store.GetMaskForWrite(m), 0xAB, 64);
    taken.push_back(m);
  }
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
  for (uint32_t m : taken) store.ReleaseMask(m);
  EXPECT_EQ(store.GetLiveCount(), 9u);
  // Released masks come back zeroed.
  const uint32_t again = store.AllocMask();
  for (int b = 0; b < 64; ++b) EXPECT_EQ(store.GetMask(again)[b], 0);
}

// A batch hands out what single calls in a row would, refills and counts
// included, whatever shard the run starts on and however it crosses refills.
TEST(BtMaskStore, BatchesHandOutAsSingleCalls)
{
  BtMaskStore single(uint64_t(0)), batched(uint64_t(0));
  const uint32_t sizes[] = {1, 3, 8, 5, 2, 7, 8, 8, 4, 6, 8, 1, 8, 8, 8, 8, 3};
  for (int round = 0; round < 3; ++round) {
    for (uint32_t n : sizes) {
      std::vector<uint32_t> expected(n), got(n);
      for (uint32_t& e : expected) e = single.AllocMask();
      batched.AllocMasks(n, got.data(), true);
      ASSERT_EQ(got, expected);
      for (uint32_t m : got)
        for (int b = 0; b < 64; ++b) ASSERT_EQ(batched.GetMask(m)[b], 0);
      // Every other mask goes back, so that later batches reuse returned masks.
      for (uint32_t i = 0; i < n; i += 2) {
        std::memset(batched.GetMaskForWrite(got[i]), 0xCD, 64);
        single.ReleaseMask(expected[i]);
        batched.ReleaseMask(got[i]);
      }
    }
    ASSERT_EQ(batched.GetLiveCount(), single.GetLiveCount());
    ASSERT_EQ(batched.GetElementCount(), single.GetElementCount());
    ASSERT_EQ(batched.GetMemoryUsage(), single.GetMemoryUsage());
  }
  batched.AllocMasks(0, nullptr, true);
  EXPECT_EQ(batched.GetLiveCount(), single.GetLiveCount());
}

TEST(BtMaskStore, FrequencyFilterAndSelection)
{
  std::vector<BtMask> once;
  for (int i = 0; i < 64; ++i) {
    BtMask m{};
    m[0] = uint8_t(i);
    m[1] = 0x80;
    once.push_back(m);
  }
  // Counters that all stay at 1 give threshold 2: nothing passes.
  const MaskFrequencyFilter f = BuildMaskFrequencyFilter(std::make_unique<VectorMasks>(once), 1 << 16, 1 << 20);
  EXPECT_EQ(f.GetThreshold(), 2u);
  int passed = 0;
  for (const BtMask& m : once) passed += f.Contains(m.data());
  EXPECT_LE(passed, 1); // only a hash collision could pass one

  auto onlyOnce = SelectFrequentMasks(std::make_unique<VectorMasks>(once), 100);
  ASSERT_EQ(onlyOnce.size(), 2u);
  EXPECT_EQ(onlyOnce[0], Filled(0));
  EXPECT_EQ(onlyOnce[1], Filled(0xFF));

  // Repeated masks follow, most frequent first, without repeating empty or full.
  std::vector<BtMask> repeated;
  for (int i = 0; i < 5; ++i) repeated.push_back(Filled(0x11));
  for (int i = 0; i < 3; ++i) repeated.push_back(Filled(0x22));
  for (int i = 0; i < 4; ++i) repeated.push_back(Filled(0xFF));
  for (int i = 0; i < 2; ++i) repeated.push_back(Filled(0x33));
  auto selected = SelectFrequentMasks(std::make_unique<VectorMasks>(repeated), 4);
  ASSERT_EQ(selected.size(), 4u);
  EXPECT_EQ(selected[2], Filled(0x11));
  EXPECT_EQ(selected[3], Filled(0x22));
}
