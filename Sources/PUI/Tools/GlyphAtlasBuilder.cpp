/*
 * Turns font files and a few procedurally drawn icons into one packed glyph atlas and writes it to
 * disk. BuildAtlas drives the work: a GlyphRenderer opens a font and renders one code point at a
 * time into a GlyphField, whose texels become a padded cell; the icons follow as further cells.
 * The cells are then packed, copied into the image and given texture coordinates. WriteAtlasFiles
 * stores that finished pair as asset files linked by id. ExactDistance and ReferenceField work
 * apart from this path, on the outline Render keeps, and give an independently computed field to
 * compare with FreeType's.
 */
#include "GlyphAtlasBuilder.h"

#include "Core/Guid.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <stb/stb_image_write.h>

namespace ke::ui::atlasgen {
namespace {

// The class keeps its handles as void pointers, so its header needs no FreeType include; these
// casts restore the types.
FT_Library Lib(void* p) { return static_cast<FT_Library>(p); }
FT_Face Face(void* p) { return static_cast<FT_Face>(p); }

// Outline flattening: curves become short straight edges in pixels.
struct Flattener
{
  // Not owned. The edges of successive contours are appended to the same vector.
  std::vector<Segment>* out;
  // The pen position in pixels. Each drawing callback starts from it and leaves it at its own end
  // point.
  float cx = 0.0f, cy = 0.0f;

