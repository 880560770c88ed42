// The window painter: each visible window records its frames into its draw list once per
// frame, or keeps last frame's list while nothing changed. Nested windows keep their own
// lists and transformed frames their caches; both reach the window's list by a merge.
#include "PUI/Widget/Widget.h"
#include "PUI/Window/DrawList.h"
#include "PUI/Window/WindowDraw.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/Log/Log.h"
#include "PUI/Atlas.h"
#include "PUI/Theme.h"
#include "PUI/UIGlyph.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"
#include "PUI/Widget/UIFrameTexture.h"
#include "PUI/Widget/UIHost.h"
#include "Render/PreRender/Resources/Textures/Texture.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ke::ui {
namespace {

// A pointer taller than this is no pointer; the bound keeps a wild script value from
// recording millions of rows.
constexpr int kMaxPointerRows = 1024;

// Red lands in the lowest byte and alpha in the highest: Colori(0, 0, 0, 0x80) becomes 0x80000000.
uint32_t Pack(const Colori& c) noexcept
{
  return uint32_t(c.r) | (uint32_t(c.g) << 8) | (uint32_t(c.b) << 16) | (uint32_t(c.a) << 24);
}

Rectf ToRect(const std::array<float, 4>& r) noexcept { return {r[0], r[1], r[2], r[3]}; }

float Scale()
{
  return GetUIHost().GetScale();
}

// round(units × scale), halves away from zero.
float ToPx(float units) { return std::round(units * Scale()); }

const UIGlyph* FindGlyph(const char* name)
{
  return GetUIHost().FindGlyph(name);
}

// The two glyphs are looked up once per window recording, not once per frame: the lookup
// builds a name and searches the atlas. Frame thread only, like all painting.
int gPaintDepth = 0;
// Both pointers count only while gPaintDepth is above zero and may be null when the atlas has no
// such glyph, so users test them.
const UIGlyph* gSolid = nullptr;
const UIGlyph* gHighlight = nullptr;

// Scopes nest, because a nested window records while its parent does; only the outermost one looks
// the glyphs up. Copying is forbidden since each destructor lowers the depth once, and a copy
// would lower it a second time.
struct PaintScope
{
  PaintScope()
  {
    if (gPaintDepth++ > 0) return;
    InstallWidgetPaint();
    gSolid = FindGlyph("solid");
    gHighlight = FindGlyph("framehl");
  }
  ~PaintScope() { --gPaintDepth; }
  PaintScope(const PaintScope&) = delete;
  PaintScope& operator=(const PaintScope&) = delete;
};

// Outside a recording the kept pointer may be stale, so the glyph is looked up anew.
const UIGlyph* SolidGlyph() { return gPaintDepth > 0 ? gSolid : FindGlyph("solid"); }
const UIGlyph* HighlightGlyph() { return gPaintDepth > 0 ? gHighlight : FindGlyph("framehl"); }

bool HasFrameStretchGlyph(const UIFrame* f)
{
  return f->glyph && f->glyphScaleMode == static_cast<uint8_t>(UITextureScaleMode::FrameStretch);
}

Vec2f Pivot(const UIFrame* f)
{
  const auto& r = f->rect;
  return {r[0] + (r[2] - r[0]) * f->scaleOrigin.x, r[1] + (r[3] - r[1]) * f->scaleOrigin.y};
}

// The Fit, FitWidth and FitHeight rules over an image of that size; a zero size or rect
// leaves the rectangle as it is.
void FitRect(Rectf& rect, uint8_t mode, float sizeX, float sizeY)
{
  const float w = rect.GetSizeX(), h = rect.GetSizeY();
  // Written as a negated test so that NaN sizes also leave the rectangle untouched and never reach
  // the divisions.
  if (!(w > 0.0f && h > 0.0f && sizeX > 0.0f && sizeY > 0.0f)) return;
  const float ratio = sizeX / sizeY;
  bool byWidth = mode == static_cast<uint8_t>(UITextureScaleMode::FitWidth);
  // Fit takes the side that limits the image. A 200 × 100 image in a 100 × 100 rectangle has ratio
  // 2 > 1, so it goes by width: the height becomes 50 and the top moves down by 25. FitHeight on
  // the same input gives a width of 200, which overhangs by 50 on either side.
  if (mode == static_cast<uint8_t>(UITextureScaleMode::Fit)) byWidth = ratio > w / h;
  if (byWidth) {
    const float nh = w / ratio;
    rect.p1.y += (h - nh) * 0.5f;
    rect.p2.y = rect.p1.y + nh;
  } else {
    const float nw = h * ratio;
    rect.p1.x += (w - nw) * 0.5f;
    rect.p2.x = rect.p1.x + nw;
  }
}

// Callers must ask this before FitRect, which treats any mode other than Fit and FitWidth as
// FitHeight.
bool IsFitMode(uint8_t mode)
{
  return mode == static_cast<uint8_t>(UITextureScaleMode::Fit) ||
         mode == static_cast<uint8_t>(UITextureScaleMode::FitWidth) ||
         mode == static_cast<uint8_t>(UITextureScaleMode::FitHeight);
}

} // namespace

