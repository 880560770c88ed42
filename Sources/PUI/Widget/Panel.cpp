// Panel: the general container. It draws nothing itself: the window painter reads its
// texture record, glyph, border letters and scroll bars.
#include "ScrollBars.h"
#include "UIFrameTexture.h"
#include "Widget.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <lua.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

// Keeps the state of a container widget and passes changes on to its frame, to an optional texture
// record and to an optional set of scroll bars. Setters store the value first and then update the
// frame or invalidate it, and many return early when nothing changed. The two scroll flags take
// effect through UpdateScrollBars, which creates or destroys the bars, so code that writes a flag
// directly has to call it afterwards. Pointer, wheel and layout callbacks go straight to the bars
// and do nothing without them. Binary save, node serialization and the script binding all work on
// this same state.
constexpr uint16_t kGlyphSince = 2;

// The position in this array is the enum value, because both lookups below cast between index and
// UITextureScaleMode. Reordering the names would change what scripts get for each name.
constexpr std::array<const char*, 5> kScaleModeNames = {"Stretch", "Fit", "FitWidth", "FitHeight", "FrameStretch"};

// Case-sensitive, as the script documentation lists them.
bool ScaleModeFromName(const std::string& name, UITextureScaleMode& out)
{
  // On a match the index becomes the mode, so "FitWidth" at index 2 gives the enum value 2.
  // Without a match out keeps its old value and the caller has to test the result.
  for (size_t i = 0; i < kScaleModeNames.size(); ++i)
    if (name == kScaleModeNames[i]) {
      out = static_cast<UITextureScaleMode>(i);
      return true;
    }
  return false;
}

std::string ScaleModeName(uint8_t v, const char* fallback)
{
  // The mode is a raw byte that may come straight from a loaded file, so the range test guards the
  // array access. A stored 9, for instance, yields the caller's fallback.
  return v < kScaleModeNames.size() ? kScaleModeNames[v] : fallback;
}

// Guard for the script accessors: it throws on a destroyed panel and otherwise returns the same
// reference, so it can be chained in front of the member being used.
Panel& Live(Panel& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kPanelProperties[] = {
  {"scroll : bool", "Write-only. Sets both scrollX and scrollY at once."},
  {"scrollX : bool", "If true, the panel can be scrolled horizontally."},
  {"scrollY : bool", "If true, the panel can be scrolled vertically."},
  {"scrollPosY : float", "Current vertical scroll offset in px (clamped to [0, scrollSpaceY] on set). Set to "
                         "scrollSpaceY to scroll to the bottom."},
  {"scrollSpaceY : float", "Read-only. Max vertical scroll offset in px (content height minus view height); 0 when "
                           "nothing to scroll."},
  {"textureColor : Color", "The color of the panel's texture."},
  {"texture : Asset", "The panel's texture. Can be set to nil to remove the texture."},
  {"textureScaleMode : string", "How to scale the texture: 'Stretch' (default), 'Fit' (aspect-correct, centered), "
                                "'FitWidth', 'FitHeight'. 'FrameStretch' is accepted but draws as 'Stretch'."},
  {"borders : string", "The borders to draw, use l, r, t, b for left, right, top, bottom. E.g. 'lt' for left and top "
                       "borders."},
  {"glyph : string", "The name of an atlas glyph to display as the panel background."},
  {"glyphScaleMode : string", "How to scale the glyph: 'Stretch', 'Fit' (default), 'FitWidth', 'FitHeight', "
                              "'FrameStretch' (stretches the glyph's center cell across the frame; corners come from "
                              "`rounding`)."},
};

constexpr LuaDocFnLine kPanelFunctions[] = {
  {"ScrollYToWidget", "widget : Widget", "", "Scrolls the panel vertically to make the given widget visible."},
};

// The script value of the texture setter (after the no-value test).
void SetTextureFromScript(Panel& p, V v)
{
  lua_State* L = v.L;
  const int i = v.base;
  // Nil and a missing argument both mean removal. ClearTexture empties only the link, so the
  // colour and scale mode of an existing record survive.
  if (lua_isnoneornil(L, i)) {
    p.ClearTexture();
    return;
  }
  // An asset link is tried first because it can be assigned as it is, without getting hold of the
  // asset. Its type is tested before EnsureTexture, so a refused link leaves no new record behind.
  if (const AssetLink* link = lb::ClassPtr<AssetLink>(L, i)) {
    if (link->mType != KETYPE_Texture) throw std::runtime_error("Panel::SetTexture - specified asset link is not a texture");
    UIFrameTexture& t = p.EnsureTexture();
    // Assigning the same id again must not invalidate the frame, so a script may set the texture
    // repeatedly at little cost.
    if (link->mId == t.texture.mId) return;
    t.texture = *link;
    p.mFrame.Invalidate();
    return;
  }
  if (lua_type(L, i) != LUA_TUSERDATA) throw std::runtime_error("value is not a userdata");
  const Lua::AssetArgServices& services = Lua::GetAssetArgServices();
  // The asset is read through a table of service functions, so the value must both report the
  // asset type and have an assetOf function to resolve it.
  if (Lua::GetTypeFromSolObj(lb::Object(L, i)) != KETYPE_Asset || !services.assetOf)
    throw std::runtime_error("value is a userdata but is not the correct unique usertype");
  std::shared_ptr<Asset> asset = services.assetOf(L, i);
  // A value of the right script type can still yield no asset; that is treated like nil.
  if (!asset) {
    p.ClearTexture();
    return;
  }
  const uint16_t type = services.typeOf ? services.typeOf(*asset) : 0;
  if (type != KETYPE_Texture) throw std::runtime_error("Panel::SetTexture - specified asset is not a texture");
  // Passing the record's own mode back keeps the scaling unchanged while the asset is swapped. If
  // no record exists yet, EnsureTexture makes one with the panel's stored mode.
  p.SetTexture(asset, static_cast<UITextureScaleMode>(p.EnsureTexture().scaleMode));
}

} // namespace

