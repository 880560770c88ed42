// The window: chrome and defaults, the title's font rules, stacking, resize zones,
// placement, the hit test, header presses and the runtime clone record.
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/Window/UILayout.h"

#include "Core/XFile.h"
#include "PUI/UIText.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ke::ui {
namespace {

// Each test starts with a new host, zeroed counters and one default window. The tests write layout
// results straight into frames where they need known geometry, so most of them never run a layout
// pass.
class WindowTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  // Counts the restacks and window drags the manager is asked for.
  struct CountingHost : DefaultUIHost
  {
    void RestackWindow(Window*) override { ++restacks; }
    void StartWindowDrag(Window*, const Vec2f&, const Vec2f&) override { ++drags; }
  };
  void SetUp() override
  {
    // The counters are zeroed before the window is built, so a restack requested during
    // construction would show up in the counts the tests check.
    InstallUIHost(&host);
    restacks = drags = 0;
    window = NewWindow();
  }
  void TearDown() override
  {
    // Windows go first, while the host is still installed. The host is a member of the fixture, so
    // it has to be unregistered before the fixture is destroyed.
    for (auto& w : made) test::DestroyTop(*w);
    RemoveUIHost(&host);
  }
  std::shared_ptr<Window> NewWindow()
  {
    auto w = std::make_shared<Window>();
    // mSelf can only be filled once the shared_ptr exists, which is after the constructor has run,
    // so a window made by hand has to get it here.
    w->mSelf = w;
    made.push_back(w);
    return w;
  }
  // A laid-out window frame at (l, t, r, b).
  static void Place(Window& w, float l, float t, float r, float b)
  {
    // Stands in for a finished layout with no margin, since outerSize equals pixelSize. relPos and
    // pos stay as they were, so tests that depend on a position set it themselves.
    w.mFrame.rect = {l, t, r, b};
    w.mFrame.pixelSize = Vec2f(r - l, b - t);
    w.mFrame.outerSize = w.mFrame.pixelSize;
  }

  CountingHost host;
  // Static because the nested CountingHost has no pointer to the fixture instance. The values
  // therefore outlive a test, and SetUp has to reset them.
  static inline int restacks = 0;
  static inline int drags = 0;
  std::shared_ptr<Window> window;
  // Owns every window a test creates, temporaries such as NewWindow()->windowId included, until
  // TearDown destroys them.
  std::vector<std::shared_ptr<Window>> made;
};

TEST_F(WindowTest, DefaultsAndChrome)
{
  Window& w = *window;
  EXPECT_TRUE(w.header);
  EXPECT_EQ(w.GetTitle(), "Window");
  ASSERT_NE(w.closeFrame, nullptr);
  ASSERT_EQ(w.closeFrame->children.size(), 1u);
  // Glyphs wait for the manager; the cross frame fills the close button inside its padding.
  EXPECT_EQ(w.closeFrame->children[0]->padding, Vec2f(13.2f, 13.2f));
  EXPECT_EQ(w.closeFrame->children[0]->sizeTypeX, static_cast<uint8_t>(UISizeType::Percent));
  ASSERT_NE(w.contentFrame, nullptr);
  EXPECT_EQ(w.headerFrame->parent, &w.mFrame);
  EXPECT_EQ(w.iconFrame->parent, w.headerFrame);
  EXPECT_EQ(w.titleFrame->parent, w.headerFrame);
  EXPECT_EQ(w.contentFrame->parent, &w.mFrame);
  EXPECT_EQ(w.mFrame.pos, Vec2f(100, 100));
  EXPECT_EQ(w.mFrame.sizeTypeX, static_cast<uint8_t>(UISizeType::ByContent));
  EXPECT_EQ(w.mFrame.sizeTypeY, static_cast<uint8_t>(UISizeType::ByContent));
  EXPECT_EQ(w.relativeTo, UIRelativeTo::Viewport);
  EXPECT_TRUE(w.resizable && w.enableShadow && w.placeByOpener && w.sentVisible && w.layoutDirty);
  EXPECT_FALSE(w.noInput || w.allowOffscreen || w.scriptCreated || w.IsPopup());
  EXPECT_EQ(w.minSize, Vec2f(50, 50));
  EXPECT_EQ(w.placeAtPercent, Vec2f(50, 50));
  EXPECT_EQ(w.luaFile.mType, KETypeGetIdByName("LuaFile"));
  EXPECT_FALSE(w.windowId.IsEmpty());
  // Two default windows must not share an id. The second one stays alive in made, so the
  // comparison doesn't depend on its lifetime.
  EXPECT_FALSE(NewWindow()->windowId == w.windowId);
  // The title starts at 1.32 × 20 px, bold and centred.
  const UIText* title = w.titleFrame->text.get();
  ASSERT_NE(title, nullptr);
  EXPECT_FLOAT_EQ(title->pxSize, 26.4f);
  EXPECT_TRUE(title->bold);
  EXPECT_EQ(title->align, Vec2f(0.5f, 0.5f));
  // Children go into the content frame.
  Label* label = w.AddChild<Label>();
  EXPECT_EQ(label->mFrame.parent, w.contentFrame);
}