Colori Window::BlendDisabledColor(const UIFrame* frame, const Colori& c)
{
  if (!frame || !frame->owner || frame->owner->IsEnabledInHierarchy()) return c;
  const Colori& b = Theme::Get().WindowBg;
  // The weights add up to 256, so the shift by 8 divides by their sum and 128 rounds: about 30
  // percent own colour and 70 percent window background. 255 over 0 gives (19635 + 128) >> 8 = 77.
  // Equal inputs come out unchanged, and alpha is kept apart from the mix.
  auto mix = [](uint8_t x, uint8_t y) { return static_cast<uint8_t>((x * 77 + y * 179 + 128) >> 8); };
  return Colori(mix(c.r, b.r), mix(c.g, b.g), mix(c.b, b.b), c.a);
}

// Builds the rounded shape as centre and half sizes, pulled in by inset pixels. A negative frame
// rounding falls back to the owner's, and a negative corner radius falls back to that result.
UIClipShape Window::GetFrameShape(const UIFrame* f, float inset) const
{
  float r = f->rounding;
  if (r < 0.0f) r = f->owner ? f->owner->GetRounding() : 0.0f;
  const auto& R = f->rect;
  const float w = R[2] - R[0], h = R[3] - R[1];
  const float m = std::min(w, h) * 0.5f;
  const float s = Scale();
  UIClipShape shape;
  shape.bounds = {(R[0] + R[2]) * 0.5f, (R[1] + R[3]) * 0.5f, std::max(w * 0.5f - inset, 0.0f),
                  std::max(h * 0.5f - inset, 0.0f)};
  float radii[4];
  for (int k = 0; k < 4; ++k) {
    const float v = f->cornerRadius[k] < 0.0f ? r : f->cornerRadius[k];
    // The radius is limited to half the shorter side before the inset comes off, which keeps an
    // inset shape concentric with the outer one. A 100 × 40 frame with rounding 30 at scale 1 gets
    // radius 20, and with inset 2 it gets 18.
    radii[k] = std::max(std::min(m, v * s) - inset, 0.0f);
  }
  shape.radii = {radii[0], radii[1], radii[2], radii[3]};
  shape.radii2 = shape.radii;
  shape.factors = {f->cornerShape[0], f->cornerShape[1], f->cornerShape[2], f->cornerShape[3]};
  return shape;
}