Panel::Panel(Widget* parent) : Widget(parent)
{
  // Stored directly: a widget under construction has nothing laid out to invalidate.
  Widget::SetBgFrame(false);
  // Full width of the parent with the height taken from the content. The 100 for y is therefore
  // not a percentage like the one for x.
  mFrame.size = Vec2f(100.0f, 100.0f);
  mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::Percent);
  mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::ByContent);
}

Panel::~Panel()
{
  // The scroll bars give the children back to the frame as they go; the window above may
  // already be half destroyed, so nothing is told.
  mWindow = nullptr;
  mScrollBars.reset();
}

void Panel::OnHoverPart(UIFrame* frame)
{
  if (mScrollBars) mScrollBars->OnBarHover(frame);
}

void Panel::OnHoverPartEnd(UIFrame* frame)
{
  if (mScrollBars) mScrollBars->OnBarHoverEnd(frame);
}

void Panel::OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t)
{
  if (mScrollBars) mScrollBars->OnPressStart(frame, pos);
}

void Panel::OnPressCancel()
{
  if (mScrollBars) mScrollBars->OnPressEnd();
}

void Panel::OnPress(UIFrame*, const Vec2f&)
{
  // A completed press and a cancelled one end a thumb drag in the same way, so both callbacks lead
  // to OnPressEnd.
  if (mScrollBars) mScrollBars->OnPressEnd();
}

void Panel::OnMouseMove(UIFrame* frame, const Vec2f& pos)
{
  if (mScrollBars) mScrollBars->OnMouseMove(frame, pos);
}

bool Panel::OnMouseWheel(UIFrame*, const Vec2f& wheel, bool precise)
{
  // False tells the caller that the wheel was not used here, which is the case without scroll bars
  // or when they report no movement.
  return mScrollBars ? mScrollBars->OnMouseWheel(wheel, precise) : false;
}