TEST_F(WindowTest, TitleKeepsItsStyleForTheWidgetDefaults)
{
  Window& w = *window;
  // A font size of 1 is treated as the widget default and leaves the title at 26.4 px. Any other
  // value scales the 20 px base, so 2 gives 40 px and the 1.32 factor is dropped.
  w.SetFontSize(1.0f);
  EXPECT_FLOAT_EQ(w.titleFrame->text->pxSize, 26.4f);
  w.SetFontSize(2.0f);
  EXPECT_FLOAT_EQ(w.titleFrame->text->pxSize, 40.0f);
  // (0, 0.5) is handled as the default alignment and doesn't replace the title's centring, while
  // (1, 0) below is taken over as it is.
  w.SetTextAlign(Vec2f(0.0f, 0.5f));
  EXPECT_EQ(w.titleFrame->text->align, Vec2f(0.5f, 0.5f));
  w.SetTextAlign(Vec2f(1.0f, 0.0f));
  EXPECT_EQ(w.titleFrame->text->align, Vec2f(1.0f, 0.0f));
  w.SetHeader(false);
  EXPECT_FALSE(w.headerFrame->visible);
}

TEST_F(WindowTest, DirtyFlagsReachEveryAncestorWindow)
{
  Window& w = *window;
  Panel* panel = w.AddChild<Panel>();
  auto* nested = static_cast<Window*>(panel->AddByType(Window::kType));
  Label* label = nested->AddChild<Label>();
  // Building the tree leaves the flags set, so they are cleared here. Otherwise the checks below
  // would pass even if the invalidation never climbed past the nested window.
  w.layoutDirty = nested->layoutDirty = false;
  label->InvalidateLayout();
  EXPECT_TRUE(nested->layoutDirty);
  EXPECT_TRUE(w.layoutDirty);
  label->InvalidatePaint();
  EXPECT_TRUE(nested->redrawDirty && w.redrawDirty);
  w.layoutDirty = false;
  w.MarkLayoutDirty();
  EXPECT_TRUE(w.layoutDirty);

  // The collection has to descend through the panel into the nested window, because each window
  // contributes the address of its own luaFile.
  std::unordered_set<AssetLink*> ids;
  w.CollectAssetIds(ids);
  EXPECT_TRUE(ids.count(&w.luaFile) && ids.count(&nested->luaFile));
}

TEST_F(WindowTest, StackingLayersExcludeEachOther)
{
  Window& w = *window;
  w.SetStayOnBottom(true);
  EXPECT_EQ(restacks, 1);
  // Switching layers clears the opposite flag within the same request, so the count goes from 1 to
  // 2 and not to 3. Setting a flag that is already set asks for nothing.
  w.SetStayOnTop(true);
  EXPECT_TRUE(w.stayOnTop);
  EXPECT_FALSE(w.stayOnBottom);
  EXPECT_EQ(restacks, 2);
  w.SetStayOnTop(true);
  EXPECT_EQ(restacks, 2);
}

