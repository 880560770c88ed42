/*
 * Stores layout inputs for a tree of frames, reports changes to the owning widget, maps points
 * through paint-time transforms, fades colours and saves the result. A frame owns its sub-frames
 * through subFrames, while children is a separate non-owning list that gives the layout order.
 * Layout changes travel through NotifyLayout; transform changes go through MarkTransformDirty,
 * which asks for a repaint and leaves layout alone. Save and Load form a positional binary record
 * and must stay in step, while Serialize handles both directions of a keyed form.
 */
#include "UIFrame.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/UIGlyph.h"
#include "PUI/UIText.h"
#include "UIHost.h"
#include "Widget.h"

#include <algorithm>
#include <cmath>

namespace ke::ui {

namespace {

// The text object asks its frame to relayout and for its laid-out box.
const bool kTextSeamInstalled = [] {
  // Runs once during static initialization and gives the text code callbacks into the frame.
  // getBox derives sizes from the laid-out rect: {10, 5, 110, 25} gives a width of 100 and a
  // height of 20.
  UITextFrameSeam seam;
  seam.invalidate = [](UIFrame& frame) { frame.Invalidate(); };
  seam.getBox = [](const UIFrame& frame) {
    UITextFrameBox box;
    box.width = frame.rect[2] - frame.rect[0];
    box.height = frame.rect[3] - frame.rect[1];
    box.padX = frame.paddingPx.x;
    box.padY = frame.paddingPx.y;
    // Can be larger than padX, since a shown companion frame pushes the text further in.
    box.leftInset = frame.GetContentInsetX();
    box.left = frame.rect[0];
    box.top = frame.rect[1];
    return box;
  };
  SetUITextFrameSeam(seam);
  return true;
}();

// NaN is unequal to itself, so setting a NaN counts as a change each time.
template <typename T>
bool Differs(const T& a, const T& b) { return !(a == b); }
// Chosen over the template for Vec2f because a non-template overload wins. One differing component
// is enough.
bool Differs(const Vec2f& a, const Vec2f& b) { return !(a.x == b.x) || !(a.y == b.y); }

// Without a manager there is no UI scale to ask for, so frames work at a factor of 1.
float EffectiveScale()
{
  const UIHost& host = GetUIHost();
  return host.IsManager() ? host.GetScale() : 1.0f;
}

} // namespace

UIFrame::UIFrame()
{
  (void)kTextSeamInstalled;
  // The counter is raised before use, so the first frame gets 1 and a constructed frame doesn't
  // keep the initial 0.
  static uint64_t sSerial = 0; // frame thread only
  serial = ++sSerial;
}

// Draw list first, then the text, then the children list, then the owned sub-frames.
UIFrame::~UIFrame()
{
  // The text object was built with a pointer to this frame, so it goes while the frame's other
  // members still exist. children holds raw pointers into subFrames and is emptied before those
  // frames are freed.
  text.reset();
  children.clear();
  subFrames.clear();
}

// A hidden frame or one without an owner stays silent. The setters that use this call it before
// storing the new value, so the owner's hook still sees the old one.
void UIFrame::NotifyLayout()
{
  if (visible && owner) owner->InvalidateLayout();
}

void UIFrame::Invalidate() { NotifyLayout(); }

// Makes an owned frame with this frame's owner but doesn't place it in children; the two callers
// choose the front or the back.
UIFrame* UIFrame::NewChild()
{
  NotifyLayout();
  auto child = std::make_unique<UIFrame>();
  child->parent = this;
  child->owner = owner;
  UIFrame* raw = child.get();
  // Growing the vector moves the unique_ptrs and not the frames, so raw and pointers handed out
  // earlier stay valid.
  subFrames.push_back(std::move(child));
  return raw;
}

UIFrame* UIFrame::AddChildFrame()
{
  UIFrame* raw = NewChild();
  children.push_back(raw);
  return raw;
}

UIFrame* UIFrame::AddChildFrameFront()
{
  UIFrame* raw = NewChild();
  // Affects layout order alone. After adding A at the back and then B at the front, children is B,
  // A while subFrames is A, B.
  children.insert(children.begin(), raw);
  return raw;
}

// Takes the child out of the layout order and does not free it: a sub-frame stays in subFrames
// until this frame dies. A frame that isn't in the list changes nothing and sends no notification.
void UIFrame::RemoveChildFrame(UIFrame* child)
{
  auto it = std::find(children.begin(), children.end(), child);
  if (it == children.end()) return;
  children.erase(it);
  NotifyLayout();
}

// Counts this frame, its text and the children that belong to the same widget. A child widget's
// frame has another owner and is left out of the sum.
uint64_t UIFrame::GetMemoryUsage(const Widget* w) const
{
  uint64_t total = sizeof(UIFrame);
  if (text) total += text->GetMemoryUsage();
  for (const UIFrame* c : children)
    if (c->owner == w) total += c->GetMemoryUsage(w);
  return total;
}

// Looks at the frame's flag and its owner only; hidden ancestors are not considered.
bool UIFrame::IsShown() const { return visible && (!owner || owner->IsVisible()); }

// Opacity below 1 counts as a transform too. scaleOrigin is left out because at scale 1 the pivot
// cancels out.
bool UIFrame::IsTransformed() const
{
  // Written so that a NaN in any component counts as transformed.
  const bool plain = translate.x == 0.0f && translate.y == 0.0f && scale.x == 1.0f && scale.y == 1.0f && opacity >= 1.0f;
  return !plain;
}

// The padding is the minimum. With padding 8, a companion margin of 4, a companion right edge at
// 130 and this frame's left edge at 100, the inset is max(8, 4 + 130 - 100) = 34.
float UIFrame::GetContentInsetX() const
{
  if (companionFrame && companionFrame->IsShown())
    return std::max(paddingPx.x, companionFrame->marginPx.x + companionFrame->rect[2] - rect[0]);
  return paddingPx.x;
}

uint8_t UIFrame::GetCursor() const
{
  if (!owner) return 1;
  // An mCursor of 0 means the widget has no fixed cursor, so it is asked to choose one for this
  // frame.
  return owner->mCursor != 0 ? owner->mCursor : owner->GetCursor(const_cast<UIFrame*>(this));
}

// A widget's scroll bars belong to its content frame; its other frames get null.
ScrollBars* UIFrame::GetScrollBarsIfContent() const
{
  if (owner && owner->GetContentFrame() == this) return owner->GetScrollBars();
  return nullptr;
}

std::string UIFrame::GetGlyphName() const { return glyph ? glyph->name : std::string(); }

const std::string& UIFrame::GetText() const
{
  // Static because the function returns a reference, which must outlive the call when there is no
  // text object.
  static const std::string kEmpty;
  return text ? text->GetText() : kEmpty;
}

Colori UIFrame::GetTextColor() const { return text ? text->color : Colori(255, 255, 255, 255); }

// translate is kept in unscaled units: (10, 4) at a UI scale of 1.5 gives (15, 6).
Vec2f UIFrame::GetTranslatePx() const
{
  const float s = EffectiveScale();
  return Vec2f(translate.x * s, translate.y * s);
}

void UIFrame::SetPos(const Vec2f& v)
{
  if (!Differs(v, pos)) return;
  NotifyLayout();
  pos = v;
}

// Changes both values with one notification, where SetPos followed by SetPosType could send two.
void UIFrame::SetPosAndType(const Vec2f& v, UIPosType t)
{
  if (!Differs(v, pos) && posType == static_cast<uint8_t>(t)) return;
  NotifyLayout();
  pos = v;
  posType = static_cast<uint8_t>(t);
}

void UIFrame::SetPosType(UIPosType t)
{
  if (posType == static_cast<uint8_t>(t)) return;
  NotifyLayout();
  posType = static_cast<uint8_t>(t);
}

void UIFrame::SetSizeOnly(const Vec2f& v)
{
  if (!Differs(v, size)) return;
  NotifyLayout();
  size = v;
}

void UIFrame::SetSize(const Vec2f& v, UISizeType x, UISizeType y)
{
  if (!Differs(v, size) && sizeTypeX == static_cast<uint8_t>(x) && sizeTypeY == static_cast<uint8_t>(y)) return;
  NotifyLayout();
  size = v;
  sizeTypeX = static_cast<uint8_t>(x);
  sizeTypeY = static_cast<uint8_t>(y);
}

void UIFrame::SetSizeTypes(UISizeType x, UISizeType y)
{
  if (sizeTypeX == static_cast<uint8_t>(x) && sizeTypeY == static_cast<uint8_t>(y)) return;
  NotifyLayout();
  sizeTypeX = static_cast<uint8_t>(x);
  sizeTypeY = static_cast<uint8_t>(y);
}

void UIFrame::SetSizeTypeX(UISizeType t)
{
  if (sizeTypeX == static_cast<uint8_t>(t)) return;
  NotifyLayout();
  sizeTypeX = static_cast<uint8_t>(t);
}

void UIFrame::SetSizeTypeY(UISizeType t)
{
  if (sizeTypeY == static_cast<uint8_t>(t)) return;
  NotifyLayout();
  sizeTypeY = static_cast<uint8_t>(t);
}

void UIFrame::SetPaddingOverride(const Vec2f& v) { SetPadding(v, UIPropertyMode::Override); }

void UIFrame::SetPadding(const Vec2f& v, UIPropertyMode mode)
{
  if (!Differs(v, padding) && paddingMode == static_cast<uint8_t>(mode)) return;
  NotifyLayout();
  padding = v;
  paddingMode = static_cast<uint8_t>(mode);
}

// The stored padding is kept, so switching back to Override brings the earlier value into use
// again.
void UIFrame::SetPaddingType(UIPropertyMode mode)
{
  if (paddingMode == static_cast<uint8_t>(mode)) return;
  NotifyLayout();
  paddingMode = static_cast<uint8_t>(mode);
}

void UIFrame::SetMarginOverride(const Vec2f& v) { SetMargin(v, UIPropertyMode::Override); }

void UIFrame::SetMargin(const Vec2f& v, UIPropertyMode mode)
{
  if (!Differs(v, margin) && marginMode == static_cast<uint8_t>(mode)) return;
  NotifyLayout();
  margin = v;
  marginMode = static_cast<uint8_t>(mode);
}

void UIFrame::SetMarginType(UIPropertyMode mode)
{
  if (marginMode == static_cast<uint8_t>(mode)) return;
  NotifyLayout();
  marginMode = static_cast<uint8_t>(mode);
}

void UIFrame::SetGap(const Vec2f& v)
{
  if (!Differs(v, gap)) return;
  NotifyLayout();
  gap = v;
}

void UIFrame::SetOverflow(uint8_t v)
{
  if (overflow == v) return;
  NotifyLayout();
  overflow = v;
}

void UIFrame::SetEndLine(bool v)
{
  if (endLine == v) return;
  NotifyLayout();
  endLine = v;
}

void UIFrame::SetVisible(bool v)
{
  if (visible == v) return;
  // Only hiding tells the owner: a shown frame is picked up by its widget's own setter.
  if (visible && owner) owner->InvalidateLayout();
  visible = v;
}

void UIFrame::SetGlyphNameOnly(const std::string& name)
{
  if (!GetUIHost().IsManager()) return;
  // While glyph is null, an empty name is the one that counts as unchanged, so a non-empty name is
  // looked up again.
  const bool same = glyph ? glyph->name == name : name.empty();
  if (same) return;
  NotifyLayout();
  // The frame keeps a plain pointer and doesn't own the glyph.
  glyph = name.empty() ? nullptr : GetUIHost().FindGlyph(name);
}

void UIFrame::SetGlyphName(const std::string& name, UITextureScaleMode mode)
{
  // Without a manager the call stores nothing, not even the scale mode, so it has to be repeated
  // once there is one.
  if (!GetUIHost().IsManager()) return;
  const bool same = glyph ? glyph->name == name : name.empty();
  if (same && glyphScaleMode == static_cast<uint8_t>(mode)) return;
  NotifyLayout();
  glyph = name.empty() ? nullptr : GetUIHost().FindGlyph(name);
  glyphScaleMode = static_cast<uint8_t>(mode);
}

void UIFrame::SetGlyph(const std::string& name, UITextureScaleMode mode, const Colori& color)
{
  if (!GetUIHost().IsManager()) return;
  const bool same = glyph ? glyph->name == name : name.empty();
  // Compares against the target colour and not the shown one, so repeating the same call during a
  // fade leaves the fade running.
  if (same && glyphScaleMode == static_cast<uint8_t>(mode) && glyphColor == color) return;
  SetGlyphName(name, mode);
  SetGlyphColor(color);
}

// Either starts a fade or snaps. A colour set before the first draw appears at once: target and
// shown both become red. If blue is set after drawing, shown stays red and UpdateGlyphFade moves
// it towards blue.
void UIFrame::ApplyColor(Colori& target, Colori& shown, bool& set, const Colori& c)
{
  if (set && glyphFade && drawnOnce) {
    if (target == c) return;
    NotifyLayout();
    target = c;
    return;
  }
  set = true;
  // shown is compared as well, because snapping in the middle of a fade changes the picture even
  // when the target already equals c.
  if (target != c || shown != c) NotifyLayout();
  shown = c;
  target = c;
}

void UIFrame::SetGlyphColor(const Colori& c) { ApplyColor(glyphColor, glyphColorShown, glyphColorSet, c); }
void UIFrame::SetBorderColor(const Colori& c) { ApplyColor(borderColor, borderColorShown, borderColorSet, c); }

void UIFrame::SetGlyphScaleMode(UITextureScaleMode mode)
{
  if (glyphScaleMode == static_cast<uint8_t>(mode)) return;
  NotifyLayout();
  glyphScaleMode = static_cast<uint8_t>(mode);
}

void UIFrame::SetFrameColor(const Colori& c)
{
  if (frameColor == c) return;
  NotifyLayout();
  frameColor = c;
}

void UIFrame::SetTranslate(const Vec2f& v)
{
  if (!Differs(v, translate)) return;
  // Stored before the dirty marking, the reverse of the layout setters, and no layout is requested
  // since a transform moves pixels and not boxes.
  translate = v;
  MarkTransformDirty();
}

void UIFrame::SetScaleOrigin(const Vec2f& v)
{
  if (!Differs(v, scaleOrigin)) return;
  scaleOrigin = v;
  MarkTransformDirty();
}

void UIFrame::SetScale(const Vec2f& v)
{
  // A zero scale would make the inverse transform divide by zero.
  auto clampScale = [](float s) {
    if (s == 0.0f) return 0.0001f;
    // Keeps the sign, so a mirrored frame stays mirrored: -0.00002 becomes -0.0001.
    if (std::fabs(s) < 0.0001f) return std::copysign(0.0001f, s);
    return s;
  };
  const Vec2f s(clampScale(v.x), clampScale(v.y));
  // Compares the clamped value, so setting a scale of 0 twice counts as one change.
  if (!Differs(s, scale)) return;
  scale = s;
  MarkTransformDirty();
}

void UIFrame::SetOpacity(float v)
{
  // Out-of-range values are pulled in: 1.7 becomes 1 and -0.2 becomes 0.
  const float o = v > 1.0f ? 1.0f : (v < 0.0f ? 0.0f : v);
  if (!Differs(o, opacity)) return;
  opacity = o;
  MarkTransformDirty();
}

// A transformed ancestor may keep a cached drawing that contains this frame, so those caches are
// marked stale. The walk starts at the parent and leaves this frame's own drawDirty as it is. A
// hidden frame has nothing to repaint.
void UIFrame::MarkTransformDirty()
{
  if (!visible) return;
  for (UIFrame* f = parent; f; f = f->parent)
    if (f->IsTransformed()) f->drawDirty = true;
  if (owner) owner->InvalidatePaint();
}

// Creates the text object on first use, so frames without text don't pay for one. The frame keeps
// ownership of the returned pointer.
UIText* UIFrame::EnsureText()
{
  if (!text) text = std::make_unique<UIText>(this);
  return text.get();
}

void UIFrame::SetText(const std::string& value) { EnsureText()->SetText(value); }

void UIFrame::SetTextColor(const Colori& c) { EnsureText()->SetTextColor(c); }

// Walks the layout children, child widgets' frames included, and clears their measured state
// without notifying an owner.
void UIFrame::InvalidateTextMeasure()
{
  if (text) text->laidOut = false;
  for (UIFrame* c : children) c->InvalidateTextMeasure();
}

// paddingPx and marginPx must be set first, since the inner and outer sizes are derived from them.
// With w 100, padding 8 and margin 4, inner is 84 and outer is 108. The inner width is not
// clamped, so a width of 10 with that padding gives -6.
void UIFrame::SetLayoutWidth(float w)
{
  pixelSize.x = w;
  innerSize.x = w - 2.0f * paddingPx.x;
  outerSize.x = w + 2.0f * marginPx.x;
}

void UIFrame::SetLayoutHeight(float h)
{
  pixelSize.y = h;
  innerSize.y = h - 2.0f * paddingPx.y;
  outerSize.y = h + 2.0f * marginPx.y;
}

// Scales around the pivot, then shifts. For a rect from x 100 to 200 with origin 0.5, scale 2,
// translate 10 and UI scale 1, the pivot is 150 and x 160 maps to 10 * 2 + 150 + 10 = 180.
Vec2f UIFrame::Forward(Vec2f p, float uiScale) const
{
  if (!IsTransformed()) return p;
  const float px = rect[0] + (rect[2] - rect[0]) * scaleOrigin.x;
  const float py = rect[1] + (rect[3] - rect[1]) * scaleOrigin.y;
  const Vec2f off(translate.x * uiScale, translate.y * uiScale);
  return Vec2f((p.x - px) * scale.x + px + off.x, (p.y - py) * scale.y + py + off.y);
}

// Undoes Forward in reverse order: with the same numbers, 180 gives (180 - 10 - 150) / 2 + 150 =
// 160. It divides by scale, which is why SetScale keeps values away from zero.
Vec2f UIFrame::Inverse(Vec2f p, float uiScale) const
{
  if (!IsTransformed()) return p;
  const float px = rect[0] + (rect[2] - rect[0]) * scaleOrigin.x;
  const float py = rect[1] + (rect[3] - rect[1]) * scaleOrigin.y;
  const Vec2f off(translate.x * uiScale, translate.y * uiScale);
  return Vec2f((p.x - off.x - px) / scale.x + px, (p.y - off.y - py) / scale.y + py);
}

Vec2f UIFrame::LocalToScreen(Vec2f p) const
{
  // The UI scale is read once per walk, not per frame of the chain.
  const float s = EffectiveScale();
  // The order matters: the frame's own transform comes first, then those of its ancestors
  // outwards.
  for (const UIFrame* f = this; f; f = f->parent) p = f->Forward(p, s);
  return p;
}

// The recursion reaches the root first and undoes transforms from there inwards, the mirror image
// of LocalToScreen.
Vec2f UIFrame::ScreenToLocal(Vec2f p) const
{
  if (parent) p = parent->ScreenToLocal(p);
  return Inverse(p, EffectiveScale());
}

// Undoes this frame's own transform and not those of its ancestors, so r has to be in the parent's
// space. Two corners are enough because the transform has no rotation.
std::array<float, 4> UIFrame::ScreenRectToLocal(const std::array<float, 4>& r) const
{
  const float s = EffectiveScale();
  const Vec2f a = Inverse(Vec2f(r[0], r[1]), s);
  const Vec2f b = Inverse(Vec2f(r[2], r[3]), s);
  return {a.x, a.y, b.x, b.y};
}

// Moves shown by the fraction t towards target. The result says whether there was a difference on
// entry, so the step that arrives still returns true.
bool UIFrame::StepColor(Colori& shown, const Colori& target, float t)
{
  if (shown == target) return false;
  auto step = [t](uint8_t& s, uint8_t g) {
    if (s == g) return;
    long v = std::lround((static_cast<float>(g) - static_cast<float>(s)) * t + static_cast<float>(s));
    // Forces at least one unit of progress, or rounding would stall the fade. From 100 to 103 with
    // t 0.1 the sum is 100.3, which rounds back to 100 and is raised to 101.
    if (v == s) v = g > s ? s + 1 : s - 1;
    s = static_cast<uint8_t>(std::clamp(v, 0L, 255L));
  };
  step(shown.r, target.r);
  step(shown.g, target.g);
  step(shown.b, target.b);
  step(shown.a, target.a);
  return true;
}

bool UIFrame::UpdateGlyphFade(float dt, float rate)
{
  if (glyphColorShown == glyphColor && borderColorShown == borderColor) return false;
  // Makes the fade depend on elapsed time and not on frame count. Rate 10 with dt 0.1 gives about
  // 0.63, and two steps of 0.05 cover the same share apart from rounding.
  const float t = 1.0f - std::exp(-rate * dt);
  StepColor(glyphColorShown, glyphColor, t);
  StepColor(borderColorShown, borderColor, t);
  NotifyLayout();
  // Compared again after stepping, so the call that reaches both targets already returns false and
  // the caller can stop.
  return glyphColorShown != glyphColor || borderColorShown != borderColor;
}

namespace {

void WriteVec2(XFile& f, const Vec2f& v)
{
  f.Write(v.x);
  f.Write(v.y);
}

void ReadVec2(XFile& f, Vec2f& v)
{
  f.Read(v.x);
  f.Read(v.y);
}

void WriteColor(XFile& f, const Colori& c)
{
  f.WriteU8(c.r);
  f.WriteU8(c.g);
  f.WriteU8(c.b);
  f.WriteU8(c.a);
}

void ReadColor(XFile& f, Colori& c)
{
  c.r = f.ReadU8();
  c.g = f.ReadU8();
  c.b = f.ReadU8();
  c.a = f.ReadU8();
}

} // namespace

// The record has no field names, so this order is the format. Fields of later versions sit at the
// end, where Load can skip them by version. Visibility, overflow, glyph, text and the paint-time
// transform are not part of the record.
void UIFrame::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  WriteVec2(f, pos);
  f.WriteU8(posType);
  WriteVec2(f, size);
  f.WriteU8(sizeTypeX);
  f.WriteU8(sizeTypeY);
  WriteVec2(f, padding);
  f.WriteU8(paddingMode);
  WriteVec2(f, margin);
  f.WriteU8(marginMode);
  f.WriteU8(endLine ? 1 : 0);
  WriteColor(f, bgColor);
  WriteColor(f, borderColor);
  WriteVec2(f, gap);
  f.WriteU8(alignItems);
  f.WriteU8(alignSelf);
  f.WriteU8(justifyContent);
  f.Write(borderWidth);
  for (float s : cornerShape) f.Write(s);
}

