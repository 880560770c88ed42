// Blend parameters as effects take them: a non-finite blend constant is refused when a
// record is read (a NaN never compares equal, so every pipeline key made from it would be
// new), in the binary and the tree form alike; a tree number beyond float range counts too.
#include "SceneTestFixture.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Render/PreRender/RenderParams.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace ke::render::test {
namespace {

using BlendConstantTest = SceneTest;

TEST_F(BlendConstantTest, NonFiniteConstantsKeepTheCurrentValue)
{
  BlendParameters written;
  written.blendConstants = {0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
  XFile file;
  written.Save(file);
  BlendParameters read;
  read.blendConstants = {9.0f, 8.0f, 7.0f, 6.0f};
  ke::test::LogCapture log;
  read.Load(file);
  EXPECT_EQ(read.blendConstants, (std::array<float, 4>{0.5f, 8.0f, 7.0f, 6.0f}));
  EXPECT_EQ(log.Texts().size(), 3u);
  EXPECT_TRUE(read == read); // a record with a NaN would not equal itself

  XNode document;
  ASSERT_TRUE(XNode::LoadXMLFileStr(
      document, "<kelvane><blendParams><blendConstants><v>0.25</v><v>1e300</v><v>-1e300</v><v>1</v></blendConstants>"
                "</blendParams></kelvane>",
      "blend.xml"));
  XNode& root = document.GetRoot();
  root.loading = true;
  BlendParameters tree;
  tree.blendConstants = {9.0f, 8.0f, 7.0f, 6.0f};
  log.Reset();
  tree.XSer(root);
  EXPECT_EQ(tree.blendConstants, (std::array<float, 4>{0.25f, 8.0f, 7.0f, 1.0f}));
  EXPECT_EQ(log.Texts().size(), 2u);
}

} // namespace
} // namespace ke::render::test
