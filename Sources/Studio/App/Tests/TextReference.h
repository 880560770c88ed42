// Readable text in a window readback: FreeType's rendering of a string in the UI's regular
// font at the UI's text size, set with the layout's unhinted advances and no kerning, is
// compared with the light pixels of a picture's region as binarised masks. The comparison
// forgives a pixel of offset or stroke weight (hinting, the distance field's edge), and
// fails on an empty region, another text or the same text upside down. Header-only, for
// the studio's real-window tests.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ke::studio::test {

// A binarised picture cropped to its ink: `on` holds w·h bytes, top row first.
struct TextMask {
  int w = 0, h = 0;
  std::vector<uint8_t> on;

  bool At(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h && on[size_t(y) * size_t(w) + size_t(x)]; }
  size_t Count() const { return size_t(std::count(on.begin(), on.end(), uint8_t(1))); }
  bool Empty() const { return w == 0 || h == 0 || Count() == 0; }
};

// The smallest mask holding every set pixel of a w×h field.
inline TextMask CropToInk(const std::vector<uint8_t>& field, int w, int h)
{
  int left = w, right = -1, top = h, bottom = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (field[size_t(y) * size_t(w) + size_t(x)]) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  TextMask m;
  if (right < 0) return m;
  m.w = right - left + 1;
  m.h = bottom - top + 1;
  m.on.resize(size_t(m.w) * size_t(m.h));
  for (int y = 0; y < m.h; ++y)
    for (int x = 0; x < m.w; ++x) m.on[size_t(y) * size_t(m.w) + size_t(x)] = field[size_t(y + top) * size_t(w) + size_t(x + left)];
  return m;
}

// FreeType's coverage of an ASCII string at `pxSize`, set on one line and binarised at half
// coverage; empty when the font cannot be read. `hinted` and `penStart` (a pixel fraction)
// give another rendering of the same text, as a picture may hold it.
inline TextMask RenderReferenceText(const std::string& text, float pxSize, bool hinted = false, float penStart = 0.0f,
                                    const char* fontFile = KE_UI_FONT_REGULAR)
{
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return {};
  const std::unique_ptr<FT_LibraryRec_, FT_Error (*)(FT_Library)> libraryOwner(library, FT_Done_FreeType);
  FT_Face face = nullptr;
  if (FT_New_Face(library, fontFile, 0, &face) != 0) return {};
  const std::unique_ptr<FT_FaceRec_, FT_Error (*)(FT_Face)> faceOwner(face, FT_Done_Face);
  FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(pxSize * 64.0f)), 72, 72);

  const int pad = int(std::ceil(pxSize));
  const int w = int(std::ceil(pxSize * float(text.size()))) + 2 * pad, h = 3 * pad;
  const float baseY = float(2 * pad);
  std::vector<float> coverage(size_t(w) * size_t(h), 0.0f);
  float penX = float(pad) + penStart;
  const FT_Int32 flags = (hinted ? FT_LOAD_TARGET_LIGHT : FT_LOAD_NO_HINTING) | FT_LOAD_NO_BITMAP;
  for (const unsigned char c : text) {
    if (FT_Load_Char(face, c, flags) != 0) return {};
    const FT_GlyphSlot slot = face->glyph;
    // The pen's fraction moves the outline, its whole pixels the bitmap.
    const float wholeX = std::floor(penX);
    FT_Outline_Translate(&slot->outline, FT_Pos(std::lround((penX - wholeX) * 64.0f)), 0);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return {};
    const FT_Bitmap& bm = slot->bitmap;
    const int x0 = int(wholeX) + slot->bitmap_left, y0 = int(baseY) - slot->bitmap_top;
    for (unsigned j = 0; j < bm.rows; ++j)
      for (unsigned i = 0; i < bm.width; ++i) {
        const int x = x0 + int(i), y = y0 + int(j);
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        float& v = coverage[size_t(y) * size_t(w) + size_t(x)];
        v = std::min(1.0f, v + float(bm.buffer[size_t(j) * size_t(std::abs(bm.pitch)) + i]) / 255.0f);
      }
    // The layout adds the font's unhinted advances, unrounded.
    penX += float(slot->linearHoriAdvance) / 65536.0f;
  }
  std::vector<uint8_t> field(coverage.size());
  for (size_t i = 0; i < field.size(); ++i) field[i] = coverage[i] >= 0.5f;
  return CropToInk(field, w, h);
}

