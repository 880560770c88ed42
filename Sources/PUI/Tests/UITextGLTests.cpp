// Text through the generated glyph atlas on GL: the two roads of the mesh object with a
// distance-field draw that opens a rounded window, and a word at the atlas's own size read
// back against FreeType's coverage of the same font.
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "UIGLFixture.h"

#include "UIMeshFixture.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Image/Image.h"
#include "Core/XFile.h"
#include "PUI/Atlas.h"
#include "PUI/Tools/GlyphAtlasBuilder.h"
#include "PUI/UIText.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/Scene/BuiltinShaderSources.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <stb/stb_image.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace ke::ui::test {
namespace {

// The generated atlas with every glyph on one GL texture, and its three fonts.
struct GeneratedAtlas
{
  Atlas atlas;
  std::shared_ptr<render::Texture> texture;
  std::unique_ptr<UIFont> regular, bold, game;

  bool Load()
  {
    XFile file;
    if (!file.LoadFromFile(std::string(KE_UI_ATLAS_DIR) + "/" + atlasgen::kAtlasFile)) return false;
    atlas.Load(file);
    int w = 0, h = 0, channels = 0;
    // The file keeps its rows upside down (as images load): read, they are the atlas's top first.
    stbi_set_flip_vertically_on_load_thread(1);
    stbi_uc* pixels =
      stbi_load((std::string(KE_UI_ATLAS_DIR) + "/" + atlasgen::kImageFile).c_str(), &w, &h, &channels, 4);
    stbi_set_flip_vertically_on_load_thread(0);
    if (!pixels) return false;
    Image image(Vec2ui(uint32_t(w), uint32_t(h)), pixels, uint32_t(w) * uint32_t(h) * 4, PixelFormat::RGBA8888);
    stbi_image_free(pixels);
    render::SamplerParams linear;
    linear.filtering = render::TextureFiltering::Linear;
    texture = std::make_shared<render::Texture>("ui atlas", linear, uint32_t(render::ResourceUsage::Static),
                                                std::move(image), true, false);
    for (const auto& g : atlas.glyphs) g->texture = texture;
    regular = std::make_unique<UIFont>(0, atlasgen::kPixelsPerEm, "Inter", L"");
    bold = std::make_unique<UIFont>(1, atlasgen::kPixelsPerEm, "InterB", L"");
    game = std::make_unique<UIFont>(0, atlasgen::kPixelsPerEm, "Game", L"");
    for (UIFont* f : {regular.get(), bold.get(), game.get()}) f->SetGlyphsFromAtlas(atlas);
    return true;
  }
};
GeneratedAtlas* gAtlas = nullptr;

// Appends a text's glyph quads at `offset` as distance-field draws under `clip`.
void AddText(MeshArrays& arrays, const GlyphMesh& text, Vec2f offset, uint16_t clip)
{
  const uint32_t base = uint32_t(arrays.positions.size());
  for (size_t v = 0; v < text.positions.size(); ++v) {
    arrays.positions.push_back({text.positions[v].x + offset.x, text.positions[v].y + offset.y});
    arrays.texCoords.push_back(text.uvs[v]);
    const Colori& c = text.colors[v];
    arrays.colors.push_back(uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24);
    for (size_t k = 0; k < GlyphMesh::kParamStreams; ++k) {
      arrays.optional[k].resize(base + v, 0);
      arrays.optional[k].push_back(v < text.params[k].size() ? text.params[k][v] : 0);
    }
  }
  const uint32_t firstIndex = uint32_t(arrays.indices.size());
  for (uint32_t i : text.indices) arrays.indices.push_back(base + i);
  std::shared_ptr<render::Texture> texture;
  for (const GlyphMesh::Command& c : text.commands) {
    if (c.kind == 1) texture = c.texture;
    else arrays.mesh.AddDraw(texture, firstIndex + c.first, c.count, 1, clip);
  }
}

// Every optional stream as long as the vertex arrays.
void PadStreams(MeshArrays& arrays)
{
  for (auto& s : arrays.optional) s.resize(arrays.positions.size(), 0);
}

// The manager's fonts and glyphs, from the generated atlas.
struct AtlasTextHost : UITextLayoutHost
{
  const UIFont* GetFont(UITextFontKind kind) const override
  {
    return kind == UITextFontKind::Bold ? gAtlas->bold.get()
           : kind == UITextFontKind::Game ? gAtlas->game.get()
                                          : gAtlas->regular.get();
  }
  const UIGlyph* FindGlyph(const std::string& n) const override { return gAtlas->atlas.FindGlyph(n); }
};

class UITextGLTest : public test::UIRenderDataGLTest
{
protected:
  void SetUp() override
  {
    UIRenderDataGLTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    ASSERT_TRUE(mAtlas.Load());
    gAtlas = &mAtlas;
    InstallTextLayout();
    InstallUITextLayoutHost(&mTextHost);
    const uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    mWhite = std::make_shared<render::Texture>("white", render::SamplerParams{}, uint32_t(render::ResourceUsage::Static),
                                               Image(Vec2ui(2, 2), white, 16, PixelFormat::RGBA8888), true, false);
    ASSERT_TRUE(Replay()); // the textures exist on GL
  }
  void TearDown() override
  {
    mObjects.clear();
    mTexts.clear();
    mWhite.reset();
    RemoveUITextLayoutHost(&mTextHost);
    SetUITextCompiler(nullptr);
    SetUITextMeshBuilder(nullptr);
    gAtlas = nullptr;
    mAtlas = GeneratedAtlas();
    mColour = render::ResourceHandle();
    mTarget = render::RenderTargetInfo();
    UIRenderDataGLTest::TearDown();
  }

