// The window's chrome, its overrides of the widget interface, its setters (the script type
// reaches them) and its record. Placement, resize zones and the hit test are in PUI/Window.
#include "Widget.h"

#include "ScrollBars.h"

#include "Core/Script/LuaBindStack.h"
#include "Core/XFile.h"
#include "PUI/UIText.h"
#include "UIHost.h"

#include <random>
#include <stdexcept>

namespace ke::ui {

namespace {

// The resting colour of the close button: the hover and press handlers tint its "solid" glyph, and
// hover end and RefreshTheme bring it back to fully transparent.
const Colori kClear{0, 0, 0, 0};

// A frame belongs to a chrome frame when it is that frame or one of its direct children.
bool BelongsTo(const UIFrame* frame, const UIFrame* chrome)
{
  // Both pointers are checked first, because two nulls would otherwise compare equal and a press
  // on no frame would match a missing close button. A grandchild of the chrome frame does not
  // match.
  return frame && chrome && (frame == chrome || frame->parent == chrome);
}

// Never zero: zero means "no window" to the server part.
Guid NewWindowId()
{
  static std::random_device device;
  for (;;) {
    // Each call of the device gives 32 bits, so two are joined for each 64-bit half of the id.
    const uint64_t a = (static_cast<uint64_t>(device()) << 32) | device();
    const uint64_t b = (static_cast<uint64_t>(device()) << 32) | device();
    const Guid id(a, b);
    if (!id.IsEmpty()) return id;
  }
}

} // namespace

// A window is its own owning window, and so is its subtree's.
Window::Window(Widget* parent) : Widget(parent) { BuildChrome(); }

// Defined here, where ScrollBars.h is included, since destroying the owned scroll bars needs their
// complete type.
Window::~Window() = default;

// Builds the tree that the other methods rely on: a header holding icon, title and close button,
// then the content frame. The pointers kept here are owned by the frame tree, not by the window's
// own fields.
void Window::BuildChrome()
{
  mWindow = this;
  windowId = NewWindowId();
  const Theme& theme = Theme::Get();

  mFrame.SetPos(Vec2f(100.0f, 100.0f));
  mFrame.SetSize(Vec2f(0.0f, 0.0f), UISizeType::ByContent, UISizeType::ByContent);
  mFrame.SetPaddingOverride(Vec2f(0.0f, 0.0f));
  mFrame.SetGlyph("solid", UITextureScaleMode::FrameStretch, theme.WindowBg);
  mFrame.SetFrameColor(theme.WindowBg);

  headerFrame = mFrame.AddChildFrame();
  headerFrame->SetSize(Vec2f(100.0f, 66.0f), UISizeType::Percent, UISizeType::Units);
  headerFrame->SetMarginOverride(Vec2f(0.0f, 0.0f));
  headerFrame->SetPaddingOverride(Vec2f(17.6f, 11.0f));
  headerFrame->SetGap(Vec2f(11.0f, 0.0f));
  headerFrame->SetEndLine(true);
  headerFrame->SetGlyphNameOnly("");

  iconFrame = headerFrame->AddChildFrame();
  iconFrame->SetSize(Vec2f(44.0f, 44.0f), UISizeType::Units, UISizeType::Units);
  iconFrame->SetMarginOverride(Vec2f(0.0f, 0.0f));
  iconFrame->SetGlyphNameOnly("");

  titleFrame = headerFrame->AddChildFrame();
  titleFrame->SetSize(Vec2f(100.0f, 44.0f), UISizeType::Percent, UISizeType::Units);
  titleFrame->SetMarginOverride(Vec2f(0.0f, 0.0f));
  titleFrame->SetPaddingOverride(Vec2f(0.0f, 0.0f));
  titleFrame->SetText("Window");
  titleFrame->SetTextColor(Colori(0xEE, 0xF2, 0xF7, 0xFF));

  // These setters reach the title only once titleFrame exists, so they come after it is made. The
  // size gives 20 * 1.32 = 26.4 pixels.
  SetFontSize(1.32f);
  SetFontBold(true);
  SetTextAlign(Vec2f(0.5f, 0.5f));

  closeFrame = headerFrame->AddChildFrame();
  closeFrame->SetSize(Vec2f(44.0f, 44.0f), UISizeType::Units, UISizeType::Units);
  closeFrame->SetMarginOverride(Vec2f(0.0f, 0.0f));
  closeFrame->cornerRadius = {8.8f, 8.8f, 8.8f, 8.8f};
  // The glyph is set once with a clear colour, so that hover and press have only a colour to
  // change.
  closeFrame->SetGlyph("solid", UITextureScaleMode::FrameStretch, kClear);

  // A direct child of closeFrame, which is what lets BelongsTo treat a pointer over the cross as
  // one over the button.
  UIFrame* cross = closeFrame->AddChildFrame();
  cross->SetSize(Vec2f(100.0f, 100.0f), UISizeType::Percent, UISizeType::Percent);
  cross->SetMarginOverride(Vec2f(0.0f, 0.0f));
  cross->SetPaddingOverride(Vec2f(13.2f, 13.2f));
  cross->SetGlyph("cross", UITextureScaleMode::Stretch, Colori(0xFF, 0xFF, 0xFF, 0xFF));

  contentFrame = mFrame.AddChildFrame();
  contentFrame->SetSize(Vec2f(100.0f, 100.0f), UISizeType::Percent, UISizeType::Percent);
  contentFrame->SetMarginOverride(Vec2f(0.0f, 0.0f));
  contentFrame->SetPaddingOverride(Vec2f(0.0f, 0.0f));
}

uint64_t Window::GetMemoryUsage() const
{
  // Only the bytes that Window has beyond Widget are added here; the base share is left to
  // GetCommonMemoryUsage.
  return GetCommonMemoryUsage() + (sizeof(Window) - sizeof(Widget)) + (scrollBars ? sizeof(ScrollBars) : 0) +
         (drawList ? GetUIHost().GetDrawListMemory(*drawList) : 0);
}
// The answer changes when scrolling is switched on or off, so a caller should ask again rather
// than keep the pointer.
UIFrame* Window::GetContentFrame()
{
  if (scrollBars) return scrollBars->scrollFrame;
  return contentFrame ? contentFrame : &mFrame;
}

// One ScrollBars object serves both axes. It is made when the first axis is switched on, kept
// while either is on, and destroyed when both are off.
void Window::UpdateScrollBars()
{
  if (!contentFrame) return;
  if (scrollX || scrollY) {
    if (!scrollBars) scrollBars = std::make_unique<ScrollBars>(contentFrame);
    scrollBars->SetAxes(scrollX, scrollY);
    scrollBars->SetStyle(mScrollBarStyle);
  } else {
    scrollBars.reset();
  }
}

bool Window::OnLayoutDone(UIFrame* frame)
{
  // The bars depend on the measured content, so they are laid out only when the content frame
  // itself is done; their result is handed back to the layout pass.
  if (frame == contentFrame && scrollBars) return scrollBars->Layout();
  return false;
}

// Replays the stored values through the setters, so each must accept its current value again.
// LoadScript runs the script anew and may call its Init; the children come last, so widgets added
// by that Init are styled too.
void Window::ApplyStyle()
{
  SetBgFrame(mBgFrame);
  SetFontSize(mFontSize);
  SetFontName(mFontName);
  SetTextAlign(mTextAlign);
  SetTextColor(mTextColor);
  LoadScript();
  if (headerFrame) headerFrame->SetVisible(header);
  UpdateScrollBars();
  for (const auto& child : mChildren) child->ApplyStyle();
}
bool Window::IsCompound() const { return false; }

void Window::OnHoverPart(UIFrame* frame)
{
  // BelongsTo is false for a null closeFrame, which makes the dereference after it valid here and
  // in the other pointer handlers.
  if (BelongsTo(frame, closeFrame)) closeFrame->SetGlyphColor(Theme::Get().ButtonBgHover);
  if (scrollBars) scrollBars->OnBarHover(frame);
}

void Window::OnHoverPartEnd(UIFrame* frame)
{
  if (BelongsTo(frame, closeFrame)) closeFrame->SetGlyphColor(kClear);
  if (scrollBars) scrollBars->OnBarHoverEnd(frame);
}

// Ends a scroll bar drag as OnPress does, but a cancelled press on the close button hides nothing.
void Window::OnPressCancel()
{
  if (scrollBars) scrollBars->OnPressEnd();
}

void Window::OnMouseMove(UIFrame* frame, const Vec2f& pos)
{
  if (scrollBars) scrollBars->OnMouseMove(frame, pos);
}

bool Window::OnMouseWheel(UIFrame*, const Vec2f& wheel, bool precise)
{
  return scrollBars ? scrollBars->OnMouseWheel(wheel, precise) : false;
}

void Window::OnFocus() { mFrame.SetFrameColor(Theme::Get().ButtonBgNormal); }
void Window::OnFocusEnd() { mFrame.SetFrameColor(Theme::Get().WindowBg); }

void Window::OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t)
{
  // Only the title and the icon drag the window; the header's padding and gaps do not.
  if (frame && (frame == titleFrame || BelongsTo(frame, iconFrame))) {
    // The frame's position at the moment of the press goes along with the pointer's, so the drag
    // has both starting points.
    GetUIHost().StartWindowDrag(this, pos, mFrame.pos);
  }
  if (BelongsTo(frame, closeFrame)) closeFrame->SetGlyphColor(Theme::Get().ButtonBgPress);
  if (scrollBars) scrollBars->OnPressStart(frame, pos);
}