TEST_F(WindowTest, ResizeZones)
{
  struct Case
  {
    float x, y, scale;
    // 0 is no zone, 1 to 4 are the left, right, top and bottom edges, and 5 to 8 are the top-left,
    // top-right, bottom-left and bottom-right corners.
    uint8_t zone;
  };
  // The window covers (100, 100) to (400, 300).
  static const Case cases[] = {
      {98, 98, 1, 5},    {100, 200, 1, 1},  {110, 110, 1, 0},  {400, 200, 1, 2},  {250, 100, 1, 3},
      {250, 300, 1, 4},  {402, 98, 1, 6},   {98, 302, 1, 7},   {402, 302, 1, 8},  {94, 200, 1, 0},
      {103, 200, 1, 1},  {104, 200, 1, 0},  {96, 126, 1, 1},   {96, 124, 1, 5},   {91, 200, 2, 1},
      {111, 200, 2, 0},
  };
  // With the left edge at 100, x = 96 and 103 still grab it while 94 and 104 miss. At scale 2 the
  // band widens, so 91 hits and 111 misses. Corners reach further along the edge than the band is
  // thick: at x = 96, y = 124 is still the corner and y = 126 is plain left edge.
  Place(*window, 100, 100, 400, 300);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << " at scale " << c.scale);
    EXPECT_EQ(window->GetResizeZone(Vec2f(c.x, c.y), c.scale), c.zone);
  }
  // (98, 98) gave zone 5 above, so the zeros here come from the flags alone. Each flag is tested
  // with the other in its permissive state.
  window->resizable = false;
  EXPECT_EQ(window->GetResizeZone(Vec2f(98, 98)), 0);
  window->resizable = true;
  window->noInput = true;
  EXPECT_EQ(window->GetResizeZone(Vec2f(98, 98)), 0);
}

TEST_F(WindowTest, PlacementAtPercentAndClamps)
{
  Window& w = *window;
  const std::array<float, 4> R{0, 0, 1000, 800};
  Place(w, 0, 0, 200, 100);
  w.ApplyPlaceAtPercent(R);
  EXPECT_EQ(w.mFrame.relPos, Vec2f(0, 0)); // nothing pending
  w.placeAtPercentPending = true;
  w.ApplyPlaceAtPercent(R);
  // The percentage places the window's centre: 1000 × 50% − 200 / 2 = 400 and 800 × 50% − 100 / 2
  // = 350.
  EXPECT_EQ(w.mFrame.relPos, Vec2f(400, 350));
  EXPECT_EQ(w.mFrame.pos, Vec2f(400, 350));
  EXPECT_TRUE(w.mFrame.keepNegativePos);
  EXPECT_FALSE(w.placeAtPercentPending);
  EXPECT_EQ(w.mFrame.posType, 0);
  w.placeAtPercent = Vec2f(100, 0);
  w.placeAtPercentPending = true;
  w.ApplyPlaceAtPercent(R);
  // The placement itself doesn't clamp: 1000 − 100 = 900 and 0 − 50 = −50. keepNegativePos is what
  // stops the −50 from being read as a distance from the bottom edge.
  EXPECT_EQ(w.mFrame.relPos, Vec2f(900, -50));

  // Clamped into the application rectangle; left and top win for a window larger than it.
  w.ClampIntoView(R);
  // 900 + 200 passes the right edge at 1000, so x becomes 800, and y rises from −50 to 0.
  EXPECT_EQ(w.mFrame.relPos, Vec2f(800, 0));
  Place(w, 0, 0, 1200, 900);
  w.mFrame.relPos = Vec2f(50, 50);
  w.ClampIntoView(R);
  EXPECT_EQ(w.mFrame.relPos, Vec2f(0, 0));

  // A drag is clamped too, with the frame position relative to the reference rectangle.
  Place(w, 0, 0, 200, 100);
  w.mFrame.pos = Vec2f(950, -20);
  // The position (950, −20) relative to the origin (10, 10) is (960, −10) on screen. That clamps
  // to (800, 0), and subtracting the origin again stores (790, −10).
  w.ClampDragPosition({10, 10, 1010, 810}, R);
  EXPECT_EQ(w.mFrame.relPos, Vec2f(800, 0));
  EXPECT_EQ(w.mFrame.pos, Vec2f(790, -10));
}

TEST_F(WindowTest, FittingPopupsAndOffscreenWindows)
{
  const LayoutContext ctx = LayoutContext::ForScreen(1000, 800);
  struct Case
  {
    const char* name;
    Vec2f at;
    Vec2f expected;
  };
  // A 200 × 100 popup.
  const Case cases[] = {
      {"fits", Vec2f(100, 100), Vec2f(100, 100)},
      {"opens to the left", Vec2f(900, 100), Vec2f(700, 100)},
      {"opens upwards", Vec2f(100, 750), Vec2f(100, 650)},
  };
  auto popup = NewWindow();
  // Having an opener makes this window a popup for FitWindow. Flipping and clamping give different
  // answers: from x = 900 a flip lands on 700 where a clamp would give 800.
  popup->opener = window;
  Place(*popup, 0, 0, 200, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    popup->mFrame.relPos = c.at;
    FitWindow(ctx, *popup);
    EXPECT_EQ(popup->mFrame.relPos, c.expected);
  }
  // A squeezed axis is clamped into the screen.
  EXPECT_EQ(PlaceAlongAxis(500, 500, 900, 1000, 0, 0, 0).pos, 100);
  // A popup that places itself (a Selectbox's list) is still kept inside the application.
  popup->placeByOpener = false;
  // The same start as the flipping case, now expected at 800, which shows that the clamping branch
  // was taken.
  popup->mFrame.relPos = Vec2f(900, 100);
  FitWindow(ctx, *popup);
  EXPECT_EQ(popup->mFrame.relPos, Vec2f(800, 100));

  Place(*window, 0, 0, 200, 100);
  window->mFrame.relPos = Vec2f(950, 50);
  window->allowOffscreen = true;
  FitWindow(ctx, *window);
  EXPECT_EQ(window->mFrame.relPos, Vec2f(950, 50));
  window->allowOffscreen = false;
  FitWindow(ctx, *window);
  EXPECT_EQ(window->mFrame.relPos, Vec2f(800, 50));
}