uint64_t Panel::GetMemoryUsage() const
{
  // Adds only the bytes Panel has beyond its base class to the common figure. The texture record
  // and the scroll bars are separate allocations and count only while they exist; the heap storage
  // of the strings is not added.
  uint64_t bytes = GetCommonMemoryUsage() + (sizeof(Panel) - sizeof(Widget));
  if (mTexture) bytes += sizeof(UIFrameTexture);
  if (mScrollBars) bytes += sizeof(ScrollBars);
  return bytes;
}

float Panel::GetDefaultRounding(const Theme& theme) const { return theme.RoundingPanel; }

// While scroll bars exist the children live in their inner scrollFrame, beside the bars, so
// content has to go there and not into mFrame. The answer changes whenever UpdateScrollBars
// creates or drops the bars, so do not keep the pointer across that call.
UIFrame* Panel::GetContentFrame() { return mScrollBars ? mScrollBars->scrollFrame : &mFrame; }

bool Panel::OnLayoutDone(UIFrame* frame)
{
  // The bars depend on measured sizes, so they are arranged only after the panel's own frame has
  // been laid out. Other frames of the panel, such as the bars themselves, are ignored here.
  if (frame != &mFrame || !mScrollBars) return false;
  mScrollBars->Layout();
  return true;
}

void Panel::ApplyStyle()
{
  Widget::ApplyStyle();
  // The scroll bars are settled before the children are styled, since creating or removing them
  // moves the children to another parent frame.
  UpdateScrollBars();
  if (!mGlyphName.empty()) mFrame.SetGlyphName(mGlyphName, static_cast<UITextureScaleMode>(mGlyphScaleMode));
  for (const auto& child : mChildren) child->ApplyStyle();
}

void Panel::SetBgFrame(bool on)
{
  Widget::SetBgFrame(on);
  // The background and the panel's own glyph share the single glyph of mFrame, so the named one
  // has to be set again once the background is off.
  if (!on && !mGlyphName.empty()) mFrame.SetGlyphName(mGlyphName, static_cast<UITextureScaleMode>(mGlyphScaleMode));
}

// The record belongs to the main frame alone; the frames of the scroll bars get null.
UIFrameTexture* Panel::GetFrameTexture(UIFrame* frame) { return frame == &mFrame ? mTexture.get() : nullptr; }

void Panel::CollectAssetIds(std::unordered_set<AssetLink*>& ids)
{
  if (!mTexture || mTexture->texture.mId == Guid()) return;
  // The set is keyed by pointer, so two links to one asset would both fit in. The linear search
  // compares ids to keep one link per asset.
  for (const AssetLink* l : ids)
    if (l->mId == mTexture->texture.mId) return;
  // The set receives the address of the link inside the record, not a copy. It stays valid only
  // while mTexture holds this same record.
  ids.insert(&mTexture->texture);
}

void Panel::RefreshTheme()
{
  // The theme's panel colour goes to the frame glyph only while that glyph is the background; a
  // glyph chosen by name keeps its colour.
  if (mBgFrame) mFrame.SetGlyphColor(Theme::Get().PanelBg);
  if (mScrollBars) mScrollBars->ApplyThemeColors();
  Widget::RefreshTheme();
}

UIFrameTexture& Panel::EnsureTexture()
{
  if (!mTexture) {
    mTexture = std::make_unique<UIFrameTexture>();
    // A new record takes over the mode chosen earlier through SetTextureScaleMode, which can be
    // called before there is any texture.
    mTexture->scaleMode = mTextureScaleMode;
  }
  return *mTexture;
}

void Panel::SetTexture(std::shared_ptr<Asset> asset, UITextureScaleMode mode)
{
  if (!asset) {
    ClearTexture();
    return;
  }
  UIFrameTexture& t = EnsureTexture();
  t.scaleMode = static_cast<uint8_t>(mode);
  // The id is compared before the pointer is moved into the new link, because asset is empty after
  // the move.
  if (asset->mId == t.texture.mId) return;
  t.texture = AssetLink(std::move(asset));
  mFrame.Invalidate();
}