void Window::OnPress(UIFrame* frame, const Vec2f&)
{
  if (BelongsTo(frame, closeFrame)) {
    // The window is hidden, not destroyed. scrollBars is still read below, so HideWindow must
    // leave this object alive.
    GetUIHost().HideWindow(this);
  }
  if (scrollBars) scrollBars->OnPressEnd();
}

void Window::InvalidateLayout()
{
  // Goes on to the root instead of stopping at the first window, so a change in a nested window
  // also marks the windows around it. The type check is what makes the cast valid.
  for (Widget* w = this; w; w = w->mParent)
    if (w->GetType() == kType) static_cast<Window*>(w)->layoutDirty = true;
}

void Window::InvalidatePaint()
{
  for (Widget* w = this; w; w = w->mParent)
    if (w->GetType() == kType) static_cast<Window*>(w)->redrawDirty = true;
}

void Window::SetPadding(const Vec2f& v)
{
  // Padding goes to the content frame; the outer frame keeps its zero padding, so the header still
  // reaches the window's edges.
  if (contentFrame) contentFrame->SetPaddingOverride(v);
}

void Window::SetPaddingType(UIPropertyMode mode)
{
  if (contentFrame) contentFrame->SetPaddingType(mode);
}

void Window::SetTextColor(const Colori& c)
{
  Widget::SetTextColor(c);
  if (titleFrame) titleFrame->SetTextColor(c);
}

