// Keeps the world-link fuzz target building and runs it on its kept hostile cases.
#include "Core/UI/Fuzz/WorldLinkFuzz.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

TEST(WorldLinkFuzz, KeptCasesPass)
{
  int cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KE_TEST_DATA_DIR "/world-links")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0)
      << entry.path();
    ++cases;
  }
  EXPECT_GT(cases, 0);
}
