// Label, Separator and Panel through the window painter, as recorded quads: the
// Separator's line and its theme colour, the Panel's border lines after its children,
// its texture fit modes from a real image file, and a Label's text inside its frame.
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/Window/DrawList.h"
#include "PUI/Window/UILayout.h"
#include "PUI/Window/WindowDraw.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Image/Image.h"
#include "Core/KEType.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "PUI/Atlas.h"
#include "PUI/UIGlyph.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"
#include "PUI/Widget/UIFrameTexture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace ke::ui {
namespace {

namespace fs = std::filesystem;

// One painted rectangle, rebuilt from four recorded vertices, so that tests can look for it by
// place, texture part or colour.
struct Quad
{
  Rectf rect;
  Rectf uv;
  uint32_t color = 0;
};

// Relies on each quad being four vertices in a row, with the first and third at opposite corners.
// The colour is read from the first vertex alone. The bound v + 3 leaves out an incomplete group
// at the end, and an empty list gives an empty result.
std::vector<Quad> Quads(const DrawList& d)
{
  std::vector<Quad> out;
  for (size_t v = 0; v + 3 < d.positions.size(); v += 4)
    out.push_back({{d.positions[v].x, d.positions[v].y, d.positions[v + 2].x, d.positions[v + 2].y},
                   {d.texCoords[v].x, d.texCoords[v].y, d.texCoords[v + 2].x, d.texCoords[v + 2].y},
                   d.colors[v]});
  return out;
}

// Compares exactly, without a tolerance, so a quad that is off by a fraction of a pixel does not
// match.
bool Same(const Rectf& a, const Rectf& b)
{
  return a.p1.x == b.p1.x && a.p1.y == b.p1.y && a.p2.x == b.p2.x && a.p2.y == b.p2.y;
}

// Packs red into the lowest byte and alpha into the highest, the order in which the draw list's
// colours are compared: Colori(12, 34, 56, 255) becomes 0xFF38220C. The casts come before the
// shifts so that an alpha of 255 does not shift into the sign bit of an int.
uint32_t Word(const Colori& c)
{
  return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24;
}

std::string Describe(const Rectf& r)
{
  return "(" + std::to_string(r.p1.x) + ", " + std::to_string(r.p1.y) + ", " + std::to_string(r.p2.x) + ", " +
         std::to_string(r.p2.y) + ")";
}

// A w × h RGBA image file.
void WritePng(const fs::path& path, uint32_t w, uint32_t h)
{
  std::vector<uint8_t> pixels(size_t(w) * h * 4, 0xFF);
  Image image(Vec2ui(w, h), pixels.data(), static_cast<uint32_t>(pixels.size()), PixelFormat::RGBA8888);
  std::vector<uint8_t> file;
  // A fatal assertion returns from this function only, which is why it has to be void. The caller
  // carries on after a failure here.
  ASSERT_TRUE(image.SaveAsPNG(0, 0, file));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the function returns.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

// The texture resource type joins the registration that the first suite of the binary
// runs (after the asset layer's texture description), so a Panel's texture asset can hold
// a texture.
const bool kTextureRegistrars = (test::gExtraRegistrars = &KETypeInstallTextureRegistrars, true);

// The atlas and font are loaded once for the suite, while hosts, theme and windows belong to a
// single test. A test builds widgets in a window from NewWindow, calls Paint, and then searches
// the recorded quads.
class WidgetClassDrawTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    test::RegisterTypesOnce();
    // Confirms that the texture registrar was hooked in before the one-time registration ran.
    // Without a type id the fit mode test could not put a texture into an asset.
    ASSERT_NE(KETypeIdOf<render::Texture>(), 0);
    // The process id keeps test runs that go on at the same time apart, and the removal below
    // clears what an earlier process with the same id may have left.
    sDir = fs::temp_directory_path() / ("ke_widget_class_draw_" + std::to_string(::getpid()));
    fs::remove_all(sDir);
    fs::create_directories(sDir);
    for (const char* name : {"TestAtlas.keatlas", "TestAtlas.png"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Sources/PUI/Tests/Data" / name, sDir / name);
    WritePng(sDir / "Wide.png", 200, 100);
    Assets& assets = Assets::Get();
    ASSERT_NE(assets.AddSource(sDir.generic_string() + "/", "App Data", false, false, true, true), nullptr);
    Asset* asset = assets.FindAssetByRelPath("App Data", "TestAtlas.keatlas");
    ASSERT_NE(asset, nullptr);
    ASSERT_TRUE(asset->Load());
    sAtlas = asset->mResource.AsRef<Atlas>();
    ASSERT_NE(sAtlas, nullptr);
    sFont = std::make_unique<UIFont>(0, 40, "Default", L"");
    sFont->SetGlyphsFromAtlas(*sAtlas);
  }
  static void TearDownTestSuite()
  {
    // The font was filled from the atlas, so it is released first, and the atlas before the
    // sources it was loaded from.
    sFont.reset();
    sAtlas.reset();
    Assets::Get().RemoveAllSources();
    fs::remove_all(sDir);
  }

  // A manager with the test atlas at sScale: the frame's glyph setters act only under one.
  struct AtlasHost : DefaultUIHost
  {
    bool IsManager() const override { return true; }
    const UIGlyph* FindGlyph(const std::string& name) const override { return sAtlas->FindGlyph(name); }
    // Both hosts and Paint read the same static scale, so a test that sets sScale changes glyph
    // lookup, text and layout together.
    float GetScale() const override { return sScale; }
  };
  struct FontHost : UITextLayoutHost
  {
    const UIFont* GetFont(UITextFontKind) const override { return sFont.get(); }
    float GetScale() const override { return sScale; }
  };
  void SetUp() override
  {
    ASSERT_NE(sAtlas, nullptr);
    // The scale is static and would otherwise carry over from a test that changed it.
    sScale = 1.0f;
    InstallUIHost(&host);
    InstallUITextLayoutHost(&fontHost);
    savedTheme = Theme::Get();
    InstallTextLayout();
  }
  void TearDown() override
  {
    // The windows are taken down while both hosts and the test's theme are still in place. The
    // hosts are members of the fixture and must be removed before it is destroyed.
    for (auto& w : made) test::DestroyTop(*w);
    Theme::Get() = savedTheme;
    RemoveUIHost(&host);
    RemoveUITextLayoutHost(&fontHost);
  }

  // The fixture keeps each window in made until the end of the test, so the returned reference
  // stays valid when a loop creates several. Header, shadow and padding are turned off, which
  // keeps their quads out of the list and lets the content begin at the window's corner.
  Window& NewWindow(float w, float h)
  {
    auto win = std::make_shared<Window>();
    win->mSelf = win;
    made.push_back(win);
    win->SetHeader(false);
    win->enableShadow = false;
    win->mFrame.SetPosAndType(Vec2f(100, 100), UIPosType::Fixed);
    win->mFrame.SetSize(Vec2f(w, h), UISizeType::Units, UISizeType::Units);
    win->mFrame.SetPaddingOverride(Vec2f(0, 0));
    return *win;
  }
  void Paint(Window& w)
  {
    // Layout has to come first, since painting uses the rects it sets. The invalidation makes the
    // list be recorded anew even when a test calls Paint twice without a change.
    LayoutWindows(LayoutContext::ForScreen(1920.0f, 1080.0f, sScale), {&w});
    w.InvalidatePaint();
    w.BuildDrawList();
  }

  static inline fs::path sDir;
  static inline std::shared_ptr<Atlas> sAtlas;
  static inline std::unique_ptr<UIFont> sFont;
  static inline float sScale = 1.0f;
  AtlasHost host;
  FontHost fontHost;
  Theme savedTheme;
  std::vector<std::shared_ptr<Window>> made;
};

TEST_F(WidgetClassDrawTest, SeparatorSpansItsLineOneUnitHighAndFollowsTheTheme)
{
  Window& w = NewWindow(200, 100);
  Separator& sep = *w.AddChild<Separator>();
  sep.mFrame.SetMarginOverride(Vec2f(0, 0));
  Label& after = *w.AddChild<Label>();
  after.SetText("e");
  Paint(w);
  // A reference, not a copy: later layouts show through it, and the colour lookup below depends on
  // that.
  const auto& S = sep.mFrame.rect;
  const auto& C = w.contentFrame->rect;
  EXPECT_EQ(S[0], C[0]);
  EXPECT_EQ(S[2], C[2]);
  EXPECT_EQ(S[3] - S[1], 1.0f);
  EXPECT_GE(after.mFrame.rect[1], S[3]); // the next widget starts below it
  EXPECT_EQ(after.mFrame.rect[0], C[0] + after.mFrame.marginPx.x);

  // Finds the line by its exact rect. The wider signed result lets -1 stand for no such quad
  // without clashing with a colour, since even opaque white is 4294967295 here.
  auto lineColour = [&]() -> int64_t {
    for (const Quad& q : Quads(*w.drawList))
      if (Same(q.rect, {S[0], S[1], S[2], S[3]})) return q.color;
    return -1;
  };
  EXPECT_EQ(lineColour(), Word(Theme::Get().InputBorder));

  // A theme change reaches the line at the next ApplyTheme; the shared RefreshStyle keeps it.
  Theme::Get().InputBorder = Colori(12, 34, 56, 255);
  w.ApplyTheme();
  sep.mFrame.glyphColorShown = sep.mFrame.glyphColor; // no fade in a test
  Paint(w);
  EXPECT_EQ(lineColour(), Word(Colori(12, 34, 56, 255)));
  // The shared restyling must not take away the glyph or the colour that make the line visible.
  sep.RefreshStyle();
  ASSERT_NE(sep.mFrame.glyph, nullptr);
  EXPECT_EQ(sep.mFrame.glyph->name, "solid");
  Paint(w);
  EXPECT_EQ(lineColour(), Word(Colori(12, 34, 56, 255)));
}

TEST_F(WidgetClassDrawTest, PanelBordersAreDrawnTopBottomLeftRightAfterTheChildren)
{
  const struct
  {
    float scale;
    const char* letters;
    // The lines come in the fixed order top, bottom, left, right, whatever the order of the
    // letters. A repeated letter draws one line, and an unknown one such as x draws none.
    std::vector<char> drawn;
  } cases[] = {
    {1.0f, "lrtb", {'t', 'b', 'l', 'r'}},
    {1.5f, "rbtl", {'t', 'b', 'l', 'r'}},
    {2.4f, "tlx", {'t', 'l'}},
    {1.0f, "ttt", {'t'}},
    {1.0f, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.letters) + " at " + std::to_string(c.scale));
    sScale = c.scale;
    Window& w = NewWindow(200, 100);
    Panel& p = *w.AddChild<Panel>();
    p.mFrame.SetMarginOverride(Vec2f(0, 0));
    p.mFrame.SetSize(Vec2f(100, 50), UISizeType::Units, UISizeType::Units);
    Panel& child = *p.AddChild<Panel>();
    child.mFrame.SetSize(Vec2f(20, 20), UISizeType::Units, UISizeType::Units);
    child.mFrame.bgColor = Colori(1, 2, 3, 255);
    p.SetBorders(c.letters);
    Paint(w);
    // Lines are whole pixels thick: scale 1.5 rounds up to 2, and 2.4 rounds down to 2.
    const float t = std::round(c.scale);
    const auto& R = p.mFrame.rect;
    const float l = R[0], top = R[1], r = R[2], b = R[3];
    const std::vector<Quad> q = Quads(*w.drawList);
    const uint32_t border = Word(Theme::Get().InputBorder);
    // The list's size stands for not found, which the assertion after the loop catches. If several
    // quads had the child's colour the last would count, so the lines must follow all of them.
    size_t childAt = q.size();
    std::vector<size_t> lineAt;
    std::vector<Rectf> lines;
    for (size_t i = 0; i < q.size(); ++i) {
      if (q[i].color == Word(Colori(1, 2, 3, 255))) childAt = i;
      // Lines are recognised by colour alone, so another quad painted in InputBorder would be
      // counted too and break the size check.
      if (q[i].color == border) {
        lineAt.push_back(i);
        lines.push_back(q[i].rect);
      }
    }
    ASSERT_LT(childAt, q.size());
    ASSERT_EQ(lines.size(), c.drawn.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_GT(lineAt[i], childAt);
      Rectf want{};
      // Each line runs the full length of its side, so neighbouring lines overlap at the corners.
      switch (c.drawn[i]) {
        case 't': want = {l, top, r, top + t}; break;
        case 'b': want = {l, b - t, r, b}; break;
        case 'l': want = {l, top, l + t, b}; break;
        default: want = {r - t, top, r, b}; break;
      }
      EXPECT_TRUE(Same(lines[i], want)) << c.drawn[i] << " " << Describe(lines[i]) << " not " << Describe(want);
    }
  }
}

TEST_F(WidgetClassDrawTest, PanelTextureFitModesPlaceAWideImage)
{
  // A Texture asset whose image is decoded from the file the suite wrote.
  std::ifstream in(sDir / "Wide.png", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto texture = std::make_shared<render::Texture>();
  texture->image = Image(bytes.data(), static_cast<uint32_t>(bytes.size()), 4);
  ASSERT_EQ(texture->GetSize(), (std::pair<uint32_t, uint32_t>(200, 100)));
  // The asset is put together by hand, so the panel gets a texture that is already decoded and
  // nothing has to be looked up or loaded.
  auto shared = std::make_shared<Asset>();
  shared->mId = Guid(3, 4);
  shared->mType = KETYPE_Texture;
  shared->mResource.SetShared(texture, KETYPE_Texture);
  // The image is 200 × 100. Fit and FitWidth halve it to 100 × 50 and centre it, from (100 - 50) /
  // 2 = 25 to 75. FitHeight keeps its full size, so 50 px stick out on each side; cutting them off
  // leaves the texture part from 50 / 200 = 0.25 to 0.75. The two stretching modes fill the panel
  // with the whole image.
  const struct
  {
    UITextureScaleMode mode;
    Rectf at; // in the 100 × 100 panel
    Rectf uv; // FitHeight overflows both sides and is cut by the panel's clip
  } cases[] = {
    {UITextureScaleMode::Fit, {0, 25, 100, 75}, {0, 0, 1, 1}},
    {UITextureScaleMode::FitWidth, {0, 25, 100, 75}, {0, 0, 1, 1}},
    {UITextureScaleMode::FitHeight, {0, 0, 100, 100}, {0.25f, 0, 0.75f, 1}},
    {UITextureScaleMode::Stretch, {0, 0, 100, 100}, {0, 0, 1, 1}},
    {UITextureScaleMode::FrameStretch, {0, 0, 100, 100}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    Window& w = NewWindow(200, 200);
    Panel& p = *w.AddChild<Panel>();
    p.mFrame.SetMarginOverride(Vec2f(0, 0));
    p.mFrame.SetPaddingOverride(Vec2f(0, 0));
    p.mFrame.SetSize(Vec2f(100, 100), UISizeType::Units, UISizeType::Units);
    p.SetTexture(shared, c.mode);
    // The pure green serves as a marker by which the image's quad is picked out of the list.
    p.SetTextureColor(Colorf(0.0f, 1.0f, 0.0f, 1.0f));
    Paint(w);
    const auto& R = p.mFrame.rect;
    const Rectf want{R[0] + c.at.p1.x, R[1] + c.at.p1.y, R[0] + c.at.p2.x, R[1] + c.at.p2.y};
    // Without this flag a list with no green quad would pass, as the checks inside the loop would
    // not run.
    bool found = false;
    for (const Quad& q : Quads(*w.drawList))
      if (q.color == Word(Colori(0, 255, 0, 255))) {
        found = true;
        EXPECT_TRUE(Same(q.rect, want)) << Describe(q.rect) << " not " << Describe(want);
        EXPECT_TRUE(Same(q.uv, c.uv)) << Describe(q.uv);
      }
    EXPECT_TRUE(found);
  }
}

TEST_F(WidgetClassDrawTest, ScrollingAPanelMovesItsChildren)
{
  Window& w = NewWindow(200, 300);
  Panel& p = *w.AddChild<Panel>();
  p.mFrame.SetMarginOverride(Vec2f(0, 0));
  p.mFrame.SetPaddingOverride(Vec2f(0, 0));
  p.mFrame.SetSize(Vec2f(100, 100), UISizeType::Units, UISizeType::Units);
  std::vector<Panel*> rows;
  // Ten rows of 40 make 400 px of content in a panel 100 high, which leaves enough room to scroll
  // by the 50 and 60 used below.
  for (int i = 0; i < 10; ++i) {
    Panel& row = *p.AddChild<Panel>();
    row.mFrame.SetMarginOverride(Vec2f(0, 0));
    row.mFrame.SetSize(Vec2f(100, 40), UISizeType::Percent, UISizeType::Units);
    row.SetEndLine(true);
    rows.push_back(&row);
  }
  p.mScrollY = true;
  p.UpdateScrollBars();
  Paint(w);
  Paint(w); // the bars size themselves from the first layout
  ASSERT_NE(p.mScrollBars, nullptr);
  EXPECT_GT(p.GetScrollSpaceY(), 0.0f);
  // Taken at scroll position 0 as the base for the later checks. A scroll of 50 must move the
  // first row up by exactly 50.
  const float top = rows[0]->mFrame.rect[1];

  p.SetScrollPosY(50.0f);
  Paint(w);
  EXPECT_EQ(p.GetScrollPosY(), 50.0f);
  EXPECT_EQ(rows[0]->mFrame.rect[1], top - 50.0f);

  // The wheel over a scrolled panel scrolls it (precise deltas jump at once).
  p.SetScrollPosY(60.0f);
  // A positive delta scrolls towards the top, 60 - 20 = 40, and the result true says that the
  // panel used the event.
  EXPECT_TRUE(p.OnMouseWheel(&p.mFrame, Vec2f(0.0f, 20.0f), true));
  EXPECT_EQ(p.GetScrollPosY(), 40.0f);
  Paint(w);
  EXPECT_EQ(rows[0]->mFrame.rect[1], top - 40.0f);
  p.SetScrollPosY(0.0f);
  EXPECT_FALSE(p.OnMouseWheel(&p.mFrame, Vec2f(0.0f, 20.0f), false)); // at the top: left to the ancestors
}

TEST_F(WidgetClassDrawTest, LabelTextLiesInsideItsContentSizedFrame)
{
  Window& w = NewWindow(300, 100);
  Label& label = *w.AddChild<Label>();
  label.mFrame.SetMarginOverride(Vec2f(0, 0));
  label.mFrame.SetPaddingOverride(Vec2f(4, 2));
  label.SetText("eee");
  label.SetTextColor(Colori(9, 9, 9, 255));
  label.mFrame.text->CompileText(); // as the manager does before its layout pass
  Paint(w);
  const auto& R = label.mFrame.rect;
  const UIText& text = *label.mFrame.text;
  EXPECT_EQ(R[2] - R[0], std::round(text.size.x + 8.0f)); // sized by its text plus padding
  // The limits start reversed so that the first glyph sets both. With no glyph they would satisfy
  // the checks below, which is why the count is tested first.
  float x0 = 1e9f, x1 = -1e9f;
  int glyphs = 0;
  for (const Quad& q : Quads(*w.drawList)) {
    if (q.color != Word(Colori(9, 9, 9, 255))) continue;
    ++glyphs;
    x0 = std::min(x0, q.rect.p1.x);
    x1 = std::max(x1, q.rect.p2.x);
  }
  EXPECT_EQ(glyphs, 3);
  EXPECT_GE(x0, R[0]);
  EXPECT_LE(x1, R[2]);
  EXPECT_FALSE(label.mBgFrame);
  EXPECT_EQ(label.mFrame.glyph, nullptr); // no background
}

TEST_F(WidgetClassDrawTest, CenterInkYCentresTheLettersInTheFrame)
{
  // Indexed by the bool of the loop: 0 without ink centring, 1 with it.
  float centre[2] = {0.0f, 0.0f};
  for (const bool ink : {false, true}) {
    SCOPED_TRACE(ink);
    Window& w = NewWindow(300, 200);
    Label& label = *w.AddChild<Label>();
    label.mFrame.SetMarginOverride(Vec2f(0, 0));
    label.mFrame.SetPaddingOverride(Vec2f(0, 0));
    label.mFrame.SetSize(Vec2f(100, 60), UISizeType::Units, UISizeType::Units);
    label.SetText("A");
    label.SetTextColor(Colori(7, 7, 7, 255));
    label.SetCenterInkY(ink);
    label.mFrame.text->CompileText();
    Paint(w);
    const auto& R = label.mFrame.rect;
    int glyphs = 0;
    for (const Quad& q : Quads(*w.drawList))
      if (q.color == Word(Colori(7, 7, 7, 255))) {
        ++glyphs;
        centre[ink] = (q.rect.p1.y + q.rect.p2.y) * 0.5f; // the glyph's padded box is centred on its ink
      }
    EXPECT_EQ(glyphs, 1);
    if (ink) {
      EXPECT_NEAR(centre[ink], (R[1] + R[3]) * 0.5f, 1.5f);
    }
  }
  // Absolute positions can be compared because both windows stand at the same place and have the
  // same size.
  EXPECT_NE(centre[0], centre[1]); // the line box alone puts the letter elsewhere
}

} // namespace
} // namespace ke::ui