// The widget defaults (font size 1.0, alignment (0, 0.5)) leave the title's own 1.32 and
// centred alignment.
void Window::SetFontSize(float size)
{
  Widget::SetFontSize(size);
  if (size == 1.0f || !titleFrame) return;
  UIText* t = titleFrame->EnsureText();
  // Setting an equal size is skipped, since ApplyStyle calls this again with the stored value.
  if (t->pxSize != 20.0f * size) t->SetPxSize(20.0f * size);
}

void Window::SetFontBold(bool bold)
{
  Widget::SetFontBold(bold);
  if (!titleFrame) return;
  UIText* t = titleFrame->EnsureText();
  if (t->bold != bold) t->SetBold(bold);
}

void Window::SetFontName(const std::string& name)
{
  Widget::SetFontName(name);
  if (!titleFrame) return;
  UIText* t = titleFrame->EnsureText();
  if (t->fontName != name) t->SetFontName(name);
}

void Window::SetTextAlign(const Vec2f& align)
{
  Widget::SetTextAlign(align);
  if (!titleFrame || (align.x == 0.0f && align.y == 0.5f)) return;
  titleFrame->EnsureText()->SetAlign(align);
}

namespace {

// Every widget below, depth first; a nested window collects its own subtree.
void CollectBelow(Widget& w, std::unordered_set<AssetLink*>& ids)
{
  for (const auto& child : w.mChildren) {
    child->CollectAssetIds(ids);
    if (child->GetType() != Window::kType) CollectBelow(*child, ids);
  }
}

} // namespace

void Window::CollectAssetIds(std::unordered_set<AssetLink*>& ids)
{
  // The set receives the address of this window's own link, so the entries are valid only while
  // the window lives.
  ids.insert(&luaFile);
  CollectBelow(*this, ids);
}