  // Outline coordinates are 26.6 fixed point, so 96 becomes 1.5 px.
  static float P(FT_Pos v) { return static_cast<float>(v) / 64.0f; }
  // A zero-length edge is dropped, so curve steps that collapse to one point add nothing.
  void LineTo(float x, float y)
  {
    if (x != cx || y != cy) out->push_back({cx, cy, x, y});
    cx = x;
    cy = y;
  }
  // Moving sets the start of a contour without adding an edge. The callbacks return 0 because any
  // other value makes FT_Outline_Decompose stop.
  static int Move(const FT_Vector* to, void* user)
  {
    auto* f = static_cast<Flattener*>(user);
    f->cx = P(to->x);
    f->cy = P(to->y);
    return 0;
  }
  static int Line(const FT_Vector* to, void* user)
  {
    static_cast<Flattener*>(user)->LineTo(P(to->x), P(to->y));
    return 0;
  }
  // Samples the quadratic Bézier at 16 equal parameter steps. At the last step t is 1 and u is 0,
  // so the final edge ends exactly on the curve's end point and the next segment joins without a
  // gap.
  static int Conic(const FT_Vector* c, const FT_Vector* to, void* user)
  {
    auto* f = static_cast<Flattener*>(user);
    const float x0 = f->cx, y0 = f->cy, x1 = P(c->x), y1 = P(c->y), x2 = P(to->x), y2 = P(to->y);
    constexpr int kSteps = 16;
    for (int i = 1; i <= kSteps; ++i) {
      const float t = static_cast<float>(i) / kSteps, u = 1.0f - t;
      f->LineTo(u * u * x0 + 2 * u * t * x1 + t * t * x2, u * u * y0 + 2 * u * t * y1 + t * t * y2);
    }
    return 0;
  }
  static int Cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user)
  {
    auto* f = static_cast<Flattener*>(user);
    const float x0 = f->cx, y0 = f->cy, x1 = P(c1->x), y1 = P(c1->y), x2 = P(c2->x), y2 = P(c2->y);
    const float x3 = P(to->x), y3 = P(to->y);
    constexpr int kSteps = 24;
    for (int i = 1; i <= kSteps; ++i) {
      const float t = static_cast<float>(i) / kSteps, u = 1.0f - t;
      // The cubic Bernstein weights, which sum to 1; at the last step only d is left, which again
      // lands on the end point.
      const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
      f->LineTo(a * x0 + b * x1 + c * x2 + d * x3, a * y0 + b * y1 + c * y2 + d * y3);
    }
    return 0;
  }
};

// Contours are closed implicitly by FreeType; close them explicitly for the winding test.
void FlattenOutline(const FT_Outline& outline, std::vector<Segment>& out)
{
  out.clear();
  // A shallow copy: it borrows the point and tag arrays and is narrowed to one contour at a time,
  // so the first edge of each contour is known when it has to be closed.
  FT_Outline copy = outline;
  int start = 0;
  for (int c = 0; c < outline.n_contours; ++c) {
    // The entry is the index of the contour's last point, inclusive: ends of 3 and 7 mean points
    // 0–3 and 4–7.
    const int end = outline.contours[c];
    copy.n_contours = 1;
    copy.n_points = static_cast<short>(end - start + 1);
    copy.points = outline.points + start;
    copy.tags = outline.tags + start;
    // The end index is rebased because the points pointer was shifted to the contour's start. The
    // copy points at this local, so it must live until the decompose call returns.
    short last = static_cast<short>(end - start);
    copy.contours = &last;
    Flattener f{&out};
    FT_Outline_Funcs funcs{};
    funcs.move_to = &Flattener::Move;
    funcs.line_to = &Flattener::Line;
    funcs.conic_to = &Flattener::Conic;
    funcs.cubic_to = &Flattener::Cubic;
    const size_t first = out.size();
    FT_Outline_Decompose(&copy, &funcs, &f);
    // If the contour already ended at its start, LineTo drops this edge; a contour without edges
    // has nothing to close.
    if (out.size() > first) f.LineTo(out[first].x0, out[first].y0);
    start = end + 1;
  }
}

// With a spread of 4, a distance of 1 px gives 160 and -1 px gives 96. At 4 px or more inside, 128
// + 128 would overflow the byte, hence the limit of 255; 4 px or more outside gives 0.
uint8_t Encode(float distance)
{
  // FreeType's 8-bit form: 128 at the edge, inside above; the magnitude in 1/128 of the
  // spread, truncated towards the edge on both sides.
  const float q = std::min(std::fabs(distance) / static_cast<float>(kSpread) * 128.0f, 128.0f);
  const int steps = static_cast<int>(q);
  return static_cast<uint8_t>(distance > 0.0f ? std::min(128 + steps, 255) : 128 - steps);
}

// ---- icons: coverage over a 16×16 box, 4×4 samples a texel, plain white images.
using Shape = std::function<bool(float x, float y)>;

float SegDist(float px, float py, float ax, float ay, float bx, float by)
{
  const float dx = bx - ax, dy = by - ay;
  const float len2 = dx * dx + dy * dy;
  // The projection onto the line is clamped to the segment, so beyond an end the distance is to
  // that end point. A zero-length segment is treated as a point, which avoids dividing by zero.
  const float t = len2 > 0.0f ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0f, 1.0f) : 0.0f;
  const float ex = ax + t * dx - px, ey = ay + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

// Checks on which side of each edge the point lies. Accepting all non-negative or all non-positive
// results makes the corner order irrelevant, and points on an edge count as inside.
bool InTriangle(float x, float y, float ax, float ay, float bx, float by, float cx, float cy)
{
  const auto side = [](float px, float py, float x0, float y0, float x1, float y1) {
    return (x1 - x0) * (py - y0) - (y1 - y0) * (px - x0);
  };
  const float d0 = side(x, y, ax, ay, bx, by), d1 = side(x, y, bx, by, cx, cy), d2 = side(x, y, cx, cy, ax, ay);
  return (d0 >= 0 && d1 >= 0 && d2 >= 0) || (d0 <= 0 && d1 <= 0 && d2 <= 0);
}

struct Icon
{
  const char* name;
  Shape shape;
};

// The shapes are tests on a point in a 16×16 box with y pointing down, so "arrow down" has its tip
// at the larger y. The strokes are a distance to a segment below half the line's thickness.
std::vector<Icon> Icons()
{
  return {
      {"solid", [](float, float) { return true; }},
      {"framehl", [](float x, float y) { return x < 2 || y < 2 || x > 14 || y > 14; }},
      {"arrow down", [](float x, float y) { return InTriangle(x, y, 3, 5, 13, 5, 8, 11); }},
      {"arrow right", [](float x, float y) { return InTriangle(x, y, 5, 3, 5, 13, 11, 8); }},
      {"check",
       [](float x, float y) { return SegDist(x, y, 3, 8.5f, 6.5f, 12) < 1.3f || SegDist(x, y, 6.5f, 12, 13, 4) < 1.3f; }},
      {"file",
       [](float x, float y) {
         if (x < 3 || x > 13 || y < 1 || y > 15) return false;
         if (x + (5 - y) > 12.5f + 0.0f && y < 5) return false; // the folded corner
         const bool border = x < 4.5f || x > 11.5f || y < 2.5f || y > 13.5f || std::fabs(x - y - 8.5f) < 0.75f;
         return border;
       }},
      {"cursor_ew",
       [](float x, float y) {
         return (std::fabs(y - 8) < 1.0f && x > 3 && x < 13) || InTriangle(x, y, 1, 8, 5, 4, 5, 12) ||
                InTriangle(x, y, 15, 8, 11, 4, 11, 12);
       }},
      {"cross", [](float x, float y) { return SegDist(x, y, 3, 3, 13, 13) < 1.4f || SegDist(x, y, 13, 3, 3, 13) < 1.4f; }},
  };
}

constexpr int kIconSize = 16;

// Returns one coverage byte per texel, top row first. The samples sit at the centres of a 4×4 grid
// in each texel, at 0.125, 0.375, 0.625 and 0.875.
std::vector<uint8_t> DrawIcon(const Shape& shape)
{
  std::vector<uint8_t> alpha(kIconSize * kIconSize);
  for (int y = 0; y < kIconSize; ++y)
    for (int x = 0; x < kIconSize; ++x) {
      int hits = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) hits += shape(x + (sx + 0.5f) / 4.0f, y + (sy + 0.5f) / 4.0f) ? 1 : 0;
      // Adding 8 rounds to the nearest value: 8 hits of 16 give 128, and 16 hits give exactly 255.
      alpha[y * kIconSize + x] = static_cast<uint8_t>((hits * 255 + 8) / 16);
    }
  return alpha;
}