void Panel::ClearTexture()
{
  if (!mTexture || mTexture->texture.mId == Guid()) return;
  // Only the link is replaced, by an empty one of the Texture type. The record stays, so a
  // non-null mTexture does not mean that a texture is set.
  mTexture->texture = AssetLink("Texture");
  mFrame.Invalidate();
}

void Panel::SetTextureColor(const Colorf& c)
{
  const Colori c8 = c.ToColori();
  // A frame with a glyph is tinted through the glyph, and the texture record is neither created
  // nor changed. Only without a glyph does the colour go to the record, which is made if needed.
  if (mFrame.glyph) {
    mFrame.SetGlyphColor(c8);
    return;
  }
  UIFrameTexture& t = EnsureTexture();
  if (t.color == c8) return;
  mFrame.Invalidate();
  t.color = c8;
}

void Panel::UpdateScrollBars()
{
  if (mScrollX || mScrollY) {
    // Constructing the bars moves the existing children into their scroll frame. Bars that already
    // exist are kept, so switching one axis on or off does not lose the scroll offset.
    if (!mScrollBars) mScrollBars = std::make_unique<ScrollBars>(&mFrame);
    mScrollBars->SetAxes(mScrollX, mScrollY);
    mScrollBars->SetStyle(mScrollBarStyle);
  } else {
    // Destroying the bars hands the children back to mFrame along with the margin and padding. The
    // scroll offset is lost, and later bars start afresh.
    mScrollBars.reset();
  }
}

void Panel::ScrollYToWidget(const lb::Object& v)
{
  if (!mScrollBars) return;
  // Values of other types, nil included, are ignored quietly. A table or userdata that is not a
  // widget is an error and throws below.
  if (v.Type() != LUA_TTABLE && v.Type() != LUA_TUSERDATA) return;
  Widget* w = GetWidgetFromLuaObj(v);
  if (!w) throw std::runtime_error("Panel::ScrollYToWidget: invalid widget");
  const float o = mScrollBars->offset.y;
  const float H = mFrame.pixelSize.y;
  const float y = w->mFrame.relPos.y;
  const float h = w->mFrame.pixelSize.y;
  // Scrolls only if the widget sticks out below or above the view, and then puts its middle at the
  // middle of the view. With offset 50, view height 200 and a widget at 300 with height 20, 370
  // exceeds 250, so the new offset is 50 + 300 + 10 - 100 = 260. SetOffsetY clamps the result and
  // jumps there without animation.
  if (o + y + h > o + H || o > o + y) mScrollBars->SetOffsetY((o + y) + h / 2.0f - H / 2.0f);
}

void Panel::SetBorders(const std::string& v)
{
  if (mBorders == v) return;
  // The string is stored as given, with no check of its letters.
  mBorders = v;
  mFrame.Invalidate();
}

void Panel::SetGlyph(const std::string& name)
{
  if (mGlyphName == name) return;
  mGlyphName = name;
  // An empty name is passed on as well, and this is how a script takes the glyph off again.
  mFrame.SetGlyphName(name, static_cast<UITextureScaleMode>(mGlyphScaleMode));
  mFrame.Invalidate();
}

void Panel::SetGlyphScaleMode(UITextureScaleMode mode)
{
  const uint8_t m = static_cast<uint8_t>(mode);
  if (mGlyphScaleMode == m) return;
  mGlyphScaleMode = m;
  // The frame is told only when the panel has a glyph of its own, so a background glyph is not
  // rescaled. The stored mode is used when a glyph is named later.
  if (!mGlyphName.empty()) mFrame.SetGlyphScaleMode(mode);
  mFrame.Invalidate();
}

void Panel::SetTextureScaleMode(UITextureScaleMode mode)
{
  const uint8_t m = static_cast<uint8_t>(mode);
  if (mTextureScaleMode == m) return;
  mTextureScaleMode = m;
  // The record has its own copy of the mode, so an existing one is updated here. Without a record
  // the stored value waits for EnsureTexture.
  if (mTexture) mTexture->scaleMode = m;
  mFrame.Invalidate();
}