TEST_F(WindowTest, LayoutWindowsPlacesAtPercentAfterTheLayout)
{
  Window& w = *window;
  w.mFrame.SetSize(Vec2f(200, 166), UISizeType::Units, UISizeType::Units);
  // Without this the default margin would be part of outerSize, and the expected rectangle would
  // depend on the theme.
  w.mFrame.SetMarginOverride(Vec2f(0, 0));
  w.placeAtPercentPending = true;
  auto hidden = NewWindow();
  hidden->SetVisible(false);
  LayoutWindows(LayoutContext::ForScreen(1000, 800), {&w, hidden.get()});
  // Centring needs the laid-out size: 500 − 100 = 400 and 400 − 83 = 317. Placed before the
  // layout, the window would be centred by an outdated size.
  EXPECT_EQ(w.mFrame.rect, (std::array<float, 4>{400, 317, 600, 483}));
  EXPECT_EQ(w.contentFrame->pixelSize, Vec2f(200, 100));
  // A window that isn't visible is skipped before any work, so its rectangle keeps its initial
  // zeros.
  EXPECT_EQ(hidden->mFrame.rect, (std::array<float, 4>{0, 0, 0, 0}));
}

TEST_F(WindowTest, FixedWindowsResolveAgainstTheirReferenceRectangle)
{
  struct Case
  {
    UIRelativeTo to;
    std::array<float, 4> panel;
    Vec2f relPos;
  };
  // A Viewport window adds the panel's corner to its position, so (10, 10) becomes (110, 60). A
  // Window one ignores the panel, and a panel without area falls back to the whole screen.
  const Case cases[] = {
      {UIRelativeTo::Viewport, {100, 50, 600, 450}, Vec2f(110, 60)},
      {UIRelativeTo::Window, {100, 50, 600, 450}, Vec2f(10, 10)},
      {UIRelativeTo::Viewport, {0, 0, 0, 0}, Vec2f(10, 10)},
      {UIRelativeTo::Viewport, {-200, 100, 300, 500}, Vec2f(10, 110)}, // cut to the screen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.to));
    auto w = NewWindow();
    w->mFrame.SetSize(Vec2f(100, 100), UISizeType::Units, UISizeType::Units);
    w->mFrame.SetPosAndType(Vec2f(10, 10), UIPosType::Fixed);
    w->relativeTo = c.to;
    LayoutContext ctx = LayoutContext::ForScreen(1000, 800);
    ctx.viewPanel = c.panel;
    LayoutWindows(ctx, {w.get()});
    EXPECT_EQ(w->mFrame.relPos, c.relPos);
  }
}

TEST_F(WindowTest, HitTestFindsTheLastChildAndMapsTransforms)
{
  Window& w = *window;
  // The header would otherwise compete for points near the top of the window, which these cases
  // expect to reach the panels.
  w.headerFrame->visible = false;
  Place(w, 0, 0, 100, 100);
  w.contentFrame->rect = {0, 0, 100, 100};
  Panel* a = w.AddChild<Panel>();
  Panel* b = w.AddChild<Panel>();
  Panel* c = w.AddChild<Panel>();
  a->mFrame.rect = {10, 10, 60, 60};
  b->mFrame.rect = {40, 40, 90, 90};
  c->mFrame.rect = {70, 0, 80, 10};
  c->mFrame.scale = Vec2f(2, 2);
  // Both a and b contain (50, 50). The later child wins, just as it would be drawn on top.
  EXPECT_EQ(w.FindFrameAt(Vec2f(50, 50)), &b->mFrame);
  EXPECT_EQ(w.FindFrameAt(Vec2f(20, 20)), &a->mFrame);
  EXPECT_EQ(w.FindFrameAt(Vec2f(95, 95)), w.contentFrame);
  // c covers x 70 to 80 and y 0 to 10 around the centre (75, 5). Doubled, it covers x 65 to 85 and
  // y −5 to 15, so (66, 1) hits although it lies outside the stored rectangle.
  EXPECT_EQ(w.FindFrameAt(Vec2f(66, 1)), &c->mFrame); // scaled by 2 around its centre
  EXPECT_EQ(w.FindFrameAt(Vec2f(150, 50)), nullptr);
  // A window without visible area hits nothing.
  Place(w, 0, 0, 0, 100);
  EXPECT_EQ(w.FindFrameAt(Vec2f(0, 50)), nullptr);
}