void UIFrame::Load(XFile& f)
{
  // The returned version decides how much of the tail is read.
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  ReadVec2(f, pos);
  posType = f.ReadU8();
  ReadVec2(f, size);
  sizeTypeX = f.ReadU8();
  sizeTypeY = f.ReadU8();
  ReadVec2(f, padding);
  paddingMode = f.ReadU8();
  ReadVec2(f, margin);
  marginMode = f.ReadU8();
  endLine = f.ReadU8() != 0;
  ReadColor(f, bgColor);
  // The shown border colour is left alone so a loaded outline fades in.
  ReadColor(f, borderColor);
  // Older records end earlier, and fields they lack keep their present values. A version 3 record
  // supplies the gap and the alignment bytes but leaves borderWidth and cornerShape alone.
  if (version >= 2) ReadVec2(f, gap);
  if (version >= 3) {
    alignItems = f.ReadU8();
    alignSelf = f.ReadU8();
    justifyContent = f.ReadU8();
  }
  if (version >= 4) f.Read(borderWidth);
  if (version >= 5)
    for (float& s : cornerShape) f.Read(s);
}

namespace {

bool VecDiffers(const Vec2f& a, const Vec2f& b) { return a.x != b.x || a.y != b.y; }

// Values equal to def are not written, and a missing key reads as def. Changing a default
// therefore changes the meaning of data already saved without that key.
void SerVec2(XNode& node, const char* key, Vec2f& v, const Vec2f& def)
{
  if (node.loading) {
    XNode* c = node.FindChild(key);
    v = def;
    if (c) Vec2f::XSer(*c, v);
  } else if (VecDiffers(v, def)) {
    Vec2f::XSer(node.AddChild(key), v);
  }
}

void SerColor(XNode& node, const char* key, Colori& v, const Colori& def)
{
  if (node.loading) {
    XNode* c = node.FindChild(key);
    v = def;
    if (c) Colori::XSer(*c, v);
  } else if (v != def) {
    Colori::XSer(node.AddChild(key), v);
  }
}

// Loading has three results: a missing key gives def, a number of either kind is converted to
// float, and a value of another kind gives 0 and not def.
void SerNumber(XNode& node, const char* key, float& v, float def)
{
  if (node.loading) {
    XNode* c = node.FindChild(key);
    if (!c) {
      v = def;
      return;
    }
    XNode::Value& value = c->value;
    XNode::ParseValue(value);
    if (value.kind == XNode::ValueKind::Double || value.kind == XNode::ValueKind::Int)
      v = static_cast<float>(XNode::GetDouble(value));
    else
      v = 0.0f;
  } else if (!(v == def)) {
    XNode::SetDouble(node.AddChild(key).value, v);
  }
}

template <typename E>
void SerEnum(XNode& node, const char* key, uint8_t& field, E def)
{
  if (node.loading) {
    XNode* c = node.FindChild(key);
    if (!c) {
      field = static_cast<uint8_t>(def);
      return;
    }
    // The field is a raw byte, so the conversion goes through a variable of the real enum type.
    E value = static_cast<E>(field);
    XNode::StringToEnum(value, XNode::EnsureParsed(c->value).text.c_str());
    field = static_cast<uint8_t>(value);
  } else if (field != static_cast<uint8_t>(def)) {
    // Saved by name and not by number, so renaming an enumerator affects stored data.
    XNode::SetString(node.AddChild(key).value, XNode::EnumToStringKEType(KETypeOf<E>(), field));
  }
}

} // namespace