  // A laid-out text at the atlas's own size (glyph scale 1).
  UIText& MakeText(std::string_view value, bool bold = false)
  {
    mTexts.push_back(std::make_unique<UIText>(reinterpret_cast<UIFrame*>(&mFrameStorage)));
    UIText& t = *mTexts.back();
    t.text = std::string(value);
    t.pxSize = float(atlasgen::kPixelsPerEm);
    t.bold = bold;
    t.CompileText();
    t.GetCompiled();
    return t;
  }

  // Frames of the window through one road until the pipelines are built; the last frame's
  // pixels with window row 0 first.
  std::vector<uint8_t> Draw(MeshArrays& arrays, bool windowPath, uint32_t size, Colori clear)
  {
    if (!mTarget.handle.IsValid()) {
      EXPECT_TRUE(MakeColourTarget(size, "ui text", mColour, mTarget));
    }
    mSize = size;
    KELog::SetValue("Dev/UiWindowPath", windowPath ? 1.0f : 0.0f);
    mObjects.clear();
    auto o = std::make_unique<UIMeshObject>();
    MeshArrays copy = arrays;
    o->Update(copy.Source());
    mObjects.push_back(std::move(o));
    TMatrix4<float> ortho;
    ortho.row[0] = {2.0f / float(size), 0, 0, 0};
    ortho.row[1] = {0, -2.0f / float(size), 0, 0};
    ortho.row[3] = {-1, 1, 0, 1};
    for (int frame = 0; frame < 24; ++frame) {
      Pre().SetViewport({0, 0, int32_t(size), int32_t(size)});
      Pre().SetRenderTarget(&mTarget);
      const render::ClearValue value[] = {
        render::MakeColorClearValue(clear.r / 255.0f, clear.g / 255.0f, clear.b / 255.0f, 1.0f)};
      EXPECT_TRUE(Pre().ClearTarget(&mTarget, uint64_t(render::RTAttachmentFlags::Color0), value));
      Pre().viewStack.back().assign(1, studio::ViewRecord{});
      Pre().viewStack.back()[0].viewProjPersp = ortho;
      Pre().viewStack.back()[0].viewportWidth = Pre().viewStack.back()[0].viewportHeight = int32_t(size);
      Pre().currentView = 0;
      for (auto& obj : mObjects) {
        obj->ResetFrameStatistics(0);
        obj->Render();
      }
      Pre().SetRenderTarget(nullptr);
      EXPECT_TRUE(Replay());
    }
    EXPECT_EQ(mObjects[0]->windowSubmissions, windowPath ? 1u : 0u);
    EXPECT_EQ(mObjects[0]->legacyDraws > 0, !windowPath);
    const std::vector<uint8_t> raw = Read(mColour, PixelFormat::RGBA8888);
    std::vector<uint8_t> rows(raw.size());
    const size_t stride = size_t(size) * 4;
    for (uint32_t y = 0; y < size && raw.size() == stride * size; ++y)
      std::copy_n(raw.begin() + ptrdiff_t(size_t(size - 1 - y) * stride), stride, rows.begin() + ptrdiff_t(y * stride));
    return rows;
  }

