// The update frequency words of constant block names, in their order of precedence.
#include "Render/Backend/Common/ShaderBindingPlan.h"

#include <gtest/gtest.h>

namespace ke::render {
namespace {

TEST(ConstantUpdateFrequency, FirstWordOfTheTableWins)
{
  struct Case
  {
    const char* name;
    uint32_t frequency;
  };
  const Case cases[] = {
      {"PerObjectFrameData", 2}, {"ObjectDrawConstants", 3}, {"OnceBlock", 0}, {"FrameConstants", 1},
      {"uboFrameOnce", 0},       // "Once" comes before "Frame" in the table
      {"ObjectFrameOnce", 2},    {"materialData", 3},      {"", 3},          {"frame", 3}, // case counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantUpdateFrequencyFromName(c.name), c.frequency);
  }
}

} // namespace
} // namespace ke::render
