// The pressable widget (Button.cpp): a label with an optional icon in front, a style
// that picks the theme's idle, hover and press colours, and a toggle value for the
// Toggle style. Select-box rows are Buttons with the row fields set.
#pragma once

#include "Widget.h"

#include <cstdint>
#include <string>

namespace ke::ui {

class Button : public Widget
{
public:
  static constexpr uint16_t kType = 301;
  static constexpr uint16_t kVersion = 1;
  explicit Button(Widget* parent = nullptr);

  void OnHoverStart() override;
  void OnHoverEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  // Toggle flips and notifies its value before the base raises OnPress.
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  void ApplyStyle() override;
  // The record only stores the fields; the next ApplyStyle shows them.
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void ShowNoValueText(bool show) override;
  // The text style goes to the label frame, not to the own frame.
  void SetTextColor(const Colori& c) override;
  Colori GetTextColor() const override;
  void SetFontSize(float size) override;
  void SetFontBold(bool bold) override;
  void SetFontName(const std::string& name) override;
  void SetTextAlign(const Vec2f& align) override;
  // Sizes the icon from the previous pass's height.
  void PrepareLayout(UIFrame* frame) override;
  // Only the type colour; the children are not visited.
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  void SetValue(const lb::Object& v) override;

  void SetButtonType(uint8_t type);
  void SetValue(bool v);
  void SetText(const std::string& text);
  void SetIcon(const std::string& name);
  void SetIcon2(const std::string& name);
  void SetIconSize(float v);
  void SetIconMargin(float v);
  void RefreshIcon();
  void UpdateContentLayout();
  void ApplyIconMargin();
  // Made on first need, in front of the label frame.
  UIFrame* GetIconFrame();
  void ApplyTypeColor();
  void ApplyHoverColor();

  static void LuaReg(lua_State* L, bool bindMembers = true);

  std::string text;
  uint8_t buttonType = static_cast<uint8_t>(UIButtonType::Normal);
  bool value = false;
  std::string icon;
  std::string icon2;
  float iconSize = 0.0f;
  bool mIconTextCentered = false;
  float iconMargin = 0.0f;
  bool closeWindow = false;
  UIFrame* mIconFrame = nullptr;
  UIFrame* mTextFrame = nullptr;
  bool mIsSelectRow = false;

private:
  void ApplyStateColor();
};

// Made once in the widget library (WidgetCasts.cpp): the manager builds its own windows from it.
extern template Button* Widget::AddChild<Button>(Widget*, bool);

} // namespace ke::ui
