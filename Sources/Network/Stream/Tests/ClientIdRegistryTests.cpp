#include "ClientIdRegistry.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using ke::Guid;
using ke::network::ClientIdRegistry;

namespace {

constexpr uint64_t kFailed = ClientIdRegistry::kFailed;

TEST(ClientIdRegistryTest, PairsStreamsOfOneSession)
{
  ClientIdRegistry registry;
  const Guid s(0xabcdef0123456789ull, 7);
  kmtest::ProcessLogCapture log;

  const uint64_t id = registry.Acquire(s, "A", "T");
  EXPECT_EQ(id, 1u); // ids start at 1
  EXPECT_EQ(registry.Acquire(s, "B", "T"), id);
  EXPECT_EQ(registry.Acquire(s, "A", "T"), kFailed);
  EXPECT_TRUE(log.Contains("ClientIdRegistry: stream 'A' is already bound to session abcdef01 (client 1), refusing"));
  EXPECT_EQ(registry.Acquire(s, "C", "T2"), kFailed);
  EXPECT_TRUE(
    log.Contains("ClientIdRegistry: stream 'C' presented session abcdef01 (client 1) with a different ticket, refusing"));
  for (const auto& e : log.Entries()) EXPECT_EQ(e.text.find("abcdef0123456789"), std::string::npos) << e.text;

  // Releasing a stream the session does not hold changes nothing; the binding on B stays.
  registry.Release(s, "C");
  registry.Release(s, "A");
  EXPECT_EQ(registry.Acquire(s, "A", "T"), id);
  registry.Release(s, "A");
  registry.Release(s, "B");
  // Once released everywhere the session gets a new, larger id; ids are never reused.
  const uint64_t next = registry.Acquire(s, "A", "T");
  EXPECT_GT(next, id);
  registry.Release(Guid(), "A"); // zero and unknown sessions: nothing
  registry.Release(Guid(9, 9), "A");
  EXPECT_EQ(registry.Acquire(s, "A", "T"), kFailed);
}

TEST(ClientIdRegistryTest, ZeroSessionsAreNeverPaired)
{
  ClientIdRegistry registry;
  const uint64_t a = registry.Acquire(Guid(), "A", "T");
  const uint64_t b = registry.Acquire(Guid(), "A", "T");
  EXPECT_NE(a, b);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
}

TEST(ClientIdRegistryTest, ConcurrentSessionsGetDistinctIds)
{
  ClientIdRegistry registry;
  std::vector<std::vector<uint64_t>> ids(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 200; ++i) {
        const Guid s(uint64_t(t) + 1, i + 1);
        ids[t].push_back(registry.Acquire(s, "A", "T"));
        if (i % 2) registry.Release(s, "A");
      }
    });
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 800u);
  EXPECT_EQ(all.count(kFailed), 0u);
}

} // namespace