// The light pixels of a region of a width×height RGB picture (top row first): those above
// the middle of the region's darkest and lightest luminance. Empty when the region has no
// contrast worth the name.
inline TextMask LightMask(const std::vector<uint8_t>& rgb, int width, int height, int rx, int ry, int rw, int rh)
{
  const int x0 = std::max(0, rx), y0 = std::max(0, ry);
  const int x1 = std::min(width, rx + rw), y1 = std::min(height, ry + rh);
  if (x1 <= x0 || y1 <= y0 || rgb.size() < size_t(width) * size_t(height) * 3) return {};
  const int w = x1 - x0, h = y1 - y0;
  std::vector<int> lum(size_t(w) * size_t(h));
  int lo = 255, hi = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &rgb[(size_t(y + y0) * size_t(width) + size_t(x + x0)) * 3];
      const int l = (p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8;
      lum[size_t(y) * size_t(w) + size_t(x)] = l;
      lo = std::min(lo, l);
      hi = std::max(hi, l);
    }
  if (hi - lo < 64) return {};
  const int mid = (lo + hi) / 2;
  std::vector<uint8_t> field(lum.size());
  for (size_t i = 0; i < field.size(); ++i) field[i] = lum[i] > mid;
  return CropToInk(field, w, h);
}

// How well `seen` shows `reference`: at the best of small shifts, the share of each mask's
// pixels that have one of the other within a pixel (both ways, so neither extra nor missing
// ink passes). The near share
// alone forgives too much at this size (a stroke is two pixels wide): the text upside down
// keeps nine tenths of it. So each column's ink must also start and end where the other
// mask's does (ascenders and descenders), within two rows: the envelope share.
struct TextMatch {
  bool ok = false;
  double recall = 0.0, precision = 0.0, envelope = 0.0;
  int dx = 0, dy = 0;
  std::string Describe() const
  {
    std::ostringstream s;
    s << "recall " << recall << ", precision " << precision << ", envelope " << envelope << " at shift (" << dx
      << ", " << dy << ")";
    return s.str();
  }
};

inline TextMatch CompareText(const TextMask& seen, const TextMask& reference, double minShare = 0.9,
                             double minEnvelope = 0.85)
{
  TextMatch best;
  if (seen.Empty() || reference.Empty()) return best;
  // The ink boxes agree within a few pixels when the text is the same at the same size.
  if (std::abs(seen.w - reference.w) > 4 || std::abs(seen.h - reference.h) > 3) return best;
  const auto near = [](const TextMask& m, int x, int y) {
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i)
        if (m.At(x + i, y + j)) return true;
    return false;
  };
  const auto share = [&](const TextMask& from, const TextMask& to, int dx, int dy) {
    size_t n = 0, hit = 0;
    for (int y = 0; y < from.h; ++y)
      for (int x = 0; x < from.w; ++x)
        if (from.At(x, y)) {
          ++n;
          hit += near(to, x + dx, y + dy);
        }
    return n ? double(hit) / double(n) : 0.0;
  };
  // The first and last ink row of every column, -1 for an empty one.
  const auto columns = [](const TextMask& m) {
    std::vector<std::pair<int, int>> c(size_t(m.w), {-1, -1});
    for (int x = 0; x < m.w; ++x)
      for (int y = 0; y < m.h; ++y)
        if (m.At(x, y)) {
          if (c[size_t(x)].first < 0) c[size_t(x)].first = y;
          c[size_t(x)].second = y;
        }
    return c;
  };
  const auto refColumns = columns(reference), seenColumns = columns(seen);
  // Columns of `from` with a column of `to` (within one, at the shift) of the same extent.
  const auto envelope = [](const std::vector<std::pair<int, int>>& from, const std::vector<std::pair<int, int>>& to,
                           int dx, int dy) {
    size_t n = 0, hit = 0;
    for (int x = 0; x < int(from.size()); ++x) {
      if (from[size_t(x)].first < 0) continue;
      ++n;
      for (int i = -1; i <= 1; ++i) {
        const int t = x + dx + i;
        if (t < 0 || t >= int(to.size()) || to[size_t(t)].first < 0) continue;
        if (std::abs(to[size_t(t)].first - dy - from[size_t(x)].first) <= 2 &&
            std::abs(to[size_t(t)].second - dy - from[size_t(x)].second) <= 2) {
          ++hit;
          break;
        }
      }
    }
    return n ? double(hit) / double(n) : 0.0;
  };
  const auto score = [](const TextMatch& m) { return std::min(std::min(m.recall, m.precision), m.envelope); };
  // Nearer shifts first, so that a tie keeps the smaller one.
  std::vector<std::pair<int, int>> shifts;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) shifts.emplace_back(dx, dy);
  std::stable_sort(shifts.begin(), shifts.end(), [](const auto& a, const auto& b) {
    return std::abs(a.first) + std::abs(a.second) < std::abs(b.first) + std::abs(b.second);
  });
  for (const auto& [dx, dy] : shifts) {
    TextMatch m;
    m.recall = share(reference, seen, dx, dy);
    m.precision = share(seen, reference, -dx, -dy);
    m.envelope = std::min(envelope(refColumns, seenColumns, dx, dy), envelope(seenColumns, refColumns, -dx, -dy));
    m.dx = dx;
    m.dy = dy;
    if (score(m) > score(best)) best = m;
  }
  best.ok = best.recall >= minShare && best.precision >= minShare && best.envelope >= minEnvelope;
  return best;
}

} // namespace ke::studio::test
