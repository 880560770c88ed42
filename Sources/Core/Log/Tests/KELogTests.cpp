#include "Core/Log/KELog.h"
#include "Core/Log/ThreadIdentity.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace ke {
namespace {

// Names are unique per test: the registry is process-wide and keeps entries.
TEST(KELog, Values)
{
  EXPECT_EQ(KELog::GetValue("T1/never", 3.5f), 3.5f);
  const auto all = KELog::GetValues("");
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const auto& v) { return v.first == "T1/never"; }));

  float stored = 0;
  EXPECT_FALSE(KELog::GetChangedValue("T1/tune", 1.0f, stored));
  EXPECT_EQ(KELog::GetValue("T1/tune", 0), 1.0f);
  KELog::SetValue("T1/tune", 2.0f);
  EXPECT_TRUE(KELog::GetChangedValue("T1/tune", 1.0f, stored));
  EXPECT_EQ(stored, 2.0f);
  EXPECT_EQ(KELog::GetValue("T1/tune", 0), 2.0f);

  KELog::AddValue("T1/count", 2);
  KELog::AddValue("T1/count", 3);
  EXPECT_EQ(KELog::GetValue("T1/count", 0), 5.0f);
  EXPECT_EQ(KELog::GetValues("T1/").size(), 2u);

  KELog::AddFrameValue("T1/rate", 10);
  KELog::SetFrameValue("T1/interval", 4);
  KELog::PublishFrameValues(0.5);
  EXPECT_EQ(KELog::GetValue("T1/rate", 0), 20.0f);
  EXPECT_EQ(KELog::GetValue("T1/interval", 0), 4.0f);
  KELog::PublishFrameValues(0.5);
  EXPECT_EQ(KELog::GetValue("T1/rate", -1), 0.0f);
  EXPECT_EQ(KELog::GetValue("T1/interval", -1), 0.0f);

  KELog::SetText("T1/text", "multi\nline");
  EXPECT_EQ(KELog::GetText("T1/text"), "multi\nline");
  EXPECT_EQ(KELog::GetText("T1/none"), "");
}

TEST(KELog, Timers)
{
  EXPECT_EQ(KELog::ScopeEnd("T2/never"), 0.0);
  EXPECT_TRUE(KELog::CollectByPrefix("T2/").empty());

  KELog::ScopeBegin("T2/acc");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double first = KELog::ScopeEndAccumulate("T2/acc");
  const double second = KELog::ScopeEndAccumulate("T2/acc");
  EXPECT_GT(first, 0.001);
  EXPECT_GT(second, 2 * first); // both spans measured from the same start

  KELog::SetScopeTime("T2/set", 1.25);
  EXPECT_EQ(KELog::GetScopeTime("T2/set"), 1.25);
  KELog::CopyScope("T2/set", "T2/copy");
  KELog::CopyScope("T2/absent", "T2/never2");
  EXPECT_EQ(KELog::GetScopeTime("T2/copy"), 1.25);
  KELog::ClearScopeTime("T2/set");
  EXPECT_EQ(KELog::GetScopeTime("T2/set"), 0.0);
  KELog::AddScopeTime("T2/added", 0.5); // made on first use
  KELog::AddScopeTime("T2/added", 0.25);
  EXPECT_EQ(KELog::GetScopeTime("T2/added"), 0.75);
  auto names = KELog::CollectByPrefix("T2/");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"T2/acc", "T2/added", "T2/copy", "T2/set"}));
}

TEST(KELog, MainThreadScope)
{
  RecordMainThread();
  KELog::SetMainThreadWatchFlag(false);
  KELog::ScopeBegin("SUFi/Frame");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [name, time] = KELog::GetMainThreadScope();
  EXPECT_EQ(name, "SUFi/Frame");
  EXPECT_NEAR(time, KELog::Now(), 0.002); // flag clear: reads as "now", elapsed 0

  KELog::SetMainThreadWatchFlag(true);
  EXPECT_TRUE(KELog::GetMainThreadWatchFlag());
  KELog::ScopeEnd("SUFi/Update");
  std::thread([] { KELog::ScopeBegin("worker scope"); }).join(); // not the main thread: ignored
  const double recorded = KELog::GetMainThreadScope().second;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [name2, time2] = KELog::GetMainThreadScope();
  EXPECT_EQ(name2, "SUFi/Update");
  EXPECT_EQ(time2, recorded);
  KELog::SetMainThreadWatchFlag(false);
}

