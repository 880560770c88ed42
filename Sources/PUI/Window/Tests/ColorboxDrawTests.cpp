// The Colorbox through the window painter, as recorded quads: the opaque block over the
// swatch frame, the checker cells of the alpha part, both under their rounded clips, and
// every colour mixed with WindowBg while the box is disabled.
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/Window/DrawList.h"
#include "PUI/Window/UILayout.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "PUI/Atlas.h"
#include "PUI/Theme.h"
#include "PUI/UIGlyph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace ke::ui {
namespace {

namespace fs = std::filesystem;

struct Quad
{
  Rectf rect;
  uint32_t color = 0;
};

std::vector<Quad> Quads(const DrawList& d, size_t fromVertex = 0)
{
  std::vector<Quad> out;
  for (size_t v = fromVertex; v + 3 < d.positions.size(); v += 4)
    out.push_back({{d.positions[v].x, d.positions[v].y, d.positions[v + 2].x, d.positions[v + 2].y}, d.colors[v]});
  return out;
}

uint32_t Word(const Colori& c)
{
  return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24;
}

std::vector<Quad> OfColor(const std::vector<Quad>& quads, const Colori& c)
{
  std::vector<Quad> out;
  for (const Quad& q : quads)
    if (q.color == Word(c)) out.push_back(q);
  return out;
}

class ColorboxDrawTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    test::RegisterTypesOnce();
    sDir = fs::temp_directory_path() / ("ke_colorbox_draw_" + std::to_string(::getpid()));
    fs::remove_all(sDir);
    fs::create_directories(sDir);
    for (const char* name : {"TestAtlas.keatlas", "TestAtlas.png"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Sources/PUI/Tests/Data" / name, sDir / name);
    Assets& assets = Assets::Get();
    ASSERT_NE(assets.AddSource(sDir.generic_string() + "/", "App Data", false, false, true, true), nullptr);
    Asset* asset = assets.FindAssetByRelPath("App Data", "TestAtlas.keatlas");
    ASSERT_NE(asset, nullptr);
    ASSERT_TRUE(asset->Load());
    sAtlas = asset->mResource.AsRef<Atlas>();
  }
  static void TearDownTestSuite()
  {
    sAtlas.reset();
    Assets::Get().RemoveAllSources();
    fs::remove_all(sDir);
  }
  void SetUp() override
  {
    ASSERT_NE(sAtlas, nullptr);
    g_UI = reinterpret_cast<UI*>(&sManagerStandIn);
    UIManagerSeam& m = GetUIManagerSeam();
    m.findGlyph = [](const std::string& name) -> const UIGlyph* { return sAtlas->FindGlyph(name); };
    m.getScale = [] { return 1.0f; };
    savedTheme = Theme::Get();
  }
  void TearDown() override
  {
    if (window) test::DestroyTop(*window);
    Theme::Get() = savedTheme;
    g_UI = nullptr;
    GetUIManagerSeam() = UIManagerSeam();
  }
  Window& NewWindow(float w, float h)
  {
    window = std::make_shared<Window>();
    window->mSelf = window;
    window->SetHeader(false);
    window->enableShadow = false;
    window->mFrame.SetPosAndType(Vec2f(100, 100), UIPosType::Fixed);
    window->mFrame.SetSize(Vec2f(w, h), UISizeType::Units, UISizeType::Units);
    window->mFrame.SetPaddingOverride(Vec2f(0, 0));
    return *window;
  }
  void Paint()
  {
    LayoutWindows(LayoutContext::ForScreen(1920.0f, 1080.0f, 1.0f), {window.get()});
    window->InvalidatePaint();
    window->BuildDrawList();
  }
  static inline fs::path sDir;
  static inline std::shared_ptr<Atlas> sAtlas;
  static inline char sManagerStandIn = 0;
  std::shared_ptr<Window> window;
  Theme savedTheme;
};

TEST_F(ColorboxDrawTest, SwatchQuadsAndTheDisabledTint)
{
  Window& w = NewWindow(200, 100);
  Colorbox& c = *w.AddChild<Colorbox>();
  c.mFrame.SetMarginOverride(Vec2f(0, 0));
  c.value = Colorf(1.0f, 0.0f, 0.0f, 0.5f);
  Theme::Get().WindowBg = Colori(20, 40, 60, 255);
  const Colori light(223, 96, 96, 255), dark(185, 57, 57, 255), red(255, 0, 0, 255);
  auto mix = [](const Colori& k) {
    auto ch = [](int x, int t) { return static_cast<uint8_t>((x * 77 + t * 179 + 128) >> 8); };
    return Colori(ch(k.r, 20), ch(k.g, 40), ch(k.b, 60), k.a);
  };
  const struct
  {
    bool enabled;
    Colori red, light, dark;
  } cases[] = {{true, red, light, dark}, {false, mix(red), mix(light), mix(dark)}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.enabled);
    c.mEnabled = k.enabled;
    Paint();
    const auto& F = c.mFrame.rect;
    const auto& S = c.mSwatchFrame->rect;
    ASSERT_EQ(F[2] - F[0], 150.0f);
    // The theme spacing insets the swatch frame; the alpha part keeps the same inset.
    const float d = S[0] - F[0];
    ASSERT_GT(d, 0.0f);
    ASSERT_EQ(S[3] - S[1], 18.0f);
    const std::vector<Quad> quads = Quads(*w.drawList);
    const std::vector<Quad> block = OfColor(quads, k.red);
    ASSERT_EQ(block.size(), 1u);
    EXPECT_EQ(block[0].rect.p1.x, S[0]);
    EXPECT_EQ(block[0].rect.p2.x, S[2]);
    const std::vector<Quad> lights = OfColor(quads, k.light), darks = OfColor(quads, k.dark);
    // 18 px high: 3 rows of 6-px cells from the swatch's right edge to F less the inset.
    std::set<float> rows;
    float right = 0.0f;
    for (const auto* part : {&lights, &darks})
      for (const Quad& q : *part) {
        rows.insert(q.rect.p1.y);
        right = std::max(right, q.rect.p2.x);
      }
    EXPECT_EQ(rows, (std::set<float>{S[1], S[1] + 6, S[1] + 12}));
    EXPECT_EQ(right, F[2] - d);
    EXPECT_EQ(lights.size() + darks.size(), 3 * static_cast<size_t>(std::ceil((F[2] - d - S[2]) / 6.0f)));
    ASSERT_FALSE(lights.empty());
    EXPECT_EQ(lights.front().rect.p1.x, std::round(S[2]));
    EXPECT_EQ(lights.front().rect.p1.y, S[1]);
  }
  // The no-value display draws no swatch.
  c.mEnabled = true;
  c.SetShowNoValue(true);
  Paint();
  EXPECT_TRUE(OfColor(Quads(*w.drawList), red).empty());
}

} // namespace
} // namespace ke::ui
