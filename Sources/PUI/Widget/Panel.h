// The general container (Panel.cpp): children over an optional texture, glyph or
// background, edge lines, and scroll bars that exist while either scroll flag is set
// (after the next UpdateScrollBars).
#pragma once

#include "Widget.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ke::ui {

class Panel : public Widget
{
public:
  static constexpr uint16_t kType = 303;
  static constexpr uint16_t kVersion = 2;
  explicit Panel(Widget* parent = nullptr);
  ~Panel() override;

  void OnHoverPart(UIFrame* frame) override;
  void OnHoverPartEnd(UIFrame* frame) override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  void OnMouseMove(UIFrame* frame, const Vec2f& pos) override;
  bool OnMouseWheel(UIFrame* frame, const Vec2f& wheel, bool precise) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  float GetDefaultRounding(const Theme& theme) const override;
  UIFrame* GetContentFrame() override;
  ScrollBars* GetScrollBars() override { return mScrollBars.get(); }
  bool OnLayoutDone(UIFrame* frame) override;
  // The shared re-application, the scroll bars, the own glyph, then every child.
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  // Turning the background off puts the panel's own glyph back.
  void SetBgFrame(bool on) override;
  UIFrameTexture* GetFrameTexture(UIFrame* frame) override;
  void CollectAssetIds(std::unordered_set<AssetLink*>& ids) override;
  void RefreshTheme() override;

  // The drag thumbnail's road: the record's mode only; the asset's type is not checked.
  void SetTexture(std::shared_ptr<Asset> asset, UITextureScaleMode mode);
  void ClearTexture();
  void SetTextureColor(const Colorf& c);
  void UpdateScrollBars();
  // A script widget value; nothing without scroll bars or for a non-object value.
  void ScrollYToWidget(const lb::Object& widget);
  void SetBorders(const std::string& v);
  void SetGlyph(const std::string& name);
  void SetGlyphScaleMode(UITextureScaleMode mode);
  void SetTextureScaleMode(UITextureScaleMode mode);
  float GetScrollPosY() const;
  float GetScrollSpaceY() const;
  void SetScrollPosY(float y);
  // Made on first need: empty Texture link, white, the panel's texture scale mode.
  UIFrameTexture& EnsureTexture();

  static void LuaReg(lua_State* L, bool bindMembers = true);

  std::unique_ptr<UIFrameTexture> mTexture;
  uint8_t mTextureScaleMode = static_cast<uint8_t>(UITextureScaleMode::Stretch);
  std::string mGlyphName;
  uint8_t mGlyphScaleMode = static_cast<uint8_t>(UITextureScaleMode::Fit);
  std::unique_ptr<ScrollBars> mScrollBars;
  bool mScrollX = false;
  bool mScrollY = false;
  std::string mBorders;
};

// Made once in the widget library (WidgetCasts.cpp): the manager builds its own windows from it.
extern template Panel* Widget::AddChild<Panel>(Widget*, bool);

} // namespace ke::ui