// Chooses between three outcomes: nothing changed keeps the old list, a redraw alone records again
// but lets transformed frames reuse their caches, and a changed layout or always-redraw records
// everything. fullRedraw carries that choice down to BuildTransformedFrame.
void Window::BuildDrawList()
{
  if (!drawList) drawList = DrawList::Create();
  const UIHost& host = GetUIHost();
  const bool frameBuffers = host.UseFrameBuffers();
  const bool always = host.AlwaysRedraw();
  redrawn = layoutDirty || redrawDirty;
  if (frameBuffers) trianglesDrawn += 2;
  if (!layoutDirty && !always) {
    if (!redrawDirty) {
      // The kept list is still drawn this frame, so its triangles are counted from the last
      // recording.
      if (!frameBuffers) trianglesDrawn += contentTriangles;
      return;
    }
    fullRedraw = false;
  } else {
    fullRedraw = true;
  }
  // Cleared before recording, so a flag raised by a widget while it paints survives and causes
  // another recording next frame.
  layoutDirty = redrawDirty = false;
  DrawList& list = *drawList;
  list.Clear();
  list.EnsureMesh();
  const PaintScope scope;

  const float scale = Scale();
  const auto& R = mFrame.rect;
  // The shadow's reach beyond the window: its band is 27 units wide and starts 12 units inside the
  // edge, which leaves 15 outside. The three numbers must change together, or the list's clip cuts
  // the shadow.
  const float grow = enableShadow ? 15.0f * scale : 0.0f;
  // NaN and negative sizes draw no pointer.
  const bool pointer = pointerSize > 0.0f && std::isfinite(pointerSize);
  const float below = pointer ? pointerSize + 1.0f : 0.0f;
  list.clipRect = {R[0] - grow, R[1] - grow, R[2] + grow, R[3] + grow + below};
  if (enableShadow) {
    const float in = 12.0f * scale;
    DrawNineSlice(HighlightGlyph(), {R[0] + in, R[1] + in, R[2] - in, R[3] - in}, 27.0f, Colori(0, 0, 0, 0x80));
  }
  // Pushed only after the shadow, which lies partly outside the window and would be cut by this
  // clip. The rectangle is extended downwards so that the pointer below the window stays visible.
  const bool pushed = list.PushClip({R[0], R[1], R[2], R[3] + below});
  BuildFrame(&mFrame);

  const UIGlyph* solid = SolidGlyph();
  if (pointer && pointerColor.a != 0 && solid) {
    const float cx = (R[0] + R[2]) * 0.5f;
    const float y0 = std::round(R[3]);
    // Bounded before the conversion, which a huge float would make undefined.
    const int n = static_cast<int>(std::min(pointerSize + 0.5f, static_cast<float>(kMaxPointerRows)));
    const uint32_t c = Pack(pointerColor);
    for (int i = 0; i < n; ++i) {
      // Each row is one pixel high and the half width shrinks linearly. Size 8 gives 8 rows with
      // half widths 8, 7 and so on down to 1, so the first row is 16 pixels wide and the last 2.
      const float half = (1.0f - static_cast<float>(i) / static_cast<float>(n)) * pointerSize;
      const float y = y0 + static_cast<float>(i);
      list.AddRect({cx - half, y, cx + half, y + 1.0f}, solid->innerTexCoords, c, solid->texture);
    }
    // Two more pixel rows above the bottom edge join the pointer to the window. They overlap what
    // is already painted there, so they are left to nearly opaque colours.
    if (pointerColor.a >= 250 && n >= 1)
      list.AddRect({cx - pointerSize, y0 - 2.0f, cx + pointerSize, y0}, solid->innerTexCoords, c, solid->texture);
  }
  if (pushed) list.PopClip();
  // Comes last because everything above was recorded in untransformed coordinates; the shadow and
  // the pointer move with the window.
  if (mFrame.IsTransformed()) list.ApplyTransform(mFrame.scale, Pivot(&mFrame), mFrame.GetTranslatePx(), mFrame.opacity);

  const uint64_t t = list.indices.size() / 3;
  trianglesDrawn += t;
  contentTriangles = t;
  trianglesBuilt = t;
  drawCommands = list.GetCommandCount();
}