// A cell waiting for its place: the padded texels and the glyph it belongs to.
struct Cell
{
  std::shared_ptr<UIGlyph> glyph;
  // Both stay 0 for a glyph without an image, which the packing and copying steps take as the sign
  // to skip the cell.
  int w = 0, h = 0; // padded
  std::vector<uint8_t> rgba;
  // The cell's top-left corner in the atlas image, padding included; set by the packing loop.
  int x = 0, y = 0;
};

} // namespace

// If FreeType fails to start, mLibrary stays null and every later Open returns false.
GlyphRenderer::GlyphRenderer()
{
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) {
    KE_LOG_ERROR("GlyphRenderer::GlyphRenderer: FreeType did not start ({})", "FT_Init_FreeType");
    return;
  }
  FT_UInt spread = kSpread;
  // The spread sets the margin around each rendered bitmap. BuildAtlas subtracts kSpread from that
  // margin, so the two must agree.
  FT_Property_Set(lib, "sdf", "spread", &spread);
  mLibrary = lib;
}

GlyphRenderer::~GlyphRenderer()
{
  // The face belongs to the library, so it has to be released first.
  if (mFace) FT_Done_Face(Face(mFace));
  if (mLibrary) FT_Done_FreeType(Lib(mLibrary));
}

bool GlyphRenderer::Open(const std::string& path)
{
  if (!mLibrary) return false;
  // The old face is closed before the new one is tried, so after a failed Open no face is left and
  // HasGlyph and Render return false.
  if (mFace) FT_Done_Face(Face(mFace));
  mFace = nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(Lib(mLibrary), path.c_str(), 0, &face) != 0) {
    KE_LOG_ERROR("GlyphRenderer::Open: cannot open the font ({})", path);
    return false;
  }
  // A width of 0 means the same as the height.
  FT_Set_Pixel_Sizes(face, 0, kPixelsPerEm);
  mFace = face;
  return true;
}

// Index 0 is the font's missing-glyph entry. Render does not make this check and would draw that
// entry, so callers that care ask here first.
bool GlyphRenderer::HasGlyph(uint32_t codePoint) const
{
  return mFace && FT_Get_Char_Index(Face(mFace), codePoint) != 0;
}

float GlyphRenderer::Descender() const
{
  return mFace ? static_cast<float>(Face(mFace)->size->metrics.descender) / 64.0f : 0.0f;
}

