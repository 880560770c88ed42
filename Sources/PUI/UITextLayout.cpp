/*
 * Turns a text object's string into placed glyphs and then into quads, in two cached stages whose
 * results live in the UIText itself. CompileText fills the lines, sizes and ink bounds, sets
 * laidOut and clears compiled; BuildGlyphMesh then reads those lines and sets compiled, so it must
 * run after the layout. Glyph entries carry byte offsets into the string, and it is by these that
 * selection and caret find their place. Fonts, scale and frame facts are asked of the installed
 * host at the time of use, with a plain base host as the fallback.
 */
#include "UITextLayout.h"

#include "Atlas.h"
#include "Core/Log/Log.h"
#include "Theme.h"
#include "UIGlyph.h"
#include "UIText.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ke::ui {
namespace {

// Not owned. The host's destructor clears it through RemoveUITextLayoutHost, so it does not
// outlive the object.
const UITextLayoutHost* gInstalledHost = nullptr;

const UITextLayoutHost& Host()
{
  static const UITextLayoutHost base;
  return gInstalledHost ? *gInstalledHost : base;
}

float UiScale() { return Host().GetScale(); }

bool Snaps(const UIText& text) { return text.frame && Host().SnapsToPixels(*text.frame); }

// v × 255 limited to 0..255 and truncated; NaN packs 0.
uint32_t Clamp255(float v)
{
  const float x = v * 255.0f;
  if (!(x > 0.0f)) return 0;
  return x >= 255.0f ? 255u : static_cast<uint32_t>(x);
}

uint32_t ClampRange(float v, float lo, float hi)
{
  if (!(v >= lo)) return static_cast<uint32_t>(lo); // NaN lands on the low end
  return v >= hi ? static_cast<uint32_t>(hi) : static_cast<uint32_t>(v);
}

// The bytes are not masked, so each argument must already be within 0..255; a larger one would
// spill into its neighbour.
uint32_t Word(uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) { return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24); }

// 0 is included so that a NUL ends a word and reaches the check in CompileText that stops the
// layout.
bool IsBreak(uint32_t cp) { return cp == 0 || cp == 9 || cp == 10 || cp == 32; }

// The "game" font wins over bold. The result may be null, which CompileText handles.
const UIFont* PickFont(const UIText& text)
{
  const UITextLayoutHost& host = Host();
  if (text.fontName == "game") return host.GetFont(UITextFontKind::Game);
  return host.GetFont(text.bold ? UITextFontKind::Bold : UITextFontKind::Regular);
}

// 0 means no wrapping. maxWidth is scaled and rounded here (100.3 at scale 1.5 gives 150), whereas
// the frame's width is used as the host returns it.
float WrapWidth(const UIText& text)
{
  if (!text.multiLine) return 0.0f;
  float wrap = 0.0f;
  if (text.maxWidth > 0.0f)
    wrap = std::round(text.maxWidth * UiScale());
  else if (text.frame)
    wrap = Host().GetAutoWrapWidth(*text.frame);
  // A NaN, infinite or negative width wraps nothing rather than every glyph.
  return std::isfinite(wrap) && wrap > 0.0f ? wrap : 0.0f;
}

void ClearLayout(UIText& text)
{
  text.lines.clear();
  text.size = {0.0f, 0.0f};
  text.inkMinX = text.inkMaxX = text.inkMinY = text.inkMaxY = 0.0f;
}

void FinishLayout(UIText& text)
{
  text.laidOut = true;
  text.compiled = false;
  text.MarkDirty(); // tells the frame; compiled is already clear
}

// Reveal and pattern settings are copied only when their amount or kind is above 0. Otherwise
// their bytes stay 0, which helps PushWord keep the streams of plain text empty.
UITextFxParams FillParams(const UIText& t)
{
  UITextFxParams p;
  p.cornerRound = t.cornerRound;
  p.bevel = t.bevel;
  p.bevelLight = t.bevelLight;
  p.melt = t.melt;
  p.glitch = t.glitch;
  p.bend = t.bend;
  p.twist = t.twist;
  p.wave = t.wave;
  p.hollow = t.hollow;
  if (t.revealAmount > 0.0f) {
    p.revealAmount = t.revealAmount;
    p.revealMode = t.revealMode;
    p.revealParam = t.revealParam;
    p.revealEdge = t.revealEdge;
  }
  if (t.patternKind > 0) {
    p.patternKind = t.patternKind;
    p.patternScale = t.patternScale;
    p.patternAngle = t.patternAngle;
  }
  return p;
}