TEST(KELog, EntryListsAreBounded)
{
  const uint64_t base = KELog::GetNewestEntryIndex();
  for (int i = 0; i < 501; ++i) KELog::AddEntry("entry " + std::to_string(i));
  const auto entries = KELog::GetEntriesSince(0);
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().id, base + 2);
  EXPECT_EQ(entries.back().msg, "entry 500");
  EXPECT_EQ(KELog::GetNewestEntryIndex(), base + 501);
  EXPECT_EQ(KELog::GetEntriesSince(base + 499).size(), 2u);

  for (int i = 0; i < 31; ++i) KELog::AddErrorEntry("error " + std::to_string(i));
  const auto errors = KELog::GetRecentErrors();
  ASSERT_EQ(errors.size(), 30u);
  EXPECT_EQ(errors.front(), "error 30");
  EXPECT_EQ(KELog::GetEntriesSince(KELog::GetNewestEntryIndex() - 1).front().typ, KELog::kEntryError);

  KELog::SetValue("T3/series", 1);
  std::map<std::string, uint64_t> memory, counts;
  KELog::CollectMemoryUsage(memory, counts);
  EXPECT_EQ(counts["Log Entries"], 500u);
  EXPECT_GT(memory["Log System"], 500u * 48u);
  EXPECT_GT(counts["Log Series"], 0u);
}

// A flood of huge lines, as a world's script can log them: each kept text is cut with its
// length given, the whole stays within its byte bound, and short lines fill the count again.
TEST(KELog, EntriesAreBoundedInBytes)
{
  const size_t max = KELog::kMaxEntryBytes;
  const std::string euro = "\xE2\x82\xAC"; // three bytes: no head length a cut lands on ends a sequence
  std::string euros;
  while (euros.size() < max + 10) euros += euro;
  struct Case {
    std::string text;
    bool cut;
  };
  const Case cases[] = {
    {std::string(max, 'a'), false},
    {std::string(max + 1, 'b'), true},
    {std::string(4u << 20, 'c'), true},
    {euros, true},
  };
  for (const Case& c : cases) {
    KELog::AddErrorEntry(c.text);
    const std::string kept = KELog::GetEntriesSince(KELog::GetNewestEntryIndex() - 1).at(0).msg;
    EXPECT_EQ(KELog::GetRecentErrors().front(), kept);
    if (!c.cut) {
      EXPECT_EQ(kept, c.text);
      continue;
    }
    const std::string mark = " [cut: " + std::to_string(c.text.size()) + " bytes]";
    ASSERT_TRUE(kept.ends_with(mark)) << kept.substr(kept.size() - 40);
    const std::string head = kept.substr(0, kept.size() - mark.size());
    EXPECT_LE(kept.size(), max);
    EXPECT_GT(head.size(), max - mark.size() - 4);
    EXPECT_TRUE(c.text.starts_with(head));
    if (c.text == euros) {
      EXPECT_EQ(head.size() % 3, 0u);
    }
  }

  const uint64_t base = KELog::GetNewestEntryIndex();
  const std::string big(2u << 20, 'x');
  for (int i = 0; i < 200; ++i) KELog::AddEntry(big);
  const auto entries = KELog::GetEntriesSince(0);
  ASSERT_EQ(entries.size(), KELog::kMaxEntriesBytes / max); // every kept one cut to the same size
  EXPECT_EQ(entries.back().id, base + 200);
  EXPECT_EQ(entries.front().id, base + 201 - entries.size());
  std::map<std::string, uint64_t> memory, counts;
  KELog::CollectMemoryUsage(memory, counts);
  EXPECT_LT(memory["Log System"], KELog::kMaxEntriesBytes + KELog::kMaxRecentErrors * max + (1u << 20));

  for (size_t i = 0; i < KELog::kMaxEntries; ++i) KELog::AddEntry("short " + std::to_string(i));
  EXPECT_EQ(KELog::GetEntriesSince(0).size(), KELog::kMaxEntries);
  EXPECT_EQ(KELog::GetEntriesSince(0).back().msg, "short 499");
}

} // namespace
} // namespace ke