// Records the nested window into its own list when needed and merges it into the parent's. Unlike
// BuildDrawList it resets the triangle counts itself.
void Window::BuildNestedWindow(DrawList& parentList)
{
  if (!drawList) drawList = DrawList::Create();
  trianglesBuilt = trianglesDrawn = 0;
  redrawn = layoutDirty || redrawDirty;
  const auto& R = mFrame.rect;
  // The parent's clip is in the parent's space, while this window's frames are recorded
  // untransformed, so the clip is carried back through the window's transform before the two are
  // intersected.
  const auto local = mFrame.ScreenRectToLocal(
    {parentList.clipRect.p1.x, parentList.clipRect.p1.y, parentList.clipRect.p2.x, parentList.clipRect.p2.y});
  const std::array<float, 4> clip{std::max(R[0], local[0]), std::max(R[1], local[1]), std::min(R[2], local[2]),
                                  std::min(R[3], local[3])};
  const bool rectChanged = R != cachedRect;
  const bool clipChanged = clip != cachedClip;
  DrawList& list = *drawList;
  // The visible clip is part of the test because the list was recorded against it: scrolling the
  // parent may uncover content that was cut away, even when the window itself did not change.
  if (!layoutDirty && !redrawDirty && list.mesh && !rectChanged && !clipChanged) {
    trianglesBuilt = list.indices.size() / 3;
    drawCommands = list.GetCommandCount();
    buildSeconds = 0.0;
  } else {
    cachedRect = R;
    cachedClip = clip;
    // Worked out before the dirty flags are cleared on the next line. A moved or newly clipped
    // window also forbids the reuse of caches below it.
    fullRedraw = layoutDirty || rectChanged || clipChanged || !list.mesh;
    layoutDirty = redrawDirty = false;
    list.Clear();
    list.EnsureMesh();
    list.clipRect = ToRect(clip);
    const auto start = std::chrono::steady_clock::now();
    const PaintScope scope;
    if (list.PushClip(ToRect(clip))) {
      BuildFrame(&mFrame);
      list.PopClip();
    }
    buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    trianglesBuilt = list.indices.size() / 3;
    drawCommands = list.GetCommandCount();
  }
  // Runs for a reused list too, as the parent being recorded needs this content again. A change of
  // scale, translation or opacity alone therefore needs no new recording here, unless it alters
  // the local clip.
  parentList.Merge(list, mFrame.scale, Pivot(&mFrame), mFrame.GetTranslatePx(), mFrame.opacity);
  trianglesDrawn = trianglesBuilt;
}

// Records a transformed frame untransformed into a cache of its own, then merges the cache with
// the transform applied, so that an animated scale or opacity can reuse the recorded content.
void Window::BuildTransformedFrame(UIFrame* f)
{
  if (!drawList || !f) return;
  DrawList& current = *drawList;
  const Vec2f pivot = Pivot(f);
  const Vec2f offset = f->GetTranslatePx();
  const auto local =
    f->ScreenRectToLocal({current.clipRect.p1.x, current.clipRect.p1.y, current.clipRect.p2.x, current.clipRect.p2.y});
  if (!f->drawList) f->drawList = DrawList::Create();
  DrawList& cache = *f->drawList;
  const auto& R = f->rect;
  // True when some part of the frame lies outside the visible area, in the frame's own
  // coordinates.
  const bool partial = !(R[0] >= local[0] && R[2] <= local[2] && R[1] >= local[1] && R[3] <= local[3]);
  // A list recorded while partly visible lacks what was cut off, so neither a frame that is
  // partial now nor one that was partial at its last recording is reused. Coming fully into view
  // thus costs one more recording.
  const bool reuse =
    !fullRedraw && !f->drawDirty && cache.mesh && f->drawListRect == R && !partial && !f->drawListPartial;
  if (!reuse) {
    f->drawListRect = R;
    f->drawListPartial = partial;
    f->drawDirty = false;
    // The cache is the current list while the subtree records, nested windows included.
    std::shared_ptr<DrawList> saved = drawList;
    // BuildFrame and the Draw functions write to the member drawList, so it is swapped for the
    // cache. The saved pointer keeps the window's list alive, which the reference `current` relies
    // on until the merge.
    drawList = f->drawList;
    cache.Clear();
    cache.EnsureMesh();
    cache.clipRect = ToRect(local);
    if (cache.PushClip(ToRect(local))) {
      BuildFrame(f);
      cache.PopClip();
    }
    drawList = std::move(saved);
  }
  current.Merge(cache, f->scale, pivot, offset, f->opacity);
}

