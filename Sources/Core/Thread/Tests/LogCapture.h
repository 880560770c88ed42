// The tests read what was logged through the statistics registry's entries.
#pragma once

#include "Core/Log/KELog.h"
#include "Core/Log/Logger.h"

#include <gtest/gtest.h>
#include <string>

namespace ke::test {

// Gives each test a fresh logger and lets it look only at what was logged since its start. A
// fixture that overrides SetUp or TearDown has to call these versions too.
class LoggedTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    InitLogger("test", 5, false, 1);
    mFirst = KELog::GetNewestEntryIndex();
  }
  void TearDown() override { ShutdownLogger(); }
  std::string Logged() const
  {
    std::string all;
    for (const auto& e : KELog::GetEntriesSince(mFirst)) all += e.msg + "\n";
    return all;
  }
  size_t CountLogged(const std::string& text) const
  {
    size_t n = 0;
    // Counts entries, not occurrences: a text found twice in one message adds one.
    for (const auto& e : KELog::GetEntriesSince(mFirst)) n += e.msg.find(text) != std::string::npos;
    return n;
  }
  uint64_t mFirst = 0;
};

} // namespace ke::test