bool GlyphRenderer::Render(uint32_t codePoint, GlyphField& out)
{
  out = {};
  if (!mFace) return false;
  FT_Face face = Face(mFace);
  const FT_UInt index = FT_Get_Char_Index(face, codePoint);
  // Unhinted outlines: the field must not depend on the hinter's grid fitting.
  if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
    KE_LOG_ERROR("GlyphRenderer::Render: glyph did not load ({})", codePoint);
    return false;
  }
  FT_GlyphSlot slot = face->glyph;
  out.advance = static_cast<float>(slot->advance.x) / 64.0f;
  // Success with only the advance filled in: the size stays 0 and values and outline stay empty.
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) return true; // a space
  // Taken before rendering, because FT_Render_Glyph turns the slot from an outline into a bitmap.
  FlattenOutline(slot->outline, out.outline);
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_SDF) != 0) {
    KE_LOG_ERROR("GlyphRenderer::Render: the distance field failed ({})", codePoint);
    return false;
  }
  const FT_Bitmap& bm = slot->bitmap;
  out.width = static_cast<int>(bm.width);
  out.height = static_cast<int>(bm.rows);
  out.left = slot->bitmap_left;
  out.top = slot->bitmap_top;
  out.values.resize(static_cast<size_t>(out.width) * out.height);
  // Copied row by row because the pitch may differ from the width; values is tightly packed.
  for (int y = 0; y < out.height; ++y)
    std::copy_n(bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch, out.width, out.values.begin() + y * out.width);
  return true;
}

// Sums signed crossings of a ray going right from the point while tracking the nearest edge. An
// empty outline yields a huge negative distance, which Encode turns into 0.
float ExactDistance(const GlyphField& g, float px, float py)
{
  float best = 1e30f;
  int winding = 0;
  for (const Segment& s : g.outline) {
    best = std::min(best, SegDist(px, py, s.x0, s.y0, s.x1, s.y1));
    // The half-open comparison counts a vertex shared by two edges once and skips horizontal
    // edges, so the division below never has a zero divisor.
    if ((s.y0 <= py) != (s.y1 <= py)) {
      const float t = (py - s.y0) / (s.y1 - s.y0);
      if (s.x0 + t * (s.x1 - s.x0) > px) winding += s.y1 > s.y0 ? 1 : -1;
    }
  }
  return winding != 0 ? best : -best;
}

// Rows run downwards while the outline's y runs up, hence top - j. With left -4 and top 30, the
// first texel's centre is (-3.5, 29.5).
std::vector<uint8_t> ReferenceField(const GlyphField& g)
{
  std::vector<uint8_t> field(static_cast<size_t>(g.width) * g.height);
  for (int j = 0; j < g.height; ++j)
    for (int i = 0; i < g.width; ++i)
      field[static_cast<size_t>(j) * g.width + i] =
        Encode(ExactDistance(g, static_cast<float>(g.left + i) + 0.5f, static_cast<float>(g.top - j) - 0.5f));
  return field;
}

// 95 + 96 + 18 = 209 distinct code points. Their order is also the order of each font's records in
// the atlas.
std::vector<uint32_t> GlyphSet()
{
  std::vector<uint32_t> set;
  for (uint32_t c = 32; c <= 126; ++c) set.push_back(c);
  for (uint32_t c = 0xA0; c <= 0xFF; ++c) set.push_back(c);
  for (uint32_t c : {0x2013u, 0x2014u, 0x2018u, 0x2019u, 0x201Au, 0x201Cu, 0x201Du, 0x201Eu, 0x2020u, 0x2021u,
                     0x2022u, 0x2026u, 0x2030u, 0x2039u, 0x203Au, 0x20ACu, 0x2122u, 0x2212u})
    set.push_back(c);
  return set;
}