// Records one frame and its subtree in painting order: background, glyph, texture, border, text,
// the widget's own drawing, children, border lines. Later entries cover earlier ones, so moving a
// step changes what is on top.
void Window::BuildFrame(UIFrame* f)
{
  // The sizes are tested as not greater than zero, which turns away NaN as well as empty frames.
  if (!drawList || !f || !f->IsShown() || !(f->pixelSize.x > 0.0f) || !(f->pixelSize.y > 0.0f)) return;
  f->drawnOnce = true;
  DrawList& list = *drawList;
  Widget* owner = f->owner;
  const float w = f->pixelSize.x, h = f->pixelSize.y;
  const Rectf rect = ToRect(f->rect);
  const bool frameStretch = HasFrameStretchGlyph(f);

  float r = f->rounding;
  if (r < 0.0f) r = owner ? owner->GetRounding() : 0.0f;
  UIClipShape shape;
  // Rounding that merely comes from the owner's defaults does not round the clip; it takes a value
  // set on the frame, an owner in Override mode or a FrameStretch glyph. Otherwise the shape stays
  // plain and the clip is the rectangle.
  const bool ownRounding = f->rounding >= 0.0f || (owner && owner->GetRoundingMode() == UIPropertyMode::Override);
  if (r > 0.0f && (ownRounding || frameStretch) && std::min(std::min(w, h) * 0.5f, r * Scale()) > 0.0f)
    shape = GetFrameShape(f, 0.0f);

  if (list.PushRoundedClip(rect, shape)) {
    // An empty clip was still pushed, so it has to be popped although nothing is drawn.
    if (list.IsClipEmpty()) {
      list.PopClip();
    } else {
      const UIGlyph* solid = SolidGlyph();
      if (solid && f->bgColor.a > 0 && !frameStretch)
        list.AddRect(rect, solid->innerTexCoords, Pack(BlendDisabledColor(f, f->bgColor)), solid->texture);
      DrawFrameGlyph(f);
      if (owner)
        if (UIFrameTexture* t = owner->GetFrameTexture(f)) DrawFrameTexture(f, t);
      if (solid && (f->borderColor.a > 0 || f->borderColorShown.a > 0)) {
        float bw = f->borderWidth;
        // Negative, and anything that is no number, is the 1-unit default.
        if (bw < 0.0f || !std::isfinite(bw)) bw = 1.0f;
        if (bw != 0.0f) {
          // At least one pixel, so a thin border survives a small scale: 1 unit at scale 0.4
          // rounds to 0 and becomes 1. The next line stops the border at half the shorter side,
          // where opposite edges meet.
          const float px = std::max(ToPx(bw), 1.0f);
          const float width = std::min(px, std::min(w, h) * 0.5f);
          if (width > 0.0f) {
            const UIClipShape outer = GetFrameShape(f, 0.0f);
            const UIClipShape hole = GetFrameShape(f, width);
            // The border is one quad over the whole frame with its inside cut out. When the clip
            // is already rounded it trims the outside, so the outer shape is passed only for a
            // plain clip. The hole is cleared right after the quad so that it does not apply to
            // what follows.
            list.SetBorderHole(shape.IsRounded() ? nullptr : &outer, &hole);
            list.AddRect(rect, solid->innerTexCoords, Pack(BlendDisabledColor(f, f->borderColorShown)), solid->texture);
            list.SetBorderHole(nullptr, nullptr);
          }
        }
      }
      DrawFrameText(f);
      if (owner) owner->DrawCustom(this, f);
      // By index: a widget's own drawing may not add frames, but the list is read afresh.
      for (size_t i = 0; i < f->children.size(); ++i) {
        UIFrame* c = f->children[i];
        if (!c) continue;
        // Nested windows are tested before the transform, since BuildNestedWindow applies the
        // window's transform in its own merge. Frames owned by this window stay in its list or in
        // a frame cache.
        if (c->owner && c->owner != this && c->owner->GetType() == Window::kType)
          static_cast<Window*>(c->owner)->BuildNestedWindow(list);
        else if (!c->IsTransformed())
          BuildFrame(c);
        else
          BuildTransformedFrame(c);
      }
      // After the children, so that content reaching the edge does not hide the lines.
      if (owner && (owner->GetType() == Window::kType || owner->GetType() == Panel::kType)) DrawBorderLines(f);
      list.PopClip();
    }
  }

  // The highlights come after the frame's clip is popped, because DrawNineSlice paints its band
  // outside the rectangle, where that clip would cut it away.
  if (!owner) return;
  const UIHost& host = GetUIHost();
  const Colori& hover = Theme::Get().ButtonBgHover;
  if (host.GetDragDropTarget() == owner && owner->mDragHighlight) DrawNiceFraming(f, hover);
  if (host.IsEditorOpen() && owner->mSelected) DrawNiceFraming(f, hover);
}

