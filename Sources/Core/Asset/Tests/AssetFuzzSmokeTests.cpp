// Keeps the fuzz entry building and running: the kept hostile inputs, then seeded random
// and mutated bytes. Every hostile sidecar is refused and nothing throws.
#include "AssetTestFixture.h"

#include "Core/Asset/AssetFuzz.h"

#include <random>

namespace ke::test {
namespace {

using FuzzSmoke = AssetTest;

TEST_F(FuzzSmoke, HostileInputsAndRandomBytes)
{
  std::vector<std::string> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(KE_TEST_DATA_DIR) + "/Hostile")) {
    std::string bytes;
    ASSERT_TRUE(FileStream::ReadBinaryFile(FilePath(entry.path().generic_string()), bytes));
    const std::string name = entry.path().filename().string();
    if (name.rfind("sidecar-", 0) == 0 && name != "sidecar-odd.xml") {
      EXPECT_FALSE(AssetSidecar().ReadData(std::string(bytes))) << name;
    }
    inputs.push_back(std::move(bytes));
  }
  ASSERT_GE(inputs.size(), 5u);
  for (const std::string& in : inputs) FuzzAssetReaders(reinterpret_cast<const uint8_t*>(in.data()), in.size());

  std::mt19937 random(20);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = inputs[round % inputs.size()];
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits && !bytes.empty(); ++e) bytes[random() % bytes.size()] = static_cast<char>(random());
    if (round % 3 == 0) bytes.resize(random() % (bytes.size() + 1));
    FuzzAssetReaders(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

} // namespace
} // namespace ke::test