TEST_F(WindowTest, HeaderPresses)
{
  Window& w = *window;
  // Only the press on the title starts a drag. The same press on the header frame leaves the count
  // at 1.
  w.OnPressStart(w.titleFrame, Vec2f(1, 1), 0);
  EXPECT_EQ(drags, 1);
  w.OnPressStart(w.headerFrame, Vec2f(1, 1), 0);
  EXPECT_EQ(drags, 1);
  UIFrame* cross = w.closeFrame->children[0];
  // The pointer is over the inner cross frame, but the tint goes to the close button around it and
  // returns to fully transparent when the hover ends.
  w.OnHoverPart(cross);
  EXPECT_EQ(w.closeFrame->glyphColor, Theme::Get().ButtonBgHover);
  w.OnHoverPartEnd(cross);
  EXPECT_EQ(w.closeFrame->glyphColor, Colori(0, 0, 0, 0));
  w.OnPress(cross, Vec2f(1, 1));
  EXPECT_FALSE(w.IsVisible());
}

TEST_F(WindowTest, CloneRecordRoundTripsAndRefusesOtherVersions)
{
  Window& w = *window;
  w.SetTitle("Tools");
  // The fields are written directly, not through setters, so the record is tested apart from side
  // effects such as hiding the header frame.
  w.icon = "file";
  w.header = false;
  w.scrollY = true;
  w.stayOnTop = true;
  w.resizable = false;
  w.noInput = true;
  w.enableShadow = false;
  w.AddChild<Label>()->mName = "child";
  XFile f;
  w.Save(f);

  auto copy = NewWindow();
  XFile in(f.data.data(), f.data.size());
  copy->Load(in);
  // Nothing left over means Load consumed exactly what Save wrote. The byte comparison after the
  // second Save then catches a field that was read but not restored.
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_EQ(copy->GetTitle(), "Tools");
  EXPECT_EQ(copy->icon, "file");
  EXPECT_FALSE(copy->header);
  EXPECT_FALSE(copy->scrollX);
  EXPECT_TRUE(copy->scrollY && copy->stayOnTop && copy->noInput);
  EXPECT_FALSE(copy->stayOnBottom || copy->resizable || copy->enableShadow);
  EXPECT_TRUE(copy->headerFrame->visible); // the flag's side effects wait for ApplyStyle
  ASSERT_EQ(copy->mChildren.size(), 1u);
  EXPECT_EQ(copy->mChildren[0]->mName, "child");
  XFile again;
  copy->Save(again);
  EXPECT_EQ(again.data, f.data);

  struct Case
  {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Byte 0 belongs to the type and byte 2 holds the version. The lower version gets past XFile and
  // is refused by the window's own check, while the higher one is already refused by XFile.
  std::string v6 = f.data, v8 = f.data, other = f.data;
  v6[2] = 6;
  v8[2] = 8;
  other[0] = 0x2F;
  const Case cases[] = {
      {"version 6", v6, "Window: unsupported runtime clone format"},
      {"version 8", v8, "XFile: LoadTypeVer: Serializable version mismatch."},
      {"another type", other, "XFile: LoadTypeVer: Serializable type mismatch."},
      {"cut short", f.data.substr(0, 12), "XFile: File data load failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = NewWindow();
    XFile bad(c.bytes.data(), c.bytes.size());
    // Caught by hand so that the message can be compared, which tells apart refusals that share
    // one exception type.
    try {
      target->Load(bad);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(target->GetTitle(), "Window"); // the window's own fields are kept
    EXPECT_TRUE(target->header);
  }
}

} // namespace
} // namespace ke::ui