void Window::DrawFrameGlyph(UIFrame* f)
{
  const UIGlyph* g = f->glyph;
  if (!g || !drawList) return;
  const bool frameStretch = HasFrameStretchGlyph(f);
  Colori colour = f->glyphColorShown;
  // For a FrameStretch glyph the glyph itself is the background: it takes the background colour
  // when that is visible, and BuildFrame leaves out the plain fill.
  if (f->bgColor.a > 0 && frameStretch) colour = f->bgColor;
  if (colour.a == 0) return;
  const uint32_t c = Pack(BlendDisabledColor(f, colour));
  Rectf rect = ToRect(f->rect);
  if (frameStretch) {
    const Rectf& t = g->texCoords;
    const float dx = t.p2.x - t.p1.x, dy = t.p2.y - t.p1.y;
    // Only the middle 30 percent of the glyph is stretched over the frame, which keeps its edges
    // out of the fill. Coordinates from 0.2 to 0.4 become 0.27 to 0.33.
    const Rectf mid{t.p1.x + 0.35f * dx, t.p1.y + 0.35f * dy, t.p1.x + 0.65f * dx, t.p1.y + 0.65f * dy};
    drawList->AddRect(rect, mid, c, g->texture);
    return;
  }
  if (IsFitMode(f->glyphScaleMode))
    FitRect(rect, f->glyphScaleMode, static_cast<float>(g->size.x), static_cast<float>(g->size.y));
  drawList->AddRect(rect, g->innerTexCoords, c, g->texture);
}

void Window::DrawFrameTexture(UIFrame* f, UIFrameTexture* t)
{
  if (!t || !drawList) return;
  Asset* asset = t->texture.GetAsset();
  if (!asset) return;
  // Loads on first use from within painting. The same test follows again, and a texture that is
  // still not there is left out of this recording.
  if (asset->mResource.GetType() != render::Texture::kType || !asset->mResource.HasValue()) asset->Load();
  if (asset->mResource.GetType() != render::Texture::kType || !asset->mResource.HasValue()) return;
  const std::shared_ptr<render::Texture>& texture = asset->mResource.AsRef<render::Texture>();
  if (!texture || !texture->HasImageData()) return;
  Rectf rect{f->rect[0] + f->paddingPx.x, f->rect[1] + f->paddingPx.y, f->rect[2] - f->paddingPx.x,
             f->rect[3] - f->paddingPx.y};
  if (IsFitMode(t->scaleMode)) {
    const auto [sx, sy] = texture->GetSize();
    // A texture without a size has no aspect to fit.
    if (sx == 0 || sy == 0) return;
    FitRect(rect, t->scaleMode, static_cast<float>(sx), static_cast<float>(sy));
  }
  drawList->AddRect(rect, {0.0f, 0.0f, 1.0f, 1.0f}, Pack(BlendDisabledColor(f, t->color)), texture);
}

