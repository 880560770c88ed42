// Separator: a one-unit line across its line of the layout, which it ends.
#include "Widget.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"

namespace ke::ui {

Separator::Separator(Widget* parent) : Widget(parent)
{
  // Stored directly: a widget under construction has nothing laid out to invalidate.
  Widget::SetBgFrame(false);
  mFrame.size = Vec2f(100.0f, 1.0f);
  mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::Percent);
  mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::Units);
  mFrame.endLine = true;
  ApplyLine();
}

// Sets glyph, scale mode and colour together, so it works on a fresh frame and also brings back a
// glyph that the shared style pass has cleared.
void Separator::ApplyLine() { mFrame.SetGlyph("solid", UITextureScaleMode::Stretch, Theme::Get().InputBorder); }

// The common figure is enough, as the class adds no fields to Widget.
uint64_t Separator::GetMemoryUsage() const { return GetCommonMemoryUsage(); }

Vec2f Separator::GetDefaultPadding(const Theme&) const { return Vec2f(0.0f, 0.0f); }

// The margin comes from the theme passed in, which is already scaled; Theme::Get() would give
// other units.
Vec2f Separator::GetDefaultMargin(const Theme& scaled) const { return scaled.MarginSeparator; }

void Separator::ApplyStyle()
{
  Widget::ApplyStyle();
  ApplyLine();
}

void Separator::RefreshTheme()
{
  // A theme change needs only the new colour, since the glyph is still in place.
  mFrame.SetGlyphColor(Theme::Get().InputBorder);
  Widget::RefreshTheme();
}

void Separator::Save(XFile& f) const
{
  // Type and version go before the Widget part, matching Load.
  f.SaveTypeVer(kType, kVersion);
  Widget::Save(f);
}

void Separator::Load(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  Widget::Load(f);
}

void Separator::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<Separator>(L, "Separator", kType);
    ut.template Base<Widget>();
  }
  Widget::LuaDocProperties("Separator").Register(L);
}

} // namespace ke::ui