// Parameters for the shadow and outline passes: warps and reveal alone, and nothing at all unless
// effectOutline is set.
UITextFxParams PassParams(const UIText& t)
{
  UITextFxParams p;
  if (!t.effectOutline) return p;
  p.melt = t.melt;
  p.glitch = t.glitch;
  p.bend = t.bend;
  p.twist = t.twist;
  p.wave = t.wave;
  if (t.revealAmount > 0.0f) {
    p.revealAmount = t.revealAmount;
    p.revealMode = t.revealMode;
    p.revealParam = t.revealParam;
    p.revealEdge = t.revealEdge;
  }
  return p;
}

// Appends a word to a parameter stream, filling the earlier vertices with zeros the first
// time a non-zero word arrives; plain text keeps every stream empty.
void PushWord(std::vector<uint32_t>& stream, size_t vertexBase, uint32_t word)
{
  if (stream.empty()) {
    if (word == 0) return;
    // A stream that has begun must stay parallel to the positions. If the third quad brings the
    // first non-zero word, vertexBase is 8, so 8 zeros go in before its 4 words; from then on zero
    // words are stored too.
    stream.assign(vertexBase, 0u);
  }
  stream.insert(stream.end(), 4, word);
}

void AddSolidQuad(UIText& text, const Rectf& rect, const Colori& color, bool inner)
{
  const UIGlyph* solid = Host().FindGlyph("solid");
  if (!solid) return;
  AddQuad(text.mesh, rect, inner ? solid->innerTexCoords : solid->texCoords, color, solid->texture, {});
}

} // namespace

UITextLayoutHost::~UITextLayoutHost() { RemoveUITextLayoutHost(this); }

const UITextLayoutHost& GetUITextLayoutHost() { return Host(); }

void InstallUITextLayoutHost(const UITextLayoutHost* host) { gInstalledHost = host; }

// The comparison lets an older host be destroyed without removing a newer one installed in its
// place.
void RemoveUITextLayoutHost(const UITextLayoutHost* host)
{
  if (host && gInstalledHost == host) gInstalledHost = nullptr;
}

void InstallTextLayout()
{
  SetUITextCompiler(&CompileText);
  SetUITextMeshBuilder(&BuildGlyphMesh);
}

// A NUL returns 0 as well but moves p by one, so a caller tells it from a failure by the offset,
// not by the value. For the bytes C3 A9, cp starts at 3 and becomes (3 << 6) | 0x29 = 0xE9, and p
// moves by 2.
uint32_t DecodeUtf8(std::string_view s, uint64_t& p)
{
  const uint64_t n = s.size();
  if (p >= n) return 0;
  const auto at = [&](uint64_t i) { return static_cast<uint8_t>(s[static_cast<size_t>(i)]); };
  const uint8_t c = at(p);
  if (c == 13 && p + 1 < n && at(p + 1) == 10) {
    p += 2;
    return 10;
  }
  if (c < 0x80) {
    p += 1;
    return c;
  }
  uint32_t extra = 0, cp = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // p + extra is the index of the last byte of the sequence and must lie inside the string.
  if (p + extra >= n) return 0;
  for (uint32_t i = 1; i <= extra; ++i) cp = (cp << 6) | (at(p + i) & 0x3F);
  p += 1 + extra;
  return cp;
}