// Both outputs are assigned only after every glyph has rendered, so a false return leaves them as
// they were.
bool BuildAtlas(const std::vector<FontSource>& fonts, const std::string& fallbackPath, Atlas& atlas, AtlasImage& image)
{
  // Must equal UIGlyph::GetPadding for these glyphs, since the texture coordinates below are
  // placed with it: a range of 8 gives 1 + 4 = 5.
  const int pad = 1 + static_cast<int>(std::floor(kPxRange / 2.0f));
  std::vector<Cell> cells;
  GlyphRenderer renderer;
  // A second renderer, because one holds a single face and the fallback is needed after each font.
  GlyphRenderer fallback;
  if (!fallback.Open(fallbackPath)) return false;

  const auto addGlyph = [&](GlyphRenderer& r, const std::string& name, uint32_t cp, float descender) {
    GlyphField f;
    if (!r.Render(cp, f)) return false;
    auto g = std::make_shared<UIGlyph>();
    g->name = name;
    g->codePoint = cp;
    g->advance = f.advance;
    g->descendY = descender;
    g->mode = UIGlyph::kModeDistanceField;
    g->pxRange = kPxRange;
    Cell cell;
    cell.glyph = g;
    // A blank glyph such as the space fails this test and keeps an empty cell, so it still gets a
    // record with its advance.
    if (f.width > 2 * kSpread && f.height > 2 * kSpread) {
      // FreeType grows the outline's pixel box by the spread on every side; the record's
      // image is that box, and the atlas pads it by one texel more than the spread.
      const int w = f.width - 2 * kSpread, h = f.height - 2 * kSpread;
      g->size = {w, h};
      // A 28×38 field with left -3 and top 30 gives size 20×30 and bearing (1, -26): the y bearing
      // is negated because it counts downwards. Its cell is 30×40.
      g->bearing = {static_cast<float>(f.left + kSpread), static_cast<float>(-(f.top - kSpread))};
      cell.w = w + 2 * pad;
      cell.h = h + 2 * pad;
      cell.rgba.assign(static_cast<size_t>(cell.w) * cell.h * 4, 0);
      // This is 1, so the field sits inside a one-texel border of zeros, the value for far
      // outside.
      const int off = pad - kSpread;
      for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
          const uint8_t v = f.values[static_cast<size_t>(y) * f.width + x];
          uint8_t* px = &cell.rgba[(static_cast<size_t>(y + off) * cell.w + (x + off)) * 4];
          px[0] = px[1] = px[2] = px[3] = v;
        }
    }
    cells.push_back(std::move(cell));
    return true;
  };

  const std::vector<uint32_t> set = GlyphSet();
  for (const FontSource& font : fonts) {
    if (!renderer.Open(font.path)) return false;
    const float descender = renderer.Descender();
    for (uint32_t cp : set)
      if (renderer.HasGlyph(cp) && !addGlyph(renderer, font.name, cp, descender)) return false;
    // The replacement character comes from the fallback face, placed on this font's lines.
    if (!addGlyph(fallback, font.name, UIGlyphCodeMap::kReplacementCodePoint, descender)) return false;
  }
  for (const Icon& icon : Icons()) {
    auto g = std::make_shared<UIGlyph>();
    g->name = icon.name;
    g->size = {kIconSize, kIconSize};
    g->advance = kIconSize;
    // Minus the height puts the icon's bottom edge on the baseline.
    g->bearing = {0.0f, -static_cast<float>(kIconSize)};
    Cell cell;
    cell.glyph = g;
    // One texel on each side, which is what GetPadding returns for a glyph that is not in
    // distance-field mode.
    cell.w = cell.h = kIconSize + 2;
    cell.rgba.assign(static_cast<size_t>(cell.w) * cell.h * 4, 0);
    const std::vector<uint8_t> alpha = DrawIcon(icon.shape);
    for (int y = 0; y < kIconSize; ++y)
      for (int x = 0; x < kIconSize; ++x) {
        uint8_t* px = &cell.rgba[(static_cast<size_t>(y + 1) * cell.w + (x + 1)) * 4];
        px[0] = px[1] = px[2] = 255;
        px[3] = alpha[static_cast<size_t>(y) * kIconSize + x];
      }
    cells.push_back(std::move(cell));
  }

  // Shelf packing in input order (deterministic), one texel apart so filtering never
  // reaches a neighbour.
  constexpr int kWidth = 1024;
  int x = 1, y = 1, shelf = 0;
  for (Cell& c : cells) {
    if (c.w == 0) continue;
    // The right margin counts too: a cell 30 wide still fits at x = 993 (1024), but at 994 it
    // starts a new shelf.
    if (x + c.w + 1 > kWidth) {
      x = 1;
      y += shelf + 1;
      shelf = 0;
    }
    c.x = x;
    c.y = y;
    x += c.w + 1;
    shelf = std::max(shelf, c.h);
  }
  // The smallest power of two that holds the last shelf and its margin: y = 200 with a shelf of 50
  // needs 251 and gets 256.
  int height = 1;
  while (height < y + shelf + 1) height *= 2;
  image.width = kWidth;
  image.height = height;
  image.rgba.assign(static_cast<size_t>(kWidth) * height * 4, 0);

  atlas = Atlas();
  atlas.size = {kWidth, height};
  atlas.texture.mId = Guid::FromString(kTextureAssetId);
  const float iw = 1.0f / static_cast<float>(kWidth), ih = 1.0f / static_cast<float>(height);
  for (Cell& c : cells) {
    UIGlyph& g = *c.glyph;
    if (c.w > 0) {
      for (int row = 0; row < c.h; ++row)
        std::copy_n(&c.rgba[static_cast<size_t>(row) * c.w * 4], c.w * 4,
                    &image.rgba[(static_cast<size_t>(c.y + row) * kWidth + c.x) * 4]);
      const int p = g.GetPadding();
      // The coordinates leave the padding out: a glyph 20 wide with padding 5 in a cell at x = 1
      // spans 6/1024 to 26/1024.
      g.texCoords = Rectf{(c.x + p) * iw, (c.y + p) * ih, (c.x + p + g.size.x) * iw, (c.y + p + g.size.y) * ih};
    }
    atlas.glyphs.push_back(c.glyph);
    atlas.glyphNames.insert(g.name);
  }
  return true;
}