// Colours set directly on the chrome do not follow the theme by themselves, so each is written
// again before the base class does its part.
void Window::RefreshTheme()
{
  const Theme& theme = Theme::Get();
  mFrame.SetFrameColor(theme.WindowBg);
  mFrame.SetGlyphColor(theme.WindowBg);
  if (headerFrame) headerFrame->SetGlyphColor(theme.WindowBg);
  if (closeFrame) closeFrame->SetGlyphColor(kClear);
  if (scrollBars) scrollBars->ApplyThemeColors();
  Widget::RefreshTheme();
}

// The order is the format: type and version, script link, title, icon, eight flag bytes, then the
// widget's fields. Load reads the same sequence, so a change here needs the same change there and
// a new kVersion.
void Window::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  luaFile.Save(f);
  f.WriteString(GetTitle());
  f.WriteString(icon);
  for (bool flag : {header, scrollX, scrollY, stayOnBottom, stayOnTop, resizable, noInput, enableShadow})
    f.WriteU8(flag ? 1 : 0);
  Widget::Save(f);
}

// A runtime clone format: only the current version is read.
void Window::Load(XFile& f)
{
  if (f.LoadTypeVer(kType, kVersion) != kVersion) throw std::runtime_error("Window: unsupported runtime clone format");
  // Nothing changes until the window's own fields are read whole.
  AssetLink link("LuaFile");
  link.Load(f);
  std::string title;
  f.ReadString(title);
  std::string iconName;
  f.ReadString(iconName);
  // Same order as the list in Save; the bytes are matched to the flags by position alone.
  bool* flags[] = {&header, &scrollX, &scrollY, &stayOnBottom, &stayOnTop, &resizable, &noInput, &enableShadow};
  uint8_t values[8];
  for (uint8_t& v : values) v = f.ReadU8();
  // Assigned directly rather than through SetLuaFile, so no script runs during the load. The flags
  // below are stored in the same plain way; ApplyStyle turns them into header visibility and
  // scroll bars and loads the script.
  luaFile = std::move(link);
  if (titleFrame) titleFrame->SetText(title);
  icon = std::move(iconName);
  for (int i = 0; i < 8; ++i) *flags[i] = values[i] != 0;
  Widget::Load(f);
}

void Window::SetHeader(bool on)
{
  if (header == on) return;
  header = on;
  if (headerFrame) headerFrame->SetVisible(on);
}

void Window::SetupSubWindow()
{
  if (headerFrame) headerFrame->SetVisible(header);
  MarkLayoutDirty();
}

void Window::SetTitle(const std::string& title)
{
  if (titleFrame) titleFrame->SetText(title);
}

void Window::SetIcon(const std::string& name)
{
  if (icon != name) icon = name;
}

void Window::SetScrollX(bool on)
{
  scrollX = on;
  UpdateScrollBars();
}

void Window::SetScrollY(bool on)
{
  scrollY = on;
  UpdateScrollBars();
}

void Window::SetStayOnBottom(bool on)
{
  if (stayOnBottom == on) return;
  stayOnBottom = on;
  // The two flags exclude each other, so switching one on clears the other before the host
  // restacks the window once.
  if (on) stayOnTop = false;
  GetUIHost().RestackWindow(this);
}

void Window::SetStayOnTop(bool on)
{
  if (stayOnTop == on) return;
  stayOnTop = on;
  if (on) stayOnBottom = false;
  GetUIHost().RestackWindow(this);
}

void Window::SetRelativeTo(UIRelativeTo to)
{
  if (relativeTo == to) return;
  relativeTo = to;
  InvalidateLayout();
}

namespace {

void InvalidateTexts(UIFrame& f)
{
  f.InvalidateTextMeasure();
  for (UIFrame* c : f.children) InvalidateTexts(*c);
}

} // namespace

// Unlike InvalidateLayout, this also drops the text measurements of the whole frame tree, and it
// marks this window only.
void Window::MarkLayoutDirty()
{
  InvalidateTexts(mFrame);
  layoutDirty = true;
}

void Window::Close()
{
  GetUIHost().HideWindow(this);
}

const std::string& Window::GetTitle() const
{
  // The result is a reference, so the empty title needs a string that outlives the call.
  static const std::string none;
  return titleFrame ? titleFrame->GetText() : none;
}

} // namespace ke::ui