void CompileText(UIText& text)
{
  const float wrap = WrapWidth(text);
  // The wrap width is compared because an automatic one comes from the frame and can change while
  // the text stays the same. Single-line text does not depend on it.
  if (text.laidOut && (!text.multiLine || wrap == text.layoutWrapWidth)) return;

  const UIFont* font = PickFont(text);
  if (!font) {
    KE_LOG_ERROR("UIText::CompileText: no font");
    return;
  }
  const bool snap = Snaps(text);
  float px = text.pxSize * UiScale();
  if (snap) px = std::round(px);
  // Stored before the early exit below, so that an empty layout also passes the validity test on
  // the next call.
  text.layoutWrapWidth = wrap;
  // A size that is not a positive number (or a font without a nominal size) lays out
  // nothing, so no glyph scale can turn infinite or negative.
  if (!(px > 0.0f) || !std::isfinite(px) || font->size == 0) {
    ClearLayout(text);
    text.lineGap = 0.0f;
    FinishLayout(text);
    return;
  }
  const float glyphScale = px / static_cast<float>(font->size);
  text.glyphScale = glyphScale;
  // The first glyph's descendY stands for the whole font. With -10 and a glyph scale of 0.5 the
  // gap is 5.
  const float descent = font->glyphs.empty() ? 0.0f : font->glyphs.front()->descendY;
  text.lineGap = -descent * glyphScale;

  ClearLayout(text);
  std::vector<float> trailing; // advances of each line's trailing spaces and tabs
  // Lines and trailing grow together here, which keeps trailing[i] matched to lines[i] for the
  // measuring loop.
  const auto openLine = [&] {
    UITextLine& line = text.lines.emplace_back();
    line.height = px;
    line.glyphScale = glyphScale;
    trailing.push_back(0.0f);
  };
  float penX = 0.0f;
  // The offset given becomes the end of the closed line: the newline's own offset, or that of the
  // first glyph carried over by a wrap.
  const auto endLine = [&](uint64_t at) {
    UITextLine& line = text.lines.back();
    line.closed = true;
    line.end = at;
    penX = 0.0f;
    openLine();
  };
  // A visible glyph resets the trailing sum, so spaces inside a line still count. For "a b" plus
  // two spaces, with letters 10 and spaces 5 wide, width is 35, trailing is 10 and the measured
  // width is 25.
  const auto place = [&](const UITextGlyph& entry, bool whitespace) {
    UITextLine& line = text.lines.back();
    UITextGlyph& placed = line.glyphs.emplace_back(entry);
    placed.x = penX;
    line.width += entry.advance;
    penX += entry.advance;
    trailing.back() = whitespace ? trailing.back() + entry.advance : 0.0f;
  };
  // Most text stays below U+0100: those lookups skip the font's hash map after the first.
  std::array<const UIGlyph*, 256> lowGlyphs{};
  // Kept apart from the pointers so that a glyph the font lacks, a null, is remembered as well and
  // not looked up again.
  std::array<bool, 256> lowKnown{};
  const auto findGlyph = [&](uint32_t cp) {
    if (cp >= lowGlyphs.size()) return font->FindGlyph(cp);
    if (!lowKnown[cp]) {
      lowGlyphs[cp] = font->FindGlyph(cp);
      lowKnown[cp] = true;
    }
    return lowGlyphs[cp];
  };
  // A code point without a glyph still gets an entry, with advance 0, so its offset stays visible
  // to the caret and selection code.
  const auto entryFor = [&](uint32_t cp, uint64_t offset) {
    UITextGlyph e;
    e.glyph = findGlyph(cp);
    e.advance = e.glyph ? e.glyph->advance * glyphScale : 0.0f;
    e.offset = offset;
    return e;
  };

  openLine();
  const std::string_view s = text.text;
  std::vector<UITextGlyph> word;
  uint64_t p = 0;
  while (p < s.size()) {
    word.clear();
    float wordWidth = 0.0f;
    for (;;) {
      uint64_t q = p;
      const uint32_t cp = DecodeUtf8(s, q);
      if (q == p || IsBreak(cp)) break;
      word.push_back(entryFor(cp, p));
      wordWidth += word.back().advance;
      p = q;
    }
    // Moves a whole word down when it does not fit: with wrap 100, a pen at 80 and a word of 30,
    // the word opens a new line. At the start of a line nothing is gained by moving, hence penX >
    // 0.
    if (text.wordWrap && wrap > 0.0f && penX > 0.0f && !word.empty() && penX + wordWidth > wrap)
      endLine(word.front().offset);
    for (const UITextGlyph& g : word) {
      // Splits inside a word, for one wider than the line or with wordWrap off. The penX > 0 test
      // lets a glyph wider than the wrap width stand alone instead of opening empty lines before
      // it.
      if (wrap > 0.0f && penX > 0.0f && penX + g.advance > wrap) endLine(g.offset);
      place(g, false);
    }
    if (p >= s.size()) break;
    const uint64_t at = p;
    const uint32_t cp = DecodeUtf8(s, p);
    if (cp == 0) break; // NUL, a stray or a truncated sequence: the rest is not laid out
    // The newline closes the line at its own offset, but its entry is placed first on the next
    // line. That is how a caret right after a newline appears on the new line. Spaces and tabs are
    // placed without a wrap test and may hang past the edge.
    if (cp == 10) endLine(at);
    place(entryFor(cp, at), cp == 9 || cp == 32);
  }
  text.lines.back().closed = true;
  // The last line ends at the end of the string even when decoding stopped earlier.
  text.lines.back().end = s.size();

  // Measure.
  float y = 0.0f, width = 0.0f;
  // y runs down the bottom edges of the lines. Two lines of height 20 with a gap of 5 get y 20 and
  // 45, and the gap added below the last one makes the block 50 high.
  for (size_t i = 0; i < text.lines.size(); ++i) {
    UITextLine& line = text.lines[i];
    y += line.height;
    line.y = y;
    if (i + 1 < text.lines.size()) y += text.lineGap;
    width = std::max(width, line.x + line.width - trailing[i]);
  }
  y += text.lineGap;
  text.size = snap ? Vec2f{std::round(width), std::round(y)} : Vec2f{width, y};

  // The flags let the first glyph with ink set the bounds, which would otherwise always include 0.
  // Each axis is judged alone, so a glyph empty in one can still count in the other.
  bool anyY = false, anyX = false;
  float minY = 0.0f, maxY = 0.0f, minX = 0.0f, maxX = 0.0f;
  for (const UITextLine& line : text.lines) {
    const float ls = line.glyphScale;
    for (const UITextGlyph& e : line.glyphs) {
      if (!e.glyph) continue;
      const UIGlyph& g = *e.glyph;
      if (g.size.y > 0) {
        const float top = (g.descendY + g.bearing.y) * ls + line.y;
        const float bottom = top + static_cast<float>(g.size.y) * ls;
        minY = anyY ? std::min(minY, top) : top;
        maxY = anyY ? std::max(maxY, bottom) : bottom;
        anyY = true;
      }
      if (g.size.x > 0) {
        const float left = e.x + line.x + g.bearing.x * ls;
        const float right = left + static_cast<float>(g.size.x) * ls;
        minX = anyX ? std::min(minX, left) : left;
        maxX = anyX ? std::max(maxX, right) : right;
        anyX = true;
      }
    }
  }
  // For a single line the vertical bounds come from the digit 0 instead of the actual glyphs, so
  // they do not shift with the letters shown.
  if (text.centerInkY && text.lines.size() == 1) {
    const UIGlyph* zero = font->FindGlyph('0');
    if (zero && zero->size.y > 0) {
      minY = (zero->bearing.y + zero->descendY) * glyphScale + text.lines.front().y;
      maxY = minY + static_cast<float>(zero->size.y) * glyphScale;
    }
  }
  text.inkMinY = minY;
  text.inkMaxY = maxY;
  text.inkMinX = minX;
  text.inkMaxX = maxX;
  FinishLayout(text);
}

