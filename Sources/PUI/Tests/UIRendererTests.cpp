// The UI frame rendering entry: every window's object renders once per frame, and with
// "render-report" the first 120 frames that drew after a change of the window count are
// summed into one line.
#include "PUI/UIRenderer.h"

#include "UIMeshFixture.h"

#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"

#include <gtest/gtest.h>

#include <regex>

namespace ke::ui::test {
namespace {

constexpr const char* kFailed = "RenderUiUploadFrames: FAILED (legacy upload without legacy draw)";

class UIRendererTest : public UIMeshObjectTest
{
protected:
  // Two windows: one drawn through the window path (two quads, one batch), one without
  // commands drawn whole through the UI material (one quad).
  void SetUp() override
  {
    UIMeshObjectTest::SetUp();
    texture = MakeTexture(2);
    commanded.Draw(texture, 0, 0, 10, 10);
    commanded.Draw(texture, 10, 0, 20, 10);
    plain.AddQuad(0, 20, 10, 30, ~0u);
    renderer.meshObjects = {AddUiRenderObject(Make(commanded)), nullptr, AddUiRenderObject(Make(plain))};
    renderer.commandLine = &options;
  }

  // The report lines logged while running `frames` frames.
  std::vector<std::string> Run(int frames)
  {
    ke::test::LogCapture log;
    for (int i = 0; i < frames; ++i) renderer.Render();
    std::vector<std::string> report;
    for (const auto& t : log.Texts())
      if (t.rfind("RenderUiUploadFrames:", 0) == 0) report.push_back(t);
    return report;
  }

  CommandLine options{"-render-report", "/bin/test"};
  std::shared_ptr<render::Texture> texture;
  MeshArrays commanded, plain;
  UIRenderer renderer;
};

TEST_F(UIRendererTest, OneSummaryAfterThe120thFrameThatDrew)
{
  EXPECT_TRUE(Run(119).empty());
  EXPECT_EQ(renderer.measuredFrames, 119u);
  ke::test::LogCapture log;
  const std::vector<std::string> report = Run(1);
  ASSERT_EQ(report.size(), 1u);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, spdlog::level::info);
  EXPECT_EQ(log.Lines()[0].func, "ke::ui::UIRenderer::Render");
  // The rebuild's bytes count once: uploaded by the material draw, avoided by the window path.
  const std::regex line(
      "RenderUiUploadFrames: measured 120 UI frames; window submissions 120, command draws 120, legacy draws 120, "
      "legacy upload bytes 200, avoided dirty bytes 400, mean render CPU [0-9]+\\.[0-9] us; attempts 120, "
      "unsupported fallback draws 0");
  EXPECT_TRUE(std::regex_match(report[0], line)) << report[0];

  // Measured out: nothing follows while the windows stay.
  EXPECT_TRUE(Run(200).empty());
  EXPECT_EQ(renderer.measuredFrames, 120u);
  EXPECT_EQ(renderer.legacyUploadBytes, 200u); // a static UI uploads nothing after its first frame
}

TEST_F(UIRendererTest, ChangingTheWindowCountRestartsTheMeasurement)
{
  EXPECT_TRUE(Run(60).empty());
  // A window opens halfway: the count starts again from zero.
  renderer.meshObjects.push_back(AddUiRenderObject(Make(plain)));
  EXPECT_TRUE(Run(119).empty());
  EXPECT_EQ(Run(1).size(), 1u);
  EXPECT_EQ(renderer.measuredFrames, 120u);
  // And a closing window starts it again after the summary.
  renderer.meshObjects.pop_back();
  EXPECT_TRUE(Run(1).empty());
  EXPECT_EQ(renderer.measuredFrames, 1u);
}

TEST_F(UIRendererTest, FramesWithoutADrawAndRunsWithoutTheOptionCountNothing)
{
  for (UIMeshObject* o : renderer.meshObjects)
    if (o) o->visible = false;
  EXPECT_TRUE(Run(150).empty());
  EXPECT_EQ(renderer.measuredFrames, 0u);

  for (UIMeshObject* o : renderer.meshObjects)
    if (o) o->visible = true;
  const CommandLine none("", "/bin/test");
  renderer.commandLine = &none;
  EXPECT_TRUE(Run(150).empty());
  EXPECT_EQ(renderer.measuredFrames, 0u);
  // The windows were drawn all the same.
  EXPECT_EQ(renderer.meshObjects[0]->windowSubmissions, 1u);
  EXPECT_EQ(renderer.meshObjects[2]->legacyDraws, 1u);
}

// An object that uploads without drawing breaks the accounting the report checks.
class UploadOnly : public UIMeshObject
{
public:
  bool Render() override { return GetVertexBuffer() != nullptr; }
};

TEST_F(UIRendererTest, AnUploadWithoutALegacyDrawIsReportedAsFailed)
{
  auto object = std::make_unique<UploadOnly>();
  object->Update(plain.Source());
  renderer.meshObjects = {AddUiRenderObject(std::move(object))};
  // Uploaded in the first frame only: one line for that frame, none after.
  EXPECT_EQ(Run(3), std::vector<std::string>{kFailed});
  ke::test::LogCapture log;
  renderer.meshObjects[0]->verticesDirty = true;
  renderer.Render();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].func, "ke::ui::UIRenderer::Render");
}

} // namespace
} // namespace ke::ui::test
