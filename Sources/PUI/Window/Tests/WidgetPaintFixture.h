// What the widget painting tests share: the recorded quads of a draw list by colour, and a
// fixture with the test atlas loaded through the asset layer, a manager stand-in for the
// glyph lookup and scale, and one window to paint.
#pragma once

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/Window/DrawList.h"
#include "PUI/Window/UILayout.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "PUI/Atlas.h"
#include "PUI/Theme.h"
#include "PUI/UIGlyph.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace ke::ui::test {

namespace fs = std::filesystem;

// Holds no texture coordinates, so tests built on it judge place and colour only.
struct Quad
{
  Rectf rect;
  uint32_t color = 0;
};

// fromVertex skips what was recorded earlier. It must be a multiple of four, or the corners of two
// neighbouring quads would be mixed into one.
inline std::vector<Quad> Quads(const DrawList& d, size_t fromVertex = 0)
{
  std::vector<Quad> out;
  for (size_t v = fromVertex; v + 3 < d.positions.size(); v += 4)
    out.push_back({{d.positions[v].x, d.positions[v].y, d.positions[v + 2].x, d.positions[v + 2].y}, d.colors[v]});
  return out;
}

inline uint32_t Word(const Colori& c)
{
  return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24;
}

// Keeps the painting order, so a later entry lies over an earlier one. The match is exact and
// includes alpha.
inline std::vector<Quad> OfColor(const std::vector<Quad>& quads, const Colori& c)
{
  std::vector<Quad> out;
  for (const Quad& q : quads)
    if (q.color == Word(c)) out.push_back(q);
  return out;
}

// The atlas is shared by the suite, while the host, the theme and the one window belong to a test.
// Tests call NewWindow, add widgets, call Paint and read the window's draw list.
class WidgetPaintTest : public ::testing::Test
{
protected:
  // A manager with the test atlas at scale 1.
  struct AtlasHost : DefaultUIHost
  {
    bool IsManager() const override { return true; }
    const UIGlyph* FindGlyph(const std::string& name) const override { return sAtlas->FindGlyph(name); }
  };
  static void SetUpTestSuite()
  {
    RegisterTypesOnce();
    sDir = fs::temp_directory_path() / ("ke_widget_paint_" + std::to_string(::getpid()));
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
    // The host's FindGlyph dereferences the atlas, so a test must not go on if the suite's set-up
    // stopped before loading it.
    ASSERT_NE(sAtlas, nullptr);
    InstallUIHost(&host);
    savedTheme = Theme::Get();
  }
  void TearDown() override
  {
    // A test may end without having made a window. If there is one, it is taken down while the
    // host is still installed.
    if (window) DestroyTop(*window);
    Theme::Get() = savedTheme;
    RemoveUIHost(&host);
  }
  Window& NewWindow(float w, float h)
  {
    // There is a single slot: a second call in one test replaces the window, and TearDown then
    // handles only the latest.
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
    // Lays out at scale 1, matching the host, so units equal pixels. Painting follows because it
    // uses the rects set here.
    LayoutWindows(LayoutContext::ForScreen(1920.0f, 1080.0f, 1.0f), {window.get()});
    window->InvalidatePaint();
    window->BuildDrawList();
  }
  static inline fs::path sDir;
  static inline std::shared_ptr<Atlas> sAtlas;
  AtlasHost host;
  std::shared_ptr<Window> window;
  Theme savedTheme;
};

} // namespace ke::ui::test