// Draws the text in one of three ways: shrunk to fit, cut with three dots, or as it is. The first
// two are for single-line text wider than its area, and shrinking is tried first.
void Window::DrawFrameText(UIFrame* f)
{
  UIText* x = f->text.get();
  if (!x || x->IsHidden() || !drawList) return;
  DrawList& list = *drawList;
  const Vec2f origin = x->GetTextOrigin();
  Vec2f pos{f->rect[0] + origin.x, f->rect[1] + origin.y};
  if (x->align.x >= 0.99f) pos.x -= 1.0f;
  if (f->pixelSnap) pos = {std::round(pos.x), std::round(pos.y)};
  // Disabled text fades to a tenth of its alpha, where fills go through BlendDisabledColor
  // instead.
  const float a = (f->owner && !f->owner->IsEnabledInHierarchy()) ? 0.1f : 1.0f;
  // The input box's leading frame lends part of its padding to the text.
  const UIFrame* lead = f->companionFrame;
  // What the frame's padding exceeds 4 units by, while the leading frame is shown: a padding of 10
  // pixels at scale 1 lends 6.
  const float extra = (lead && lead->IsShown()) ? std::max(f->paddingPx.x - ToPx(4.0f), 0.0f) : 0.0f;
  const float available = f->pixelSize.x - f->GetContentInsetX() - f->paddingPx.x + extra;

  if (x->shrinkToFit && !x->multiLine && x->size.x > available && available > 0.0f) {
    // The scale uses the inked extent where there is one, since the layout size can be wider than
    // the visible glyphs. An ink of 100 in an area of 80 gives 0.8; ink that already fits is held
    // at 1 and only centred.
    const float bw = x->inkMaxX - x->inkMinX, bh = x->inkMaxY - x->inkMinY;
    const float textW = bw > 0.0f ? bw : x->size.x;
    const float s = std::min(available / textW, 1.0f);
    const Vec2f pivot{bw > 0.0f ? (x->inkMinX + x->inkMaxX) * 0.5f : x->size.x * 0.5f,
                      bh > 0.0f ? (x->inkMinY + x->inkMaxY) * 0.5f : x->size.y * 0.5f};
    // A text wider than its area starts at the area's left (its origin is clamped there),
    // so scaling about its own centre alone would push it out on the right; the shrunk
    // text is centred on the area it now fills.
    pos.x = f->rect[0] + f->GetContentInsetX() + available * 0.5f - pivot.x;
    list.AddText(x->GetCompiled(), pos, a, s, pivot);
    return;
  }

  if (x->ellipsis && !x->multiLine && x->size.x > available) {
    const float px = f->pixelSnap ? ToPx(x->pxSize) : x->pxSize * Scale();
    const UITextFontKind kind =
      x->fontName == "game" ? UITextFontKind::Game : (x->bold ? UITextFontKind::Bold : UITextFontKind::Regular);
    const UIFont* font = GetUITextLayoutHost().GetFont(kind);
    // Exactly ".": the font's replacement glyph would draw three boxes.
    const UIGlyph* g = font ? font->FindGlyph('.') : nullptr;
    if (g && g->codePoint != '.') g = nullptr;
    if (g && font->size > 0 && f->GetInnerWidth() > 0.0f) {
      const float s = px / static_cast<float>(font->size);
      const float dot = s * g->advance;
      // Without room for more than the three dots, the text falls through to the plain draw at the
      // end.
      if (available > 3.0f * dot) {
        // The text is cut where the dots begin. Left edge 0, padding 4, inner width 92, no extra
        // and a dot advance of 3 give 4 + 92 - 9 = 87. The clip must be popped before the dots,
        // which lie to the right of it.
        const float clipRight = f->rect[0] + f->paddingPx.x + f->GetInnerWidth() + extra - 3.0f * dot;
        if (list.PushClip({f->rect[0], f->rect[1], clipRight, f->rect[3]})) {
          if (!list.IsClipEmpty()) list.AddText(x->GetCompiled(), pos, a);
          list.PopClip();
        }
        Colori colour = x->color;
        // The dots bypass AddText, which is handed the fade as an argument, so here it is put into
        // the colour.
        colour.a = static_cast<uint8_t>(static_cast<float>(colour.a) * a);
        // lineGap is the font's descender, negated and scaled to the text.
        const float baseline = pos.y + x->size.y - x->lineGap;
        // A distance field glyph's quad includes a margin around the shape. Moving the quad back
        // by that margin puts the visible dot on the baseline and at its bearing.
        const float pad =
          g->mode == UIGlyph::kModeDistanceField ? std::trunc(g->GetUsablePxRange() * 0.5f) : 0.0f;
        const DrawList::Params params{g->GetParamWord(0.0f, 0.0f), 0, 0, 0, 0};
        for (int i = 0; i < 3; ++i) {
          const float x0 = clipRight + static_cast<float>(i) * dot + s * (g->bearing.x - pad);
          const float y0 = baseline + s * (g->bearing.y + g->descendY - pad);
          list.AddRect({x0, y0, x0 + s * static_cast<float>(g->paddedSize.x), y0 + s * static_cast<float>(g->paddedSize.y)},
                       g->paddedTexCoords, Pack(colour), g->texture, params);
        }
        return;
      }
    }
  }
  list.AddText(x->GetCompiled(), pos, a);
}