bool WriteAtlasFiles(const Atlas& atlas, const AtlasImage& image, const std::string& folder)
{
  std::error_code ec;
  // The error code form does not throw on a file system error; a folder that could not be made
  // shows up as a failed write below.
  std::filesystem::create_directories(folder, ec);
  const std::string base = folder + "/";
  XFile record;
  atlas.Save(record);
  if (!record.SaveToFile(base + kAtlasFile)) {
    KE_LOG_ERROR("GlyphAtlasBuilder::WriteAtlasFiles: cannot write the atlas ({})", base + kAtlasFile);
    return false;
  }
  // Images load bottom row first, while glyph texture coordinates count from the atlas's
  // top: the file stores the rows upside down so the loaded texture has the atlas's top row
  // first.
  stbi_flip_vertically_on_write(1);
  const int written =
    stbi_write_png((base + kImageFile).c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4);
  // The flip flag is global to stb_image_write, so it is reset for other users of the library,
  // even when the write failed.
  stbi_flip_vertically_on_write(0);
  if (written == 0) {
    KE_LOG_ERROR("GlyphAtlasBuilder::WriteAtlasFiles: cannot write the image ({})", base + kImageFile);
    return false;
  }
  {
    std::ofstream out(base + kTextureFile, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane type=\"Texture\">\n\t<image><id>" << kImageAssetId
        << "</id><type>Image</type></image>\n\t<usage>Static</usage>\n</kelvane>\n";
    if (!out) {
      KE_LOG_ERROR("GlyphAtlasBuilder::WriteAtlasFiles: cannot write the texture ({})", base + kTextureFile);
      return false;
    }
  }
  // Writes the small file beside an asset that ties its file name to its id and type. The ids must
  // be the ones used in the links: the atlas names the texture, and the texture names the image.
  const auto sidecar = [&](const char* file, const char* name, const char* id, const char* type) {
    std::ofstream out(base + file + std::string(".qva"), std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<file>" << file << "</file>\n\t<name>" << name
        << "</name>\n\t<id>" << id << "</id>\n\t<type>" << type << "</type>\n</kelvane>\n";
    return static_cast<bool>(out);
  };
  if (!sidecar(kAtlasFile, "UIAtlas", kAtlasAssetId, "Atlas") ||
      !sidecar(kTextureFile, "UIAtlas", kTextureAssetId, "Texture") ||
      !sidecar(kImageFile, "UIAtlas", kImageAssetId, "Image")) {
    KE_LOG_ERROR("GlyphAtlasBuilder::WriteAtlasFiles: cannot write a sidecar ({})", folder);
    return false;
  }
  return true;
}

} // namespace ke::ui::atlasgen