float Panel::GetScrollPosY() const { return mScrollBars ? mScrollBars->offset.y : 0.0f; }

float Panel::GetScrollSpaceY() const { return mScrollBars ? std::max(mScrollBars->maxOffset.y, 0.0f) : 0.0f; }

void Panel::SetScrollPosY(float y)
{
  if (mScrollBars) mScrollBars->SetOffsetY(y);
}

void Panel::Save(XFile& f) const
{
  // Load reads the fields back in exactly this order, and the base class data comes last. A new
  // field needs a higher kVersion and a version test in Load, as the glyph fields have.
  f.SaveTypeVer(kType, kVersion);
  f.WriteU8(mScrollX ? 1 : 0);
  f.WriteU8(mScrollY ? 1 : 0);
  // The presence byte tells Load whether a texture record follows. It is also 1 for a record whose
  // link has been cleared, so its colour and mode are kept.
  f.WriteU8(mTexture ? 1 : 0);
  if (mTexture) mTexture->Save(f);
  f.WriteString(mGlyphName);
  f.WriteU8(mGlyphScaleMode);
  Widget::Save(f);
}

void Panel::Load(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  mScrollX = f.ReadU8() != 0;
  mScrollY = f.ReadU8() != 0;
  if (f.ReadU8() != 0) {
    // The record is read into a local first, so an exception during the read leaves the panel's
    // old record in place. The mode is then copied out to make the panel and its record agree.
    auto t = std::make_unique<UIFrameTexture>();
    t->Load(f);
    mTextureScaleMode = t->scaleMode;
    mTexture = std::move(t);
  }
  // Version 1 data has no glyph fields. Reading them anyway would take bytes that belong to the
  // base class and shift everything after them.
  if (version >= kGlyphSince) {
    f.ReadString(mGlyphName);
    mGlyphScaleMode = f.ReadU8();
  }
  Widget::Load(f);
}

void Panel::Serialize(XNode& node)
{
  SerializeCommon(node);
  if (node.loading) {
    // A missing key counts as false, which matches the writing side, where false flags are left
    // out.
    auto flag = [&](const char* key) {
      XNode* c = node.FindChild(key);
      return c && XNode::GetBool(c->value);
    };
    mScrollX = flag("ScrollX");
    mScrollY = flag("ScrollY");
    mGlyphName.clear();
    if (XNode* c = node.FindChild("GlyphName")) mGlyphName = XNode::EnsureParsed(c->value).text.c_str();
    // An absent key means the default; an unknown name is reported by the registry and
    // leaves the mode as it is.
    UITextureScaleMode mode = UITextureScaleMode::Fit;
    if (XNode* c = node.FindChild("ScaleMode")) {
      mode = static_cast<UITextureScaleMode>(mGlyphScaleMode);
      XNode::StringToEnum(mode, XNode::EnsureParsed(c->value).text.c_str());
    }
    mGlyphScaleMode = static_cast<uint8_t>(mode);
    // The flag decides whether a record is made. If the flag is set but the Texture child is
    // missing, the panel still gets a record with default values.
    if (flag("HasTexture")) {
      auto t = std::make_unique<UIFrameTexture>();
      if (XNode* c = node.FindChild("Texture")) t->Serialize(*c);
      mTextureScaleMode = t->scaleMode;
      mTexture = std::move(t);
    }
    return;
  }
  // Only values that differ from the defaults are written, so each omission here relies on the
  // loading branch restoring that same default. ScaleMode belongs to the glyph; the texture's mode
  // is stored inside its own node.
  if (mScrollX) XNode::SetBool(node.AddChild("ScrollX").value, true);
  if (mScrollY) XNode::SetBool(node.AddChild("ScrollY").value, true);
  if (!mGlyphName.empty()) XNode::SetString(node.AddChild("GlyphName").value, mGlyphName);
  if (mGlyphScaleMode != static_cast<uint8_t>(UITextureScaleMode::Fit))
    XNode::SetString(node.AddChild("ScaleMode").value,
                     XNode::EnumToStringKEType(KETypeOf<UITextureScaleMode>(), mGlyphScaleMode));
  if (mTexture) {
    XNode::SetBool(node.AddChild("HasTexture").value, true);
    mTexture->Serialize(node.AddChild("Texture"));
  }
}