// One function for both directions, so a key and its default are stated once. The defaults for
// size, gap, border width and corner shape match the initial values in the class and should change
// together with them.
void UIFrame::Serialize(XNode& node)
{
  SerVec2(node, "Pos", pos, Vec2f(0, 0));
  SerEnum(node, "PosType", posType, UIPosType::Inline);
  SerVec2(node, "Size", size, Vec2f(100, 100));
  SerEnum(node, "SizeTypeX", sizeTypeX, UISizeType::Units);
  SerEnum(node, "SizeTypeY", sizeTypeY, UISizeType::Units);
  SerVec2(node, "Padding", padding, Vec2f(0, 0));
  SerEnum(node, "PaddingType", paddingMode, UIPropertyMode::Default);
  SerVec2(node, "Margin", margin, Vec2f(0, 0));
  SerEnum(node, "MarginType", marginMode, UIPropertyMode::Default);
  SerVec2(node, "Gap", gap, Vec2f(0, 0));
  SerNumber(node, "BorderWidth", borderWidth, -1.0f);
  // The array runs clockwise from the top left: 0 is TL, 1 is TR, 2 is BR and 3 is BL.
  SerNumber(node, "CornerShapeTL", cornerShape[0], 1.0f);
  SerNumber(node, "CornerShapeTR", cornerShape[1], 1.0f);
  SerNumber(node, "CornerShapeBR", cornerShape[2], 1.0f);
  SerNumber(node, "CornerShapeBL", cornerShape[3], 1.0f);
  SerEnum(node, "AlignItems", alignItems, UIAlign::Start);
  SerEnum(node, "AlignSelf", alignSelf, UIAlign::Auto);
  SerEnum(node, "JustifyContent", justifyContent, UIJustify::Start);
  if (node.loading) {
    XNode* c = node.FindChild("EndLine");
    endLine = false;
    if (c) {
      XNode::ParseValue(c->value);
      // A present key with a value that isn't a boolean reads as false, the same as a missing key.
      endLine = c->value.kind == XNode::ValueKind::Bool && XNode::GetBool(c->value);
    }
  } else if (endLine) {
    XNode::SetBool(node.AddChild("EndLine").value, true);
  }
  SerColor(node, "BGColor", bgColor, Colori(0, 0, 0, 0));
  // Sets the target colour alone, as Load does; borderColorShown keeps its value and can fade
  // towards it.
  SerColor(node, "BorderColor", borderColor, Colori(0, 0, 0, 0));
}

} // namespace ke::ui