void Window::DrawBorderLines(UIFrame* f)
{
  if (!drawList || !f->owner) return;
  const uint16_t type = f->owner->GetType();
  if (type != Window::kType && type != Panel::kType) return;
  // The two owner types keep the string in different members, so the type check above must stay
  // ahead of these casts.
  const std::string& lines =
    type == Window::kType ? static_cast<const Window*>(f->owner)->borders : static_cast<const Panel*>(f->owner)->mBorders;
  if (lines.empty()) return;
  const UIGlyph* solid = SolidGlyph();
  if (!solid) return;
  const float p = ToPx(1.0f);
  const uint32_t c = Pack(Theme::Get().InputBorder);
  const float l = f->rect[0], t = f->rect[1], r = f->rect[2], b = f->rect[3];
  // The order has to match the letters "tblr" in the loop below: the string "tb" draws pieces 0
  // and 1, the top and bottom lines.
  const Rectf pieces[4] = {{l, t, r, t + p}, {l, b - p, r, b}, {l, t, l + p, b}, {r - p, t, r, b}};
  for (int k = 0; k < 4; ++k)
    if (lines.find("tblr"[k]) != std::string::npos) drawList->AddRect(pieces[k], solid->innerTexCoords, c, solid->texture);
}

// Paints a band around the outside of rect in eight pieces and leaves the middle empty. The band
// is size units wide, but at most half the rectangle's shorter side. A missing glyph draws
// nothing.
void Window::DrawNineSlice(const UIGlyph* g, const std::array<float, 4>& rect, float size, const Colori& colour)
{
  if (!g || !drawList) return;
  const float L = rect[0], T = rect[1], R = rect[2], B = rect[3];
  const float c = std::min(std::min(R - L, B - T) * 0.5f, size * Scale());
  // A rectangle turned inside out (a window smaller than the inset) gets no band.
  if (!(c > 0.0f)) return;
  const Rectf& tc = g->texCoords;
  const float x1 = tc.p1.x, y1 = tc.p1.y, x2 = tc.p2.x, y2 = tc.p2.y;
  // Corners take the outer 35 percent of the glyph on each axis, and edges stretch the 30 percent
  // between them.
  const float xA = x1 + 0.35f * (x2 - x1), xB = x1 + 0.65f * (x2 - x1);
  const float yA = y1 + 0.35f * (y2 - y1), yB = y1 + 0.65f * (y2 - y1);
  const uint32_t col = Pack(colour);
  // Each pair is a screen rectangle and its texture rectangle. The top and bottom bands take the
  // opposite strip of the glyph turned over, so the glyph's outer edge still faces outwards.
  const std::pair<Rectf, Rectf> pieces[8] = {
    {{L, T - c, R, T}, {xA, y2, xB, yB}},         {{L, B, R, B + c}, {xA, yA, xB, y1}},
    {{L - c, T, L, B}, {x1, yA, xA, yB}},         {{R, T, R + c, B}, {xB, yA, x2, yB}},
    {{L - c, T - c, L, T}, {x1, y1, xA, yA}},     {{R, T - c, R + c, T}, {xB, y1, x2, yA}},
    {{L - c, B, L, B + c}, {x1, yB, xA, y2}},     {{R, B, R + c, B + c}, {xB, yB, x2, y2}},
  };
  for (const auto& [q, uv] : pieces) drawList->AddRect(q, uv, col, g->texture);
}

void Window::DrawNiceFraming(UIFrame* f, float size, const Colori& colour)
{
  const UIGlyph* g = HighlightGlyph();
  if (!g) {
    KE_LOG_ERROR("Window::DrawNiceFraming: no glyph frame highlight");
    return;
  }
  DrawNineSlice(g, f->rect, size, colour);
}

// Uses the owner's rounding as the band width, so a frame without an owner, or whose owner has no
// rounding, gets no framing: size 0 ends early in DrawNineSlice.
void Window::DrawNiceFraming(UIFrame* f, const Colori& colour)
{
  DrawNiceFraming(f, f->owner ? f->owner->GetRounding() : 0.0f, colour);
}

} // namespace ke::ui