UIQuadWords PackQuadWords(const UIGlyph& g, float glyphScale, float dilate, float soft, const UITextFxParams& p)
{
  if (g.mode != UIGlyph::kModeDistanceField) return {};
  const float range = g.GetUsablePxRange();
  const float rangePx = range * glyphScale;
  // Scales pixel distances to the byte range, with 127 as the unchanged edge. A range of 8 at
  // scale 0.5 covers 4 pixels, so factor is 63.5; a dilate of 1 packs 190 and a soft of 1 packs
  // 63. A range of 0 gives factor 0 rather than a division by zero.
  const float factor = range > 0.0f && rangePx > 0.0f ? 254.0f / rangePx : 0.0f;
  UIQuadWords w;
  w.edge = Word(ClampRange(127.0f + dilate * factor, 0.0f, 254.0f), ClampRange(soft * factor, 0.0f, 254.0f), 0,
                ClampRange(range, 1.0f, 255.0f));
  w.shape = Word(Clamp255(p.cornerRound), Clamp255(p.bevel), Clamp255(p.bevelLight), std::min(p.revealMode, 255u));
  w.reveal = Word(Clamp255(p.revealAmount), Clamp255(p.melt), Clamp255(p.glitch), Clamp255(p.revealParam));
  w.warp = Word(Clamp255(p.bend), Clamp255(p.twist), Clamp255(p.wave), Clamp255(p.hollow));
  w.pattern = Word(static_cast<uint32_t>(std::clamp(p.patternKind, 0, 255)), Clamp255(p.patternScale),
                   Clamp255(p.patternAngle), Clamp255(p.revealEdge));
  return w;
}