void Panel::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<Panel>(L, "Panel", kType);
    ut.template Base<Widget>();
    // texture, textureColor and textureScaleMode stay usable on a destroyed panel.
    ut.Prop("texture", +[](Panel& w) { return w.mTexture ? w.mTexture->texture.GetAssetShared() : nullptr; },
            +[](Panel& w, V v) {
              // The special no-value marker only switches the display state and leaves the texture
              // alone. Any other value first ends that state, even if the assignment then throws.
              if (Lua::GetTypeFromSolObj(lb::Object(v.L, v.base)) == KETYPE_UINoValue) {
                w.SetShowNoValue(true);
                return;
              }
              w.SetShowNoValue(false);
              SetTextureFromScript(w, v);
            })
      .Prop("textureColor",
            +[](Panel& w) { return w.mTexture ? w.mTexture->color.ToColorf() : Colorf(0.0f, 0.0f, 0.0f, 0.0f); },
            +[](Panel& w, V v) { w.SetTextureColor(LuaToColor(v.L, v.base)); })
      .Prop("textureScaleMode", +[](Panel& w) { return ScaleModeName(w.mTextureScaleMode, "Stretch"); },
            +[](Panel& w, const std::string& name) {
              UITextureScaleMode mode{};
              // The name is resolved before anything is stored, so an unknown one throws and the
              // panel keeps its mode.
              if (!ScaleModeFromName(name, mode))
                throw std::runtime_error("Panel::SetTextureScaleMode - invalid mode: " + name);
              w.SetTextureScaleMode(mode);
            })
      .Prop("scrollX", +[](Panel& w) { return Live(w).mScrollX; }, +[](Panel& w, bool v) {
        Live(w).mScrollX = v;
        w.UpdateScrollBars();
      })
      .Prop("scrollY", +[](Panel& w) { return Live(w).mScrollY; }, +[](Panel& w, bool v) {
        Live(w).mScrollY = v;
        w.UpdateScrollBars();
      })
      .WriteOnly("scroll", +[](Panel& w, bool v) {
        // Both flags are set before the single UpdateScrollBars call, so the bars are created or
        // removed once and not per axis.
        Live(w).mScrollX = v;
        w.mScrollY = v;
        w.UpdateScrollBars();
      })
      .Prop("scrollPosY", +[](Panel& w) { return Live(w).GetScrollPosY(); },
            +[](Panel& w, float v) { Live(w).SetScrollPosY(v); })
      .Readonly("scrollSpaceY", +[](Panel& w) { return Live(w).GetScrollSpaceY(); })
      .Fn("ScrollYToWidget", +[](Panel& w, lb::Object v) { Live(w).ScrollYToWidget(v); })
      .Prop("borders", +[](Panel& w) { return Live(w).mBorders; },
            +[](Panel& w, const std::string& v) { Live(w).SetBorders(v); })
      .Prop("glyph", +[](Panel& w) { return Live(w).mGlyphName; },
            +[](Panel& w, const std::string& v) { Live(w).SetGlyph(v); })
      .Prop("glyphScaleMode", +[](Panel& w) { return ScaleModeName(w.mGlyphScaleMode, "Fit"); },
            +[](Panel& w, const std::string& name) {
              Live(w);
              UITextureScaleMode mode{};
              if (!ScaleModeFromName(name, mode))
                throw std::runtime_error("Panel::SetGlyphScaleMode - invalid mode: " + name);
              w.SetGlyphScaleMode(mode);
            });
  }
  // The documentation is registered even when bindMembers is false, so it stands apart from the
  // usertype above.
  LuaDocClass doc = Widget::LuaDocProperties("Panel");
  doc.AddProperties(kPanelProperties).AddFunctions(kPanelFunctions);
  doc.Register(L);
}

} // namespace ke::ui
