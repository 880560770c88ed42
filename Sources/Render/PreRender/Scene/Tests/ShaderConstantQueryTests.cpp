// Constant queries without a material: resolution of whole layouts and its cache, the
// resolved entries as draw capture calls them, and the refusals before any handler runs.
#include "Render/PreRender/Scene/ShaderConstantProvider.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace ke::render {
namespace {

class AcceptingScene : public ShaderConstantScene
{
public:
  bool FillViewUniforms(RenderFrameInput& out) override
  {
    out.viewCount = 1;
    out.currentView = 0;
    out.lightMatrixCount = 0;
    out.totalTime = 3.0f;
    return true;
  }
};

std::shared_ptr<const PipelineLayout> Layout(std::vector<std::string> names)
{
  auto layout = std::make_shared<PipelineLayout>();
  for (std::string& n : names) layout->constants.push_back({std::move(n), 13, 1});
  return layout;
}

TEST(ShaderConstantQuery, LayoutsResolveOnceAgainstTheBuiltInNames)
{
  ShaderConstantProvider provider;
  std::shared_ptr<const ResolvedHandlerSet> set;
  bool created = true;
  provider.ResolveHandlers(nullptr, set, created);
  EXPECT_EQ(set, nullptr);
  EXPECT_FALSE(created);

  const auto layout = Layout({"h_totalTime", "albedo", "h_model"});
  provider.ResolveHandlers(layout, set, created);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(set->layout, layout);
  ASSERT_EQ(set->entries.size(), 3u);
  const bool found[3] = {true, false, true};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(set->entries[i].handler, nullptr) << i;
    EXPECT_EQ(set->entries[i].handler, set->entries[0].handler) << i;
    EXPECT_EQ(set->entries[i].valid != 0, found[i]) << i;
    EXPECT_EQ(set->entries[i].context, static_cast<const void*>(ShaderConstantProvider::FindStoredHandler(
                                           layout->constants[i].name)))
        << i;
  }

  std::shared_ptr<const ConstantBindingPlan> again;
  provider.GetBindingPlan(again, layout, created);
  EXPECT_EQ(again, set);
  EXPECT_FALSE(created);

  // A layout without constants is a set of its own.
  const auto empty = Layout({});
  provider.ResolveHandlers(empty, again, created);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(created);
  EXPECT_TRUE(again->entries.empty());
}

TEST(ShaderConstantQuery, TheCacheForgetsInInsertionOrder)
{
  ShaderConstantProvider provider;
  std::vector<std::shared_ptr<const PipelineLayout>> layouts;
  std::shared_ptr<const ResolvedHandlerSet> first, set;
  bool created = false;
  for (int i = 0; i < 65; ++i) {
    layouts.push_back(Layout({"h_model"}));
    provider.ResolveHandlers(layouts.back(), set, created);
    EXPECT_TRUE(created) << i;
    if (i == 0) first = set;
    // The first layout is used on every draw; use does not keep it.
    provider.ResolveHandlers(layouts.front(), set, created);
    EXPECT_EQ(created, i == 64) << i;
  }
  EXPECT_NE(set, first);
  provider.ResolveHandlers(layouts[2], set, created);
  EXPECT_FALSE(created);

  // Insertion ignores a set that does not cover its layout, and a key already present.
  ResolvedHandlerCache cache;
  auto partial = std::make_shared<ResolvedHandlerSet>();
  partial->layout = Layout({"a", "b"});
  partial->entries.resize(1);
  cache.Insert(partial);
  EXPECT_EQ(cache.Find(partial->layout), nullptr);
  auto whole = std::make_shared<ResolvedHandlerSet>(*partial);
  whole->entries.resize(2);
  cache.Insert(whole);
  auto other = std::make_shared<ResolvedHandlerSet>(*whole);
  cache.Insert(other);
  EXPECT_EQ(cache.Find(whole->layout), whole);
  EXPECT_EQ(cache.Size(), 1u);
  cache.Insert(nullptr);
  EXPECT_EQ(cache.Find(nullptr), nullptr);
}

TEST(ShaderConstantQuery, QueriesRefuseBeforeAnyHandlerRuns)
{
  ke::test::LogCapture log;
  AcceptingScene scene;
  ShaderConstantProvider provider;
  provider.SetScene(&scene);
  float out[8];
  uint8_t flag = 0;

  auto marked = [&out] { std::fill(std::begin(out), std::end(out), -7.0f); };
  // Nothing captured: no write, no message.
  marked();
  EXPECT_FALSE(provider.GetShaderConstant("h_totalTime", 13, 1, flag, out));
  EXPECT_EQ(out[0], -7.0f);
  ASSERT_TRUE(provider.SetLocalToWorldMatrix(TMatrix4<float>()));

  // A resolved entry answers as the query by name does.
  const auto layout = Layout({"h_totalTime", "albedo"});
  std::shared_ptr<const ResolvedHandlerSet> set;
  bool created = false;
  provider.ResolveHandlers(layout, set, created);
  const ConstantBindingPlanEntry& e = set->entries[0];
  marked();
  uint8_t state = 0;
  ASSERT_TRUE(e.handler(provider, e.context, layout->constants[0], 13, 1, state, out));
  EXPECT_EQ(out[0], 3.0f);

  // A texture uniform declared as an array fails without writing.
  marked();
  EXPECT_FALSE(provider.GetShaderConstant("c_shadowMap", kShaderDataTypeTexture, 2, flag, out));
  EXPECT_EQ(out[0], -7.0f);

  // Not built in and no material bound: an error naming the uniform, by name or entry.
  log.Reset();
  marked();
  EXPECT_FALSE(provider.GetShaderConstant("albedo", 13, 1, flag, out));
  const ConstantBindingPlanEntry& missing = set->entries[1];
  EXPECT_FALSE(missing.handler(provider, missing.context, layout->constants[1], 13, 1, state, out));
  EXPECT_EQ(out[0], -7.0f);
  ASSERT_EQ(log.Lines().size(), 2u);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.text, "Missing uniform 'albedo' handler, see ShaderConstantProvider::GetShaderConstant");
    EXPECT_EQ(line.func, "QueryWithHandler");
  }
}

} // namespace
} // namespace ke::render