void AddQuad(GlyphMesh& mesh, const Rectf& r, const Rectf& uv, const Colori& color,
             const std::shared_ptr<render::Texture>& texture, const UIQuadWords& words, std::optional<Colori> color2,
             uint32_t along)
{
  // Taken before the positions are added: it is the index of this quad's first vertex and the
  // amount of zero filling PushWord may need.
  const size_t b = mesh.positions.size();
  const float x0 = r.p1.x, y0 = r.p1.y, x1 = r.p2.x, y1 = r.p2.y;
  const float s0 = uv.p1.x, t0 = uv.p1.y, s1 = uv.p2.x, t1 = uv.p2.y;
  mesh.positions.insert(mesh.positions.end(), {Vec2f{x0, y0}, Vec2f{x0, y1}, Vec2f{x1, y1}, Vec2f{x1, y0}});
  mesh.uvs.insert(mesh.uvs.end(), {Vec2f{s0, t0}, Vec2f{s0, t1}, Vec2f{s1, t1}, Vec2f{s1, t0}});
  // Vertices run top-left, bottom-left, bottom-right, top-right. With along 0 the second colour
  // goes to the two bottom ones, a vertical gradient; otherwise it goes to the two right ones.
  if (!color2)
    mesh.colors.insert(mesh.colors.end(), 4, color);
  else if (along == 0)
    mesh.colors.insert(mesh.colors.end(), {color, *color2, *color2, color});
  else
    mesh.colors.insert(mesh.colors.end(), {color, color, *color2, *color2});
  const uint32_t word[GlyphMesh::kParamStreams] = {words.edge, words.shape, words.reveal, words.warp, words.pattern};
  for (size_t i = 0; i < GlyphMesh::kParamStreams; ++i) PushWord(mesh.params[i], b, word[i]);
  const auto bi = static_cast<uint32_t>(b);
  mesh.indices.insert(mesh.indices.end(), {bi, bi + 1, bi + 2, bi + 2, bi + 3, bi});
  const auto first = static_cast<uint32_t>(mesh.indices.size() - 6);
  // Quads that share a texture share one draw: three in a row give one texture command and one
  // draw of 18 indices. A change of texture must put its command before the new draw.
  if (texture != mesh.texture) {
    mesh.texture = texture;
    GlyphMesh::Command tex;
    tex.kind = 1;
    tex.texture = texture;
    mesh.commands.push_back(std::move(tex));
    mesh.commands.push_back({0, first, 6, nullptr});
  } else if (!mesh.commands.empty() && mesh.commands.back().kind == 0) {
    mesh.commands.back().count += 6;
  } else {
    mesh.commands.push_back({0, first, 6, nullptr});
  }
}

namespace {

// The words of a pass depend only on the glyph's mode and range and the scale, so a pass
// packs them once per change rather than once per quad.
struct WordMemo
{
  // Dilate, soft and params are not part of the key, so a memo must be invalidated before it
  // serves a pass with other values.
  bool valid = false;
  uint8_t mode = 0;
  float range = 0.0f, scale = 0.0f;
  UIQuadWords words;
};

float EmitGlyphQuadMemo(UIText& text, const UIGlyph* glyph, const Vec2f& pen, float g, const Colori& color,
                        float dilate, float soft, const UITextFxParams& params, std::optional<Colori> color2,
                        uint32_t along, WordMemo& memo)
{
  if (!glyph) return 0.0f;
  const float range = glyph->GetUsablePxRange();
  if (!memo.valid || memo.mode != glyph->mode || memo.range != range || memo.scale != g) {
    memo.words = PackQuadWords(*glyph, g, dilate, soft, params);
    memo.mode = glyph->mode;
    memo.range = range;
    memo.scale = g;
    memo.valid = true;
  }
  const bool field = glyph->mode == UIGlyph::kModeDistanceField;
  // The padded quad is larger than the glyph's ink by this margin, so the origin moves back by it:
  // a range of 5 gives 2 units, scaled by g. Other glyph modes have no margin.
  const float pad = field ? std::floor(range * 0.5f) : 0.0f;
  const float x0 = pen.x + (glyph->bearing.x - pad) * g;
  const float top = pen.y + (glyph->bearing.y - pad) * g;
  const float x1 = x0 + static_cast<float>(glyph->paddedSize.x) * g;
  const float y0 = top + glyph->descendY * g;
  const float y1 = top + static_cast<float>(glyph->paddedSize.y) * g + glyph->descendY * g;
  AddQuad(text.mesh, Rectf{x0, y0, x1, y1}, glyph->paddedTexCoords, color, glyph->texture, memo.words, color2, along);
  return glyph->advance * g;
}

} // namespace