  uint8_t Red(const std::vector<uint8_t>& rows, uint32_t x, uint32_t y) const
  {
    return rows[(size_t(y) * mSize + x) * 4];
  }

  render::ResourceHandle mColour;
  render::RenderTargetInfo mTarget;
  uint32_t mSize = 0;
  GeneratedAtlas mAtlas;
  AtlasTextHost mTextHost;
  std::shared_ptr<render::Texture> mWhite;
  std::vector<std::unique_ptr<UIText>> mTexts;
  std::vector<std::unique_ptr<UIMeshObject>> mObjects;
  alignas(16) unsigned char mFrameStorage[64] = {};
};

// The mesh's bounding box.
Rectf Bounds(const GlyphMesh& mesh)
{
  Rectf r{1e9f, 1e9f, -1e9f, -1e9f};
  for (const Vec2f& p : mesh.positions) {
    r.p1.x = std::min(r.p1.x, p.x);
    r.p1.y = std::min(r.p1.y, p.y);
    r.p2.x = std::max(r.p2.x, p.x);
    r.p2.y = std::max(r.p2.y, p.y);
  }
  return r;
}

TEST_F(UITextGLTest, ATextIsClippedByItsOwnRecordOnBothRoads)
{
  // "H" with a rounded clip over its left stem only, and a panel quad after it with the
  // same clip: both roads cut both.
  const GlyphMesh& h = MakeText("H").GetCompiled();
  ASSERT_FALSE(h.positions.empty());
  const Rectf box = Bounds(h);
  const Vec2f offset{20.0f - box.p1.x, 20.0f - box.p1.y};
  MeshArrays arrays;
  UIClipRecord rounded;
  rounded.count = 1;
  rounded.shapes[0] = RoundedShape(24, 40, 14, 40, 6);
  ASSERT_EQ(arrays.mesh.InternClipRecord(rounded), 1u);
  AddText(arrays, h, offset, 1);
  arrays.Draw(mWhite, 0, 64, 128, 76, 0, 1, 0xFF3050E0u);
  PadStreams(arrays);

  const std::vector<uint8_t> window = Draw(arrays, true, 128, {0, 0, 0, 255});
  const std::vector<uint8_t> material = Draw(arrays, false, 128, {0, 0, 0, 255});
  ASSERT_EQ(window.size(), size_t(128) * 128 * 4);
  ASSERT_EQ(material.size(), window.size());

  // Text pixels left of the clip's right edge (x = 38) and right of it.
  int leftWindow = 0, leftMaterial = 0, rightWindow = 0, rightMaterial = 0, differentLeft = 0;
  for (uint32_t y = 10; y < 60; ++y)
    for (uint32_t x = 0; x < 128; ++x) {
      const bool w = Red(window, x, y) > 128, m = Red(material, x, y) > 128;
      if (x < 36) {
        leftWindow += w;
        leftMaterial += m;
        differentLeft += w != m;
      } else if (x > 40) {
        rightWindow += w;
        rightMaterial += m;
      }
    }
  EXPECT_GT(leftWindow, 50);
  EXPECT_GT(leftMaterial, 50);
  EXPECT_LE(differentLeft, 4); // inside the clip the roads agree
  EXPECT_EQ(rightWindow, 0); // the right stem is outside the clip on both roads
  EXPECT_EQ(rightMaterial, 0);
  // The panel after the text is clipped on both roads: nothing right of the clip box.
  for (const auto* rows : {&window, &material}) {
    EXPECT_GT(Red(*rows, 20, 70), 128);
    EXPECT_EQ(Red(*rows, 80, 70), 0);
  }
}

// Where a coverage image crosses 0.5 between neighbours along rows (axis 0) or columns
// (axis 1), at subpixel positions. With `edgesOnly`, only crossings of a straight stretch
// of edge count: the scan line meets it at 45° or steeper, and both neighbouring lines
// cross within a pixel. Along a grazing line, or at a corner, a position says little.
struct Crossing
{
  uint32_t line = 0;
  float at = 0.0f;
};
std::vector<Crossing> Edges(const std::vector<float>& image, uint32_t size, int axis, bool edgesOnly)
{
  const auto at = [&](int64_t along, int64_t line) {
    along = std::clamp<int64_t>(along, 0, size - 1);
    line = std::clamp<int64_t>(line, 0, size - 1);
    return axis == 0 ? image[size_t(line) * size + size_t(along)] : image[size_t(along) * size + size_t(line)];
  };
  std::vector<std::vector<Crossing>> lines(size);
  for (uint32_t k = 0; k < size; ++k)
    for (uint32_t i = 0; i + 1 < size; ++i) {
      const float a = at(i, k), b = at(i + 1, k);
      if ((a < 0.5f) == (b < 0.5f)) continue;
      const float across = 0.25f * std::fabs(at(i, k + 1) - at(i, int64_t(k) - 1) + at(i + 1, k + 1) -
                                              at(i + 1, int64_t(k) - 1));
      if (edgesOnly && across > std::fabs(b - a)) continue;
      lines[k].push_back({k, float(i) + 0.5f + (0.5f - a) / (b - a)});
    }
  if (!edgesOnly) {
    std::vector<Crossing> out;
    for (const auto& l : lines) out.insert(out.end(), l.begin(), l.end());
    return out;
  }
  const std::vector<Crossing> all = Edges(image, size, axis, false);
  std::vector<std::vector<float>> any(size);
  for (const Crossing& c : all) any[c.line].push_back(c.at);
  const auto near = [&](int64_t line, float x) {
    if (line < 0 || line >= int64_t(size)) return false;
    for (float y : any[size_t(line)])
      if (std::fabs(x - y) <= 1.0f) return true;
    return false;
  };
  std::vector<Crossing> out;
  for (const auto& l : lines)
    for (const Crossing& c : l)
      if (near(int64_t(c.line) - 1, c.at) && near(int64_t(c.line) + 1, c.at)) out.push_back(c);
  return out;
}

// The largest distance from a steep edge of `from` to the nearest crossing of `to` on
// the same scan line.
float WorstEdgeDistance(const std::vector<float>& from, const std::vector<float>& to, uint32_t size, size_t& count)
{
  float worst = 0.0f;
  for (int axis = 0; axis < 2; ++axis) {
    const std::vector<Crossing> steep = Edges(from, size, axis, true);
    const std::vector<Crossing> all = Edges(to, size, axis, false);
    for (const Crossing& c : steep) {
      float nearest = 1e9f;
      for (const Crossing& d : all)
        if (d.line == c.line) nearest = std::min(nearest, std::fabs(c.at - d.at));
      worst = std::max(worst, nearest);
    }
    count += steep.size();
  }
  return worst;
}

TEST_F(UITextGLTest, AWordAtTheAtlasSizeMatchesFreeTypeCoverageShiftedByOneTexel)
{
  constexpr uint32_t kSize = 384;
  UIText& text = MakeText("Hamburgefonstiv");
  const GlyphMesh& mesh = text.GetCompiled();
  ASSERT_EQ(text.lines.size(), 1u);
  const float g = text.lines[0].glyphScale;
  ASSERT_EQ(g, 1.0f);
  const Rectf box = Bounds(mesh);
  const Vec2f offset{std::round(16.0f - box.p1.x), std::round(16.0f - box.p1.y)};
  ASSERT_LT(box.p2.x + offset.x, float(kSize) - 16.0f);
  MeshArrays arrays;
  AddText(arrays, mesh, offset, 0);
  PadStreams(arrays);

  // FreeType's anti-aliased coverage of the same outlines, each at its pen and baseline,
  // one atlas texel (× glyph scale) right and down.
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  const std::unique_ptr<FT_LibraryRec_, FT_Error (*)(FT_Library)> libraryOwner(library, FT_Done_FreeType);
  FT_Face face = nullptr;
  ASSERT_EQ(FT_New_Face(library, KE_UI_FONT_REGULAR, 0, &face), 0);
  const std::unique_ptr<FT_FaceRec_, FT_Error (*)(FT_Face)> faceOwner(face, FT_Done_Face);
  FT_Set_Pixel_Sizes(face, 0, atlasgen::kPixelsPerEm);
  std::vector<float> reference(size_t(kSize) * kSize, 0.0f);
  const UITextLine& line = text.lines[0];
  for (const UITextGlyph& e : line.glyphs) {
    ASSERT_NE(e.glyph, nullptr);
    const FT_UInt index = FT_Get_Char_Index(face, e.glyph->codePoint);
    ASSERT_EQ(FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
    const float penX = line.x + e.x + offset.x + 1.0f * g;
    const float baseY = line.y + e.y + e.glyph->descendY * g + offset.y + 1.0f * g;
    // The pen's fraction moves the outline (FreeType's y points up), the whole pixels the bitmap.
    const float wholeX = std::floor(penX), wholeY = std::floor(baseY);
    FT_Outline_Translate(&face->glyph->outline, FT_Pos(std::lround((penX - wholeX) * 64.0f)),
                         -FT_Pos(std::lround((baseY - wholeY) * 64.0f)));
    ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
    const FT_Bitmap& bm = face->glyph->bitmap;
    const int x0 = int(wholeX) + face->glyph->bitmap_left;
    const int y0 = int(wholeY) - face->glyph->bitmap_top;
    for (unsigned j = 0; j < bm.rows; ++j)
      for (unsigned i = 0; i < bm.width; ++i) {
        const int x = x0 + int(i), y = y0 + int(j);
        if (x < 0 || y < 0 || x >= int(kSize) || y >= int(kSize)) continue;
        float& r = reference[size_t(y) * kSize + size_t(x)];
        r = std::min(1.0f, r + bm.buffer[j * unsigned(bm.pitch) + i] / 255.0f);
      }
  }

  // Both roads: every straight edge of either image has one in the other within half a pixel.
  for (const bool windowPath : {true, false}) {
    SCOPED_TRACE(windowPath ? "window path" : "per command");
    const std::vector<uint8_t> drawn = Draw(arrays, windowPath, kSize, {0, 0, 0, 255});
    ASSERT_EQ(drawn.size(), size_t(kSize) * kSize * 4);
    std::vector<float> coverage(size_t(kSize) * kSize);
    for (size_t i = 0; i < coverage.size(); ++i) coverage[i] = drawn[i * 4] / 255.0f;
    size_t edges = 0;
    const float worst = std::max(WorstEdgeDistance(coverage, reference, kSize, edges),
                                 WorstEdgeDistance(reference, coverage, kSize, edges));
    EXPECT_GT(edges, 1000u);
    EXPECT_LE(worst, 0.5f);
  }
}

} // namespace
} // namespace ke::ui::test
