// Keeps the fuzz entry building and running over the kept hostile inputs and seeded
// mutations of them; the hostile override texts are refused and nothing throws.
#include "SceneTestFixture.h"

#include "Render/PreRender/Scene/EffectFuzz.h"

#include <random>

namespace ke::render::test {
namespace {

using EffectFuzzSmoke = SceneTest;

TEST_F(EffectFuzzSmoke, HostileInputsAndRandomBytes)
{
  std::vector<std::string> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(KE_TEST_DATA_DIR) + "/Hostile")) {
    std::string bytes;
    ASSERT_TRUE(FileStream::ReadBinaryFile(FilePath(entry.path().generic_string()), bytes));
    if (entry.path().filename().string().rfind("override-", 0) == 0) {
      EXPECT_FALSE(SetGraphicsOptionsShaderDefines(bytes)) << entry.path();
    }
    inputs.push_back(std::move(bytes));
  }
  ASSERT_GE(inputs.size(), 5u);
  for (const std::string& in : inputs) FuzzEffectReaders(reinterpret_cast<const uint8_t*>(in.data()), in.size());

  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    std::string bytes = inputs[round % inputs.size()];
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits && !bytes.empty(); ++e) bytes[random() % bytes.size()] = static_cast<char>(random());
    if (round % 3 == 0) bytes.resize(random() % (bytes.size() + 1));
    FuzzEffectReaders(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  EXPECT_TRUE(GetGraphicsOptionsShaderDefines().empty());
}

} // namespace
} // namespace ke::render::test