// For single quads: the fresh memo means the words are packed on each call.
float EmitGlyphQuad(UIText& text, const UIGlyph* glyph, const Vec2f& pen, float g, const Colori& color, float dilate,
                    float soft, const UITextFxParams& params, std::optional<Colori> color2, uint32_t along)
{
  WordMemo memo;
  return EmitGlyphQuadMemo(text, glyph, pen, g, color, dilate, soft, params, color2, along, memo);
}

void BuildGlyphMesh(UIText& t)
{
  t.mesh.Clear();
  // Empty text that was laid out still has one line, so it goes on below and can show a caret.
  if (t.lines.empty()) {
    t.compiled = true;
    return;
  }
  if (t.text.empty() || !t.editing) t.scrollX = 0.0f;
  const float scrollStart = t.scrollX;
  // Selection and caret reach half a line gap (2q) above and below the line and are shifted up by
  // s. With gap 8, align.y 0.5 and a line of height 20 at y 20, q is 2, s is 3 and the bar runs
  // from -7 to 21.
  const float q = 0.25f * t.lineGap;
  const float s = 0.75f * t.lineGap * t.align.y;
  const Theme& theme = Theme::Get();

  // Added before the glyph quads, so the text is drawn over the highlight.
  if (t.selecting && t.anchor != t.caret) {
    const uint64_t lo = std::min(t.anchor, t.caret), hi = std::max(t.anchor, t.caret);
    for (const UITextLine& line : t.lines) {
      if (line.glyphs.empty()) continue;
      // Offsets rise from line to line, so no later line can touch the selection.
      if (line.glyphs.front().offset > hi) break;
      if (line.glyphs.back().offset < lo) continue;
      const UITextGlyph* first = nullptr;
      const UITextGlyph* last = nullptr;
      for (const UITextGlyph& e : line.glyphs) {
        if (!first && e.offset >= lo) first = &e;
        if (e.offset <= hi) last = &e;
      }
      if (!first || !last) continue;
      const float x0 = line.x + t.scrollX + first->x;
      float x1 = line.x + t.scrollX + last->x;
      // The glyph at hi is outside the selection and just marks the right edge with its x. When
      // the line's last glyph lies before hi, its own advance has to be included.
      if (last->offset < hi) x1 += last->advance;
      AddSolidQuad(t, Rectf{x0, line.y - line.height - s - 2.0f * q, x1, line.y - s + 2.0f * q}, theme.TextSelect,
                   true);
    }
  }

  const UITextFxParams fillParams = FillParams(t);
  // Every pass uses the scroll the build started with; a caret that scrolls asks for the
  // next build instead.
  WordMemo memo;
  const auto eachGlyph = [&t, &memo, scrollStart](auto&& fn) {
    memo.valid = false; // a new pass, new words
    for (const UITextLine& line : t.lines)
      for (const UITextGlyph& e : line.glyphs) fn(line, e, Vec2f{line.x + scrollStart + e.x, line.y + e.y});
  };

  // Layers take the place of the shadow, outline and fill passes. They share the fill parameters
  // except for hollow, which each layer sets itself.
  if (!t.layers.empty()) {
    for (const UITextLayer& layer : t.layers) {
      UITextFxParams lp = fillParams;
      lp.hollow = layer.hollow;
      const std::optional<Colori> bottom = layer.hasColorBottom ? std::optional<Colori>(layer.colorBottom) : std::nullopt;
      eachGlyph([&](const UITextLine& line, const UITextGlyph& e, const Vec2f& pen) {
        EmitGlyphQuadMemo(t, e.glyph, pen + layer.offset, line.glyphScale, layer.color, layer.dilate, layer.soft,
                          lp, bottom, static_cast<uint32_t>(layer.along), memo);
      });
    }
    t.compiled = true;
    return;
  }

  // The passes go from back to front: shadow, second outline, outline, fill. Those with a fully
  // transparent colour add no quads.
  const UITextFxParams passParams = PassParams(t);
  if (t.shadow && t.shadowColor.a > 0)
    eachGlyph([&](const UITextLine& line, const UITextGlyph& e, const Vec2f& pen) {
      EmitGlyphQuadMemo(t, e.glyph, pen + t.shadowOffset, line.glyphScale, t.shadowColor, 0.0f, t.shadowSoftness,
                        passParams, std::nullopt, 0, memo);
    });
  if (t.outline) {
    if (t.outline2Width > 0.0f && t.outline2Color.a > 0)
      eachGlyph([&](const UITextLine& line, const UITextGlyph& e, const Vec2f& pen) {
        EmitGlyphQuadMemo(t, e.glyph, pen, line.glyphScale, t.outline2Color, t.outline2Width, 0.0f, passParams,
                          std::nullopt, 0, memo);
      });
    if (t.outlineColor.a > 0)
      eachGlyph([&](const UITextLine& line, const UITextGlyph& e, const Vec2f& pen) {
        EmitGlyphQuadMemo(t, e.glyph, pen, line.glyphScale, t.outlineColor, t.outlineWidth, 0.0f, passParams,
                          std::nullopt, 0, memo);
      });
  }

  // The caret sits at the glyph that starts at it or the one that ends at it, whichever
  // comes first.
  const bool wantCaret = t.frame && t.editing;
  bool caretDone = !wantCaret;
  // The start of the character that ends at the caret, found by the same rules as PrevCharStart.
  // The initial value matches no glyph offset.
  uint64_t before = UINT64_MAX;
  if (wantCaret && t.caret > 0 && t.caret <= t.text.size()) {
    const auto byte = [&](uint64_t i) { return static_cast<uint8_t>(t.text[static_cast<size_t>(i)]); };
    if (t.caret >= 2 && byte(t.caret - 2) == 13 && byte(t.caret - 1) == 10) {
      before = t.caret - 2;
    } else {
      before = t.caret - 1;
      while (before > 0 && (byte(before) & 0xC0) == 0x80) --before;
    }
  }
  const auto drawCaret = [&](const UITextLine& line, float caretX) {
    // Scrolls to keep the caret between padX and avail, and never to the right of 0. With avail
    // 200 and caretX 230, scrollX falls by 30; this mesh keeps the old scroll, and the next build
    // finds the caret at 200 and stays put.
    caretX -= 1.0f;
    const UITextFrameBox box = t.GetFrameBox();
    const float avail = box.width - box.leftInset - box.padX;
    if (caretX > avail)
      t.scrollX += avail - caretX;
    else if (caretX < box.padX)
      t.scrollX += box.padX - caretX;
    t.scrollX = std::min(t.scrollX, 0.0f);
    const float w = std::round(3.3f * UiScale());
    const float y0 = line.y - line.height - s - 2.0f * q;
    AddSolidQuad(t, Rectf{caretX, y0, caretX + w, y0 + line.height + 4.0f * q}, theme.TextCarret, false);
    caretDone = true;
  };
  const std::optional<Colori> fill2 = t.fill ? std::optional<Colori>(t.fillColor2) : std::nullopt;
  eachGlyph([&](const UITextLine& line, const UITextGlyph& e, const Vec2f& pen) {
    // The glyph before the caret comes first in text order, so at a wrap the caret stays at the
    // end of the upper line instead of the start of the lower one.
    if (!caretDone) {
      if (e.offset == t.caret)
        drawCaret(line, line.x + scrollStart + e.x);
      else if (e.offset == before)
        drawCaret(line, line.x + scrollStart + e.x + e.advance);
    }
    EmitGlyphQuadMemo(t, e.glyph, pen, line.glyphScale, t.color, t.weight, 0.0f, fillParams, fill2, t.fillAlong, memo);
  });
  // Reached when no glyph matched, as with empty text.
  if (!caretDone) drawCaret(t.lines.front(), t.lines.front().x + scrollStart);

  t.compiled = t.scrollX == scrollStart;
}

} // namespace ke::ui
